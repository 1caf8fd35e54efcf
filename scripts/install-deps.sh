#!/usr/bin/env bash
# Makes sure the Debian 12 packages that the build, the tests and the tools
# need are installed. Quiet when they all are. As root it installs what is
# missing with apt-get; otherwise it prints the line to run and exits 1.
set -euo pipefail

packages=(
  # Build.
  cmake ninja-build g++ pkg-config binutils liburing-dev
  # Tests: GoogleTest natively and from source for the cross build.
  libgtest-dev googletest
  # The fuzz target of the ASan build: clang with libFuzzer.
  clang libfuzzer-14-dev libclang-rt-14-dev
  # The Windows build and its tests under Wine.
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64
  # Tools and benchmarks; help2man makes korvane's manual page.
  fio libcli11-dev nlohmann-json3-dev libfmt-dev help2man
  # korvane-mpi and its tests.
  libopenmpi-dev openmpi-bin
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null ||
    true)
  [[ "$status" == installed ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -q </dev/null
apt-get -o DPkg::Lock::Timeout=600 install -y -q "${missing[@]}" </dev/null
