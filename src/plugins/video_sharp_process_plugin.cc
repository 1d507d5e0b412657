/*
 * Treats luma as frames pass through a chain of plugins. DataProcess picks out the frames it can
 * handle, gives them to Sharpen, and then forwards the item whether or not it was changed. Sharpen
 * writes over the luma by one of two paths, a locked pixel buffer or plain frame memory, and both
 * use the same filter object. The link methods set and clear the destination that DataProcess
 * sends to, with no lock around it.
 */
#include "plugins/video_sharp_process_plugin.h"

#include <utility>

#include "core/duv_log.h"
#include "core/duv_video_frame.h"
#include "platform/media/pixel_buffer.h"
#include "plugins/mpf/cas.h"

namespace avcore {
namespace {

constexpr char kVideoSharpProcessPluginTag[] = "VideoSharp";

// These formats begin with a full-size plane of 8-bit luma, which is what the filter is given.
bool SharpenedFormat(ImageFormat format) {
  return format == kImageFormatI420 || format == kImageFormatNV21 ||
         format == kImageFormatNV12;
}

}  // namespace

// The filter starts at 1 by 1; the real dimensions go in with each CasProcessLuma call.
VideoSharpProcessPlugin::VideoSharpProcessPlugin(MicroCoreHandler* core, int id)
    : PluginInterface(core, id, "VideoSharp", "vs", nullptr, 1),
      filter_(std::make_unique<mpf::Cas>(1, 1, kStrength)) {
  DUV_LOGI(kVideoSharpProcessPluginTag,
           "screen video sharp open this=%p, ins=%p", static_cast<void*>(this),
           static_cast<void*>(filter_.get()));
}

// Defaulted here because the header only forward-declares mpf::Cas, and unique_ptr needs the
// complete type to delete it.
VideoSharpProcessPlugin::~VideoSharpProcessPlugin() = default;

void VideoSharpProcessPlugin::Sharpen(duv::VideoFrame& frame) {
  if (frame.pixel_buffer) {
    platform::CVPixelBufferRef buffer = frame.pixel_buffer;
    // The base address may be used only while the lock is held, so a failed lock leaves the frame
    // as it is.
    if (platform::CVPixelBufferLockBaseAddress(buffer, 0) != 0)
      return;
    const auto width =
        static_cast<int32_t>(platform::CVPixelBufferGetWidth(buffer));
    const auto height =
        static_cast<int32_t>(platform::CVPixelBufferGetHeight(buffer));
    // Rows may be padded, so the stride comes from the buffer and not from its width.
    const auto bytes_per_row = static_cast<int32_t>(
        platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0));
    auto* base = static_cast<uint8_t*>(
        platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    mpf::CasProcessLuma(filter_.get(), base, bytes_per_row, base, bytes_per_row,
                        width, height);
    platform::CVPixelBufferUnlockBaseAddress(buffer, 0);
    return;
  }
  if (!frame.data || frame.width <= 0 || frame.height <= 0)
    return;
  // A frame whose memory is smaller than the luma plane it claims would
  // make the filter read and write past it: it passes unsharpened.
  const int64_t needed =
      static_cast<int64_t>(frame.strides[0]) * (frame.height - 1) + frame.width;
  // The last row needs no padding: stride 40 at 32x12 needs 40 * 11 + 32 = 472 bytes, not 480.
  if (frame.strides[0] < frame.width || frame.size < needed) {
    // Warns on the 1st, 101st, 201st short frame and so on, which keeps a steady stream of them
    // from flooding the log.
    if (short_frames_++ % 100 == 0)
      DUV_LOGW(kVideoSharpProcessPluginTag,
               "frame memory %d below its luma plane %lld (%dx%d, stride "
               "%d), not sharpened, %lld such",
               frame.size, static_cast<long long>(needed), frame.width,
               frame.height, frame.strides[0],
               static_cast<long long>(short_frames_));
    return;
  }
  mpf::CasProcessLuma(filter_.get(), frame.data, frame.strides[0], frame.data,
                      frame.strides[0], frame.width, frame.height);
}

int VideoSharpProcessPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                         std::shared_ptr<PluginLinkInfo> link) {
  // Items that are not video frames give null here and go straight to forwarding.
  auto frame = std::dynamic_pointer_cast<duv::VideoFrame>(data);
  if (frame && filter_ && !frame->is_texture && SharpenedFormat(frame->format))
    Sharpen(*frame);
  // Must follow Sharpen, since the destination receives the same object. With no link the item
  // goes no further, and the result is still 0.
  if (link_ && data)
    link_->SendData(data);
  return 0;
}

int VideoSharpProcessPlugin::LinkAsSource(
    std::shared_ptr<PluginLinkInfo> link) {
  DUV_LOGD(kVideoSharpProcessPluginTag, "plugin a link process");
  // A null link is ignored; another one replaces the link already held.
  if (link)
    link_ = std::move(link);
  return 0;
}

int VideoSharpProcessPlugin::UnlinkAsSource(
    std::shared_ptr<PluginLinkInfo> link) {
  DUV_LOGD(kVideoSharpProcessPluginTag, "plugin a unlink process");
  if (link)
    link_.reset();
  return 0;
}

int VideoSharpProcessPlugin::LinkAsDestination(
    std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

int VideoSharpProcessPlugin::UnlinkAsDestination(
    std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

}  // namespace avcore
