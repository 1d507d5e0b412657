#include "netsdk/signaling/signaling_plugin.h"

#include "netsdk/common/logger.h"

namespace zephnet {

SignalingPlugin::SignalingPlugin(int32_t duv_mode) : duv_mode_(duv_mode) {
  MakeName("SignalingPlugin");
}

SignalingPlugin::~SignalingPlugin() = default;

void SignalingPlugin::OnProcessMsg(Msg* msg) {
  if (msg == nullptr)
    return;
  ZLOGD_T(msg->tag(), "signaling plugin ignores msg, msgId=%d", msg->msg_id);
}

void SignalingPlugin::SetTransportAddr(const ServiceAddr& addr) {
  std::lock_guard<std::mutex> lock(addr_mutex_);
  transport_addr_ = addr;
}

ServiceAddr SignalingPlugin::transport_addr() {
  std::lock_guard<std::mutex> lock(addr_mutex_);
  return transport_addr_;
}

}  // namespace zephnet
