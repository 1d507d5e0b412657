#!/usr/bin/env bash
# No secret in any line or file tavo-push makes, and every URL that would
# publish somewhere else refused with a reason that does not repeat it:
#  1. a table of hostile URLs through --check-args (exit 2, the reason on
#     the line, the secret nowhere, no line faked by a line break);
#  2. a 3 s push to nginx (scripts/push_check.sh) whose URL carries a key
#     in its query and credentials in options after a space, with the
#     debug overlay and the SDK's log, under umask 022: the key is in no
#     output, report or overlay file, and the overlay's folder and files
#     are the user's alone;
#  3. --material-url lines mask the address's token and signature.
#
#   TAVO_PUSH=build/ci/tools/tavo-push tools/tavo_push/push_secrets_test.sh
#
# Exit 77 (skip) when a tool push_check.sh needs is missing, unless CI is
# set.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
: "${TAVO_PUSH:?TAVO_PUSH names the tavo-push to test}"
tmp="$(mktemp -d /tmp/tavo-push-secrets.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }
secret=SECRET0x5eC

# 1. Refused with the reason, before anything starts; the secret is never
# repeated. Fields: URL | what the reason says.
tab=$'\t'
nl=$'\n'
while IFS='|' read -r url reason; do
  url="${url//<TAB>/$tab}"
  url="${url//<NL>/$nl}"
  "$TAVO_PUSH" --check-args --url "$url" >"$tmp/url.out" 2>&1
  rc=$?
  shown="$(printf %q "$url")"
  [ "$rc" = 2 ] || fail "--url $shown: exit $rc, not 2"
  grep -qF -- "refused: $reason" "$tmp/url.out" ||
    fail "--url $shown: not '$reason': $(head -n 2 "$tmp/url.out")"
  grep -q "$secret" "$tmp/url.out" && fail "--url $shown: the secret was printed"
  grep -q '^\[' "$tmp/url.out" && fail "--url $shown: a line was faked"
done <<URLS
rtmp://$secret@127.0.0.1:1935/live/s|the URL holds user information
rtmp://u:$secret@127.0.0.1:1935/live/s|the URL holds user information
rtmp://u:$secret/b@127.0.0.1:1935/live/s|the text after the host's ':' is not a port
rtmp://alice:$secret?x@127.0.0.1:1935/live/s|the text after the host's ':' is not a port
rtmp://alice:$secret#x@127.0.0.1:1935/live/s|the URL holds a '#'
rtmp://alice:$secret x@127.0.0.1:1935/live/s|the text after the host's ':' is not a port
nubo://alice:$secret?x@127.0.0.1/live/s|the text after the host's ':' is not a port
rtmp://127.0.0.1/live/s%0aINJECTED?k=$secret|the URL holds an encoded control character
rtmp://127.0.0.1/live/s socks=u:$secret@127.0.0.1:1080|the socks option holds user information
rtmp://127.0.0.1/live/s socks=127.0.0.1:65536 pubPasswd=$secret|the socks option's port is not a number
rtmp://127.0.0.1/live/s<TAB>?stream=$secret|the URL holds a control character
rtmp://127.0.0.1/live/s<NL>[  5s] state=Push $secret|the URL holds a control character
rtmp://127.0.0.1/live/s%00tail?k=$secret|the URL holds an encoded NUL
rtmp://127.0.0.1/live/s#$secret|the URL holds a '#'
rtmp://127.0.0.1:1935/live|no stream name in the URL
rtmp://127.0.0.1:1935/live/?auth_key=$secret|no stream name in the URL
rtmps://127.0.0.1/live/s?k=$secret|the scheme "rtmps" is not rtmp:// or nubo://
$secret|the URL does not start with rtmp:// or nubo://
nubo:///live/s|no host in the URL
NUBO://|no host in the URL
nubo://u:$secret@127.0.0.1:9000/live/s|the URL holds user information
nubo://127.0.0.1/live/s@sfu_ip=127.0.0.1&sfu_port=99999|"sfu_port" 99999 is not a number
nubo://127.0.0.1/live/s@sfu_ip=host&sfu_port=80|"sfu_ip" is not an IPv4 or IPv6 address
URLS

# Taken: the scheme in any case, and options after the URL.
for url in "NUBO://127.0.0.1:9000/live/s" \
  "rtmp://127.0.0.1/live/s?auth_key=$secret conn=S:$secret pubPasswd=$secret"; do
  "$TAVO_PUSH" --check-args --url "$url" >"$tmp/ok.out" 2>&1 ||
    fail "--check-args --url $url: refused: $(head -n 2 "$tmp/ok.out")"
done
"$TAVO_PUSH" --help | grep -q "nubo://" || fail "--help does not name nubo://"

# 2. A real push whose URL carries the secret, with every output kept.
tail="?auth_key=1-0-0-$secret conn=S:$secret pubPasswd=$secret token=$secret"
PUSH_UMASK=022 PUSH_SECONDS=3 PUSH_MEDIA_ONLY=1 PUSH_AV_MARKS=0 PUSH_URL_TAIL="$tail" \
  PUSH_OUT="$tmp/push" bash "$root/scripts/push_check.sh" --fps 10 --audio sine --verbose \
  --debug-overlay "$tmp/push/overlay/d" >"$tmp/push.out" 2>&1
rc=$?
if [ "$rc" = 77 ] || grep -q "^push_check: .* is missing" "$tmp/push.out"; then
  cat "$tmp/push.out"
  [ -n "${CI:-}" ] && { echo "FAIL: a tool is missing and CI is set"; exit 1; }
  exit 77
fi
log="$tmp/push/tavo-push.log"
grep -q "tavo-push: push started" "$log" || fail "the push did not start: $(tail -n 3 "$log")"
grep -qF "auth_key=*** conn=*** pubPasswd=*** token=***" "$log" ||
  fail "the pushing line does not show the masked URL: $(grep pushing "$log")"
[ -s "$tmp/push/overlay/d/log.txt" ] || fail "the overlay wrote no log page"
[ -s "$tmp/push/reports.log" ] || fail "no event report arrived"
leaks="$(grep -rl "$secret" "$log" "$tmp/push/reports.log" "$tmp/push/overlay" "$tmp/push.out")"
[ -z "$leaks" ] || fail "the secret is in: $leaks"
for dir in "$tmp/push/overlay" "$tmp/push/overlay/d"; do
  mode="$(stat -c %a "$dir")"
  [ "$mode" = 700 ] || fail "$dir: mode $mode under umask 022, not 700"
done
for file in "$tmp/push/overlay/d"/*; do
  mode="$(stat -c %a "$file")"
  [ "$mode" = 600 ] || fail "$file: mode $mode under umask 022, not 600"
done

# 3. A download address's token and signature are masked in its lines.
# Nothing answers there: the run is ended after its first lines.
timeout -s INT 2 "$TAVO_PUSH" --url rtmp://127.0.0.1:1/live/s --duration 1 \
  --material-url "http://127.0.0.1:1/pack.zip?token=$secret&sig=$secret" \
  >"$tmp/material.out" 2>&1
grep -q -- "--material-url http://127.0.0.1:1/pack.zip?token=\*\*\*&sig=\*\*\*" \
  "$tmp/material.out" || fail "--material-url: no masked line: $(head -n 3 "$tmp/material.out")"
grep -q "$secret" "$tmp/material.out" && fail "--material-url printed the secret"

if [ "$failed" != 0 ]; then
  for f in "$tmp"/*.out; do echo "== $f"; cat "$f"; done
  exit 1
fi
echo "push_secrets_test: OK"
