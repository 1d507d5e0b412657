// The video dynamic control of one video send stream. Declared here with the
// operations the QoS bridge calls; the video dynamic control completes it.
#ifndef RQSE_VIDEO_DYNAMIC_CONTROL_VIDEO_DYNAMIC_CONTROL_H_
#define RQSE_VIDEO_DYNAMIC_CONTROL_VIDEO_DYNAMIC_CONTROL_H_

#include <cstdint>
#include <string>

namespace webrtc_qos {

struct UpdateStatusResult {
  uint32_t ssrc = 0;
  int32_t br = 0;
  uint16_t fps = 0;
  uint16_t w = 0;
  uint16_t h = 0;
  uint8_t max_qp = 0;
  uint8_t min_qp = 0;
  uint8_t same_min_max_qp_svc = 0;
  uint8_t svc_layers = 0;
  uint8_t remove_ns = 0;
  uint8_t fast_qp = 0;
};

struct UpdateEventResult {
  uint32_t value = 0;
  uint8_t first = 0;
  uint8_t second = 0;
  int64_t wide = 0;
};

// What the control reports to the engine, on its queue.
class VideoDynamicObserver {
 public:
  virtual void OnVideoStatusStrategy(uint32_t ssrc,
                                     const UpdateStatusResult& result) = 0;
  virtual void OnVideoEventStrategy(uint32_t ssrc,
                                    const UpdateEventResult& result) = 0;
  virtual void OnTriggerBWStragtegy(uint32_t ssrc) = 0;
  virtual ~VideoDynamicObserver() = default;
};

struct VideoDynamicInfo {
  uint32_t ssrc = 0;
  std::string track_name;
  bool has_network = false;
  float loss = 0;
  int64_t rtt = 0;
  uint32_t bitrate_bps = 0;
  uint8_t loss_byte = 0;
  uint32_t out_alloc_media = 0;
  bool has_frame = false;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t frame_byte = 0;  // the frame's QP
  // The whole encoded length: a key frame over 64 KB must count in full in
  // the dropper and the sent bitrate.
  uint32_t length = 0;
  // An encoder key frame: the dropper spreads its size over the next frames
  // instead of charging it at once.
  bool key_frame = false;
  int64_t capture_ms = 0;
  int64_t duration = 0;  // encode cost, ms
  int32_t codec_preset = 0;
};

class VideoDynamicControl {
 public:
  // The figures rqse_status prints; allowed 0 when sending is not allowed.
  struct Status {
    uint32_t allowed = 1;
    uint16_t c_w = 0, c_h = 0, c_f = 0;
    uint16_t i_w = 0, i_h = 0, i_f = 0;
    uint32_t enc_ms = 0;
  };
  // The encoder's configured limits, given at creation and on a profile
  // update. Bitrates in bps.
  struct EncoderConfig {
    uint32_t ssrc = 0;
    std::string stream_label;
    int32_t track_kind = 2;  // 1 small camera, 4 screen share
    int32_t is_screen = 0;
    int32_t codec = 2;  // 2 H.264, 3 HEVC
    int32_t max_bitrate = 0;
    int32_t min_bitrate = 0;
    int32_t max_framerate = 0;
    int32_t max_width = 0;
    int32_t max_height = 0;
    int32_t max_pixel_count = 0;
    uint16_t framerate_floor = 0;  // keep at least 5 fps (screen-like)
  };
  virtual ~VideoDynamicControl() = default;
  // A receiver's back-channel request for the stream: kind 1 from an scc
  // change, 2 from an rcc change. Posts to the control's queue.
  virtual void OnReceivedVBCM(uint32_t ssrc, uint8_t kind) = 0;
  // Each posts to the control's queue "rqse_vdc_queue".
  virtual void RegistVideoDynamicObserver(VideoDynamicObserver* observer) = 0;
  virtual void UpdateVidoDynamicInfo(const VideoDynamicInfo& info) = 0;
  virtual void SetGopInfo(int32_t duration, int32_t interval) = 0;
  virtual Status GetStatus() = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_DYNAMIC_CONTROL_VIDEO_DYNAMIC_CONTROL_H_
