#!/usr/bin/env bash
# The long runs in one command: every test that a knob stretches or opts in,
# at its long setting, then every fuzzer for ten minutes (the session fuzzer
# for thirty, forked), and one table of run, figure, limit and pass. Exits
# non-zero when a row fails (a skipped run fails too: it proved nothing).
#
# Real-time rows run one at a time with nothing else of ours running; the
# fuzzers and the faster-than-real-time audio soaks then run side by side.
#
# TAVO_PUSH_THROTTLE is set for the throttled-link run whether or not that
# run still waits for it.
#
# Knobs:
#   SOAK_FUZZ_SECONDS   length of each fuzzer run (600)
#   SOAK_SESSION_FUZZ_SECONDS  length of the session fuzzer's run (1800)
#   SOAK_FUZZ_JOBS      fuzzers running at once (all of them)
#   SOAK_AUDIO_SECONDS  audio fed through each audio soak (600; 3600 is
#                       the hour the soaks name, about an hour each here)
#   SOAK_ONLY           extended regex: run only the rows it matches
#   SOAK_JOBS           build parallelism (4)
#   SOAK_BUILD_DIR      sanitizer Debug build of the tests (build/soak)
#   SOAK_FUZZ_BUILD_DIR clang build of the fuzzers (build/fuzz)
#   SOAK_OUT            logs, fuzzer corpora and crashes (build/soak-out)
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

fuzz_seconds="${SOAK_FUZZ_SECONDS:-600}"
session_fuzz_seconds="${SOAK_SESSION_FUZZ_SECONDS:-1800}"
audio_seconds="${SOAK_AUDIO_SECONDS:-600}"
only="${SOAK_ONLY:-}"
jobs="${SOAK_JOBS:-4}"
build="${SOAK_BUILD_DIR:-build/soak}"
fuzz_build="${SOAK_FUZZ_BUILD_DIR:-build/fuzz}"
out="${SOAK_OUT:-build/soak-out}"
case "$out" in /*) ;; *) out="$root/$out" ;; esac
rows="$out/rows"
rm -rf "$rows"
mkdir -p "$rows" "$out/logs"

wanted() { [ -z "$only" ] || [[ "$1" =~ $only ]]; }

# --- build -----------------------------------------------------------------

bash scripts/deps.sh || exit 1
# libFuzzer comes with clang's runtime.
if ! command -v clang++ >/dev/null ||
  ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a \
    >/dev/null 2>&1; then
  echo "soak: installing clang for the fuzzers"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq \
    --no-install-recommends clang || exit 1
fi
# From here on what the soak writes (its logs hold the pushes' output) is
# the user's alone; the packages above were installed under the usual mask.
umask 077

echo "soak: building the tests in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTAVO_SANITIZE=address,undefined -DTAVO_TESTS=ON >"$out/logs/cmake.log" &&
  cmake --build "$build" -j "$jobs" >>"$out/logs/cmake.log" ||
  { tail -30 "$out/logs/cmake.log"; exit 1; }

# The fuzzers keep asserts and UBSan, at -O1 for speed.
echo "soak: building the fuzzers in $fuzz_build"
CC=clang CXX=clang++ cmake -S . -B "$fuzz_build" -G Ninja -DTAVO_FUZZ=ON \
  -DTAVO_TESTS=OFF -DTAVO_SANITIZE=undefined -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  >"$out/logs/cmake-fuzz.log" || { tail -30 "$out/logs/cmake-fuzz.log"; exit 1; }

# name<TAB>seed corpus folder (or -) of every fuzz target, from the
# compile database: a target compiles its *_fuzzer.cc, and the seeds sit
# beside that file.
fuzzers="$(python3 - "$fuzz_build/compile_commands.json" <<'EOF'
import json, os, re, sys
seen = {}
for entry in json.load(open(sys.argv[1])):
    src = entry["file"]
    out = entry.get("output") or re.search(r"-o (\S+)", entry["command"]).group(1)
    target = re.search(r"CMakeFiles/([^/]+)\.dir/", out)
    if src.endswith("_fuzzer.cc") and target:
        corpus = src[:-3] + "_corpus"
        seen[target.group(1)] = corpus if os.path.isdir(corpus) else "-"
for name in sorted(seen):
    print("%s\t%s" % (name, seen[name]))
EOF
)"
fuzz_targets=()
while IFS=$'\t' read -r name _; do
  wanted "fuzz $name" && fuzz_targets+=("$name")
done <<<"$fuzzers"
if [ ${#fuzz_targets[@]} -gt 0 ]; then
  cmake --build "$fuzz_build" -j "$jobs" --target "${fuzz_targets[@]}" \
    >>"$out/logs/cmake-fuzz.log" || { tail -30 "$out/logs/cmake-fuzz.log"; exit 1; }
fi

# --- rows ------------------------------------------------------------------

# See scripts/test.sh for intercept_tls_get_addr=0.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tools/lsan.supp}"

# Reads a test run's JSON report (and its console log) and prints
# "pass|fail|skip<TAB>figure", the figure being the template with {key}
# replaced by the test property of that name, {time} by the run time,
# {tests} by the number of tests and {log:REGEX} by REGEX's first group in
# the console log; "A || B" takes the first alternative whose properties
# the tests recorded (tests that change what they record keep a figure).
report() {
  python3 - "$@" <<'EOF'
import json, re, sys
path, log_path, template = sys.argv[1:4]
try:
    suites = json.load(open(path))["testsuites"]
except Exception:
    print("fail\tno report (crashed or timed out; see the log)")
    sys.exit()
tests = [t for s in suites for t in s["testsuite"] if t.get("status") == "RUN"]
props, seconds = {}, 0.0
for t in tests:
    seconds += float(t.get("time", "0s").rstrip("s"))
    for k, v in t.items():
        props.setdefault(k, v)
log = open(log_path, errors="replace").read()
def value(m):
    key = m.group(1)
    if key == "time":
        return "%.0f s" % seconds
    if key == "tests":
        return str(len(tests))
    if key.startswith("log:"):
        found = re.search(key[4:], log)
        return found.group(1) if found else "?"
    v = props.get(key)
    if v is None:
        return "?"
    try:
        f = float(v)
        return str(int(f)) if f == int(f) else "%.1f" % f
    except ValueError:
        return str(v)
# Alternatives " || ": the first whose properties were all recorded.
choices = template.split(" || ")
def complete(t):
    return all(k in ("time", "tests") or k.startswith("log:") or k in props
               for k in re.findall(r"\{([^}]+)\}", t))
template = next((t for t in choices if complete(t)), choices[-1])
figure = re.sub(r"\{([^}]+)\}", value, template)
failed = any(t.get("failures") for t in tests)
skipped = all(t.get("result") == "SKIPPED" for t in tests)
if not tests or failed:
    status = "fail"
elif skipped or any(t.get("result") == "SKIPPED" for t in tests):
    status = "skip"
    figure = "skipped"
else:
    status = "pass"
print("%s\t%s" % (status, figure))
EOF
}

# The test binary that holds the first ctest test whose name starts with
# the regex (a suite is the test "Suite.*": match it with 'Suite\.').
binary_of() {
  ctest --test-dir "$build" --show-only=json-v1 2>/dev/null | python3 -c '
import json, re, sys
for t in json.load(sys.stdin)["tests"]:
    if re.match(sys.argv[1], t["name"]):
        print(t["command"][0]); break' "$1"
}

row_index=0
# gtest_row RUN TEST FILTER LIMIT FIGURE SECONDS [VAR=VALUE...]: runs the
# binary holding ctest's TEST (a regex) with the gtest FILTER and the
# variables, for at most SECONDS, and writes the row.
gtest_row() {
  local run="$1" test="$2" filter="$3" limit="$4" figure="$5" seconds="$6"
  shift 6
  row_index=$((row_index + 1))
  wanted "$run" || return 0
  local n
  n="$(printf '%02d' "$row_index")"
  local bin json="$out/logs/$n.json" log="$out/logs/$n.log"
  bin="$(binary_of "$test")"
  rm -f "$json"
  if [ -z "$bin" ]; then
    printf '%s\t%s\t%s\t%s\n' "$run" "no test $test in $build" "$limit" \
      fail >"$rows/$n"
    return
  fi
  echo "soak: $run ($*)"
  (cd "$(dirname "$bin")" && env CI=1 "$@" timeout -k 10 "$seconds" "$bin" \
    --gtest_filter="$filter" --gtest_output="json:$json") >"$log" 2>&1
  local result
  result="$(report "$json" "$log" "$figure")"
  printf '%s\t%s\t%s\t%s\n' "$run" "${result#*$'\t'}" "$limit" \
    "${result%%$'\t'*}" >"$rows/$n"
}

gtest_row "push 30 s" 'PushPipelineTest\.' \
  PushPipelineTest.PushPauseResumeRestartStopAgainstNginx \
  "probe within 10% of engine" \
  "{probe_fps} fps (engine {engine_fps}), {probe_video_kbps} kbps (engine {engine_video_kbps})" \
  600 TAVO_PUSH_SECONDS=30
gtest_row "full chain 30 s" 'FullChainPipelineTest\.' \
  'FullChainPipelineTest.Audio*' \
  "a/v start, end within 100 ms (+ frames); steps <= frame + 1 ms; peak > 0.5" \
  "a/v start {av_start_ms} ms, end {av_end_ms} ms, widest step {widest_audio_step_ms} ms, speech peak {speech_correlation_peak}" \
  900 TAVO_PUSH_SECONDS=30
gtest_row "throttled link" 'PushPipelineTest\.' \
  PushPipelineTest.BitrateFollowsAThrottledLink \
  "falls under a 400 kbps cap, rises once lifted" \
  "lowest {lowest_target_kbps} kbps, recovered {recovered_target_kbps} kbps || target {capped_target_kbps} kbps, recording {under_cap_kbps} kbps after {under_cap_after_s} s; climbed to {climbed_target_kbps} kbps ({climbed_kbps} kbps after {climbed_after_s} s); {congestion_drops} drops" \
  600 TAVO_PUSH_THROTTLE=1 TAVO_PUSH_SECONDS=30
gtest_row "music 30 s" 'MusicPipelineTest\.' \
  MusicPipelineTest.MusicIsHeardInTheRecording \
  "loops 3.000 s +-20 ms; volume 2 vs 4 -6 dB +-1; pause 40 dB down" \
  "volume {volume_step_db} dB, pause {pause_down_db} dB down, voice {voice_f0_hz} Hz" \
  600 TAVO_MUSIC_SECONDS=30
gtest_row "rtmp push 20 s" 'RtmpPushPipelineTest\.' \
  RtmpPushPipelineTest.RecordingHasConfiguredStreamAndNoGaps \
  "20 fps +-5%, key every 40, all 400 frames in order" \
  "400 frames checked in {time}" 600 TAVO_PIPELINE_SECONDS=20
gtest_row "dead link recovers 40 s" '.*HeldDeadSessionPipelineTest\.' \
  'Faults/HeldDeadSessionPipelineTest.*' \
  "back after nginx's 10 s idle drop, >= 2 recordings decode" \
  "back after {back_after_ms} ms, {reconnect_attempts} attempts" \
  300 TAVO_RECOVERY_SECONDS=40
gtest_row "stream input 720p25" 'CustomStreamPipelineTest\.' \
  'CustomStreamPipelineTest.*' \
  "1280x720 at 25 fps: frames as fed +-2, PSNR > 32 dB (sharpened) / >= 35 dB" \
  "sharpened {psnr_sharpened} dB (plain {psnr_plain}), nv12 {psnr} dB" \
  300 TAVO_SOAK=1
gtest_row "camera to server 20 s" \
  'RtmpCameraPipelineTest\.' \
  RtmpCameraPipelineTest.CameraToServerRecordingMatchesRenderedFrames \
  "recording = rendered - drops; 20 fps +-5% (when none lost)" \
  "{frames_rendered} rendered, {frames_dropped} dropped, {camera_frames_lost} camera lost" \
  600 TAVO_PIPELINE_SECONDS=20
gtest_row "render e2e 30 s" 'RenderPipelineTest\.' \
  RenderPipelineTest.SyntheticCameraThroughCaptureAndRender \
  "20/s of camera time +-3 frames (when none lost)" \
  "{frames_out} out of {camera_frames} camera frames ({camera_frames_lost} lost)" \
  600 TAVO_RENDER_E2E_SECONDS=30
gtest_row "camera e2e 30 s" 'CameraPipelineTest\.' \
  CameraPipelineTest.SyntheticCameraThroughCaptureAndDetect \
  "900 +-3 drawn in the window" \
  "{frames_drawn_in_window} drawn, {frames_in_window} seen" \
  600 TAVO_CAMERA_E2E_SECONDS=30
gtest_row "target bitrate 400" 'TavoLivePusherEndToEndTest\.' \
  TavoLivePusherEndToEndTest.LoweredTargetBitrateHolds \
  "<= 460 kbit/s over the 10 s after the change" \
  "{kbps} kbit/s (before: {before_kbps} kbit/s)" 300 \
  TAVO_SOAK=1
gtest_row "streaming mixed 100 pictures a phase" 'TavoLivePusherEndToEndTest\.' \
  TavoLivePusherEndToEndTest.StreamingSampleBuffersAndMixedAudio \
  "marker, mirror and removal in every picture; no 3 kHz once removed" \
  "{log:(fed [0-9]+ pictures in [0-9]+ ms)}; {log:(3 kHz share [^;]+);}" 300 \
  TAVO_SOAK=1
gtest_row "download retries in real time" 'ResinDownloadManagerTest\.' \
  ResinDownloadManagerTest.RetryWaitsInRealTime \
  "waits 5, 5, 10, 10, 30 s between the six attempts" \
  "{wait_1_ms}, {wait_2_ms}, {wait_3_ms}, {wait_4_ms}, {wait_5_ms} ms" 180 \
  TAVO_SOAK=1
gtest_row "process cpu" 'TavoProcessFiguresTest\.' \
  TavoProcessFiguresTest.BusyThreadsReadAsTheKernelCountsThem \
  "within 5 of the kernel's process total (idle machine: 100, 200)" \
  "1 thread {cpu_1} % (kernel {kernel_1}), 2 threads {cpu_2} % (kernel {kernel_2})" \
  120 TAVO_SOAK=1
gtest_row "pose sequences full" 'PoseActionTest\.' 'PoseActionTest.*' \
  "200 repetitions of each sport counted; 2000 rope swings as the Python model" \
  "{tests} tests in {time}" 300 TAVO_SOAK=1
gtest_row "effect features across threads" 'MarloEffectThreadsTest\.' \
  MarloEffectThreadsTest.FeaturesFromAnotherThreadDuringDraws \
  "automatic-filter features delivered during every draw; no sanitizer report" \
  "{frames} frames of each, {deliveries} deliveries in {time}" 900 \
  TAVO_SOAK=1 EGL_PLATFORM=surfaceless
gtest_row "preview cycles 50" 'RealPluginsTest\.' \
  RealPluginsTest.PreviewCyclesWithSyntheticCamera \
  "each cycle presents; no leak" "50 cycles in {time}" 900 \
  TAVO_PUSHER_CYCLES=50
gtest_row "audio pacing 10 s" 'AudioUnitTest\.' \
  AudioUnitTest.PacesFiftyCyclesPerSecondAtTwentyMs \
  "500 +-2 cycles" "cycles within limit" 300 TAVO_AUDIO_PACING_SECONDS=10
gtest_row "video replay 1200 frames" 'VideoReceiveReplayTest\.' \
  VideoReceiveReplayTest.FivePercentLossWithNackDecodesAlmostAll \
  ">= 99% decoded at 5% loss, no key-frame request after the first key" \
  "{report}" 900 TAVO_VIDEO_REPLAY_FRAMES=1200
gtest_row "subscriber 30 s" 'NetsdkSubscribeEndToEndTest\.' \
  NetsdkSubscribeEndToEndTest.LossyRelayStillDecodesAlmostEveryFrame \
  ">= 99% decoded through the relay's 5% loss" \
  "{report}" 600 TAVO_SUBSCRIBE_E2E_SECONDS=30
gtest_row "neteq replay 600 s" 'NetEqReplayTest\.' \
  NetEqReplayTest.ImpairedLinkKeepsPlaying \
  "plays on; loss and delay agree with the trace" "done in {time}" 900 \
  TAVO_NETEQ_REPLAY_SECONDS=600
gtest_row "adaptive vs fixed buffers, 300 s" 'NetEqReplayTest\.' \
  NetEqReplayTest.AdaptiveDelayNearTheFixedBufferThatConcealsAsLittle \
  "median within 70 ms of the fixed buffer concealing no more (asked: 30)" \
  "{report}" 900 TAVO_NETEQ_DELAY_TABLE_SECONDS=300
gtest_row "two calls, audio loopback 120 s" 'CallAudioLoopbackTest\.' \
  CallAudioLoopbackTest.SendStreamToReceiveStreamOverALossyLink \
  "loss and expand beside the offline twin" "done in {time}" 300 \
  TAVO_CALL_LOOPBACK_SECONDS=120
gtest_row "two calls, real threads 20 s" 'CallAudioThreadsTest\.' \
  CallAudioThreadsTest.SendStreamToReceiveStreamOnRealThreads \
  "loss and expand beside the offline twin and the link's drops" \
  "done in {time}" 300 TAVO_CALL_THREADS_SECONDS=20
gtest_row "video call on real threads 60 s" 'VideoCallThreadsTest\.' \
  VideoCallThreadsTest.FivePercentLossWithNackDecodesNearlyAll \
  ">= 99% decoded at 5% loss, no key-frame request after the first key" \
  "{report}" 300 TAVO_VIDEO_CALL_SECONDS=60
gtest_row "RS-FEC without resends, live encoder 30 s" 'VideoCallThreadsTest\.' \
  VideoCallThreadsTest.RsfecWithoutResendsOnALiveEncoderAnsweringKeys \
  "pulled share reported (asked >= 95 %; without resends the ceiling is near 85 %)" \
  "{report}" 300 TAVO_VIDEO_CALL_SECONDS=30
gtest_row "h264 rate control 640x360" 'RcAccuracyTest\.' \
  RcAccuracyTest.ClipsMeetTheirRates \
  "skipping: mean after 2 s within 5 %, no 5 s window above the maximum (without: reported)" \
  "errors {error_pct_0} {error_pct_1} {error_pct_2} {error_pct_3} {error_pct_4} {error_pct_5} {error_pct_6} {error_pct_7} / {error_pct_8} {error_pct_9} {error_pct_10} {error_pct_11} {error_pct_12} {error_pct_13} {error_pct_14} {error_pct_15} %; step converged after {converge_frames} frames" \
  3600 TAVO_RC_ACCURACY=1
gtest_row "h264 adaptive quantisation CIF" 'RcAqFiguresTest\.' \
  RcAqFiguresTest.AdaptiveQuantAndMbTreeAtEqualRate \
  "equal rate within 5 %; the MB-tree runs decode to their reconstruction" \
  "{bars+noise_off} {bars+noise_AQ} {bars+noise_AQ+MB-tree} / {pan_off} {pan_AQ} {pan_AQ+MB-tree}" \
  900 TAVO_RC_AQ_FIGURES=1
# The encoder's rate over the whole matrix at 720p (every preset in both
# rate modes, the pusher's settings, screen content; still, zoom, pan) from
# tavo-h264enc; the table is in the log.
row_index=$((row_index + 1))
if wanted "h264 rate matrix 720p"; then
  n="$(printf '%02d' "$row_index")"
  echo "soak: h264 rate matrix 720p"
  status=fail
  TMPDIR="$out" timeout -k 10 3600 /usr/bin/python3 \
    "$root/scripts/h264_rate_check.py" --build "$build" --sizes 1280x720 \
    --fps 30 --seconds 8 --from 2 --rates 1500,3000 --settings all \
    >"$out/logs/$n.log" 2>&1 && status=pass
  printf '%s\t%s\t%s\t%s\n' "h264 rate matrix 720p" \
    "$(grep -c MISS "$out/logs/$n.log") misses, $(grep -c 'range binds' "$out/logs/$n.log") at the QP range's end; table in $out/logs/$n.log" \
    "every 2 s window after 2 s within 10 % (screen 15 %)" "$status" \
    >"$rows/$n"
fi
gtest_row "nack rtt race 10 s" 'NackModuleRaceTest\.' \
  NackModuleRaceTest.RttUpdatesUnderAnotherLockBesideSends \
  "no deadlock, no sanitizer report" "done in {time}" 120 \
  TAVO_NACK_RACE_SECONDS=10
gtest_row "encoder decode 300" '.*HardwareEncoderDecodeTest\.' \
  '*HardwareEncoderDecodeTest*' "decodes clean with the asked properties" \
  "{tests} streams x 300 frames in {time}" 1800 TAVO_DECODE_TEST_FRAMES=300
gtest_row "bbr link x20" 'BbrSimulatedLinkTest\.' '*BbrSimulatedLinkTest*' \
  "limits hold; 1 Mbit/s mean in [0.75, 1.05]; step <= 4 s" \
  "mean {mean_target_bps_from_15s} bit/s, step {step_settle_ms} ms" 600 \
  TAVO_BBR_LINK_SCALE=20
gtest_row "cc loop grid 27 x 600 s" 'SendSideLoopTest\.' \
  SendSideLoopTest.GridOfCapacityDelayAndLoss \
  "R x D x p: reports <= 100 ms apart, window in its limits, queue p95 <= window bound" \
  "mean/R x1000 at 1 Mbit/s, 20 ms: {mean_per_mille_1000k_20ms_0pct} (0 %), {mean_per_mille_1000k_20ms_5pct} (5 %); queue p95 {queue_p95_ms_1000k_20ms_0pct} ms; table in the log" \
  3600 TAVO_CC_LOOP_SECONDS=600
gtest_row "shaped link beside kernel bbr" 'SendSideShapedLinkTest\.' \
  SendSideShapedLinkTest.GridBesideKernelBbr \
  "0.5/1/2 Mbit/s tbf, relay 20 ms + 1 % loss, kernel BBR beside and sharing; figures only" \
  "{report}" 900 \
  TAVO_SHAPED_LINK_SOAK=1
gtest_row "nexa i420 all 2^24" 'NexaColorTest\.' \
  NexaColorTest.I420BodyEqualsTheFormulaOnTriples "every (Y, U, V) exact" \
  "{triples} triples in {time}" 600 NEXA_FULL_SWEEP=1
gtest_row "nexa warp fit vs scipy 3000" 'NexaPointWarpTest\.' \
  NexaPointWarpTest.AgreesWithScipySolve "field within 1e-4 of scipy's solve" \
  "{sets} control sets, worst {worst_error}" 600 NEXA_FULL_SWEEP=1
gtest_row "nexa face rebuild, every size and orientation" \
  'NexaFaceRebuildTest\.' NexaFaceRebuildTest.RandomWeightsMatchTheTorchRebuild \
  "detector at size indices 0-2, landscape and portrait, within 1e-4 of torch" \
  "6 inputs in {time}" 900 NEXA_FULL_SWEEP=1
gtest_row "nexa face 61 frames, ten faces, every block refused" \
  'NexaFaceTest\.' \
  'NexaFaceTest.TrackingModeDetectsOnItsInterval:NexaFaceTest.OutOfMemory' \
  "detector at 0, 30, 60; ten tracks kept; null or 2 and no leak for every block" \
  "{context_blocks} context blocks refused in {time}" 1800 NEXA_FULL_SWEEP=1
gtest_row "nexa hand networks vs torch, all sizes" \
  'NexaHandNetworksTorchTest\.' \
  NexaHandNetworksTorchTest.RandomWeightsMatchTheTorchRebuilds \
  "every bound output within 1e-4 of torch" "{time}" 600 NEXA_FULL_SWEEP=1
gtest_row "nexa fixed-point kernels vs the Python model, widths 1-17" \
  'NexaFixedGoldenTest\.' NexaFixedGoldenTest.KernelsEqualThePythonModelAtEveryLevel \
  "every case bit for bit at every SIMD level" "{cases} cases in {time}" 600 \
  NEXA_FULL_SWEEP=1
gtest_row "nexa face detector fixed vs float, every size" \
  'NexaFaceDetectorFixedTest\.' \
  NexaFaceDetectorFixedTest.FixedNetworkFollowsTheFloatOne \
  "6 inputs x 3 seeds: layers within 5% of range, face probability within 0.05" \
  "worst {worst_error} ({worst_error_units} units), probability {worst_probability}" \
  900 NEXA_FULL_SWEEP=1
gtest_row "nexa run modes 1 and 2, four networks at full size" \
  'NexaConvFastTest\.' NexaConvFastTest.WholeNetworksAgreeAcrossModes \
  "every node within 1e-4 of its largest value; every conv layer within 1e-5 sqrt(K)" \
  "mode 2 worst: face {worst_mode2_net0}, landmark {worst_mode2_net1}, hand {worst_mode2_net2}, keypoint {worst_mode2_net3}" \
  900 NEXA_FULL_SWEEP=1
gtest_row "nexa float to half, all 2^32 patterns" 'NexaHalfTest\.' \
  NexaHalfTest.EveryFloatPattern \
  "F16C equals the loop; each 2^24 chunk's checksum equals numpy float16's" \
  "{time}" 1800 NEXA_FULL_SWEEP=1
gtest_row "nexa Metal networks on the soft device" 'NexaMetalLayerTest\.' \
  'NexaMetalLayerTest.*NetworkMatchesTheCpu:NexaMetalLayerTest.HandKeypointVariantsOnMetal' \
  "face detector at 4 sizes, landmarks with both options, hand detector, hand keypoint v0 within 1e-2 of the CPU; v1, v2 refused" \
  "{time}" 1800 NEXA_FULL_SWEEP=1
gtest_row "ulmo matmul numpy 400" 'UlmoMatMulNumpyTest\.' \
  UlmoMatMulNumpyTest.ProductsMatchNumpyMatmul \
  "every product within gamma_l |A||B| of numpy, same bits at 1-8 threads" \
  "{tests} test in {time}" 600 ULMO_FULL_SWEEP=1
gtest_row "ulmo binary broadcast numpy 400" 'BinaryBroadcastNumpyTest\.' \
  BinaryBroadcastNumpyTest.RandomShapePairsMatchNumpyBitForBit \
  "every pair x kind bit for bit with numpy, float32 and int32" \
  "{tests} test in {time}" 600 ULMO_FULL_SWEEP=1
gtest_row "ulmo rare operators vs numpy and Python models, 200 x 3" \
  'MiscOpsNumpyTest\.' 'MiscOpsNumpyTest.*' \
  "argwhere, linspace, add.at, unravel_index, tril/triu, eye, first-occurrence unique and set difference, float32 range, % formatting: bit for bit, same bits at 1-8 threads" \
  "{tests} tests in {time}" 600 ULMO_FULL_SWEEP=1
gtest_row "ulmo quantised kernels vs the integer model, 208 logistic scales x 256, 2000 softmax rows" \
  'QuantizedKernelsTest\.' QuantizedKernelsTest.EqualTheExactIntegerModel \
  "every output bit for bit with the Python integer model, within 1 of float" \
  "{cases} cases in {time}" 600 ULMO_FULL_SWEEP=1
gtest_row "ulmo quantised convolutions and additions vs the integer model, 200 + 200" \
  'QuantizedOpsTest\.' \
  QuantizedOpsTest.RandomConvolutionsAndAdditionsEqualTheIntegerModel \
  "every output bit for bit with the Python integer model, same bits at 1-8 threads" \
  "{cases} cases in {time}" 900 ULMO_FULL_SWEEP=1
gtest_row "ulmo convolution torch 400" 'UlmoConvolutionTorchTest\.' \
  UlmoConvolutionTorchTest.MatchesTorchConv2dAtEveryThreadCount \
  "every convolution within 1e-4 of torch conv2d, same bits at 1-8 threads" \
  "{tests} test in {time}" 900 ULMO_FULL_SWEEP=1
gtest_row "ulmo winograd convolution torch 160" 'UlmoWinogradTorchTest\.' \
  UlmoWinogradTorchTest.MatchesTorchConv2dAtEveryThreadCount \
  "every convolution within 1e-4 (alpha <= 6) or 1e-3 (alpha 8) of torch conv2d relative to |x||w|+|b|, same bits at 1-8 threads" \
  "{tests} test in {time}" 900 ULMO_FULL_SWEEP=1
gtest_row "ulmo depthwise and pooling torch 300" 'DepthwisePoolTorchTest\.' \
  'DepthwisePoolTorchTest.*' \
  "depthwise conv2d, max_pool2d, avg_pool2d within 1e-5 (1+|b|) sqrt(K) of torch, same bits at 1-8 threads" \
  "{tests} tests in {time}" 900 ULMO_FULL_SWEEP=1
gtest_row "ulmo deconvolution and instance norm torch 300" 'DeconvolutionTorchTest\.' \
  'DeconvolutionTorchTest.*' \
  "conv_transpose2d (groups 1 and C), instance_norm within 1e-5 (1+|b|) sqrt(K) of torch, the hair net at 224 within 1e-3, same bits at 1-8 threads" \
  "{tests} tests in {time}" 900 ULMO_FULL_SWEEP=1
gtest_row "ulmo image converters all 256^3, scalar" 'UlmoImageKernelTest\.' \
  UlmoImageKernelTest.YuvAndGrayAgainstPythonModel \
  "every (Y, U, V) and gray input equals the Python model" \
  "{inputs} inputs in {time}" 600 ULMO_FULL_SWEEP=1 ULMO_SIMD=scalar
gtest_row "ulmo image converters all 256^3, sse" 'UlmoImageKernelTest\.' \
  UlmoImageKernelTest.YuvAndGrayAgainstPythonModel \
  "every (Y, U, V) and gray input equals the Python model" \
  "{inputs} inputs in {time}" 600 ULMO_FULL_SWEEP=1 ULMO_SIMD=sse
gtest_row "ulmo image converters all 256^3, avx2" 'UlmoImageKernelTest\.' \
  UlmoImageKernelTest.YuvAndGrayAgainstPythonModel \
  "every (Y, U, V) and gray input equals the Python model" \
  "{inputs} inputs in {time}" 600 ULMO_FULL_SWEEP=1 ULMO_SIMD=avx2
gtest_row "ulmo detection references 40" 'DetectionReferenceTest\.' \
  DetectionReferenceTest.MatchesTorchvisionTorchAndNumpy \
  "nms, roi_pool, numpy top-k and arg-max equal; grid_sample within 2e-6 of torch, same bits at 1-8 threads" \
  "{tests} test in {time}" 900 ULMO_FULL_SWEEP=1
gtest_row "ulmo int8 convolution numpy" 'CpuConvInt8Test\.' \
  CpuConvInt8Test.MatchesNumpyIntegerModelAtEveryThreadCount \
  "ConvInt8 and DepthwiseConvInt8 bit-exact against the numpy int64 model, same bits at 1-8 threads" \
  "{tests} test in {time}" 600 ULMO_FULL_SWEEP=1
gtest_row "ulmo int8 winograd pieces numpy" 'CpuConvInt8WinogradTest\.' \
  CpuConvInt8WinogradTest.MatchesNumpyAndTheDirectPathBitForBit \
  "the Winograd pieces equal the numpy int64 model and the direct int8 path bit for bit, same bits at 1-8 threads" \
  "{tests} test in {time}" 600 ULMO_FULL_SWEEP=1
gtest_row "ulmo acceptance nets, real sizes" 'AcceptanceNetsTest\.' \
  AcceptanceNetsTest.MatchTorchAtEveryThreadCount \
  "every net within 1e-3 of torch, same bits at 1, 4 and 8 threads" \
  "worst hair {hair_max_abs_error}, face {face_shape_max_abs_error}, pose {pose_max_abs_error}, unet {unet_max_abs_error} in {time}" \
  900 ULMO_FULL_SWEEP=1
gtest_row "ulmo sequences and gradients, long and torch" 'UlmoGruNumpyTest\.' \
  'UlmoGruNumpyTest.SequencesMatchTheEquations:UlmoGradientTorchTest.*' \
  "GRU sequences of 64 and 200 steps within 1e-5 of numpy; weight and pooling gradients within 1e-5 sqrt(K) of torch autograd; same bits at 1-8 threads" \
  "{tests} tests in {time}" 900 ULMO_FULL_SWEEP=1
gtest_row "ulmo LSTM sequences, long" 'UlmoLstmNumpyTest\.' \
  'UlmoLstmNumpyTest.*' \
  "LSTM sequences of 64 and 200 steps within 1e-3 (1+|y|) of numpy, numpy within 1e-9 of torch's LSTM; same bits at 1-8 threads" \
  "{tests} test in {time}" 900 ULMO_FULL_SWEEP=1
gtest_row "h264 kernels simd 10^6" \
  'FunctionTableTest\.' \
  FunctionTableTest.SimdEqualsPortableAtEveryLevelTheMachineOffers \
  "SIMD equals portable at every level" "10^6 cases a level in {time}" 3600 \
  TAVO_KERNEL_CASES=1000000
gtest_row "h264 kernel oracles 10^5" 'CabacEngineTest\.' \
  'CabacEngineTest.Textbook*:KernelOracleTest.*:CavlcWriterTest.Python*:TrellisSearchTest.*' \
  "python and numpy references agree" "{tests} tests x 10^5 in {time}" 3600 \
  TAVO_KERNEL_CASES=100000
gtest_row "h264 intra grid x30" 'EncoderFrameTest\.' \
  'EncoderFrameTest.AllIntraStreams*:EncoderFrameTest.FullHd*' \
  "every size and QP decode-equal, 1080p cropped" "{tests} tests in {time}" 1800 \
  TAVO_H264_FULL_GRID=1 TAVO_H264_FULL_HD=1
gtest_row "ulmo allocator 200k" 'BufferAllocatorTest\.' \
  BufferAllocatorTest.RandomSequencesMatchModel "every step equals the model" \
  "3 x 200000 steps in {time}" 600 ULMO_ALLOCATOR_SOAK=1
gtest_row "rs-fec relay 50 seeds" 'RsFecRelayTest\.' \
  RsFecRelayTest.RecoveryThroughASeededLossyRelay \
  "every recoverable group byte-exact; nothing forged" \
  "{seeds} seeds, {rebuilt} rebuilt" 1200 TAVO_RSFEC_RELAY_SEEDS=50
gtest_row "spl routines 10^5" 'SplRoutinesTest\.' \
  'SplRoutinesTest.*' "bit-exact with the reference" \
  "{tests} tests x 10^5 vectors in {time}" 1200 TAVO_SPL_VECTORS=100000
gtest_row "encoder loop 3 x 20 s" 'EncoderLoopTest\.' \
  'EncoderLoopTest.*' "steps followed within 1 s; overshoot held by drops" \
  "sent/target x1000 {sent_over_target_x1000} (2x overshoot)" 1200 \
  TAVO_ENCODER_LOOP_SECONDS=20

# push_row RUN FIGURE LIMIT COMMAND...: builds tavo-push (and the
# orientation tool the push checks read), runs COMMAND with its output in
# the row's log, and writes the row; FIGURE is a function that prints the
# figure from that log.
push_row() {
  local run="$1" figure="$2" limit="$3"
  shift 3
  row_index=$((row_index + 1))
  wanted "$run" || return 0
  local n log result=fail
  n="$(printf '%02d' "$row_index")"
  log="$out/logs/$n.log"
  echo "soak: $run"
  if cmake --build "$build" -j "$jobs" --target tavo-push tavo-orientation \
    >"$log" 2>&1 && "$@" >>"$log" 2>&1; then
    result=pass
  fi
  printf '%s\t%s\t%s\t%s\n' "$run" "$("$figure" "$log")" "$limit" \
    "$result" >"$rows/$n"
}
push_env=(env CI=1 TAVO_PUSH="$build/tools/tavo-push")

# The debug overlay end to end: tavo-push --debug-overlay to nginx for 15 s
# with a 3 s background stay, the overlay's files checked against the
# recording (too long and too real-time for CI's budget).
overlay_figure() { grep -E '^overlay: +upload' "$1" | tail -1; }
push_row "overlay e2e 15 s" overlay_figure \
  "upload within 20% of the recording; lpause:1 while away" \
  "${push_env[@]}" OVERLAY_SECONDS=15 PUSH_FPS_TOLERANCE=0.5 \
  PUSH_AV_TOLERANCE_MS=250 PUSH_OUT="$out/overlay-e2e" \
  bash scripts/debug_overlay_check.sh --fps 10

# The own H.264 encoder in a longer push: 10 s at 368x640 and 20 fps with
# a 2 s GOP (CI pushes 2 s at 240x320); the rate within 5 %.
verdict_figure() { grep -E '^verdict' "$1" | tail -1; }
push_row "software push 10 s" verdict_figure \
  "368x640 20 fps within 5%; key frames every 40" \
  "${push_env[@]}" PUSH_SECONDS=10 PUSH_FPS_TOLERANCE=0.05 \
  PUSH_AV_TOLERANCE_MS=100 PUSH_EXPECT_PROFILE=High PUSH_KEY_INTERVAL=40 \
  PUSH_OUT="$out/software-push" \
  bash scripts/push_check.sh --encoder software --resolution 360p --fps 20 \
  --gop 2

# The long push: 180 s with flashes and clicks; every pair within 40 ms and
# the two streams' ends within 50 ms (CI pushes 30 s).
av_figure() { grep -E '^A/V (sync|offset)' "$1" | tr '\n' ' '; }
push_row "push 180 s A/V" av_figure "pairs within 40 ms, ends within 50 ms" \
  "${push_env[@]}" PUSH_SECONDS=180 PUSH_FPS_TOLERANCE=0.05 \
  PUSH_AV_TOLERANCE_MS=40 PUSH_END_TOLERANCE_MS=50 PUSH_OUT="$out/long-push" \
  bash scripts/push_check.sh

# Keying on the push for 60 s (CI pushes 12 s): green and blue screen side
# by side to one nginx (the plain-colour case is still too slow to draw).
keying_figure() { grep -E '^(green|blue):' "$1" | tr '\n' ' '; }
push_row "keying push 60 s" keying_figure \
  "backdrop and patch MAE <= 6; < 1% in the key range" \
  "${push_env[@]}" PUSH_SECONDS=60 \
  /usr/bin/python3 scripts/keying_push_check.py --cases green,blue,pure

# Loud speech on the push, ten times: the spoken WAV alone, each decoded
# peak under 0.99 of full scale (the verdict line gives where it lies). Out
# of CI for its time (a 10 s push takes about 27 s); CI checks the AAC
# encoder on loud limited speech (AacEncLoudSpeechTest).
loud_speech_pushes() {  # every run, even after a failure: the peaks count
  local i status=0
  for i in $(seq 10); do
    "${push_env[@]}" PUSH_SECONDS=10 PUSH_AV_MARKS=0 PUSH_MEDIA_ONLY=1 \
      PUSH_FPS_TOLERANCE=0.5 PUSH_AV_TOLERANCE_MS=250 \
      PUSH_OUT="$out/loud-speech-$i" bash scripts/push_check.sh || status=1
  done
  return "$status"
}
loud_figure() { grep -E 'loudness: +peak' "$1" | sed 's/.*peak/peak/' | tr '\n' ' '; }
push_row "loud speech push x10" loud_figure "decoded peak < 0.99 each run" \
  loud_speech_pushes

# A material pack downloaded by the push (tavo-push --material-url): the
# package zipped and served by a local nginx, then shown as with
# --material. Out of CI: its timing checks fail under load.
last_lines_figure() { tail -n 3 "$1" | tr '\n' ' '; }
push_row "material push via url" last_lines_figure \
  "colour period 0.6 s +- a frame; filter within 4" \
  "${push_env[@]}" PUSH_SECONDS=10 EGL_PLATFORM=surfaceless \
  /usr/bin/python3 scripts/material_push_check.py --via-url

# The thread sanitizer over every threading area, wider than CI's set
# (scripts/test.sh keeps base, core, netsdk, render and rqse for its
# budget): with the API's pusher and RTC parts, the plugins, the engine and
# the segmentation runtime (its resampler starts threads on every call).
row_index=$((row_index + 1))
if wanted "tsan wide"; then
  n="$(printf '%02d' "$row_index")"
  tsan_dir="${SOAK_TSAN_BUILD_DIR:-build/soak-tsan}"
  tsan_areas=(base core netsdk render rqse plugins pusher api_pusher api_rtc
    nexa pose ulmo)
  echo "soak: tsan wide (${tsan_areas[*]})"
  tsan_result=fail
  if cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVO_SANITIZE=thread -DTAVO_TESTS=ON >"$out/logs/$n.log" 2>&1 &&
    cmake --build "$tsan_dir" -j "$jobs" --target \
      $(printf 'tavo_%s_tests ' "${tsan_areas[@]}") >>"$out/logs/$n.log" 2>&1 &&
    CI=1 TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan.supp" \
      ctest --test-dir "$tsan_dir" -j "$jobs" --timeout 600 \
      -L "^tavo_($(IFS='|'; echo "${tsan_areas[*]}"))_tests\$" \
      -E '^(CrashManagerEndToEndTest|SilkResamplerTest|CameraPipelineTest|SendSideShapedLinkTest|ZephTwoProcessesTest|CallAudioThreadsTest)\.' \
      >>"$out/logs/$n.log" 2>&1; then
    tsan_result=pass
  fi
  printf '%s\t%s\t%s\t%s\n' "tsan wide" \
    "$(grep -Eo '[0-9]+% tests passed.*' "$out/logs/$n.log" | tail -1)" \
    "no race report" "$tsan_result" >"$rows/$n"
fi

# The effects engine's worker teardowns under the thread sanitizer, many
# times over (CI runs each once, without it): the segmentation job's pooled
# records and its worker, the hair model's second session loading while the
# algorithm goes, and the face-shape search on its worker.
row_index=$((row_index + 1))
if wanted "tsan effects workers"; then
  n="$(printf '%02d' "$row_index")"
  tsan_dir="${SOAK_TSAN_BUILD_DIR:-build/soak-tsan}"
  echo "soak: tsan effects workers"
  workers_result=fail
  if cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVO_SANITIZE=thread -DTAVO_TESTS=ON >"$out/logs/$n.log" 2>&1 &&
    cmake --build "$tsan_dir" -j "$jobs" --target tavo_marlo_tests \
      >>"$out/logs/$n.log" 2>&1 &&
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan.supp" \
      "$tsan_dir/src/marlo/tavo_marlo_tests" --gtest_repeat=50 \
      --gtest_filter='AlgAISegmentTest.*:AlgHairRecolorTest.*:AlgAutoFaceShapeTest.SearchesRunOnTheWorker' \
      >>"$out/logs/$n.log" 2>&1; then
    workers_result=pass
  fi
  printf '%s\t%s\t%s\t%s\n' "tsan effects workers" \
    "$(grep -c '^\[  PASSED  \]' "$out/logs/$n.log") of 50 repeats passed" \
    "no race report" "$workers_result" >"$rows/$n"
fi

gtest_row "screen input, two processes, 30 frames" 'ScreenTwoProcesses\.' \
  ScreenTwoProcesses.HostReadsEachFrameOnce \
  "every frame once, in order, as libyuv converts it" \
  "30 frames of 1170x2532 in {time}" 600 TAVO_SCREEN_TWO_PROCESS_FRAMES=30

# py_row RUN TEST LIMIT LINE SECONDS [VAR=VALUE...]: one test of the nubo
# end-to-end script (unittest id TEST) with the soak runs and the variables
# on; the figure is the last line of its output starting with LINE.
py_row() {
  local run="$1" test="$2" limit="$3" line="$4" seconds="$5"
  shift 5
  row_index=$((row_index + 1))
  wanted "$run" || return 0
  local n log status=fail figure
  n="$(printf '%02d' "$row_index")"
  log="$out/logs/$n.log"
  echo "soak: $run"
  (cd "$build/tools" && env CI=1 TAVO_SOAK=1 TAVO_PUSH="$build/tools/tavo-push" \
    "$@" timeout -k 10 "$seconds" python3 "$root/test/servers/nubo_push_e2e_test.py" \
    -v "$test") >"$log" 2>&1 && status=pass
  figure="$(grep -E "^$line" "$log" | tail -1)"
  printf '%s\t%s\t%s\t%s\n' "$run" "${figure:-see $log}" "$limit" \
    "$status" >"$rows/$n"
}

py_row "nubo publish unanswered -> rtmp" \
  NuboPushSoak.test_unanswered_publish_falls_back_to_rtmp \
  "-4 after the 30 s time-out, 0x3002090a, the RTMP recording decodes" \
  "fallback:" 240
py_row "nubo host not found -> rtmp" \
  NuboPushSoak.test_unresolvable_host_falls_back_to_rtmp \
  "-6 before any signaling, 0x3002090a, the RTMP recording decodes" \
  "fallback:" 120
py_row "nubo with 5% video loss" \
  NuboPushSoak.test_five_percent_video_loss_is_recovered \
  "decodes clean; at most 2% of frames dropped" "loss:" 240
py_row "nubo stand-in silent, back 3 s after the loss" \
  NuboPushSoak.test_silent_server_is_lost_and_found_again \
  "break event, lost, reconnecting, reconnected; decodes from the new IDR" \
  "silent:" 180
py_row "nubo stand-in gone for good: the loss is given up" \
  NuboPushSoak.test_server_away_past_ten_seconds_is_given_up \
  "lost, reconnecting, 0x30020906 no sooner than 10 s after the loss; no publish after it" \
  "away:" 120
py_row "nubo tbf 600 kbit/s: estimate, target, PLI" \
  NuboPushSoak.test_shaped_link_estimate_target_and_key_frames \
  "estimate < 650 and target <= 600 within 15 s; an IDR for every PLI (3 frames: printed)" \
  "shaped: [0-9]+ of" 180
py_row "nubo through tbf 600 kbit/s" \
  NuboPushSoak.test_push_through_a_600_kbit_token_bucket \
  "decodes; under 1% tbf drops after 15 s; >= 480 kbit/s received" "tbf:" 180
py_row "nubo tbf 600 kbit/s lifted, 150 kbit/s, lifted" \
  NuboPushSoak.test_cap_lifted_and_lowered_again \
  "target > 1200 within 30 s of the lift; < 200, 0x30020301 (0x30020305 printed) at 150 kbit/s; 0xf0030904 once lifted" \
  "phases: lifted" 300 TAVO_NUBO_CAP_PHASES=1

# --- side by side: the audio soaks and the fuzzers ---------------------------

# Each audio soak alone in the background; a row number each.
gtest_row "speex soak ${audio_seconds} s" 'SpxPreprocessSoakTest\.' \
  SpxPreprocessSoakTest.RandomSpeechAndNoise \
  "finite state, gains in 0..1, no allocation" \
  "{log:soak: ([0-9]+ s of audio, [0-9]+ frames)} in {time}" 14400 \
  TAVO_SOAK_SECONDS="$audio_seconds" &
row_index=$((row_index + 1))
gtest_row "apm soak ${audio_seconds} s" 'VantelApmSoakTest\.' \
  VantelApmSoakTest.OddBlocksForALongRunKeepTheCount \
  "no drift past two blocks" "${audio_seconds} s of audio x 2 layouts in {time}" 14400 \
  TAVO_APM_SOAK_SECONDS="$audio_seconds" &
row_index=$((row_index + 1))
gtest_row "effect soak ${audio_seconds} s" 'SoundEffectSoakTest\.' \
  SoundEffectSoakTest.AllStagesPresetsSwitchedStayBounded \
  "bounded output counts" "${audio_seconds} s of audio in {time}, presets switched every 5 s" 14400 \
  TAVO_EFFECT_SOAK_SECONDS="$audio_seconds" &
row_index=$((row_index + 1))

# fuzz_row NAME CORPUS N: one fuzzer for fuzz_seconds; new inputs go to a
# corpus of its own under $out, the seeds are read in place.
fuzz_row() {
  local name="$1" seeds="$2" n="$3" bin
  bin="$(find "$fuzz_build" -type f -name "$name" -perm -u+x | head -1)"
  local dir="$out/fuzz/$name" log="$out/logs/$n.log"
  mkdir -p "$dir/corpus"
  rm -f "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* \
    "$dir"/slow-unit-*
  # An input that runs past two minutes is a finding (a hang), not the
  # end of the run; inputs past ten seconds are counted as slow.
  local seconds="$fuzz_seconds" limits=(-timeout=120) forked=0
  # Whole hostile models through the runtime: longer, in two forked
  # workers, and every input must stay within 2 GiB and 10 s (a model the
  # session's budget should refuse at once is a finding, not a slow input).
  if [ "$name" = ulmo_session_fuzzer ]; then
    seconds="$session_fuzz_seconds" forked=1
    limits=(-timeout=10 -rss_limit_mb=2048 -fork=2 -ignore_timeouts=0
      -ignore_ooms=0 -ignore_crashes=0)
  fi
  local args=(-max_total_time="$seconds" -print_final_stats=1 "${limits[@]}"
    -artifact_prefix="$dir/" "$dir/corpus")
  [ "$seeds" != - ] && args+=("$seeds")
  local rc=1
  if [ -n "$bin" ]; then
    ASAN_OPTIONS="${ASAN_OPTIONS/abort_on_error=1/abort_on_error=0}" \
      timeout -k 10 $((seconds + 300)) "$bin" "${args[@]}" >"$log" 2>&1
    rc=$?
  fi
  local execs cov rss found status=pass
  if [ "$forked" -eq 1 ]; then
    # The parent's last status line, "#<runs>: cov: <n> ...": the workers'
    # own lines and statistics count their job alone.
    local status_line
    status_line="$(grep -E '^#[0-9]+: cov: [0-9]+' "$log" | tail -1)"
    execs="$(grep -oE '^#[0-9]+' <<<"$status_line" | tr -d '#')"
    cov="$(grep -oE 'cov: [0-9]+' <<<"$status_line" | grep -oE '[0-9]+')"
  else
    execs="$(grep -o 'number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$')"
    cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$')"
  fi
  rss="$(grep -o 'peak_rss_mb: *[0-9]*' "$log" | grep -o '[0-9]*$' | sort -n | tail -1)"
  found="$(ls "$dir" | grep -E '^(crash|leak|timeout|oom)-' | head -1)"
  local slow
  slow="$(ls "$dir" | grep -c '^slow-unit-')"
  local figure="${execs:-?} runs, cov ${cov:-?}, peak ${rss:-?} MB"
  [ "$slow" -gt 0 ] && figure="$figure, $slow slow inputs (in $dir)"
  if [ "$rc" -ne 0 ] || [ -n "$found" ] || [ -z "$execs" ]; then
    status=fail
    figure="$figure; ${found:-exit $rc} (log $log)"
  fi
  printf '%s\t%s\t%s\t%s\n' "fuzz $name" "$figure" \
    "no finding in ${seconds} s" "$status" >"$rows/$n"
}

fuzz_jobs="${SOAK_FUZZ_JOBS:-${#fuzz_targets[@]}}"
[ "$fuzz_jobs" -ge 1 ] 2>/dev/null || fuzz_jobs=1
fuzz_pids=()
while IFS=$'\t' read -r name corpus; do
  row_index=$((row_index + 1))
  wanted "fuzz $name" || continue
  while :; do
    live=0
    for p in "${fuzz_pids[@]}"; do kill -0 "$p" 2>/dev/null && live=$((live + 1)); done
    [ "$live" -lt "$fuzz_jobs" ] && break
    sleep 5
  done
  echo "soak: fuzz $name for ${fuzz_seconds} s"
  fuzz_row "$name" "$corpus" "$(printf '%02d' "$row_index")" &
  fuzz_pids+=($!)
done <<<"$fuzzers"
wait

# --- table -----------------------------------------------------------------

failed=0
table="$out/table.txt"
{
  printf 'run\tfigure\tlimit\tpass\n'
  for f in "$rows"/*; do
    [ -e "$f" ] || continue
    cat "$f"
    [ "$(cut -f4 "$f")" = pass ] || failed=1
  done
} >"$table"
echo
column -t -s $'\t' "$table"
echo "(logs in $out/logs; table in $table)"
exit "$failed"
