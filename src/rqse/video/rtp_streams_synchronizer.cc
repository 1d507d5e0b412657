/*
 * Keeps sound and picture together by comparing the playout delays of a video stream and its audio
 * partner and setting minimum playout delays. Each Process pass copies both streams' info into
 * kept measurements, works out how much later one link delivers than the other, and lets
 * StreamSynchronization choose the targets. GetStreamSyncOffsetInMs answers from the same
 * measurements, so it needs passes to have run first. crit_ guards the partner, the sync object,
 * the measurements and the last values; the time of the last pass is atomic and read without it.
 */
#include "rqse/video/rtp_streams_synchronizer.h"

#include "base/rtc_base/time_utils.h"
#include "rqse/gray_config.h"
#include "rqse/rtp_rtcp/rtp_send_trace.h"

namespace webrtc_qos {
namespace rtp_streams_sync_internal {

int64_t ProcessIntervalMs() {
  return gray_switches.enable_audio_video_latency_opti ? 500 : 1000;
}

}  // namespace rtp_streams_sync_internal

// Starting from the present time makes the first pass fall due one full interval after
// construction.
RtpStreamsSynchronizer::RtpStreamsSynchronizer(Syncable* syncable_video)
    : syncable_video_(syncable_video), last_sync_time_ns_(rtc::TimeNanos()) {}

RtpStreamsSynchronizer::~RtpStreamsSynchronizer() = default;

void RtpStreamsSynchronizer::ConfigureSync(Syncable* syncable_audio) {
  rtc::CritScope lock(&crit_);
  // The same partner again keeps the running average.
  if (syncable_audio == syncable_audio_)
    return;
  // sync_ exists exactly while a partner is set; Process checks only the partner and then uses
  // sync_ without a test of its own.
  syncable_audio_ = syncable_audio;
  sync_.reset();
  if (syncable_audio_) {
    sync_ = std::make_unique<StreamSynchronization>(syncable_video_->id(),
                                                    syncable_audio_->id());
  }
}

// Nanoseconds become milliseconds before the subtraction: 300 ms after a pass this gives 700, or
// 200 with the latency switch on. An overdue pass gives a negative number.
int64_t RtpStreamsSynchronizer::TimeUntilNextProcess() {
  return rtp_streams_sync_internal::ProcessIntervalMs() -
         (rtc::TimeNanos() - last_sync_time_ns_.load()) / 1000000;
}

bool RtpStreamsSynchronizer::UpdateMeasurements(
    StreamSynchronization::Measurements* stream,
    const Syncable::Info& info) {
  // Timestamp and receive time are stored even if the sender report is then refused, so with the
  // avsync switch Process can go on with fresh values.
  stream->latest_timestamp = info.latest_received_capture_timestamp;
  stream->latest_receive_time_ms = info.latest_receive_time_ms;
  bool new_rtcp_sr = false;
  return stream->rtp_to_ntp.UpdateMeasurements(
      info.capture_time_ntp_secs, info.capture_time_ntp_frac,
      info.capture_time_source_clock, &new_rtcp_sr);
}

void RtpStreamsSynchronizer::Process() {
  // Stored before the early returns, so a pass that finds nothing to do also waits a whole
  // interval.
  last_sync_time_ns_ = rtc::TimeNanos();
  rtc::CritScope lock(&crit_);
  if (!syncable_audio_)
    return;
  const bool avsync_opt = gray_switches.enable_avsync_opt;

  std::optional<Syncable::Info> audio_info = syncable_audio_->GetInfo();
  if (!audio_info)
    return;
  if (!UpdateMeasurements(&audio_measurement_, *audio_info) && !avsync_opt)
    return;

  // Must be read before UpdateMeasurements overwrites it; the comparison below would otherwise
  // always find the same time and stop.
  const int64_t last_video_receive_ms =
      video_measurement_.latest_receive_time_ms;
  std::optional<Syncable::Info> video_info = syncable_video_->GetInfo();
  if (!video_info)
    return;
  if (!UpdateMeasurements(&video_measurement_, *video_info) && !avsync_opt)
    return;
  // Nothing new to compare without a new video packet.
  if (last_video_receive_ms == video_measurement_.latest_receive_time_ms)
    return;

  int relative_delay_ms = 0;
  const bool have_relative = StreamSynchronization::ComputeRelativeDelay(
      audio_measurement_, video_measurement_, &relative_delay_ms);
  if (!have_relative && !avsync_opt)
    return;
  // The switch lets the streams be matched without sender reports; where
  // the reports do give the link's difference, leaving it out would keep
  // the whole of it as skew.
  const int network_diff_ms = have_relative ? relative_delay_ms : 0;

  SendTrace(kMediaTraceCategory, 'C', "SyncCurrentVideoDelay", 0,
            {{"value", video_info->current_delay_ms}});
  SendTrace(kMediaTraceCategory, 'C', "SyncCurrentAudioDelay", 0,
            {{"value", audio_info->current_delay_ms}});
  SendTrace(kMediaTraceCategory, 'C', "SyncRelativeDelay", 0,
            {{"value", relative_delay_ms}});

  int target_audio_delay_ms = 0;
  // Goes in as the current delay and comes back as the target. When ComputeDelays returns false,
  // neither stream is touched and last_ keeps the values of an earlier pass.
  int target_video_delay_ms = video_info->current_delay_ms;
  if (!sync_->ComputeDelays(network_diff_ms, audio_info->current_delay_ms,
                            &target_audio_delay_ms, &target_video_delay_ms)) {
    return;
  }
  if (gray_switches.enable_sync_video_delay_to_audio)
    syncable_audio_->SetMinimumPlayoutDelay(target_audio_delay_ms);
  syncable_video_->SetMinimumPlayoutDelay(target_video_delay_ms);

  last_.target_audio_delay_ms = target_audio_delay_ms;
  // Uses the delays measured before this step: video 100, audio 40 and no link difference give 60.
  last_.sync_offset_ms = video_info->current_delay_ms -
                         audio_info->current_delay_ms + network_diff_ms;
  last_.audio_current_delay_ms = audio_info->current_delay_ms;
  last_.relative_delay_ms = relative_delay_ms;
}

bool RtpStreamsSynchronizer::GetStreamSyncOffsetInMs(uint32_t timestamp,
                                                     int64_t render_time_ms,
                                                     int64_t* stream_offset_ms,
                                                     double* estimated_freq_khz,
                                                     LastSyncValues* last) {
  rtc::CritScope lock(&crit_);
  if (!syncable_audio_)
    return false;
  *last = last_;

  // Both timestamps are turned into the sender's NTP time and subtracted. Audio at 90000 and a
  // frame at 89100 are 900 ticks of 90 kHz apart, so the offset is 10 ms; if the frame renders 25
  // ms from now it is -15. A render time already past changes nothing.
  const uint32_t playout_timestamp = syncable_audio_->GetPlayoutTimestamp();
  int64_t latest_audio_ntp;
  if (!audio_measurement_.rtp_to_ntp.Estimate(playout_timestamp,
                                              &latest_audio_ntp)) {
    return false;
  }
  int64_t latest_video_ntp;
  if (!video_measurement_.rtp_to_ntp.Estimate(timestamp, &latest_video_ntp))
    return false;
  // The frame plays later than now: its capture counts as that much later.
  const int64_t time_to_render_ms = render_time_ms - rtc::TimeMillis();
  if (time_to_render_ms > 0)
    latest_video_ntp += time_to_render_ms;

  *stream_offset_ms = latest_audio_ntp - latest_video_ntp;
  *estimated_freq_khz = video_measurement_.rtp_to_ntp.params().frequency_khz;
  return true;
}

int RtpStreamsSynchronizer::AverageDifferenceForTesting() {
  rtc::CritScope lock(&crit_);
  return sync_ ? sync_->avg_diff_ms() : 0;
}

}  // namespace webrtc_qos
