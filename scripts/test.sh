#!/usr/bin/env bash
# Builds and runs the whole test suite: plainly, under AddressSanitizer + UndefinedBehavior
# sanitizer, the store's and the status cache's concurrency tests under ThreadSanitizer, each fuzz
# target for about 30 s, and the whole suite again cross-built for ARM64 and run under emulation;
# after the native and the ARM64 build, the consumer projects against the installed package.
# Installs what is missing.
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
    args+=(-DBLOCKSUPPORT_ARM64_SYSROOT="$PWD/build/arm64-sysroot")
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

liveview/tests/attach/run.sh build/attach

stage "liveview: protocol test (Node) and page test (headless Chromium)"
# Both already ran with the dev suite; named here so that CI fails if either was not built.
ctest --preset dev -R '^LiveView\.(NodeProtocol|BrowserPage)$' --no-tests=error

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
cmake --build --preset tsan -j "$jobs" --target test_debug_data test_status_cache
# Without address-space randomisation, so that ThreadSanitizer's fixed memory layout fits on
# kernels with many random mmap bits.
TSAN_OPTIONS=halt_on_error=1 setarch "$(uname -m)" -R \
  build/tsan/tests/test_debug_data --gtest_filter='*Concurrency*'
TSAN_OPTIONS=halt_on_error=1 setarch "$(uname -m)" -R \
  build/tsan/tests/test_status_cache --gtest_filter='*ManyThreads*'

stage "tsan: live view"
cmake --build --preset tsan -j "$jobs" --target test_live_view
TSAN_OPTIONS=halt_on_error=1 setarch "$(uname -m)" -R build/tsan/liveview/tests/test_live_view

stage "fuzz: libFuzzer targets with clang, ASan and UBSan, about 30 s each"
# A build of its own: the library is instrumented for coverage (fuzzer-no-link), the targets link
# libFuzzer. Each target starts from its seed corpus and the inputs that once failed; new inputs
# go to a scratch folder, so the repository's corpus stays as committed.
fuzz_flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
fuzz_flags+=" -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBLOCKSUPPORT_BUILD_FUZZERS=ON -DBLOCKSUPPORT_BUILD_TESTS=OFF -DBLOCKSUPPORT_BUILD_EXAMPLES=OFF \
  -DBLOCKSUPPORT_INSTALL=OFF -DCMAKE_C_FLAGS="$fuzz_flags" -DCMAKE_CXX_FLAGS="$fuzz_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build build/fuzz -j "$jobs"
for target in config store status_cache fft; do
  work="build/fuzz/run/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  inputs=("tests/fuzz/corpus/$target")
  if [ -d "tests/fuzz/regressions/$target" ]; then inputs+=("tests/fuzz/regressions/$target"); fi
  if ! "build/fuzz/tests/fuzz/fuzz_$target" -max_total_time=30 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "${inputs[@]}" >"$work/log" 2>&1; then
    tail -n 40 "$work/log"
    echo "fuzz_$target failed; add the input from $work/artifacts/ to tests/fuzz/regressions/$target/"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$work/log" | sed "s/^/fuzz_$target /"
done

stage "arm64: cross-build, test under qemu-aarch64"
cmake --preset arm64
cmake --build --preset arm64 -j "$jobs"
ctest --preset arm64 -j "$jobs"

stage "arm64: consumer projects against the installed ARM64 package, under qemu-aarch64"
consumers arm64 build/arm64 --cross

stage "all tests passed"
