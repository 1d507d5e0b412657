// Media handed to an engine handle made with the production call factory
// leaves through the handle's RTP callback as RTP packets: the real call,
// its send streams, the pacer and the transport adapter together.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/buffer.h"
#include "gtest/gtest.h"
#include "rqse/call/call_factory.h"
#include "rqse/rqse.h"
#include "rqse/rqse_handle.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/video/video_send_stream.h"
#include "rqse/video_dynamic_control/video_dynamic_control.h"

namespace webrtc_qos::test_call_factory_send {

// Every RTP packet the handle sends, as the network SDK would receive it.
struct SentPackets {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint8_t>> packets;

  static void OnRtp(void* user,
                    const uint8_t* data,
                    size_t length,
                    const rqse_packet_info*,
                    int32_t) {
    auto* self = static_cast<SentPackets*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->packets.emplace_back(data, data + length);
    self->changed.notify_all();
  }
  // Waits (bounded, for loaded machines) until `done` holds on the packets.
  template <class Pred>
  bool WaitFor(Pred done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20),
                            [&] { return done(packets); });
  }
};

uint32_t SsrcOf(const std::vector<uint8_t>& p) {
  return p.size() < 12 ? 0
                       : (uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) |
                             (uint32_t{p[10]} << 8) | p[11];
}

rqse_pub_stream PubRecord(uint32_t ssrc, bool audio) {
  rqse_pub_stream r{};
  r.ssrc = ssrc;
  r.is_audio = audio;
  std::snprintf(r.msid, sizeof(r.msid), "%s",
                audio ? "halden_audio" : "halden_video_camera_large");
  std::snprintf(r.cname, sizeof(r.cname), "stream1");
  std::snprintf(r.codec, sizeof(r.codec), "%s", audio ? "opus" : "H264");
  r.pt = audio ? 111 : 96;
  r.spl_rt = audio ? 48000 : 90000;
  r.chn_cnt = audio ? 2 : 0;
  r.def_bw = audio ? 64000 : 800000;
  r.W = 640;
  r.H = 360;
  r.fps = 20;
  return r;
}

// RFC 6184 payloads back to Annex B NAL units (single NAL, STAP-A, FU-A).
std::vector<uint8_t> DepacketizeH264(
    const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> out;
  const uint8_t start[] = {0, 0, 0, 1};
  for (const auto& p : packets) {
    const size_t header = 12 + 4 * (p[0] & 0x0f);
    const uint8_t* payload = p.data() + header;
    const size_t n = p.size() - header;
    const uint8_t type = payload[0] & 0x1f;
    if (type == 24) {
      for (size_t i = 1; i + 2 <= n;) {
        const size_t len = (size_t{payload[i]} << 8) | payload[i + 1];
        out.insert(out.end(), start, start + 4);
        out.insert(out.end(), payload + i + 2, payload + i + 2 + len);
        i += 2 + len;
      }
    } else if (type == 28) {
      if (payload[1] & 0x80) {
        out.insert(out.end(), start, start + 4);
        out.push_back(
            static_cast<uint8_t>((payload[0] & 0xe0) | (payload[1] & 0x1f)));
      }
      out.insert(out.end(), payload + 2, payload + n);
    } else {
      out.insert(out.end(), start, start + 4);
      out.insert(out.end(), payload, payload + n);
    }
  }
  return out;
}

TEST(RqseProductionCallTest, FramesLeaveAsRtp) {
  testing::ScopedRqseState state;
  RqseCallFactory factory;
  rqse_set_call_factory(&factory);
  rqse_handle_s* h = rqse_create();
  ASSERT_NE(nullptr, h);
  SentPackets sent;
  rqse_set_send_rtp_callback(h, &SentPackets::OnRtp, &sent);
  rqse_pub_stream records[] = {PubRecord(1111, true), PubRecord(2222, false)};
  rqse_update_pub_streams(h, records, 2, 1);
  // The controller's estimate gives the video stream its share; the stream's
  // dynamic control takes it on its own queue and holds frames back until
  // then.
  rqse_on_network_update(h, 1000000, 0.0f, 40);
  VideoDynamicControl* control =
      h->send_video_streams.at(2222).stream->dynamic_control;
  ASSERT_NE(nullptr, control);
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (control->GetStatus().allowed == 0 &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // An IDR access unit: SPS, PPS and a slice that needs several packets.
  std::vector<uint8_t> frame = {0,    0, 0, 1, 0x67, 0x42, 0xc0, 0x1e,
                                0xd9, 0, 0, 0, 1,    0x68, 0xce, 0x3c,
                                0x80, 0, 0, 0, 1,    0x65};
  for (int i = 0; i < 3000; ++i)
    frame.push_back(static_cast<uint8_t>(0x10 + i % 0xe0));
  auto* buffer = new avbase::ReferCountedObject<avbase::Buffer>(
      frame.data(), static_cast<int32_t>(frame.size()), false, false);
  buffer->AddRef();
  rqse_video_frame v{};
  v.width = 640;
  v.height = 360;
  v.buffer = buffer;
  v.capture_time_us = 1000000;
  v.duration = 50;
  v.codec_type = 2;
  v.frame_type = 1;
  EXPECT_TRUE(rqse_send_video(h, 2222, &v));

  uint8_t opus[40];
  for (size_t i = 0; i < sizeof(opus); ++i)
    opus[i] = static_cast<uint8_t>(0xfc - i);
  rqse_audio_frame a{};
  a.opus = 1;
  a.frame_kind = 1;
  a.timestamp = 960;
  a.capture_time_us = 1000000;
  a.duration_us = 20000;
  a.pt = 111;
  a.ssrc = 1111;
  a.data = opus;
  a.length = sizeof(opus);
  EXPECT_TRUE(rqse_send_audio(h, 1111, a));

  // Packets leave on the pacer's thread: wait for the marked last packet of
  // the frame and for the audio packet.
  const bool arrived = sent.WaitFor([](const auto& packets) {
    bool audio = false, video_end = false;
    for (const auto& p : packets) {
      audio = audio || SsrcOf(p) == 1111;
      video_end = video_end || (SsrcOf(p) == 2222 && (p[1] & 0x80));
    }
    return audio && video_end;
  });
  rqse_destroy(h);
  rqse_set_call_factory(nullptr);
  buffer->Release();
  ASSERT_TRUE(arrived);

  std::vector<std::vector<uint8_t>> video;
  std::vector<std::vector<uint8_t>> audio;
  for (const auto& p : sent.packets) {
    ASSERT_GE(p.size(), 12u);
    EXPECT_EQ(2, p[0] >> 6);
    if (SsrcOf(p) == 2222)
      video.push_back(p);
    else if (SsrcOf(p) == 1111)
      audio.push_back(p);
  }
  ASSERT_GE(video.size(), 4u);  // STAP-A and three FU-A fragments at least
  for (size_t i = 0; i < video.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(96, video[i][1] & 0x7f);
    EXPECT_EQ(i + 1 == video.size(), (video[i][1] & 0x80) != 0);
    const uint16_t seq0 =
        static_cast<uint16_t>((video[0][2] << 8) | video[0][3]);
    EXPECT_EQ(static_cast<uint16_t>(seq0 + i),
              static_cast<uint16_t>((video[i][2] << 8) | video[i][3]));
    EXPECT_TRUE(std::equal(video[0].begin() + 4, video[0].begin() + 8,
                           video[i].begin() + 4));  // one timestamp
  }
  EXPECT_EQ(frame, DepacketizeH264(video));
  // The Opus bytes end the audio packet (alone, or as RED's primary block).
  ASSERT_FALSE(audio.empty());
  ASSERT_GE(audio[0].size(), 12u + sizeof(opus));
  EXPECT_TRUE(
      std::equal(opus, opus + sizeof(opus), audio[0].end() - sizeof(opus)));
}

// The process's default never replaces a factory installed before it.
TEST(RqseProductionCallTest, DefaultFactoryOnlyWhenNoneIsInstalled) {
  RqseCallFactory first;
  RqseCallFactory second;
  rqse_set_call_factory(nullptr);
  EXPECT_TRUE(rqse_set_default_call_factory(&first));
  EXPECT_TRUE(rqse_set_default_call_factory(&first));
  EXPECT_FALSE(rqse_set_default_call_factory(&second));
  rqse_handle_s* h = rqse_create();
  EXPECT_NE(nullptr, h);
  rqse_destroy(h);
  rqse_set_call_factory(nullptr);
}

}  // namespace webrtc_qos::test_call_factory_send
