#ifndef RQSE_RTP_RTCP_RTP_FORMAT_H264_H_
#define RQSE_RTP_RTCP_RTP_FORMAT_H264_H_

#include <deque>
#include <memory>
#include <queue>
#include <string>

#include "base/rtc_base/buffer.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"
#include "rqse/rtp_rtcp/rtp_format.h"

namespace webrtc_qos {

// H.264 over RTP: single NAL unit packets, STAP-A aggregation of units of
// at most 300 bytes, FU-A fragmentation of the rest. Outgoing SPSs get a
// VUI that forbids reordering.
class RtpPacketizerH264 : public RtpPacketizer {
 public:
  // `last_packet_reduction_len`: how much less room the frame's last packet
  // has. NonInterleaved needs a maximum of at least 300 bytes.
  RtpPacketizerH264(size_t max_payload_len,
                    size_t last_packet_reduction_len,
                    H264PacketizationMode packetization_mode);
  ~RtpPacketizerH264() override;

  size_t SetPayloadData(const uint8_t* payload_data,
                        size_t payload_size,
                        const RTPFragmentationHeader* fragmentation) override;
  bool NextPacket(RtpPacketToSend* rtp_packet) override;
  std::string ToString() override { return "RtpPacketizerH264"; }

 private:
  struct Fragment {
    const uint8_t* buffer = nullptr;
    size_t length = 0;
    // A rewritten SPS owns its bytes.
    std::unique_ptr<rtc::Buffer> tmp_buffer;
  };
  struct PacketUnit {
    const uint8_t* source;
    size_t length;
    bool first_fragment;
    bool last_fragment;
    bool aggregated;
    uint8_t header;
  };

  void GeneratePackets();
  void PacketizeFuA(size_t fragment_index);
  size_t PacketizeStapA(size_t fragment_index);
  void PacketizeSingleNalu(size_t fragment_index);
  void NextAggregatePacket(RtpPacketToSend* rtp_packet, bool last);
  void NextFragmentPacket(RtpPacketToSend* rtp_packet);

  const size_t max_payload_len_;
  const size_t last_packet_reduction_len_;
  size_t num_packets_left_ = 0;
  const H264PacketizationMode packetization_mode_;
  std::deque<Fragment> input_fragments_;
  std::queue<PacketUnit> packets_;
};

class RtpDepacketizerH264 : public RtpDepacketizer {
 public:
  RtpDepacketizerH264();
  ~RtpDepacketizerH264() override;

  bool Parse(ParsedPayload* parsed_payload,
             const uint8_t* payload_data,
             size_t payload_data_length) override;
  void SetNonStandardRcc(bool rcc) override { rcc_ = rcc; }

 private:
  bool ParseFuaNalu(ParsedPayload* parsed_payload, const uint8_t* payload_data);
  bool ProcessStapAOrSingleNalu(ParsedPayload* parsed_payload,
                                const uint8_t* payload_data);

  size_t offset_ = 0;
  size_t length_ = 0;
  std::unique_ptr<rtc::Buffer> modified_buffer_;
  bool rcc_ = false;
  H264BitstreamParser parser_;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTP_FORMAT_H264_H_
