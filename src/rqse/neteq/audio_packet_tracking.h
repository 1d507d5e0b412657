// Follows every sequence number of one received audio stream through the
// jitter buffer and reports, per 64-number block, how many were lost in the
// network, left out by the sender in ranking gaps, or received but never
// decoded. Its only output is an info line.
#ifndef RQSE_NETEQ_AUDIO_PACKET_TRACKING_H_
#define RQSE_NETEQ_AUDIO_PACKET_TRACKING_H_

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>

namespace webrtc_qos {

struct RTPHeader;

class AudioPacketTracking {
 public:
  static constexpr uint16_t kReportLag = 128;
  static constexpr int64_t kReportIntervalMs = 15000;

  explicit AudioPacketTracking(uint32_t ssrc);
  // Reports every block the decoding has passed.
  ~AudioPacketTracking();
  AudioPacketTracking(const AudioPacketTracking&) = delete;
  AudioPacketTracking& operator=(const AudioPacketTracking&) = delete;

  // `ranking_gap`: the sender left the numbers before this one out on
  // purpose (set on plain media packets that carry the ranking extension).
  void Track(const RTPHeader& header, bool ranking_gap);
  void MarkDecoded(uint16_t sequence_number, int64_t now_ms);
  // Evaluates the blocks at least `lag` numbers behind the decoding.
  void Report(uint16_t lag);

 private:
  // Blocks in 16-bit wrap-around order.
  struct BlockOrder {
    bool operator()(uint16_t a, uint16_t b) const {
      const uint16_t d = static_cast<uint16_t>(a - b);
      if (d == 0x8000)
        return b >= a;
      return static_cast<int16_t>(d) < 0;
    }
  };
  using BitMap = std::map<uint16_t, uint64_t, BlockOrder>;

  static void SetBit(BitMap* map, uint16_t seq);
  void Evaluate(uint16_t block,
                uint64_t received,
                uint64_t covered,
                uint64_t flags,
                uint64_t decoded,
                std::string* text);

  std::mutex lock_;
  BitMap received_;
  BitMap rank_flags_;
  BitMap decoded_;
  BitMap covered_;
  const uint32_t ssrc_;
  uint16_t last_decoded_seq_ = 0;
  int64_t last_report_ms_ = 0;
  bool waiting_first_ = true;
  uint32_t total_ = 0;
  uint32_t lost_ = 0;
  uint32_t ranked_ = 0;
  uint32_t discarded_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_AUDIO_PACKET_TRACKING_H_
