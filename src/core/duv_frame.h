// Raw media items that carry frame records through the plugin graph.
#ifndef CORE_DUV_FRAME_H_
#define CORE_DUV_FRAME_H_

#include <cstdint>
#include <memory>

#include "core/audio_frame.h"
#include "core/plugin_interface.h"
#include "core/video_frame.h"

namespace duv {

// Raw audio (data type 2).
class DUVAudioFrame : public avcore::PluginData {
 public:
  explicit DUVAudioFrame(std::shared_ptr<avbase::AudioFrame> frame);
  ~DUVAudioFrame() override;

  std::shared_ptr<avbase::AudioFrame> frame;
  // The id of the plugin that made the item.
  int32_t source_id = 0;
};

// Raw video (data type 11). The three values are copied from the pipeline
// frame by the producer.
class DUVVideoFrame : public avcore::PluginData {
 public:
  DUVVideoFrame();
  ~DUVVideoFrame() override;

  std::shared_ptr<avbase::VideoFrame> frame;
  int32_t frame_tag = 1;  // the value after the source plugin id
  int32_t stream_id = 0;
  int32_t flag = 0;
};

}  // namespace duv

#endif  // CORE_DUV_FRAME_H_
