#!/usr/bin/env bash
# The installed example as an application runs it: push_example pushes the
# camera and its 440 Hz microphone tone to nginx-rtmp on 127.0.0.1 for 5 s;
# the recording must decode and its audio must hold that tone, not silence.
#
#   installed_example_push.sh <push_example> <scratch folder>
#
# Exit 77 (skip) when nginx's rtmp module or ffmpeg is missing, unless CI
# is set.
set -uo pipefail
example="$1"
out="$2"
missing() {
  echo "installed_example_push: $1 is missing"
  [ -n "${CI:-}" ] && exit 1
  exit 77
}
command -v nginx >/dev/null || missing nginx
command -v ffmpeg >/dev/null || missing ffmpeg
[ -e /usr/lib/nginx/modules/ngx_rtmp_module.so ] ||
  missing "nginx's rtmp module (libnginx-mod-rtmp)"

rm -rf "$out"
mkdir -p "$out/rec" "$out/home"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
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

HOME="$out/home" EGL_PLATFORM="${EGL_PLATFORM:-surfaceless}" \
  "$example" "rtmp://127.0.0.1:$port/live/example" 5 >"$out/example.log" 2>&1
rc=$?
stop_nginx
trap - EXIT
if [ "$rc" != 0 ]; then
  echo "installed_example_push: push_example exit $rc"
  cat "$out/example.log"
  exit 1
fi
rec="$out/rec/example.flv"
[ -s "$rec" ] || { echo "installed_example_push: no recording"; exit 1; }
errors=$(ffmpeg -v error -xerror -i "$rec" -fps_mode passthrough -enc_time_base -1 \
  -f null - 2>&1)
[ -z "$errors" ] || { echo "installed_example_push: decode errors: $errors"; exit 1; }
# The tone's level through a narrow band at 440 Hz beside the whole signal's:
# silence has neither, the tone keeps nearly all of its level in the band.
level() {
  ffmpeg -v info -i "$rec" -vn -af "$1astats=measure_overall=RMS_level:measure_perchannel=none" \
    -f null - 2>&1 | sed -n 's/.*RMS level dB: *\(-*[0-9.inf]*\).*/\1/p' | tail -n 1
}
all=$(level "")
band=$(level "bandpass=f=440:width_type=h:w=40,")
echo "installed_example_push: audio RMS ${all} dBFS, at 440 Hz ${band} dBFS"
python3 - "$all" "$band" <<'EOF' || exit 1
import sys
def num(t):
    try:
        return float(t)
    except ValueError:
        return float("-inf")
whole, band = num(sys.argv[1]), num(sys.argv[2])
# The example's sine has amplitude 6000 (about -18.7 dBFS RMS).
if whole < -30 or band < whole - 6:
    sys.exit("installed_example_push: the audio is not the microphone's tone")
EOF
echo "installed_example_push: pushed 5 s, the recording holds the tone"
