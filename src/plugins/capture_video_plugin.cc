/*
 * Runs the camera through a capture facade and passes its pictures on to the linked destinations.
 * The engine's calls move a status held in context_: CaptureInit first, then start, pause, resume
 * and stop, and CaptureDestory at the end. Pictures come in by two ways, the facade's callbacks
 * into OnFrame and supplied data into DataProcess. Both build a duv::VideoFrame, count it in
 * CountFrame and send it through SendOnLinks while the status is kStarted. Status, stream id and
 * rates are read without a lock from whichever thread asks; the rate window and the list of links
 * each have a mutex.
 */
#include "plugins/capture_video_plugin.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/rtc_base/time_utils.h"
#include "core/consume_report.h"
#include "core/duv_log.h"
#include "core/duv_video_frame.h"
#include "core/event_msg.h"
#include "core/event_notify_req.h"
#include "core/image_format.h"
#include "core/micro_core.h"
#include "core/native_pixel_buffer.h"

namespace avcore {
namespace {

constexpr char kCaptureVideoPluginTag[] = "VideoCapture";
// The literal does not fit a signed 32-bit int, so it is cast; the result is negative, as is that
// of the next one.
constexpr int kErrEmptyFrame = static_cast<int>(0x80000102);
constexpr int kErrStatusChanged = static_cast<int>(0x80000106);
// One second in microseconds, the unit of the frames' pts.
constexpr int64_t kWindowUs = 1000000;

// The image format of a platform pixel buffer's pixels.
ImageFormat FormatOfPixelBuffer(platform::CVPixelBufferRef buffer) {
  // Full-range and video-range buffers map to the same format, so the range is not carried by the
  // result. A pixel type not listed gives kImageFormatNone.
  switch (platform::CVPixelBufferGetPixelFormatType(buffer)) {
    case platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
    case platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
      return kImageFormatNV12;
    case platform::kCVPixelFormatType_420YpCbCr8Planar:
    case platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange:
      return kImageFormatI420;
    case platform::kCVPixelFormatType_32BGRA:
      return kImageFormatBGRA;
    case platform::kCVPixelFormatType_32RGBA:
      return kImageFormatRGBA;
    default:
      return kImageFormatNone;
  }
}

}  // namespace

CaptureVideoPluginData::~CaptureVideoPluginData() = default;

CaptureVideoPlugin::CaptureVideoPlugin(MicroCoreHandler* core, int id)
    : PluginInterface(core, id, "VideoCapture", "vc", nullptr, 1),
      context_(std::make_shared<CaptureVideoContext>()) {}

CaptureVideoPlugin::~CaptureVideoPlugin() {
  // A facade still delivering to this plugin would call into freed memory.
  avbase::VideoCaptureInterface* capture = context_->capture.load();
  if (capture && context_->status.load() != kUninit)
    capture->SetCallback(nullptr);
}

const char* CaptureVideoPlugin::StatusName(int32_t status) {
  // Indexed by the status value, so the names must stay in the order of the status constants. A
  // status added after kBeforeDestroy would print as unknown until the range check and this table
  // are extended.
  static const char* const kNames[] = {
      "UNINIT", "INITED",      "BEFORE_START", "STARTED",       "BEFORE_PAUSE",
      "PAUSED", "BEFORE_STOP", "STOPPED",      "BEFORE_DESTROY"};
  if (status < 0 || status > kBeforeDestroy)
    return "UNKNOWN_STATUS";
  return kNames[status];
}

// Translates the facade's frame type numbers into ImageFormat numbers; type 1, for example,
// becomes 8, which is NV12. Several types may share a format (8 and 10 both give 3), so the
// mapping cannot be reversed. An unlisted type gives -1.
int32_t CaptureVideoPlugin::ImageFormatForFrameType(int32_t frame_type) {
  switch (frame_type) {
    case 0:
      return 5;
    case 1:
      return 8;
    case 2:
      return 7;
    case 5:
      return 6;
    case 7:
      return 4;
    case 8:
      return 3;
    case 9:
      return 1;
    case 10:
      return 3;
    case 11:
      return 2;
    case 16:
      return 15;
    case 18:
      return 14;
    case 21:
      return 13;
    default:
      return -1;
  }
}

// Chooses the camera size for a requested size. The first matching side decides, 540 before 360
// before 180, and the width before the height within each step; the other side is not looked at.
// So 544x960 asks for 720x1280, 640x360 for 640x480 and 180x320 for 288x352, while 720x1280
// matches nothing and passes unchanged. The camera's proportions can therefore differ from the
// requested ones.
void CaptureVideoPlugin::MapResolution(int32_t w,
                                       int32_t h,
                                       int32_t* out_w,
                                       int32_t* out_h) {
  if (w == 540 || w == 544) {
    *out_w = 720;
    *out_h = 1280;
  } else if (h == 540 || h == 544) {
    *out_w = 1280;
    *out_h = 720;
  } else if (w == 360 || w == 368) {
    *out_w = 480;
    *out_h = 640;
  } else if (h == 360 || h == 368) {
    *out_w = 640;
    *out_h = 480;
  } else if (w == 180 || w == 192) {
    *out_w = 288;
    *out_h = 352;
  } else if (h == 180 || h == 192) {
    *out_w = 352;
    *out_h = 288;
  } else {
    *out_w = w;
    *out_h = h;
  }
}

// Messages are accepted and have no effect.
int CaptureVideoPlugin::MsgProcess(std::shared_ptr<PluginMsg> msg) {
  return 0;
}

int CaptureVideoPlugin::LinkAsSource(std::shared_ptr<PluginLinkInfo> link) {
  if (!link)
    return 0;
  std::lock_guard<std::mutex> lock(links_mutex_);
  // Duplicates are not filtered: a link added twice is sent each frame twice, and UnlinkAsSource
  // takes off one entry per call.
  links_.push_back(std::move(link));
  return 0;
}

int CaptureVideoPlugin::UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) {
  // The unlinked destination gets no further frames.
  std::lock_guard<std::mutex> lock(links_mutex_);
  // Compares pointers, so it finds the same link object and not one with equal contents. An
  // unknown link is no error.
  auto it = std::find(links_.begin(), links_.end(), link);
  if (it != links_.end())
    links_.erase(it);
  return 0;
}

// Links towards this plugin are accepted but not kept; frames go out over links_ alone.
int CaptureVideoPlugin::LinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

int CaptureVideoPlugin::UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

// Without a core there is nobody to tell; the callers still return kErrOpenFailed, so the failure
// is not lost.
void CaptureVideoPlugin::NotifyOpenFailed() {
  if (!core())
    return;
  core()->NotifyMsg(std::make_shared<ExEventMsg>(
      kErrOpenFailed, 0, 0, 0, 0, 0, 0, std::string(), std::string()));
}

int32_t CaptureVideoPlugin::CaptureInit(const CaptureVideoConfig* config) {
  // A repeated init succeeds without applying the new configuration; to change it, call
  // CaptureDestory first.
  if (context_->status.load() != kUninit && context_->capture.load()) {
    DUV_LOGW(kCaptureVideoPluginTag, "CaptureInit() return invalid state");
    return 0;
  }
  if (!config) {
    DUV_LOGW(kCaptureVideoPluginTag, "CaptureInit() return invalid param");
    return kErrInvalidParam;
  }
  avbase::VideoCaptureInterface* capture = avbase::CreateVideoCapture(0);
  context_->capture.store(capture);
  if (!capture) {
    NotifyOpenFailed();
    DUV_LOGW(kCaptureVideoPluginTag, "video capture init error result=%d", -1);
    return kErrOpenFailed;
  }
  // Set before the camera is initialised. A frame that came this early would not be sent on, since
  // the status is not kStarted yet.
  capture->SetCallback(this);

  avbase::VideoCaptureConfig camera;
  camera.deviceName = std::string();
  camera.position = config->position;
  // The camera is asked for the mapped size: a 540x960 configuration opens it at 720x1280.
  MapResolution(config->width, config->height, &camera.width, &camera.height);
  camera.fps = config->fps;
  camera.rotation = config->orientation == 1   ? 270
                    : config->orientation == 2 ? 90
                                               : 0;
  camera.autoFocus = config->auto_focus;
  camera.torchOn = config->flash;
  camera.zoom = 1.0f;
  // The cast drops the fraction: 1.9 becomes 1.
  camera.exposure = static_cast<int32_t>(config->exposure);
  camera.outputType = 1;
  camera.mirror = true;
  camera.business = 2;
  const int32_t result = capture->InitCapture(camera);
  if (result != 0) {
    NotifyOpenFailed();
    DUV_LOGW(kCaptureVideoPluginTag, "video capture init error result=%d",
             result);
    return kErrOpenFailed;
  }
  // Set last, so after a failed init the status is still kUninit: start, stop and resume are
  // refused, and CaptureInit can be tried again.
  context_->status.store(kInited);
  DUV_LOGI(kCaptureVideoPluginTag, "video capture init success");
  return 0;
}

// Works from every status but kUninit, so a paused or stopped capture can be started again without
// a new init. A failed start leaves the status as it was.
int32_t CaptureVideoPlugin::CaptureStart(int32_t stream_id) {
  DUV_LOGI(kCaptureVideoPluginTag, "CaptureStart()");
  const int32_t status = context_->status.load();
  if (status == kUninit) {
    DUV_LOGW(kCaptureVideoPluginTag, "CaptureStart() return invalid state");
    return kErrInvalidState;
  }
  // The call succeeds but the given stream id is not taken: frames keep the one of the earlier
  // start.
  if (status == kStarted) {
    DUV_LOGW(kCaptureVideoPluginTag, "CaptureStart() already started");
    return 0;
  }
  if (avbase::VideoCaptureInterface* capture = context_->capture.load()) {
    const int32_t result = capture->StartCapture();
    // Stored before the status becomes kStarted, because frames read it in that state; the first
    // ones sent already carry the new id.
    context_->stream_id.store(stream_id);
    if (result != 0) {
      DUV_LOGW(kCaptureVideoPluginTag,
               "CaptureStart() video capture start error");
      return kErrOpenFailed;
    }
    DUV_LOGW(kCaptureVideoPluginTag,
             "CaptureStart() video capture start success");
  }
  {
    // Opens a fresh rate window, so that time spent stopped is not counted as time without frames.
    std::lock_guard<std::mutex> lock(context_->window_mutex);
    context_->window_start_pts = 0;
    context_->window_frames = 0;
  }
  context_->measured_fps.store(0);
  // This opens the way for frames in OnFrame and DataProcess, so it comes after the stream id and
  // the counters are set.
  context_->status.store(kStarted);
  DUV_LOGW(kCaptureVideoPluginTag, "video capture start success");
  return 0;
}

int32_t CaptureVideoPlugin::CaptureStop() {
  DUV_LOGW(kCaptureVideoPluginTag, "CaptureStop()");
  const int32_t status = context_->status.load();
  // Relies on the order of the status constants: everything from kBeforeStart to kBeforeStop,
  // started and paused included, can be stopped. A capture that was only initialised, or is
  // already stopped, is refused.
  if (status < kBeforeStart || status > kBeforeStop) {
    DUV_LOGW(kCaptureVideoPluginTag, "CaptureStop() return invalid state");
    return kErrInvalidState;
  }
  if (avbase::VideoCaptureInterface* capture = context_->capture.load()) {
    DUV_LOGW(kCaptureVideoPluginTag, "CaptureStop() stop video capture");
    capture->StopCapture();
    if (core())
      core()->NotifyMsg(
          std::make_shared<EventNotifyReq>(kEventCameraClosed, 0, 0));
  }
  // GetLastFramePtsMs and GetFrameRate read 0 once the capture has stopped.
  context_->last_pts.store(0);
  {
    std::lock_guard<std::mutex> lock(context_->window_mutex);
    context_->window_start_pts = 0;
    context_->window_frames = 0;
  }
  context_->measured_fps.store(0);
  context_->status.store(kStopped);
  DUV_LOGW(kCaptureVideoPluginTag,
           "CaptureStop() return TAVO_COMMON_RETURN_SUCCESS");
  return 0;
}

// Pausing twice succeeds, but only a started capture can be paused. The measured rate is kept,
// unlike in CaptureStop, so GetFrameRate goes on giving the last value during the pause.
int32_t CaptureVideoPlugin::CapturePause() {
  DUV_LOGW(kCaptureVideoPluginTag, "CapturePause()");
  const int32_t status = context_->status.load();
  if (status == kPaused) {
    DUV_LOGW(kCaptureVideoPluginTag, "CapturePause() already paused");
    return 0;
  }
  if (status != kStarted) {
    DUV_LOGW(kCaptureVideoPluginTag, "CapturePause() return invalid state");
    return kErrInvalidState;
  }
  if (avbase::VideoCaptureInterface* capture = context_->capture.load()) {
    DUV_LOGW(kCaptureVideoPluginTag, "CapturePause() pause video capture");
    capture->Pause();
  }
  {
    // Otherwise the pause would count as capture time. With 15 frames in a window opened 9 s
    // before the first frame after the pause, CountFrame would get 16 * 1000000 / 9000000 = 1
    // frame per second.
    std::lock_guard<std::mutex> lock(context_->window_mutex);
    context_->window_start_pts = 0;
    context_->window_frames = 0;
  }
  context_->status.store(kPaused);
  DUV_LOGW(kCaptureVideoPluginTag,
           "CapturePause() return TAVO_COMMON_RETURN_SUCCESS");
  return 0;
}

int32_t CaptureVideoPlugin::CaptureResume() {
  DUV_LOGW(kCaptureVideoPluginTag, "CaptureResume()");
  const int32_t status = context_->status.load();
  avbase::VideoCaptureInterface* capture = context_->capture.load();
  if (status == kUninit) {
    DUV_LOGW(kCaptureVideoPluginTag, "CaptureResume() return invalid state");
    return kErrInvalidState;
  }
  if (status == kStarted) {
    DUV_LOGW(kCaptureVideoPluginTag, "CaptureResume() already started");
    return 0;
  }
  // Nothing has run yet that could be resumed, so the camera is started instead. The stream id
  // stays as it was, since CaptureStart is where it is set. On failure the status remains kInited
  // and the call can be repeated.
  if (status == kInited) {
    if (capture) {
      DUV_LOGW(kCaptureVideoPluginTag, "CaptureResume() start video capture");
      if (capture->StartCapture() != 0) {
        NotifyOpenFailed();
        return kErrOpenFailed;
      }
    }
    context_->status.store(kStarted);
    return 0;
  }
  if (capture) {
    DUV_LOGW(kCaptureVideoPluginTag, "CaptureResume() resume video capture");
    capture->Resume();
  }
  context_->status.store(kStarted);
  DUV_LOGW(kCaptureVideoPluginTag,
           "CaptureResume() return TAVO_COMMON_RETURN_SUCCESS");
  return 0;
}

// Needs no CaptureStop before it, but then no kEventCameraClosed goes to the core.
int32_t CaptureVideoPlugin::CaptureDestory() {
  DUV_LOGW(kCaptureVideoPluginTag, "CaptureDestory()");
  if (context_->status.load() == kUninit) {
    DUV_LOGW(kCaptureVideoPluginTag, "CaptureDestory() return invalid state");
    return kErrInvalidState;
  }
  if (avbase::VideoCaptureInterface* capture = context_->capture.load()) {
    DUV_LOGW(kCaptureVideoPluginTag, "CaptureDestory() destory video capture");
    // Returns once no frame is inside this plugin any more.
    capture->SetCallback(nullptr);
    capture->UnInitCapture();
  }
  // The facade is the process's; the next CaptureInit takes it again.
  context_->capture.store(nullptr);
  // From here on the other calls are refused until CaptureInit has succeeded again.
  context_->status.store(kUninit);
  DUV_LOGW(kCaptureVideoPluginTag,
           "CaptureDestory() return TAVO_COMMON_RETURN_SUCCESS");
  return 0;
}

int32_t CaptureVideoPlugin::ControlCamera(const CameraControlReq* request) {
  if (context_->status.load() == kUninit)
    return kErrInvalidState;
  avbase::VideoCaptureInterface* capture = context_->capture.load();
  // A missing camera, a null request and an unknown type all return 0 with nothing done, so 0 does
  // not prove that the camera changed. The range check uses kExposure as the last type; a type
  // added after it must move this bound.
  if (!capture || !request || request->type < 0 ||
      request->type > CameraControlReq::kExposure) {
    return 0;
  }
  switch (request->type) {
    case CameraControlReq::kSwitchCamera:
      capture->SwitchCamera();
      break;
    case CameraControlReq::kAutoFocus:
      capture->SetCameraAutoFocusFaceModeEnabled(request->flag);
      break;
    case CameraControlReq::kFocusPoint:
      // The point is set first and the face mode after it, so the request's flag decides the mode
      // that remains.
      capture->SetCameraFocusPoint(request->value, request->value2);
      capture->SetCameraAutoFocusFaceModeEnabled(request->flag);
      break;
    case CameraControlReq::kZoom:
      capture->SetCameraZoom(request->value);
      break;
    case CameraControlReq::kFlash:
      capture->SetTorch(request->flag);
      break;
    case CameraControlReq::kExposure:
      capture->SetExposure(request->value);
      break;
  }
  return 0;
}

void CaptureVideoPlugin::SetFrameRate(int32_t fps) {
  const int32_t status = context_->status.load();
  // Loaded once, so that the null check and the call below use the same pointer.
  avbase::VideoCaptureInterface* capture = context_->capture.load();
  if (status == kUninit || !capture) {
    DUV_LOGI(kCaptureVideoPluginTag,
             "set frame rate failure, invalid status or plugin, ex.fps=%d, "
             "status=%d, plugin=%d!",
             fps, status, capture ? 1 : 0);
    return;
  }
  // A rate below 1 has no frame interval; the camera keeps its rate.
  if (fps < 1) {
    DUV_LOGI(kCaptureVideoPluginTag, "set frame rate failure, invalid fps=%d",
             fps);
    return;
  }
  // The interval is for the log alone: 15 frames per second give 1000 / 15 = 66 ms. The check
  // above also keeps this division from a zero.
  DUV_LOGI(kCaptureVideoPluginTag, "set frame rate fps=%d, frame_interval=%d",
           fps, 1000 / fps);
  capture->SetCameraFPS(fps);
}

// The rate measured from arriving frames, not the one requested with SetFrameRate. It is 0 after a
// start until the first window of a second closes.
int32_t CaptureVideoPlugin::GetFrameRate() {
  return context_->measured_fps.load();
}

int64_t CaptureVideoPlugin::GetLastFramePtsMs() {
  // The pts is kept in microseconds; the division drops the rest, so 1234567 gives 1234.
  return context_->last_pts.load() / 1000;
}

bool CaptureVideoPlugin::IsPaused() {
  return context_->status.load() == kPaused;
}

// This and the three read-backs after it share one rule: before a successful init, or without a
// camera, they give kNoCameraValue instead of asking the facade.
float CaptureVideoPlugin::GetCameraMaxZoom() {
  avbase::VideoCaptureInterface* capture = context_->capture.load();
  if (context_->status.load() == kUninit || !capture)
    return kNoCameraValue;
  return capture->GetCameraMaxZoomFactor();
}

float CaptureVideoPlugin::GetCameraExposure() {
  avbase::VideoCaptureInterface* capture = context_->capture.load();
  if (context_->status.load() == kUninit || !capture)
    return kNoCameraValue;
  return capture->GetCurrentExposure();
}

float CaptureVideoPlugin::GetCameraMinExposure() {
  avbase::VideoCaptureInterface* capture = context_->capture.load();
  if (context_->status.load() == kUninit || !capture)
    return kNoCameraValue;
  return capture->GetMinExposure();
}

float CaptureVideoPlugin::GetCameraMaxExposure() {
  avbase::VideoCaptureInterface* capture = context_->capture.load();
  if (context_->status.load() == kUninit || !capture)
    return kNoCameraValue;
  return capture->GetMaxExposure();
}

float CaptureVideoPlugin::QueryCamera(CameraQuery query) {
  switch (query) {
    case CameraQuery::kMaxZoom:
      return GetCameraMaxZoom();
    case CameraQuery::kExposure:
      return GetCameraExposure();
    case CameraQuery::kMinExposure:
      return GetCameraMinExposure();
    case CameraQuery::kMaxExposure:
      return GetCameraMaxExposure();
  }
  // Each query returns above; this is for a value outside the enum.
  return 0.0f;
}

// Counts a frame and updates the measured rate each time a window of at least a second closes. The
// result is the frame's number within its window, which the callers log; the frame that closes a
// window gets 0. Both input paths count here, frames that are later dropped included.
uint64_t CaptureVideoPlugin::CountFrame(int64_t pts) {
  std::lock_guard<std::mutex> lock(context_->window_mutex);
  context_->window_frames += 1;
  // A start of 0 means that no window is open, which is how start, stop and pause reset it. The
  // next frame then opens one with its own pts.
  if (context_->window_start_pts == 0) {
    context_->window_start_pts = pts;
  } else if (pts - context_->window_start_pts >= kWindowUs) {
    // The difference is at least kWindowUs here, so it is neither zero nor negative and the
    // unsigned cast keeps its value. With frames 40000 us apart, a window opened by the closing of
    // another ends at the 25th frame after it: 25 * 1000000 / 1000000 = 25.
    context_->measured_fps.store(static_cast<int32_t>(
        context_->window_frames * 1000000u /
        static_cast<uint64_t>(pts - context_->window_start_pts)));
    context_->window_start_pts = pts;
    context_->window_frames = 0;
  }
  context_->last_pts.store(pts);
  return context_->window_frames;
}

void CaptureVideoPlugin::SendOnLinks(
    const std::shared_ptr<duv::VideoFrame>& frame) {
  std::vector<std::shared_ptr<PluginLinkInfo>> links;
  {
    std::lock_guard<std::mutex> lock(links_mutex_);
    // Copied so that the lock is not held while destinations run: one that links or unlinks from
    // inside SendData would otherwise deadlock. The copied pointers keep the links alive, and a
    // change made meanwhile counts from the next frame.
    links = links_;
  }
  for (const auto& link : links)
    link->SendData(frame);
}

// The frame is only lent, so OnFrame has to copy its bytes.
void CaptureVideoPlugin::OnVideoFrame(const avbase::VideoFrame& frame) {
  OnFrame(frame);
}

// The caller gives the frame up, so OnFrame may take its data block instead of copying it.
void CaptureVideoPlugin::OnOwnedVideoFrame(avbase::VideoFrame& frame) {
  OnFrame(frame, &frame);
}

void CaptureVideoPlugin::OnCaptureEvent(int32_t event, int32_t value) {
  // The engine has no code for camera events; a stopped camera is logged
  // so that a frozen picture can be traced.
  DUV_LOGW(kCaptureVideoPluginTag, "capture event=%d value=%d", event, value);
}

// Builds the outgoing frame from a camera frame. `owned` is null for a lent frame and otherwise
// points to the same object as `frame`.
void CaptureVideoPlugin::OnFrame(const avbase::VideoFrame& frame,
                                 avbase::VideoFrame* owned) {
  // The status at entry decides whether the frame is wanted at all; it is read again before
  // sending, as a pause or stop may come while the picture is being prepared.
  const int32_t status = context_->status.load();
  const int32_t format = ImageFormatForFrameType(frame.type());
  const int64_t pts = frame.timestamp_us;
  std::shared_ptr<duv::VideoFrame> video;
  if (frame.type() == avbase::VideoFrame::kPixelBuffer) {
    // The frame's data is a buffer handle, not bytes: keep the buffer.
    if (platform::CVPixelBufferRef buffer =
            avbase::GetNativePixelBuffer(frame)) {
      // The retained reference belongs to the new frame, as the camera's frame keeps its own. The
      // format is read from the buffer itself, not from the frame type.
      video = std::make_shared<duv::VideoFrame>(
          platform::CVPixelBufferRetain(buffer), frame.width, frame.height,
          FormatOfPixelBuffer(buffer), frame.strides, pts, frame.rotation);
    }
  } else if (frame.Data() && frame.data_size > 0) {
    // A camera frame's picture is kept as it is: copying it again cost a
    // pass over every frame.
    auto* block = owned ? static_cast<uint8_t*>(owned->TakeData()) : nullptr;
    // Reached for a lent frame or when no block could be taken. If the allocation fails too, no
    // video is made and the frame is logged and dropped below.
    if (!block) {
      block = static_cast<uint8_t*>(malloc(frame.data_size));
      if (block)
        memcpy(block, frame.Data(), frame.data_size);
    }
    if (block) {
      // The size, strides and other fields are read after TakeData has run on the same object, so
      // this relies on TakeData leaving them in place.
      video = std::make_shared<duv::VideoFrame>(
          block, frame.data_size, frame.width, frame.height, frame.strides,
          static_cast<ImageFormat>(format), pts, frame.rotation);
    }
  }
  if (video) {
    // The wall clock at arrival, kept beside the pts, which is the camera's own timestamp.
    video->capture_time_ms = rtc::NowMs(rtc::TimeSource::kWall);
    video->source_plugin_id = id();
  } else {
    DUV_LOGE(kCaptureVideoPluginTag,
             "video_frame.Data() is nullptr or  video_frame.length_ <= 0!");
  }
  // Counted even when no picture could be made or the frame will be dropped, so the rate and last
  // pts follow what the camera delivers, not what is sent.
  const uint64_t sequence = CountFrame(pts);
  if (video && status == kStarted) {
    video->source_id = context_->stream_id.load();
    // A texture frame is sent even if the status has changed since entry; any other format is
    // dropped in that case.
    if (format == kImageFormatTextureOES ||
        context_->status.load() == kStarted) {
      DUV_LOGV(kCaptureVideoPluginTag,
               "video data process frame=%p w=%d, h=%d, fps=%d, pts=%lld, "
               "sec.no=%d !",
               static_cast<void*>(video.get()), video->width, video->height,
               context_->measured_fps.load(), static_cast<long long>(pts),
               static_cast<int>(sequence));
      SendOnLinks(video);
    } else {
      DUV_LOGD(kCaptureVideoPluginTag,
               "video data process, drop frame=%p, sec.no=%d, status=%s, "
               "format=%d not equal TEXTURE_OES !",
               static_cast<void*>(video.get()), static_cast<int>(sequence),
               StatusName(context_->status.load()), format);
    }
    return;
  }
  // Reached without a picture, when the logged frame is null, or when the capture was not started
  // at entry.
  DUV_LOGD(kCaptureVideoPluginTag,
           "video data process, drop frame=%p, sec.no=%d, status=%s !",
           static_cast<void*>(video.get()), static_cast<int>(sequence),
           StatusName(status));
}

// Takes a picture supplied as plugin data instead of one from the camera. It returns 0 when the
// frame was sent, and also when it was dropped because the capture was not started;
// kErrStatusChanged means that the status changed while the frame was being built.
int CaptureVideoPlugin::DataProcess(std::shared_ptr<PluginData> data,
                                    std::shared_ptr<PluginLinkInfo> link) {
  // The cast gives null both for null data and for data of another type, so one check covers both.
  auto item = std::dynamic_pointer_cast<CaptureVideoPluginData>(data);
  if (!item)
    return kErrEmptyFrame;
  ConsumeReport report(GetTaskQueue()->monitor(), item->type());
  const CaptureVideoConfig* config = item->config;
  if (!config) {
    DUV_LOGW(kCaptureVideoPluginTag,
             "capture video data process failure, empty config obj !");
    return kErrEmptyFrame;
  }
  const int32_t status = context_->status.load();
  // Formats other than 3, 7 and 8 go out with all four strides 0.
  int32_t strides[4] = {0, 0, 0, 0};
  if (config->format == 3) {
    // A stride of 5120 becomes 1280.
    strides[0] = config->stride / 4;
  } else if (config->format == 7 || config->format == 8) {
    strides[0] = config->stride;
    strides[1] = config->stride / 2;
  }
  const auto format = static_cast<ImageFormat>(config->format);
  std::shared_ptr<duv::VideoFrame> video;
  if (config->is_pixel_buffer) {
    // No retain here, unlike in OnFrame: the item's own reference passes to the frame. That is why
    // item->data is cleared below, or two owners would hold one reference.
    video = std::make_shared<duv::VideoFrame>(
        static_cast<platform::CVPixelBufferRef>(item->data), config->width,
        config->height, format, strides, item->pts, config->orientation);
  } else {
    video = std::make_shared<duv::VideoFrame>(
        static_cast<uint8_t*>(item->data), item->size, config->width,
        config->height, strides, format, item->pts, config->orientation);
  }
  // The frame owns the picture now.
  item->data = nullptr;
  video->capture_time_ms = rtc::NowMs(rtc::TimeSource::kWall);
  video->source_plugin_id = id();
  // Supplied pictures share the rate window and last pts with the camera's frames.
  const uint64_t sequence = CountFrame(item->pts);
  if (status == kStarted) {
    video->source_id = context_->stream_id.load();
    if (format == kImageFormatTextureOES ||
        context_->status.load() == kStarted) {
      DUV_LOGD(kCaptureVideoPluginTag,
               "video data process frame=%p w=%d, h=%d, fps=%d, pts=%lld, "
               "sec.no=%d !",
               static_cast<void*>(video.get()), video->width, video->height,
               context_->measured_fps.load(), static_cast<long long>(item->pts),
               static_cast<int>(sequence));
      SendOnLinks(video);
      // Set only once the frame has gone to the links; the other ways out leave the report's state
      // as it was constructed.
      report.set_state(kConsumeHandedOn);
      return 0;
    }
    DUV_LOGD(kCaptureVideoPluginTag,
             "video data process, drop frame=%p, sec.no=%d, status=%s, "
             "format=%d not equal TEXTURE_OES !",
             static_cast<void*>(video.get()), static_cast<int>(sequence),
             StatusName(context_->status.load()), config->format);
    // The picture goes with `video`: item->data is already null, so the caller cannot send the
    // same item again.
    return kErrStatusChanged;
  }
  DUV_LOGD(kCaptureVideoPluginTag,
           "video data process, drop frame=%p, sec.no=%d, status=%s !",
           static_cast<void*>(video.get()), static_cast<int>(sequence),
           StatusName(status));
  return 0;
}

}  // namespace avcore
