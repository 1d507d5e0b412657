#include "crash/tavo_signal_interrupt_capture.h"

#include <errno.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "crash/crash_arena.h"
#include "crash/tavo_crash_log.h"
#include "crash/tavo_crash_report_writer.h"
#include "crash/tavo_darwin_crash_info.h"
#include "crash/tavo_mach_exception_capture.h"
#include "platform/crash_support/signal_action.h"
#include "platform/crash_support/task_threads.h"

namespace avbase {
namespace crash {
namespace {

constexpr int kCount = SignalInterruptCapture::kSignalCount;

// The actions in place before ours, per signal, and whether ours replaced
// them (only those are restored).
struct sigaction g_saved[kCount];
bool g_replaced[kCount];

int SlotOf(int signo) {
  for (int i = 0; i < kCount; ++i) {
    if (SignalInterruptCapture::kSignals[i] == signo)
      return i;
  }
  return -1;
}

bool IsIgnore(const struct sigaction& action) {
  return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

bool IsDefault(const struct sigaction& action) {
  return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL;
}

// A kernel-raised fault of these kinds happens again when the handler
// returns, now under the default action; everything else must be raised
// again to end the process as it would have ended without us.
bool Recurs(int signo, const siginfo_t* info) {
  return info && info->si_code > 0 &&
         (signo == SIGSEGV || signo == SIGBUS || signo == SIGILL ||
          signo == SIGFPE);
}

void RaiseOnSelf(int signo) {
  syscall(SYS_tgkill, getpid(), platform::CurrentKernelThreadId(), signo);
}

// Ends the process by `signo` under its default action.
void DieBySignal(int signo) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  platform::SignalAction(signo, &dfl, nullptr);
  RaiseOnSelf(signo);
  // Blocked while this handler runs: delivered when it returns.
}

// After a handler run that held the claim: the previous handler runs too,
// then every signal goes back to its default action (an ignored one stays
// ignored, so that the host's choice survives).
void AfterHandler(int signo, siginfo_t* info, void* ucontext) {
  const int slot = SlotOf(signo);
  if (slot >= 0 && g_replaced[slot]) {
    const struct sigaction previous = g_saved[slot];
    if (previous.sa_flags & SA_SIGINFO) {
      if (previous.sa_sigaction)
        previous.sa_sigaction(signo, info, ucontext);
    } else if (!IsIgnore(previous) && !IsDefault(previous)) {
      previous.sa_handler(signo);
    }
  }
  for (int i = 0; i < kCount; ++i) {
    if (!g_replaced[i])
      continue;
    struct sigaction reset = g_saved[i];
    if (!IsIgnore(reset)) {
      reset.sa_flags &= ~SA_SIGINFO;
      reset.sa_handler = SIG_DFL;
    }
    platform::SignalAction(SignalInterruptCapture::kSignals[i], &reset,
                           nullptr);
    g_replaced[i] = false;
    g_saved[i] = {};
  }
}

}  // namespace

const int SignalInterruptCapture::kSignals[kSignalCount] = {
    SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGPIPE, SIGSEGV, SIGSYS, SIGTRAP};

SignalInterruptCapture::~SignalInterruptCapture() {
  if (installed_)
    Uninstall();
}

bool SignalInterruptCapture::Install(std::string* error) {
  return DarwinCrashHandler::install(error);
}

void SignalInterruptCapture::Uninstall() {
  DarwinCrashHandler::uninstall();
  installed_ = false;
}

bool DarwinCrashHandler::install(std::string* error) {
  for (int i = 0; i < kCount; ++i) {
    g_saved[i] = {};
    g_replaced[i] = false;
  }
  std::string failed;
  int installed = 0;
  for (int i = 0; i < kCount; ++i) {
    const int signo = SignalInterruptCapture::kSignals[i];
    struct sigaction action = {};
    action.sa_sigaction = &DarwinCrashHandler::singal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, signo);
    struct sigaction previous = {};
    if (platform::SignalAction(signo, &action, &previous) != 0) {
      CrashLog(4, "DarwinCrashHandler::install signal %d error", signo);
      if (!failed.empty())
        failed += ", ";
      failed += std::to_string(signo);
      continue;
    }
    g_saved[i] = previous;
    g_replaced[i] = true;
    ++installed;
  }
  if (!failed.empty() && error)
    *error = "install signal capture error for " + failed;
  return installed > 0;
}

void DarwinCrashHandler::uninstall() {
  for (int i = 0; i < kCount; ++i) {
    if (g_replaced[i]) {
      platform::SignalAction(SignalInterruptCapture::kSignals[i], &g_saved[i],
                             nullptr);
    }
    g_replaced[i] = false;
    g_saved[i] = {};
  }
}

void DarwinCrashHandler::singal(int signo, siginfo_t* info, void* ucontext) {
  const int saved_errno = errno;
  const int slot = SlotOf(signo);
  // A signal the host ignored stays ignored unless it is a real fault: a
  // closed pipe is not a crash.
  if (slot >= 0 && g_replaced[slot] && IsIgnore(g_saved[slot]) &&
      (!info || info->si_code <= 0)) {
    errno = saved_errno;
    return;
  }
  DarwinCrashCapture& capture = DarwinCrashCapture::Instance();
  const pid_t self = platform::CurrentKernelThreadId();
  bool logged = false;
  while (!capture.TryClaimCrash()) {
    if (capture.ClaimantThread() == self) {
      // A crash inside the handling of a crash on this very thread: waiting
      // would never end, handling again would recurse.
      CrashLog(4, "TavoSignalHandler::already had crash happend, signal: %d",
               signo);
      DieBySignal(signo);
      errno = saved_errno;
      return;
    }
    if (!logged) {
      CrashLog(4, "TavoSignalHandler::already had crash happend, signal: %d",
               signo);
      logged = true;
    }
    // Another thread reports; returning would fault again at once. Wait
    // until it ends the process, or gives the claim back when its crash
    // was not reported.
    while (capture.CrashClaimed()) {
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }

  CrashLog(
      2,
      "DarwinCrashHandler::singal happend, signal = %d; si_signo: %d, "
      "si_addr: %lld, si_code: %lld",
      signo, info ? info->si_signo : signo,
      info ? static_cast<long long>(reinterpret_cast<intptr_t>(info->si_addr))
           : 0LL,
      info ? static_cast<long long>(info->si_code) : 0LL);
  if (info && info->si_code > 0 &&
      MachExceptionCapture::RecordsExceptionTypes()) {
    capture.setExceptionType(
        MachExceptionCapture::ExceptionTypeForSignal(signo));
  }

  bool written = false;
  if (CrashArena* arena = capture.arena()) {
    arena->Reset();
    CrashLines backtrace(arena);
    try {
      backtrace = DarwinCrashInfo::CaptureSignalBacktrace(ucontext, 1, arena);
    } catch (const std::bad_alloc&) {
    }
    if (backtrace.empty()) {
      CrashLog(4,
               "DarwinCrashHandler::singal happend, but got backtrace "
               "error");
    } else {
      capture.setCrashSignal(info ? info->si_signo : signo);
      capture.setCrashCode(info ? static_cast<int64_t>(info->si_code) : 0);
      written = HandleCrash(kCrashTypeSignal, backtrace, "");
    }
  }
  AfterHandler(signo, info, ucontext);
  if (written)
    capture.FinishCrashHandling();
  else
    capture.ReleaseCrashClaim();
  if (!Recurs(signo, info))
    RaiseOnSelf(signo);
  errno = saved_errno;
}

}  // namespace crash
}  // namespace avbase
