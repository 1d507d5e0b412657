// The hardware video encoder: H.264 or HEVC through the platform's
// compression session, handing each compressed frame to the registered
// callback in Annex B form. The session is made by the first Encode (and
// remade when the input size changes, the pool is missing, input paused for
// 2 s or the session reports itself invalid); every frame that follows a
// remake is a key frame. It returns -13 when the caller should go on in
// software.
//
// Interface calls come from one thread at a time. The output handler runs
// on the session's output thread; what it shares with Encode is atomic or
// under the output lock, and destroying the session waits for that thread,
// so no output arrives after Release returns.
#ifndef ENCODERS_VIDEOTOOLBOX_ENCODER_H_
#define ENCODERS_VIDEOTOOLBOX_ENCODER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/common_video/h264/h264_bitstream_parser.h"
#include "base/rtc_base/buffer.h"
#include "encoders/video_encoder.h"
#include "platform/codec/compression_session.h"

namespace avbase {

// Where the encode picture lies inside a larger (or differently shaped)
// native input buffer: a centred crop of the encode aspect ratio.
struct CropRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
CropRect ComputeCrop(int source_width,
                     int source_height,
                     int encode_width,
                     int encode_height);

// Decode times of reordered output, rebased so that they start at the first
// output's: from the second output on, every decode time is moved back by
// the distance between the first two presentation times. A result of 0 or
// less becomes the presentation time. Decode times never go backwards:
// when the second output is not the next picture in display order (an
// encoder that sends the P frame before its B frames), the distance is
// several frames and the shift alone would make them fall.
class ReorderedTimestampRebaser {
 public:
  void Reset();
  // The rebased decode time (ms) of the next output.
  int64_t Rebase(int64_t pts_ms, int64_t dts_ms);

 private:
  int64_t output_count_ = 0;
  int64_t first_pts_ms_ = 0;
  int64_t pts_offset_ms_ = -1;
  int64_t last_dts_ms_ = INT64_MIN;
};

class VideoToolboxEncoder : public VideoEncoder {
 public:
  explicit VideoToolboxEncoder(const VideoEncoderFormat& format);
  ~VideoToolboxEncoder() override;
  VideoToolboxEncoder(const VideoToolboxEncoder&) = delete;
  VideoToolboxEncoder& operator=(const VideoToolboxEncoder&) = delete;

  // Mode 1 (the plugin's) only stores the settings; mode 0 also checks the
  // size against the minimum of option 102 (-13 below it).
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
  struct EncodeFrameRecord;

  // The session's output callback.
  static void OnFrameEncoded(void* encoder,
                             void* record,
                             platform::OSStatus status,
                             platform::VTEncodeInfoFlags info_flags,
                             platform::CMSampleBufferRef sample);
  void HandleOutput(const EncodeFrameRecord& record,
                    platform::OSStatus status,
                    platform::VTEncodeInfoFlags info_flags,
                    platform::CMSampleBufferRef sample);

  int ResetCompressionSession(const ColorSpace& color_space);
  void ConfigureCompressionSession(const ColorSpace& color_space);
  void DestroyCompressionSession();
  void ApplyRates(int bitrate_bps, int frame_rate);
  // Logs a refused write and returns its status.
  platform::OSStatus SetSessionProperty(const char* key,
                                        const platform::VTPropertyValue& value,
                                        const std::string& value_text);
  void ReportError(int major, int minor);
  void SendReconfigure(int reason,
                       int old_width,
                       int old_height,
                       int result,
                       int64_t start_ms);

  // Input preparation: a pixel buffer of the encode size (retained) in
  // `*buffer`; `*reset` tells whether the session was remade. 0, -1 or -13.
  int PrepareNativeInput(const VideoFrame& frame,
                         bool pause_reset,
                         platform::CVPixelBufferRef* buffer,
                         bool* reset,
                         bool* force_key_frame);
  int PrepareI420Input(const VideoFrame& frame,
                       bool pause_reset,
                       platform::CVPixelBufferRef* buffer,
                       bool* reset);
  void ConfigureCropSize(int source_width, int source_height);
  platform::CVPixelBufferRef CropAndScalePixelBuffer(
      platform::CVPixelBufferRef source,
      const ColorSpace& color_space,
      bool* force_key_frame);
  bool CopyI420ToPixelBuffer(const VideoFrame& frame,
                             platform::CVPixelBufferRef buffer);

  // Set once at construction; read by the output handler.
  const std::string imp_name_ = "VideoToolbox";
  std::string stream_label_;
  uint32_t ssrc_ = 0;

  // Shared with the output handler.
  std::atomic<VideoEncoderCallback*> callback_{nullptr};
  std::atomic<int32_t> codec_type_{kVideoCodecH264};
  std::atomic<int32_t> init_mode_{0};
  std::atomic<bool> allow_frame_reordering_{false};
  std::atomic<bool> first_frame_done_{false};
  std::atomic<int64_t> last_key_frame_ms_{0};
  std::atomic<int32_t> submitted_count_{0};
  std::atomic<int32_t> session_create_cost_ms_{0};
  std::mutex output_mutex_;
  // Guarded by output_mutex_.
  ReorderedTimestampRebaser rebaser_;
  webrtc::H264BitstreamParser parser_;
  uint16_t picture_id_ = 0;
  rtc::Buffer annexb_;

  // The caller's thread only.
  platform::VTCompressionSessionRef session_ = nullptr;
  int32_t target_bitrate_bps_ = 0;
  int32_t applied_bitrate_bps_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  CropRect crop_;
  int32_t crop_source_width_ = 0;
  int32_t crop_source_height_ = 0;
  int32_t frame_rate_ = 15;
  std::vector<uint8_t> scratch_;
  int64_t last_input_ms_ = 0;
  uint32_t key_frame_interval_s_ = 0;
  bool background_switch_to_software_ = false;
  std::string profile_level_;
  int32_t min_long_side_ = 0;
  int32_t min_short_side_ = 0;
  int32_t frames_since_reset_ = 0;
  int64_t last_input_log_ms_ = 0;
  bool session_created_ = false;
  int64_t last_submitted_time_ms_ = -1;
  // A key frame was asked for and no forced frame has been submitted since.
  bool key_frame_pending_ = false;
};

class VideoToolboxVideoEncoderFactory : public VideoEncoderFactory {
 public:
  VideoToolboxVideoEncoderFactory();

  // An encoder for codec types 3 and 4; null for others.
  std::unique_ptr<VideoEncoder> CreateVideoEncoder(
      const VideoEncoderFormat& format) override;
  // H.264, then HEVC.
  const std::vector<VideoEncoderFormat>& GetSupportedFormats() override;

 private:
  std::vector<VideoEncoderFormat> formats_;
};

}  // namespace avbase

#endif  // ENCODERS_VIDEOTOOLBOX_ENCODER_H_
