// Two engine handles made with the production call factory: what one sends
// as RTP the other takes in and hands back, whole, through
// rqse_get_video_frame.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/h264_fixtures.h"
#include "core/buffer.h"
#include "gtest/gtest.h"
#include "rqse/call/call_factory.h"
#include "rqse/rqse.h"
#include "rqse/rqse_handle.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "rqse/video/video_send_stream.h"
#include "rqse/video_dynamic_control/video_dynamic_control.h"

namespace webrtc_qos::test_call_factory_receive {

constexpr uint32_t kVideoSsrc = 3333;

// The sender's packets, queued for the receiving handle.
struct Wire {
  std::mutex mutex;
  std::deque<std::vector<uint8_t>> packets;

  static void OnRtp(void* user,
                    const uint8_t* data,
                    size_t length,
                    const rqse_packet_info*,
                    int32_t) {
    auto* self = static_cast<Wire*>(user);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->packets.emplace_back(data, data + length);
  }
  std::deque<std::vector<uint8_t>> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(packets, {});
  }
};

// Three pictures of libx264 (a key frame with its parameter sets, then two
// delta frames) as Annex B access units.
std::vector<std::vector<uint8_t>> AccessUnits() {
  tavo_test::X264Settings settings;
  settings.width = 320;
  settings.height = 240;
  settings.frames = 3;
  settings.bframes = 0;
  settings.preset = "ultrafast";
  settings.profile = "baseline";
  settings.cabac = false;
  const tavo_test::X264Stream x = tavo_test::EncodeX264(settings);
  std::vector<std::vector<uint8_t>> units;
  for (const auto& f : x.frames) {
    std::vector<uint8_t> au;
    if (f.keyframe) {
      for (const auto& n : x.headers) {
        if (n.type == 7 || n.type == 8)  // SPS, PPS
          au.insert(au.end(), n.bytes.begin(), n.bytes.end());
      }
    }
    for (const auto& n : f.nals)
      au.insert(au.end(), n.bytes.begin(), n.bytes.end());
    units.push_back(std::move(au));
  }
  return units;
}

TEST(RqseProductionCallTest, SentFramesArePulledWholeOnTheOtherHandle) {
  testing::ScopedRqseState state;
  RqseCallFactory factory;
  rqse_set_call_factory(&factory);
  rqse_handle_s* sender = rqse_create();
  rqse_handle_s* receiver = rqse_create();
  ASSERT_NE(nullptr, sender);
  ASSERT_NE(nullptr, receiver);
  Wire wire;
  rqse_set_send_rtp_callback(sender, &Wire::OnRtp, &wire);

  rqse_pub_stream pub{};
  pub.ssrc = kVideoSsrc;
  std::snprintf(pub.msid, sizeof(pub.msid), "halden_video_camera_large");
  std::snprintf(pub.cname, sizeof(pub.cname), "stream1");
  std::snprintf(pub.codec, sizeof(pub.codec), "H264");
  pub.pt = 96;
  pub.spl_rt = 90000;
  pub.def_bw = 800000;
  pub.W = 640;
  pub.H = 360;
  pub.fps = 20;
  rqse_update_pub_streams(sender, &pub, 1, 1);
  rqse_sub_stream sub{};
  sub.ssrc = kVideoSsrc;
  std::snprintf(sub.msid, sizeof(sub.msid), "halden_video_camera_large");
  std::snprintf(sub.cname, sizeof(sub.cname), "stream1");
  std::snprintf(sub.codec, sizeof(sub.codec), "H264");
  sub.pt = 96;
  sub.spl_rt = 90000;
  rqse_update_sub_streams(receiver, &sub, 1, 1);

  rqse_on_network_update(sender, 1000000, 0.0f, 40);
  VideoDynamicControl* control =
      sender->send_video_streams.at(kVideoSsrc).stream->dynamic_control;
  ASSERT_NE(nullptr, control);
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (control->GetStatus().allowed == 0 &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::vector<std::vector<uint8_t>> sent = AccessUnits();
  ASSERT_EQ(3u, sent.size());
  for (int i = 0; i < 3; ++i) {
    auto* buffer = new avbase::ReferCountedObject<avbase::Buffer>(
        const_cast<uint8_t*>(sent[i].data()),
        static_cast<int32_t>(sent[i].size()), false, false);
    buffer->AddRef();
    rqse_video_frame v{};
    v.width = 640;
    v.height = 360;
    v.buffer = buffer;
    v.capture_time_us = 1000000 + i * 50000;
    v.duration = 50;
    v.codec_type = 2;
    v.frame_type = i == 0 ? 1 : 2;
    EXPECT_TRUE(rqse_send_video(sender, kVideoSsrc, &v)) << i;
    buffer->Release();
  }

  // Packets leave on the sender's pacer; the receiving stream's frame buffer
  // hands a frame out once it is complete and due. Both wait on conditions.
  std::vector<rqse_video_frame*> pulled;
  while (pulled.size() < sent.size() &&
         std::chrono::steady_clock::now() < give_up) {
    for (auto& p : wire.Take()) {
      rqse_rtp_desc desc{};
      desc.media_type = 2;
      rqse_add_rtp(receiver, p.data(), p.size(), &desc);
    }
    while (rqse_video_frame* f = rqse_get_video_frame(receiver, kVideoSsrc))
      pulled.push_back(f);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  rqse_destroy(sender);
  rqse_destroy(receiver);
  rqse_set_call_factory(nullptr);

  ASSERT_EQ(sent.size(), pulled.size());
  for (size_t i = 0; i < pulled.size(); ++i) {
    SCOPED_TRACE(i);
    const rqse_video_frame* f = pulled[i];
    EXPECT_EQ(kVideoSsrc, f->ssrc);
    EXPECT_EQ(i == 0 ? 1u : 2u, f->frame_type);
    EXPECT_EQ(2u, f->codec_type);
    // The sender's capture milliseconds, as its timestamps carry them.
    EXPECT_EQ(static_cast<int64_t>(i) * 50000,
              pulled[i]->capture_time_us - pulled[0]->capture_time_us);
    ASSERT_NE(nullptr, f->buffer);
    const std::vector<uint8_t> got(f->buffer->payload(),
                                   f->buffer->payload() + f->buffer->size());
    EXPECT_EQ(sent[i], got);
  }
  for (rqse_video_frame* f : pulled)
    rqse_release_video_frame(f);
}

}  // namespace webrtc_qos::test_call_factory_receive
