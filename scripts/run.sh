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

build="${TAVO_BUILD_DIR:-build/run}"

# The arguments are tavo-push's own to judge (--check-args: parsed and
# checked as for a push, then nothing done). One it refuses ends the job
# with its usage text and exit 2 before anything is pushed; a tavo-push
# already built from this tree checks before anything is installed or
# built, otherwise only tavo-push is built first. The URL stands in for the
# one scripts/push_check.sh gives; a --url among the arguments replaces it.
if [ "${PUSH_SERVER:-rtmp}" = nubo ]; then
  check_url="nubo://127.0.0.1/live/push"
else
  check_url="rtmp://127.0.0.1/live/push"
fi
check_args() {
  local rc=0
  "$build/tools/tavo-push" --check-args --url "$check_url" "$@" || rc=$?
  [ "$rc" -eq 0 ] || exit 2
}
checked=0
if [ -x "$build/tools/tavo-push" ] && command -v ninja >/dev/null &&
  ninja -C "$build" -n tavo-push 2>/dev/null | grep -q "no work to do"; then
  check_args "$@"
  checked=1
fi

bash scripts/deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tavo-push
[ "$checked" = 1 ] || check_args "$@"
TAVO_PUSH="$build/tools/tavo-push" PUSH_SECONDS="${PUSH_SECONDS:-15}" \
  exec bash scripts/push_check.sh "$@"
