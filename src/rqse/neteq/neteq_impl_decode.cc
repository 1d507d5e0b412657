// The decision step of a pull and the decoding of what it took.
#include <algorithm>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/gray_config.h"
#include "rqse/neteq/audio_decoder.h"
#include "rqse/neteq/audio_multi_vector.h"
#include "rqse/neteq/audio_packet_tracking.h"
#include "rqse/neteq/buffer_level_filter.h"
#include "rqse/neteq/comfort_noise_decoder.h"
#include "rqse/neteq/decoder_database.h"
#include "rqse/neteq/delay_manager.h"
#include "rqse/neteq/expand.h"
#include "rqse/neteq/merge.h"
#include "rqse/neteq/nack_tracker.h"
#include "rqse/neteq/neteq_impl.h"
#include "rqse/neteq/packet_buffer.h"
#include "rqse/neteq/sync_buffer.h"

namespace webrtc_qos {
namespace neteq_decode_internal {

// Fades `per_channel` samples of each interleaved channel out in place
// (Q14 ramp, the gain rising before each sample).
void NetEqFadeOut(int16_t* samples,
                  size_t per_channel,
                  size_t channels,
                  size_t fade_length) {
  // Also keeps the division below from dividing by zero; the samples stay as they are.
  if (fade_length == 0)
    return;
  // Integer division can leave a little gain at the end: 480 samples give a step of 34 and reach
  // 16320, so the last sample keeps 64/16384 of its level. Lengths above 16384 would give a step
  // of 0.
  const int step = 16384 / static_cast<int>(fade_length);
  for (size_t ch = 0; ch < channels; ++ch) {
    int g = 0;
    for (size_t i = 0; i < fade_length && i < per_channel; ++i) {
      // With a fade length of 4 the step is 4096, and four samples of 1000 become 750, 500, 250
      // and 0.
      g += step;
      int16_t& s = samples[i * channels + ch];
      // Adding 8192, half of 1 << 14, rounds to nearest. The product stays below 2^30, so int is
      // wide enough.
      s = static_cast<int16_t>((s * (16384 - g) + 8192) >> 14);
    }
  }
}

}  // namespace neteq_decode_internal

using neteq_decode_internal::NetEqFadeOut;

// The list must not be empty. Assigning a blank packet frees the frame now instead of at the
// node's next use; the splice then relinks the node without allocating.
void NetEqImpl::ReleaseFront(PacketList* list) {
  list->front() = Packet();
  spare_nodes_.splice(spare_nodes_.end(), *list, list->begin());
}

// The error exits use this so that no packet is left behind for the caller to play.
void NetEqImpl::ReleaseAll(PacketList* list) {
  while (!list->empty())
    ReleaseFront(list);
}

// Works in stages: drop packets that are too old, ask the decision logic, return early if buffered
// samples are enough, resynchronise after a codec change, then extract what the operation needs.
// Most exits before the last stage leave packet_list empty, which is normal and not an error.
int NetEqImpl::ChooseNextOperation(PlayoutOperation* operation,
                                   PacketList* packet_list,
                                   DtmfEvent* dtmf_event,
                                   bool* play_dtmf) {
  *play_dtmf = false;
  *operation = PlayoutOperation::kUndefined;
  uint32_t end = sync_buffer_->end_timestamp();
  int discards = 0;
  // Five seconds in samples per channel: 240000 at 48 kHz.
  const uint32_t horizon = static_cast<uint32_t>(5 * fs_hz_);
  // After a codec change the end timestamp still counts on the old timeline, so comparing packet
  // ages with it would drop good packets.
  if (!new_codec_)
    discards = packet_buffer_->DiscardOlderThan(end, horizon);
  const Packet* packet = packet_buffer_->PeekFront();
  uint32_t noise = 0;
  if (generated_noise_stopwatch_) {
    const uint64_t ticks = generated_noise_stopwatch_->ElapsedTicks();
    // Counts one tick less than noise_now below. With 3 ticks, 80-sample blocks and no skip, this
    // is 160 and noise_now is 240. The check for zero keeps the unsigned subtraction from
    // wrapping.
    noise = static_cast<uint32_t>((ticks > 0 ? ticks - 1 : 0) *
                                      output_size_samples_ +
                                  decision_logic_->noise_skip_samples());
  }
  if ((decision_logic_->cng_state() == DecisionLogic::kCngRfc3389On ||
       last_mode_ == kModeComfortNoise) &&
      packet) {
    // Comfort noise already covered by what was generated is dropped.
    while (packet && decoder_database_->IsComfortNoise(packet->payload_type) &&
           (!IsNewerTimestamp(packet->timestamp, end) ||
            IsNewerTimestamp(end + noise, packet->timestamp))) {
      // The old pointer is dead after this, hence the new peek at the end of the loop. With end at
      // 1000 and noise at 160, comfort noise stamped 1000 or 1100 is dropped and 1160 is kept.
      packet_buffer_->DiscardFront();
      if (new_codec_)
        ++discards;
      else
        discards += packet_buffer_->DiscardOlderThan(end, horizon);
      packet = packet_buffer_->PeekFront();
    }
  }
  stats_.AddDiscardedPackets(static_cast<size_t>(discards));

  const size_t future = sync_buffer_->FutureLength();
  const size_t overlap = expand_->OverlapLength();
  // Signed, because the overlap can exceed the future samples. The overlap is held back for
  // cross-fading with concealment, so it doesn't count as playable.
  const int samples_left = static_cast<int>(future) - static_cast<int>(overlap);
  if (last_mode_ == kModeAccelerateSuccess ||
      last_mode_ == kModeAccelerateLowEnergy ||
      last_mode_ == kModePreemptiveExpandSuccess ||
      last_mode_ == kModePreemptiveExpandLowEnergy) {
    // Settles the count stored when the stretch was chosen. If 240 samples were there, 80 were
    // played and 120 remain, subtracting 200 leaves 40, the number the stretch removed.
    decision_logic_->add_stretched_samples(
        -(samples_left + static_cast<int>(output_size_samples_)));
  }
  // Looked up at the playout position, which generated noise has carried past the end timestamp.
  if (dtmf_buffer_->GetEvent(end + noise, dtmf_event))
    *play_dtmf = true;

  size_t noise_now = 0;
  if (generated_noise_stopwatch_) {
    noise_now =
        generated_noise_stopwatch_->ElapsedTicks() * output_size_samples_ +
        decision_logic_->noise_skip_samples();
  }
  *operation = decision_logic_->ChooseOperation(
      *sync_buffer_, *expand_, decoder_frame_length_, packet, last_mode_,
      *play_dtmf, noise_now, &reset_decoder_);

  if (*operation == PlayoutOperation::kAccelerate &&
      delay_manager_->AllowFastAccelerate()) {
    // Undecoded packets and decoded samples count together: 24000 plus 5280 samples at 48 kHz are
    // 610 ms and choose the fast variant, while exactly 600 ms does not.
    const size_t buffered_ms =
        (packet_buffer_->SampleCount(decoder_frame_length_) + future) * 1000 /
        static_cast<size_t>(fs_hz_);
    if (buffered_ms > 600) {
      RTC_LOG(LS_VERBOSE) << "rqse_status current_buffer_size_ms ="
                          << buffered_ms;
      *operation = PlayoutOperation::kFastAccelerate;
    }
  }
  if (*operation != PlayoutOperation::kNormal) {
    RTC_LOG(LS_VERBOSE) << "rqse NetEQPackets get pkt.obj="
                        << static_cast<const void*>(packet) << ", pkt.seq"
                        << (packet ? packet->sequence_number : 0)
                        << ", pkt.discards=" << discards
                        << ", buffer.remain=" << packet_buffer_->PacketCount()
                        << ", operate=" << static_cast<int>(*operation);
  }
  const PlayoutOperation op = *operation;
  // A full block is already decoded, so it is played without touching the packet buffer. Merge and
  // the stretches are exempt because they have work to do on the samples. A pending codec change
  // stays pending through this exit, so the old audio plays out first.
  if (samples_left >= static_cast<int>(output_size_samples_) &&
      op != PlayoutOperation::kMerge && op != PlayoutOperation::kAccelerate &&
      op != PlayoutOperation::kFastAccelerate &&
      op != PlayoutOperation::kPreemptiveExpand) {
    *operation = PlayoutOperation::kNormal;
    return kNoError;
  }
  decision_logic_->CountExpand(*operation);
  stats_.NoteConsecutiveExpands(
      static_cast<uint16_t>(decision_logic_->expand_run()));

  if (new_codec_ || *operation == PlayoutOperation::kUndefined) {
    // The new timeline needs something to start from; with neither a packet nor an event there is
    // no timestamp to move to.
    if (!packet && !*play_dtmf) {
      RTC_LOG(LS_ERROR) << "Packet missing where it shouldn't.";
      return -1;
    }
    if (packet) {
      timestamp_ = packet->timestamp;
      // A comfort noise packet at the front upgrades the no-packet variant. Operations other than
      // comfort noise become normal, so nothing is merged or stretched across the codec change.
      if (*operation == PlayoutOperation::kComfortNoiseNoPacket &&
          decoder_database_->IsComfortNoise(packet->payload_type)) {
        *operation = PlayoutOperation::kComfortNoise;
      } else if (*operation != PlayoutOperation::kComfortNoise) {
        *operation = PlayoutOperation::kNormal;
      }
    } else {
      timestamp_ = dtmf_event->timestamp;
    }
    // Unsigned subtraction lands on the target even across a wrap: from 0xFFFFFFF0 to 100 it
    // advances by 116. The local copy has to follow, as the gap further down is measured from it.
    sync_buffer_->AdvanceEndTimestamp(timestamp_ - end);
    end = timestamp_;
    new_codec_ = false;
    decision_logic_->PartialReset();
    buffer_level_filter_->Reset();
    delay_manager_->Reset();
    // Comes after Reset so that the configured playout mode holds whatever Reset leaves behind.
    delay_manager_->SetStreamingMode(playout_mode_ == kPlayoutStreaming);
    stats_.Reset();
    stats_.ResetMcu();
  }

  const size_t r10 = static_cast<size_t>(80 * fs_mult_);
  const size_t r20 = 2 * r10;
  const size_t r30 = static_cast<size_t>(240 * fs_mult_);
  size_t required = output_size_samples_;
  switch (*operation) {
    case PlayoutOperation::kExpand:
      // No packet is taken, so the timeline stays at the end of what was decoded.
      timestamp_ = end;
      return kNoError;
    case PlayoutOperation::kComfortNoiseNoPacket:
    case PlayoutOperation::kCodecInternalCng:
      return kNoError;
    case PlayoutOperation::kDtmf:
      timestamp_ = end;
      if (generated_noise_stopwatch_) {
        const uint32_t n = static_cast<uint32_t>(
            generated_noise_stopwatch_->ElapsedTicks() * output_size_samples_ +
            decision_logic_->noise_skip_samples());
        // Noise played before a tone fills real time, so the timeline skips over it once. When the
        // last block was already a tone the skip has been made, and repeating it would push the
        // timeline too far.
        if (n > 0 && last_mode_ != kModeDtmf) {
          sync_buffer_->AdvanceEndTimestamp(n);
          timestamp_ += n;
        }
      }
      return kNoError;
    case PlayoutOperation::kAccelerate:
    case PlayoutOperation::kFastAccelerate:
      // With 30 ms in hand the stretch can run on existing samples, so nothing is decoded.
      if (samples_left >= static_cast<int>(r30)) {
        decision_logic_->set_stretched_samples(samples_left);
        decision_logic_->set_stretch_pending(true);
        return kNoError;
      }
      // There is enough for this block, and decoding a long frame now would bring no gain;
      // acceleration waits for a later pull.
      if (samples_left >= static_cast<int>(r10) &&
          decoder_frame_length_ >= r30) {
        *operation = PlayoutOperation::kNormal;
        return kNoError;
      }
      if (samples_left < static_cast<int>(r20) && decoder_frame_length_ < r30) {
        // Short frames: build up two blocks now and play normally, so that a later pull has the
        // material to accelerate.
        required = 2 * output_size_samples_;
        *operation = PlayoutOperation::kNormal;
      }
      break;
    case PlayoutOperation::kPreemptiveExpand:
      if (samples_left >= static_cast<int>(r30) ||
          (samples_left >= static_cast<int>(r10) &&
           decoder_frame_length_ >= r30)) {
        decision_logic_->set_stretched_samples(samples_left);
        decision_logic_->set_stretch_pending(true);
        return kNoError;
      }
      // Unlike acceleration, this keeps its operation and just asks for more samples.
      if (samples_left < static_cast<int>(r20) && decoder_frame_length_ < r30)
        required = 2 * output_size_samples_;
      break;
    case PlayoutOperation::kMerge:
      required = std::max(required, merge_->RequiredFutureSamples());
      break;
    default:
      break;
  }

  int extracted = 0;
  // Copied after the switch, so an acceleration already turned into normal play doesn't record a
  // stretch below.
  const PlayoutOperation o = *operation;
  const bool alternative =
      o == PlayoutOperation::kAlternativeConcealment ||
      o == PlayoutOperation::kAlternativeConcealmentIncreaseTimestamp ||
      o == PlayoutOperation::kAudioRepetition ||
      o == PlayoutOperation::kAudioRepetitionIncreaseTimestamp;
  packet = packet_buffer_->PeekFront();
  if (packet && !alternative) {
    // Samples missing between the end of the decoded audio and the next packet. At 8 kHz, end 8000
    // and packet 8160 give 160, or 20 ms. They count as lost only with comfort noise off, because
    // a sender's pause is not a loss; that check must therefore come before the state is switched
    // off.
    const uint32_t gap = packet->timestamp - end;
    sync_buffer_->AdvanceEndTimestamp(gap);
    if (decision_logic_->cng_state() == DecisionLogic::kCngOff)
      stats_.AddLostSamples(gap);
    if (o != PlayoutOperation::kComfortNoise)
      decision_logic_->set_cng_state(DecisionLogic::kCngOff);
    extracted = ExtractPackets(required, packet_list);
    if (extracted < 0)
      return kPacketBufferCorruption;
  }
  if (o == PlayoutOperation::kAccelerate ||
      o == PlayoutOperation::kFastAccelerate ||
      o == PlayoutOperation::kPreemptiveExpand) {
    decision_logic_->set_stretched_samples(samples_left + extracted);
    decision_logic_->set_stretch_pending(true);
    // Acceleration needs 30 ms. At 8 kHz, 160 samples left plus one 5 ms packet of 40 make 200,
    // short of 240, so the block is played normally.
    if (o != PlayoutOperation::kPreemptiveExpand &&
        samples_left + extracted < static_cast<int>(r30)) {
      *operation = PlayoutOperation::kNormal;
    }
  }
  // ExtractPackets left this at the last packet taken. DecodeForOperation needs the start of the
  // data, since it uses the value to restart the timeline for a new decoder.
  timestamp_ = sync_buffer_->end_timestamp();
  return kNoError;
}

// Takes a run of consecutive packets of one payload type until the required span is covered. A
// gap, another payload type or comfort noise ends the run early, so the result can be less than
// was asked for.
int NetEqImpl::ExtractPackets(size_t required_samples,
                              PacketList* packet_list) {
  const Packet* next = packet_buffer_->PeekFront();
  if (!next) {
    RTC_LOG(LS_ERROR) << "Packet buffer unexpectedly empty.";
    return -1;
  }
  const uint32_t first_timestamp = next->timestamp;
  const uint8_t first_payload_type = next->payload_type;
  uint16_t prev_seq = 0;
  size_t extracted = 0;
  bool first = true;
  bool more = true;
  while (more) {
    timestamp_ = next->timestamp;
    // Popping ends the life of what next pointed to, so its fields were read above.
    std::optional<Packet> packet = packet_buffer_->PopFront();
    if (!packet) {
      RTC_LOG(LS_ERROR) << "Should always be able to extract a packet here";
      return -1;
    }
    if (packet->waiting_time) {
      stats_.AddWaitingTime(
          static_cast<int>(packet->waiting_time->ElapsedMs()));
    }
    if (first) {
      if (nack_enabled_)
        nack_->OnPacketDecoded(packet->sequence_number, packet->timestamp);
      prev_seq = packet->sequence_number;
      first = false;
    }
    size_t duration = 0;
    if (packet->frame) {
      duration = packet->frame->Duration();
      // A level above zero marks a redundant copy, counted apart from primary audio.
      if (packet->priority.codec_level > 0)
        stats_.AddSecondaryDecodedSamples(static_cast<int>(duration));
    } else if (!decoder_database_->IsComfortNoise(packet->payload_type)) {
      RTC_LOG(LS_WARNING) << "Unknown payload type "
                          << static_cast<int>(packet->payload_type);
    }
    if (duration == 0)
      duration = decoder_frame_length_;
    // Measured from the first timestamp, not summed: packets at 1000 and 1160 of 160 samples each
    // give 160 + 160 = 320.
    extracted = (packet->timestamp - first_timestamp) + duration;
    const bool was_cng =
        decoder_database_->IsComfortNoise(packet->payload_type);

    if (spare_nodes_.empty()) {
      packet_list->push_back(std::move(*packet));
    } else {
      // ReleaseFront blanked this node, so the assignment has no old frame to free.
      spare_nodes_.front() = std::move(*packet);
      packet_list->splice(packet_list->end(), spare_nodes_,
                          spare_nodes_.begin());
    }

    next = packet_buffer_->PeekFront();
    more = false;
    if (next && next->payload_type == first_payload_type && !was_cng) {
      // The 16-bit difference survives the wrap: 65535 followed by 0 gives 1. A difference of 0
      // means two frames split from one packet, accepted when the second starts exactly one frame
      // after the first timestamp.
      const int16_t seq_diff =
          static_cast<int16_t>(next->sequence_number - prev_seq);
      if (seq_diff == 1 ||
          (seq_diff == 0 &&
           next->timestamp - first_timestamp == decoder_frame_length_)) {
        prev_seq = next->sequence_number;
        more = true;
      }
    }
    if (extracted >= required_samples)
      more = false;
  }
  // Anything older than the last packet taken can no longer be played in order.
  if (extracted > 0)
    packet_buffer_->DiscardAllOlderThan(timestamp_);
  return static_cast<int>(extracted);
}

int NetEqImpl::DecodeForOperation(PacketList* packet_list,
                                  PlayoutOperation* operation,
                                  int* decoded_length,
                                  int* speech_type) {
  *speech_type = AudioDecoder::kSpeech;
  // May be null. It serves the cases where no speech packet picks a decoder, such as the codec's
  // own noise.
  AudioDecoder* decoder = decoder_database_->GetActiveDecoder();
  if (!packet_list->empty() &&
      !decoder_database_->IsComfortNoise(packet_list->front().payload_type)) {
    // Copied because releasing the list destroys the packet it came from.
    const uint8_t pt = packet_list->front().payload_type;
    decoder = decoder_database_->GetDecoder(pt);
    if (!decoder) {
      RTC_LOG(LS_WARNING) << "Unknown payload type " << static_cast<int>(pt);
      ReleaseAll(packet_list);
      return kDecoderNotFound;
    }
    bool changed = false;
    decoder_database_->SetActiveDecoder(pt, &changed);
    if (changed) {
      const DecoderDatabase::DecoderInfo* info =
          decoder_database_->GetDecoderInfo(pt);
      if (!info) {
        RTC_LOG(LS_WARNING) << "Unknown payload type " << static_cast<int>(pt);
        ReleaseAll(packet_list);
        return kDecoderNotFound;
      }
      const int rate = PayloadTypeSampleRate(pt);
      // Rebuilding is skipped when the new decoder has the same rate and channel count, which
      // keeps the buffered audio.
      if (rate != fs_hz_ ||
          decoder->OutputChannels() != algorithm_buffer_->Channels()) {
        SetSampleRateAndChannels(rate, decoder->OutputChannels());
      }
      // Has to follow the possible rebuild, so that the end timestamp is set on the buffer that
      // stays in use.
      sync_buffer_->set_end_timestamp(timestamp_);
      playout_timestamp_ = timestamp_;
    }
  }
  if (reset_decoder_) {
    if (decoder)
      decoder->Reset();
    if (ComfortNoiseDecoder* cng = decoder_database_->GetActiveCngDecoder())
      cng->Reset();
    // Cleared even when no decoder was there to reset.
    reset_decoder_ = false;
  }
  *decoded_length = 0;
  if (*operation == PlayoutOperation::kMerge && decoder &&
      decoder->SupportsConcealment()) {
    // Called for its effect on the decoder: the samples are overwritten, as decoding starts at
    // offset 0 below. The size is in bytes, capped to fit int16_t.
    const int n =
        decoder->DecodeConcealment(1, decoded_buffer_.get(),
                                   static_cast<int16_t>(std::min<size_t>(
                                       decoded_buffer_length_ * 2, 32767)),
                                   ssrc_);
    (void)n;
  }
  int result = kNoError;
  if (*operation == PlayoutOperation::kCodecInternalCng)
    result = DecodeCodecComfortNoise(decoder, decoded_length, speech_type);
  else
    result = DecodePacketList(packet_list, decoded_length, speech_type);
  if (result != kNoError)
    return result;

  if (*decoded_length < 0) {
    *decoded_length = 0;
    // Moves on as if one frame had been decoded, so the next packet isn't counted as late or lost
    // while concealment fills the hole.
    sync_buffer_->AdvanceEndTimestamp(
        static_cast<uint32_t>(decoder_frame_length_));
    const int error = decoder ? decoder->LastError() : 0;
    if (error != 0) {
      RTC_LOG(LS_WARNING) << "Decoder returned error code: " << error;
      result = kDecoderErrorCode;
    } else {
      RTC_LOG(LS_WARNING) << "Decoder error (no error code)";
      result = kOtherDecoderError;
    }
    *operation = PlayoutOperation::kExpand;
  }
  // Comfort noise doesn't advance the end timestamp; its length is tracked apart. For speech the
  // interleaved count is divided first, so 960 stereo values advance it by 480.
  if (*speech_type != AudioDecoder::kComfortNoise) {
    sync_buffer_->AdvanceEndTimestamp(static_cast<uint32_t>(
        static_cast<size_t>(*decoded_length) / sync_buffer_->Channels()));
  }
  return result;
}

int NetEqImpl::DecodePacketList(PacketList* packet_list,
                                int* decoded_length,
                                int* speech_type) {
  const size_t channels = algorithm_buffer_->Channels();
  // Stops at a comfort noise packet and leaves it in the list for the comfort noise operation.
  while (!packet_list->empty() && !decoder_database_->IsComfortNoise(
                                      packet_list->front().payload_type)) {
    Packet& packet = packet_list->front();
    if (tracking_)
      tracking_->MarkDecoded(packet.sequence_number, rtc::TimeMillis());
    const size_t used = static_cast<size_t>(*decoded_length);
    std::optional<AudioDecoder::DecodeResult> result;
    // A full buffer skips the decoder and leaves the result empty, which is then handled as a
    // decode error.
    if (packet.frame && used < decoded_buffer_length_) {
      result = packet.frame->Decode(decoded_buffer_.get() + used,
                                    decoded_buffer_length_ - used);
    }
    last_decoded_timestamps_.push_back(packet.timestamp);
    // Copied because ReleaseFront blanks the packet that the reference points to.
    const uint16_t seq = packet.sequence_number;
    const uint32_t ts = packet.timestamp;
    ReleaseFront(packet_list);
    decoded_from_packet_ = true;
    if (!result) {
      RTC_LOG(LS_WARNING) << "Decode error";
      *decoded_length = -1;
      ReleaseAll(packet_list);
      return kNoError;
    }
    *speech_type = result->speech_type;
    last_decode_flag_ = result->bridge_flag;
    stats_.stutter().OnDecodedPacket(rtc::TimeMillis(), seq, ts, fs_hz_,
                                     result->speech_type);
    stats_.bridge_flag_count =
        static_cast<uint8_t>(stats_.bridge_flag_count + result->bridge_flag);
    const size_t n = result->num_decoded_samples;
    // An empty result keeps the previous frame length, which must stay usable as a fallback
    // duration.
    if (n > 0) {
      int16_t* out = decoded_buffer_.get() + used;
      // With the switch on, the first one-byte frame in a row fades out over its whole length and
      // later ones are set to zero, so the sound ends without a click.
      if (result->one_byte_payload && gray_switches.set_codec_dtx_zero) {
        const size_t per_channel = n / channels;
        if (last_frame_unflagged_)
          NetEqFadeOut(out, per_channel, channels, per_channel);
        else
          std::fill(out, out + std::min(n, decoded_buffer_length_ - used), 0);
        last_frame_unflagged_ = false;
      } else {
        last_frame_unflagged_ = true;
      }
      *decoded_length += static_cast<int>(n);
      decoder_frame_length_ = n / channels;
    }
    if (static_cast<size_t>(*decoded_length) > decoded_buffer_length_) {
      RTC_LOG(LS_WARNING) << "Decoded too much.";
      ReleaseAll(packet_list);
      return kDecodedTooMuch;
    }
  }
  return kNoError;
}

int NetEqImpl::DecodeCodecComfortNoise(AudioDecoder* decoder,
                                       int* decoded_length,
                                       int* speech_type) {
  // Reported like a failed decode, so the caller falls back to concealment.
  if (!decoder) {
    *decoded_length = -1;
    return kNoError;
  }
  const size_t channels = algorithm_buffer_->Channels();
  while (*decoded_length < static_cast<int>(output_size_samples_)) {
    const size_t used = static_cast<size_t>(*decoded_length);
    // Takes the free space in bytes, whereas the packet path passes a count of samples.
    const int n = decoder->DecodeNoPayload(
        fs_hz_, (decoded_buffer_length_ - used) * sizeof(int16_t), ssrc_,
        decoded_buffer_.get() + used, speech_type);
    // Zero counts as failure too, or the loop would never end.
    if (n <= 0) {
      RTC_LOG(LS_WARNING) << "Failed to decode CNG";
      *decoded_length = -1;
      break;
    }
    int16_t* out = decoded_buffer_.get() + used;
    // Limits the fade and the fill to the buffer even if the decoder reports more than the space
    // left.
    const size_t count =
        std::min(static_cast<size_t>(n), decoded_buffer_length_ - used);
    if (gray_switches.set_codec_internal_cng_zero) {
      if (decoded_from_packet_) {
        // One millisecond, or less for a shorter block. At 48 kHz in stereo that is 48 samples per
        // channel, so zeros start at value 96.
        const size_t k =
            std::min(count / channels, static_cast<size_t>(fs_hz_ / 1000));
        NetEqFadeOut(out, count / channels, channels, k);
        std::fill(out + channels * k, out + count, 0);
      } else {
        std::fill(out, out + count, 0);
      }
      // Further rounds of this loop and later noise blocks are plain zeros until a packet is
      // decoded again.
      decoded_from_packet_ = false;
    }
    *decoded_length += n;
    if (static_cast<size_t>(*decoded_length) > decoded_buffer_length_) {
      RTC_LOG(LS_WARNING) << "Decoded too much CNG.";
      return kDecodedTooMuch;
    }
  }
  return kNoError;
}

}  // namespace webrtc_qos
