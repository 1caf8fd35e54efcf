#!/usr/bin/env bash
# The project's test command. Installs what is missing, then for each preset
# (linux-release, linux-asan, windows; or those named as arguments)
# configures, builds and runs the CTest suite. The Windows suite runs under
# Wine, whose server is stopped at the end whatever happened.
#
# The last line counts checks over all presets: each GoogleTest case of
# kni_tests, each other CTest entry, and a configure or build that failed.
# Exits non-zero when any check failed.
#
# Environment: KNI_BUILD_ROOT (default <repo>/build) holds one build tree per
# preset; KNI_JOBS (default: all cores) bounds build and test parallelism.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_root=${KNI_BUILD_ROOT:-$root/build}
jobs=${KNI_JOBS:-$(nproc)}
timeout_s=900
presets=(linux-release linux-asan windows)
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

# Counts the results of one preset's CTest log and GoogleTest report.
count_results() {
  local preset=$1 log=$2 report=$3
  local passed=0 failed=0 name status cases=""
  while read -r name status; do
    if [[ "$name" == kni_tests ]]; then
      continue
    elif [[ "$status" == Passed ]]; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
    fi
  done < <(sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.* *(\*\*\*)?([A-Za-z]+).*/\1 \3/p' "$log")

  local kni_status
  kni_status=$(sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: kni_tests \.* *(\*\*\*)?([A-Za-z]+).*/\2/p' "$log")
  if [[ -n "$kni_status" ]]; then
    local tests=0 failures=0 disabled=0 errors=0 skipped=0
    if [[ -f "$report" ]]; then
      local line
      line=$(grep -m1 '<testsuites ' "$report")
      tests=$(sed -nE 's/.* tests="([0-9]+)".*/\1/p' <<<"$line")
      failures=$(sed -nE 's/.* failures="([0-9]+)".*/\1/p' <<<"$line")
      disabled=$(sed -nE 's/.* disabled="([0-9]+)".*/\1/p' <<<"$line")
      errors=$(sed -nE 's/.* errors="([0-9]+)".*/\1/p' <<<"$line")
      skipped=$(grep -c '<skipped' "$report")
      local ok=$((tests - failures - disabled - errors - skipped))
      passed=$((passed + ok))
      failed=$((failed + failures + errors))
      cases="kni_tests: $ok passed, $((failures + errors)) failed"
      [[ $skipped -gt 0 ]] && cases+=", $skipped skipped"
      [[ $disabled -gt 0 ]] && cases+=", $disabled disabled"
    fi
    if [[ "$kni_status" != Passed && $((failures + errors)) -eq 0 ]]; then
      # Crashed, timed out or never ran: the report says nothing reliable.
      failed=$((failed + 1))
      cases="kni_tests: $kni_status"
    fi
  fi
  if ! grep -qE 'tests passed|No tests were found' "$log"; then
    failed=$((failed + 1)) # CTest itself did not finish.
  fi

  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  summary+=("$preset: $passed passed, $failed failed${cases:+ ($cases)}")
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
  rm -f "$dir/kni_tests.xml"
  ctest --test-dir "$dir" --output-on-failure --timeout "$timeout_s" \
    -j "$jobs" </dev/null 2>&1 | tee "$logs/ctest.log"
  count_results "$preset" "$logs/ctest.log" "$dir/kni_tests.xml"
done

stop_wine
trap - EXIT

echo "=== summary"
printf '%s\n' "${summary[@]}"
echo "$total_passed passed, $total_failed failed"
[[ $total_failed -eq 0 ]]
