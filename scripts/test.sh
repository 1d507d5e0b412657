#!/usr/bin/env bash
# Installs what is missing, checks the format of the changed files, then
# tests three builds:
#  1. Debug with AddressSanitizer and UndefinedBehaviorSanitizer: everything
#     is built and every test runs.
#  2. The build users run (scripts/run.sh's RelWithDebInfo, no sanitizers):
#     the end-to-end push check with its full limits and the crash tests.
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
# Changed C/C++ files must be formatted (it prints the command that fixes
# them); skipped outside a git checkout.
bash tools/check_format.sh

# Includes that climb the layer order fail before anything is built.
python3 tools/check_layers.py

jobs="${TAVO_JOBS:-$(nproc)}"
# The test executables build on a precompiled header: a compiler cache, if
# one is installed, reuses what is built on it only when told to.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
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

# 1. Every test under ASan and UBSan. Built with clang, which compiles
# this tree unoptimised in little more than half gcc's time; the release
# build below keeps gcc, the compiler scripts/run.sh builds with, so both
# compile every library.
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
phase "ASan tests"
run_tests "$build"

# 2. The build scripts/run.sh makes. Here the end-to-end push check holds
# 20 fps within 5% and A/V under 100 ms (tools/CMakeLists.txt), and the
# crash children meet the optimiser (one of them an application of
# libtavo.so, which costs this build little more than its link).
# Line tables (-g1) in place of full debug information: the crash tests
# look up no more than function names, and the optimised compile takes
# about a fifth less time without tracking where variables live.
phase "release build"
rel="${TAVO_REL_BUILD_DIR:-build/ci-rel}"
cmake -S . -B "$rel" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DTAVO_TESTS=ON
cmake --build "$rel" -j "$jobs" \
  --target tavo-push tavo_crash_tests tavo_crash_manager_tests \
  tavo_crash_api_tests
phase "release tests"
run_tests "$rel" -L '^tavo_crash(_manager|_api)?_tests$'
# The push check measures a real-time frame rate: on a two-core virtual
# machine a stall of the host can cost it a second of frames now and then;
# like every test it gets one more try at the same limits.
run_tests "$rel" -R '^TavoPushEndToEnd$'

# 3. Data races in the areas whose threads share state. CI's budget holds
# base, core, netsdk and render (the compositor, under Mesa); the plugins,
# the engine and the API are added by scripts/soak.sh through
# TAVO_TSAN_AREAS, as they need the whole tree built a third time. Two sets
# stay out (the first build runs both): the crash manager's end-to-end
# tests, whose children fault on purpose and write the report from the
# signal handler, which TSan refuses; and SilkResamplerTest, one thread of
# arithmetic that takes a fifth of this build's test time.
# Built with clang like the first build: optimised, it compiles these
# targets in about nine tenths of gcc's time.
phase "TSan build"
tsan="${TAVO_TSAN_BUILD_DIR:-build/ci-tsan}"
read -r -a tsan_areas <<<"${TAVO_TSAN_AREAS:-base core netsdk render}"
cmake -S . -B "$tsan" -G Ninja \
  -DCMAKE_C_COMPILER="${TAVO_SAN_CC:-clang}" \
  -DCMAKE_CXX_COMPILER="${TAVO_SAN_CXX:-clang++}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DTAVO_SANITIZE=thread \
  -DTAVO_TESTS=ON
cmake --build "$tsan" -j "$jobs" --target \
  $(printf 'tavo_%s_tests ' "${tsan_areas[@]}")
phase "TSan tests"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan.supp}"
labels="$(IFS='|'; echo "${tsan_areas[*]}")"
run_tests "$tsan" \
  -L "^tavo_(${labels})_tests\$" \
  -E '^(CrashManagerEndToEndTest|SilkResamplerTest|CameraPipelineTest)\.'
# CameraPipelineTest (plugins) counts the frames a real-time camera
# delivers in 5 s, which a neighbouring test slowed by the sanitizer would
# skew: it runs alone, after the others.
if [[ " ${tsan_areas[*]} " == *" plugins "* ]]; then
  run_tests "$tsan" -R '^CameraPipelineTest\.' -j 1
fi
