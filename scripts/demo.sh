#!/usr/bin/env bash
# Builds the library and the demo host, then runs the demo with its shipped configuration.
# Installs what is missing. Arguments are passed to the demo (see: scripts/demo.sh --help).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --native

cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build build/demo -j "$(nproc)" --target block_demo
build/demo/examples/block_demo "$@"
