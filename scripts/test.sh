#!/usr/bin/env bash
# Builds and runs the test stages: every stage with no argument (what CI runs), or the stages
# named, in the order given. `scripts/test.sh --list` lists them. The packages must be installed
# (scripts/install-deps.sh).
#
# Each build stage is a CMake workflow preset (CMakePresets.json: configure, build, test), which
# also runs alone as `cmake --workflow --preset NAME`; the consumer stages install a build and
# build projects against it. Tests are chosen by ctest label, as cmake/BlockSupportTesting.cmake
# describes. JOBS sets the parallel build and test jobs (default: the number of processors).
#
# A new stage is a function stage_NAME and a line in `stages` below.
set -euo pipefail
cd "$(dirname "$0")/.."

# NAME|what it runs; in the order of a full run.
stages=(
  "dev|build (debug, warnings as errors) and run the suites, all but the Node and browser tests"
  "attach|the live view attached to hosts whose core and component were built with clang, -fno-semantic-interposition, -Wl,-Bsymbolic-functions"
  "browser|the tests under Node (the live view's protocol, the recorder's files read by MCAP readers) and the page tests in headless Chromium, on the dev build"
  "consumers|the consumer projects and the example block's suite against the installed dev build, pkg-config (the library, the test kit), add_subdirectory"
  "asan|build and run the suites under AddressSanitizer + UndefinedBehaviorSanitizer"
  "tsan|build under ThreadSanitizer, run the tests labelled concurrency"
  "thread-safety|build the core with clang's -Wthread-safety, warnings as errors: the store's locking proven"
  "fuzz|build the libFuzzer targets with clang, run each for about 30 s"
  "arm64|cross-build for ARM64, run the suites under qemu-aarch64"
  "arm64-consumers|the consumer projects against the installed ARM64 build, cross-built, under qemu-aarch64"
  "fresh-debian|in a minimal Debian 13 (trixie) root made by debootstrap, a clean checkout: scripts/demo.sh, scripts/install-deps.sh, scripts/test.sh dev attach browser consumers arm64"
)

export CMAKE_BUILD_PARALLEL_LEVEL="${JOBS:-$(nproc)}"
export CTEST_PARALLEL_LEVEL="${JOBS:-$(nproc)}"

# consumers NAME PRESET [--cross]: installs the preset's build to build/consumer/NAME/prefix, then
# builds the consumer projects against it and runs them with ctest. --cross builds them with the
# toolchain file installed with the package, as a block author would, and ctest runs them through
# its emulator.
consumers() {
  local dir="$PWD/build/consumer/$1" preset="$2" cross="${3:-}"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  rm -rf "$dir"
  cmake --install "build/$preset" --prefix "$dir/prefix" >/dev/null
  local args=(-G Ninja -DCMAKE_PREFIX_PATH="$dir/prefix")
  if [ "$cross" = --cross ]; then
    args+=(-DCMAKE_TOOLCHAIN_FILE="$(find "$dir/prefix" -name aarch64-linux-gnu.cmake)")
    args+=(-DBLOCKSUPPORT_ARM64_SYSROOT="$PWD/build/arm64-sysroot")
  fi
  local project build
  for project in tests/consumer/find_package examples/level_block; do
    build="$dir/$(basename "$project")"
    cmake -S "$project" -B "$build" "${args[@]}"
    cmake --build "$build"
    ctest --test-dir "$build" --output-on-failure --no-tests=error
  done
}

stage_dev() { cmake --workflow --preset dev; }
stage_attach() { liveview/tests/attach/run.sh build/attach; }
# Skips, saying why, where the build has no Node or browser tests (neither the live view nor the
# recorder is built).
stage_browser() {
  cmake --preset dev >/dev/null
  cmake --build --preset dev
  if ctest --test-dir build/dev -N -L '^(node|browser)$' | grep -qx 'Total Tests: 0'; then
    echo "=== browser: skipped, the dev build has no Node or browser tests (neither the live view" \
         "nor the recorder is built: see the Live view and Recorder lines of its configure)"
    return 0
  fi
  ctest --preset browser
}
stage_consumers() {
  consumers native dev
  local prefix="$PWD/build/consumer/native/prefix" pcdir
  pcdir=$(dirname "$(find "$prefix" -name blocksupport.pc)")
  # shellcheck disable=SC2046
  g++ -std=c++17 tests/consumer/consumer.cpp -o build/consumer/native/pkg-config-consumer \
    $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs blocksupport) -Wl,-rpath,"$pcdir/.."
  build/consumer/native/pkg-config-consumer
  # shellcheck disable=SC2046
  g++ -std=c++17 tests/consumer/testkit_consumer.cpp -o build/consumer/native/pkg-config-testkit \
    $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs blocksupport-testkit gtest_main) \
    -Wl,-rpath,"$pcdir/.."
  build/consumer/native/pkg-config-testkit
  cmake -S tests/consumer/subdirectory -B build/consumer/subdirectory -G Ninja
  cmake --build build/consumer/subdirectory
  build/consumer/subdirectory/consumer
}
stage_asan() { cmake --workflow --preset asan; }
# Without address-space randomisation, so that ThreadSanitizer's fixed memory layout fits on
# kernels with many random mmap bits.
stage_tsan() { setarch "$(uname -m)" -R cmake --workflow --preset tsan; }
stage_thread-safety() { cmake --workflow --preset thread-safety; }
stage_fuzz() { cmake --workflow --preset fuzz; }
stage_arm64() { cmake --workflow --preset arm64; }
stage_arm64-consumers() { consumers arm64 arm64 --cross; }
stage_fresh-debian() { scripts/fresh-debian.sh build/fresh-debian; }

list() {
  local entry
  for entry in "${stages[@]}"; do printf '%-16s %s\n' "${entry%%|*}" "${entry#*|}"; done
}

if [ "${1:-}" = --list ]; then
  list
  exit 0
fi
run=("$@")
if [ "${#run[@]}" -eq 0 ]; then
  for entry in "${stages[@]}"; do run+=("${entry%%|*}"); done
fi
for name in "${run[@]}"; do
  if ! declare -F "stage_$name" >/dev/null; then
    echo "unknown stage '$name'; the stages are:" >&2
    list >&2
    exit 2
  fi
done

# A stage ends at its first failing command (set -e); the exit trap then names it.
start=$SECONDS
current=
trap 'if [ -n "$current" ]; then echo "=== $current failed (after $((SECONDS - began)) s)"; fi' EXIT
for name in "${run[@]}"; do
  began=$SECONDS
  current=$name
  echo "=== $name ($(date +%T))"
  "stage_$name"
  current=
  echo "=== $name passed in $((SECONDS - began)) s"
done
echo "=== all stages passed (${run[*]}) in $((SECONDS - start)) s"
