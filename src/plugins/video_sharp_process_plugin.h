// Sharpens the luma plane of screen-share video in place just before it is
// encoded (contrast-adaptive sharpening at strength 0.75 on the plugin's own
// queue), and passes every item on to its one destination.
#ifndef PLUGINS_VIDEO_SHARP_PROCESS_PLUGIN_H_
#define PLUGINS_VIDEO_SHARP_PROCESS_PLUGIN_H_

#include <cstdint>
#include <memory>

#include "core/plugin_interface.h"

namespace duv {
class VideoFrame;
}  // namespace duv

namespace mpf {
class Cas;
}  // namespace mpf

namespace avcore {

class MicroCoreHandler;

class VideoSharpProcessPlugin : public PluginInterface {
 public:
  static constexpr float kStrength = 0.75f;

  VideoSharpProcessPlugin(MicroCoreHandler* core, int id);
  ~VideoSharpProcessPlugin() override;

  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo> link) override;
  int LinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;

  // Frames left unsharpened because their memory is smaller than the plane
  // they describe (plugin queue).
  int64_t short_frames() const { return short_frames_; }

 private:
  void Sharpen(duv::VideoFrame& frame);

  std::unique_ptr<mpf::Cas> filter_;
  // The one destination; touched on the plugin's queue only.
  std::shared_ptr<PluginLinkInfo> link_;
  int64_t short_frames_ = 0;
};

}  // namespace avcore

#endif  // PLUGINS_VIDEO_SHARP_PROCESS_PLUGIN_H_
