#!/usr/bin/env bash
# Installs what is missing, checks the format of the whole tree, then tests
# three builds:
#  1. Debug with AddressSanitizer and UndefinedBehaviorSanitizer: everything
#     is built, and every test runs but the real-time end-to-end ones.
#  2. The build users run (scripts/run.sh's RelWithDebInfo, no sanitizers):
#     the real-time end-to-end tests (the push checks and the pipeline
#     tests) with their full limits, the crash tests, and the tests of the
#     areas with numeric and SIMD kernels once per SIMD level the machine
#     has.
#  3. ThreadSanitizer over the tests of the areas that share state between
#     threads (tools/tsan.supp holds the suppressions; the README says why
#     each is there).
# The second and third build only the targets their tests need.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# Seconds per phase, printed at the end, and on failure up to the phase
# that failed, so a slow or broken run shows where its time went.
phase_names=()
phase_secs=()
phase_name=""
phase_start=$SECONDS
phase() {  # phase <name>: ends the running phase and starts the next
  if [ -n "$phase_name" ]; then
    phase_names+=("$phase_name")
    phase_secs+=($((SECONDS - phase_start)))
  fi
  phase_name="$1"
  phase_start=$SECONDS
}
phase_summary() {
  local rc=$?
  stop_bg
  phase ""
  echo "--- test.sh phases (s) ---"
  local i
  for i in "${!phase_names[@]}"; do
    printf '%6d  %s\n' "${phase_secs[$i]}" "${phase_names[$i]}"
  done
  printf '%6d  total%s\n' "$SECONDS" "$([ "$rc" -ne 0 ] && echo ", failed in: ${phase_names[-1]:-start}")"
}
trap phase_summary EXIT

phase "deps, format, layers"
bash scripts/deps.sh
# Every C/C++ file must be formatted (it prints the command that fixes
# them); skipped outside a git checkout.
bash tools/check_format.sh

# Includes that climb the layer order fail before anything is built.
python3 tools/check_layers.py

jobs="${TAVO_JOBS:-$(nproc)}"
# scripts/deps.sh installs a compiler cache. Paths under the checkout are
# hashed relative to it, so a clone elsewhere finds what another built
# (CMakeLists.txt keeps the build folder out of the debug information); the
# test executables build on a precompiled header, which the cache reuses
# only when told to.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
# The Python references of the numeric suites (testing/py_oracle.h) keep
# their results for this run: the suites run once per build and SIMD level
# over the same inputs, and each interpreter start with torch costs seconds
# of CPU. Emptied here, so a run never reads an older run's results.
if [ -z "${TAVO_ORACLE_CACHE:-}" ]; then
  export TAVO_ORACLE_CACHE="$root/build/oracle-cache"
  rm -rf "$TAVO_ORACLE_CACHE"
fi
# Many tests run against real peers and in real time; on a loaded two-core
# machine one of them can miss a deadline now and then. A failed test gets
# one more run: its first failure stays printed in the log (search for
# "***Failed"), and a test that fails twice fails the run. A CTest test is
# a whole gtest suite, "Suite.*" (cmake/tavo_gtest_suites.cmake), so the
# second run repeats the suite.
# A fresh build has no record of how long each test takes, and CTest then
# starts them in the order they are declared, which puts the long
# end-to-end suites last and leaves one core idle behind them. The costs
# of an earlier run (tools/ctest_costs.txt) let it start the longest
# first; tests missing from it are short or new and go last.
run_tests() {  # run_tests <build folder> [ctest selection...]
  local costs="$1/Testing/Temporary/CTestCostData.txt"
  if [ ! -s "$costs" ]; then
    mkdir -p "$(dirname "$costs")"
    cp tools/ctest_costs.txt "$costs"
  fi
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 600 \
    --repeat until-pass:2 "${@:2}"
}

# The second and third builds compile one after the other beside the
# tests of the first, at idle priority: those tests leave a third of two
# cores idle (the real-time ones wait on the clock, the serial ones run
# alone), and an idle-class task yields the core as soon as a test wants
# it. Each build's output goes to its log, printed when it fails.
bg_pids=()
bg_start() {  # bg_start <command...>: starts it at idle priority, sets bg_pid
  (
    # Where the idle class is refused, the lowest nice level comes close.
    # What the command starts inherits it.
    chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 ||
      renice -n 19 -p "$BASHPID" >/dev/null
    "$@"
  ) &
  bg_pid=$!
  bg_pids+=("$bg_pid")
}
logged() {  # logged <name> <log> <command...>: its output to the log
  local start=$SECONDS
  if "${@:3}" >"$2" 2>&1; then
    echo "$1: $((SECONDS - start)) s" >>"$2"
    touch "$2.done"
  else
    touch "$2.failed"
    return 1
  fi
}
await() {  # await <log>: until the build writing it has ended well
  until [ -e "$1.done" ]; do
    if [ -e "$1.failed" ] || ! kill -0 "$bg_pid" 2>/dev/null; then
      [ -e "$1.done" ] && break
      tail -n 60 "$1" 2>/dev/null || true
      echo "build failed; its log: $1" >&2
      return 1
    fi
    sleep 2
  done
  tail -n 1 "$1"
}
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do
    kill_tree "$child"
  done
  kill "$1" 2>/dev/null || true
}
stop_bg() {  # on the way out, a build still running beside is stopped
  local pid
  for pid in "${bg_pids[@]}"; do
    kill_tree "$pid"
  done
}

# 1. Every test under ASan and UBSan but the real-time end-to-end ones
# (the push checks of tools/ and the pipeline tests), which run in the
# second build: their frame rates and A/V offsets mean most in the code
# users run, and they take a third of this build's test time here, alone
# on the machine. Built with clang, which compiles this tree unoptimised in
# little more than half gcc's time; the release build below keeps gcc, the
# compiler scripts/run.sh builds with.
phase "ASan configure+build"
build="${TAVO_BUILD_DIR:-build/ci}"
# Line tables are all a sanitizer's report needs (-g1); full debug
# information costs an eighth more compile time.
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER="${TAVO_SAN_CC:-clang}" \
  -DCMAKE_CXX_COMPILER="${TAVO_SAN_CXX:-clang++}" \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DTAVO_SANITIZE=address,undefined \
  -DTAVO_TESTS=ON
cmake --build "$build" -j "$jobs"

# intercept_tls_get_addr=0: the leak checker's tracer faults now and then
# (one run in ten of the GL tests on two cores) walking the dynamic TLS of
# the software GL driver's threads; our own code has static TLS only.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tools/lsan.supp}"
realtime_e2e_label='^tavo_(pipeline|rqse_link)_tests$'
realtime_e2e_names='^TavoPush'

# 2. The build scripts/run.sh makes. Here the end-to-end push check holds
# 20 fps within 5% and A/V under 100 ms (tools/CMakeLists.txt), the crash
# children meet the optimiser (one of them an application of libtavo.so,
# which costs this build little more than its link), and the numeric and
# SIMD kernels run as shipped: an optimiser may fold what an unoptimised
# build leaves alone (a NaN's sign, a contraction), so their areas' tests
# run here once per SIMD level, forced through each area's switch.
# No debug information: it never changes the code the compiler makes, the
# crash tests look up no more than function names (the symbol table has
# them), and gcc's optimised compile takes about an eighth less time
# without line tables (a fifth less again than with full information).
rel="${TAVO_REL_BUILD_DIR:-build/ci-rel}"
numeric_areas=(ulmo nexa codec apm base marlo rqse_neteq pose)
build_rel() {
  cmake -S . -B "$rel" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
    -DTAVO_TESTS=ON &&
    cmake --build "$rel" -j "$jobs" \
      --target tavo-push tavo_crash_tests tavo_crash_manager_tests \
      tavo_crash_api_tests tavo_pipeline_tests tavo_rqse_link_tests \
      $(printf 'tavo_%s_tests ' "${numeric_areas[@]}")
}

# 3. Data races in the areas whose threads share state: base, core,
# netsdk, render (the compositor, under Mesa), the receive stack (rqse), the
# outputs (stops, statistics readers and reconnections cross their queues)
# and the API's pusher and RTC parts. The plugins and the engine's own tests
# (scripts/soak.sh's wide TSan row) are left to TAVO_TSAN_AREAS (plugins,
# pusher, ...). Built with clang like the first build: optimised, it
# compiles these targets in about nine tenths of gcc's time.
tsan="${TAVO_TSAN_BUILD_DIR:-build/ci-tsan}"
read -r -a tsan_areas <<<"${TAVO_TSAN_AREAS:-base core netsdk render rqse rqse_neteq output api_rtc api_pusher}"
build_tsan() {
  cmake -S . -B "$tsan" -G Ninja \
    -DCMAKE_C_COMPILER="${TAVO_SAN_CC:-clang}" \
    -DCMAKE_CXX_COMPILER="${TAVO_SAN_CXX:-clang++}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DTAVO_SANITIZE=thread \
    -DTAVO_TESTS=ON &&
    cmake --build "$tsan" -j "$jobs" --target \
      $(printf 'tavo_%s_tests ' "${tsan_areas[@]}")
}

phase "ASan tests, release and TSan builds beside"
mkdir -p build
rel_log="$root/build/ci-rel.log"
tsan_log="$root/build/ci-tsan.log"
rm -f "$rel_log".* "$tsan_log".*
bg_start bash -c "$(declare -f logged build_rel build_tsan)
  $(declare -p rel tsan jobs numeric_areas tsan_areas)
  logged 'release build' '$rel_log' build_rel &&
    logged 'TSan build' '$tsan_log' build_tsan"
run_tests "$build" -LE "$realtime_e2e_label" -E "$realtime_e2e_names"
phase "release build, the rest"
await "$rel_log"

phase "release tests, TSan build beside"
run_tests "$rel" -L '^tavo_crash(_manager|_api)?_tests$'
# The library as shipped (optimised, no sanitizers) names no build folder.
run_tests "$rel" -R '^TavoSharedLibraryBuildPaths$'
# The real-time end-to-end tests, each alone (RUN_SERIAL): on a two-core
# virtual machine a stall of the host can cost one a second of frames now
# and then; like every test it gets one more try at the same limits.
run_tests "$rel" -L "$realtime_e2e_label"
run_tests "$rel" -R "$realtime_e2e_names"

# The SIMD levels this machine has, in each area's names.
cpu_has() { grep -qw "$1" /proc/cpuinfo; }
ulmo_levels=(scalar sse)
nexa_levels=(sse)
if cpu_has avx2; then
  ulmo_levels+=(avx2)
  nexa_levels+=(avx2)
fi
cpu_has avx512f && nexa_levels+=(avx512)
for level in "${ulmo_levels[@]}"; do
  echo "--- ULMO_SIMD=$level"
  ULMO_SIMD=$level run_tests "$rel" -L '^tavo_ulmo_tests$'
done
for level in "${nexa_levels[@]}"; do
  echo "--- NEXA_SIMD=$level"
  NEXA_SIMD=$level run_tests "$rel" -L '^tavo_nexa_tests$'
done
# The encoder's kernel tests compare every level's kernels with the plain
# ones in each run; its whole suite (minutes a level) runs once, at the
# level the machine gives users.
run_tests "$rel" -L '^tavo_codec_tests$'
# The echo canceller, its FFT and the speex filter have SSE2 and plain
# tables.
for level in sse2 portable; do
  echo "--- TAVO_APM_SIMD=$level"
  TAVO_APM_SIMD=$level run_tests "$rel" -L '^tavo_apm_tests$'
done
# No switch: the compiler's own vectorisation at the machine's level.
run_tests "$rel" -L '^tavo_(base|marlo|rqse_neteq|pose)_tests$'
phase "TSan build, the rest"
await "$tsan_log"

# Left out of the TSan run (the first build runs them all): the crash
# manager's end-to-end tests, whose children fault on purpose and write
# the report from the signal handler, which TSan refuses; suites with one
# thread of our own, where there is nothing to race (SilkResamplerTest, one
# thread of arithmetic that takes a fifth of this build's test time, and
# the receive stack's single-threaded replays and parsers); the peer tests,
# whose other threads are the peer's (GStreamer, FFmpeg) and synchronise in
# code TSan cannot see; real-time runs the sanitizer slows past their
# measured limits (the two-process screen share); and the render plugin's
# table of fifteen pictures drawn on the CPU and through GL, whose threads
# are the plugin's queue that its other tests here already cross.
tsan_out='CrashManagerEndToEndTest|SilkResamplerTest|CameraPipelineTest'
tsan_out+='|[A-Za-z0-9_/]*PeerTest|ScreenTwoProcesses|ZephTwoProcessesTest'
tsan_out+='|RtpPacketHistoryTest|RsFecOracleTest'
tsan_out+='|RqseSpsVuiRewriterTest|TimestampExtrapolatorTest'
tsan_out+='|Cases/PlainPictureTest'
tsan_out+='|VideoReceiveReplayTest|FfmpegRtpReplayTest'
# The outputs' pushes to nginx with their recordings and their name
# lookups in private namespaces (the outputs' other suites here cross the
# same threads in a fraction of the time), and their single-threaded log
# and FLV suites.
tsan_out+='|RtmpPusherTest|NuboPushTimelineTest|RtmpConnectNetns(Inside)?'
tsan_out+='|RtmpLogTest|FlvTagTest'
# Counts packets that reach the jitter buffer after their turn as lost,
# which the sanitizer's slowness turns into more loss than the link's.
tsan_out+='|CallAudioThreadsTest'
phase "TSan tests"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan.supp}"
labels="$(IFS='|'; echo "${tsan_areas[*]}")"
run_tests "$tsan" -L "^tavo_(${labels})_tests\$" -E "^(${tsan_out})\."
# CameraPipelineTest (plugins) counts the frames a real-time camera
# delivers in 5 s, which a neighbouring test slowed by the sanitizer would
# skew: it runs alone, after the others.
if [[ " ${tsan_areas[*]} " == *" plugins "* ]]; then
  run_tests "$tsan" -R '^CameraPipelineTest\.' -j 1
fi
