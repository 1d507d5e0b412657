// libFuzzer target for the reliable layer's receive side: the input is a
// run of datagrams (each a 1-byte length and its bytes) fed to a layer that
// has a few packets in its window, so that ACKs with any SACK and NACK
// bytes, version-3 packets and ip-switch-like runts all meet live state.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "netsdk/common/logger.h"
#include "netsdk/signaling/kolt/reliable_signaling.h"

namespace {

class Sink : public zephnet::RtcpAppSignalReliableCallback,
             public zephnet::ReliableSignalingTimeoutMsg::MsgHandler {
 public:
  int SendDataForSignalReliable(const uint8_t*,
                                size_t,
                                int,
                                const std::string&,
                                uint16_t) override {
    return 0;
  }
  void RecvDataForSignalReliable(const uint8_t*, size_t) override {}
  void OnMsgAcked(uint16_t) override {}
  void OnTransportSnAcked(uint16_t) override {}
  void SendMsgDelayedMs(
      const rtc::scoped_refptr<zephnet::ReliableSignalingTimeoutMsg>& msg,
      int64_t) override {
    armed.push_back(msg);
  }
  void RemoveMsg(zephnet::ReliableSignalingTimeoutMsg*) override {}
  std::vector<rtc::scoped_refptr<zephnet::ReliableSignalingTimeoutMsg>> armed;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zephnet::Logger::Instance().SetLogParam(nullptr, nullptr, -1, false);
    return true;
  }();
  (void)quiet;
  Sink sink;
  zephnet::RtcpAppSignalReliable layer;
  layer.SetCallback(&sink);
  layer.SetTimeoutHandler(&sink);
  const uint8_t packet[20] = {0x87, 204, 0, 4, 1, 2, 3,    4,    'H',  'E',
                              'B',  'T', 3, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF};
  for (int i = 0; i < 4; ++i)
    layer.SendMsgForReliable(packet, sizeof(packet), true, 0, "", 1, true);
  size_t at = 0;
  while (at < size) {
    const size_t n = data[at++];
    const size_t take = n < size - at ? n : size - at;
    layer.OnReceiveData(data + at, take);
    at += take;
  }
  // A copy: each time-out arms a new one.
  const auto armed = sink.armed;
  for (const auto& t : armed)
    layer.TransactionTimeout(t->sn, t->msg_id);
  return 0;
}
