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
  grep -q "scheme .* is not rtmp:// or nubo://" "$tmp/scheme.out" ||
    fail "--url $url: no reason given: $(head -n 2 "$tmp/scheme.out")"
  grep -qi "preview" "$tmp/scheme.out" && fail "--url $url: a preview started"
done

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
