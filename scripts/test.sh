#!/usr/bin/env bash
# The project's test command. Installs what is missing, then for each preset
# (linux-release, linux-asan, linux-tsan, windows; or those named as
# arguments) configures, builds and runs the CTest suite. The Windows suite
# runs under Wine, whose server is stopped at the end whatever happened.
#
# The last line counts checks over all presets: each case of a GoogleTest
# program, each other CTest entry, and a configure or build that failed.
# Exits non-zero when any check failed.
#
# Environment: KNI_BUILD_ROOT (default <repo>/build) holds one build tree per
# preset; KNI_JOBS (default: all cores) bounds build and test parallelism.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${KNI_BUILD_ROOT:-$root/build}
jobs=${KNI_JOBS:-$(nproc)}
presets=(linux-release linux-asan linux-tsan windows)
[[ $# -gt 0 ]] && presets=("$@")

"$root/scripts/install-deps.sh" || exit 1

stop_wine() {
  local preset
  for preset in "${presets[@]}"; do
    if [[ -d "$build_root/$preset/wineprefix" ]]; then
      WINEPREFIX="$build_root/$preset/wineprefix" \
        "$root/scripts/wine-run.sh" --stop
    fi
  done
}
trap stop_wine EXIT
# A signal ends the script through exit, so the EXIT trap still runs.
trap 'exit 130' INT
trap 'exit 143' TERM HUP

total_passed=0
total_failed=0
summary=()

# Runs a step quietly into a log, printing the log only when the step fails.
quiet_step() {
  local log=$1
  shift
  if ! "$@" </dev/null >"$log" 2>&1; then
    cat "$log"
    return 1
  fi
}

# Reads one attribute of a GoogleTest report's <testsuites> element.
report_count() {
  grep -m1 '<testsuites ' "$1" | sed -nE "s/.* $2=\"([0-9]+)\".*/\1/p"
}

# Counts one preset's results from its CTest log and the GoogleTest reports:
# a GoogleTest program's entry counts its cases, any other entry counts one.
count_results() {
  local preset=$1 dir=$2 log=$3
  local passed=0 failed=0 name status report details=()
  while read -r name status; do
    report="$dir/gtest-reports/$name.xml"
    if [[ ! -f "$report" ]]; then
      if [[ "$status" == Passed ]]; then
        passed=$((passed + 1))
      else
        failed=$((failed + 1))
      fi
      continue
    fi
    local tests failures disabled errors skipped ok bad
    tests=$(report_count "$report" tests)
    failures=$(report_count "$report" failures)
    disabled=$(report_count "$report" disabled)
    errors=$(report_count "$report" errors)
    skipped=$(grep -c '<skipped' "$report")
    ok=$((tests - failures - disabled - errors - skipped))
    bad=$((failures + errors))
    if [[ "$status" != Passed && $bad -eq 0 ]]; then
      bad=1 # Failed after a clean report, e.g. a leak found at exit.
    fi
    passed=$((passed + ok))
    failed=$((failed + bad))
    local detail="$name: $ok passed, $bad failed"
    [[ $skipped -gt 0 ]] && detail+=", $skipped skipped"
    [[ $disabled -gt 0 ]] && detail+=", $disabled disabled"
    details+=("$detail")
  done < <(sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.* *(\*\*\*)?([A-Za-z]+).*/\1 \3/p' "$log")
  if ! grep -qE 'tests passed|No tests were found' "$log"; then
    failed=$((failed + 1)) # CTest itself did not finish.
  fi

  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  local joined
  joined=$(printf '; %s' "${details[@]}")
  summary+=("$preset: $passed passed, $failed failed${details:+ (${joined:2})}")
}

for preset in "${presets[@]}"; do
  dir="$build_root/$preset"
  logs="$dir/test-logs"
  mkdir -p "$logs"
  echo "=== $preset: configure and build ($dir)"
  if ! quiet_step "$logs/configure.log" cmake --preset "$preset" -B "$dir"; then
    summary+=("$preset: configure failed")
    total_failed=$((total_failed + 1))
    continue
  fi
  if ! quiet_step "$logs/build.log" cmake --build "$dir" -j "$jobs"; then
    summary+=("$preset: build failed")
    total_failed=$((total_failed + 1))
    continue
  fi
  echo "=== $preset: test"
  rm -rf "$dir/gtest-reports"
  # Each entry's time-out is KNI_TEST_TIMEOUT, set where it is registered.
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" </dev/null 2>&1 |
    tee "$logs/ctest.log"
  count_results "$preset" "$dir" "$logs/ctest.log"
done

stop_wine
trap - EXIT

echo "=== summary"
printf '%s\n' "${summary[@]}"
echo "$total_passed passed, $total_failed failed"
[[ $total_failed -eq 0 ]]
