#!/usr/bin/env bash
# What a user of scripts/run.sh sees: a failed verdict is a failed exit
# status, and a push prints tavo-push's own lines only unless --verbose
# asks for the SDK's log, which then carries what the libraries say.
#
#   TAVO_PUSH=build/dev/tools/tavo-push tools/tavo_push/push_check_test.sh
#
# Exit 77 (skip) when a tool push_check.sh needs is missing, unless CI is
# set.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
check="$root/scripts/push_check.sh"
: "${TAVO_PUSH:?TAVO_PUSH names the tavo-push to test}"
tmp="$(mktemp -d /tmp/tavo-push-check-test.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# A push that fails outright: the verdict says FAIL and so does the status.
TAVO_PUSH=false PUSH_SECONDS=2 PUSH_OUT="$tmp/fail" \
  bash "$check" >"$tmp/fail.out" 2>&1
rc=$?
# push_check.sh names a missing tool (and exits 1 rather than 77 with CI).
if [ "$rc" = 77 ] || grep -q "^push_check: .* is missing" "$tmp/fail.out"; then
  cat "$tmp/fail.out"
  [ -n "${CI:-}" ] && { echo "FAIL: a tool is missing and CI is set"; exit 1; }
  exit 77
fi
grep -q "verdict: *FAIL" "$tmp/fail.out" || fail "no FAIL verdict for a failed push"
[ "$rc" != 0 ] || fail "exit status 0 for a FAIL verdict"

# A number that is not one: a clear error and the usage status, nothing
# pushed.
PUSH_OUT="$tmp/badfps" bash "$check" --fps abc >"$tmp/badfps.out" 2>&1
rc=$?
[ "$rc" = 2 ] || fail "--fps abc: exit $rc, not 2"
grep -q "fps wants a whole number" "$tmp/badfps.out" || fail "--fps abc: no clear error"
[ -e "$tmp/badfps/tavo-push.log" ] && fail "--fps abc: something was pushed"

# A URL of another scheme is refused before anything starts, with the
# reason on the line and the usage status.
for url in http://127.0.0.1/live/s notaurl; do
  "$TAVO_PUSH" --url "$url" --duration 1 >"$tmp/scheme.out" 2>&1
  rc=$?
  [ "$rc" = 2 ] || fail "--url $url: exit $rc, not 2"
  grep -q "scheme .* is not rtmp:// or nubo://\|does not start with rtmp:// or nubo://" "$tmp/scheme.out" ||
    fail "--url $url: no reason given: $(head -n 2 "$tmp/scheme.out")"
  grep -qi "preview" "$tmp/scheme.out" && fail "--url $url: a preview started"
done

# An RTMP URL whose port or host cannot be right is refused before anything
# starts, naming the port: never pushed to the default port instead.
port_reason="is not a number from 1 to 65535"
while IFS='|' read -r url reason; do
  "$TAVO_PUSH" --url "$url" --duration 1 >"$tmp/url.out" 2>&1
  rc=$?
  [ "$rc" = 2 ] || fail "--url $url: exit $rc, not 2"
  grep -qF -- "refused: $reason" "$tmp/url.out" ||
    fail "--url $url: not '$reason': $(head -n 2 "$tmp/url.out")"
  grep -qi "preview\|pushing" "$tmp/url.out" && fail "--url $url: something started"
done <<URLS
rtmp://127.0.0.1:99999/live/x|the port 99999 $port_reason
rtmp://127.0.0.1:abc/live/x|the text after the host's ':' is not a port from 1 to 65535
rtmp://127.0.0.1:0/live/x|the port 0 $port_reason
rtmp://127.0.0.1:65536/live/x|the port 65536 $port_reason
rtmp://127.0.0.1:-1/live/x|the port -1 $port_reason
rtmp://|no host in the URL
rtmp:///live/x|no host in the URL
URLS

# --check-args: tavo-push's own check alone, nothing started.
"$TAVO_PUSH" --check-args --url rtmp://127.0.0.1/live/s --resolution 720p \
  --fps 30 >"$tmp/check.out" 2>&1
rc=$?
[ "$rc" = 0 ] || fail "--check-args with good arguments: exit $rc, not 0"
[ -s "$tmp/check.out" ] && fail "--check-args printed: $(head -n 2 "$tmp/check.out")"
# scripts/run.sh asks tavo-push before anything is installed, built or
# pushed: a refused argument ends it with the usage text and exit 2. Its
# build folder holds this build's tavo-push, up to date for ninja; a cmake
# that runs at all marks the failure.
mkdir -p "$tmp/run/tools" "$tmp/bin"
printf 'build tavo-push: phony\n' >"$tmp/run/build.ninja"
ln -s "$(realpath "$TAVO_PUSH")" "$tmp/run/tools/tavo-push"
printf '#!/bin/sh\ntouch "%s/cmake-ran"\nexit 1\n' "$tmp" >"$tmp/bin/cmake"
chmod +x "$tmp/bin/cmake"
for arg in "--resolution 4k" "--fps 1000" "--url rtmp://127.0.0.1:99999/live/x" \
  "--no-such-option"; do
  # shellcheck disable=SC2086
  PATH="$tmp/bin:$PATH" TAVO_BUILD_DIR="$tmp/run" \
    bash "$root/scripts/run.sh" $arg >"$tmp/run.out" 2>&1
  rc=$?
  [ "$rc" = 2 ] || fail "run.sh $arg: exit $rc, not 2"
  grep -q "usage: tavo-push" "$tmp/run.out" || fail "run.sh $arg: no usage text"
  [ -e "$tmp/cmake-ran" ] && fail "run.sh $arg: cmake ran before the check"
  rm -f "$tmp/cmake-ran"
done

# tavo-push's own line names the URL with its secrets masked, as the SDK's
# log does; nothing it prints carries the key.
"$TAVO_PUSH" --url "rtmp://127.0.0.1:1/live/s?auth_key=1-0-0-KEY0SECRET" \
  --duration 1 >"$tmp/mask.out" 2>&1
grep -qF "to rtmp://127.0.0.1:1/live/s?auth_key=***" "$tmp/mask.out" ||
  fail "the pushing line is not masked: $(grep pushing "$tmp/mask.out")"
grep -q "KEY0SECRET" "$tmp/mask.out" && fail "the stream key was printed"

# A snapshot that cannot be written is refused before anything starts: a
# missing folder, and a "folder" that is a file (root may write anywhere
# else).
: >"$tmp/a-file"
for snap in "$tmp/no-such-folder/s.png" "$tmp/a-file/s.png"; do
  "$TAVO_PUSH" --url rtmp://127.0.0.1:1/live/s --duration 1 --snapshot "$snap" \
    >"$tmp/snap.out" 2>&1
  rc=$?
  [ "$rc" = 2 ] || fail "--snapshot $snap: exit $rc, not 2"
  grep -q "snapshot .* refused: the folder .* is not writable" "$tmp/snap.out" ||
    fail "--snapshot $snap: no reason given: $(head -n 2 "$tmp/snap.out")"
  grep -qi "preview" "$tmp/snap.out" && fail "--snapshot $snap: a preview started"
done

# A host that does not resolve: the failure line names it, not a bare
# return code.
"$TAVO_PUSH" --url rtmp://nohost.invalid/live/s --duration 1 >"$tmp/nohost.out" 2>&1
rc=$?
[ "$rc" = 1 ] || fail "unresolvable host: exit $rc, not 1"
grep -q 'push failed: .*nohost.invalid' "$tmp/nohost.out" ||
  fail "unresolvable host: the failure does not name it: $(grep 'push failed' "$tmp/nohost.out")"

# A short push, then the same with --verbose. Slow builds may miss the
# frame rate; only what was printed is judged here.
for mode in quiet verbose; do
  args=(--fps 10)
  [ "$mode" = verbose ] && args+=(--verbose)
  PUSH_SECONDS=3 PUSH_OUT="$tmp/$mode" bash "$check" "${args[@]}" \
    >"$tmp/$mode.out" 2>&1
  [ -s "$tmp/$mode/tavo-push.log" ] || fail "$mode: tavo-push printed nothing"
  grep -q "tavo-push: push started" "$tmp/$mode/tavo-push.log" ||
    fail "$mode: the push did not start"
done
# What push_check.sh writes (tavo-push's log, the server's, the reports,
# the recording) is the user's alone.
shared="$(find "$tmp/quiet" -type f -perm /077)"
[ -z "$shared" ] || fail "files others may read: $(echo "$shared" | head -n 3)"
foreign="$(grep -Ev '^(tavo-push: |\[ *[0-9]+s\] )' "$tmp/quiet/tavo-push.log" | grep -v '^$')"
[ -z "$foreign" ] || fail "lines not tavo-push's own without --verbose: $(echo "$foreign" | head -n 3)"
grep -q "not its own" "$tmp/quiet.out" && fail "push_check counted foreign lines"
for what in 'Qavg' 'VantelApm' 'rtmp_pusher'; do
  grep -q "$what" "$tmp/verbose/tavo-push.log" || fail "--verbose shows no '$what' line"
done

if [ "$failed" != 0 ]; then
  for f in "$tmp"/*.out; do echo "== $f"; cat "$f"; done
  exit 1
fi
echo "push_check_test: OK"
