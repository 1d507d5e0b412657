/*
 * Turns SID payloads into blocks of noise through whichever decoder the source has active.
 * UpdateFromSid selects that decoder and hands it the parameters; Generate then draws from it and,
 * while first_call_ is set, blends the first few samples into the tail of the sync buffer. The
 * error returns in Generate leave first_call_ as it was, so the next attempt still opens the
 * period.
 */
#include "rqse/neteq/comfort_noise.h"

#include <algorithm>
#include <vector>

#include "base/rtc_base/logging.h"
#include "rqse/neteq/audio_multi_vector.h"
#include "rqse/neteq/comfort_noise_decoder.h"
#include "rqse/neteq/dsp_routines.h"
#include "rqse/neteq/sync_buffer.h"

namespace webrtc_qos {

// The overlap lasts 0.625 ms: 5 samples at 8 kHz, 30 at 48 kHz.
ComfortNoise::ComfortNoise(int fs_hz,
                           ComfortNoiseDecoderSource* decoders,
                           SyncBuffer* sync_buffer)
    : fs_hz_(fs_hz),
      overlap_length_(static_cast<size_t>(fs_hz / 1600)),
      decoders_(decoders),
      sync_buffer_(sync_buffer) {}

int ComfortNoise::UpdateFromSid(uint8_t payload_type,
                                const uint8_t* payload,
                                size_t length) {
  if (decoders_->SetActiveCngDecoder(payload_type) != 0)
    return kUnknownPayloadType;
  ComfortNoiseDecoder* cng = decoders_->GetActiveCngDecoder();
  if (!cng)
    return kUnknownPayloadType;
  cng->UpdateFromSid(payload, length);
  return kOK;
}

int ComfortNoise::Generate(size_t requested_length, AudioMultiVector* output) {
  if (output->Channels() != 1) {
    RTC_LOG(LS_ERROR) << "<RQSE> No multi-channel support";
    return kMultiChannelNotSupported;
  }
  size_t number_of_samples = requested_length;
  const bool new_period = first_call_;
  // The fade uses up the extra samples, so the request must grow by them: at 8 kHz, 80 samples
  // become 85.
  if (new_period)
    number_of_samples += overlap_length_;
  output->EnsureSize(number_of_samples);
  ComfortNoiseDecoder* cng = decoders_->GetActiveCngDecoder();
  if (!cng) {
    RTC_LOG(LS_ERROR) << "<RQSE> Unknwown payload type";
    return kUnknownPayloadType;
  }
  std::vector<int16_t> temp(number_of_samples);
  if (!cng->Generate(temp.data(), number_of_samples, new_period)) {
    output->FillZeros(requested_length);
    RTC_LOG(LS_ERROR) << "<RQSE> ComfortNoiseDecoder::Genererate failed to "
                         "generate comfort noise";
    return kInternalError;
  }
  (*output)[0].OverwriteWithSamples(temp.data(), number_of_samples, 0);

  if (first_call_) {
    // Fade the noise in over the end of what was played.
    const DspRoutines::RateWindows w = DspRoutines::WindowsForRate(fs_hz_);
    int32_t mute = w.mute_start, unmute = w.unmute_start;
    // A sync buffer shorter than the overlap limits the blend, which keeps start from wrapping
    // below zero.
    const size_t overlap = std::min(overlap_length_, sync_buffer_->Size());
    const size_t start = sync_buffer_->Size() - overlap;
    for (size_t i = 0; i < overlap; ++i) {
      int16_t& old = (*sync_buffer_)[0][start + i];
      // The weights are Q15 and 16384 rounds the sum: with both weights at 16384, 1000 and 200
      // give 600.
      old = static_cast<int16_t>(
          (mute * old + unmute * (*output)[0][i] + 16384) >> 15);
      mute += w.mute_step;
      unmute += w.unmute_step;
    }
    output->DropFront(overlap_length_);
  }
  first_call_ = false;
  return kOK;
}

}  // namespace webrtc_qos
