// Full intra request (payload-specific feedback FMT 4): one
// 8-byte entry per request.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_FIR_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_FIR_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rqse/rtp_rtcp/rtcp_packet/psfb.h"

namespace webrtc_qos {
namespace rtcp {

class CommonHeader;

class Fir : public Psfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 4;
  struct Request {
    // Parse needs this constructor, as it resizes the list before filling it.
    Request() = default;
    Request(uint32_t ssrc, uint8_t seq_nr) : ssrc(ssrc), seq_nr(seq_nr) {}
    uint32_t ssrc = 0;
    uint8_t seq_nr = 0;
  };

  Fir();
  ~Fir() override;

  bool Parse(const CommonHeader& packet);

  // Requests are sent in the order added, and a repeated SSRC gets a second entry.
  void AddRequestTo(uint32_t ssrc, uint8_t seq_num) {
    items_.emplace_back(ssrc, seq_num);
  }
  // Elements may move when a request is added or a packet parsed, so do not keep references to
  // them.
  const std::vector<Request>& requests() const { return items_; }

  size_t BlockLength() const override;
  bool Create(uint8_t* packet,
              size_t* index,
              size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  // Four bytes of SSRC, one of sequence number and three zero bytes.
  static constexpr size_t kFciLength = 8;

  std::vector<Request> items_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_FIR_H_
