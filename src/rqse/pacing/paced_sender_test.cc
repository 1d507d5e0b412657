#include "rqse/pacing/paced_sender.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/system_wrappers/clock.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/testing/recording_packet_sender.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/testing/simulated_process_thread.h"
#include "rqse/utility/process_thread.h"
#include "testing/log_recorder.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_paced_sender {

using ::webrtc_qos::testing::RecordingPacketSender;
using ::webrtc_qos::testing::ScopedRqseState;
using ::webrtc_qos::testing::SimulatedProcessThread;

enum Kind { kAudioRetx, kAudio, kVideoRetx, kVideo, kScreenRetx, kScreen };

class PacerFixture : public ::testing::Test {
 protected:
  PacerFixture()
      : clock_(10000),
        state_(&context_),
        pacer_(clock_.clock(), &router_, nullptr, &context_) {}

  // A packet of a kind through the extended form; the SSRC names the kind.
  void Insert(Kind kind,
              uint16_t seq,
              uint64_t bytes = 1000,
              int32_t tid = 0,
              bool marker = true) {
    const bool retx =
        kind == kAudioRetx || kind == kVideoRetx || kind == kScreenRetx;
    const bool audio = kind == kAudioRetx || kind == kAudio;
    const bool screen = kind == kScreenRetx || kind == kScreen;
    PacedPacketLayer layer{tid, false};
    pacer_.InsertPacket(audio ? kRtpAudioPriority : kRtpVideoPriority,
                        100 + kind, seq, clock_.TimeMs(), bytes, retx,
                        retx ? 1 : 0, audio ? 1 : 4, &layer, screen, marker);
  }
  void Pass(int64_t ms = 5) {
    clock_.AdvanceMs(ms);
    pacer_.Process();
  }
  // Rates taken as given: the network is not good, so no multiplier.
  void PlainRate(uint32_t bps, uint32_t padding_bps = 0) {
    context_.g_is_network_ok = false;
    pacer_.SetPacingRates(bps, padding_bps);
  }

  rtc::ScopedSimulatedClock clock_;
  rqse_context context_;
  ScopedRqseState state_;
  RecordingPacketSender router_;
  PacedSender pacer_;
};

TEST_F(PacerFixture, PacingRates) {
  struct Case {
    const char* name;
    int32_t bbr;
    bool network_ok;
    bool screen;
    double gain;
    bool x2_switch;
    uint32_t pacing_bps;
    uint32_t padding_bps;
    uint32_t kbps;
    int32_t padding_kbps;
  };
  const Case kCases[] = {
      {"good network doubles", 1, true, false, 1.25, false, 1000000, 200000,
       2000, 200},
      {"switch triples", 1, true, false, 1.25, true, 1000000, 200000, 3000,
       200},
      {"screen", 1, true, true, 1.25, false, 1000000, 200000, 7500, 200},
      {"gain below 1", 1, true, false, 0.75, true, 1000000, 0, 1000, 0},
      {"bad network", 1, false, false, 1.25, true, 1000000, 0, 1000, 0},
      {"single queue mode", 0, true, false, 1.0, true, 1000000, 0, 2500, 0},
      {"padding only", 1, true, false, 1.25, true, 0, 300000, 7777, 300},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    gray_switches.enable_bbr = c.bbr;
    gray_switches.enable_dropframebpsx2_when_net_ok = c.x2_switch;
    context_.g_is_network_ok = c.network_ok;
    context_.g_rqse_is_pub_stream_have_screen = c.screen;
    pacer_.SetPaceGain(c.gain);
    context_.g_is_network_ok = false;
    pacer_.SetPacingRates(7777000, 0);  // a known rate before the case
    context_.g_is_network_ok = c.network_ok;
    pacer_.SetPacingRates(c.pacing_bps, c.padding_bps);
    EXPECT_EQ(c.kbps, pacer_.pacing_bitrate_kbps());
    EXPECT_EQ(c.padding_kbps, pacer_.padding_target_kbps());
  }
}

TEST_F(PacerFixture, EstimatedBitrateAndWindow) {
  struct Case {
    int32_t bbr;
    bool screen;
    uint32_t bps;
    uint32_t kbps;
  };
  const Case kCases[] = {
      {1, false, 500000, 1250},
      {0, false, 500000, 1250},
      {0, true, 500000, 3750},   // 3 x bps while good with screen
      {0, true, 2000000, 7500},  // capped at 3 Mbit/s
  };
  for (const Case& c : kCases) {
    gray_switches.enable_bbr = c.bbr;
    context_.g_rqse_is_pub_stream_have_screen = c.screen;
    pacer_.SetEstimatedBitrate(c.bps);
    EXPECT_EQ(c.kbps, pacer_.pacing_bitrate_kbps()) << c.bps;
  }
  {
    test::LogRecorder log(rtc::LS_ERROR);
    pacer_.SetEstimatedBitrate(0);
    EXPECT_EQ(1, log.Count("PacedSender is not designed to handle 0 bitrate."));
    EXPECT_EQ(0u, pacer_.pacing_bitrate_kbps());
  }

  struct WindowCase {
    int32_t bbr;
    bool screen;
    bool x2_switch;
    int64_t bytes;
    int64_t window;
  };
  const WindowCase kWindows[] = {
      {1, false, true, 10000, 15000}, {1, false, false, 10000, 10000},
      {1, true, true, 10000, -1},     {0, false, true, 10000, 25000},
      {1, false, true, -1, -1},
  };
  for (const WindowCase& c : kWindows) {
    gray_switches.enable_bbr = c.bbr;
    gray_switches.enable_dropframebpsx2_when_net_ok = c.x2_switch;
    context_.g_rqse_is_pub_stream_have_screen = c.screen;
    pacer_.SetCongestionWindow(c.bytes);
    EXPECT_EQ(c.window, pacer_.congestion_window_bytes()) << c.bytes;
  }
}

TEST_F(PacerFixture, InFlightDrainsAndStopsAtZero) {
  pacer_.SetCongestionWindow(-1);
  struct Case {
    bool network_ok;
    double gain;
    int64_t after;
  };
  const Case kCases[] = {
      {false, 1.0, 4000}, {true, 1.0, 3000}, {true, 0.9, 4000}};
  for (const Case& c : kCases) {
    context_.g_is_network_ok = c.network_ok;
    pacer_.SetPaceGain(c.gain);
    pacer_.Process();
    pacer_.SetOutstandingBytes(5000);
    Pass(10);  // 800000 bps for 10 ms: 1000 bytes, twice while good
    EXPECT_EQ(c.after, pacer_.outstanding_bytes());
  }
  pacer_.SetOutstandingBytes(500);
  Pass(10);
  EXPECT_EQ(0, pacer_.outstanding_bytes());  // not -500
  Pass(1000);
  EXPECT_EQ(0, pacer_.outstanding_bytes());
}

TEST_F(PacerFixture, CongestionWindowHoldsPacketsAndPadding) {
  gray_switches.enable_dropframebpsx2_when_net_ok = false;
  PlainRate(1000000, 500000);
  pacer_.SetInFlightDrainRate(0);
  pacer_.SetCongestionWindow(10000);
  pacer_.SetOutstandingBytes(12000);
  Insert(kVideo, 1);
  for (int i = 0; i < 4; ++i)
    Pass();
  EXPECT_TRUE(router_.sent().empty());
  EXPECT_TRUE(router_.padding().empty());
  // The minimum pacing budget lets packets through a full window.
  gray_switches.enable_low_bw_for_min_pacing = true;
  Pass();
  EXPECT_EQ(1u, router_.sent().size());
}

TEST_F(PacerFixture, KindQueuesServedInOrderThenTheSingleQueue) {
  PlainRate(50000000);
  pacer_.InsertPacket(kRtpVideoPriority, 999, 1, clock_.TimeMs(), 100, false);
  for (int kind = kScreen; kind >= kAudioRetx; --kind)
    Insert(static_cast<Kind>(kind), 1, 100);
  Pass();
  std::vector<uint32_t> order;
  for (const auto& s : router_.sent())
    order.push_back(s.ssrc);
  const std::vector<uint32_t> expected = {100, 101, 102, 103, 104, 105, 999};
  EXPECT_EQ(expected, order);
}

TEST_F(PacerFixture, QueueChosenByKind) {
  struct Case {
    const char* name;
    int32_t frame_type;
    bool retransmission;
    bool screen;
    int64_t PacerStats::*field;
  };
  const Case kCases[] = {
      {"video", 4, false, false, &PacerStats::video_in},
      {"video key", 3, false, false, &PacerStats::video_in},
      {"video retx", 4, true, false, &PacerStats::video_retrans_in},
      {"screen of any type", 1, false, true, &PacerStats::screen_in},
      {"screen retx", 4, true, true, &PacerStats::screen_retrans_in},
      {"audio type 2", 2, false, false, &PacerStats::audio_in},
      {"audio retx", 1, true, false, &PacerStats::audio_retrans_in},
      {"unknown type", 0, false, false, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    pacer_.GetPacerStats();
    test::LogRecorder log(rtc::LS_ERROR);
    pacer_.InsertPacket(3, 1, 1, clock_.TimeMs(), 500, c.retransmission, 0,
                        c.frame_type, nullptr, c.screen, true);
    PacerStats s = pacer_.GetPacerStats();
    const int64_t total = s.video_in + s.video_retrans_in + s.screen_in +
                          s.screen_retrans_in + s.audio_in + s.audio_retrans_in;
    if (c.field) {
      EXPECT_EQ(500, s.*c.field);
      EXPECT_EQ(500, total);
    } else {
      EXPECT_EQ(0, total);
      EXPECT_EQ(1, log.Count(" PacedSender::InsertPacket error "
                             " frame_type 0"));
    }
  }
}

TEST_F(PacerFixture, EmptyBudgetEndsThePassBeforePadding) {
  // 800 kbit/s: 500 bytes per 5 ms pass. A 500-byte packet empties the
  // budget: the pass ends there, although padding is owed.
  PlainRate(800000, 2000000);
  Insert(kVideo, 1, 500);
  Pass();
  EXPECT_EQ(1u, router_.sent().size());
  EXPECT_TRUE(router_.padding().empty());
  // A byte short of the budget: the next round finds the queues empty.
  Insert(kVideo, 2, 499);
  Pass();
  EXPECT_EQ(2u, router_.sent().size());
  EXPECT_EQ(1u, router_.padding().size());
}

// A pass counts as app-limited only when the queues are empty and budget is
// left after padding: not while packets wait for budget or for the window,
// nor when padding takes up what the media left, nor when padding fills the
// controller's rate while a good network multiplies the media budget.
TEST_F(PacerFixture, AppLimitedPassesNeedEmptyQueuesAndUnusedBudget) {
  struct Case {
    const char* name;
    uint32_t padding_bps;
    int64_t padding_answer;  // -1: all asked
    int64_t window;          // -1: none
    int queued;              // 1000-byte packets waiting each pass
    bool counted;
    bool network_ok = false;
  };
  // 1 Mbit/s: 625 bytes of budget per 5 ms pass.
  const Case kCases[] = {
      {"idle, no padding", 0, -1, -1, 0, true},
      {"idle, padding refused", 1000000, 0, -1, 0, true},
      {"idle, padding fills the budget", 1000000, -1, -1, 0, false},
      {"more media than budget", 0, -1, -1, 2, false},
      {"window full", 0, -1, 1000, 1, false},
      {"good network, padding fills the rate", 1000000, -1, -1, 0, false, true},
      {"good network, padding refused", 1000000, 0, -1, 0, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    rqse_context context;
    context.g_is_network_ok = c.network_ok;
    RecordingPacketSender router;
    router.padding_answer = c.padding_answer;
    PacedSender pacer(clock_.clock(), &router, nullptr, &context);
    pacer.SetPacingRates(1000000, c.padding_bps);
    if (c.network_ok)
      ASSERT_GT(pacer.pacing_bitrate_kbps(), 1000u);  // media budget boosted
    pacer.SetInFlightDrainRate(0);
    PacedPacketLayer layer{0, false};
    uint16_t seq = 1;
    auto insert = [&] {
      pacer.InsertPacket(3, 1, seq++, clock_.TimeMs(), 1000, false, 0, 4,
                         &layer, false, true);
    };
    insert();  // padding only ever follows a first packet
    clock_.AdvanceMs(5);
    pacer.Process();
    if (c.window >= 0) {
      pacer.SetCongestionWindow(c.window);
      pacer.SetOutstandingBytes(c.window + 1);
    }
    const int64_t before = pacer.AppLimitedPasses();
    for (int i = 0; i < 10; ++i) {
      for (int k = 0; k < c.queued; ++k)
        insert();
      clock_.AdvanceMs(5);
      pacer.Process();
    }
    EXPECT_EQ(c.counted, pacer.AppLimitedPasses() > before);
  }
}

TEST_F(PacerFixture, RefusedSendRequeues) {
  PlainRate(1000000);
  Insert(kVideo, 1);
  router_.accept = false;
  Pass();
  EXPECT_EQ(1, router_.attempts());
  EXPECT_EQ(1u, pacer_.QueuedPacketCount());
  router_.accept = true;
  Pass();
  EXPECT_EQ(1u, router_.sent().size());
  EXPECT_EQ(0u, pacer_.QueuedPacketCount());
}

TEST_F(PacerFixture, PaddingThresholdsAndNoneBeforeTheFirstPacket) {
  struct Case {
    int32_t bbr;
    int passes_without;  // passes after the first packet without padding
  };
  // 100 kbit/s of padding owes 62 bytes in the first pass and the whole
  // balance again in each later one: 62, 186, 372 ...
  const Case kCases[] = {{1, 1}, {0, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bbr);
    gray_switches.enable_bbr = c.bbr;
    rqse_context context;
    context.g_is_network_ok = false;
    RecordingPacketSender router;
    PacedSender pacer(clock_.clock(), &router, nullptr, &context);
    pacer.SetPacingRates(1000000, 100000);
    for (int i = 0; i < 20; ++i) {
      clock_.AdvanceMs(5);
      pacer.Process();
    }
    EXPECT_TRUE(router.padding().empty());
    PacedPacketLayer layer{0, false};
    pacer.InsertPacket(3, 1, 1, clock_.TimeMs(), 100, false, 0, 4, &layer,
                       false, true);
    if (c.bbr == 0)
      pacer.InsertPacket(3, 1, 1, clock_.TimeMs(), 100, false);
    clock_.AdvanceMs(5);
    pacer.Process();  // sends the packet; its padding is owed next
    router.Clear();
    for (int i = 0; i < c.passes_without; ++i) {
      clock_.AdvanceMs(5);
      pacer.Process();
    }
    EXPECT_TRUE(router.padding().empty());
    clock_.AdvanceMs(5);
    pacer.Process();
    EXPECT_EQ(1u, router.padding().size());
  }
}

TEST_F(PacerFixture, TimeUntilNextProcessFollowsPassesAndProbes) {
  PlainRate(10000000);
  pacer_.Process();
  EXPECT_EQ(5, pacer_.TimeUntilNextProcess());
  clock_.AdvanceMs(3);
  EXPECT_EQ(2, pacer_.TimeUntilNextProcess());
  clock_.AdvanceMs(2);
  EXPECT_EQ(0, pacer_.TimeUntilNextProcess());
  pacer_.Process();
  pacer_.AddProbeCluster(1000000);
  Insert(kVideo, 1, 1200);
  EXPECT_EQ(0, pacer_.TimeUntilNextProcess());  // probe due now
  pacer_.Process();
  ASSERT_EQ(1u, router_.sent().size());
  EXPECT_EQ(0, router_.sent()[0].pacing_info.cluster_id);
  EXPECT_EQ(10, pacer_.TimeUntilNextProcess());  // 1200 bytes at 1 Mbit/s
}

TEST_F(PacerFixture, AudioChargedOnlyWithItsSwitch) {
  PlainRate(10000000);
  pacer_.SetInFlightDrainRate(0);
  for (int on = 0; on <= 1; ++on) {
    gray_switches.enable_audio_bw_adpt = on;
    pacer_.SetOutstandingBytes(0);
    Insert(kAudio, static_cast<uint16_t>(on), 300);
    Pass();
    EXPECT_EQ(on ? 300 : 0, pacer_.outstanding_bytes());
  }
}

TEST_F(PacerFixture, ResetDropsAllButAudioInTheNextPass) {
  PlainRate(1000);  // too slow to send much
  for (int kind = kAudioRetx; kind <= kScreen; ++kind)
    Insert(static_cast<Kind>(kind), 1, 5000);
  pacer_.SetOutstandingBytes(7000);
  pacer_.ResetSendState();
  EXPECT_EQ(0, pacer_.outstanding_bytes());
  int64_t before = 0;
  pacer_.LastCleanTimeMs(&before);
  Pass();
  int64_t after = 0;
  pacer_.LastCleanTimeMs(&after);
  EXPECT_EQ(clock_.TimeMs(), after);
  EXPECT_LT(before, after);
  // Audio stays queued (or went out), never dropped.
  const PacerStats s = pacer_.GetPacerStats();
  EXPECT_EQ(5000, s.audio_queued + s.audio_out);
  EXPECT_EQ(0, s.video_queued + s.screen_queued + s.video_retrans_queued +
                   s.screen_retrans_queued + s.audio_retrans_queued);
}

// A reset while nothing is sending (between two calls) leaves its clean
// pending; the next stream's first frame, queued after it, must go out.
TEST_F(PacerFixture, ResetDropsOnlyWhatWasQueuedBeforeIt) {
  PlainRate(1000000);
  router_.accept = false;
  Insert(kVideo, 1, 500);
  Insert(kScreen, 2, 500);
  pacer_.ResetSendState();
  Insert(kVideo, 3, 500);
  Insert(kVideoRetx, 4, 500);
  router_.accept = true;
  Pass();
  std::vector<uint16_t> sent;
  for (const auto& s : router_.sent())
    sent.push_back(s.sequence_number);
  EXPECT_EQ((std::vector<uint16_t>{4, 3}), sent);
  EXPECT_EQ(0u, pacer_.QueuedPacketCount());
  // The request was served: a later packet is not dropped either.
  Insert(kVideo, 5, 500);
  Pass();
  ASSERT_EQ(3u, router_.sent().size());
  EXPECT_EQ(5, router_.sent()[2].sequence_number);
}

// After a clean the sender asked for, the frames that follow on the
// stream cannot be decoded without the ones dropped: its deltas are dropped
// until its next key frame (or for at most 2 s). A reset, other streams and
// retransmissions are left alone.
TEST_F(PacerFixture, DeltaFramesAfterACleanWaitForAKeyFrame) {
  struct Case {
    const char* name;
    bool reset;       // a session reset instead of the sender's clean
    int64_t wait_ms;  // before the frames after the clean
    std::vector<uint16_t> sent;
  };
  // After the clean: delta 10, retransmission 11, the other stream's delta
  // 12, key 13, delta 14.
  const Case kCases[] = {
      {"clean", false, 0, {11, 12, 13, 14}},
      {"reset", true, 0, {10, 11, 12, 13, 14}},
      {"clean, key frame 2 s late", false, 2000, {10, 11, 12, 13, 14}},
  };
  auto video = [&](uint16_t seq, int32_t type, bool retx, uint32_t ssrc) {
    PacedPacketLayer layer{0, false};
    pacer_.InsertPacket(kRtpVideoPriority, ssrc, seq, clock_.TimeMs(), 500,
                        retx, retx ? 1 : 0, type, &layer, false, true);
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PlainRate(1000000);
    router_.accept = false;
    video(1, 4, false, 100 + kVideo);
    if (c.reset)
      pacer_.ResetSendState();
    else
      pacer_.CleanPacedAllVideoBuffer();
    Pass();  // the clean drops packet 1
    router_.accept = true;
    router_.Clear();
    Pass(c.wait_ms);
    video(10, 4, false, 100 + kVideo);
    video(11, 4, true, 100 + kVideo);
    video(12, 4, false, 200);
    Pass();
    video(13, 3, false, 100 + kVideo);
    video(14, 4, false, 100 + kVideo);
    for (int i = 0; i < 10; ++i)
      Pass();  // the budget spreads them over passes
    std::vector<uint16_t> sent;
    for (const auto& s : router_.sent())
      sent.push_back(s.sequence_number);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(c.sent, sent);
  }
}

TEST_F(PacerFixture, LayerDropRequestsActInTheNextPass) {
  PlainRate(1000000);
  router_.accept = false;
  Insert(kVideo, 1, 100, 2);
  Insert(kVideo, 2, 100, 1);
  Insert(kScreen, 3, 100, 2);
  pacer_.SetDropTemporalLayer(false, 2);
  pacer_.SetDropTemporalLayer(false, 7);  // ignored
  EXPECT_EQ(3u, pacer_.QueuedPacketCount());
  Pass();
  const PacerStats s = pacer_.GetPacerStats();
  EXPECT_EQ(100, s.video_out);  // the layer-2 packet, counted as out
  EXPECT_EQ(100, s.screen_queued);
}

// Every head refused: each pass ends after one round that sent nothing and
// the thread sleeps until the next one. The router lets go after many tries
// so that a livelock fails the test instead of hanging it.
TEST_F(PacerFixture, RefusingRouterLeavesThePacerIdle) {
  SimulatedProcessThread driver(&clock_, "RQSE_PacerThread");
  PlainRate(1000000);
  for (int kind = kAudioRetx; kind <= kScreen; ++kind)
    Insert(static_cast<Kind>(kind), 1, 100);
  std::atomic<int64_t> tries{0};
  router_.accept = false;
  router_.on_packet = [&](uint32_t, uint16_t) {
    if (++tries > 100000)
      router_.accept = true;
  };
  driver.RegisterModule(&pacer_, RTC_FROM_HERE);
  driver.Start();
  driver.RunForMs(1000);
  EXPECT_LE(driver.passes(), 202);
  EXPECT_LE(tries.load(), 6 * driver.passes());
  EXPECT_EQ(6u, pacer_.QueuedPacketCount());
  driver.Stop();
  driver.DeRegisterModule(&pacer_);
}

TEST_F(PacerFixture, RouterMayCallBackIntoThePacer) {
  PlainRate(10000000);
  int inserted = 0;
  router_.on_packet = [&](uint32_t, uint16_t seq) {
    if (seq < 5) {
      Insert(kVideo, static_cast<uint16_t>(seq + 1), 100);
      ++inserted;
    }
    pacer_.QueuedPacketCount();
    pacer_.SetPacingRates(10000000, 0);
  };
  Insert(kVideo, 1, 100);
  Pass();
  EXPECT_EQ(4, inserted);
  EXPECT_EQ(5u, router_.sent().size());  // re-tested after every send
}

TEST_F(PacerFixture, StatisticsSnapshotAndText) {
  PlainRate(1000);
  pacer_.SetCongestionWindow(-1);
  Insert(kAudio, 1, 250);
  Insert(kVideo, 2, 1000, 0, true);
  Insert(kVideo, 3, 500, 1, false);
  Insert(kScreen, 4, 375, 2, true);
  Insert(kVideoRetx, 5, 125);
  PacerStats s = pacer_.GetPacerStats();
  test::LogRecorder log(rtc::LS_INFO);
  const std::string text = PacedSender::FormatPacerStats(s);
  EXPECT_EQ(
      "stats:: ai_bytes:250 ao_bytes:0 ab_bytes:250 vi_fps:1 vi_bytes:1500 "
      "vo_fps:0 vo_bytes:0 vb_bytes:1500 si_fps:1 si_bytes:375 so_fps:0 "
      "so_bytes:0 sb_bytes:375 sb_frames:0 pd_bytes:0 cw_bytes:-1 "
      "infly_bytes:0 ti_kbps:17 to_kbps:0 tri_kbps:1 tro_kbps:0 pr_kbps:1 "
      "pdelay_ms:0 pbuffer_kbps:18 send_kbps:0;",
      text);
  EXPECT_EQ(1, log.Count("[CC][PACER]stats:: ai_bytes:250"));
  // The second snapshot: nothing in or out, the same queued bytes.
  const PacerStats again = pacer_.GetPacerStats();
  EXPECT_EQ(0, again.audio_in + again.video_in + again.screen_in +
                   again.video_retrans_in + again.video_key_frames_in +
                   again.video_layer_frames_in + again.padding_bytes);
  EXPECT_EQ(s.video_queued, again.video_queued);
  EXPECT_EQ(s.screen_queued, again.screen_queued);
}

TEST_F(PacerFixture, SingleQueueModeStatistics) {
  gray_switches.enable_bbr = 0;
  PlainRate(1000000);
  pacer_.InsertPacket(3, 1, 1, clock_.TimeMs(), 800, false);
  clock_.AdvanceMs(40);
  const PacerStats s = pacer_.GetPacerStats();
  EXPECT_EQ(0, s.video_queued + s.audio_queued + s.video_drain_ms);
  EXPECT_EQ(40, s.oldest_wait_ms);
  EXPECT_EQ(2500, s.pacing_kbps);
  EXPECT_EQ(1u, pacer_.QueuedPacketCount());
}

// Pacing on the simulated clock, driven by the pacer's own due times.
class PacingRateTest : public PacerFixture {
 protected:
  PacingRateTest() : driver_(&clock_, "RQSE_PacerThread") {
    driver_.RegisterModule(&pacer_, RTC_FROM_HERE);
    driver_.Start();
  }
  ~PacingRateTest() override {
    driver_.Stop();
    driver_.DeRegisterModule(&pacer_);
  }
  void Load(int packets, uint64_t bytes = 1200) {
    for (int i = 0; i < packets; ++i)
      Insert(kVideo, seq_++, bytes);
  }
  // Bytes sent per ms of simulated time.
  std::map<int64_t, uint64_t> BytesByTime(uint64_t bytes = 1200) const {
    std::map<int64_t, uint64_t> out;
    for (const auto& s : router_.sent())
      out[s.time_ms] += bytes;
    return out;
  }

  SimulatedProcessThread driver_;
  uint16_t seq_ = 0;
};

TEST_F(PacingRateTest, SteadyLoadHoldsTheRate) {
  // The default: a good network, gain 1, the 3x switch on.
  pacer_.SetPacingRates(1000000, 0);
  ASSERT_EQ(3000u, pacer_.pacing_bitrate_kbps());
  Load(1500);
  const int64_t start = clock_.TimeMs();
  driver_.RunForMs(2000);
  const auto by_time = BytesByTime();
  // Per pass: the rate times the time since the previous pass, +- a packet.
  int64_t last = start;
  for (const auto& [t, bytes] : by_time) {
    const double expected = 3000.0 * static_cast<double>(t - last) / 8;
    EXPECT_NEAR(expected, static_cast<double>(bytes), 1200.0) << t;
    last = t;
  }
  // Any 1 s window within 2 %.
  for (int64_t from = start + 5; from + 1000 <= start + 2000; from += 5) {
    uint64_t sum = 0;
    for (auto it = by_time.lower_bound(from);
         it != by_time.end() && it->first < from + 1000; ++it)
      sum += it->second;
    ASSERT_NEAR(375000.0, static_cast<double>(sum), 7500.0) << from;
  }
  // A new rate holds from the next pass.
  pacer_.SetPacingRates(2000000, 0);
  router_.Clear();
  driver_.RunForMs(5);
  const auto next = BytesByTime();
  ASSERT_EQ(1u, next.size());
  EXPECT_NEAR(3750.0, static_cast<double>(next.begin()->second), 1200.0);
}

TEST_F(PacingRateTest, FirstPassAfterIdleSendsAtMostTheCap) {
  pacer_.SetPacingRates(1000000, 0);
  driver_.RunForMs(1500);
  Load(200);
  driver_.RunForMs(5);
  const auto by_time = BytesByTime();
  ASSERT_EQ(1u, by_time.size());
  EXPECT_LE(by_time.begin()->second, 3000u * 100 / 8 + 1200);
}

TEST_F(PacingRateTest, ProbeClusterLeavesAtItsBitrate) {
  pacer_.SetPacingRates(1000000, 0);  // 3000 kbit/s of pacing
  driver_.RunForMs(20);
  pacer_.AddProbeCluster(2000000);  // starts with the next queued packet
  Load(400);
  driver_.RunForMs(1000);
  std::map<int64_t, uint64_t> probe_bytes;  // per probe pass
  for (const auto& s : router_.sent()) {
    if (s.pacing_info.cluster_id == 0)
      probe_bytes[s.time_ms] += 1200;
  }
  ASSERT_GE(probe_bytes.size(), 5u);
  // The bytes before the last probe over the time up to it.
  uint64_t before_last = 0;
  for (auto it = probe_bytes.begin(); std::next(it) != probe_bytes.end(); ++it)
    before_last += it->second;
  const double ms = static_cast<double>(probe_bytes.rbegin()->first -
                                        probe_bytes.begin()->first);
  EXPECT_NEAR(2000000.0, static_cast<double>(before_last) * 8000.0 / ms,
              200000.0);
}

// Senders on three threads insert while the pacer thread sends and a fourth
// changes the rates (a TSan build checks the locking).
TEST(PacedSenderThreadsTest, InsertWhileThePacerThreadRuns) {
  ScopedRqseState state;
  rqse_context context;
  RecordingPacketSender router;
  PacedSender pacer(webrtc::Clock::GetRealTimeClock(), &router, nullptr,
                    &context);
  pacer.SetPacingRates(50000000, 0);
  auto thread = ProcessThread::Create("RQSE_PacerThread");
  thread->RegisterModule(&pacer, RTC_FROM_HERE);
  thread->Start();
  constexpr int kPerThread = 300;
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&pacer, t] {
      PacedPacketLayer layer{t % 3, false};
      for (int i = 0; i < kPerThread; ++i) {
        pacer.InsertPacket(3, 100 + t, static_cast<uint16_t>(i), -1, 200, false,
                           0, 4, &layer, t == 2, i % 10 == 0);
      }
    });
  }
  std::thread rates([&pacer] {
    for (int i = 0; i < 200; ++i) {
      pacer.SetPacingRates(40000000 + i * 10000, 100000);
      pacer.SetCongestionWindow(i % 2 ? -1 : 1000000);
      pacer.GetPacerStats();
    }
    pacer.SetCongestionWindow(-1);
  });
  for (auto& s : senders)
    s.join();
  rates.join();
  rtc::Event drained(false, false);
  for (int i = 0; i < 1000 && pacer.QueuedPacketCount() > 0; ++i)
    drained.Wait(5);
  thread->Stop();
  thread->DeRegisterModule(&pacer);
  EXPECT_EQ(0u, pacer.QueuedPacketCount());
  EXPECT_EQ(3u * kPerThread, router.sent().size());
}

}  // namespace webrtc_qos::test_paced_sender
