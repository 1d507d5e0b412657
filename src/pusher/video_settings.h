// The engine's video settings: mirrors, display mode, bitrate limits, the
// output resolution and the screen-push flag with the statistics of the
// application-encoded video. Each body runs on the pusher queue, in order
// with push start and stop, so it never sees a half-built pipeline.
#ifndef PUSHER_VIDEO_SETTINGS_H_
#define PUSHER_VIDEO_SETTINGS_H_

#include <memory>
#include <mutex>

namespace avcore {
class ExternVideoPacketInfo;
}

namespace engine {

class NativeLivePusher;

class VideoSettings {
 public:
  // `engine` outlives the settings; they read its state and its plugins.
  explicit VideoSettings(NativeLivePusher& engine) : engine_(engine) {}
  VideoSettings(const VideoSettings&) = delete;
  VideoSettings& operator=(const VideoSettings&) = delete;

  // Synchronous: 0, the plugin's result, -4 (state, audio-only) or -1 when
  // the plugin the call drives is absent. The render toggles its mirrors:
  // only a change is passed on.
  int SetPushMirror(bool mirror);
  int SetPreviewMirror(bool mirror);
  int SetDisplayMode(int mode);
  // While pushing only; kbit/s.
  int SetMaxVideoBitrate(int max_bitrate_kbps);
  int SetMinVideoBitrate(int min_bitrate_kbps);
  // Sizes of 0 or less are refused.
  int ChangeResolution(int width, int height);
  int ChangeCustomVideoResolution(int width, int height);
  // Marks the push as application-encoded (screen push).
  void SetIosScreenPusherFlag();
  // Null until the flag is set.
  std::shared_ptr<avcore::ExternVideoPacketInfo> extern_video_info() const;

 private:
  // Pusher queue.
  int UpdateVideoBitrate(bool max, int kbps);

  NativeLivePusher& engine_;
  // Read by the status and the bitrate control, created once.
  mutable std::mutex extern_video_info_mutex_;
  std::shared_ptr<avcore::ExternVideoPacketInfo>
      extern_video_info_;  // guarded by extern_video_info_mutex_
};

}  // namespace engine

#endif  // PUSHER_VIDEO_SETTINGS_H_
