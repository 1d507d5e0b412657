// The push calls of the engine on the shipped plugins.
#include "core/plugin_interface.h"
#include "encoders/audio_encoder.h"
#include "output/rtmp/rtmp_pusher_plugin.h"
#include "plugins/audio_encoder_plugin.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/capture_video_plugin.h"
#include "plugins/video_encoder_plugin.h"
#include "pusher/bindings/real_plugins.h"
#include "pusher/push_bindings.h"
#include "render/video_render_plugin.h"

namespace engine {

namespace {

using avcore::PluginInterface;

// The RTMP plugin's status while connected and sending.
constexpr int32_t kRtmpPushing = 3;

// Casting the address rather than the reference makes a plugin of another class come back as null
// instead of throwing std::bad_cast. Callers must test the result before using it.
avcore::RtmpPusherPlugin* AsRtmp(PluginInterface& p) {
  return dynamic_cast<avcore::RtmpPusherPlugin*>(&p);
}
avcore::VideoEncoderPlugin* AsVideoEncoder(PluginInterface& p) {
  return dynamic_cast<avcore::VideoEncoderPlugin*>(&p);
}
avcore::CaptureVideoPlugin* AsCapture(PluginInterface& p) {
  return dynamic_cast<avcore::CaptureVideoPlugin*>(&p);
}
avcore::VideoRenderPlugin* AsRender(PluginInterface& p) {
  return dynamic_cast<avcore::VideoRenderPlugin*>(&p);
}

}  // namespace

// Builds the table from lambdas that capture nothing, so it depends on no object's lifetime: the
// plugin is looked up from the argument on each call. For a plugin of another class, init, start
// and reconnect give -1, while stop, uninit, pause and resume give 0, so tearing down or pausing
// such a plugin does not read as an error.
PushBindings MakeRealPushBindings() {
  PushBindings b;
  // Only the RTMP output ships; a plugin of another class counts as one
  // that failed.
  b.output_init = [](PluginInterface& p, const OutputInitParams& params) {
    auto* r = AsRtmp(p);
    if (!r)
      return -1;
    avcore::PusherInitReq req;
    req.send_timeout_ms = params.send_timeout_ms;
    req.connect_retry_count = params.connect_retry_count;
    req.reconnect_interval_ms = params.connect_retry_interval_ms;
    req.audio_only = params.audio_only ? 1 : 0;
    req.pts_max_diff_ms = params.pts_max_diff;
    // The tuning slots are positional: 0 is the send timeout limit, 1 the queue's high mark and 2
    // its low mark. Whoever fills the array has to keep this order, since nothing here checks that
    // the high mark is above the low one.
    req.max_send_timeouts = params.tuning[0];
    req.video_queue_high_water = params.tuning[1];
    req.video_queue_low_water = params.tuning[2];
    req.is_hevc = params.hevc;
    return r->Init(req);
  };
  b.output_start = [](PluginInterface& p, const std::string& url) {
    auto* r = AsRtmp(p);
    return r ? r->Start(url) : -1;
  };
  b.output_stop_working = [](PluginInterface& p) {
    auto* r = AsRtmp(p);
    return r ? r->StopWorking() : 0;
  };
  // Stopping maps to Reset(), not to StopWorking(), which has its own binding above; Uninit() is a
  // third, separate step.
  b.output_stop = [](PluginInterface& p) {
    auto* r = AsRtmp(p);
    return r ? r->Reset() : 0;
  };
  b.output_uninit = [](PluginInterface& p) {
    auto* r = AsRtmp(p);
    return r ? r->Uninit() : 0;
  };
  b.output_reconnect = [](PluginInterface& p, const std::string& url) {
    auto* r = AsRtmp(p);
    return r ? r->Reconnect(url) : -1;
  };
  b.output_set_source = [](PluginInterface& p, int id) {
    if (auto* r = AsRtmp(p))
      r->SetTargetPluginId(id);
  };
  b.output_sending = [](PluginInterface& p) {
    auto* r = AsRtmp(p);
    // The null test comes first, so context() is reached only on an RTMP plugin. The status is
    // compared for equality: 2 or 4 both read as not sending.
    return r && r->context()->mStatus.load() == kRtmpPushing;
  };

  b.video_encoder_init = [](PluginInterface& p, const VideoEncoderParams& v) {
    auto* e = AsVideoEncoder(p);
    if (!e)
      return -1;
    avcore::VideoEncoderInitConfig c;
    c.width = v.width;
    c.height = v.height;
    c.bitrate_kbps = v.bitrate_kbps;
    c.max_bitrate_kbps = v.max_bitrate_kbps;
    c.fps = v.fps;
    c.gop_frames = v.gop_frames;
    c.pixel_format = v.pixel_format;
    c.codec = v.codec;
    c.b_frames = v.b_frames;
    c.software_encoder = v.software ? 1 : 0;
    return e->InitEnc(c);
  };
  b.video_encoder_uninit = [](PluginInterface& p) {
    auto* e = AsVideoEncoder(p);
    return e ? e->UnInitEnc(0) : 0;
  };
  b.video_encoder_set_source = [](PluginInterface& p, int id) {
    if (auto* e = AsVideoEncoder(p))
      e->SetTargetPluginId(id);
  };
  b.video_encoder_switch = [](PluginInterface& p, bool hardware) {
    auto* e = AsVideoEncoder(p);
    // The flag here is 1 for hardware, the opposite sense of software_encoder in the init call,
    // where 1 means software.
    return e ? e->SwitchEncoderType(hardware ? 1 : 0) : 0;
  };

  // Mixes the caller's parameters with values fixed here, so changing mode, complexity or the
  // sample rate ceiling means editing this function, not the caller.
  b.audio_encoder_init = [](PluginInterface& p, const AudioEncoderParams& a) {
    auto* e = dynamic_cast<avcore::AudioEncoderPlugin*>(&p);
    if (!e)
      return -1;
    avbase::AudioEncoderConfig c;
    c.codec = a.codec;
    c.mode = 1;
    c.sample_rate = a.sample_rate;
    c.channels = a.channels;
    c.bitrate = a.bitrate;
    c.application = 0;
    c.max_sample_rate = 48000;
    c.complexity = 5;
    c.aot = a.object_type;
    c.eld_sbr = 0;
    // The caller's SBR flag travels in reserved_a, while eld_sbr stays 0 whatever the caller asked
    // for.
    c.reserved_a = a.sbr_flag ? 1 : 0;
    c.transport = a.bitstream_type;
    c.compensate_delay = 0;
    c.accumulate = 1;
    // Copies reserved_a, so it has to come after that field is set: with sbr_flag true both are 1,
    // otherwise both are 0.
    c.reserved_b = c.reserved_a;
    // The configuration is a local, so the pointer is good only until InitEnc returns.
    return e->InitEnc(&c);
  };
  b.audio_encoder_uninit = [](PluginInterface& p) {
    auto* e = dynamic_cast<avcore::AudioEncoderPlugin*>(&p);
    return e ? e->UnInitEnc() : 0;
  };
  b.audio_process_change_format = [](PluginInterface& p, int32_t rate,
                                     int32_t channels) {
    if (auto* a = dynamic_cast<avcore::AudioProcessPlugin2*>(&p))
      a->ChangeOutAudioFormat(rate, channels);
  };
  b.audio_denoise_on = [](PluginInterface& p) {
    auto* a = dynamic_cast<avcore::AudioProcessPlugin2*>(&p);
    // A plugin of another class answers false, the same as a process plugin with denoise off.
    return a && a->IsDenoiseOn();
  };

  b.capture_pause = [](PluginInterface& p) {
    auto* c = AsCapture(p);
    return c ? static_cast<int>(c->CapturePause()) : 0;
  };
  b.capture_resume = [](PluginInterface& p) {
    auto* c = AsCapture(p);
    return c ? static_cast<int>(c->CaptureResume()) : 0;
  };
  b.capture_paused = [](PluginInterface& p) {
    auto* c = AsCapture(p);
    return c && c->IsPaused();
  };
  b.render_set_paused = [](PluginInterface& p, bool paused) {
    auto* r = AsRender(p);
    return r ? r->SetPaused(paused ? 1 : 0) : 0;
  };
  b.render_display_push_image = [](PluginInterface& p, bool pause,
                                   bool network) {
    auto* r = AsRender(p);
    return r ? r->DisplayPushImage(pause, network) : 0;
  };
  // A plugin of another class gives 0, which a reader can't tell from a cost that converts to 0.
  b.render_ms_per_frame = [](PluginInterface& p) -> int32_t {
    auto* r = AsRender(p);
    return r ? static_cast<int32_t>(r->GetRenderCostMs()) : 0;
  };
  return b;
}

}  // namespace engine
