#!/usr/bin/env bash
# Runs a Windows program under Wine in the build tree's own Wine prefix; CMake
# uses it as the cross build's test emulator.
#
#   wine-run.sh PROGRAM.exe [ARGS...]   run a program (makes the prefix first)
#   wine-run.sh --start                 make the prefix, start a persistent server
#   wine-run.sh --stop                  stop the server and every Wine process
#
# The prefix is $WINEPREFIX (CTest sets it to <build tree>/wineprefix). Without
# it, the build tree is found above PROGRAM by its CMakeCache.txt.
set -euo pipefail

readonly wine=/usr/lib/wine/wine64
readonly wineserver=/usr/lib/wine/wineserver64

export WINEDEBUG=-all
# No Mono or Gecko installer dialogs while a prefix is made.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

die() {
  echo "wine-run.sh: $*" >&2
  exit 2
}

if [[ -z "${WINEPREFIX:-}" ]]; then
  [[ $# -gt 0 && "$1" != --* ]] || die "WINEPREFIX is not set"
  dir=$(cd "$(dirname "$1")" && pwd)
  while [[ "$dir" != / && ! -f "$dir/CMakeCache.txt" ]]; do
    dir=$(dirname "$dir")
  done
  [[ -f "$dir/CMakeCache.txt" ]] || die "no build tree above $1; set WINEPREFIX"
  WINEPREFIX="$dir/wineprefix"
fi
export WINEPREFIX
[[ -x "$wine" ]] || die "$wine is missing (Debian: wine64)"

# Makes the prefix once; a new prefix takes Wine about 15 s. Concurrent callers
# wait for the first one. The marker is written once wineboot has finished
# (the registry files appear before that). Wine's children must not inherit
# the lock: its services outlive wineboot.
readonly ready="$WINEPREFIX/.kni-prefix-ready"
ensure_prefix() {
  [[ -f "$ready" ]] && return 0
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [[ ! -f "$ready" ]]; then
      "$wine" wineboot -i </dev/null >/dev/null 2>&1 9>&-
      touch "$ready"
    fi
  ) 9>"$WINEPREFIX.lock"
}

case "${1:-}" in
  --start)
    # A detached server, and the prefix's services (started by the session's
    # first program), that outlive the tests' programs. Started here with
    # their output on /dev/null, so no test pays for them and none finds them
    # holding its output open after it has ended.
    mkdir -p "$WINEPREFIX"
    "$wineserver" -p </dev/null >/dev/null 2>&1 || true
    ensure_prefix
    "$wine" wineboot </dev/null >/dev/null 2>&1
    ;;
  --stop)
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    "$wineserver" -w </dev/null >/dev/null 2>&1 || true
    ;;
  "")
    die "usage: wine-run.sh PROGRAM [ARGS...] | --start | --stop"
    ;;
  *)
    ensure_prefix
    exec "$wine" "$@"
    ;;
esac
