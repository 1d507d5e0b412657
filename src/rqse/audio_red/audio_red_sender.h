// Replaces each outgoing audio packet's payload with a RED payload of this
// system's own layout (block headers interleaved with their data): copies
// of earlier packets, then the packet's own payload. Also carries three
// 20 ms frames in one packet and re-packs NACKed packets.
#ifndef RQSE_AUDIO_RED_AUDIO_RED_SENDER_H_
#define RQSE_AUDIO_RED_AUDIO_RED_SENDER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/rtc_base/critical_section.h"

namespace webrtc_qos {

class RtpPacketToSend;
struct rqse_context;

inline constexpr int32_t PACKET_TYPE_NORMAL = 0;
inline constexpr int32_t PACKET_TYPE_60MS = 1;

class AudioRedSender {
 public:
  explicit AudioRedSender(rqse_context* settings);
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

  void UpdatePacketBuildType();
  size_t AddRedChunks(const Primary& primary, uint8_t* out, int* blocks);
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
};

}  // namespace webrtc_qos

#endif  // RQSE_AUDIO_RED_AUDIO_RED_SENDER_H_
