// The encoder the video encoder plugin always uses, and its factory. The
// switching encoder holds a software encoder and, when asked to, a hardware
// one; it initialises both and sends each frame to the current one. At frame
// boundaries it moves between them when the requested implementation or the
// application's background state calls for it (only with the format
// parameter "enable_dynamic" = "true"), and to software, until the next
// Release, when the hardware fails with -13. Every move is reported as an
// ImpSwitch event and makes the crossing frame a key frame.
//
// While the hardware encoder works, the software one is only made: it is
// initialised, with the settings, rates and options given since, when it
// first has to encode (a switch or a fallback). An idle software encoder
// would cost its start-up and memory for nothing.
//
// Not locked: all calls come from the plugin's queue.
#ifndef ENCODERS_DYNAMIC_VIDEO_ENCODER_H_
#define ENCODERS_DYNAMIC_VIDEO_ENCODER_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "encoders/video_encoder.h"

namespace avbase {

class DynamicVideoEncoderFactory;

class DynamicVideoEncoder : public VideoEncoder {
 public:
  // `factory` makes the real encoders and must outlive this encoder.
  DynamicVideoEncoder(const VideoEncoderFormat& format,
                      DynamicVideoEncoderFactory* factory);
  ~DynamicVideoEncoder() override;
  DynamicVideoEncoder(const DynamicVideoEncoder&) = delete;
  DynamicVideoEncoder& operator=(const DynamicVideoEncoder&) = delete;

  int InitEncode(const VideoEncoderSettings& settings, int init_mode) override;
  int Release() override;
  int RegisterEncodeCompleteCallback(VideoEncoderCallback* callback) override;
  int Encode(const std::shared_ptr<VideoFrame>& frame, int frame_type) override;
  int Flush() override;
  std::vector<int> GetSupportedPixelFormats() override;
  int SetRates(int bitrate_bps, int frame_rate) override;
  int SetOption(const std::shared_ptr<VideoEncoderOptionBase>& option) override;
  int GetOption(const std::shared_ptr<VideoEncoderOptionBase>& option) override;

 private:
  // ", bind={stream=<label>}".
  std::string Bind() const;
  void SendSwitchEvent(int32_t direction, bool is_fallback, int32_t result);
  // Moves to software after a hardware failure and encodes `frame` there;
  // -1 when there is no software encoder.
  int FallBack(const std::shared_ptr<VideoFrame>& frame, int frame_type);
  // Initialises the waiting software encoder with what it was given; its
  // InitEncode result (0 when it is ready already).
  int PrepareSoftware();

  const int32_t type_;
  VideoEncoder* current_ = nullptr;
  std::unique_ptr<VideoEncoder> software_;
  std::unique_ptr<VideoEncoder> hardware_;
  DynamicVideoEncoderFactory* const factory_;
  VideoEncoderCallback* callback_ = nullptr;
  std::string stream_label_;
  bool dynamic_ = false;
  int32_t requested_;
  bool fallen_back_ = false;
  bool background_switch_to_software_ = false;
  // The software encoder's state while it waits.
  bool software_waiting_ = false;
  VideoEncoderSettings software_settings_;
  int software_init_mode_ = 0;
  bool software_rates_given_ = false;
  int software_bitrate_bps_ = 0;
  int software_frame_rate_ = 0;
  // The last option of each kind, in the order last given.
  std::vector<std::shared_ptr<VideoEncoderOptionBase>> software_options_;
};

class DynamicVideoEncoderFactory : public VideoEncoderFactory {
 public:
  // The own software encoder's factory and the hardware factory.
  DynamicVideoEncoderFactory();
  // Software (kind 0) and hardware (kind 1) factories; either may be null.
  DynamicVideoEncoderFactory(std::unique_ptr<VideoEncoderFactory> software,
                             std::unique_ptr<VideoEncoderFactory> hardware);
  ~DynamicVideoEncoderFactory() override;
  DynamicVideoEncoderFactory(const DynamicVideoEncoderFactory&) = delete;
  DynamicVideoEncoderFactory& operator=(const DynamicVideoEncoderFactory&) =
      delete;

  // A switching encoder for `format`, bound to this factory.
  std::unique_ptr<VideoEncoder> CreateVideoEncoder(
      const VideoEncoderFormat& format) override;
  // The software factory's formats, then the hardware factory's.
  const std::vector<VideoEncoderFormat>& GetSupportedFormats() override;

  // The real encoder of `kind` for `format`, or null when no factory of
  // that kind exists or it does not serve the codec.
  std::unique_ptr<VideoEncoder> CreateRealEncoder(
      int32_t kind,
      const VideoEncoderFormat& format,
      const std::string& stream_label);

 private:
  std::vector<VideoEncoderFormat> formats_;
  std::map<int32_t, std::unique_ptr<VideoEncoderFactory>> factories_;
};

}  // namespace avbase

#endif  // ENCODERS_DYNAMIC_VIDEO_ENCODER_H_
