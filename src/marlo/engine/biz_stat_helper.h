// Usage statistics of the effects engine. The helper turns each observation
// into an event id and a flat argument text and hands it to `stat`; the
// platform helper passes events on to a sink.
//
// Until an uploader exists, the sink of every engine is the process-wide
// RecordingBizStatSink: it keeps the most recent events (event, arguments,
// time in milliseconds) in memory and sends nothing anywhere.
#ifndef MARLO_ENGINE_BIZ_STAT_HELPER_H_
#define MARLO_ENGINE_BIZ_STAT_HELPER_H_

#include <stdint.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "marlo/engine/ref.h"

namespace marlo {

class BizStatHelper : public Ref {
 public:
  // The base only logs the event at level 4.
  virtual void stat(const std::string& event,
                    const std::string& args,
                    bool debug);
};

// Where the platform helper hands its events. Any thread.
class BizStatSink {
 public:
  virtual ~BizStatSink() = default;
  virtual void Stat(const std::string& event,
                    const std::string& args,
                    bool debug) = 0;
};

class RecordingBizStatSink : public BizStatSink {
 public:
  struct Record {
    std::string event;
    std::string args;
    int64_t stm_ms = 0;
  };
  // Older records are dropped beyond this many.
  static constexpr size_t kMaxRecords = 256;

  static const std::shared_ptr<RecordingBizStatSink>& Shared();

  // Ignores an empty event or argument text.
  void Stat(const std::string& event,
            const std::string& args,
            bool debug) override;
  std::vector<Record> Records() const;
  void ClearRecords();

 private:
  mutable std::mutex mutex_;
  std::deque<Record> records_;
};

class BizStatHelperApple : public BizStatHelper {
 public:
  // Count 1, no context yet; the shared recording sink when none is given.
  static SharedRef<BizStatHelper> Create(
      std::shared_ptr<BizStatSink> sink = nullptr);

  explicit BizStatHelperApple(std::shared_ptr<BizStatSink> sink);
  void stat(const std::string& event,
            const std::string& args,
            bool debug) override;

 private:
  std::shared_ptr<BizStatSink> sink_;
};

}  // namespace marlo

#endif  // MARLO_ENGINE_BIZ_STAT_HELPER_H_
