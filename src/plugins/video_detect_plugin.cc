/*
 * Runs video frames past an optional detector and then on to the linked destinations. DataProcess
 * picks out the video frames and AddVideoFrame does the work: it logs the geometry when due, drops
 * the frame if too many are waiting, and otherwise calls the detector and sends the same frame
 * object on. The setters share the detector and the push size with it under mutex_. Calls into the
 * detector use a pointer copied under that lock and run after it is released.
 */
#include "plugins/video_detect_plugin.h"

#include <algorithm>
#include <utility>

#include "core/consume_report.h"
#include "core/duv_log.h"
#include "core/duv_video_frame.h"

namespace avcore {
namespace {

constexpr char kVideoDetectPluginTag[] = "VideoDet";

}  // namespace

VideoDetectPlugin::VideoDetectPlugin(MicroCoreHandler* core, int id)
    : PluginInterface(core, id, "VideoDet", "vd", nullptr, 1) {}

VideoDetectPlugin::~VideoDetectPlugin() {
  std::lock_guard<std::mutex> lock(mutex_);
  detector_.reset();
  destinations_.clear();
}

int VideoDetectPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                   std::shared_ptr<PluginLinkInfo> link) {
  // Data of another kind makes the cast null and ends here: it is neither detected nor passed on,
  // and the result is still 0.
  if (auto frame = std::dynamic_pointer_cast<duv::VideoFrame>(data))
    AddVideoFrame(frame);
  return 0;
}

int VideoDetectPlugin::LinkAsSource(std::shared_ptr<PluginLinkInfo> link) {
  if (link)
    destinations_.push_back(std::move(link));
  return 0;
}

int VideoDetectPlugin::UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) {
  auto it = std::find(destinations_.begin(), destinations_.end(), link);
  if (it != destinations_.end())
    destinations_.erase(it);
  return 0;
}

int VideoDetectPlugin::LinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

int VideoDetectPlugin::UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

int VideoDetectPlugin::SetDetector(std::shared_ptr<ICustomDetector> detector,
                                   int32_t width,
                                   int32_t height) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    detector_ = detector;
    push_width_ = width;
    push_height_ = height;
  }
  if (detector)
    detector->Create();
  return 0;
}

int VideoDetectPlugin::DestroyDetector() {
  std::shared_ptr<ICustomDetector> detector;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    detector = detector_;
  }
  if (detector)
    detector->Destroy();
  return 0;
}

int VideoDetectPlugin::SetResolution(int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Margins of -1 make LogDebugGeometry print again at the next frame. An unchanged size leaves
  // them as they are, so it causes no second line.
  if (width != push_width_ || height != push_height_) {
    delete_x_ = -1;
    delete_y_ = -1;
  }
  push_width_ = width;
  push_height_ = height;
  return 0;
}

// Finds the margins to cut so that the frame gets the push shape, and the scale from what is left
// to the push size. 640 x 480 for 1280 x 720 gives dx 0, dy 480 - 360 = 120 and both scales 2. The
// stored margins are 0 or more, which closes the check at the top.
void VideoDetectPlugin::LogDebugGeometry(const duv::VideoFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (push_width_ == 0 || push_height_ == 0 || delete_x_ >= 0 ||
      delete_y_ >= 0) {
    return;
  }
  const int32_t w = frame.width;
  const int32_t h = frame.height;
  const int32_t pw = push_width_;
  const int32_t ph = push_height_;
  float dx;
  float dy;
  float sx;
  float sy;
  if (frame.rotation % 180 == 0) {
    dx = std::max(static_cast<float>(w) - static_cast<float>(h * pw) / ph, 0.f);
    dy = std::max(static_cast<float>(h) - static_cast<float>(w * ph) / pw, 0.f);
    // Keeps the divisors below positive. Returning here leaves the margins negative, so the next
    // frame tries again.
    if (w - dx <= 0 || h - dy <= 0)
      return;
    sx = static_cast<float>(pw) / (w - dx);
    sy = static_cast<float>(ph) / (h - dy);
  } else {
    // The picture stands on its side: H is its width, W its height.
    dx = std::max(static_cast<float>(h) - static_cast<float>(w * pw) / ph, 0.f);
    dy = std::max(static_cast<float>(w) - static_cast<float>(h * ph) / pw, 0.f);
    if (h - dx <= 0 || w - dy <= 0)
      return;
    // A 1280 x 720 frame turned by 90 for a 720 x 1280 push has margins of 0 and both scales 1.
    sx = static_cast<float>(pw) / (h - dx);
    sy = static_cast<float>(ph) / (w - dy);
  }
  delete_x_ = dx;
  delete_y_ = dy;
  scale_x_ = sx;
  scale_y_ = sy;
  DUV_LOGD(kVideoDetectPluginTag,
           "DetectFaceAndLandmark detect face, deleteX %f, deleteY %f, scaleX "
           "%f, scaleY %f",
           dx, dy, sx, sy);
}

void VideoDetectPlugin::AddVideoFrame(
    const std::shared_ptr<duv::VideoFrame>& frame) {
  std::shared_ptr<TaskQueueMonitor> monitor = GetTaskQueue()->monitor();
  ConsumeReport report(monitor, frame->type());
  LogDebugGeometry(*frame);

  std::shared_ptr<ICustomDetector> detector;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    detector = detector_;
  }
  const bool texture = frame->format == kImageFormatTexture2D ||
                       frame->format == kImageFormatTextureOES;
  // Only frames bound for the detector are checked for backlog, so textures pass however many
  // wait. A count of 6 drops the frame before any destination sees it; with 5 it is still
  // detected.
  if (!texture && frame->data && detector) {
    const int64_t waiting = monitor->GetPending(TaskQueueMonitor::kVideo);
    if (waiting >= kMaxBacklog) {
      DUV_LOGE(kVideoDetectPluginTag,
               "Video Remain Count: %lld > maxCount %d, ignore this frame",
               static_cast<long long>(waiting),
               static_cast<int>(kMaxBacklog - 1));
      report.ReportNow(kConsumeDropped);
      return;
    }
    report.ReportNow(kConsumeHandedOn);
    detector->Process(frame->data, frame->width, frame->height, frame->rotation,
                      0, 0);
  }
  for (const auto& destination : destinations_)
    destination->SendData(frame);
}

}  // namespace avcore
