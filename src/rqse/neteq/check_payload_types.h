// Whether every packet of a list has a registered payload type.
#ifndef RQSE_NETEQ_CHECK_PAYLOAD_TYPES_H_
#define RQSE_NETEQ_CHECK_PAYLOAD_TYPES_H_

#include "rqse/neteq/packet.h"

namespace webrtc_qos {

class DecoderDatabase;

// DecoderDatabase::kOK, or kDecoderNotFound (with a warning naming the
// type) at the first packet of an unknown type.
int CheckPayloadTypes(const PacketList& packet_list,
                      const DecoderDatabase& decoder_database);

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_CHECK_PAYLOAD_TYPES_H_
