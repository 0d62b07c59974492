#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and cross-building need. Does nothing
# when they are all present. Uses sudo when not run as root.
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
# Only the tests: the fuzz targets build with clang; the live view's page test runs in Chromium;
# the fresh-debian stage makes its Debian 12 root with debootstrap.
tests=(clang libclang-rt-14-dev chromium debootstrap)
# The device is ARM64: a cross toolchain, the arm64 libraries and an emulator to run the tests.
# The live view's libwebsockets for arm64 cannot be installed next to the native one: it is
# unpacked into build/arm64-sysroot instead (scripts/arm64-sysroot.sh, below).
cross=(
  g++-aarch64-linux-gnu qemu-user-static
  pkgconf:arm64 libsystemd-dev:arm64 libkissfft-dev:arm64 libne10-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libstdc++6:arm64 libfastcdr-dev:arm64
  libzstd-dev:arm64 zlib1g-dev:arm64
)

if [ "${1:-}" = "--native" ]; then
  tests=()
  cross=()
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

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
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends \
    "${native[@]}" "${tests[@]}" "${cross[@]}"
fi

# The folder the arm64 preset takes libwebsockets from; made once, then kept.
if [ "${#cross[@]}" -gt 0 ]; then
  here="$(dirname "$0")"
  "$here/arm64-sysroot.sh" "$here/../build/arm64-sysroot"
fi
