/*
 * Declares a packetizer and a depacketizer each for HEVC and for a generic format, behind the
 * common RtpPacketizer and RtpDepacketizer interfaces. A packetizer holds the state of one frame
 * between SetPayloadData and the NextPacket calls that drain it, while a depacketizer deals with
 * each packet by itself.
 */
#ifndef RQSE_RTP_RTCP_RTP_FORMAT_HEVC_H_
#define RQSE_RTP_RTCP_RTP_FORMAT_HEVC_H_

#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "base/rtc_base/buffer.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"
#include "rqse/rtp_rtcp/rtp_format.h"

namespace webrtc_qos {

// HEVC over RTP: every NAL unit alone or in fragmentation units; never
// aggregated.
class RtpPacketizerHEVC : public RtpPacketizer {
 public:
  RtpPacketizerHEVC(size_t max_payload_len, size_t last_packet_reduction_len);
  ~RtpPacketizerHEVC() override;

  // Needs a fragmentation record, since that is where the NAL unit boundaries come from;
  // payload_size is not used.
  size_t SetPayloadData(const uint8_t* payload_data,
                        size_t payload_size,
                        const RTPFragmentationHeader* fragmentation) override;
  bool NextPacket(RtpPacketToSend* rtp_packet) override;
  std::string ToString() override { return "RtpPacketizerHEVC"; }

 private:
  struct Fragment {
    const uint8_t* buffer;
    size_t length;
  };
  // One planned packet. Its pointers lead into the caller's frame and own nothing; a fragment's
  // headers are built only when it is sent.
  struct PacketUnit {
    const uint8_t* source;
    size_t length;
    bool first_fragment;
    bool last_fragment;
    const uint8_t* header;  // the NAL unit's two header bytes
  };

  void PacketizeFuA(size_t fragment_index);
  void NextFragmentPacket(RtpPacketToSend* rtp_packet);

  const size_t max_payload_len_;
  const size_t last_packet_reduction_len_;
  // Raised while planning and lowered by each NextPacket; the queue, not this count, decides when
  // the frame is finished.
  size_t num_packets_left_ = 0;
  std::vector<Fragment> input_fragments_;
  std::queue<PacketUnit> packets_;
};

class RtpDepacketizerHEVC : public RtpDepacketizer {
 public:
  RtpDepacketizerHEVC();
  ~RtpDepacketizerHEVC() override;

  bool Parse(ParsedPayload* parsed_payload,
             const uint8_t* payload_data,
             size_t payload_data_length) override;
  void SetNonStandardRcc(bool rcc) override { rcc_ = rcc; }

 private:
  bool ParseFuaNalu(ParsedPayload* parsed_payload, const uint8_t* payload_data);
  bool ProcessSingleNalu(ParsedPayload* parsed_payload,
                         const uint8_t* payload_data);

  // Where the payload starts and how long it is, within modified_buffer_ if that is set and
  // otherwise within the input.
  size_t offset_ = 0;
  size_t length_ = 0;
  // Holds a first fragment with its NAL unit header restored; empty for other packets.
  std::unique_ptr<rtc::Buffer> modified_buffer_;
  bool rcc_ = false;
  H264BitstreamParser parser_;
};

// Any frame cut into near-equal pieces behind a one-byte header: 0x01 key
// frame, 0x02 first packet of the frame.
class RtpPacketizerGeneric : public RtpPacketizer {
 public:
  RtpPacketizerGeneric(FrameType frame_type,
                       size_t max_payload_len,
                       size_t last_packet_reduction_len);
  ~RtpPacketizerGeneric() override;

  // The fragmentation record is not used.
  size_t SetPayloadData(const uint8_t* payload_data,
                        size_t payload_size,
                        const RTPFragmentationHeader* fragmentation) override;
  bool NextPacket(RtpPacketToSend* rtp_packet) override;
  std::string ToString() override { return "RtpPacketizerGeneric"; }

 private:
  // Moves forward as packets are sent, while payload_size_ shrinks by the same amount.
  const uint8_t* payload_data_ = nullptr;
  size_t payload_size_ = 0;
  const size_t max_payload_len_;  // room behind the header
  const size_t last_packet_reduction_len_;
  const FrameType frame_type_;
  size_t payload_len_per_packet_ = 0;
  uint8_t generic_header_ = 0;
  size_t num_packets_left_ = 0;
  // How many of the final packets are one byte longer than the rest.
  size_t num_larger_packets_ = 0;
};

class RtpDepacketizerGeneric : public RtpDepacketizer {
 public:
  bool Parse(ParsedPayload* parsed_payload,
             const uint8_t* payload_data,
             size_t payload_data_length) override;
  void SetNonStandardRcc(bool) override {}
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTP_FORMAT_HEVC_H_
