// An encoder object driven through ISVCEncoder, its log lines collected
// (prefix stripped: "Warning:text"), with a camera parameter record to start
// from.
#ifndef CODEC_H264_ENCODER_TESTING_ENCODER_RIG_H_
#define CODEC_H264_ENCODER_TESTING_ENCODER_RIG_H_

#include <string>
#include <vector>

#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/wels_encoder_ext.h"

namespace h264_testing {

// Collects what an encoder logs so that a caller can compare it with expected text. The
// constructor registers a static callback on the encoder with the rig's own pointer as context,
// and each message the encoder sends there is trimmed and appended to one shared list. The query
// methods scan that list, which grows until it is cleared. Because the encoder is given a raw
// pointer, the rig must stay at the same address.
class EncoderRig {
 public:
  EncoderRig() {
    int level = WelsEnc::WELS_LOG_DETAIL;
    WelsEnc::WelsTraceCallback sink = &EncoderRig::Sink;
    void* self = this;
    encoder_.SetOption(WelsEnc::ENCODER_OPTION_TRACE_LEVEL, &level);
    // The context first: setting the sink logs through it.
    encoder_.SetOption(WelsEnc::ENCODER_OPTION_TRACE_CALLBACK_CONTEXT, &self);
    encoder_.SetOption(WelsEnc::ENCODER_OPTION_TRACE_CALLBACK, &sink);
    // Drops anything logged by the option calls above, so counts start from zero.
    lines_.clear();
  }

  // One camera layer, rate control off, 30 fps.
  static WelsEnc::SEncParamExt Camera(int w, int h) {
    WelsEnc::SEncParamExt p;
    WelsEnc::FillDefaultParams(&p);
    p.iPicWidth = w;
    p.iPicHeight = h;
    p.iTargetBitrate = 500000;
    p.iRCMode = WelsEnc::RC_OFF_MODE;
    p.fMaxFrameRate = 30;
    // Layer 0 holds its own size, frame rate and bitrate; a caller changing an outer value must
    // change its twin here to keep them equal.
    p.sSpatialLayers[0].iVideoWidth = w;
    p.sSpatialLayers[0].iVideoHeight = h;
    p.sSpatialLayers[0].fFrameRate = 30;
    p.sSpatialLayers[0].iSpatialBitrate = 500000;
    return p;
  }

  WelsEnc::CWelsH264SVCEncoder& encoder() { return encoder_; }
  WelsEnc::EncoderContext* ctx() { return encoder_.Context(); }
  // This is the live list, so later logging can invalidate iterators into it.
  const std::vector<std::string>& lines() const { return lines_; }
  int Count(const std::string& line) const {
    int n = 0;
    for (const std::string& l : lines_)
      n += l == line;
    return n;
  }
  bool Has(const std::string& line) const { return Count(line) > 0; }
  // A line shorter than the prefix doesn't match; an empty prefix matches every line.
  int CountPrefix(const std::string& prefix) const {
    int n = 0;
    for (const std::string& l : lines_)
      n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  std::string All() const {
    std::string all;
    for (const std::string& l : lines_)
      all += l + "\n";
    return all;
  }
  void Clear() { lines_.clear(); }

 private:
  static void Sink(void* context, int, const char* message) {
    auto* self = static_cast<EncoderRig*>(context);
    std::string line(message);
    // Only the first separator counts: "x, Warning:a, b" becomes "Warning:a, b". Without one the
    // message is kept whole, since npos + 2 would wrap to 1 and cut its first character.
    const size_t at = line.find(", ");
    self->lines_.push_back(at == std::string::npos ? line
                                                   : line.substr(at + 2));
  }

  // Before the encoder: its destructor still logs.
  std::vector<std::string> lines_;
  WelsEnc::CWelsH264SVCEncoder encoder_;
};

}  // namespace h264_testing

#endif  // CODEC_H264_ENCODER_TESTING_ENCODER_RIG_H_
