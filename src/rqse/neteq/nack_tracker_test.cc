#include "rqse/neteq/nack_tracker.h"

#include <vector>

#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::nack_tracker_test {

constexpr uint32_t kTsPerPacket = 960;  // 20 ms at 48 kHz

uint32_t Ts(uint16_t seq) {
  return seq * kTsPerPacket;
}

class NackTrackerTest : public ::testing::Test {
 protected:
  NackTrackerTest() : nack_(NackTracker::Create(2)) {
    nack_->SetSampleRate(48000);
  }
  void Receive(uint16_t seq) { nack_->UpdateLastReceivedPacket(seq, Ts(seq)); }

  testing::ScopedRqseState state_;
  rtc::ScopedSimulatedClock clock_{100000};
  std::unique_ptr<NackTracker> nack_;
};

TEST_F(NackTrackerTest, GapEntriesTurnMissingPastTheThreshold) {
  for (uint16_t s : {10, 11, 14})
    Receive(s);
  EXPECT_EQ((std::vector<uint16_t>{12, 13}), nack_->TrackedSequenceNumbers());
  EXPECT_FALSE(nack_->IsMissing(12));
  EXPECT_FALSE(nack_->IsMissing(13));
  Receive(15);
  EXPECT_TRUE(nack_->IsMissing(12));
  EXPECT_FALSE(nack_->IsMissing(13));
  Receive(16);
  EXPECT_TRUE(nack_->IsMissing(13));
  Receive(13);  // the retransmission arrives
  EXPECT_EQ((std::vector<uint16_t>{12}), nack_->TrackedSequenceNumbers());
}

TEST_F(NackTrackerTest, RequestsArePacedAndBoundByPlayTime) {
  nack_->OnPacketDecoded(0, Ts(0));
  Receive(0);
  Receive(10);  // 1..7 missing, 8 and 9 late; 8 plays in 160 ms
  const std::vector<uint16_t> kMissing = {1, 2, 3, 4, 5, 6, 7};
  const std::vector<uint16_t> kAll = {1, 2, 3, 4, 5, 6, 7, 8, 9};

  // Missing entries at once whatever the RTT; late ones only while their
  // play time exceeds it.
  EXPECT_EQ(kMissing, nack_->TakeRequestList(/*rtt_ms=*/1000));
  EXPECT_TRUE(nack_->TakeRequestList(1000).empty());
  EXPECT_EQ((std::vector<uint16_t>{8, 9}), nack_->TakeRequestList(100));
  EXPECT_TRUE(nack_->TakeRequestList(100).empty());
  // Repeats after max(50, RTT / 3), still only while play time > RTT.
  clock_.AdvanceMs(50);
  EXPECT_TRUE(nack_->TakeRequestList(100).empty());
  clock_.AdvanceMs(1);
  EXPECT_EQ(kAll, nack_->TakeRequestList(10));
  clock_.AdvanceMs(60);
  EXPECT_EQ((std::vector<uint16_t>{8, 9}), nack_->TakeRequestList(150));
  clock_.AdvanceMs(60);
  EXPECT_TRUE(nack_->TakeRequestList(300).empty());  // 60 < 300 / 3

  // A late entry that was never requested goes after 50 ms anyway.
  auto other = NackTracker::Create(2);
  other->UpdateLastReceivedPacket(0, 0);
  other->UpdateLastReceivedPacket(2, Ts(2));
  EXPECT_TRUE(other->TakeRequestList(1000).empty());
  clock_.AdvanceMs(50);
  EXPECT_EQ((std::vector<uint16_t>{1}), other->TakeRequestList(1000));
}

TEST_F(NackTrackerTest, ListSizeKeepsTheNewestEntries) {
  nack_->SetMaxListSize(5);
  Receive(100);
  Receive(121);  // a gap of 20
  EXPECT_EQ((std::vector<uint16_t>{115, 116, 117, 118, 119, 120}),
            nack_->TrackedSequenceNumbers());
}

TEST_F(NackTrackerTest, ListSizeOutOfRangeIsFatal) {
  EXPECT_DEATH(nack_->SetMaxListSize(0), "max_nack_list_size > 0");
  EXPECT_DEATH(nack_->SetMaxListSize(501),
               "max_nack_list_size <= kNackListSizeLimitLocal");
}

// Loses `seq`, lets playout pass it (given up), then receives it `lag_ms`
// later.
void LateRetransmission(NackTracker* nack,
                        rtc::ScopedSimulatedClock* clock,
                        uint16_t seq,
                        int lag_ms) {
  nack->UpdateLastReceivedPacket(seq + 1, Ts(seq + 1));
  nack->OnPacketDecoded(seq + 1, Ts(seq + 1));
  clock->AdvanceMs(lag_ms);
  nack->UpdateLastReceivedPacket(seq, Ts(seq));
}

TEST_F(NackTrackerTest, ArqLagIsTheNinetiethPercentile) {
  Receive(0);
  nack_->OnPacketDecoded(0, 0);
  uint16_t seq = 1;
  for (int lag = 100; lag <= 1000; lag += 100) {
    // Late ones within a second are forgotten, so the lag stays below it.
    LateRetransmission(nack_.get(), &clock_, seq, lag);
    seq += 2;
  }
  EXPECT_EQ(900, nack_->tar_lag());
  // 20 s without a late retransmission clear the estimate.
  clock_.AdvanceMs(20001);
  Receive(seq++);
  EXPECT_EQ(0, nack_->tar_lag());
}

TEST_F(NackTrackerTest, ArqLagSwitchOffKeepsZero) {
  gray_switches.enable_audio_arq_lag_opt = 0;
  Receive(0);
  nack_->OnPacketDecoded(0, 0);
  LateRetransmission(nack_.get(), &clock_, 1, 300);
  EXPECT_EQ(0, nack_->tar_lag());
}

TEST_F(NackTrackerTest, ImplausiblePacketLengthsKeepTheLastOne) {
  struct Row {
    const char* name;
    int32_t step;  // timestamp step from packet 102 to 103
  };
  const Row kRows[] = {
      {"same timestamp", 0},
      {"timestamp going back", -160},
      {"over 120 ms", 961},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    auto nack = NackTracker::Create(2);
    nack->SetSampleRate(8000);
    nack->UpdateLastReceivedPacket(100, 1000);
    nack->OnPacketDecoded(100, 1000);
    nack->UpdateLastReceivedPacket(102, 1320);  // 101 lost; 160 a packet
    nack->OnPacketDecoded(102, 1320);           // 101 given up
    EXPECT_EQ(160, nack->samples_per_packet());
    nack->UpdateLastReceivedPacket(103, 1320 + row.step);
    EXPECT_EQ(160, nack->samples_per_packet());
    // The late 101 sizes its lag window by the packet length.
    clock_.AdvanceMs(100);
    nack->UpdateLastReceivedPacket(101, 1160);
    EXPECT_EQ(100, nack->tar_lag());
  }
}

}  // namespace webrtc_qos::nack_tracker_test
