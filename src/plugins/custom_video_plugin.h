// The entry stage of application video: the external stream's frames and
// the extra streams mixed into the picture. Each registered source's items
// become duv::VideoFrame records stamped with the source id and go to the
// one destination the engine linked (render, sharpening or encoder).
#ifndef PLUGINS_CUSTOM_VIDEO_PLUGIN_H_
#define PLUGINS_CUSTOM_VIDEO_PLUGIN_H_

#include <cstdint>
#include <map>
#include <memory>

#include "core/plugin_interface.h"
#include "plugins/custom_video_control.h"

namespace duv {
class CustomVideoFrame;
}  // namespace duv

namespace rtc {
class TimestampAligner;
}  // namespace rtc

namespace avcore {

class MicroCoreHandler;

class CustomVideoPlugin : public PluginInterface, public CustomVideoControl {
 public:
  CustomVideoPlugin(MicroCoreHandler* core, int id);
  ~CustomVideoPlugin() override;

  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo> link) override;
  int MsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int LinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;

  // Source operations: synchronous tasks on the plugin's queue, so they are
  // ordered with the items already queued.
  // Registers `source_id`; an id already registered keeps its first
  // configuration. Returns 0.
  int InitReq(int32_t source_id,
              const CustomVideoSourceConfig& config) override;
  // -1 for an unregistered id.
  int UpdateSourceResolution(int32_t source_id, int32_t width, int32_t height);
  // 0, also for an unregistered id.
  int UnInitReq(int32_t source_id) override;
  // The registered texture id, 0 for an unregistered id.
  int32_t GetTextureId(int32_t source_id) override;

  // CustomVideoControl.
  void UpdateResolution(int32_t video_id,
                        int32_t width,
                        int32_t height) override;

  // Dropped items by cause (read on the plugin's queue or after draining).
  struct Drops {
    int64_t unregistered = 0;
    int64_t format = 0;      // registered format -1 or 15
    int64_t short_data = 0;  // memory below the layout it claims
    int64_t wrong_size = 0;  // size differs from the source's, no render
  };
  Drops drops() const { return drops_; }
  int32_t measured_fps() const { return measured_fps_; }

 private:
  // Null when the item is dropped (what it carries is released then).
  std::shared_ptr<PluginData> BuildFrame(duv::CustomVideoFrame& item,
                                         const CustomVideoSourceConfig& source);

  // All touched on the plugin's queue only.
  std::shared_ptr<PluginLinkInfo> link_;
  std::map<int32_t, CustomVideoSourceConfig> sources_;
  int64_t window_start_pts_ = 0;
  uint64_t window_frames_ = 0;
  int32_t measured_fps_ = 0;
  std::unique_ptr<rtc::TimestampAligner> aligner_;
  Drops drops_;
};

}  // namespace avcore

#endif  // PLUGINS_CUSTOM_VIDEO_PLUGIN_H_
