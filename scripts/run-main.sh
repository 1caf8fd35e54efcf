#!/usr/bin/env bash
# The main job: builds the release library, checks the shipped interface (the
# C header test and the exported set), then runs the example host, which
# performs real runs through the public functions on a scratch file.
#
# Environment: KNI_BUILD_ROOT (default <repo>/build), as for scripts/test.sh.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${KNI_BUILD_ROOT:-$root/build}/linux-release"

"$root/scripts/install-deps.sh"
cmake --preset linux-release -B "$build" </dev/null >/dev/null
cmake --build "$build" -j "$(nproc)" </dev/null
ctest --test-dir "$build" -R '^(header_c|shipped_exports)$' \
  --output-on-failure </dev/null

host="$build/first_host"
if [[ -x "$host" ]]; then
  scratch=$(mktemp -d "$build/main-scratch.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  "$host" "$scratch/korvane-scratch.bin"
else
  echo "run-main.sh: no example host built yet; the library checks passed."
fi
