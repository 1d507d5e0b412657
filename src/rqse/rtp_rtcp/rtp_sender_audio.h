// Turns one encoded audio frame into one RTP packet for the RTP sender, with
// the audio rules around it: the talk-spurt marker, the audio-level and
// ranking-level extensions, telephone events, comfort-noise payload types,
// the replay of the last one-byte DTX frame and audio RED.
//
// SendAudio runs on the thread that delivers encoded audio; the setters come
// from other threads. send_audio_critsect_ guards the settings and is never
// held while a packet is sent.
#ifndef RQSE_RTP_RTCP_RTP_SENDER_AUDIO_H_
#define RQSE_RTP_RTCP_RTP_SENDER_AUDIO_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/rtc_base/critical_section.h"
#include "rqse/audio_red/audio_red_sender.h"
#include "rqse/rtp_rtcp/rtp_payload_registry.h"
#include "rqse/rtp_rtcp/telephone_event_queue.h"

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

class RTPSender;
class RtpPacketToSend;
struct rqse_context;

enum AudioFrameType : int32_t {
  kAudioFrameEmpty = 0,
  kAudioFrameSpeech = 1,
  kAudioFrameCN = 2,
};

class RTPSenderAudio {
 public:
  // The level field of a telephone event is 6 bits; above it the E and R
  // bits would be set by the level.
  static constexpr uint8_t kMaxTelephoneEventLevel = 63;

  RTPSenderAudio(webrtc::Clock* clock,
                 RTPSender* rtp_sender,
                 rqse_context* link_status);
  ~RTPSenderAudio();
  RTPSenderAudio(const RTPSenderAudio&) = delete;
  RTPSenderAudio& operator=(const RTPSenderAudio&) = delete;

  // 0, or -1 for comfort noise at an unsupported frequency. `payload` gets
  // the record to store, or none for telephone events.
  int32_t RegisterAudioPayload(const char* name,
                               int8_t payload_type,
                               uint32_t frequency,
                               size_t channels,
                               uint32_t rate,
                               std::unique_ptr<RtpUtility::Payload>* payload);
  int32_t SetAudioLevel(uint8_t level_dbov);
  int32_t SetAudioRankingLevel(uint8_t level, float value);
  // -1 without a telephone-event payload type, with 20 events pending, or
  // for a level above 63.
  int32_t SendTelephoneEvent(uint8_t key, uint16_t time_ms, uint8_t level);
  bool SendAudio(int32_t frame_type,
                 int8_t payload_type,
                 uint32_t rtp_timestamp,
                 const uint8_t* payload_data,
                 size_t payload_size);
  std::vector<std::unique_ptr<RtpPacketToSend>> RepackResendPackets(
      std::vector<std::unique_ptr<RtpPacketToSend>> packets);

 private:
  bool MarkerBit(int32_t frame_type, int8_t payload_type);
  bool SendTelephoneEventPacket(bool ended,
                                uint32_t dtmf_timestamp,
                                uint16_t duration,
                                bool marker_bit);
  bool AudioRedApplies() const;
  bool Send(std::unique_ptr<RtpPacketToSend> packet, int32_t frame_type);

  webrtc::Clock* const clock_;
  RTPSender* const rtp_sender_;
  rqse_context* const link_status_;

  rtc::CriticalSection send_audio_critsect_;
  // Telephone-event player, touched by SendAudio only.
  bool dtmf_event_is_on_ = false;
  bool dtmf_event_first_packet_sent_ = false;
  // Guarded by send_audio_critsect_:
  int8_t dtmf_payload_type_ = -1;
  uint32_t dtmf_payload_freq_ = 8000;
  // SendAudio only:
  uint32_t dtmf_timestamp_ = 0;
  uint32_t dtmf_length_samples_ = 0;
  int64_t dtmf_time_last_sent_ = 0;
  uint32_t dtmf_timestamp_last_sent_ = 0;
  TelephoneEvent dtmf_current_event_;
  TelephoneEventQueue dtmf_queue_;
  // Guarded by send_audio_critsect_:
  bool inband_vad_active_ = false;
  int8_t cngnb_payload_type_ = -1;
  int8_t cngwb_payload_type_ = -1;
  int8_t cngswb_payload_type_ = -1;
  int8_t cngfb_payload_type_ = -1;
  int8_t last_payload_type_ = -1;
  uint8_t audio_level_dbov_ = 0;
  uint8_t ranking_level_ = 0;
  float ranking_value_ = 0.0f;

  std::atomic<bool> first_packet_sent_{false};
  AudioRedSender audio_red_;
  // DTX replay, SendAudio only.
  uint16_t dtx_empty_count_ = 0;
  uint16_t dtx_saved_length_ = 0;
  uint8_t dtx_saved_byte_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTP_SENDER_AUDIO_H_
