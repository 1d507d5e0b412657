// Statistics of video the application encodes itself (screen push): the
// input path records each frame, the status read and the bitrate control
// take snapshots that stand in for the video encoder's statistics.
// Thread-safe.
#ifndef PUSHER_EXTERN_VIDEO_PACKET_INFO_H_
#define PUSHER_EXTERN_VIDEO_PACKET_INFO_H_

#include <cstdint>
#include <mutex>

#include "plugins/video_encoder_control.h"

namespace avcore {

class ExternVideoPacketInfo {
 public:
  // Frames of this type carry no picture and are not counted.
  static constexpr int32_t kUncountedFrameType = 9;

  // `max_bitrate_kbps` is the first target the application is given.
  ExternVideoPacketInfo(int32_t fps, int32_t max_bitrate_kbps);

  void RecordFrame(int32_t size,
                   int32_t width,
                   int32_t height,
                   int64_t pts,
                   int32_t frame_type);
  // Frame rate and bitrate are those of the last full window of at least
  // one second.
  VideoEncodeFigures Snapshot();

  // The bitrate the application is asked to encode at, kbit/s.
  void SetTargetBitrate(int32_t kbps);
  int32_t target_bitrate() const;
  int32_t fps() const { return fps_; }

 private:
  const int32_t fps_;
  mutable std::mutex mutex_;
  int32_t target_kbps_;           // guarded by mutex_
  VideoEncodeFigures figures_;    // guarded by mutex_
  int64_t first_pts_ = -1;        // guarded by mutex_
  int64_t last_pts_ = -1;         // guarded by mutex_
  int32_t last_size_ = 0;         // guarded by mutex_
  int64_t window_start_ms_ = -1;  // guarded by mutex_
  int64_t window_frames_ = 0;     // guarded by mutex_
  int64_t window_bits_ = 0;       // guarded by mutex_
};

// The statistics of encoded video the application supplies itself.
using EncodedVideoInputStats = ExternVideoPacketInfo;

}  // namespace avcore

#endif  // PUSHER_EXTERN_VIDEO_PACKET_INFO_H_
