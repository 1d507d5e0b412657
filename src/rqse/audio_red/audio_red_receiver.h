// Splits received audio RED packets (payload type 127; block headers
// interleaved with their data) into one plain RTP packet per block not
// delivered before, in wrap-aware sequence order.
#ifndef RQSE_AUDIO_RED_AUDIO_RED_RECEIVER_H_
#define RQSE_AUDIO_RED_AUDIO_RED_RECEIVER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/rtc_base/scoped_refptr.h"
#include "rqse/rtp_rtcp/rs_fec/rs_forward_error_correction.h"

namespace webrtc_qos {

class RSFecReceiverImpl;

inline constexpr uint8_t kAudioRedPayloadType = 127;
inline constexpr uint8_t kAudioRsfecPayloadType = 125;

class AudioRedReceiver {
 public:
  using Packet = RsForwardErrorCorrection::Packet;

  // `rsfec` is fixed for the object's life. The system builds receivers
  // with it off (RS-FEC blocks are skipped); on, they restore lost packets.
  explicit AudioRedReceiver(bool rsfec = false);
  ~AudioRedReceiver();

  static bool IsNotRedPacket(const uint8_t* packet);
  // 0 with the rebuilt packets appended to `out`; -1 when the packet is
  // rejected (then `out` is emptied and nothing of it counts as delivered).
  int RecvAudioRed(const uint8_t* packet,
                   size_t length,
                   std::vector<rtc::scoped_refptr<Packet>>* out);

 private:
  struct Delivered {
    uint16_t seq = 0;
    uint16_t length = 0;
    uint32_t timestamp = 0;
  };
  bool IsDelivered(uint16_t seq, uint32_t timestamp, uint16_t length) const;

  Delivered delivered_[200];
  uint8_t last_payload_type_ = 0;
  const bool rsfec_enabled_;
  std::unique_ptr<RSFecReceiverImpl> rsfec_;
};

}  // namespace webrtc_qos

#endif  // RQSE_AUDIO_RED_AUDIO_RED_RECEIVER_H_
