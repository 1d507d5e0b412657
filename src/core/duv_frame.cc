/*
 * Sets each raw media item's data type through the base constructor and leaves releasing the frame
 * to its shared pointer.
 */
#include "core/duv_frame.h"

#include <utility>

namespace duv {

DUVAudioFrame::DUVAudioFrame(std::shared_ptr<avbase::AudioFrame> frame)
    : avcore::PluginData(avcore::kPluginDataRawAudio),
      frame(std::move(frame)) {}

DUVAudioFrame::~DUVAudioFrame() = default;

DUVVideoFrame::DUVVideoFrame()
    : avcore::PluginData(avcore::kPluginDataRawVideo) {}

DUVVideoFrame::~DUVVideoFrame() = default;

}  // namespace duv
