// libFuzzer target for everything that reads Kolt bytes from the network:
// the packet parser with a handler that walks every record it is handed,
// the TLV reader, the mini SDP reader and its dump, the stream description
// built from a mini SDP, the AAC configuration reader and the QoS
// notification readers. Nothing may read past the input or leak.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "netsdk/common/logger.h"
#include "netsdk/signaling/kolt/mini_sdp.h"
#include "netsdk/signaling/kolt/signaling_catalogue.h"
#include "netsdk/signaling/kolt/signaling_helper.h"
#include "netsdk/signaling/kolt/trtc_rtcp_app.h"
#include "netsdk/signaling/qos_msg_param.h"

namespace {

class WalkingHandler
    : public zephnet::kolt::TrtcRtcpAppInterface::TrtcRtcpAppHandlerInterface {
 public:
  void OnRequest(const zephnet::kolt::SignalingMessage& m) override {
    if (m.sub_type == zephnet::kolt::kSubTypeNotify) {
      const auto* n =
          static_cast<const zephnet::kolt::NotifyParam*>(m.extra_data);
      zephnet::ReadQosUpStream(n->body.data(), n->body.size());
      zephnet::ReadQosDownStream(n->body.data(), n->body.size());
    }
  }
  void OnFinalResponse(const zephnet::kolt::SignalingMessage& m) override {
    const zephnet::kolt::MiniSdp* sdp = nullptr;
    if (m.sub_type == zephnet::kolt::kSubTypePub)
      sdp = &static_cast<const zephnet::kolt::PubResponse*>(m.extra_data)
                 ->mini_sdp;
    if (m.sub_type == zephnet::kolt::kSubTypeSub)
      sdp = &static_cast<const zephnet::kolt::SubResponse*>(m.extra_data)
                 ->mini_sdp;
    if (sdp != nullptr) {
      zephnet::kolt::DumpMiniSdp(*sdp);
      zephnet::StreamParam stream;
      stream.stream_mode = 1;
      zephnet::kolt::ParseSdpToStreamParam(*sdp, &stream, "");
    }
  }
  void OnTempResponse(const zephnet::kolt::SignalingMessage&) override {}
  void OnMobility(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zephnet::Logger::Instance().SetLogParam(nullptr, nullptr, -1, false);
    return true;
  }();
  (void)quiet;
  if (size > 65536)
    return 0;
  WalkingHandler handler;
  zephnet::kolt::TrtcRtcpApp app;
  app.SetHandler(&handler);
  app.Parse(data, size);

  // The same bytes as a bare mini SDP, a TLV run and the other readers.
  zephnet::kolt::MiniSdp sdp;
  zephnet::kolt::ReadMiniSdp(data, size, &sdp);
  zephnet::kolt::DumpMiniSdp(sdp);
  zephnet::StreamParam stream;
  zephnet::kolt::ParseSdpToStreamParam(sdp, &stream, "");
  zephnet::kolt::TLVReader reader(data, size, true);
  uint32_t u32 = 0;
  for (int tag = 0; tag < 4; ++tag)
    reader.ReadU32(static_cast<uint8_t>(tag), &u32, reader.Count(1));
  zephnet::kolt::AacConfig aac;
  zephnet::kolt::ParseAacConfig(data, size, &aac);
  zephnet::ReadQosModifyCodec(data, size);
  zephnet::ReadQosSubInfo(data, size);
  return 0;
}
