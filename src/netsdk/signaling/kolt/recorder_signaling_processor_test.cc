#include "netsdk/signaling/kolt/recorder_signaling_processor.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/signaling/kolt/signaling_catalogue.h"
#include "netsdk/signaling/kolt/signaling_helper.h"
#include "netsdk/signaling/testing/processor_callback_double.h"
#include "testing/simulated_clock.h"

namespace zephnet {
namespace {

using kolt::SignalingMessage;

struct RecorderHarness {
  RecorderHarness() { p.SetCallback(&cb); }
  void Step(int64_t ms) {
    for (int64_t t = 0; t < ms; t += 15) {
      clock.AdvanceMs(15);
      p.OnTimer();
    }
  }
  void Final(uint32_t sub_type, uint16_t msg_id, void* record) {
    SignalingMessage m{msg_id, 7, sub_type, kolt::kMsgTypeFinalResponse,
                       record};
    p.OnFinalResponse(m);
  }
  // (sub type, msg id) of each packet sent, read off the wire bytes.
  std::vector<std::pair<int, int>> Wire() const {
    std::vector<std::pair<int, int>> out;
    for (const auto& b : cb.packets)
      out.emplace_back(b[0] & 0x1F, b[14] << 8 | b[15]);
    return out;
  }
  rtc::ScopedSimulatedClock clock{1000};
  zephnet_test::ScopedNetsdkLog log;
  zephnet_test::ProcessorCallbackDouble cb;
  RecorderSignalingProcessor p{1};
};

TEST(RecorderProcessorTest, ResendsUntilAnsweredWithTheCookie) {
  RecorderHarness f;
  f.p.set_server_type(0);  // nothing held: both leave at once
  auto pub = std::make_shared<kolt::PubParam>();
  auto sub = std::make_shared<kolt::SubParam>();
  f.p.SendSignaling(kolt::kSignalPub, "u", pub, kolt::kSubTypePub, "a", true,
                    true);
  f.p.SendSignaling(kolt::kSignalSub, "u", sub, kolt::kSubTypeSub, "b", true,
                    true);
  ASSERT_EQ(2u, f.cb.packets.size());
  EXPECT_EQ(2, f.cb.packets[0][12]);  // version byte
  f.Step(300);
  // Each resent about every 100 ms (tested on 15 ms timer steps).
  EXPECT_EQ(2 + 2 * 2, static_cast<int>(f.cb.packets.size()));
  EXPECT_EQ(1, f.log.Count("resend cmd type=1, msg id=100, sendcount=1"));
  EXPECT_EQ(1, f.log.Count("resend cmd type=1, msg id=100, sendcount=2"));

  // A PUB 601 sets the cookie; the SUB's next resend carries it.
  kolt::PubResponse cookie;
  cookie.code = 601;
  cookie.session.cookie = "c00k";
  f.Final(kolt::kSubTypePub, 100, &cookie);
  f.cb.packets.clear();
  f.Step(120);
  bool sub_resent = false;
  for (const auto& [type, id] : f.Wire())
    sub_resent = sub_resent || (type == kolt::kSubTypeSub && id == 101);
  EXPECT_TRUE(sub_resent);

  // The publish, resent with the cookie, is answered.
  kolt::PubResponse ok;
  ok.code = 200;
  kolt::MiniSdpAudioTrack track;
  track.enable = 1;
  ok.mini_sdp.audio_tracks.push_back(track);
  f.Final(kolt::kSubTypePub, 102, &ok);
  EXPECT_EQ((std::vector<std::string>{"pub:0"}), f.cb.results);
  EXPECT_EQ("c00k", sub->session.cookie);
  f.cb.results.clear();

  // After a temporary response: no more resends, yet the life time ends
  // it with result 6 (30000 ms with the configuration).
  kolt::ByteBuffer trace = {'t'};
  SignalingMessage temp{101, 0, kolt::kSubTypeSub, kolt::kMsgTypeTempResponse,
                        &trace};
  f.p.OnTempResponse(temp);
  f.cb.packets.clear();
  f.Step(1000);
  for (const auto& [type, id] : f.Wire())
    EXPECT_NE(101, id);
  f.Step(28000);
  EXPECT_TRUE(f.cb.results.empty());
  f.Step(1200);
  EXPECT_EQ((std::vector<std::string>{"sub:6"}), f.cb.results);
  EXPECT_EQ(0u, f.p.sent_size());
  // A late final finds nothing.
  kolt::SubResponse late;
  late.code = 200;
  f.Final(kolt::kSubTypeSub, 101, &late);
  EXPECT_EQ(1, f.log.Count("recv unsaved msg, msgid=101"));
  EXPECT_EQ(1u, f.cb.results.size());
}

TEST(RecorderProcessorTest, NotifyLeavesFourTimesAndIsNeverResent) {
  RecorderHarness f;
  f.p.set_server_type(0);
  auto noti = std::make_shared<kolt::NotifyParam>();
  std::weak_ptr<void> record = noti;
  noti->notify_type = 2;
  f.p.SendSignaling(kolt::kSignalNotify, "", std::move(noti),
                    kolt::kSubTypeNotify, "n", false, true);
  f.Step(500);
  const auto wire = f.Wire();
  ASSERT_EQ(4u, wire.size());
  for (const auto& [type, id] : wire) {
    EXPECT_EQ(kolt::kSubTypeNotify, type);
    EXPECT_EQ(100, id);
  }
  EXPECT_TRUE(record.expired());
  EXPECT_EQ(0u, f.p.recorded());
}

// A recorded notification waits for its answer in the recorder alone (the
// processor keeps no notification); after the counter wraps its id is
// still not handed out again.
TEST(RecorderProcessorTest, IdsHeldByTheRecorderAloneAreSkipped) {
  RecorderHarness f;
  f.p.set_server_type(0);
  f.p.SendSignaling(kolt::kSignalNotify, "",
                    std::make_shared<kolt::NotifyParam>(), kolt::kSubTypeNotify,
                    "n", true, true);
  ASSERT_EQ(0u, f.p.sent_size());
  ASSERT_EQ(1u, f.p.recorded());
  for (int i = 0; i < 65535; ++i)
    f.p.NextMsgId();
  EXPECT_EQ(101, f.p.NextMsgId());
}

TEST(RecorderProcessorTest, ResetAndOversizedMessages) {
  RecorderHarness f;
  f.p.set_server_type(0);
  f.p.SendSignaling(kolt::kSignalPub, "u", std::make_shared<kolt::PubParam>(),
                    kolt::kSubTypePub, "a", true, true);
  f.p.Reset();
  f.cb.packets.clear();
  f.Step(40000);
  EXPECT_TRUE(f.cb.packets.empty());
  EXPECT_TRUE(f.cb.results.empty());

  // A record whose packet outgrows the 4096-byte buffer is dropped whole.
  auto huge = std::make_shared<kolt::PubParam>();
  huge->url.assign(5000, 'x');
  f.p.set_server_type(0);
  f.p.SendSignaling(kolt::kSignalPub, huge->url, huge, kolt::kSubTypePub, "h",
                    true, true);
  EXPECT_TRUE(f.cb.packets.empty());
  EXPECT_EQ(1, f.log.Count("message too long, dropped"));

  // An empty ip-switch nonce while connected loses the signal (-10).
  f.p.Reset();
  f.p.set_server_type(0);
  f.p.SendSignaling(kolt::kSignalPub, "u", std::make_shared<kolt::PubParam>(),
                    kolt::kSubTypePub, "a", true, true);
  kolt::PubResponse ok;
  ok.code = 200;
  kolt::MiniSdpAudioTrack track;
  track.enable = 1;
  ok.mini_sdp.audio_tracks.push_back(track);
  f.Final(kolt::kSubTypePub, f.Wire().back().second, &ok);
  ASSERT_EQ(0u, f.p.cookie_state());
  f.p.OnMobility("abcd");
  EXPECT_TRUE(f.cb.broken.empty());
  f.p.OnMobility("");
  EXPECT_EQ((std::vector<int32_t>{-10}), f.cb.broken);
}

// A subscriber in duv mode is answered with the publisher's description,
// written in duv mode: audio payload type 99, the codec, rate and channels
// only in the codec configuration. Both the SUB and the SUBU answer must be
// read in the processor's stream mode; read as mode 0 the payload type table
// knows no 99 and the subscribed Opus track had codec, rate and channels 0
// (its decoder could not be made).
TEST(RecorderProcessorTest, SubscribeAnswersDescribeDuvAudio) {
  AudioTrackParam published;
  published.track_label = "duv audio";
  published.codec = kolt::kNetsdkOpus;
  published.sample_rate = 48000;
  published.channels = 1;
  published.bitrate_bps = 64 * 1024;
  published.descs.push_back(TrackDesc(0x1234));
  kolt::MiniSdp sdp;
  sdp.head.present = 1;
  sdp.head.sdp_version = 1;
  kolt::RtcpAppAddAudioConfig(1, &published, &sdp);
  ASSERT_EQ(1u, sdp.audio_tracks.size());
  ASSERT_EQ(99, sdp.audio_tracks[0].pt);

  for (const bool update : {false, true}) {
    SCOPED_TRACE(update ? "SUBU" : "SUB");
    RecorderHarness f;
    f.p.set_server_type(0);
    kolt::SubResponse sub;
    kolt::UpdResponse upd;
    sub.code = upd.code = 200;
    sub.mini_sdp = upd.mini_sdp = sdp;
    if (update) {
      f.p.SendSignaling(kolt::kSignalSubUpdate, "u",
                        std::make_shared<kolt::SubUpdParam>(),
                        kolt::kSubTypeSubUpdate, "s", true, true);
      f.Final(kolt::kSubTypeSubUpdate, f.Wire().back().second, &upd);
    } else {
      f.p.SendSignaling(kolt::kSignalSub, "u",
                        std::make_shared<kolt::SubParam>(), kolt::kSubTypeSub,
                        "s", true, true);
      f.Final(kolt::kSubTypeSub, f.Wire().back().second, &sub);
    }
    ASSERT_EQ(1u, f.cb.results.size());
    const StreamParam& got = f.cb.subscribed;
    EXPECT_EQ(1, got.stream_mode);
    ASSERT_EQ(1, got.audio_track_count);
    const AudioTrackParam& t = got.audio_tracks[0];
    EXPECT_EQ(kolt::kNetsdkOpus, t.codec);
    EXPECT_EQ(48000, t.sample_rate);
    EXPECT_EQ(1, t.channels);
    ASSERT_EQ(1u, t.descs.size());
    EXPECT_EQ(0x1234u, t.descs[0].ssrc);
  }
}

// Without a configuration the recorder ends commands after 4000 ms.
class NoConfigRecorderCallback : public CommandRecorderCallback {
 public:
  void OnSend(SignalCommand*) override { ++sends; }
  void OnTimeOut(SignalCommand* c) override { ended.push_back(c->msg_id); }
  int sends = 0;
  std::vector<int> ended;
};

TEST(RecorderProcessorTest, DefaultsWithoutConfiguration) {
  rtc::ScopedSimulatedClock clock(1000);
  zephnet_test::ScopedNetsdkLog quiet(-1);
  NoConfigRecorderCallback cb;
  CommandRecorder recorder;
  recorder.SetCallabck(&cb);
  SignalCommand c;
  c.msg_id = 5;
  c.create_time = 1000;
  c.last_send_time = 1000;
  recorder.Add(c);
  for (int i = 0; i < 4100 / 10; ++i) {
    clock.AdvanceMs(10);
    recorder.Process();
  }
  EXPECT_EQ((std::vector<int>{5}), cb.ended);
  EXPECT_EQ(0u, recorder.size());
  EXPECT_GE(cb.sends, 35);
  EXPECT_LE(cb.sends, 40);  // at most one per 100 ms
}

}  // namespace
}  // namespace zephnet
