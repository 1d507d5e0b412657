/*
 * Takes encoded audio and video packets, puts their capture times on a common zero and sends them
 * over an RTMP connection, one packet per turn. Init, Start, Reset, Uninit and Reconnect run their
 * Do halves on the plugin's task queue and wait for the result. Packets come in through
 * DataProcess, wait in the audio and video queues of ctx_, and leave in OnIdle, which an arriving
 * packet or the looper triggers. A lost link is rebuilt inside a turn by Reconnection, which
 * blocks the queue while it lasts. AbortConnect and StopWorking therefore act from the caller's
 * thread, through a stop flag, the wake_ event and rtmp_mutex_, which guards the connection
 * pointer. Sent bytes are counted once they have left the socket side, where the connection can
 * tell.
 */
#include "output/rtmp/rtmp_pusher_plugin.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/rtc_base/event.h"
#include "base/rtc_base/location.h"
#include "base/rtc_base/time_utils.h"
#include "core/consume_report.h"
#include "core/duv_log.h"
#include "core/event_msg.h"
#include "core/event_notify_req.h"
#include "core/media_packet.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "core/video_packet.h"
#include "output/rtmp/rtmp_pusher.h"

namespace avcore {

namespace {

constexpr char kRtmpPusherPluginTag[] = "RtmpPusherPlugin";

// Follows the interval between the frames of a stream handed in (µs): the
// median of the last few, as the frames refused in between (on the sending
// thread, ahead of this one) leave intervals of two or more frames.
void NoteInterval(int64_t pts_us,
                  int64_t last_pts_us,
                  FrameIntervals* recent,
                  std::atomic<int64_t>* frame_us) {
  const int64_t d = pts_us - last_pts_us;
  // A previous time of 0 means there was none since the statistics were reset. Repeated or
  // backward times and gaps over 250 ms are left out, so a pause does not pass for a frame
  // interval.
  if (last_pts_us <= 0 || d <= 0 || d > 250000)
    return;
  // next keeps counting up and the modulo picks the slot, so the newest interval overwrites the
  // oldest once the array is full.
  recent->last[recent->next++ % FrameIntervals::kCount] = d;
  const size_t n = std::min(recent->next, FrameIntervals::kCount);
  std::array<int64_t, FrameIntervals::kCount> sorted = recent->last;
  // The first n slots are the filled ones, and the work is done on a copy because sorting would
  // break the ring's order. With 33000, 66000 and 33000 recorded, n / 2 is 1 and the median is
  // 33000, so the doubled interval has no effect.
  std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.begin() + n);
  frame_us->store(sorted[n / 2]);
}
// What a synchronous operation returns when its closure did not get to run: the local result
// starts with this value and the closure overwrites it.
constexpr int kQueueNotRunning = static_cast<int>(0x800003e9);
constexpr int kStatusUninit = 0;
constexpr int kStatusInit = 1;
constexpr int kStatusPushing = 3;
constexpr int kStatusStopped = 7;
constexpr uint64_t kEventKeyFrameRequest = 1;
// Often enough to catch the encoder's first chance to grant one (it drops
// requests within 600 ms of its last key frame), rarely enough not to
// flood it.
constexpr int64_t kKeyFrameRequestRepeatUs = 200000;

// Wall-clock time in µs. Capture-to-send latencies subtract packet times from it, so those times
// have to be on the same clock. Reconnect budgets and sampling periods use the monotonic clock
// instead.
int64_t NowUs() {
  return rtc::TimeUTCMicros();
}

bool IsConfig(const Packet& p) {
  return (p.packet_type & kPacketConfig) != 0;
}
// Compares the whole type, unlike the bit test in IsConfig, so a packet carrying additional type
// bits does not count as a key frame.
bool IsKey(const Packet& p) {
  return p.packet_type == kVideoPacketKey;
}
// rfind with position 0 can match at the start alone, which makes this a prefix test. It is
// case-sensitive, and "rtmps:" does not match because the colon is part of the prefix.
bool BeginsWithRtmp(const std::string& url) {
  return url.rfind("rtmp:", 0) == 0;
}

// Takes the lock itself, so the caller must not hold it. The values 3, 0, 5 give "[3,0,5]" and an
// empty history gives "[]".
std::string DequeText(std::mutex& lock, const std::deque<int32_t>& values) {
  std::lock_guard<std::mutex> guard(lock);
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i)
      text += ",";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

// Does no locking: the samplers call it with the history's lock held. The oldest entries go first
// once the limit is passed.
void PushBounded(std::deque<int32_t>* values, int32_t value) {
  values->push_back(value);
  while (values->size() > RtmpPusherPlugin::kMaxHistoryEntries)
    values->pop_front();
}

// Every packet taken in is reported to the queue's monitor exactly once: one
// that is not appended when the call ends, an appended one when it is sent
// or dropped.
// About 6 s of AAC at 44.1 kHz: far more than one encoder delay.
constexpr size_t kMaxHeldAudio = 256;
// About a second of AAC frames at 48 kHz.
constexpr int64_t kAudioTimingDropsPerReport = 47;

// Scope guard that reports from its destructor, so an early return in the intake methods needs no
// reporting of its own. The state is kConsumeDropped unless set_state changes it.
class TakeInReport {
 public:
  explicit TakeInReport(std::function<void(int)> report)
      : report_(std::move(report)) {}
  ~TakeInReport() {
    if (!appended_)
      report_(state_);
  }
  // From here on the guard stays silent, and whoever takes the packet out of its queue owes the
  // report.
  void Appended() { appended_ = true; }
  void set_state(int state) { state_ = state; }

 private:
  // The callers' lambdas capture the packet by reference, so the guard must not outlive the call
  // that created it.
  std::function<void(int)> report_;
  bool appended_ = false;
  int state_ = kConsumeDropped;
};

}  // namespace

RtmpPusherPlugin::RtmpPusherPlugin(MicroCoreHandler* core,
                                   int id,
                                   std::string flash_ver,
                                   RtmpFactory factory)
    : PluginInterface(core,
                      id,
                      "RtmpPusher",
                      "rtmp",
                      nullptr,
                      SerialTaskQueue::kModeOwnThread),
      flash_ver_(std::move(flash_ver)),
      factory_(factory
                   ? std::move(factory)
                   : [] { return std::unique_ptr<IRtmp>(new RtmpPusher()); }),
      ctx_(std::make_shared<RtmpPusherContext>()),
      wake_(std::make_unique<rtc::Event>(/*manual_reset=*/true, false)) {
  // Backoff waits go through wake_, so an abort or stop on another thread ends them early. The
  // event is manual-reset: once set, later waits return at once until DoStart resets it.
  sleeper_ = [this](int ms) { wake_->Wait(ms); };
}

// Covers a plugin destroyed without Uninit: the looper task is taken off the queue first, then the
// connection goes.
RtmpPusherPlugin::~RtmpPusherPlugin() {
  if (looper_) {
    GetTaskQueue()->RemoveLooperTask(looper_);
    looper_.reset();
  }
  DeletePusher();
}

// Control arrives through direct calls such as Init and Start, so messages and the link changes
// below are accepted without any action.
int RtmpPusherPlugin::MsgProcess(std::shared_ptr<PluginMsg>) {
  return 0;
}
int RtmpPusherPlugin::LinkAsSource(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}
int RtmpPusherPlugin::UnlinkAsSource(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}
int RtmpPusherPlugin::LinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}
int RtmpPusherPlugin::UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

// Without a core the event is dropped silently.
void RtmpPusherPlugin::Notify(uint32_t code,
                              int32_t value,
                              int32_t value2,
                              const std::string& text) {
  if (core())
    core()->NotifyMsg(
        std::make_shared<EventNotifyReq>(code, value, value2, text));
}

// Whatever is not a video type is counted as audio. Call it once per packet that leaves a queue,
// or the monitor's balance of packets taken in and consumed goes wrong.
void RtmpPusherPlugin::ReportConsume(const Packet& packet, int state) {
  const auto& monitor = GetTaskQueue()->monitor();
  if (monitor) {
    monitor->Count(IsVideoDataType(packet.type()) ? TaskQueueMonitor::kVideo
                                                  : TaskQueueMonitor::kAudio,
                   state);
  }
}

// Keeps an existing connection object. The factory runs before the lock is taken, so callers on
// other threads wait for the pointer move and not for the construction. If the factory returns
// null, mRtmp stays null and Connect answers -1.
void RtmpPusherPlugin::EnsurePusher() {
  if (ctx_->mRtmp)
    return;
  std::unique_ptr<IRtmp> made = factory_();
  // A stop ends its connects even when it comes before their start.
  if (made)
    made->SetAbortFlag(&ctx_->mStopWorking);
  std::lock_guard<std::mutex> lock(rtmp_mutex_);
  ctx_->mRtmp = std::move(made);
}

// The object is moved out under the lock and destroyed after the lock is released, so its teardown
// does not hold up AbortConnect or the socket getters.
void RtmpPusherPlugin::DeletePusher() {
  std::unique_ptr<IRtmp> gone;
  {
    std::lock_guard<std::mutex> lock(rtmp_mutex_);
    gone = std::move(ctx_->mRtmp);
  }
}

// Blocks the queue thread while connecting. The -1 for a missing connection object is what DoStart
// turns into kRtmpErrOom, and `this` comes back as user_data in OnSendTimeout.
int RtmpPusherPlugin::Connect() {
  if (!ctx_->mRtmp)
    return -1;
  return ctx_->mRtmp->Connect(ctx_->mUrl.c_str(), &OnSendTimeout, this,
                              flash_ver_.c_str());
}

// ---------------------------------------------------------------------------
// Synchronous operations.

int RtmpPusherPlugin::Init(const PusherInitReq& req) {
  // A new push: an abort asked for an earlier one is not this one's.
  abort_asked_ = false;
  int result = kQueueNotRunning;
  // The closure writes a local through a reference, which relies on InvokeInternal not returning
  // before the closure is done with it.
  GetTaskQueue()->InvokeInternal(
      rtc::Location("Init", "rtmp_pusher_plugin:init"),
      [&] { result = DoInit(req); });
  return result;
}

int RtmpPusherPlugin::DoInit(const PusherInitReq& req) {
  RtmpPusherContext& c = *ctx_;
  DUV_LOGD(kRtmpPusherPluginTag,
           "OnService RTMP PusherInitReq, current status = %d",
           c.mStatus.load());
  // A second Init on a live pusher succeeds without reading the request, so the earlier settings
  // stay in force until Uninit.
  if (c.mStatus != kStatusUninit && c.mRtmp)
    return 0;
  EnsurePusher();
  c.mMaxConnectRetryCount = req.connect_retry_count;
  // Zero or a negative interval keeps the one already set.
  if (req.reconnect_interval_ms > 0)
    c.mReconnectInterval = req.reconnect_interval_ms;
  c.mAudioOnly = req.audio_only;
  c.ptsMaxDiff = req.pts_max_diff_ms;
  c.mMaxSendTimeoutCount = req.max_send_timeouts;
  c.mVideoQueueHighWater = req.video_queue_high_water;
  c.mVideoQueueLowWater = req.video_queue_low_water;
  c.mIsHevc = req.is_hevc;
  DUV_LOGD(kRtmpPusherPluginTag,
           "OnService RTMP PusherInitReq timeout %d ptsMaxDiff %lld",
           req.send_timeout_ms, static_cast<long long>(c.ptsMaxDiff));
  if (c.mRtmp)
    c.mRtmp->SetSendTimeout(req.send_timeout_ms);
  c.mStatus = kStatusInit;
  c.mCurrentConnectRetry = 0;
  c.mSendTimeoutCount = 0;
  c.mFirstSentPts = c.mFirstVideoPts = c.mFirstAudioPts = c.mBasePts =
      kRtmpNoPts;
  DropHeldAudio();
  c.mFirstVideoSendTimeUs = c.mFirstAudioSendTimeUs = kRtmpNoPts;
  if (!looper_) {
    // The task holds a weak reference, so the looper neither keeps the plugin alive nor runs a
    // tick on one that is gone. DoUninit removes the task and the next Init starts another.
    std::weak_ptr<PluginInterface> weak = weak_from_this();
    looper_ = GetTaskQueue()->StartLooperTask(kLooperMs, [weak] {
      if (auto self = weak.lock())
        static_cast<RtmpPusherPlugin*>(self.get())->LooperTick();
    });
  }
  return 0;
}

int RtmpPusherPlugin::Start(const std::string& url) {
  int result = kQueueNotRunning;
  GetTaskQueue()->InvokeInternal(
      rtc::Location("Start", "rtmp_pusher_plugin:start"),
      [&] { result = DoStart(url); });
  return result;
}

// Connects on the queue thread, turns the result into an event, and on success flushes, asks for a
// key frame and enters the pushing state. On failure the status stays initialised or stopped, so
// Start can be called again.
int RtmpPusherPlugin::DoStart(const std::string& url) {
  RtmpPusherContext& c = *ctx_;
  DUV_LOGD(kRtmpPusherPluginTag,
           "OnService RTMP PusherStartReq, current status = %d",
           c.mStatus.load());
  if (c.mStatus == kStatusPushing)
    return static_cast<int>(kRtmpErrInvalidState);
  if (c.mStatus == kStatusUninit) {
    EnsurePusher();
    c.mStatus = kStatusInit;
  }
  ResetAllStatisticsInfo();
  // Cleared before the abort is read: an abort landing in between sets
  // the flag again after this store, so it is never lost.
  c.mStopWorking = false;
  if (abort_asked_.load())
    c.mStopWorking = true;
  // A signal left by an earlier stop or abort would make the waits between reconnect attempts
  // return at once.
  wake_->Reset();
  // Has to follow ResetAllStatisticsInfo, which sets both to 0.
  c.mLastAudioPtsTried = kRtmpNoPts;
  c.mLastVideoPtsTried = kRtmpNoPts;
  DUV_LOGD(kRtmpPusherPluginTag, "OnService RTMP PusherStartReq url %s, %lld",
           url.c_str(), static_cast<long long>(NowUs()));
  c.mUrl = url;
  c.mLinkUp = 0;
  // Entries in leaving_ are measured against the old connection's byte counts, so they are settled
  // before a new connection is opened.
  SettleLeaving();
  // A URL without the rtmp: prefix is not tried at all and takes the -3 path, which is told as
  // kRtmpErrConnect.
  const int r = BeginsWithRtmp(c.mUrl) ? Connect() : -3;
  // Stopped while connecting: the stop is what the application asked for,
  // not a failure to tell.
  if (r != 0 && c.mStopWorking) {
    DUV_LOGI(kRtmpPusherPluginTag, "start stopped while connecting");
    return static_cast<int>(kRtmpErrConnect);
  }
  DUV_LOGD(kRtmpPusherPluginTag, "OnService RTMP PusherStartReq done %lld",
           static_cast<long long>(NowUs()));
  uint32_t event;
  // A zero result is not enough: the connection must also say it is up, otherwise the start is
  // reported as a stream failure.
  if (r == 0 && c.mRtmp && c.mRtmp->IsConnected()) {
    event = kRtmpEventPushStarted;
    c.mLinkUp = 1;
  } else if (r == 0) {
    event = kRtmpErrConnectStream;
  } else if (r == -1) {
    event = kRtmpErrOom;
  } else if (r == -2) {
    event = kRtmpErrSetupUrl;
  } else if (r == -3) {
    event = kRtmpErrConnect;
  } else {
    event = kRtmpErrConnectStream;
  }
  DUV_LOGD(kRtmpPusherPluginTag,
           "===> OnService RTMPPusherStartReq url ret %d, type %d", r,
           static_cast<int>(event));
  // A failure carries its cause (the host, the server's refusal) to the
  // application.
  Notify(event, 0, 0,
         event == kRtmpEventPushStarted || !c.mRtmp ? std::string()
                                                    : c.mRtmp->LastFailure());
  c.mCurrentConnectRetry = 0;
  c.mSendTimeoutCount = 0;
  c.mWaitKeyFrame = 1;
  if (event != kRtmpEventPushStarted)
    return static_cast<int>(event);
  c.mStatus = kStatusPushing;
  // AddAudioPacket queues audio configuration in any status, so one may be waiting already. Flush
  // keeps it and clears the rest, along with the time base, and makes video wait for a key frame.
  Flush();
  RequestKeyFrame();
  return 0;
}

int RtmpPusherPlugin::Reset() {
  int result = kQueueNotRunning;
  GetTaskQueue()->InvokeInternal(
      rtc::Location("Reset", "rtmp_pusher_plugin:reset"),
      [&] { result = DoReset(); });
  return result;
}

// Ends a push: logs what is left, disconnects, tells the application and clears the per-push
// state. The connection object and the looper stay, so Start can follow without another Init.
int RtmpPusherPlugin::DoReset() {
  RtmpPusherContext& c = *ctx_;
  DUV_LOGD(kRtmpPusherPluginTag,
           "OnService RTMP PusherStoptReq, current status = %d",
           c.mStatus.load());
  // Of the statuses defined above only kStatusPushing lies in this range, so stopping twice or
  // before a start is refused.
  if (c.mStatus < 2 || c.mStatus > 6)
    return static_cast<int>(kRtmpErrInvalidState);
  // How long each stream's last frame took from capture to here: a chain
  // that holds more than the other loses that much more of its tail when
  // the push stops.
  DUV_LOGI(kRtmpPusherPluginTag,
           "stop: last frames came %lld ms (audio) and %lld ms (video) after "
           "their capture",
           static_cast<long long>(c.mAudioLatencyUs / 1000),
           static_cast<long long>(c.mVideoLatencyUs / 1000));
  // What the stop leaves unsent is said, with the times it spans: a stage
  // that holds one stream's tail back shows here.
  if (!c.mAudioQueue.empty() || !c.mVideoQueue.empty()) {
    auto span = [](const std::deque<std::shared_ptr<Packet>>& q) {
      return q.empty() ? std::string("none")
                       : std::to_string(q.front()->pts) + ".." +
                             std::to_string(q.back()->pts) + " ms";
    };
    DUV_LOGW(kRtmpPusherPluginTag,
             "stop leaves %zu audio (%s) and %zu video (%s) frames unsent; "
             "last sent audio %lld ms, video %lld ms",
             c.mAudioQueue.size(), span(c.mAudioQueue).c_str(),
             c.mVideoQueue.size(), span(c.mVideoQueue).c_str(),
             static_cast<long long>(c.mLastSentAudioPts),
             static_cast<long long>(c.mLastSentVideoPts));
  }
  if (c.mRtmp)
    c.mRtmp->Disconnect();
  // After the disconnect, so frames the wire counts already show as gone count as sent and the
  // remainder as dropped.
  SettleLeaving();
  c.mLinkUp = 0;
  DUV_LOGD(kRtmpPusherPluginTag, "OnService RTMP PusherStopReq done %lld",
           static_cast<long long>(NowUs()));
  c.mStatus = kStatusStopped;
  ReportAudioTimingDrops();
  audio_preroll_drops_ = 0;
  Notify(kRtmpEventPushStopped);
  c.mCurrentConnectRetry = 0;
  c.mSendTimeoutCount = 0;
  c.mFirstAudioSent = 0;
  c.mFirstVideoSent = 0;
  c.mLastSentAudioPts = c.mLastSentVideoPts = kRtmpNoPts;
  c.mFirstVideoPts = c.mFirstAudioPts = c.mBasePts = kRtmpNoPts;
  DropHeldAudio();
  c.mFirstVideoSendTimeUs = c.mFirstAudioSendTimeUs = kRtmpNoPts;
  // Arms the first-frame event for the next push; MaybeSendFirstFrameEvent clears it when it
  // fires.
  c.mFirstFrameEventPending = 1;
  ResetAllStatisticsInfo();
  c.mVideoSendRate.Reset();
  c.mAudioSendRate.Reset();
  // Audio configuration that was not sent survives this and goes out after the next Start.
  Flush();
  return 0;
}

int RtmpPusherPlugin::Uninit() {
  int result = kQueueNotRunning;
  GetTaskQueue()->InvokeInternal(
      rtc::Location("Uninit", "rtmp_pusher_plugin:uninit"),
      [&] { result = DoUninit(); });
  return result;
}

// Undoes Init and Start from any status but uninitialised, including a push that was not stopped
// first.
int RtmpPusherPlugin::DoUninit() {
  RtmpPusherContext& c = *ctx_;
  DUV_LOGD(kRtmpPusherPluginTag,
           "OnService RTMP PusherUninitReq, current status = %d",
           c.mStatus.load());
  if (c.mStatus == kStatusUninit)
    return static_cast<int>(kRtmpErrInvalidState);
  // A stopped push was already disconnected by DoReset.
  if (c.mStatus != kStatusStopped && c.mRtmp)
    c.mRtmp->Disconnect();
  // Before DeletePusher, because CollectLeft needs mRtmp to read the wire counts; without them
  // every waiting entry would be counted as dropped.
  SettleLeaving();
  DeletePusher();
  DropHeldAudio();
  c.mLinkUp = 0;
  c.mCurrentConnectRetry = 0;
  c.mSendTimeoutCount = 0;
  c.mFirstAudioSent = 0;
  c.mFirstVideoSent = 0;
  c.mStatus = kStatusUninit;
  c.mFirstFrameEventPending = 1;
  ResetAllStatisticsInfo();
  if (looper_) {
    GetTaskQueue()->RemoveLooperTask(looper_);
    looper_.reset();
  }
  return 0;
}

int RtmpPusherPlugin::Reconnect(const std::string& url) {
  int result = kQueueNotRunning;
  GetTaskQueue()->InvokeInternal(
      rtc::Location("Reconnect", "rtmp_pusher_plugin:reconnect"),
      [&] { result = DoReconnect(url); });
  return result;
}

// Forces a reconnection, with a new URL if a usable one is given. A URL without the rtmp: prefix
// leaves the stored one in place, and the call fails with -3 if that is not usable either.
int RtmpPusherPlugin::DoReconnect(const std::string& url) {
  RtmpPusherContext& c = *ctx_;
  DUV_LOGD(kRtmpPusherPluginTag,
           "OnService RTMP PusherReconnectReq, current status = %d",
           c.mStatus.load());
  if (c.mStatus == kStatusUninit)
    EnsurePusher();
  // Reconnection gives up at once on a stopped status, so the status is moved away from it first.
  // A failed reconnection then leaves the plugin initialised rather than pushing.
  c.mStatus = kStatusInit;
  if (BeginsWithRtmp(url))
    c.mUrl = url;
  if (!BeginsWithRtmp(c.mUrl)) {
    Notify(kRtmpErrReconnectFail);
    return -3;
  }
  SettleLeaving();
  const int r = Reconnection(c.mMaxConnectRetryCount, c.mReconnectInterval);
  if (r != 0)
    return r;
  DUV_LOGD(kRtmpPusherPluginTag,
           "OnService RTMP PusherReconnectReq connect success");
  // Reconnection has already flushed the queues and asked for a key frame, so only the status and
  // the counters remain to be set.
  c.mStatus = kStatusPushing;
  c.mCurrentConnectRetry = 0;
  c.mSendTimeoutCount = 0;
  return 0;
}

// Ends a connect or a reconnection in progress from the caller's thread, without waiting for the
// queue. It changes no status.
void RtmpPusherPlugin::AbortConnect() {
  // Up and sending: the stop takes its turn and sends the last frames.
  if (ctx_->mStatus == kStatusPushing && ctx_->mLinkUp)
    return;
  // Two flags are needed: DoStart clears mStopWorking at its beginning and would lose an abort
  // that came just before, so it restores the flag from abort_asked_.
  abort_asked_ = true;
  ctx_->mStopWorking = true;
  {
    // The lock keeps DeletePusher from taking the object away while Abort runs on it.
    std::lock_guard<std::mutex> lock(rtmp_mutex_);
    if (ctx_->mRtmp)
      ctx_->mRtmp->Abort();
  }
  wake_->Set();
}

// Interrupts what the queue is doing and waits until it has let go. It neither disconnects nor
// changes the status, which is left to Reset or Uninit.
int RtmpPusherPlugin::StopWorking() {
  // Set from the caller's thread: a reconnection holds the queue with its
  // sleeps and connects, and must end now, not after its whole budget.
  // The stop takes over from an abort asked for before it.
  abort_asked_ = false;
  ctx_->mStopWorking = true;
  {
    std::lock_guard<std::mutex> lock(rtmp_mutex_);
    if (ctx_->mRtmp)
      ctx_->mRtmp->Abort();
  }
  wake_->Set();
  // The empty closure serves as a barrier: when it gets its turn, the operation the flag
  // interrupted has given the queue back.
  GetTaskQueue()->InvokeInternal(
      rtc::Location("StopWorking", "rtmp_pusher_plugin:stop"), [] {});
  return 0;
}

// Runs a single turn on the queue and returns 1 if a packet was sent, otherwise 0.
int RtmpPusherPlugin::RunTurnForTesting() {
  int result = 0;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { result = OnIdle(); });
  return result;
}

// ---------------------------------------------------------------------------
// Media.

int RtmpPusherPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                  std::shared_ptr<PluginLinkInfo>) {
  if (!data)
    return -2;
  auto packet = std::dynamic_pointer_cast<Packet>(data);
  if (packet && data->type() == kPluginDataEncodedVideo) {
    // The result is not passed on: a packet turned away for its status is reported to the monitor,
    // and the caller still gets 0.
    AddVideoPacket(packet);
    return 0;
  }
  if (packet && data->type() == kPluginDataEncodedAudio) {
    AddAudioPacket(packet);
    return 0;
  }
  // The two Add methods report their packets themselves; data of another kind is covered by this
  // report.
  ConsumeReport report(GetTaskQueue()->monitor(), data->type());
  return -2;
}

// Takes in one audio packet with its capture time in µs. Depending on the state it is queued, held
// until the first key frame sets the time base, or dropped.
int RtmpPusherPlugin::AddAudioPacket(const std::shared_ptr<Packet>& packet) {
  RtmpPusherContext& c = *ctx_;
  TakeInReport report([&](int state) { ReportConsume(*packet, state); });
  if (IsConfig(*packet)) {
    // Configuration skips the status check and the timing, as it has no place on the stream's
    // timeline and may come before the push starts.
    c.mAudioQueue.push_back(packet);
    report.Appended();
    return 0;
  }
  if (c.mStatus != kStatusPushing) {
    DUV_LOGE(kRtmpPusherPluginTag,
             "OnService::AddAudioPacketReq, type = %d, status = %d",
             packet->packet_type, c.mStatus.load());
    return static_cast<int>(kRtmpErrInvalidState);
  }
  // Still the capture time; QueueAudio overwrites packet->pts with the stream time in ms.
  const int64_t raw = packet->pts;
  NoteInterval(raw, c.mLastAudioPtsIn.load(), &audio_intervals_,
               &c.mAudioFrameUs);
  c.mLastAudioPtsIn = raw;
  c.mAudioLatencyUs = NowUs() - raw;
  if (c.mFirstAudioPts == kRtmpNoPts)
    c.mFirstAudioPts = raw;
  // With video the stream starts at a video key frame and audio must not
  // set the base, or the key frame (captured before this audio but encoded
  // later) would land before time 0. Until the first key frame sets it the
  // audio is held, since audio captured after that frame arrives sooner;
  // after a congestion drop the base stands and the gap's audio goes.
  if (!c.mAudioOnly && c.mWaitKeyFrame) {
    if (c.mBasePts != kRtmpNoPts) {
      DropAudio(1);
      CountAudioTimingDrop();
      return 0;
    }
    if (held_audio_.size() >= kMaxHeldAudio) {
      // The oldest frame makes room, as it is the least likely to fall after the key frame and
      // those before it are dropped anyway. Its guard was silenced when it was held, so it is
      // reported here.
      ReportConsume(*held_audio_.front(), kConsumeDropped);
      held_audio_.pop_front();
      DropAudio(1);
      CountAudioTimingDrop();
    }
    held_audio_.push_back(packet);
    report.Appended();  // reported when it is queued or dropped
    return 0;
  }
  report.Appended();  // QueueAudio reports it
  QueueAudio(packet);
  return 0;
}

// Converts the time from capture µs to stream ms in place, so a packet must pass through here
// once. It reports the packet itself, and callers silence their own guard or hold no guard.
void RtmpPusherPlugin::QueueAudio(const std::shared_ptr<Packet>& packet) {
  RtmpPusherContext& c = *ctx_;
  TakeInReport report([&](int state) { ReportConsume(*packet, state); });
  const int64_t raw = packet->pts;
  // Reached in an audio-only push, where the first audio frame sets time 0. With video, the key
  // frame has set the base before audio gets here.
  if (c.mBasePts == kRtmpNoPts)
    c.mBasePts = raw;
  if (raw < c.mBasePts) {
    // Captured before the stream's first frame.
    DropAudio(1);
    // Start-up audio is bounded like the held audio; past that the audio's
    // clock stays behind the pictures', and the loss is told.
    if (releasing_held_audio_ ||
        (audio_queued_base_ != c.mBasePts &&
         audio_preroll_drops_ < static_cast<int64_t>(kMaxHeldAudio)))
      ++audio_preroll_drops_;
    else
      CountAudioTimingDrop();
    return;
  }
  // A base that differs from the one audio was last queued under marks a fresh start, so the
  // frames lost ahead of it are logged once and their count begins again.
  if (audio_queued_base_ != c.mBasePts) {
    audio_queued_base_ = c.mBasePts;
    if (audio_preroll_drops_ > 0) {
      DUV_LOGI(kRtmpPusherPluginTag,
               "dropped %lld audio frames captured before the stream's "
               "first frame",
               static_cast<long long>(audio_preroll_drops_));
      audio_preroll_drops_ = 0;
    }
  }
  // A frame that gets queued ends a run of timing drops, so the run is told now.
  ReportAudioTimingDrops();
  // With a base of 5000000 µs, a frame captured at 5023000 µs gets stream time 23 ms.
  const int64_t pts = (raw - c.mBasePts) / 1000;
  c.mLastAudioPts = pts;
  packet->pts = pts;
  c.mLastAudioPtsQueued = pts;
  c.mBytesQueued += packet->size;
  c.mAudioQueue.push_back(packet);
  report.Appended();
  c.mAudioQueueLength = static_cast<int64_t>(c.mAudioQueue.size());
  TakeQueueSample();
  MaybeRunTurn();
}

// Called once a key frame has set the base; QueueAudio then drops the held frames captured before
// it and queues the others in their order.
void RtmpPusherPlugin::ReleaseHeldAudio() {
  std::deque<std::shared_ptr<Packet>> held;
  // Emptied before the loop because QueueAudio may run a turn, and a turn that reconnects calls
  // Flush and DropHeldAudio. Iterating the member directly would let that clear the deque under
  // the loop.
  held.swap(held_audio_);
  // Makes QueueAudio count frames before the base as expected start-up loss and not as timing
  // drops.
  releasing_held_audio_ = true;
  for (auto& packet : held)
    QueueAudio(packet);
  releasing_held_audio_ = false;
}

// Held packets were marked as appended when they came in, so the monitor is still owed a report
// for them.
void RtmpPusherPlugin::DropHeldAudio() {
  if (held_audio_.empty())
    return;
  for (auto& packet : held_audio_) {
    ReportConsume(*packet, kConsumeDropped);
    DropAudio(1);
  }
  DUV_LOGW(kRtmpPusherPluginTag,
           "dropped %zu held audio frames (no key frame came)",
           held_audio_.size());
  held_audio_.clear();
}

// The time lost is an estimate from the median frame interval: 3 frames at 33333 µs add 99999 µs.
void RtmpPusherPlugin::DropVideo(int64_t n) {
  ctx_->mVideoDropCount += n;
  ctx_->mVideoDropUs += n * ctx_->mVideoFrameUs.load();
}

void RtmpPusherPlugin::DropAudio(int64_t n) {
  ctx_->mAudioDropCount += n;
  ctx_->mAudioDropUs += n * ctx_->mAudioFrameUs.load();
}

// Counts a frame that was turned away before it reached this plugin's queues. It only bumps
// counters, since it can run on the sending thread; the next turn logs and tells the total through
// ReportRefused.
void RtmpPusherPlugin::DataRefused(const PluginData& data) {
  const auto* packet = dynamic_cast<const Packet*>(&data);
  if (!packet || IsConfig(*packet))
    return;
  if (data.type() == kPluginDataEncodedVideo)
    DropVideo(1);
  else if (data.type() == kPluginDataEncodedAudio)
    DropAudio(1);
  else
    return;
  ++ctx_->mRefusedUnreported;
}

void RtmpPusherPlugin::ReportRefused() {
  // Reads and clears in one step, so a refusal counted meanwhile by another thread goes into the
  // next report instead of being lost.
  const int64_t refused = ctx_->mRefusedUnreported.exchange(0);
  if (refused == 0)
    return;
  DUV_LOGW(kRtmpPusherPluginTag,
           "%lld frames refused while the output was held (%lld video and "
           "%lld audio frames dropped so far)",
           static_cast<long long>(refused),
           static_cast<long long>(ctx_->mVideoDropCount.load()),
           static_cast<long long>(ctx_->mAudioDropCount.load()));
  if (core()) {
    // The same size is given as before and after, because the refused frames were not in these
    // queues.
    const int32_t video = static_cast<int32_t>(ctx_->mVideoQueue.size());
    const int32_t audio = static_cast<int32_t>(ctx_->mAudioQueue.size());
    core()->NotifyMsg(std::make_shared<ExEventMsg>(
        kRtmpEventCongestionDrop, video, video, audio, audio, 0, 0,
        std::string(), std::string()));
  }
}

void RtmpPusherPlugin::CountAudioTimingDrop() {
  // A long run is told every second or so, not only at its end.
  if (++audio_timing_drops_ >= kAudioTimingDropsPerReport)
    ReportAudioTimingDrops();
}

// Once per run of drops: the run ends when audio is queued again, or at
// the stop.
void RtmpPusherPlugin::ReportAudioTimingDrops() {
  const int64_t dropped = audio_timing_drops_;
  if (dropped == 0)
    return;
  audio_timing_drops_ = 0;
  DUV_LOGW(kRtmpPusherPluginTag, "dropped %lld audio frames for their time",
           static_cast<long long>(dropped));
  if (core()) {
    // Sent as an audio count going from n to 0, so the difference is the number dropped. It is
    // capped at the 32-bit maximum.
    const int32_t n = static_cast<int32_t>(
        std::min<int64_t>(dropped, std::numeric_limits<int32_t>::max()));
    core()->NotifyMsg(std::make_shared<ExEventMsg>(kRtmpEventCongestionDrop, 0,
                                                   0, n, 0, 0, 0, std::string(),
                                                   std::string()));
  }
}

// Takes in one video packet: waits for a key frame when one is needed, moves the time onto the
// stream's base, queues the packet and may send straight away.
int RtmpPusherPlugin::AddVideoPacket(const std::shared_ptr<Packet>& packet) {
  RtmpPusherContext& c = *ctx_;
  TakeInReport report([&](int state) { ReportConsume(*packet, state); });
  if (c.mStatus != kStatusPushing) {
    DUV_LOGE(kRtmpPusherPluginTag,
             "OnService::AddVideoPacketReq, type = %d, status = %d",
             packet->packet_type, c.mStatus.load());
    return static_cast<int>(kRtmpErrInvalidState);
  }
  const int64_t raw = packet->pts;
  if (!IsConfig(*packet)) {
    NoteInterval(raw, c.mLastVideoPtsIn.load(), &video_intervals_,
                 &c.mVideoFrameUs);
  }
  c.mLastVideoPtsIn = raw;
  // Video in an audio-only push is unwanted rather than lost, so it is reported as handed on and
  // left out of the drop counts.
  if (c.mAudioOnly) {
    report.set_state(kConsumeHandedOn);
    return 0;
  }
  // Configuration packets pass without the key-frame wait and the time conversion below.
  if (!IsConfig(*packet)) {
    c.mVideoLatencyUs = NowUs() - raw;
    if (c.mFirstVideoPts == kRtmpNoPts)
      c.mFirstVideoPts = raw;
    const bool key = IsKey(*packet);
    if (c.mWaitKeyFrame && !key) {
      DropVideo(1);
      // The key frame may have gone before the push started, and the
      // encoder grants a request only some time after its last key frame:
      // ask again while waiting, or the stream could stay without video
      // until the next group of pictures. (A wait after a congestion drop
      // asked for nothing and takes the next key frame in its time.)
      if (key_request_pending_ &&
          NowUs() - last_key_request_us_ >= kKeyFrameRequestRepeatUs) {
        RequestKeyFrame();
      }
      return 0;
    }
    // The base is the first frame that goes out, so nothing sent is
    // earlier than time 0 and no two frames share it.
    if (c.mBasePts == kRtmpNoPts)
      c.mBasePts = raw;
    // A frame captured before the base would get a negative time.
    if (raw < c.mBasePts) {
      DropVideo(1);
      return 0;
    }
    // With a base of 2000000 µs, a frame captured at 2033000 µs gets stream time 33 ms, on the
    // same zero as audio.
    const int64_t pts = (raw - c.mBasePts) / 1000;
    c.mLastVideoPts = pts;
    packet->pts = pts;
    if (key) {
      c.mWaitKeyFrame = 0;
      key_request_pending_ = false;
    }
  }
  c.mBytesQueued += packet->size;
  c.mVideoQueue.push_back(packet);
  report.Appended();
  c.mLastVideoPtsQueued = packet->pts;
  TakeFpsSample();
  c.mVideoQueueLength = static_cast<int64_t>(c.mVideoQueue.size());
  TakeQueueSample();
  // Comes after the key frame is queued and the base is set, because QueueAudio compares the held
  // frames with that base.
  if (!c.mWaitKeyFrame && !held_audio_.empty())
    ReleaseHeldAudio();
  MaybeRunTurn();
  return 0;
}

// Sends right after an intake unless too much data waits on the task queue. In that case taking
// packets in goes first, as a slow send would hold them all up.
bool RtmpPusherPlugin::MaybeRunTurn() {
  if (GetTaskQueue()->PendingDataTasks() > kMaxPendingForTurn)
    return false;
  last_turn_sent_ = OnIdle() == 1;
  return last_turn_sent_;
}

void RtmpPusherPlugin::LooperTick() {
  RtmpPusherContext& c = *ctx_;
  // One turn always runs (it also notices a dropped link); more while the
  // queue is otherwise idle and frames keep going out.
  do {
    last_turn_sent_ = OnIdle() == 1;
  } while (last_turn_sent_ &&
           (!c.mAudioQueue.empty() || !c.mVideoQueue.empty()) &&
           GetTaskQueue()->PendingCommandTasks() == 0 &&
           GetTaskQueue()->PendingDataTasks() == 0);
}

// One turn: settles the accounts, drops on congestion, checks the link and sends at most one
// packet. It returns 1 when a packet went out. A packet leaves its queue after its send succeeded,
// so a failed one stays at the head for a later turn.
int RtmpPusherPlugin::OnIdle() {
  RtmpPusherContext& c = *ctx_;
  ReportRefused();
  CollectLeft();
  // Either sign of congestion is enough: too many send timeouts since the last successful send, or
  // more video queued than the high-water mark. A queue exactly at the mark is left alone.
  if (c.mSendTimeoutCount >= c.mMaxSendTimeoutCount ||
      static_cast<int64_t>(c.mVideoQueue.size()) > c.mVideoQueueHighWater) {
    CongestionDrop();
  }
  // With nothing to send the link is not checked, so a lost connection is noticed when the next
  // packet is queued.
  if (c.mStatus != kStatusPushing ||
      (c.mAudioQueue.empty() && c.mVideoQueue.empty())) {
    return 0;
  }
  const bool connected = c.mRtmp && c.mRtmp->IsConnected();
  if (!connected) {
    SettleLeaving();
    // HandleLinkLoss raises the retry count to its maximum when it fails, so later turns do not
    // start the whole series again until the count is reset.
    if (c.mCurrentConnectRetry < c.mMaxConnectRetryCount && !c.mStopWorking) {
      HandleLinkLoss();
    }
    return 0;
  }

  // With packets in both queues, audio goes first until its last sent time leads video by
  // ptsMaxDiff. With a limit of 300, audio at 1000 and video at 800 pick audio, while audio at
  // 1100 picks video. After a flush both times are equal, which favours audio for a positive
  // limit.
  std::deque<std::shared_ptr<Packet>>* queue;
  if (c.mVideoQueue.empty())
    queue = &c.mAudioQueue;
  else if (c.mAudioQueue.empty())
    queue = &c.mVideoQueue;
  else if (c.mLastSentAudioPts - c.mLastSentVideoPts < c.ptsMaxDiff)
    queue = &c.mAudioQueue;
  else
    queue = &c.mVideoQueue;
  c.mAvPtsDiff = c.mLastSentVideoPts - c.mLastSentAudioPts;
  std::shared_ptr<Packet> packet = queue->front();
  c.mLastPacketSize = packet->size;
  const bool is_audio = (packet->packet_type & kPacketAudio) != 0;
  const bool is_video = (packet->packet_type & kPacketVideo) != 0;
  // A packet that is neither audio nor video would block the head of the queue, so it is removed
  // and reported as dropped.
  if (!is_audio && !is_video) {
    queue->pop_front();
    ReportConsume(*packet, kConsumeDropped);
    return 0;
  }
  const int64_t pts = packet->pts;
  const int64_t now_us = NowUs();
  if (is_audio) {
    // Noted before the send, so it also shows a packet whose send failed.
    c.mLastAudioPtsTried = pts;
    const int r =
        c.mRtmp->SendAAC(packet->data, packet->size, packet->packet_type, pts);
    DUV_LOGD(kRtmpPusherPluginTag,
             "rtmp send audio type %d size %d pts %lld sendsuc %d",
             packet->packet_type, packet->size, static_cast<long long>(pts), r);
    // Zero means failure for the send calls, the opposite of Connect.
    if (r == 0) {
      ++c.mAudioSendFailCount;
      DUV_LOGE(kRtmpPusherPluginTag, "send packet failed");
      return 0;
    }
    // mFirstAudioPts is set by the first real frame taken in, so configuration sent before that
    // does not count as the first audio.
    if (!c.mFirstAudioSent && c.mFirstAudioPts != kRtmpNoPts) {
      c.mFirstAudioSent = 1;
      c.mFirstAudioSendTimeUs = now_us;
    }
    c.mAudioSendRate.AddSample(now_us);
  } else {
    c.mLastVideoPtsTried = pts;
    const bool key = IsKey(*packet);
    const int r =
        c.mIsHevc == 1
            ? c.mRtmp->SendHevc(packet->data, packet->size, packet->packet_type,
                                pts, static_cast<int32_t>(packet->cts),
                                packet->sps_pps_update)
            : c.mRtmp->SendH264(packet->data, packet->size, packet->packet_type,
                                pts, static_cast<int32_t>(packet->cts),
                                packet->sps_pps_update);
    DUV_LOGD(kRtmpPusherPluginTag,
             "rtmp send video type %d size %d pts %lld cts %lld sendSuc %d  "
             "spschang %d",
             packet->packet_type, packet->size, static_cast<long long>(pts),
             static_cast<long long>(packet->cts), r, packet->sps_pps_update);
    if (r == 0) {
      ++c.mVideoSendFailCount;
      if (key)
        c.mLastKeyFramePts = pts;
      DUV_LOGE(kRtmpPusherPluginTag, "send packet failed");
      return 0;
    }
    ComputeVideoDelays(*packet);
    c.mVideoSendRate.AddSample(now_us);
    if (!c.mFirstVideoSent && c.mFirstVideoPts != kRtmpNoPts) {
      c.mFirstVideoSent = 1;
      c.mFirstVideoSendTimeUs = now_us;
    }
    if (key)
      c.mLastKeyFramePts = pts;
  }

  const auto& monitor = GetTaskQueue()->monitor();
  if (monitor)
    monitor->CountSent(is_audio ? TaskQueueMonitor::kAudio
                                : TaskQueueMonitor::kVideo);
  MaybeSendFirstFrameEvent();
  if (c.mFirstSentPts == kRtmpNoPts)
    c.mFirstSentPts = pts;
  else if (!IsConfig(*packet))
    c.mMaxPtsSpan = std::max<int64_t>(c.mMaxPtsSpan, pts - c.mFirstSentPts);
  int64_t written = 0, left = 0;
  // GetWireCounts gives running byte totals. A packet that ends at 5000 written bytes waits in
  // leaving_ while 4200 have left and is counted once the total reaches 5000. Without such totals
  // it counts as sent at once.
  if (c.mRtmp->GetWireCounts(&written, &left)) {
    leaving_.push_back({written, packet->size, !is_audio});
    CollectLeft();
  } else {
    CountSent(!is_audio, packet->size, now_us);
  }
  // A packet that got through ends the run of timeouts, so only consecutive ones lead to a
  // congestion drop.
  c.mSendTimeoutCount = 0;
  // Configuration is kept out of the last sent times, which decide the choice between audio and
  // video above.
  if (!IsConfig(*packet)) {
    if (is_audio)
      c.mLastSentAudioPts = pts;
    else
      c.mLastSentVideoPts = pts;
  }
  queue->pop_front();
  ReportConsume(*packet, kConsumeHandedOn);
  return 1;
}

// Splits a frame's delay into the time before encoding, encoding and sending, in ms. With capture
// 100, input 110, output 140, an encode duration of 25 and now 150, that is 10, 25 and 10, in
// total 45. A packet that is not a VideoPacket leaves the last figures standing.
void RtmpPusherPlugin::ComputeVideoDelays(const Packet& packet) {
  const auto* video = dynamic_cast<const VideoPacket*>(&packet);
  if (!video)
    return;
  const int64_t now_ms = NowUs() / 1000;
  const int64_t c = video->capture_time_ms;
  const int64_t c2 = video->time_a;
  const int64_t e = video->input_time_ms;
  const int64_t o = video->output_time_ms;
  const int64_t d = video->encode_duration_ms;
  int64_t pre = 0;
  if (c > 0 && e > c)
    pre = e - c;
  else if (c2 > 0)
    pre = std::max<int64_t>(e - c2, 0);
  // The encoder's own figure is preferred; without one, the span from input to output is used.
  const int64_t encode = d > 0 ? d : o - e;
  const int64_t send = now_ms - o;
  // The four figures are written under one lock, so GetVideoDelayInfo reads values of the same
  // frame.
  std::lock_guard<std::mutex> lock(ctx_->mLatencyLock);
  ctx_->mPreEncodeDelayMs = static_cast<int32_t>(pre);
  ctx_->mEncodeDelayMs = static_cast<int32_t>(encode);
  ctx_->mSendDelayMs = static_cast<int32_t>(send);
  ctx_->mTotalDelayMs = static_cast<int32_t>(pre + encode + send);
}

// Fires once per push, when audio has gone out and video too unless the push is audio-only. A
// reconnection does not arm it again.
void RtmpPusherPlugin::MaybeSendFirstFrameEvent() {
  RtmpPusherContext& c = *ctx_;
  if (!c.mFirstFrameEventPending || !c.mFirstAudioSent ||
      !(c.mFirstVideoSent || c.mAudioOnly)) {
    return;
  }
  const int32_t audio_ms =
      static_cast<int32_t>((c.mFirstAudioSendTimeUs - c.mFirstAudioPts) / 1000);
  // In an audio-only push both video times are still kRtmpNoPts, so this comes to 0.
  const int32_t video_ms =
      static_cast<int32_t>((c.mFirstVideoSendTimeUs - c.mFirstVideoPts) / 1000);
  Notify(kRtmpEventFirstFrame, audio_ms, video_ms);
  c.mFirstFrameEventPending = 0;
}

void RtmpPusherPlugin::CountSent(bool video, int32_t size, int64_t now_us) {
  ctx_->mBytesSent += size;
  UpdateWindowAndHistory(video, size, now_us);
}

void RtmpPusherPlugin::CollectLeft() {
  if (leaving_.empty() || !ctx_->mRtmp)
    return;
  int64_t written = 0, left = 0;
  if (!ctx_->mRtmp->GetWireCounts(&written, &left))
    return;
  const int64_t now_us = NowUs();
  // Entries are in sending order with growing end positions, so the first one not fully gone ends
  // the search.
  while (!leaving_.empty() && leaving_.front().wire_end <= left) {
    CountSent(leaving_.front().video, leaving_.front().size, now_us);
    leaving_.pop_front();
  }
}

// Closes the books on a connection: frames handed to it that did not get out are added to the drop
// counts. They were reported to the monitor when they were handed on, so they are not reported
// again.
void RtmpPusherPlugin::SettleLeaving() {
  CollectLeft();
  if (leaving_.empty())
    return;
  RtmpPusherContext& c = *ctx_;
  int64_t video = 0, audio = 0;
  for (const Leaving& l : leaving_)
    ++(l.video ? video : audio);
  DropVideo(video);
  DropAudio(audio);
  DUV_LOGW(kRtmpPusherPluginTag,
           "connection ended with %lld video and %lld audio frames not gone "
           "out",
           static_cast<long long>(video), static_cast<long long>(audio));
  leaving_.clear();
}

// The caller holds mutex_. An entry exactly kWindowUs old is already out, and bytes_ is kept equal
// to the sum of the remaining sizes.
void SentBytesWindow::DropOld(int64_t now_us) {
  while (!sent_.empty() && sent_.front().time_us <= now_us - kWindowUs) {
    bytes_ -= sent_.front().size;
    sent_.pop_front();
  }
}

void SentBytesWindow::Add(int64_t now_us, int32_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  DropOld(now_us);
  sent_.push_back({now_us, size});
  bytes_ += size;
}

// Old entries are dropped on reading as well, so the rate falls to 0 when sending stops. The
// divisor is the full window even when it is only partly filled, so the figure climbs gradually
// after a start.
int64_t SentBytesWindow::BitsPerSecond(int64_t now_us) {
  std::lock_guard<std::mutex> lock(mutex_);
  DropOld(now_us);
  return bytes_ * 8 * 1000000 / kWindowUs;
}

void SentBytesWindow::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.clear();
  bytes_ = 0;
}

void RtmpPusherPlugin::UpdateWindowAndHistory(bool video,
                                              int32_t size,
                                              int64_t now_us) {
  RtmpPusherContext& c = *ctx_;
  (video ? c.mVideoSentBytes : c.mAudioSentBytes).Add(now_us, size);
  auto& max_size = video ? c.mMaxVideoPacketSize : c.mMaxAudioPacketSize;
  if (size > max_size)
    max_size = size;
  {
    std::lock_guard<std::mutex> lock(video ? c.mVideoHistoryLock
                                           : c.mAudioHistoryLock);
    // Maps a send time to the bytes sent up to then, so two entries subtract to the bytes between
    // them. Sizes 100, 200 and 50 are stored as 100, 300 and 350. If everything has expired, the
    // sum starts over with this packet.
    auto& history = video ? c.mVideoHistory : c.mAudioHistory;
    while (!history.empty() &&
           now_us - history.begin()->first > c.mHistoryWindowUs) {
      history.erase(history.begin());
    }
    const int64_t total =
        history.empty() ? size : history.rbegin()->second + size;
    history.emplace(now_us, total);
  }
  if (video)
    ++c.mVideoSendCount;
  else
    ++c.mAudioSendCount;
}

// Drops video from the front until a key frame leads a queue no longer than the low-water mark.
// With a mark of 10 and 30 frames whose keys are at positions 0, 15 and 25, the first two keys
// leave 30 and 15 and are dropped, the third leaves 5 and stays.
void RtmpPusherPlugin::CongestionDrop() {
  RtmpPusherContext& c = *ctx_;
  const int32_t video_before = static_cast<int32_t>(c.mVideoQueue.size());
  const int32_t audio_before = static_cast<int32_t>(c.mAudioQueue.size());
  int64_t last_dropped_pts = -1;
  bool dropped_video = false;
  while (!c.mVideoQueue.empty()) {
    const auto& head = c.mVideoQueue.front();
    if (IsKey(*head) &&
        static_cast<int64_t>(c.mVideoQueue.size()) <= c.mVideoQueueLowWater) {
      break;
    }
    // Read before pop_front, which ends the life of the element head refers to.
    last_dropped_pts = head->pts;
    dropped_video = true;
    ReportConsume(*head, kConsumeDropped);
    c.mVideoQueue.pop_front();
    DropVideo(1);
  }
  // No key frame was left to resume from, and later frames cannot be decoded without one, so
  // intake waits for the next.
  if (c.mVideoQueue.empty())
    c.mWaitKeyFrame = 1;
  // Audio follows the video: what is older than the last dropped frame goes, or the whole audio
  // queue while a key frame is awaited. The time base is kept, so the stream shows a gap and does
  // not restart at 0.
  if (dropped_video && last_dropped_pts > 0) {
    while (!c.mAudioQueue.empty()) {
      const auto& head = c.mAudioQueue.front();
      if (!(head->pts < last_dropped_pts || c.mWaitKeyFrame))
        break;
      ReportConsume(*head, kConsumeDropped);
      c.mAudioQueue.pop_front();
      DropAudio(1);
    }
  }
  const int32_t video_after = static_cast<int32_t>(c.mVideoQueue.size());
  const int32_t audio_after = static_cast<int32_t>(c.mAudioQueue.size());
  DUV_LOGW(kRtmpPusherPluginTag,
           "congestion drop video %d -> %d audio %d -> %d", video_before,
           video_after, audio_before, audio_after);
  if (c.mRtmp && c.mRtmp->IsConnected() && core()) {
    core()->NotifyMsg(std::make_shared<ExEventMsg>(
        kRtmpEventCongestionDrop, video_before, video_after, audio_before,
        audio_after, 0, 0, std::string(), std::string()));
  }
  ++c.mDropEventCount;
  // Without this the next turn would still see the timeout limit reached and drop again.
  c.mSendTimeoutCount = 0;
}

// Tells the loss once, as mLinkUp is cleared right after, then reconnects while the queue waits.
// Using up the retry count on failure is what stops OnIdle from trying again.
void RtmpPusherPlugin::HandleLinkLoss() {
  RtmpPusherContext& c = *ctx_;
  if (c.mLinkUp)
    Notify(kRtmpEventLinkLost, 0, -1);
  DUV_LOGD(kRtmpPusherPluginTag,
           "reconnect mCurrentConnectRetry %d , mMaxConnectRetryCount "
           "%d,mReconnectInterval %d",
           c.mCurrentConnectRetry, c.mMaxConnectRetryCount,
           c.mReconnectInterval);
  ++c.mReconnectTriggerCount;
  c.mLinkUp = 0;
  if (Reconnection(c.mMaxConnectRetryCount, c.mReconnectInterval) != 0)
    c.mCurrentConnectRetry = c.mMaxConnectRetryCount;
}

// Doubles the wait per attempt up to a ceiling. Starting at 1000 with a ceiling of 5000, the waits
// are 1000, 2000, 4000 and 5000. An interval above the ceiling is used unchanged for all attempts.
int RtmpPusherPlugin::ReconnectSleepMs(int interval_ms, int attempt) {
  int64_t ms = std::max(interval_ms, kMinReconnectSleepMs);
  for (int i = 0; i < attempt && ms < kMaxReconnectSleepMs; ++i)
    ms *= 2;
  return static_cast<int>(
      std::min<int64_t>(ms, std::max(interval_ms, kMaxReconnectSleepMs)));
}

// Tries to connect until it succeeds, the attempts or the time run out, or a stop comes. A stop
// returns -1 without a failure event; running out sends kRtmpErrReconnectFail and returns it.
int RtmpPusherPlugin::Reconnection(int count, int interval_ms) {
  RtmpPusherContext& c = *ctx_;
  const int64_t start_ms = rtc::NowMs(rtc::TimeSource::kMonotonic);
  // A count of 0 or less still gives one attempt.
  const int attempts = std::max(count, 1);
  // The budget is what the backed-off waits of every attempt add up to; a
  // refused attempt fails at once, so the waits are what reaches a server
  // that is still letting the old session go.
  int64_t budget_ms = 0;
  for (int attempt = 0; attempt < attempts; ++attempt)
    budget_ms += ReconnectSleepMs(interval_ms, attempt);
  DUV_LOGD(kRtmpPusherPluginTag, "rtmp connect usetime %lld max %lld time %d",
           0LL, static_cast<long long>(budget_ms), 0);
  if (c.mStopWorking)
    return -1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (c.mStatus == kStatusStopped)
      return -1;
    if (attempt == 0) {
      DUV_LOGE(kRtmpPusherPluginTag, "TAVO_PUSHER_EVENT_PUSH_RECONNECT_START");
      Notify(kRtmpEventReconnectStart);
    }
    if (c.mRtmp && c.mRtmp->IsConnected()) {
      c.mRtmp->Disconnect();
      c.mLinkUp = 0;
    }
    // The wait comes before the connect, on the first attempt too. The stop flag is read right
    // after it, because a stop wakes the sleeper early.
    sleeper_(ReconnectSleepMs(interval_ms, attempt));
    if (c.mStopWorking)
      return -1;
    ++c.mReconnectAttemptCount;
    DUV_LOGE(kRtmpPusherPluginTag, "===== to connect %s", c.mUrl.c_str());
    const int r = Connect();
    if (r == 0 && c.mRtmp && c.mRtmp->IsConnected()) {
      DUV_LOGE(kRtmpPusherPluginTag,
               "TAVO_PUSHER_EVENT_PUSH_RECONNECT_SUCCESS");
      c.mLinkUp = 1;
      // Packets from before the loss are discarded and the times start from 0 again on the new
      // connection. The key-frame request follows, since Flush makes video wait for one.
      Flush();
      RequestKeyFrame();
      Notify(kRtmpEventReconnectSuccess);
      return 0;
    }
    const int64_t used_ms = rtc::NowMs(rtc::TimeSource::kMonotonic) - start_ms;
    // The time spent in connects counts too, so slow ones can use up the budget early: with waits
    // adding up to 7000 ms, a first attempt that ends after 7500 ms is the last.
    if (attempt == attempts - 1 || used_ms > budget_ms) {
      Notify(kRtmpErrReconnectFail, 0, 0,
             c.mRtmp ? c.mRtmp->LastFailure() : std::string());
      DUV_LOGE(kRtmpPusherPluginTag, "reconnect failed");
      return static_cast<int>(kRtmpErrReconnectFail);
    }
    DUV_LOGE(kRtmpPusherPluginTag, "reconnect sleep");
    DUV_LOGD(kRtmpPusherPluginTag, "rtmp connect usetime %lld max %lld time %d",
             static_cast<long long>(used_ms), static_cast<long long>(budget_ms),
             attempt + 1);
    if (c.mStopWorking)
      return -1;
  }
  return -1;
}

// Empties the queues for a fresh connection, reporting and counting what is dropped, and clears
// the time base so the next key frame, or audio frame in an audio-only push, defines time 0.
void RtmpPusherPlugin::Flush() {
  RtmpPusherContext& c = *ctx_;
  // The encoder sends its audio configuration once: a configuration packet
  // not yet sent must reach the next connection, or its audio is
  // undecodable.
  std::deque<std::shared_ptr<Packet>> kept;
  for (auto& packet : c.mAudioQueue) {
    if (IsConfig(*packet)) {
      kept.push_back(std::move(packet));
      continue;
    }
    ReportConsume(*packet, kConsumeDropped);
    DropAudio(1);
  }
  c.mAudioQueue = std::move(kept);
  for (auto& packet : c.mVideoQueue) {
    ReportConsume(*packet, kConsumeDropped);
    DropVideo(1);
  }
  c.mVideoQueue.clear();
  c.mLastSentAudioPts = c.mLastSentVideoPts = kRtmpNoPts;
  c.mFirstVideoPts = c.mFirstAudioPts = c.mBasePts = kRtmpNoPts;
  DropHeldAudio();
  audio_preroll_drops_ = 0;  // the next connection starts afresh
  c.mFirstVideoSendTimeUs = c.mFirstAudioSendTimeUs = kRtmpNoPts;
  c.mWaitKeyFrame = 1;
}

// Does nothing in an audio-only push or when no target plugin is set. Otherwise it marks the
// request as pending with its time, by which AddVideoPacket decides when to ask again.
void RtmpPusherPlugin::RequestKeyFrame() {
  const int target = target_plugin_id_.load();
  if (ctx_->mAudioOnly || target < 0 || !core())
    return;
  key_request_pending_ = true;
  last_key_request_us_ = NowUs();
  core()->SendMsg(
      target, std::make_shared<ExEventMsg>(kEventKeyFrameRequest, 0, 0, 0, 0, 0,
                                           0, std::string(), std::string()));
}

// Called back by the connection with the plugin as user_data. With a limit of 5, five timeouts
// without a successful send raise the count to 5, which makes the next turn drop packets; a
// further one before that turn sends kRtmpErrSendTimeout.
void RtmpPusherPlugin::OnSendTimeout(int, void* user_data) {
  auto* self = static_cast<RtmpPusherPlugin*>(user_data);
  DUV_LOGE(kRtmpPusherPluginTag, "send pkt time out");
  RtmpPusherContext& c = *self->ctx_;
  if (c.mSendTimeoutCount < c.mMaxSendTimeoutCount)
    ++c.mSendTimeoutCount;
  else
    self->Notify(kRtmpErrSendTimeout);
}

void RtmpPusherPlugin::OnSeiSent(void* user_data) {
  static_cast<RtmpPusherPlugin*>(user_data)->Notify(kRtmpEventSeiSent);
}

// Works on the calling thread and not on the queue, so it takes rtmp_mutex_ to keep the connection
// in place while it is used.
int RtmpPusherPlugin::OnServicePusherAddSeiInfoReq(uint8_t* data,
                                                   int size,
                                                   int repeat,
                                                   int delay_ms,
                                                   bool key_frame_only,
                                                   bool gdelay) {
  // The plugin owns `data` from here on, in every path.
  std::unique_ptr<uint8_t, decltype(&free)> owned(data, &free);
  if (ctx_->mStatus != kStatusPushing) {
    DUV_LOGE(kRtmpPusherPluginTag,
             "OnService::PusherAddSeiInfoReq, status = %d",
             ctx_->mStatus.load());
    return static_cast<int>(kRtmpErrInvalidState);
  }
  if (!data)
    return 0;
  std::lock_guard<std::mutex> lock(rtmp_mutex_);
  // Only the RtmpPusher class takes this data; with another IRtmp, or none, it is discarded and
  // the result is still 0.
  if (auto* pusher = dynamic_cast<RtmpPusher*>(ctx_->mRtmp.get())) {
    // The buffer is freed when this method returns, so the pusher has to be done with the pointer
    // by then. With gdelay set, no callback is given and no kRtmpEventSeiSent follows.
    pusher->SetSeiInfo(data, size, repeat, delay_ms, key_frame_only, gdelay,
                       gdelay ? nullptr : &OnSeiSent, this);
  }
  return 0;
}

int RtmpPusherPlugin::AddSeiInfo(SeiInfo info) {
  // release() passes the buffer's ownership on; the callee frees it on its error paths as well.
  return OnServicePusherAddSeiInfoReq(info.data.release(), info.size,
                                      info.repeat, info.delay_ms,
                                      info.key_frame_only, info.gdelay);
}

// ---------------------------------------------------------------------------
// Statistics.

void RtmpPusherPlugin::TakeQueueSample() {
  RtmpPusherContext& c = *ctx_;
  const int64_t now = rtc::NowMs(rtc::TimeSource::kMonotonic);
  if (c.mLastQueueSampleMs == 0) {
    c.mLastQueueSampleMs = now;
    return;
  }
  if (now - c.mLastQueueSampleMs < 1000)
    return;
  c.mLastQueueSampleMs = now;
  std::lock_guard<std::mutex> lock(c.mQueueHistoryLock);
  // One is taken off the size, down to 0, so a queue that holds a single packet reads as empty.
  PushBounded(
      &c.mVideoQueueHistory,
      std::max<int32_t>(static_cast<int32_t>(c.mVideoQueue.size()) - 1, 0));
  PushBounded(
      &c.mAudioQueueHistory,
      std::max<int32_t>(static_cast<int32_t>(c.mAudioQueue.size()) - 1, 0));
}

// Samples the video send rate at most once per second, driven by incoming video packets; without
// them the history stands still.
void RtmpPusherPlugin::TakeFpsSample() {
  RtmpPusherContext& c = *ctx_;
  const int64_t now = rtc::NowMs(rtc::TimeSource::kMonotonic);
  if (c.mLastFpsSampleMs == 0) {
    c.mLastFpsSampleMs = now;
    return;
  }
  if (now - c.mLastFpsSampleMs < 1000)
    return;
  c.mLastFpsSampleMs = now;
  const int32_t rate = static_cast<int32_t>(c.mVideoSendRate.Rate());
  std::lock_guard<std::mutex> lock(c.mFpsHistoryLock);
  PushBounded(&c.mVideoSendFpsHistory, rate);
}

// Average rate over the last window_us before the newest entry. Too little history gives -1 and a
// window under one second gives 0, so callers must tell these from a real rate.
int32_t RtmpPusherPlugin::LatestBitRate(bool video, int64_t window_us) {
  RtmpPusherContext& c = *ctx_;
  std::lock_guard<std::mutex> lock(video ? c.mVideoHistoryLock
                                         : c.mAudioHistoryLock);
  const auto& history = video ? c.mVideoHistory : c.mAudioHistory;
  if (history.size() < 2)
    return -1;
  const int64_t t = history.rbegin()->first - window_us;
  // The window reaches back before the oldest entry, so the bytes at its start are not known.
  if (t < 0 || t < history.begin()->first)
    return -1;
  // First entry at or after the window's start. With a 2 s window, the newest entry at 10000000
  // with 500000 bytes and the one found at 8010000 with 250000, the rate is 250000 * 8 / 2 =
  // 1000000 bit/s.
  auto found = history.lower_bound(t);
  if (video) {
    DUV_LOGD(kRtmpPusherPluginTag,
             "rtmp GetLatestVideoBitRate index %d, size %d",
             static_cast<int>(std::distance(history.begin(), found)),
             static_cast<int>(history.size()));
  }
  if (window_us < 1000000)
    return 0;
  const int64_t seconds = window_us / 1000000;
  // Cumulative bytes are 64-bit; a rate beyond 32 bits saturates instead of
  // wrapping into a small or negative figure.
  const int64_t bps = (history.rbegin()->second - found->second) * 8 / seconds;
  const int32_t result = static_cast<int32_t>(
      std::min<int64_t>(bps, std::numeric_limits<int32_t>::max()));
  if (video && result <= 99999)
    DUV_LOGE(kRtmpPusherPluginTag, "bitrate %d", result);
  return result;
}

int32_t RtmpPusherPlugin::GetLatestVideoBitRate(int64_t window_us) {
  return LatestBitRate(true, window_us);
}

int32_t RtmpPusherPlugin::GetLatestAudioBitRate(int64_t window_us) {
  return LatestBitRate(false, window_us);
}

// Uses the sliding byte window and not the history behind LatestBitRate, so it has a figure from
// the first packet on and decays to 0 when nothing is sent.
int64_t RtmpPusherPlugin::CurrentBitrate(bool video) {
  RtmpPusherContext& c = *ctx_;
  return (video ? c.mVideoSentBytes : c.mAudioSentBytes).BitsPerSecond(NowUs());
}

int64_t RtmpPusherPlugin::GetCurrentVideoSendBitrate() {
  return CurrentBitrate(true);
}

int64_t RtmpPusherPlugin::GetCurrentAudioSendBitrate() {
  return CurrentBitrate(false);
}

// Returns the bytes pending at the socket. The lock keeps the connection from being deleted during
// the call; without an RtmpPusher the answer is 0, as in the two getters below.
int RtmpPusherPlugin::GetSocketBufferOverflow() {
  std::lock_guard<std::mutex> lock(rtmp_mutex_);
  auto* pusher = dynamic_cast<RtmpPusher*>(ctx_->mRtmp.get());
  return pusher ? pusher->GetSocketPendingBytes() : 0;
}

int RtmpPusherPlugin::GetSocketSendDelayMs() {
  std::lock_guard<std::mutex> lock(rtmp_mutex_);
  auto* pusher = dynamic_cast<RtmpPusher*>(ctx_->mRtmp.get());
  return pusher ? pusher->GetSocketSendDelayMs() : 0;
}

int RtmpPusherPlugin::GetSocketSendBufferSize() {
  std::lock_guard<std::mutex> lock(rtmp_mutex_);
  auto* pusher = dynamic_cast<RtmpPusher*>(ctx_->mRtmp.get());
  return pusher ? pusher->GetSocketSendBufferSize() : 0;
}

// In µs, from capture to arrival at this plugin, not to the send. Outside a push it is 0.
int64_t RtmpPusherPlugin::GetAudioLatency() {
  return ctx_->mStatus == kStatusPushing ? ctx_->mAudioLatencyUs.load() : 0;
}

int64_t RtmpPusherPlugin::GetVideoLatency() {
  return ctx_->mStatus == kStatusPushing ? ctx_->mVideoLatencyUs.load() : 0;
}

RtmpVideoDelays RtmpPusherPlugin::GetVideoDelayInfo() {
  std::lock_guard<std::mutex> lock(ctx_->mLatencyLock);
  return {ctx_->mPreEncodeDelayMs, ctx_->mEncodeDelayMs, ctx_->mSendDelayMs,
          ctx_->mTotalDelayMs};
}

std::string RtmpPusherPlugin::GetVideoQueueHistory() {
  return DequeText(ctx_->mQueueHistoryLock, ctx_->mVideoQueueHistory);
}

std::string RtmpPusherPlugin::GetAudioQueueHistory() {
  return DequeText(ctx_->mQueueHistoryLock, ctx_->mAudioQueueHistory);
}

std::string RtmpPusherPlugin::GetVideoSendFpsHistory() {
  return DequeText(ctx_->mFpsHistoryLock, ctx_->mVideoSendFpsHistory);
}

// The inner scope releases the video lock before the audio lock is taken, so the two are not held
// together.
void RtmpPusherPlugin::ClearHistories() {
  {
    std::lock_guard<std::mutex> lock(ctx_->mVideoHistoryLock);
    ctx_->mVideoHistory.clear();
  }
  std::lock_guard<std::mutex> lock(ctx_->mAudioHistoryLock);
  ctx_->mAudioHistory.clear();
}

// Afterwards LatestBitRate answers -1 until two new entries have been recorded.
void RtmpPusherPlugin::ResetStatisticsInfo() {
  DUV_LOGD(kRtmpPusherPluginTag, "ResetStatisticsInfo");
  ClearHistories();
}

// Clears the figures of one push. The drop counters and the totals of queued and sent bytes are
// not touched and run on across pushes.
void RtmpPusherPlugin::ResetAllStatisticsInfo() {
  DUV_LOGD(kRtmpPusherPluginTag, "ResetAllStatisticsInfo");
  ClearHistories();
  RtmpPusherContext& c = *ctx_;
  c.mVideoSentBytes.Reset();
  c.mAudioSentBytes.Reset();
  c.mAudioQueueLength = 0;
  c.mVideoQueueLength = 0;
  c.mLastAudioPtsTried = 0;
  c.mLastVideoPtsTried = 0;
  // Zero tells NoteInterval that there is no previous frame, so the first frame of a new push is
  // not measured against the last one of the old.
  c.mLastAudioPtsIn = 0;
  c.mLastVideoPtsIn = 0;
  c.mLastAudioPts = 0;
  c.mLastVideoPts = 0;
  c.mLastKeyFramePts = 0;
  c.mLastVideoPtsQueued = 0;
  c.mLastAudioPtsQueued = 0;
  c.mVideoSendCount = 0;
  c.mAudioSendCount = 0;
  c.mVideoSendFailCount = 0;
  c.mAudioSendFailCount = 0;
  c.mAudioLatencyUs = 0;
  c.mVideoLatencyUs = 0;
  c.mLastPacketSize = 0;
  c.mAvPtsDiff = 0;
  c.mMaxAudioPacketSize = 0;
  c.mMaxVideoPacketSize = 0;
}

}  // namespace avcore
