// The signaling plugin the engine owns. Only what the engine calls directly
// exists so far: construction, the name and the transport address. Every
// message it is sent is logged and ignored; the request and answer handling
// lives in the signaling layer proper.
#ifndef NETSDK_SIGNALING_SIGNALING_PLUGIN_H_
#define NETSDK_SIGNALING_SIGNALING_PLUGIN_H_

#include <cstdint>
#include <mutex>

#include "netsdk/common/plugin.h"

namespace zephnet {

class SignalingPlugin : public Plugin {
 public:
  // `duv_mode`: 1 "duv", 0 "rtc".
  explicit SignalingPlugin(int32_t duv_mode);
  ~SignalingPlugin() override;

  void OnProcessMsg(Msg* msg) override;

  // Where the plugin sends the bytes of its requests.
  void SetTransportAddr(const ServiceAddr& addr);
  ServiceAddr transport_addr();
  int32_t duv_mode() const { return duv_mode_; }

 private:
  const int32_t duv_mode_;
  std::mutex addr_mutex_;
  ServiceAddr transport_addr_;  // guarded by addr_mutex_
};

}  // namespace zephnet

#endif  // NETSDK_SIGNALING_SIGNALING_PLUGIN_H_
