// The send path's threads meeting, for the thread sanitizer (and ASan in
// CI): video frames on the frame thread while the pacer's thread hands new
// network parameters to the video sender; NACKs on an RTCP thread while
// the pacer thread sends and a third thread reconfigures. The threads run
// in any order; the checks hold for every interleaving.
#include <atomic>
#include <thread>
#include <vector>

#include "base/rtc_base/rate_limiter.h"
#include "gtest/gtest.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/rtp_rtcp/rtp_sender_video.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/testing/send_path_fakes.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos::test_rtp_send_threads {

constexpr uint32_t kThreadsSsrc = 0x7001;

struct ThreadedSender {
  ThreadedSender()
      : clock(1000), state(&context), limiter(clock.clock(), 1000) {
    RTPSender::Configuration config;
    config.clock = clock.clock();
    config.outgoing_transport = &transport;
    config.retransmission_rate_limiter = &limiter;
    config.link_status = &context;
    sender = std::make_unique<RTPSender>(config);
    sender->SetSSRC(kThreadsSsrc);
    sender->SetMaxRtpPacketSize(1200);
    gray_switches.enable_audio_bw_adpt = 0;
    clock.AdvanceMs(1);
  }

  rtc::ScopedSimulatedClock clock;
  rqse_context context;
  testing::ScopedRqseState state;
  webrtc::RateLimiter limiter;
  testing::CaptureTransport transport;
  std::unique_ptr<RTPSender> sender;
};

bool SendSmallFrame(RTPSender* sender, uint32_t timestamp, bool key) {
  std::vector<uint8_t> nal(3000, 0x42);
  nal[0] = key ? 0x65 : 0x41;
  RTPFragmentationHeader fragmentation;
  fragmentation.fragmentationOffset = {0};
  fragmentation.fragmentationLength = {nal.size()};
  RTPVideoHeader header;
  header.codec = kRtpVideoH264;
  return sender->SendOutgoingData(key ? kVideoFrameKey : kVideoFrameDelta, 96,
                                  timestamp, 1000, nal.data(), nal.size(),
                                  &fragmentation, &header, nullptr);
}

TEST(RtpSendThreadsTest, NetworkParametersCrossToTheFrameThread) {
  ThreadedSender s;
  ASSERT_EQ(0, s.sender->RegisterPayload("H264", 96, 90000, 0, 0));
  s.sender->SetRsfecConfig(125, 126);
  RTPSenderVideo* video = s.sender->video_sender_for_testing();
  ASSERT_NE(nullptr, video);
  std::atomic<bool> frames_done{false};
  std::thread frames([&] {
    for (uint32_t f = 0; f < 60; ++f)
      EXPECT_TRUE(SendSmallFrame(s.sender.get(), 3000 * (f + 1), f == 0));
    frames_done = true;
  });
  std::thread pacer([&] {
    NetworkParameters params;
    // At least a few updates, and on until the frames are through.
    for (int i = 0; i < 20 || !frames_done; ++i) {
      params.bitrate_bps = 300000 + 1000 * (i % 50);
      params.congestion_loss_rate = static_cast<uint8_t>(i % 30);
      params.rtt_ms = 20 + i % 100;
      video->OnChangedNetworkParameters(params);
    }
  });
  frames.join();
  pacer.join();
  EXPECT_GE(s.transport.sent().size(), 60u * 3);
}

TEST(RtpSendThreadsTest, NacksOnTheRtcpThreadBesideThePacer) {
  ThreadedSender s;
  s.sender->SetRtxSsrc(kThreadsSsrc + 1);
  s.sender->SetRtxPayloadType(97, 96);
  ASSERT_EQ(0, s.sender->RegisterPayload("H264", 96, 90000, 0, 0));
  for (uint32_t f = 0; f < 20; ++f)
    ASSERT_TRUE(SendSmallFrame(s.sender.get(), 3000 * (f + 1), f == 0));
  const size_t media = s.transport.sent().size();
  std::atomic<bool> done{false};
  std::thread pacer([&] {
    for (uint16_t seq = 0; seq < media; ++seq)
      s.sender->TimeToSendPacket(kThreadsSsrc, seq, 0, false, PacingInfo());
    done = true;
  });
  std::thread rtcp([&] {
    for (uint16_t i = 0; i < 50 || !done; ++i) {
      s.sender->OnReceivedNACK({static_cast<uint16_t>(i % media),
                                static_cast<uint16_t>((i * 7) % media)},
                               5);
    }
  });
  std::thread config([&] {
    for (int i = 0; i < 50 || !done; ++i) {
      s.sender->SetRtxStatus(i % 2);
      s.sender->SetMaxRtpPacketSize(1100 + i % 100);
      s.sender->BitrateSent();
    }
  });
  pacer.join();
  rtcp.join();
  config.join();
  StreamDataCounters counters, rtx;
  s.sender->GetDataCounters(&counters, &rtx);
  // Every packet went out at least once; resends on top.
  EXPECT_GE(counters.transmitted.packets + rtx.transmitted.packets, media);
}

}  // namespace webrtc_qos::test_rtp_send_threads
