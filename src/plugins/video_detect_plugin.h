// The stage between video capture and rendering: offers each camera frame
// to the application's custom detector, when one is installed, and passes
// every frame on to its destinations. When detection falls behind it drops
// frames here instead of letting its queue grow.
#ifndef PLUGINS_VIDEO_DETECT_PLUGIN_H_
#define PLUGINS_VIDEO_DETECT_PLUGIN_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/plugin_interface.h"
#include "plugins/detect_control.h"

namespace duv {
class VideoFrame;
}  // namespace duv

namespace avcore {

class MicroCoreHandler;

class VideoDetectPlugin : public PluginInterface, public DetectControl {
 public:
  // Frames waiting on the queue (the current one included) from which a
  // frame is dropped instead of detected; the log line names one less.
  static constexpr int64_t kMaxBacklog = 6;

  VideoDetectPlugin(MicroCoreHandler* core, int id);
  ~VideoDetectPlugin() override;

  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo> link) override;
  int LinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;

  void AddVideoFrame(const std::shared_ptr<duv::VideoFrame>& frame);

  // Called on the engine's queue. The detector may be replaced while frames
  // flow: a frame in progress keeps the detector it started with.
  int SetDetector(std::shared_ptr<ICustomDetector> detector,
                  int32_t width,
                  int32_t height) override;
  int DestroyDetector() override;
  int SetResolution(int32_t width, int32_t height) override;

 private:
  void LogDebugGeometry(const duv::VideoFrame& frame);

  // Touched by the link tasks and DataProcess, all on the plugin's queue.
  std::vector<std::shared_ptr<PluginLinkInfo>> destinations_;

  std::mutex mutex_;
  std::shared_ptr<ICustomDetector> detector_;  // guarded by mutex_
  int32_t push_width_ = 0;                     // guarded by mutex_
  int32_t push_height_ = 0;                    // guarded by mutex_
  // Negative margins: the debug line is due.
  float delete_x_ = -1;  // guarded by mutex_
  float delete_y_ = -1;  // guarded by mutex_
  float scale_x_ = 0;    // guarded by mutex_
  float scale_y_ = 0;    // guarded by mutex_
};

}  // namespace avcore

#endif  // PLUGINS_VIDEO_DETECT_PLUGIN_H_
