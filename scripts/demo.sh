#!/usr/bin/env bash
# Builds the library and the demo host, then runs the demo with its shipped configuration.
# Installs what is missing. Arguments are passed to the demo (see: scripts/demo.sh --help).
# scripts/demo.sh --live runs the block continuously with the live view on, until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --native

cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build build/demo -j "$(nproc)" --target block_demo
if [ "${1:-}" = "--live" ]; then
  # The demo links the core library alone; preloading the live view gives it one, as it would any
  # host. Runs until Ctrl-C; the address to open is logged as it starts.
  cmake --build build/demo -j "$(nproc)" --target liveview
  LD_PRELOAD="$PWD/$(find build/demo -name libliveview.so -print -quit)" \
    exec build/demo/examples/block_demo "$@"
fi
build/demo/examples/block_demo "$@"
