// The RTMP plugin as the engine sees it (output/output_control.h).
#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"
#include "output/rtmp/rtmp_pusher_plugin.h"

namespace avcore {

namespace {

// The plugin's status while connected and sending.
constexpr int32_t kRtmpPushing = 3;

// Saturates instead of wrapping: 3000000000 becomes 2147483647, not a negative figure.
int32_t Clamp32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Copies the engine's general parameters into the plugin's own request and passes on the result of
// Init. The three tuning values are told apart by position alone: send time-out limit, then high
// water, then low water of the video queue.
int RtmpPusherPlugin::InitOutput(const OutputInitParams& params) {
  PusherInitReq req;
  req.send_timeout_ms = params.send_timeout_ms;
  req.connect_retry_count = params.connect_retry_count;
  req.reconnect_interval_ms = params.connect_retry_interval_ms;
  req.audio_only = params.audio_only ? 1 : 0;
  req.pts_max_diff_ms = params.pts_max_diff;
  req.max_send_timeouts = params.tuning[0];
  req.video_queue_high_water = params.tuning[1];
  req.video_queue_low_water = params.tuning[2];
  req.is_hevc = params.hevc;
  return Init(req);
}

bool RtmpPusherPlugin::Sending() {
  return context()->mStatus.load() == kRtmpPushing;
}

RtmpSendFigures RtmpPusherPlugin::SendFigures(int64_t window_us) {
  RtmpSendFigures f;
  // The queue length is wider than the figure that reports it, hence the clamp.
  f.cached_frames = Clamp32(context()->mVideoQueueLength.load());
  f.bandwidth_bps = GetLatestVideoBitRate(window_us);
  f.socket_pending_bytes = GetSocketBufferOverflow();
  f.socket_buffer_bytes = GetSocketSendBufferSize();
  f.socket_send_delay_ms = GetSocketSendDelayMs();
  return f;
}

// Collects one report from the context's counters and the plugin's own getters. Each counter is
// loaded on its own, so figures taken while frames are moving need not belong to the same instant.
UploadFigures RtmpPusherPlugin::Upload(int64_t window_us) {
  UploadFigures u;
  const RtmpPusherContext& c = *context();
  // The division comes before the clamp, so the limit applies to the figure in kilobits: 2500000
  // bits per second is reported as 2500.
  u.audio_upload_kbps = Clamp32(GetCurrentAudioSendBitrate() / 1000);
  u.video_upload_kbps = Clamp32(GetCurrentVideoSendBitrate() / 1000);
  u.audio_packets_in_buffer = c.mAudioQueueLength.load();
  u.video_packets_in_buffer = c.mVideoQueueLength.load();
  // Frames handed to the output and neither sent nor dropped, counting
  // those not yet taken in: while a send blocks, the send queues stand
  // still but this keeps growing.
  if (const auto queue = GetTaskQueue()) {
    if (const auto& monitor = queue->monitor()) {
      // The larger of the two counts wins: with 5 packets in the send queue and 40 frames pending
      // in the monitor, 40 is reported. Without a task queue or monitor the queue length stands
      // alone.
      u.audio_packets_in_buffer =
          std::max(u.audio_packets_in_buffer,
                   monitor->GetPending(TaskQueueMonitor::kAudio));
      u.video_packets_in_buffer =
          std::max(u.video_packets_in_buffer,
                   monitor->GetPending(TaskQueueMonitor::kVideo));
    }
  }
  u.uploaded_audio_pts = c.mLastAudioPts.load();
  u.uploaded_video_pts = c.mLastVideoPts.load();
  // These four time stamps are divided by 1000 to give milliseconds, while the uploaded and queued
  // ones around them are passed on in the context's own unit.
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
  // Frames that have met their end either way: 90 sent and 10 dropped count as 100. Frames still
  // waiting are not in it.
  u.video_frame_counter = c.mVideoSendCount.load() + c.mVideoDropCount.load();
  u.audio_frame_counter = c.mAudioSendCount.load() + c.mAudioDropCount.load();
  u.dropped_video_frames = Clamp32(c.mVideoDropCount.load());
  // Milliseconds of each stream that will never be sent.
  u.dropped_video_duration = c.mVideoDropUs.load() / 1000;
  u.dropped_audio_duration = c.mAudioDropUs.load() / 1000;
  u.disconnects = c.mReconnectTriggerCount.load();
  u.reconnects = c.mReconnectAttemptCount.load();
  u.audio_capture_to_upload_ms = GetAudioLatency() / 1000;
  u.video_capture_to_upload_ms = GetVideoLatency() / 1000;
  u.current_packet_size = c.mLastPacketSize.load();
  u.av_pts_diff = c.mAvPtsDiff.load();
  u.queue_value = Clamp32(c.mBytesQueued.load());
  u.max_audio_packets_in_buffer = c.mMaxAudioPacketSize.load();
  u.max_video_packets_in_buffer = c.mMaxVideoPacketSize.load();
  u.time_difference = Clamp32(c.mMaxPtsSpan.load());
  u.latest_video_kbps = GetLatestVideoBitRate(window_us) / 1000;
  u.latest_audio_kbps = GetLatestAudioBitRate(window_us) / 1000;
  // The same value as current_packet_size, though loaded a second time.
  u.last_send_size = c.mLastPacketSize.load();
  const RtmpVideoDelays d = GetVideoDelayInfo();
  // Readers of the array know the delays by index, so this order is part of the interface.
  u.delays_ms[0] = d.pre_encode_ms;
  u.delays_ms[1] = d.encode_ms;
  u.delays_ms[2] = d.send_ms;
  u.delays_ms[3] = d.total_ms;
  u.video_frame_sizes = GetVideoSendFpsHistory();
  u.video_frame_queue = GetVideoQueueHistory();
  u.audio_frame_queue = GetAudioQueueHistory();
  return u;
}

int64_t RtmpPusherPlugin::BandwidthEstimate() {
  // RTMP makes no estimate; the bitrate control reads SendFigures instead.
  return -1;
}

// No trace id exists for this output, so the text is empty.
std::string RtmpPusherPlugin::TraceId() {
  return std::string();
}

}  // namespace avcore
