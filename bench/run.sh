#!/usr/bin/env bash
# Sets the engine beside fio on identical work and prints, for each pair,
# both sides' operations per second (or mean latency) and their ratio.
#
# Builds the release library and bench_host, installs fio when it is missing,
# makes a 1 GiB scratch file in the build tree (which must not be on tmpfs, so
# that direct I/O reaches a device) and runs every pair in one invocation.
# Each round runs the engine and fio in turn on every pair; the figures are
# the medians over the rounds.
#
# Environment:
#   KNI_BENCH_BUILD    build directory (default /tmp/kni-bench)
#   KNI_BENCH_SECONDS  length of each run (default 5)
#   KNI_BENCH_ROUNDS   rounds (default 3)
#   KNI_BENCH_SCRATCH  scratch file (default $KNI_BENCH_BUILD/bench-scratch.bin)
# Every run's raw line (bench_host JSON, fio figures) goes to
# $KNI_BENCH_BUILD/bench-runs.log.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KNI_BENCH_BUILD:-/tmp/kni-bench}
seconds=${KNI_BENCH_SECONDS:-5}
rounds=${KNI_BENCH_ROUNDS:-3}
scratch=${KNI_BENCH_SCRATCH:-$build/bench-scratch.bin}
scratch_bytes=$((1024 * 1024 * 1024))

# --- Tools, build, scratch file ------------------------------------------------

if ! command -v fio >/dev/null; then
  "$root/scripts/install-deps.sh"
fi
command -v python3 >/dev/null || {
  echo "run.sh needs python3 to read fio's JSON" >&2
  exit 1
}

cmake --preset linux-release -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target bench_host >/dev/null
host="$build/bench_host"
log="$build/bench-runs.log"
: >"$log"

mkdir -p "$(dirname "$scratch")"
if [[ $(stat -f -c %T "$(dirname "$scratch")") == tmpfs ]]; then
  echo "$scratch is on tmpfs, where direct I/O reaches no device;" \
    "set KNI_BENCH_BUILD or KNI_BENCH_SCRATCH to a disk" >&2
  exit 1
fi
if [[ ! -f "$scratch" || $(stat -c %s "$scratch") -ne $scratch_bytes ]]; then
  echo "Writing the 1 GiB scratch file $scratch"
  # Real data, not a hole or an unwritten extent, so that a direct read
  # reaches the device.
  dd if=/dev/urandom of="$scratch" bs=1M count=1024 conv=fsync status=none
fi

# Reads the whole file into the page cache again, in case anything evicted
# part of it since the last pair.
warm() { cat "$scratch" >/dev/null; }

# --- One run of each side ------------------------------------------------------

# engine FIELD ARGS...: runs bench_host and prints one field of its line.
engine() {
  local field=$1
  shift
  local line
  if ! line=$("$host" --seconds "$seconds" "$@"); then
    echo "bench_host $* failed: $line" >&2
    exit 1
  fi
  echo "engine $* => $line" >>"$log"
  python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' \
    "$line" "$field"
}

# fio_run FIELD ARGS...: runs one fio job (group-reported) and prints its read
# IOPS (FIELD iops) or its mean total latency in microseconds (FIELD lat).
fio_run() {
  local field=$1
  shift
  local json
  json=$(fio --name=kni --bs=4k --size=1g --time_based --runtime="$seconds" \
    --group_reporting --output-format=json "$@")
  local value
  value=$(python3 -c '
import json, sys
job = json.loads(sys.argv[1])["jobs"][0]
if job["error"]:
    sys.exit("fio failed with error %d" % job["error"])
read = job["read"]
print(read["iops"] if sys.argv[2] == "iops" else read["lat_ns"]["mean"] / 1000)
' "$json" "$field")
  echo "fio $* => $field $value" >>"$log"
  echo "$value"
}

median() {
  python3 -c 'import statistics, sys; print(statistics.median(map(float, sys.argv[1:])))' "$@"
}

# --- The pairs ---------------------------------------------------------------------

null_engine=(iops --target null --qd 32 --bs 4k)
null_fio=(iops --ioengine=null --rw=read --iodepth=32)
cached_engine=(iops --target "$scratch" --random --qd 32 --bs 4k)
cached_fio=(iops --ioengine=io_uring --rw=randread --iodepth=32
  --filename="$scratch" --invalidate=0 --norandommap)
qd1_engine=(latency_mean_us --target "$scratch" --random --qd 1 --bs 4k
  --latency --sample-capacity 4m)
qd1_fio=(lat --rw=randread --iodepth=1 --filename="$scratch" --invalidate=0
  --norandommap)

declare -A runs
keys=()
# record KEY COMMAND...: runs one side once and adds its figure to KEY's.
record() {
  local key=$1 value
  shift
  value=$("$@")
  [[ -v "runs[$key]" ]] || keys+=("$key")
  runs[$key]="${runs[$key]:-} $value"
}

echo "$(uname -sr), $(nproc) CPUs, $(fio --version), load average" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
echo "Each run lasts $seconds s; $rounds rounds; raw figures in $log"
for ((round = 1; round <= rounds; ++round)); do
  echo "Round $round of $rounds"
  record a_engine engine "${null_engine[@]}" --workers 1
  record a_fio fio_run "${null_fio[@]}" --numjobs=1
  # Not a target: a counted run stops after a number of I/Os and so never
  # reads the clock per I/O, which a timed run must.
  record a_engine_counted engine "${null_engine[@]}" --workers 1 --ios 32m
  warm
  record b_engine engine "${cached_engine[@]}" --workers 1
  record b_fio fio_run "${cached_fio[@]}" --numjobs=1
  record c_engine engine "${cached_engine[@]}" --workers 1 --direct
  record c_fio fio_run "${cached_fio[@]}" --numjobs=1 --direct=1
  # Not a target: the same work with one completion per dequeue, so that each
  # resubmission reaches the device at once, as fio's default does.
  record c_engine_batch1 engine "${cached_engine[@]}" --workers 1 --direct \
    --batch 1
  # Not a target either: fio handing over its resubmissions together, one
  # system call per batch of completions, as the engine does.
  record c_fio_batched fio_run "${cached_fio[@]}" --numjobs=1 --direct=1 \
    --iodepth_batch_submit=32 --iodepth_batch_complete_max=32
  record d_null_engine engine "${null_engine[@]}" --workers 8
  record d_null_fio fio_run "${null_fio[@]}" --numjobs=8
  warm
  record d_cached_engine engine "${cached_engine[@]}" --workers 8
  record d_cached_fio fio_run "${cached_fio[@]}" --numjobs=8
  warm
  record e_cached_engine engine "${qd1_engine[@]}"
  record e_cached_uring fio_run "${qd1_fio[@]}" --ioengine=io_uring
  record e_cached_psync fio_run "${qd1_fio[@]}" --ioengine=psync
  record e_direct_engine engine "${qd1_engine[@]}" --direct
  record e_direct_uring fio_run "${qd1_fio[@]}" --ioengine=io_uring \
    --direct=1
  record e_direct_psync fio_run "${qd1_fio[@]}" --ioengine=psync \
    --direct=1
done

declare -A m
for key in "${keys[@]}"; do
  # shellcheck disable=SC2086  # One word per round.
  m[$key]=$(median ${runs[$key]})
done

# --- Report ---------------------------------------------------------------------

# row LABEL ENGINE OTHER TARGET: throughput pair, ratio ENGINE / OTHER.
row() {
  python3 -c '
import sys
label, engine, other, target = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
ratio = engine / other
met = "yes" if ratio >= target else "NO"
if target == 0:
    target_text, met = "-", "-"
else:
    target_text = ">= %gx" % target
print("%-48s %14s %14s %8.2fx %8s %4s" % (label, "{:,.0f}".format(engine),
      "{:,.0f}".format(other), ratio, target_text, met))
' "$@"
}

# lat_row LABEL ENGINE URING PSYNC: latency, met when ENGINE <= URING.
lat_row() {
  python3 -c '
import sys
label, engine, uring, psync = sys.argv[1], *map(float, sys.argv[2:])
met = "yes" if engine <= uring else "NO"
print("%-48s %11.2f us %11.2f us %11.2f us %8.2fx %4s" % (label, engine, uring,
      psync, uring / engine, met))
' "$@"
}

echo
printf '%-48s %14s %14s %9s %8s %4s\n' "Throughput (ops/s)" engine fio ratio \
  target met
row "a. null, 1 worker, QD32, 4 KiB" "${m[a_engine]}" "${m[a_fio]}" 10
row "   (a as a counted run of 32 Mi I/Os, no target)" \
  "${m[a_engine_counted]}" "${m[a_fio]}" 0
row "b. rand read 4 KiB QD32, 1 worker, page cache" "${m[b_engine]}" \
  "${m[b_fio]}" 1.5
row "c. rand read 4 KiB QD32, 1 worker, direct" "${m[c_engine]}" \
  "${m[c_fio]}" 1.0
row "   (c with completion batch 1, no target)" "${m[c_engine_batch1]}" \
  "${m[c_fio]}" 0
row "   (c against fio submitting in batches, no target)" "${m[c_engine]}" \
  "${m[c_fio_batched]}" 0
row "d. null, 8 workers (fio: numjobs=8)" "${m[d_null_engine]}" \
  "${m[d_null_fio]}" 0
row "d. rand read page cache, 8 workers" "${m[d_cached_engine]}" \
  "${m[d_cached_fio]}" 0
echo
printf '%-48s %14s %14s %9s %8s %4s\n' "Scaling, 8 workers / 1 worker" \
  engine fio ratio target met
row "d. null: engine 8 workers / engine 1 worker" "${m[d_null_engine]}" \
  "${m[a_engine]}" 6
row "d. null: fio 8 jobs / fio 1 job" "${m[d_null_fio]}" "${m[a_fio]}" 0
row "d. page cache: engine 8 workers / 1 worker" "${m[d_cached_engine]}" \
  "${m[b_engine]}" 0
row "d. page cache: fio 8 jobs / 1 job" "${m[d_cached_fio]}" "${m[b_fio]}" 0
echo
printf '%-48s %14s %14s %14s %9s %4s\n' \
  "Mean latency, rand read 4 KiB QD1, 1 worker" engine "fio io_uring" \
  "fio psync" "uring/eng" met
lat_row "e. page cache" "${m[e_cached_engine]}" "${m[e_cached_uring]}" \
  "${m[e_cached_psync]}"
lat_row "e. direct" "${m[e_direct_engine]}" "${m[e_direct_uring]}" \
  "${m[e_direct_psync]}"
