/*
 * Wraps one shared real-time engine for a live pusher and for the playback of remote users.
 * setupEngineWithConfig creates and configures the engine, then publishToRTCRoom joins a channel
 * and, once the join succeeds, publishes the local streams. Play requests made before the join, or
 * before the user is online, wait in wait_for_join_for_sub_ until a callback starts them. State is
 * guarded by mutex_: methods copy what they need or queue closures while holding it, and call the
 * engine and the delegates after releasing it. Engine callbacks update that state and pass news to
 * the pusher delegate or to the player of the matching play record.
 */
#include "api/rtc/tavo_rtc_engine_proxy.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "api/pusher/tavo_live_assist_tools.h"
#include "api/pusher/tavo_live_push_config.h"
#include "api/rtc/tavo_rtc_event_reporter.h"
#include "api/rtc/tavo_rtc_settings.h"
#include "core/duv_log.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/foundation/user_dirs.h"
#include "rapidjson/document.h"
#include "rapidjson/prettywriter.h"
#include "rapidjson/stringbuffer.h"

namespace {

constexpr char kProxyTag[] = "TavoRTCEngineProxy";

// Engine subscription state meaning "subscribed".
constexpr int64_t kProxySubscribed = 3;

// Errors of the engine that are logged and reported only.
bool ProxyErrorIsQuiet(int code) {
  // The range takes in both ends, so it covers three consecutive codes, and one separate code is
  // added. onOccurError uses this to withhold onError from the delegate.
  return (code >= 0x1010550 && code <= 0x1010552) || code == 0x1030404;
}
// onOccurError turns this code into onPushFailed, where other codes go to onError or stay quiet.
constexpr int kProxyPublishTimeoutError = 0x2010205;

std::mutex& ProxyInstanceMutex() {
  // Allocated once and not deleted, so no destructor runs at process exit while another thread may
  // still lock it.
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<TavoRTCEngineProxy>& ProxyInstanceSlot() {
  // Read or change the slot only with ProxyInstanceMutex held. The pointer object itself is left
  // allocated for the same reason as the mutex; the proxy in it is let go by freeInstance.
  static auto* const slot = new std::shared_ptr<TavoRTCEngineProxy>;
  return *slot;
}

// NSString's longLongValue: leading blanks, a sign and digits; anything
// else ends the number; 0 when there is none; clamped on overflow.
int64_t ProxyLongLongValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' ||
                             text[i] == '\n' || text[i] == '\r'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Negative numbers are built downwards from zero, because the magnitude of INT64_MIN does not
    // fit in a positive int64_t.
    if (!negative) {
      // Tests before multiplying, since signed overflow is undefined. With value
      // 922337203685477580, the digit 7 gives the limit 922337203685477580 and passes, ending
      // exactly at INT64_MAX; the digit 8 gives the limit 922337203685477579 and clamps.
      if (value > (INT64_MAX - digit) / 10)
        return INT64_MAX;
      value = value * 10 + digit;
    } else {
      // The mirrored test: with value -922337203685477580 the digit 8 still passes and ends
      // exactly at INT64_MIN, while the digit 9 gives the limit -922337203685477579 and clamps.
      if (value < (INT64_MIN + digit) / 10)
        return INT64_MIN;
      value = value * 10 - digit;
    }
  }
  return value;
}

// An absent key gives nullopt, a key with an empty value gives an empty string.
// ProxyMissingOrEmpty treats the two alike where a value is required.
std::optional<std::string> ProxyLookup(const TavoRTCURLDictionary& d,
                                       const char* key) {
  auto it = d.find(key);
  if (it == d.end())
    return std::nullopt;
  return it->second;
}

bool ProxyMissingOrEmpty(const std::optional<std::string>& s) {
  return !s || s->empty();
}

std::string ProxyPrettyJson(const rapidjson::Document& doc) {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  // Copied out with its explicit length, because the buffer that owns the characters ends with
  // this function.
  return std::string(buffer.GetString(), buffer.GetSize());
}

ZephVideoCanvas ProxyCanvasOf(const TavoRTCRemoteUserPlayInfo* info) {
  ZephVideoCanvas canvas;
  if (!info)
    return canvas;  // a record without view or configuration
  canvas.view = info->displayView;
  // The configuration is optional: without it the canvas keeps its default render, mirror and
  // rotation modes and carries the view alone.
  if (info->playConfig) {
    canvas.renderMode = info->playConfig->renderMode;
    // The mirror mode is written only when mirroring is asked for; otherwise the default of the
    // canvas type stays in place.
    if (info->playConfig->mirror)
      canvas.mirrorMode = 1;
    canvas.rotationMode = info->playConfig->rotationMode;
  }
  return canvas;
}

// Methods that hold mutex_ queue this call in their Actions list, so that reporting runs after the
// lock is released.
void ProxyReport(int group, TavoReportParams params) {
  TavoRTCCommitMonitor(group, params);
}

void ProxyRunDeleteBlock(void* context) {
  // Takes back ownership of the heap block made by ProxyDispatchAfter, so the block is freed after
  // it has run. The context must therefore be passed here exactly once.
  std::unique_ptr<platform::dispatch_block_t> block(
      static_cast<platform::dispatch_block_t*>(context));
  (*block)();
}

// dispatch_after with a block.
void ProxyDispatchAfter(int64_t delay_ms,
                        platform::dispatch_queue_t queue,
                        platform::dispatch_block_t block) {
  // The C interface takes a plain function and a context pointer, so the closure is moved to the
  // heap and its ownership passes to ProxyRunDeleteBlock. The delay is scaled to nanoseconds: 1000
  // ms becomes 1,000,000,000.
  platform::dispatch_after_f(
      platform::dispatch_time(platform::DISPATCH_TIME_NOW,
                              delay_ms * platform::NSEC_PER_MSEC),
      queue, new platform::dispatch_block_t(std::move(block)),
      &ProxyRunDeleteBlock);
}

// Gives a missing value a fixed text, so that MPUTaskIdLocked can still build a repeatable id when
// a part is absent.
std::string ProxyOrNull(const std::optional<std::string>& s) {
  return s ? *s : std::string("(null)");
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifetime.

std::shared_ptr<TavoRTCEngineProxy> TavoRTCEngineProxy::sharedInstance() {
  // Held across both the test and the creation, so two racing callers get the same proxy. A call
  // after freeInstance creates a new one. Being owned by a shared_ptr is also what makes
  // weak_from_this work in the methods below.
  std::lock_guard<std::mutex> hold(ProxyInstanceMutex());
  auto& slot = ProxyInstanceSlot();
  if (!slot)
    slot = std::make_shared<TavoRTCEngineProxy>();
  return slot;
}

void TavoRTCEngineProxy::freeInstance() {
  std::shared_ptr<TavoRTCEngineProxy> proxy;
  {
    std::lock_guard<std::mutex> hold(ProxyInstanceMutex());
    // The slot is emptied first, so a sharedInstance call that arrives during the teardown does
    // not get the proxy that is being shut down.
    proxy.swap(ProxyInstanceSlot());
  }
  // Released outside the process lock: the engine's destroy waits for its
  // running callbacks, and a callback may reach sharedInstance (a player
  // stopping from a notice); waiting under the lock would deadlock.
  if (proxy)
    proxy->destoryRtcEngine();
}

TavoRTCEngineProxy::TavoRTCEngineProxy() = default;
TavoRTCEngineProxy::~TavoRTCEngineProxy() = default;

// Call this without mutex_ held: the actions reach the engine and the delegates, which may call
// back into the proxy, and std::mutex is not recursive. Actions run in the order they were queued,
// and clearing the list drops the engine and delegate references they captured.
void TavoRTCEngineProxy::RunActions(Actions& actions) {
  for (auto& action : actions)
    action();
  actions.clear();
}

// The caller must hold mutex_, as the delegate pointer is read here. The delegate is fixed when
// the action is queued but locked when it runs, so a delegate that has gone by then is skipped,
// and one set in between does not get this notice.
template <typename F>
void TavoRTCEngineProxy::ForwardLocked(Actions& out, F call) {
  std::weak_ptr<TavoRTCPusherDelegate> weak = pusher_delegate_;
  out.push_back([weak, call]() {
    if (auto delegate = weak.lock())
      call(*delegate);
  });
}

// For callbacks that pass on a single notice and change no state of the proxy. It takes mutex_
// itself, so it must not be called with the lock held; ForwardLocked is the variant for that.
template <typename F>
void TavoRTCEngineProxy::Forward(F call) {
  Actions actions;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ForwardLocked(actions, call);
  }
  RunActions(actions);
}

// The proxy keeps a weak reference, so the caller must keep the delegate alive for as long as it
// wants notices.
void TavoRTCEngineProxy::setPusherDelegate(
    std::weak_ptr<TavoRTCPusherDelegate> delegate) {
  std::lock_guard<std::mutex> hold(mutex_);
  pusher_delegate_ = std::move(delegate);
}

// The returned strong reference keeps the delegate alive during a call made after the lock is
// released. It is null when no delegate was set or when it has gone.
std::shared_ptr<TavoRTCPusherDelegate> TavoRTCEngineProxy::pusherDelegate()
    const {
  std::lock_guard<std::mutex> hold(mutex_);
  return pusher_delegate_.lock();
}

// Returns null, with a log line, before a successful set-up and after destoryRtcEngine. The strong
// reference lets the caller use the engine without holding the lock.
std::shared_ptr<ZephRtcEngine> TavoRTCEngineProxy::rtcEngine() const {
  std::shared_ptr<ZephRtcEngine> engine;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    engine = rtc_engine_;
  }
  if (!engine)
    DUV_LOGE(kProxyTag, "RTC Engine is null");
  return engine;
}

TavoRTCEngineProxy::Snapshot TavoRTCEngineProxy::snapshotForTesting() const {
  // One hold of the lock covers the whole copy, so the fields belong to the same moment.
  std::lock_guard<std::mutex> hold(mutex_);
  Snapshot s;
  s.isJoinedChannel = is_joined_channel_;
  s.callBackJoinChannel = call_back_join_channel_;
  s.isWeakNetwork = is_weak_network_;
  s.isReconnect = is_reconnect_;
  s.liveTransCodingState = live_trans_coding_state_;
  s.currentUserId = current_user_id_;
  s.currentChannelId = current_channel_id_;
  s.currentAppId = current_app_id_;
  s.rtcAuthInfo = rtc_auth_info_;
  s.availableToSubscribe = available_to_subscribe_;
  s.remoteUserPlayInfos = play_infos_;
  s.remoteForDestChannelSub = remote_for_dest_channel_sub_;
  s.waitForJoinForSub = wait_for_join_for_sub_;
  s.videoEncoderConfiguration = video_encoder_configuration_;
  return s;
}

// ---------------------------------------------------------------------------
// Set-up.

void TavoRTCEngineProxy::setupEngineWithConfig(
    std::shared_ptr<TavoLivePushConfig> config) {
  std::shared_ptr<ZephRtcEngine> engine;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Stored even when an engine already exists: later quality and mix parameters are then built
    // from the new configuration, although the engine settings below are not applied again.
    config_ = config;
    engine = rtc_engine_;
  }
  std::string caches = platform::UserCacheDir();
  // Removes one trailing slash, so "/x/Caches/" becomes "/x/Caches". The size test keeps a bare
  // "/" from turning into an empty path.
  if (caches.size() > 1 && caches.back() == '/')
    caches.pop_back();
  // Set before sharedInstance below creates the engine, and repeated on later calls even though
  // those return early.
  ZephRtcEngine::setLogDirPath(caches);
  if (engine)
    return;
  if (!config) {
    DUV_LOGE(kProxyTag, "setupEngineWithConfig config is null");
    return;
  }
  std::weak_ptr<TavoRTCEngineProxy> self = weak_from_this();
  // The engine gets a weak delegate, so it does not keep the proxy alive. serializeJosnString
  // locks mutex_ itself and for that reason is called between the two locked blocks.
  engine = ZephRtcEngine::sharedInstance(
      std::weak_ptr<ZephRtcEngineDelegate>(self.lock()), serializeJosnString());
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // A failed creation stores null, so a later call with a configuration tries again.
    rtc_engine_ = engine;
  }
  if (!engine)
    return;
  engine->setChannelProfile(1);
  engine->setClientRole(0);
  // With both defaults off, remote streams arrive only through the explicit subscribe calls
  // planned by the play methods below.
  engine->setDefaultSubscribeAllRemoteAudioStreams(false);
  engine->setDefaultSubscribeAllRemoteVideoStreams(false);
  // Asked for whether or not the line is logged, so that the engine sees
  // the same calls at every log level.
  const std::string version = ZephRtcEngine::getSdkVersion();
  DUV_LOGD(kProxyTag, "RTCSDK Version: %s", version.c_str());
  // The scene goes to the engine shifted into the profile's second byte.
  engine->setAudioProfile(16, config->audioScene == 3 ? 3 << 8 : 2 << 8);
  engine->setAudioSessionOperationRestriction(
      config->audioSessionOperationRestriction);
  engine->registerAudioFrameObserver(
      std::weak_ptr<ZephRtcAudioFrameDelegate>(self.lock()));
  engine->enableAudioFrameObserver(true, 0, std::nullopt);
  // Audio only ends the set-up here. video_encoder_configuration_ is not filled in, which turns
  // the setters that go through UpdateEncoder into no-ops.
  if (config->audioOnly) {
    engine->setAudioOnlyMode(true);
    return;
  }
  engine->setAudioOnlyMode(false);
  engine->registerVideoSampleObserver();
  ZephRtcCameraCapturerConfiguration camera;
  camera.preference = 2;
  camera.cameraDirection = config->cameraType != 0 ? 1 : 0;
  engine->setCameraCapturerConfiguration(camera);

  ZephRtcVideoEncoderConfiguration encoder;
  encoder.dimensions = config->getPushResolution();
  encoder.frameRate = config->fps;
  encoder.bitrate = config->targetVideoBitrate();
  encoder.min_bitrate = config->minVideoBitrate();
  // Widened before the multiplication, so a large value does not overflow int. A videoEncodeGop of
  // 2 gives 2000 here, while the mix parameters in setLiveMixTranscodingConfig take the same field
  // unscaled.
  encoder.keyFrameInterval =
      static_cast<int64_t>(config->videoEncodeGop) * 1000;
  encoder.mirrorMode = config->pushMirror ? 1 : 0;
  // Orientation 0 selects mode 2 and other orientations select mode 1; the switch below sets the
  // device orientation separately.
  encoder.orientationMode = config->orientation != 0 ? 1 : 2;
  // The two numberings differ: orientations 0, 1 and 2 become device modes 0, 1 and 3. Other
  // values leave the device mode of the engine as it is.
  switch (config->orientation) {
    case 0:
      engine->setDeviceOrientationMode(0);
      break;
    case 1:
      engine->setDeviceOrientationMode(1);
      break;
    case 2:
      engine->setDeviceOrientationMode(3);
      break;
    default:
      break;
  }
  engine->setVideoEncoderConfiguration(encoder);
  std::lock_guard<std::mutex> hold(mutex_);
  // Kept as the base that UpdateEncoder edits. Until this assignment the encoder setters find
  // nothing to change and return.
  video_encoder_configuration_ = encoder;
}

void TavoRTCEngineProxy::UpdateEncoder(
    const std::function<void(ZephRtcVideoEncoderConfiguration&)>& change) {
  // Edits the stored configuration under the lock and then sends a full copy, so one setter does
  // not undo another: a bitrate set to 1200 is still 1200 in the copy sent by a later mirror
  // change. The change function runs with mutex_ held and must not call methods of the proxy that
  // lock it.
  ZephRtcVideoEncoderConfiguration encoder;
  std::shared_ptr<ZephRtcEngine> engine;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!video_encoder_configuration_)
      return;  // before set-up or audio only
    change(*video_encoder_configuration_);
    encoder = *video_encoder_configuration_;
    engine = rtc_engine_;
  }
  if (engine)
    engine->setVideoEncoderConfiguration(encoder);
}

void TavoRTCEngineProxy::setPusherMirror(bool mirror) {
  UpdateEncoder([mirror](auto& e) { e.mirrorMode = mirror ? 1 : 0; });
}

void TavoRTCEngineProxy::changeVideotResolution(const TavoSize& size) {
  UpdateEncoder([size](auto& e) { e.dimensions = size; });
}

void TavoRTCEngineProxy::setTargetVideoBitrate(int kbps) {
  UpdateEncoder([kbps](auto& e) { e.bitrate = kbps; });
}

void TavoRTCEngineProxy::setMinVideoBitrate(int kbps) {
  UpdateEncoder([kbps](auto& e) { e.min_bitrate = kbps; });
}

void TavoRTCEngineProxy::destoryRtcEngine() {
  // Leaving comes first, because it needs the engine to end subscriptions and publishing. It also
  // clears the play state and disarms a pending join check.
  leaveRTCRoom();
  std::shared_ptr<ZephRtcEngine> engine;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    engine = rtc_engine_;
  }
  if (!engine)
    return;
  engine->unregisterVideoSampleObserver();
  // Called without mutex_ held, since the destroy waits for running callbacks and those callbacks
  // may need the lock.
  ZephRtcEngine::destroy();
  std::lock_guard<std::mutex> hold(mutex_);
  // The lock was free during the destroy, so another set-up may have stored a different engine.
  // Only the one destroyed here is cleared.
  if (rtc_engine_ == engine)
    rtc_engine_.reset();
}

std::optional<std::string> TavoRTCEngineProxy::serializeJosnString() const {
  // Builds the parameters handed over when the engine is created. Without a configuration only the
  // three fixed entries are written.
  std::shared_ptr<TavoLivePushConfig> config;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    config = config_;
  }
  rapidjson::Document doc(rapidjson::kObjectType);
  auto& a = doc.GetAllocator();
  doc.AddMember("sdk_mode", "live", a);
  doc.AddMember("user_specified_start_mpu", "TRUE", a);
  doc.AddMember("user_specified_camera_source_flip", "TRUE", a);
  if (config) {
    // Both literals have the same length, so the conditional expression stays a character array,
    // which rapidjson accepts by reference without copying. Literals of different lengths would
    // decay to a pointer, which this overload does not take.
    doc.AddMember("user_specified_codec_type",
                  config->videoEncoderMode != 0
                      ? "CODEC_TYPE_SOFTWARE_ENCODER_SOFTWARE_DECODER"
                      : "CODEC_TYPE_HARDWARE_ENCODER_HARDWARE_DECODER",
                  a);
    if (config->pauseImg) {
      doc.AddMember("user_specified_dynamic_encoder", 1, a);
      doc.AddMember("extra_background_video_encoder_hardware_switch_software",
                    "TRUE", a);
    }
  }
  return ProxyPrettyJson(doc);
}

std::optional<std::string> TavoRTCEngineProxy::qosJsonString() const {
  // Takes mutex_ itself, so callers must not hold it; publishToRTCRoom calls it after its locked
  // block has ended.
  std::shared_ptr<TavoLivePushConfig> config;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    config = config_;
  }
  const bool auto_resolution = config && config->enableAutoResolution;
  const bool auto_bitrate = config && config->enableAutoBitrate;
  rapidjson::Document doc(rapidjson::kObjectType);
  auto& a = doc.GetAllocator();
  rapidjson::Value qos(rapidjson::kObjectType);
  qos.AddMember("qosVideoQualityFirst", auto_resolution ? 2 : 1, a);
  // The second flag is inverted: automatic bitrate writes 0 and a fixed bitrate writes 1. With no
  // configuration both entries come out as 1.
  qos.AddMember("qosBypassBitrateControl", auto_bitrate ? 0 : 1, a);
  // AddMember moves the value into the document, so qos is empty afterwards and must not be filled
  // any further.
  doc.AddMember("qos", qos, a);
  return ProxyPrettyJson(doc);
}

// ---------------------------------------------------------------------------
// URL, publish, watchdog, leave.

std::optional<TavoRTCURLDictionary> TavoRTCEngineProxy::dictionaryFromURL(
    std::string_view text) {
  return TavoRTCDictionaryFromURL(text);
}

// Returns -1, with nothing changed, when the app, user or channel id is missing or empty. A return
// of 0 means only that the attempt was started; its outcome arrives through JoinResult,
// onJoinChannelResult or the delayed check.
int TavoRTCEngineProxy::publishToRTCRoom(
    const TavoRTCURLDictionary& dictionary) {
  // Credentials are built aside and committed only when the publish is
  // accepted: a refused publish during a running push must not change the
  // ids the running mix task is known by.
  ZephRtcAuthInfo auth;
  auth.channelId = ProxyLookup(dictionary, "channelId");
  // Without a configured gateway the field keeps the default of its type.
  if (auto gateway = TavoRTCSettings::rtcGateway())
    auth.gslb = {*gateway};
  auth.appId = ProxyLookup(dictionary, "sdkAppId");
  auth.userId = ProxyLookup(dictionary, "userId");
  auth.token = ProxyLookup(dictionary, "token");
  auto timestamp = ProxyLookup(dictionary, "timestamp");
  // A missing timestamp gives 0, as does text that does not begin with a number; "12ab" gives 12.
  auth.timestamp = timestamp ? ProxyLongLongValue(*timestamp) : 0;
  auth.nonce = ProxyLookup(dictionary, "nonce");
  if (ProxyMissingOrEmpty(auth.appId) || ProxyMissingOrEmpty(auth.userId) ||
      ProxyMissingOrEmpty(auth.channelId))
    return -1;

  std::shared_ptr<ZephRtcEngine> engine;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    rtc_auth_info_ = auth;
    current_user_id_ = auth.userId;
    current_channel_id_ = auth.channelId;
    current_app_id_ = auth.appId;
    // Cleared for this attempt, so that an answer to an earlier join does not satisfy the check
    // armed below.
    call_back_join_channel_ = false;
    is_reconnect_ = false;
    // Tells this attempt apart from earlier ones. If the counter was 4, this publish and its check
    // carry 5, and a check still waiting with 4 finds a mismatch and does nothing.
    generation = ++generation_;
    engine = rtc_engine_;
  }
  auto qos = qosJsonString();
  // Sent before the join, on each accepted publish, so the newest stored configuration decides the
  // quality settings.
  if (engine && qos && !qos->empty())
    engine->setParameter(*qos);

  // Both the timer and the join callback hold a weak reference, so neither keeps a freed proxy
  // alive nor touches it after it has gone.
  std::weak_ptr<TavoRTCEngineProxy> weak = weak_from_this();
  // Armed before the join and also when there is no engine. In that case no join answer comes, and
  // the delegate learns of it through onPushFailed once the delay is over.
  ProxyDispatchAfter(kJoinWatchdogMs, platform::dispatch_get_main_queue(),
                     [weak, generation]() {
                       if (auto proxy = weak.lock())
                         proxy->CheckJoinChannelOrMPUState(generation);
                     });
  DUV_LOGD(kProxyTag, "start joinChannel to rtc room");
  if (engine) {
    // Dereferencing the user id is valid because missing and empty ids were refused above.
    engine->joinChannel(
        auth, *auth.userId,
        [weak](int code, const std::string&, const std::string&, int64_t) {
          if (auto proxy = weak.lock())
            proxy->JoinResult(code);
        });
  }
  return 0;
}

void TavoRTCEngineProxy::JoinResult(int code) {
  // A failed join is only reported here. is_joined_channel_ is not touched by this method either
  // way; onJoinChannelResult sets it.
  if (code != 0) {
    ProxyReport(3, {{"value", std::string("joinChannelError")},
                    {"errCode", int64_t{code}}});
    return;
  }
  std::shared_ptr<ZephRtcEngine> engine;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    engine = rtc_engine_;
  }
  DUV_LOGD(kProxyTag, "start publish to rtc room");
  if (!engine)
    return;
  // The two publish calls are independent: a non-zero result for video is logged and audio is
  // still tried.
  if (int r = engine->publishLocalVideoStream(true))
    DUV_LOGE(kProxyTag, "publish local video stream to rtc room failed %d", r);
  if (int r = engine->publishLocalAudioStream(true))
    DUV_LOGE(kProxyTag, "publish local audio stream to rtc roo failed %d", r);
}

void TavoRTCEngineProxy::CheckJoinChannelOrMPUState(uint64_t generation) {
  // Runs on the main queue kJoinWatchdogMs after a publish. It decides under the lock and acts
  // after it, because the delegate may respond by leaving the room or publishing again.
  Actions actions;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Only the publish that armed this check, and only while it has been
    // neither replaced nor left: a stopped push must not fail later.
    if (generation != generation_)
      return;
    // No join answer of either kind has come since the publish, so the attempt is reported and the
    // delegate is told that it failed.
    if (!call_back_join_channel_) {
      actions.push_back([] {
        ProxyReport(3, {{"value", std::string("joinChannelError")}});
      });
      ForwardLocked(actions, [](TavoRTCPusherDelegate& d) {
        d.onPushFailed(-1, "start push timeout");
      });
    } else if (is_joined_channel_ && live_trans_coding_state_ == 0) {
      // The join worked, but the state kept for our own mix task is still 0. This is only
      // reported; the push goes on and the delegate is not told.
      actions.push_back([] {
        ProxyReport(3, {{"value", std::string("autoStartMPUError")}});
      });
    }
  }
  RunActions(actions);
}

void TavoRTCEngineProxy::leaveRTCRoom() {
  // State is reset under the lock while the users to unsubscribe are moved into locals, and the
  // engine calls are made from those locals afterwards. The current user, channel and app ids
  // stay, so getMPUTaskId still names the last push.
  std::map<std::string, std::string> dest;
  std::vector<std::string> subscribed;
  std::shared_ptr<ZephRtcEngine> engine;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    wait_for_join_for_sub_.clear();
    dest.swap(remote_for_dest_channel_sub_);
    for (auto& user : available_to_subscribe_) {
      // Only users that were really subscribed need an unsubscribe call; users who were merely
      // online are just forgotten.
      if (user.hasSubscribe) {
        subscribed.push_back(user.userId);
        user.hasSubscribe = false;
      }
    }
    available_to_subscribe_.clear();
    play_infos_.clear();
    is_joined_channel_ = false;
    is_reconnect_ = false;
    live_trans_coding_state_ = 0;
    // Disarms the check of the running publish, so a push stopped before its delay is over does
    // not report a timeout.
    ++generation_;
    engine = rtc_engine_;
  }
  // The state above is reset even without an engine; only the engine calls are skipped.
  if (!engine)
    return;
  for (const auto& [user, channel] : dest) {
    // The view is taken away before the stream is unsubscribed, here and for the users of our own
    // channel below. These users need the call that names their channel.
    engine->setRemoteViewConfig(std::nullopt, user, 1);
    engine->subscribeRemoteDestChannelStream(channel, user, 1, false, false);
  }
  for (const auto& user : subscribed) {
    engine->setRemoteViewConfig(std::nullopt, user, 1);
    engine->subscribeRemoteMediaStream(user, 1, false, false);
  }
  engine->publishLocalAudioStream(false);
  engine->publishLocalVideoStream(false);
  engine->leaveChannel();
}

bool TavoRTCEngineProxy::isPushing() const {
  std::shared_ptr<ZephRtcEngine> engine;
  bool joined;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    engine = rtc_engine_;
    joined = is_joined_channel_;
  }
  // Needs both the engine's own word and a successful join notice that was not followed by a
  // leave, so it is false while a join is still pending. The engine is asked after the lock is
  // released.
  return engine && engine->isInCall() && joined;
}

int TavoRTCEngineProxy::snapshotVideo() {
  std::shared_ptr<ZephRtcEngine> engine;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    engine = rtc_engine_;
  }
  // The picture arrives later through onSnapshotComplete. The return value is 0 with or without an
  // engine.
  if (engine)
    engine->snapshotVideo(std::nullopt, 1);
  return 0;
}

// ---------------------------------------------------------------------------
// Mixing.

std::string TavoRTCEngineProxy::MPUTaskIdLocked() const {
  const std::string s = ProxyOrNull(current_app_id_) + "_" +
                        ProxyOrNull(current_channel_id_) + "_" +
                        ProxyOrNull(current_user_id_) + "_camera";
  const std::string e = TavoLiveAssistTools::encodeURL(s);
  const std::string u =
      "rtmp://" + ProxyOrNull(TavoRTCSettings::liveHost()) + "/live/" + e;
  return "ZR-" + TavoLiveAssistTools::stringMD5(u);
}

std::string TavoRTCEngineProxy::getMPUTaskId() const {
  // Locks for callers outside. Code that already holds mutex_ must use MPUTaskIdLocked, as locking
  // twice would deadlock.
  std::lock_guard<std::mutex> hold(mutex_);
  return MPUTaskIdLocked();
}

int TavoRTCEngineProxy::setLiveMixTranscodingConfig(
    const TavoLiveTranscodingConfig* config) {
  std::shared_ptr<TavoLivePushConfig> push;
  std::optional<std::string> user;
  std::shared_ptr<ZephRtcEngine> engine;
  bool joined;
  std::string task_id;
  {
    // One hold of the lock for all copies, so the user and the task id belong to the same push.
    std::lock_guard<std::mutex> hold(mutex_);
    push = config_;
    user = current_user_id_;
    engine = rtc_engine_;
    joined = is_joined_channel_;
    task_id = MPUTaskIdLocked();
  }
  ZephRtcLiveTranscodingParam param;
  // A configuration selects mixing with one pane per stream. A null pointer selects the single
  // mode, which carries just the current user.
  if (config) {
    param.mixMode = 1;
    ZephRtcLiveTranscodingMixParam mix;
    mix.taskProfile = 15;
    ZephRtcLiveTranscodingEncodeParam encode;
    // The size, frame rate and bitrates of the mix follow the push configuration. Without one the
    // encode parameters keep their defaults.
    if (push) {
      const TavoSize size = push->getPushResolution();
      encode.videoWidth = static_cast<int>(size.width);
      encode.videoHeight = static_cast<int>(size.height);
      encode.videoFramerate = push->fps;
      encode.videoBitrate = push->targetVideoBitrate();
      encode.videoGop = push->videoEncodeGop;
      encode.audioSamplerate = static_cast<uint64_t>(push->audioSampleRate);
      encode.audioBitrate = push->audioBitrate;
      encode.audioChannels = push->audioChannel;
    }
    mix.encodeParam = encode;
    mix.cropMode = static_cast<uint64_t>(config->cropMode);
    mix.mediaProcessMode = 0;
    mix.backgroundColor = config->backgroundColor;
    // Panes keep the order of mixStreams and are neither filtered nor merged; an empty list gives
    // a mix without panes.
    for (const auto& stream : config->mixStreams) {
      ZephRtcLiveTranscodingPane pane;
      pane.x = stream.x;
      pane.y = stream.y;
      pane.zOrder = stream.zOrder;
      pane.width = stream.width;
      pane.height = stream.height;
      pane.userId = stream.userId;
      pane.sourceType = 0;
      DUV_LOGD(kProxyTag, "MIX user:%s, x:%d y:%d, width:%d height:%d",
               stream.userId.c_str(), stream.x, stream.y, stream.width,
               stream.height);
      mix.users.push_back(std::move(pane));
    }
    param.mixParam = std::move(mix);
  } else {
    param.mixMode = 0;
    ZephRtcLiveTranscodingSingleParam single;
    single.userId = user;
    param.singleParam = single;
  }
  // Built and dropped before the join: nothing is kept for later.
  if (engine && joined) {
    DUV_LOGD(kProxyTag, "updatePublishLiveStreamWithTaskId , mode: %d",
             static_cast<int>(param.mixMode));
    // Called outside the lock. When the engine later reports state 1 for this id,
    // onPublishTaskStateChangedWithTaskId tells the delegate.
    engine->updatePublishLiveStreamWithTaskId(task_id, param);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Remote playback.

TavoRTCUserInfo* TavoRTCEngineProxy::FindAvailableLocked(
    const std::string& user) {
  // The result points into available_to_subscribe_, so it is valid only while mutex_ is held and
  // until an element is added or removed.
  for (auto& info : available_to_subscribe_) {
    if (info.userId == user)
      return &info;
  }
  return nullptr;
}

std::shared_ptr<TavoRTCRemoteUserPlayInfo>
TavoRTCEngineProxy::FindPlayInfoLocked(const std::string& user,
                                       const std::string& channel) {
  // Both user and channel must match, because the same user id can be played from different
  // channels. The shared pointer keeps the record alive even if it is removed from the list.
  for (const auto& info : play_infos_) {
    if (info->userId == user && info->channelId == channel)
      return info;
  }
  return nullptr;
}

std::shared_ptr<TavoRTCRemoteUserPlayInfo>
TavoRTCEngineProxy::ReportingPlayInfoLocked(const std::string& user) {
  // For notices that name a user but no channel. A subscription to another channel decides first;
  // otherwise the channel comes from the online entry, where SubscribeStateChanged stored it.
  // Before that is known the result is null.
  auto dest = remote_for_dest_channel_sub_.find(user);
  if (dest != remote_for_dest_channel_sub_.end())
    return FindPlayInfoLocked(user, dest->second);
  if (TavoRTCUserInfo* online = FindAvailableLocked(user)) {
    if (online->channelId)
      return FindPlayInfoLocked(user, *online->channelId);
  }
  return nullptr;
}

void TavoRTCEngineProxy::PlanDestChannelLocked(const std::string& channel,
                                               const std::string& user,
                                               Actions& out) {
  // Overwrites an earlier entry, so a user id has at most one other channel at a time. It is
  // recorded even when there is no engine.
  remote_for_dest_channel_sub_[user] = channel;
  if (auto engine = rtc_engine_) {
    // Captures a strong engine reference and copies of the ids, since the action runs after the
    // lock is released. No view is set here; onRemoteTrackAvailableNotify does that once a track
    // is there.
    out.push_back([engine, channel, user] {
      engine->subscribeRemoteDestChannelStream(channel, user, 1, true, true);
    });
  }
}

void TavoRTCEngineProxy::PlanSubscribeUserLocked(
    const std::string& user,
    const std::shared_ptr<TavoRTCRemoteUserPlayInfo>& info,
    Actions& out) {
  TavoRTCUserInfo* online = FindAvailableLocked(user);
  if (!online) {
    // Started by the online notice.
    if (info)
      wait_for_join_for_sub_.emplace(user, info->channelId);
    return;
  }
  // This mark is what stopPlayWithPlayInfo and leaveRTCRoom look at when deciding whether to
  // unsubscribe. It also keeps the entry in the list when the user goes offline.
  online->hasSubscribe = true;
  auto engine = rtc_engine_;
  if (!engine)
    return;
  // The canvas is queued ahead of the subscription, so the view is in place when video arrives.
  // Without a play record the user is subscribed with no view.
  if (info) {
    ZephVideoCanvas canvas = ProxyCanvasOf(info.get());
    out.push_back([engine, canvas, user] {
      engine->setRemoteViewConfig(canvas, user, 1);
    });
  }
  out.push_back([engine, user] {
    engine->subscribeRemoteMediaStream(user, 1, true, true);
  });
}

void TavoRTCEngineProxy::PlanInternalStartLocked(const std::string& channel,
                                                 const std::string& user,
                                                 Actions& out) {
  // With "room1" as current channel, a request for "room2" goes to the other-channel path and one
  // for "room1" continues below. While no current channel is known, the request counts as one for
  // another channel.
  if (!current_channel_id_ || channel != *current_channel_id_) {
    PlanDestChannelLocked(channel, user, out);
    return;
  }
  // Tested after the channel, so our own user id is refused only in our own channel and may still
  // be played from another one.
  if (current_user_id_ && user == *current_user_id_) {
    DUV_LOGE(kProxyTag, "startPlayWithURL userid is equal to current user");
    return;
  }
  auto info = FindPlayInfoLocked(user, channel);
  TavoRTCUserInfo* online = FindAvailableLocked(user);
  if (!online) {
    // emplace keeps an entry that already waits for this user. onRemoteUserOnLineNotify picks it
    // up when the user appears.
    wait_for_join_for_sub_.emplace(user, channel);
    return;
  }
  PlanSubscribeUserLocked(user, info, out);
}

void TavoRTCEngineProxy::PlanCheckPlayStatusLocked(
    const std::shared_ptr<TavoRTCRemoteUserPlayInfo>& info,
    Actions& out) {
  if (!info)
    return;
  // Both tracks must have moved into the subscribed state. After audio goes 2 to 3 while video is
  // unchanged nothing is sent; once video also goes 2 to 3, the start is queued.
  const bool started = info->audioOldSubscribeState != kProxySubscribed &&
                       info->audioNewSubscribeState == kProxySubscribed &&
                       info->videoOldSubscribeState != kProxySubscribed &&
                       info->videoNewSubscribeState == kProxySubscribed;
  // The mirrored rule. Continuing that case, audio going 3 to 1 alone queues nothing, and video
  // then going 3 to 1 queues the stop.
  const bool stopped = info->audioOldSubscribeState == kProxySubscribed &&
                       info->audioNewSubscribeState != kProxySubscribed &&
                       info->videoOldSubscribeState == kProxySubscribed &&
                       info->videoNewSubscribeState != kProxySubscribed;
  // Copied as a weak reference, so a player that is gone by the time the action runs is skipped.
  std::weak_ptr<TavoRTCPlayerDelegate> player = info->livePlayer;
  if (started) {
    out.push_back([player] {
      if (auto p = player.lock())
        p->onPlayStarted();
    });
  } else if (stopped) {
    out.push_back([player] {
      if (auto p = player.lock())
        p->onPlayStoped();
    });
  }
}

void TavoRTCEngineProxy::startPlayWithPlayInfo(
    std::shared_ptr<TavoRTCRemoteUserPlayInfo> info) {
  if (!info)
    return;
  Actions actions;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Replaces an older record for the same user and channel, so lookups find one record and
    // notices go to the newest player.
    play_infos_.erase(std::remove_if(play_infos_.begin(), play_infos_.end(),
                                     [&](const auto& p) {
                                       return p->userId == info->userId &&
                                              p->channelId == info->channelId;
                                     }),
                      play_infos_.end());
    play_infos_.push_back(info);
    // Once joined, the request is handled at once. Before that it waits: onJoinChannelResult
    // starts requests for other channels, and the online notice starts those for our own.
    if (rtc_engine_ && is_joined_channel_)
      PlanInternalStartLocked(info->channelId, info->userId, actions);
    else
      wait_for_join_for_sub_.emplace(info->userId, info->channelId);
  }
  RunActions(actions);
}

void TavoRTCEngineProxy::stopPlayWithPlayInfo(
    std::shared_ptr<TavoRTCRemoteUserPlayInfo> info) {
  if (!info)
    return;
  Actions actions;
  // A reference into the record, which the by-value parameter keeps alive for the whole call even
  // if the list drops its copy.
  const std::string& user = info->userId;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto engine = rtc_engine_;
    auto dest = remote_for_dest_channel_sub_.find(user);
    if (engine && is_joined_channel_ &&
        dest != remote_for_dest_channel_sub_.end()) {
      // Copied before the erase below, which destroys the string that dest points to.
      const std::string channel = dest->second;
      actions.push_back([engine, user, channel] {
        engine->setRemoteViewConfig(std::nullopt, user, 1);
        engine->subscribeRemoteDestChannelStream(channel, user, 1, false,
                                                 false);
      });
      remote_for_dest_channel_sub_.erase(dest);
    } else {
      if (engine && is_joined_channel_) {
        TavoRTCUserInfo* online = FindAvailableLocked(user);
        if (online && online->hasSubscribe) {
          actions.push_back([engine, user] {
            engine->setRemoteViewConfig(std::nullopt, user, 1);
            engine->subscribeRemoteMediaStream(user, 1, false, false);
          });
          // Cleared so that a second stop or a later leave does not unsubscribe this user again.
          online->hasSubscribe = false;
        }
      }
      // In every state, so that a later join or online notice does not
      // subscribe and draw a user whose player stopped.
      play_infos_.erase(std::remove_if(play_infos_.begin(), play_infos_.end(),
                                       [&](const auto& p) {
                                         return p->userId == user &&
                                                p->channelId == info->channelId;
                                       }),
                        play_infos_.end());
      // The waiting entry goes only if it names the same channel; a request for this user in
      // another channel must survive.
      auto waiting = wait_for_join_for_sub_.find(user);
      if (waiting != wait_for_join_for_sub_.end() &&
          waiting->second == info->channelId)
        wait_for_join_for_sub_.erase(waiting);
    }
  }
  RunActions(actions);
  // The player is told directly, without waiting for the engine to confirm, and also when nothing
  // had been subscribed yet.
  if (auto player = info->livePlayer.lock())
    player->onPlayStoped();
}

void TavoRTCEngineProxy::pauseAudioPlaying(
    std::shared_ptr<TavoRTCRemoteUserPlayInfo> info) {
  std::shared_ptr<ZephRtcEngine> engine;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Before the join the engine pointer stays null and the call does nothing. A null info passes
    // on no user id.
    if (is_joined_channel_)
      engine = rtc_engine_;
  }
  if (engine)
    engine->muteRemoteAudioPlaying(
        info ? std::optional<std::string>(info->userId) : std::nullopt, true);
}

void TavoRTCEngineProxy::resumeAudioPlaying(
    std::shared_ptr<TavoRTCRemoteUserPlayInfo> info) {
  std::shared_ptr<ZephRtcEngine> engine;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Taken without testing for a join, unlike in pauseAudioPlaying.
    engine = rtc_engine_;
  }
  if (engine)
    engine->muteRemoteAudioPlaying(
        info ? std::optional<std::string>(info->userId) : std::nullopt, false);
}

void TavoRTCEngineProxy::pauseVideoPlaying(
    std::shared_ptr<TavoRTCRemoteUserPlayInfo> info) {
  std::shared_ptr<ZephRtcEngine> engine;
  std::optional<std::string> channel, user, own_channel, own_user;
  if (info) {
    channel = info->channelId;
    user = info->userId;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    engine = rtc_engine_;
    own_channel = current_channel_id_;
    own_user = current_user_id_;
  }
  if (!engine)
    return;
  // The first test is needed because two empty optionals compare equal: a null info would
  // otherwise match when no channel has been joined. As written, a null info takes the branch for
  // other channels with empty ids.
  if (channel && channel == own_channel) {
    // In our own channel the stream stays subscribed with just the first flag turned off;
    // resumeVideoPlaying turns it on again. Our own user is skipped, as we do not subscribe to
    // ourselves.
    if (user != own_user)
      engine->subscribeRemoteMediaStream(user, 1, false, true);
  } else {
    // For another channel both flags stay on and the third argument makes the difference: 0 here,
    // 1 in resumeVideoPlaying.
    engine->subscribeRemoteDestChannelStream(channel, user, 0, true, true);
  }
}

void TavoRTCEngineProxy::resumeVideoPlaying(
    std::shared_ptr<TavoRTCRemoteUserPlayInfo> info) {
  std::shared_ptr<ZephRtcEngine> engine;
  std::optional<std::string> channel, user, own_channel, own_user;
  if (info) {
    channel = info->channelId;
    user = info->userId;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    engine = rtc_engine_;
    own_channel = current_channel_id_;
    own_user = current_user_id_;
  }
  if (!engine)
    return;
  if (channel && channel == own_channel) {
    if (user != own_user)
      engine->subscribeRemoteMediaStream(user, 1, true, true);
  } else {
    engine->subscribeRemoteDestChannelStream(channel, user, 1, true, true);
  }
  // The view is handed over again after the subscription, using the current settings of the
  // record; a null info gives a default canvas.
  engine->setRemoteViewConfig(ProxyCanvasOf(info.get()), user, 1);
}

int TavoRTCEngineProxy::setPlayoutVolume(int64_t volume) {
  std::shared_ptr<ZephRtcEngine> engine;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    engine = rtc_engine_;
  }
  // Without an engine the volume is not remembered, and the result is 0.
  return engine ? engine->setPlayoutVolume(volume) : 0;
}

// ---------------------------------------------------------------------------
// Engine callbacks.

void TavoRTCEngineProxy::onJoinChannelResult(int result,
                                             const std::string& channel,
                                             const std::string& userId,
                                             int elapsed) {
  Actions actions;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Set for failed joins too: it records that an answer came, whereas is_joined_channel_ needs
    // result 0.
    call_back_join_channel_ = true;
    if (result == 0) {
      is_joined_channel_ = true;
      ForwardLocked(actions,
                    [](TavoRTCPusherDelegate& d) { d.onPushStarted(); });
      // Starts the waiting requests for other channels, since no online notice is needed for them.
      // Requests for the joined channel stay in the map until their user comes online.
      for (auto it = wait_for_join_for_sub_.begin();
           it != wait_for_join_for_sub_.end();) {
        if (it->second != channel) {
          PlanDestChannelLocked(it->second, it->first, actions);
          // The planned call has already copied both strings, so the entry can go. erase returns
          // the next valid iterator, which keeps the loop sound.
          it = wait_for_join_for_sub_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  RunActions(actions);
}

void TavoRTCEngineProxy::onLeaveChannelResult(int result,
                                              const ZephRtcStats& stats) {
  DUV_LOGD(kProxyTag, "onLeaveChannelResult %d", result);
  Actions actions;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Only queued here. The delegate runs after the flag below is cleared, so isPushing is already
    // false when it asks.
    ForwardLocked(actions, [](TavoRTCPusherDelegate& d) { d.onPushStoped(); });
    is_joined_channel_ = false;
  }
  RunActions(actions);
}

void TavoRTCEngineProxy::onRemoteUserOnLineNotify(const std::string& uid,
                                                  int elapsed) {
  DUV_LOGD(kProxyTag, "onRemoteUserOnLineNotify uid %s", uid.c_str());
  Actions actions;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Users played from another channel are not listed as available in ours, and a repeated notice
    // adds no second entry.
    if (!remote_for_dest_channel_sub_.count(uid) && !FindAvailableLocked(uid)) {
      TavoRTCUserInfo user;
      user.userId = uid;
      available_to_subscribe_.push_back(user);
    }
    auto waiting = wait_for_join_for_sub_.find(uid);
    if (waiting != wait_for_join_for_sub_.end()) {
      // The entry is read but not erased, so a user who leaves and comes back is subscribed again,
      // until a stop or a leave removes the entry.
      const std::string channel = waiting->second;
      PlanInternalStartLocked(channel, uid, actions);
    }
  }
  RunActions(actions);
}

void TavoRTCEngineProxy::onRemoteUserOffLineNotify(const std::string& uid,
                                                   int64_t offlineReason) {
  DUV_LOGD(kProxyTag, "onRemoteUserOffLineNotify uid %s reason %d", uid.c_str(),
           static_cast<int>(offlineReason));
  std::weak_ptr<TavoRTCPlayerDelegate> player;
  bool found = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    std::shared_ptr<TavoRTCRemoteUserPlayInfo> info;
    auto dest = remote_for_dest_channel_sub_.find(uid);
    if (dest != remote_for_dest_channel_sub_.end()) {
      info = FindPlayInfoLocked(uid, dest->second);
    } else if (TavoRTCUserInfo* online = FindAvailableLocked(uid)) {
      // Copied first, because the erase below invalidates the pointer.
      std::optional<std::string> channel = online->channelId;
      // A subscribed user stays listed, so that a later stop or leave still finds the mark and
      // unsubscribes.
      if (!online->hasSubscribe) {
        // Turns the element pointer into an iterator: a pointer two past data() becomes begin() +
        // 2.
        available_to_subscribe_.erase(
            available_to_subscribe_.begin() +
            (online - available_to_subscribe_.data()));
      }
      // The channel is known only after a subscribe state change has stored it. Without it no
      // record is found and no player is told.
      if (channel)
        info = FindPlayInfoLocked(uid, *channel);
    }
    if (info) {
      found = true;
      player = info->livePlayer;
    }
  }
  if (found) {
    if (auto p = player.lock())
      p->onRemoteUserLeave(offlineReason);
  }
}

void TavoRTCEngineProxy::onRemoteTrackAvailableNotify(const std::string& uid,
                                                      int64_t audioTrack,
                                                      int64_t videoTrack) {
  std::shared_ptr<ZephRtcEngine> engine;
  std::optional<ZephVideoCanvas> canvas;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto dest = remote_for_dest_channel_sub_.find(uid);
    // Only users from other channels get their view here, because PlanDestChannelLocked subscribes
    // without one. For our own channel PlanSubscribeUserLocked has already set it.
    if (dest == remote_for_dest_channel_sub_.end())
      return;
    auto info = FindPlayInfoLocked(uid, dest->second);
    if (!info)
      return;
    canvas = ProxyCanvasOf(info.get());
    engine = rtc_engine_;
  }
  if (engine)
    engine->setRemoteViewConfig(canvas, uid, 1);
}

void TavoRTCEngineProxy::SubscribeStateChanged(bool audio,
                                               const std::string& uid,
                                               int64_t oldState,
                                               int64_t newState,
                                               const std::string& channel) {
  Actions actions;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    std::shared_ptr<TavoRTCRemoteUserPlayInfo> info;
    auto dest = remote_for_dest_channel_sub_.find(uid);
    // For a user played from another channel the recorded channel decides, not the reported one.
    // Otherwise the reported channel is stored on the online entry, where ReportingPlayInfoLocked
    // and the offline notice read it.
    if (dest != remote_for_dest_channel_sub_.end()) {
      info = FindPlayInfoLocked(uid, dest->second);
    } else {
      if (TavoRTCUserInfo* online = FindAvailableLocked(uid))
        online->channelId = channel;
      info = FindPlayInfoLocked(uid, channel);
    }
    if (!info)
      return;
    // The new state first, then the old one, then the rule.
    if (audio) {
      info->audioNewSubscribeState = newState;
      info->audioOldSubscribeState = oldState;
    } else {
      info->videoNewSubscribeState = newState;
      info->videoOldSubscribeState = oldState;
    }
    // Evaluated under the same lock as the writes, so an audio and a video change cannot slip
    // between each other and lose or double a notice.
    PlanCheckPlayStatusLocked(info, actions);
  }
  RunActions(actions);
}

void TavoRTCEngineProxy::onAudioSubscribeStateChanged(
    const std::string& uid,
    int64_t oldState,
    int64_t newState,
    int64_t elapseSinceLastState,
    const std::string& channel) {
  SubscribeStateChanged(true, uid, oldState, newState, channel);
}

void TavoRTCEngineProxy::onVideoSubscribeStateChanged(
    const std::string& uid,
    int64_t oldState,
    int64_t newState,
    int64_t elapseSinceLastState,
    const std::string& channel) {
  SubscribeStateChanged(false, uid, oldState, newState, channel);
}

void TavoRTCEngineProxy::onNetworkQualityChanged(const std::string& uid,
                                                 int64_t upNetworkQuality,
                                                 int64_t downNetworkQuality) {
  Actions actions;
  // Queued for every user, whereas the delegate hears only about our own uplink below.
  actions.push_back([upNetworkQuality, downNetworkQuality] {
    ProxyReport(2, {{"value", std::string("networkQualityChange")},
                    {"upQualityChange", upNetworkQuality},
                    {"downQualityChange", downNetworkQuality}});
  });
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (current_user_id_ && uid == *current_user_id_) {
      const int64_t up = upNetworkQuality;
      // The flag limits notices to real changes: uplink values 2, 3, 1 give one onNetworkPoor and
      // one onConnectRecovery. A 5 is passed on each time and leaves the flag alone, so 3, 5, 1
      // gives poor, lost, recovery.
      if ((up == 2 || up == 3 || up == 4) && !is_weak_network_) {
        is_weak_network_ = true;
        ForwardLocked(actions,
                      [](TavoRTCPusherDelegate& d) { d.onNetworkPoor(); });
      } else if ((up == 0 || up == 1) && is_weak_network_) {
        is_weak_network_ = false;
        ForwardLocked(actions,
                      [](TavoRTCPusherDelegate& d) { d.onConnectRecovery(); });
      } else if (up == 5) {
        ForwardLocked(actions,
                      [](TavoRTCPusherDelegate& d) { d.onConnectionLost(); });
      }
    }
  }
  RunActions(actions);
}

void TavoRTCEngineProxy::onConnectionLost() {
  Forward([](TavoRTCPusherDelegate& d) { d.onConnectionLost(); });
}

void TavoRTCEngineProxy::onTryToReconnect() {
  Forward([](TavoRTCPusherDelegate& d) { d.onReconnectStart(); });
}

void TavoRTCEngineProxy::onConnectionRecovery() {
  // Forwarded without touching is_weak_network_, which onNetworkQualityChanged manages on its own.
  Forward([](TavoRTCPusherDelegate& d) { d.onConnectRecovery(); });
}

void TavoRTCEngineProxy::onConnectionStatusChange(int64_t status,
                                                  int64_t reason) {
  Actions actions;
  actions.push_back([status, reason] {
    ProxyReport(2, {{"value", std::string("connectionStateChange")},
                    {"status", status},
                    {"reason", reason}});
  });
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Status 3 counts as a reconnect only after a 4, so the first connection sends no success
    // notice. The sequence 4, 4, 3, 3 gives one start and one success; a 5 is forwarded each time
    // and does not clear the flag.
    if (status == 3 && is_reconnect_) {
      is_reconnect_ = false;
      ForwardLocked(actions,
                    [](TavoRTCPusherDelegate& d) { d.onReconnectSuccess(); });
    } else if (status == 4 && !is_reconnect_) {
      is_reconnect_ = true;
      ForwardLocked(actions,
                    [](TavoRTCPusherDelegate& d) { d.onReconnectStart(); });
    } else if (status == 5) {
      ForwardLocked(actions,
                    [](TavoRTCPusherDelegate& d) { d.onConnectionLost(); });
    }
  }
  RunActions(actions);
}

void TavoRTCEngineProxy::onOccurError(
    int error,
    const std::optional<std::string>& message) {
  const std::string description = ZephRtcEngine::getErrorDescription(error);
  DUV_LOGE(kProxyTag, "TavoRTCLivePusher onOccurError Error:%d, message: %s",
           error, description.c_str());
  TavoReportParams params{{"errCode", int64_t{error}},
                          {"value", std::string("sdkError")}};
  // The entry is left out, not written empty, when the engine gives no message.
  if (message)
    params["errMsg"] = *message;
  Actions actions;
  // Queued first, so the report goes out before the delegate is told, and it covers the quiet
  // codes as well.
  actions.push_back([params] { ProxyReport(3, params); });
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (error == kProxyPublishTimeoutError) {
      // This path hands over the message of the engine, or an empty string, whereas onError below
      // gets the general description of the code.
      const std::string text = message.value_or("");
      ForwardLocked(actions, [error, text](TavoRTCPusherDelegate& d) {
        d.onPushFailed(error, text);
      });
    } else if (!ProxyErrorIsQuiet(error)) {
      ForwardLocked(actions, [error, description](TavoRTCPusherDelegate& d) {
        d.onError(error, description);
      });
    }
  }
  RunActions(actions);
}

void TavoRTCEngineProxy::onPerformanceLow() {
  ProxyReport(2, {{"value", std::string("lowPerformance")}});
}

void TavoRTCEngineProxy::onPerformanceRecovery() {
  ProxyReport(2, {{"value", std::string("performanceRecovery")}});
}

void TavoRTCEngineProxy::onFirstRemoteVideoFrameDrawn(const std::string& uid,
                                                      int64_t videoTrack,
                                                      int width,
                                                      int height,
                                                      int elapsed) {
  if (width <= 0 || height <= 0) {
    // Nothing drawable: not the first frame the application waits for.
    DUV_LOGE(kProxyTag, "onFirstRemoteVideoFrameDrawn uid %s bad size %dx%d",
             uid.c_str(), width, height);
    return;
  }
  std::weak_ptr<TavoRTCPlayerDelegate> player;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto info = ReportingPlayInfoLocked(uid);
    if (!info)
      return;
    // Only the weak pointer leaves the lock. The player may stop playback from inside its
    // callback, and that takes mutex_ again.
    player = info->livePlayer;
  }
  if (auto p = player.lock())
    p->onFirstFrameDrawn();
}

void TavoRTCEngineProxy::onFirstLocalVideoFrameDrawn(int width,
                                                     int height,
                                                     int elapsed) {
  DUV_LOGD(kProxyTag, "Callback Preview Started");
  // One engine notice becomes two delegate calls, with the preview start ahead of the first frame.
  if (auto delegate = pusherDelegate()) {
    delegate->onPreviewStarted();
    delegate->onFirstFramePreviewed();
  }
}

int TavoRTCEngineProxy::onGetVideoObservedFramePosition() {
  return 1;
}

bool TavoRTCEngineProxy::onCaptureVideoSample(const std::string& uid,
                                              ZephRtcVideoDataSample& sample) {
  // The sample is passed by reference, so the delegate can change it in place, and its answer goes
  // back to the engine. Without a delegate the answer is false.
  if (auto delegate = pusherDelegate())
    return delegate->onCaptureVideoSample(sample);
  return false;
}

void TavoRTCEngineProxy::onAudioAccompanyStateChanged(int64_t state,
                                                      int64_t errorCode) {
  auto delegate = pusherDelegate();
  // An error code takes precedence: the state is not looked at, and the delegate gets the open
  // failure instead.
  if (errorCode != 0) {
    DUV_LOGE(kProxyTag, "onAudioAccompanyStateChanged error %d",
             static_cast<int>(errorCode));
    if (delegate)
      delegate->onBGMOpenFailed();
    return;
  }
  if (!delegate)
    return;
  // States outside these five are ignored.
  switch (state) {
    case 100:
      delegate->onBGMStarted();
      break;
    case 101:
      delegate->onBGMStoped();
      break;
    case 102:
      delegate->onBGMPaused();
      break;
    case 103:
      delegate->onBGMResumed();
      break;
    case 104:
      delegate->onBGMCompleted();
      break;
    default:
      break;
  }
}

void TavoRTCEngineProxy::onAuthInfoWillExpire() {
  if (auto delegate = pusherDelegate())
    delegate->onPushURLAuthenticationOverdue();
}

void TavoRTCEngineProxy::onRtcStats(const ZephRtcStats& stats) {
  std::shared_ptr<TavoRTCPusherDelegate> delegate;
  std::optional<ZephRtcLocalAudioStats> audio;
  std::optional<ZephRtcLocalVideoStats> video;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    delegate = pusher_delegate_.lock();
    // The latest local statistics, as stored by the two callbacks below, go out together with the
    // engine's totals. Each is empty until its callback has run once.
    audio = current_local_audio_stats_;
    video = current_local_video_stats_;
  }
  if (delegate)
    delegate->onPushStatistics(stats, audio, video);
}

void TavoRTCEngineProxy::onRtcLocalVideoStats(
    const ZephRtcLocalVideoStats& stats) {
  std::lock_guard<std::mutex> hold(mutex_);
  current_local_video_stats_ = stats;
}

void TavoRTCEngineProxy::onRtcLocalAudioStats(
    const ZephRtcLocalAudioStats& stats) {
  std::lock_guard<std::mutex> hold(mutex_);
  current_local_audio_stats_ = stats;
}

void TavoRTCEngineProxy::onPublishLiveStreamStateChangedWithTaskId(
    const std::string& taskId,
    int64_t state,
    int64_t errCode) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Updates for other task ids, such as one from an earlier channel, are dropped without a
    // report. mutex_ is held here, so getMPUTaskId would deadlock.
    if (taskId != MPUTaskIdLocked())
      return;
    // Read by CheckJoinChannelOrMPUState, which takes 0 as a task that has not started.
    live_trans_coding_state_ = static_cast<uint64_t>(state);
  }
  ProxyReport(2, {{"value", std::string("publishLiveStreamStateChange")},
                  {"state", state},
                  {"reason", errCode},
                  {"taskId", taskId}});
}

void TavoRTCEngineProxy::onPublishTaskStateChangedWithTaskId(
    const std::string& taskId,
    int64_t state) {
  DUV_LOGD(kProxyTag, "onPublishTaskStateChanged %s state %d ", taskId.c_str(),
           static_cast<int>(state));
  // Only state 1 for our own task confirms a mix update. No lock is held here, so the locking
  // getMPUTaskId is the right one.
  if (state != 1 || taskId != getMPUTaskId())
    return;
  if (auto delegate = pusherDelegate())
    delegate->onUpdateLiveMixTranscodingConfig(true, std::nullopt);
}

void TavoRTCEngineProxy::onSnapshotComplete(
    const std::optional<std::string>& userId,
    int64_t videoTrack,
    const std::shared_ptr<TavoImage>& image,
    bool success) {
  // A failed snapshot ends with the log line; the delegate gets successful pictures only.
  if (!success) {
    DUV_LOGD(kProxyTag, "onSnapshotComplete failed");
    return;
  }
  if (auto delegate = pusherDelegate())
    delegate->onSnapshotComplete(image);
}

bool TavoRTCEngineProxy::onCapturedAudioFrame(ZephRtcAudioFrame& frame) {
  if (auto delegate = pusherDelegate())
    delegate->onCapturedAudioFrame(frame);
  // The result is true with or without a delegate. The frame is passed by reference, so the
  // delegate can change it in place.
  return true;
}
