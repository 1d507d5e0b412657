#include "rqse/neteq/decision_logic.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/neteq/background_noise.h"
#include "rqse/neteq/buffer_level_filter.h"
#include "rqse/neteq/decoder_database.h"
#include "rqse/neteq/delay_manager.h"
#include "rqse/neteq/delay_peak_detector.h"
#include "rqse/neteq/expand.h"
#include "rqse/neteq/packet_buffer.h"
#include "rqse/neteq/random_vector.h"
#include "rqse/neteq/sync_buffer.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::decision_logic_test {

using Op = PlayoutOperation;

constexpr uint32_t kEnd = 100000;  // the sync buffer's end timestamp
constexpr size_t kFrame = 80;      // 10 ms packets at 8 kHz
constexpr size_t kSyncLength = 8000;

class DecisionLogicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, db_.RegisterPayloadFormat(0, {"pcmu", 8000, 1, {}}));
    ASSERT_EQ(0, db_.RegisterPayloadFormat(13, {"CN", 8000, 1, {}}));
    dm_.SetPacketAudioLength(10);
    sync_.set_end_timestamp(kEnd);
    SetBufferMs(60);
    logic_ = DecisionLogic::Create(8000, 80, kPlayoutOn, &db_, packet_buffer_,
                                   &dm_, &filter_, &timer_);
    logic_->set_packet_samples(kFrame);
  }
  // What ChooseOperation sees buffered: the sync buffer's future less the
  // overlap (5 samples at 8 kHz); the packet buffer stays empty.
  void SetBufferMs(int ms) {
    sync_.SetNextIndex(kSyncLength - static_cast<size_t>(ms * 8 + 5));
  }
  Op Choose(uint32_t packet_ts,
            int prev_mode = kModeNormal,
            uint8_t pt = 0,
            bool* reset = nullptr,
            size_t noise_played = 0) {
    Packet p;
    p.timestamp = packet_ts;
    p.payload_type = pt;
    p.payload = {1};
    bool local_reset = false;
    return logic_->ChooseOperation(sync_, expand_, kFrame, &p, prev_mode, false,
                                   noise_played, reset ? reset : &local_reset);
  }
  Op ChooseNoPacket(int prev_mode) {
    bool reset = false;
    return logic_->ChooseOperation(sync_, expand_, kFrame, nullptr, prev_mode,
                                   false, 0, &reset);
  }

  testing::ScopedRqseState state_;
  rtc::ScopedSimulatedClock clock_{100000};
  TickTimer timer_;
  DecoderDatabase db_{nullptr};
  PacketBuffer packet_buffer_{50, &timer_};
  DelayPeakDetector detector_{&timer_};
  DelayManager dm_{50, &detector_, &timer_};
  BufferLevelFilter filter_;
  SyncBuffer sync_{1, kSyncLength};
  BackgroundNoise bgn_{1};
  RandomVector random_;
  Expand expand_{&bgn_, &sync_, &random_, nullptr, 8000, 1};
  std::unique_ptr<DecisionLogic> logic_;
};

TEST_F(DecisionLogicTest, ErrorsResetsAndStalePackets) {
  EXPECT_EQ(Op::kUndefined, Choose(kEnd, kModeError));
  EXPECT_EQ(Op::kExpand, ChooseNoPacket(kModeError));
  EXPECT_EQ(Op::kExpand, ChooseNoPacket(kModeNormal));

  // 4 s behind the playout point is stale; 6 s behind is read as a
  // wrapped future timestamp.
  EXPECT_EQ(Op::kUndefined, Choose(kEnd - 4 * 8000));
  EXPECT_EQ(Op::kExpand, Choose(kEnd - 6 * 8000));

  for (int i = 0; i < 100; ++i)
    logic_->CountExpand(Op::kExpand);
  bool reset = false;
  Choose(kEnd, kModeExpand, 0, &reset);
  EXPECT_FALSE(reset);
  logic_->CountExpand(Op::kExpand);  // the 101st
  EXPECT_EQ(Op::kNormal, Choose(kEnd, kModeExpand, 0, &reset));
  EXPECT_TRUE(reset);
  logic_->CountExpand(Op::kNormal);
  EXPECT_EQ(0, logic_->expand_run());
}

TEST_F(DecisionLogicTest, LaterPacketsAfterExpandAcrossTheWrap) {
  sync_.set_end_timestamp(0xFFFFFF00u);
  // Three blocks ahead, across the wrap: keep concealing.
  EXPECT_EQ(Op::kExpand, Choose(0xFFFFFF00u + 240, kModeExpand));
  // 100 blocks ahead or more: merge it in.
  EXPECT_EQ(Op::kMerge, Choose(0xFFFFFF00u + 100 * 80, kModeExpand));
}

TEST_F(DecisionLogicTest, PacketAfterComfortNoisePlaysAtOneOptimalLevel) {
  struct Row {
    int not_cng_times;
    int buffer_ms;
    Op op;
  };
  // Target 4 packets of 80 samples: one optimal level is 320 samples.
  const Row kRows[] = {
      {1, 45, Op::kNormal},                // 360 > 1 x 320
      {1, 35, Op::kComfortNoiseNoPacket},  // 280
      {0, 45, Op::kComfortNoiseNoPacket},  // the old rule: 4 x 320
      {0, 165, Op::kNormal},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.buffer_ms);
    gray_switches.dtx_delay_opt_not_cng_times = r.not_cng_times;
    SetBufferMs(r.buffer_ms);
    EXPECT_EQ(r.op, Choose(kEnd + 800, kModeComfortNoise));
  }
  // A comfort-noise packet due now plays; later ones wait.
  EXPECT_EQ(Op::kComfortNoise, Choose(kEnd, kModeComfortNoise, 13));
  EXPECT_EQ(Op::kComfortNoiseNoPacket, ChooseNoPacket(kModeComfortNoise));
}

class FastPlayTest : public DecisionLogicTest {
 protected:
  void SetUp() override {
    DecisionLogicTest::SetUp();
    gray_switches.enable_fix_gop_cache_fast_play_bug = true;
    // The filtered level sits at 30 packets: 4 x the high limit of 1280
    // (5 packets) is 20.
    for (int i = 0; i < 1000; ++i)
      filter_.Update(30, 0, kFrame);
  }
  // One decision 10 ms later, with a time stretch pending so the
  // countdown keeps running.
  Op StretchedStep(int buffer_ms) {
    SetBufferMs(buffer_ms);
    logic_->set_stretch_pending(true);
    const Op op = Choose(kEnd, kModeAccelerateSuccess);
    timer_.Increment();
    return op;
  }
  // Whether fast play is on, seen through the level rule: fast accelerate
  // without it, accelerate with it (before 12 s).
  bool FastPlayOn(int buffer_ms) {
    return StretchedStep(buffer_ms) == Op::kAccelerate;
  }
};

TEST_F(FastPlayTest, FlagArmsAbove300KeepsAt300ClearsBelow) {
  EXPECT_FALSE(FastPlayOn(300));  // 300 does not arm
  auto fresh = [this] {
    logic_ = DecisionLogic::Create(8000, 80, kPlayoutOn, &db_, packet_buffer_,
                                   &dm_, &filter_, &timer_);
    logic_->set_packet_samples(kFrame);
  };
  fresh();
  EXPECT_TRUE(FastPlayOn(301));
  EXPECT_TRUE(FastPlayOn(300));   // kept
  EXPECT_FALSE(FastPlayOn(299));  // cleared
}

TEST_F(FastPlayTest, GateThenPlainAccelerateThenFastAccelerate) {
  std::string pattern;
  for (int i = 0; i < 14; ++i)
    pattern += StretchedStep(400) == Op::kAccelerate ? 'A' : 'N';
  EXPECT_EQ("AAANNNNAAANNNN", pattern);
  timer_.Increment(1000 - 14);  // 10 s
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(Op::kAccelerate, StretchedStep(400));
  timer_.Increment(200 - 10);  // 12 s
  EXPECT_EQ(Op::kFastAccelerate, StretchedStep(400));
}

TEST_F(FastPlayTest, FinishedCountdownBypassesTheGate) {
  // Blocked after three: the gate would hold the next three back.
  EXPECT_EQ("AAAN", [this] {
    std::string s;
    for (int i = 0; i < 4; ++i)
      s += StretchedStep(400) == Op::kAccelerate ? 'A' : 'N';
    return s;
  }());
  timer_.Increment(10);  // the 5-tick countdown has run out
  for (int i = 0; i < 3; ++i) {
    SetBufferMs(400);
    EXPECT_EQ(Op::kAccelerate, Choose(kEnd, kModeNormal)) << i;
    timer_.Increment();
  }
}

TEST(DecisionLogicCreateTest, UnknownPlayoutModeGivesNull) {
  TickTimer timer;
  PacketBuffer pb(10, &timer);
  DecoderDatabase db(nullptr);
  BufferLevelFilter filter;
  DelayPeakDetector detector(&timer);
  DelayManager dm(10, &detector, &timer);
  EXPECT_EQ(nullptr,
            DecisionLogic::Create(8000, 80, 4, &db, pb, &dm, &filter, &timer));
  EXPECT_NE(nullptr, DecisionLogic::Create(8000, 80, kPlayoutFax, &db, pb, &dm,
                                           &filter, &timer));
}

TEST_F(DecisionLogicTest, FaxVariant) {
  for (int mode : {kPlayoutOff, kPlayoutFax}) {
    SCOPED_TRACE(mode);
    logic_ = DecisionLogic::Create(8000, 80, mode, &db_, packet_buffer_, &dm_,
                                   &filter_, &timer_);
    const bool off = mode == kPlayoutOff;
    EXPECT_EQ(off ? Op::kAlternativeConcealment : Op::kAudioRepetition,
              ChooseNoPacket(kModeNormal));
    EXPECT_EQ(Op::kNormal, Choose(kEnd));
    EXPECT_EQ(Op::kNormal, Choose(kEnd + 80, kModeNormal, 0, nullptr, 80));
    EXPECT_EQ(off ? Op::kAlternativeConcealmentIncreaseTimestamp
                  : Op::kAudioRepetitionIncreaseTimestamp,
              Choose(kEnd + 160));
    EXPECT_EQ(Op::kComfortNoiseNoPacket, Choose(kEnd + 160, kModeNormal, 13));
    EXPECT_EQ(Op::kComfortNoise, Choose(kEnd, kModeNormal, 13));
  }
}

}  // namespace webrtc_qos::decision_logic_test
