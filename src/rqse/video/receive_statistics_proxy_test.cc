/*
 * Drives a ReceiveStatisticsProxy on a simulated clock and checks its two outputs: the record from
 * GetStats or PeekStats, and the histograms it writes when destroyed. A test feeds callbacks by
 * hand, or in the last test through a real FrameBuffer, and moves the clock between them so that
 * rates and intervals come out exact. Histogram checks come after Destroy, because the destructor
 * does the reporting. The metrics store is shared by the whole process, so it is emptied for each
 * test, and again for each case that builds a new proxy.
 */
#include "rqse/video/receive_statistics_proxy.h"

#include <memory>

#include "base/system_wrappers/metrics.h"
#include "gtest/gtest.h"
#include "rqse/video/video_receive_stream.h"
#include "rqse/video_coding/encoded_frame.h"
#include "rqse/video_coding/frame_buffer.h"
#include "rqse/video_coding/frame_object.h"
#include "rqse/video_coding/jitter_estimator.h"
#include "rqse/video_coding/timing.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace test_receive_stats_proxy {

constexpr uint32_t kMediaSsrc = 1234;
constexpr uint32_t kRtxSsrc = 5678;

// A proxy on the simulated clock with the metrics store on and empty.
class ReceiveStatsProxyTest : public ::testing::Test {
 protected:
  ReceiveStatsProxyTest() : clock_(100000) {
    webrtc::metrics::Enable();
    webrtc::metrics::Reset();
    // Both SSRCs are set before the proxy is built, as it keeps a reference to this config and
    // tells media, RTX and foreign streams apart by them.
    config_.ssrc = kMediaSsrc;
    config_.rtx_ssrc = kRtxSsrc;
    proxy_ = std::make_unique<ReceiveStatisticsProxy>(&config_, clock_.clock());
  }
  // Reports the histograms.
  void Destroy() { proxy_.reset(); }
  // Number of samples in the histogram; 0 means the proxy left it out.
  static int Hist(const char* name) {
    return webrtc::metrics::NumSamples(name);
  }
  // A destroyed proxy adds at most one sample to the histograms read here, so the smallest sample
  // is the reported value. An empty histogram gives -1, which the tests use as "not reported".
  static int HistValue(const char* name) {
    return webrtc::metrics::MinSample(name);
  }

  // The order matters: members are destroyed in reverse, so a proxy still alive at the end of a
  // test goes first, while the clock and config its destructor uses still exist.
  rtc::ScopedSimulatedClock clock_;
  VideoReceiveStreamConfig config_;
  std::unique_ptr<ReceiveStatisticsProxy> proxy_;
};

// With no callbacks at all, the lifetime is still reported, in whole seconds: 3500 ms falls into
// the bucket for 3. Figures that need samples stay out of the store instead of appearing as 0.
TEST_F(ReceiveStatsProxyTest, LifetimeIsReportedForAnEarlyDestroyedStream) {
  clock_.AdvanceMs(3500);
  Destroy();
  EXPECT_EQ(1, webrtc::metrics::NumEvents(
                   "WebRTC.Video.ReceiveStreamLifetimeInSeconds", 3));
  EXPECT_EQ(0, Hist("WebRTC.Video.RenderFramesPerSecond"));
  EXPECT_EQ(0, Hist("WebRTC.Video.DecodeTimeInMs"));
  EXPECT_EQ(0, Hist("WebRTC.Video.BitrateReceivedInKbps"));
}

// Runs one frame below the minimum and exactly at it. The record is filled in both cases; only the
// histograms depend on the count.
TEST_F(ReceiveStatsProxyTest, RenderHistogramsNeedTwoHundredFrames) {
  for (int frames : {199, 200}) {
    SCOPED_TRACE(frames);
    // The old proxy must go before the reset. If it were left to the assignment below, its
    // destructor would run after the reset and put its own histograms into the store meant for
    // this case.
    Destroy();
    webrtc::metrics::Reset();
    proxy_ = std::make_unique<ReceiveStatisticsProxy>(&config_, clock_.clock());
    RenderedVideoFrame frame;
    frame.width = 640;
    frame.height = 360;
    frame.has_stored_size = true;
    for (int i = 0; i < frames; ++i) {
      clock_.AdvanceMs(50);
      proxy_->OnRenderedFrame(frame);
    }
    VideoReceiveStreamStats stats = proxy_->PeekStats();
    EXPECT_EQ(static_cast<uint32_t>(frames), stats.frames_rendered);
    EXPECT_EQ(640, stats.width);
    // One frame every 50 ms gives 1000 / 50 = 20 frames per second.
    EXPECT_EQ(20, stats.render_frame_rate);
    Destroy();
    const int expected = frames == 200 ? 1 : 0;
    EXPECT_EQ(expected, Hist("WebRTC.Video.RenderFramesPerSecond"));
    EXPECT_EQ(expected, Hist("WebRTC.Video.RenderSqrtPixelsPerSecond"));
    EXPECT_EQ(expected, Hist("WebRTC.Video.ReceivedWidthInPixels"));
    EXPECT_EQ(expected, Hist("WebRTC.Video.ReceivedHeightInPixels"));
    if (frames == 200) {
      EXPECT_EQ(20, HistValue("WebRTC.Video.RenderFramesPerSecond"));
      EXPECT_EQ(640, HistValue("WebRTC.Video.ReceivedWidthInPixels"));
      EXPECT_EQ(360, HistValue("WebRTC.Video.ReceivedHeightInPixels"));
    }
  }
}

// A capture time ahead of the local clock gives no delay sample, while one equal to it counts as a
// delay of 0. The 200 frames satisfy the minimum for the average, so a missing value can only come
// from the capture time.
TEST_F(ReceiveStatsProxyTest, EndToEndDelayOnlyForCaptureTimesInThePast) {
  struct Case {
    int64_t ntp_offset_ms;  // capture time minus the clock's NTP time
    int expected;           // -1: not reported
  };
  for (const Case& c : {Case{10, -1}, Case{-40, 40}, Case{0, 0}}) {
    SCOPED_TRACE(c.ntp_offset_ms);
    Destroy();
    webrtc::metrics::Reset();
    proxy_ = std::make_unique<ReceiveStatisticsProxy>(&config_, clock_.clock());
    RenderedVideoFrame frame;
    frame.has_stored_size = true;
    for (int i = 0; i < 200; ++i) {
      clock_.AdvanceMs(50);
      // Taken after the clock has moved, so each frame has exactly the same delay and the average
      // equals the maximum.
      frame.ntp_time_ms =
          clock_.clock()->CurrentNtpInMilliseconds() + c.ntp_offset_ms;
      proxy_->OnRenderedFrame(frame);
    }
    Destroy();
    EXPECT_EQ(c.expected, HistValue("WebRTC.Video.EndToEndDelayInMs"));
    EXPECT_EQ(c.expected, HistValue("WebRTC.Video.EndToEndDelayMaxInMs"));
    // No decoded frame has set a content type, so the delays go to the plain histograms and not to
    // the screenshare ones.
    EXPECT_EQ(0, Hist("WebRTC.Video.Screenshare.EndToEndDelayInMs"));
  }
}

// The offset is the rounded distance from 90 kHz: 90.6 gives 1 and 88.0 gives 2. It is capped at
// 10000, so 12000.0, which is 11910 away, gives 10000. Zero and negative frequencies also give
// 10000, not their distances of 90 and 95.
TEST_F(ReceiveStatsProxyTest, FrequencyOffsetAgainstNinetyKilohertz) {
  struct Case {
    double freq_khz;
    int offset;
  };
  const Case kCases[] = {{90.3, 0},    {90.6, 1},        {88.0, 2},
                         {0.0, 10000}, {12000.0, 10000}, {-5.0, 10000}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.freq_khz);
    Destroy();
    webrtc::metrics::Reset();
    proxy_ = std::make_unique<ReceiveStatisticsProxy>(&config_, clock_.clock());
    // The four values in the middle all differ, so a mix-up between the fields checked below would
    // show. The sync offset keeps its sign in the record.
    proxy_->OnSyncOffsetUpdated(-25, 1, 2, 3, 4, c.freq_khz);
    VideoReceiveStreamStats stats = proxy_->GetStats();
    EXPECT_EQ(-25, stats.sync_offset_ms);
    EXPECT_EQ(2, stats.sync_offset_value_ms);
    EXPECT_EQ(4, stats.relative_delay_ms);
    // The counter closes its 40 s interval on the next sample.
    clock_.AdvanceMs(40000);
    proxy_->OnSyncOffsetUpdated(-25, 1, 2, 3, 4, c.freq_khz);
    Destroy();
    EXPECT_EQ(1, Hist("WebRTC.Video.RtpToNtpFreqOffsetInKhz"));
    EXPECT_EQ(c.offset, HistValue("WebRTC.Video.RtpToNtpFreqOffsetInKhz"));
    EXPECT_EQ(0, Hist("WebRTC.Video.AVSyncOffsetInMs"));  // < 200 samples
  }
}

TEST_F(ReceiveStatsProxyTest, CountersOfTheMediaAndRtxSsrcsOnly) {
  StreamDataCounters counters;
  counters.first_packet_time_ms = clock_.TimeMs();
  counters.transmitted.payload_bytes = 100000;
  counters.transmitted.header_bytes = 2000;
  counters.transmitted.packets = 100;
  // Counters of an unknown SSRC must leave the record, the deltas and the bitrate untouched.
  proxy_->DataCountersUpdated(counters, 999);  // neither media nor RTX
  VideoReceiveStreamStats stats = proxy_->GetStats();
  EXPECT_EQ(0u, stats.rtp_stats.transmitted.packets);
  EXPECT_EQ(0, stats.deltas.rtp_packets);
  EXPECT_EQ(0, stats.total_bitrate_bps);

  proxy_->DataCountersUpdated(counters, kMediaSsrc);
  StreamDataCounters rtx;
  // The RTX stream starts 500 ms after the media stream. The bitrates below are measured from the
  // earlier of the two; from the later one only 19 whole seconds would have passed and the total
  // would be 53 kbps.
  rtx.first_packet_time_ms = clock_.TimeMs() + 500;
  rtx.transmitted.payload_bytes = 25000;
  rtx.retransmitted.payload_bytes = 25000;
  proxy_->DataCountersUpdated(rtx, kRtxSsrc);
  stats = proxy_->GetStats();
  // The record and its deltas follow the media SSRC alone: the 25000 RTX bytes are missing from
  // the payload delta, though they count in the bitrate histograms.
  EXPECT_EQ(100u, stats.rtp_stats.transmitted.packets);
  EXPECT_EQ(100, stats.deltas.rtp_packets);
  EXPECT_EQ(100000, stats.deltas.rtp_payload_bytes);
  clock_.AdvanceMs(100);
  EXPECT_GT(proxy_->GetStats().total_bitrate_bps, 0);

  clock_.AdvanceMs(20000);
  Destroy();
  // 127000 bytes over 20.1 s (whole seconds: 20).
  EXPECT_EQ(50, HistValue("WebRTC.Video.BitrateReceivedInKbps"));
  // Media counts payload without headers: 100000 * 8 / 20 s = 40 kbps. The total above includes
  // the 2000 header bytes and the RTX stream: 127000 * 8 / 20 = 50.8, cut to 50.
  EXPECT_EQ(40, HistValue("WebRTC.Video.MediaBitrateReceivedInKbps"));
  EXPECT_EQ(10, HistValue("WebRTC.Video.RtxBitrateReceivedInKbps"));
  EXPECT_EQ(10, HistValue("WebRTC.Video.RetransmittedBitrateReceivedInKbps"));
  EXPECT_EQ(0, Hist("WebRTC.Video.FecBitrateReceivedInKbps"));  // no ULPFEC
  // No NACK requests were counted, so there is no percentage to report.
  EXPECT_EQ(0, Hist("WebRTC.Video.UniqueNackRequestsSentInPercent"));
}

// GetStats starts a new interval. The first call returns everything since construction, as the
// previous totals begin at 0; the second, with no callbacks in between, must return empty
// intervals and zero deltas.
TEST_F(ReceiveStatsProxyTest, SecondGetStatsInARowHasEmptyIntervals) {
  StreamDataCounters counters;
  counters.transmitted.packets = 10;
  counters.fec.packets = 2;
  counters.retransmitted.packets = 3;
  proxy_->DataCountersUpdated(counters, kMediaSsrc);
  RtcpPacketTypeCounter rtcp;
  rtcp.nack_requests = 7;
  rtcp.nack_packets = 2;
  proxy_->RtcpPacketTypesCounterUpdated(kMediaSsrc, rtcp);
  proxy_->OnFrameBufferOutputUpdated(4, 5);
  RenderedVideoFrame frame;
  frame.has_stored_size = true;
  for (int i = 0; i < 3; ++i) {
    // The arrival time lies 5 ms back, which becomes the complete-frame delay averaged below.
    proxy_->OnCompleteFrame(i == 0, 1000, clock_.TimeMs() - 5);
    proxy_->OnDecodePull();
    proxy_->OnReceiveToDecodeDelay(30);
    proxy_->OnDecodedFrame(std::nullopt, 0);
    proxy_->OnRenderedFrame(frame);
    // The three rounds happen at 0, 40 and 90 ms, so the intervals are 40 and 50. The last step of
    // 60 ms has no event after it and must not show up as an interval.
    clock_.AdvanceMs(40 + 10 * i);
  }
  proxy_->OnDecodeError();

  VideoReceiveStreamStats first = proxy_->GetStats();
  EXPECT_EQ(10, first.deltas.rtp_packets);
  EXPECT_EQ(2, first.deltas.fec_packets);
  EXPECT_EQ(3, first.deltas.retransmitted_packets);
  EXPECT_EQ(7, first.deltas.nack_requests);
  EXPECT_EQ(2, first.deltas.nack_packets);
  EXPECT_EQ(4, first.deltas.frames_out);
  EXPECT_EQ(5, first.deltas.frames_received);
  EXPECT_EQ(40, first.interval.min_complete_interval_ms);
  EXPECT_EQ(50, first.interval.max_complete_interval_ms);
  EXPECT_EQ(40, first.interval.min_decoded_interval_ms);
  EXPECT_EQ(50, first.interval.max_render_interval_ms);
  EXPECT_EQ(30, first.interval.avg_receive_to_decode_ms);
  EXPECT_EQ(5, first.interval.avg_complete_frame_delay_ms);
  // The first pull has no predecessor and yields no interval; measured from the initial 0 it would
  // be far larger than 50.
  EXPECT_EQ(50, first.interval.max_decode_pull_interval_ms);
  EXPECT_EQ(1, first.decode_errors_since_last);
  EXPECT_EQ(1u, first.frame_counts.key_frames);
  EXPECT_EQ(2u, first.frame_counts.delta_frames);

  VideoReceiveStreamStats second = proxy_->GetStats();
  const int deltas[] = {second.deltas.rtp_packets,
                        second.deltas.rtp_payload_bytes,
                        second.deltas.fec_packets,
                        second.deltas.fec_payload_bytes,
                        second.deltas.retransmitted_packets,
                        second.deltas.retransmitted_payload_bytes,
                        second.deltas.nack_requests,
                        second.deltas.nack_packets,
                        second.deltas.frames_out,
                        second.deltas.frames_received};
  for (int d : deltas)
    EXPECT_EQ(0, d);
  const VideoReceiveStreamStats::Interval& in = second.interval;
  // Minima and maxima fall back to -1 without samples, whereas the averages below fall back to 0.
  const int extremes[] = {
      in.min_complete_interval_ms,   in.max_complete_interval_ms,
      in.min_decoded_interval_ms,    in.max_decoded_interval_ms,
      in.min_render_interval_ms,     in.max_render_interval_ms,
      in.max_decode_pull_interval_ms};
  for (int e : extremes)
    EXPECT_EQ(-1, e);
  EXPECT_EQ(0, in.avg_receive_to_decode_ms);
  EXPECT_EQ(0, in.avg_complete_frame_delay_ms);
  EXPECT_EQ(0, second.decode_errors_since_last);
  // The total survives the reset; only the count since the last call is cleared.
  EXPECT_EQ(1, second.decode_errors_total);
}

// The QP sum is meant to be divided by the decoded frame count, so both must cover the same
// frames. When the first QP follows frames without one, the count restarts at 1; when a frame
// without QP follows, the sum is dropped. Each case logs a warning.
TEST_F(ReceiveStatsProxyTest, QpAfterFramesWithoutRestartsTheCount) {
  // Must exist before the first decoded frame, so that it catches the warnings.
  test::LogRecorder log(rtc::LS_WARNING);
  for (int i = 0; i < 5; ++i)
    proxy_->OnDecodedFrame(std::nullopt, 0);
  EXPECT_EQ(5u, proxy_->PeekStats().frames_decoded);
  proxy_->OnDecodedFrame(30, 0);
  VideoReceiveStreamStats stats = proxy_->PeekStats();
  EXPECT_EQ(
      1,
      log.Count("Frames decoded was not 1 when first qp value was received."));
  EXPECT_EQ(1u, stats.frames_decoded);
  ASSERT_TRUE(stats.qp_sum);
  EXPECT_EQ(30u, *stats.qp_sum);
  proxy_->OnDecodedFrame(12, 0);
  EXPECT_EQ(42u, *proxy_->PeekStats().qp_sum);
  proxy_->OnDecodedFrame(std::nullopt, 0);
  EXPECT_FALSE(proxy_->PeekStats().qp_sum);
  EXPECT_EQ(
      1, log.Count("QP sum was already set and no QP was given for a frame."));
}

// Exactly one hour is still accepted; one millisecond more is counted as 0. The GetStats in each
// round clears the interval, so each average rests on a single sample.
TEST_F(ReceiveStatsProxyTest, ReceiveToDecodeDelayAboveAnHourCountsAsZero) {
  struct Case {
    int64_t delay_ms;
    int average;
  };
  for (const Case& c : {Case{3600000, 3600000}, Case{3600001, 0}}) {
    proxy_->OnReceiveToDecodeDelay(c.delay_ms);
    EXPECT_EQ(c.average, proxy_->GetStats().interval.avg_receive_to_decode_ms);
  }
}

TEST_F(ReceiveStatsProxyTest, LossAndNackFiguresAfterTenSeconds) {
  RtcpStatistics report;
  report.extended_highest_sequence_number = 1000;
  report.packets_lost = 10;
  proxy_->StatisticsUpdated(report, kMediaSsrc);
  // Loss is taken from the difference between two reports of a source: 30 - 10 lost out of 1200 -
  // 1000 expected, or 10 percent. The first report only sets the base.
  report.extended_highest_sequence_number = 1200;
  report.packets_lost = 30;  // 20 of 200
  proxy_->StatisticsUpdated(report, kMediaSsrc);
  proxy_->StatisticsUpdated(report, 42);  // another stream's: ignored
  proxy_->CNameChanged("peer", kMediaSsrc);
  proxy_->CNameChanged("other", 42);
  StreamDataCounters counters;
  // The clock has not moved since the proxy was built, so the rates below cover exactly ten
  // seconds.
  counters.first_packet_time_ms = clock_.TimeMs();
  proxy_->DataCountersUpdated(counters, kMediaSsrc);
  RtcpPacketTypeCounter rtcp;
  rtcp.nack_packets = 20;
  rtcp.pli_packets = 5;
  rtcp.nack_requests = 3;
  rtcp.unique_nack_requests = 2;
  proxy_->RtcpPacketTypesCounterUpdated(kMediaSsrc, rtcp);
  EXPECT_EQ("peer", proxy_->PeekStats().c_name);
  // The record keeps the latest report as it came, with the cumulative loss and not the
  // difference.
  EXPECT_EQ(30u, proxy_->PeekStats().rtcp_stats.packets_lost);
  clock_.AdvanceMs(10000);
  Destroy();
  EXPECT_EQ(10, HistValue("WebRTC.Video.ReceivedPacketsLostInPercent"));
  // Scaled from 10 s to a minute: 20 NACK packets become 120 and 5 PLI packets become 30. The
  // unique share is rounded: 2 of 3 requests is 66.7, reported as 67.
  EXPECT_EQ(120, HistValue("WebRTC.Video.NackPacketsSentPerMinute"));
  EXPECT_EQ(30, HistValue("WebRTC.Video.PliPacketsSentPerMinute"));
  EXPECT_EQ(67, HistValue("WebRTC.Video.UniqueNackRequestsSentInPercent"));
}

// The averages of a whole stream need 200 samples each.
TEST_F(ReceiveStatsProxyTest, StreamAveragesFromTwoHundredSamples) {
  for (int n : {199, 200}) {
    SCOPED_TRACE(n);
    Destroy();
    webrtc::metrics::Reset();
    proxy_ = std::make_unique<ReceiveStatisticsProxy>(&config_, clock_.clock());
    // Must come before the timings, since each one-way delay sample uses the RTT known at that
    // moment: 80 + 40 / 2 = 100. The average RTT is used; the maximum of 90 would give 125.
    proxy_->OnRttUpdate(40, 90);
    EncodedImage image;
    CodecSpecificInfo vp8;
    vp8.codecType = 0;
    CodecSpecificInfo h264;
    h264.codecType = 2;
    // The first decoded frame has no predecessor. This extra one makes the n frames in the loop
    // yield n interframe delays; without it 200 rounds would give only 199.
    proxy_->OnDecodedFrame(std::nullopt, 0);
    for (int i = 0; i < n; ++i) {
      proxy_->OnFrameBufferTimingsUpdated(10, 20, 100, 80, 60, 0, 10);
      // Every 20th frame is a key frame, so 10 of 200, or 50 per mille.
      proxy_->OnCompleteFrame(i % 20 == 0, 1000, clock_.TimeMs());
      image.qp = 30;
      // Only this call may count for the VP8 QP. If the H.264 one with 50 were included, the
      // average would be 40 and not 30. The null codec info must be tolerated.
      proxy_->OnPreDecode(image, &vp8);
      image.qp = 50;
      proxy_->OnPreDecode(image, &h264);  // not VP8
      proxy_->OnPreDecode(image, nullptr);
      image.qp = -1;
      proxy_->OnPreDecode(image, &vp8);  // no QP
      clock_.AdvanceMs(40);
      proxy_->OnDecodedFrame(std::nullopt, 0);
    }
    Destroy();
    struct Expected {
      const char* name;
      int value;
    };
    const Expected kExpected[] = {
        {"WebRTC.Video.DecodeTimeInMs", 10},
        {"WebRTC.Video.JitterBufferDelayInMs", 60},
        {"WebRTC.Video.TargetDelayInMs", 80},
        {"WebRTC.Video.CurrentDelayInMs", 100},
        {"WebRTC.Video.OnewayDelayInMs", 100},  // target + RTT / 2
        {"WebRTC.Video.KeyFramesReceivedInPermille", 50},
        {"WebRTC.Video.Decoded.Vp8.Qp", 30},
        {"WebRTC.Video.InterframeDelayInMs", 40},
    };
    for (const Expected& e : kExpected) {
      SCOPED_TRACE(e.name);
      EXPECT_EQ(n == 200 ? e.value : -1, HistValue(e.name));
    }
    // Maxima need no minimum count.
    EXPECT_EQ(40, HistValue("WebRTC.Video.InterframeDelayMaxInMs"));
    EXPECT_EQ(0, Hist("WebRTC.Video.Screenshare.InterframeDelayInMs"));
    EXPECT_EQ(0, Hist("WebRTC.Video.Screenshare.InterframeDelayMaxInMs"));
  }
}

// A minimal frame for the buffer: it carries no bitstream and reports its times from plain fields,
// so the test controls when it was completed.
class StatsTestFrame : public video_coding::FrameObject {
 public:
  bool CopyBitstream(uint8_t*) const override { return true; }
  uint32_t FrameTimestamp() const override { return rtp_timestamp; }
  int64_t CompletionTime() const override { return completion_ms; }
  int64_t RenderTime() const override { return RenderTimeMs(); }
  bool WasRetransmitted() const override { return false; }
  int64_t completion_ms = 0;
};

// The proxy as the frame buffer's statistics callback: complete frames,
// hand-outs and timings arrive through the buffer itself.
TEST_F(ReceiveStatsProxyTest, FedByTheFrameBuffer) {
  // The buffer is given pointers to these two and to the proxy, so they are declared before it and
  // outlive it.
  VCMJitterEstimator jitter(clock_.clock());
  VCMTiming timing(clock_.clock());
  video_coding::FrameBuffer buffer(kMediaSsrc, clock_.clock(), &jitter, &timing,
                                   proxy_.get());
  for (uint16_t pid = 1; pid <= 4; ++pid) {
    auto frame = std::make_unique<StatsTestFrame>();
    frame->picture_id = pid;
    // 4500 ticks of the 90 kHz video clock are 50 ms, matching the clock step at the end of the
    // loop, so the frames arrive without jitter.
    frame->rtp_timestamp = pid * 4500u;
    // A chain: the first frame is a key frame without references, and each later one refers to the
    // picture before it. With a count of 0, the value stored in references[0] for the key frame
    // has no meaning.
    frame->num_references = pid == 1 ? 0 : 1;
    frame->references[0] = pid - 1;
    frame->frame_type = pid == 1 ? EncodedImage::kKey : EncodedImage::kDelta;
    frame->length = 1200;
    // Received 8 ms before completion, which gives the complete-frame delay expected below.
    frame->SetReceivedTime(clock_.TimeMs() - 8);
    frame->completion_ms = clock_.TimeMs();
    frame->playout_delay_min_ms = 0;
    frame->playout_delay_max_ms = 0;
    buffer.InsertFrame(std::move(frame));
    std::unique_ptr<video_coding::FrameObject> out;
    // Asked for with a wait of 0, so the frame has to be ready at once. This is an ASSERT because
    // `out` is dereferenced next.
    ASSERT_EQ(video_coding::FrameBuffer::kFrameReady,
              buffer.NextFrame(0, &out));
    // Gives the timing object a decode time of 5 ms, which the buffer passes on to the proxy with
    // later frames.
    timing.OnFrameDecoded(5, clock_.TimeMs(), out->RenderTime());
    clock_.AdvanceMs(50);
  }
  VideoReceiveStreamStats stats = proxy_->GetStats();
  EXPECT_EQ(1u, stats.frame_counts.key_frames);
  EXPECT_EQ(3u, stats.frame_counts.delta_frames);
  // The number of frames in the window, not a rate scaled up from the 200 ms that have passed,
  // which would be 20.
  EXPECT_EQ(4, stats.network_frame_rate);
  EXPECT_EQ(4, stats.deltas.frames_out);
  EXPECT_EQ(4, stats.deltas.frames_received);
  EXPECT_EQ(50, stats.interval.min_complete_interval_ms);
  EXPECT_EQ(8, stats.interval.avg_complete_frame_delay_ms);
  // Timings arrive once a frame was decoded.
  EXPECT_EQ(5, stats.decode_ms);
  EXPECT_EQ(timing.TargetDelay(), stats.target_delay_ms);
  EXPECT_EQ(0, proxy_->GetStats().deltas.frames_out);
}

}  // namespace test_receive_stats_proxy
}  // namespace webrtc_qos
