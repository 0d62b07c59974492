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

# The dynamic qemu-aarch64 (qemu-user) loads plugins; the static one cannot. The toolchain file's
# folder holding an ARM64 /proc/cpuinfo lets Ne10 find NEON.
counts=$(mktemp)
trap 'rm -f "$counts"' EXIT
qemu-aarch64 -L "$build_dir/aarch64-emulator-root" \
  -plugin "$build_dir/libinsn_count_plugin.so,out=$counts" \
  "$build_dir/bench/count_instructions" "$counts"
