// The hub of the network SDK: a plugin of the message framework that owns
// the signaling, transport, DNS and QoS plugins, registers them on threads
// named after itself, wires their addresses to each other, keeps the stream
// table and the connection state, and turns the plugins' messages into calls
// of the user's ZephNetCallBack.
//
// Order of use: construct → Start → (publishing; Reset at any time) → Stop
// → destroy. Start, Stop and Reset run on the caller's thread, which must
// never be the engine thread; everything else runs on the engine thread
// (the engine's name + "engine_sig"), which the signaling plugin shares.
#ifndef NETSDK_ENGINE_NETSDK_ENGINE_H_
#define NETSDK_ENGINE_NETSDK_ENGINE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "netsdk/common/netsdk_types.h"
#include "netsdk/common/plugin.h"
#include "netsdk/engine/engine_config.h"
#include "netsdk/engine/engine_helper.h"
#include "netsdk/engine/stream_info_manager.h"
#include "netsdk/engine/zephnet_callback.h"

namespace zephnet {

class DnsInterface;
class DnsPlugin;
class QosPlugin;
class SignalingCallbackMsg;
class SignalingPlugin;
class TransportPlugin;

// Built by the handle from its creation record.
struct EngineConfig {
  uint32_t qos_param = 0;
  std::string appid;
  std::string channelid;
  std::string userid;
  std::string nonce;
  int64_t timestamp = 0;
  std::string sessionid;
  std::string url;     // filled when the join information is sent
  std::string slb_ip;  // likewise
  std::string v;
  ConfigMap config;
};

// Where the engine gets the plugins of the signaling and QoS layers. Tests
// install doubles; a factory left empty builds the real plugin.
struct EnginePluginFactories {
  std::function<std::unique_ptr<SignalingPlugin>(int32_t duv_mode)> signaling;
  std::function<std::unique_ptr<QosPlugin>(const ConfigMap& config,
                                           uint32_t qos_param)>
      qos;
  // The name resolver of the DNS plugin; null means the system resolver.
  std::function<std::unique_ptr<DnsInterface>()> resolver;
};
// Affects engines constructed afterwards. Pass {} to restore the defaults.
void SetEnginePluginFactories(EnginePluginFactories factories);

enum EngineState : int32_t {
  kEngineOff = 0,
  kEngineStarted = 1,
  kEngineResolving = 2,
  kEngineConnected = 3,
};

class NetsdkEngine : public Plugin {
 public:
  static constexpr int32_t kDefaultRedirectPort = 1106;

  NetsdkEngine(const EngineConfig& config, bool rtc_mode);
  ~NetsdkEngine() override;

  // 0 started or already started; -1 when a plugin is missing.
  int Start(void* audio_factory,
            ZephNetCallBack* callback,
            VideoPacketCallback* video_callback,
            VideoPacketCallback* audio_callback);
  int Stop();
  // Answers the requests in flight with -13 (on the engine thread, while
  // Reset waits), drops every stream and resets the plugins.
  void Reset();
  void PluginReset(bool disconnect_signaling);
  void NotifySignalingStream();
  // 0, or -1 when the engine is not working.
  int SetUserConfig(const UserConfig& config);
  // The new stream id, or -1.
  int Publish(const StreamParam& param, const std::string& trace_id);
  // A stream received from the server: the new stream id, or -1. The
  // public handle does not offer it; it drives the subscribe answers.
  int Subscribe(const StreamParam& param, const std::string& trace_id);
  // 0 when the request left, else -1.
  int UnPublish(int32_t stream_id, const std::string& trace_id);
  // The post's result (0 or -1); -3 when the engine or stream is not
  // working; -1 for a bad stream or codec.
  int WriteFrame(int32_t stream_id,
                 const std::string& msid,
                 const rtc::scoped_refptr<Packet>& packet);
  // Switches to WebSocket and reconnects every stream (engine thread).
  void Degrade();

  static bool VerifyPubStreamConfig(const StreamParam& param,
                                    const std::string& trace_id,
                                    bool tracks_optional);
  // The user's result code for a signaling result.
  static int MapSignalingResult(int32_t result);

  // The engine whose thread is running this engine's handler right now on
  // the calling thread, or null: lets the handle refuse calls made from its
  // own callbacks instead of deadlocking.
  static const NetsdkEngine* CurrentOnThisThread();

  void OnProcessMsg(Msg* msg) override;
  void OnTime() override;

  void SendVideoPacket(int32_t stream_id,
                       const std::string& msid,
                       uint32_t ssrc,
                       const rtc::scoped_refptr<Packet>& packet);
  void SendAudioPacket(int32_t stream_id,
                       const std::string& msid,
                       uint32_t ssrc,
                       const rtc::scoped_refptr<Packet>& packet);

  int32_t engine_state();
  StreamInfoManager& streams() { return streams_; }
  SignalingPlugin* signaling_plugin() const { return signaling_.get(); }
  TransportPlugin* transport_plugin() const { return transport_.get(); }
  DnsPlugin* dns_plugin() const { return dns_.get(); }
  QosPlugin* qos_plugin() const { return qos_.get(); }
  const NetsdkConfig& config() const { return config_; }
  bool duv_mode() const { return duv_mode_ != 0; }
  bool ip_switching() const { return ip_switching_.load(); }

 private:
  // Publishing and subscribing; the *Locked steps run under the state
  // mutex. The connect step serves both services.
  void ConnectStepLocked(const StreamInfoRef& stream,
                         const std::string& trace_id);
  void PublishStreamLocked(const StreamInfoRef& stream,
                           const std::string& trace_id);
  void SubscribeStreamLocked(const StreamInfoRef& stream,
                             const std::string& trace_id);
  void DnsRequestLocked(const std::string& name, const std::string& trace_id);
  void SendJoinInfo2SignalingLocked(const std::string& url,
                                    const std::string& ip);
  void TransPortConnectRequestLocked(const std::string& url,
                                     const std::string& ip,
                                     uint32_t port,
                                     const std::string& trace_id);
  void OnPublish(Msg* msg);
  void OnUnPublish(Msg* msg);
  void OnSubscribe(Msg* msg);
  void OnUnSubscribe(Msg* msg);
  void OnPublishUpdate(Msg* msg);
  void OnSubscribeUpdate(Msg* msg);
  // Server notifications and network changes.
  void OnNotifyStopRequest(const SignalingCallbackMsg& msg);
  void OnDownstreamNotify(const SignalingCallbackMsg& msg);
  void OnNetworkDetection(Msg* msg);
  void OnRemoteIpChange(Msg* msg);
  void OnDnsResult(Msg* msg);
  void OnResetCallBack(Msg* msg);
  void OnSignalingCallback(Msg* msg);
  void OnMobility(Msg* msg);
  void OnTransportEvent(Msg* msg);
  void ForwardByteData(Msg* msg);
  void DeliverPacket(bool video,
                     int32_t stream_id,
                     const std::string& msid,
                     uint32_t ssrc,
                     const rtc::scoped_refptr<Packet>& packet);
  // Fields cleared by Stop and PluginReset.
  void ClearConnectionLocked();
  // Media posting off or on, queued media dropped when turning off.
  void SetMediaPosting(bool enable);
  std::string ThreadName(const char* suffix) const;

  StreamInfoManager streams_;
  ZephNetCallBack* callback_ = nullptr;
  VideoPacketCallback* video_callback_ = nullptr;
  VideoPacketCallback* audio_callback_ = nullptr;
  std::unique_ptr<SignalingPlugin> signaling_;
  std::unique_ptr<TransportPlugin> transport_;
  std::mutex state_mutex_;
  int32_t state_ = kEngineOff;  // guarded by state_mutex_
  std::string redirect_ip_;
  int32_t redirect_port_ = kDefaultRedirectPort;
  std::unique_ptr<DnsPlugin> dns_;
  NetsdkConfig config_;
  std::unique_ptr<QosPlugin> qos_;
  int32_t duv_mode_ = 1;
  JoinInfo join_;
  TransportStatistic trans_stats_;
  SignalingStatistic signal_stats_;
  int64_t last_report_time_ = 0;  // guarded by state_mutex_ once started
  // Set on the engine thread, cleared by Stop and Reset on the caller's.
  std::atomic<bool> udp_switching_tcp_{false};
  std::atomic<bool> ip_switching_{false};
  std::string last_connect_ip_;
  int32_t last_connect_port_ = 0;
  ServerList servers_;
  // The name of the outstanding resolve: a time-out answer does not carry
  // it, and the failure event must name it.
  std::string dns_request_name_;  // guarded by state_mutex_
};

}  // namespace zephnet

#endif  // NETSDK_ENGINE_NETSDK_ENGINE_H_
