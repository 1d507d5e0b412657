#!/usr/bin/env bash
# The main job: installs what is missing, builds tavo-push, pushes the
# synthetic camera and a spoken WAV for 15 s to nginx (rtmp module) on
# 127.0.0.1 in a temporary folder, then checks the recording with ffprobe
# and prints a verdict and where the recording and the snapshot are.
# Every argument goes to tavo-push; with --url the push goes to that server
# instead (nothing is recorded then). With --nubo first, the push is a
# "nubo://" one to the RTC stand-in (test/servers) instead of nginx, whose
# received video is checked the same way (scripts/push_check.sh's
# PUSH_SERVER=nubo); the arguments after it still go to tavo-push.
set -euo pipefail
case "${1:-}" in
  -h | --help)
    sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'
    echo
    echo "usage: scripts/run.sh [--nubo] [tavo-push options: --url URL, --duration S, --fps N, --resolution NAME, --audio WAV, --verbose, ...]"
    exit 0 ;;
esac
if [ "${1:-}" = --nubo ]; then
  shift
  export PUSH_SERVER=nubo
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/deps.sh
build="${TAVO_BUILD_DIR:-build/run}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tavo-push
TAVO_PUSH="$build/tools/tavo-push" PUSH_SECONDS="${PUSH_SECONDS:-15}" \
  exec bash scripts/push_check.sh "$@"
