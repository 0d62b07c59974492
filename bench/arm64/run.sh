#!/bin/sh
# Counts the ARM64 instructions of one call of the FFT and of the debug-data store's set, exactly,
# under qemu-aarch64 with the counting plugin. Cross-builds the library and the driver in Release
# into build/arm64-count (or the folder given as $1), builds the plugin for this machine, and
# prints the driver's table. Run it twice: the numbers are the same.
set -eu
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${1:-"$source_dir/build/arm64-count"}

cmake -S "$source_dir" -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/aarch64-linux-gnu.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBLOCKSUPPORT_NE10=SYSTEM -DBLOCKSUPPORT_BUILD_BENCHMARKS=ON \
  -DBLOCKSUPPORT_BUILD_TESTS=OFF -DBLOCKSUPPORT_BUILD_TESTKIT=OFF -DBLOCKSUPPORT_BUILD_EXAMPLES=OFF \
  >"$build_dir.configure.log" 2>&1 || { cat "$build_dir.configure.log"; exit 1; }
cmake --build "$build_dir" -j6 --target count_instructions >/dev/null
cc -O2 -shared -fPIC -fvisibility=hidden -Wall -Wextra -o "$build_dir/libinsn_count_plugin.so" \
  "$source_dir/bench/arm64/insn_count_plugin.c"

# The counting needs a qemu-aarch64 that loads plugins: Debian 12's qemu-user (the dynamic one;
# qemu-user-static cannot load them). Debian 13's qemu-user is static and built without plugins,
# so there the numbers need a qemu-aarch64 built with --enable-plugins, named by QEMU_AARCH64. The
# toolchain file's preloaded library shows Ne10 an ARM64 /proc/cpuinfo.
qemu=${QEMU_AARCH64:-qemu-aarch64}
if ! "$qemu" -h 2>/dev/null | grep -q -- '-plugin'; then
  echo "bench/arm64/run.sh: $qemu loads no plugins; install Debian 12's qemu-user (dynamic), or" \
       "build qemu with --enable-plugins (Debian 13's qemu-user is static, without them) and" \
       "name it in QEMU_AARCH64" >&2
  exit 1
fi
counts=$(mktemp)
trap 'rm -f "$counts"' EXIT
"$qemu" -E "LD_PRELOAD=$build_dir/aarch64-emulator-root/libcpuinfo-shim.so" \
  -plugin "$build_dir/libinsn_count_plugin.so,out=$counts" \
  "$build_dir/bench/count_instructions" "$counts"
