/*
 * Checks the capture code against real process state: signal actions, the terminate handler and
 * the new handler. The fixture plants recognisable host handlers and then creates a capture, so a
 * test can tell by address who owns each hook after an install, a failed install or an uninstall.
 * Injected sigaction failures and a log recorder cover the refusal paths. The claim test works on
 * the process-wide instance instead of the fixture's own capture, and the last test needs no
 * installed state at all.
 */
#include "crash/tavo_darwin_crash_capture.h"

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <new>

#include "crash/tavo_darwin_crash_file_descriptor.h"
#include "crash/tavo_mach_exception_capture.h"
#include "crash/tavo_new_error_capture.h"
#include "crash/tavo_nsexception_capture.h"
#include "crash/tavo_signal_interrupt_capture.h"
#include "crash/testing/crash_test_util.h"
#include "gtest/gtest.h"
#include "platform/crash_support/signal_action.h"
#include "platform/foundation/user_defaults.h"
#include "testing/temp_dir.h"

namespace avbase {
namespace crash {
namespace {

// Does nothing on purpose: the tests only compare its address.
void HostHandler(int) {}
// A terminate handler must not return, hence the abort.
void HostTerminate() {
  abort();
}
// Throwing ends the allocation attempt; a new handler that simply returned would make operator new
// try again.
void HostNewHandler() {
  throw std::bad_alloc();
}

// Installs and uninstalls the real process-wide capture. The host's own
// handlers are set first, so that every restore can be checked; the
// previous process state comes back at the end.
class CaptureInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetStandardUserDefaultsPath(dir_.path() + "/defaults");
    for (int i = 0; i < SignalInterruptCapture::kSignalCount; ++i) {
      struct sigaction host = {};
      host.sa_handler = &HostHandler;
      sigemptyset(&host.sa_mask);
      // The third argument keeps the process's earlier action, which TearDown puts back.
      ASSERT_EQ(
          0, sigaction(SignalInterruptCapture::kSignals[i], &host, &saved_[i]));
    }
    saved_terminate_ = std::set_terminate(&HostTerminate);
    saved_new_ = std::set_new_handler(&HostNewHandler);
    capture_ = DarwinCrashCapture::Create(
        std::make_shared<test::FakeProvider>(),
        std::make_shared<CrashFileDescriptor>(dir_.path()), nullptr);
  }
  // The capture has to go first. Uninstalling puts the host handlers back, so doing it after the
  // saved state was restored would leave the host handlers in the process for later tests.
  void TearDown() override {
    capture_->Uninstall();
    platform::ClearSignalActionFailuresForTesting();
    for (int i = 0; i < SignalInterruptCapture::kSignalCount; ++i)
      sigaction(SignalInterruptCapture::kSignals[i], &saved_[i], nullptr);
    std::set_terminate(saved_terminate_);
    std::set_new_handler(saved_new_);
    platform::SetStandardUserDefaultsPath("");
  }

  // Passing a null new action makes sigaction a pure query. SA_SIGINFO tells which of the two
  // handler members is in use, so the flag is tested before either is read.
  static void* HandlerOf(int signo) {
    struct sigaction current = {};
    sigaction(signo, nullptr, &current);
    return (current.sa_flags & SA_SIGINFO)
               ? reinterpret_cast<void*>(current.sa_sigaction)
               : reinterpret_cast<void*>(current.sa_handler);
  }

  void ExpectHostHandlers() {
    // The signal number is streamed into the failure text, since the loop would otherwise not show
    // which signal kept a wrong handler.
    for (int signo : SignalInterruptCapture::kSignals)
      EXPECT_EQ(reinterpret_cast<void*>(&HostHandler), HandlerOf(signo))
          << signo;
    EXPECT_EQ(&HostTerminate, std::get_terminate());
    EXPECT_EQ(&HostNewHandler, std::get_new_handler());
  }

  ::test::ScopedTempDir dir_;
  std::shared_ptr<DarwinCrashCapture> capture_;
  struct sigaction saved_[SignalInterruptCapture::kSignalCount];
  std::terminate_handler saved_terminate_ = nullptr;
  std::new_handler saved_new_ = nullptr;
};

TEST_F(CaptureInstallTest, InstallTwiceThenUninstallRestoresAll) {
  ASSERT_TRUE(capture_->Install());
  for (int signo : SignalInterruptCapture::kSignals) {
    struct sigaction ours = {};
    sigaction(signo, nullptr, &ours);
    EXPECT_EQ(reinterpret_cast<void*>(&DarwinCrashHandler::singal),
              HandlerOf(signo));
    // Masking first leaves room for other flags; only these two are required to be set.
    EXPECT_EQ(SA_SIGINFO | SA_ONSTACK,
              ours.sa_flags & (SA_SIGINFO | SA_ONSTACK));
  }
  EXPECT_EQ(&NSExceptionCapture::OnTerminate, std::get_terminate());
  EXPECT_EQ(&NewErrorCapture::OnNewFailure, std::get_new_handler());

  // A second install changes nothing, not even what uninstall restores.
  EXPECT_TRUE(capture_->Install());
  EXPECT_EQ(&NSExceptionCapture::OnTerminate, std::get_terminate());

  // This is where a faulty second install would show: had it saved the handlers current at that
  // moment, uninstalling would bring back the capture's own hooks and not the host's.
  capture_->Uninstall();
  EXPECT_FALSE(capture_->IsInstalled());
  ExpectHostHandlers();
}

// With sigaction refused for every captured signal, the whole install reports failure. The
// terminate and new handlers must then be back with the host too, although nothing refused those.
TEST_F(CaptureInstallTest, FailingCaptureRollsBackTheOthers) {
  test::CrashLogRecorder log;
  for (int signo : SignalInterruptCapture::kSignals)
    platform::SetSignalActionFailureForTesting(signo, EINVAL);
  EXPECT_FALSE(capture_->Install());
  EXPECT_FALSE(capture_->IsInstalled());
  ExpectHostHandlers();
  EXPECT_EQ(1, log.Count("Create capture for 0 error!! install signal "
                         "capture error for "));
}

// One refused signal does not fail the install: SIGPIPE stays with the host while SIGSEGV is
// captured, and a single log entry names the signal.
TEST_F(CaptureInstallTest, OneRefusedSignalKeepsItsHandler) {
  test::CrashLogRecorder log;
  platform::SetSignalActionFailureForTesting(SIGPIPE, EINVAL);
  ASSERT_TRUE(capture_->Install());
  EXPECT_EQ(reinterpret_cast<void*>(&HostHandler), HandlerOf(SIGPIPE));
  EXPECT_EQ(reinterpret_cast<void*>(&DarwinCrashHandler::singal),
            HandlerOf(SIGSEGV));
  EXPECT_EQ(1, log.Count("DarwinCrashHandler::install signal " +
                         std::to_string(SIGPIPE) + " error"));
  // The injected refusal is lifted before uninstalling, so that the restore runs under normal
  // conditions.
  platform::ClearSignalActionFailuresForTesting();
  capture_->Uninstall();
  ExpectHostHandlers();
}

TEST_F(CaptureInstallTest, RegistryReusesLiveCaptures) {
  test::CrashLogRecorder log;
  std::string error;
  auto first = CreateSubCapture(kCrashTypeNewHandler, &error);
  ASSERT_TRUE(first);
  // The second request yields the same object, and the log count of 1 below shows that nothing was
  // created for it.
  EXPECT_EQ(first, CreateSubCapture(kCrashTypeNewHandler, &error));
  EXPECT_EQ(1, log.Count("Create capture for crash type:1 from crash"));
  // Dropping this one reference must be enough to uninstall, so the test passes only if the
  // registry does not keep the capture alive itself.
  first.reset();  // uninstalls
  EXPECT_EQ(&HostNewHandler, std::get_new_handler());
  // A type without a capture gives null and a log entry.
  EXPECT_EQ(nullptr, CreateSubCapture(static_cast<CrashType>(7), &error));
  EXPECT_EQ(1, log.Count("Can not found capture for crash type: 7"));
}

TEST_F(CaptureInstallTest, ClaimIsTakenOnceAndArmsTheWatchdog) {
  DarwinCrashCapture& capture = DarwinCrashCapture::Instance();
  // A host SIGALRM handler is planted here so that claiming and releasing can be seen to replace
  // it and bring it back.
  struct sigaction host_alarm = {};
  host_alarm.sa_handler = &HostHandler;
  struct sigaction saved_alarm;
  sigaction(SIGALRM, &host_alarm, &saved_alarm);

  ASSERT_TRUE(capture.TryClaimCrash());
  EXPECT_FALSE(capture.TryClaimCrash());
  EXPECT_NE(0, capture.ClaimantThread());
  EXPECT_EQ(reinterpret_cast<void*>(SIG_DFL), HandlerOf(SIGALRM));
  // alarm returns the seconds left on the pending alarm, which is how the armed watchdog is
  // observed. One second of slack covers time passed since the claim. The call also arms a new
  // alarm, which the release below must cancel.
  const unsigned left = alarm(DarwinCrashCapture::kWatchdogSeconds);
  EXPECT_GE(left, DarwinCrashCapture::kWatchdogSeconds - 1);

  capture.ReleaseCrashClaim();
  // Zero means that no alarm was pending any more.
  EXPECT_EQ(0u, alarm(0));
  EXPECT_EQ(reinterpret_cast<void*>(&HostHandler), HandlerOf(SIGALRM));
  EXPECT_TRUE(capture.TryClaimCrash());
  capture.ReleaseCrashClaim();
  sigaction(SIGALRM, &saved_alarm, nullptr);
}

// Both memory faults share type 1, while SIGABRT, SIGPIPE and SIGSYS, which have no type of their
// own, fall to 10.
TEST(MachExceptionCaptureTest, KernelFaultsStandForExceptionTypes) {
  const struct {
    int signo;
    int32_t type;
  } kCases[] = {{SIGSEGV, 1}, {SIGBUS, 1},   {SIGILL, 2},   {SIGFPE, 3},
                {SIGTRAP, 6}, {SIGABRT, 10}, {SIGPIPE, 10}, {SIGSYS, 10}};
  for (const auto& c : kCases)
    EXPECT_EQ(c.type, MachExceptionCapture::ExceptionTypeForSignal(c.signo));
}

}  // namespace
}  // namespace crash
}  // namespace avbase
