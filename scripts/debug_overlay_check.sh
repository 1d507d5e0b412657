#!/usr/bin/env bash
# Pushes with tavo-push --debug-overlay to a local nginx (through
# push_check.sh, which checks the recording itself) with a background stay,
# and checks what the overlay wrote: the data list shows the URL, the
# picture size and an upload bitrate within 20 % of the recording's after
# the foreground return (through the mean of the report's readings); the
# statistics report reads "lisp:1" with the recording's size, and
# ",lpause:1" only around the background stay; the log page shows the
# paused and resumed events.
#
#   TAVO_PUSH=build/ci/tools/tavo-push scripts/debug_overlay_check.sh
#
# Environment: TAVO_PUSH, OVERLAY_SECONDS (default 15), OVERLAY_BACKGROUND_AT
# (the second the stay starts; default 3), OVERLAY_STAY_SECONDS (its
# length, at least 2 so that a whole second's report falls in it; default
# 3), PUSH_OUT, and what push_check.sh reads. Exit 77 when a tool is missing
# (push_check.sh's; 1 with CI set). The stay sends no video and
# push_check.sh's frame rate spans it: the share of the run it takes is
# missing from the rate.
set -uo pipefail
# The logs and recordings written here may carry stream keys (tavo-push's
# own lines mask them; the server's and the tools' may not): the user's
# alone.
umask 077
scripts="$(cd "$(dirname "$0")" && pwd)"
seconds="${OVERLAY_SECONDS:-15}"
background_at="${OVERLAY_BACKGROUND_AT:-3}"
stay="${OVERLAY_STAY_SECONDS:-3}"
[ "$stay" -ge 2 ] ||
  { echo "overlay check: FAIL: a stay of $stay s may show in no report"; exit 1; }
# Two seconds after the return are left out of the rate, and the rest must
# hold a reading or two.
[ "$seconds" -ge $((background_at + stay + 2 + 2)) ] ||
  { echo "overlay check: FAIL: $seconds s leave no time after the stay"; exit 1; }
out="${PUSH_OUT:-$(mktemp -d /tmp/tavo-overlay.XXXXXX)}"
mkdir -p "$out"
rm -rf "$out/overlay"

PUSH_SECONDS="$seconds" PUSH_OUT="$out" bash "$scripts/push_check.sh" \
  --debug-overlay "$out/overlay" --background-at "$background_at" \
  --background-for "$stay" "$@" \
  | tee "$out/push_check.out"
rc=${PIPESTATUS[0]}
[ "$rc" = 77 ] && exit 77
[ "$rc" = 0 ] || { echo "overlay check: FAIL: the push itself failed"; exit 1; }

python3 - "$out" "$background_at" "$stay" <<'PY'
import json, subprocess, sys
out, bg, stay = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
problems = []
overlay = out + "/overlay"
data = open(overlay + "/data_list.txt").read()
log = open(overlay + "/log.txt").read()
reports = [l.strip() for l in open(overlay + "/reports.txt") if l.strip()]
rec = out + "/rec/push.flv"
probe = json.loads(subprocess.check_output(
    ["ffprobe", "-v", "error", "-show_streams", "-show_packets", "-of",
     "json", rec]))
video = [s for s in probe["streams"] if s["codec_type"] == "video"][0]
w, h = video["width"], video["height"]

if not data.startswith("URL : rtmp://127.0.0.1:"):
    problems.append("no push URL in the data list")
if "Width : %d, Heigth: %d\n" % (w, h) not in data:
    problems.append("data list size differs from the recording's %dx%d" % (w, h))
shown = None
for line in data.splitlines():
    if "UploadBitrate : " in line and line.startswith("RES"):
        shown = int(line.split("UploadBitrate : ")[1].split("kb/s")[0])
# One reading swings by a third from second to second: the mean of the
# report's send rates after the return from the background is what is held
# against the recording's rate over the same seconds, and the data list's
# reading (taken apart from the report's) against that mean.
packets = probe["packets"]
end = max(float(p["pts_time"]) for p in packets)
start = bg + stay + 2
size = sum(int(p["size"]) for p in packets if float(p["pts_time"]) >= start)
measured = size * 8 / max(end - start, 1e-3) / 1000
def rate(r, key):
    return int(r.split("," + key + ":")[1].split(",")[0])
sent = [rate(r, "lvsr") + rate(r, "lasr") for r in reports[start:]]
mean = sum(sent) / max(len(sent), 1)
print("overlay:   upload %s kb/s in the data list, %.0f kb/s on average after "
      "%d s, %.0f kb/s in the recording" % (shown, mean, start, measured))
if shown is None or abs(shown - mean) > 0.2 * mean:
    problems.append("the data list's upload bitrate %s kb/s is not within 20%% "
                    "of the push's readings" % shown)
if not sent or abs(mean - measured) > 0.2 * measured:
    problems.append("upload bitrate %.0f kb/s not within 20%% of %.0f" % (mean, measured))
if not reports or not all(r.startswith("lisp:1,") for r in reports[1:]):
    problems.append("report lines do not read lisp:1")
if ",lvw:%d,lvh:%d," % (w, h) not in reports[-1]:
    problems.append("report size differs from the recording's")
paused = [i + 1 for i, r in enumerate(reports) if ",lpause:1," in r]
print("overlay:   lpause:1 at seconds %s (background %d..%d)" % (paused, bg, bg + stay))
if not paused or min(paused) < bg or max(paused) > bg + stay + 1:
    problems.append("lpause:1 not around the background stay")
for event in ("Push Paused", "Push Resumed"):
    if event not in log:
        problems.append("no '%s' on the log page" % event)
charts = json.loads(open(overlay + "/charts.json").read())
if len(charts) != 5 or not charts["Video FPS"]:
    problems.append("charts.json lacks the charts")
if problems:
    print("overlay verdict: FAIL: " + "; ".join(problems))
    sys.exit(1)
print("overlay verdict: OK")
PY
