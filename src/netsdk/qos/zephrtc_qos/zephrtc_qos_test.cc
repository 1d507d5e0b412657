/*
 * Drives the QoS object between a fake engine and a recording callback, so both of its sides can
 * be checked without a network. FakeApi writes the engine calls into the EngineLog behind g_engine
 * and keeps the callbacks the object registers there; a test then plays the engine by calling them
 * with the object as user data. What the object hands on is read back from RecordingCallback, and
 * decoder lifetimes from CountingFactory. The fixture ties these together and must set g_engine
 * before it builds the object. Tests that depend on ageing or intervals run on a simulated clock.
 */
#include "netsdk/qos/zephrtc_qos/zephrtc_qos.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "netsdk/common/media_event.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/signaling/qos_msg_param.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/simulated_clock.h"

namespace zephnet::test_zephrtc_qos {

// Every engine call the object makes, in order: "pub <op> <ssrc>...",
// "sub <op> <ssrc>...", "create", "gray", "destroy".
struct EngineLog {
  // The SSRC and sequence number are read from the packet bytes, the rest is the description the
  // object passed beside them.
  struct Rtp {
    uint32_t ssrc;
    uint16_t seq;
    rqse_rtp_desc desc;
  };
  std::vector<Rtp> rtp;
  std::vector<rqse_rtcp_desc> rtcp;
  std::vector<uint32_t> audio_ts;
  std::vector<rqse_video_frame> video;
  std::vector<std::string> calls;
  std::vector<rqse_pub_stream> pub_records;
  std::vector<rqse_config> configs;
  std::vector<std::string> notes;  // kind and what the record held
  // From here on, the callbacks the object registered, kept by the setters of FakeApi. A test
  // calls them to act as the engine.
  rqse_send_rtp_callback send_rtp = nullptr;
  rqse_qos_event_callback qos_event = nullptr;
  rqse_audio_decode_callback audio_decode = nullptr;
  rqse_net_change_callback net_change = nullptr;
  rqse_audio_strategy_callback audio_strategy = nullptr;
  rqse_notify_callback notify_send = nullptr;
  rqse_video_status_strategy_callback video_status = nullptr;
  rqse_video_event_strategy_callback video_event = nullptr;
  // Taken from the send RTP registration only; the tests pass it to the other callbacks too, as it
  // is the object itself.
  void* user_data = nullptr;
  int handles = 0;
  // What the pulls hand out: video records by SSRC, audio blocks left by
  // SSRC; the receive entries the status names.
  std::map<uint32_t, std::deque<rqse_video_frame*>> video_frames;
  // Blocks still to be handed out for an SSRC; each successful pull takes one off.
  std::map<uint32_t, int> audio_blocks;
  std::vector<rqse_sub_status> status_subs;
  int pulls = 0;
  // Frames that were queued but never pulled still belong to the log and are released here. A
  // pulled frame has left the queue and is its receiver's to release.
  ~EngineLog() {
    for (auto& [ssrc, frames] : video_frames)
      for (rqse_video_frame* f : frames)
        rqse_release_video_frame(f);
  }
};
// The lambdas of FakeApi capture nothing and find the current log through this pointer, so it must
// be set before any object using that table is created and stay set until the object is destroyed.
EngineLog* g_engine = nullptr;

// Formats one stream update, for example "sub 1 1 2 3" for operation 1 on SSRCs 1, 2 and 3. It
// serves both record types by stepping `stride` bytes and reading the first four of each record,
// so it relies on the SSRC being the first member.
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
    // The log's own address serves as the handle, which lets destroy check that it gets back the
    // handle that was given out.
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
  api.add_rtp = [](rqse_handle_s*, uint8_t* p, size_t n,
                   const rqse_rtp_desc* d) {
    // An RTP fixed header is 12 bytes; reading the SSRC at bytes 8 to 11 of anything shorter would
    // run past the data.
    if (n < 12) {  // no header to read
      g_engine->rtp.push_back({0, 0, *d});
      return;
    }
    // Both fields are in network byte order, so the highest byte comes first.
    g_engine->rtp.push_back(
        {static_cast<uint32_t>(p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11]),
         static_cast<uint16_t>(p[2] << 8 | p[3]), *d});
  };
  api.add_rtcp = [](rqse_handle_s*, const uint8_t*, size_t,
                    const rqse_rtcp_desc* d) { g_engine->rtcp.push_back(*d); };
  api.send_audio = [](rqse_handle_s*, uint32_t, rqse_audio_frame f) {
    g_engine->audio_ts.push_back(f.timestamp);
    return true;
  };
  api.send_video = [](rqse_handle_s*, uint32_t, const rqse_video_frame* f) {
    g_engine->video.push_back(*f);
    return true;
  };
  api.set_send_rtp_callback = [](rqse_handle_s*, rqse_send_rtp_callback cb,
                                 void* data) {
    g_engine->send_rtp = cb;
    g_engine->user_data = data;
  };
  api.set_send_rtcp_callback = [](rqse_handle_s*, rqse_send_rtcp_callback,
                                  void*) {};
  api.set_qos_event_callback = [](rqse_handle_s*, rqse_qos_event_callback cb,
                                  void*) { g_engine->qos_event = cb; };
  api.set_net_change_callback = [](rqse_handle_s*, rqse_net_change_callback cb,
                                   void*) { g_engine->net_change = cb; };
  api.on_notify = [](rqse_handle_s*, notify_event_type kind,
                     notify_event_info info) {
    std::string n = std::to_string(kind);
    // Only the fields a test looks at go into the note, after the number of the kind. The union
    // member read must match the kind.
    if (kind == NOTIFY_UPSTREAM_INFO) {
      n += " rtt=" + std::to_string(info.upstream.rtt_ms);
      for (int i = 0; i < info.upstream.stream_info_count; ++i)
        n += " " + std::to_string(info.upstream.stream_infos[i].ssrc);
    } else if (kind == NOTIFY_MODIFY_CODEC) {
      n += std::string(" ") + info.modify_codec.msid +
           " scc=" + std::to_string(info.modify_codec.scc) +
           " rcc=" + std::to_string(info.modify_codec.rcc);
    } else if (kind == NOTIFY_VIDEO_SUB) {
      for (uint32_t i = 0; i < info.video_sub.count; ++i)
        n += std::string(" ") + info.video_sub.labels[i];
    }
    g_engine->notes.push_back(n);
  };
  api.set_audio_decode_callback = [](rqse_handle_s*,
                                     rqse_audio_decode_callback cb,
                                     void*) { g_engine->audio_decode = cb; };
  api.set_config = [](rqse_handle_s*, rqse_config c) {
    g_engine->configs.push_back(c);
  };
  api.get_video_frame = [](rqse_handle_s*, uint32_t ssrc) {
    ++g_engine->pulls;
    // Indexing creates an empty queue for an SSRC nobody filled, so an unknown stream looks like
    // one without a ready frame.
    auto& q = g_engine->video_frames[ssrc];
    if (q.empty())
      return static_cast<rqse_video_frame*>(nullptr);
    rqse_video_frame* f = q.front();
    // Popping hands the record to the caller; the log's destructor no longer sees it.
    q.pop_front();
    f->ssrc = ssrc;
    return f;
  };
  api.get_audio_frame = [](rqse_handle_s*, uint32_t ssrc) {
    ++g_engine->pulls;
    // An SSRC without an entry starts at zero blocks and so yields an empty pull. Empty pulls are
    // counted in `pulls` as well.
    if (g_engine->audio_blocks[ssrc] <= 0)
      return static_cast<rqse_pulled_audio*>(nullptr);
    --g_engine->audio_blocks[ssrc];
    // Zeroed memory from calloc leaves each field not set below at zero.
    auto* f = static_cast<rqse_pulled_audio*>(
        std::calloc(1, sizeof(rqse_pulled_audio)));
    f->channels = 2;
    f->sample_rate = 48000;
    f->samples_per_channel = 480;
    f->ssrc = ssrc;
    f->byte = 3;
    // The value has a bit above the low 16 so that a test can tell whether only the low half, 1,
    // is passed on.
    f->vad_activity = 0x10001;
    // 480 samples of 2 channels at 2 bytes each make 1920 bytes. The release call moves the
    // buffer's reference into the record.
    f->buffer = MakeCountedBuffer(nullptr, 1920).release();
    return f;
  };
  api.set_audio_strategy_callback = [](rqse_handle_s*,
                                       rqse_audio_strategy_callback cb, void*) {
    g_engine->audio_strategy = cb;
  };
  api.set_video_status_strategy_callback =
      [](rqse_handle_s*, rqse_video_status_strategy_callback cb, void*) {
        g_engine->video_status = cb;
      };
  api.set_video_event_strategy_callback =
      [](rqse_handle_s*, rqse_video_event_strategy_callback cb, void*) {
        g_engine->video_event = cb;
      };
  api.set_notify_callback = [](rqse_handle_s*, rqse_notify_callback cb, void*) {
    g_engine->notify_send = cb;
  };
  api.status = [](rqse_handle_s*, rqse_status_info* info) {
    info->twcc_bwe = 800000;
    info->rtt = 40;
    // The send side is fixed: a video stream 1234 and an audio stream 9, reported whether or not
    // the test has such tracks.
    info->pub[0].ssrc = 1234;
    info->pub[0].all_bw = 500000;
    info->pub[0].fec_bw = 20000;
    info->pub[1].ssrc = 9;
    info->pub[1].is_audio = 1;
    info->pub[1].all_bw = 64000;
    const auto& subs = g_engine->status_subs;
    info->sub_count = static_cast<uint16_t>(subs.size());
    // The list is a heap copy, so the log keeps its own entries for the next report. The extra
    // element keeps the request above zero bytes when there are no receive entries.
    info->sub = static_cast<rqse_sub_status*>(
        std::malloc(sizeof(rqse_sub_status) * (subs.size() + 1)));
    std::copy(subs.begin(), subs.end(), info->sub);
  };
  return api;
}

// What the plugin would receive.
class RecordingCallback : public QosCallback {
 public:
  void OnSendRtcp(rtc::scoped_refptr<avbase::Buffer>) override {}
  void OnSendRtp(rtc::scoped_refptr<avbase::Buffer> b) override {
    rtp_sizes.push_back(b->size());
  }
  // The event arrives as an owning raw pointer, so its code is copied first and the event deleted
  // here.
  void OnQosEvent(AVFirstEvent* e) override {
    codes.push_back(e->evt);
    delete e;
  }
  void OnNetChange(uint32_t mode) override { modes.push_back(mode); }
  // Holds a counted reference, so a packet can be inspected after the call that delivered it has
  // returned.
  struct Pulled {
    rtc::scoped_refptr<Packet> packet;
    uint32_t ssrc;
    int32_t stream_id;
    std::string msid;
  };
  void OnSendAudioPacket(rtc::scoped_refptr<AudioPacket> p,
                         uint32_t ssrc,
                         int32_t stream_id,
                         const std::string& msid) override {
    pulled.push_back(
        {rtc::scoped_refptr<Packet>(p.get()), ssrc, stream_id, msid});
  }
  void OnSendVideoPacket(rtc::scoped_refptr<VideoPacket> p,
                         uint32_t ssrc,
                         int32_t stream_id,
                         const std::string& msid) override {
    pulled.push_back(
        {rtc::scoped_refptr<Packet>(p.get()), ssrc, stream_id, msid});
  }
  void OnNetStats(std::unique_ptr<NetStats> s) override {
    stats.push_back(std::move(s));
  }
  void OnAudioEncodingStrategy(
      std::unique_ptr<AudioEncodingStrategy> e) override {
    strategies.push_back(std::move(e));
  }
  void OnVideoEncodingStatusStrategy(
      std::unique_ptr<VideoEncodingStatusStrategy> e) override {
    strategies.push_back(std::move(e));
  }
  void OnVideoEncodingEventStrategy(
      std::unique_ptr<VideoEncodingEventStrategy> e) override {
    strategies.push_back(std::move(e));
  }
  // One list for all three strategy kinds keeps their order of arrival; a test gets the concrete
  // type back with dynamic_cast.
  std::vector<std::unique_ptr<NetEventBase>> strategies;
  void OnNotifySend(rtc::scoped_refptr<QosMsgParamBase> r) override {
    sent_notes.push_back(r);
  }
  std::vector<rtc::scoped_refptr<QosMsgParamBase>> sent_notes;
  std::vector<Pulled> pulled;
  std::vector<std::unique_ptr<NetStats>> stats;
  std::vector<int32_t> rtp_sizes;
  std::vector<int32_t> codes;
  std::vector<uint32_t> modes;
};

rtc::scoped_refptr<RtpPacket> Rtp(uint32_t ssrc,
                                  uint16_t seq,
                                  uint8_t for_bwe = 0) {
  // 20 bytes are the 12-byte header and 8 bytes of payload. 0x80 is RTP version 2 without padding,
  // extension or CSRCs, and 96 is the payload type.
  uint8_t b[20] = {0x80, 96, static_cast<uint8_t>(seq >> 8),
                   static_cast<uint8_t>(seq)};
  for (int i = 0; i < 4; ++i)
    b[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  rtc::scoped_refptr<RtpPacket> p = RtpPacket::Create(b, sizeof(b));
  p->for_bwe = for_bwe;
  return p;
}

// Counts itself in and out of the factory's `live`, so a leaked decoder leaves the count above
// zero and a second destruction would take it below.
class CountingDecoder : public QosAudioDecoder {
 public:
  explicit CountingDecoder(int* live) : live_(live) { ++*live_; }
  ~CountingDecoder() override { --*live_; }
  // Fills the output with ones; fails on an input marked 99; an input
  // marked 98 is decoded into 640 bytes of twos in a buffer of its own.
  int Decode(AudioPacket* in, AudioPacket* out, int32_t) override {
    if (in->buffer && in->buffer->payload()[0] == 99)
      return 5;
    if (in->buffer && in->buffer->payload()[0] == 98) {
      const std::vector<uint8_t> twos(640, 2);
      // Replaces the buffer the caller supplied, which the Decode contract allows; the caller must
      // then take the size from the new buffer.
      out->buffer = MakeCountedBuffer(twos.data(), 640);
      return 0;
    }
    // Fills the whole capacity, so the amount decoded follows from the buffer that was lent.
    std::memset(out->buffer->payload(), 1, out->buffer->capacity());
    return 0;
  }

 private:
  int* live_;
};

class CountingFactory : public QosAudioDecoderFactory {
 public:
  // The caller owns the decoder returned. The factory keeps only the last argument, to show that
  // it arrives unchanged, and must outlive its decoders because they write to `live`.
  QosAudioDecoder* Create(int32_t, uint32_t, uint32_t, int32_t e) override {
    extras.push_back(e);
    return new CountingDecoder(&live);
  }
  int live = 0;
  std::vector<int32_t> extras;
};

// A stream of one audio track and the video tracks `video` (SSRCs).
StreamParam Stream(const std::string& url,
                   uint32_t audio,
                   std::vector<uint32_t> video) {
  // The fixed stream id 7 and the labels "halden_audio", "cam0", "cam1" and so on form the keys of
  // the table by id, such as {7, "cam0"}.
  StreamParam s;
  s.url = url;
  s.stream_id = 7;
  s.audio_track_count = 1;
  s.audio_tracks[0].track_label = "halden_audio";
  s.audio_tracks[0].codec = 1000;
  s.audio_tracks[0].descs.push_back(TrackDesc(audio));
  s.video_track_count = static_cast<int32_t>(video.size());
  // The label follows the position and not the SSRC: a different SSRC in the same place gets the
  // same label.
  for (size_t j = 0; j < video.size(); ++j) {
    s.video_tracks[j].track_label = "cam" + std::to_string(j);
    s.video_tracks[j].descs.push_back(TrackDesc(video[j]));
  }
  return s;
}

// Members are destroyed in reverse order, and the object is declared last because it uses the
// engine log, the factory and the callback until its end.
class ZephrtcQosTest : public ::testing::Test {
 protected:
  ZephrtcQosTest() {
    // The constructor of the object already calls the engine table, so the log has to be in place
    // first.
    g_engine = &engine_;
    qos_ = std::make_unique<ZephrtcQos>(std::map<std::string, std::string>{}, 5,
                                        FakeApi());
    qos_->SetAudioDecoderFactory(&factory_);
    qos_->set_callback(&callback_);
    // Drops "create" and "gray", so that a test sees only the calls it caused.
    engine_.calls.clear();
  }
  ~ZephrtcQosTest() override {
    // The object has to go before the two checks, since its destruction is what returns the handle
    // and the decoders.
    qos_.reset();
    EXPECT_EQ(engine_.handles, 0);
    EXPECT_EQ(factory_.live, 0);  // every decoder destroyed once
    g_engine = nullptr;
  }

  webrtc_qos::testing::ScopedRqseState state_;
  EngineLog engine_;
  CountingFactory factory_;
  RecordingCallback callback_;
  std::unique_ptr<ZephrtcQos> qos_;
};

TEST_F(ZephrtcQosTest, CreatesOneHandleAndDestroysItFirst) {
  EngineLog log;
  // Diverts the table to a local log for the inner object. The fixture's own object was made on
  // engine_, so the pointer must be back there before the fixture ends, or its destroy would
  // compare with the wrong log.
  g_engine = &log;
  {
    ZephrtcQos q({}, 9, FakeApi());
    EXPECT_EQ(q.owner_value(), 9);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"create", "gray"}));
  }
  EXPECT_EQ(log.calls.back(), "destroy");
  g_engine = &engine_;
}

// On the real engine the object makes its handle on the production call
// (the engine alone has none), unless a factory was installed before.
TEST(ZephrtcQosEngineTest, RealEngineHandleGetsTheProductionCall) {
  webrtc_qos::testing::ScopedRqseState state;
  // Without an installed factory the object has to bring its own call. It is cleared again at the
  // end so that nothing stays installed for other tests.
  rqse_set_call_factory(nullptr);
  {
    ZephrtcQos q({}, 1);
    EXPECT_NE(nullptr, q.handle());
  }
  // A second object reuses the installed factory.
  {
    ZephrtcQos q({}, 2);
    EXPECT_NE(nullptr, q.handle());
  }
  rqse_set_call_factory(nullptr);
}

TEST_F(ZephrtcQosTest, ReceiveUpdateKeepsListedAndDropsTheRest) {
  // For subscriptions, operation 1 adds and 2 removes. One add call carries the whole stream,
  // audio first.
  qos_->AddReceiveStream(SignalingSubResult(Stream("k://a?x=1", 1, {2, 3})),
                         "s");
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"sub 1 1 2 3"}));
  // Only the audio track gets a decoder; the two video tracks make none.
  EXPECT_EQ(factory_.live, 1);
  // The same SSRCs again: nothing reaches the engine.
  engine_.calls.clear();
  qos_->UpdateReceiveStream(
      SignalingSubUpdateResult(Stream("k://a?y=2", 1, {2, 3})), "s");
  // The query is ignored when tracks are matched to a stream, so "?y=2" finds the tracks added
  // under "?x=1", and an unchanged list needs neither an engine call nor a new decoder.
  EXPECT_TRUE(engine_.calls.empty());
  EXPECT_EQ(factory_.live, 1);
  // Video 3 goes, 4 comes; the URL differs only after '?'.
  qos_->rtp_cache().Add(3, 0, nullptr);
  qos_->UpdateReceiveStream(
      SignalingSubUpdateResult(Stream("k://a", 1, {2, 4})), "s");
  // The track that left is removed before the new one is added, and SSRC 2, present in both lists,
  // is not mentioned at all.
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"sub 2 3", "sub 1 4"}));
  // Packets waiting for a removed SSRC go with it; otherwise they could be replayed if that SSRC
  // were announced again.
  EXPECT_EQ(qos_->rtp_cache().packets(3), 0u);
  // Tracks 1, 2 and 4 remain. Each is held in both tables, so the two sizes must agree.
  EXPECT_EQ(qos_->TracksBySsrc().size(), 3u);
  EXPECT_EQ(qos_->TracksById().size(), 3u);
}

TEST_F(ZephrtcQosTest, AStoredSsrcKeepsItsTrackAndTheNewDecoderGoes) {
  qos_->AddReceiveStream(SignalingSubResult(Stream("k://a", 1, {})), "s");
  qos_->AddReceiveStream(SignalingSubResult(Stream("k://b", 1, {})), "s");
  // The second stream brings SSRC 1 again under another URL. The first entry stays, and the
  // decoder made for the second must be destroyed, which leaves one alive.
  EXPECT_EQ(factory_.live, 1);
  EXPECT_EQ(qos_->TracksBySsrc().at(1).url, "k://a");
}

// The publish operations in these lists are 1 add, 2 remove, 3 suspend, 4 resume and 5 update.
// Unlike a receive track, a send track missing from an update is kept.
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
  // The suspend of the missing track goes out before the updates of those still listed.
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"pub 3 2", "pub 5 1"}));
  // The two tables hold separate copies of a track, so the flag has to change in both.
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
  // The query "?z" is ignored for the match, and the tracks are removed one call at a time. The
  // receive track 8 has another URL and stays.
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"pub 2 1", "pub 2 2"}));
  EXPECT_EQ(qos_->TracksBySsrc().size(), 1u);
  engine_.calls.clear();
  // Reset removes whatever is left, here the one receive track, from the engine and from both
  // tables.
  qos_->Reset();
  EXPECT_EQ(engine_.calls, (std::vector<std::string>{"sub 2 8"}));
  EXPECT_TRUE(qos_->TracksById().empty());
}

TEST_F(ZephrtcQosTest, NoProfileChangesNothing) {
  // There are two ways to have nothing to add: a counted track without SSRC, which gives a zero
  // record but no track, and then a count of zero, which gives no record at all.
  StreamParam none = Stream("k://n", 1, {});
  none.audio_tracks[0].descs.clear();
  qos_->AddSendStream(SignalingPubResult(none), "s");
  qos_->UpdateSendStream(SignalingPubUpdateResult(none), "s");
  none.audio_track_count = 0;
  qos_->AddReceiveStream(SignalingSubResult(none), "s");
  EXPECT_TRUE(engine_.calls.empty());
  EXPECT_TRUE(qos_->TracksBySsrc().empty());
}

TEST_F(ZephrtcQosTest, UnparsedDatagramsAreNeverCached) {
  const uint8_t too_short[3] = {0x80, 96, 0};
  // Fifteen CSRCs past the data: the header names SSRC 9 but fails.
  uint8_t bad_csrcs[14] = {0x8f, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0};
  qos_->AddRtp(RtpPacket::Create(too_short, sizeof(too_short)));
  qos_->AddRtp(RtpPacket::Create(bad_csrcs, sizeof(bad_csrcs)));
  // Fifteen CSRCs would need 12 + 15 * 4 = 72 bytes, but the datagram has 14. Even though its SSRC
  // field can be read, a packet that fails to parse must not start a list in the cache.
  EXPECT_TRUE(qos_->rtp_cache().empty());
  EXPECT_EQ(engine_.rtp.size(), 2u);  // still offered to the estimate
  qos_->AddRtp(Rtp(9, 1));
  EXPECT_EQ(qos_->rtp_cache().packets(9), 1u);
}

TEST_F(ZephrtcQosTest, UnannouncedRtpIsCachedThenReplayedYoung) {
  rtc::ScopedSimulatedClock clock(50000);
  // 2500 packets of an unannounced SSRC: each reaches the engine at once
  // for the estimate; the newest 2001 wait.
  for (uint16_t seq = 0; seq < 2500; ++seq) {
    qos_->AddRtp(Rtp(5, seq));
    if (seq == 499)
      clock.AdvanceMs(600);  // the first 500 grow old
  }
  qos_->AddRtp(Rtp(5, 9999, /*for_bwe=*/1));  // never cached
  // The limit drops the oldest, which leaves sequence numbers 499 to 2499.
  EXPECT_EQ(qos_->rtp_cache().packets(5), 2001u);
  // The 2500 packets plus the one marked for the estimate: the cache limit does not hold back what
  // goes to the engine at once.
  ASSERT_EQ(engine_.rtp.size(), 2501u);
  EXPECT_EQ(engine_.rtp[0].desc.media_type, 0);
  // The packets were created with this flag at 0; an unannounced SSRC sets it, because such a
  // packet can serve only the estimate for now.
  EXPECT_EQ(engine_.rtp[0].desc.for_bwe, 1);
  EXPECT_EQ(engine_.rtp[0].desc.from_cache, 0);
  engine_.rtp.clear();

  // Announced 1.5 s after the first packets: those under 1000 ms old are
  // replayed once, flagged, and counted; the list is gone.
  clock.AdvanceMs(900);
  StreamParam s = Stream("k://r", 1, {5});
  qos_->AddReceiveStream(SignalingSubResult(s), "s");
  // At this point sequence number 499 is 1500 ms old and is left out, while 500 to 2499 are 900 ms
  // old and pass the 1000 ms limit.
  ASSERT_EQ(engine_.rtp.size(), 2000u);  // seq 500..2499
  EXPECT_EQ(engine_.rtp.front().seq, 500);
  EXPECT_EQ(engine_.rtp.front().desc.media_type, 2);
  EXPECT_EQ(engine_.rtp.front().desc.from_cache, 1);
  // A replayed packet was already used for the estimate on arrival, so it must not count there a
  // second time.
  EXPECT_EQ(engine_.rtp.front().desc.for_bwe, 0);
  EXPECT_EQ(qos_->rtp_cache().packets(5), 0u);
  EXPECT_EQ(qos_->TracksBySsrc().at(5).counters[0].value.load(), 2000u);
  // 2000 packets of 20 bytes. Only the replay is counted for the track, as no track existed when
  // the packets arrived.
  EXPECT_EQ(qos_->TracksBySsrc().at(5).counters[1].value.load(), 40000u);

  // Announced now: its own flags, no cache.
  engine_.rtp.clear();
  qos_->AddRtp(Rtp(5, 3000, 1));
  // With the track known, the media type is video and the estimate flag is the packet's own, here
  // 1.
  EXPECT_EQ(engine_.rtp[0].desc.media_type, 2);
  EXPECT_EQ(engine_.rtp[0].desc.for_bwe, 1);
  EXPECT_TRUE(qos_->rtp_cache().empty());

  // Ageing drops what waited too long.
  qos_->AddRtp(Rtp(6, 1));
  // One millisecond past the limit, so the waiting packet is too old.
  clock.AdvanceMs(1001);
  qos_->RemoveAgeingRtpPackets();
  EXPECT_TRUE(qos_->rtp_cache().empty());

  // RTCP: the sender SSRC picks the media type; short buffers still go.
  const uint8_t rtcp[8] = {0x80, 200, 0, 1, 0, 0, 0, 1};
  qos_->AddRtcp(MakeCountedBuffer(rtcp, 8));
  qos_->AddRtcp(MakeCountedBuffer(rtcp, 4));
  ASSERT_EQ(engine_.rtcp.size(), 2u);
  EXPECT_EQ(engine_.rtcp[0].media_type, 1);
  // The sender SSRC lies in bytes 4 to 7. Four bytes do not contain it, so the media type stays 0
  // and no track counter moves.
  EXPECT_EQ(engine_.rtcp[1].media_type, 0);
  EXPECT_EQ(qos_->TracksBySsrc().at(1).counters[2].value.load(), 1u);
}

// The track's offset is added to each timestamp sent. When an update suspends the track, the
// offset becomes the last timestamp that went out, so a source that starts again at 0 continues
// from there.
TEST_F(ZephrtcQosTest, AudioTimestampsContinueAfterAResume) {
  qos_->AddSendStream(SignalingPubResult(Stream("k://p", 1, {2})), "s");
  auto audio = [](uint32_t ts) {
    rtc::scoped_refptr<AudioPacket> p = AudioPacket::Create();
    p->rtp_timestamp = ts;
    p->codec = kCodecOpus;
    return p;
  };
  qos_->AddAudioPacket(audio(960), 1);
  qos_->AddAudioPacket(audio(480), 1);  // back in time: warned, still sent
  EXPECT_EQ(engine_.audio_ts, (std::vector<uint32_t>{960, 480}));
  // Dropped by an update, listed again: the saved offset carries on.
  StreamParam only_video = Stream("k://p", 99, {2});
  // Without a description the audio track makes no profile, so the update lists video 2 only and
  // audio track 1 is suspended.
  only_video.audio_tracks[0].descs.clear();
  qos_->UpdateSendStream(SignalingPubUpdateResult(only_video), "s");
  // The last timestamp sent was 480, not the highest one, 960.
  EXPECT_EQ(qos_->TracksBySsrc().at(1).ts_offset, 480u);
  qos_->UpdateSendStream(SignalingPubUpdateResult(Stream("k://p", 1, {2})),
                         "s");
  // Addressed by stream id and label here and by SSRC on the next line. Both ways must find the
  // same offset: 0 + 480 = 480 and 100 + 480 = 580.
  qos_->AddAudioPacket(audio(0), 7, "halden_audio");
  qos_->AddAudioPacket(audio(100), 1);
  EXPECT_EQ(engine_.audio_ts, (std::vector<uint32_t>{960, 480, 480, 580}));

  rtc::scoped_refptr<VideoPacket> v = VideoPacket::Create(100);
  v->codec = kCodecH264;
  v->frame_type = 5;
  v->picture_id = 42;
  v->ref_picture_delta = 2;
  v->time_ms = 1234;
  qos_->AddVideoPacket(v, 2);
  qos_->AddVideoPacket(v, 3);  // unknown: nothing
  qos_->AddVideoPacket(v, 7, "cam0");
  // Two of the three packets arrive: the one by SSRC and the one by stream id and label.
  ASSERT_EQ(engine_.video.size(), 2u);
  EXPECT_EQ(engine_.video[0].codec_type, 2u);
  // The packet's frame type 5 is the engine's 1.
  EXPECT_EQ(engine_.video[0].frame_type, 1u);
  EXPECT_EQ(engine_.video[0].pic_id, 42);
  EXPECT_EQ(engine_.video[0].ref_pic_delta, 2);
  // Milliseconds become microseconds: 1234 * 1000.
  EXPECT_EQ(engine_.video[0].capture_time_us, 1234000);
  EXPECT_EQ(engine_.video[0].buffer->size(), 100);
  // Two frames were sent, but the one addressed by label is counted on the copy in the other
  // table, so this copy shows one.
  EXPECT_EQ(qos_->TracksBySsrc().at(2).counters[6].value.load(), 1u);
}

TEST_F(ZephrtcQosTest, StatisticsLineCountsSinceTheLastReport) {
  StreamParam pub = Stream("k://p", 9, {1234});
  // Leaves the video track as the only send track, so that the line has exactly one entry per
  // direction.
  pub.audio_tracks[0].descs.clear();
  pub.video_tracks[0].track_label = "halden_video_camera_large";
  qos_->AddSendStream(SignalingPubResult(pub), "s");
  StreamParam sub = Stream("k://s", 5678, {});
  sub.audio_tracks[0].track_label = "duv audio";
  qos_->AddReceiveStream(SignalingSubResult(sub), "s");
  ASSERT_EQ(engine_.user_data, qos_.get());

  // 95 packets of 9800 bytes in all, sent by the engine; the first without
  // a header summary (parsed from the bytes).
  std::vector<uint8_t> bytes(400, 0);
  bytes[0] = 0x80;
  bytes[8] = 0;
  bytes[9] = 0;
  bytes[10] = 0x04;
  bytes[11] = 0xd2;  // 1234
  // Without a summary the SSRC has to come from bytes 8 to 11, which is why the buffer carries
  // 1234.
  engine_.send_rtp(engine_.user_data, bytes.data(), 400, nullptr, -1);
  rqse_packet_info info;
  info.ssrc = 1234;
  // 400 + 94 * 100 = 9800 bytes in 1 + 94 = 95 packets.
  for (int i = 0; i < 94; ++i)
    engine_.send_rtp(engine_.user_data, bytes.data(), 100, &info, -1);
  rtc::scoped_refptr<VideoPacket> v = VideoPacket::Create(10);
  for (int i = 0; i < 30; ++i)
    qos_->AddVideoPacket(v, 1234);
  qos_->AddVideoPacket(v, 7, "halden_video_camera_large");  // other copy
  // The sender SSRC ends at byte 7, so 0x04d2 in bytes 6 and 7 reads as 1234. Five buffers of 84
  // bytes give rp1=5 and rb1=420.
  std::vector<uint8_t> rtcp(84, 0);
  rtcp[6] = 0x04;
  rtcp[7] = 0xd2;
  for (int i = 0; i < 5; ++i)
    qos_->AddRtcp(MakeCountedBuffer(rtcp.data(), 84));
  // 50 packets of 128 bytes make rb=6400.
  for (uint16_t i = 0; i < 50; ++i) {
    std::vector<uint8_t> p(128, 0);
    p[0] = 0x80;
    p[10] = 0x16;
    p[11] = 0x2e;  // 5678
    qos_->AddRtp(RtpPacket::Create(p.data(), 128));
  }
  // Five buffers of 72 bytes from sender 5678 make rb1=360.
  std::vector<uint8_t> rtcp2(72, 0);
  rtcp2[6] = 0x16;
  rtcp2[7] = 0x2e;
  for (int i = 0; i < 5; ++i)
    qos_->AddRtcp(MakeCountedBuffer(rtcp2.data(), 72));
  EXPECT_EQ(callback_.rtp_sizes.size(), 95u);
  // The line reads the copy in the SSRC table: infrm is 30, without the frame that was added by
  // label.
  EXPECT_EQ(qos_->GetTrackRunningStats(),
            "netsdk_stats:{pub=halden_video_camera_large ssrc=1234 sp=95 "
            "sb=9800 infrm=30 rp1=5 rb1=420},{sub=duv audio ssrc=5678 rp=50 "
            "rb=6400 okFrm=0 nullFrm=0 rp1=5 rb1=360},");
  // The first report stored each value as the new starting point, so a second one with no traffic
  // between shows zeros for the same tracks.
  EXPECT_EQ(qos_->GetTrackRunningStats(),
            "netsdk_stats:{pub=halden_video_camera_large ssrc=1234 sp=0 sb=0 "
            "infrm=0 rp1=0 rb1=0},{sub=duv audio ssrc=5678 rp=0 rb=0 okFrm=0 "
            "nullFrm=0 rp1=0 rb1=0},");
}

rqse_video_frame* PulledRecord(uint32_t codec_type,
                               uint32_t frame_type,
                               int32_t size) {
  // Allocated with calloc, so fields not set here are zero. Whoever pulls the record releases it;
  // records never pulled are released by the log.
  auto* f =
      static_cast<rqse_video_frame*>(std::calloc(1, sizeof(rqse_video_frame)));
  // The record takes over the only reference to the buffer.
  f->buffer = MakeCountedBuffer(nullptr, size).release();
  f->codec_type = codec_type;
  f->frame_type = frame_type;
  // 999 microseconds above a full millisecond: the conversion must cut to 2500 ms and not round to
  // 2501.
  f->capture_time_us = 2500999;
  f->width = 640;
  f->height = 360;
  // Above 32767, so a conversion through a signed 16-bit value would show up as a negative number.
  // The render time below needs more than 32 bits for the same reason.
  f->value16 = 65000;
  f->render_time_ms = 1ll << 40;
  f->qp = 30;
  f->content_type = 1;
  f->complete = 1;
  f->scc = 1;
  return f;
}

// Process hands every ready video frame and one audio block per receive
// track to the callback, counts pulls and empty pulls, and reports the
// engine's status with the counters as a statistics event.
TEST_F(ZephrtcQosTest, ProcessPushesPulledFramesAndReportsStatistics) {
  rtc::ScopedSimulatedClock clock(50000);
  // With both modes off, Process does the pulling and pushes the results to the callback.
  qos_->SetMediaReadMode(false, false);
  qos_->AddSendStream(SignalingPubResult(Stream("k://p", 9, {1234})), "s");
  qos_->AddReceiveStream(SignalingSubResult(Stream("k://s", 1, {2, 3})), "s");
  // Track 2 has two frames ready and track 3 none, so one call to Process covers both a run of
  // frames and an empty pull.
  engine_.video_frames[2] = {PulledRecord(7, 1, 900), PulledRecord(3, 2, 40)};
  engine_.audio_blocks[1] = 1;
  // resize leaves the entries zeroed, so only the fields that matter are set. Entry 2 keeps SSRC
  // 0, which is no track either.
  engine_.status_subs.resize(3);
  engine_.status_subs[0].ssrc = 1;
  engine_.status_subs[0].is_audio = 1;
  engine_.status_subs[0].rtp_ct = 500;
  engine_.status_subs[0].rtp_ls = 25;
  engine_.status_subs[1].ssrc = 77;  // not a track: left out
  engine_.status_subs[2].ssrc = 0;

  qos_->Process();
  ASSERT_EQ(callback_.pulled.size(), 3u);
  // Receive tracks in SSRC order: the audio block, then both frames of 2.
  const auto& a = callback_.pulled[0];
  EXPECT_EQ(a.ssrc, 1u);
  EXPECT_EQ(a.stream_id, 7);
  EXPECT_EQ(a.msid, "halden_audio");
  auto* audio = static_cast<AudioPacket*>(a.packet.get());
  EXPECT_EQ(audio->codec, 1007);
  EXPECT_EQ(audio->sample_rate, 48000);
  EXPECT_EQ(audio->channels, 2);
  EXPECT_EQ(audio->buffer->size(), 1920);
  struct Want {
    int32_t codec, frame_type, size;
  };
  // Engine codecs 7 and 3 become 3 and 4, and engine frame types 1 and 2 become 5 and 0.
  const Want want[] = {{3, 5, 900}, {4, 0, 40}};  // codec 7 is taken as H264
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& p = callback_.pulled[1 + i];
    EXPECT_EQ(p.ssrc, 2u);
    EXPECT_EQ(p.msid, "cam0");
    auto* v = static_cast<VideoPacket*>(p.packet.get());
    EXPECT_EQ(v->codec, want[i].codec);
    EXPECT_EQ(v->frame_type, want[i].frame_type);
    EXPECT_EQ(v->buffer->size(), want[i].size);
    EXPECT_EQ(v->time_ms, 2500);
    EXPECT_EQ(v->pts, 2500);
    EXPECT_EQ(v->width, 640);
    EXPECT_EQ(v->recv_picture_id, 65000);
    EXPECT_EQ(v->render_time_ms, 1ll << 40);
    EXPECT_EQ(v->qp, 30);
    EXPECT_EQ(v->complete, 1);
    EXPECT_EQ(v->non_standard_scc, 1);
  }
  ASSERT_EQ(callback_.stats.size(), 1u);
  const NetStats& st = *callback_.stats[0];
  EXPECT_EQ(st.evt, kNetEventStats);
  EXPECT_EQ(st.send_bitrate_bps, 800000u);
  EXPECT_EQ(st.rtt_ms, 40);
  // The engine's send entries are split by kind: 1234 goes to the video list and 9, marked as
  // audio, to the audio list.
  ASSERT_EQ(st.video_send_streams.size(), 1u);
  EXPECT_EQ(st.video_send_streams[0].fbs, 20000u);
  ASSERT_EQ(st.audio_send_streams.size(), 1u);
  EXPECT_EQ(st.audio_send_streams[0].tbs, 64000u);
  // Of the three receive entries only SSRC 1 belongs to a track, and its stream id 7 comes from
  // that track, not from the engine.
  ASSERT_EQ(st.receive_streams.size(), 1u);
  EXPECT_EQ(st.receive_streams[0].stream_id, 7);
  EXPECT_TRUE(st.receive_streams[0].is_audio);
  EXPECT_EQ(st.receive_streams[0].packets, 500u);
  EXPECT_EQ(st.receive_streams[0].lost, 25u);
  // Track entries in SSRC order: ok and empty pulls of each receive track.
  ASSERT_EQ(st.tracks.size(), 5u);
  EXPECT_EQ(st.tracks[0].ssrc, 1u);
  EXPECT_EQ(st.tracks[0].ok_frames, 1);
  EXPECT_EQ(st.tracks[1].ssrc, 2u);
  EXPECT_EQ(st.tracks[1].ok_frames, 2);
  // Track 2 ran dry after its two frames, yet that is not an empty pull. Only a track that gives
  // nothing at all, like 3, counts one.
  EXPECT_EQ(st.tracks[1].null_frames, 0);
  EXPECT_EQ(st.tracks[2].ssrc, 3u);
  EXPECT_EQ(st.tracks[2].null_frames, 1);
  EXPECT_EQ(st.tracks[3].ssrc, 9u);
  EXPECT_EQ(st.tracks[3].is_pub, 1);

  // Within the interval: pulls, no report; an empty audio pull counts.
  clock.AdvanceMs(10);
  // 10 ms later the next audio block is due, but the engine has none left.
  qos_->Process();
  EXPECT_EQ(callback_.stats.size(), 1u);
  // okFrm is 0 although one block was pulled before: the statistics event had already moved the
  // starting point, which it shares with this line. The position found proves that track 1 is the
  // first entry.
  EXPECT_EQ(qos_->GetTrackRunningStats().find(
                "{sub=halden_audio ssrc=1 rp=0 rb=0 okFrm=0 nullFrm=1"),
            std::string("netsdk_stats:").size());

  // Both read modes: Process pulls nothing; the application pulls itself.
  qos_->SetMediaReadMode(true, true);
  // The count includes empty pulls, so an equal value proves that Process did not even ask the
  // engine.
  const int pulls = engine_.pulls;
  qos_->Process();
  EXPECT_EQ(engine_.pulls, pulls);
  engine_.video_frames[3] = {PulledRecord(2, 1, 10)};
  engine_.audio_blocks[1] = 1;
  rtc::scoped_refptr<VideoPacket> v = qos_->GetVideoFrame(3);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->codec, 3);
  // The queue held one frame; a pull without a frame returns null and is counted as nullFrm below.
  EXPECT_EQ(qos_->GetVideoFrame(3), nullptr);
  rtc::scoped_refptr<AudioPacket> pcm = qos_->GetAudioFrame(1);
  ASSERT_NE(pcm, nullptr);
  // A block pulled by the application carries codec 1001, while the same kind of block pushed by
  // Process carries 1007.
  EXPECT_EQ(pcm->codec, 1001);
  EXPECT_EQ(pcm->send_flag, 3);
  EXPECT_EQ(pcm->reserved, 1);  // the VAD value's low 16 bits
  const std::string line = qos_->GetTrackRunningStats();
  EXPECT_NE(line.find("{sub=halden_audio ssrc=1 rp=0 rb=0 okFrm=1 nullFrm=0 "
                      "rp1=0 rb1=0}"),
            std::string::npos)
      << line;
  // One successful and one empty GetVideoFrame call since the previous line.
  EXPECT_NE(line.find("{sub=cam1 ssrc=3 rp=0 rb=0 okFrm=1 nullFrm=1 rp1=0 "
                      "rb1=0}"),
            std::string::npos)
      << line;
}

// The plugin's timer ticks every 15 ms; Process still hands on 100 audio
// blocks of 10 ms per second, one more for each 10 ms passed, and drops a
// backlog of more than 8 blocks instead of bursting it out.
TEST_F(ZephrtcQosTest, ProcessPullsTheAudioBlocksThatAreDue) {
  rtc::ScopedSimulatedClock clock(50000);
  qos_->SetMediaReadMode(false, true);
  qos_->AddReceiveStream(SignalingSubResult(Stream("k://s", 1, {})), "s");
  engine_.audio_blocks[1] = 1000;
  // Eleven ticks, at 0, 15, ... and 150 ms. The tick at 15 ms pulls the block due at 10, and the
  // one at 30 ms pulls those due at 20 and 30.
  for (int t = 0; t <= 150; t += 15) {
    qos_->Process();
    clock.AdvanceMs(15);
  }
  // Blocks due at 0, 10, ..., 150 ms.
  EXPECT_EQ(callback_.pulled.size(), 16u);
  clock.AdvanceMs(500);  // a stalled timer
  qos_->Process();
  // The time is now 665 ms, with the blocks from 160 to 660 ms overdue. That is more than 8, so
  // one block is pulled and the schedule starts again from now.
  EXPECT_EQ(callback_.pulled.size(), 17u);
  clock.AdvanceMs(30);
  qos_->Process();
  // Counted from the restart at 665 ms, blocks are due at 675, 685 and 695 ms, which makes 17 + 3.
  EXPECT_EQ(callback_.pulled.size(), 20u);
}

// Strategies of a send track become events 4, 5 and 6 with the track's
// stream id, msid and url; an unknown SSRC or a missing record makes none.
TEST_F(ZephrtcQosTest, StrategyResultsBecomeTrackEvents) {
  qos_->AddSendStream(SignalingPubResult(Stream("k://p?t=1", 1, {2})), "s");
  ASSERT_NE(engine_.audio_strategy, nullptr);
  ASSERT_NE(engine_.video_status, nullptr);
  ASSERT_NE(engine_.video_event, nullptr);
  void* self = qos_.get();
  rqse_audio_strategy a{};
  a.ssrc = 1;
  a.bitrate = 32000;
  a.red_count = 2;
  engine_.audio_strategy(self, 1, &a);
  engine_.audio_strategy(self, 99, &a);  // no track
  engine_.audio_strategy(self, 1, nullptr);
  // Without user data there is no object to report to, so the call must return without touching
  // anything.
  engine_.audio_strategy(nullptr, 1, &a);
  rqse_video_status_strategy v{};
  v.br = 700000;
  v.fps = 15;
  v.w = 640;
  v.h = 360;
  v.max_qp = 40;
  v.min_qp = 20;
  v.svc_layers = 2;
  v.remove_ns = 1;
  v.fast_qp = 3;
  engine_.video_status(self, 2, &v);
  engine_.video_status(self, 99, &v);
  rqse_video_event_strategy ev{};
  ev.value = 2;
  ev.first = 1;
  ev.second = 1;
  ev.wide = 1ll << 40;
  engine_.video_event(self, 2, &ev);
  engine_.video_event(self, 99, &ev);
  engine_.video_event(self, 2, nullptr);

  // Nine calls were made, and only the three with a known SSRC, a record and an object give an
  // event.
  ASSERT_EQ(callback_.strategies.size(), 3u);
  for (const auto& e : callback_.strategies) {
    EXPECT_EQ(e->stream_id, 7);
    // The URL is the track's full one with its query; the cut at '?' is only for matching streams.
    EXPECT_EQ(e->url, "k://p?t=1");
  }
  auto* audio =
      dynamic_cast<AudioEncodingStrategy*>(callback_.strategies[0].get());
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->evt, 4);
  EXPECT_EQ(audio->ssrc, 1u);
  EXPECT_EQ(audio->track, "halden_audio");
  EXPECT_EQ(audio->bitrate, 32000u);
  EXPECT_EQ(audio->red_count, 2);
  auto* status =
      dynamic_cast<VideoEncodingStatusStrategy*>(callback_.strategies[1].get());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->evt, 5);
  EXPECT_EQ(status->track, "cam0");
  EXPECT_EQ(status->bitrate, 700000u);
  EXPECT_EQ(status->fps, 15);
  EXPECT_EQ(status->vw, 640);
  EXPECT_EQ(status->vh, 360);
  EXPECT_EQ(status->max_qp, 40);
  EXPECT_EQ(status->min_qp, 20);
  EXPECT_EQ(status->svc_layers, 2);
  EXPECT_EQ(status->remove_ns, 1);
  // The single remove_ns of the engine's record fills both fields of the event.
  EXPECT_EQ(status->remove_ns_again, 1);
  EXPECT_EQ(status->fast_qp, 3);
  auto* event =
      dynamic_cast<VideoEncodingEventStrategy*>(callback_.strategies[2].get());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->evt, 6);
  EXPECT_EQ(event->drop_frame, 1);
  EXPECT_EQ(event->key_frame, 1);
  // Bit 40 would be lost in a 32-bit field and leave 0.
  EXPECT_EQ(event->ltr, 1ll << 40);  // all 64 bits
}

// The engine's upstream and modify-codec notifications become the
// signaling's records, with the SSRC and acknowledgement flag the engine
// gave; other kinds are not sent.
TEST_F(ZephrtcQosTest, EngineNotificationsBecomeSignalingRecords) {
  ASSERT_NE(engine_.notify_send, nullptr);
  void* self = qos_.get();
  notify_event_info up{};
  up.upstream.rtt_ms = 80;
  up.upstream.audio_bw_kbps = 48;
  std::snprintf(up.upstream.consumer_id, sizeof(up.upstream.consumer_id), "%s",
                "c-1");
  notify_stream_info entries[2] = {};
  entries[0].ssrc = 9;
  std::snprintf(entries[0].msid, sizeof(entries[0].msid), "%s", "cam");
  entries[0].alloc_bw = 300;
  entries[1].ssrc = 4;
  // The record only points at the entries and gives their number, so the array must stay alive
  // during the call.
  up.upstream.stream_infos = entries;
  up.upstream.stream_info_count = 2;
  engine_.notify_send(self, NOTIFY_UPSTREAM_INFO, 77, 1, up);
  notify_event_info mc{};
  std::snprintf(mc.modify_codec.msid, sizeof(mc.modify_codec.msid), "%s",
                "cam");
  mc.modify_codec.scc = 3;  // only 1 and 2 are sent as they are
  mc.modify_codec.rcc = 1;
  mc.modify_codec.max_qp = 40;
  engine_.notify_send(self, NOTIFY_MODIFY_CODEC, 78, 0, mc);
  engine_.notify_send(self, NOTIFY_DOWNSTREAM_INFO, 79, 0, up);
  engine_.notify_send(nullptr, NOTIFY_UPSTREAM_INFO, 80, 0, up);

  // Two of four calls: the downstream kind is not sent, and the call without user data has no
  // object.
  ASSERT_EQ(callback_.sent_notes.size(), 2u);
  auto* u = static_cast<QosMsgParamUpStream*>(callback_.sent_notes[0].get());
  EXPECT_EQ(u->kind, static_cast<uint32_t>(kQosMsgUpStream));
  EXPECT_EQ(u->ssrc, 77u);
  EXPECT_TRUE(u->need_ack);
  EXPECT_EQ(u->rtt_ms, 80);
  EXPECT_EQ(u->audio_bw_kbps, 48);
  EXPECT_EQ(u->consumer_id, "c-1");
  ASSERT_EQ(u->streams.size(), 2u);
  // The entries become a table keyed by SSRC, so they are looked up by 9 and 4, not by position.
  EXPECT_EQ(u->streams.at(9).msid, "cam");
  EXPECT_EQ(u->streams.at(9).alloc_bw, 300);
  auto* m = static_cast<QosMsgParamModifyCodec*>(callback_.sent_notes[1].get());
  EXPECT_EQ(m->kind, static_cast<uint32_t>(kQosMsgModifyCodec));
  EXPECT_EQ(m->ssrc, 78u);
  EXPECT_FALSE(m->need_ack);
  EXPECT_EQ(m->msid, "cam");
  // The engine's scc 3 is outside the values passed through and becomes 0; its rcc arrives as
  // remove_ns.
  EXPECT_EQ(m->type, 0);
  EXPECT_EQ(m->remove_ns, 1);
  EXPECT_EQ(m->modify_codec_max_qp, 40);
}

TEST_F(ZephrtcQosTest, FirstEventsMapToTheirCodes) {
  qos_->AddSendStream(SignalingPubResult(Stream("k://p", 1, {2})), "s");
  // Eleven types, 0 to 10, go in and nine codes come out, so not every type has one. The codes are
  // recorded in the order of the types.
  for (uint32_t type = 0; type <= 10; ++type) {
    network_event_t e;
    e.event_type = type;
    engine_.qos_event(engine_.user_data, 2, &e);
  }
  network_event_t e;
  engine_.qos_event(engine_.user_data, 99, &e);  // unknown SSRC: nothing
  EXPECT_EQ(callback_.codes,
            (std::vector<int32_t>{9, 8, 12, 13, 14, 7, 10, 11, 15}));
}

// The callback answers 0 when the mode is handed on and -1 when it is refused.
TEST_F(ZephrtcQosTest, NetChangeModesAndTheQosValues) {
  for (uint32_t mode : {0u, 4u})
    EXPECT_EQ(engine_.net_change(engine_.user_data, mode), 0);
  // 4 is the highest mode accepted, so 5 is the first one beyond the range. The largest 32-bit
  // value shows that the check does not turn it into a negative number that passes.
  EXPECT_EQ(engine_.net_change(engine_.user_data, 5), -1);
  EXPECT_EQ(engine_.net_change(engine_.user_data, 7), -1);
  EXPECT_EQ(engine_.net_change(engine_.user_data, 0xffffffffu), -1);
  EXPECT_EQ(engine_.net_change(nullptr, 1), -1);
  // An unusable cache size resets all four values; a usable one takes all
  // four, net change off included.
  qos_->SetQosConfig(QosConfig{0, 500, 200, 0});
  // The cache size 0 rejects the whole set: the time is the default 1000 and not the 500 given,
  // and net change is on although 0 was given.
  EXPECT_EQ(qos_->qos_config().rtpBufTime, 1000);
  EXPECT_EQ(qos_->qos_config().enable_netchange, 1);
  EXPECT_EQ(engine_.net_change(engine_.user_data, 1), 0);
  qos_->SetQosConfig(QosConfig{100, 500, 200, 0});
  EXPECT_EQ(qos_->qos_config().rtpBufSize, 100);
  EXPECT_EQ(qos_->qos_config().stats_interval, 200);
  // Mode 1 was accepted a moment ago; now the same mode is refused, because the new set switches
  // net change off.
  EXPECT_EQ(engine_.net_change(engine_.user_data, 1), -1);
  // Refused modes never reach the callback.
  EXPECT_EQ(callback_.modes, (std::vector<uint32_t>{0, 4, 1}));

  // The network proxy's plain mode reaches the engine as type 3, duv 2.
  UserConfig user;
  user.type = 3;
  user.word5 = 2;
  qos_->SetUserConfig(user);
  ASSERT_EQ(engine_.configs.size(), 1u);
  EXPECT_EQ(engine_.configs[0].type, 3);
  EXPECT_EQ(engine_.configs[0].duv_mode, 2);
}

// The engine's pacer and worker threads call back while the plugin thread
// changes the streams and reports: run under TSan.
TEST_F(ZephrtcQosTest, CallbacksRaceTheStreamOperations) {
  qos_->AddSendStream(SignalingPubResult(Stream("k://p", 1, {2})), "s");
  // The packet bytes are all zero, so the SSRC comes from the summary, which alternates between
  // tracks 1 and 2.
  std::thread pacer([this] {
    std::vector<uint8_t> bytes(60, 0);
    rqse_packet_info info;
    for (int i = 0; i < 2000; ++i) {
      info.ssrc = 1 + i % 2;
      info.sequence_number = static_cast<uint16_t>(i);
      engine_.send_rtp(engine_.user_data, bytes.data(), 60, &info, -1);
    }
  });
  std::thread worker([this] {
    for (int i = 0; i < 500; ++i) {
      network_event_t e;
      e.event_type = static_cast<uint32_t>(i % 9);
      engine_.qos_event(engine_.user_data, 2, &e);
      engine_.net_change(engine_.user_data, 1);
    }
  });
  // Each round adds and removes a receive stream and swaps the listed video between 3 and 2. Track
  // 2 is thus suspended and resumed while the pacer sends on it and the worker reports events for
  // it.
  for (int i = 0; i < 50; ++i) {
    qos_->AddReceiveStream(SignalingSubResult(Stream("k://r", 7, {8})), "s");
    qos_->AddRtp(Rtp(8, static_cast<uint16_t>(i)));
    qos_->UpdateSendStream(
        SignalingPubUpdateResult(Stream("k://p", 1, {i % 2 ? 2u : 3u})), "s");
    qos_->GetTrackRunningStats();
    qos_->RemoveReceiveStream("k://r", "s");
  }
  // Both threads must end before the recorded lists are read, as those have no lock; during the
  // run each list is filled by one thread only.
  pacer.join();
  worker.join();
  // Each of the 2000 packets is passed on, also those sent while track 2 was suspended.
  EXPECT_EQ(callback_.rtp_sizes.size(), 2000u);
}

TEST_F(ZephrtcQosTest, NotificationsReachTheEngineByKind) {
  auto up = QosMsgParamUpStream::Create();
  up->rtt_ms = 80;
  // Entered as 9 and then 4, but the note lists "4 9": the entries reach the engine in SSRC order.
  up->streams[9].ssrc = 9;
  up->streams[4].ssrc = 4;
  qos_->OnReceivedNotify(up);
  struct Case {
    const char* msid;
    int32_t type, remove_ns;
  };
  // The empty msid produces no note. Type 4 reaches the engine as scc 0, type 2 stays 2, and
  // remove_ns becomes rcc.
  for (const Case& c : {Case{"", 1, 1}, Case{"cam", 4, 1}, Case{"cam", 2, 0}}) {
    auto m = QosMsgParamModifyCodec::Create();
    m->msid = c.msid;
    m->type = c.type;
    m->remove_ns = c.remove_ns;
    qos_->OnReceivedNotify(m);
  }
  auto sub = QosMsgParamSubInfo::Create();
  // Neither the empty label nor the one after it reaches the engine, which gets "a b".
  sub->tracks = {"a", "b", "", "c"};
  qos_->OnReceivedNotify(sub);
  qos_->OnReceivedNotify(QosMsgParamDownStream::Create());
  // Each note starts with the engine's kind, so the order here is upstream, twice modify codec,
  // video subscription and downstream.
  EXPECT_EQ(engine_.notes,
            (std::vector<std::string>{"1 rtt=80 4 9", "3 cam scc=0 rcc=1",
                                      "3 cam scc=2 rcc=0", "4 a b", "2"}));
}

TEST_F(ZephrtcQosTest, AudioDecodeFillsTheRecordOrFails) {
  StreamParam two = Stream("k://r", 7, {});
  two.audio_tracks[0].profile_ = 4;  // handed to the factory as it is
  two.audio_tracks[0].channels = 2;
  two.audio_tracks[0].sample_rate = 48000;
  qos_->AddReceiveStream(SignalingSubResult(two), "s");
  qos_->AddReceiveStream(SignalingSubResult(Stream("k://m", 8, {})), "s");
  uint8_t payload[10] = {1};
  rqse_audio_encoded_frame in{payload, sizeof(payload), 0};
  // The lent buffer, held by one reference of the test that the Release at the end gives back.
  auto* storage = new CountedBuffer(new uint8_t[1920](), 1920, true, true);
  storage->AddRef();
  rqse_audio_decoded_frame out;
  rqse_audio_frame_init(&out);
  out.buffer = storage;
  auto decode = [&](uint32_t ssrc) {
    return engine_.audio_decode(engine_.user_data, ssrc, &in, &out);
  };
  // One entry for each stream, in the order of adding: the 4 set above and the 0 of the stream
  // that sets nothing.
  EXPECT_EQ(factory_.extras, (std::vector<int32_t>{4, 0}));
  EXPECT_EQ(decode(7), 0);
  EXPECT_EQ(out.channels, 2);
  EXPECT_EQ(out.sample_rate, 48000u);
  // 1920 bytes / (2 channels * 2 bytes) = 480 samples per channel.
  EXPECT_EQ(out.samples_per_channel, 480u);
  EXPECT_EQ(out.buffer->payload()[1919], 1);
  // No channels described: refused, no division.
  EXPECT_EQ(decode(8), -1);
  EXPECT_EQ(decode(9), -1);  // unknown SSRC
  payload[0] = 99;
  EXPECT_EQ(decode(7), -1);  // the decoder fails
  in.length = 0;
  EXPECT_EQ(decode(7), -1);  // nothing to decode, no concealment asked
  // Without an output record there is nowhere to write, so the call has to fail before it uses the
  // pointer.
  EXPECT_EQ(engine_.audio_decode(engine_.user_data, 7, &in, nullptr), -1);
  out.buffer->Release();
}

// A decoder that answers in a buffer of its own: the record takes one
// reference to it and the buffer the engine lent stays the engine's, so the
// engine releasing both frees each once (ASan, LSan).
TEST_F(ZephrtcQosTest, AudioDecodeIntoTheDecodersOwnBuffer) {
  StreamParam s = Stream("k://r", 7, {});
  s.audio_tracks[0].channels = 1;
  s.audio_tracks[0].sample_rate = 16000;
  qos_->AddReceiveStream(SignalingSubResult(s), "s");
  uint8_t payload[4] = {98};
  rqse_audio_encoded_frame in{payload, sizeof(payload), 0};
  // Larger than the 640 bytes the decoder answers with, so a size taken from the wrong buffer
  // would be noticed.
  auto* lent = new CountedBuffer(new uint8_t[1920](), 1920, true, true);
  lent->AddRef();
  rqse_audio_decoded_frame out;
  rqse_audio_frame_init(&out);
  out.buffer = lent;
  ASSERT_EQ(engine_.audio_decode(engine_.user_data, 7, &in, &out), 0);
  ASSERT_NE(out.buffer, lent);
  EXPECT_EQ(out.buffer->size(), 640);
  EXPECT_EQ(out.buffer->payload()[639], 2);
  // 640 bytes / (1 channel * 2 bytes) = 320, taken from the decoder's buffer and not from the 1920
  // bytes lent.
  EXPECT_EQ(out.samples_per_channel, 320u);
  EXPECT_EQ(lent->payload()[0], 0);  // still readable: not freed
  // Two buffers with one reference each: the record's to the decoder's buffer, and the test's to
  // the one it lent.
  out.buffer->Release();
  lent->Release();
}

}  // namespace zephnet::test_zephrtc_qos
