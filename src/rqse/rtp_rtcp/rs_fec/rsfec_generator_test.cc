/*
 * Feeds hand-built RTP packets to the generator and checks how much parity comes back, and with
 * which call, for given loss, round-trip time, layer and frame type. The fixture turns smoothing
 * and the inline path off, so a test that needs them sets the switches itself. SendFrame numbers
 * packets through seq_, marks the last one and returns that call's result alone. The audio test
 * has no worker, so its parity is there as soon as a group fills.
 */
#include "rqse/rtp_rtcp/rs_fec/rsfec_generator.h"

#include <cstring>
#include <vector>

#include "base/rtc_base/thread.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/testing/scoped_rqse_state.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kGenExtId = 7;
constexpr int kGenRedPt = 116;
constexpr int kGenFecPt = 118;

// Builds a packet with 80 payload bytes. The header takes 24 bytes with the picture id (12 fixed,
// 4 of extension header, 8 of extension data) and 12 without.
Bytes MakeGenMedia(uint16_t seq, bool marker, bool picture_id = true) {
  Bytes d(picture_id ? 24 + 80 : 12 + 80);
  // Both values carry RTP version 2; 0x90 adds the extension bit, without which the block below
  // would count as payload.
  d[0] = picture_id ? 0x90 : 0x80;
  d[1] = static_cast<uint8_t>(96 | (marker ? 0x80 : 0));
  WriteBE16(&d[2], seq);
  WriteBE32(&d[4], 3000u * (seq / 10));
  WriteBE32(&d[8], 0xA1);
  if (picture_id) {
    // 0xBEDE marks the one-byte extension format, and the 2 written next is the length in 32-bit
    // words.
    d[12] = 0xBE;
    d[13] = 0xDE;
    WriteBE16(&d[14], 2);
    // The id sits in the upper four bits and the length minus one in the lower, so 5 means six
    // bytes, at offsets 17 to 22. Byte 23 stays zero as padding.
    d[16] = kGenExtId << 4 | 5;
    PictureIdForFecH264Info info;
    info.has_tid = true;
    info.tid = 0;
    PictureIdForFecH264::Write(MutableExtensionView(&d[17], 6), 0, info);
  }
  for (size_t i = picture_id ? 24 : 12; i < d.size(); ++i)
    d[i] = static_cast<uint8_t>(seq + i);
  return d;
}

class RsfecGenTest : public ::testing::Test {
 protected:
  RsfecGenTest() : state_(&context_) {
    worker_.Start();
    gray_switches.enable_bbr = 0;
    gray_switches.enable_video_adapt_nack_rs = 0;
  }
  ~RsfecGenTest() override { worker_.Stop(); }

  std::unique_ptr<RsfecGenerator> MakeGenerator(bool with_worker = true) {
    // The generator keeps raw pointers to worker_ and context_, so tests have to destroy it before
    // the fixture goes away.
    auto g = std::make_unique<RsfecGenerator>(
        false, with_worker ? &worker_ : nullptr, 0, &context_);
    g->SetPayloadTypes(kGenRedPt, kGenFecPt);
    g->RegisterRtpHeaderExtension(kRtpExtensionPictureId, kGenExtId);
    return g;
  }

  // Sends one frame of `n` packets; returns what came back with its marker.
  std::vector<Bytes> SendFrame(RsfecGenerator* g,
                               int n,
                               double loss,
                               int frame_type = kRsfecDeltaFrame,
                               int16_t tid = 0,
                               uint32_t bitrate = 1000000) {
    RsfecVideoHeader vh;
    vh.codec = kRsfecCodecH264;
    vh.temporal_id = tid;
    RsfecNetworkParams net;
    net.bitrate_bps = bitrate;
    // Rounds to the nearest 1/256: a loss of 0.05 becomes 13, which the generator reads as about
    // 0.051.
    net.congestion_loss = static_cast<uint8_t>(loss * 256 + 0.5);
    std::vector<Bytes> out;
    for (int i = 0; i < n; ++i) {
      const Bytes p = MakeGenMedia(seq_++, i == n - 1);
      // Each call overwrites out, so parity returned before the marker would not be seen.
      out = g->GenerateFecAsyncMaybeWithEncoded(p.data(), p.size() - 24, 24, vh,
                                                1.0f, n, net, frame_type);
    }
    return out;
  }
  void Drain() {
    // The empty task blocks until the worker has handled what was queued before it.
    worker_.Invoke<void>(RTC_FROM_HERE, [] {});
  }

  // Declared before state_, which takes its address, so it is built first and destroyed last.
  rqse_context context_;
  testing::ScopedRqseState state_;
  rtc::Thread worker_;
  uint16_t seq_ = 1000;
};

TEST_F(RsfecGenTest, FecCountsByLossOnTheWorkerPath) {
  struct Case {
    double loss;
    int frame_type;
    size_t fec;
  } cases[] = {
      {0.004, kRsfecDeltaFrame, 0}, {0.05, kRsfecDeltaFrame, 2},
      {0.12, kRsfecDeltaFrame, 5},  {0.2, kRsfecDeltaFrame, 10},
      {0.45, kRsfecDeltaFrame, 12}, {0.6, kRsfecDeltaFrame, 13},
      {0.05, kRsfecKeyFrame, 10},
  };
  // With ten packets the expected count is ten times the ratio. A loss of 0.004 rounds to 1/256,
  // below the 0.5% threshold, so nothing is protected, and a key frame at 0.05 rises from 2 to 10.
  for (const Case& c : cases) {
    auto g = MakeGenerator();
    // Made on the worker, the frame's FEC still comes back with its own
    // marker: parity a frame late would follow media of the next frame.
    const auto fec = SendFrame(g.get(), 10, c.loss, c.frame_type);
    ASSERT_EQ(fec.size(), c.fec) << c.loss;
    for (size_t j = 0; j < fec.size(); ++j) {
      EXPECT_EQ(fec[j][1], kGenRedPt);      // RED, marker clear
      EXPECT_EQ(fec[j][24], kGenFecPt);     // RED byte after 24 bytes
      EXPECT_EQ(fec[j][25], 15);            // n_k = 10 x 1.5
      EXPECT_EQ(fec[j][26], j);             // i
      EXPECT_EQ(fec[j][30] & 0x3F, c.fec);  // send_count
    }
    EXPECT_EQ(context_.rsfec_loss_percent.load(),
              static_cast<int32_t>(100 * g->smoothed_loss()));
  }
}

TEST_F(RsfecGenTest, InlinePathDeliversWithTheSameFrame) {
  gray_switches.enable_video_adapt_nack_rs = 1;
  auto g = MakeGenerator();
  // rtt 0: NACK rounds 3, loss 0.2 -> 0.2^4 = 0.0016 -> P = 0; M = 0.4;
  // J = 1.0 - 0.2 = 0.8 since 1.0 - 0.4 > 0.2.
  const auto fec = SendFrame(g.get(), 10, 0.2);
  // Ten packets at ratio 0.8.
  EXPECT_EQ(fec.size(), 8u);
}

TEST_F(RsfecGenTest, NackRateAndRatios) {
  // 40 ms allows two rounds, leaving 0.3^3 = 0.027, which falls in the 0.3 step.
  EXPECT_FLOAT_EQ(RsfecGenerator::GetNackRsfecRedRate(40, 0.3f), 0.3f);
  // 150 + 60 exceeds 200, so no round fits and the raw loss picks the ratio.
  EXPECT_FLOAT_EQ(RsfecGenerator::GetNackRsfecRedRate(150, 0.45f), 1.2f);
  // A negative round-trip time counts as 0, not as a huge divisor.
  EXPECT_FLOAT_EQ(RsfecGenerator::GetNackRsfecRedRate(-100, 0.3f),
                  RsfecGenerator::GetNackRsfecRedRate(0, 0.3f));
  // Unclamped, -60 would make the divisor exactly zero.
  EXPECT_FLOAT_EQ(RsfecGenerator::GetNackRsfecRedRate(-60, 0.6f),
                  RsfecGenerator::GetNackRsfecRedRate(0, 0.6f));
}

TEST_F(RsfecGenTest, LayersAndSmoothing) {
  struct Case {
    int16_t tid;
    uint32_t bitrate;
    bool protected_layer;
  } cases[] = {
      {3, 2000000, false},
      {2, 300000, false},
      {2, 450000, true},
      {1, 100000, true},
  };
  // A new generator for each case starts with an empty bitrate histogram, so the one frame alone
  // decides the median: bucket 2 is too low for layer 2, bucket 4 is enough. Layer 1 has no such
  // limit, and layer 3 is turned away at any bitrate.
  for (const Case& c : cases) {
    auto g = MakeGenerator();
    const auto fec =
        SendFrame(g.get(), 4, 0.3, kRsfecDeltaFrame, c.tid, c.bitrate);
    EXPECT_EQ(!fec.empty(), c.protected_layer) << c.tid << " " << c.bitrate;
  }
  for (bool short_period : {false, true}) {
    gray_switches.enable_bbr = 1;
    gray_switches.disable_short_peroid_lossrate_for_fec = short_period;
    auto g = MakeGenerator();
    // 0.25 is exactly 64/256, so the first frame sets the estimate without rounding and the second
    // shows one step of decay.
    SendFrame(g.get(), 1, 0.25);
    SendFrame(g.get(), 1, 0.0);
    Drain();
    EXPECT_FLOAT_EQ(g->smoothed_loss(),
                    0.25f * (short_period ? 0.985f : 0.97f));
    EXPECT_EQ(context_.rsfec_loss_percent.load(),
              static_cast<int32_t>(100 * g->smoothed_loss()));
  }
}

TEST_F(RsfecGenTest, AudioStagesOfFourEightAndTwelve) {
  auto g = MakeGenerator(/*with_worker=*/false);
  std::vector<Bytes> outputs[kRsfecMaxAudioStages];
  for (uint16_t s = 0; s < 12; ++s) {
    // Without the extension the header is 12 bytes, so the FEC fields checked below start at
    // offset 12.
    const Bytes p = MakeGenMedia(static_cast<uint16_t>(500 + s), false, false);
    g->GenerateAudioFecMaybeWithEncoded(outputs, nullptr, nullptr, 3, p.data(),
                                        p.size(), 125);
  }
  EXPECT_EQ(outputs[0].size(), 12u);  // 3 groups of 4, 4 FEC each
  // One group of eight is complete; the other four packets are still waiting.
  EXPECT_EQ(outputs[1].size(), 8u);
  EXPECT_EQ(outputs[2].size(), 12u);
  for (const Bytes& f : outputs[2]) {
    EXPECT_EQ(f[1] & 0x7F, 125);
    EXPECT_EQ(f[12], 12);  // n_k
    EXPECT_EQ(f[16], 12);  // num
    // Wire form: sequence number 0 minus the first protected number.
    EXPECT_EQ(ReadBE16(&f[14]), static_cast<uint16_t>(0 - 500));
  }
}

}  // namespace
}  // namespace webrtc_qos
