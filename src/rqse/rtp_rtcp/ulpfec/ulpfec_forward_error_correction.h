// XOR forward error correction in the ULPFEC payload format (one protection
// level covering whole packets): up to 48 media packets protected by up to
// 48 FEC packets, and recovery of single losses per FEC packet.
#ifndef RQSE_RTP_RTCP_ULPFEC_ULPFEC_FORWARD_ERROR_CORRECTION_H_
#define RQSE_RTP_RTCP_ULPFEC_ULPFEC_FORWARD_ERROR_CORRECTION_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "base/rtc_base/scoped_refptr.h"

namespace webrtc_qos {

inline constexpr size_t kUlpfecMaxMediaPackets = 48;
inline constexpr size_t kUlpfecPacketMaskSizeLBitClear = 2;
inline constexpr size_t kUlpfecPacketMaskSizeLBitSet = 6;
inline constexpr size_t kUlpfecHeaderSizeLBitClear = 14;
inline constexpr size_t kUlpfecHeaderSizeLBitSet = 18;
inline constexpr size_t kUlpfecMaxPacketOverhead = 18;

enum UlpfecMaskType { kFecMaskRandom = 0, kFecMaskBursty = 1 };

// Row `row` of mask block [k][m] (1 <= m <= k): `mask_bytes` bytes into
// `out`. Bit 7 of the first byte stands for the first media packet.
void UlpfecMaskRow(UlpfecMaskType type,
                   int k,
                   int m,
                   int row,
                   uint8_t* out,
                   size_t mask_bytes);

// Wrap-aware sequence number order and distance.
bool UlpfecIsNewer(uint16_t a, uint16_t b);
uint16_t UlpfecDistance(uint16_t a, uint16_t b);

class ForwardErrorCorrection {
 public:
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
    size_t length = 0;
    uint8_t data[1500] = {};

   private:
    std::atomic<int32_t> ref_count_{0};
  };

  struct ReceivedPacket {
    uint32_t ssrc = 0;
    uint16_t seq_num = 0;
    bool is_fec = false;
    rtc::scoped_refptr<Packet> pkt;
  };
  struct RecoveredPacket {
    uint32_t ssrc = 0;
    uint16_t seq_num = 0;
    bool was_recovered = false;
    bool returned = false;
    rtc::scoped_refptr<Packet> pkt;
  };
  using PacketList = std::list<std::unique_ptr<Packet>>;
  using ReceivedPacketList = std::list<std::unique_ptr<ReceivedPacket>>;
  using RecoveredPacketList = std::list<std::unique_ptr<RecoveredPacket>>;

  static std::unique_ptr<ForwardErrorCorrection> CreateUlpfec(uint32_t ssrc);
  virtual ~ForwardErrorCorrection();

  // FEC packets for k media packets at protection factor f (1/256 units).
  static int NumFecPackets(int num_media_packets, int protection_factor);

  // Appends up to 48 FEC packets (owned by the codec, valid until the next
  // call) to `fec_packets`. 0, or -1 for a group it cannot protect.
  int EncodeFec(const PacketList& media_packets,
                uint8_t protection_factor,
                int num_important_packets,
                bool use_unequal_protection,
                UlpfecMaskType fec_mask_type,
                std::list<Packet*>* fec_packets);
  // Consumes `received_packets`; recovered packets join `recovered_packets`.
  int DecodeFec(ReceivedPacketList* received_packets,
                RecoveredPacketList* recovered_packets);
  void ResetState(RecoveredPacketList* recovered_packets);
  static constexpr size_t MaxPacketOverhead() {
    return kUlpfecMaxPacketOverhead;
  }
  size_t stored_fec_packets() const { return received_fec_packets_.size(); }

 private:
  struct ProtectedPacket {
    uint32_t ssrc = 0;
    uint16_t seq_num = 0;
    rtc::scoped_refptr<Packet> pkt;
  };
  struct ReceivedFecPacket {
    uint32_t ssrc = 0;
    uint16_t seq_num = 0;
    size_t fec_header_size = 0;
    uint32_t protected_ssrc = 0;
    uint16_t seq_num_base = 0;
    size_t packet_mask_size = 0;
    size_t protection_length = 0;
    std::list<ProtectedPacket> protected_packets;
    rtc::scoped_refptr<Packet> pkt;
  };

  explicit ForwardErrorCorrection(uint32_t ssrc);
  void InsertMediaPacket(RecoveredPacketList* recovered,
                         ReceivedPacket* packet);
  void InsertFecPacket(const RecoveredPacketList& recovered,
                       ReceivedPacket* packet);
  void AttachToFecPackets(const RecoveredPacket& packet);
  bool RecoverPacket(const ReceivedFecPacket& fec, RecoveredPacket* out);
  static void SortRecovered(RecoveredPacketList* list);
  static void TrimRecovered(RecoveredPacketList* list);

  const uint32_t ssrc_;
  std::unique_ptr<Packet> generated_fec_packets_[kUlpfecMaxMediaPackets];
  std::list<std::unique_ptr<ReceivedFecPacket>> received_fec_packets_;
  uint8_t packet_masks_[kUlpfecMaxMediaPackets * kUlpfecPacketMaskSizeLBitSet];
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_ULPFEC_ULPFEC_FORWARD_ERROR_CORRECTION_H_
