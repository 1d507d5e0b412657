/*
 * Fills a flat status record with what the push pipeline knows at one moment, and builds the
 * compact counter text that goes with it. The public read checks its argument, moves to the pusher
 * queue and there collects from the configuration, the plugins' control interfaces, the current
 * push and the statistics looper. Sources are optional: when one is missing, its fields either
 * keep the caller's values or get a default, depending on the field. Wide figures are clamped on
 * their way into narrower fields.
 */
#include "pusher/live_status.h"

#include <algorithm>
#include <string>

#include "core/core_log.h"
#include "core/serial_task_queue.h"
#include "pusher/extern_video_packet_info.h"
#include "pusher/live_push_status_info.h"
#include "pusher/plugin_slots.h"
#include "pusher/statistics_looper.h"

namespace engine {

namespace {

// Keys of the per-plugin counters in the status text, by column.
constexpr const char* kStatusKeys[kStatisticsColumns] = {
    "arem:", "vrem:", "acon:", "vcon:", "apro:", "vpro:", "cmd:", "if:"};

// What the status reports for a configuration that left these unset: the
// encoders' own defaults (AAC-LC, a key frame every two seconds).
constexpr int32_t kDefaultAudioProfile = 2;
constexpr int32_t kDefaultGopSeconds = 2;

// Fits a 64-bit figure into the record's 32-bit fields without wrapping: -5 becomes 0, and
// 3000000000 becomes 2147483647.
int32_t NonNegative(int64_t v) {
  return v < 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX));
}

}  // namespace

int LiveStatus::GetLiveInfo(avcore::LivePushStatusInfo* info) {
  // Null is refused on the calling thread. The lambda below may hold info by reference because
  // InvokeSync waits until it has run.
  if (!info)
    return kReturnBadArgument;
  // On the pusher queue the plugin slots, the push URL and the looper's
  // counters hold still while they are read.
  return host_.InvokeSync(RTC_FROM_HERE, [&] { return Read(info); });
}

int LiveStatus::Read(avcore::LivePushStatusInfo* info) {
  // Both checks come before the first write, so a refused read leaves the record untouched.
  if (!host_.initialized() || host_.state() != kStatePreviewing) {
    AVCORE_LOG(LS_WARNING) << "GetLiveInfo return invalid param";
    return kReturnInvalidState;
  }
  // A copy, so the fields below derive from one configuration even if it is edited meanwhile.
  const avcore::LivePusherConfig cfg = host_.config();
  const PluginControls controls = host_.Controls();
  auto& s = *info;

  s.isPushing = host_.is_pushing() ? 1 : 0;
  s.isPaused = push_.is_paused() ? 1 : 0;
  if (auto audio_device = controls.audio_device)
    s.audioSampleRate = audio_device->measured_capture_rate();
  auto capture = controls.capture;
  if (capture)
    s.videoCaptureFps = capture->GetFrameRate();

  // These start at zero, so without an audio encoder the two fields become 0 instead of keeping
  // the caller's values.
  int64_t audio_bps = 0;
  int64_t audio_fps = 0;
  if (auto audio_encoder = controls.audio_encoder) {
    audio_bps = audio_encoder->getAudioEncoderInfo(0);
    audio_fps = audio_encoder->getAudioEncoderInfo(1);
  }
  s.audioEncodedBitrate = NonNegative(audio_bps / 1000);
  s.audioEncodedFps = NonNegative(audio_fps);
  s.channel = cfg.audioChannel <= 0 ? 1 : cfg.audioChannel;
  s.audioProfile = cfg.audioEncoderProfile <= 0 ? kDefaultAudioProfile
                                                : cfg.audioEncoderProfile;

  VideoEncodeFigures v;
  auto extern_info = push_.extern_video_info();
  // The external packet figures win only when isIosScreenPusher is set too. Otherwise the encoder
  // plugin is asked, and without one v keeps its initial values.
  if (extern_info && cfg.isIosScreenPusher) {
    v = extern_info->Snapshot();
  } else if (auto encoder = controls.video_encoder) {
    v = encoder->Figures();
  }
  s.videoEncodedBitrate = NonNegative(v.real_bps / 1000);
  s.videoEncodedFps = NonNegative(v.fps);
  s.videoWidth = NonNegative(v.width);
  s.videoHeight = NonNegative(v.height);
  s.videoGop = cfg.videoGOPSize <= 0 ? kDefaultGopSeconds : cfg.videoGOPSize;
  s.videoQp = v.qp;
  s.totalFramesOfEncodedVideo = NonNegative(v.total_frames);
  // Microseconds to milliseconds, with a negative total cut to 0: 2500000 becomes 2500.
  s.totalTimeOfEncodedVideo = std::max<int64_t>(v.encode_time_us / 1000, 0);
  s.videoEncodeParam = NonNegative(v.encode_param);
  s.videoEncoderMode = NonNegative(v.encoder_mode);
  // 1 takes both hardware mode and codec 1; codec 1 with software encoding reports 0.
  s.hardwareHevc =
      cfg.encoderMode == 0 && cfg.videoHardEncoderCodec == 1 ? 1 : 0;
  s.bFrames = cfg.bFrames;
  s.audioEncoderMode = NonNegative(cfg.modeValue);
  s.videoStatisticsValue = NonNegative(v.extra);

  const LooperFigures looper = looper_.figures();
  s.audioFramesInEncodeBuffer = NonNegative(looper.encoder_audio_remain);
  s.videoFramesInEncodeBuffer = NonNegative(looper.encoder_video_remain);
  if (auto render = controls.render)
    s.videoRenderFps = render->GetRenderFps();
  s.videoFramesInRenderBuffer = NonNegative(looper.render_video_remain);
  s.videoRenderConsumingTimePerFrame = looper.render_ms_per_frame;

  // The upload side comes from the output of the current push only: an
  // output left over from an earlier push of the other scheme is idle.
  auto output = push_.PushOutputControl();
  // Compares control pointers instead of asking the output for its type. With no current output
  // both flags are false and the upload fields stay as they were.
  const bool rtmp = output && output == controls.rtmp_output;
  const bool nubo = output && !rtmp && output == controls.nubo_output;
  UploadFigures u;
  bool have_upload = false;
  if (rtmp) {
    u = output->Upload(cfg.bandwidthWindowUs);
    // The queue counts the packet being sent.
    u.audio_packets_in_buffer =
        std::max<int64_t>(u.audio_packets_in_buffer - 1, 0);
    u.video_packets_in_buffer =
        std::max<int64_t>(u.video_packets_in_buffer - 1, 0);
    have_upload = true;
  } else if (nubo) {
    // Taken as reported, without the reduction by one that RTMP gets: a count of 3 is shown as 2
    // there and as 3 here.
    u = output->Upload(cfg.bandwidthWindowUs);
    have_upload = true;
  }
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
    s.totalTimesOfDropingVideoFrames = NonNegative(u.dropped_video_frames);
    s.audioDurationFromCaptureToUpload = u.audio_capture_to_upload_ms;
    s.videoDurationFromCaptureToUpload = u.video_capture_to_upload_ms;
    s.audioVideoPtsDiff = u.av_pts_diff;
    s.latestUploadedVideoBitrate = u.latest_video_kbps;
    s.latestUploadedAudioBitrate = u.latest_audio_kbps;
    // The array order is capture, encode, send, total.
    s.captureDelay = u.delays_ms[0];
    s.encodeDelay = u.delays_ms[1];
    s.sendDelay = u.delays_ms[2];
    s.totalDelay = u.delays_ms[3];
    s.videoFrameSizes = u.video_frame_sizes;
  }
  // Kept apart from the common block so that a Nubo push leaves these fields as the caller set
  // them.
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
  if (have_upload && nubo) {
    s.rtt = u.rtt;
    s.videoLostRate = u.video_loss_rate;
    s.audioLostRate = u.audio_loss_rate;
    s.videoReSendBitRate = u.video_resend_kbps;
    s.audioReSendBitRate = u.audio_resend_kbps;
  }
  // Outside the upload block, so the capture time is filled in before a push starts too.
  if (capture)
    s.currentlyVideoCapturePts = capture->GetLastFramePtsMs();
  if (auto process = controls.audio_process)
    process->Volumes(&s.audioCaptureVolume, &s.musicVolume);
  s.statusText = StatusText();
  return 0;
}

// Walks the plugin types in table order and appends a key and value per selected counter. A plugin
// with the short name abc and an arem count of 3 adds ",mabcarem:3". The prefix is repeated for
// each counter, and empty slots add nothing.
std::string LiveStatus::StatusText() {
  std::string text;
  for (const int type : PluginSlots::kTypeIds) {
    const auto p = host_.Plugin(type);
    if (!p)
      continue;
    const std::string prefix = ",m" + p->short_name();
    for (int column = 0; column < kStatisticsColumns; ++column) {
      if (!StatisticsLooper::Selected(type, column))
        continue;
      // Columns 6 and 7 are "cmd:" and "if:"; the earlier columns appear even when their value is
      // 0.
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

// Needs initialization but no preview, unlike the status read. The result is empty both before
// init and without a Nubo output; only the first case is logged as an error.
std::string LiveStatus::GetTraceId() {
  if (!host_.initialized()) {
    AVCORE_LOG(LS_ERROR) << "GetTraceId invalid state";
    return std::string();
  }
  auto nubo = host_.Controls().nubo_output;
  return nubo ? nubo->TraceId() : std::string();
}

}  // namespace engine
