#!/usr/bin/env bash
# Installs the Debian packages (Debian 12 or 13) that building, testing and cross-building need.
# Does nothing when they are all present. Uses sudo when not run as root. The packages whose names
# carry a release's version (clang's compiler-rt, qemu's static emulator) are asked of apt.
#
#   scripts/install-deps.sh            everything, the tests and the ARM64 cross-build included
#   scripts/install-deps.sh --native   only what a native build (the demo, the live view) needs
set -euo pipefail

native=(
  cmake ninja-build g++ pkgconf
  nlohmann-json3-dev libsystemd-dev libkissfft-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus-daemon
  libwebsockets-dev libfastcdr-dev
  libzstd-dev zlib1g-dev
)
# The live view's page takes its chart library, and its tests their packages, from npm.
if ! command -v npm >/dev/null 2>&1; then native+=(nodejs npm); fi
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# apt's package lists, fetched once when they know nothing yet (a fresh machine).
updated=""
update() {
  if [ -z "$updated" ]; then
    "${sudo_cmd[@]}" apt-get update -q
    updated=1
  fi
}
# Prints the packages that apt-cache depends lists for PACKAGE... (every kind of dependency).
depends_of() {
  apt-cache depends "$@" 2>/dev/null | awk '$1 ~ /:$/ && $2 !~ /^</ { print $2 }'
}

# The release's default clang (the package clang depends on clang-N) and the compiler-rt built for
# it (libclang-rt-N-dev, which clang-N or libclang-common-N-dev recommends): the fuzz targets link
# its libFuzzer.
clang_runtime() {
  local clang_n rt
  clang_n="$(depends_of clang | grep -m1 -x 'clang-[0-9]\+' || true)"
  if [ -z "$clang_n" ]; then
    update
    clang_n="$(depends_of clang | grep -m1 -x 'clang-[0-9]\+' || true)"
  fi
  if [ -z "$clang_n" ]; then
    echo "install-deps: apt knows no package clang depending on a clang-N (the fuzz targets build" \
         "with the release's default clang)" >&2
    exit 1
  fi
  rt="$(depends_of "$clang_n" "libclang-common-${clang_n#clang-}-dev" |
        grep -m1 -x "libclang-rt-${clang_n#clang-}-dev" || true)"
  if [ -z "$rt" ]; then
    echo "install-deps: apt knows no libclang-rt-${clang_n#clang-}-dev for $clang_n (the fuzz" \
         "targets link its libFuzzer)" >&2
    exit 1
  fi
  echo "$rt"
}
# The static qemu-aarch64 that runs the arm64 tests: qemu-user-static on Debian 12; from Debian 13
# on, qemu-user ships the static binaries and qemu-user-static is a transitional package.
qemu_static() {
  if apt-cache show qemu-user-static 2>/dev/null | grep -qi '^Description.*transitional'; then
    echo qemu-user
  else
    echo qemu-user-static
  fi
}

if [ "${1:-}" != "--native" ] && ! dpkg-query -W -f='${Status}' clang 2>/dev/null | grep -q 'install ok installed'; then
  update
fi
# Only the tests: the fuzz targets build with clang; the live view's page test runs in Chromium;
# the fresh-debian stage makes its Debian root with debootstrap.
tests=()
cross=()
if [ "${1:-}" != "--native" ]; then
  tests=(clang "$(clang_runtime)" chromium debootstrap)
fi
# The device is ARM64: a cross toolchain, the arm64 libraries and an emulator to run the tests.
# The live view's libwebsockets for arm64 cannot be installed next to the native one: it is
# unpacked into build/arm64-sysroot instead (scripts/arm64-sysroot.sh, below).
[ "${1:-}" = "--native" ] || cross=(
  g++-aarch64-linux-gnu "$(qemu_static)"
  pkgconf:arm64 libsystemd-dev:arm64 libkissfft-dev:arm64 libne10-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libstdc++6:arm64 libfastcdr-dev:arm64
  libzstd-dev:arm64 zlib1g-dev:arm64
)


missing=()
for package in "${native[@]}" "${tests[@]}" "${cross[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "${#cross[@]}" -gt 0 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo_cmd[@]}" dpkg --add-architecture arm64
  fi
  # One update and one install for both architectures, so that packages they share stay at one
  # version.
  updated=""
  update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends \
    "${native[@]}" "${tests[@]}" "${cross[@]}"
fi

# The folder the arm64 preset takes libwebsockets from; made once, then kept.
if [ "${#cross[@]}" -gt 0 ]; then
  here="$(dirname "$0")"
  "$here/arm64-sysroot.sh" "$here/../build/arm64-sysroot"
fi
