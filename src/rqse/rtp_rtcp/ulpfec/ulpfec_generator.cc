/*
 * Groups outgoing RTP packets and runs the ULPFEC encoder over the group at the end of a frame,
 * once the frame limit is hit or the overhead is low enough. AddRtpPacketAndGenerateFec copies
 * each packet in and encodes when the marker bit closes a frame. GetUlpfecPacketsAsRed then copies
 * the result out behind RED headers and empties the group. A caller therefore feeds packets in
 * order and fetches as soon as FEC packets are available, since the fetch is what starts the next
 * group.
 */
#include "rqse/rtp_rtcp/ulpfec/ulpfec_generator.h"

#include <cstring>

#include "rqse/rtp_rtcp/byte_io.h"

namespace webrtc_qos {

namespace {
// Both this and the overhead limit are on the 0..255 scale of fec_rate: 80 is about 31 % and 50
// about 20 %.
constexpr int kHighProtectionThreshold = 80;
constexpr int kMaxExcessOverhead = 50;
constexpr int kMinMediaPackets = 4;
}  // namespace

UlpfecGenerator::UlpfecGenerator()
    : fec_(ForwardErrorCorrection::CreateUlpfec(0)) {}

UlpfecGenerator::~UlpfecGenerator() = default;

void UlpfecGenerator::SetFecParameters(
    const UlpfecProtectionParameters& params) {
  // Parked until the next group's first packet, so that one group is encoded with one rate and
  // mask type. The minimum packet count below takes effect at once.
  new_params_ = params;
  min_num_media_packets_ =
      params.fec_rate > kHighProtectionThreshold ? kMinMediaPackets : 1;
}

int UlpfecGenerator::AddRtpPacketAndGenerateFec(const uint8_t* data_buffer,
                                                size_t payload_length,
                                                size_t rtp_header_length) {
  if (media_packets_.empty())
    params_ = new_params_;
  const size_t length = payload_length + rtp_header_length;
  // The fixed RTP header is 12 bytes; this has to come before the marker bit is read from byte 1.
  if (!data_buffer || length < 12 || length > 1500)
    return -1;
  const bool complete_frame = (data_buffer[1] & 0x80) != 0;
  // Packets beyond the limit are not stored and so get no protection, but one that ends a frame
  // still goes on to the encoding check.
  if (media_packets_.size() < kUlpfecMaxMediaPackets) {
    auto packet = std::make_unique<ForwardErrorCorrection::Packet>();
    std::memcpy(packet->data, data_buffer, length);
    packet->length = length;
    media_packets_.push_back(std::move(packet));
  } else if (!complete_frame) {
    return 0;
  }
  if (!complete_frame)
    return 0;
  ++num_protected_frames_;
  if (num_protected_frames_ == params_.max_fec_frames ||
      (ExcessOverheadBelowMax() && MinimumMediaPacketsReached())) {
    const int ret = fec_->EncodeFec(
        media_packets_, static_cast<uint8_t>(params_.fec_rate), 0, false,
        params_.fec_mask_type, &generated_fec_packets_);
    // With no FEC packets there is nothing to fetch, so the group is dropped here.
    if (generated_fec_packets_.empty())
      ResetState();
    return ret;
  }
  return 0;
}

bool UlpfecGenerator::ExcessOverheadBelowMax() const {
  const int k = static_cast<int>(media_packets_.size());
  if (k == 0)
    return false;
  const int num_fec =
      ForwardErrorCorrection::NumFecPackets(k, params_.fec_rate);
  // Overhead in 1/256 of the media packets: one FEC packet for three media packets gives 256 / 3 =
  // 85, which at fec_rate 60 is an excess of 25 and passes; for a single media packet it is 256 -
  // 60 = 196 and fails.
  const int overhead = (num_fec << 8) / k;
  return overhead - params_.fec_rate < kMaxExcessOverhead;
}

bool UlpfecGenerator::MinimumMediaPacketsReached() const {
  const float average = static_cast<float>(media_packets_.size()) /
                        static_cast<float>(num_protected_frames_);
  const int k = static_cast<int>(media_packets_.size());
  // Frames of two or more packets on average need one packet above the minimum: with a minimum of
  // 4, four packets in two frames are too few, while four in three frames suffice.
  return average < 2.0f ? k >= min_num_media_packets_
                        : k > min_num_media_packets_;
}

void UlpfecGenerator::ResetState() {
  media_packets_.clear();
  generated_fec_packets_.clear();
  num_protected_frames_ = 0;
}

std::vector<std::vector<uint8_t>> UlpfecGenerator::GetUlpfecPacketsAsRed(
    int red_payload_type,
    int ulpfec_payload_type,
    uint16_t first_seq_num,
    size_t rtp_header_length) {
  std::vector<std::vector<uint8_t>> red_packets;
  if (media_packets_.empty()) {
    ResetState();
    return red_packets;
  }
  const ForwardErrorCorrection::Packet& last = *media_packets_.back();
  if (rtp_header_length > last.length)
    rtp_header_length = last.length;
  uint16_t seq = first_seq_num;
  for (const ForwardErrorCorrection::Packet* fec : generated_fec_packets_) {
    // The extra byte is the one-byte RED header; its top bit stays clear because no further block
    // follows.
    std::vector<uint8_t> red(rtp_header_length + 1 + fec->length);
    std::memcpy(red.data(), last.data, rtp_header_length);
    red[1] = static_cast<uint8_t>(red_payload_type & 0x7F);
    WriteBE16(red.data() + 2, seq++);
    red[rtp_header_length] = static_cast<uint8_t>(ulpfec_payload_type & 0x7F);
    std::memcpy(red.data() + rtp_header_length + 1, fec->data, fec->length);
    red_packets.push_back(std::move(red));
  }
  ResetState();
  return red_packets;
}

}  // namespace webrtc_qos
