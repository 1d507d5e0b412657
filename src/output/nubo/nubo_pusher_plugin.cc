/*
 * Publishes encoded audio and video to a nubo: URL and keeps that publish alive. Engine commands
 * run on the plugin's own task queue through Invoke, which waits for the result; the proxy's
 * connection events reach the same queue through Post, so the connection logic is serialised
 * there. Media enters at DataProcess, is moved to a common time base and goes to the NetworkProxy
 * while the push is both publishing and sending. A lost link starts a timer and retries, bounded
 * by count and by time. InitPusher has to precede StartPush, and the context ctx_ carries the
 * state, status and counters that the statistics getters read.
 */
#include "output/nubo/nubo_pusher_plugin.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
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
#include "core/task_base_dispatcher.h"
#include "core/task_queue_monitor.h"
#include "core/video_packet.h"
#include "netsdk/common/media_event.h"
#include "output/rtmp/flv_tag.h"

namespace avcore {

namespace {

constexpr char kNuboTag[] = "NuboPusher";
// What Invoke returns if the queue did not run the body, so a caller can tell that from the body's
// own result.
constexpr int kNuboQueueNotRunning = static_cast<int>(0x800003e9);
// The first four values go into ctx_->state, the lifecycle the engine drives. Those from kNuboIdle
// on go into ctx_->status, the condition of the link. The two move separately: a published push
// whose link drops keeps state kNuboPublishing while its status becomes kNuboReconnecting.
constexpr int32_t kNuboUninit = 0;
constexpr int32_t kNuboInit = 1;
constexpr int32_t kNuboPublishing = 3;
constexpr int32_t kNuboStopped = 7;
constexpr int32_t kNuboIdle = 100;
constexpr int32_t kNuboReconnecting = 200;
constexpr int32_t kNuboSending = 300;
// The retries are over. The publish callbacks and loss handling ignore events in this status,
// until DoStart sets kNuboIdle or DoReconnectPush opens a new loss.
constexpr int32_t kNuboGaveUp = 400;
constexpr uint64_t kNuboKeyFrameRequest = 1;
// Written into each SEI unit that BuildSei makes. Receivers tell this user data from other
// unregistered SEI by its UUID, so a change here makes it unrecognisable to them.
constexpr uint8_t kNuboSeiUuid[kSeiUuidSize] = {
    0x20, 0x18, 0x01, 0x17, 0x14, 0x30, 0x07, 0x01,
    0x96, 0x75, 0x19, 0xd4, 0x19, 0x81, 0x03, 0x07};

// Asks the engine to read the transport's new bitrate.
class NuboQosBitrateUpdateMsg : public PluginMsg {
 public:
  NuboQosBitrateUpdateMsg() : PluginMsg(kPluginMsgNuboQosBitrateUpdate) {}
};

// rfind with position 0 can match at the very start only, so this is a prefix test. It is
// case-sensitive: "NUBO:" does not pass.
bool NuboIsUrl(const std::string& url) {
  return url.rfind("nubo:", 0) == 0;
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647, not a negative number.
int32_t NuboClamp32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()));
}

// Integer percentage, rounded down: 5 of 200 gives 500 / 200 = 2. A whole of zero, as before any
// traffic, gives 0 rather than a division by zero.
int32_t NuboPercent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0 : NuboClamp32(static_cast<int64_t>(part * 100 / whole));
}

void NuboStoreMax(std::atomic<int32_t>* max, int32_t value) {
  if (value > max->load())
    max->store(value);
}

}  // namespace

NuboPusherPlugin::NuboPusherPlugin(MicroCoreHandler* core,
                                   int id,
                                   std::string client_id)
    : PluginInterface(core,
                      id,
                      "NuboPusher",
                      "nubo",
                      nullptr,
                      SerialTaskQueue::kModeOwnThread),
      client_id_(std::move(client_id)),
      ctx_(std::make_shared<NuboPusherPluginContext>()),
      wake_(std::make_unique<rtc::Event>(/*manual_reset=*/true, false)) {
  // The proxy gets a raw pointer to this object, which is why the destructor has to end the proxy
  // before the members go.
  proxy_ = std::make_shared<NetworkProxy>(this, core);
  // The reconnect pause waits on an event rather than sleeping, so a stop can cut it short. The
  // event is manual-reset: once set, each later wait returns at once until StartPush or
  // ReconnectPush resets it.
  sleeper_ = [this](int ms) { wake_->Wait(ms); };
}

NuboPusherPlugin::~NuboPusherPlugin() {
  stopping_ = true;
  // Frees a reconnect task that may be waiting on the queue, which would otherwise hold up the
  // teardown for its whole interval.
  wake_->Set();
  StopLossTimer();
  // The SDK's threads call into this object: end them first.
  proxy_.reset();
}

// Messages and links need no work here: commands arrive as direct calls, and DataProcess ignores
// the link a packet came over.
int NuboPusherPlugin::MsgProcess(std::shared_ptr<PluginMsg>) {
  return 0;
}
int NuboPusherPlugin::LinkAsSource(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}
int NuboPusherPlugin::UnlinkAsSource(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}
int NuboPusherPlugin::LinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}
int NuboPusherPlugin::UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

void NuboPusherPlugin::Post(const char* name, std::function<void()> body) {
  // The bodies capture a raw this, so the task holds a weak reference and locks it first: a
  // destroyed plugin skips the body, and a live one is kept alive while the body runs. The weak
  // reference exists only once a shared_ptr owns the plugin, so Post is of no use in the
  // constructor.
  std::weak_ptr<PluginInterface> weak = weak_from_this();
  GetTaskQueue()->PostTask(
      CoreTask::create(rtc::Location(name, "nubo_pusher_plugin"), name, 0,
                       [weak, body = std::move(body)] {
                         if (auto self = weak.lock())
                           body();
                       }));
}

int NuboPusherPlugin::Invoke(const char* name,
                             const std::function<int()>& body) {
  int result = kNuboQueueNotRunning;
  // The caller is blocked until the body has run. That is what allows the body to capture the
  // caller's locals by reference, here and in the methods that use Invoke.
  GetTaskQueue()->InvokeInternal(rtc::Location(name, "nubo_pusher_plugin"),
                                 [&] { result = body(); });
  return result;
}

void NuboPusherPlugin::FlushForTesting() {
  // An empty task on the serial queue: when it has run, the tasks queued before it have run too.
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {});
}

void NuboPusherPlugin::Notify(uint32_t code,
                              int32_t value,
                              int32_t value2,
                              const std::string& text) {
  if (core())
    core()->NotifyMsg(
        std::make_shared<EventNotifyReq>(code, value, value2, text));
}

// ---------------------------------------------------------------------------
// The engine's calls.

int NuboPusherPlugin::InitPusher(const NuboPushParams& params) {
  return Invoke("InitPusher", [&] { return DoInit(params); });
}

int NuboPusherPlugin::DoInit(const NuboPushParams& p) {
  NuboPusherPluginContext& c = *ctx_;
  // A second init without UnInitPusher in between changes nothing, yet reports success.
  if (c.state != kNuboUninit) {
    DUV_LOGW(kNuboTag, "nubo pusher=%p do init with illegal status=%d",
             static_cast<void*>(this), c.state.load());
    return 0;
  }
  if (!proxy_) {
    DUV_LOGE(kNuboTag, "nubo pusher=%p do init failure, network_proxy is null",
             static_cast<void*>(this));
    return static_cast<int>(kNuboErrPublish);
  }
  NetworkProxyInitParams init;
  init.client_id = client_id_;
  init.audio_sample_rate = p.audio_sample_rate;
  init.audio_channels = p.audio_channels;
  init.audio_codec = 1006;
  init.video_codec = p.hevc == 1 ? 4 : 3;
  init.video_bitrate = p.video_bitrate;
  init.video_fps = p.fps;
  init.video_width = p.width;
  init.video_height = p.height;
  proxy_->Init(init);
  c.audio_only = p.audio_only ? 1 : 0;
  c.hevc = p.hevc;
  c.max_attempts = p.max_reconnect;
  // An interval of zero or less keeps the value the context already has.
  if (p.reconnect_interval_ms >= 1)
    c.reconnect_interval_ms = p.reconnect_interval_ms;
  c.attempts = 0;
  c.first_send_us = c.first_video_pts = c.first_audio_pts = c.base_pts =
      kNuboNoPts;
  c.loss_start_ms = 0;
  // Kept for a StartPush with an empty URL and for each republish.
  c.url = p.url;
  c.sei.clear();
  c.sei_repeat = c.sei_delay_ms = c.sei_sent = 0;
  c.sei_set_ms = 0;
  c.sei_key_only = false;
  c.status = kNuboIdle;
  c.state = kNuboInit;
  DUV_LOGI(kNuboTag, "nubo pusher=%p init success", static_cast<void*>(this));
  return 0;
}

int NuboPusherPlugin::StartPush(const std::string& url) {
  // Cleared on the caller's thread before the work is queued. With the event left set by an
  // earlier stop, the pauses between reconnects would end at once.
  stopping_ = false;
  wake_->Reset();
  return Invoke("StartPush", [&] { return DoStart(url); });
}

int NuboPusherPlugin::DoStart(const std::string& url) {
  NuboPusherPluginContext& c = *ctx_;
  const int32_t state = c.state;
  // A stopped push may start again without a new init; one that is already publishing may not.
  if (state == kNuboUninit || state == kNuboPublishing) {
    DUV_LOGW(kNuboTag, "nubo pusher=%p do init with illegal status=%d",
             static_cast<void*>(this), state);
    return static_cast<int>(kNuboErrInvalidState);
  }
  // Leaving kNuboGaveUp matters here: DoPublishSuccess would ignore the answer to this new publish
  // while the old give-up stood.
  c.status = kNuboIdle;
  unreachable_cause_.clear();
  if (!url.empty()) {
    c.url = url;
    DUV_LOGI(kNuboTag, "nubo pusher=%p change pusher url=%s",
             static_cast<void*>(this), url.c_str());
  }
  c.published = 0;
  // A publish is requested: its success, not a stale one, makes state 3.
  c.state = kNuboInit;
  DUV_LOGI(kNuboTag, "nubo pusher=%p do start", static_cast<void*>(this));
  // Zero or more means the request was accepted, not that the stream is up. The answer comes later
  // through OnPublishSuccess or OnPublishFailure.
  if (StartPublish() >= 0)
    return 0;
  Notify(kNuboErrPublish);
  return static_cast<int>(kNuboErrPublish);
}

int NuboPusherPlugin::StartPublish() {
  if (!proxy_) {
    DUV_LOGE(kNuboTag,
             "nubo pusher=%p do init failure, get duv funcs handler failure",
             static_cast<void*>(this));
    return -1;
  }
  return proxy_->Publish(PublishUrl(ctx_->url, ctx_->audio_only != 0));
}

std::string NuboPusherPlugin::PublishUrl(const std::string& url,
                                         bool audio_only) {
  if (!audio_only)
    return url;
  // Parameters follow '?' (or this system's '@'); a URL without any gets
  // them after a '?', not after a stray '&'.
  const bool has_params = url.find_first_of("?@") != std::string::npos;
  return url + (has_params ? "&subvideo=no" : "?subvideo=no");
}

int NuboPusherPlugin::StopWorking() {
  // From the caller's thread: a reconnect task waiting on the queue must
  // end now, not after its interval.
  stopping_ = true;
  wake_->Set();
  // The empty task waits for whatever the queue is doing. The push itself is not withdrawn here;
  // StopPush does that.
  GetTaskQueue()->InvokeInternal(
      rtc::Location("StopWorking", "nubo_pusher_plugin"), [] {});
  return 0;
}

int NuboPusherPlugin::StopPush() {
  // Set before queueing, as DoStop cannot run until a reconnect waiting on the same queue has
  // returned.
  stopping_ = true;
  wake_->Set();
  return Invoke("StopPush", [&] { return DoStop(); });
}

int NuboPusherPlugin::DoStop() {
  NuboPusherPluginContext& c = *ctx_;
  DUV_LOGD(kNuboTag, "OnService NUBOPusherStoptReq");
  const int32_t state = c.state;
  // A publish still in flight (state 1 with a stream) is withdrawn too, or
  // the stream would come up after the application stopped it.
  const bool in_flight =
      state == kNuboInit && proxy_ && proxy_->stream_id() >= 0;
  // A repeated stop, or a stop before any publish, returns success without a second
  // kNuboEventPushStopped. A push whose link is being repaired after publishing still has state
  // kNuboPublishing and is stopped here.
  if (state != kNuboPublishing && !in_flight) {
    DUV_LOGI(kNuboTag, "NuboPusher has already stopped");
    return 0;
  }
  if (proxy_)
    proxy_->UnPublish();
  c.published = 0;
  // From here on, callbacks that were already queued behind this task find the stopped state and
  // do nothing, so a late publish answer cannot revive the push.
  c.state = kNuboStopped;
  DUV_LOGD(kNuboTag, "OnService NUBOPusherStoptReq done %lld",
           static_cast<long long>(rtc::TimeMillis()));
  Notify(kNuboEventPushStopped);
  StopLossTimer();
  c.attempts = 0;
  c.loss_start_ms = 0;
  c.last_sent_audio_pts = c.last_sent_video_pts = kNuboNoPts;
  c.first_send_us = c.first_video_pts = c.first_audio_pts = c.base_pts =
      kNuboNoPts;
  c.wait_key_frame = 1;
  c.status = kNuboIdle;
  return 0;
}

int NuboPusherPlugin::UnInitPusher() {
  stopping_ = true;
  wake_->Set();
  return Invoke("UnInitPusher", [&] { return DoUninit(); });
}

int NuboPusherPlugin::DoUninit() {
  NuboPusherPluginContext& c = *ctx_;
  DUV_LOGD(kNuboTag, "OnService NUBOPusherUninitReq");
  if (c.state == kNuboUninit)
    return static_cast<int>(kNuboErrInvalidState);
  // Goes further than DoStop: afterwards StartPush and ReconnectPush fail with
  // kNuboErrInvalidState until InitPusher has run again.
  if (proxy_)
    proxy_->Destroy();
  c.published = 0;
  c.state = kNuboUninit;
  StopLossTimer();
  c.attempts = 0;
  c.loss_start_ms = 0;
  c.status = kNuboIdle;
  DUV_LOGD(kNuboTag, "ResetAllStatisticsInfo");
  ResetStatisticsInfo();
  return 0;
}

int NuboPusherPlugin::ReconnectPush(const std::string& url) {
  stopping_ = false;
  wake_->Reset();
  return Invoke("ReconnectPush", [&] { return DoReconnectPush(url); });
}

int NuboPusherPlugin::DoReconnectPush(const std::string& url) {
  NuboPusherPluginContext& c = *ctx_;
  if (c.state == kNuboUninit)
    return static_cast<int>(kNuboErrInvalidState);
  // Lets a stopped push reconnect: DoReconnect refuses to run in state kNuboStopped.
  c.state = kNuboInit;
  // A URL of another scheme, or an empty one, leaves the stored URL in use. The call fails only if
  // the stored one is not a nubo: URL either.
  if (NuboIsUrl(url))
    c.url = url;
  if (!NuboIsUrl(c.url)) {
    Notify(kNuboErrReconnectFail);
    return -3;
  }
  // A reconnect the engine asks for is treated as a loss that begins now, so it gets the same
  // deadline and ends in kNuboEventReconnectSuccess rather than kNuboEventPushStarted. If a loss
  // is already running, its start stays, and with it the original deadline.
  if (c.loss_start_ms == 0) {
    c.loss_start_ms = rtc::TimeMillis();
    c.status = kNuboReconnecting;
    loss_event_ = 0;
    StartLossTimer();
  }
  return DoReconnect();
}

int NuboPusherPlugin::DoReconnect() {
  NuboPusherPluginContext& c = *ctx_;
  DUV_LOGD(kNuboTag, "rtc reconnect time %d", c.attempts.load());
  // A stopped push stays stopped: a reconnect queued before the stop must
  // not publish again.
  const int32_t state = c.state;
  if (state == kNuboUninit || state == kNuboStopped || stopping_) {
    DUV_LOGW(kNuboTag, "nubo pusher=%p do init with illegal status=%d",
             static_cast<void*>(this), state);
    return static_cast<int>(kNuboErrInvalidState);
  }
  // Drops the old transport session before the pause, so that nothing of it is left when
  // StartPublish asks for a new one.
  if (proxy_)
    proxy_->Reset();
  c.published = 0;
  // The first try of a loss goes out at once and announces the reconnect; later ones pause first.
  // The count is raised by the task in DoLostConnection after this method returns, so it still
  // reads 0 during that first try.
  if (c.attempts > 0) {
    int64_t wait_ms =
        std::max(kMinReconnectSleepMs, c.reconnect_interval_ms.load());
    // The wait ends no later than the loss's deadline: a publish after it
    // would come when the application has been told the push is lost.
    if (const int64_t start = c.loss_start_ms; start != 0) {
      // With 500 ms left before the deadline and an interval of 3000 ms, the pause is 500 ms; with
      // the deadline already past it is 0.
      wait_ms = std::clamp<int64_t>(start + kMaxLossMs - rtc::TimeMillis(), 0,
                                    wait_ms);
    }
    sleeper_(static_cast<int>(wait_ms));
    // The stop calls set stopping_ from their own thread during the pause, so the check made
    // before it no longer holds.
    if (stopping_ || c.state == kNuboStopped || c.state == kNuboUninit)
      return static_cast<int>(kNuboErrInvalidState);
    // The loss timer runs on this same queue and cannot fire during the pause, so the deadline is
    // checked by hand.
    if (GiveUpIfTooLong())
      return static_cast<int>(kNuboErrReconnectFail);
    DUV_LOGD(kNuboTag, "===== to connect %s", c.url.c_str());
  } else {
    Notify(kNuboEventReconnectStart);
  }
  if (StartPublish() >= 0)
    return 0;
  Notify(kNuboErrPublish);
  return static_cast<int>(kNuboErrPublish);
}

// ---------------------------------------------------------------------------
// The proxy's callbacks, carried to the plugin's queue.

void NuboPusherPlugin::OnPublishSuccess(const std::string& trace_id) {
  Post("nubo_publishSuccess", [this, trace_id] { DoPublishSuccess(trace_id); });
}

void NuboPusherPlugin::OnPublishFailure(int code, const std::string& cause) {
  Post("nubo_publishFailure",
       [this, code, cause] { DoPublishFailure(code, cause); });
}

void NuboPusherPlugin::OnServerUnreachable(const std::string& cause) {
  Post("nubo_unreachable", [this, cause] { DoServerUnreachable(cause); });
}

void NuboPusherPlugin::LostConnection(int event) {
  Post("nubo_lostConnection", [this, event] { DoLostConnection(event); });
}

void NuboPusherPlugin::OnDnsFailed() {
  Post("nubo_dnsFailed", [this] { DoDnsFailed(); });
}

void NuboPusherPlugin::OnRecoveredConnection() {
  Post("nubo_recovered", [this] { DoRecovered(); });
}

void NuboPusherPlugin::OnRequestKeyFrame() {
  Post("nubo_requestKeyFrame", [this] { RequestKeyFrame(); });
}

void NuboPusherPlugin::OnUpdateBitrate(int bps) {
  // Handled on the calling thread, without Post. The value is stored before the message goes out,
  // so the engine finds the new rate when it reacts.
  ctx_->qos_bitrate = bps;
  DUV_LOGI(kNuboTag, "Update bitrate to native live pusher. birate=%d", bps);
  if (core())
    core()->NotifyMsg(std::make_shared<NuboQosBitrateUpdateMsg>());
}

// Also runs on the calling thread. Only the first stream of each kind is read. If a kind has no
// stream, its loss and resend figures keep their last values, while the encoder delay falls back
// to 0.
void NuboPusherPlugin::OnGetNetworkStats(const zephnet::NetStats& stats,
                                         int capture_delay_ms) {
  NuboPusherPluginContext& c = *ctx_;
  c.rtt_ms = stats.rtt_ms;
  c.send_kbps = NuboClamp32(stats.send_bitrate_bps / 1000);
  int32_t encoder_delay = 0;
  if (!stats.video_send_streams.empty()) {
    const auto& v = stats.video_send_streams.front();
    c.video_percent = NuboPercent(v.rbs, v.tbs);
    // Bytes to kilobits: 12500 becomes 12500 * 8 / 1000 = 100.
    c.video_resend_kbps = NuboClamp32(static_cast<int64_t>(v.rbs * 8 / 1000));
    c.video_naks = NuboClamp32(static_cast<int64_t>(v.nak));
    // A quarter of the reported frame rate, rounded down: 60 gives 15. TakeFpsSample records this
    // value.
    c.quarter_fps = v.fps >> 2;
    encoder_delay = v.encoder_delay_ms;
  }
  {
    // The four delays are written under one lock so that GetDelays returns figures of the same
    // report, with a total that matches its parts: 20 + 15 + 30 = 65.
    std::lock_guard<std::mutex> lock(c.delays_mutex);
    c.capture_delay_ms = capture_delay_ms;
    c.encoder_delay_ms = encoder_delay;
    c.sender_delay_ms = stats.sender_delay_ms;
    c.total_delay_ms = capture_delay_ms + encoder_delay + stats.sender_delay_ms;
  }
  DUV_LOGD(kNuboTag,
           "OnGetNetworkStats, captureDelay:%d, encoderDelay:%d, "
           "senderDelay:%d fps:%d",
           capture_delay_ms, encoder_delay, stats.sender_delay_ms,
           c.quarter_fps.load());
  if (!stats.audio_send_streams.empty()) {
    const auto& a = stats.audio_send_streams.front();
    c.audio_percent = NuboPercent(a.rbs, a.tbs);
    c.audio_resend_kbps = NuboClamp32(static_cast<int64_t>(a.rbs * 8 / 1000));
    c.audio_naks = NuboClamp32(static_cast<int64_t>(a.nak));
  }
}

void NuboPusherPlugin::DoPublishSuccess(const std::string& trace_id) {
  NuboPusherPluginContext& c = *ctx_;
  const int32_t state = c.state;
  // Given up: the publish was withdrawn and the application told; only the
  // engine starts again.
  if (state == kNuboUninit || state == kNuboStopped ||
      c.status == kNuboGaveUp) {
    // Stopped while the publish was in flight: the stream stays down.
    DUV_LOGW(kNuboTag, "nubo pusher=%p publish success ignored, status=%d",
             static_cast<void*>(this), state);
    return;
  }
  c.published = 1;
  c.state = kNuboPublishing;
  unreachable_cause_.clear();
  DUV_LOGD(kNuboTag, "nubo pusher=%p started, connect=%d, status=%d",
           static_cast<void*>(this), c.attempts.load(), kNuboPublishing);
  c.status = kNuboSending;
  // No loss running means this answers a StartPush; otherwise it ends a repair. Clearing the start
  // time and the count gives the next loss its full time and number of tries.
  if (c.loss_start_ms == 0) {
    Notify(kNuboEventPushStarted);
  } else {
    DUV_LOGW(kNuboTag, "nubo pusher=%p PublishSuccess",
             static_cast<void*>(this));
    c.loss_start_ms = 0;
    c.attempts = 0;
    StopLossTimer();
    Notify(kNuboEventReconnectSuccess);
  }
  DUV_LOGI(kNuboTag, "nubo pusher=%p do connect success",
           static_cast<void*>(this));
  if (!trace_id.empty()) {
    DUV_LOGI(kNuboTag, "rtc trace_id = %s", trace_id.c_str());
    SetTraceId(trace_id);
  }
  // A new stream can be decoded only from a key frame, and ResetTimeBase is about to make
  // AddVideoPacket drop everything before one.
  RequestKeyFrame();
  ResetTimeBase();
}

void NuboPusherPlugin::ResetTimeBase() {
  NuboPusherPluginContext& c = *ctx_;
  // The next packet of either kind sets a new origin, so the times sent start from zero again.
  c.first_send_us = c.first_video_pts = c.first_audio_pts = c.base_pts =
      kNuboNoPts;
  c.last_sent_audio_pts = c.last_sent_video_pts = kNuboNoPts;
  // Audio alone has no key frame to wait for: it would never be sent.
  c.wait_key_frame = c.audio_only ? 0 : 1;
}

void NuboPusherPlugin::DoPublishFailure(int code, const std::string& cause) {
  const int32_t state = ctx_->state;
  if (state == kNuboUninit || state == kNuboStopped ||
      ctx_->status == kNuboGaveUp)
    return;
  DUV_LOGW(kNuboTag, "nubo pusher=%p publish failed, code=%d: %s",
           static_cast<void*>(this), code, cause.c_str());
  // A republish that times out (-4) while a lost link is being repaired is
  // the loss going on, not a refusal: a server that went away must end in
  // the loss's give-up, not in a fall-back to another protocol.
  const bool repairing = ctx_->loss_start_ms != 0;
  // Code -8 counts as a refusal in any phase, -4 only outside a repair. Any other code goes on to
  // DoLostConnection and is retried.
  if (code == -8 || (code == -4 && !repairing)) {
    // What the server last answered says more than the time-out.
    Notify(kNuboErrRefused, code, 0,
           unreachable_cause_.empty() ? cause : unreachable_cause_);
    return;
  }
  DoLostConnection(code);
}

void NuboPusherPlugin::DoServerUnreachable(const std::string& cause) {
  NuboPusherPluginContext& c = *ctx_;
  const int32_t state = c.state;
  if (state == kNuboUninit || state == kNuboStopped || c.status == kNuboGaveUp)
    return;
  // Kept beyond this call: DoPublishFailure and GiveUp report it as the reason. A new start or a
  // successful publish clears it.
  unreachable_cause_ = cause;
  // A published stream whose server answers "unreachable" has lost it:
  // everything sent from now on goes nowhere. The loss's repair starts
  // now, not when the transport's own silence time-out ends.
  if (state == kNuboPublishing && c.published && c.loss_start_ms == 0) {
    DUV_LOGW(kNuboTag, "nubo pusher=%p link lost: %s", static_cast<void*>(this),
             cause.c_str());
    DoLostConnection(zephnet::kNetEventTransportError);
    return;
  }
  // The first publish, still unanswered: "nothing is there" is the answer,
  // final as a refused TCP connection, so the push falls back at once
  // rather than after the publish time-out. A link in repair keeps trying
  // until its own give-up (a restarting server answers so for a moment).
  if (state != kNuboInit || c.published || c.loss_start_ms != 0)
    return;
  DUV_LOGW(kNuboTag, "nubo pusher=%p publish unanswered: %s",
           static_cast<void*>(this), cause.c_str());
  // Set before the event so that the time-out of this same publish, when it comes, is ignored and
  // the application hears of one refusal, not two.
  c.status = kNuboGaveUp;
  Notify(kNuboErrRefused, -4, 0, cause);
}

void NuboPusherPlugin::DoLostConnection(int event) {
  NuboPusherPluginContext& c = *ctx_;
  DUV_LOGI(kNuboTag, "nubo pusher=%p LostConnection", static_cast<void*>(this));
  const int32_t state = c.state;
  // Stopped, or given up: only the engine starts publishing again.
  if (state == kNuboUninit || state == kNuboStopped || c.status == kNuboGaveUp)
    return;
  // With a maximum of 3, losses met at counts 0, 1 and 2 each queue a reconnect, and the next one,
  // at count 3, gives up. The first event value tells the reasons apart: 0 here for the count, 1
  // in GiveUpIfTooLong for the time.
  if (c.attempts >= c.max_attempts) {
    DUV_LOGI(kNuboTag, "Nubo=%p lost connection, over max try times=%d",
             static_cast<void*>(this), c.max_attempts.load());
    GiveUp(0, 0);
    return;
  }
  loss_event_ = event;
  // Runs once per loss. Failed republishes come back through this method and must not move the
  // start time, or the deadline would never be reached.
  if (c.loss_start_ms == 0) {
    Notify(kNuboEventLinkLost);
    c.loss_start_ms = rtc::TimeMillis();
    c.status = kNuboReconnecting;
    StartLossTimer();
  }
  if (GiveUpIfTooLong())
    return;
  // Queued instead of called, so a stop already waiting on the queue goes first; DoReconnect then
  // sees the stopped state. The count goes up after the try because DoReconnect recognises the
  // first one by a count of 0.
  Post("nubo_innerReconnect", [this] {
    DoReconnect();
    // A give-up inside it has already reset the count.
    if (ctx_->status != kNuboGaveUp)
      ++ctx_->attempts;
  });
}

// The state is left as it is; the status alone marks the end. Since the start time and count are
// cleared, a later ReconnectPush begins a fresh loss.
void NuboPusherPlugin::GiveUp(int32_t value, int32_t value2) {
  NuboPusherPluginContext& c = *ctx_;
  StopLossTimer();
  c.loss_start_ms = 0;
  c.attempts = 0;
  c.status = kNuboGaveUp;
  Notify(kNuboErrReconnectFail, value, value2, unreachable_cause_);
}

// Called from the timer, from DoLostConnection and after the pause in DoReconnect. True means that
// this very call gave up and the caller must not go on; a loss already given up yields false, so
// the event is not sent twice.
bool NuboPusherPlugin::GiveUpIfTooLong() {
  NuboPusherPluginContext& c = *ctx_;
  const int64_t start = c.loss_start_ms;
  const int32_t state = c.state;
  if (start == 0 || state == kNuboUninit || state == kNuboStopped ||
      c.status == kNuboGaveUp || rtc::TimeMillis() - start < kMaxLossMs)
    return false;
  DUV_LOGI(kNuboTag, "Nubo=%p lost connection, over max timeout=%d",
           static_cast<void*>(this), static_cast<int>(kMaxLossMs));
  // A republish still waiting for its answer (the network SDK's own
  // time-out is far longer) must not bring the stream back.
  if (proxy_)
    proxy_->Reset();
  c.published = 0;
  GiveUp(1, loss_event_);
  return true;
}

void NuboPusherPlugin::StartLossTimer() {
  // One timer serves the whole loss, however many retries it takes.
  if (loss_timer_)
    return;
  std::weak_ptr<PluginInterface> weak = weak_from_this();
  // The looper task holds the plugin weakly; a strong reference stored in the plugin's own queue
  // would keep it from being destroyed.
  loss_timer_ = GetTaskQueue()->StartLooperTask(kLossCheckMs, [weak] {
    if (auto self = weak.lock())
      static_cast<NuboPusherPlugin*>(self.get())->GiveUpIfTooLong();
  });
}

// May run inside the timer's own callback, by way of GiveUpIfTooLong and GiveUp. Dropping the
// handle is what lets StartLossTimer work for the next loss.
void NuboPusherPlugin::StopLossTimer() {
  if (!loss_timer_)
    return;
  GetTaskQueue()->RemoveLooperTask(loss_timer_);
  loss_timer_.reset();
}

void NuboPusherPlugin::DoDnsFailed() {
  NuboPusherPluginContext& c = *ctx_;
  // No retry follows a failed name lookup: the loss, if one is running, ends here and the
  // application gets a refusal with code -6.
  StopLossTimer();
  c.loss_start_ms = 0;
  c.attempts = 0;
  c.status = kNuboGaveUp;
  // The host the URL names: what the application must look at.
  const std::string& url = c.url;
  const size_t sep = url.find("://");
  std::string host;
  if (sep != std::string::npos) {
    const size_t start = sep + 3;
    const size_t end = url[start] == '[' ? url.find(']', start)
                                         : url.find_first_of(":/?@", start);
    host = url.substr(start, end == std::string::npos
                                 ? std::string::npos
                                 : end - start + (url[start] == '[' ? 1 : 0));
  }
  Notify(kNuboErrRefused, -6, 0, "cannot resolve host \"" + host + "\"");
}

void NuboPusherPlugin::DoRecovered() {
  DUV_LOGI(kNuboTag, "OnRecoveredConnection");
  // The transport came back by itself, with no new publish. Frames were lost meanwhile, so video
  // resumes from a key frame on a new time base, just as after a publish.
  RequestKeyFrame();
  ResetTimeBase();
}

void NuboPusherPlugin::RequestKeyFrame() {
  if (ctx_->audio_only)
    return;
  // A negative id means that no encoder is known yet; the request is then dropped with a warning.
  const int target = ctx_->video_encoder_id.load();
  if (target < 0) {
    DUV_LOGW(kNuboTag,
             "nubo pusher=%p request idr without video encoder plugin id.",
             static_cast<void*>(this));
    return;
  }
  if (core()) {
    core()->SendMsg(target, std::make_shared<ExEventMsg>(
                                kNuboKeyFrameRequest, 0, 0, 0, 0, 0, 0,
                                std::string(), std::string()));
  }
}

// ---------------------------------------------------------------------------
// Media.

int NuboPusherPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                  std::shared_ptr<PluginLinkInfo>) {
  // Null data has its own error code. Data that is no Packet, or is not encoded audio or video, is
  // ignored with 0.
  if (!data)
    return kNuboNullData;
  auto packet = std::dynamic_pointer_cast<Packet>(data);
  if (!packet)
    return 0;
  if (data->type() == kPluginDataEncodedVideo)
    return AddVideoPacket(packet);
  if (data->type() == kPluginDataEncodedAudio)
    return AddAudioPacket(packet);
  return 0;
}

int64_t NuboPusherPlugin::Rebase(int64_t pts_us) {
  NuboPusherPluginContext& c = *ctx_;
  // Audio and video share one origin, set by whichever comes first, so their offset is kept. If
  // audio starts at 5000000 us and video at 5040000 us, they go out as 0 and 40 ms. A packet older
  // than the origin gets 0 rather than a negative time.
  if (c.base_pts == kNuboNoPts)
    c.base_pts = pts_us;
  const int64_t ms = (pts_us - c.base_pts) / 1000;
  return ms < 0 ? 0 : ms;
}

// The interval between the last two frames of a kind, as the length of
// one of them; frame times that jump (a restart, a pause) keep the last.
void NuboPusherPlugin::NoteArrival(int64_t pts,
                                   int64_t* last_pts,
                                   int64_t* frame_us) {
  // At 25 frames per second the gap is 40000 us and becomes the frame length. A step backwards or
  // a gap above one second is skipped, but the next comparison still starts from the new time.
  if (*last_pts != kNuboNoPts && pts > *last_pts &&
      pts - *last_pts <= 1000000) {
    *frame_us = pts - *last_pts;
  }
  *last_pts = pts;
}

void NuboPusherPlugin::DropAudio() {
  ++ctx_->audio_dropped;
  // The length is an estimate, the last measured gap between frames: three drops at 20000 us add
  // 60000 us.
  ctx_->audio_dropped_us += ctx_->audio_frame_us;
}

void NuboPusherPlugin::DropVideo() {
  ++ctx_->video_dropped;
  ctx_->video_dropped_us += ctx_->video_frame_us;
}

// Tells a packet lost during connecting or repair, which counts as dropped, from one that arrives
// when no push is wanted, which does not.
bool NuboPusherPlugin::PushUnderway() const {
  const int32_t state = ctx_->state;
  return state == kNuboInit || state == kNuboPublishing;
}

int NuboPusherPlugin::AddAudioPacket(const std::shared_ptr<Packet>& packet) {
  NuboPusherPluginContext& c = *ctx_;
  ConsumeReport report(GetTaskQueue()->monitor(), packet->type());
  const bool config = (packet->packet_type & kPacketConfig) != 0;
  // Measured before the sending check, so that frames refused below still have a length to be
  // counted with. Codec configuration is left out: it is not a frame and has no duration.
  if (!config)
    NoteArrival(packet->pts, &c.audio_in_pts, &c.audio_frame_us);
  if (c.status != kNuboSending || c.state != kNuboPublishing) {
    DUV_LOGD(kNuboTag, "send audio status %d", c.status.load());
    // A push whose publish is unanswered or whose link is lost sends
    // nothing: what it is handed is lost, and counted.
    if (!config && PushUnderway())
      DropAudio();
    return static_cast<int>(kNuboErrInvalidState);
  }
  auto audio = std::dynamic_pointer_cast<AudioPacket>(packet);
  if (!audio)
    return 0;
  // Saved before the packet's own time is overwritten below, because SendAudioPacket needs the
  // original capture time as well.
  c.last_raw_audio_pts = packet->pts;
  if ((packet->packet_type & kPacketConfig) == 0) {
    // Capture times are UTC microseconds, so the difference from now is the time the frame spent
    // in the pipeline.
    c.audio_delay_us = rtc::TimeUTCMicros() - packet->pts;
    const int64_t pts = Rebase(packet->pts);
    if (c.first_audio_pts == kNuboNoPts)
      c.first_audio_pts = packet->pts;
    // Changes the packet in place, from wall-clock microseconds to milliseconds since the origin.
    packet->pts = packet->dts = pts;
    c.last_audio_pts = pts;
  }
  // Audio is held back until video has its first key frame, so that sound does not run ahead of a
  // picture that cannot be shown yet. AddVideoPacket ends the wait.
  if (c.wait_key_frame) {
    DropAudio();
    return 0;
  }
  c.bytes_offered += packet->size;
  report.set_state(kConsumeHandedOn);
  // The capture time as the pipeline stamped it (its wall clock); the
  // proxy takes it onto the RTP module's clock.
  const int r =
      proxy_ ? proxy_->SendAudioPacket(audio, c.last_raw_audio_pts) : -1;
  DUV_LOGD(kNuboTag, "send audio data pts %lld size %d ret %d",
           static_cast<long long>(packet->pts), packet->size, r);
  // The caller still gets 0 for a packet the proxy refused; the failure shows in the counters
  // alone.
  if (r != 0) {
    ++c.audio_failed;
    if (!config)
      DropAudio();
    return 0;
  }
  if (auto monitor = GetTaskQueue()->monitor())
    monitor->CountSent(TaskQueueMonitor::kAudio);
  c.last_sent_audio_pts = packet->pts;
  // Video time minus audio time, here and in AddVideoPacket, so the sign has one meaning: video at
  // 1040 and audio at 1000 give 40, video ahead.
  if (c.last_sent_video_pts != kNuboNoPts)
    c.av_gap = c.last_sent_video_pts - packet->pts;
  c.bytes_sent += packet->size;
  NuboStoreMax(&c.max_audio_size, packet->size);
  ++c.audio_sent;
  const int64_t now = rtc::TimeUTCMicros();
  // The first packet of either kind that the proxy accepted starts the clock for the send
  // duration.
  if (c.first_send_us == kNuboNoPts)
    c.first_send_us = now;
  c.send_duration_us = now - c.first_send_us;
  CountSentAudio(packet->size);
  return 0;
}

void NuboPusherPlugin::CountSentAudio(int32_t size) {
  const int64_t now = rtc::TimeMicros();
  std::lock_guard<std::mutex> lock(audio_rate_mutex_);
  audio_sent_window_.emplace_back(now, size);
  // Keeps the last second only. An entry exactly one second old goes, matching the strict
  // comparison in Upload.
  while (!audio_sent_window_.empty() &&
         audio_sent_window_.front().first <= now - 1000000)
    audio_sent_window_.pop_front();
}

int NuboPusherPlugin::AddVideoPacket(const std::shared_ptr<Packet>& packet) {
  NuboPusherPluginContext& c = *ctx_;
  ConsumeReport report(GetTaskQueue()->monitor(), packet->type());
  const bool config = (packet->packet_type & kPacketConfig) != 0;
  if (!config && !c.audio_only)
    NoteArrival(packet->pts, &c.video_in_pts, &c.video_frame_us);
  if (c.status != kNuboSending || c.state != kNuboPublishing) {
    // In an audio-only push, video is unwanted rather than lost, so it is not counted as dropped.
    if (!config && !c.audio_only && PushUnderway())
      DropVideo();
    return static_cast<int>(kNuboErrInvalidState);
  }
  if (c.audio_only)
    return 0;
  auto video = std::dynamic_pointer_cast<VideoPacket>(packet);
  if (!video)
    return 0;
  c.last_raw_video_pts = packet->pts;
  const bool key = packet->packet_type == kVideoPacketKey;
  if ((packet->packet_type & kPacketConfig) == 0) {
    c.video_delay_us = rtc::TimeUTCMicros() - packet->pts;
    const int64_t pts = Rebase(packet->pts);
    if (c.first_video_pts == kNuboNoPts)
      c.first_video_pts = packet->pts;
    packet->pts = packet->dts = pts;
    c.last_video_pts = pts;
    // Configuration packets bypass this wait, so a decoder can have its parameters before the
    // first key frame arrives.
    if (c.wait_key_frame) {
      if (!key) {
        DropVideo();
        return 0;
      }
      c.wait_key_frame = 0;
      c.key_frame_pts = pts;
    }
  }
  // Samples are taken as video passes through, so the history has no entries for time without
  // video.
  TakeFpsSample();
  c.bytes_offered += packet->size;
  // SEI is an H.264 NAL unit: an HEVC frame never carries it.
  const bool sei = !c.hevc && video->codec == VideoPacket::kCodecH264 &&
                   SeiDue((packet->packet_type & kPacketKey) != 0);
  report.set_state(kConsumeHandedOn);
  const int r =
      proxy_ ? proxy_->SendVideoPacket(
                   video, sei ? c.sei.data() : nullptr,
                   sei ? static_cast<int32_t>(c.sei.size()) : 0, nullptr, 0)
             : -1;
  DUV_LOGD(kNuboTag, "send video data pts %lld size %d ret %d",
           static_cast<long long>(packet->pts), packet->size, r);
  if (r != 0) {
    // The SEI stays due: a frame the output refused carried no copy.
    ++c.video_failed;
    if (!config)
      DropVideo();
    return 0;
  }
  if (sei)
    SeiSent();
  if (auto monitor = GetTaskQueue()->monitor())
    monitor->CountSent(TaskQueueMonitor::kVideo);
  c.last_sent_video_pts = packet->pts;
  if (c.last_sent_audio_pts != kNuboNoPts)
    c.av_gap = packet->pts - c.last_sent_audio_pts;
  c.bytes_sent += packet->size;
  NuboStoreMax(&c.max_video_size, packet->size);
  ++c.video_sent;
  const int64_t now = rtc::TimeUTCMicros();
  if (c.first_send_us == kNuboNoPts)
    c.first_send_us = now;
  c.send_duration_us = now - c.first_send_us;
  return 0;
}

void NuboPusherPlugin::TakeFpsSample() {
  NuboPusherPluginContext& c = *ctx_;
  const int64_t now = rtc::TimeMillis();
  std::lock_guard<std::mutex> lock(c.history_mutex);
  // The first call just starts the clock; the first sample follows at least 1000 ms later.
  if (c.last_fps_sample_ms == 0) {
    c.last_fps_sample_ms = now;
    return;
  }
  if (now - c.last_fps_sample_ms < 1000)
    return;
  c.last_fps_sample_ms = now;
  // Drops the oldest entry first, so the history holds at most kMaxHistoryEntries of the latest
  // samples.
  if (c.fps_history.size() >= kMaxHistoryEntries)
    c.fps_history.pop_front();
  c.fps_history.push_back(c.quarter_fps.load());
}

// ---------------------------------------------------------------------------
// SEI.

std::vector<uint8_t> NuboPusherPlugin::BuildSei(const uint8_t* data, int size) {
  std::vector<uint8_t> out;
  // Unusable input gives an empty vector, which SeiDue reads as nothing to send.
  if (!data || size < 1 || size > kMaxSeiUserData)
    return out;
  // Emulation prevention: user data holding 00 00 01 must not end the NAL
  // unit once its length prefix becomes a start code.
  BuildSeiNal(data, static_cast<size_t>(size), kNuboSeiUuid, &out);
  return out;
}

int NuboPusherPlugin::OnServicePusherAddSeiInfoReq(uint8_t* data,
                                                   int size,
                                                   int repeat,
                                                   int delay_ms,
                                                   bool key_frame_only) {
  // The plugin owns `data` from here on, in every path.
  std::unique_ptr<uint8_t, decltype(&free)> owned(data, &free);
  // Invoke waits for the body, so the buffer outlives its use inside; it is freed when this method
  // returns, whichever branch was taken.
  return Invoke("AddSeiInfo", [&] {
    NuboPusherPluginContext& c = *ctx_;
    if (c.state != kNuboPublishing)
      return static_cast<int>(kNuboErrInvalidState);
    // A size out of range returns 0 like a success and leaves any earlier SEI in place.
    if (size < 1 || size > kMaxSeiUserData) {
      DUV_LOGD(kNuboTag,
               "WARN: SEI_TYPE_USER_DATA_UNREGISTERED - can not support the "
               "sei len[%d] > 4000, so we drop this sei now.",
               size);
      return 0;
    }
    // There is one slot: a new request replaces the previous SEI even if copies of it were still
    // to be sent.
    c.sei = BuildSei(owned.get(), size);
    c.sei_set_ms = (rtc::TimeUTCMicros() / 1000);
    c.sei_repeat = repeat;
    c.sei_delay_ms = delay_ms;
    c.sei_key_only = key_frame_only;
    c.sei_sent = 0;
    return 0;
  });
}

int NuboPusherPlugin::AddSeiInfo(SeiInfo info) {
  // Ownership passes with release(); the called method frees the buffer, so info must not free it
  // too.
  return OnServicePusherAddSeiInfoReq(info.data.release(), info.size,
                                      info.repeat, info.delay_ms,
                                      info.key_frame_only);
}

bool NuboPusherPlugin::SeiDue(bool key_frame) const {
  const NuboPusherPluginContext& c = *ctx_;
  if (c.sei.empty() || c.sei_repeat <= 0)
    return false;
  // Set at 10000 ms with a delay of 200, it becomes due at 10200 ms. If only key frames may carry
  // it, it then waits for the next one.
  if ((rtc::TimeUTCMicros() / 1000) - c.sei_set_ms < c.sei_delay_ms)
    return false;
  return !c.sei_key_only || key_frame;
}

void NuboPusherPlugin::SeiSent() {
  NuboPusherPluginContext& c = *ctx_;
  // Called only for a frame the proxy accepted. With a repeat of 3, three such frames carry a
  // copy, and the event goes out with the first.
  --c.sei_repeat;
  if (c.sei_sent++ == 0)
    Notify(kNuboEventSeiSent);
}

// ---------------------------------------------------------------------------
// Statistics.

int64_t NuboPusherPlugin::GetAudioDelay() {
  if (ctx_->state != kNuboPublishing)
    return 0;
  // The capture stamp and this clock may disagree slightly; a negative delay is reported as 0.
  return std::max<int64_t>(0, ctx_->audio_delay_us.load());
}

int64_t NuboPusherPlugin::GetVideoDelay() {
  return ctx_->state == kNuboPublishing ? ctx_->video_delay_us.load() : 0;
}

void NuboPusherPlugin::GetDelays(int32_t out[4]) {
  NuboPusherPluginContext& c = *ctx_;
  std::lock_guard<std::mutex> lock(c.delays_mutex);
  out[0] = c.capture_delay_ms;
  out[1] = c.encoder_delay_ms;
  out[2] = c.sender_delay_ms;
  out[3] = c.total_delay_ms;
}

std::string NuboPusherPlugin::GetFpsHistory() {
  NuboPusherPluginContext& c = *ctx_;
  std::lock_guard<std::mutex> lock(c.history_mutex);
  // Oldest sample first, as in "[15,15,14]"; without samples the text is "[]".
  std::string text = "[";
  for (size_t i = 0; i < c.fps_history.size(); ++i) {
    if (i)
      text += ",";
    text += std::to_string(c.fps_history[i]);
  }
  return text + "]";
}

std::string NuboPusherPlugin::GetTraceId() {
  std::lock_guard<std::mutex> lock(ctx_->trace_mutex);
  return ctx_->trace_id;
}

void NuboPusherPlugin::SetTraceId(const std::string& id) {
  std::lock_guard<std::mutex> lock(ctx_->trace_mutex);
  ctx_->trace_id = id;
}

int NuboPusherPlugin::InitOutput(const OutputInitParams& params) {
  NuboPushParams p;
  p.audio_sample_rate = params.audio_sample;
  p.audio_channels = params.audio_channel;
  p.max_reconnect = params.connect_retry_count;
  p.reconnect_interval_ms = params.connect_retry_interval_ms;
  p.audio_only = params.audio_only;
  p.fps = params.fps;
  p.width = params.width;
  p.height = params.height;
  p.video_bitrate = params.max_bitrate;
  p.hevc = params.hevc;
  p.url = params.url;
  return InitPusher(p);
}

bool NuboPusherPlugin::Sending() {
  // Both are needed: during a repair the state can still be kNuboPublishing while the status is
  // already kNuboReconnecting.
  return ctx_->state == kNuboPublishing && ctx_->status == kNuboSending;
}

RtmpSendFigures NuboPusherPlugin::SendFigures(int64_t) {
  // The bitrate control reads BandwidthEstimate for this output.
  RtmpSendFigures f;
  const int64_t b = GetEncodeBitrate();
  // A negative bitrate is reported as 0 bandwidth.
  f.bandwidth_bps = b < 0 ? 0 : b;
  return f;
}

void NuboPusherPlugin::ResetStatisticsInfo() {
  NuboPusherPluginContext& c = *ctx_;
  c.last_raw_audio_pts = c.last_raw_video_pts = 0;
  c.last_audio_pts = c.last_video_pts = 0;
  c.audio_sent = c.video_sent = 0;
  c.audio_failed = c.video_failed = 0;
  c.max_audio_size = c.max_video_size = 0;
  c.audio_delay_us = c.video_delay_us = 0;
  c.av_gap = 0;
  std::lock_guard<std::mutex> lock(audio_rate_mutex_);
  audio_sent_window_.clear();
}

// Works from the transport's running byte total, adding one sample per call. 250000 bytes over
// 1000000 us give 250000 * 8 * 1000 / 1000000 = 2000 kbit/s.
int32_t NuboPusherPlugin::SentKbps() {
  const int64_t now = rtc::TimeMicros();
  const int64_t bytes =
      proxy_ ? static_cast<int64_t>(proxy_->SentBytes()) : int64_t{0};
  std::lock_guard<std::mutex> lock(sent_rate_mutex_);
  sent_samples_.emplace_back(now, bytes);
  // One sample at or before the start of the last second stays.
  while (sent_samples_.size() > 2 && sent_samples_[1].first <= now - 1000000)
    sent_samples_.pop_front();
  const auto& [since, at] = sent_samples_.front();
  // The total fell, so it belongs to a new transport and the old samples cannot be compared with
  // it. The last rate is returned until fresh samples span 200 ms; a shorter span would make the
  // figure jump.
  if (bytes < at)  // a new transport
    sent_samples_.clear();
  else if (now - since >= 200000)
    sent_kbps_ = NuboClamp32((bytes - at) * 8 * 1000 / (now - since));
  return sent_kbps_;
}

UploadFigures NuboPusherPlugin::Upload(int64_t) {
  NuboPusherPluginContext& c = *ctx_;
  UploadFigures u;
  {
    const int64_t now = rtc::TimeMicros();
    std::lock_guard<std::mutex> lock(audio_rate_mutex_);
    int64_t bytes = 0;
    for (const auto& [time_us, size] : audio_sent_window_) {
      // The window is trimmed only when audio is sent, so after a pause it may still hold old
      // entries; they are left out here.
      if (time_us > now - 1000000)
        bytes += size;
    }
    u.audio_upload_kbps = NuboClamp32(bytes * 8 / 1000);
  }
  // The rate sent, not the estimate of what the link would take: what left
  // the transport over the last second, less the audio's share (the video
  // with its resends, FEC and padding, and the RTCP).
  u.video_upload_kbps = std::max(0, SentKbps() - u.audio_upload_kbps);
  u.uploaded_audio_pts = c.last_audio_pts;
  u.uploaded_video_pts = c.last_video_pts;
  // The raw times are kept in microseconds and reported in milliseconds; the two uploaded times
  // above are already in milliseconds.
  u.audio_pts_before_adjust_ms = c.last_raw_audio_pts / 1000;
  u.video_pts_before_adjust_ms = c.last_raw_video_pts / 1000;
  u.uploaded_bytes = c.bytes_sent;
  u.upload_time = c.send_duration_us / 1000;
  u.uploaded_video_frames = c.video_sent;
  u.uploaded_audio_frames = c.audio_sent;
  // Frames sent plus frames dropped, so the loss can be judged against what was handed in.
  u.video_frame_counter = c.video_sent + c.video_dropped;
  u.audio_frame_counter = c.audio_sent + c.audio_dropped;
  u.dropped_video_frames = NuboClamp32(c.video_dropped);
  u.dropped_video_duration = c.video_dropped_us / 1000;
  u.dropped_audio_duration = c.audio_dropped_us / 1000;
  u.audio_capture_to_upload_ms = GetAudioDelay() / 1000;
  u.video_capture_to_upload_ms = GetVideoDelay() / 1000;
  u.av_pts_diff = c.av_gap;
  u.rtt = c.rtt_ms;
  u.video_loss_rate = c.video_percent;
  u.audio_loss_rate = c.audio_percent;
  u.video_resend_kbps = c.video_resend_kbps;
  u.audio_resend_kbps = c.audio_resend_kbps;
  u.latest_video_kbps = c.send_kbps;
  u.latest_audio_kbps = u.audio_upload_kbps;
  GetDelays(u.delays_ms);
  u.video_frame_sizes = GetFpsHistory();
  return u;
}

}  // namespace avcore
