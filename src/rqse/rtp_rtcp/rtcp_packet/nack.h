// Generic NACK (transport-layer feedback FMT 1). The ids are
// packed in the order given, neither sorted nor de-duplicated; a list too
// long for the buffer goes as several whole NACK blocks, so this is the
// one class whose output can exceed its BlockLength.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_NACK_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_NACK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rqse/rtp_rtcp/rtcp_packet/rtpfb.h"

namespace webrtc_qos {
namespace rtcp {

class CommonHeader;

class Nack : public Rtpfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 1;

  struct PackedNack {
    uint16_t first_pid;
    uint16_t bitmask;
  };

  Nack();
  ~Nack() override;

  bool Parse(const CommonHeader& packet);

  // Each object is filled once: packing appends to the packed items.
  void SetPacketIds(const uint16_t* nack_list, size_t length);
  // The list, then `extra` after it.
  void SetPacketIdsWithExtra(const uint16_t* nack_list,
                             size_t length,
                             uint16_t extra);
  const std::vector<uint16_t>& packet_ids() const { return packet_ids_; }
  const std::vector<PackedNack>& packed() const { return packed_items_; }

  size_t BlockLength() const override;
  // Writes nothing (true) without items.
  bool Create(uint8_t* packet,
              size_t* index,
              size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  static constexpr size_t kNackItemLength = 4;

  void Pack();
  void Unpack();

  std::vector<PackedNack> packed_items_;
  std::vector<uint16_t> packet_ids_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_NACK_H_
