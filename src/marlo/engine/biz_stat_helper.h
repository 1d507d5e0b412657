// Usage statistics of the effects engine. The helper turns each observation
// into an event id and a flat argument text and hands it to `stat`; the
// platform helper passes events on to a sink.
//
// An engine's helper hands its events to the process's default sink, read
// at each event: the statistics uploader once the application has set a
// statistics host, else the RecordingBizStatSink, which keeps the most
// recent events (event, arguments, time in milliseconds) in memory and
// sends nothing anywhere.
#ifndef MARLO_ENGINE_BIZ_STAT_HELPER_H_
#define MARLO_ENGINE_BIZ_STAT_HELPER_H_

#include <stdint.h>

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "marlo/engine/ref.h"

namespace marlo {

// The business source appended to every event; empty.
const std::string& GetBizSource();
// Name of an algorithm kind in the per-minute report.
const char* AlgBizTypeName(int kind);

// Setting events are reported only when the value changed; the frame hook
// reports, once a minute for two minutes in ten, the frame rate, timings,
// render size and features in use, and every ten minutes the janky frames.
// Everything runs on the engine's GL thread except the algorithm hooks,
// which may run on algorithm workers: the per-minute state is locked.
class BizStatHelper : public Ref {
 public:
  using Args = std::map<std::string, std::string>;
  // Draws an integer from 1 to 10.
  using RandomDraw = std::function<int()>;
  static constexpr int kAlgKinds = 26;

  BizStatHelper();
  ~BizStatHelper() override;

  // The base only logs the event at level 4.
  virtual void stat(const std::string& event,
                    const std::string& args,
                    bool debug);
  // Joins the arguments in key order as key=value with "&", values
  // percent-encoded where they hold '%', '&' or '=', appends the business
  // source and hands the text on; nothing while disabled.
  void stat(const std::string& event, const Args& args);

  void SetEnabled(bool enabled) { enabled_ = enabled; }
  // Tests: the sampling draw of the per-minute report.
  void SetRandomDrawForTesting(RandomDraw draw) { draw_ = std::move(draw); }

  void OnEngineInit(int64_t start_us, bool success);
  void OnEngineDestroy();

  void OnBeautyTypeSwitch(int type, bool enabled);
  void OnBeautyParamChanged(int param, float value);
  void OnFaceShapeParamChanged(int type, float value);
  void OnBodyShapeParamChanged(int type, float value);
  void OnMakeupImageChanged(int type,
                            const std::vector<std::string>& paths,
                            int blend_type);
  void OnMakeupAlphaChanged(int type, bool male, float alpha);
  void OnLutPathChanged(const std::string& path);
  void OnStickerAdd(const std::string& path);

  // Once per rendered frame, right after it was drawn.
  void OnEngineRender(int64_t start_us, int32_t width, int32_t height);
  // Frames reported since the last per-minute report (tests).
  size_t RenderSampleCountForTesting() {
    std::lock_guard<std::mutex> lock(state_lock_);
    return render_durations_.size();
  }

  // Algorithm hooks; any thread.
  void MarkAlgUsed(int kind);
  void AddAlgDuration(int64_t start_us);
  void OnAlgBegin() {}
  void OnAlgCreate() {}
  void OnAlgCreated() {}

  // The current ten-minute window's counts.
  int32_t jank_count() const { return jank_count_; }
  int32_t big_jank_count() const { return big_jank_count_; }

 private:
  // Reports a setting when `value` differs from the last one under `key`.
  void ReportChange(const std::string& key,
                    const std::string& value,
                    const std::string& name,
                    const std::string& type,
                    const std::string& para);
  int Draw();
  // With state_lock_ held.
  void ResetMinuteLocked();

  bool enabled_ = true;
  int64_t init_time_us_ = 0;
  std::map<std::string, std::string> last_values_;
  std::map<std::string, bool> feature_states_;
  RandomDraw draw_;
  std::unique_ptr<std::minstd_rand> engine_random_;

  // Guards what the algorithm hooks touch.
  std::mutex state_lock_;
  std::vector<double> alg_durations_;
  std::array<bool, kAlgKinds> algorithms_used_{};

  std::vector<double> render_durations_;
  int64_t second_start_ = 0;
  int64_t minute_start_ = 0;
  int32_t frames_this_second_ = 0;
  int32_t frames_this_minute_ = 0;
  int64_t jank_start_ = 0;
  int64_t last_frame_time_ = 0;
  int64_t interval1_ = 0;
  int64_t interval2_ = 0;
  int64_t interval3_ = 0;
  // Frame intervals seen in the jank window, up to three.
  int intervals_known_ = 0;
  int32_t jank_count_ = 0;
  int32_t big_jank_count_ = 0;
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

// The sink of helpers made without one of their own; null puts the shared
// recording sink back. Any thread.
void SetDefaultBizStatSink(std::shared_ptr<BizStatSink> sink);
std::shared_ptr<BizStatSink> DefaultBizStatSink();

class BizStatHelperApple : public BizStatHelper {
 public:
  // Count 1, no context yet; without a sink of its own, each event goes to
  // the default sink of that moment.
  static SharedRef<BizStatHelper> Create(
      std::shared_ptr<BizStatSink> sink = nullptr);

  explicit BizStatHelperApple(std::shared_ptr<BizStatSink> sink);
  using BizStatHelper::stat;
  void stat(const std::string& event,
            const std::string& args,
            bool debug) override;

 private:
  std::shared_ptr<BizStatSink> sink_;
};

}  // namespace marlo

#endif  // MARLO_ENGINE_BIZ_STAT_HELPER_H_
