/*
 * Turns the video items an application pushes into duv::VideoFrame records and passes them to the
 * one linked destination. DataProcess looks up the item's source, counts the item for the frame
 * rate, lets BuildFrame make the frame from a pixel buffer, a texture or plain memory, then stamps
 * the source id on it and sends it through link_. The source operations run as synchronous tasks
 * on the plugin's queue, where the source map is also read for each item. A source has to be
 * registered before its items come up for processing, or they are dropped.
 */
#include "plugins/custom_video_plugin.h"

#include <utility>

#include "base/rtc_base/location.h"
#include "base/rtc_base/time_utils.h"
#include "base/rtc_base/timestamp_aligner.h"
#include "core/consume_report.h"
#include "core/duv_custom_video_frame.h"
#include "core/duv_log.h"
#include "core/duv_video_frame.h"
#include "core/image_format.h"
#include "core/serial_task_queue.h"

namespace avcore {
namespace {

constexpr char kCustomVideoPluginTag[] = "CustomVideo";
// One log line per this many drops of a kind.
constexpr int64_t kDropLogEvery = 100;

// Plane strides of a memory item with row bytes `s`. Four-byte formats
// count bytes in every entry; the semi-planar chroma row is as long as the
// luma row.
bool MemoryStrides(int32_t format, int32_t s, int32_t strides[4]) {
  // Entries a format does not set stay 0: I420 with row bytes 720 gives 720, 360, 360, 0, and a
  // format outside the cases keeps four zeros.
  for (int i = 0; i < 4; ++i)
    strides[i] = 0;
  switch (format) {
    case kImageFormatBGRA:
    case kImageFormatRGBA:
      strides[0] = strides[1] = strides[2] = strides[3] = s;
      return true;
    case kImageFormatI420:
      strides[0] = s;
      strides[1] = strides[2] = s / 2;
      return true;
    case kImageFormatNV21:
    case kImageFormatNV12:
      strides[0] = strides[1] = s;
      return true;
    default:
      return true;
  }
}

// Bytes the planes of a frame of this layout span.
int64_t LayoutBytes(int32_t format, const int32_t strides[4], int32_t height) {
  // A format without a plane table has no known layout and counts as 0 bytes.
  const ImageFormatPlanes* planes = GetImageFormatPlanes(format);
  if (!planes)
    return 0;
  // Packed four-byte formats are one plane in memory, however many
  // channels their strides describe.
  const int count = (format == kImageFormatBGRA || format == kImageFormatRGBA)
                        ? 1
                        : planes->count;
  // Each stride is widened before the multiplication, so large sizes cannot overflow 32 bits. NV12
  // with stride 34 and height 17 has 17 luma and 9 chroma rows: 34 * 17 + 34 * 9 = 884.
  int64_t total = 0;
  for (int i = 0; i < count; ++i)
    total += int64_t{strides[i]} * ImageFormatPlaneRows(format, i, height);
  return total;
}

}  // namespace

CustomVideoPlugin::CustomVideoPlugin(MicroCoreHandler* core, int id)
    : PluginInterface(core, id, "CustomVideo", "cv", nullptr, 1),
      aligner_(std::make_unique<rtc::TimestampAligner>()) {}

CustomVideoPlugin::~CustomVideoPlugin() {
  DUV_LOGD(kCustomVideoPluginTag, "release custome plugin=%s, obj=%p",
           "CustomVideo", static_cast<void*>(this));
  sources_.clear();
  aligner_.reset();
  link_.reset();
}

int CustomVideoPlugin::InitReq(int32_t source_id,
                               const CustomVideoSourceConfig& config) {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    DUV_LOGD(kCustomVideoPluginTag, "CaptureInit()");
    // emplace leaves an existing entry alone, so changing anything but the size of a registered
    // source takes UnInitReq first.
    sources_.emplace(source_id, config);
    DUV_LOGD(kCustomVideoPluginTag,
             "CaptureInit() return TAVO_COMMON_RETURN_SUCCESS");
  });
  return 0;
}

int CustomVideoPlugin::UpdateSourceResolution(int32_t source_id,
                                              int32_t width,
                                              int32_t height) {
  // Stays -1 unless the task finds the source. The task may write to this local by reference
  // because the call returns only after it has run.
  int result = -1;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    DUV_LOGD(kCustomVideoPluginTag, "UpdateResolution()");
    auto it = sources_.find(source_id);
    if (it == sources_.end())
      return;
    it->second.width = width;
    it->second.height = height;
    result = 0;
  });
  return result;
}

void CustomVideoPlugin::UpdateResolution(int32_t video_id,
                                         int32_t width,
                                         int32_t height) {
  // The interface has no return value, so an unregistered id goes unnoticed by this caller.
  UpdateSourceResolution(video_id, width, height);
}

int CustomVideoPlugin::UnInitReq(int32_t source_id) {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    DUV_LOGD(kCustomVideoPluginTag, "CaptureDestory()");
    if (sources_.erase(source_id))
      DUV_LOGD(kCustomVideoPluginTag,
               "CaptureDestory() return TAVO_COMMON_RETURN_SUCCESS");
  });
  return 0;
}

int32_t CustomVideoPlugin::GetTextureId(int32_t source_id) {
  int32_t texture = 0;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    auto it = sources_.find(source_id);
    if (it != sources_.end())
      texture = it->second.texture_id;
  });
  return texture;
}

// Tries the item's pixel buffer first, then a texture, then its memory. The Take calls come only
// where a frame is returned, so a dropped item still owns what it carries and releases it itself.
std::shared_ptr<PluginData> CustomVideoPlugin::BuildFrame(
    duv::CustomVideoFrame& item,
    const CustomVideoSourceConfig& source) {
  // Moves the application's pts onto the rtc::TimeMicros() clock. This happens before the checks
  // below, so the aligner also sees the timestamps of items that are dropped later.
  const int64_t pts = aligner_->TranslateTimestamp(item.pts, rtc::TimeMicros());
  const auto format = static_cast<ImageFormat>(source.format);
  if (item.pixel_buffer()) {
    return std::make_shared<duv::VideoFrame>(item.TakePixelBuffer(), item.width,
                                             item.height, format, item.strides,
                                             pts, item.rotation);
  }
  // A texture source's frames are drawn from the texture made for it when
  // the item names none of its own.
  int32_t texture = item.texture_id;
  // Both -1 and 0 mean no texture. For a source of a memory format the source's texture is not
  // used, and the item goes on to the memory path.
  if (texture <= 0 && (source.format == kImageFormatTexture2D ||
                       source.format == kImageFormatTextureOES)) {
    texture = source.texture_id;
  }
  if (texture > 0) {
    // The frame is marked as a 2D texture whatever format the source was registered with.
    auto frame = std::make_shared<duv::VideoFrame>(
        texture, item.width, item.height, kImageFormatTexture2D, pts);
    frame->is_texture = true;
    frame->source_plugin_id = id();
    return frame;
  }
  // Reached only when the item has neither a pixel buffer nor a usable texture; these two formats
  // describe no memory layout to fall back on.
  if (source.format == kImageFormatNone ||
      source.format == kImageFormatTextureOES) {
    ++drops_.format;
    return nullptr;
  }
  int32_t width = item.width;
  int32_t height = item.height;
  if (item.use_source_size) {
    // Without a render stage nothing scales the picture: an item of another
    // size than its source's would be read with the wrong layout.
    if (item.width != source.width || item.height != source.height) {
      // The count is tested before it is raised, so drops 1, 101, 201 and so on are logged, and
      // the message shows the raised count.
      if (drops_.wrong_size++ % kDropLogEvery == 0)
        DUV_LOGW(kCustomVideoPluginTag,
                 "video src.id=%d size %dx%d differs from its source's "
                 "%dx%d, dropped (%lld such)",
                 item.source_id, item.width, item.height, source.width,
                 source.height, static_cast<long long>(drops_.wrong_size));
      return nullptr;
    }
    width = source.width;
    height = source.height;
  }
  int32_t strides[4];
  MemoryStrides(source.format, item.stride, strides);
  const int64_t needed = LayoutBytes(source.format, strides, height);
  // A negative stride or height would make the needed size negative and let a block of any length
  // pass the comparison, so both are refused separately.
  if (!item.data() || item.stride < 0 || height < 0 || item.size() < needed) {
    if (drops_.short_data++ % kDropLogEvery == 0)
      DUV_LOGW(kCustomVideoPluginTag,
               "video src.id=%d data %d bytes below its layout %lld (format "
               "%d, stride %d, height %d), dropped (%lld such)",
               item.source_id, item.size(), static_cast<long long>(needed),
               source.format, item.stride, height,
               static_cast<long long>(drops_.short_data));
    return nullptr;
  }
  // Read before the call below: C++ leaves the order of argument evaluation open, so size() could
  // otherwise run after TakeData().
  const int32_t size = item.size();
  return std::make_shared<duv::VideoFrame>(item.TakeData(), size, width, height,
                                           strides, format, pts, item.rotation);
}

// Returns 0 for dropped items too; the outcome shows in the report and in drops_. A return before
// set_state leaves the report in its initial state, which the tests read back as a drop.
int CustomVideoPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                   std::shared_ptr<PluginLinkInfo>) {
  ConsumeReport report(GetTaskQueue()->monitor(), kPluginDataRawVideo);
  auto item = std::dynamic_pointer_cast<duv::CustomVideoFrame>(data);
  if (!item) {
    DUV_LOGI(kCustomVideoPluginTag,
             "data process a empty video data=%p, plugin=%p",
             static_cast<void*>(data.get()), static_cast<void*>(this));
    return 0;
  }
  auto source = sources_.find(item->source_id);
  if (source == sources_.end()) {
    ++drops_.unregistered;
    DUV_LOGD(kCustomVideoPluginTag,
             "data process a unint src.id=%d video data=%p, plugin=%p",
             item->source_id, static_cast<void*>(item.get()),
             static_cast<void*>(this));
    // The item releases its block or buffer when the last holder drops it.
    return 0;
  }
  // Counts the items of every registered source together, including those BuildFrame drops
  // afterwards. A start of 0 means that no window is open yet.
  ++window_frames_;
  if (window_start_pts_ == 0) {
    window_start_pts_ = item->pts;
  } else if (item->pts - window_start_pts_ >= 1000000) {
    // Divides by the real span, which can exceed a second. Items 300 ms apart close the first
    // window after 1200000 us with 5 counted: 5 * 1000000 / 1200000 = 4.
    measured_fps_ = static_cast<int32_t>(window_frames_ * 1000000 /
                                         (item->pts - window_start_pts_));
    window_start_pts_ = item->pts;
    window_frames_ = 0;
    DUV_LOGD(kCustomVideoPluginTag, "Custom Capture video fps %d",
             measured_fps_);
  }
  auto frame = BuildFrame(*item, source->second);
  if (!frame)
    return 0;
  if (link_) {
    // BuildFrame returns nothing but duv::VideoFrame objects or null, so the static cast holds.
    static_cast<duv::VideoFrame*>(frame.get())->source_id = item->source_id;
    link_->SendData(frame);
  }
  // Also reached without a link: the frame is then released on return, yet the item counts as
  // handed on.
  report.set_state(kConsumeHandedOn);
  return 0;
}

int CustomVideoPlugin::MsgProcess(std::shared_ptr<PluginMsg>) {
  DUV_LOGD(kCustomVideoPluginTag, "plugin a msg process");
  return 0;
}

int CustomVideoPlugin::LinkAsSource(std::shared_ptr<PluginLinkInfo> link) {
  DUV_LOGD(kCustomVideoPluginTag, "plugin a link process");
  // One destination at a time: a new link replaces the old one, and a null link changes nothing.
  if (link)
    link_ = std::move(link);
  return 0;
}

int CustomVideoPlugin::UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) {
  DUV_LOGD(kCustomVideoPluginTag, "plugin a unlink process");
  if (link)
    link_.reset();
  return 0;
}

int CustomVideoPlugin::LinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

int CustomVideoPlugin::UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

}  // namespace avcore
