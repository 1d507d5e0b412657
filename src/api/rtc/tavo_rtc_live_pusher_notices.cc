// The interactive pusher's side of the proxy's notices: status writes,
// delegate calls and event reports, the music progress timer, the reconnect
// countdown and the report helpers.
#include <cstdio>

#include "api/pusher/tavo_live_push_config.h"
#include "api/pusher/tavo_live_push_error.h"
#include "api/pusher/tavo_live_push_stats_info.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_live_pusher_delegate.h"
#include "api/pusher/tavo_live_pusher_hardware_info.h"
#include "api/pusher/tavo_pusher_status_check.h"
#include "api/rtc/tavo_rtc_event_reporter.h"
#include "api/rtc/tavo_rtc_live_pusher.h"
#include "core/duv_log.h"
#include "platform/audio/audio_session.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/dispatch/dispatch_queue.h"

namespace tavo_rtc_pusher_notices {

constexpr char kNoticeTag[] = "TavoRTCLivePusher";
// Dispatch times count in nanoseconds, so 1000 times NSEC_PER_MSEC is one second.
constexpr int64_t kProgressIntervalNs = 1000 * platform::NSEC_PER_MSEC;
constexpr int64_t kCountdownTickNs = 1000 * platform::NSEC_PER_MSEC;

TavoLivePushError MakeError(int code, const std::string& message) {
  TavoLivePushError error;
  error.errorCode = code;
  error.errorDescription = message;
  return error;
}

// Covers the three Bluetooth port types only. Wired headphones are left out because hasHeadset
// tests them separately, without setting the Bluetooth flag.
bool IsBluetoothOutput(const std::string& type) {
  return type == platform::kAudioSessionPortBluetoothA2DP ||
         type == platform::kAudioSessionPortBluetoothHFP ||
         type == platform::kAudioSessionPortBluetoothLE;
}

}  // namespace tavo_rtc_pusher_notices

// Both timers schedule each tick from the last one's due time, so a late
// tick does not push the later ones back.
struct TavoRTCLivePusher::TimerState {
  // Weak, so a waiting tick does not keep the pusher alive. ProgressTick has to lock it on each
  // run and ends the timer when that fails.
  std::weak_ptr<TavoRTCLivePusher> pusher;
  // Atomic because stopBGMProcessTimer clears it outside the mutex while a tick may be reading it
  // on the main queue.
  std::atomic<bool> valid{true};
  platform::dispatch_time_t due = 0;  // set at start, then main queue only
};

// Shared between the pusher, which can cancel it, and the one queued tick, which owns its own
// reference. Cancelling therefore never frees state that a tick still uses.
struct TavoRTCLivePusher::CountdownState {
  std::weak_ptr<TavoRTCLivePusher> pusher;
  std::atomic<bool> cancelled{false};
  // Ticks at 0, 1, 2, 3 and 4 seconds take this from 5 to 0. The tick at 5 seconds finds 0 and
  // tells the delegate, so the countdown lasts about five seconds. Atomic because
  // countDownTicksLeft reads it from other threads.
  std::atomic<int> counter{5};
  platform::dispatch_time_t due = 0;  // set at start, then its queue only
  // The tick's own copy of the handle, so it can post its successor without taking the pusher's
  // mutex.
  platform::dispatch_queue_t queue = nullptr;
};

// ---- Push and preview notices ----

void TavoRTCLivePusher::onPreviewStarted() {
  // The status is written before the delegate call, so a delegate that asks for the status inside
  // its callback gets the new one. The push notices below keep the same order.
  pusherTypeChangedWithStatus(TavoLivePushStatusPreviewing);
  CallDelegate(infoDelegate(),
               [](TavoLivePusherInfoDelegate& d, TavoLivePusher& o) {
                 d.onPreviewStarted(o);
               });
}

void TavoRTCLivePusher::onFirstFramePreviewed() {
  CallDelegate(infoDelegate(),
               [](TavoLivePusherInfoDelegate& d, TavoLivePusher& o) {
                 d.onFirstFramePreviewed(o);
               });
}

// The exchange returns the old value, so only one of several racing callers sees false and goes
// on. Nothing here clears the flag: a later push is announced only if the flag has been reset
// before its join arrives.
void TavoRTCLivePusher::onPushStarted() {
  // Once per push, even when two join results race in.
  if (is_call_back_push_success_.exchange(true))
    return;
  pusherTypeChangedWithStatus(TavoLivePushStatusPushing);
  CallDelegate(infoDelegate(), [](TavoLivePusherInfoDelegate& d,
                                  TavoLivePusher& o) { d.onPushStarted(o); });
  Report(2, "startPushSuccess");
}

// Ending a push takes the status back to previewing rather than to idle, since the preview
// outlives the push.
void TavoRTCLivePusher::onPushStoped() {
  pusherTypeChangedWithStatus(TavoLivePushStatusPreviewing);
  CallDelegate(infoDelegate(), [](TavoLivePusherInfoDelegate& d,
                                  TavoLivePusher& o) { d.onPushStoped(o); });
  Report(2, "stopPushSuccess");
}

// Goes to the network delegate only. Unlike the start and stop notices, it neither writes the
// status nor sends a report.
void TavoRTCLivePusher::onPushFailed(int code, const std::string& message) {
  const auto error = tavo_rtc_pusher_notices::MakeError(code, message);
  CallDelegate(networkDelegate(),
               [&](TavoLivePusherNetworkDelegate& d, TavoLivePusher& o) {
                 d.onConnectFail(o, error);
               });
}

// The same shape as onPushFailed, but for the error delegate. The matching event report is not
// sent from here; sendErrorReport builds that one.
void TavoRTCLivePusher::onError(int code, const std::string& message) {
  const auto error = tavo_rtc_pusher_notices::MakeError(code, message);
  CallDelegate(errorDelegate(),
               [&](TavoLivePusherErrorDelegate& d, TavoLivePusher& o) {
                 d.onSDKError(o, error);
               });
}

void TavoRTCLivePusher::onUpdateLiveMixTranscodingConfig(
    bool success,
    const std::optional<std::string>& message) {
  CallDelegate(infoDelegate(),
               [&](TavoLivePusherInfoDelegate& d, TavoLivePusher& o) {
                 d.onSetLiveMixTranscodingConfig(o, success, message);
               });
}

void TavoRTCLivePusher::onSnapshotComplete(
    const std::shared_ptr<TavoImage>& image) {
  CallDelegate(snapshotDelegate(),
               [&](TavoLivePusherSnapshotDelegate& d, TavoLivePusher& o) {
                 d.onSnapshot(o, image);
               });
}

void TavoRTCLivePusher::onPushStatistics(
    const ZephRtcStats& stats,
    const std::optional<ZephRtcLocalAudioStats>& audio,
    const std::optional<ZephRtcLocalVideoStats>& video) {
  // Fetched first so that, with no delegate set, the processor and memory readings are skipped.
  // The same object is then used for the call at the end.
  auto delegate = infoDelegate();
  if (!delegate)
    return;
  auto config = Config();
  TavoLivePushStatsInfo info;
  info.CPUHold = TavoLivePusherHardwareInfo::getCurrentCPU();
  info.memoryHold = TavoLivePusherHardwareInfo::getCurrentMemoryUsed();
  // Without a config the width and height keep the defaults of TavoLivePushStatsInfo, and the
  // notice is still delivered.
  if (config) {
    const TavoSize size = config->getPushResolution();
    info.videoWidth = static_cast<int>(size.width);
    info.videoHeight = static_cast<uint64_t>(size.height);
  }
  // A missing audio or video record is replaced by a default one, so its fields carry defaults and
  // not values from an earlier notice.
  const ZephRtcLocalVideoStats v = video.value_or(ZephRtcLocalVideoStats());
  const ZephRtcLocalAudioStats a = audio.value_or(ZephRtcLocalAudioStats());
  info.videoCaptureFps = static_cast<int>(v.capture_fps);
  info.channel = static_cast<int>(a.num_channel);
  info.audioSampleRate = static_cast<int>(a.sent_samplerate);
  info.videoEncodedBitrate = static_cast<int>(v.actual_encode_bitrate);
  info.videoEncodedFps = static_cast<int>(v.encode_fps);
  info.publishType = 2;
  info.audioUploadBitrate = static_cast<int>(a.sent_bitrate);
  info.videoUploadBitrate = static_cast<int>(v.sent_bitrate);
  info.videoUploadFps = static_cast<int>(v.sent_fps);
  // By position in the engine's record: 4th and 8th of the leading eight,
  // 14th and 17th among the trailing seven (after the two ratios).
  info.totalSizeOfUploadedPackets = static_cast<uint64_t>(stats.head[3]);
  info.totalTimeOfUploading = static_cast<uint64_t>(stats.head[7]);
  // The trailing fields follow eight leading ones and two ratios, so position 14 is index 14 - 10
  // - 1 = 3 and position 17 is index 6. The cast through uint32_t keeps the low 32 bits before the
  // value becomes an int.
  info.videoLostRate = static_cast<int>(static_cast<uint32_t>(stats.tail[3]));
  info.rtt = static_cast<int>(static_cast<uint32_t>(stats.tail[6]));
  CallDelegate(delegate, [&](TavoLivePusherInfoDelegate& d, TavoLivePusher& o) {
    d.onPushStatistics(o, info);
  });
}

// ---- Network notices: report first, then the delegate ----

#define TAVO_RTC_NETWORK_NOTICE(name, group, value)                        \
  void TavoRTCLivePusher::name() {                                         \
    Report(group, value);                                                  \
    CallDelegate(networkDelegate(), [](TavoLivePusherNetworkDelegate& d,   \
                                       TavoLivePusher& o) { d.name(o); }); \
  }
// Each use expands to a whole method, and the name serves both as the pusher's method and as the
// delegate's selector, so the two must match. A lost connection is reported with 3, the others
// with 2, like the push start and stop reports.
TAVO_RTC_NETWORK_NOTICE(onNetworkPoor, 2, "networkPoor")
TAVO_RTC_NETWORK_NOTICE(onConnectRecovery, 2, "networkRecovery")
TAVO_RTC_NETWORK_NOTICE(onReconnectStart, 2, "reconnectStart")
TAVO_RTC_NETWORK_NOTICE(onReconnectSuccess, 2, "reconnectSuccess")
TAVO_RTC_NETWORK_NOTICE(onConnectionLost, 3, "connectionLost")
#undef TAVO_RTC_NETWORK_NOTICE

void TavoRTCLivePusher::onPushURLAuthenticationOverdue() {
  // Stays empty when there is no delegate to ask or when the delegate has no new URL. In both
  // cases the current push is left as it is.
  std::optional<std::string> fresh;
  const bool called =
      CallDelegate(networkDelegate(),
                   [&](TavoLivePusherNetworkDelegate& d, TavoLivePusher& o) {
                     fresh = d.onPushURLAuthenticationOverdue(o);
                   });
  if (!called || !fresh)
    return;
  {
    // The comparison and the write share one lock, so two notices that bring the same new URL
    // cannot both see a change. The lock is released before the reconnect starts.
    std::lock_guard<std::mutex> hold(mutex_);
    // An unchanged URL brings no new authentication, so no reconnect is made. If token=t is
    // answered with token=t2, the strings differ and the pusher rejoins.
    if (current_url_ == fresh)
      return;
    current_url_ = fresh;
  }
  reconnectPushAsync();
}

// ---- Music notices: status before the delegate, timer after ----

#define TAVO_RTC_BGM_NOTICE(name, status, selector, timer)                 \
  void TavoRTCLivePusher::name() {                                         \
    bgmTypeChangedWithStatus(status);                                      \
    CallDelegate(bgmDelegate(), [](TavoLivePusherBGMDelegate& d,           \
                                   TavoLivePusher& o) { d.selector(o); }); \
    timer;                                                                 \
  }
// The timer action comes last, so the tick queued by a start is posted after the delegate call for
// onStarted. Completion stops the timer, which ends the progress calls. A failed open passes
// (void)0 because the macro needs a statement there, and leaves the timer untouched.
TAVO_RTC_BGM_NOTICE(onBGMStarted, 1, onStarted, startBGMProcessTimer())
TAVO_RTC_BGM_NOTICE(onBGMStoped, 3, onStoped, startBGMProcessTimer())
TAVO_RTC_BGM_NOTICE(onBGMPaused, 2, onPaused, startBGMProcessTimer())
TAVO_RTC_BGM_NOTICE(onBGMResumed, 1, onResumed, startBGMProcessTimer())
TAVO_RTC_BGM_NOTICE(onBGMCompleted, 0, onCompleted, stopBGMProcessTimer())
TAVO_RTC_BGM_NOTICE(onBGMOpenFailed, 0, onOpenFailed, (void)0)
#undef TAVO_RTC_BGM_NOTICE

// ---- Media notices ----

bool TavoRTCLivePusher::onCapturedAudioFrame(ZephRtcAudioFrame& frame) {
  // The sample is a local record filled from the frame. Changes the delegate makes to its counts
  // or rates are not written back, and the method answers true with or without a delegate.
  TavoLivePusherAudioDataSample sample;
  sample.numOfSamples = frame.numOfSamples;
  sample.bytesPerSample = frame.bytesPerSample;
  sample.numOfChannels = frame.numOfChannels;
  sample.samplesPerSec = frame.samplesPerSec;
  sample.dataPtr = frame.dataPtr;
  CallDelegate(audioSampleDelegate(),
               [&](TavoLivePusherAudioSampleDelegate& d, TavoLivePusher& o) {
                 d.onAudioSampleCallback(o, sample);
               });
  return true;
}

bool TavoRTCLivePusher::onCaptureVideoSample(ZephRtcVideoDataSample& s) {
  // A frame without a pixel buffer is refused before the delegate is asked, so the filter callback
  // can rely on the buffer being set.
  if (!s.pixelBuffer)
    return false;
  TavoLiveVideoDataSample sample;
  sample.format = convertFormRtcVideoFormat(s.format);
  sample.type = s.type;
  sample.pixelBuffer = s.pixelBuffer;
  sample.dataPtr = s.dataPtr;
  sample.dataYPtr = s.dataYPtr;
  sample.dataUPtr = s.dataUPtr;
  sample.dataVPtr = s.dataVPtr;
  sample.dataLength = s.dataLength;
  sample.strideY = s.strideY;
  sample.strideU = s.strideU;
  sample.strideV = s.strideV;
  sample.stride = s.stride;
  sample.height = s.height;
  sample.width = s.width;
  sample.rotation = s.rotation;
  sample.timeStamp = s.timeStamp;
  sample.encodeCostMs = s.encodeCostMs;
  // The answer stays false when no filter delegate is set. The lambda writes it by reference, so
  // this depends on CallDelegate running the lambda before it returns.
  bool answer = false;
  CallDelegate(customFilterDelegate(),
               [&](TavoLivePusherCustomFilterDelegate& d, TavoLivePusher& o) {
                 answer = d.onProcessVideoSampleBuffer(o, sample);
               });
  return answer;
}

void TavoRTCLivePusher::onCustomFilterCreateContext(void* context) {
  CallDelegate(customFilterDelegate(),
               [&](TavoLivePusherCustomFilterDelegate& d, TavoLivePusher& o) {
                 d.onCreate(o, context);
               });
}

int TavoRTCLivePusher::onCustomFilterProcess(int texture,
                                             int width,
                                             int height,
                                             int64_t) {
  // Starts as the input texture, so with no filter delegate the picture passes through unchanged.
  // The engine's last argument is ignored and the delegate gets 0 in its place.
  int result = texture;
  CallDelegate(customFilterDelegate(),
               [&](TavoLivePusherCustomFilterDelegate& d, TavoLivePusher& o) {
                 result = d.onProcess(o, texture, width, height, 0);
               });
  return result;
}

void TavoRTCLivePusher::onCustomFilterDestory() {
  CallDelegate(customFilterDelegate(),
               [](TavoLivePusherCustomFilterDelegate& d, TavoLivePusher& o) {
                 d.onDestory(o);
               });
}

int64_t TavoRTCLivePusher::onDetectorProcess(int64_t data,
                                             int w,
                                             int h,
                                             int rotation,
                                             int format,
                                             int64_t) {
  // Zero is the answer when no detector delegate is set. As in onCustomFilterProcess, the last
  // argument is dropped and 0 is handed on.
  int64_t result = 0;
  CallDelegate(customDetectorDelegate(),
               [&](TavoLivePusherCustomDetectorDelegate& d, TavoLivePusher& o) {
                 result =
                     d.onDetectorProcess(o, data, w, h, rotation, format, 0);
               });
  return result;
}

// Maps the engine's format numbers to the public ones. The mapping cannot be reversed: 3, 5 and
// every unknown number all give 8. A new engine format needs its own case, or it ends up there
// too.
int TavoRTCLivePusher::convertFormRtcVideoFormat(int64_t format) {
  switch (format) {
    case 0:
      return 3;
    case 1:
      return 5;
    case 2:
      return 7;
    case 3:
      return 8;
    case 4:
      return 4;
    case 5:
      return 8;
    case 6:
      return 2;
    default:
      return 8;
  }
}

// ---- Music progress timer ----

void TavoRTCLivePusher::ProgressTick(void* context) {
  // Each queued tick owns one heap-allocated shared_ptr. Taking it into a unique_ptr frees it on
  // every early return, and release() below passes it on to the next tick instead.
  std::unique_ptr<std::shared_ptr<TimerState>> state(
      static_cast<std::shared_ptr<TimerState>*>(context));
  // Stopping does not remove a tick that is already queued. That tick still runs, sees the cleared
  // flag here and only frees its context.
  if (!(*state)->valid.load())
    return;
  auto pusher = (*state)->pusher.lock();
  if (!pusher) {
    // The pusher is gone: the timer ends itself.
    (*state)->valid = false;
    return;
  }
  pusher->onPlayProcess();
  // The strong reference is dropped before the timer goes on, so the timer holds the pusher no
  // longer than one progress call. If this was the last reference, the pusher is destroyed here.
  pusher.reset();
  // Checked again because the delegate may have stopped or restarted the music inside onProgress.
  // Without this the old chain would go on beside the new one and double the progress calls.
  if (!(*state)->valid.load())
    return;
  (*state)->due += tavo_rtc_pusher_notices::kProgressIntervalNs;
  // Copied out before the call below, because release() empties the pointer and the order in which
  // arguments are evaluated is not fixed. With a start at T, a tick that runs late at T + 1.3 s
  // still plans the next one for T + 2 s.
  const platform::dispatch_time_t due = (*state)->due;
  platform::dispatch_after_f(due, platform::dispatch_get_main_queue(),
                             state.release(), &ProgressTick);
}

void TavoRTCLivePusher::startBGMProcessTimer() {
  // Ends any earlier chain first, so a repeated start replaces the timer instead of adding a
  // second one.
  stopBGMProcessTimer();
  auto state = std::make_shared<TimerState>();
  // Empty unless a shared_ptr owns the pusher; in that case the first tick would end the timer
  // without any progress call.
  state->pusher = weak_from_this();
  state->due = platform::dispatch_time(platform::DISPATCH_TIME_NOW, 0);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    bgm_process_timer_ = state;
  }
  // The first tick at once, then every second.
  platform::dispatch_async_f(platform::dispatch_get_main_queue(),
                             new std::shared_ptr<TimerState>(state),
                             &ProgressTick);
}

void TavoRTCLivePusher::stopBGMProcessTimer() {
  std::shared_ptr<TimerState> state;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Moving out leaves the member null, so bgmProcessTimerRunning turns false at once and a
    // second stop finds nothing to do. The flag is cleared after the lock is released.
    state = std::move(bgm_process_timer_);
  }
  if (state)
    state->valid = false;
}

bool TavoRTCLivePusher::bgmProcessTimerRunning() const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Answers from the pointer alone: true from a start until the next stop, whether or not a tick
  // is queued at the moment.
  return bgm_process_timer_ != nullptr;
}

void TavoRTCLivePusher::onPlayProcess() {
  auto delegate = bgmDelegate();
  // Only a delegate that implements the progress call costs engine reads.
  if (!delegate || !delegate->Implements("onProgress"))
    return;
  // The engine may be absent; the tick then passes without a progress call, but ProgressTick keeps
  // the timer going.
  auto engine = Engine();
  if (!engine)
    return;
  const int64_t position = engine->getAudioAccompanyCurrentPosition();
  const int64_t duration = engine->getAudioAccompanyDuration();
  CallDelegate(delegate, [&](TavoLivePusherBGMDelegate& d, TavoLivePusher& o) {
    d.onProgress(o, position, duration);
  });
}

// ---- Reconnect countdown ----

void TavoRTCLivePusher::CountdownTick(void* context) {
  // The same ownership as in ProgressTick: one heap-allocated shared_ptr per queued tick, freed on
  // return or released to the next tick.
  std::unique_ptr<std::shared_ptr<CountdownState>> state(
      static_cast<std::shared_ptr<CountdownState>*>(context));
  if ((*state)->cancelled.load())
    return;
  // Held until the tick returns, so the pusher stays alive through the delegate call. If its
  // owners let go meanwhile, it is destroyed on the countdown queue.
  auto pusher = (*state)->pusher.lock();
  if (!pusher)
    return;
  if ((*state)->counter.load() > 0) {
    --(*state)->counter;
    (*state)->due += tavo_rtc_pusher_notices::kCountdownTickNs;
    // Queue and due time are read out first, since state is empty once release() has run.
    platform::dispatch_queue_t queue = (*state)->queue;
    const platform::dispatch_time_t due = (*state)->due;
    platform::dispatch_after_f(due, queue, state.release(), &CountdownTick);
    return;
  }
  // Cleared before the delegate is told. Inside the callback the countdown already counts as
  // finished, and a new one started there is not cancelled by this line.
  pusher->destoryCountDownTimer();
  // Calls the delegate directly and not through onReconnectSuccess, so the end of a countdown
  // sends no reconnectSuccess report. This runs from the countdown queue, not the main queue.
  pusher->CallDelegate(pusher->networkDelegate(),
                       [](TavoLivePusherNetworkDelegate& d, TavoLivePusher& o) {
                         d.onReconnectSuccess(o);
                       });
}

void TavoRTCLivePusher::sendReconnectInfoDelegate() {
  // A countdown still running is cancelled, so a repeated call starts again from 5 and leaves only
  // the newest one to reach the delegate.
  destoryCountDownTimer();
  auto state = std::make_shared<CountdownState>();
  state->pusher = weak_from_this();
  state->due = platform::dispatch_time(platform::DISPATCH_TIME_NOW, 0);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Created on first use and kept for later countdowns. The check is made under the mutex so
    // that two callers cannot each create a queue. Being serial, it runs ticks one at a time,
    // which lets due go without a lock.
    if (!countdown_queue_) {
      countdown_queue_ = platform::dispatch_queue_create(
          "TavoRTCCountDown", platform::DISPATCH_QUEUE_SERIAL);
      platform::dispatch_set_target_queue(
          countdown_queue_, platform::dispatch_get_global_queue(
                                platform::DISPATCH_QUEUE_PRIORITY_DEFAULT, 0));
    }
    state->queue = countdown_queue_;
    count_down_timer_ = state;
  }
  platform::dispatch_async_f(
      state->queue, new std::shared_ptr<CountdownState>(state), &CountdownTick);
}

void TavoRTCLivePusher::destoryCountDownTimer() {
  std::shared_ptr<CountdownState> state;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The same pattern as stopBGMProcessTimer: detach under the lock, then flag. The queued tick
    // finds cancelled set and frees its context, and calling this with no countdown does nothing.
    state = std::move(count_down_timer_);
  }
  if (state)
    state->cancelled = true;
}

bool TavoRTCLivePusher::countDownTimerRunning() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return count_down_timer_ != nullptr;
}

int TavoRTCLivePusher::countDownTicksLeft() const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Gives 5 before the first tick has run, 4 right after it, 0 during the last second and -1 when
  // there is no countdown.
  return count_down_timer_ ? count_down_timer_->counter.load() : -1;
}

// ---- Headset and reports ----

bool TavoRTCLivePusher::hasHeadset() {
  const auto route = platform::AudioSession::SharedInstance()->currentRoute();
  // The first Bluetooth or headphone output decides the answer. A Bluetooth one sets the flag, and
  // any other output clears it, so wired headphones return true with the flag false. With no
  // outputs the flag keeps its last value and the answer is false.
  for (const auto& output : route.outputs) {
    if (tavo_rtc_pusher_notices::IsBluetoothOutput(output.type)) {
      is_use_bluetooth_ = true;
      return true;
    }
    is_use_bluetooth_ = false;
    if (output.type == platform::kAudioSessionPortHeadphones)
      return true;
  }
  return false;
}

void TavoRTCLivePusher::sendBitrateChangeReportWithBefore(int before,
                                                          int after) {
  // Fetched before the mutex is taken, so the lock covers only the store into performance_info_.
  auto info = getLivePushStatusInfo();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    performance_info_ = info;
  }
  // With no statistics yet, a default record stands in, so the report still goes out with all its
  // fields.
  const TavoLivePushStatsInfo s = info ? *info : TavoLivePushStatsInfo();
  // The old and new bitrates are divided as integers, which drops the remainder: 1250500 is sent
  // as 1250.
  TavoRTCCommitMonitor(
      2, {{"value", std::string("adjustBitrate")},
          {"oldEncodeBitrate", int64_t{before / 1000}},
          {"newEncodeBitrate", int64_t{after / 1000}},
          {"currentEncodeBitrate", int64_t{s.videoEncodedBitrate}},
          {"currentUploadBitrate", int64_t{s.videoUploadBitrate}},
          {"lastSocketBufferingSize", int64_t{s.lastUploadedSendSize}},
          {"lastSocketSendTime", int64_t{s.lastUploadedSendTime}}});
}

// The argument is not used; the text comes from the config's push resolution, with "0P" when there
// is no config.
std::string TavoRTCLivePusher::getResolutionSting(int) const {
  auto config = Config();
  if (!config)
    return "0P";
  const TavoSize size = config->getPushResolution();
  // Width counts at orientation 0 and height at every other value. A size of 720 by 1280 at
  // orientation 0 gives "720P", and so does 1280 by 720 at another orientation.
  const int side =
      static_cast<int>(config->orientation == 0 ? size.width : size.height);
  // Large enough for any 32-bit int: at most 11 characters with the sign, then the P and the
  // terminator.
  char text[24];
  std::snprintf(text, sizeof(text), "%dP", side);
  return text;
}

void TavoRTCLivePusher::sendStartPushReportAudioDuration(int audioDuration,
                                                         int videoDuration) {
  auto config = Config();
  if (!config)
    return;
  int64_t initial = config->initialVideoBitrate();
  int64_t target = config->targetVideoBitrate();
  int64_t minimum = config->minVideoBitrate();
  // Quality modes 0 and 1 report fixed bitrates in place of the config's own. Only other modes
  // send the three values read above, so a change to these numbers alters the report and not the
  // encoder.
  if (config->qualityMode == 0) {
    initial = 1000, target = 1200, minimum = 600;
  } else if (config->qualityMode == 1) {
    initial = 800, target = 1000, minimum = 300;
  }
  // Kept as a double so that uploadTimeout below divides without truncation: an interval of 2500
  // with 3 retries gives 7.5.
  const double interval = config->connectRetryInterval;
  // Some fields are recoded on the way: videoEncoderMode is sent as 1 when the config holds 0 and
  // as 0 otherwise, and any channel count but 1 is called "dual".
  TavoRTCCommitMonitor(
      2, {{"value", std::string("pushConfigInfo")},
          {"audioUploadTime", int64_t{audioDuration}},
          {"videoUploadTime", int64_t{videoDuration}},
          {"resolution", getResolutionSting(config->resolution())},
          {"audioChannel",
           std::string(config->audioChannel == 1 ? "single" : "dual")},
          {"audioOnly", int64_t{config->audioOnly ? 1 : 0}},
          {"videoEncoderMode", int64_t{config->videoEncoderMode == 0 ? 1 : 0}},
          {"pushMirror", int64_t{is_push_mirror_ ? 1 : 0}},
          {"fps", int64_t{config->fps}},
          {"initVideoBitrate", initial},
          {"maxVideoBitrate", target},
          {"minVideoBitrate", minimum},
          {"audioSampleRate", int64_t{config->audioSampleRate}},
          {"orientation", int64_t{config->orientation}},
          {"cameraType", int64_t{camera_type_.load()}},
          {"flash", std::string(config->flash ? "true" : "false")},
          {"connectRetryCount", int64_t{config->connectRetryCount}},
          {"connectRetryInterval", interval},
          {"previewMirror", std::string(is_preview_mirror_ ? "true" : "false")},
          {"gop", int64_t{config->videoEncodeGop}},
          {"uploadTimeout", interval * config->connectRetryCount / 1000.0},
          {"watermark", int64_t{watermark_count_.load()}}});
}

void TavoRTCLivePusher::sendErrorReport(int code,
                                        const std::string& description) {
  // Takes a fresh snapshot and stores it as sendBitrateChangeReportWithBefore does, so the upload
  // totals in the report belong to the moment of the error.
  auto info = getLivePushStatusInfo();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    performance_info_ = info;
  }
  const TavoLivePushStatsInfo s = info ? *info : TavoLivePushStatsInfo();
  TavoRTCCommitMonitor(
      3,
      {{"errCode", int64_t{code}},
       {"value", std::string("sdkError")},
       {"errMsg", description},
       {"totalUploadSize", static_cast<int64_t>(s.totalSizeOfUploadedPackets)},
       {"totalTime", static_cast<int64_t>(s.totalTimeOfUploading)}});
}
