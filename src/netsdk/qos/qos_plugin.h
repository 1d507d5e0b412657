// The QoS plugin the engine owns. Only what the engine calls directly exists
// so far: construction with the configuration, the name and the three
// processor addresses. Every message it is sent is logged and ignored; the
// media path lives in the QoS bridge proper.
#ifndef NETSDK_QOS_QOS_PLUGIN_H_
#define NETSDK_QOS_QOS_PLUGIN_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "netsdk/common/plugin.h"

namespace zephnet {

class QosPlugin : public Plugin {
 public:
  QosPlugin(const std::map<std::string, std::string>& config,
            uint32_t qos_param);
  ~QosPlugin() override;

  void OnProcessMsg(Msg* msg) override;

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
  const std::map<std::string, std::string> config_;
  const uint32_t qos_param_;
  std::mutex addr_mutex_;
  ServiceAddr media_data_processor_;   // guarded by addr_mutex_
  ServiceAddr buffer_data_processor_;  // guarded by addr_mutex_
  ServiceAddr signaling_processor_;    // guarded by addr_mutex_
};

}  // namespace zephnet

#endif  // NETSDK_QOS_QOS_PLUGIN_H_
