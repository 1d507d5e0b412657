#include "netsdk/qos/qos_plugin.h"

#include "netsdk/common/logger.h"

namespace zephnet {

QosPlugin::QosPlugin(const std::map<std::string, std::string>& config,
                     uint32_t qos_param)
    : config_(config), qos_param_(qos_param) {
  MakeName("QosPlugin");
}

QosPlugin::~QosPlugin() = default;

void QosPlugin::OnProcessMsg(Msg* msg) {
  if (msg == nullptr)
    return;
  ZLOGD_T(msg->tag(), "qos plugin ignores msg, msgId=%d", msg->msg_id);
}

void QosPlugin::SetMediaDataProcessor(const ServiceAddr& addr) {
  ZLOGI("this plug=%s, media process plug=%s", name().c_str(),
        addr.name.c_str());
  std::lock_guard<std::mutex> lock(addr_mutex_);
  media_data_processor_ = addr;
}

void QosPlugin::SetBufferDataProcessor(const ServiceAddr& addr) {
  ZLOGI("this plug=%s, media process plug=%s", name().c_str(),
        addr.name.c_str());
  std::lock_guard<std::mutex> lock(addr_mutex_);
  buffer_data_processor_ = addr;
}

void QosPlugin::SetSignalingProcessor(const ServiceAddr& addr) {
  ZLOGI("this plug=%s, signaling plug=%s", name().c_str(), addr.name.c_str());
  std::lock_guard<std::mutex> lock(addr_mutex_);
  signaling_processor_ = addr;
}

ServiceAddr QosPlugin::media_data_processor() {
  std::lock_guard<std::mutex> lock(addr_mutex_);
  return media_data_processor_;
}

ServiceAddr QosPlugin::buffer_data_processor() {
  std::lock_guard<std::mutex> lock(addr_mutex_);
  return buffer_data_processor_;
}

ServiceAddr QosPlugin::signaling_processor() {
  std::lock_guard<std::mutex> lock(addr_mutex_);
  return signaling_processor_;
}

}  // namespace zephnet
