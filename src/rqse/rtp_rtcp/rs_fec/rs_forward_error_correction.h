// The packet-level Reed-Solomon FEC codec: a group of up to 30 RTP media
// packets is turned into coded blocks, coded with the erasure code over
// GF(2^16), and carried in up to 45 FEC packets with their own header and a
// CRC-16. One instance belongs to one generator or receiver and is used by
// one thread at a time.
#ifndef RQSE_RTP_RTCP_RS_FEC_RS_FORWARD_ERROR_CORRECTION_H_
#define RQSE_RTP_RTCP_RS_FEC_RS_FORWARD_ERROR_CORRECTION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/rtc_base/scoped_refptr.h"
#include "rqse/rtp_rtcp/rs_fec/rsfec_math.h"
#include "rqse/rtp_rtcp/rtp_header_extension_map.h"

namespace webrtc_qos {

inline constexpr int RSFEC_VIDEO_ENCODING_REQUEST = 1;
inline constexpr int RSFEC_AUDIO_ENCODING_REQUEST = 2;
inline constexpr int RSFEC_VIDEO_DECODING_REQUEST = 3;
inline constexpr int RSFEC_AUDIO_DECODING_REQUEST = 4;

class RsForwardErrorCorrection {
 public:
  static constexpr size_t kIpPacketSize = 1500;
  static constexpr int kMaxMediaPackets = 30;
  static constexpr int kMaxFecPackets = 45;
  static constexpr int kMaxSeqDistance = 384;
  static constexpr size_t kShortHeaderSize = 8;
  static constexpr size_t kLongHeaderSize = 54;
  static constexpr size_t kVideoPrefix = 32;
  static constexpr size_t kAudioPrefix = 7;
  static constexpr size_t kCrcSize = 2;

  class Packet {
   public:
    Packet() = default;
    virtual ~Packet() = default;
    virtual int32_t AddRef() { return ++ref_count_; }
    virtual int32_t Release() {
      const int32_t count = --ref_count_;
      if (count == 0)
        delete this;
      return count;
    }

    uint16_t length = 0;
    uint8_t data[kIpPacketSize] = {};

   private:
    std::atomic<int32_t> ref_count_{0};
  };
  using PacketList = std::vector<rtc::scoped_refptr<Packet>>;

  explicit RsForwardErrorCorrection(int picture_id_mode);
  ~RsForwardErrorCorrection();
  RsForwardErrorCorrection(const RsForwardErrorCorrection&) = delete;
  RsForwardErrorCorrection& operator=(const RsForwardErrorCorrection&) = delete;

  void SetPayloadTypes(int red_pt, int fec_pt);
  int red_payload_type() const { return red_pt_; }
  int fec_payload_type() const { return fec_pt_; }
  bool RegisterRtpHeaderExtension(int type, int id);
  int32_t DeregisterRtpHeaderExtension(int type);
  static constexpr size_t MaxPacketOverhead() { return 152; }

  // Checks the group, prepares num_fec slots, appends them to `fec_packets`
  // and codes the group into them. 0, or -1 with nothing appended. The slots
  // stay valid until the next call.
  int GetNumberOfFecPackets(const PacketList& media_packets,
                            int num_fec,
                            std::vector<Packet*>* fec_packets,
                            int request,
                            int send_count);

  // Last sequence number minus first plus one, modulo 65536; 0 for fewer
  // than two packets.
  static uint16_t GetSeqNumDistance(const PacketList& media_packets);

  // CRC-16/ARC over the fields the sender never rewrites: the timestamp,
  // n_k and i, num to the end of the mask, and the parity block's length.
  // `rs_header` points at the RS-FEC header.
  static uint16_t FecPacketCrc(const uint8_t timestamp[4],
                               const uint8_t* rs_header,
                               size_t rs_header_size,
                               uint16_t parity_length);

  struct TimingStats {
    int64_t count = 0;
    int64_t slow = 0;
    int64_t min_ms = 0;
    int64_t max_ms = 0;
    int64_t sum_ms = 0;
    int64_t last_report_ms = 0;
  };
  const TimingStats& encode_timing() const { return encode_timing_; }

 protected:
  void RecordTiming(TimingStats* stats,
                    const char* what,
                    int64_t start_ms,
                    int64_t end_ms);

  const int picture_id_mode_;
  const size_t picture_id_size_;  // 6 + 2c
  int red_pt_ = 0;
  int fec_pt_ = 0;
  RtpHeaderExtensionMap extensions_;
  rsfec_matrix matrix_;

 private:
  int Encode(const PacketList& media_packets,
             int num_fec,
             int request,
             int send_count);

  webrtc_qos::ScopedRsfecTables tables_;
  std::unique_ptr<Packet> fec_slots_[kMaxFecPackets];
  std::unique_ptr<uint8_t[]> coding_bytes_;  // 30 x 1500
  TimingStats encode_timing_;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RS_FEC_RS_FORWARD_ERROR_CORRECTION_H_
