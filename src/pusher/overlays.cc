// Overlays on the pushed picture (watermarks, animated add-ons), the still
// images shown while paused or poorly connected, and SEI for the current
// push's output.
#include "pusher/overlays.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/rtc_base/location.h"
#include "core/core_log.h"
#include "output/output_control.h"

namespace engine {
namespace {

// Turns a typed pointer into `const void*` so that the log stream prints an address. Without it,
// the `const char*` in AddSeiInfo would select the text overload and be read up to a zero byte,
// though that data carries its length in `size`.
const void* ImageAddress(const void* p) {
  return p;
}

}  // namespace

// Null means either that the state is wrong or that the host has no overlay control, so callers
// need a single test and log both as "invalid state". The returned shared_ptr keeps the control
// alive while the caller uses it.
std::shared_ptr<avcore::RenderOverlayControl> Overlays::OverlayRender() const {
  if (!Previewing())
    return nullptr;
  return host_.Controls().overlays;
}

// Any state other than kStatePreviewing is refused, even on an initialized host.
bool Overlays::Previewing() const {
  return host_.initialized() && host_.state() == kStatePreviewing;
}

// Tests the state directly instead of through OverlayRender, so a missing overlay control is
// skipped without an error and the final log line is still written. With audio-only configuration
// it returns before touching the control.
void Overlays::SetWaterMarkVisible(bool visible) {
  if (!Previewing()) {
    AVCORE_LOG(LS_ERROR) << "SetWaterMarkVisible invalid state";
    return;
  }
  if (host_.config().audioOnly)
    return;
  if (auto render = host_.Controls().overlays)
    render->SetWaterMarkVisible(visible);
  AVCORE_LOG(LS_INFO) << "SetWaterMarkVisible visible " << visible;
}

// Parameters are gathered and logged before the checks, so the log also shows calls that are then
// refused. The state is tested before the path: a null path in the wrong state is reported as an
// invalid state.
void Overlays::AddWaterMark(const char* path,
                            float width,
                            float height,
                            float x,
                            float y) {
  avcore::WatermarkParams params;
  if (path)
    params.path = path;
  params.x = x;
  params.y = y;
  params.width = width;
  params.height = height;
  // Streaming a null `const char*` is undefined behaviour, hence the "(null)" substitute.
  AVCORE_LOG(LS_INFO) << "AddWaterMark addr=" << (path ? path : "(null)")
                      << ", width=" << width << ", height=" << height
                      << ", x=" << x << ", y=" << y;
  auto render = OverlayRender();
  if (!render) {
    AVCORE_LOG(LS_ERROR) << "AddWaterMark invalid state";
    return;
  }
  if (!path) {
    AVCORE_LOG(LS_ERROR) << "AddWaterMark watermark path is null";
    return;
  }
  if (host_.config().audioOnly)
    return;
  render->AddWatermark(params);
}

void Overlays::AddWaterMarkBuffer(avcore::PixelBlock buffer,
                                  int width,
                                  int height,
                                  int stride,
                                  float x,
                                  float y,
                                  float w,
                                  float h) {
  avcore::WatermarkBufferParams params;
  // Taken before the move, because `buffer` no longer holds the pixels afterwards. The address
  // serves the log and the null test below and is not dereferenced.
  const void* address = buffer.get();
  params.pixels = std::move(buffer);
  params.pixel_width = width;
  params.pixel_height = height;
  params.row_length = stride;
  params.x = x;
  params.y = y;
  params.width = w;
  params.height = h;
  AVCORE_LOG(LS_INFO) << "AddWaterMarkBuffer() buff=" << ImageAddress(address)
                      << ", width=" << width << ", height=" << height
                      << ", stride=" << stride << ", x=" << x << ", y=" << y
                      << ", w=" << w << ", h=" << h;
  // Every return below frees the pixels with `params`.
  auto render = OverlayRender();
  if (!render) {
    AVCORE_LOG(LS_ERROR) << "AddWaterMarkBuffer() invalid state";
    return;
  }
  if (!address) {
    AVCORE_LOG(LS_ERROR) << "AddWaterMarkBuffer() watermark buffer is null";
    return;
  }
  if (host_.config().audioOnly)
    return;
  // Hands the pixels on with the parameters; nothing here may use `address` as pixel memory after
  // this.
  render->AddWatermarkByBuffer(std::move(params));
}

// Returns the id reported by the overlay control, or -1 on failure. Audio-only configuration also
// gives -1, but without an error in the log.
int Overlays::AddAnimatedImages(const char* path,
                                int64_t start_time,
                                int64_t duration,
                                int rotation,
                                bool flip,
                                float x,
                                float y,
                                float w,
                                float h) {
  AVCORE_LOG(LS_INFO) << "AddAnimatedImages() addr=" << (path ? path : "(null)")
                      << ", startTime=" << start_time
                      << ", duration=" << duration << ", x=" << x << ", y=" << y
                      << ", w=" << w << ", h=" << h << ", rotation=" << rotation
                      << ", flip=" << flip;
  auto render = OverlayRender();
  if (!render) {
    AVCORE_LOG(LS_ERROR) << "AddAnimatedImages invalid state";
    return -1;
  }
  if (!path) {
    AVCORE_LOG(LS_ERROR) << "AddAnimatedImages watermark buffer is null";
    return -1;
  }
  if (host_.config().audioOnly)
    return -1;
  avcore::AdonParams params;
  params.path = path;
  params.duration = duration;
  params.start_time = start_time;
  params.x = x;
  params.y = y;
  params.width = w;
  params.height = h;
  params.rotation = rotation;
  params.flip = flip;
  // Starts at -1 so that a call which reports success without setting an id still returns a
  // failure value. For example, result 0 with id 7 returns 7, while result 5 returns -1 whatever
  // the id holds.
  int32_t id = -1;
  // Waits on the render queue, which never waits on the pusher queue: safe
  // from the pusher queue and from application threads alike.
  const int result = render->AddDynamicAdons(&params, &id);
  AVCORE_LOG(LS_VERBOSE) << "AddAnimatedImages result " << result;
  return result != 0 ? -1 : id;
}

void Overlays::RemoveAnimatedImages(int id) {
  AVCORE_LOG(LS_INFO) << "RemoveAnimatedImages() vid=" << id;
  auto render = OverlayRender();
  if (!render) {
    AVCORE_LOG(LS_ERROR) << "RemoveAnimatedImages invalid state";
    return;
  }
  if (host_.config().audioOnly)
    return;
  render->RemoveDynamicAdons(id);
  AVCORE_LOG(LS_VERBOSE) << "RemoveAnimatedImages end";
}

// Takes ownership of both images and installs them from a posted task, so a return from here does
// not mean that they are in place; the outcome appears in the log alone.
void Overlays::AddPushImage(avcore::PixelBlock pause_image,
                            int width,
                            int height,
                            int stride,
                            avcore::PixelBlock network_image,
                            int width1,
                            int height1,
                            int stride1) {
  AVCORE_LOG(LS_VERBOSE) << "AddPushImage buffer="
                         << ImageAddress(pause_image.get())
                         << ", width=" << width << ", height=" << height
                         << ", stride=" << stride
                         << ", buffer1=" << ImageAddress(network_image.get())
                         << ", width1=" << width1 << ", height1=" << height1
                         << ", stride1=" << stride1;
  // One image is enough: a null pause image with a valid network image goes on, and the null one
  // is passed along as it is.
  if (!pause_image && !network_image) {
    AVCORE_LOG(LS_ERROR) << "AddPushImage image buffer is null";
    return;
  }
  // The task holds the pixels; whatever path it takes (or a task the queue
  // refuses) releases them with it.
  auto params = std::make_shared<avcore::PushImageParams>();
  params->pause_pixels = std::move(pause_image);
  params->pause_width = width;
  params->pause_height = height;
  params->pause_row_length = stride;
  params->network_pixels = std::move(network_image);
  params->network_width = width1;
  params->network_height = height1;
  params->network_row_length = stride1;
  // Capturing the shared_ptr keeps the lambda copyable whatever the parameters hold, and copies
  // share one set of pixels. The task also captures `this`, so this object must still exist when
  // it runs.
  host_.Post(rtc::Location("AddPushImage", __FILE__), "NativeLivePusher",
             [this, params] {
               // State and configuration are read when the task runs, not when it was posted,
               // since either may have changed in between.
               auto render = OverlayRender();
               if (!render) {
                 AVCORE_LOG(LS_ERROR) << "AddPushImage invalid state";
                 return;
               }
               if (host_.config().audioOnly)
                 return;
               // Moves the contents out of the shared parameters, so the task body can deliver the
               // images only once.
               const int r = render->SetImage(std::move(*params));
               AVCORE_LOG(LS_VERBOSE) << "AddPushImage result " << r;
             });
}

// Copies the caller's bytes, then passes the copy to the current push's output. Failures are
// logged and not returned.
void Overlays::AddSeiInfo(const char* info,
                          int size,
                          int repeat,
                          int delay,
                          bool key_frame_only,
                          bool gdelay) {
  AVCORE_LOG(LS_VERBOSE) << "AddSeiInfo info=" << ImageAddress(info)
                         << ", size=" << size << ", repeat=" << repeat
                         << ", delay=" << delay
                         << ", keyFrameOnly=" << key_frame_only
                         << ", GDelay=" << gdelay;
  // The host must be in the previewing state here and, further down, also have a push running.
  // Audio-only configuration is logged as an error, unlike in the overlay methods.
  if (!Previewing() || host_.config().audioOnly) {
    AVCORE_LOG(LS_ERROR) << "AddSeiInfo invalid state";
    return;
  }
  // Rejecting sizes below 1 also protects the allocation: -1 converted to size_t would become the
  // largest possible value.
  if (!info || size <= 0) {
    AVCORE_LOG(LS_ERROR) << "AddSeiInfo SEI info is null";
    return;
  }
  // Checked before allocating; a size of exactly kMaxSeiBytes is accepted.
  if (size > kMaxSeiBytes) {
    AVCORE_LOG(LS_ERROR) << "AddSeiInfo SEI info too long: " << size
                         << " bytes, at most " << kMaxSeiBytes;
    return;
  }
  avcore::SeiInfo sei;
  sei.data.reset(static_cast<uint8_t*>(malloc(size)));
  if (!sei.data) {
    AVCORE_LOG(LS_ERROR) << "AddSeiInfo malloc fail";
    return;
  }
  // Copies exactly `size` bytes, so zero bytes inside the data are kept.
  memcpy(sei.data.get(), info, size);
  sei.size = size;
  sei.repeat = repeat;
  sei.delay_ms = delay;
  sei.key_frame_only = key_frame_only;
  sei.gdelay = gdelay;
  // The push's output is pusher-queue state. Only the output of the
  // current push gets the copy: an output left from an earlier push of the
  // other scheme would free (or keep) it a second time.
  host_.InvokeSync(RTC_FROM_HERE, [this, &sei] {
    // `sei` is captured by reference from the enclosing stack frame, which relies on InvokeSync
    // returning only after this lambda has finished.
    if (!host_.is_pushing()) {
      AVCORE_LOG(LS_ERROR) << "AddSeiInfo no push running";
      return 0;
    }
    auto output = push_.PushOutputControl();
    if (!output)
      return 0;
    // Pointer identity tells which kind of output is in use. With `gdelay` true and the nubo
    // output current, the lambda returns 0 without logging and the copy is released with `sei`;
    // with another output the same data is sent.
    const bool nubo = output == host_.Controls().nubo_output;
    if (nubo) {
      // Delay-marked data belongs to the RTMP stream alone.
      if (sei.gdelay)
        return 0;
      sei.gdelay = false;
    }
    // Ownership of the copy moves into the call, so `sei` must not be read afterwards, even if the
    // output refuses it.
    const int r = output->AddSeiInfo(std::move(sei));
    if (r != 0)
      AVCORE_LOG(LS_ERROR) << "AddSeiInfo refused by the output: " << r;
    return 0;
  });
}

}  // namespace engine
