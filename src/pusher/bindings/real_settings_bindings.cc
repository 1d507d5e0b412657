// The figures and settings calls of the engine (bitrate control, camera,
// render, status) on the shipped plugins.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/plugin_interface.h"
#include "output/rtmp/rtmp_pusher_plugin.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/audio_encoder_plugin.h"
#include "plugins/capture_video_plugin.h"
#include "plugins/video_detect_plugin.h"
#include "plugins/video_encoder_plugin.h"
#include "pusher/bindings/real_plugins.h"
#include "render/video_canvas_plugin.h"
#include "render/video_render_plugin.h"

namespace engine {

namespace {

using avcore::PluginInterface;

// Gives null when the plugin is not a T. The bindings below then return -1, 0 or an untouched
// figures struct, or do nothing if they return no value.
template <class T>
T* As(PluginInterface& p) {
  return dynamic_cast<T*>(&p);
}

// Saturates instead of wrapping: 3,000,000,000 becomes 2,147,483,647, where a plain cast would
// typically give a negative number and make a large count look like an invalid one.
int32_t Clamp32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Writes into the caller's table and leaves members it does not assign as they were, so it can be
// combined with other functions that fill the same table. `b` must not be null. As the lambdas
// hold no state, calling it again just sets the same bindings.
void AddRealSettingsBindings(PluginBindings* b) {
  b->video_encoder_figures = [](PluginInterface& p) {
    VideoEncodeFigures f;
    auto* e = As<avcore::VideoEncoderPlugin>(p);
    if (!e)
      return f;
    // One copy is read throughout, so all figures below come from a single GetStatistics() call.
    const avcore::VideoEncoderStatistics s = e->GetStatistics();
    // The units differ on purpose of the readers: this one is in bit/s and the target below in
    // kbit/s. BitrateMonitor::RtmpCheck multiplies the target by 1000 before comparing the two.
    f.real_bps = s.encoded_bps;
    f.target_kbps = s.target_bitrate_kbps;
    f.fps = s.encoded_fps;
    f.width = s.encoded_width;
    f.height = s.encoded_height;
    f.qp = s.last_qp;
    f.total_frames = s.total_frames;
    f.encode_time_us = s.encoded_duration;
    // Carries the same value as target_kbps.
    f.encode_param = s.target_bitrate_kbps;
    f.encoder_mode = s.software ? 1 : 0;
    f.extra = s.frame_rate;
    return f;
  };
  b->video_encoder_update_bitrate = [](PluginInterface& p, int32_t bitrate,
                                       int32_t max_bitrate) {
    auto* e = As<avcore::VideoEncoderPlugin>(p);
    return e ? e->UpdateConfigReq(bitrate, max_bitrate) : -1;
  };
  b->rtmp_send_figures = [](PluginInterface& p, int64_t window_us) {
    RtmpSendFigures f;
    auto* r = As<avcore::RtmpPusherPlugin>(p);
    if (!r)
      return f;
    f.cached_frames = Clamp32(r->context()->mVideoQueueLength.load());
    // In bit/s and passed on with its sign: RtmpCheck takes a negative rate to mean that the
    // window has no figure yet, so it must not be clamped to 0 here.
    f.bandwidth_bps = r->GetLatestVideoBitRate(window_us);
    // A byte count despite the getter's name. BitrateMonitor::SocketOverflow compares it with half
    // the buffer size below: with a 65,536 byte buffer, more than 32,768 pending bytes count as
    // filling up, and the third such check in a row reports overflow.
    f.socket_pending_bytes = r->GetSocketBufferOverflow();
    f.socket_buffer_bytes = r->GetSocketSendBufferSize();
    f.socket_send_delay_ms = r->GetSocketSendTimeDelay();
    return f;
  };
  b->rtmp_reset_statistics = [](PluginInterface& p) {
    if (auto* r = As<avcore::RtmpPusherPlugin>(p))
      r->ResetStatisticsInfo();
  };

  b->camera_control = [](PluginInterface& p, const CameraControlReq& req) {
    auto* c = As<avcore::CaptureVideoPlugin>(p);
    if (!c)
      return 0;
    avcore::CameraControlReq r;
    r.type = req.kind;
    r.value = req.value;
    r.value2 = req.value2;
    r.flag = req.flag;
    // The cast gives this return the same type as the `return 0` above, which a lambda without a
    // declared return type requires. The request is a local, so its address is good only during
    // the call.
    return static_cast<int>(c->ControlCamera(&r));
  };
  b->camera_query = [](PluginInterface& p, CameraQuery q) -> float {
    auto* c = As<avcore::CaptureVideoPlugin>(p);
    if (!c)
      return 0.0f;
    // There is no default label; a value outside these cases leaves the switch and gets the 0.0f
    // below.
    switch (q) {
      case CameraQuery::kMaxZoom:
        return c->GetCameraMaxZoom();
      case CameraQuery::kExposure:
        return c->GetCameraExposure();
      case CameraQuery::kMinExposure:
        return c->GetCameraMinExposure();
      case CameraQuery::kMaxExposure:
        return c->GetCameraMaxExposure();
    }
    return 0.0f;
  };
  b->capture_last_time_us = [](PluginInterface& p) -> int64_t {
    auto* c = As<avcore::CaptureVideoPlugin>(p);
    // The plugin keeps milliseconds and the engine wants microseconds: 1,500 becomes 1,500,000. A
    // plugin of another class gives 0.
    return c ? c->GetLastFramePtsMs() * 1000 : 0;
  };

  b->render_switch_push_mirror = [](PluginInterface& p) {
    auto* r = As<avcore::VideoRenderPlugin>(p);
    return r ? r->SwitchOutputMirror() : -1;
  };
  b->render_switch_preview_mirror = [](PluginInterface& p) {
    auto* r = As<avcore::VideoRenderPlugin>(p);
    return r ? r->SwitchPreviewMirror() : -1;
  };
  b->render_set_display_mode = [](PluginInterface& p, int32_t mode) {
    if (auto* r = As<avcore::VideoRenderPlugin>(p))
      r->SetDisplayMode(mode);
  };
  b->render_set_output_resolution = [](PluginInterface& p, int32_t w,
                                       int32_t h) {
    auto* r = As<avcore::VideoRenderPlugin>(p);
    return r ? r->SetOutputResolution(w, h) : -1;
  };
  b->render_fps = [](PluginInterface& p) -> int32_t {
    auto* r = As<avcore::VideoRenderPlugin>(p);
    return r ? r->GetRenderFps() : 0;
  };
  b->detect_set_frame_size = [](PluginInterface& p, int32_t w, int32_t h) {
    if (auto* d = As<avcore::VideoDetectPlugin>(p))
      d->SetResolution(w, h);
  };
  b->canvas_set_output_size = [](PluginInterface& p, int32_t w, int32_t h) {
    if (auto* c = As<avcore::VideoCanvasPlugin>(p))
      c->SetOutputSize(w, h);
  };

  b->audio_device_sample_rate = [](PluginInterface& p) -> int32_t {
    auto* d = As<avcore::AudioDevicePlugin>(p);
    return d ? d->measured_capture_rate() : 0;
  };
  b->audio_encoder_info = [](PluginInterface& p, int32_t info) -> int64_t {
    auto* e = As<avcore::AudioEncoderPlugin>(p);
    return e ? e->getAudioEncoderInfo(info) : 0;
  };

  // Gathers the upload status from the context's counters and the plugin's getters. Each counter
  // is loaded on its own, so while packets are being sent the figures lie close together but are
  // not a snapshot of one instant.
  b->rtmp_upload_figures = [](PluginInterface& p, int64_t window_us) {
    UploadFigures u;
    auto* r = As<avcore::RtmpPusherPlugin>(p);
    if (!r)
      return u;
    const avcore::RtmpPusherContext& c = *r->context();
    // Divides before clamping, so only the kbit/s value has to fit: 3,000,000,000 bit/s gives
    // 3,000,000 without saturating.
    u.audio_upload_kbps = Clamp32(r->GetCurrentAudioSendBitrate() / 1000);
    u.video_upload_kbps = Clamp32(r->GetCurrentVideoSendBitrate() / 1000);
    u.audio_packets_in_buffer = c.mAudioQueueLength.load();
    u.video_packets_in_buffer = c.mVideoQueueLength.load();
    u.uploaded_audio_pts = c.mLastAudioPts.load();
    u.uploaded_video_pts = c.mLastVideoPts.load();
    // The before and after adjustment timestamps are divided by 1000 to give milliseconds, unlike
    // the uploaded ones above, which keep the context's own unit. Don't subtract one kind from the
    // other without converting.
    u.audio_pts_before_adjust_ms = c.mLastAudioPtsIn.load() / 1000;
    u.video_pts_before_adjust_ms = c.mLastVideoPtsIn.load() / 1000;
    u.audio_pts_after_adjust_ms = c.mLastAudioPtsTried.load() / 1000;
    u.video_pts_after_adjust_ms = c.mLastVideoPtsTried.load() / 1000;
    u.previous_key_frame_pts = c.mLastKeyFramePts.load();
    u.last_video_pts_in_buffer = c.mLastVideoPtsQueued.load();
    u.last_audio_pts_in_buffer = c.mLastAudioPtsQueued.load();
    u.uploaded_bytes = c.mBytesSent.load();
    u.uploaded_video_frames = c.mVideoSendCount.load();
    u.uploaded_audio_frames = c.mAudioSendCount.load();
    // Frames sent plus frames dropped: 100 sent and 5 dropped give 105. Frames still queued are
    // not included. The send count is loaded again here, so it may already be ahead of
    // uploaded_video_frames.
    u.video_frame_counter = c.mVideoSendCount.load() + c.mVideoDropCount.load();
    u.audio_frame_counter = c.mAudioSendCount.load() + c.mAudioDropCount.load();
    u.dropped_video_frames = Clamp32(c.mVideoDropCount.load());
    u.disconnects = c.mReconnectTriggerCount.load();
    u.reconnects = c.mReconnectAttemptCount.load();
    u.audio_capture_to_upload_ms = r->GetAudioLatency() / 1000;
    u.video_capture_to_upload_ms = r->GetVideoLatency() / 1000;
    u.current_packet_size = c.mLastPacketSize.load();
    u.av_pts_diff = c.mAvPtsDiff.load();
    u.queue_value = Clamp32(c.mBytesQueued.load());
    u.max_audio_packets_in_buffer = c.mMaxAudioPacketSize.load();
    u.max_video_packets_in_buffer = c.mMaxVideoPacketSize.load();
    u.time_difference = Clamp32(c.mMaxPtsSpan.load());
    // The division loses a small negative rate: -1 becomes 0, so here a missing rate can look like
    // an idle link, while rtmp_send_figures keeps the sign.
    u.latest_video_kbps = r->GetLatestVideoBitRate(window_us) / 1000;
    u.latest_audio_kbps = r->GetLatestAudioBitRate(window_us) / 1000;
    // The same counter as current_packet_size, loaded a second time; the two differ if a packet
    // went out in between.
    u.last_send_size = c.mLastPacketSize.load();
    const avcore::RtmpVideoDelays d = r->GetVideoDelayInfo();
    // The slots are positional: before encoding, encoding, sending, then the total. Readers index
    // them by number, so the order must stay.
    u.delays_ms[0] = d.pre_encode_ms;
    u.delays_ms[1] = d.encode_ms;
    u.delays_ms[2] = d.send_ms;
    u.delays_ms[3] = d.total_ms;
    u.video_frame_sizes = r->GetVideoSendFpsHistory();
    u.video_frame_queue = r->GetVideoQueueHistory();
    u.audio_frame_queue = r->GetAudioQueueHistory();
    return u;
  };
}

}  // namespace engine
