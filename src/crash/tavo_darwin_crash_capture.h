// The catching side of crash capture: one process-wide DarwinCrashCapture
// installs four sub-captures (the exception-type stand-in, the terminate
// handler for uncaught exceptions, the signal handlers and the new-handler)
// and holds the one crash claim of the process. A handler that takes the
// claim hands a backtrace to HandleCrash, which writes the report.
#ifndef CRASH_TAVO_DARWIN_CRASH_CAPTURE_H_
#define CRASH_TAVO_DARWIN_CRASH_CAPTURE_H_

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "crash/tavo_crash_darwin_utils.h"
#include "crash/tavo_crash_types.h"

namespace avbase {
namespace crash {

class CrashArena;
class CrashFileDescriptor;

class CrashCapture {
 public:
  virtual ~CrashCapture();

  // False without Init; otherwise InstallCaptures.
  virtual bool Install();
  // Nothing without Init; otherwise UninstallCaptures.
  virtual void Uninstall();

  // Stores the three on the first call; later calls change nothing.
  void Init(std::shared_ptr<CrashDumpInfoProvider> provider,
            std::shared_ptr<CrashFileDescriptor> descriptor,
            CrashCallback callback);
  bool inited() const { return inited_; }

  const std::shared_ptr<CrashDumpInfoProvider>& provider() const {
    return provider_;
  }
  const std::shared_ptr<CrashFileDescriptor>& descriptor() const {
    return descriptor_;
  }
  // Called by reference: a copy could allocate inside a crash handler.
  const CrashCallback& callback() const { return callback_; }

 protected:
  virtual bool InstallCaptures() = 0;
  virtual void UninstallCaptures() = 0;

 private:
  bool inited_ = false;
  std::shared_ptr<CrashDumpInfoProvider> provider_;
  std::shared_ptr<CrashFileDescriptor> descriptor_;
  CrashCallback callback_;
};

// Base of the four captures.
class DarwinCrashSubCapture {
 public:
  // Each capture's own destructor uninstalls it when installed.
  virtual ~DarwinCrashSubCapture() = default;
  virtual CrashType Type() const = 0;
  virtual bool Install(std::string* error) = 0;

  bool installed() const { return installed_; }
  void set_installed(bool installed) { installed_ = installed; }

 protected:
  bool installed_ = false;
};

// The capture of `type`: a live one from the registry, else a new one
// installed now (null, with `*error` set, when its install fails).
std::shared_ptr<DarwinCrashSubCapture> CreateSubCapture(CrashType type,
                                                        std::string* error);

class DarwinCrashCapture : public CrashCapture {
 public:
  // The process-wide capture, Init-ed with the three.
  static std::shared_ptr<DarwinCrashCapture> Create(
      std::shared_ptr<CrashDumpInfoProvider> provider,
      std::shared_ptr<CrashFileDescriptor> descriptor,
      CrashCallback callback);
  // The process-wide capture (created on first use, never destroyed).
  static DarwinCrashCapture& Instance();

  bool IsInstalled() const { return installed_.load(); }

  // The one crash of the process: true for the caller that changed the
  // claim from free to taken. Taking it arms a watchdog (SIGALRM at its
  // default action, 10 s) that ends the process should handling stall.
  bool TryClaimCrash();
  void ReleaseCrashClaim();
  bool CrashClaimed() const { return crashHappened_.load(); }
  // The kernel thread id of the claim holder; 0 when free.
  pid_t ClaimantThread() const { return claimant_.load(); }
  // Ends a handler run: disarms the watchdog (the claim stays as it is).
  void FinishCrashHandling();

  int32_t exceptionType() const { return exceptionType_.load(); }
  int64_t crashSignal() const { return crashSignal_.load(); }
  int64_t crashCode() const { return crashCode_.load(); }
  void setExceptionType(int32_t type) { exceptionType_.store(type); }
  void setCrashSignal(int64_t signal) { crashSignal_.store(signal); }
  void setCrashCode(int64_t code) { crashCode_.store(code); }

  // Gathered at install, read by handlers.
  const CrashHostFacts& facts() const { return facts_; }
  // Memory for composing a report, reserved at install; emptied for each
  // handler run.
  CrashArena* arena() const { return arena_; }

  // Seconds the watchdog gives a handler run.
  static constexpr unsigned kWatchdogSeconds = 10;
  // Lets a crashing test child prove the watchdog without waiting 10 s.
  void SetWatchdogSecondsForTesting(unsigned seconds) {
    watchdog_seconds_ = seconds;
  }

 protected:
  bool InstallCaptures() override;
  void UninstallCaptures() override;

 private:
  DarwinCrashCapture();
  void PrepareCrashTime();

  std::atomic<bool> installed_{false};
  std::atomic<bool> crashHappened_{false};
  std::atomic<pid_t> claimant_{0};
  std::map<CrashType, std::shared_ptr<DarwinCrashSubCapture>> captures_;
  std::atomic<int32_t> exceptionType_{10};  // EXC_CRASH
  std::atomic<int64_t> crashSignal_{6};     // SIGABRT
  std::atomic<int64_t> crashCode_{0};
  CrashHostFacts facts_;
  CrashArena* arena_ = nullptr;
  // The watchdog's saved state while armed.
  std::atomic<bool> watchdog_armed_{false};
  unsigned previous_alarm_ = 0;
  unsigned watchdog_seconds_ = kWatchdogSeconds;
};

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_TAVO_DARWIN_CRASH_CAPTURE_H_
