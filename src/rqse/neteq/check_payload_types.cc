#include "rqse/neteq/check_payload_types.h"

#include "base/rtc_base/logging.h"
#include "rqse/neteq/decoder_database.h"

namespace webrtc_qos {

int CheckPayloadTypes(const PacketList& packet_list,
                      const DecoderDatabase& decoder_database) {
  for (const Packet& packet : packet_list) {
    if (!decoder_database.GetDecoderInfo(packet.payload_type)) {
      RTC_LOG(LS_WARNING) << "CheckPayloadTypes: unknown RTP payload type "
                          << static_cast<int>(packet.payload_type);
      return DecoderDatabase::kDecoderNotFound;
    }
  }
  return DecoderDatabase::kOK;
}

}  // namespace webrtc_qos
