// The jitter-buffer side of an audio receive stream: the jitter buffer made
// the way the stream configures it, the insert step that times each packet
// by its codec's clock, and the 10 ms pull with its counts and first-frame
// note. The RTP receive path in front of it hands over parsed packets.
#ifndef RQSE_CALL_ACM_RECEIVER_H_
#define RQSE_CALL_ACM_RECEIVER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "rqse/common_types.h"
#include "rqse/neteq/neteq.h"
#include "rqse/relaxed_atomic.h"

namespace rqse_qos {
class StatEventCallback;
}  // namespace rqse_qos

namespace webrtc_qos {

class AudioDecoderFactory;
class NetEqImpl;
struct AudioFrame;

struct AcmReceiverConfig {
  uint32_t remote_ssrc = 0;
  int channel_count = 1;
  // 0: NACK off; otherwise the list holds history / 20 packets.
  int nack_history_ms = 0;
  std::map<int, SdpAudioFormat> decoders;
  // The engine's stream-mode flag, non-zero for streaming (not owned; may
  // be null).
  const RelaxedAtomic<int32_t>* stream_mode = nullptr;
  // First-packet and first-frame events go here (not owned; may be null).
  rqse_qos::StatEventCallback* stat_event = nullptr;
};

// Pull counts per speech type of the handed-out frame.
struct DecodeCallStatistics {
  int32_t calls_to_get_audio = 0;
  int32_t decoded_normal = 0;
  int32_t decoded_plc = 0;
  int32_t decoded_cng = 0;
  int32_t decoded_plc_cng = 0;
  int32_t decoded_muted_output = 0;
};

class AcmReceiver {
 public:
  AcmReceiver(const AcmReceiverConfig& config,
              std::shared_ptr<AudioDecoderFactory> decoder_factory);
  ~AcmReceiver();
  AcmReceiver(const AcmReceiver&) = delete;
  AcmReceiver& operator=(const AcmReceiver&) = delete;

  // The jitter buffer's configuration as the stream sets it.
  static NetEq::Config MakeNetEqConfig(const AcmReceiverConfig& config);

  // A parsed media packet. -1 for a missing header, a missing payload with
  // a length, or a refused insert.
  int OnReceivedPayloadData(const uint8_t* payload,
                            size_t length,
                            const RTPHeader* header,
                            const NetEqPacketInfo& info = {});
  int InsertPacket(const RTPHeader& header,
                   const uint8_t* payload,
                   size_t length,
                   const NetEqPacketInfo& info = {});
  int GetAudioFrameWithInfo(AudioFrame* frame, bool* muted);
  // The mixer's pull is not used: the engine pulls with the call above.
  int GetAudioFrameForMixer(int /*sample_rate_hz*/, AudioFrame* /*frame*/) {
    return 2;
  }

  NetEqImpl* neteq() { return neteq_.get(); }
  DecodeCallStatistics decode_stats() const;
  std::optional<CodecRecord> last_audio_codec() const;
  int last_audio_clock_rate() const;
  int64_t first_packet_time_ms() const { return first_packet_ms_; }
  int64_t first_frame_time_ms() const { return first_frame_ms_; }
  // What came with the last packet handed to the jitter buffer (the
  // delivering thread's view).
  const NetEqPacketInfo& last_inserted_info() const {
    return last_inserted_info_;
  }

 private:
  const AcmReceiverConfig config_;
  mutable std::mutex frame_lock_;
  std::unique_ptr<NetEqImpl> neteq_;
  std::optional<CodecRecord> last_audio_codec_;
  std::optional<SdpAudioFormat> last_audio_format_;
  int last_audio_clock_rate_ = 0;
  DecodeCallStatistics decode_stats_;
  int64_t creation_ms_ = 0;
  int64_t first_packet_ms_ = 0;
  int64_t first_frame_ms_ = 0;
  NetEqPacketInfo last_inserted_info_;
};

}  // namespace webrtc_qos

#endif  // RQSE_CALL_ACM_RECEIVER_H_
