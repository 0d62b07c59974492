#!/usr/bin/env bash
# Builds the library and the demo host, then runs the demo with its shipped configuration.
# Installs what is missing. Arguments are passed to the demo (see: scripts/demo.sh --help); paths
# in them are taken relative to the caller's directory, since the script does not change it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/install-deps.sh" --native

cmake -S "$root" -B "$root/build/demo" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build "$root/build/demo" -j "$(nproc)" --target block_demo
"$root/build/demo/examples/block_demo" "$@"
