/*
 * Drives the NACK module on a simulated clock and compares its requests with exact expectations. A
 * test feeds packets from Packet(), moves the clock and calls Process() where time matters, then
 * reads what RecordingSenders kept or what the log captured. The NACK time-out belongs to the
 * whole process, so the fixture sets 500 ms before and after each test. The last test leaves the
 * fixture aside and runs RTT updates on a second thread beside the sends.
 */
#include "rqse/video_coding/nack_module.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/system_wrappers/clock.h"
#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/video_coding/packet.h"

namespace webrtc_qos {
namespace test_nack_module {

class RecordingSenders : public NackSender, public KeyFrameRequestSender {
 public:
  void SendNack(const std::vector<uint16_t>& seqs) override {
    std::lock_guard<std::mutex> guard(mutex);
    batches.push_back(seqs);
  }
  void RequestKeyFrame() override { ++key_frames; }
  void RequestReferencePictureSelection(uint64_t value) override {
    rps.push_back(value);
  }
  void RequestVbcm(uint64_t) override {}
  bool LtrEnabled() override { return ltr; }
  void GetLtrRecoveryInfo(LtrRecoveryInfo* info) override {
    info->idr_number = 0x12345;
  }
  int Requests(uint16_t seq) const {
    int n = 0;
    for (const auto& b : batches)
      n += static_cast<int>(std::count(b.begin(), b.end(), seq));
    return n;
  }

  std::mutex mutex;
  std::vector<std::vector<uint16_t>> batches;
  int key_frames = 0;
  std::vector<uint64_t> rps;
  bool ltr = false;
};

// The defaults give a delta packet that does not start a frame; a `ref_delta` of 0 makes the LTR
// recovery frame used further down.
VCMPacket Packet(uint16_t seq,
                 bool first_in_frame = false,
                 int frame_type = kVideoFrameDelta,
                 int16_t ref_delta = -1) {
  VCMPacket p;
  p.seqNum = seq;
  p.ssrc = 77;
  p.is_first_packet_in_frame = first_in_frame;
  p.frameType = frame_type;
  p.video_header.ref_picid_delta = ref_delta;
  return p;
}

class NackModuleTest : public ::testing::Test {
 protected:
  NackModuleTest() : clock_(1000000), nack_(&clock_, &senders_, &senders_) {
    NackModule::SetNackTimeoutMsForTesting(500);
  }
  ~NackModuleTest() override { NackModule::SetNackTimeoutMsForTesting(500); }

  webrtc::SimulatedClock clock_;
  RecordingSenders senders_;
  NackModule nack_;
};

// A stream that opens with a delta frame has no earlier number to compare with, so the eight
// before it are asked for: 100 gives 92 to 99.
TEST_F(NackModuleTest, FirstFrameNack) {
  tavo_test::ScopedLogCapture log;
  EXPECT_EQ(nack_.OnReceivedPacket(Packet(100, true)), 0);
  ASSERT_EQ(senders_.batches.size(), 1u);
  EXPECT_EQ(senders_.batches[0],
            (std::vector<uint16_t>{92, 93, 94, 95, 96, 97, 98, 99}));
  EXPECT_TRUE(
      log.Contains("1st_frame nack ssrc: 77 seqs: 92 --> 99, s_off:-1, "
                   "e_off:-1"));
}

TEST_F(NackModuleTest, KeyFrameStartAsksNothing) {
  EXPECT_EQ(nack_.OnReceivedPacket(Packet(100, true, kVideoFrameKey)), 0);
  EXPECT_TRUE(senders_.batches.empty());
  EXPECT_TRUE(nack_.NackList().empty());
}

// Packet 5 after 2 asks for 3 and 4 within the call, with no Process(). The late 3 returns 0
// because a request caused by the gap is not counted as a time-driven one.
TEST_F(NackModuleTest, GapIsAskedAtOnceAndALateArrivalLeaves) {
  nack_.OnReceivedPacket(Packet(1, true, kVideoFrameKey));
  nack_.OnReceivedPacket(Packet(2));
  nack_.OnReceivedPacket(Packet(5));
  ASSERT_EQ(senders_.batches.size(), 1u);
  EXPECT_EQ(senders_.batches[0], (std::vector<uint16_t>{3, 4}));
  EXPECT_EQ(nack_.OnReceivedPacket(Packet(3)), 0);
  EXPECT_EQ(nack_.NackList(), (std::vector<uint16_t>{4}));
}

TEST_F(NackModuleTest, TimeDrivenRequestsEvery100msForRtt300UntilThe15th) {
  nack_.UpdateRtt(300);
  nack_.OnReceivedPacket(Packet(1, true, kVideoFrameKey));
  nack_.OnReceivedPacket(Packet(3));  // 2 asked by sequence
  std::vector<int64_t> times;
  // 100 steps of 20 ms give 2000 ms, enough for 15 requests 100 ms apart; the interval is a
  // multiple of the step, so the spacing can be checked exactly.
  for (int step = 0; step < 100 && !nack_.NackList().empty(); ++step) {
    clock_.AdvanceTimeMilliseconds(20);
    const size_t before = senders_.batches.size();
    nack_.Process();
    if (senders_.batches.size() > before)
      times.push_back(clock_.TimeInMilliseconds());
  }
  ASSERT_EQ(times.size(), 15u);
  for (size_t i = 1; i < times.size(); ++i)
    EXPECT_EQ(times[i] - times[i - 1], 100);
  EXPECT_TRUE(nack_.NackList().empty());
  // A retransmission arriving now counts nothing: the entry is gone.
  EXPECT_EQ(nack_.OnReceivedPacket(Packet(2)), 0);
}

TEST_F(NackModuleTest, RetransmissionReportsItsRetries) {
  nack_.OnReceivedPacket(Packet(1, true, kVideoFrameKey));
  nack_.OnReceivedPacket(Packet(3));
  // Each 100 ms step exceeds the 50 ms resend floor, so each Process() asks for 2 again. The first
  // request, caused by the gap, is left out: the count is 3, not 4.
  for (int i = 0; i < 3; ++i) {
    clock_.AdvanceTimeMilliseconds(100);
    nack_.Process();
  }
  EXPECT_EQ(nack_.OnReceivedPacket(Packet(2)), 3);
}

TEST_F(NackModuleTest, LongJumpWithoutKeyFrameClearsAndAsksOnce) {
  nack_.OnReceivedPacket(Packet(1, true, kVideoFrameKey));
  nack_.OnReceivedPacket(Packet(3));
  tavo_test::ScopedLogCapture log;
  // 4 to 1502 are 1499 missing numbers, and no later key frame offers a point to trim to, so the
  // list is emptied and one key frame is asked for instead.
  nack_.OnReceivedPacket(Packet(1503));
  EXPECT_EQ(senders_.key_frames, 1);
  EXPECT_TRUE(nack_.NackList().empty());
  EXPECT_TRUE(log.Contains("NACK list full, clearing NACK list"));
}

TEST_F(NackModuleTest, TimeOutRequestAtMostEvery300msForRtt50) {
  nack_.OnReceivedPacket(Packet(1, true, kVideoFrameKey));
  nack_.OnReceivedPacket(Packet(3));  // 2 stays missing
  uint16_t seq = 3;
  std::vector<int64_t> requests;
  for (int i = 0; i < 100; ++i) {  // a packet every 10 ms for a second
    clock_.AdvanceTimeMilliseconds(10);
    const int before = senders_.key_frames;
    nack_.OnReceivedPacket(Packet(++seq));
    if (senders_.key_frames > before)
      requests.push_back(clock_.TimeInMilliseconds());
  }
  // The first request needs 500 ms of waiting and the next over 300 ms more, so two fit into the
  // second.
  ASSERT_GE(requests.size(), 2u);
  for (size_t i = 1; i < requests.size(); ++i)
    EXPECT_GT(requests[i] - requests[i - 1], 300);
}

TEST_F(NackModuleTest, TimeOutAsksForLtrRecoveryWhenEnabled) {
  senders_.ltr = true;
  nack_.OnReceivedPacket(Packet(1, true, kVideoFrameKey));
  nack_.OnReceivedPacket(Packet(3));
  clock_.AdvanceTimeMilliseconds(501);
  tavo_test::ScopedLogCapture log;
  nack_.OnReceivedPacket(Packet(5));
  EXPECT_EQ(senders_.key_frames, 0);
  ASSERT_EQ(senders_.rps.size(), 1u);
  // Bits 16 to 31 hold only the low half of the IDR number 0x12345, while the log prints it whole
  // as 74565.
  EXPECT_EQ(senders_.rps[0], 0xFFFFull | (0x2345ull << 16) | (1ull << 47));
  EXPECT_TRUE(log.Contains("send ltr_recovery_request: idr_nr=74565"));
}

// The gaps leave 498 and 899 numbers missing, 1397 together and over the list's limit. With LTR
// on, frame 500 counts as a key frame, so 2 to 499 are dropped; with it off the list is emptied
// and a key frame is asked for.
TEST_F(NackModuleTest, LtrFrameCountsAsKeyOnlyWhenEnabled) {
  for (bool ltr : {false, true}) {
    SCOPED_TRACE(ltr);
    RecordingSenders senders;
    senders.ltr = ltr;
    NackModule nack(&clock_, &senders, &senders);
    nack.OnReceivedPacket(Packet(1, true, kVideoFrameKey));
    // An LTR recovery frame after a gap of 498.
    nack.OnReceivedPacket(Packet(500, true, kVideoFrameDelta, 0));
    // 899 more: only trimming up to that frame makes room.
    nack.OnReceivedPacket(Packet(1400));
    EXPECT_EQ(senders.key_frames, ltr ? 0 : 1);
    EXPECT_EQ(nack.NackList().size(), ltr ? 899u : 0u);
  }
}

TEST_F(NackModuleTest, OptimisedTimeOutFollowsRtt) {
  const GraySwitchValues saved = gray_switches.Snapshot();
  GraySwitchValues on = saved;
  on.enable_down_nack_optimize_ = true;
  gray_switches.Restore(on);
  // `before` matters because the result depends on the time-out already set: an RTT of 100 keeps
  // 700 but turns 400 into 500.
  const struct {
    int64_t rtt;
    int before;
    int after;
  } kCases[] = {
      {200, 500, 1120}, {400, 500, 1500}, {100, 700, 700}, {100, 400, 500}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rtt);
    NackModule::SetNackTimeoutMsForTesting(c.before);
    nack_.UpdateRtt(c.rtt);
    EXPECT_EQ(NackModule::NackTimeoutMs(), c.after);
  }
  // The checks in the loop are EXPECT, which do not leave the test, so the process-wide switches
  // are put back before the switched-off case.
  gray_switches.Restore(saved);
  NackModule::SetNackTimeoutMsForTesting(500);
  nack_.UpdateRtt(400);
  EXPECT_EQ(NackModule::NackTimeoutMs(), 500);  // switch off: untouched
}

// The call statistics call UpdateRtt under their own lock while the sender
// path may need that lock: requests must leave after the module's lock is
// released, or the two threads can deadlock. Set TAVO_NACK_RACE_SECONDS for
// a long run (under TSan, for one).
TEST(NackModuleRaceTest, RttUpdatesUnderAnotherLockBesideSends) {
  webrtc::SimulatedClock clock(1000000);
  std::mutex call_stats_lock;
  // Each send takes the lock under which the other thread calls UpdateRtt. Were the module to send
  // while holding its own lock, each thread could wait for the lock the other holds, and the test
  // would hang.
  struct LockingSender : RecordingSenders {
    explicit LockingSender(std::mutex* lock) : lock_(lock) {}
    void SendNack(const std::vector<uint16_t>& seqs) override {
      std::lock_guard<std::mutex> guard(*lock_);
      ++sent;
    }
    void RequestKeyFrame() override { std::lock_guard<std::mutex> g(*lock_); }
    std::mutex* lock_;
    int sent = 0;
  } sender(&call_stats_lock);
  NackModule nack(&clock, &sender, &sender);

  const char* env = std::getenv("TAVO_NACK_RACE_SECONDS");
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::seconds(env ? std::atoi(env) : 0);
  const int min_rounds = 2000;
  std::atomic<bool> done{false};
  std::thread rtt([&] {
    for (int64_t r = 0; !done.load(); ++r) {
      {
        std::lock_guard<std::mutex> guard(call_stats_lock);
        nack.UpdateRtt(20 + r % 400);
      }
      std::this_thread::yield();
    }
  });
  uint16_t seq = 0;
  for (int i = 0; i < min_rounds || std::chrono::steady_clock::now() < end;
       ++i) {
    seq = static_cast<uint16_t>(seq + 2);  // every other packet missing
    nack.OnReceivedPacket(Packet(seq, i == 0, kVideoFrameKey));
    nack.Process();
  }
  // The thread uses `nack` and the lock by reference, so it has to finish before they go out of
  // scope.
  done = true;
  rtt.join();
  EXPECT_GT(sender.sent, 0);
}

}  // namespace test_nack_module
}  // namespace webrtc_qos
