/*
 * Forwards the check to the decoder database, whose member function is also defined here and stops
 * at the first packet that GetDecoderInfo has no entry for.
 */
#include "rqse/neteq/check_payload_types.h"

#include "base/rtc_base/logging.h"
#include "rqse/neteq/decoder_database.h"

namespace webrtc_qos {

int CheckPayloadTypes(const PacketList& packet_list,
                      const DecoderDatabase& decoder_database) {
  return decoder_database.CheckPayloadTypes(packet_list);
}

int DecoderDatabase::CheckPayloadTypes(const PacketList& packet_list) const {
  for (const Packet& packet : packet_list) {
    if (!GetDecoderInfo(packet.payload_type)) {
      RTC_LOG(LS_WARNING) << "CheckPayloadTypes: unknown RTP payload type "
                          << static_cast<int>(packet.payload_type);
      return kDecoderNotFound;
    }
  }
  // An empty list also ends here.
  return kOK;
}

}  // namespace webrtc_qos
