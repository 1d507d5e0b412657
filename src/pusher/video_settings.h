// The engine's video settings: mirrors, display mode, bitrate limits, the
// output resolution and the screen-push flag with the statistics of the
// application-encoded video. Each body runs on the pusher queue, in order
// with push start and stop, so it never sees a half-built pipeline.
#ifndef PUSHER_VIDEO_SETTINGS_H_
#define PUSHER_VIDEO_SETTINGS_H_

#include <functional>
#include <memory>
#include <mutex>

#include "pusher/part_host.h"

namespace avcore {
class ExternVideoPacketInfo;
}

namespace engine {

class BitrateMonitor;

class VideoSettings {
 public:
  // `host` outlives the settings; the bitrate monitor's limits and size
  // class follow what they set.
  VideoSettings(PartHost& host,
                std::shared_ptr<BitrateMonitor> bitrate_monitor);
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
  // Brings the configuration's mirror to `mirror` and, when that changed
  // it, runs `apply`.
  int SetMirror(const char* name,
                bool output,
                bool mirror,
                const std::function<int()>& apply);
  bool Previewing() const;
  bool InitializedOrPreviewing() const;

  PartHost& host_;
  const std::shared_ptr<BitrateMonitor> bitrate_monitor_;
  // Read by the status and the bitrate control, created once.
  mutable std::mutex extern_video_info_mutex_;
  std::shared_ptr<avcore::ExternVideoPacketInfo>
      extern_video_info_;  // guarded by extern_video_info_mutex_
};

}  // namespace engine

#endif  // PUSHER_VIDEO_SETTINGS_H_
