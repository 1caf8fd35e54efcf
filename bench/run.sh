#!/usr/bin/env bash
# Sets the engine beside fio (and beside a bare io_uring loop) on identical
# work, also with io_uring refused to the engine (bench_host_refused), and
# prints, for each pair, both sides' medians and the median and range of the
# per-pair ratios.
#
# Builds the release library, bench_host, bench_host_refused, uring_loop and
# compute_loop, installs fio when it is missing, makes a 1 GiB scratch file
# (which must not be on tmpfs, so that direct I/O reaches a device) and runs
# every pair in one invocation. A pair runs its two sides in turn, ROUNDS
# times back to back, swapping which side goes first every round (or, marked
# at_once, both sides together); each round gives one ratio. A ratio taken
# within one round compares two runs a few seconds apart, so it cancels most
# of the drift of a shared machine, which the medians of each side do not.
#
# On a shared virtual machine one run can differ from the next by 10-20 %
# (the host's other guests take CPU time and disk bandwidth in bursts of a
# few seconds), so every pair runs many short rounds rather than a few long
# ones: the two runs of a round are closer together, and a median of many
# ratios is steadier than a median of few. The CPU-bound pairs do millions
# of I/Os in 2 s; the pairs on direct I/O take 3 s. Even so the per-round
# ratios of one pair span 20-60 % here, and a median of nine of them still
# moves by 5-10 % from one invocation to the next; a pair with a target runs
# fifteen rounds, which narrows that by about a fifth. The explanatory pairs
# (no target) run five.
#
# Environment:
#   KNI_BENCH_BUILD    build directory (default /tmp/kni-bench)
#   KNI_BENCH_SECONDS  length of each run (default 2)
#   KNI_BENCH_ROUNDS   rounds per pair with a target (default 15)
#   KNI_BENCH_EXTRA_ROUNDS
#                      rounds per explanatory pair (default 5)
#   KNI_BENCH_DEVICE_SECONDS
#                      the same as KNI_BENCH_SECONDS for the pairs on direct
#                      I/O (default 3)
#   KNI_BENCH_SCRATCH  scratch file (default $KNI_BENCH_BUILD/bench-scratch.bin)
#   KNI_BENCH_ONLY     run only the pairs whose key matches this regex
# Every run's raw figure, with the load average when it started, goes to
# $KNI_BENCH_BUILD/bench-runs.log.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KNI_BENCH_BUILD:-/tmp/kni-bench}
seconds=${KNI_BENCH_SECONDS:-2}
rounds=${KNI_BENCH_ROUNDS:-15}
extra_rounds=${KNI_BENCH_EXTRA_ROUNDS:-5}
device_seconds=${KNI_BENCH_DEVICE_SECONDS:-3}
scratch=${KNI_BENCH_SCRATCH:-$build/bench-scratch.bin}
only=${KNI_BENCH_ONLY:-.}
scratch_bytes=$((1024 * 1024 * 1024))

# --- Tools, build, scratch file ------------------------------------------------

if ! command -v fio >/dev/null; then
  "$root/scripts/install-deps.sh"
fi
command -v python3 >/dev/null || {
  echo "run.sh needs python3 to read fio's JSON" >&2
  exit 1
}
[[ $scratch != *[[:space:]]* ]] || {
  echo "the scratch path must not contain white space: $scratch" >&2
  exit 1
}

cmake --preset linux-release -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target bench_host bench_host_refused uring_loop \
  compute_loop >/dev/null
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

# Reads the whole file into the page cache again, in case a direct write or
# anything else evicted part of it.
warm() { cat "$scratch" >/dev/null; }

load() { cut -d' ' -f1-3 /proc/loadavg; }

# --- One run of each side ------------------------------------------------------

# Each side prints one figure: operations per second, or with FIELD lat the
# mean latency in microseconds.

# engine FIELD ARGS...: runs bench_host; FIELD is iops or lat.
engine() {
  local field=$1 line
  shift
  if ! line=$("$host" --seconds "$seconds" "$@"); then
    echo "bench_host $* failed: $line" >&2
    exit 1
  fi
  echo "engine $* => $line" >>"$log"
  python3 -c '
import json, sys
line = json.loads(sys.argv[1])
print(line["iops"] if sys.argv[2] == "iops" else line["latency_mean_us"])
' "$line" "$field"
}

# engine_refused FIELD ARGS...: engine, with io_uring refused to bench_host as
# a container's seccomp profile refuses it, so that the library measures
# through its fallback.
engine_refused() {
  local host="$build/bench_host_refused"
  engine "$@"
}

# fio_run FIELD ARGS...: runs one fio job (group-reported) on 4 KiB blocks
# unless ARGS say otherwise; FIELD is iops (reads and writes together) or lat.
fio_run() {
  local field=$1 json
  shift
  json=$(fio --name=kni --bs=4k --size=1g --time_based --runtime="$seconds" \
    --group_reporting --output-format=json "$@")
  local value
  value=$(python3 -c '
import json, sys
job = json.loads(sys.argv[1])["jobs"][0]
if job["error"]:
    sys.exit("fio failed with error %d" % job["error"])
sides = [job[d] for d in ("read", "write") if job[d]["total_ios"] > 0]
if sys.argv[2] == "iops":
    print(sum(s["iops"] for s in sides))
else:
    print(sides[0]["lat_ns"]["mean"] / 1000)
' "$json" "$field")
  echo "fio $* => $field $value" >>"$log"
  echo "$value"
}

# iops_of PROGRAM ARGS...: runs one of the bench's own programs in the build
# directory for the run's length and prints the "iops" of its JSON line.
iops_of() {
  local program=$1 line
  shift
  line=$("$build/$program" --seconds "$seconds" "$@")
  echo "$program $* => $line" >>"$log"
  python3 -c 'import json, sys; print(json.loads(sys.argv[1])["iops"])' "$line"
}

# uring FIELD ARGS...: runs the bare io_uring loop (iops only).
uring() {
  shift
  iops_of uring_loop "$@"
}

# compute FIELD ARGS...: runs the arithmetic loop (iops: its blocks per
# second).
compute() {
  shift
  iops_of compute_loop "$@"
}

# side SPEC: runs one side given as a single string "engine|fio_run|uring
# FIELD ARGS..." (words split on spaces), warming the cache first when the
# side reads through it.
side() {
  local -a words
  read -r -a words <<<"$1"
  [[ " ${words[*]} " == *" --direct"* ]] || warm
  echo "  load $(load): ${words[*]}" >>"$log"
  "${words[@]}"
}

# --- Pairs and report ----------------------------------------------------------

# device pair ...: runs a pair on direct I/O with the device's run length.
device() {
  local seconds=$device_seconds
  "$@"
}

# at_once pair ...: runs the two sides of each round at the same moment
# instead of one after the other. Both then meet the same state of the host,
# and on a device each sees the other's I/O as much as its own, so the ratio
# of a round holds the tools' own difference with little of the machine's
# drift; but each side's figure is one of a shared device.
at_once() {
  local together=1
  "$@"
}

printf -v header '%-46s %12s %12s %7s %15s %9s %4s  %s' pair engine other \
  ratio "range" target met "load at start"

# pair KEY LABEL KIND TARGET A B: runs sides A and B ROUNDS times
# (EXTRA_ROUNDS without a target), alternating which goes first, and prints
# one row. KIND thr: ratio A / B, met when the median is at least TARGET;
# KIND lat: ratio A / B of mean latencies, met when the median is at most
# TARGET. TARGET 0: no target (an explanatory row).
pair() {
  local key=$1 label=$2 kind=$3 target=$4 a=$5 b=$6
  [[ $key =~ $only ]] || return 0
  local started count=$rounds
  [[ $target != 0 ]] || count=$extra_rounds
  started=$(load)
  local as=() bs=() round x y
  for ((round = 1; round <= count; ++round)); do
    if ((${together:-0})); then
      side "$a" >"$build/side-a.txt" &
      local first=$!
      y=$(side "$b")
      wait "$first" || exit 1
      x=$(<"$build/side-a.txt")
    elif ((round % 2 == 1)); then
      x=$(side "$a")
      y=$(side "$b")
    else
      y=$(side "$b")
      x=$(side "$a")
    fi
    as+=("$x")
    bs+=("$y")
  done
  python3 - "$label" "$kind" "$target" "$started" "${as[*]}" "${bs[*]}" <<'EOF'
import statistics, sys
label, kind, target, started = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
a = [float(x) for x in sys.argv[5].split()]
b = [float(x) for x in sys.argv[6].split()]
ratios = [x / y for x, y in zip(a, b)]
ratio = statistics.median(ratios)
fmt = "{:,.0f}" if kind == "thr" else "{:,.2f} us"
if target == 0:
    target_text, met = "-", "-"
elif kind == "thr":
    target_text, met = ">= %gx" % target, "yes" if ratio >= target else "NO"
else:
    target_text, met = "<= %gx" % target, "yes" if ratio <= target else "NO"
print("%-46s %12s %12s %6.2fx %15s %9s %4s  %s" % (
    label, fmt.format(statistics.median(a)), fmt.format(statistics.median(b)),
    ratio, "%.2f-%.2fx" % (min(ratios), max(ratios)), target_text, met,
    started))
EOF
}

echo "$(uname -sr), $(nproc) CPUs, $(fio --version), $(basename "$scratch")" \
  "on $(df --output=source "$scratch" | tail -1)"
echo "Each run lasts $seconds s, on direct I/O $device_seconds s;" \
  "$rounds rounds per pair with a target, $extra_rounds without;" \
  "raw figures in $log"
echo
echo "$header"

e="engine iops"
cached="--target $scratch --random --qd 32 --bs 4k"
uring_cached="--ioengine=io_uring --rw=randread --iodepth=32"
uring_cached+=" --filename=$scratch --invalidate=0 --norandommap"
direct_write="--ioengine=io_uring --rw=randwrite --iodepth=32"
direct_write+=" --filename=$scratch --norandommap --direct=1"
qd1_job="--target $scratch --random --qd 1 --bs 4k --latency"
qd1_job+=" --sample-capacity 4m"
qd1_engine="engine lat $qd1_job"
qd1_fio_job="--rw=randread --iodepth=1 --filename=$scratch"
qd1_fio_job+=" --invalidate=0 --norandommap"
qd1_fio="fio_run lat $qd1_fio_job"

pair null "null QD32, 1 worker, time-limited" thr 15 \
  "$e --target null --qd 32 --bs 4k" \
  "fio_run iops --ioengine=null --rw=read --iodepth=32"
# Not a target: a counted run stops after a number of I/Os and so never
# reads the clock per I/O, which a timed run must.
pair null_counted "  (null as a counted run of 32 Mi I/Os)" thr 0 \
  "$e --target null --qd 32 --bs 4k --ios 32m" \
  "fio_run iops --ioengine=null --rw=read --iodepth=32"
pair null_scaling "null QD32, engine 8 workers / 1 worker" thr 7 \
  "$e --target null --qd 32 --bs 4k --workers 8" \
  "$e --target null --qd 32 --bs 4k --workers 1"
# Not a target: what the machine gives 8 threads of arithmetic against 1,
# the ceiling of the row above on a shared host.
pair compute "  (arithmetic alone, 8 threads / 1 thread)" thr 0 \
  "compute iops --threads 8" "compute iops --threads 1"
pair null8 "  (null QD32, 8 workers / fio numjobs=8)" thr 0 \
  "$e --target null --qd 32 --bs 4k --workers 8" \
  "fio_run iops --ioengine=null --rw=read --iodepth=32 --numjobs=8"
pair cached "rand read 4K QD32 page cache / fio io_uring" thr 2 \
  "$e $cached" "fio_run iops $uring_cached"
pair cached_loop "rand read 4K QD32 page cache / bare loop" thr 0.95 \
  "$e $cached" "uring iops --target $scratch --qd 32 --bs 4096"
pair cached8 "  (page cache, 8 workers / fio numjobs=8)" thr 0 \
  "$e $cached --workers 8" "fio_run iops $uring_cached --numjobs=8"
device pair direct "rand read 4K QD32 direct / fio io_uring" thr 1 \
  "$e $cached --direct" "fio_run iops $uring_cached --direct=1"
# Not a target: fio handing over its resubmissions together, one system call
# per batch of completions.
device pair direct_batched "  (direct / fio submitting in batches)" thr 0 \
  "$e $cached --direct" \
  "fio_run iops $uring_cached --direct=1 --iodepth_batch_submit=32 --iodepth_batch_complete_max=32"
device pair write "rand write 4K QD32 direct / fio io_uring" thr 1 \
  "$e --target $scratch --mode write --random --qd 32 --bs 4k --direct" \
  "fio_run iops $direct_write"
device pair seq "seq read 1M QD8 direct / fio io_uring" thr 1 \
  "$e --target $scratch --qd 8 --bs 1m --direct" \
  "fio_run iops --ioengine=io_uring --rw=read --bs=1m --iodepth=8 --filename=$scratch --direct=1"
device pair qd1 "rand read 4K QD1 direct, mean latency / io_uring" lat 1 \
  "$qd1_engine --direct" "$qd1_fio --ioengine=io_uring --direct=1"
# Not targets: the same two tools run at the same moment, their mean
# latencies and their I/Os per second, which at queue depth 1 is the inverse
# of the whole time from one I/O to the next. fio's latency leaves out the
# part of that time it spends between taking a completion and issuing the
# next I/O; the engine's leaves out only the choice of the next offset.
device at_once pair qd1_together "  (QD1 direct, both at once, mean latency)" \
  lat 0 "$qd1_engine --direct" "$qd1_fio --ioengine=io_uring --direct=1"
device at_once pair qd1_rate "  (QD1 direct, both at once, I/Os per second)" \
  thr 0 "engine iops $qd1_job --direct" \
  "fio_run iops $qd1_fio_job --ioengine=io_uring --direct=1"
device pair qd1_psync "  (QD1 direct, mean latency / fio psync)" lat 0 \
  "$qd1_engine --direct" "$qd1_fio --ioengine=psync --direct=1"
pair qd1_cached "  (QD1 page cache, mean latency / io_uring)" lat 0 \
  "$qd1_engine" "$qd1_fio --ioengine=io_uring"
# With io_uring refused: kernel AIO for direct I/O, reads from the page cache
# inline with RWF_NOWAIT (the thread pool for the rest).
device pair direct_refused "rand read 4K QD32 direct, no io_uring / fio libaio" thr 0.9 \
  "engine_refused iops $cached --direct" \
  "fio_run iops ${uring_cached/io_uring/libaio} --direct=1"
psync_cached="fio_run iops --ioengine=psync --rw=randread --numjobs=1"
psync_cached+=" --filename=$scratch --invalidate=0 --norandommap"
pair cached_refused "rand read 4K QD32 page cache, no io_uring / psync" thr 0.9 \
  "engine_refused iops $cached" "$psync_cached"
pair qd1_refused "  (QD1 page cache, no io_uring / fio psync)" thr 0 \
  "engine_refused iops --target $scratch --random --qd 1 --bs 4k" \
  "$psync_cached"
echo
echo "Load average at the end: $(load)"
