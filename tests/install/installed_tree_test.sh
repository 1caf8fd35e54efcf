#!/usr/bin/env bash
# Installs the build tree into a fresh prefix and uses it as a host would:
# builds examples/first_host.c against it through the CMake package and
# through pkg-config and runs both, checks the library's SONAME, and tries
# the installed korvane, its manual page and its bash completion.
# Usage: installed_tree_test.sh BUILD_DIR SOURCE_DIR C_COMPILER
set -euo pipefail

build=$1 source=$2 cc=$3
work="$build/installed-tree-test"
prefix="$work/prefix"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
step() { echo "--- $*"; }

step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >install.log
libdir=$(dirname "$(find "$prefix" -name 'libkorvane_native_io.so' | head -n 1)")
[[ -d $libdir ]] || fail "no libkorvane_native_io.so installed"

step "SONAME and the links to the versioned file"
soname=$(readelf -d "$libdir/libkorvane_native_io.so" |
  sed -nE 's/.*\(SONAME\).*\[(.*)\]/\1/p')
[[ $soname == libkorvane_native_io.so.1 ]] || fail "SONAME is '$soname'"
[[ -L $libdir/libkorvane_native_io.so && -L $libdir/$soname ]] ||
  fail "the .so and $soname are not links"
versioned=$(readlink -f "$libdir/libkorvane_native_io.so")
[[ $versioned == *.so.1.* ]] || fail "the library file is $versioned"

step "first_host through find_package(korvane_native_io CONFIG)"
cmake -S "$source/examples" -B cmake-host -G Ninja \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" >cmake-host.log ||
  { cat cmake-host.log; fail "configure against the package"; }
cmake --build cmake-host >>cmake-host.log || { cat cmake-host.log; fail "build"; }
(cd cmake-host && ./first_host scratch.bin) || fail "first_host (CMake) ran"

step "first_host through pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[[ $(pkg-config --modversion korvane_native_io) == 1.* ]] ||
  fail "pkg-config version"
# shellcheck disable=SC2046
"$cc" -std=c99 -o pc-host "$source/examples/first_host.c" \
  $(pkg-config --cflags --libs korvane_native_io) -Wl,-rpath,"$libdir"
./pc-host scratch.bin || fail "first_host (pkg-config) ran"

step "the installed korvane, its manual page and its completion"
"$prefix/bin/korvane" --version | grep -q '^korvane ' || fail "korvane --version"
man=$(find "$prefix" -path '*/man1/korvane.1')
[[ -n $man ]] || fail "no manual page"
grep -qE 'latency(\\)?-interval' "$man" || fail "the manual page lacks run's options"
completion=$(find "$prefix" -path '*/bash-completion/completions/korvane')
[[ -n $completion ]] || fail "no bash completion"
complete_line() { # words... : prints the candidates for the last word
  PATH="$prefix/bin:$PATH" bash -c '
    source "$0"
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _korvane
    echo "${COMPREPLY[*]}"' "$completion" "$@"
}
[[ $(complete_line korvane r) == run ]] || fail "completion of the command"
[[ " $(complete_line korvane run --lat) " == *" --latency-interval "* ]] ||
  fail "completion of run's options"
[[ $(complete_line korvane run --mode '') == "read write" ]] ||
  fail "completion of --mode's choices"
[[ " $(complete_line korvane --pa) " == *" --passes "* ]] ||
  fail "completion of the suite's options"
echo "installed tree: all checks passed"
