/*
 * Gathers the statistics of one received video stream from callbacks, all under crit_, and gives
 * them out in two ways. Current values and running totals go into stats_, which PeekStats and
 * GetStats copy out after refreshing the rates; GetStats also closes the current interval, turning
 * totals into deltas and resetting the interval samples. Lifetime counters build up beside them
 * and become histograms when the object is destroyed. Several callbacks filter by SSRC, so reports
 * for unknown streams leave the figures alone.
 */
#include "rqse/video/receive_statistics_proxy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "base/system_wrappers/metrics.h"
#include "rqse/rtp_rtcp/rtp_send_trace.h"
#include "rqse/video/video_receive_stream.h"
#include "rqse/video_coding/encoded_frame.h"
#include "rqse/video_coding/encoded_image.h"

namespace webrtc_qos {
namespace rsp_detail {

constexpr char kStatsTraceCategory[] = "webrtc_stats";
// Fewer samples than this say nothing about a whole stream.
constexpr int64_t kMinRequiredSamples = 200;
// Shared by the two frame-rate estimators and by the window of complete frames behind
// network_frame_rate.
constexpr int64_t kRateWindowMs = 1000;
// Ten buckets of 100 ms make the trackers cover one second.
constexpr int64_t kRateTrackerBucketMs = 100;
constexpr size_t kRateTrackerBuckets = 10;
constexpr int64_t kFreqOffsetProcessIntervalMs = 40000;
// A loss figure needs reports over at least this long.
constexpr int64_t kMinLossReportPeriodMs = 10000;
// Bitrates and per-minute counts of a shorter stream are not reported. The limit also keeps the
// divisions by the elapsed seconds away from zero.
constexpr int64_t kMinBitrateReportPeriodSec = 10;
// A receive-to-decode delay above an hour is a broken timestamp.
constexpr int64_t kMaxReceiveToDecodeMs = 3600000;
constexpr int kContentTypeScreenshare = 1;
constexpr int kVideoCodecTypeVp8 = 0;

// Adds the counts of one stream to another and keeps the earlier first-packet time. A time of -1
// means no packet yet and must not win the comparison: -1 and 500 give 500, as do 800 and 500.
void AddCounters(const StreamDataCounters& from, StreamDataCounters* to) {
  auto add = [](const RtpPacketCounter& a, RtpPacketCounter* b) {
    b->header_bytes += a.header_bytes;
    b->payload_bytes += a.payload_bytes;
    b->padding_bytes += a.padding_bytes;
    b->packets += a.packets;
  };
  add(from.transmitted, &to->transmitted);
  add(from.retransmitted, &to->retransmitted);
  add(from.fec, &to->fec);
  if (from.first_packet_time_ms != -1 &&
      (to->first_packet_time_ms == -1 ||
       from.first_packet_time_ms < to->first_packet_time_ms)) {
    to->first_packet_time_ms = from.first_packet_time_ms;
  }
}

}  // namespace rsp_detail

int ReceiveStatisticsProxy::SampleCounter::Avg(
    int64_t min_required_samples) const {
  // The separate test for zero protects the division when a caller asks for a minimum of 0. With
  // enough samples the average is cut to a whole number: a sum of 6650 over 200 samples gives 33.
  if (count < min_required_samples || count == 0)
    return -1;
  return static_cast<int>(sum / count);
}

// Adds up the differences between successive reports of the same source. The first report is just
// a baseline and adds nothing. From sequence 1000 with 10 lost to sequence 1100 with 15 lost, the
// totals grow by 100 and 5.
void ReceiveStatisticsProxy::ReportBlockStats::Store(
    const RtcpStatistics& report,
    uint32_t source_ssrc) {
  auto it = last_reports_.find(source_ssrc);
  if (it != last_reports_.end()) {
    const int64_t seq =
        static_cast<int64_t>(report.extended_highest_sequence_number) -
        it->second.extended_highest_sequence_number;
    const int64_t lost =
        static_cast<int64_t>(report.packets_lost) - it->second.packets_lost;
    // The differences are taken in signed 64 bits so that a step backwards shows as negative. Such
    // a pair is left out of the totals, yet the new report still becomes the baseline.
    if (seq >= 0 && lost >= 0) {
      num_sequence_numbers_ += static_cast<uint32_t>(seq);
      num_lost_sequence_numbers_ += static_cast<uint32_t>(lost);
    }
  }
  last_reports_[source_ssrc] = report;
}

// Rounds the loss to the nearest 255th, then cuts it to a whole percent. With 5 lost of 100, (1275
// + 50) / 100 is 13, and 1300 / 255 gives 5. The result is -1 while no sequence numbers have been
// counted, which also avoids dividing by zero.
int ReceiveStatisticsProxy::ReportBlockStats::FractionLostInPercent() const {
  if (num_sequence_numbers_ == 0)
    return -1;
  // In 64 bits: a long lossy stream must not overflow the product.
  const uint64_t fraction =
      (uint64_t{num_lost_sequence_numbers_} * 255 + num_sequence_numbers_ / 2) /
      num_sequence_numbers_;
  return static_cast<int>(fraction * 100 / 255);
}

ReceiveStatisticsProxy::ReceiveStatisticsProxy(
    const VideoReceiveStreamConfig* config,
    webrtc::Clock* clock)
    : clock_(clock),
      config_(*config),
      start_ms_(clock->TimeInMilliseconds()),
      decode_fps_estimator_(rsp_detail::kRateWindowMs, 1000),
      renders_fps_estimator_(rsp_detail::kRateWindowMs, 1000),
      render_fps_tracker_(rsp_detail::kRateTrackerBucketMs,
                          rsp_detail::kRateTrackerBuckets),
      render_pixel_tracker_(rsp_detail::kRateTrackerBucketMs,
                            rsp_detail::kRateTrackerBuckets),
      total_byte_tracker_(rsp_detail::kRateTrackerBucketMs,
                          rsp_detail::kRateTrackerBuckets),
      freq_offset_counter_(clock,
                           nullptr,
                           rsp_detail::kFreqOffsetProcessIntervalMs) {
  // Must be set before callbacks arrive, because they compare their SSRC with this one.
  stats_.ssrc = config_.ssrc;
  // The entry made here is what lets DataCountersUpdated accept the RTX stream, since it does not
  // create entries itself. An rtx_ssrc of 0 means no RTX, and the RTX histogram is then left out.
  if (config_.rtx_ssrc != 0)
    rtx_stats_[config_.rtx_ssrc] = StreamDataCounters();
}

ReceiveStatisticsProxy::~ReceiveStatisticsProxy() {
  // Runs in the destructor body, while the counters and the lock still exist.
  UpdateHistograms();
}

// Writes the lifetime figures, leaving out those with too little data behind them. Averages need
// 200 samples, loss and bitrates need ten seconds, while maxima and the frequency offset are
// written from the first sample on.
void ReceiveStatisticsProxy::UpdateHistograms() {
  rtc::CritScope lock(&crit_);
  const int64_t now_ms = clock_->TimeInMilliseconds();
  RTC_HISTOGRAM_COUNTS_100000("WebRTC.Video.ReceiveStreamLifetimeInSeconds",
                              static_cast<int>((now_ms - start_ms_) / 1000));

  if (first_report_block_time_ms_ != -1 &&
      now_ms - first_report_block_time_ms_ >=
          rsp_detail::kMinLossReportPeriodMs) {
    const int fraction_lost = report_block_stats_.FractionLostInPercent();
    // Ten seconds may pass with a single report, which is just a baseline; the percentage is then
    // -1 and nothing is written.
    if (fraction_lost != -1) {
      RTC_HISTOGRAM_PERCENTAGE("WebRTC.Video.ReceivedPacketsLostInPercent",
                               fraction_lost);
      RTC_LOG(LS_INFO) << "<RQSE> WebRTC.Video.ReceivedPacketsLostInPercent "
                       << fraction_lost;
    }
  }

  const int64_t samples = render_fps_tracker_.TotalSampleCount();
  // Both trackers get one entry per rendered frame, so the frame count decides for both. At 20
  // frames per second the 200 samples take ten seconds.
  if (samples >= rsp_detail::kMinRequiredSamples) {
    RTC_HISTOGRAM_COUNTS_100(
        "WebRTC.Video.RenderFramesPerSecond",
        static_cast<int>(std::lround(render_fps_tracker_.ComputeTotalRate())));
    RTC_HISTOGRAM_COUNTS_100000("WebRTC.Video.RenderSqrtPixelsPerSecond",
                                static_cast<int>(std::lround(
                                    render_pixel_tracker_.ComputeTotalRate())));
  }
  const int width = render_width_counter_.Avg(rsp_detail::kMinRequiredSamples);
  const int height =
      render_height_counter_.Avg(rsp_detail::kMinRequiredSamples);
  // Width and height are sampled together in OnRenderedFrame, so a valid width means a valid
  // height too.
  if (width != -1) {
    RTC_HISTOGRAM_COUNTS_10000("WebRTC.Video.ReceivedWidthInPixels", width);
    RTC_HISTOGRAM_COUNTS_10000("WebRTC.Video.ReceivedHeightInPixels", height);
    RTC_LOG(LS_INFO) << "<RQSE> WebRTC.Video.ReceivedWidthInPixels " << width;
    RTC_LOG(LS_INFO) << "<RQSE> WebRTC.Video.ReceivedHeightInPixels " << height;
  }
  const int sync_offset_ms =
      sync_offset_counter_.Avg(rsp_detail::kMinRequiredSamples);
  if (sync_offset_ms != -1) {
    RTC_HISTOGRAM_COUNTS_10000("WebRTC.Video.AVSyncOffsetInMs", sync_offset_ms);
    RTC_LOG(LS_INFO) << "<RQSE> WebRTC.Video.AVSyncOffsetInMs "
                     << sync_offset_ms;
  }
  const AggregatedStats freq_offset = freq_offset_counter_.GetStats();
  // One sample is enough here, unlike the averages that ask for 200.
  if (freq_offset.num_samples > 0) {
    RTC_HISTOGRAM_COUNTS_10000("WebRTC.Video.RtpToNtpFreqOffsetInKhz",
                               freq_offset.average);
    RTC_LOG(LS_INFO) << "<RQSE> WebRTC.Video.RtpToNtpFreqOffsetInKhz, "
                     << freq_offset.ToString();
  }

  // Widened to 64 bits before adding, so the sum of the two counts cannot overflow.
  const int64_t num_total_frames =
      static_cast<int64_t>(stats_.frame_counts.key_frames) +
      stats_.frame_counts.delta_frames;
  if (num_total_frames >= rsp_detail::kMinRequiredSamples) {
    // Adding half the divisor rounds to nearest: 3 key frames among 400 are 7.5 per thousand and
    // are reported as 8.
    const int key_frames_permille = static_cast<int>(
        (stats_.frame_counts.key_frames * 1000 + num_total_frames / 2) /
        num_total_frames);
    RTC_HISTOGRAM_COUNTS_1000("WebRTC.Video.KeyFramesReceivedInPermille",
                              key_frames_permille);
    RTC_LOG(LS_INFO) << "<RQSE> WebRTC.Video.KeyFramesReceivedInPermille "
                     << key_frames_permille;
  }

  // OnPreDecode feeds this counter for VP8 frames alone, so a stream in another codec writes no QP
  // histogram.
  const int qp = vp8_qp_counter_.Avg(rsp_detail::kMinRequiredSamples);
  if (qp != -1) {
    RTC_HISTOGRAM_COUNTS_200("WebRTC.Video.Decoded.Vp8.Qp", qp);
    RTC_LOG(LS_INFO) << "<RQSE> WebRTC.Video.Decoded.Vp8.Qp " << qp;
  }
  // The decode time, jitter buffer, target, current and one-way delay counters each get one sample
  // per OnFrameBufferTimingsUpdated call, so they reach the required 200 together.
  const int decode_ms =
      decode_time_counter_.Avg(rsp_detail::kMinRequiredSamples);
  if (decode_ms != -1) {
    RTC_HISTOGRAM_COUNTS_1000("WebRTC.Video.DecodeTimeInMs", decode_ms);
    RTC_LOG(LS_INFO) << "<RQSE> WebRTC.Video.DecodeTimeInMs " << decode_ms;
  }
  const int jb_delay_ms =
      jitter_buffer_delay_counter_.Avg(rsp_detail::kMinRequiredSamples);
  if (jb_delay_ms != -1) {
    RTC_HISTOGRAM_COUNTS_10000("WebRTC.Video.JitterBufferDelayInMs",
                               jb_delay_ms);
    RTC_LOG(LS_INFO) << "<RQSE> WebRTC.Video.JitterBufferDelayInMs "
                     << jb_delay_ms;
  }
  const int target_delay_ms =
      target_delay_counter_.Avg(rsp_detail::kMinRequiredSamples);
  if (target_delay_ms != -1) {
    RTC_HISTOGRAM_COUNTS_10000("WebRTC.Video.TargetDelayInMs", target_delay_ms);
    RTC_LOG(LS_INFO) << "<RQSE> WebRTC.Video.TargetDelayInMs "
                     << target_delay_ms;
  }
  const int current_delay_ms =
      current_delay_counter_.Avg(rsp_detail::kMinRequiredSamples);
  if (current_delay_ms != -1) {
    RTC_HISTOGRAM_COUNTS_10000("WebRTC.Video.CurrentDelayInMs",
                               current_delay_ms);
    RTC_LOG(LS_INFO) << "<RQSE> WebRTC.Video.CurrentDelayInMs "
                     << current_delay_ms;
  }
  const int oneway_delay_ms =
      oneway_delay_counter_.Avg(rsp_detail::kMinRequiredSamples);
  if (oneway_delay_ms != -1) {
    RTC_HISTOGRAM_COUNTS_10000("WebRTC.Video.OnewayDelayInMs", oneway_delay_ms);
  }
  // Covers rendered frames that carry a capture time not later than the local NTP clock; others
  // were never sampled.
  const int e2e_delay_ms =
      e2e_delay_counter_.Avg(rsp_detail::kMinRequiredSamples);
  if (e2e_delay_ms != -1) {
    RTC_HISTOGRAM_COUNTS_10000("WebRTC.Video.EndToEndDelayInMs", e2e_delay_ms);
    RTC_LOG(LS_INFO) << "<RQSE> WebRTC.Video.EndToEndDelayInMs "
                     << e2e_delay_ms;
  }
  const int e2e_delay_ms_screenshare =
      e2e_delay_counter_screenshare_.Avg(rsp_detail::kMinRequiredSamples);
  if (e2e_delay_ms_screenshare != -1) {
    RTC_HISTOGRAM_COUNTS_10000("WebRTC.Video.Screenshare.EndToEndDelayInMs",
                               e2e_delay_ms_screenshare);
  }
  // A maximum has no minimum sample count: -1 means nothing was measured, and a single frame is
  // enough to set it.
  if (e2e_delay_max_ms_ != -1) {
    RTC_HISTOGRAM_COUNTS_100000("WebRTC.Video.EndToEndDelayMaxInMs",
                                static_cast<int>(e2e_delay_max_ms_));
  }
  if (e2e_delay_max_ms_screenshare_ != -1) {
    RTC_HISTOGRAM_COUNTS_100000(
        "WebRTC.Video.Screenshare.EndToEndDelayMaxInMs",
        static_cast<int>(e2e_delay_max_ms_screenshare_));
  }
  // The interframe delay is the time between two decoded frames, filed under the content type of
  // the later one.
  const int interframe_screenshare = interframe_delay_counter_screenshare_.Avg(
      rsp_detail::kMinRequiredSamples);
  if (interframe_screenshare != -1) {
    RTC_HISTOGRAM_COUNTS_10000("WebRTC.Video.Screenshare.InterframeDelayInMs",
                               interframe_screenshare);
  }
  const int interframe =
      interframe_delay_counter_.Avg(rsp_detail::kMinRequiredSamples);
  if (interframe != -1) {
    RTC_HISTOGRAM_COUNTS_10000("WebRTC.Video.InterframeDelayInMs", interframe);
  }
  if (interframe_delay_max_ms_screenshare_ != -1) {
    RTC_HISTOGRAM_COUNTS_10000(
        "WebRTC.Video.Screenshare.InterframeDelayMaxInMs",
        static_cast<int>(interframe_delay_max_ms_screenshare_));
  }
  if (interframe_delay_max_ms_ != -1) {
    RTC_HISTOGRAM_COUNTS_10000("WebRTC.Video.InterframeDelayMaxInMs",
                               static_cast<int>(interframe_delay_max_ms_));
  }

  // Three views are needed below: the main stream alone, the RTX streams summed, and both
  // together. Copies are used so that stats_ itself is not changed by the adding.
  StreamDataCounters rtp = stats_.rtp_stats;
  StreamDataCounters rtx;
  for (const auto& entry : rtx_stats_)
    rsp_detail::AddCounters(entry.second, &rtx);
  StreamDataCounters rtp_rtx = rtp;
  rsp_detail::AddCounters(rtx, &rtp_rtx);
  // Counted from the first packet of either kind. With no packet at all the -1 fails the
  // ten-second test, and the whole block is passed over.
  const int64_t elapsed_sec =
      rtp_rtx.first_packet_time_ms == -1
          ? -1
          : (now_ms - rtp_rtx.first_packet_time_ms) / 1000;
  if (elapsed_sec >= rsp_detail::kMinBitrateReportPeriodSec) {
    // Multiplies before dividing, in 64 bits: 1,250,000 bytes over 10 seconds are 10,000,000 bits,
    // which gives 1000 kbps.
    auto kbps = [elapsed_sec](int64_t bytes) {
      return static_cast<int>(bytes * 8 / elapsed_sec / 1000);
    };
    RTC_HISTOGRAM_COUNTS_10000(
        "WebRTC.Video.BitrateReceivedInKbps",
        kbps(static_cast<int64_t>(rtp_rtx.transmitted.TotalBytes())));
    // Media is the main stream's payload without retransmissions and FEC. The counters are made
    // signed first, because an unsigned difference would wrap to a huge rate if the parts exceeded
    // the whole.
    RTC_HISTOGRAM_COUNTS_10000(
        "WebRTC.Video.MediaBitrateReceivedInKbps",
        kbps(static_cast<int64_t>(rtp.transmitted.payload_bytes) -
             static_cast<int64_t>(rtp.retransmitted.payload_bytes) -
             static_cast<int64_t>(rtp.fec.payload_bytes)));
    RTC_HISTOGRAM_COUNTS_10000(
        "WebRTC.Video.PaddingBitrateReceivedInKbps",
        kbps(static_cast<int64_t>(rtp_rtx.transmitted.padding_bytes)));
    RTC_HISTOGRAM_COUNTS_10000(
        "WebRTC.Video.RetransmittedBitrateReceivedInKbps",
        kbps(static_cast<int64_t>(rtp_rtx.retransmitted.TotalBytes())));
    // Left out without an RTX stream, so that such calls do not add zeros to the histogram. The
    // FEC rate is treated the same way when ulpfec_pt is 0.
    if (!rtx_stats_.empty()) {
      RTC_HISTOGRAM_COUNTS_10000(
          "WebRTC.Video.RtxBitrateReceivedInKbps",
          kbps(static_cast<int64_t>(rtx.transmitted.TotalBytes())));
    }
    if (config_.ulpfec_pt != 0) {
      RTC_HISTOGRAM_COUNTS_10000(
          "WebRTC.Video.FecBitrateReceivedInKbps",
          kbps(static_cast<int64_t>(rtp_rtx.fec.TotalBytes())));
    }
    const RtcpPacketTypeCounter& counters = stats_.rtcp_packet_type_counts;
    // Multiplying by 60 first keeps the precision of the whole-number division: 30 packets in 120
    // seconds give 15 per minute, where dividing first would give 0.
    RTC_HISTOGRAM_COUNTS_10000(
        "WebRTC.Video.NackPacketsSentPerMinute",
        static_cast<int>(counters.nack_packets * 60 / elapsed_sec));
    RTC_HISTOGRAM_COUNTS_10000(
        "WebRTC.Video.FirPacketsSentPerMinute",
        static_cast<int>(counters.fir_packets * 60 / elapsed_sec));
    RTC_HISTOGRAM_COUNTS_10000(
        "WebRTC.Video.PliPacketsSentPerMinute",
        static_cast<int>(counters.pli_packets * 60 / elapsed_sec));
    // Avoids a division by zero when nothing was requested. The added 0.5 rounds to nearest: 2
    // unique requests of 3 give 67 percent.
    if (counters.nack_requests > 0) {
      RTC_HISTOGRAM_PERCENTAGE(
          "WebRTC.Video.UniqueNackRequestsSentInPercent",
          static_cast<int>(counters.unique_nack_requests * 100.0f /
                               counters.nack_requests +
                           0.5f));
    }
  }
}

// Drops the frames that have left the one-second window, then derives the rate from those left. A
// frame exactly 1000 ms old still counts. The caller must hold crit_, since both the window and
// stats_ change here.
void ReceiveStatisticsProxy::UpdateFramerate(int64_t now_ms) {
  const int64_t old_frames_ms = now_ms - rsp_detail::kRateWindowMs;
  while (!frame_window_.empty() &&
         frame_window_.begin()->first < old_frames_ms) {
    frame_window_.erase(frame_window_.begin());
  }
  // With a window of 1000 ms the rounded formula gives the frame count itself: 25 frames make
  // 25500 / 1000, which is 25.
  const size_t frames = frame_window_.size();
  stats_.network_frame_rate =
      static_cast<int>((frames * 1000 + 500) / rsp_detail::kRateWindowMs);
}

// The rates are worked out at the moment of reading, because no callback arrives to lower them
// when a stream stalls. An estimator without a value counts as 0. The caller must hold crit_.
void ReceiveStatisticsProxy::FillStatsLocked(int64_t now_ms) {
  UpdateFramerate(now_ms);
  stats_.render_frame_rate =
      static_cast<int>(renders_fps_estimator_.Rate(now_ms).value_or(0));
  stats_.decode_frame_rate =
      static_cast<int>(decode_fps_estimator_.Rate(now_ms).value_or(0));
  // The tracker counts bytes, so its rate is multiplied by 8 to get bits.
  stats_.total_bitrate_bps =
      static_cast<int>(total_byte_tracker_.ComputeRate() * 8);
}

// Refreshes the rates but leaves the interval samples, the previous totals and the recent decode
// errors alone, so it can be called between two GetStats calls without disturbing them. The deltas
// and interval values in the copy are those of the last GetStats.
VideoReceiveStreamStats ReceiveStatisticsProxy::PeekStats() {
  rtc::CritScope lock(&crit_);
  FillStatsLocked(clock_->TimeInMilliseconds());
  return stats_;
}

// Each call ends one interval and begins the next. Two independent callers would split the deltas
// and samples between them, so a reader that just wants a look should use PeekStats.
VideoReceiveStreamStats ReceiveStatisticsProxy::GetStats() {
  rtc::CritScope lock(&crit_);
  FillStatsLocked(clock_->TimeInMilliseconds());

  const StreamDataCounters& rtp = stats_.rtp_stats;
  const RtcpPacketTypeCounter& rtcp = stats_.rtcp_packet_type_counts;
  // The order here is tied to the indexes used below, both in the copying into the deltas and in
  // the special case for index 1. A new total must be added in all these places.
  const int64_t totals[10] = {
      rtp.transmitted.packets,
      static_cast<int64_t>(
          static_cast<uint32_t>(rtp.transmitted.payload_bytes)),
      rtp.fec.packets,
      static_cast<int64_t>(rtp.fec.payload_bytes),
      rtp.retransmitted.packets,
      static_cast<int64_t>(rtp.retransmitted.payload_bytes),
      rtcp.nack_requests,
      rtcp.nack_packets,
      frames_out_,
      frames_received_,
  };
  // For the wrapping counter, a step from 4294967290 to 10 comes out as 16.
  int deltas[10];
  for (int i = 0; i < 10; ++i) {
    // The payload byte counter is kept to 32 bits: its difference wraps.
    deltas[i] =
        i == 1 ? static_cast<int>(static_cast<uint32_t>(totals[i]) -
                                  static_cast<uint32_t>(previous_totals_[i]))
               : static_cast<int>(totals[i] - previous_totals_[i]);
    previous_totals_[i] = totals[i];
  }
  VideoReceiveStreamStats::Deltas& d = stats_.deltas;
  d.rtp_packets = deltas[0];
  d.rtp_payload_bytes = deltas[1];
  d.fec_packets = deltas[2];
  d.fec_payload_bytes = deltas[3];
  d.retransmitted_packets = deltas[4];
  d.retransmitted_payload_bytes = deltas[5];
  d.nack_requests = deltas[6];
  d.nack_packets = deltas[7];
  d.frames_out = deltas[8];
  d.frames_received = deltas[9];

  VideoReceiveStreamStats::Interval& in = stats_.interval;
  // The result is fetched before the reset, which starts the sample for the next interval.
  auto read = [](SampleInterval* s) {
    SampleInterval::Result r = s->Get();
    s->Reset();
    return r;
  };
  in.avg_receive_to_decode_ms = read(&receive_to_decode_).average;
  // One read serves both the minimum and the maximum, as a second one would find a sample that has
  // just been reset.
  SampleInterval::Result r = read(&complete_interval_);
  in.min_complete_interval_ms = r.min;
  in.max_complete_interval_ms = r.max;
  r = read(&decoded_interval_);
  in.min_decoded_interval_ms = r.min;
  in.max_decoded_interval_ms = r.max;
  r = read(&render_interval_);
  in.min_render_interval_ms = r.min;
  in.max_render_interval_ms = r.max;
  in.avg_complete_frame_delay_ms = read(&complete_frame_delay_).average;
  in.max_decode_pull_interval_ms = read(&decode_pull_interval_).max;

  // The copy is taken before the error count is cleared, so the caller still sees the errors of
  // the interval that ends here.
  VideoReceiveStreamStats out = stats_;
  stats_.decode_errors_since_last = 0;
  return out;
}

// Emits one value together with the stream's SSRC. It takes no lock itself; the callbacks here
// call it with crit_ held.
void ReceiveStatisticsProxy::TraceStat(const char* name,
                                       const char* arg,
                                       int64_t value) const {
  SendTrace(rsp_detail::kStatsTraceCategory, 'I', name, 0,
            {{arg, value}, {"ssrc", static_cast<int64_t>(stats_.ssrc)}});
}

void ReceiveStatisticsProxy::OnPreDecode(
    const EncodedImage& encoded_image,
    const CodecSpecificInfo* codec_specific_info) {
  // A missing codec info, a QP of -1 or a codec other than VP8 is turned away before the lock is
  // taken.
  if (!codec_specific_info || encoded_image.qp == -1 ||
      codec_specific_info->codecType != rsp_detail::kVideoCodecTypeVp8) {
    return;
  }
  rtc::CritScope lock(&crit_);
  vp8_qp_counter_.Add(encoded_image.qp);
  qp_sample_.Add(encoded_image.qp);
}

void ReceiveStatisticsProxy::OnReceiveToDecodeDelay(int64_t delay_ms) {
  rtc::CritScope lock(&crit_);
  // An implausible delay is recorded as 0 and not dropped, so it still counts as a sample. The
  // comparison comes before the cast, so a large value is not first cut down to 32 bits.
  receive_to_decode_.Add(delay_ms > rsp_detail::kMaxReceiveToDecodeMs
                             ? 0
                             : static_cast<int32_t>(delay_ms));
}

void ReceiveStatisticsProxy::OnDecodePull() {
  rtc::CritScope lock(&crit_);
  const int64_t now_ms = clock_->TimeInMilliseconds();
  // The first pull has no previous one to measure from.
  if (last_decode_pull_ms_ != 0) {
    decode_pull_interval_.Add(
        static_cast<int32_t>(now_ms - last_decode_pull_ms_));
  }
  // Stored on the first pull too, which gives the second one its starting point. GetStats reports
  // the longest gap of each interval.
  last_decode_pull_ms_ = now_ms;
}

void ReceiveStatisticsProxy::OnIncomingPayloadType(int payload_type) {
  rtc::CritScope lock(&crit_);
  stats_.current_payload_type = payload_type;
}

void ReceiveStatisticsProxy::OnDecoderImplementationName(
    const std::string& name) {
  rtc::CritScope lock(&crit_);
  stats_.decoder_implementation_name = name;
}

// Counts a decoded frame, keeps the QP sum in step with the frame count, and files the time since
// the previous frame by content type.
void ReceiveStatisticsProxy::OnDecodedFrame(std::optional<uint8_t> qp,
                                            int content_type) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  rtc::CritScope lock(&crit_);
  const uint32_t frames_decoded_before = stats_.frames_decoded;
  ++stats_.frames_decoded;
  if (qp) {
    // The sum and the frame count must cover the same frames for their quotient to be a mean QP.
    // If five frames without a QP precede one with 30, the count restarts at 1 and the sum is 30.
    if (!stats_.qp_sum) {
      if (frames_decoded_before != 0) {
        RTC_LOG(LS_WARNING)
            << "<RQSE> Frames decoded was not 1 when first qp value was "
               "received.";
        stats_.frames_decoded = 1;
      }
      stats_.qp_sum = 0;
    }
    *stats_.qp_sum += *qp;
  } else if (stats_.qp_sum) {
    RTC_LOG(LS_WARNING)
        << "<RQSE> QP sum was already set and no QP was given for a frame.";
    // One frame without a QP ends the sum; the next QP then starts it again and sets the frame
    // count back to 1.
    stats_.qp_sum.reset();
  }
  // Kept for OnRenderedFrame, which reads no content type from its frame and goes by the last
  // decoded one.
  last_content_type_ = content_type;
  decode_fps_estimator_.Update(1, now_ms);
  // The first frame has no predecessor, so it sets the time below and adds no delay.
  if (last_decoded_frame_time_ms_) {
    const int64_t interframe_delay_ms = now_ms - *last_decoded_frame_time_ms_;
    if (content_type == rsp_detail::kContentTypeScreenshare) {
      interframe_delay_counter_screenshare_.Add(interframe_delay_ms);
      interframe_delay_max_ms_screenshare_ =
          std::max(interframe_delay_max_ms_screenshare_, interframe_delay_ms);
    } else {
      interframe_delay_counter_.Add(interframe_delay_ms);
      interframe_delay_max_ms_ =
          std::max(interframe_delay_max_ms_, interframe_delay_ms);
    }
    // Takes both content types, unlike the lifetime counters above, and is emptied by each
    // GetStats.
    decoded_interval_.Add(static_cast<int32_t>(interframe_delay_ms));
  }
  last_decoded_frame_time_ms_ = now_ms;
}

void ReceiveStatisticsProxy::OnDecodeError() {
  rtc::CritScope lock(&crit_);
  // Of these two counts, GetStats clears this one and the total runs on.
  ++stats_.decode_errors_since_last;
  ++stats_.decode_errors_total;
}

void ReceiveStatisticsProxy::OnRenderedFrame(const RenderedVideoFrame& frame) {
  // The stored size is also used when there is no buffer, so a null buffer is not dereferenced
  // below.
  const bool stored = frame.has_stored_size || !frame.buffer;
  const int width = stored ? frame.width : frame.buffer->width();
  const int height = stored ? frame.height : frame.buffer->height();
  const int64_t now_ms = clock_->TimeInMilliseconds();
  rtc::CritScope lock(&crit_);
  renders_fps_estimator_.Update(1, now_ms);
  ++stats_.frames_rendered;
  stats_.width = width;
  stats_.height = height;
  render_width_counter_.Add(width);
  render_height_counter_.Add(height);
  render_fps_tracker_.AddSamples(1);
  // The product is formed in double, so large dimensions cannot overflow an int. A 640 by 360
  // frame adds 480, the side of a square of equal area.
  render_pixel_tracker_.AddSamples(static_cast<uint64_t>(
      std::sqrt(static_cast<double>(width) * static_cast<double>(height))));

  // A frame whose ntp_time_ms is zero or negative adds nothing to the end-to-end delay, though it
  // still counts as rendered.
  if (frame.ntp_time_ms > 0) {
    const int64_t delay_ms =
        clock_->CurrentNtpInMilliseconds() - frame.ntp_time_ms;
    // A capture time in the future says the clocks disagree, not the delay.
    if (delay_ms >= 0) {
      if (last_content_type_ == rsp_detail::kContentTypeScreenshare) {
        e2e_delay_counter_screenshare_.Add(delay_ms);
        e2e_delay_max_ms_screenshare_ =
            std::max(e2e_delay_max_ms_screenshare_, delay_ms);
      } else {
        e2e_delay_counter_.Add(delay_ms);
        e2e_delay_max_ms_ = std::max(e2e_delay_max_ms_, delay_ms);
      }
    }
  }
  // Measured from the previous rendered frame, so the first one adds no interval.
  if (last_render_time_ms_)
    render_interval_.Add(static_cast<int32_t>(now_ms - *last_render_time_ms_));
  last_render_time_ms_ = now_ms;

  TraceStat("WebRTC.Video.ReceivedWidthInPixels", "width", width);
  TraceStat("WebRTC.Video.ReceivedHeightInPixels", "height", height);
  SendTrace(rsp_detail::kStatsTraceCategory, 'I',
            "WebRTC.Video.OnRenderedFrame", 0,
            {{"ssrc", static_cast<int64_t>(stats_.ssrc)}});
}

void ReceiveStatisticsProxy::OnSyncOffsetUpdated(int64_t sync_offset_ms,
                                                 int target_audio_delay_ms,
                                                 int sync_offset_value_ms,
                                                 int audio_current_delay_ms,
                                                 int relative_delay_ms,
                                                 double estimated_freq_khz) {
  rtc::CritScope lock(&crit_);
  // The magnitude is averaged so that opposite errors do not cancel: -40 and 40 average to 40. The
  // sign is kept in stats_.
  sync_offset_counter_.Add(std::abs(sync_offset_ms));
  stats_.sync_offset_ms = static_cast<int>(sync_offset_ms);
  stats_.target_audio_delay_ms = target_audio_delay_ms;
  stats_.sync_offset_value_ms = sync_offset_value_ms;
  stats_.audio_current_delay_ms = audio_current_delay_ms;
  stats_.relative_delay_ms = relative_delay_ms;

  // The offset from the nominal 90 kHz video clock; beyond the range the
  // fitted frequency is nonsense.
  constexpr double kMaxFreqKhz = 10000.0;
  // An estimate outside the range is counted as 10000 and not skipped, so it weighs on the
  // average. Otherwise the distance from 90 is rounded: 90.6 gives 1 and 90.2 gives 0.
  int offset_khz = static_cast<int>(kMaxFreqKhz);
  if (estimated_freq_khz < kMaxFreqKhz && estimated_freq_khz > 0.0)
    offset_khz = static_cast<int>(std::fabs(estimated_freq_khz - 90.0) + 0.5);
  freq_offset_counter_.Add(offset_khz);
}

void ReceiveStatisticsProxy::SetNoFrameFlag(int flag) {
  rtc::CritScope lock(&crit_);
  stats_.no_frame_flag = flag;
}

// Counts a completed frame and measures two times: the gap since the previous complete frame, and
// the delay from arrival to completion.
void ReceiveStatisticsProxy::OnCompleteFrame(bool is_keyframe,
                                             size_t size_bytes,
                                             int64_t arrival_ms) {
  rtc::CritScope lock(&crit_);
  const int64_t now_ms = clock_->TimeInMilliseconds();
  if (is_keyframe)
    ++stats_.frame_counts.key_frames;
  else
    ++stats_.frame_counts.delta_frames;
  // Entered under the completion time and not the arrival time, because UpdateFramerate compares
  // it with the current clock.
  frame_window_.emplace(now_ms, size_bytes);
  UpdateFramerate(now_ms);
  if (last_complete_frame_time_ms_) {
    complete_interval_.Add(
        static_cast<int32_t>(now_ms - *last_complete_frame_time_ms_));
  }
  last_complete_frame_time_ms_ = now_ms;
  // An arrival time ahead of the clock gives a delay of 0 instead of a negative one.
  complete_frame_delay_.Add(
      static_cast<int32_t>(std::max<int64_t>(0, now_ms - arrival_ms)));
}

void ReceiveStatisticsProxy::OnDiscardedPacketsUpdated(int discarded_packets) {
  rtc::CritScope lock(&crit_);
  stats_.discarded_packets = discarded_packets;
}

void ReceiveStatisticsProxy::OnFrameCountsUpdated(
    const FrameCounts& frame_counts) {
  rtc::CritScope lock(&crit_);
  // Replaces both counts, including what OnCompleteFrame has added; later complete frames count on
  // from the values set here.
  stats_.frame_counts = frame_counts;
}

void ReceiveStatisticsProxy::OnFrameBufferOutputUpdated(
    int64_t frames_out,
    int64_t frames_received) {
  rtc::CritScope lock(&crit_);
  // These are running totals that overwrite the previous ones. GetStats works out the change since
  // its last call.
  frames_out_ = frames_out;
  frames_received_ = frames_received;
}

// Each call overwrites the current timings and adds one sample to the lifetime delay counters.
void ReceiveStatisticsProxy::OnFrameBufferTimingsUpdated(
    int decode_ms,
    int max_decode_ms,
    int current_delay_ms,
    int target_delay_ms,
    int jitter_buffer_ms,
    int min_playout_delay_ms,
    int render_delay_ms) {
  rtc::CritScope lock(&crit_);
  stats_.decode_ms = decode_ms;
  stats_.max_decode_ms = max_decode_ms;
  stats_.current_delay_ms = current_delay_ms;
  stats_.target_delay_ms = target_delay_ms;
  stats_.jitter_buffer_ms = jitter_buffer_ms;
  stats_.min_playout_delay_ms = min_playout_delay_ms;
  stats_.render_delay_ms = render_delay_ms;
  decode_time_counter_.Add(decode_ms);
  jitter_buffer_delay_counter_.Add(jitter_buffer_ms);
  target_delay_counter_.Add(target_delay_ms);
  current_delay_counter_.Add(current_delay_ms);
  // Half the round trip stands for the network's share: a target delay of 100 and an RTT of 95
  // give 100 + 47 = 147. An RTT of -1 adds nothing, because -1 / 2 is 0 in whole numbers.
  oneway_delay_counter_.Add(target_delay_ms + avg_rtt_ms_ / 2);

  TraceStat("WebRTC.Video.DecodeTimeInMs", "decode_ms", decode_ms);
  TraceStat("WebRTC.Video.MaxDecodeTimeInMs", "max_decode_ms", max_decode_ms);
  TraceStat("WebRTC.Video.CurrentDelayInMs", "current_delay_ms",
            current_delay_ms);
  TraceStat("WebRTC.Video.TargetDelayInMs", "target_delay_ms", target_delay_ms);
  TraceStat("WebRTC.Video.JitterBufferDelayInMs", "jitter_buffer_ms",
            jitter_buffer_ms);
  TraceStat("WebRTC.Video.RenderDelayInMs", "render_delay_ms", render_delay_ms);
}

void ReceiveStatisticsProxy::StatisticsUpdated(const RtcpStatistics& statistics,
                                               uint32_t ssrc) {
  rtc::CritScope lock(&crit_);
  // Reports about another SSRC, RTX included, are ignored, so the loss figure describes the main
  // stream.
  if (stats_.ssrc != ssrc)
    return;
  stats_.rtcp_stats = statistics;
  report_block_stats_.Store(statistics, ssrc);
  // Set once, by the first accepted report. The ten seconds that the loss histogram asks for run
  // from here.
  if (first_report_block_time_ms_ == -1)
    first_report_block_time_ms_ = clock_->TimeInMilliseconds();
  TraceStat("WebRTC.Video.PacketsLost", "packets_lost",
            statistics.packets_lost);
}

void ReceiveStatisticsProxy::CNameChanged(const char* cname, uint32_t ssrc) {
  rtc::CritScope lock(&crit_);
  // A null name is ignored too, as building the string from it would be undefined behaviour.
  if (stats_.ssrc != ssrc || !cname)
    return;
  stats_.c_name = cname;
}

void ReceiveStatisticsProxy::RtcpPacketTypesCounterUpdated(
    uint32_t ssrc,
    const RtcpPacketTypeCounter& packet_counter) {
  rtc::CritScope lock(&crit_);
  if (stats_.ssrc != ssrc)
    return;
  // The counter holds totals and replaces the old one; GetStats derives the NACK deltas from it,
  // and the histograms the per-minute counts.
  stats_.rtcp_packet_type_counts = packet_counter;
}

// Stores the new totals of the main or an RTX stream and feeds the growth to the bitrate tracker.
// An SSRC that is neither the main one nor already in rtx_stats_ is dropped.
void ReceiveStatisticsProxy::DataCountersUpdated(
    const StreamDataCounters& counters,
    uint32_t ssrc) {
  rtc::CritScope lock(&crit_);
  StreamDataCounters* stored = nullptr;
  if (ssrc == stats_.ssrc) {
    stored = &stats_.rtp_stats;
  } else {
    auto it = rtx_stats_.find(ssrc);
    if (it == rtx_stats_.end())
      return;
    stored = &it->second;
  }
  const size_t new_bytes = counters.transmitted.TotalBytes();
  const size_t old_bytes = stored->transmitted.TotalBytes();
  // The tracker takes increments, so going from 5000 to 6200 bytes adds 1200. If the total has
  // fallen, nothing is added, since the unsigned difference would wrap, but the new counters are
  // stored all the same.
  if (new_bytes > old_bytes)
    total_byte_tracker_.AddSamples(new_bytes - old_bytes);
  *stored = counters;
}

void ReceiveStatisticsProxy::OnRttUpdate(int64_t avg_rtt_ms,
                                         int64_t max_rtt_ms) {
  rtc::CritScope lock(&crit_);
  // Used for the one-way delay in OnFrameBufferTimingsUpdated. CallStats makes no call once its
  // reports have expired, so when it is the source, the last average stays in use.
  avg_rtt_ms_ = avg_rtt_ms;
}

}  // namespace webrtc_qos
