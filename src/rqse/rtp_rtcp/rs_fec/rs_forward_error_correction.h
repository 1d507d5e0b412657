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
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/rtc_base/scoped_refptr.h"
#include "rqse/common_types.h"
#include "rqse/rtp_rtcp/rs_fec/rsfec_math.h"
#include "rqse/rtp_rtcp/rtp_header_extension_map.h"

namespace webrtc_qos {

inline constexpr int RSFEC_VIDEO_ENCODING_REQUEST = 1;
inline constexpr int RSFEC_AUDIO_ENCODING_REQUEST = 2;
inline constexpr int RSFEC_VIDEO_DECODING_REQUEST = 3;
inline constexpr int RSFEC_AUDIO_DECODING_REQUEST = 4;

class RsForwardErrorCorrection {
 public:
  static constexpr int64_t kPacketLifetimeMs = 2500;
  static constexpr int kMaxDecodeBlock = 64;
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
  const TimingStats& decode_timing() const { return decode_timing_; }

  // Receiving side. Packets come in the normal form: CRC checked, RED byte
  // and CRC removed, sn_base absolute, a FEC packet's sequence number equal
  // to its group's last protected sequence number.
  struct ReceivedPacket {
    uint16_t key = 0;  // sequence number (media) or FEC index
    int64_t arrival_ms = 0;
    bool is_fec = false;
    RTPHeader rtp_header;
    rtc::scoped_refptr<Packet> pkt;
  };
  struct RecoveryInfo {
    int64_t created = 0;
    uint32_t ssrc = 0;
    uint16_t seq_base_ = 0;
    uint16_t seq_end_ = 0;
    uint16_t media_group_size_ = 0;
    uint16_t fec_group_size_ = 0;
    int mask_length = 0;
    uint8_t mask[48] = {};
    uint8_t recovered_bitmap[48] = {};
    bool recovered = false;
    std::list<std::shared_ptr<ReceivedPacket>> fec_packet_list;
  };
  using RecoveryList = std::vector<std::shared_ptr<RecoveryInfo>>;
  using RecoveredPacketList = std::list<rtc::scoped_refptr<Packet>>;

  struct LayerCounters {
    uint64_t received_media[4] = {};
    uint64_t received_fec[4] = {};
    uint64_t recovered_media[4] = {};
    uint64_t skipped_fec[4] = {};
  };
  const LayerCounters& counters() const { return counters_; }

  // Enters one packet into the bookkeeping; returns the number of recovery
  // records put into `out` that may now be decodable.
  int InsertPackets(const RTPHeader& rtp_header,
                    const RsFecExtension& rsfec_extension,
                    const uint8_t* bytes,
                    size_t length,
                    int fec_pt,
                    RecoveryList* out);
  // 0 recorded, 1 duplicate or already recovered, -1 does not belong.
  int RecordPacket(const RTPHeader& rtp_header,
                   const RsFecExtension& rsfec_extension,
                   RecoveryInfo* info,
                   const std::shared_ptr<ReceivedPacket>& packet);
  // Decodes what the record allows; rebuilt packets are appended to
  // `recovered` under `list_lock`.
  bool DecodeFec(RecoveryInfo* info,
                 int request,
                 std::mutex* list_lock,
                 RecoveredPacketList* recovered);
  // 1 when the record became complete.
  int RecoverPackets(RecoveryInfo* info,
                     int request,
                     std::mutex* list_lock,
                     RecoveredPacketList* recovered);
  // Every 16th call (the first included) ages out records and packets of
  // 2500 ms or more.
  void DiscardOldPackets();

  size_t recovery_info_count() const { return recovery_info_list_.size(); }
  size_t received_packet_count() const { return received_packet_list_.size(); }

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

  static std::string Key(uint32_t ssrc, uint16_t seq);
  static int LayerOf(const RTPHeader& header);
  static bool Covers(const RecoveryInfo& info, uint16_t seq);

  webrtc_qos::ScopedRsfecTables tables_;
  std::list<std::shared_ptr<ReceivedPacket>> received_packet_list_;
  std::map<std::string, std::shared_ptr<ReceivedPacket>> received_map_;
  std::list<std::shared_ptr<RecoveryInfo>> recovery_info_list_;
  LayerCounters counters_;
  uint64_t discard_calls_ = 0;
  std::unique_ptr<uint8_t[]> decoding_bytes_;  // 64 x 1500
  TimingStats decode_timing_;
  std::unique_ptr<Packet> fec_slots_[kMaxFecPackets];
  std::unique_ptr<uint8_t[]> coding_bytes_;  // 30 x 1500
  TimingStats encode_timing_;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RS_FEC_RS_FORWARD_ERROR_CORRECTION_H_
