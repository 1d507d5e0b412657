/*
 * Runs one streaming session by tying four plugins together: signaling, transport, DNS and QoS.
 * The constructor creates them, Start registers them with the dispatcher and gives them each
 * other's addresses, and from then on they work by posting messages. What concerns the application
 * arrives in OnProcessMsg on the engine's thread and leaves through the callbacks given to Start;
 * packets can also come straight through SendVideoPacket and SendAudioPacket. state_mutex_ guards
 * the state and the connection data and is released before application callbacks and before waits
 * on a plugin. Stop and Reset depend on a strict order of disconnects, waits and resets.
 */
#include "netsdk/engine/netsdk_engine.h"

#include <utility>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "netsdk/common/dispatcher.h"
#include "netsdk/common/logger.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/thread/plugin_thread.h"
#include "netsdk/common/thread/plugin_thread_manager.h"
#include "netsdk/dns/dns_interface.h"
#include "netsdk/dns/dns_plugin.h"
#include "netsdk/qos/qos_plugin.h"
#include "netsdk/qos/time_cost.h"
#include "netsdk/signaling/signaling_plugin.h"
#include "netsdk/transport/transport_plugin.h"

namespace zephnet {
namespace {

// Tick periods passed to RegPlugin in Start. The transport's period comes from the parsed
// configuration instead, and DNS has none.
constexpr int64_t kEngineTickMs = 15;
constexpr int64_t kSignalingTickMs = 50;
constexpr int64_t kQosTickMs = 15;
// Event callbacks are logged only when slower than this; result callbacks
// always.
constexpr int64_t kEventCallbackSlowMs = 100;
// Result code given to the application for a request that a reset cut off before its answer came.
constexpr int32_t kResetAbortedResult = -13;

// Null on a thread that is not inside OnTime or OnProcessMsg of an engine.
thread_local const NetsdkEngine* tls_current_engine = nullptr;

// Marks the calling thread as running `engine`'s handlers.
class ScopedCurrentEngine {
 public:
  // The old value is saved and put back rather than set to null, so nested scopes unwind
  // correctly: if a handler of engine B runs inside one of engine A, the thread is marked as A's
  // again afterwards.
  explicit ScopedCurrentEngine(const NetsdkEngine* engine)
      : previous_(tls_current_engine) {
    tls_current_engine = engine;
  }
  ~ScopedCurrentEngine() { tls_current_engine = previous_; }

 private:
  const NetsdkEngine* const previous_;
};

// A function-local static is built on first use, under the language's own thread-safe
// initialization, so it works even when called while other globals are still being constructed.
std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

// The reference is to shared data: hold FactoryMutex() for as long as it is used, as the callers
// here do.
EnginePluginFactories& Factories() {
  static EnginePluginFactories factories;
  return factories;
}

// An installed factory replaces the default plugin. It runs with FactoryMutex held, so it must not
// call SetEnginePluginFactories, which would lock the same non-recursive mutex again.
std::unique_ptr<SignalingPlugin> MakeSignalingPlugin(int32_t duv_mode) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  if (Factories().signaling)
    return Factories().signaling(duv_mode);
  return std::make_unique<SignalingPlugin>(duv_mode);
}

std::unique_ptr<QosPlugin> MakeQosPlugin(const ConfigMap& config,
                                         uint32_t qos_param) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  if (Factories().qos)
    return Factories().qos(config, qos_param);
  return std::make_unique<QosPlugin>(config, qos_param);
}

// Unlike the two makers above there is no default here: without a factory the DnsPlugin is
// constructed with a null resolver.
std::unique_ptr<DnsInterface> MakeResolver() {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  if (Factories().resolver)
    return Factories().resolver();
  return nullptr;
}

// Shortest time between two dropped-message reports from OnTime.
constexpr int64_t kReportIntervalMs = 5000;

}  // namespace

// Takes effect for engines constructed afterwards, because the constructor is what calls the
// factories; existing engines keep their plugins. An entry left empty selects the built-in
// default.
void SetEnginePluginFactories(EnginePluginFactories factories) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  Factories() = std::move(factories);
}

// Narrows the generic packet to a VideoPacket. The dynamic_cast gives null both for a null packet
// and for one of another type, and either is dropped without a call.
void VideoCallbackWrapper::OnPacket(int32_t stream_id,
                                    const std::string& msid,
                                    uint32_t ssrc,
                                    const rtc::scoped_refptr<Packet>& packet) {
  if (callback_ == nullptr)
    return;
  // Our own reference for the length of the call.
  rtc::scoped_refptr<VideoPacket> video(
      dynamic_cast<VideoPacket*>(packet.get()));
  if (video == nullptr)
    return;
  callback_->OnVideoPacket(stream_id, msid, ssrc, video);
}

// Only builds and stores: no thread or message is involved until Start. The factories run while
// state_mutex_ is held, so the lock order is state_mutex_ first, FactoryMutex second, and a
// factory must not call back into methods of this engine that take the state lock.
NetsdkEngine::NetsdkEngine(const EngineConfig& config, bool rtc_mode)
    : duv_mode_(rtc_mode ? 0 : 1) {
  ZLOGI("[n_eng][inf]Create netsdk engine addr=%p stream_mode=%s",
        static_cast<void*>(this), rtc_mode ? "rtc" : "duv");
  std::lock_guard<std::mutex> lock(state_mutex_);
  // This name prefixes the thread names made in Start, and OnTime uses it to find the engine's own
  // drop counts.
  MakeName("NetsdkEngine");
  signaling_ = MakeSignalingPlugin(duv_mode_);
  transport_ = std::make_unique<TransportPlugin>();
  dns_ = std::make_unique<DnsPlugin>(MakeResolver());
  // The engine works from the parsed config_, while the QoS plugin below receives the raw
  // key-value map.
  ParseConfiguration(config.config, &config_);
  qos_ = MakeQosPlugin(config.config, config.qos_param);
  state_ = kEngineOff;
  redirect_port_ = kDefaultRedirectPort;
  join_.appid = config.appid;
  join_.channelid = config.channelid;
  join_.userid = config.userid;
  join_.nonce = config.nonce;
  join_.timestamp = config.timestamp;
  join_.sessionid = config.sessionid;
  join_.url = config.url;
  join_.slb_ip = config.slb_ip;
  join_.v = config.v;
  udp_switching_tcp_ = false;
  ip_switching_ = false;
  last_connect_ip_.clear();
  last_connect_port_ = 0;
}

// Frees the plugins but does not unregister them from the dispatcher; that is done by Stop, which
// therefore belongs before the destruction of a started engine.
NetsdkEngine::~NetsdkEngine() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  ZLOGI(
      "[n_eng][inf]destroy netsdk engine=%p, state=%d, transport=%p, "
      "signal=%p, dns=%p, qos=%p",
      static_cast<void*>(this), state_, static_cast<void*>(transport_.get()),
      static_cast<void*>(signaling_.get()), static_cast<void*>(dns_.get()),
      static_cast<void*>(qos_.get()));
  signaling_.reset();
  transport_.reset();
  dns_.reset();
  qos_.reset();
}

std::string NetsdkEngine::ThreadName(const char* suffix) const {
  return name() + suffix;
}

int32_t NetsdkEngine::engine_state() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_;
}

// Returns -1 only when a plugin is missing. A second call on a running engine returns 0 as well,
// but changes nothing: the callbacks passed to it are ignored.
int NetsdkEngine::Start(void* audio_factory,
                        ZephNetCallBack* callback,
                        VideoPacketCallback* video_callback,
                        VideoPacketCallback* audio_callback) {
  if (!signaling_ || !transport_ || !dns_ || !qos_) {
    ZLOGE("Netsdk failed to started, not enough memory ");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (state_ > kEngineOff) {
      ZLOGE("only support to start once, state=%d", state_);
      return 0;
    }
    // Set before the plugins are registered, because OnProcessMsg throws away messages that arrive
    // while the state is below kEngineStarted.
    state_ = kEngineStarted;
  }
  ZLOGI("[n_eng][inf]start engine=%p, media callback=%p",
        static_cast<void*>(this), static_cast<void*>(callback));
  // Stored before registration, since the engine's thread reads these pointers without a lock once
  // it runs. They are plain pointers, so the objects must stay alive while the engine can still
  // call them.
  callback_ = callback;
  video_callback_ = video_callback;
  audio_callback_ = audio_callback;
  last_report_time_ = 0;

  PluginThread::SetMsgQueueSize(config_.msg_queue_size);

  Dispatcher& dispatcher = Dispatcher::Instance();
  // Plugins registered under one thread name share a thread: the engine runs with the signaling,
  // the transport with the QoS. DNS is registered without a thread, which is why OnTime has to
  // prompt it.
  const std::string engine_thread = ThreadName("engine_sig");
  const std::string media_thread = ThreadName("trans_qos");
  dispatcher.RegPlugin(this, engine_thread, kThreadWithTimer, kEngineTickMs);
  dispatcher.RegPlugin(transport_.get(), media_thread, kThreadWithTimer,
                       config_.trans.timerInterval);
  dispatcher.RegPlugin(signaling_.get(), engine_thread, kThreadWithTimer,
                       kSignalingTickMs);
  dispatcher.RegPlugin(dns_.get(), ThreadName("dns"), kNoThread, 0);
  dispatcher.RegPlugin(qos_.get(), media_thread, kThreadWithTimer, kQosTickMs);

  // Connects the data paths. Received data goes from the transport to the signaling and the QoS,
  // media from the QoS to the engine, and the QoS's outgoing buffers back to the transport. Events
  // from the plugins come to the engine.
  transport_->SetSignalingProcessor(signaling_->GetAddr());
  transport_->SetEventAddr(GetAddr());
  signaling_->SetEventAddr(GetAddr());
  signaling_->SetTransportAddr(transport_->GetAddr());
  dns_->SetSinkAddr(GetAddr());
  dns_->SetEventAddr(GetAddr());
  qos_->SetEventAddr(GetAddr());
  qos_->SetMediaDataProcessor(GetAddr());
  qos_->SetBufferDataProcessor(transport_->GetAddr());
  qos_->SetSignalingProcessor(signaling_->GetAddr());
  transport_->SetMediaDataProcessor(qos_->GetAddr());

  // Asks the QoS plugin to create its handler, and is posted ahead of the QosConfigMsg for the
  // same plugin. The read mode of a media kind is 1 when the application gave no packet callback
  // for it, else 0.
  auto life = std::make_unique<QosHandlerLifeMsg>();
  life->create = 1;
  life->audio_factory = audio_factory;
  life->audio_read_mode = audio_callback == nullptr ? 1 : 0;
  life->video_read_mode = video_callback == nullptr ? 1 : 0;
  PostMsgTo(std::move(life), qos_->GetAddr());
  PostMsgTo(std::make_unique<SignalingConfigMsg>(config_.signal),
            signaling_->GetAddr());
  PostMsgTo(std::make_unique<QosConfigMsg>(config_.qos), qos_->GetAddr());

  ZLOGI("[n_eng][inf]start netsdk engine done");
  return 0;
}

// The caller must hold state_mutex_. Forgets the redirect, the server list, the last address and
// the switching flags, so that the next connect chooses its server afresh. The state and the
// streams are left for the caller to handle.
void NetsdkEngine::ClearConnectionLocked() {
  redirect_ip_.clear();
  redirect_port_ = kDefaultRedirectPort;
  last_report_time_ = 0;
  udp_switching_tcp_ = false;
  ip_switching_ = false;
  last_connect_ip_.clear();
  last_connect_port_ = 0;
  ClearServerList(&servers_);
}

// Turns the posting of media messages on or off for the engine and three of its plugins; DNS
// carries no media and is left out. When turning it off, posting is disabled on all four before
// the queues are purged, otherwise one plugin could refill a queue that was just emptied.
void NetsdkEngine::SetMediaPosting(bool enable) {
  Plugin* plugins[] = {signaling_.get(), transport_.get(), qos_.get(), this};
  for (Plugin* plugin : plugins)
    plugin->SetMediaMessagePostEnable(enable);
  if (enable)
    return;
  for (Plugin* plugin : plugins)
    plugin->ClearMsgAllowedDiscard();
}

// Shuts down from the inside out: DNS, the QoS handler, the signaling connection, then the
// transport, and only after that the registrations. Stopping an engine that is off logs an error
// and still returns 0.
int NetsdkEngine::Stop() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    ZLOGI("[n_eng][inf]stop netsdk engine, engine state=%d", state_);
    if (state_ <= kEngineOff) {
      ZLOGE("Engine is off working, state=%d", state_);
      return 0;
    }
    // From here on OnProcessMsg and DeliverPacket drop what reaches them, so results and media
    // that arrive during the shutdown are not passed to the application.
    state_ = kEngineOff;
    ZLOGI("Destroy all streams, stream size=%zu, ssrc size=%zu",
          streams_.StreamCount(), streams_.SsrcCount());
    streams_.Clear();
    ClearConnectionLocked();
  }
  Dispatcher& dispatcher = Dispatcher::Instance();
  // DNS reports only to the engine, which now ignores it, so none of the later steps needs it.
  dispatcher.UnregPlugin(dns_.get());
  // The QoS handler goes first: its streams say BYE as they are removed,
  // and those packets must reach the transport before it closes.
  auto life = std::make_unique<QosHandlerLifeMsg>();
  life->create = 0;
  life->audio_read_mode = 1;
  life->video_read_mode = 1;
  PostMsgTo(std::move(life), qos_->GetAddr());
  // This wait has to come before SetMediaPosting(false), which blocks media messages and purges
  // the discardable ones; the handler's teardown still relies on sending.
  qos_->WaitMsgsProcessed();
  SetMediaPosting(false);

  if (PostMsgTo(std::make_unique<SignalingDisconnectMsg>(),
                signaling_->GetAddr()) != 0) {
    ZLOGE("Post SignalingDisconnectMsg msg failed");
  }
  // The transport is told to close only once the signaling has handled its disconnect, so the
  // connection is still there while it does so.
  signaling_->WaitMsgsProcessed();
  if (PostMsgTo(std::make_unique<TransportDisConnectMsg>(),
                transport_->GetAddr()) != 0) {
    ZLOGE("Post TransportDisConnectMsg msg failed");
  }

  ZLOGI("Stop plugins, transport=%p, signal=%p, dns=%p, qos=%p",
        static_cast<void*>(transport_.get()),
        static_cast<void*>(signaling_.get()), static_cast<void*>(dns_.get()),
        static_cast<void*>(qos_.get()));
  // The engine is unregistered last because the other plugins hold its address as the target of
  // their events.
  dispatcher.UnregPlugin(qos_.get());
  dispatcher.UnregPlugin(transport_.get());
  dispatcher.UnregPlugin(signaling_.get());
  dispatcher.UnregPlugin(this);
  ZLOGI("Stop netsdk engine done");
  return 0;
}

// Drops the streams and the connection but keeps the plugins registered and the callbacks in
// place, so the engine can be used again without Start. Requests still waiting for an answer are
// reported to the application as aborted.
void NetsdkEngine::Reset() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    ZLOGI("[n_eng][inf]reset netsdk engine, engine state=%d", state_);
  }
  // Must run before streams_.Clear(), after which there would be nothing to collect; the posted
  // message holds its own stream references. It is called between the two locked blocks because it
  // takes state_mutex_ itself, and that mutex is not recursive.
  NotifySignalingStream();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (state_ <= kEngineOff) {
      ZLOGE("Engine is off working, state=%d", state_);
      return;
    }
    // Whatever the engine was doing, such as resolving a name, it goes back to the state Start
    // leaves it in.
    state_ = kEngineStarted;
    ZLOGI("Reset all streams, stream size=%zu, ssrc size=%zu",
          streams_.StreamCount(), streams_.SsrcCount());
    streams_.Clear();
  }
  PluginReset(true);
  ZLOGI("reset netsdk engine, done");
}

// Resets the plugins for a new connection. With `disconnect_signaling` false the signaling gets no
// disconnect message, but its PluginResetMsg is still posted.
void NetsdkEngine::PluginReset(bool disconnect_signaling) {
  {
    // The lock covers only this step. The signaling shares the engine's thread, so if the lock
    // were held during the waits below, an engine tick blocked on it would also hold up the very
    // message being waited for.
    std::lock_guard<std::mutex> lock(state_mutex_);
    ClearConnectionLocked();
  }
  SetMediaPosting(false);
  if (disconnect_signaling) {
    ZLOGI("reset to disconnect signaling");
    if (PostMsgTo(std::make_unique<SignalingDisconnectMsg>(),
                  signaling_->GetAddr()) != 0) {
      ZLOGE("Post SignalingDisconnectMsg msg failed");
    }
    signaling_->WaitMsgsProcessed();
  }
  ZLOGI("reset to disconnect socket");
  // Close first, then reset: both messages go to the same plugin, and the wait below covers the
  // two of them.
  PostMsgTo(std::make_unique<TransportDisConnectMsg>(), transport_->GetAddr());
  PostMsgTo(std::make_unique<PluginResetMsg>(), transport_->GetAddr());
  // Until the old connection is closed it still hands what it receives to
  // the QoS and the signaling; those must land before their resets, or a
  // late answer on the old connection (an acknowledged STOP, say) moves the
  // reliable signaling's sequence and the new connection's answers are
  // refused as out of order.
  transport_->WaitMsgsProcessed();
  PostMsgTo(std::make_unique<PluginResetMsg>(), qos_->GetAddr());
  PostMsgTo(std::make_unique<PluginResetMsg>(), signaling_->GetAddr());
  // Media posting comes back only after the resets are posted, so that media of the next
  // connection is not queued ahead of them.
  Plugin* plugins[] = {signaling_.get(), transport_.get(), qos_.get(), this};
  for (Plugin* plugin : plugins)
    plugin->SetMediaMessagePostEnable(true);
}

// Collects the streams whose publish, subscribe or update is still unanswered and posts them to
// the engine itself. The callbacks thus run in OnResetCallBack on the engine's thread, not on the
// thread that called Reset. Without a callback or a waiting stream nothing is posted.
void NetsdkEngine::NotifySignalingStream() {
  if (callback_ == nullptr) {
    ZLOGW("invalid callback");
    return;
  }
  std::vector<StreamInfoRef> pending;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    streams_.CollectStreamsByStatus({kStreamRequestSent, kStreamUpdatePending},
                                    &pending);
  }
  ZLOGI("notify signaling stream, size=%zu", pending.size());
  if (!pending.empty())
    PostMsgTo(std::make_unique<EngineResetCallBackMsg>(std::move(pending)),
              GetAddr());
}

// Ends each unanswered request with the callback its normal answer would have used. A publish in
// kStreamRequestSent, for example, gets OnPublishResult with -13, and a subscribe in
// kStreamUpdatePending gets OnSubscribeUpdateResult with -13.
void NetsdkEngine::OnResetCallBack(Msg* msg) {
  auto* reset = static_cast<EngineResetCallBackMsg*>(msg);
  if (callback_ == nullptr || reset->streams.empty()) {
    ZLOGW("invalid param, cb=%p, msg=%p", static_cast<void*>(callback_),
          static_cast<void*>(msg));
    return;
  }
  int cb_cnt = 0;
  for (const StreamInfoRef& stream : reset->streams) {
    // Read again here because the message was queued: a stream whose status has moved on since it
    // was collected matches none of the cases below and is skipped.
    const int32_t status = stream->GetStatus();
    ZLOGI_T(stream->trace_id.c_str(),
            "reset callback: service=%d, status=%d, param=%s", stream->service,
            status, stream->param.ToString().c_str());
    using Call = void (ZephNetCallBack::*)(const StreamResult&, int);
    Call call = nullptr;
    const char* label = nullptr;
    const bool publish = stream->service == kServicePublish;
    const bool subscribe = stream->service == kServiceSubscribe;
    if (publish && status == kStreamRequestSent) {
      call = &ZephNetCallBack::OnPublishResult;
      label = "cb cost for onpub";
    } else if (publish && status == kStreamUpdatePending) {
      call = &ZephNetCallBack::OnPublishUpdateResult;
      label = "cb cost for onpubupd";
    } else if (subscribe && status == kStreamRequestSent) {
      call = &ZephNetCallBack::OnSubscribeResult;
      label = "cb cost for onsub";
    } else if (subscribe && status == kStreamUpdatePending) {
      call = &ZephNetCallBack::OnSubscribeUpdateResult;
      label = "cb cost for onsubupd";
    }
    if (call == nullptr)
      continue;
    // Marked as failed before the call, so the application's callback already finds the stream
    // finished and a later reset does not report it twice.
    stream->SetStatus(kStreamFailed);
    StreamResult result{
        stream->trace_id, stream->param, stream->signal_status, {}};
    TimeCost cost(rtc::TimeMillis(), 0, label);
    (callback_->*call)(result, kResetAbortedResult);
    ++cb_cnt;
  }
  ZLOGI("finish reset callback, total size=%zu, cb_cnt=%d",
        reset->streams.size(), cb_cnt);
}

// Lets code find out that it is running inside a handler of an engine, which includes application
// callbacks made from there. Packets passed through DeliverPacket do not set the mark themselves.
const NetsdkEngine* NetsdkEngine::CurrentOnThisThread() {
  return tls_current_engine;
}

// Returns -1 when the engine is off. Otherwise the settings are only posted, so a return of 0 does
// not mean that the plugins have applied them yet.
int NetsdkEngine::SetUserConfig(const UserConfig& config) {
  ZLOGI("[n_eng][inf]set user config type=%d, client role=%d", config.type,
        config.client_role);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (state_ <= kEngineOff) {
      ZLOGE("Engine is off working, state=%d", state_);
      return -1;
    }
  }
  PostMsgTo(std::make_unique<QosUserConfigMsg>(config), qos_->GetAddr());
  // The signaling numbers roles differently: client_role 0 becomes 1, 1 becomes 2, and other
  // values become 0. The QoS plugin gets the configuration unchanged.
  const uint8_t role = config.client_role == 0   ? 1
                       : config.client_role == 1 ? 2
                                                 : 0;
  PostMsgTo(std::make_unique<SignalingClientRoleMsg>(role),
            signaling_->GetAddr());
  return 0;
}

// Does two jobs on the engine's tick: it prompts DNS to check its timeout while a name is being
// resolved, and it reports dropped messages at most once per kReportIntervalMs.
void NetsdkEngine::OnTime() {
  ScopedCurrentEngine current(this);
  const int64_t now = rtc::TimeMillis();
  bool resolving = false;
  {
    // The state is copied so that the message below is posted without the lock.
    std::lock_guard<std::mutex> lock(state_mutex_);
    resolving = state_ == kEngineResolving;
  }
  // The DNS plugin has no tick of its own: without this check a resolver
  // that never answers would leave every publish waiting forever.
  if (resolving)
    PostMsgTo(std::make_unique<Msg>(kMsgDnsTimeoutCheck), dns_->GetAddr());
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // With a last report at 10000 ms, a tick at 14990 returns here and one at 15000 reports.
    if (now - last_report_time_ < kReportIntervalMs)
      return;
    last_report_time_ = now;
  }
  PluginThreadWatcher::DropCounts drops =
      PluginThreadWatcher::Instance().TakeDropCounts(name());
  // Keeps only threads whose name contains this engine's name and plugins that really lost
  // messages. If nothing is left, the application is not called at all.
  ThreadWorkEvent event;
  for (const auto& [thread_name, plugins] : drops) {
    if (thread_name.find(name()) == std::string::npos)
      continue;
    for (const auto& [plugin_name, count] : plugins) {
      if (count > 0) {
        event.threads[thread_name].push_back(
            {plugin_name, static_cast<int64_t>(count)});
      }
    }
  }
  if (callback_ != nullptr && !event.threads.empty()) {
    {
      TimeCost cost(rtc::TimeMillis(), kEventCallbackSlowMs,
                    "[n_eng][event] cb cost for thread work");
      callback_->OnMediaEvents(&event);
    }
    ZLOGI("engine_stats:%s", event.ToString().c_str());
  }
}

// Translates a signaling notification into an application event. Kinds that set `code` continue to
// the common part at the end; the others are dealt with inside the switch. Kind 2, for example,
// sets ip_switching_ and yields kNetEventIpSwitch, while kind 7 is only passed on to the QoS.
void NetsdkEngine::OnSignalingCallback(Msg* msg) {
  auto* m = static_cast<SignalingCallbackMsg*>(msg);
  int32_t code = -1;  // no event
  switch (m->kind) {
    case 1:
      code = kNetEventConnectBroken;
      // Only -10 ends an address switch as failed; a connection broken for another reason leaves
      // ip_switching_ as it is.
      if (m->param1 == -10) {
        ZLOGE("[n_eng][event] end ip switching for mobility fail");
        ip_switching_ = false;
      }
      break;
    case 2:
      ZLOGI("[n_eng][event] begin ip switching");
      ip_switching_ = true;
      code = kNetEventIpSwitch;
      break;
    case 4:
      code = kNetEventConnectBroken;
      break;
    case 6:
      ZLOGI("[n_eng][event] receive temporary response.");
      break;
    case 7:
    case 8:
    case 9:
      // The server's notifications belong to the media side.
      PostMsgTo(std::make_unique<QosNotifyMsg>(m->notify, m->trace_id),
                qos_->GetAddr());
      break;
    case 10:
      OnDownstreamNotify(*m);
      break;
    case 11:
      // Stays set through Reset, because ClearConnectionLocked does not touch config_.
      config_.degrade_blocked = true;
      code = kNetEventConnected;
      break;
    case 12:
      code = 26;
      break;
    case 13:
      code = 25;
      break;
    case 14:
      code = 28;
      break;
    case 3:
      OnNotifyStopRequest(*m);
      break;
    default:
      break;
  }
  if (code < 0)
    return;
  ZLOGI_T(m->tag(),
          "[n_eng][event] OnSignalingCallback type=%d param1=%lld url=%s", code,
          static_cast<long long>(m->param1), m->url.c_str());
  NetEventBase event(code);
  event.url = m->url;
  event.trace = m->text;
  {
    // Copied under the lock because Stop and Reset clear these fields from other threads; the
    // callback below runs after the lock is released.
    std::lock_guard<std::mutex> lock(state_mutex_);
    event.server = last_connect_ip_;
    event.port = last_connect_port_;
  }
  // Kinds 1 and 4 both report a broken connection, but only kind 1 carries its cause; for the rest
  // the reason is -1.
  event.reason = m->kind == 1 ? static_cast<int32_t>(m->param1) : -1;
  if (callback_ != nullptr) {
    TimeCost cost(rtc::TimeMillis(), kEventCallbackSlowMs,
                  "[n_eng][event] cb cost for mediaev");
    callback_->OnMediaEvents(&event);
  }
}

// The successful end of the switch that kind 2 of OnSignalingCallback began; the failed end is
// kind 1 with -10. The flag is cleared before the application is told.
void NetsdkEngine::OnMobility(Msg* msg) {
  auto* m = static_cast<SignalingMobilityResult*>(msg);
  ZLOGI(
      "[n_eng][event] end ip switching for mobility ok, ip_switching=%d, "
      "domain=%s sessionid=%s nonce=%s signal_cost_time=%lld send_cnt=%d",
      ip_switching_.load() ? 1 : 0, m->domain.c_str(), m->sessionid.c_str(),
      m->nonce.c_str(), static_cast<long long>(m->status.sct), m->status.stc);
  ip_switching_ = false;
  if (callback_ != nullptr) {
    MobilityResult result{m->domain, m->sessionid, m->nonce, m->status};
    TimeCost cost(rtc::TimeMillis(), 0, "[n_eng][event] cb cost for mobility");
    callback_->OnMobilityResult(result);
  }
}

void NetsdkEngine::OnTransportEvent(Msg* msg) {
  auto* event = static_cast<TransportEventMsg*>(msg);
  ZLOGW("[n_eng][event] recv trans event, udp_switcing_tcp=%d, %s",
        udp_switching_tcp_.load() ? 1 : 0, event->event.ToString().c_str());
  // Socket information from the transport marks the end of a switch from UDP to TCP. The event is
  // still passed on below, like the others.
  if (udp_switching_tcp_ && event->event.evt == kNetEventTransportSocketInfo)
    udp_switching_tcp_ = false;
  if (callback_ != nullptr) {
    TimeCost cost(rtc::TimeMillis(), kEventCallbackSlowMs,
                  "[n_eng][event] cb cost for trans event");
    callback_->OnMediaEvents(&event->event);
  }
}

void NetsdkEngine::ForwardByteData(Msg* msg) {
  // The framework destroys the handled message when we return, so the
  // transport gets a message of its own holding its own buffer reference.
  auto* in = static_cast<ByteDataMsg*>(msg);
  // The fields are copied one by one, so a field added to ByteDataMsg has to be added here too, or
  // the transport will see its default value.
  auto out = std::make_unique<ByteDataMsg>(in->buffer);
  out->trace_id = in->trace_id;
  out->received = in->received;
  out->from_qos = in->from_qos;
  out->encrypt = in->encrypt;
  out->sender_flag = in->sender_flag;
  out->user_disconnect = in->user_disconnect;
  PostMsgTo(std::move(out), transport_->GetAddr());
}

// Entry point for messages posted to the engine. The message belongs to the framework and is valid
// only during the call, so a handler that needs something longer must take its own copy or
// reference.
void NetsdkEngine::OnProcessMsg(Msg* msg) {
  ScopedCurrentEngine current(this);
  {
    // Only the state check is locked. Handlers such as OnSignalingCallback take the same mutex, so
    // holding it across the switch would block the thread on itself.
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (state_ < kEngineStarted) {
      ZLOGE("Engine is off working, state=%d", state_);
      return;
    }
  }
  if (msg == nullptr) {
    ZLOGE("Msg is null");
    return;
  }
  switch (msg->msg_id) {
    // Only remembered here; the figures go out with the next kMsgMediaStatsEvent, as do those of
    // kMsgSignalingStatistic.
    case kMsgTransportStatistic:
      trans_stats_ = static_cast<TransportStatisticMsg*>(msg)->stats;
      break;
    case kMsgTransportEvent:
      OnTransportEvent(msg);
      break;
    case kMsgTransportNotRecvData:
      if (callback_ != nullptr) {
        TimeCost cost(rtc::TimeMillis(), kEventCallbackSlowMs,
                      "[n_eng][event] cb cost for trans event");
        callback_->OnMediaEvents(
            &static_cast<TransportNotRecvDataMsg*>(msg)->event);
      }
      break;
    case kMsgSignalingPubResult:
      OnPublish(msg);
      break;
    case kMsgSignalingUnpubResult:
      OnUnPublish(msg);
      break;
    case kMsgDnsResult:
      OnDnsResult(msg);
      break;
    case kMsgSignalingSubResult:
      OnSubscribe(msg);
      break;
    case kMsgSignalingUnsubResult:
      OnUnSubscribe(msg);
      break;
    case kMsgSignalingSubUpdateResult:
      OnSubscribeUpdate(msg);
      break;
    case kMsgSignalingPubUpdateResult:
      OnPublishUpdate(msg);
      break;
    case kMsgSignalingSlbIpChange:
      OnRemoteIpChange(msg);
      break;
    case kMsgQosNetChange:
      OnNetworkDetection(msg);
      break;
    case kMsgSignalingCallback:
      OnSignalingCallback(msg);
      break;
    case kMsgSignalingMobilityResult:
      OnMobility(msg);
      break;
    case kMsgSignalingStatistic:
      signal_stats_ = static_cast<SignalingStatisticMsg*>(msg)->stats;
      break;
    case kMsgEngineResetCallBack:
      OnResetCallBack(msg);
      break;
    case kMsgByteData:
      ForwardByteData(msg);
      break;
    // Raw RTP and RTCP messages that reach the engine are logged and go no further.
    case kMsgRtp:
    case kMsgRtcp:
      ZLOGD("[n_eng][event] recv rtp/rtcp msg, msgId=%d", msg->msg_id);
      break;
    // The packet is wrapped in a reference of the base type Packet, separate from the one the
    // message holds. Audio below takes the same path through its own callback.
    case kMsgVideoPacket: {
      auto* m = static_cast<VideoPacketMsg*>(msg);
      if (video_callback_ != nullptr)
        video_callback_->OnPacket(m->stream_id, m->track_id, m->ssrc,
                                  rtc::scoped_refptr<Packet>(m->packet.get()));
      break;
    }
    case kMsgAudioPacket: {
      auto* m = static_cast<AudioPacketMsg*>(msg);
      if (audio_callback_ != nullptr)
        audio_callback_->OnPacket(m->stream_id, m->track_id, m->ssrc,
                                  rtc::scoped_refptr<Packet>(m->packet.get()));
      break;
    }
    case kMsgMediaCodecEvent: {
      auto* m = static_cast<MediaEventMsg*>(msg);
      if (m->event == nullptr) {
        ZLOGW("Receive media codec event is NULL");
        break;
      }
      ZLOGD("[n_eng][event] Receive media codec event , type is %d",
            m->event->evt);
      if (callback_ != nullptr) {
        TimeCost cost(rtc::TimeMillis(), kEventCallbackSlowMs,
                      "[n_eng][event] cb cost for media codec");
        callback_->OnMediaEvents(m->event.get());
      }
      break;
    }
    case kMsgMediaStreamEvent: {
      auto* m = static_cast<MediaEventMsg*>(msg);
      if (m->event == nullptr) {
        ZLOGW("Receive media stream event is NULL");
        break;
      }
      ZLOGD(
          "[n_eng][event] Receive media stream event , type is %d track_id is "
          "%s",
          m->event->evt, m->event->track.c_str());
      if (callback_ != nullptr) {
        TimeCost cost(rtc::TimeMillis(), kEventCallbackSlowMs,
                      "cb cost for media stream");
        callback_->OnMediaEvents(m->event.get());
      }
      // Records the track whether or not the application has a callback. The stream is looked up
      // by the event's URL, and an event for an unknown stream is ignored.
      if (StreamInfoRef stream = streams_.FindStreamInfo(m->event->url))
        stream->first_packet_tracks.insert(m->event->track);
      break;
    }
    case kMsgMediaStatsEvent: {
      auto* m = static_cast<MediaStatsEventMsg*>(msg);
      if (m->event == nullptr) {
        ZLOGW("Receive media stats event is NULL");
        break;
      }
      ZLOGD("Receive media stats event , type is %d", m->event->evt);
      // A reference, so the figures are written into the event that is handed to the callback
      // below. The event brings the media figures; the engine adds the latest ones it has stored
      // from the transport and the signaling, which may be slightly older.
      NetStats& stats = *m->event;
      stats.trb = trans_stats_.trb;
      stats.trp = trans_stats_.trp;
      stats.tsb = trans_stats_.tsb;
      stats.tsp = trans_stats_.tsp;
      stats.tsf = trans_stats_.tsf;
      stats.prb = trans_stats_.prb;
      stats.prp = trans_stats_.prp;
      stats.psb = trans_stats_.psb;
      stats.psp = trans_stats_.psp;
      stats.psf = trans_stats_.psf;
      stats.signaling = signal_stats_;
      if (callback_ != nullptr) {
        TimeCost cost(rtc::TimeMillis(), kEventCallbackSlowMs,
                      "[n_eng][event] cb cost for media stats");
        callback_->OnMediaEvents(m->event.get());
      }
      break;
    }
    default:
      ZLOGE("[n_eng][event] invalid msgid for netsdk engine, msgId=%d",
            msg->msg_id);
      break;
  }
}

// Passes a packet to the application directly on the caller's thread, without going through the
// engine's message queue. Nothing is delivered when the engine is off, the packet is null or no
// callback was given for that kind of media.
void NetsdkEngine::DeliverPacket(bool video,
                                 int32_t stream_id,
                                 const std::string& msid,
                                 uint32_t ssrc,
                                 const rtc::scoped_refptr<Packet>& packet) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (state_ <= kEngineOff) {
      ZLOGE("Engine is off working, state=%d", state_);
      return;
    }
  }
  if (packet == nullptr) {
    ZLOGE("Packet is null, stream_id=%d, ssrc=%d", stream_id,
          static_cast<int>(ssrc));
    return;
  }
  // Audio and video use the same callback type, so the flag only selects which of the two objects
  // is called.
  VideoPacketCallback* target = video ? video_callback_ : audio_callback_;
  if (target == nullptr)
    return;
  // A reference of our own keeps the packet alive through the call even if the caller's variable,
  // which is passed by reference, changes meanwhile.
  rtc::scoped_refptr<Packet> held = packet;
  target->OnPacket(stream_id, msid, ssrc, held);
}

void NetsdkEngine::SendVideoPacket(int32_t stream_id,
                                   const std::string& msid,
                                   uint32_t ssrc,
                                   const rtc::scoped_refptr<Packet>& packet) {
  DeliverPacket(true, stream_id, msid, ssrc, packet);
}

void NetsdkEngine::SendAudioPacket(int32_t stream_id,
                                   const std::string& msid,
                                   uint32_t ssrc,
                                   const rtc::scoped_refptr<Packet>& packet) {
  DeliverPacket(false, stream_id, msid, ssrc, packet);
}

}  // namespace zephnet
