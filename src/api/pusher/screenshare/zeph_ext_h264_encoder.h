// Encodes the broadcast extension's screen frames into H.264 packets: each
// frame is scaled down into the requested box, cut to a multiple of the
// block size, turned upright by its orientation attachment and, on request,
// letterboxed into the box; a size change opens a new session, whose first
// frame is a key frame.
//
//   auto encoder = ZephExtH264Encoder::init();   // settings of ZephAppConfig
//   encoder->setDelegate(extension);
//   encoder->encodeSampleBuffer(sample);         // packets reach the delegate
//   encoder->stop();                             // no packet after it returns
#ifndef API_PUSHER_SCREENSHARE_ZEPH_EXT_H264_ENCODER_H_
#define API_PUSHER_SCREENSHARE_ZEPH_EXT_H264_ENCODER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/pusher/screenshare/zeph_broadcast_packet.h"
#include "api/tavo_export.h"
#include "platform/media/pixel_buffer.h"
#include "platform/media/sample_buffer.h"

namespace platform {
class VTCompressionSession;
}

class ZephExtH264Encoder;

class TAVO_EXPORT ZephExtH264EncoderDelegate {
 public:
  virtual ~ZephExtH264EncoderDelegate() = default;
  // On the session's output thread.
  virtual void encoderDidEncodeFrame(
      ZephExtH264Encoder* encoder,
      std::shared_ptr<ZephBroadcastPacket> packet) {}
};

struct ZephSize {
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const ZephSize&) const = default;
};

class TAVO_EXPORT ZephExtH264Encoder {
 public:
  static std::shared_ptr<ZephExtH264Encoder> init();
  ZephExtH264Encoder();
  ~ZephExtH264Encoder();

  void setDelegate(std::weak_ptr<ZephExtH264EncoderDelegate> delegate);
  // Called by one thread at a time (the extension's lock).
  void encodeSampleBuffer(platform::CMSampleBufferRef sample);
  // The next frame is a key frame.
  void requireKeyframe();
  // Changes nothing when both values are the current ones.
  void setBitrate(int64_t bitrate, int64_t framerate);
  void setEncoderBitrate(int64_t bitrate, int64_t framerate);
  void setExpectedProfileLevel(const std::string& profile_level);
  void setExpectedForceLancescape(bool force_landscape);
  // Stored only: the next frame's size follows it.
  void setResolution(int64_t width, int64_t height);
  void start();
  // Discards later output and ends the session; no delegate call runs after
  // it returns.
  void stop();
  bool isRunning() const { return is_running_.load(); }

  // The current session's size; 0 x 0 without one.
  ZephSize sessionSize() const;
  int64_t bitrate() const;
  int64_t framerate() const;
  // Sessions opened so far (tests: a size change opens a new one).
  int sessionCount() const;

  // The box a W x H frame is fitted into for a requested size (0: none) and
  // block size.
  static ZephSize outputBox(int64_t width,
                            int64_t height,
                            int64_t request_width,
                            int64_t request_height,
                            int64_t block_size);
  static int preferredOrientation(int64_t orientation);
  static bool isEdgeChangedForPreferredOrientation(int64_t orientation);
  // The converted picture (retained; the caller releases it), or null when
  // the captured one can be encoded as it is or cannot be converted.
  platform::CVPixelBufferRef processSampleBuffer(
      platform::CMSampleBufferRef sample,
      int* orientation_out);

 private:
  struct FrameRecord;
  static void OutputCallback(void* encoder,
                             void* record,
                             int32_t status,
                             uint32_t flags,
                             platform::CMSampleBufferRef sample);
  bool CreateCompressionSession(int64_t width, int64_t height);
  void DestroyCompressionSession();
  platform::CVPixelBufferRef NewBuffer(int64_t width, int64_t height);

  std::atomic<bool> is_running_{true};
  std::atomic<bool> is_keyframe_required_{false};

  mutable std::mutex delegate_mutex_;
  std::weak_ptr<ZephExtH264EncoderDelegate> delegate_;

  // The session and the settings; the output callback never takes it, so
  // ending a session under it cannot wait on itself.
  mutable std::mutex mutex_;
  platform::VTCompressionSession* session_ = nullptr;
  int sessions_ = 0;
  bool force_landscape_ = false;
  int64_t framerate_;
  int64_t bitrate_;
  std::string profile_level_;
  int64_t block_size_;
  int64_t request_width_;
  int64_t request_height_;
  int64_t width_ = 0;
  int64_t height_ = 0;
  int64_t last_pts_ms_ = 0;
  platform::CVPixelBufferPoolRef pool_ = nullptr;
  ZephSize pool_size_;
};

#endif  // API_PUSHER_SCREENSHARE_ZEPH_EXT_H264_ENCODER_H_
