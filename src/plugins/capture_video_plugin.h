// The first stage of the camera pipeline: drives the process-wide camera
// facade through a small state machine, receives every camera frame as the
// facade's observer, wraps it as a pipeline frame (a copy the frame owns)
// and sends it on each outgoing link while capture is started.
//
// Threads: the control operations run on the caller's thread (the engine's
// pusher queue), camera frames arrive on the camera's output thread, and
// capture data items on the plugin's own queue. The status is atomic; the
// frame-rate window and the links are guarded by their own locks.
#ifndef PLUGINS_CAPTURE_VIDEO_PLUGIN_H_
#define PLUGINS_CAPTURE_VIDEO_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/plugin_interface.h"
#include "device/video/video_capture_interface.h"
#include "plugins/capture_control.h"

namespace duv {
class VideoFrame;
}  // namespace duv

namespace avcore {

class MicroCoreHandler;

// A captured picture handed to the plugin's queue directly: memory (or, with
// the configuration's is_pixel_buffer, a platform pixel buffer whose
// reference the item hands over), its size, its time in µs and the
// configuration describing it.
class CaptureVideoPluginData : public PluginData {
 public:
  CaptureVideoPluginData() : PluginData(kPluginDataRawVideo) {}
  ~CaptureVideoPluginData() override;

  void* data = nullptr;
  int32_t size = 0;
  int64_t pts = 0;
  const CaptureVideoConfig* config = nullptr;
};

// Shared state of one capture plugin.
struct CaptureVideoContext {
  std::atomic<int32_t> status{0};
  std::atomic<avbase::VideoCaptureInterface*> capture{nullptr};
  // The frame-rate window, counted from any thread.
  std::mutex window_mutex;
  int64_t window_start_pts = 0;  // guarded by window_mutex
  uint64_t window_frames = 0;    // guarded by window_mutex
  std::atomic<int32_t> measured_fps{0};
  std::atomic<int64_t> last_pts{0};
  std::atomic<int32_t> stream_id{-1};
};

class CaptureVideoPlugin
    : public PluginInterface,
      public CaptureControl,
      public avbase::VideoCaptureInterface::VideoCaptureCallBack {
 public:
  enum Status : int32_t {
    kUninit = 0,
    kInited = 1,
    kBeforeStart = 2,
    kStarted = 3,
    kBeforePause = 4,
    kPaused = 5,
    kBeforeStop = 6,
    kStopped = 7,
    kBeforeDestroy = 8,
  };
  static constexpr int32_t kErrInvalidState = 0x10005001;
  static constexpr int32_t kErrOpenFailed = 0x10005003;
  static constexpr int32_t kErrInvalidParam = -2;
  static constexpr int32_t kEventCameraClosed = 0x10005503;
  // What the getters answer without a camera: 0x10005000 as a float.
  static constexpr float kNoCameraValue = 268455936.0f;

  CaptureVideoPlugin(MicroCoreHandler* core, int id);
  // Leaves the facade alone, except that it stops being its observer.
  ~CaptureVideoPlugin() override;

  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo> link) override;
  int MsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int LinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;

  int32_t CaptureInit(const CaptureVideoConfig* config) override;
  int32_t CaptureStart(int32_t stream_id) override;
  int32_t CaptureStop() override;
  int32_t CapturePause() override;
  int32_t CaptureResume() override;
  int32_t CaptureDestory() override;
  int32_t ControlCamera(const CameraControlReq* request) override;
  void SetFrameRate(int32_t fps) override;
  int32_t GetFrameRate() override;
  int64_t GetLastFramePtsMs() override;
  bool IsPaused() override;
  float GetCameraMaxZoom();
  float GetCameraExposure();
  float GetCameraMinExposure();
  float GetCameraMaxExposure();
  float QueryCamera(CameraQuery query) override;

  // The camera observer. With `owned` (the same frame) its memory image is
  // kept instead of copied.
  void OnFrame(const avbase::VideoFrame& frame,
               avbase::VideoFrame* owned = nullptr);
  void OnVideoFrame(const avbase::VideoFrame& frame) override;
  void OnOwnedVideoFrame(avbase::VideoFrame& frame) override;
  void OnCaptureEvent(int32_t event, int32_t value) override;

  // The size the camera opens for a requested size.
  static void MapResolution(int32_t width,
                            int32_t height,
                            int32_t* out_width,
                            int32_t* out_height);
  // The pipeline image format of a camera frame type; -1 for none.
  static int32_t ImageFormatForFrameType(int32_t frame_type);
  // "UNINIT" ... "BEFORE_DESTROY", "UNKNOWN_STATUS" outside the table.
  static const char* StatusName(int32_t status);

  int32_t status() const { return context_->status.load(); }
  const std::shared_ptr<CaptureVideoContext>& context() const {
    return context_;
  }

 private:
  // Counts one frame with time `pts` (µs) in the frame-rate window; returns
  // the frame's number in the window ("sec.no").
  uint64_t CountFrame(int64_t pts);
  // Sends `frame` on every link, in link order.
  void SendOnLinks(const std::shared_ptr<duv::VideoFrame>& frame);
  void NotifyOpenFailed();

  std::shared_ptr<CaptureVideoContext> context_;
  std::mutex links_mutex_;
  std::vector<std::shared_ptr<PluginLinkInfo>> links_;  // guarded by above
};

}  // namespace avcore

#endif  // PLUGINS_CAPTURE_VIDEO_PLUGIN_H_
