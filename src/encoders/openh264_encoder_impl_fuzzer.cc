// The software encoder under random options and receiver feedback: the
// wrapper's option records (0, 1, 2 and 100 with random bytes, the tuning
// record at every length), then small frames carrying random feedback
// words, counts and standard-stream requests, with random frame types and
// sizes. Never a crash or a sanitizer report.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/video_frame.h"
#include "encoders/openh264_encoder_impl.h"

namespace {

// Turns one fuzz input into a short encoder session: each choice is read in turn from a shrinking
// byte cursor, which sets up the encoder, starts it, and then drives up to six rate, option or
// frame steps. Encoder return codes after the start are ignored, so a run fails only through a
// crash, a sanitizer report or the sink's abort on an encoded frame without bytes.
class OhFuzzSink : public avbase::VideoEncoderCallback {
 public:
  int OnEncodedImage(
      const std::shared_ptr<avbase::EncodedVideoFrame>& frame) override {
    if (frame->size <= 0)
      std::abort();
    return 0;
  }
  int OnEncoderEvent(
      const std::shared_ptr<avbase::VideoEncoderEventBase>&) override {
    return 0;
  }
};

struct OhFuzzBytes {
  const uint8_t* p;
  size_t n;
  // Yields 0 once the input is spent, so a step begun near the end still completes, with zeros for
  // its remaining choices.
  uint8_t U8() {
    if (!n)
      return 0;
    --n;
    return *p++;
  }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v = v << 8 | U8();
    return v;
  }
  uint64_t U64() { return uint64_t{U32()} << 32 | U32(); }
};

std::shared_ptr<avbase::VideoFrame> OhFuzzFrame(int w, int h, uint8_t seed) {
  // Chroma sides round up so odd sizes keep their last column and row: 17x17 gives 9x9 planes and
  // 289 + 2 * 81 = 451 bytes.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  const int size = w * h + 2 * cw * ch;
  auto* data = static_cast<uint8_t*>(malloc(size));
  for (int i = 0; i < size; ++i)
    data[i] = static_cast<uint8_t>(seed + i * 7);
  const int32_t strides[4] = {w, cw, cw, 0};
  return avbase::VideoFrame::VideoFrameWithInfo(
      data, data, data + w * h, data + w * h + cw * ch, size, strides, w, h, 0,
      0, 0, "", avbase::VideoFrame::kI420, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OhFuzzBytes in{data, size};
  // Declared before the encoder, so it is destroyed after it and the registered pointer stays
  // valid throughout.
  OhFuzzSink sink;
  avbase::VideoEncoderFormat format;
  if (in.U8() & 1)
    format.params[avbase::kParamStreamLabel] = "halden_video_screen_share";
  avbase::OpenH264EncoderImpl enc(format);
  enc.RegisterEncodeCompleteCallback(&sink);
  // Options before and after the start.
  for (int k = in.U8() % 4; k > 0; --k) {
    const uint8_t which = in.U8() % 4;
    if (which == 3) {
      auto t = std::make_shared<avbase::SoftwareTuningOption>();
      t->record.resize(in.U8() % 64);
      for (auto& b : t->record)
        b = in.U8();
      enc.SetOption(t);
    } else {
      enc.SetOption(std::make_shared<avbase::VideoEncoderOptionBase>(
          which, static_cast<int64_t>(in.U64())));
    }
  }
  avbase::VideoEncoderSettings s;
  s.width = static_cast<uint16_t>(16 + in.U8() % 64);
  s.height = static_cast<uint16_t>(16 + in.U8() % 64);
  // Mostly camera rates, else any the field holds.
  s.frame_rate = in.U8() & 1 ? static_cast<uint16_t>(in.U8() % 61)
                             : static_cast<uint16_t>(in.U32());
  s.start_bitrate_kbps = 50 + in.U8();
  // A whole multiple of 1 to 3 keeps the maximum from falling below the start rate.
  s.max_bitrate_kbps = s.start_bitrate_kbps * (1 + in.U8() % 3);
  s.key_frame_interval_s = in.U8() % 4;
  s.content_type = in.U8() % 2;
  s.codec.profile = in.U8() % 7;
  s.codec.temporal_layers = static_cast<uint8_t>(1 + in.U8() % 3);
  s.codec.force_standard = in.U8() & 1;
  // A refused start, such as a frame rate of 0, ends the run here.
  if (enc.InitEncode(s, in.U8() % 3) != 0)
    return 0;
  for (int i = 0; i < 6 && in.n > 0; ++i) {
    // Values 2 to 7 all encode, so frames outnumber the other steps for evenly spread bytes.
    const uint8_t op = in.U8() % 8;
    if (op == 0) {
      enc.SetRates(static_cast<int>(in.U32() % 3000000),
                   in.U8() & 1 ? static_cast<int>(in.U8() % 61)
                               : static_cast<int>(in.U32()));
      continue;
    }
    if (op == 1) {
      // Type 3 arrives here as a plain option with a number, not as a tuning record.
      enc.SetOption(std::make_shared<avbase::VideoEncoderOptionBase>(
          in.U8() % 4, static_cast<int64_t>(in.U64())));
      continue;
    }
    const bool resize = in.U8() % 4 == 0;
    const int w = resize ? 16 + in.U8() % 64 : s.width;
    const int h = resize ? 16 + in.U8() % 64 : s.height;
    auto f = OhFuzzFrame(w, h, in.U8());
    // Rate and option steps also advance i, so they leave gaps of more than 66 ms between frames.
    f->timestamp_ms = i * 66;
    f->has_feedback = in.U8() & 1;
    // Can be as high as 255, whatever the number of words the frame holds, so the encoder has to
    // bound its own reading.
    f->feedback_count = in.U8();
    for (auto& word : f->feedback_words)
      word = in.U8() & 1 ? in.U64() : 0;
    f->standard_stream_request = in.U8() % 4;
    enc.Encode(f, in.U8() % 4);
  }
  return 0;
}
