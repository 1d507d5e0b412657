// Turns received RED packets (RFC 2198 redundant audio) into one jitter
// buffer packet per block and removes redundant blocks of another speech
// payload type than the main one.
#ifndef RQSE_NETEQ_RED_PAYLOAD_SPLITTER_H_
#define RQSE_NETEQ_RED_PAYLOAD_SPLITTER_H_

#include "rqse/neteq/packet.h"

namespace webrtc_qos {

class DecoderDatabase;

class RedPayloadSplitter {
 public:
  // At most this many blocks per RED packet.
  static constexpr size_t kMaxRedBlocks = 32;

  RedPayloadSplitter() = default;
  virtual ~RedPayloadSplitter() = default;

  // Replaces each RED packet of the list, at its position, by its blocks
  // (primary first, then older redundant blocks). False when a packet held
  // too many blocks or its layout does not fit its payload; the blocks that
  // were complete before such a fault stay, the RED packet is removed, and
  // nothing is read past the payload.
  virtual bool SplitRed(PacketList* packet_list);

  // Removes every packet that is neither DTMF nor comfort noise and whose
  // payload type differs from the first such packet's; returns the count.
  virtual int FilterRedPayloadTypes(PacketList* packet_list,
                                    const DecoderDatabase& decoder_database);
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_RED_PAYLOAD_SPLITTER_H_
