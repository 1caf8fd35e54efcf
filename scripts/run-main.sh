#!/usr/bin/env bash
# The main job: builds the release library and the `korvane` host, checks the
# shipped interface (the C header test and the exported set), then runs a
# short first-try suite with korvane in a scratch directory of the build tree.
# Options after the script's name go to korvane in place of the short suite's
# (`scripts/run-main.sh --seconds 5` for the full-length tests).
#
# Environment: KNI_BUILD_ROOT (default <repo>/build) and KNI_JOBS (default:
# all cores), as for scripts/test.sh.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${KNI_BUILD_ROOT:-$root/build}/linux-release"
jobs=${KNI_JOBS:-$(nproc)}

"$root/scripts/install-deps.sh"
cmake --preset linux-release -B "$build" </dev/null >/dev/null
# Only what this job runs: the program and the interface checks.
cmake --build "$build" -j "$jobs" --target korvane kni_header_c_test \
  </dev/null
ctest --test-dir "$build" -R '^(header_c|shipped_exports)$' \
  --output-on-failure </dev/null

# korvane creates its scratch file in the current directory and removes it
# itself; the directory goes too. The build tree lies on a disk file system,
# unlike a tmpfs /tmp.
scratch=$(mktemp -d "$build/main-scratch.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
if [[ $# -eq 0 ]]; then
  set -- --size 256MiB --seconds 2
fi
"$build/korvane" "$@"
