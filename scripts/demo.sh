#!/usr/bin/env bash
# Builds the library and the demo host, then runs the demo with its shipped configuration.
# Installs what is missing. Arguments are passed to the demo (see: scripts/demo.sh --help); paths
# in them are taken relative to the caller's directory, since the script does not change it.
# scripts/demo.sh --live runs the block continuously with the live view on, until Ctrl-C.
# JOBS sets the parallel build jobs (default: the number of processors).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/install-deps.sh" --native

cmake -S "$root" -B "$root/build/demo" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build "$root/build/demo" -j "${JOBS:-$(nproc)}" --target block_demo
if [ "${1:-}" = "--live" ]; then
  # The demo links the core library alone; preloading the live view gives it one, as it would any
  # host. Runs until Ctrl-C; the address to open is logged as it starts.
  cmake --build "$root/build/demo" -j "${JOBS:-$(nproc)}" --target blocksupport-liveview
  LD_PRELOAD="$(find "$root/build/demo" -name libblocksupport-liveview.so -print -quit)" \
    exec "$root/build/demo/examples/block_demo" "$@"
fi
"$root/build/demo/examples/block_demo" "$@"
