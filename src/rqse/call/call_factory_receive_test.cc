// Two engine handles made with the production call factory: what one sends
// as RTP the other takes in and hands back, whole, through
// rqse_get_video_frame.
#include <algorithm>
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
#include "rqse/rtp_rtcp/rtp_extension_uris.h"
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

// A sending and a receiving production handle for one H.264 stream. With
// `picture_ids` both list the picture-id extension, so frames carry their
// picture id and reference delta.
class HandlePair {
 public:
  explicit HandlePair(bool picture_ids) {
    rqse_set_call_factory(&factory_);
    sender_ = rqse_create();
    receiver_ = rqse_create();
    if (!sender_ || !receiver_)
      return;
    rqse_set_send_rtp_callback(sender_, &Wire::OnRtp, &wire_);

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
    rqse_sub_stream sub{};
    sub.ssrc = kVideoSsrc;
    std::snprintf(sub.msid, sizeof(sub.msid), "halden_video_camera_large");
    std::snprintf(sub.cname, sizeof(sub.cname), "stream1");
    std::snprintf(sub.codec, sizeof(sub.codec), "H264");
    sub.pt = 96;
    sub.spl_rt = 90000;
    if (picture_ids) {
      for (rqse_rtp_ext* e : {&pub.extensions[0], &sub.extensions[0]}) {
        std::snprintf(e->url, sizeof(e->url), "%s", kPictureIdUri);
        e->ext_id = 5;
        e->used = true;
      }
    }
    rqse_update_pub_streams(sender_, &pub, 1, 1);
    rqse_update_sub_streams(receiver_, &sub, 1, 1);
    rqse_on_network_update(sender_, 1000000, 0.0f, 40);
  }
  ~HandlePair() {
    Stop();
    for (rqse_video_frame* f : pulled)
      rqse_release_video_frame(f);
    rqse_set_call_factory(nullptr);
  }
  HandlePair(const HandlePair&) = delete;
  HandlePair& operator=(const HandlePair&) = delete;

  bool ok() const { return sender_ && receiver_; }

  // Waits, bounded, until the sender's dynamic control lets frames through.
  bool WaitUntilSendingAllowed() {
    VideoDynamicControl* control =
        sender_->send_video_streams.at(kVideoSsrc).stream->dynamic_control;
    if (!control)
      return false;
    while (control->GetStatus().allowed == 0 &&
           std::chrono::steady_clock::now() < give_up_)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return control->GetStatus().allowed != 0;
  }

  bool Send(const std::vector<uint8_t>& unit,
            int index,
            int16_t pic_id,
            int8_t ref_pic_delta) {
    auto* buffer = new avbase::ReferCountedObject<avbase::Buffer>(
        const_cast<uint8_t*>(unit.data()), static_cast<int32_t>(unit.size()),
        false, false);
    buffer->AddRef();
    rqse_video_frame v{};
    v.width = 640;
    v.height = 360;
    v.buffer = buffer;
    v.capture_time_us = 1000000 + index * 50000;
    v.duration = 50;
    v.codec_type = 2;
    v.frame_type = index == 0 ? 1 : 2;
    v.pic_id = pic_id;
    v.ref_pic_delta = ref_pic_delta;
    const bool sent = rqse_send_video(sender_, kVideoSsrc, &v);
    buffer->Release();
    return sent;
  }

  // Moves the sender's packets to the receiver and pulls frames until
  // `count` have come out or the time is up. With `late_frame` ≥ 0 the
  // packets of that frame (by the order of RTP timestamps) are held back
  // until 300 ms after the next frame's last packet was delivered, long
  // enough for that frame to fall due if nothing holds it.
  void Pump(size_t count, int late_frame = -1) {
    std::vector<uint32_t> timestamps;
    std::vector<std::vector<uint8_t>> held;
    bool release = late_frame < 0;
    std::chrono::steady_clock::time_point release_at =
        std::chrono::steady_clock::time_point::max();
    while (pulled.size() < count &&
           std::chrono::steady_clock::now() < give_up_) {
      for (auto& p : wire_.Take()) {
        if (!release && p.size() >= 12 && (p[1] & 0x7F) == 96) {
          const uint32_t ts =
              static_cast<uint32_t>(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]);
          if (std::find(timestamps.begin(), timestamps.end(), ts) ==
              timestamps.end())
            timestamps.push_back(ts);
          const int frame = static_cast<int>(
              std::find(timestamps.begin(), timestamps.end(), ts) -
              timestamps.begin());
          if (frame == late_frame) {
            held.push_back(std::move(p));
            continue;
          }
          if (frame == late_frame + 1 && (p[1] & 0x80)) {
            release_at = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(300);
          }
        }
        Deliver(&p);
      }
      if (std::chrono::steady_clock::now() >= release_at)
        release = true;
      if (release) {
        for (auto& p : held)
          Deliver(&p);
        held.clear();
      }
      while (rqse_video_frame* f = rqse_get_video_frame(receiver_, kVideoSsrc))
        pulled.push_back(f);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Stop();
  }

  std::vector<rqse_video_frame*> pulled;

 private:
  void Stop() {
    rqse_destroy(sender_);
    rqse_destroy(receiver_);
    sender_ = receiver_ = nullptr;
  }
  void Deliver(std::vector<uint8_t>* p) {
    rqse_rtp_desc desc{};
    desc.media_type = 2;
    rqse_add_rtp(receiver_, p->data(), p->size(), &desc);
  }

  testing::ScopedRqseState state_;
  RqseCallFactory factory_;
  rqse_handle_s* sender_ = nullptr;
  rqse_handle_s* receiver_ = nullptr;
  Wire wire_;
  const std::chrono::steady_clock::time_point give_up_ =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
};

TEST(RqseProductionCallTest, SentFramesArePulledWholeOnTheOtherHandle) {
  HandlePair pair(false);
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(pair.WaitUntilSendingAllowed());
  const std::vector<std::vector<uint8_t>> sent = AccessUnits();
  ASSERT_EQ(3u, sent.size());
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(pair.Send(sent[i], i, 0, 0)) << i;

  // Packets leave on the sender's pacer; the receiving stream's frame buffer
  // hands a frame out once it is complete and due. Both wait on conditions.
  pair.Pump(sent.size());
  const std::vector<rqse_video_frame*>& pulled = pair.pulled;
  ASSERT_EQ(sent.size(), pulled.size());
  for (size_t i = 0; i < pulled.size(); ++i) {
    SCOPED_TRACE(i);
    const rqse_video_frame* f = pulled[i];
    EXPECT_EQ(kVideoSsrc, f->ssrc);
    EXPECT_EQ(i == 0 ? 1u : 2u, f->frame_type);
    EXPECT_EQ(2u, f->codec_type);
    EXPECT_EQ(-1, f->ref_pic_delta);  // no picture-id extension
    // The sender's capture milliseconds, as its timestamps carry them.
    EXPECT_EQ(static_cast<int64_t>(i) * 50000,
              pulled[i]->capture_time_us - pulled[0]->capture_time_us);
    ASSERT_NE(nullptr, f->buffer);
    const std::vector<uint8_t> got(f->buffer->payload(),
                                   f->buffer->payload() + f->buffer->size());
    EXPECT_EQ(sent[i], got);
  }
}

// Each P frame names the frame before it. The second frame reaches the
// receiver after the third: the third must wait for it rather than be taken
// for a long-term-reference recovery frame and handed on first (which
// leaves the second one behind, older than what was already pulled).
TEST(RqseProductionCallTest, ReferenceDeltasKeepDeltaFramesInOrder) {
  HandlePair pair(true);
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(pair.WaitUntilSendingAllowed());
  const std::vector<std::vector<uint8_t>> sent = AccessUnits();
  ASSERT_EQ(3u, sent.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(
        pair.Send(sent[i], i, static_cast<int16_t>(100 + i), i == 0 ? 0 : 1))
        << i;
  }
  pair.Pump(sent.size(), /*late_frame=*/1);
  const std::vector<rqse_video_frame*>& pulled = pair.pulled;
  ASSERT_EQ(sent.size(), pulled.size());
  for (size_t i = 0; i < pulled.size(); ++i) {
    SCOPED_TRACE(i);
    const rqse_video_frame* f = pulled[i];
    EXPECT_EQ(100 + static_cast<int>(i), f->pic_id);
    EXPECT_EQ(i == 0 ? 0 : 1, f->ref_pic_delta);
    ASSERT_NE(nullptr, f->buffer);
    const std::vector<uint8_t> got(f->buffer->payload(),
                                   f->buffer->payload() + f->buffer->size());
    EXPECT_EQ(sent[i], got);
  }
}

}  // namespace webrtc_qos::test_call_factory_receive
