/*
 * Tests stream creation, URL matching, SSRC handling, default extensions, removal and use from
 * several threads. The fixture gives each test a new manager, so ids start at 0 and the expected
 * numbers follow from the order of creation within that test. Results are checked through the
 * returned StreamInfo, through the manager's lookups and counts, and in places through captured
 * log lines, whose wording the tests therefore fix.
 */
#include "netsdk/engine/stream_info_manager.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "netsdk/signaling/rtp_extension_types.h"

namespace zephnet {
namespace {

using testing::ElementsAre;
using zephnet_test::ScopedNetsdkLog;

// Turns extensions into plain type and id pairs, so that one comparison checks contents and order.
std::vector<std::pair<int32_t, int>> Pairs(const RtpExtensionList& list) {
  std::vector<std::pair<int32_t, int>> out;
  for (const RtpExtension& e : list)
    out.emplace_back(e.type, e.id);
  return out;
}

// The descs are left empty, so whether a track has an SSRC afterwards shows whether the manager
// generated one.
StreamParam TwoAudioTracks() {
  StreamParam d;
  d.audio_track_count = 2;
  d.video_track_count = 1;
  return d;
}

class StreamInfoManagerTest : public testing::Test {
 protected:
  // Declared before the manager, so the capture is built first and destroyed last, and covers the
  // manager's whole life.
  ScopedNetsdkLog log_;
  StreamInfoManager manager_;
};

TEST_F(StreamInfoManagerTest, IdsRepeatsAndRedo) {
  const StreamParam d;
  StreamInfoRef a =
      manager_.GenStreamInfoRef(1, kServicePublish, "nubo://h/A", d, "ta");
  StreamInfoRef b =
      manager_.GenStreamInfoRef(1, kServicePublish, "nubo://h/B", d, "tb");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(0, a->param.stream_id);
  EXPECT_EQ(1, b->param.stream_id);
  EXPECT_EQ(kStreamCreated, a->GetStatus());
  EXPECT_EQ("nubo://h/A", manager_.GetFirstUrl());
  EXPECT_EQ("ta", manager_.GetFirstTraceId());

  // Busy: the same base is refused, whatever follows '?' or '@'.
  a->SetStatus(kStreamWorking);
  log_.Clear();
  EXPECT_FALSE(manager_.GenStreamInfoRef(1, kServicePublish,
                                         "nubo://h/A?slb_ip=1:2", d, "tx"));
  EXPECT_EQ(1, log_.Count("Repeat operation pub stream, stream_id=0 status=6 "
                          "url=nubo://h/A?slb_ip=1:2"));
  EXPECT_EQ(1, log_.Count("Subscribe fail, stream=nubo://h/A?slb_ip=1:2"));

  // Stopping: created again under id 0.
  a->SetStatus(kStreamStopping);
  StreamInfoRef again = manager_.GenStreamInfoRef(
      1, kServicePublish, "nubo://h/A@sfu_ip=1", d, "t2");
  ASSERT_TRUE(again);
  EXPECT_EQ(0, again->param.stream_id);
  EXPECT_EQ(1, log_.Count("redo pub stream, stream_id=0 status=7"));
  // The table now holds the new object under id 0; the reference in a still points to the replaced
  // one.
  EXPECT_EQ(again.get(), manager_.GetStreamInfo(0).get());
  EXPECT_EQ("nubo://h/A", manager_.GetFirstUrl());
  // The redo replaced an entry and the refused attempt added none, so A and B are still the only
  // two.
  EXPECT_EQ(2u, manager_.StreamCount());

  StreamInfoRef c =
      manager_.GenStreamInfoRef(1, kServiceSubscribe, "nubo://h/C", d, "tc");
  // Neither the refusal nor the redo used up a number: A took 0, B took 1, so C gets 2.
  EXPECT_EQ(2, c->param.stream_id);
}

TEST_F(StreamInfoManagerTest, UrlBaseCutsAtQuestionMarkEvenAfterAnAt) {
  const StreamParam d;
  auto s =
      manager_.GenStreamInfoRef(1, kServicePublish, "nubo://h/s@x?y", d, "t");
  ASSERT_TRUE(s);
  EXPECT_EQ("nubo://h/s@x?y", s->param.url);
  EXPECT_EQ(s.get(), manager_.FindStreamInfo("nubo://h/s@x?z").get());
  EXPECT_EQ(nullptr, manager_.FindStreamInfo("nubo://h/s").get());
  EXPECT_EQ(nullptr, manager_.FindStreamInfo("nubo://h/s@z?y").get());

  auto q =
      manager_.GenStreamInfoRef(1, kServicePublish, "nubo://h/q?a=1", d, "t");
  EXPECT_EQ(q.get(), manager_.FindStreamInfo("nubo://h/q@sfu_ip=1").get());
}

TEST_F(StreamInfoManagerTest, PublishTracksGetFreshSecureSsrcs) {
  StreamParam d = TwoAudioTracks();
  // Differs from the URL passed to the call, to show that requested_url comes from the
  // description.
  d.url = "as requested";
  auto pub =
      manager_.GenStreamInfoRef(1, kServicePublish, "nubo://h/p", d, "t");
  ASSERT_TRUE(pub);
  EXPECT_EQ("as requested", pub->requested_url);
  EXPECT_EQ(1, pub->param.stream_mode);
  // at() throws on an empty list, so a missing SSRC fails the test instead of reading out of
  // bounds.
  const uint32_t s0 = pub->param.audio_tracks[0].descs.at(0).ssrc;
  const uint32_t s1 = pub->param.audio_tracks[1].descs.at(0).ssrc;
  const uint32_t v0 = pub->param.video_tracks[0].descs.at(0).ssrc;
  EXPECT_NE(0u, s0);
  EXPECT_NE(0u, s1);
  // A set drops duplicates, so a size of three proves the SSRCs distinct across audio and video.
  EXPECT_EQ(3u, std::set<uint32_t>({s0, s1, v0}).size());
  EXPECT_EQ(pub->param.stream_id, manager_.GetStreamIdBySsrc(s0));
  EXPECT_EQ(pub->param.stream_id, manager_.GetStreamIdBySsrc(s1));
  EXPECT_EQ(3u, manager_.SsrcCount());
  // The caller's description is untouched.
  EXPECT_TRUE(d.audio_tracks[0].descs.empty());

  // A subscribe description without descs gets none.
  auto sub = manager_.GenStreamInfoRef(1, kServiceSubscribe, "nubo://h/s",
                                       TwoAudioTracks(), "t");
  EXPECT_TRUE(sub->param.audio_tracks[0].descs.empty());
  // Still the three from the publisher: the subscribed tracks had nothing to register.
  EXPECT_EQ(3u, manager_.SsrcCount());

  // Two managers made in the same second hand out different SSRCs.
  StreamInfoManager other, third;
  std::set<uint32_t> a, b;
  for (int i = 0; i < 8; ++i) {
    a.insert(other.GenerateSsrc());
    b.insert(third.GenerateSsrc());
  }
  // Eight draws and eight members mean no repeat within one manager. The next check compares the
  // two managers, which would match if their generators started from the same state.
  EXPECT_EQ(8u, a.size());
  EXPECT_NE(a, b);
  EXPECT_EQ(0u, a.count(0));
}

TEST_F(StreamInfoManagerTest, GenNewTrackKeepsOnlyTheFirstSsrc) {
  StreamParam d;
  d.stream_id = 4;
  AudioTrackParam track;
  TrackDesc first(7);
  // The payload is there to be lost: a payload_size of 0 afterwards shows that the desc was
  // rebuilt from its SSRC and not merely kept.
  first.payloads[0] = {2, 100};
  first.payload_size = 1;
  track.descs = {first, TrackDesc(8)};
  // With generate off, the SSRC can only come from the first desc, so 7 stays, 8 is dropped and 7
  // alone is mapped to stream 4.
  manager_.GenNewTrack(d, &track, kTrackAudio, /*generate=*/false,
                       /*register_ssrc=*/true);
  ASSERT_EQ(1u, track.descs.size());
  EXPECT_EQ(7u, track.descs[0].ssrc);
  EXPECT_EQ(0, track.descs[0].payload_size);
  EXPECT_EQ(4, manager_.GetStreamIdBySsrc(7));
  EXPECT_EQ(-1, manager_.GetStreamIdBySsrc(8));
  EXPECT_EQ(1, log_.Count("ssrc info is wrong, cannot find stream correct, "
                          "ssrc=8"));
  EXPECT_EQ(1, log_.Count("id=4 mode=0 new audio ssrc=7"));

  // Updating the track list follows a changed SSRC.
  d.audio_track_count = 1;
  d.audio_tracks[0].descs = {TrackDesc(9)};
  // Stream 4 now lists only SSRC 9, so the mapping of 7 is removed and one entry remains.
  manager_.OnUpdateSsrcToTrackList(d);
  EXPECT_EQ(4, manager_.GetStreamIdBySsrc(9));
  EXPECT_EQ(-1, manager_.GetStreamIdBySsrc(7));
  EXPECT_EQ(1, log_.Count("Update track list, current stream size=1"));
}

TEST_F(StreamInfoManagerTest, DefaultExtensionsByModeAndService) {
  // Expected lists are pairs of extension type and id, in the order in which the defaults are
  // filtered.
  struct Case {
    int32_t mode;
    int32_t service;
    std::vector<std::pair<int32_t, int>> audio;
    std::vector<std::pair<int32_t, int>> video;
  };
  const Case kCases[] = {
      // Type 2 is in neither set and joins no list.
      {1, kServiceSubscribe, {{1, 5}}, {{1, 5}, {10, 14}}},
      {1, kServicePublish, {{1, 5}}, {{1, 5}, {10, 14}}},
      {0, kServicePublish, {{1, 5}, {9, 12}}, {{1, 5}, {7, 13}}},
      {2, kServicePublish, {}, {}},
  };
  // Numbers the failure trace and the URL. The URLs have to differ because the streams stay in
  // status kStreamCreated, and a second creation on the same one would be refused.
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(n);
    auto s = manager_.GenStreamInfoRef(c.mode, c.service,
                                       "nubo://h/" + std::to_string(n++),
                                       TwoAudioTracks(), "t");
    ASSERT_TRUE(s);
    EXPECT_EQ(c.audio, Pairs(s->audio_exts));
    EXPECT_EQ(c.video, Pairs(s->video_exts));
    // Only publish streams of modes 0 and 1 get SSRCs generated.
    EXPECT_EQ(c.mode == 2 || c.service == kServiceSubscribe,
              s->param.audio_tracks[0].descs.empty());
  }
  // Type 4 is audio only and type 2 is neither, which is why the {2, 12} default of mode 1 appears
  // in no expected list.
  EXPECT_TRUE(IsAudioExtensionType(4));
  EXPECT_FALSE(IsVideoExtensionType(4));
  EXPECT_FALSE(IsAudioExtensionType(2));
  EXPECT_FALSE(IsVideoExtensionType(2));
}

TEST_F(StreamInfoManagerTest, RemoveCollectAndClear) {
  const StreamParam d;
  auto a = manager_.GenStreamInfoRef(1, kServicePublish, "nubo://h/a", d, "t");
  auto b = manager_.GenStreamInfoRef(1, kServicePublish, "nubo://h/b", d, "t");
  b->SetStatus(kStreamRequestSent);
  EXPECT_EQ(-1, manager_.RemoveStoppedStream("nubo://h/a"));  // not stopping
  a->SetStatus(kStreamStopping);
  // The "?x" is cut before matching, so this removes stream a and returns its id, 0.
  EXPECT_EQ(0, manager_.RemoveStoppedStream("nubo://h/a?x"));
  EXPECT_EQ(nullptr, manager_.GetStreamInfo(0).get());

  std::vector<StreamInfoRef> pending;
  manager_.CollectStreamsByStatus({kStreamRequestSent, kStreamUpdatePending},
                                  &pending);
  // Only b is in one of the two statuses asked for; a has already left the table.
  ASSERT_EQ(1u, pending.size());
  EXPECT_EQ(b.get(), pending[0].get());

  // Adds a stream with tracks, so that Clear has SSRC entries to drop. The table holds the only
  // reference to it.
  manager_.GenStreamInfoRef(1, kServicePublish, "nubo://h/c", TwoAudioTracks(),
                            "t");
  manager_.Clear();
  EXPECT_EQ(0u, manager_.StreamCount());
  EXPECT_EQ(0u, manager_.SsrcCount());
  EXPECT_TRUE(b->IsStatus(kStreamRequestSent));  // held references survive
}

// Publishing, looking up and clearing from several threads at once.
TEST_F(StreamInfoManagerTest, ConcurrentUse) {
  ScopedNetsdkLog quiet(-1);
  std::vector<std::thread> threads;
  std::atomic<int> created{0};
  // Four threads make 50 attempts each on the same ten URLs, so they compete for the same bases.
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference, which holds because the threads are joined before the test returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string url = "nubo://h/" + std::to_string(i % 10);
        if (auto s = manager_.GenStreamInfoRef(1, kServicePublish, url,
                                               TwoAudioTracks(), "t")) {
          created.fetch_add(1);
          // Odd threads leave the URL free for a redo; even threads leave it busy until a Clear
          // empties the table.
          s->SetStatus(t % 2 ? kStreamStopping : kStreamWorking);
          // The result is ignored, since another thread may have cleared the map in between. The
          // index is valid because a mode 1 publish stream gives its tracks a desc.
          manager_.GetStreamIdBySsrc(s->param.audio_tracks[0].descs[0].ssrc);
        }
        manager_.FindStreamInfo(url);
        // True at i = 24 and i = 49, so each thread clears twice while the others are still
        // creating and looking up.
        if (i % 25 == 24)
          manager_.Clear();
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  // How many attempts succeed depends on the interleaving. At least one must, since the first to
  // reach the empty table meets no busy URL.
  EXPECT_GT(created.load(), 0);
}

}  // namespace
}  // namespace zephnet
