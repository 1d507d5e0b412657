#!/usr/bin/env bash
# Pushes with tavo-push to a local nginx (rtmp module) on 127.0.0.1 and
# checks what the server recorded: codecs, picture size, duration, frame
# rate, a clean decode, that the sound is the spoken WAV that was pushed
# (its 20 ms loudness correlates with the WAV's at 0.8 or more), the A/V
# offset through the whole recording (the synthetic camera flashes once a
# second and the microphone clicks at that capture moment: tavo-push
# --av-marks; each pair is matched in the recording) and at its end, and
# that tavo-push printed only its own lines (unless --verbose), and that
# the synthetic camera's picture stands upright and unmirrored in the
# snapshot and the recording (tools/tavo-orientation reads it). Used by
# scripts/run.sh and by the end-to-end test. Exit status 0 only for an OK
# verdict; 77 when a tool is missing (1 with CI set).
#
#   scripts/push_check.sh [tavo-push options...]
#
# Environment: TAVO_PUSH (the program, default build/run/tools/tavo-push),
# TAVO_ORIENTATION (the marker reader, default tavo-orientation beside it),
# PUSH_SECONDS (default 15), PUSH_FPS_TOLERANCE (how far the recorded frame rate may fall from the
# asked one, as a fraction; default 0.05: a sanitizer build on a small
# machine may not keep the rate up and checks it more loosely),
# PUSH_AV_TOLERANCE_MS (largest A/V offset at each flash and click, and at
# the end; default 100: frames still in a slow build's encoder when the
# push stops move the end), PUSH_END_TOLERANCE_MS (the end's own, when it
# differs),
# PUSH_EXPECT_PROFILE, PUSH_KEY_INTERVAL, PUSH_EXPECT_FRAMES (what the
# encoder was asked for; unset: not checked), PUSH_MEDIA_ONLY=1 (the event
# reports not judged and one flash/click pair enough: short pushes),
# REPORT_OUTAGE_SECONDS (how long the event-report server is down, from 2 s
# after the push starts; default 5), PUSH_URL_TAIL (appended to the push
# URL: a query or options after a space, as a stream key would come),
# PUSH_UMASK (the umask tavo-push runs with; default 077),
# PUSH_AV_MARKS=0 (no flashes and clicks: the sound is the spoken WAV alone,
# so its decoded peak and its band above 12 kHz are judged over the whole;
# the A/V offset is then read only at the end; with the marks both are
# judged between the clicks),
# PUSH_OUT (folder for the recording and snapshot; default a new temporary
# folder), PUSH_SERVER (rtmp, the default, or nubo: a "nubo://" push to the
# RTC stand-in of test/servers instead of nginx, whose received video is
# checked by test/servers/nubo_push_e2e_test.py --verdict with the same
# verdict line; the event reports and the sound are not judged there). With
# --url among the options the push goes to that server instead and nothing
# is recorded or checked.
set -uo pipefail
# The logs and recordings written here may carry stream keys (tavo-push's
# own lines mask them; the server's and the tools' may not): the user's
# alone.
umask 077

scripts="$(cd "$(dirname "$0")" && pwd)"
tavo_push="${TAVO_PUSH:-build/run/tools/tavo-push}"
seconds="${PUSH_SECONDS:-15}"
fps_tolerance="${PUSH_FPS_TOLERANCE:-0.05}"
av_tolerance_ms="${PUSH_AV_TOLERANCE_MS:-100}"
out="${PUSH_OUT:-$(mktemp -d /tmp/tavo-push.XXXXXX)}"
mkdir -p "$out"

server="${PUSH_SERVER:-rtmp}"
case "$server" in
  rtmp) tools="nginx ffprobe ffmpeg espeak-ng python3" ;;
  nubo) tools="ffprobe ffmpeg espeak-ng python3 gst-launch-1.0" ;;
  *) echo "push_check: PUSH_SERVER is rtmp or nubo, not $server"; exit 2 ;;
esac
# A missing tool skips the end-to-end tests (exit 77) locally and fails
# them with CI set, as CI installs every peer.
missing() {
  echo "push_check: $1 is missing (scripts/deps.sh installs it)"
  [ -n "${CI:-}" ] && exit 1
  exit 77
}
for tool in $tools; do
  command -v "$tool" >/dev/null || missing "$tool"
done
[ "$server" = nubo ] || [ -e /usr/lib/nginx/modules/ngx_rtmp_module.so ] ||
  missing "nginx's rtmp module (libnginx-mod-rtmp)"

# What the options ask for: the server, the size and the frame rate.
url="" width=544 height=960 fps=20 audio="" duration_given=0 verbose=0
args=("$@")
# Numbers are checked before anything is made or pushed.
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
    --fps | --duration)
      if ! [[ "${args[$((i + 1))]:-}" =~ ^[1-9][0-9]*$ ]]; then
        echo "push_check: ${args[$i]} wants a whole number above 0, not '${args[$((i + 1))]:-}'" >&2
        exit 2
      fi ;;
  esac
done
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
    --url) url="${args[$((i + 1))]:-}" ;;
    --duration) duration_given=1; seconds="${args[$((i + 1))]:-$seconds}" ;;
    --fps) fps="${args[$((i + 1))]:-$fps}" ;;
    --audio) audio="${args[$((i + 1))]:-}" ;;
    --verbose) verbose=1 ;;
    --resolution)
      case "${args[$((i + 1))]:-}" in
        240p) width=240 height=320 ;;
        360p) width=368 height=640 ;;
        720p) width=720 height=1280 ;;
        1080p) width=1088 height=1920 ;;
        *) width=544 height=960 ;;
      esac ;;
  esac
done
extra=()
[ "$duration_given" = 1 ] || extra+=(--duration "$seconds")
export TAVO_CAMERA="${TAVO_CAMERA:-synthetic}"
# Flashes and clicks only where they are checked, and only the synthetic
# camera flashes.
marks=0
if [ -z "$url" ] && [ "$server" = rtmp ] && [ "$TAVO_CAMERA" = synthetic ] &&
  [ "${PUSH_AV_MARKS:-1}" != 0 ]; then
  marks=1
  extra+=(--av-marks)
fi

# A spoken WAV at the audio device's rate (48 kHz mono 16-bit).
if [ -z "$audio" ]; then
  espeak-ng -w "$out/speech_raw.wav" \
    "This is the live pusher speaking. One, two, three, four, five. The quick brown fox jumps over the lazy dog." \
    >/dev/null 2>&1
  ffmpeg -v error -y -i "$out/speech_raw.wav" -ar 48000 -ac 1 -c:a pcm_s16le "$out/speech.wav"
  rm -f "$out/speech_raw.wav"
  extra+=(--audio "$out/speech.wav")
  speech="$out/speech.wav"
elif [ "$audio" != sine ]; then
  speech="$audio"
else
  speech=""
fi

if [ -n "$url" ]; then
  "$tavo_push" "${extra[@]}" --snapshot "$out/snapshot.png" "$@"
  rc=$?
  # Only a path that was written.
  [ -s "$out/snapshot.png" ] && echo "snapshot: $out/snapshot.png"
  exit $rc
fi

if [ "$server" = nubo ]; then
  TAVO_PUSH="$tavo_push" PUSH_SECONDS="$seconds" PUSH_OUT="$out" \
    PUSH_FPS_TOLERANCE="$fps_tolerance" \
    exec python3 "$scripts/../test/servers/nubo_push_e2e_test.py" --verdict \
    "${extra[@]}" --snapshot "$out/snapshot.png" "$@"
fi

# nginx with the rtmp module on a free loopback port, recording everything.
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

# The event reports go to a one-request-at-a-time HTTP server that logs
# each request's status and target: requests are taken in the order they
# connect. From 2 s after the push starts it is down (503) for
# REPORT_OUTAGE_SECONDS (default 5): what failed must come again, marked
# "cache=true", once it is back.
report_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
: >"$out/reports.log"
python3 - "$report_port" "$out/reports.log" "${REPORT_OUTAGE_SECONDS:-5}" <<'PYEOF' &
import http.server, sys, time
port, log, outage = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
push_start = None
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        global push_start
        now = time.monotonic()
        if push_start is None and "value=startPush&" in self.path + "&":
            push_start = now
        down = push_start is not None and 2 <= now - push_start < 2 + outage
        status = 503 if down else 200
        with open(log, "a") as f:
            f.write("%d %s\n" % (status, self.path))
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
PYEOF
report_pid=$!
stop_servers() {
  stop_nginx
  kill "$report_pid" 2>/dev/null
  wait "$report_pid" 2>/dev/null
}
trap stop_servers EXIT
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$report_port") 2>/dev/null && break
  sleep 0.1
done

# Shown as it comes, and kept to check that nothing else spoke.
(umask "${PUSH_UMASK:-077}"
 exec "$tavo_push" --url "rtmp://127.0.0.1:$port/live/push${PUSH_URL_TAIL:-}" "${extra[@]}" \
  --report-endpoint "http://127.0.0.1:$report_port" \
  --snapshot "$out/snapshot.png" "$@") 2>&1 | tee "$out/tavo-push.log"
push_rc=${PIPESTATUS[0]}
stop_servers
trap - EXIT

recording="$out/rec/push.flv"
# The synthetic camera's orientation marker is read by tavo-orientation,
# built beside tavo-push.
orientation="${TAVO_ORIENTATION:-$(dirname "$tavo_push")/tavo-orientation}"
[ "$TAVO_CAMERA" = synthetic ] || orientation=""
python3 - "$recording" "$width" "$height" "$fps" "$seconds" "$push_rc" "$out/snapshot.png" "$fps_tolerance" "$av_tolerance_ms" "$out/tavo-push.log" "$verbose" "$scripts" "$speech" "$marks" "$out/reports.log" "$orientation" <<'EOF'
import json, os, re, subprocess, sys
import urllib.parse

path, width, height, fps, seconds, push_rc, snapshot, fps_tolerance, av_tolerance_ms, push_log, verbose, scripts, speech, marks, reports_log, orientation = sys.argv[1:]
sys.path.insert(0, scripts)
import push_media_check
width, height, fps, seconds = int(width), int(height), float(fps), float(seconds)
fps_tolerance = float(fps_tolerance)
av_tolerance_ms = float(av_tolerance_ms)
end_tolerance_ms = float(os.environ.get("PUSH_END_TOLERANCE_MS") or av_tolerance_ms)
problems = []
if int(push_rc) != 0:
    problems.append("tavo-push exited with %s" % push_rc)
# Its own lines: "tavo-push: ..." and the status line "[  12s] ...".
if verbose != "1" and os.path.exists(push_log):
    own = re.compile(r"^(tavo-push: |\[ *[0-9]+s\] )")
    with open(push_log, errors="replace") as f:
        foreign = [l.rstrip("\n") for l in f if l.strip() and not own.match(l)]
    if foreign:
        problems.append("tavo-push printed %d lines not its own (first: %s)" %
                        (len(foreign), foreign[0][:100]))
if not os.path.exists(path) or os.path.getsize(path) == 0:
    print("verdict:   FAIL: nothing recorded" +
          "".join("; " + p for p in problems))
    sys.exit(1)

def probe(*args):
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", *args, path],
                         capture_output=True, text=True)
    return json.loads(out.stdout or "{}")

all_streams = probe("-show_streams").get("streams", [])
streams = {s["codec_type"]: s for s in all_streams}
kind = {s["index"]: s["codec_type"] for s in all_streams}
packets = probe("-show_entries", "packet=stream_index,pts_time").get("packets", [])
def pts_of(media):
    return sorted(float(p["pts_time"]) for p in packets
                  if kind.get(p.get("stream_index")) == media and "pts_time" in p)
def pts_of_in_order(media):
    return [float(p["pts_time"]) for p in packets
            if kind.get(p.get("stream_index")) == media and "pts_time" in p]
video_pts, audio_pts = pts_of("video"), pts_of("audio")

v, a = streams.get("video", {}), streams.get("audio", {})
vcodec, acodec = v.get("codec_name", "none"), a.get("codec_name", "none")
if vcodec != "h264":
    problems.append("video codec %s, not h264" % vcodec)
if acodec != "aac":
    problems.append("audio codec %s, not aac" % acodec)
size = (v.get("width", 0), v.get("height", 0))
if size != (width, height):
    problems.append("picture %dx%d, not %dx%d" % (size + (width, height)))

measured_fps = 0.0
duration = 0.0
if len(video_pts) > 1:
    span = video_pts[-1] - video_pts[0]
    measured_fps = (len(video_pts) - 1) / span if span > 0 else 0.0
    duration = span + 1.0 / fps
if abs(measured_fps - fps) > fps_tolerance * fps:
    problems.append("frame rate %.2f, not %.0f within %.0f%%" %
                    (measured_fps, fps, fps_tolerance * 100))
# The push starts a little after the program does and stops a little
# before it ends.
if duration < seconds - 3 or duration > seconds + 1:
    problems.append("duration %.2f s for a %.0f s push" % (duration, seconds))
# A/V offset: where the two timelines end (each last packet plus one frame).
# The stop cuts the picture first and the sound once the output has the
# sound of the last picture's moment (the sound takes longer from capture
# to the output), so the ends agree within the same tolerance as each
# flash and click. The start is not comparable: the output sends no audio
# before the first video key frame.
offset_ms = None
start_gap_ms = None
if video_pts and audio_pts:
    video_end = video_pts[-1] + 1.0 / fps
    audio_end = audio_pts[-1] + 1024.0 / float(a.get("sample_rate", 48000))
    offset_ms = (audio_end - video_end) * 1000.0
    start_gap_ms = (audio_pts[0] - video_pts[0]) * 1000.0
    end_ok = abs(offset_ms) < end_tolerance_ms
    if not end_ok:
        problems.append("A/V offset %.0f ms at the end" % offset_ms)
else:
    problems.append("no audio or no video packets")

# Time stamps must rise within each stream.
repeats = []
for media, pts in (("video", pts_of_in_order("video")), ("audio", pts_of_in_order("audio"))):
    for prev, cur in zip(pts, pts[1:]):
        if cur <= prev:
            repeats.append("%s %.3f s after %.3f s" % (media, cur, prev))
if repeats:
    problems.append("%d time stamps not rising (first: %s)" % (len(repeats), repeats[0]))

# Decoding every frame: decoder errors only.
decode = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "frame=pkt_size",
                         "-of", "csv", path], capture_output=True, text=True)
decode_errors = [l for l in decode.stderr.splitlines() if l.strip()]
if decode.returncode != 0 or decode_errors:
    problems.append("decode errors: %d lines (first: %s)" %
                    (len(decode_errors), decode_errors[0] if decode_errors else decode.returncode))

# What a run may ask of its encoder: the profile (PUSH_EXPECT_PROFILE, as
# ffprobe names it), key frames every PUSH_KEY_INTERVAL frames from the
# first, PUSH_EXPECT_FRAMES frames (within one), and a decode that stops at
# the first error across every IDR.
expect_profile = os.environ.get("PUSH_EXPECT_PROFILE", "")
if expect_profile and v.get("profile", "") != expect_profile:
    problems.append("profile %s, not %s" % (v.get("profile", "none"), expect_profile))
key_interval = int(os.environ.get("PUSH_KEY_INTERVAL", "0") or 0)
expect_frames = int(os.environ.get("PUSH_EXPECT_FRAMES", "0") or 0)
if key_interval or expect_frames:
    vpk = probe("-select_streams", "v", "-show_entries", "packet=flags").get("packets", [])
    keys = [i for i, p in enumerate(vpk) if "K" in p.get("flags", "")]
    if key_interval:
        gaps = [b - a for a, b in zip(keys, keys[1:])]
        if not keys or keys[0] != 0 or any(g != key_interval for g in gaps):
            problems.append("key frames at %s, not every %d frames" % (keys[:8], key_interval))
    if expect_frames and abs(len(vpk) - expect_frames) > 1:
        problems.append("%d video frames, not %d within one" % (len(vpk), expect_frames))
    strict = subprocess.run(["ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"],
                            capture_output=True, text=True)
    if strict.returncode != 0:
        problems.append("ffmpeg -xerror: %s" % (strict.stderr.strip().splitlines() or ["failed"])[0])

# The sound is the WAV that was pushed: its loudness, 20 ms at a time,
# follows the WAV's (the best lag into the looped WAV). Silence, noise, a
# wrong sample clock or shuffled blocks score far lower.
MIN_SPEECH_MATCH = 0.8
speech_score = None
if speech and os.path.exists(speech):
    speech_score, speech_lag = push_media_check.speech_match(path, speech)
    if speech_score < MIN_SPEECH_MATCH:
        problems.append("sound matches the pushed WAV at %.2f, under %.1f" %
                        (speech_score, MIN_SPEECH_MATCH))

# Loud speech: the gain control's start and loud syllables must not reach
# full scale after the AAC round trip, and the band above 12 kHz (no
# speech there) holds no more than ffmpeg's own AAC leaves on the same WAV,
# within 2 dB. The clicks (which lie in that band) are left out.
MAX_DECODED_PEAK = 0.99
MAX_HIGH_BAND_EXCESS_DB = 2.0
peak = peak_at = high_band = high_band_ref = None
if speech and os.path.exists(speech):
    # The clicks (--av-marks) are full-level 12 kHz bursts of the test's
    # own, which AAC codes with far more overshoot than speech, and lie in
    # the high band: with them the peak and the high band are judged on the
    # speech between them (a quarter second either side of each whole
    # second's mark is left out: the marks go on while the picture stops,
    # in the background).
    skip = push_media_check.flash_times(path) if marks == "1" else []
    marks_at = push_media_check.mark_grid(skip, float(duration or 0) + 5)
    peak, peak_at = push_media_check.decoded_peak(path, marks_at)
    if peak >= MAX_DECODED_PEAK:
        problems.append("decoded sound reaches %.3f of full scale at %.3f s%s" %
                        (peak, peak_at, " between the marks" if marks_at else ""))
    high_band = push_media_check.high_band_db(path, marks_at, margin=0.25)
    high_band_ref = push_media_check.reference_high_band_db(
        speech, 64, os.path.join(os.path.dirname(path), "reference_aac.m4a"))
    if (high_band is not None and high_band_ref is not None and
            high_band > high_band_ref + MAX_HIGH_BAND_EXCESS_DB):
        problems.append("%.1f dB above 12 kHz, ffmpeg's AAC alone %.1f dB" %
                        (high_band, high_band_ref))

# A/V offset through the recording: each flash and the click made at its
# capture moment. A flash with no click near it, away from the ends where
# the other stream may be cut, is audio lost or far off; a flash may be
# missing where a slow build dropped its picture, but not most of them.
sync = None
if marks == "1" and video_pts and audio_pts:
    pairs, flashes, _ = push_media_check.sync_pairs(path)
    offsets = [o * 1000.0 for _, o in pairs]
    sync = (pairs, flashes, offsets)
    paired = {v for v, _ in pairs}
    inner = (max(video_pts[0], audio_pts[0]) + 0.5, min(video_pts[-1], audio_pts[-1]) - 0.5)
    lone = [v for v in flashes if v not in paired and inner[0] <= v <= inner[1]]
    whole_seconds = int(duration)
    # A short media-only push has a flash or two: each must pair.
    least = 1 if os.environ.get("PUSH_MEDIA_ONLY") == "1" else max(3, whole_seconds // 2)
    if len(pairs) < least:
        problems.append("%d flash/click pairs in %d s (%d flashes)" %
                        (len(pairs), whole_seconds, len(flashes)))
    if lone:
        problems.append("%d flashes with no click within 0.5 s (first at %.2f s)" %
                        (len(lone), lone[0]))
    far = [(v, o * 1000.0) for v, o in pairs if abs(o * 1000.0) >= av_tolerance_ms]
    if far:
        problems.append("A/V offset %+.0f ms at %.2f s (%d of %d pairs off by %.0f ms or more)" %
                        (far[0][1], far[0][0], len(far), len(pairs), av_tolerance_ms))

# The picture stands upright and is not mirrored, in the preview's
# snapshot and in the recording (a frame from its middle): the synthetic
# camera's marker is read in each. Locally a missing reader skips this
# with a line; with CI set it fails.
seen = {}
if orientation:
    if not os.access(orientation, os.X_OK):
        if os.environ.get("CI"):
            problems.append("no orientation reader at %s" % orientation)
        else:
            print("orientation: skipped, no reader at %s (build tavo-orientation)" % orientation)
    else:
        def gray_of(source, *seek):
            dims = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0",
                                   "-show_entries", "stream=width,height", "-of", "csv=p=0",
                                   source], capture_output=True, text=True).stdout.strip()
            try:
                w, h = (int(x) for x in dims.split(",")[:2])
            except ValueError:
                return None
            gray = subprocess.run(["ffmpeg", "-v", "error", *seek, "-i", source, "-frames:v", "1",
                                   "-pix_fmt", "gray", "-f", "rawvideo", "-"],
                                  capture_output=True).stdout
            if len(gray) != w * h:
                return None
            raw = source + ".gray"
            with open(raw, "wb") as f:
                f.write(gray)
            r = subprocess.run([orientation, str(w), str(h), raw], capture_output=True, text=True)
            os.remove(raw)
            return r.stdout.strip()
        middle = "%.2f" % ((video_pts[0] + video_pts[-1]) / 2 if video_pts else 0)
        for what, source, seek in (("snapshot", snapshot, ()),
                                   ("recording", path, ("-ss", middle))):
            if not os.path.exists(source):
                continue
            seen[what] = gray_of(source, *seek)
            if seen[what] != "turns=0 mirrored=0":
                problems.append("%s picture %s, not upright and unmirrored" %
                                (what, seen[what] or "unreadable"))
        if not os.path.exists(snapshot) and int(push_rc) == 0:
            problems.append("no snapshot to check the picture in")

print("recording: %s (%d bytes)" % (path, os.path.getsize(path)))
print("snapshot:  %s" % (snapshot if os.path.exists(snapshot) else "(none)"))
print("codecs:    %s / %s %s Hz %s ch" % (vcodec, acodec, a.get("sample_rate", "?"), a.get("channels", "?")))
print("picture:   %dx%d" % size)
print("duration:  %.2f s (%d video frames, %d audio frames)" % (duration, len(video_pts), len(audio_pts)))
print("frame rate: %.2f fps (asked %.0f)" % (measured_fps, fps))
print("A/V offset: %s" % ("%.0f ms at the end (audio starts %.0f ms after video)" % (offset_ms, start_gap_ms)
                          if offset_ms is not None else "n/a"))
if sync:
    pairs, flashes, offsets = sync
    if offsets:
        ordered = sorted(offsets)
        print("A/V sync:  audio %+.0f ms after video at %d flashes of %d (from %+.0f to %+.0f ms)" %
              (ordered[len(ordered) // 2], len(pairs), len(flashes), ordered[0], ordered[-1]))
    else:
        print("A/V sync:  no click heard at any of %d flashes" % len(flashes))
if speech_score is not None:
    print("speech:    loudness matches %s at %.3f (%.2f s into it)" %
          (os.path.basename(speech), speech_score, speech_lag))
if peak is not None:
    print("loudness:  peak %.3f of full scale after decode%s%s; above 12 kHz %s dB (ffmpeg's AAC alone %s dB)%s" %
          (peak, "" if peak_at is None else " at %.3f s" % peak_at,
           " between the clicks" if marks == "1" else "",
           "n/a" if high_band is None else "%.1f" % high_band,
           "n/a" if high_band_ref is None else "%.1f" % high_band_ref,
           "; the band between the clicks" if marks == "1" else ""))
print("decode:    %s" % ("clean" if not decode_errors and decode.returncode == 0 else "errors"))
if seen:
    print("upright:   %s" % ", ".join("%s %s" % (k, v or "unreadable") for k, v in seen.items()))

# The event reports: in start order, each query sorted and decodable, the
# push's reports under one push id, the stop with the upload total.
# PUSH_MEDIA_ONLY=1 (a push too short for the report outage) judges the
# media alone.
media_problems = len(problems)
reports = []
answers = []  # (status, target without the retry mark)
with open(reports_log) as f:
    for line in f:
        status, target = line.strip().split(" ", 1)
        answers.append((int(status), target))
        if status != "200":
            continue
        prefix = "/logstores/zephlive-log/track?APIVersion=0.6.0&"
        if not target.startswith(prefix):
            problems.append("report at an unexpected path: %s" % target[:80])
            continue
        query = target[len(prefix):]
        pairs = [p.split("=", 1) for p in query.split("&")]
        keys = [urllib.parse.unquote(p[0], errors="strict") for p in pairs]
        if keys != sorted(keys) and keys[:-1] != sorted(keys[:-1]):
            problems.append("report query not sorted: %s" % query[:80])
        reports.append({urllib.parse.unquote(p[0]): urllib.parse.unquote(p[1]) if len(p) > 1 else ""
                        for p in pairs})
names = [r.get("value", "") for r in reports if "cache" not in r]
wanted = ["startPreview", "startPush", "startPushSuccess", "pushConfigInfo", "stopPush"]
# The call's report follows the engine's start, whose success event comes
# from the engine's thread meanwhile: "startPush" and "startPushSuccess"
# may come in either order. Every other pair keeps its order.
before = [("startPreview", "startPush"), ("startPreview", "startPushSuccess"),
          ("startPushSuccess", "pushConfigInfo"), ("pushConfigInfo", "stopPush"),
          ("startPush", "stopPush")]
first_at = {n: names.index(n) for n in wanted if n in names}
missing = [n for n in wanted if n not in first_at]
if missing:
    problems.append("reports missing: %s (got %s)" % (missing, names))
else:
    for a, b in before:
        if first_at[a] > first_at[b]:
            problems.append("report %s came after %s (got %s)" % (a, b, names))
first = names.index("startPush") if "startPush" in names else 0
last = names.index("stopPush") if "stopPush" in names else len(names) - 1
push_ids = {r.get("pushid") for r in reports[first:last + 1]}
if len(push_ids) != 1 or None in push_ids:
    problems.append("reports carry push ids %s" % push_ids)
stops = [r for r in reports if r.get("value") == "stopPush"]
if stops and os.path.exists(path):
    sent_kb = os.path.getsize(path) / 1000.0
    reported_kb = float(stops[0].get("totalUploadSize", "0"))
    if abs(reported_kb - sent_kb) > 0.05 * sent_kb:
        problems.append("stopPush totalUploadSize %.0f vs recording %.0f kB" % (reported_kb, sent_kb))
    print("reports:   %d (%s), stop after %.0f kB, recording %.0f kB" %
          (len(reports), " ".join(n for n in names if n in wanted), reported_kb, sent_kb))
# The outage: each report that failed comes again after the server is back,
# none is tried more than three times, retries carry "cache=true" last.
tries = {}
for status, target in answers:
    base = target[:-len("&cache=true")] if target.endswith("&cache=true") else target
    tries.setdefault(base, []).append(status)
failed = [b for b, st in tries.items() if st[0] != 200]
lost = [b for b in failed if 200 not in tries[b] and len(tries[b]) < 3]
if lost:
    problems.append("%d reports failed in the outage and never came again" % len(lost))
if any(len(st) > 3 for st in tries.values()):
    problems.append("a report was tried more than three times")
print("outage:    %d reports failed, %d delivered later, at most %d tries" %
      (len(failed), sum(1 for b in failed if 200 in tries[b]),
       max((len(st) for st in tries.values()), default=0)))
# The statistics text goes out on every fifth statistics event of the push.
media = [r.get("mediaInfo", "") for r in reports if r.get("value") == "mediaInfo"]
if not media:
    problems.append("no mediaInfo report")
elif not all(m.startswith("lisp:1,") and ",cpu:" in m for m in media):
    problems.append("mediaInfo reads %s" % media[0][:80])
configs = [r for r in reports if r.get("value") == "pushConfigInfo"]
if configs and configs[0].get("fps") != str(int(fps)):
    problems.append("pushConfigInfo fps %s, pushed %d" % (configs[0].get("fps"), int(fps)))

if os.environ.get("PUSH_MEDIA_ONLY") == "1":
    problems = problems[:media_problems]
if problems:
    print("verdict:   FAIL: " + "; ".join(problems))
    sys.exit(1)
print("verdict:   OK")
EOF
