#include "marlo/engine/biz_stat_helper.h"

#include <utility>

#include "base/rtc_base/time_utils.h"
#include "marlo/engine/logger.h"

namespace marlo {

void BizStatHelper::stat(const std::string& event,
                         const std::string& args,
                         bool) {
  MARLO_LOG(4, "BizStatHelper::stat event: %s, argsStr: %s", event.c_str(),
            args.c_str());
}

const std::shared_ptr<RecordingBizStatSink>& RecordingBizStatSink::Shared() {
  static const auto* sink = new std::shared_ptr<RecordingBizStatSink>(
      std::make_shared<RecordingBizStatSink>());
  return *sink;
}

void RecordingBizStatSink::Stat(const std::string& event,
                                const std::string& args,
                                bool) {
  if (event.empty() || args.empty())
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back({event, args, rtc::TimeUTCMicros() / 1000});
  if (records_.size() > kMaxRecords)
    records_.pop_front();
}

std::vector<RecordingBizStatSink::Record> RecordingBizStatSink::Records()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {records_.begin(), records_.end()};
}

void RecordingBizStatSink::ClearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

SharedRef<BizStatHelper> BizStatHelperApple::Create(
    std::shared_ptr<BizStatSink> sink) {
  if (!sink)
    sink = RecordingBizStatSink::Shared();
  return SharedRef<BizStatHelper>(new BizStatHelperApple(std::move(sink)));
}

BizStatHelperApple::BizStatHelperApple(std::shared_ptr<BizStatSink> sink)
    : sink_(std::move(sink)) {}

void BizStatHelperApple::stat(const std::string& event,
                              const std::string& args,
                              bool debug) {
  if (sink_)
    sink_->Stat(event, args, debug);
}

}  // namespace marlo
