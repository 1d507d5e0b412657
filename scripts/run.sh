#!/usr/bin/env bash
# The main job: builds the command-line program and runs it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/deps.sh
build="${TAVO_BUILD_DIR:-build/run}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tavo-push
exec "$build/tools/tavo-push" "$@"
