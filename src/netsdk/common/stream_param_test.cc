/*
 * Checks the stream parameter struct and its helpers: the text form, assignment and copying, SSRC
 * collection, the refresh of video settings by label, the check of answered RTP extensions, and
 * codec names. SampleStream builds a filled struct whose small, distinct values can be recognised
 * again in the expected text and in the copies. Tables of cases hold the edge values, and each
 * case runs on fresh objects so that one cannot affect the next. Where a function reports through
 * the logger, a ScopedNetsdkLog must exist before the call, since it records lines only while it
 * lives.
 */
#include "netsdk/common/stream_param.h"

#include <functional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "netsdk/common/testing/netsdk_log_capture.h"

namespace zephnet {
namespace {

using testing::ElementsAre;
using zephnet_test::ScopedNetsdkLog;

// One audio and one video track, with parameter sets and payloads.
StreamParam SampleStream() {
  StreamParam s;
  s.url = "nubo://h/a";
  s.trace_id = "tr";
  s.stream_id = 5;
  s.stream_mode = 1;
  s.audio_track_count = 1;
  AudioTrackParam& a = s.audio_tracks[0];
  a.track_label = "a0";
  TrackDesc desc(11);
  desc.payloads[0] = {2, 100};
  desc.payloads[1] = {3, 111};
  desc.payload_size = 2;
  a.descs.push_back(desc);
  a.codec = 1006;
  a.sample_rate = 48000;
  a.profile_ = 1;
  a.channels = 2;
  // Only the first two bytes of the array count; the text form prints them as decimals run
  // together, so 17 and 144 read 17144.
  a.aac_config_len = 2;
  a.aac_config[0] = 17;
  a.aac_config[1] = 144;
  s.video_track_count = 1;
  VideoTrackParam& v = s.video_tracks[0];
  v.track_label = "v0";  // in use, without desc
  v.codec = 3;
  v.sps = {103, 66};
  v.sps_len = 2;
  v.pps = {104};
  v.pps_len_ = 1;
  return s;
}

TEST(StreamParamTest, TextForm) {
  EXPECT_EQ(
      "trace_id=, stream_id=-1, url=, stream_mode=0, "
      "audio_track_count=0, video_track_count=0",
      StreamParam().ToString());
  // Byte sequences are printed in decimal without separators, so sps {103, 66} becomes 10366.
  // Values SampleStream never sets, such as bitrate_bps=24576 or width=720, are the struct's
  // defaults. The video track has no desc and therefore shows ssrc=0 and an empty payload.
  // profile_ is absent from the text, so comparing texts cannot prove that it was copied.
  EXPECT_EQ(
      "trace_id=tr, stream_id=5, url=nubo://h/a, stream_mode=1, "
      "audio_track_count=1, video_track_count=1, "
      "audio_track_0={track_label=a0, active=1, ssrc=11, payload_size=2, "
      "payload={2=100,3=111,}, codec=1006, type=1, bitrate_bps=24576, "
      "sample_rate=48000, channels=2, aac_config_len=2, aac_config=17144, "
      "opus_inband_fec=0, opus_dtx=0}, "
      "video_track_0={track_label=v0, active=1, ssrc=0, payload_size=0, "
      "payload={}, codec=3, type=2, bitrate_bps=524288, width=720, "
      "height=1280, fps=30, ltr=0, scc=0, rcc=0, sps_len=2, sps=10366, "
      "pps_len_=1, pps=104, vps_len_=0, vps_=}",
      SampleStream().ToString());

  ScopedNetsdkLog log;
  StreamParam::PrintWithTitle(StreamParam(), "Engine on stop stream", "t1");
  EXPECT_THAT(
      log.Lines().at(0),
      testing::EndsWith("Engine on stop stream, StreamParam={trace_id=, "
                        "stream_id=-1, url=, stream_mode=0, "
                        "audio_track_count=0, video_track_count=0}"));
  // The third argument of PrintWithTitle ends up in the line's prefix, not in the message.
  EXPECT_THAT(log.Lines().at(0), testing::StartsWith("[INFO]<NETSDK>[t1]"));
}

TEST(StreamParamTest, CopyRules) {
  // `source` edits a fresh SampleStream before it is assigned; `check` then looks at the
  // destination.
  struct Case {
    const char* name;
    std::function<void(StreamParam*)> source;
    std::function<void(const StreamParam&)> check;
  };
  const Case kCases[] = {
      {"count 11 becomes 8",
       [](StreamParam* s) {
         s->video_track_count = 11;
         s->audio_track_count = 11;
         s->video_tracks[7].track_label = "v7";
       },
       [](const StreamParam& d) {
         // Counts are cut to 8, and index 7, the last slot within that limit, must still be
         // copied.
         EXPECT_EQ(8, d.video_track_count);
         EXPECT_EQ(8, d.audio_track_count);
         EXPECT_EQ("v7", d.video_tracks[7].track_label);
       }},
      {"count -2 copies no track",
       [](StreamParam* s) {
         s->video_track_count = -2;
         s->video_tracks[0].track_label = "new";
       },
       [](const StreamParam& d) {
         // The negative count itself is carried over unchanged, yet no slot is touched, so the
         // destination keeps its label.
         EXPECT_EQ(-2, d.video_track_count);
         EXPECT_EQ("old", d.video_tracks[0].track_label);
       }},
      {"aac 25 is dropped",
       [](StreamParam* s) { s->audio_tracks[0].aac_config_len = 25; },
       [](const StreamParam& d) {
         // A config that is too long is not shortened to 24 bytes: the length becomes 0 and the
         // source's first byte, 17, does not arrive.
         EXPECT_EQ(0, d.audio_tracks[0].aac_config_len);
         EXPECT_EQ(0, d.audio_tracks[0].aac_config[0]);
       }},
      {"aac 24 is kept",
       [](StreamParam* s) {
         // 24 is the largest length accepted, so index 23 is the last byte that has to arrive.
         s->audio_tracks[0].aac_config_len = 24;
         s->audio_tracks[0].aac_config[23] = 9;
       },
       [](const StreamParam& d) {
         EXPECT_EQ(24, d.audio_tracks[0].aac_config_len);
         EXPECT_EQ(9, d.audio_tracks[0].aac_config[23]);
         EXPECT_EQ(17, d.audio_tracks[0].aac_config[0]);
       }},
      {"sps -5 becomes 0",
       [](StreamParam* s) { s->video_tracks[0].sps_len = -5; },
       [](const StreamParam& d) {
         // A bad sps length empties only sps; pps of the same track still arrives with its one
         // byte.
         EXPECT_EQ(0, d.video_tracks[0].sps_len);
         EXPECT_TRUE(d.video_tracks[0].sps.empty());
         EXPECT_EQ(1, d.video_tracks[0].pps_len_);
       }},
      {"length beyond the bytes held takes what is there",
       [](StreamParam* s) { s->video_tracks[0].sps_len = 100; },
       [](const StreamParam& d) {
         // The result is the smaller of the stated length and the bytes present: 100 against 2
         // gives 2.
         EXPECT_EQ(2, d.video_tracks[0].sps_len);
         EXPECT_THAT(d.video_tracks[0].sps, ElementsAre(103, 66));
       }},
      {"slots above the count keep what they held",
       [](StreamParam* s) { s->audio_tracks[1].track_label = "src1"; },
       [](const StreamParam& d) {
         EXPECT_EQ("old1", d.audio_tracks[1].track_label);
         EXPECT_EQ(5, d.stream_id);
         EXPECT_EQ("tr", d.trace_id);
         EXPECT_EQ(1, d.audio_tracks[0].profile_);
         EXPECT_EQ(11u, d.audio_tracks[0].descs.at(0).ssrc);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    StreamParam source = SampleStream();
    c.source(&source);
    StreamParam copy;
    // These labels are set before the assignment so that a slot the copy skips can be told from
    // one it overwrites.
    copy.video_tracks[0].track_label = "old";
    copy.audio_tracks[1].track_label = "old1";
    copy = source;
    c.check(copy);
  }
  // Construction copies by the same rules.
  EXPECT_EQ(SampleStream().ToString(), StreamParam(SampleStream()).ToString());
}

TEST(StreamParamTest, RepeatedCopiesOwnTheirParameterSets) {
  StreamParam a = SampleStream();
  StreamParam b;
  for (int i = 0; i < 100; ++i) {
    b = a;
    a = b;
    a.video_tracks[0].sps.push_back(static_cast<uint8_t>(i));
    // The length is a field of its own that copying respects, so it has to grow together with the
    // vector for the new byte to count.
    a.video_tracks[0].sps_len += 1;
  }
  // Starting from 2 bytes, 100 passes add 100 to `a`. `b` was last assigned before the final
  // push_back, so it stays one byte behind at 101; shared storage would show up here.
  EXPECT_EQ(102, a.video_tracks[0].sps_len);
  EXPECT_EQ(101, b.video_tracks[0].sps_len);
  const StreamParam& alias = b;
  b = alias;  // self-assignment keeps everything
  EXPECT_EQ(101u, b.video_tracks[0].sps.size());
}

TEST(StreamParamTest, GetSsrcsAudioFirstSkippingTracksWithoutDesc) {
  StreamParam s;
  s.audio_track_count = 2;
  s.audio_tracks[0].descs.emplace_back(11);
  s.audio_tracks[1].descs.emplace_back(12);
  s.audio_tracks[2].descs.emplace_back(99);  // not in use
  // The video track is in use but has no desc yet, so the first call must leave it out rather than
  // report an SSRC of 0.
  s.video_track_count = 1;
  std::vector<uint32_t> ssrcs;
  s.GetSsrcs(&ssrcs);
  EXPECT_THAT(ssrcs, ElementsAre(11u, 12u));
  s.video_tracks[0].descs.emplace_back(21);
  // Clearing first keeps the expectation independent of whether GetSsrcs appends or replaces.
  ssrcs.clear();
  s.GetSsrcs(&ssrcs);
  EXPECT_THAT(ssrcs, ElementsAre(11u, 12u, 21u));
}

TEST(StreamParamTest, UpdateTrackParamByLabel) {
  StreamParam dst, src;
  // "screen" sits at index 1 here but at index 0 in `src`, so matching by position instead of
  // label would change the wrong track.
  dst.video_track_count = 2;
  dst.video_tracks[0].track_label = "cam";
  dst.video_tracks[1].track_label = "screen";
  src.video_track_count = 1;
  src.video_tracks[0].track_label = "screen";
  src.video_tracks[0].width = 1920;
  src.video_tracks[0].height = 1080;
  src.video_tracks[0].fps = 15;
  src.video_tracks[0].bitrate_bps = 2000000;
  src.video_tracks[0].reserved = 7;
  src.video_tracks[0].codec = 4;            // not a setting that is refreshed
  src.video_tracks[1].track_label = "cam";  // not in use
  ScopedNetsdkLog log;
  UpdateTrackParam(&dst, src);
  // "cam" keeps the default width because its namesake in `src` lies beyond that side's track
  // count of 1.
  EXPECT_EQ(720, dst.video_tracks[0].width);
  EXPECT_EQ(1920, dst.video_tracks[1].width);
  EXPECT_EQ(1080, dst.video_tracks[1].height);
  EXPECT_EQ(15, dst.video_tracks[1].fps);
  EXPECT_EQ(2000000u, dst.video_tracks[1].bitrate_bps);
  EXPECT_EQ(7, dst.video_tracks[1].reserved);
  EXPECT_EQ(0, dst.video_tracks[1].codec);
  // The logged index is the destination's, and a single line shows that only one track was
  // updated.
  EXPECT_EQ(1, log.Count("Update video track param, i=1, track=screen, "
                         "w=1920, h=1080, fps=15, bps=2000000"));
}

TEST(StreamParamTest, VerifyRtpHeaderExtentionResponse) {
  // `line` is the log text expected on failure, or null where the answer is accepted.
  struct Case {
    RtpExtensionList requested;
    std::vector<uint8_t> answered_ids;
    bool ok;
    const char* line;
  };
  const Case kCases[] = {
      {{{1, 3}, {3, 5}}, {5, 3}, true, nullptr},
      {{{1, 3}, {3, 5}},
       {5, 4},
       false,
       "verify rtp header ext, request[0] fail, type=1, id=3"},
      {{{1, 3}},
       {3, 5},
       false,
       "verify rtp header ext, size fail, request=1, response=2"},
      {{}, {}, true, nullptr},
  };
  for (const Case& c : kCases) {
    // A new capture for each case keeps lines of earlier cases out of the count.
    ScopedNetsdkLog log;
    // All answers share one URI, so the outcome rests on the number of entries and their ids.
    // Order does not matter: ids 5, 3 satisfy a request for 3, 5. One request against two answers
    // fails on size even though id 3 is among them.
    RtpExtensionUriList answered;
    for (uint8_t id : c.answered_ids)
      answered.push_back({id, "urn:x"});
    EXPECT_EQ(c.ok, VerifyRtpHeaderExtentionResponse(c.requested, answered));
    if (c.line) {
      EXPECT_EQ(1, log.Count(c.line));
    }
  }
}

TEST(StreamParamTest, CodecTypeName) {
  // Unknown codes give an empty string, not null, which EXPECT_STREQ tells apart. 1002 and 1003
  // lie between named codes, so a lookup by range would fail here.
  const std::pair<int32_t, const char*> kCases[] = {
      {3, "H264"},   {4, "HEVC"}, {1000, "opus"}, {1001, "G722"}, {1006, "AAC"},
      {1007, "PCM"}, {1002, ""},  {1003, ""},     {0, ""},        {-1, ""}};
  for (const auto& [codec, name] : kCases)
    EXPECT_STREQ(name, CodecTypeName(codec)) << codec;
}

}  // namespace
}  // namespace zephnet
