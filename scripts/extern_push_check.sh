#!/usr/bin/env bash
# Pushes a Y4M test picture and a spoken WAV with tavo-push's external
# input (the streaming mode, fed at real time through the public calls) to a
# local nginx (rtmp module) on 127.0.0.1 and checks the recording: H.264 at
# the file's size, as many pictures as were fed (within 2), audio and video
# starting together (within EXTERN_AV_TOLERANCE_MS), 95 % of the fed sound
# recorded (tavo-push's times start at 0), a clean decode, and the WAV's
# speech in the decoded sound. Exit status 0 only for an OK verdict;
# 77 when a tool is missing (1 in CI).
#
# Environment: TAVO_PUSH (the program), EXTERN_SECONDS (length of the
# fed files; default 4), EXTERN_FPS (default 25), EXTERN_SIZE (default
# 1280x720), EXTERN_RESOLUTION (tavo-push's --resolution: 720p pushes
# 1280x720, 540p 960x544; default 720p), EXTERN_AV_TOLERANCE_MS (default
# 100), PUSH_OUT (folder for the files; default a new temporary folder).
set -uo pipefail
# The logs and recordings written here may carry stream keys (tavo-push's
# own lines mask them; the server's and the tools' may not): the user's
# alone.
umask 077

scripts="$(cd "$(dirname "$0")" && pwd)"
tavo_push="${TAVO_PUSH:-build/run/tools/tavo-push}"
seconds="${EXTERN_SECONDS:-4}"
fps="${EXTERN_FPS:-25}"
size="${EXTERN_SIZE:-1280x720}"
resolution="${EXTERN_RESOLUTION:-720p}"
case "$resolution" in
  540p) pushed=960x544 ;;
  1080p) pushed=1920x1088 ;;
  *) pushed=1280x720 ;;
esac
av_tolerance_ms="${EXTERN_AV_TOLERANCE_MS:-100}"
out="${PUSH_OUT:-$(mktemp -d /tmp/tavo-extern.XXXXXX)}"
mkdir -p "$out"

# A missing peer skips (77) locally and fails in CI.
missing() {
  echo "extern_push_check: $1 is missing (scripts/deps.sh installs it)"
  [ -n "${CI:-}" ] && exit 1
  exit 77
}
for tool in nginx ffprobe ffmpeg espeak-ng python3; do
  command -v "$tool" >/dev/null || missing "$tool"
done
[ -e /usr/lib/nginx/modules/ngx_rtmp_module.so ] || missing "nginx's rtmp module (libnginx-mod-rtmp)"


# The fed files: a moving test picture and speech at 48 kHz mono.
ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size:rate=$fps:duration=$seconds" \
  -pix_fmt yuv420p "$out/in.y4m" || exit 1
espeak-ng -w "$out/speech_raw.wav" \
  "This is the application's own sound. One, two, three, four, five." >/dev/null 2>&1
ffmpeg -v error -y -i "$out/speech_raw.wav" -ar 48000 -ac 1 -c:a pcm_s16le \
  -t "$seconds" "$out/in.wav" || exit 1
rm -f "$out/speech_raw.wav"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$out/rec"
cat >"$out/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
error_log $out/error.log info;
pid $out/nginx.pid;
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
events { worker_connections 64; }
rtmp {
  server {
    listen 127.0.0.1:$port;
    application live {
      live on;
      record all;
      record_path $out/rec;
    }
  }
}
EOF
nginx -p "$out/" -c "$out/nginx.conf" -e "$out/error.log" >/dev/null 2>&1 &
nginx_pid=$!
stop_nginx() {
  if kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nginx_pid" 2>/dev/null
  fi
  wait "$nginx_pid" 2>/dev/null
}
trap stop_nginx EXIT
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

# One second past the files, so that everything fed is pushed.
"$tavo_push" --url "rtmp://127.0.0.1:$port/live/extern" \
  --duration $((seconds + 1)) --resolution "$resolution" \
  --extern-video "$out/in.y4m" --extern-audio "$out/in.wav" >"$out/push.log" 2>&1
rc=$?
cat "$out/push.log"
stop_nginx
trap - EXIT
[ "$rc" = 0 ] || { echo "verdict:   FAIL: tavo-push exit status $rc"; exit 1; }

fed=$(sed -n 's/^tavo-push: fed \([0-9]*\) pictures$/\1/p' "$out/push.log")
PYTHONPATH="$scripts" python3 - "$out/rec/extern.flv" "$out/in.wav" "${fed:-0}" \
  "${pushed%x*}" "${pushed#*x}" "$av_tolerance_ms" <<'EOF'
import json, subprocess, sys
import push_media_check

path, speech, fed, width, height, av_tol = sys.argv[1:7]
fed, width, height, av_tol = int(fed), int(width), int(height), float(av_tol)
problems = []

def probe(*args):
    r = subprocess.run(["ffprobe", "-v", "error", "-of", "json", *args, path],
                       capture_output=True, text=True)
    return json.loads(r.stdout or "{}")

streams = {s["codec_type"]: s for s in probe("-show_streams").get("streams", [])}
v, a = streams.get("video", {}), streams.get("audio", {})
if v.get("codec_name") != "h264" or a.get("codec_name") != "aac":
    problems.append("codecs %s / %s" % (v.get("codec_name"), a.get("codec_name")))
if (v.get("width"), v.get("height")) != (width, height):
    problems.append("picture %sx%s, not %dx%d" % (v.get("width"), v.get("height"), width, height))
kind = {s["index"]: t for t, s in streams.items()}
packets = probe("-show_entries", "packet=stream_index,pts_time").get("packets", [])
pts = lambda m: sorted(float(p["pts_time"]) for p in packets
                       if kind.get(p.get("stream_index")) == m and "pts_time" in p)
video_pts, audio_pts = pts("video"), pts("audio")
if abs(len(video_pts) - fed) > 2 or fed == 0:
    problems.append("%d pictures recorded, %d fed" % (len(video_pts), fed))
gap_ms = None
if video_pts and audio_pts:
    gap_ms = (audio_pts[0] - video_pts[0]) * 1000.0
    if abs(gap_ms) > av_tol:
        problems.append("audio starts %+.0f ms from video" % gap_ms)
else:
    problems.append("no audio or no video packets")
# The sound fed is in the recording: its AAC frames (1024 samples each)
# cover 95 % of the WAV or more. tavo-push hands its times over from 0, so
# sound stamped on the application's clock and dropped shows here.
fed_s = float(json.loads(subprocess.run(
    ["ffprobe", "-v", "error", "-of", "json", "-show_entries", "format=duration", speech],
    capture_output=True, text=True).stdout or "{}").get("format", {}).get("duration", 0))
kept = len(audio_pts) * 1024.0 / float(a.get("sample_rate", 48000) or 48000)
if fed_s <= 0 or kept < 0.95 * fed_s:
    problems.append("%.2f s of sound recorded of %.2f s fed" % (kept, fed_s))
decode = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"],
                        capture_output=True, text=True)
errors = [l for l in decode.stderr.splitlines() if l.strip()]
if decode.returncode != 0 or errors:
    problems.append("decode errors: %s" % (errors[0] if errors else decode.returncode))
score, lag = push_media_check.speech_match(path, speech)
if score < 0.8:
    problems.append("speech matches at %.2f, under 0.8" % score)
print("recording: %s; %d pictures (%d fed), audio start %s ms, speech %.3f, sound %.2f s of %.2f s" %
      (path, len(video_pts), fed, "%+.0f" % gap_ms if gap_ms is not None else "?", score,
       kept, fed_s))
print("verdict:   " + ("OK" if not problems else "FAIL: " + "; ".join(problems)))
sys.exit(1 if problems else 0)
EOF
