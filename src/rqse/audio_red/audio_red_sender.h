// Replaces each outgoing audio packet's payload with a RED payload of this
// system's own layout (block headers interleaved with their data): copies
// of earlier packets, optionally Reed-Solomon FEC packets, then the
// packet's own payload. Also carries three 20 ms frames in one packet and
// re-packs NACKed packets.
#ifndef RQSE_AUDIO_RED_AUDIO_RED_SENDER_H_
#define RQSE_AUDIO_RED_AUDIO_RED_SENDER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/rtc_base/critical_section.h"

namespace webrtc_qos {

class RsfecGenerator;
class RtpPacketToSend;
struct rqse_context;

inline constexpr int32_t PACKET_TYPE_NORMAL = 0;
inline constexpr int32_t PACKET_TYPE_60MS = 1;

class AudioRedSender {
 public:
  // `rsfec` is fixed for the object's life. The system builds senders with
  // it off; on, each RED packet may also carry RS-FEC packets.
  explicit AudioRedSender(rqse_context* settings, bool rsfec = false);
  ~AudioRedSender();

  // True: the payload is now RED and the packet goes out. False: it is
  // held for a 60 ms packet or cannot be sized.
  bool SendA_Red(RtpPacketToSend* packet);
  std::vector<std::unique_ptr<RtpPacketToSend>> RepackResendPackets(
      std::vector<std::unique_ptr<RtpPacketToSend>> packets);

  int32_t packet_type() const { return packet_type_; }

 private:
  struct Entry {
    uint8_t bytes[900];
    size_t length = 0;  // 0: empty
    uint8_t payload_type = 0;
    size_t header_length = 0;
    size_t payload_length = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    int64_t send_time_ms = 0;
  };
  struct Primary {
    uint8_t payload_type;
    uint16_t seq;
    uint32_t timestamp;
    const uint8_t* payload;
    size_t payload_length;
  };
  enum BlockResult { kBlockOk, kBlockFail, kBlockFull };

  using Bytes = std::vector<uint8_t>;
  struct Block {  // what the periodic report says of one block
    uint8_t payload_type;
    uint32_t timestamp;
    uint16_t seq;
    size_t length;
    int distance;
  };
  struct FecItem {
    uint16_t sn_base;
    int offset;
    size_t length;
  };

  void UpdatePacketBuildType();
  void OpenReportWindow(int64_t now_ms, uint16_t seq, uint32_t timestamp);
  void CountPrimary(int64_t now_ms, uint16_t seq, uint32_t timestamp);
  // Appends up to three queued FEC packets as RS-FEC blocks at out[*length].
  void AddRsfecChunks(const Primary& primary,
                      uint8_t* out,
                      size_t* length,
                      std::vector<FecItem>* items);
  void TakeGeneratorOutput(std::vector<Bytes>* produced);
  size_t AddRedChunks(const Primary& primary,
                      uint8_t* out,
                      int* blocks,
                      std::vector<Block>* report = nullptr);
  BlockResult BuildBlock(const Entry& entry,
                         const Primary& primary,
                         uint8_t* out,
                         size_t* length);
  int FindInHistory(uint16_t seq) const;

  rqse_context* const settings_;
  std::vector<int> list_a_;
  std::vector<int> list_b_;
  std::vector<int> list_c_;
  rtc::CriticalSection lock_;
  std::unique_ptr<Entry[]> history_;
  int write_index_ = 0;
  int accumulated_ms_ = 0;
  int32_t packet_type_ = PACKET_TYPE_NORMAL;

  const bool rsfec_enabled_;
  std::unique_ptr<RsfecGenerator> generator_;
  std::deque<Bytes> fec_queue_;  // oldest first
  int fed_media_ = 0;

  // Periodic report.
  int64_t window_start_ms_ = 0;  // 0: no window
  uint16_t window_first_seq_ = 0;
  uint16_t window_last_seq_ = 0;
  uint32_t window_first_ts_ = 0;
  uint32_t window_last_ts_ = 0;
  int64_t window_red_packets_ = 0;
  int64_t window_bytes_ = 0;
  int64_t window_primaries_ = 0;
  int64_t red_packets_sent_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_AUDIO_RED_AUDIO_RED_SENDER_H_
