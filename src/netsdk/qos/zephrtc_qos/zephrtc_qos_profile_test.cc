/*
 * Checks how track descriptions become engine records. A StreamParam built here goes through
 * GenerateQosPubProfile or GenerateQosSubProfile, and single tracks go straight to
 * GetQosPubProfile and GetQosSubProfile, so payload choice, defaults and text cuts can be tested
 * apart from track counting. The last test covers out-of-range counts and the URL key without its
 * query.
 */
#include "netsdk/qos/zephrtc_qos/zephrtc_qos_profile.h"

#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace zephnet::test_qos_profile {

// The payload count doubles as the write index, so the pairs keep the order given; that order
// decides which pair wins when two set the same field.
TrackDesc Desc(uint32_t ssrc, std::initializer_list<TrackDesc::Payload> pairs) {
  TrackDesc d(ssrc);
  for (const TrackDesc::Payload& p : pairs)
    d.payloads[d.payload_size++] = p;
  return d;
}

// Ids start at 1 while the names start at 0, so entry k of a record must hold id k + 1 and
// "urn:ext:k".
RtpExtensionUriList Extensions(int n) {
  RtpExtensionUriList list;
  for (int i = 0; i < n; ++i)
    list.push_back(
        {static_cast<uint8_t>(i + 1), "urn:ext:" + std::to_string(i)});
  return list;
}

// One audio track without description and one video track.
StreamParam AudioWithoutSsrcAndVideo() {
  StreamParam s;
  s.url = "kolt://h/app/s?token=1";
  s.stream_id = 3;
  s.audio_track_count = 1;
  s.audio_tracks[0].track_label = "halden_audio";
  s.audio_tracks[0].codec = 1000;
  s.video_track_count = 1;
  VideoTrackParam& v = s.video_tracks[0];
  v.track_label = "halden_video_camera_large";
  v.codec = 3;
  v.bitrate_bps = 900000;
  v.width = 640;
  v.height = 360;
  v.fps = 15;
  v.ltr = 5;
  v.scc = 1;
  // In the publish record the pair {3, 96} gives pt 96, {2, 127} gives red_pt 127, and {5, 118}
  // gives fec_type 2 with fec_pt 118.
  v.descs.push_back(Desc(1234, {{3, 96}, {2, 127}, {5, 118}}));
  return s;
}

TEST(ZephrtcQosProfileTest, PublishRecordsInTrackOrder) {
  const PubProfile p = GenerateQosPubProfile(AudioWithoutSsrcAndVideo(), "s",
                                             Extensions(2), Extensions(9));
  ASSERT_EQ(p.records.size(), 2u);  // the audio record counts, all zero
  const rqse_pub_stream zero{};
  EXPECT_EQ(std::memcmp(&p.records[0], &zero, sizeof(zero)), 0);
  // The audio track has no SSRC, so it takes a record slot but yields no track copy; indexes into
  // records and tracks therefore differ.
  ASSERT_EQ(p.tracks.size(), 1u);
  EXPECT_EQ(p.tracks[0].media_pt, 96);
  EXPECT_TRUE(p.tracks[0].is_pub);
  const rqse_pub_stream& v = p.records[1];
  EXPECT_EQ(v.ssrc, 1234u);
  EXPECT_FALSE(v.is_audio);
  EXPECT_STREQ(v.msid, "halden_video_camera_large");
  EXPECT_STREQ(v.cname, "stream3");
  EXPECT_STREQ(v.codec, "H264");
  EXPECT_EQ(v.pt, 96);
  EXPECT_EQ(v.red_pt, 127);
  EXPECT_EQ(v.fec_type, 2);
  EXPECT_EQ(v.fec_pt, 118);
  EXPECT_EQ(v.def_bw, 900000u);
  EXPECT_EQ(v.W, 640);
  EXPECT_EQ(v.fps, 15);
  EXPECT_TRUE(v.ltr);
  EXPECT_TRUE(v.scc);
  // Eight extensions fill every entry; the ninth is left out.
  for (int k = 0; k < 8; ++k) {
    EXPECT_TRUE(v.extensions[k].used);
    EXPECT_EQ(v.extensions[k].ext_id, k + 1);
  }
  EXPECT_STREQ(v.extensions[7].url, "urn:ext:7");
}

TEST(ZephrtcQosProfileTest, PayloadPairsLaterOverrideEarlier) {
  struct Case {
    std::initializer_list<TrackDesc::Payload> pairs;
    uint16_t pt, red_pt, fec_type, fec_pt;
    uint16_t sub_red_pt;  // video default 98
  };
  // Kinds 3 and 4 both set the payload type, so {3, 96} followed by {4, 100} ends at 100 and the
  // reverse order at 96. Kind 7 changes nothing.
  const Case kCases[] = {
      {{{3, 96}, {2, 127}, {5, 118}}, 96, 127, 2, 118, 127},
      {{{4, 100}, {3, 96}}, 96, 0, 0, 0, 98},
      {{{3, 96}, {4, 100}, {7, 1}}, 100, 0, 0, 0, 98},
      {{}, 0, 0, 0, 0, 98},
  };
  for (const Case& c : kCases) {
    QosTrack t;
    t.type = kTrackVideo;
    t.desc = Desc(9, c.pairs);
    const rqse_pub_stream pub = GetQosPubProfile(&t, {});
    EXPECT_EQ(pub.pt, c.pt);
    EXPECT_EQ(pub.red_pt, c.red_pt);
    EXPECT_EQ(pub.fec_type, c.fec_type);
    EXPECT_EQ(pub.fec_pt, c.fec_pt);
    EXPECT_EQ(t.media_pt, c.pt);
    const rqse_sub_stream sub = GetQosSubProfile(&t, {});
    EXPECT_EQ(sub.pt, c.pt);
    EXPECT_EQ(sub.red_pt, c.sub_red_pt);
    EXPECT_EQ(sub.fec_pt, c.fec_pt);
  }
  // Audio subscriptions default to RED 127; cname and msid are cut to fit.
  QosTrack a;
  a.type = kTrackAudio;
  a.stream_id = -2147483647;
  a.msid = std::string(200, 'm');
  a.sample_rate = 48000;
  a.channels = 2;
  const rqse_sub_stream sub = GetQosSubProfile(&a, {});
  EXPECT_EQ(sub.red_pt, 127);
  // The full name has 17 characters; 15 are kept.
  EXPECT_EQ(std::string(sub.cname),
            std::string("stream-2147483647").substr(0, 15));
  EXPECT_EQ(std::strlen(sub.msid), 127u);
  EXPECT_EQ(sub.spl_rt, 48000u);
  EXPECT_EQ(sub.chn_cnt, 2);
}

TEST(ZephrtcQosProfileTest, CountsAndUrls) {
  StreamParam s = AudioWithoutSsrcAndVideo();
  s.audio_track_count = 0;
  s.video_track_count = 0;
  EXPECT_TRUE(GenerateQosSubProfile(s, "s", {}, {}).records.empty());
  // Counts past the eight slots of each kind never read beyond them.
  s.audio_track_count = 1000;
  // The audio count 1000 is cut to 8 and the video count -3 adds nothing, which gives 8 records.
  // No audio slot has an SSRC, so no track is made.
  s.video_track_count = -3;
  const SubProfile sub = GenerateQosSubProfile(s, "s", {}, {});
  EXPECT_EQ(sub.records.size(), 8u);
  EXPECT_TRUE(sub.tracks.empty());

  EXPECT_EQ(BaseUrl("kolt://h/a/s?x=1?y"), "kolt://h/a/s");
  EXPECT_EQ(BaseUrl("kolt://h/a/s"), "kolt://h/a/s");
  EXPECT_EQ(BaseUrl(""), "");
  EXPECT_EQ(BaseUrl("kolt://h/a/s?x=1"), BaseUrl("kolt://h/a/s?y=2"));
  EXPECT_NE(BaseUrl("kolt://h/a/s"), BaseUrl("kolt://h/a/s2"));
}

}  // namespace zephnet::test_qos_profile
