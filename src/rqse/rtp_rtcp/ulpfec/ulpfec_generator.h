// Gathers the outgoing media packets of a protected stream over one or more
// frames and makes ULPFEC packets for them, handed out wrapped in RED.
#ifndef RQSE_RTP_RTCP_ULPFEC_ULPFEC_GENERATOR_H_
#define RQSE_RTP_RTCP_ULPFEC_ULPFEC_GENERATOR_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "rqse/rtp_rtcp/ulpfec/ulpfec_forward_error_correction.h"

namespace webrtc_qos {

struct UlpfecProtectionParameters {
  int fec_rate = 0;  // 0..255, in 1/256 of the media packets
  int max_fec_frames = 0;
  UlpfecMaskType fec_mask_type = kFecMaskRandom;
};

class UlpfecGenerator {
 public:
  UlpfecGenerator();
  virtual ~UlpfecGenerator();

  void SetFecParameters(const UlpfecProtectionParameters& params);
  virtual int AddRtpPacketAndGenerateFec(const uint8_t* data_buffer,
                                         size_t payload_length,
                                         size_t rtp_header_length);
  size_t NumAvailableFecPackets() const {
    return generated_fec_packets_.size();
  }
  static constexpr size_t MaxPacketOverhead() {
    return ForwardErrorCorrection::MaxPacketOverhead();
  }
  // The FEC packets as RED packets (header of the last media packet, RED
  // payload type, sequence numbers from `first_seq_num`); resets the group.
  std::vector<std::vector<uint8_t>> GetUlpfecPacketsAsRed(
      int red_payload_type,
      int ulpfec_payload_type,
      uint16_t first_seq_num,
      size_t rtp_header_length);

 private:
  bool ExcessOverheadBelowMax() const;
  bool MinimumMediaPacketsReached() const;
  void ResetState();

  std::unique_ptr<ForwardErrorCorrection> fec_;
  ForwardErrorCorrection::PacketList media_packets_;
  std::list<ForwardErrorCorrection::Packet*> generated_fec_packets_;
  int num_protected_frames_ = 0;
  int min_num_media_packets_ = 1;
  UlpfecProtectionParameters params_;
  UlpfecProtectionParameters new_params_;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_ULPFEC_ULPFEC_GENERATOR_H_
