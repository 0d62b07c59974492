#!/usr/bin/env bash
# The live view attaches whatever the settings that the core and the component are built with:
# builds liveview/tests/attach once per setting below, each time the core, the live view, the
# recorder and the hosts, and runs its checks (a host without the component, preloaded,
# dlopen(RTLD_LOCAL), linked, linked with --as-needed, a plain link of the targets). The first
# three are the settings under which a component that took over a core function by symbol
# interposition was silently never called; the last two are the toolchain's own defaults (GCC on
# Debian links with --as-needed), natively and cross-built for ARM64 under qemu-aarch64-static.
# Those two builds are also installed, and liveview/tests/attach/installed links hosts against
# the installed package, through its CMake targets and through its pkg-config files; the ARM64
# one is also configured once without BLOCKSUPPORT_ARM64_SYSROOT, which must stop at once with
# the message that names the fix.
#
#   liveview/tests/attach/run.sh [BUILD_FOLDER]     default: build/attach
set -euo pipefail
cd "$(dirname "$0")/../../.."
root="$(mkdir -p "${1:-build/attach}" && cd "${1:-build/attach}" && pwd)"
jobs="${JOBS:-$(nproc)}"
if [ "$jobs" -gt 6 ]; then jobs=6; fi
sysroot="$PWD/build/arm64-sysroot"

# name | C compiler | C++ compiler | compile flags | link flags; a name ending in "-default"
# builds with no flags and no build type, and is installed.
settings=(
  "clang-release|clang|clang++||"
  "gcc-no-semantic-interposition|gcc|g++|-fno-semantic-interposition|"
  "gcc-bsymbolic-functions|gcc|g++||-Wl,-Bsymbolic-functions"
  "gcc-default|gcc|g++||"
  "arm64-default|||"
)
for setting in "${settings[@]}"; do
  IFS='|' read -r name cc cxx cflags ldflags <<<"$setting"
  echo "=== live view attach: $name"
  build="$root/$name"
  args=(-G Ninja)
  if [ "$name" = arm64-default ]; then
    args+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake"
           -DBLOCKSUPPORT_ARM64_SYSROOT="$sysroot"
           "-DBLOCKSUPPORT_ATTACH_WAYS=none;dlopen;linked;as_needed;plain")
  else
    args+=(-DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx")
  fi
  if [[ "$name" == *-default ]]; then
    args+=(-DBLOCKSUPPORT_INSTALL=ON)
  else
    args+=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags"
           -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags")
  fi
  cmake -S liveview/tests/attach -B "$build" "${args[@]}" >"$build.configure.log"
  if [ -f "$build/skipped" ]; then
    echo "=== live view attach: $name skipped: $(cat "$build/skipped")"
    grep -E '^-- (Live view|Recorder):' "$build.configure.log" || true
    continue
  fi
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
  [[ "$name" == *-default ]] || continue

  echo "=== live view attach: $name, installed"
  rm -rf "$build/prefix"
  # The library is a subproject of the attach project: its own install script.
  cmake --install "$build/blocksupport" --prefix "$build/prefix" >/dev/null
  args=(-G Ninja -DCMAKE_PREFIX_PATH="$build/prefix")
  if [ "$name" = arm64-default ]; then
    args+=(-DCMAKE_TOOLCHAIN_FILE="$build/prefix/lib/cmake/BlockSupport/aarch64-linux-gnu.cmake")
    # Without the folder of the arm64 libwebsockets: configure must stop, naming the fix.
    log="$build/installed-without-sysroot.log"
    rm -rf "$build/installed-without-sysroot"
    if cmake -S liveview/tests/attach/installed -B "$build/installed-without-sysroot" "${args[@]}" \
      >"$log" 2>&1; then
      echo "configured for ARM64 with the live view but without BLOCKSUPPORT_ARM64_SYSROOT" >&2
      exit 1
    fi
    if [ "$(grep -c 'CMake Error' "$log")" -ne 1 ] ||
      ! tr -s ' \n' ' ' <"$log" | grep -q 'arm64-sysroot.sh FOLDER .*-DBLOCKSUPPORT_ARM64_SYSROOT=FOLDER'; then
      echo "configure without BLOCKSUPPORT_ARM64_SYSROOT did not stop with one message naming it:" >&2
      cat "$log" >&2
      exit 1
    fi
    echo "without BLOCKSUPPORT_ARM64_SYSROOT, configure stops:"
    awk '/^-- Configuring incomplete/ { exit } shown && NF { print } /Reason given by package/ { shown = 1 }' "$log"
    args+=(-DBLOCKSUPPORT_ARM64_SYSROOT="$sysroot")
  fi
  cmake -S liveview/tests/attach/installed -B "$build/installed" "${args[@]}" >/dev/null
  cmake --build "$build/installed" -j "$jobs"
  ctest --test-dir "$build/installed" --output-on-failure -j "$jobs"
done
