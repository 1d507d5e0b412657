// libFuzzer target for SID payloads from the network: the input is a run of
// records (1-byte length, that many SID bytes, 2-byte sample count, 1-byte
// new-period flag). Every SID is taken or, when empty, refused with an error
// line; Generate succeeds exactly up to its limit. The generated noise is
// then fed to the background-noise model, which must stay consistent.
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "base/rtc_base/logging.h"
#include "rqse/neteq/audio_multi_vector.h"
#include "rqse/neteq/background_noise.h"
#include "rqse/neteq/comfort_noise_decoder.h"
#include "rqse/neteq/post_decode_vad.h"

namespace {

class CountingSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string&) override { ++lines; }
  int lines = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using webrtc_qos::ComfortNoiseDecoder;
  static CountingSink* sink = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    auto* s = new CountingSink();
    rtc::LogMessage::AddLogToStream(s, rtc::LS_ERROR);
    return s;
  }();
  const int lines_before = sink->lines;
  ComfortNoiseDecoder cng;
  webrtc_qos::BackgroundNoise bgn(1);
  webrtc_qos::PostDecodeVad vad;
  webrtc_qos::AudioMultiVector history(1);
  int empty_sids = 0;
  size_t pos = 0;
  while (pos < size) {
    const size_t length = data[pos++];
    const size_t take = length < size - pos ? length : size - pos;
    if (take == 0)
      ++empty_sids;
    cng.UpdateFromSid(data + pos, take);
    pos += take;
    if (cng.order() > ComfortNoiseDecoder::kMaxOrder)
      abort();
    if (size - pos < 3)
      break;
    const size_t samples = size_t{data[pos]} << 8 | data[pos + 1];
    const bool new_period = data[pos + 2] & 1;
    pos += 3;
    int16_t out[ComfortNoiseDecoder::kMaxGenerate];
    const bool ok = cng.Generate(out, samples, new_period);
    if (ok != (samples <= ComfortNoiseDecoder::kMaxGenerate))
      abort();
    if (ok) {
      history.AppendInterleaved(out, samples);
      bgn.Update(history, vad);
      if (bgn.Initialized() && bgn.Energy(0) < 1)
        abort();
    }
  }
  if (sink->lines - lines_before < empty_sids)
    abort();
  return 0;
}
