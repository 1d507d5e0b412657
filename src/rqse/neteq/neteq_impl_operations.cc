// The playout operations of a pull and the rebuild on a rate change.
#include <algorithm>
#include <utility>

#include "base/rtc_base/logging.h"
#include "rqse/neteq/audio_decoder.h"
#include "rqse/neteq/audio_multi_vector.h"
#include "rqse/neteq/background_noise.h"
#include "rqse/neteq/comfort_noise.h"
#include "rqse/neteq/comfort_noise_decoder.h"
#include "rqse/neteq/decoder_database.h"
#include "rqse/neteq/dtmf_tone_generator.h"
#include "rqse/neteq/expand.h"
#include "rqse/neteq/merge.h"
#include "rqse/neteq/nack_tracker.h"
#include "rqse/neteq/neteq_impl.h"
#include "rqse/neteq/normal.h"
#include "rqse/neteq/post_decode_vad.h"
#include "rqse/neteq/sync_buffer.h"
#include "rqse/neteq/time_stretch.h"

namespace webrtc_qos {

// The previous last_mode_ goes into Process before it is updated here, so the order of the first
// two statements matters. A pull that decoded nothing leaves last_mode_ as it was, unless the
// decoder reported comfort noise.
void NetEqImpl::RunNormal(const int16_t* decoded,
                          size_t length,
                          int speech_type,
                          bool play_dtmf) {
  normal_->Process(decoded, length, last_mode_, mute_factor_array_.get(),
                   algorithm_buffer_.get());
  if (length != 0)
    last_mode_ = kModeNormal;
  if (speech_type == AudioDecoder::kComfortNoise ||
      (length == 0 && last_mode_ == kModeCodecInternalCng)) {
    last_mode_ = kModeCodecInternalCng;
  }
  if (!play_dtmf)
    dtmf_tone_generator_->Reset();
}

// Joins newly decoded audio to the concealment played before it. length counts the interleaved
// values of all channels, while Process returns samples per channel, so the two are compared only
// after dividing by channels.
void NetEqImpl::RunMerge(int16_t* decoded,
                         size_t length,
                         int speech_type,
                         bool play_dtmf) {
  const size_t channels = algorithm_buffer_->Channels();
  const size_t n = merge_->Process(decoded, length, mute_factor_array_.get(),
                                   algorithm_buffer_.get());
  // Both sides are cast before subtracting because the correction can be negative and size_t would
  // wrap. With 320 decoded mono samples, an output of 400 gives 80 and one of 300 gives -20.
  const int correction =
      static_cast<int>(n) - static_cast<int>(length / channels);
  // A mute factor of 0 means the expansion had faded out completely and was counted as noise, as
  // in RunExpand. It is read ahead of the Reset below.
  if (expand_->MuteFactor(0) != 0)
    stats_.CorrectExpandedSpeech(correction);
  else
    stats_.CorrectExpandedNoise(correction);
  last_mode_ = speech_type == AudioDecoder::kComfortNoise
                   ? kModeCodecInternalCng
                   : kModeMerge;
  expand_->Reset();
  if (!play_dtmf)
    dtmf_tone_generator_->Reset();
}

// Makes concealment in as many passes as one output block needs and appends it to the sync buffer
// itself, leaving algorithm_buffer_ empty after each completed pass. If enough future audio is
// already there, no pass runs and last_mode_ stays unchanged.
int NetEqImpl::RunExpand(bool play_dtmf) {
  // The overlap is kept back and does not count as playable. With a block of 160 and an overlap of
  // 10, for example, passes go on until the future holds at least 170 samples.
  while (sync_buffer_->FutureLength() - expand_->OverlapLength() <
         output_size_samples_) {
    algorithm_buffer_->Clear();
    const int r = expand_->Process(algorithm_buffer_.get());
    const size_t n = algorithm_buffer_->Size();
    if (expand_->MuteFactor(0) != 0)
      stats_.AddExpandedSpeech(n);
    else
      stats_.AddExpandedNoise(n);
    last_mode_ = kModeExpand;
    // The samples and the mode are recorded even for a failed pass, but its audio is not appended.
    if (r < 0)
      return r;
    if (n == 0)
      return -1;  // nothing made: never spin here
    sync_buffer_->Append(*algorithm_buffer_);
    algorithm_buffer_->Clear();
  }
  if (!play_dtmf)
    dtmf_tone_generator_->Reset();
  // A stopwatch that is already running is kept, so it measures from the first expand and not from
  // the latest one.
  if (!generated_noise_stopwatch_)
    generated_noise_stopwatch_ = tick_timer_->GetNewStopwatch();
  return 0;
}

// Shortens audio by time stretching, which works on 30 ms of input. A shorter decode is filled up
// with a copy of the sync buffer's tail, and the processed version of that tail is written back
// afterwards. decoded must therefore have room for 240 * fs_mult_ samples per channel, even when
// length is smaller.
int NetEqImpl::RunAccelerate(int16_t* decoded,
                             size_t length,
                             int speech_type,
                             bool play_dtmf,
                             bool fast) {
  const size_t channels = algorithm_buffer_->Channels();
  const size_t required = static_cast<size_t>(240 * fs_mult_);
  const size_t per_channel = length / channels;
  size_t borrowed = 0;
  // At 16 kHz, 480 samples are required; a 10 ms decode of 160 borrows 320.
  if (per_channel < required) {
    borrowed = required - per_channel;
    // The new audio moves back first, to leave a gap in front for the older borrowed audio. Source
    // and destination can overlap with the destination later, so the copy has to run from the end.
    std::copy_backward(decoded, decoded + length,
                       decoded + length + borrowed * channels);
    sync_buffer_->ReadInterleavedTail(borrowed, decoded);
    length = required * channels;
  }
  size_t removed = 0;
  const TimeStretch::ReturnCodes code = accelerate_->Process(
      decoded, length, fast, algorithm_buffer_.get(), &removed);
  stats_.AddAcceleratedSamples(removed);
  switch (code) {
    case TimeStretch::kSuccess:
      last_mode_ = kModeAccelerateSuccess;
      break;
    case TimeStretch::kSuccessLowEnergy:
      last_mode_ = kModeAccelerateLowEnergy;
      break;
    case TimeStretch::kNoStretch:
      last_mode_ = kModeAccelerateFail;
      break;
    // An error leaves before the write-back, so the sync buffer keeps its original tail; the DTMF
    // and expand resets are skipped too.
    case TimeStretch::kError:
      last_mode_ = kModeAccelerateFail;
      return kAccelerateError;
  }
  // The borrowed samples are still in the sync buffer, so their processed version must overwrite
  // them and leave algorithm_buffer_, or they would be played twice. With 480 in, 320 borrowed and
  // 80 removed, 400 come out: 320 go back and 80 remain as new audio.
  if (borrowed > 0) {
    const size_t a = algorithm_buffer_->Size();
    if (a < borrowed) {
      // Less came out than was borrowed: the rest of the borrowed stretch
      // is gone, and zeros at the front keep the sync buffer's length.
      sync_buffer_->ReplaceAt(*algorithm_buffer_, a,
                              sync_buffer_->Size() - borrowed);
      sync_buffer_->PrependZeros(borrowed - a);
      algorithm_buffer_->DropFront(a);
    } else {
      sync_buffer_->ReplaceAt(*algorithm_buffer_, borrowed,
                              sync_buffer_->Size() - borrowed);
      algorithm_buffer_->DropFront(borrowed);
    }
  }
  // Codec comfort noise takes precedence over the stretch result stored by the switch.
  if (speech_type == AudioDecoder::kComfortNoise)
    last_mode_ = kModeCodecInternalCng;
  if (!play_dtmf)
    dtmf_tone_generator_->Reset();
  expand_->Reset();
  return 0;
}

// Lengthens audio with the same borrowing scheme as RunAccelerate, including the room needed in
// decoded. In addition, the stretcher is told how much of the borrowed audio has already been
// played.
int NetEqImpl::RunPreemptiveExpand(int16_t* decoded,
                                   size_t length,
                                   int speech_type,
                                   bool play_dtmf) {
  const size_t channels = algorithm_buffer_->Channels();
  const size_t required = static_cast<size_t>(240 * fs_mult_);
  const size_t per_channel = length / channels;
  size_t borrowed = 0;
  size_t old = 0;
  if (per_channel < required) {
    borrowed = required - per_channel;
    const size_t future = sync_buffer_->FutureLength();
    // Borrowing can reach back past the next sample to play. With 320 borrowed and 200 in the
    // future, the first 120 are already played and are passed as old. The comparison keeps the
    // unsigned subtraction from wrapping.
    old = borrowed > future ? borrowed - future : 0;
    std::copy_backward(decoded, decoded + length,
                       decoded + length + borrowed * channels);
    sync_buffer_->ReadInterleavedTail(borrowed, decoded);
    length = required * channels;
  }
  size_t added = 0;
  const TimeStretch::ReturnCodes code = preemptive_expand_->Process(
      decoded, length, old, algorithm_buffer_.get(), &added);
  stats_.AddPreemptiveSamples(added);
  switch (code) {
    case TimeStretch::kSuccess:
      last_mode_ = kModePreemptiveExpandSuccess;
      break;
    case TimeStretch::kSuccessLowEnergy:
      last_mode_ = kModePreemptiveExpandLowEnergy;
      break;
    case TimeStretch::kNoStretch:
      last_mode_ = kModePreemptiveExpandFail;
      break;
    case TimeStretch::kError:
      last_mode_ = kModePreemptiveExpandFail;
      return kPreemptiveExpandError;
  }
  if (borrowed > 0) {
    // This relies on the output holding at least the borrowed samples. With 480 in, 320 borrowed
    // and 80 added, 560 come out: 320 overwrite the tail and 240 remain.
    sync_buffer_->ReplaceAt(*algorithm_buffer_, borrowed,
                            sync_buffer_->Size() - borrowed);
    algorithm_buffer_->DropFront(borrowed);
  }
  if (speech_type == AudioDecoder::kComfortNoise)
    last_mode_ = kModeCodecInternalCng;
  if (!play_dtmf)
    dtmf_tone_generator_->Reset();
  expand_->Reset();
  return 0;
}

// Generates one block of noise, first updating the noise parameters if a SID packet was extracted.
// An empty list continues with the parameters already set. The list is emptied on both paths that
// find a packet in it.
int NetEqImpl::RunComfortNoise(PacketList* packet_list, bool play_dtmf) {
  if (!packet_list->empty()) {
    const Packet& packet = packet_list->front();
    if (!decoder_database_->IsComfortNoise(packet.payload_type)) {
      RTC_LOG(LS_ERROR) << "Trying to decode non-CNG payload as CNG.";
      ReleaseAll(packet_list);
      return kOtherError;
    }
    // The wrapper only answers 0 or 1 here; an unknown type shows again
    // when the noise is generated below.
    comfort_noise_->UpdateFromSid(packet.payload_type, packet.payload.data(),
                                  packet.payload.size());
    // packet refers into this list, so it must not be used after this call.
    ReleaseAll(packet_list);
  }
  const int r =
      comfort_noise_->Generate(output_size_samples_, algorithm_buffer_.get());
  expand_->Reset();
  // The mode changes even if generation failed; the error is translated into a return code only
  // after the state is updated.
  last_mode_ = kModeComfortNoise;
  if (!play_dtmf)
    dtmf_tone_generator_->Reset();
  if (r == ComfortNoise::kUnknownPayloadType)
    return kUnknownRtpPayloadType;
  if (r == ComfortNoise::kInternalError ||
      r == ComfortNoise::kMultiChannelNotSupported) {
    RTC_LOG(LS_WARNING) << "Comfort noise generator returned error code: " << r;
    return kComfortNoiseErrorCode;
  }
  return kNoError;
}

// Fills a whole block with tone instead of decoded audio. *play_dtmf is cleared only on success;
// on failure, the block is zeros and the timestamp, last_mode_ and the flag stay as they were.
int NetEqImpl::RunDtmf(const DtmfEvent& event, bool* play_dtmf) {
  int code = 0;
  // A generator already initialized continues its tone; another Init would start it over.
  if (!dtmf_tone_generator_->initialized())
    code = dtmf_tone_generator_->Init(fs_hz_, event.event_no, event.volume);
  if (code == 0)
    code = dtmf_tone_generator_->Generate(output_size_samples_,
                                          algorithm_buffer_.get());
  if (code < 0) {
    algorithm_buffer_->FillZeros(output_size_samples_);
    return code;
  }
  // The tone takes the place of a block of audio, so the end timestamp has to advance by the same
  // length.
  sync_buffer_->AdvanceEndTimestamp(
      static_cast<uint32_t>(output_size_samples_));
  expand_->Reset();
  last_mode_ = kModeDtmf;
  *play_dtmf = false;
  return 0;
}

// Fills the block from the decoder's own concealment, or with counted zeros if there is no active
// decoder or it supports none. last_mode_ is left alone.
void NetEqImpl::RunAlternativeConcealment(bool advance_timestamp) {
  AudioDecoder* decoder = decoder_database_->GetActiveDecoder();
  size_t n = 0;
  if (decoder && decoder->SupportsConcealment()) {
    // The size is in bytes and passes through int16_t, which ends at 32767; the cap keeps the cast
    // in range for a large buffer.
    const int r = decoder->DecodeConcealment(
        1, decoded_buffer_.get(),
        static_cast<int16_t>(
            std::min<size_t>(decoded_buffer_length_ * sizeof(int16_t), 11520)),
        ssrc_);
    // The result counts values over all channels: 960 in stereo become 480 per channel, the unit
    // the timestamp needs. A result of 0 or less appends nothing and leaves n at 0.
    if (r > 0) {
      n = std::min(static_cast<size_t>(r), decoded_buffer_length_);
      algorithm_buffer_->AppendInterleaved(decoded_buffer_.get(), n);
      n /= algorithm_buffer_->Channels();
    }
  } else {
    n = output_size_samples_;
    algorithm_buffer_->FillZeros(n);
    stats_.AddZeroSamples(n);
  }
  if (advance_timestamp)
    sync_buffer_->AdvanceEndTimestamp(static_cast<uint32_t>(n));
  expand_->Reset();
}

// Writes tone straight into the interleaved output block, from the point where earlier tone ends,
// and leaves the samples before that point untouched.
int NetEqImpl::OverdubDtmf(const DtmfEvent& event,
                           size_t channels,
                           int16_t* output) {
  size_t start = 0;
  size_t n = output_size_samples_;
  if (sync_buffer_->dtmf_index() > sync_buffer_->next_index()) {
    // If the DTMF index is 50 samples past the next index in a block of 160, the tone starts at 50
    // and fills 110. An index beyond the block is capped, giving n = 0 and no write past the
    // output.
    start = std::min(sync_buffer_->dtmf_index() - sync_buffer_->next_index(),
                     output_size_samples_);
    n = output_size_samples_ - start;
  }
  AudioMultiVector tone(channels);
  int code = 0;
  if (!dtmf_tone_generator_->initialized())
    code = dtmf_tone_generator_->Init(fs_hz_, event.event_no, event.volume);
  if (code == 0)
    code = dtmf_tone_generator_->Generate(n, &tone);
  tone.ReadInterleaved(n, output + start * channels);
  return code < 0 ? code : 0;
}

// Rebuilds everything that depends on the rate or channel count, in dependency order. Buffered
// audio in the old sync buffer is not carried over.
void NetEqImpl::SetSampleRateAndChannels(int fs_hz, size_t channels) {
  RTC_LOG(LS_VERBOSE) << "SetSampleRateAndChannels " << fs_hz << " "
                      << channels;
  fs_hz_ = fs_hz;
  // The rate must be a multiple of 8000 for these values to be exact. 48000 gives a multiplier of
  // 6, blocks of 480 samples (10 ms) and a decoder frame of 1440.
  fs_mult_ = fs_hz / 8000;
  output_size_samples_ = static_cast<size_t>(80 * fs_mult_);
  decoder_frame_length_ = 3 * output_size_samples_;
  last_mode_ = kModeNormal;

  auto mute_factors = std::make_unique<int16_t[]>(channels);
  // 16384 is 1.0 in Q14, so each channel starts unmuted.
  std::fill(mute_factors.get(), mute_factors.get() + channels, 16384);
  std::swap(mute_factor_array_, mute_factors);

  if (ComfortNoiseDecoder* cng = decoder_database_->GetActiveCngDecoder())
    cng->Reset();
  post_decode_vad_->Init();

  // Every replacement is installed before what it replaces goes: the old
  // objects hold pointers to each other until the end of this function.
  auto algorithm_buffer = std::make_unique<AudioMultiVector>(channels);
  std::swap(algorithm_buffer_, algorithm_buffer);
  auto sync_buffer = std::make_unique<SyncBuffer>(
      channels, static_cast<size_t>(8640 * fs_mult_));
  std::swap(sync_buffer_, sync_buffer);
  auto background_noise = std::make_unique<BackgroundNoise>(channels);
  background_noise->set_mode(
      static_cast<BackgroundNoise::Mode>(background_noise_mode_));
  std::swap(background_noise_, background_noise);
  random_vector_.Reset();

  // UpdatePlcComponents assigns to both members, which would destroy the old objects at once while
  // normal_ still points to the old expand. Moving them out keeps them alive until the resets
  // below.
  auto old_expand = std::move(expand_);
  auto old_merge = std::move(merge_);
  UpdatePlcComponents(fs_hz, channels);
  // RunExpand subtracts the overlap from the future length, so the new buffer must start with that
  // much future. This needs the new expand_, which defines the overlap.
  sync_buffer_->SetNextIndex(sync_buffer_->next_index() -
                             expand_->OverlapLength());

  auto normal = std::make_unique<Normal>(fs_hz, decoder_database_.get(),
                                         *background_noise_, expand_.get());
  std::swap(normal_, normal);
  auto accelerate =
      accelerate_factory_->Create(fs_hz, channels, *background_noise_);
  std::swap(accelerate_, accelerate);
  auto preemptive = preemptive_expand_factory_->Create(
      fs_hz, channels, *background_noise_, expand_->OverlapLength());
  std::swap(preemptive_expand_, preemptive);
  auto comfort_noise = std::make_unique<ComfortNoise>(
      fs_hz, decoder_database_.get(), sync_buffer_.get());
  std::swap(comfort_noise_, comfort_noise);

  // The buffer only grows: going from one channel to two replaces it, and going back keeps the
  // larger one. Its old content is not copied.
  if (decoded_buffer_length_ < kMaxFrameSize * channels) {
    decoded_buffer_length_ = kMaxFrameSize * channels;
    std::unique_ptr<int16_t[]> decoded(new int16_t[decoded_buffer_length_]());
    std::swap(decoded_buffer_, decoded);
  }
  // The decision logic survives later rate changes because none of the objects it is given are
  // replaced here; it just needs the new rate and block size.
  if (!decision_logic_)
    CreateDecisionLogic();
  decision_logic_->SetSampleRate(fs_hz_, output_size_samples_);
  // The old objects (now in the locals) go here, users before used.
  comfort_noise.reset();
  preemptive.reset();
  accelerate.reset();
  normal.reset();
  old_merge.reset();
  old_expand.reset();
  background_noise.reset();
  sync_buffer.reset();
  algorithm_buffer.reset();
}

// Expand comes first because Merge takes a pointer to it. Both also point to the current sync
// buffer, so that and the background noise must be in place before this call.
void NetEqImpl::UpdatePlcComponents(int fs_hz, size_t channels) {
  expand_ = expand_factory_->Create(background_noise_.get(), sync_buffer_.get(),
                                    &random_vector_, &stats_, fs_hz, channels);
  merge_ = std::make_unique<Merge>(fs_hz, channels, expand_.get(),
                                   sync_buffer_.get());
}

// Reads fs_hz_ and output_size_samples_, so both must be set beforehand.
void NetEqImpl::CreateDecisionLogic() {
  decision_logic_ = DecisionLogic::Create(
      fs_hz_, output_size_samples_, playout_mode_, decoder_database_.get(),
      *packet_buffer_, delay_manager_.get(), buffer_level_filter_.get(),
      tick_timer_.get());
}

}  // namespace webrtc_qos
