// The engine's settings calls, handed to the camera and video settings, the
// status read and the process-wide log settings.
//
// The status body runs on the pusher queue, in order with push start and
// stop, so it never sees a half-built or half-torn-down pipeline.
#include <algorithm>
#include <mutex>
#include <string>

#include "core/common_params.h"
#include "core/core_log.h"
#include "core/duv_log_adapter.h"
#include "pusher/extern_video_packet_info.h"
#include "pusher/live_push_status_info.h"
#include "pusher/native_live_pusher.h"

namespace engine {

namespace {

// Keys of the per-plugin counters in the status text, by column.
constexpr const char* kStatusKeys[kStatisticsColumns] = {
    "arem:", "vrem:", "acon:", "vcon:", "apro:", "vpro:", "cmd:", "if:"};

// The process-wide log settings.
std::mutex g_log_mutex;
// Starts at 3, so a first SetLogLevel(3) finds nothing changed and returns without calling the
// adapter.
int g_log_level = 3;             // guarded by g_log_mutex
// Kept beside the level because SetConsoleLevel takes both values at once: each setter changes one
// and sends the other from here.
bool g_console_enabled = false;  // guarded by g_log_mutex

// What the status reports for a configuration that left these unset: the
// encoders' own defaults (AAC-LC, a key frame every two seconds).
constexpr int32_t kDefaultAudioProfile = 2;
constexpr int32_t kDefaultGopSeconds = 2;

// Brings a 64-bit figure into 0..INT32_MAX for the 32-bit status fields. 812 stays 812, -3 gives
// 0, and 3000000000 gives 2147483647, where a bare cast would lose the value.
int32_t NonNegative(int64_t v) {
  return v < 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX));
}

}  // namespace

// Camera and video settings.

int NativeLivePusher::SwitchCamera() {
  // The camera calls keep no state at this level. Each hands its arguments to camera_ and returns
  // the answer unchanged, so range and state rules belong there and not in these wrappers.
  return camera_.SwitchCamera();
}

int NativeLivePusher::SetCameraAutoFocus(bool auto_focus) {
  return camera_.SetCameraAutoFocus(auto_focus);
}

int NativeLivePusher::SetCameraFocusOnPoint(bool auto_focus, float x, float y) {
  return camera_.SetCameraFocusOnPoint(auto_focus, x, y);
}

int NativeLivePusher::SetCameraZoom(float zoom) {
  return camera_.SetCameraZoom(zoom);
}

int NativeLivePusher::SetCameraExposure(float exposure) {
  return camera_.SetCameraExposure(exposure);
}

int NativeLivePusher::SetFlash(bool flash) {
  return camera_.SetFlash(flash);
}

// The four getters answer with a bare float, so the caller gets no result code beside the figure.
float NativeLivePusher::GetCameraMaxZoom() {
  return camera_.GetCameraMaxZoom();
}

float NativeLivePusher::GetCameraExposure() {
  return camera_.GetCameraExposure();
}

float NativeLivePusher::GetCameraMinExposure() {
  return camera_.GetCameraMinExposure();
}

float NativeLivePusher::GetCameraMaxExposure() {
  return camera_.GetCameraMaxExposure();
}

int NativeLivePusher::SetPushMirror(bool mirror) {
  return video_.SetPushMirror(mirror);
}

int NativeLivePusher::SetPreviewMirror(bool mirror) {
  return video_.SetPreviewMirror(mirror);
}

int NativeLivePusher::SetDisplayMode(int mode) {
  return video_.SetDisplayMode(mode);
}

// The limits are in kbit/s, while the encoder figures read in GetLiveInfoBody are in bit/s and are
// divided by 1000 there.
int NativeLivePusher::SetMaxVideoBitrate(int max_bitrate_kbps) {
  return video_.SetMaxVideoBitrate(max_bitrate_kbps);
}

int NativeLivePusher::SetMinVideoBitrate(int min_bitrate_kbps) {
  return video_.SetMinVideoBitrate(min_bitrate_kbps);
}

int NativeLivePusher::ChangeResolution(int width, int height) {
  return video_.ChangeResolution(width, height);
}

int NativeLivePusher::ChangeCustomVideoResolution(int width, int height) {
  return video_.ChangeCustomVideoResolution(width, height);
}

void NativeLivePusher::SetIosScreenPusherFlag() {
  video_.SetIosScreenPusherFlag();
}

// The result may be null, and GetLiveInfoBody tests it before use. A caller that holds the shared
// pointer keeps the object alive.
std::shared_ptr<avcore::ExternVideoPacketInfo>
NativeLivePusher::extern_video_info() const {
  return video_.extern_video_info();
}

// Status.

int NativeLivePusher::GetLiveInfo(avcore::LivePushStatusInfo* info) {
  // Tested on the calling thread before anything is queued, so a null pointer is refused in every
  // state, even before the pusher is initialised.
  if (!info)
    return kReturnBadArgument;
  // On the pusher queue the plugin slots, the push URL and the looper's
  // counters hold still while they are read.
  return InvokeSync(RTC_FROM_HERE, [&] { return GetLiveInfoBody(info); });
}

// Fills the struct field by field and clears nothing first: where a plugin or an output is absent,
// its fields keep what the caller put there. Reach it through GetLiveInfo, which puts it on the
// pusher queue.
int NativeLivePusher::GetLiveInfoBody(avcore::LivePushStatusInfo* info) {
  // Refuses before the first write, so the caller's struct comes back untouched. Whether a push
  // runs is asked of session_, not of state_, and a running push still passes this test.
  if (!initialized_ || state_ != kPreviewing) {
    AVCORE_LOG(LS_WARNING) << "GetLiveInfo return invalid param";
    return kReturnInvalidState;
  }
  // One copy serves the whole report, so the fields taken from the configuration agree with each
  // other even if a setting changes meanwhile.
  const avcore::LivePusherConfig cfg = config();
  auto& s = *info;

  s.isPushing = session_.is_pushing() ? 1 : 0;
  s.isPaused = session_.is_paused() ? 1 : 0;
  if (auto audio_device = control(&PluginControls::audio_device))
    s.audioSampleRate = audio_device->measured_capture_rate();
  // Held in a variable because the timestamp of the last frame is read from it again near the end.
  auto capture = control(&PluginControls::capture);
  if (capture)
    s.videoCaptureFps = capture->GetFrameRate();

  int64_t audio_bps = 0;
  int64_t audio_fps = 0;
  // Index 0 is read as the bitrate in bit/s and index 1 as the frame rate. Without an encoder both
  // stay 0, so the two status fields are written either way.
  if (auto audio_encoder = control(&PluginControls::audio_encoder)) {
    audio_bps = audio_encoder->getAudioEncoderInfo(0);
    audio_fps = audio_encoder->getAudioEncoderInfo(1);
  }
  // Integer division drops the fraction: 64900 bit/s is reported as 64. The clamp comes after it
  // and turns a negative answer into 0.
  s.audioEncodedBitrate = NonNegative(audio_bps / 1000);
  s.audioEncodedFps = NonNegative(audio_fps);
  // Zero or less counts as unset and is reported as one channel.
  s.channel = cfg.audioChannel <= 0 ? 1 : cfg.audioChannel;
  s.audioProfile = cfg.audioEncoderProfile <= 0 ? kDefaultAudioProfile
                                                : cfg.audioEncoderProfile;

  VideoEncodeFigures v;
  auto extern_info = extern_video_info();
  // Both sources fill the same struct, so the lines below need no second case. With the screen
  // push flag set the external statistics win even if an encoder plugin exists; without the flag
  // they are passed over. With neither source, v keeps its initial figures.
  if (extern_info && cfg.isIosScreenPusher) {
    v = extern_info->Snapshot();
  } else if (auto encoder = control(&PluginControls::video_encoder)) {
    v = encoder->Figures();
  }
  s.videoEncodedBitrate = NonNegative(v.real_bps / 1000);
  s.videoEncodedFps = NonNegative(v.fps);
  s.videoWidth = NonNegative(v.width);
  s.videoHeight = NonNegative(v.height);
  s.videoGop = cfg.videoGOPSize <= 0 ? kDefaultGopSeconds : cfg.videoGOPSize;
  // Copied without the clamp, so a negative value reaches the caller: -2 stays -2.
  s.videoQp = v.qp;
  s.totalFramesOfEncodedVideo = NonNegative(v.total_frames);
  // Microseconds become whole milliseconds, 99999 giving 99. This one has a floor of 0 but no
  // 32-bit ceiling.
  s.totalTimeOfEncodedVideo = std::max<int64_t>(v.encode_time_us / 1000, 0);
  s.videoEncodeParam = NonNegative(v.encode_param);
  s.videoEncoderMode = NonNegative(v.encoder_mode);
  // Needs both conditions: encoderMode 0 and videoHardEncoderCodec 1. Any other pair reports 0.
  s.hardwareHevc =
      cfg.encoderMode == 0 && cfg.videoHardEncoderCodec == 1 ? 1 : 0;
  s.bFrames = cfg.bFrames;
  s.audioEncoderMode = NonNegative(cfg.modeValue);
  s.videoStatisticsValue = NonNegative(v.extra);

  // Read once, so the buffer counts and the render time below belong to the same reading.
  const LooperFigures looper = looper_figures();
  s.audioFramesInEncodeBuffer = NonNegative(looper.encoder_audio_remain);
  s.videoFramesInEncodeBuffer = NonNegative(looper.encoder_video_remain);
  if (auto render = control(&PluginControls::render))
    s.videoRenderFps = render->GetRenderFps();
  s.videoFramesInRenderBuffer = NonNegative(looper.render_video_remain);
  s.videoRenderConsumingTimePerFrame = looper.render_ms_per_frame;

  // The upload side comes from the output of the current push only: an
  // output left over from an earlier push of the other scheme is idle.
  auto output = PushOutputControl();
  // The scheme is found by comparing the current output with the one in each slot, since a filled
  // slot alone does not prove that it pushes. The leading test for null matters: without it, a
  // null output would equal an empty slot and count as a match.
  const bool rtmp = output && output == control(&PluginControls::rtmp_output);
  const bool nubo =
      output && !rtmp && output == control(&PluginControls::nubo_output);
  UploadFigures u;
  bool have_upload = false;
  if (rtmp) {
    u = output->Upload(cfg.bandwidthWindowUs);
    // The queue counts the packet being sent.
    u.audio_packets_in_buffer =
        std::max<int64_t>(u.audio_packets_in_buffer - 1, 0);
    // The floor keeps an empty queue at 0: 5 packets are reported as 4, and 0 stays 0 instead of
    // becoming -1.
    u.video_packets_in_buffer =
        std::max<int64_t>(u.video_packets_in_buffer - 1, 0);
    have_upload = true;
  } else if (nubo) {
    // Nothing is taken off the packet counts here, so 5 is reported as 5.
    u = output->Upload(cfg.bandwidthWindowUs);
    have_upload = true;
  }
  // The figures that both kinds of output supply. Without an output the block is skipped, so a
  // struct used for several calls still holds the numbers of its earlier reading.
  if (have_upload) {
    s.audioUploadBitrate = u.audio_upload_kbps;
    s.videoUploadBitrate = u.video_upload_kbps;
    s.audioPacketsInUploadBuffer = u.audio_packets_in_buffer;
    s.videoPacketsInUploadBuffer = u.video_packets_in_buffer;
    s.audioUploadFps = u.audio_upload_fps;
    s.videoUploadFps = u.video_upload_fps;
    s.currentlyUploadedAudioFramePts = u.uploaded_audio_pts;
    s.currentlyUploadedVideoFramePts = u.uploaded_video_pts;
    s.beforeAdjustAudioPts = u.audio_pts_before_adjust_ms;
    s.beforeAdjustVideoPts = u.video_pts_before_adjust_ms;
    s.totalSizeOfUploadedPackets = u.uploaded_bytes;
    s.totalTimeOfUploading = u.upload_time;
    s.totalFramesOfUploadedVideo = u.uploaded_video_frames;
    s.totalFramesOfUploadedAudio = u.uploaded_audio_frames;
    s.totalDurationOfDropingVideoFrames = u.dropped_video_duration;
    s.totalDurationOfDropingAudioFrames = u.dropped_audio_duration;
    s.videoFrameCounter = u.video_frame_counter;
    s.audioFrameCounter = u.audio_frame_counter;
    // The only clamped field of this block, so -7 is reported as 0; its neighbours are copied as
    // they come.
    s.totalTimesOfDropingVideoFrames = NonNegative(u.dropped_video_frames);
    s.audioDurationFromCaptureToUpload = u.audio_capture_to_upload_ms;
    s.videoDurationFromCaptureToUpload = u.video_capture_to_upload_ms;
    s.audioVideoPtsDiff = u.av_pts_diff;
    s.latestUploadedVideoBitrate = u.latest_video_kbps;
    s.latestUploadedAudioBitrate = u.latest_audio_kbps;
    // The array is read by position: capture, encode, send, total. A change of order where it is
    // filled would swap these fields without a compile error.
    s.captureDelay = u.delays_ms[0];
    s.encodeDelay = u.delays_ms[1];
    s.sendDelay = u.delays_ms[2];
    s.totalDelay = u.delays_ms[3];
    s.videoFrameSizes = u.video_frame_sizes;
  }
  // Fields written for an RTMP output only. A Nubo push leaves them alone and does not zero them,
  // so a -1 set by the caller is still there afterwards.
  if (have_upload && rtmp) {
    s.afterAdjustAudioPts = u.audio_pts_after_adjust_ms;
    s.afterAdjustVideoPts = u.video_pts_after_adjust_ms;
    s.previousVideoKeyframePts = u.previous_key_frame_pts;
    s.lastVideoPtsInBuffer = u.last_video_pts_in_buffer;
    s.lastAudioPtsInBuffer = u.last_audio_pts_in_buffer;
    s.totalTimesOfDisconnect = u.disconnects;
    s.totalTimesOfReconnect = u.reconnects;
    s.currentUploadPacketSize = u.current_packet_size;
    s.uploadQueueValue = u.queue_value;
    s.maxSizeOfAudioPacketsInBuffer = u.max_audio_packets_in_buffer;
    s.maxSizeOfVideoPacketsInBuffer = u.max_video_packets_in_buffer;
    s.uploadTimeDifference = u.time_difference;
    s.lastUploadedSendSize = u.last_send_size;
    s.lastUploadedSendTime = u.last_send_time;
    s.videoFrameQueue = u.video_frame_queue;
    s.audioFrameQueue = u.audio_frame_queue;
  }
  // The counterpart for Nubo: an RTMP push leaves the rtt, loss and resend fields as they were.
  if (have_upload && nubo) {
    s.rtt = u.rtt;
    s.videoLostRate = u.video_loss_rate;
    s.audioLostRate = u.audio_loss_rate;
    s.videoReSendBitRate = u.video_resend_kbps;
    s.audioReSendBitRate = u.audio_resend_kbps;
  }
  if (capture)
    s.currentlyVideoCapturePts = capture->GetLastFramePtsMs();
  if (auto process = control(&PluginControls::audio_process))
    process->Volumes(&s.audioCaptureVolume, &s.musicVolume);
  // Built here, still on the pusher queue, because it walks the plugin list and reads the looper's
  // counters.
  s.statusText = StatusText();
  return 0;
}

// Joins one entry for each selected counter of each filled slot: a comma, the letter m, the short
// name, the key and the value. Short name ap2, column 2 and value 15 give ",map2acon:15". With no
// plugins the text is empty.
std::string NativeLivePusher::StatusText() {
  std::string text;
  const auto plugins = GetPluginList();
  for (int slot = 0; slot < kPluginSlotCount; ++slot) {
    const auto& p = plugins[slot];
    if (!p)
      continue;
    // The looper counts by plugin type, not by slot, so the slot number is translated first.
    const int type = kSlotTypeIds[slot];
    const std::string prefix = ",m" + p->short_name();
    for (int column = 0; column < kStatisticsColumns; ++column) {
      // A column that is not selected leaves no gap in the text, so a reader must go by key and
      // not by position.
      if (!StatisticsSelected(type, column))
        continue;
      // Columns 0 to 5 are printed whatever the value, zero and negative included; the test below
      // applies to the last two columns only.
      const int64_t value = looper_.Statistic(type, column);
      // Command count and run time only when there is something to show.
      if (column >= 6 && value <= 0)
        continue;
      text += prefix;
      text += kStatusKeys[column];
      text += std::to_string(value);
    }
  }
  return text;
}

// Needs an initialised pusher, but no preview or push. An empty slot also gives an empty string,
// so only the log line tells a refused call from a missing output.
std::string NativeLivePusher::GetTraceId() {
  if (!initialized_) {
    AVCORE_LOG(LS_ERROR) << "GetTraceId invalid state";
    return std::string();
  }
  auto nubo = control(&PluginControls::nubo_output);
  return nubo ? nubo->TraceId() : std::string();
}

// Log settings and common parameters.

void NativeLivePusher::SetLogLevel(int level) {
  // Held across both adapter calls, so a SetConsoleEnabled on another thread cannot slip in
  // between and leave the adapter with a pair that differs from the globals.
  std::lock_guard<std::mutex> lock(g_log_mutex);
  // The early return also means that a console severity set elsewhere survives a repeat of the
  // same level.
  if (level == g_log_level)
    return;
  g_log_level = level;
  DuvLogAdapter::SetLevel(LogAdapter::LogAdapterImpl::Instance(), level);
  LogAdapter::LogAdapterImpl::SetConsoleLevel(
      LogAdapter::LogAdapterImpl::Instance(), g_console_enabled, level);
}

void NativeLivePusher::SetConsoleEnabled(bool enabled) {
  AVCORE_LOG(LS_INFO) << "SetConsoleEnabled";
  std::lock_guard<std::mutex> lock(g_log_mutex);
  // Unlike SetLogLevel there is no test for an unchanged value: every call sends the console
  // setting again, together with the stored level.
  g_console_enabled = enabled;
  LogAdapter::LogAdapterImpl::SetConsoleLevel(
      LogAdapter::LogAdapterImpl::Instance(), enabled, g_log_level);
}

bool NativeLivePusher::SetLogPath(const std::string& folder,
                                  int max_part_size_kb) {
  int level;
  {
    // Only the copy of the level needs the lock. It is released before Init, so the other log
    // setters do not wait while the log is opened.
    std::lock_guard<std::mutex> lock(g_log_mutex);
    level = g_log_level;
  }
  return DuvLogAdapter::Init(LogAdapter::LogAdapterImpl::Instance(),
                             folder.c_str(), level, max_part_size_kb);
}

void NativeLivePusher::SetCommonParamsCachePath(const std::string& folder) {
  // Without an instance the folder is dropped, and the void return tells the caller nothing.
  if (auto* params = avcore::CommonParams::Instance())
    params->SetCacheLogPath(folder);
}

void NativeLivePusher::SetCommonParams(
    const std::map<std::string, std::string>& params) {
  if (auto* common = avcore::CommonParams::Instance())
    common->SetParams(params);
}

}  // namespace engine

namespace engine {

// The audio calls follow the camera calls: audio_ does the work and its result goes back as it is.
// The five calls from startBGMAsync to setBGMLoop return void, so no result reaches the caller
// from them.
int NativeLivePusher::SetMute(bool mute) {
  return audio_.SetMute(mute);
}
int NativeLivePusher::SetHeadSet(bool on) {
  return audio_.SetHeadSet(on);
}
int NativeLivePusher::SetCaptureAudioVolume(int volume) {
  return audio_.SetCaptureAudioVolume(volume);
}
int NativeLivePusher::SetBackgroundMusicVolume(int volume) {
  return audio_.SetBackgroundMusicVolume(volume);
}
int NativeLivePusher::setEarsBack(bool on) {
  return audio_.setEarsBack(on);
}
int NativeLivePusher::setDenoise(bool on) {
  return audio_.setDenoise(on);
}
int NativeLivePusher::SetVoiceChangerPreMode(int mode) {
  return audio_.SetVoiceChangerPreMode(mode);
}
int NativeLivePusher::SetVoiceReverbPreMode(int mode) {
  return audio_.SetVoiceReverbPreMode(mode);
}
void NativeLivePusher::startBGMAsync(const char* path) {
  audio_.startBGMAsync(path);
}
void NativeLivePusher::stopBGM() {
  audio_.stopBGM();
}
void NativeLivePusher::pauseBGM() {
  audio_.pauseBGM();
}
void NativeLivePusher::resumeBGM() {
  audio_.resumeBGM();
}
void NativeLivePusher::setBGMLoop(bool loop) {
  audio_.setBGMLoop(loop);
}

}  // namespace engine
