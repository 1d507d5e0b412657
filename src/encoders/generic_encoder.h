// The two thin adapters through which the video encoder plugin drives an
// encoder: GenericEncoder forwards calls to an encoder it does not own, and
// GenericVideoEncoderCallback turns the encoder's Annex B output into NAL
// units behind 4-byte big-endian lengths before it reaches the plugin.
#ifndef ENCODERS_GENERIC_ENCODER_H_
#define ENCODERS_GENERIC_ENCODER_H_

#include <cstdint>
#include <memory>

#include "encoders/video_encoder.h"

namespace avbase {

class GenericEncoder {
 public:
  // Registers `callback` with `encoder`; neither is owned.
  GenericEncoder(VideoEncoder* encoder, VideoEncoderCallback* callback);
  ~GenericEncoder();
  GenericEncoder(const GenericEncoder&) = delete;
  GenericEncoder& operator=(const GenericEncoder&) = delete;

  int InitEncode(const VideoEncoderSettings& settings, int init_mode);
  // Frame types pass unchanged.
  int Encode(const std::shared_ptr<VideoFrame>& frame, int frame_type);
  int Release();
  int SetRates(int bitrate_bps, int frame_rate);
  int SetOption(const std::shared_ptr<VideoEncoderOptionBase>& option);
  int GetOption(const std::shared_ptr<VideoEncoderOptionBase>& option);

 private:
  VideoEncoder* const encoder_;
  VideoEncoderCallback* const callback_;
  int init_mode_ = 0;
};

class GenericVideoEncoderCallback : public VideoEncoderCallback {
 public:
  // Flag bit 0: rewrite Annex B payloads to length-prefixed units.
  static constexpr uint32_t kConvertToLengthPrefixed = 1;

  // `user_callback` (the plugin's) is not owned and may be null.
  GenericVideoEncoderCallback(VideoEncoderCallback* user_callback,
                              uint32_t flags);

  // -1 for an empty frame or without a user callback; else the user
  // callback's result. Keeps no state between frames, so it may run on the
  // encoder's output thread while the plugin's queue runs.
  int OnEncodedImage(const std::shared_ptr<EncodedVideoFrame>& frame) override;
  int OnEncoderEvent(
      const std::shared_ptr<VideoEncoderEventBase>& event) override;

 private:
  VideoEncoderCallback* const user_callback_;
  const uint32_t flags_;
};

// The payload rewrite of GenericVideoEncoderCallback (which also logs the
// payloads it leaves alone). A payload that does not start with 00 00 00 01
// is handed back unchanged. An eight-byte
// trailer (a little-endian offset of a start code, then four zero bytes) is
// dropped: the result is then a new, shorter frame and `frame` keeps its
// payload; otherwise `frame` is rewritten in place and returned. Every
// 4-byte start code becomes the big-endian length of the unit after it, so
// the total length does not change; 3-byte start codes stay. Null when a
// copy cannot be allocated.
std::shared_ptr<EncodedVideoFrame> ConvertAnnexBToLengthPrefixed(
    const std::shared_ptr<EncodedVideoFrame>& frame);

}  // namespace avbase

#endif  // ENCODERS_GENERIC_ENCODER_H_
