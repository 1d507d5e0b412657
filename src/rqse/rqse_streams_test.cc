/*
 * Checks the stream helpers on hand-built records and contexts, with no engine running. Each test
 * fills in the fields that matter, calls one function and compares what it returns or writes back;
 * a log capture covers the paths that report through the log. The cases sit on the edges of the
 * rules: a cap below the floor, a tie between cameras, the last millisecond in which a server
 * figure counts, and the exact spacing of the printed line.
 */
#include "rqse/rqse_streams.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/components/congestion_control/qos_bandwidth_allocator.h"
#include "rqse/rqse_context.h"

namespace webrtc_qos::test_rqse_streams {

// Zeroing the whole record leaves the extension slots unused and the numbers at 0, so a test sets
// only what it needs. snprintf cuts a long msid to the field and keeps the terminator.
rqse_pub_stream PubRecord(uint32_t ssrc, bool audio, const char* msid) {
  rqse_pub_stream r;
  std::memset(&r, 0, sizeof(r));
  r.ssrc = ssrc;
  r.is_audio = audio;
  std::snprintf(r.msid, sizeof(r.msid), "%s", msid);
  std::snprintf(r.cname, sizeof(r.cname), "stream1");
  std::snprintf(r.codec, sizeof(r.codec), audio ? "opus" : "H264");
  return r;
}

// The table relies on the context's default names for the audio and large camera tracks; its last
// two rows take the fallback.
TEST(RqseStreamsTest, TrackNamesGiveStreamTypes) {
  rqse_context context;
  const struct {
    const char* msid;
    int32_t type;
  } kCases[] = {
      {"halden_audio", 0},
      {"halden_video_camera_large", 2},
      {"halden_video_camera_small", 1},
      {"halden_video_camera_super", 3},
      {"halden_video_screen_share", 4},
      {"anything else", 2},
      {"", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.msid);
    EXPECT_EQ(rqse_stream_type_of_track(context, c.msid), c.type);
  }
  // In duv mode the context's names change.
  context.audio_track_name = "duv audio";
  context.video_track_name_large = "duv video";
  EXPECT_EQ(rqse_stream_type_of_track(context, "duv audio"), 0);
  EXPECT_EQ(rqse_stream_type_of_track(context, "duv video"), 2);
  // The old audio name is no longer special once the context holds another, so it falls through to
  // 2.
  EXPECT_EQ(rqse_stream_type_of_track(context, "halden_audio"), 2);
}

// Covers the floor, the cap and a value between them; in the last row the floor would give 20000,
// but the def_bw of 10000 wins.
TEST(RqseStreamsTest, MinimumBitrateIsWrittenBack) {
  const struct {
    bool audio;
    uint32_t min_bw, def_bw, expected;
  } kCases[] = {
      {false, 0, 500000, 20000},       {true, 0, 500000, 16000},
      {false, 900000, 500000, 500000}, {true, 900000, 500000, 500000},
      {false, 300000, 500000, 300000}, {false, 0, 10000, 10000},
  };
  for (const auto& c : kCases) {
    rqse_pub_stream r = PubRecord(1, c.audio, "x");
    r.min_bw = c.min_bw;
    r.def_bw = c.def_bw;
    rqse_clamp_min_bw(&r);
    EXPECT_EQ(r.min_bw, c.expected) << c.audio << " " << c.min_bw;
  }
}

TEST(RqseStreamsTest, PaddingPrefersScreenThenTheBestCamera) {
  rqse_context context;
  // Replaces the map under the mutex and releases it on return, which the next call needs because
  // rqse_update_padding_preference locks the same non-recursive mutex.
  auto set = [&](std::vector<std::pair<uint32_t, VideoPublication>> v) {
    std::lock_guard<std::mutex> lock(context.video_map_mutex);
    context.send_video_map.clear();
    for (auto& [ssrc, e] : v)
      context.send_video_map[ssrc] = e;
  };
  VideoPublication small{"s", 1};
  VideoPublication large{"l", 2};
  VideoPublication super{"u", 3};
  VideoPublication screen{"halden_video_screen_share", 4};
  VideoPublication excluded_super{"u", 3, true, false, true};

  set({{10, small}, {20, large}});
  rqse_update_padding_preference(&context);
  EXPECT_EQ(context.padding_prefer_ssrc_v, 20u);
  // A screen stream wins even beside a super stream.
  set({{10, super}, {30, screen}});
  rqse_update_padding_preference(&context);
  EXPECT_EQ(context.padding_prefer_ssrc_v, 30u);
  tavo_test::ScopedLogCapture log;
  set({{5, excluded_super}, {7, small}});
  // The excluded super stream is skipped with an error, so the small stream is the best one left
  // although its type ranks lower.
  rqse_update_padding_preference(&context);
  EXPECT_EQ(context.padding_prefer_ssrc_v, 7u);
  EXPECT_TRUE(log.Contains("<RQSE> Wrong TrackId!"));
  set({});
  rqse_update_padding_preference(&context);
  EXPECT_EQ(context.padding_prefer_ssrc_v, 0u);
}

TEST(RqseStreamsTest, LargestCameraIsPushedWhenNoneIs) {
  // Sets type and stream_type alike; the selection goes by type, while stream_type only reaches
  // the log.
  auto record = [](int32_t type, uint32_t max, int32_t reason) {
    qos_bw_alloc_stream r;
    r.type = type;
    r.stream_type = type;
    r.master_max_bps = max;
    r.in_push_reason = reason;
    return r;
  };
  // 300k / 1.2M / 1.2M in SSRC order: the last 1.2M.
  std::vector<qos_bw_alloc_stream> d = {
      record(0, 64000, 1), record(1, 300000, 0), record(2, 1200000, 0),
      record(3, 1200000, 0)};
  rqse_push_largest_camera(d.data(), 4);
  EXPECT_EQ(d[2].in_push_reason, 0);
  EXPECT_EQ(d[3].in_push_reason, 3);
  // A pushed camera: nothing changes; a screen does not count.
  std::vector<qos_bw_alloc_stream> pushed = {
      record(4, 2000000, 1), record(1, 300000, 2), record(2, 1200000, 0)};
  // The small camera's reason 2 stops the pass, so the larger camera, not yet pushed, keeps 0.
  rqse_push_largest_camera(pushed.data(), 3);
  EXPECT_EQ(pushed[2].in_push_reason, 0);
  std::vector<qos_bw_alloc_stream> screen_only = {record(4, 2000000, 1),
                                                  record(2, 1000, 0)};
  rqse_push_largest_camera(screen_only.data(), 2);
  EXPECT_EQ(screen_only[1].in_push_reason, 3);
}

TEST(RqseStreamsTest, DownLimitFollowsAFreshUpstreamFigure) {
  rqse_context context;
  context.r_lrg = 400;
  context.r_sml = 0;
  context.last_upstream_info_ms = 10000;
  // 400 kbps is 400000 bps, and 90 % of that is 360000; one millisecond later the figure is too
  // old.
  EXPECT_EQ(rqse_down_limit_bps(context, 2, 10000 + 3999), 360000u);
  EXPECT_EQ(rqse_down_limit_bps(context, 2, 10000 + 4000), 0u);
  EXPECT_EQ(rqse_down_limit_bps(context, 1, 10000), 0u);  // no figure
  EXPECT_EQ(rqse_down_limit_bps(context, 0, 10000), 0u);  // audio
  context.r_scr = 65535;
  EXPECT_EQ(rqse_down_limit_bps(context, 4, 10000), 58981500u);
}

TEST(RqseStreamsTest, StreamPrintGolden) {
  rqse_pub_stream v = PubRecord(2222, false, "halden_video_camera_large");
  v.pt = 96;
  v.red_pt = 127;
  v.fec_type = 2;
  v.fec_pt = 118;
  v.W = 1280;
  v.H = 720;
  v.fps = 30;
  v.def_bw = 1200000;
  v.min_bw = 20000;
  v.ltr = true;
  // Slot 1 is used while slot 0 is not, which shows that the printer looks past an unused slot.
  v.extensions[1].used = true;
  v.extensions[1].ext_id = 3;
  std::snprintf(v.extensions[1].url, sizeof(v.extensions[1].url), "urn:x");
  rqse_pub_stream a = PubRecord(1111, true, "halden_audio");
  a.pt = 111;
  a.spl_rt = 48000;
  a.chn_cnt = 2;
  a.def_bw = 64000;
  a.min_bw = 16000;
  const rqse_pub_stream both[] = {a, v};
  tavo_test::ScopedLogCapture log;
  const std::string line = rqse_print_streams(both, 2, nullptr, 0, 1);
  // The match is exact, down to the two spaces between records: one follows a record's closing
  // bracket, the other precedes the next opening one.
  EXPECT_EQ(line,
            "rqse_streams BGN [pub] cnt=2 op=add [ ssrc=1111 "
            "msid=halden_audio pt=111 codec=opus spl_rt=48000 chn_cnt=2 "
            "red_pt=0 def_bw=64000 min_bw=16000 cname=stream1]  [ ssrc=2222 "
            "msid=halden_video_camera_large pt=96 codec=H264 red_pt=127 "
            "fec_type=2 fec_pt=118 W=1280 H=720 fps=30 scc=0 rcc=0 ltr=1 "
            "def_bw=1200000 min_bw=20000 cname=stream1 | ext_id=3 "
            "url=urn:x] ");
  EXPECT_TRUE(log.Contains("<RQSE> rqse_streams BGN [pub] cnt=2 op=add"));

  rqse_sub_stream s;
  std::memset(&s, 0, sizeof(s));
  s.ssrc = 5678;
  s.is_audio = true;
  std::snprintf(s.msid, sizeof(s.msid), "duv audio");
  // Op 9 lies outside the name table and gives NA; the zeroed cname and codec print as nothing
  // after their equals signs.
  EXPECT_EQ(rqse_print_streams(nullptr, 0, &s, 1, 9),
            "rqse_streams BGN [sub] cnt=1 op=NA [ ssrc=5678 cname= "
            "msid=duv audio pt=0 codec= spl_rt=0 chn_cnt=0 red_pt=0] ");
  EXPECT_EQ(rqse_print_streams(nullptr, 0, nullptr, 0, 0), "");
  EXPECT_TRUE(log.Contains("<RQSE> rqse_streams nothing to print."));
}

}  // namespace webrtc_qos::test_rqse_streams
