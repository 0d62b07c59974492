#!/usr/bin/env bash
# Builds and runs the whole test suite: plainly, under AddressSanitizer + UndefinedBehavior
# sanitizer, the store's concurrency tests under ThreadSanitizer, and the whole suite again
# cross-built for ARM64 and run under emulation; after the native and the ARM64 build, the consumer
# projects against the installed package. Installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
stage() {
  echo "=== $1 ($(date +%T))"
}

# consumers NAME BUILD_TREE [--cross]: installs BUILD_TREE to build/consumer/NAME/prefix, then
# builds the consumer projects against it and runs them with ctest. --cross builds them with the
# toolchain file installed with the package, as a block author would, and ctest runs them through
# its emulator.
consumers() {
  local dir="$PWD/build/consumer/$1" tree="$2" cross="${3:-}"
  rm -rf "$dir"
  cmake --install "$tree" --prefix "$dir/prefix" >/dev/null
  local args=(-G Ninja -DCMAKE_PREFIX_PATH="$dir/prefix")
  if [ "$cross" = --cross ]; then
    args+=(-DCMAKE_TOOLCHAIN_FILE="$(find "$dir/prefix" -name aarch64-linux-gnu.cmake)")
  fi
  local project build
  for project in tests/consumer/find_package examples/level_block; do
    build="$dir/$(basename "$project")"
    cmake -S "$project" -B "$build" "${args[@]}"
    cmake --build "$build" -j "$jobs"
    ctest --test-dir "$build" --output-on-failure -j "$jobs"
  done
}

stage "dev: build and test"
cmake --preset dev
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

stage "consumers: installed package (CMake, the example block's suite, pkg-config), add_subdirectory"
consumers native build/dev
prefix="$PWD/build/consumer/native/prefix"
pcdir=$(dirname "$(find "$prefix" -name blocksupport.pc)")
# shellcheck disable=SC2046
g++ -std=c++17 tests/consumer/consumer.cpp -o build/consumer/native/pkg-config-consumer \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs blocksupport) -Wl,-rpath,"$pcdir/.."
build/consumer/native/pkg-config-consumer
cmake -S tests/consumer/subdirectory -B build/consumer/subdirectory -G Ninja
cmake --build build/consumer/subdirectory -j "$jobs"
build/consumer/subdirectory/consumer

stage "asan: build and test"
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

stage "tsan: store concurrency tests"
cmake --preset tsan
cmake --build --preset tsan -j "$jobs" --target test_debug_data
# Without address-space randomisation, so that ThreadSanitizer's fixed memory layout fits on
# kernels with many random mmap bits.
TSAN_OPTIONS=halt_on_error=1 setarch "$(uname -m)" -R \
  build/tsan/tests/test_debug_data --gtest_filter='*Concurrency*'

stage "arm64: cross-build, test under qemu-aarch64"
cmake --preset arm64
cmake --build --preset arm64 -j "$jobs"
ctest --preset arm64 -j "$jobs"

stage "arm64: consumer projects against the installed ARM64 package, under qemu-aarch64"
consumers arm64 build/arm64 --cross

stage "all tests passed"
