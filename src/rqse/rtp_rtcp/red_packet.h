// One RED packet (RFC 2198, a single block): the RTP header
// with the RED payload type, the block header byte with the media payload
// type (F bit clear), then the payload.
//
//   RedPacket red(header_length + 1 + payload_length);
//   red.CreateHeader(header, header_length, red_pt, media_pt);
//   red.AssignPayload(payload, payload_length);
#ifndef RQSE_RTP_RTCP_RED_PACKET_H_
#define RQSE_RTP_RTCP_RED_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace webrtc_qos {

class RedPacket {
 public:
  explicit RedPacket(size_t length);
  ~RedPacket();
  RedPacket(const RedPacket&) = delete;
  RedPacket& operator=(const RedPacket&) = delete;

  // Copies the RTP header and puts `red_payload_type` into its payload-type
  // bits (the marker stays), then `payload_type` as the block header.
  void CreateHeader(const uint8_t* rtp_header,
                    size_t header_length,
                    int red_payload_type,
                    int payload_type);
  // Right after the block header; header and payload must fit the length.
  void AssignPayload(const uint8_t* payload, size_t length);
  void ClearMarkerBit();

  uint8_t* data() const { return data_.get(); }
  size_t length() const { return length_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t length_;
  size_t header_length_;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RED_PACKET_H_
