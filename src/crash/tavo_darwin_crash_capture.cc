/*
 * Keeps the process-wide crash state and leads it from setup to report. Init stores the provider,
 * descriptor and callback; Install gathers host facts, reserves memory and then creates the
 * sub-captures, which stay alive through the map here. At a crash, a handler takes the claim with
 * TryClaimCrash and passes its backtrace to HandleCrash, which bundles the stored state for the
 * report writer. HandleCrash does not check the claim itself, so it has to be taken first.
 */
#include "crash/tavo_darwin_crash_capture.h"

#include <signal.h>
#include <unistd.h>

#include "crash/crash_arena.h"
#include "crash/tavo_crash_log.h"
#include "crash/tavo_crash_report_writer.h"
#include "crash/tavo_darwin_crash_file_descriptor.h"
#include "crash/tavo_darwin_crash_info.h"
#include "platform/crash_support/alt_signal_stack.h"
#include "platform/crash_support/fault_safe_read.h"
#include "platform/crash_support/signal_action.h"
#include "platform/crash_support/stack_unwind.h"
#include "platform/crash_support/task_threads.h"

namespace avbase {
namespace crash {
namespace {

// Enough for the report of a process with hundreds of threads (each thread
// at most 128 frames); pages are committed only when a crash touches them.
constexpr size_t kArenaBytes = 32 * 1024 * 1024;

// Written by TryClaimCrash and put back by FinishCrashHandling; it has meaning only while
// watchdog_armed_ is true.
struct sigaction g_previous_alarm_action;

int UnwindForSampler(const void* ucontext,
                     uintptr_t* out,
                     int max,
                     int* error) {
  return DarwinCrashInfo::UnwindSignalContext(ucontext, out, max, error);
}

}  // namespace

CrashCapture::~CrashCapture() = default;

void CrashCapture::Init(std::shared_ptr<CrashDumpInfoProvider> provider,
                        std::shared_ptr<CrashFileDescriptor> descriptor,
                        CrashCallback callback) {
  if (inited_)
    return;
  provider_ = std::move(provider);
  descriptor_ = std::move(descriptor);
  callback_ = std::move(callback);
  inited_ = true;
}

bool CrashCapture::Install() {
  if (!inited_)
    return false;
  return InstallCaptures();
}

void CrashCapture::Uninstall() {
  if (!inited_)
    return;
  UninstallCaptures();
}

DarwinCrashCapture::DarwinCrashCapture() = default;

// The holder's deleter does nothing, so it merely lends out Instance(). A second call returns the
// same object and drops its arguments, since Init keeps the first three.
std::shared_ptr<DarwinCrashCapture> DarwinCrashCapture::Create(
    std::shared_ptr<CrashDumpInfoProvider> provider,
    std::shared_ptr<CrashFileDescriptor> descriptor,
    CrashCallback callback) {
  // Held until process exit and never destroyed: handlers on other threads
  // may still run while static objects are torn down.
  static auto* const holder =
      new std::shared_ptr<DarwinCrashCapture>(&Instance(), [](auto*) {});
  (*holder)->Init(std::move(provider), std::move(descriptor),
                  std::move(callback));
  return *holder;
}

DarwinCrashCapture& DarwinCrashCapture::Instance() {
  static DarwinCrashCapture* const instance = new DarwinCrashCapture();
  return *instance;
}

void DarwinCrashCapture::PrepareCrashTime() {
  // What a handler must not do itself: read files, allocate, load the
  // unwinder, open descriptors.
  facts_ = CollectCrashHostFacts();
  // The arena survives an uninstall, so a later install reuses it instead of reserving another 32
  // MiB.
  if (!arena_) {
    arena_ = new CrashArena(kArenaBytes);
    if (!arena_->ok())
      CrashLog(4, "no memory reserved for crash reports");
  }
  platform::PrepareFaultSafeRead();
  platform::PrepareTaskThreadList();
  platform::PrepareStackUnwind();
  platform::EnsureAltSignalStack();
  if (!platform::InstallThreadSampler(&UnwindForSampler))
    CrashLog(4, "thread sampling unavailable; other threads show no frames");
}

bool DarwinCrashCapture::InstallCaptures() {
  if (installed_.load())
    return true;
  // Must come before the first sub-capture: from then on a crash can arrive and read the facts and
  // the arena.
  PrepareCrashTime();
  static const CrashType kOrder[] = {kCrashTypeMachException,
                                     kCrashTypeUncaughtException,
                                     kCrashTypeSignal, kCrashTypeNewHandler};
  for (CrashType type : kOrder) {
    std::string error;
    std::shared_ptr<DarwinCrashSubCapture> capture =
        CreateSubCapture(type, &error);
    if (!capture) {
      CrashLog(4, "Create capture for %d error!! %s", static_cast<int>(type),
               error.c_str());
      // Install is all or nothing. If the signal capture fails, for example, the two made before
      // it are released here, and their destructors uninstall them.
      captures_.clear();
      platform::UninstallThreadSampler();
      return false;
    }
    captures_[type] = std::move(capture);
  }
  installed_.store(true);
  return true;
}

void DarwinCrashCapture::UninstallCaptures() {
  // The exchange lets just one of several callers do the teardown.
  if (!installed_.exchange(false))
    return;
  captures_.clear();
  platform::UninstallThreadSampler();
}

bool DarwinCrashCapture::TryClaimCrash() {
  bool expected = false;
  // Of threads crashing together one wins the exchange; the others return without touching the
  // claim or the watchdog.
  if (!crashHappened_.compare_exchange_strong(expected, true))
    return false;
  claimant_.store(platform::CurrentKernelThreadId());
  // A handler stuck on a lock the crash left held (the loader's, the time
  // zone's) must not hang the process forever.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  if (platform::SignalAction(SIGALRM, &dfl, &g_previous_alarm_action) == 0) {
    // Were SIGALRM blocked in every thread, the alarm would stay pending and end nothing;
    // unblocking it here makes sure one thread can receive it.
    sigset_t alarm_set;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm_set, nullptr);
    // A process has a single alarm, so this replaces the host's. The return value is the seconds
    // it had left, or 0 if there was none.
    previous_alarm_ = alarm(watchdog_seconds_);
    watchdog_armed_.store(true);
  }
  return true;
}

void DarwinCrashCapture::FinishCrashHandling() {
  // Makes a second call harmless, as when ReleaseCrashClaim follows a finished run.
  if (!watchdog_armed_.exchange(false))
    return;
  // With 0 saved this just cancels the watchdog; with 7 saved the host's alarm starts again at 7
  // seconds, however long handling took. It precedes restoring the action so that the watchdog's
  // alarm cannot go off in the host's handler.
  alarm(previous_alarm_);
  platform::SignalAction(SIGALRM, &g_previous_alarm_action, nullptr);
}

// The claim is freed last. Freed earlier, a new claimant could have its thread id or its watchdog
// wiped by the rest of this release.
void DarwinCrashCapture::ReleaseCrashClaim() {
  FinishCrashHandling();
  claimant_.store(0);
  crashHappened_.store(false);
}

bool HandleCrash(CrashType type,
                 const CrashLines& backtrace,
                 std::string_view extra_text) {
  DarwinCrashCapture& capture = DarwinCrashCapture::Instance();
  if (!capture.inited() || !capture.provider() || !capture.descriptor() ||
      !capture.arena()) {
    return false;
  }
  CrashReportSources sources;
  // The sources borrow plain pointers, which stay valid because the capture is never destroyed and
  // itself holds the provider.
  sources.facts = &capture.facts();
  sources.provider = capture.provider().get();
  sources.exceptionType = capture.exceptionType();
  sources.crashSignal = capture.crashSignal();
  sources.crashCode = capture.crashCode();
  sources.memory = capture.arena();
  return HandleCrashWith(sources, capture.descriptor(), &capture.callback(),
                         type, backtrace, extra_text);
}

}  // namespace crash
}  // namespace avbase
