#!/usr/bin/env bash
# The live view attaches whatever the settings that the core and the component are built with:
# builds liveview/tests/attach once per setting below, each time the core, the live view and the
# hosts, and runs its checks (a host without the component, preloaded, dlopen(RTLD_LOCAL),
# linked, linked with --as-needed). These are the settings under which a component that took over
# a core function by symbol interposition was silently never called.
#
#   liveview/tests/attach/run.sh [BUILD_FOLDER]     default: build/attach
set -euo pipefail
cd "$(dirname "$0")/../../.."
root="${1:-build/attach}"
jobs="${JOBS:-$(nproc)}"
if [ "$jobs" -gt 6 ]; then jobs=6; fi

# name | C compiler | C++ compiler | compile flags | link flags
settings=(
  "clang-release|clang|clang++||"
  "gcc-no-semantic-interposition|gcc|g++|-fno-semantic-interposition|"
  "gcc-bsymbolic-functions|gcc|g++||-Wl,-Bsymbolic-functions"
)
for setting in "${settings[@]}"; do
  IFS='|' read -r name cc cxx cflags ldflags <<<"$setting"
  echo "=== live view attach: $name"
  build="$root/$name"
  cmake -S liveview/tests/attach -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
done
