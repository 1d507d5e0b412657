/*
 * Builds and sends the RTP packets of one audio stream. SendAudio is the centre: it copies the
 * settings under the lock, then lets a running telephone event take the frame's place, then fills
 * DTX gaps, and only after that builds, numbers and sends an audio packet, with RED in between
 * when it applies. The setters and payload registration only store values that the next SendAudio
 * call picks up, while SendTelephoneEvent only queues an event for SendAudio to play. The event
 * player and DTX fields are used without the lock, so calls to SendAudio must not overlap.
 */
#include "rqse/rtp_rtcp/rtp_sender_audio.h"

#include <cstring>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_send_trace.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/rtp_rtcp/rtp_utility.h"

namespace webrtc_qos {
namespace {

// A new event waits this long after the previous one ended.
constexpr int64_t kMinTelephoneEventGapMs = 50;
// The largest value the 16-bit duration field of an event packet can hold.
constexpr uint32_t kMaxEventDurationSamples = 65535;
constexpr int kEndPacketRepeats = 3;
// The fixed RTP header plus the four event bytes that SendTelephoneEventPacket writes.
constexpr size_t kTelephoneEventPacketSize = 12 + 4;
// Empty frames after a one-byte DTX frame that replay it.
constexpr uint16_t kDtxReplays = 3;
constexpr float kMinRankingValue = 2.0f;
constexpr float kMaxRankingValue = 18.0f;

std::unique_ptr<RtpUtility::Payload> AudioPayloadRecord(const char* name,
                                                        uint32_t frequency,
                                                        size_t channels,
                                                        uint32_t rate) {
  auto payload = std::make_unique<RtpUtility::Payload>();
  // Zeroing first also terminates the name: strncpy copies at most one byte less than the array
  // holds and adds no terminator when it cuts a long name.
  std::memset(payload.get(), 0, sizeof(*payload));
  std::strncpy(payload->name, name, sizeof(payload->name) - 1);
  payload->is_audio = true;
  payload->typeSpecific.Audio.frequency = frequency;
  payload->typeSpecific.Audio.channels = channels;
  payload->typeSpecific.Audio.rate = rate;
  return payload;
}

}  // namespace

// The three pointers are kept but not owned, so they must outlive this object.
RTPSenderAudio::RTPSenderAudio(webrtc::Clock* clock,
                               RTPSender* rtp_sender,
                               rqse_context* link_status)
    : clock_(clock),
      rtp_sender_(rtp_sender),
      link_status_(link_status),
      audio_red_(link_status) {}

RTPSenderAudio::~RTPSenderAudio() = default;

// Comfort noise is remembered per clock rate for MarkerBit and still gets a record. Telephone
// events are remembered with their clock rate and leave the record pointer untouched, as does the
// -1 return.
int32_t RTPSenderAudio::RegisterAudioPayload(
    const char* name,
    int8_t payload_type,
    uint32_t frequency,
    size_t channels,
    uint32_t rate,
    std::unique_ptr<RtpUtility::Payload>* payload) {
  if (StringCompare(name, "cn", 2)) {
    rtc::CritScope lock(&send_audio_critsect_);
    switch (frequency) {
      case 8000:
        cngnb_payload_type_ = payload_type;
        break;
      case 16000:
        cngwb_payload_type_ = payload_type;
        break;
      case 32000:
        cngswb_payload_type_ = payload_type;
        break;
      case 48000:
        cngfb_payload_type_ = payload_type;
        break;
      default:
        return -1;
    }
  } else if (StringCompare(name, "telephone-event", 15)) {
    rtc::CritScope lock(&send_audio_critsect_);
    dtmf_payload_type_ = payload_type;
    dtmf_payload_freq_ = frequency;
    return 0;
  }
  *payload = AudioPayloadRecord(name, frequency, channels, rate);
  return 0;
}

int32_t RTPSenderAudio::SetAudioLevel(uint8_t level_dbov) {
  // The level has 7 bits in the audio-level extension, so 127 is the top value.
  if (level_dbov > 127)
    return -1;
  rtc::CritScope lock(&send_audio_critsect_);
  audio_level_dbov_ = level_dbov;
  return 0;
}

int32_t RTPSenderAudio::SetAudioRankingLevel(uint8_t level, float value) {
  if (level > 127)
    return -1;
  rtc::CritScope lock(&send_audio_critsect_);
  ranking_level_ = level;
  ranking_value_ = value;
  return 0;
}

int32_t RTPSenderAudio::SendTelephoneEvent(uint8_t key,
                                           uint16_t time_ms,
                                           uint8_t level) {
  if (level > kMaxTelephoneEventLevel)
    return -1;
  TelephoneEvent event;
  {
    rtc::CritScope lock(&send_audio_critsect_);
    if (dtmf_payload_type_ < 0)
      return -1;
    // The type is copied into the event, so a later registration does not change events already
    // queued. The clock rate is not copied: SendAudio reads it while the event plays.
    event.payload_type = static_cast<uint8_t>(dtmf_payload_type_);
  }
  event.duration_ms = time_ms;
  event.key = key;
  event.level = level;
  return dtmf_queue_.AddEvent(event) ? 0 : -1;
}

// Decides whether a packet starts a talk spurt. It compares with the last payload type, so
// SendAudio must call it before storing the new one. Speech as the very first packet gives true, a
// comfort-noise frame gives false and is remembered, and the next speech frame of the same type
// gives true again.
bool RTPSenderAudio::MarkerBit(int32_t frame_type, int8_t payload_type) {
  rtc::CritScope lock(&send_audio_critsect_);
  bool marker = false;
  if (payload_type != last_payload_type_) {
    // The test against -1 keeps an unset comfort-noise slot, which also holds -1, from matching.
    // Leaving here skips the in-band flag, but speech afterwards still gets its marker because its
    // payload type differs from the stored one.
    if (payload_type != -1 && (payload_type == cngnb_payload_type_ ||
                               payload_type == cngwb_payload_type_ ||
                               payload_type == cngswb_payload_type_ ||
                               payload_type == cngfb_payload_type_)) {
      return false;
    }
    if (last_payload_type_ == -1) {
      if (frame_type == kAudioFrameCN) {
        inband_vad_active_ = true;
        return false;
      }
      return true;
    }
    marker = true;
  }
  if (frame_type == kAudioFrameCN) {
    inband_vad_active_ = true;
  } else if (inband_vad_active_) {
    inband_vad_active_ = false;
    marker = true;
  }
  return marker;
}

// Mode 2 turns RED off altogether. Otherwise a non-zero h5_compatible_flag blocks it unless the
// gray switch is on.
bool RTPSenderAudio::AudioRedApplies() const {
  const bool fec_allowed = gray_switches.qos_optimize_h5.load() != 0 ||
                           link_status_->h5_compatible_flag == 0;
  return link_status_->duv_mode != 2 && fec_allowed;
}

bool RTPSenderAudio::Send(std::unique_ptr<RtpPacketToSend> packet,
                          int32_t frame_type) {
  // Only this overload passes the frame type on to the sender.
  if (gray_switches.enable_bbr.load()) {
    return rtp_sender_->SendToNetwork(std::move(packet), kAllowRetransmission,
                                      kRtpAudioPriority, frame_type, false);
  }
  return rtp_sender_->SendToNetwork(std::move(packet), kAllowRetransmission,
                                    kRtpAudioPriority);
}

bool RTPSenderAudio::SendAudio(int32_t frame_type,
                               int8_t payload_type,
                               uint32_t rtp_timestamp,
                               const uint8_t* payload_data,
                               size_t payload_size) {
  uint8_t audio_level_dbov;
  uint8_t ranking_level;
  float ranking_value;
  uint32_t dtmf_payload_freq;
  {
    // One lock gives the call a consistent set of settings and is released before any sending.
    rtc::CritScope lock(&send_audio_critsect_);
    audio_level_dbov = audio_level_dbov_;
    ranking_level = ranking_level_;
    ranking_value = ranking_value_;
    dtmf_payload_freq = dtmf_payload_freq_;
  }

  const int64_t now = clock_->TimeInMilliseconds();
  if (!dtmf_event_is_on_ && dtmf_queue_.PendingEvents() &&
      now - dtmf_time_last_sent_ > kMinTelephoneEventGapMs) {
    // The event starts at this frame's timestamp, so its duration is 0 now and the first packet
    // normally goes out with the next frame.
    dtmf_timestamp_ = rtp_timestamp;
    if (dtmf_queue_.NextEvent(&dtmf_current_event_)) {
      // At 8000 Hz, a 100 ms event is 100 * 8 = 800 samples.
      dtmf_length_samples_ =
          dtmf_current_event_.duration_ms * (dtmf_payload_freq / 1000);
      dtmf_event_is_on_ = true;
      dtmf_event_first_packet_sent_ = false;
    }
  }

  // While an event plays, every path in this block returns, so the frame's own audio is not sent.
  // With 800 samples and frames 160 apart, nothing goes out at 0, single packets at 160 to 640,
  // and the end packets at 800.
  if (dtmf_event_is_on_) {
    // Empty frames may come often, so they advance the event at most once per 50 ms of timestamp,
    // which is 400 samples at 8000 Hz.
    if (frame_type == kAudioFrameEmpty &&
        rtp_timestamp - dtmf_timestamp_last_sent_ <
            dtmf_payload_freq * kMinTelephoneEventGapMs / 1000) {
      return true;
    }
    dtmf_timestamp_last_sent_ = rtp_timestamp;
    // Unsigned: an event that crosses the timestamp wrap keeps counting.
    const uint32_t duration = rtp_timestamp - dtmf_timestamp_;
    bool ended = false;
    if (dtmf_length_samples_ <= duration) {
      ended = true;
      dtmf_event_is_on_ = false;
      dtmf_time_last_sent_ = now;
    } else if (duration == 0) {
      return true;
    }
    if (duration > kMaxEventDurationSamples) {
      // A long event goes on in a new segment at the current timestamp.
      SendTelephoneEventPacket(ended, dtmf_timestamp_,
                               static_cast<uint16_t>(kMaxEventDurationSamples),
                               false);
      dtmf_timestamp_ = rtp_timestamp;
      dtmf_length_samples_ -= kMaxEventDurationSamples;
      return SendTelephoneEventPacket(
          ended, rtp_timestamp,
          static_cast<uint16_t>(duration - kMaxEventDurationSamples), false);
    }
    if (!SendTelephoneEventPacket(ended, dtmf_timestamp_,
                                  static_cast<uint16_t>(duration),
                                  !dtmf_event_first_packet_sent_)) {
      return false;
    }
    dtmf_event_first_packet_sent_ = true;
    return true;
  }

  // Declared outside the block below because payload_data may point at it until the copy into the
  // packet.
  uint8_t dtx_payload[kDtxReplays];
  if (link_status_->dtx != 0 && gray_switches.enable_dtx_and_vad.load()) {
    if (payload_size == 1 && payload_data) {
      dtx_saved_length_ = 1;
      dtx_saved_byte_ = payload_data[0];
      dtx_empty_count_ = 0;
    } else if (payload_size >= 2) {
      dtx_saved_length_ = 0;
      dtx_empty_count_ = 0;
    } else if (payload_size == 0) {
      // After a one-byte frame 0x05, the next three empty frames are sent as comfort noise
      // carrying 0x05, and the fourth is treated as empty. A frame of two or more bytes clears the
      // saved length, so there is nothing to replay.
      if (dtx_empty_count_++ < kDtxReplays) {
        frame_type = kAudioFrameCN;
        std::memset(dtx_payload, dtx_saved_byte_, sizeof(dtx_payload));
        payload_data = dtx_payload;
        payload_size = dtx_saved_length_;
      }
    }
  }

  if (payload_size == 0 || !payload_data)
    return frame_type == kAudioFrameEmpty;

  std::unique_ptr<RtpPacketToSend> packet = rtp_sender_->AllocatePacket();
  if (!packet)
    return false;
  packet->SetMarker(MarkerBit(frame_type, payload_type));
  packet->SetPayloadType(static_cast<uint8_t>(payload_type));
  packet->SetTimestamp(rtp_timestamp);
  packet->set_capture_time_ms(now);
  packet->SetExtension<AudioLevel>(frame_type == kAudioFrameSpeech,
                                   audio_level_dbov);
  // Both ends of the range count: 2.0 and 18.0 set the flag, 18.5 does not. The level is written
  // either way.
  packet->SetExtension<AudioRankingLevel>(
      ranking_value >= kMinRankingValue && ranking_value <= kMaxRankingValue,
      ranking_level);
  uint8_t* payload = packet->AllocatePayload(payload_size);
  if (!payload)
    return false;
  std::memcpy(payload, payload_data, payload_size);
  // Numbered last, so a failed allocation uses up no sequence number.
  if (!rtp_sender_->AssignSequenceNumber(packet.get()))
    return false;
  // RED sees the packet only after it is complete and numbered. It gets a plain pointer, and a
  // held packet is freed on return, so RED must not keep that pointer.
  if (AudioRedApplies() && !audio_red_.SendA_Red(packet.get())) {
    // Held: the frame travels in a later RED packet.
    return true;
  }
  {
    rtc::CritScope lock(&send_audio_critsect_);
    last_payload_type_ = payload_type;
  }
  SendTrace(kMediaTraceCategory, 'F', "Audio", rtp_timestamp,
            {{"timestamp", packet->Timestamp()},
             {"seqnum", packet->SequenceNumber()}});
  const bool sent = Send(std::move(packet), frame_type);
  // The exchange makes this log line appear once per object.
  if (!first_packet_sent_.exchange(true))
    RTC_LOG(LS_INFO) << "<RQSE> First audio RTP packet sent to pacer";
  return sent;
}

// Every packet of a segment carries the segment's start timestamp and a growing duration. The end
// packet is repeated with the same timestamp and duration but a new sequence number, so losing one
// copy does not lose the end. The first failure stops the repeats.
bool RTPSenderAudio::SendTelephoneEventPacket(bool ended,
                                              uint32_t dtmf_timestamp,
                                              uint16_t duration,
                                              bool marker_bit) {
  const int repeats = ended ? kEndPacketRepeats : 1;
  bool result = false;
  for (int i = 0; i < repeats; ++i) {
    auto packet = std::make_unique<RtpPacketToSend>(
        nullptr, kTelephoneEventPacketSize, 0);
    packet->SetPayloadType(dtmf_current_event_.payload_type);
    packet->SetMarker(marker_bit);
    packet->SetSsrc(rtp_sender_->SSRC());
    packet->SetTimestamp(dtmf_timestamp);
    packet->set_capture_time_ms(clock_->TimeInMilliseconds());
    if (!rtp_sender_->AssignSequenceNumber(packet.get()))
      return false;
    uint8_t* payload = packet->AllocatePayload(4);
    payload[0] = dtmf_current_event_.key;
    // The level is at most 63 (checked when queued): R stays 0.
    payload[1] =
        static_cast<uint8_t>(dtmf_current_event_.level | (ended ? 0x80 : 0x00));
    WriteBE16(payload + 2, duration);
    SendTrace(kRtpTraceCategory, 'I', "Audio::SendTelephoneEvent", 0,
              {{"timestamp", packet->Timestamp()},
               {"seqnum", packet->SequenceNumber()}});
    result = Send(std::move(packet), kAudioFrameSpeech);
    if (!result)
      break;
  }
  return result;
}

std::vector<std::unique_ptr<RtpPacketToSend>>
RTPSenderAudio::RepackResendPackets(
    std::vector<std::unique_ptr<RtpPacketToSend>> packets) {
  // Mode 2 also disables RED in AudioRedApplies; here the given packets are dropped and nothing is
  // returned.
  if (link_status_->duv_mode == 2)
    return {};
  return audio_red_.RepackResendPackets(std::move(packets));
}

}  // namespace webrtc_qos
