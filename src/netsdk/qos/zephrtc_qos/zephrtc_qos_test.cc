#include "netsdk/qos/zephrtc_qos/zephrtc_qos.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "netsdk/common/netsdk_msg.h"
#include "rqse/testing/scoped_rqse_state.h"

namespace zephnet::test_zephrtc_qos {

// Every engine call the object makes, in order: "pub <op> <ssrc>...",
// "sub <op> <ssrc>...", "create", "gray", "destroy".
struct EngineLog {
  std::vector<std::string> calls;
  std::vector<rqse_pub_stream> pub_records;
  int handles = 0;
};
EngineLog* g_engine = nullptr;

std::string Ssrcs(const char* kind,
                  int op,
                  const void* records,
                  int16_t n,
                  size_t stride) {
  std::string s = std::string(kind) + " " + std::to_string(op);
  for (int i = 0; i < n; ++i) {
    uint32_t ssrc;
    std::memcpy(&ssrc, static_cast<const uint8_t*>(records) + i * stride, 4);
    s += " " + std::to_string(ssrc);
  }
  return s;
}

RqseApi FakeApi() {
  RqseApi api;
  api.create = [] {
    g_engine->calls.push_back("create");
    ++g_engine->handles;
    return reinterpret_cast<rqse_handle_s*>(g_engine);
  };
  api.destroy = [](rqse_handle_s* h) {
    EXPECT_EQ(reinterpret_cast<EngineLog*>(h), g_engine);
    g_engine->calls.push_back("destroy");
    --g_engine->handles;
  };
  api.update_gray_config = [](rqse_handle_s*, const uint8_t*,
                              rqse_gray_config) {
    g_engine->calls.push_back("gray");
  };
  api.update_pub_streams = [](rqse_handle_s*, rqse_pub_stream* r, int16_t n,
                              int32_t op) {
    g_engine->calls.push_back(Ssrcs("pub", op, r, n, sizeof(*r)));
    for (int i = 0; i < n; ++i)
      g_engine->pub_records.push_back(r[i]);
  };
  api.update_sub_streams = [](rqse_handle_s*, const rqse_sub_stream* r,
                              int16_t n, int32_t op) {
    g_engine->calls.push_back(Ssrcs("sub", op, r, n, sizeof(*r)));
  };
  return api;
}

class CountingDecoder : public QosAudioDecoder {
 public:
  explicit CountingDecoder(int* live) : live_(live) { ++*live_; }
  ~CountingDecoder() override { --*live_; }

 private:
  int* live_;
};

class CountingFactory : public QosAudioDecoderFactory {
 public:
  QosAudioDecoder* Create(int32_t, uint32_t, uint32_t, int32_t) override {
    return new CountingDecoder(&live);
  }
  int live = 0;
};

// A stream of one audio track and the video tracks `video` (SSRCs).
StreamParam Stream(const std::string& url,
                   uint32_t audio,
                   std::vector<uint32_t> video) {
  StreamParam s;
  s.url = url;
  s.stream_id = 7;
  s.audio_track_count = 1;
  s.audio_tracks[0].track_label = "halden_audio";
  s.audio_tracks[0].codec = 1000;
  s.audio_tracks[0].descs.push_back(TrackDesc(audio));
  s.video_track_count = static_cast<int32_t>(video.size());
  for (size_t j = 0; j < video.size(); ++j) {
    s.video_tracks[j].track_label = "cam" + std::to_string(j);
    s.video_tracks[j].descs.push_back(TrackDesc(video[j]));
  }
  return s;
}

class ZephrtcQosTest : public ::testing::Test {
 protected:
  ZephrtcQosTest() {
    g_engine = &engine_;
    qos_ = std::make_unique<ZephrtcQos>(std::map<std::string, std::string>{}, 5,
                                        FakeApi());
    qos_->SetAudioDecoderFactory(&factory_);
    engine_.calls.clear();
  }
  ~ZephrtcQosTest() override {
    qos_.reset();
    EXPECT_EQ(engine_.handles, 0);
    EXPECT_EQ(factory_.live, 0);  // every decoder destroyed once
    g_engine = nullptr;
  }

  webrtc_qos::testing::ScopedRqseState state_;
  EngineLog engine_;
  CountingFactory factory_;
  std::unique_ptr<ZephrtcQos> qos_;
};

TEST_F(ZephrtcQosTest, CreatesOneHandleAndDestroysItFirst) {
  EngineLog log;
  g_engine = &log;
  {
    ZephrtcQos q({}, 9, FakeApi());
    EXPECT_EQ(q.owner_value(), 9);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"create", "gray"}));
  }
  EXPECT_EQ(log.calls.back(), "destroy");
  g_engine = &engine_;
}

TEST_F(ZephrtcQosTest, ReceiveUpdateKeepsListedAndDropsTheRest) {
  qos_->AddReceiveStream(SignalingSubResult(Stream("k://a?x=1", 1, {2, 3})),
                         "s");
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"sub 1 1 2 3"}));
  EXPECT_EQ(factory_.live, 1);
  // The same SSRCs again: nothing reaches the engine.
  engine_.calls.clear();
  qos_->UpdateReceiveStream(
      SignalingSubUpdateResult(Stream("k://a?y=2", 1, {2, 3})), "s");
  EXPECT_TRUE(engine_.calls.empty());
  EXPECT_EQ(factory_.live, 1);
  // Video 3 goes, 4 comes; the URL differs only after '?'.
  qos_->rtp_cache().Add(3, 0, nullptr);
  qos_->UpdateReceiveStream(
      SignalingSubUpdateResult(Stream("k://a", 1, {2, 4})), "s");
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"sub 2 3", "sub 1 4"}));
  EXPECT_EQ(qos_->rtp_cache().packets(3), 0u);
  EXPECT_EQ(qos_->TracksBySsrc().size(), 3u);
  EXPECT_EQ(qos_->TracksById().size(), 3u);
}

TEST_F(ZephrtcQosTest, AStoredSsrcKeepsItsTrackAndTheNewDecoderGoes) {
  qos_->AddReceiveStream(SignalingSubResult(Stream("k://a", 1, {})), "s");
  qos_->AddReceiveStream(SignalingSubResult(Stream("k://b", 1, {})), "s");
  EXPECT_EQ(factory_.live, 1);
  EXPECT_EQ(qos_->TracksBySsrc().at(1).url, "k://a");
}

TEST_F(ZephrtcQosTest, SendUpdateSuspendsResumesAndUpdates) {
  qos_->AddSendStream(SignalingPubResult(Stream("k://p", 1, {2})), "s");
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"pub 1 1 2"}));
  engine_.calls.clear();
  // Every SSRC listed again: one "upd" per track.
  qos_->UpdateSendStream(SignalingPubUpdateResult(Stream("k://p", 1, {2})),
                         "s");
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"pub 5 1", "pub 5 2"}));
  engine_.calls.clear();
  // Video 2 dropped: suspended, kept; listed again: resumed, not added.
  qos_->UpdateSendStream(SignalingPubUpdateResult(Stream("k://p", 1, {})), "s");
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"pub 3 2", "pub 5 1"}));
  EXPECT_FALSE(qos_->TracksBySsrc().at(2).pub_active);
  EXPECT_FALSE(qos_->TracksById().at({7, "cam0"}).pub_active);
  engine_.calls.clear();
  qos_->UpdateSendStream(SignalingPubUpdateResult(Stream("k://p", 1, {2})),
                         "s");
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"pub 5 1", "pub 4 2"}));
  EXPECT_TRUE(qos_->TracksBySsrc().at(2).pub_active);

  // Remove by URL: only the send tracks of that base URL.
  qos_->AddReceiveStream(SignalingSubResult(Stream("k://q", 8, {})), "s");
  engine_.calls.clear();
  qos_->RemoveSendStream("k://p?z", "s");
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"pub 2 1", "pub 2 2"}));
  EXPECT_EQ(qos_->TracksBySsrc().size(), 1u);
  engine_.calls.clear();
  qos_->Reset();
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"sub 2 8"}));
  EXPECT_TRUE(qos_->TracksById().empty());
}

TEST_F(ZephrtcQosTest, NoProfileChangesNothing) {
  StreamParam none = Stream("k://n", 1, {});
  none.audio_tracks[0].descs.clear();
  qos_->AddSendStream(SignalingPubResult(none), "s");
  qos_->UpdateSendStream(SignalingPubUpdateResult(none), "s");
  none.audio_track_count = 0;
  qos_->AddReceiveStream(SignalingSubResult(none), "s");
  EXPECT_TRUE(engine_.calls.empty());
  EXPECT_TRUE(qos_->TracksBySsrc().empty());
}

}  // namespace zephnet::test_zephrtc_qos
