/*
 * Feeds parsed audio packets into a NetEq jitter buffer and pulls decoded frames out of it,
 * keeping codec state, pull counts and first-event times along the way. Construction builds the
 * buffer from the stream's settings, clears it and then registers the decoders. A packet passes
 * OnReceivedPayloadData, which checks it and notes the first arrival, then InsertPacket, which
 * picks the clock for its receive timestamp. GetAudioFrameWithInfo takes frames out. frame_lock_
 * guards the remembered codec, its clock rate and the pull counts; the first-event times and last
 * packet info are written without it.
 */
#include "rqse/call/acm_receiver.h"

#include <strings.h>

#include <utility>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/call/stat_event_callback.h"
#include "rqse/gray_config.h"
#include "rqse/neteq/extern_audio_decoder.h"
#include "rqse/neteq/neteq_audio_frame.h"
#include "rqse/neteq/neteq_impl.h"

namespace webrtc_qos {

NetEq::Config AcmReceiver::MakeNetEqConfig(const AcmReceiverConfig& config) {
  NetEq::Config c;
  // The buffer starts at the rate its decoder will put out, so that the
  // blocks played before the first packet already carry the stream's rate
  // (a G.722 stream decodes at 16 kHz, an Opus one at 48 kHz).
  c.sample_rate_hz = 16000;
  // The map is ordered by payload type, so the lowest type with a supported rate wins: 13 at 16000
  // Hz comes before 127 at 8000 Hz and gives 16000.
  for (const auto& [pt, format] : config.decoders) {
    const std::optional<CodecRecord> codec = CodecRecordFromFormat(pt, format);
    if (codec && (codec->plfreq == 8000 || codec->plfreq == 16000 ||
                  codec->plfreq == 32000 || codec->plfreq == 48000)) {
      c.sample_rate_hz = codec->plfreq;
      break;
    }
  }
  c.enable_post_decode_vad = true;
  c.max_packets_in_buffer =
      gray_switches.enable_audio_packet_buffer_size_200_opt ? 200 : 50;
  c.max_delay_ms = 2000;
  c.background_noise_mode = 2;
  c.playout_mode = config.stream_mode && config.stream_mode->load() != 0
                       ? kPlayoutStreaming
                       : kPlayoutOn;
  c.enable_fast_accelerate = gray_switches.enable_audio_play_fast_accelerate;
  c.enable_muted_state = true;
  c.channel_count = config.channel_count;
  c.stream_mode = config.stream_mode;
  return c;
}

AcmReceiver::AcmReceiver(const AcmReceiverConfig& config,
                         std::shared_ptr<AudioDecoderFactory> decoder_factory)
    : config_(config),
      neteq_(std::make_unique<NetEqImpl>(MakeNetEqConfig(config),
                                         std::move(decoder_factory))),
      creation_ms_(rtc::TimeMillis()) {
  // The payload types are cleared before SetCodecs below; the other order would drop the stream's
  // own decoders.
  neteq_->RemoveAllPayloadTypes();
  neteq_->SetMinimumDelay(0);
  neteq_->AcceptDelayMs(0);
  neteq_->SetMaximumDelay(0);
  neteq_->FlushBuffers();
  // Integer division rounds down: 100 ms gives 5 packets, 19 ms gives 0.
  const int list_size = config.nack_history_ms / 20;
  if (config.nack_history_ms > 0 && list_size > 0) {
    neteq_->EnableNack(static_cast<size_t>(list_size));
  } else {
    // A history under one packet would ask for an empty list: NACK stays
    // off rather than failing the list-size check.
    if (config.nack_history_ms > 0) {
      RTC_LOG(LS_WARNING) << "NACK history " << config.nack_history_ms
                          << " ms is shorter than one packet; NACK off";
    }
    neteq_->DisableNack();
  }
  neteq_->SetCodecs(config.decoders);
}

// Defined here because the header only forward-declares NetEqImpl, and unique_ptr needs the
// complete type to delete it.
AcmReceiver::~AcmReceiver() = default;

int AcmReceiver::OnReceivedPayloadData(const uint8_t* payload,
                                       size_t length,
                                       const RTPHeader* header,
                                       const NetEqPacketInfo& info) {
  // Nothing to insert without a header, nor from a missing payload that
  // claims a length.
  if (!header || (!payload && length != 0)) {
    RTC_LOG(LS_WARNING) << "audio pkt is invalid";
    return -1;
  }
  // An empty payload is logged but still goes on, so that InsertPacket can report it to the jitter
  // buffer.
  if (length == 0)
    RTC_LOG(LS_WARNING) << "audio pkt is invalid";
  // Zero means no packet yet. The time is taken before the insert, so an empty or refused packet
  // can be the first one too.
  if (first_packet_ms_ == 0) {
    first_packet_ms_ = rtc::TimeMillis();
    RTC_LOG(LS_INFO) << "[first_frame] is_first packet audio receive tm"
                     << first_packet_ms_ << " ssrc " << header->ssrc << " seq "
                     << header->sequenceNumber << " ts " << header->timestamp;
    if (config_.stat_event) {
      config_.stat_event->OnFirstPacketSubAudio(
          static_cast<uint32_t>(first_packet_ms_ - creation_ms_),
          first_packet_ms_, header->ssrc);
    }
  }
  return InsertPacket(*header, payload, length, info) < 0 ? -1 : 0;
}

int AcmReceiver::InsertPacket(const RTPHeader& header,
                              const uint8_t* payload,
                              size_t length,
                              const NetEqPacketInfo& info) {
  // Stored ahead of the checks, so empty, refused and dropped packets replace it as well.
  last_inserted_info_ = info;
  // Returning here also guarantees at least one byte for the payload[0] read in the RED branch.
  if (length == 0) {
    neteq_->NoteEmptyPacket(header);
    return 0;
  }
  uint32_t receive_timestamp = 0;
  {
    std::lock_guard<std::mutex> lock(frame_lock_);
    std::optional<CodecRecord> codec =
        neteq_->GetDecoderCodec(header.payloadType);
    if (!codec) {
      // No codec to time it by: refused before it reaches the buffer.
      RTC_LOG(LS_ERROR) << "AcmReceiver::InsertPacket "
                        << static_cast<int>(header.payloadType)
                        << " Failed to insert packet";
      return -1;
    }
    // Turns false only for RED whose first block has an unregistered type; codec then still holds
    // the RED record, and its clock is used.
    bool found = codec.has_value();
    if (codec && strcasecmp(codec->plname, "red") == 0) {
      // RED is timed by the codec of its first block.
      std::optional<CodecRecord> inner =
          neteq_->GetDecoderCodec(payload[0] & 0x7F);
      if (inner)
        codec = inner;
      else
        found = false;
    }
    const int rate = codec ? codec->plfreq : 0;
    // The 26-bit mask keeps the product within 32 bits up to 48 kHz (67108863 * 48 = 3221225424).
    // At 50000 ms and 16 kHz the result is 50000 * 16 = 800000.
    receive_timestamp =
        static_cast<uint32_t>((rtc::TimeMillis() & 0x3FFFFFF) * (rate / 1000));
    const bool cn = codec && strcasecmp(codec->plname, "cn") == 0;
    // Comfort noise leaves the remembered codec alone, so the stereo test below looks at the last
    // speech codec. A RED packet whose first block is comfort noise counts as noise here, since
    // codec was replaced above.
    if (!cn) {
      if (found) {
        last_audio_codec_ = codec;
        last_audio_format_ = neteq_->GetDecoderFormat(codec->pltype);
      } else {
        last_audio_codec_.reset();
        last_audio_format_.reset();
      }
      last_audio_clock_rate_ = rate;
    } else if (last_audio_codec_ && last_audio_codec_->channels > 1) {
      // Reports success although nothing is stored.
      return 0;  // comfort noise is not fed to a stereo stream
    }
  }
  // frame_lock_ is released by now, so it does not order this insert against a pull running on
  // another thread.
  if (neteq_->InsertPacket(header, payload, length, receive_timestamp, info) <
      0) {
    RTC_LOG(LS_ERROR) << "AcmReceiver::InsertPacket "
                      << static_cast<int>(header.payloadType)
                      << " Failed to insert packet";
    return -1;
  }
  return 0;
}

int AcmReceiver::GetAudioFrameWithInfo(AudioFrame* frame, bool* muted) {
  int r = 0;
  {
    std::lock_guard<std::mutex> lock(frame_lock_);
    // The lock is held through the whole pull, so the accessors and the codec step of InsertPacket
    // wait for it.
    r = neteq_->GetAudio(frame, muted);
    ++decode_stats_.calls_to_get_audio;
    // Muted takes precedence over the speech type; with a null muted pointer the pull is counted
    // by speech type alone.
    if (muted && *muted) {
      ++decode_stats_.decoded_muted_output;
    } else {
      switch (frame->speech_type_) {
        case AudioFrame::kNormalSpeech:
          ++decode_stats_.decoded_normal;
          break;
        case AudioFrame::kPLC:
          ++decode_stats_.decoded_plc;
          break;
        case AudioFrame::kCNG:
          ++decode_stats_.decoded_cng;
          break;
        case AudioFrame::kPLCCNG:
          ++decode_stats_.decoded_plc_cng;
          break;
        // Other speech types show up only in calls_to_get_audio, so the per-type counts can add up
        // to less than the calls.
        default:
          break;
      }
    }
  }
  // Pulls made before anything was decoded do not count as the first frame. This runs after the
  // lock is released, so the callback can call decode_stats() without deadlocking on the
  // non-recursive mutex.
  if (first_frame_ms_ == 0 && !neteq_->LastDecodedTimestamps().empty()) {
    first_frame_ms_ = rtc::TimeMillis();
    RTC_LOG(LS_INFO) << "[first_frame] is_first frame audio output tm "
                     << first_frame_ms_ << " ssrc " << config_.remote_ssrc;
    if (config_.stat_event) {
      config_.stat_event->OnFirstFrameSubAudio(
          static_cast<uint32_t>(first_frame_ms_ - creation_ms_),
          config_.remote_ssrc);
    }
  }
  return r;
}

DecodeCallStatistics AcmReceiver::decode_stats() const {
  std::lock_guard<std::mutex> lock(frame_lock_);
  return decode_stats_;
}

// Empty until the first packet that is not comfort noise, and again after RED with an unknown
// first block.
std::optional<CodecRecord> AcmReceiver::last_audio_codec() const {
  std::lock_guard<std::mutex> lock(frame_lock_);
  return last_audio_codec_;
}

int AcmReceiver::last_audio_clock_rate() const {
  std::lock_guard<std::mutex> lock(frame_lock_);
  return last_audio_clock_rate_;
}

}  // namespace webrtc_qos
