#!/usr/bin/env bash
# Installs what is missing, checks the format of the changed files, configures
# a Debug build with AddressSanitizer and UndefinedBehaviorSanitizer, builds
# everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/deps.sh
# Changed C/C++ files must be formatted (it prints the command that fixes
# them); skipped outside a git checkout.
bash tools/check_format.sh

# Includes that climb the layer order fail before anything is built.
python3 tools/check_layers.py

build="${TAVO_BUILD_DIR:-build/ci}"
jobs="${TAVO_JOBS:-$(nproc)}"
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DTAVO_SANITIZE=address,undefined \
  -DTAVO_TESTS=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
