// RTCP SDES (packet type 202): up to 31 chunks, each an SSRC
// with its CNAME. Items of other types are skipped on receipt.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_SDES_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_SDES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rqse/rtp_rtcp/rtcp_packet.h"

namespace webrtc_qos {
namespace rtcp {

class CommonHeader;

class Sdes : public RtcpPacket {
 public:
  struct Chunk {
    uint32_t ssrc;
    std::string cname;
  };
  static constexpr uint8_t kPacketType = 202;
  static constexpr size_t kMaxNumberOfChunks = 0x1F;
  static constexpr size_t kMaxCNameLength = 255;

  Sdes();
  ~Sdes() override;

  // A failed parse leaves the chunks held before; a chunk without a CNAME
  // is dropped, the packet kept.
  bool Parse(const CommonHeader& packet);

  // False when 31 chunks are held ("Max SDES chunks reached."), or for a
  // CNAME over 255 bytes, whose length would not fit its byte.
  bool AddCName(uint32_t ssrc, std::string cname);

  const std::vector<Chunk>& chunks() const { return chunks_; }

  size_t BlockLength() const override { return block_length_; }
  bool Create(uint8_t* packet,
              size_t* index,
              size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  std::vector<Chunk> chunks_;
  size_t block_length_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_SDES_H_
