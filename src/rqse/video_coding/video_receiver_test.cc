/*
 * Drives VideoReceiver and VideoFrameRenderTools through simulated time and checks what they send,
 * count and log. The receiver tests feed decode results to HandleDecodeResult, let the clock reach
 * a 500 ms tick and read the outcome from a counting callback and key_request_scheduled(). The
 * render-tool tests pass their own times to OnFrameOut and match log lines, so a changed log text
 * fails them as surely as changed behaviour.
 */
#include "rqse/video_coding/video_receiver.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/testing/simulated_process_thread.h"
#include "rqse/video_coding/frame_object.h"
#include "rqse/video_coding/timing.h"
#include "rqse/video_coding/video_frame_render_tools.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace test_video_receiver {

class CountingKeyFrameRequester : public VCMFrameTypeCallback {
 public:
  int32_t RequestKeyFrame() override {
    ++requests;
    // The index comes from requests, which was already raised, so the first call reads results[0].
    // The answers wrap around: with {-1, -1, 0} a fourth call gets -1 again.
    return results.empty() ? 0 : results[(requests - 1) % results.size()];
  }
  int requests = 0;
  std::vector<int32_t> results;  // answers in turn; empty: always 0
};

class PulledTestFrame : public video_coding::FrameObject {
 public:
  bool CopyBitstream(uint8_t*) const override { return true; }
  uint32_t FrameTimestamp() const override { return timestamp; }
  int64_t CompletionTime() const override { return 0; }
  int64_t RenderTime() const override { return 0; }
  bool WasRetransmitted() const override { return false; }
};

// The receiver as a module of the call's process thread (on the simulated
// clock).
struct ReceiverFixture {
  // The callback is set before the thread starts, so no tick runs without it. Members are
  // destroyed in reverse order of declaration, so clock, timing and requester must stay above
  // receiver, which is given pointers to them.
  ReceiverFixture()
      : clock(1000),
        timing(clock.clock()),
        receiver(clock.clock(), &timing, nullptr, "video_track"),
        process_thread(&clock, "RQSE_ModuleProcessThread") {
    receiver.SetFrameTypeCallback(&requester);
    process_thread.RegisterModule(&receiver, RTC_FROM_HERE);
    process_thread.Start();
  }
  ~ReceiverFixture() { process_thread.Stop(); }
  void RunFor(int64_t ms) { process_thread.RunForMs(ms); }

  rtc::ScopedSimulatedClock clock;
  VCMTiming timing;
  CountingKeyFrameRequester requester;
  vcm::VideoReceiver receiver;
  testing::SimulatedProcessThread process_thread;
};

TEST(VideoReceiverTest, DecodeResultsThatScheduleAKeyFrame) {
  struct Case {
    int32_t result;
    bool complete;
    int64_t rpsi;
    uint8_t send_rpsi;
    int32_t returned;
    bool scheduled;
  };
  const int64_t kLtr = vcm::VideoReceiver::kLtrRecoveryRpsi;
  // kLtr * 2 has bit 47 clear and still counts as a recovery, so the receiver has to compare the
  // value by size, not test the bit. An incomplete frame returns 0 even for -5, yet schedules a
  // request.
  const Case kCases[] = {
      {0, true, 0, 0, 0, false},          // decoded
      {3, true, 0, 0, 3, false},          // decoded, positive code
      {-5, true, 0, 0, -5, true},         // error
      {0, false, 0, 0, 0, true},          // incomplete
      {-5, false, 0, 0, 0, true},         // error on an incomplete frame
      {-5, true, kLtr, 1, -5, false},     // LTR acknowledgement pending
      {-5, true, kLtr - 1, 1, -5, true},  // below the LTR range
      {-5, true, kLtr, 0, -5, true},      // no RPSI to send
      {0, false, kLtr * 2, 1, 0, false},  // incomplete, LTR pending
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.result << " " << c.complete << " "
                                      << c.rpsi << " " << int{c.send_rpsi});
    // A fresh receiver per case, since a request scheduled by one row would still be pending in
    // the next.
    ReceiverFixture f;
    f.receiver.SetDecodeState(4, 9, c.rpsi, c.send_rpsi);
    EXPECT_EQ(c.returned, f.receiver.HandleDecodeResult(c.result, c.complete));
    EXPECT_EQ(c.scheduled, f.receiver.key_request_scheduled());
  }
}

TEST(VideoReceiverTest, KeyFrameRequestedAtTheNextTickAndRetriedOnFailure) {
  ReceiverFixture f;
  test::LogRecorder log(rtc::LS_INFO);
  // Two ticks pass with nothing scheduled. They also leave the key-request period just restarted,
  // which the 100 + 399 + 1 ms below count on.
  f.RunFor(1000);
  EXPECT_EQ(0, f.requester.requests);

  f.clock.AdvanceMs(100);  // 100 ms into a 500 ms key-request period
  f.receiver.SetDecodeState(7, 20, 0, 0);
  f.receiver.HandleDecodeResult(-1, true);
  EXPECT_EQ(1, log.Count("[v][vrec]:: decode error code -1 idr 7 need 0 "
                         "complete 1 rpsi 0 set scheduleKeyRequest = true"));
  f.receiver.Process();  // not due yet
  EXPECT_EQ(0, f.requester.requests);
  f.RunFor(399);
  EXPECT_EQ(0, f.requester.requests);
  f.RunFor(1);
  EXPECT_EQ(1, f.requester.requests);
  EXPECT_FALSE(f.receiver.key_request_scheduled());
  f.RunFor(2000);
  EXPECT_EQ(1, f.requester.requests);  // once

  // A failed request is repeated on each tick until one goes out.
  f.requester.results = {-1, -1, 0};
  // The counter also picks the answer, so it goes back to 0; left at 1, the first request would
  // read results[1].
  f.requester.requests = 0;
  f.receiver.HandleDecodeResult(0, false);
  f.RunFor(500);
  EXPECT_EQ(1, f.requester.requests);
  EXPECT_TRUE(f.receiver.key_request_scheduled());
  // Four more ticks: the second request fails, the third succeeds and clears the schedule, and the
  // last two ticks send nothing, so the count stops at 3.
  f.RunFor(2000);
  EXPECT_EQ(3, f.requester.requests);
  EXPECT_FALSE(f.receiver.key_request_scheduled());
  EXPECT_EQ(2, log.Count("request keyframe ret:-1"));
}

TEST(VideoReceiverTest, NoCallbackNoRequestAndPulledFramesReachTheSink) {
  struct Sink : public PulledImageSink {
    void OnPulledImage(const EncodedImage& image,
                       const CodecSpecificInfo* info) override {
      timestamps.push_back(image.timestamp);
      // -1 stands for a null info, so a missing pointer shows up as a mismatch and not as a crash.
      codec_types.push_back(info ? info->codecType : -1);
    }
    std::vector<uint32_t> timestamps;
    std::vector<int32_t> codec_types;
  } sink;
  rtc::ScopedSimulatedClock clock(1000);
  VCMTiming timing(clock.clock());
  vcm::VideoReceiver receiver(clock.clock(), &timing, &sink, "t");
  receiver.HandleDecodeResult(-1, true);
  clock.AdvanceMs(500);
  receiver.Process();
  EXPECT_TRUE(receiver.key_request_scheduled());  // kept for a callback

  PulledTestFrame frame;
  frame.timestamp = 9000;
  receiver.OnFramePulled(frame);
  EXPECT_EQ(std::vector<uint32_t>{9000}, sink.timestamps);
  EXPECT_EQ(std::vector<int32_t>{frame.CodecSpecific()->codecType},
            sink.codec_types);

  receiver.SetMinimumPlayoutDelay(120);
  EXPECT_EQ(120, receiver.CurrentDelay());
}

TEST(VideoFrameRenderToolsTest, StallsByTrackKind) {
  struct Case {
    int32_t kind;
    int64_t gap_ms;
    int stalls;
  };
  // Kind 0 stalls above 300 ms and kind 4 above 800 ms, both strictly: 300 and 800 do not count,
  // 301 and 801 do.
  const Case kCases[] = {
      {0, 300, 0}, {0, 301, 1}, {0, 700, 1}, {2, 700, 1},
      {4, 700, 0}, {4, 800, 0}, {4, 801, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.kind << " " << c.gap_ms);
    test::LogRecorder log(rtc::LS_VERBOSE);
    VideoFrameRenderTools tools(4);
    tools.set_track_kind(c.kind);
    tools.set_remote_ssrc(77);
    tools.set_track_name("cam");
    tools.OnFrameOut(1000, 1100, 1);
    tools.OnFrameOut(1050, 1150, 2);
    // The first argument moves by gap_ms while the second moves by 50 ms, so the elapsed value in
    // the log is measured between first arguments.
    tools.OnFrameOut(1050 + c.gap_ms, 1200, 3);
    EXPECT_EQ(c.stalls, log.Count("kadun ssrc="));
    EXPECT_EQ(c.stalls,
              log.Count("kadun ssrc=77, track_id=cam, picture_id=3, elapsed=" +
                        std::to_string(c.gap_ms)));
  }
}

TEST(VideoFrameRenderToolsTest, JerkySummaryEveryEightySeconds) {
  test::LogRecorder log(rtc::LS_INFO);
  VideoFrameRenderTools tools(4);
  tools.set_remote_ssrc(5);
  // 20 fps with one 700 ms gap in the pulls; render times stay even.
  int64_t now = 10000;
  int64_t render = 10100;
  tools.OnFrameOut(now, render, 0);
  int frames = 0;
  // The cap of 2000 frames ends the loop if no summary appears; the frame count check then fails.
  while (log.Count("jerky timec") == 0 && frames < 2000) {
    now += frames == 100 ? 700 : 50;
    render += 50;
    tools.OnFrameOut(now, render, static_cast<uint16_t>(++frames));
  }
  // 50 × 100 + 700 + 50 × k reaches 80000 at k = 1486.
  EXPECT_EQ(1587, frames);
  EXPECT_EQ(80000, now - 10000);
  // The 700 ms gap counts in the first two out buckets but not in the third, and the even render
  // times count in none. 1587 frames over 80 s are 19.8 a second, printed as 19.
  EXPECT_EQ(1, log.Count("jerky timec ssrc=5, out_2_4_10_h.ms[ 1 1 0 ], "
                         "render_2_4_10_h.ms[ 0 0 0 ], avg_f=19"));
  EXPECT_EQ(0, tools.pull_intervals().extra_counts[0]);
  // The next summary covers only the frames after this one.
  for (int i = 0; i < 1600; ++i) {
    now += 50;
    render += 50;
    tools.OnFrameOut(now, render, 0);
  }
  // 1600 steps of 50 ms make another 80 s, and 1600 / 80 is 20 fps.
  EXPECT_EQ(1, log.Count("render_2_4_10_h.ms[ 0 0 0 ], avg_f=20"));
}

}  // namespace test_video_receiver
}  // namespace webrtc_qos
