// The QoS plugin the engine owns: hosts the QoS object (made and replaced by
// QosHandlerLifeMsg), turns the engine's messages into calls on it, and
// posts what the QoS object hands back (packets to send, events, network
// changes) to the plugin that handles each.
#ifndef NETSDK_QOS_QOS_PLUGIN_H_
#define NETSDK_QOS_QOS_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <memory>

#include "netsdk/common/plugin.h"
#include "netsdk/qos/zephrtc_qos/zephrtc_qos.h"

namespace zephnet {

class QosHandlerLifeMsg;

class QosPlugin : public Plugin, public QosCallback {
 public:
  // `api`: the engine the QoS objects it makes call (tests record it).
  QosPlugin(const std::map<std::string, std::string>& config,
            uint32_t qos_param,
            const RqseApi& api = RqseApi());
  ~QosPlugin() override;

  void OnProcessMsg(Msg* msg) override;
  // The plugin thread's timer: the QoS object's periodic pass.
  void OnTime() override;

  // QosCallback: each builds its message and posts it.
  void OnSendRtcp(rtc::scoped_refptr<avbase::Buffer> buffer) override;
  void OnSendRtp(rtc::scoped_refptr<avbase::Buffer> buffer) override;
  void OnQosEvent(AVFirstEvent* event) override;
  void OnNetChange(uint32_t mode) override;
  void OnSendAudioPacket(rtc::scoped_refptr<AudioPacket> packet,
                         uint32_t ssrc,
                         int32_t stream_id,
                         const std::string& msid) override;
  void OnSendVideoPacket(rtc::scoped_refptr<VideoPacket> packet,
                         uint32_t ssrc,
                         int32_t stream_id,
                         const std::string& msid) override;
  void OnNetStats(std::unique_ptr<NetStats> stats) override;
  void OnAudioEncodingStrategy(
      std::unique_ptr<AudioEncodingStrategy> event) override;
  void OnVideoEncodingStatusStrategy(
      std::unique_ptr<VideoEncodingStatusStrategy> event) override;
  void OnVideoEncodingEventStrategy(
      std::unique_ptr<VideoEncodingEventStrategy> event) override;
  void OnNotifySend(rtc::scoped_refptr<QosMsgParamBase> record) override;

  ZephrtcQos* qos() const { return qos_.get(); }

  // Received frames and media results (the engine).
  void SetMediaDataProcessor(const ServiceAddr& addr);
  // Outgoing RTP and RTCP (the transport plugin).
  void SetBufferDataProcessor(const ServiceAddr& addr);
  // Signaling data (the signaling plugin).
  void SetSignalingProcessor(const ServiceAddr& addr);

  ServiceAddr media_data_processor();
  ServiceAddr buffer_data_processor();
  ServiceAddr signaling_processor();
  const std::map<std::string, std::string>& config() const { return config_; }
  uint32_t qos_param() const { return qos_param_; }

 private:
  void OnHandlerLife(const QosHandlerLifeMsg& msg);

  const std::map<std::string, std::string> config_;
  const uint32_t qos_param_;
  const RqseApi api_;
  std::unique_ptr<ZephrtcQos> qos_;  // the plugin thread's
  // Set while the QoS object goes away: what it sends then (its streams'
  // BYE) must survive the media clear of an engine stop.
  std::atomic<bool> handler_leaving_{false};
  std::mutex addr_mutex_;
  ServiceAddr media_data_processor_;   // guarded by addr_mutex_
  ServiceAddr buffer_data_processor_;  // guarded by addr_mutex_
  ServiceAddr signaling_processor_;    // guarded by addr_mutex_
};

}  // namespace zephnet

#endif  // NETSDK_QOS_QOS_PLUGIN_H_
