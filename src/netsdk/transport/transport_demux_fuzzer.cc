// libFuzzer target for the transport plugin's receive demultiplexer: any
// datagram is routed or refused without reading past its end.
#include <stdint.h>

#include "netsdk/common/logger.h"
#include "netsdk/transport/transport_plugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zephnet::TransportPlugin* plugin = [] {
    zephnet::Logger::Instance().SetLogParam(nullptr, nullptr, -1, false);
    return new zephnet::TransportPlugin();
  }();
  if (size > 65536)
    return 0;
  // An exact-size copy, so a read past the end is caught.
  plugin->OnReceiveRtpRtcp(zephnet::CopyToBuffer(data, size));
  return 0;
}
