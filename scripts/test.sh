#!/usr/bin/env bash
# Builds and runs the whole test suite: plainly, under AddressSanitizer + UndefinedBehavior
# sanitizer, the store's concurrency tests under ThreadSanitizer, and the whole suite again
# cross-built for ARM64 and run under emulation. Installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
stage() {
  echo "=== $1 ($(date +%T))"
}

stage "dev: build and test"
cmake --preset dev
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

stage "liveview: protocol test (Node) and page test (headless Chromium)"
# Both already ran with the dev suite; named here so that CI fails if either was not built.
ctest --preset dev -R '^LiveView\.(NodeProtocol|BrowserPage)$' --no-tests=error

stage "consumers: installed package (CMake and pkg-config) and add_subdirectory"
prefix="$PWD/build/consumer/prefix"
rm -rf build/consumer
cmake --install build/dev --prefix "$prefix"
cmake -S tests/consumer/find_package -B build/consumer/find_package -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix"
cmake --build build/consumer/find_package
build/consumer/find_package/consumer
libdir=$(dirname "$(find "$prefix" -name blocksupport.pc)")
# shellcheck disable=SC2046
g++ -std=c++17 tests/consumer/consumer.cpp -o build/consumer/pkg-config-consumer \
  $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs blocksupport) -Wl,-rpath,"$libdir/.."
build/consumer/pkg-config-consumer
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

stage "tsan: live view"
cmake --build --preset tsan -j "$jobs" --target test_live_view
TSAN_OPTIONS=halt_on_error=1 setarch "$(uname -m)" -R build/tsan/liveview/tests/test_live_view

stage "arm64: cross-build, test under qemu-aarch64"
cmake --preset arm64
cmake --build --preset arm64 -j "$jobs"
ctest --preset arm64 -j "$jobs"

stage "all tests passed"
