/*
 * Exercises the translation in both directions: tracks made by two small factories go through the
 * request builders, and hand-made mini SDPs go through the answer parser. The builders take a
 * track by pointer and rewrite the payload entries of its first SSRC group, so the table cases
 * start from a fresh track and check both the track and the SDP made from it. Where input is
 * dropped or rejected, a scoped log capture, created before the call, counts the expected lines.
 * The last tests cover the plain mappings of codecs, result codes, AAC bytes and header
 * extensions.
 */
#include "netsdk/signaling/kolt/signaling_helper.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netsdk/common/netsdk_msg.h"
#include "netsdk/common/testing/netsdk_log_capture.h"
#include "rqse/rtp_rtcp/rtp_extension_uris.h"

namespace zephnet {
namespace kolt {
namespace {

using PayloadList = std::vector<std::pair<int, int>>;

// Reads only the first payload_size entries of the group. The pairs are (kind, payload type) in
// stored order, so comparisons also fail when the right entries come in the wrong order.
PayloadList PayloadsOf(const TrackDesc& d) {
  PayloadList out;
  for (int i = 0; i < d.payload_size; ++i)
    out.emplace_back(d.payloads[i].kind, d.payloads[i].payload_type);
  return out;
}

// With with_group false the track has no SSRC group, which takes the builders down their
// empty-track path. The bit rate is 64 * 1024, so that it reads as 64 in the SDP.
AudioTrackParam Audio(int32_t codec,
                      int32_t rate,
                      int32_t channels,
                      bool with_group = true) {
  AudioTrackParam a;
  a.track_label = "halden_audio";
  a.codec = codec;
  a.sample_rate = rate;
  a.channels = channels;
  a.bitrate_bps = 65536;
  if (with_group)
    a.descs.push_back(TrackDesc(0x1111));
  return a;
}

// The bit rate is 1500 * 1024 and is expected as a maximum of 1500 in the msid info.
VideoTrackParam Video(const char* label, bool with_group = true) {
  VideoTrackParam v;
  v.track_label = label;
  v.codec = kNetsdkH264;
  v.bitrate_bps = 1024 * 1500;
  if (with_group)
    v.descs.push_back(TrackDesc(0x2222));
  return v;
}

TEST(KoltHelperTest, AudioDefaultsByStreamMode) {
  struct Case {
    const char* what;
    int mode;
    int32_t codec, rate, channels;
    PayloadList payloads;
    ByteBuffer codec_config;
    ByteBuffer trans_config;
  };
  // The kind 3 entry is the codec's own payload type and kind 2 is RED. AAC gets no RED entry, and
  // its second transport byte is 0x00 instead of 0x40. Mono opus keeps payload type 111 but is
  // announced with 2 channels; G722 given with rate and channels 0 is announced as 16000 Hz mono.
  const Case kCases[] = {
      {"opus stereo, mode 0",
       0,
       kNetsdkOpus,
       48000,
       2,
       {{3, 115}, {2, 127}},
       MakeAudioCodecConfig({2, 48000, 2}),
       {0xD0, 0x40}},
      {"opus mono 111 made stereo",
       0,
       kNetsdkOpus,
       48000,
       1,
       {{3, 111}, {2, 127}},
       MakeAudioCodecConfig({2, 48000, 2}),
       {0xD0, 0x40}},
      {"aac, mode 1",
       1,
       kNetsdkAac,
       44100,
       2,
       {{3, 99}},
       MakeAudioCodecConfig({1, 44100, 2}),
       {0xD0, 0x00}},
      {"g722, mode 1",
       1,
       kNetsdkG722,
       0,
       0,
       {{3, 9}, {2, 127}},
       MakeAudioCodecConfig({3, 16000, 1}),
       {0xD0, 0x40}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    AudioTrackParam a = Audio(c.codec, c.rate, c.channels);
    MiniSdp sdp;
    RtcpAppAddAudioConfig(c.mode, &a, &sdp);
    EXPECT_EQ(c.payloads, PayloadsOf(a.descs[0]));
    ASSERT_EQ(1u, sdp.audio_tracks.size());
    EXPECT_EQ(c.codec_config, sdp.audio_tracks[0].codec_config);
    EXPECT_EQ(c.trans_config, sdp.audio_tracks[0].trans_config);
    // 65536 bit/s divided by 1024 gives 64.
    EXPECT_EQ(MakeBitrateConfig({64, 0, 0}), sdp.audio_tracks[0].bitrate);
  }
  // Without an SSRC group: the empty-track form, logged.
  zephnet_test::ScopedNetsdkLog log;
  AudioTrackParam empty = Audio(kNetsdkOpus, 48000, 2, false);
  MiniSdp sdp;
  RtcpAppAddAudioConfig(0, &empty, &sdp);
  // The track is still appended, with the transport bytes of the opus cases but SSRC 0.
  EXPECT_EQ((ByteBuffer{0xD0, 0x40}), sdp.audio_tracks[0].trans_config);
  EXPECT_EQ(0u, sdp.audio_tracks[0].ssrc);
  EXPECT_EQ(1, log.Count("empty audio track, msid=halden_audio"));
}

TEST(KoltHelperTest, VideoDefaultsByStreamMode) {
  struct Case {
    const char* what;
    int mode;
    const char* label;
    PayloadList preset;  // used when mode is neither 0 nor 1
    PayloadList payloads;
    ByteBuffer trans_config;
    uint8_t pt;
  };
  // The kind 4 entry also becomes the track's pt, and kind 5 is FEC. In mode 1 the label chooses
  // between 127 and 100. Unlike audio, RED alone does not change the transport bytes: they differ
  // only in the case that has a FEC entry.
  const Case kCases[] = {
      {"mode 0", 0, "v", {}, {{4, 127}, {5, 101}, {2, 98}}, {0xD1, 0x40}, 127},
      {"mode 1, large camera",
       1,
       "halden_video_camera_large",
       {},
       {{4, 127}},
       {0xD0, 0x00},
       127},
      {"mode 1, other",
       1,
       "halden_video_camera_small",
       {},
       {{4, 100}},
       {0xD0, 0x00},
       100},
      {"RED only",
       2,
       "v",
       {{4, 96}, {2, 98}},
       {{4, 96}, {2, 98}},
       {0xD0, 0x00},
       96},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    VideoTrackParam v = Video(c.label);
    // Only the mode 2 case has a preset. That mode has no defaults, so these entries must come
    // through unchanged and decide the track's pt.
    for (const auto& [kind, pt] : c.preset) {
      v.descs[0].payloads[v.descs[0].payload_size++] = {
          kind, static_cast<uint8_t>(pt)};
    }
    MiniSdp sdp;
    RtcpAppAddVideoConfig(c.mode, &v, &sdp);
    EXPECT_EQ(c.payloads, PayloadsOf(v.descs[0]));
    // at() throws if no track was appended, so the case fails instead of reading past an empty
    // vector.
    const MiniSdpVideoTrack& t = sdp.video_tracks.at(0);
    EXPECT_EQ(c.trans_config, t.trans_config);
    EXPECT_EQ(c.pt, t.pt);
    MsidInfo info;
    ASSERT_TRUE(ReadMsidInfo(t.msid_info, &info));
    EXPECT_EQ(1500, info.max);
  }
  VideoTrackParam v = Video("v");
  MiniSdp sdp;
  RtcpAppAddVideoConfig(0, &v, &sdp);
  // 101 is the FEC payload type that mode 0 put into the group, and 0x2222 is that group's SSRC.
  EXPECT_EQ(MakeFecConfig({2, 101, 0x2222, 0x2222}),
            sdp.video_tracks[0].fec_config);
  EXPECT_EQ((ByteBuffer{2}), sdp.video_tracks[0].fec_alg);
}

TEST(KoltHelperTest, PublishAndSubscribeParams) {
  StreamParam s;
  s.url = "kolt://h/live/a";
  s.stream_mode = 0;
  s.audio_track_count = 1;
  s.audio_tracks[0] = Audio(kNetsdkOpus, 48000, 2);
  s.video_track_count = 1;
  s.video_tracks[0] = Video("halden_video_camera_large");
  // Extension type 1 is listed twice; the first id, 3, is kept and 9 is dropped, which gives the
  // flat pairs 1,3,4,2 below.
  const RtpExtensionList exts = {{1, 3}, {4, 2}, {1, 9}};
  PubParam pub;
  BuildPubParam(&pub, &s, "", exts, "t");
  EXPECT_EQ(1, pub.session.flag);
  EXPECT_EQ(1, pub.session.head.present);
  EXPECT_EQ((ByteBuffer{1, 3, 4, 2}), pub.session.head.rtp_ext);
  EXPECT_EQ((ByteBuffer{0x80}), pub.mini_sdp.head.caps);
  EXPECT_EQ(1u, pub.mini_sdp.audio_tracks.size());
  EXPECT_EQ(1u, pub.mini_sdp.video_tracks.size());
  // On the wire, the empty cookie leaves item 23 starting with the flag.
  TLVWriter w;
  WriteRequestItems(kSubTypePub, &pub, &w);
  ByteBuffer session;
  // The read has to succeed before session[0] is touched, since the buffer starts out empty.
  ASSERT_EQ(0, TLVReader(w.Data(), false).ReadBytes(23, &session));
  EXPECT_EQ(3, session[0]);

  // A subscribe without SSRC groups: msids only, no head.
  StreamParam sub_stream;
  sub_stream.url = "kolt://h/live/a";
  sub_stream.audio_track_count = 1;
  sub_stream.audio_tracks[0].track_label = "au";
  sub_stream.video_track_count = 2;
  sub_stream.video_tracks[0].track_label = "v1";
  sub_stream.video_tracks[1].track_label = "v2";
  SubParam sub;
  BuildSubParam(&sub, &sub_stream, "ck", exts, "t");
  // The audio msid comes first, then the video msids in track order.
  EXPECT_EQ((std::vector<std::string>{"au", "v1", "v2"}), sub.msids);
  EXPECT_TRUE(sub.mini_sdp.audio_tracks.empty());
  EXPECT_EQ(0, sub.session.head.present);
  EXPECT_EQ(0u, sub.session.flag);
  TLVWriter sw;
  WriteRequestItems(kSubTypeSub, &sub, &sw);
  ByteBuffer sub_session;
  ASSERT_EQ(0, TLVReader(sw.Data(), false).ReadBytes(23, &sub_session));
  // After the leading byte comes the cookie's length in two bytes, high byte first (0, 2), and
  // then the cookie itself.
  EXPECT_EQ((ByteBuffer{1, 0, 2, 'c', 'k'}), sub_session);
  EXPECT_EQ(0, TLVReader(sw.Data(), false).Count(4));
}

TEST(KoltHelperTest, UpdatesSendCommandsUpToTwo) {
  zephnet_test::ScopedNetsdkLog log;
  StreamParam s;
  s.url = "u";
  s.stream_mode = 1;
  s.video_track_count = 2;
  s.video_tracks[0] = Video("v1");
  s.video_tracks[1] = Video("v2", false);
  StreamSubUpdateMsg sub_msg(s);
  // Commands 0 and 2 pass and keep their order, so "c" moves up to index 1. Command 5 is left out,
  // and its log line carries 3 as the command type.
  sub_msg.updates = {{0, "a"}, {5, "b"}, {2, "c"}};
  SubUpdParam subu;
  BuildSubUpdParam(&subu, &sub_msg, "t");
  ASSERT_EQ(2u, subu.msid_updates.size());
  EXPECT_EQ("c", subu.msid_updates[1].msid);
  EXPECT_EQ(1, log.Count("cmd_type=3, msid=b"));
  EXPECT_EQ(2u, subu.mini_sdp.video_tracks.size());  // with the empty one
  EXPECT_EQ(1, log.Count("sub upd msid size=2, audio num=0, video num=2"));
  StreamPubUpdateMsg pub_msg(s);
  PubUpdParam pubu;
  BuildPubUpdParam(&pubu, &pub_msg, "t");
  // A publish update leaves out v2, which has no SSRC group, while the subscribe update above
  // keeps it as an empty track.
  EXPECT_EQ(1u, pubu.mini_sdp.video_tracks.size());
}

TEST(KoltHelperTest, AnswerBecomesStreamParam) {
  MiniSdp sdp;
  MiniSdpAudioTrack a;
  a.enable = 1;
  a.pt = 99;
  a.msid = {'a'};
  a.ssrc = 5;
  // Deliberately disagrees with aac_config on rate and channels, to show which of the two wins.
  a.codec_config = MakeAudioCodecConfig({1, 48000, 1});
  // The bits are 00010 0100 0010: object type 2, stored as 1; frequency index 4, which is 44100
  // Hz; 2 channels. These values replace the 48000 Hz mono of codec_config.
  a.aac_config = {0x12, 0x10};
  a.red_config = MakeRedConfig({1, 127});
  a.bitrate = MakeBitrateConfig({64, 0, 0});
  MiniSdpAudioTrack inactive = a;
  // Enabled but not active, which is enough for the parser to skip the track.
  inactive.active = 0;
  MiniSdpAudioTrack long_aac = a;
  long_aac.aac_config.assign(25, 0x12);
  sdp.audio_tracks = {a, inactive, long_aac};
  for (int i = 0; i < 7; ++i)
    sdp.audio_tracks.push_back(a);  // a ninth and tenth are ignored
  MiniSdpVideoTrack v;
  v.enable = 1;
  v.pt = 100;
  v.ssrc = 6;
  // Codec 3 is H264 screen content, so it comes back as plain H264 with the scc flag set.
  v.codec = 3;
  v.trans_config = MakeTransConfig(3, true, false, 1, true);
  v.fec_config = MakeFecConfig({2, 101, 6, 6});
  v.red_config = MakeRedConfig({1, 98});
  v.sps = {1, 2};
  v.msid_info = MakeMsidInfo({0, 0, 1500, 0, 0});
  sdp.video_tracks = {v};

  zephnet_test::ScopedNetsdkLog log;
  StreamParam s;
  s.stream_mode = 1;
  ParseSdpToStreamParam(sdp, &s, "t");
  EXPECT_EQ(7, s.audio_track_count);  // 8 looked at, one inactive
  const AudioTrackParam& t = s.audio_tracks[0];
  EXPECT_EQ(kNetsdkAac, t.codec);
  EXPECT_EQ(44100, t.sample_rate);
  EXPECT_EQ(2, t.channels);
  EXPECT_EQ(1, t.profile_);
  EXPECT_EQ(2, t.aac_config_len);
  EXPECT_EQ((PayloadList{{3, 99}, {2, 127}}), PayloadsOf(t.descs[0]));
  EXPECT_EQ(65536u, t.bitrate_bps);
  // The over-long configuration: not copied, and no length without bytes.
  EXPECT_EQ(0, s.audio_tracks[1].aac_config_len);
  EXPECT_EQ(1, log.Count("aac config too long, len=25"));
  EXPECT_EQ(1, log.Count("skip audio track lable=a, enable=1, active=0"));

  ASSERT_EQ(1, s.video_track_count);
  const VideoTrackParam& vt = s.video_tracks[0];
  EXPECT_EQ(kNetsdkH264, vt.codec);
  EXPECT_EQ(1, vt.scc);
  // The track's own payload type comes first, then FEC from fec_config, then RED from red_config.
  EXPECT_EQ((PayloadList{{4, 100}, {5, 101}, {2, 98}}),
            PayloadsOf(vt.descs[0]));
  EXPECT_EQ(2, vt.sps_len);
  EXPECT_EQ(1500u * 1024, vt.bitrate_bps);

  // Stream mode 0 and sdp version 1: codecs from the payload types.
  StreamParam s0;
  MiniSdp opus;
  // The copy keeps the AAC codec_config and aac_config, so getting opus at 48000 Hz stereo proves
  // that payload type 115 alone decided.
  MiniSdpAudioTrack o = a;
  o.pt = 115;
  opus.audio_tracks = {o};
  ParseSdpToStreamParam(opus, &s0, "t");
  EXPECT_EQ(kNetsdkOpus, s0.audio_tracks[0].codec);
  EXPECT_EQ(48000, s0.audio_tracks[0].sample_rate);
  EXPECT_EQ(2, s0.audio_tracks[0].channels);
}

TEST(KoltHelperTest, CodecAndResultMappings) {
  zephnet_test::ScopedNetsdkLog log;
  EXPECT_EQ(0, GetNetsdkAudioCodecType(4));  // PCMA has no way in
  EXPECT_EQ(1, log.Count("invalid kolt audio codec=4"));
  EXPECT_EQ(0, GetKoltAudioCodecType(kNetsdkPcma));
  EXPECT_EQ(3, GetKoltVideoCodecType(kNetsdkH264, 1));
  EXPECT_EQ(1, GetKoltVideoCodecType(kNetsdkH264, 0));
  // The scc flag has no effect on HEVC.
  EXPECT_EQ(2, GetKoltVideoCodecType(kNetsdkHevc, 1));

  // 302 and 601 stand for codes without a mapping of their own, which become 4.
  const std::pair<int, int> kCodes[] = {{200, 0}, {404, 1}, {403, 2}, {611, 3},
                                        {511, 5}, {501, 7}, {302, 4}, {601, 4}};
  for (const auto& [code, result] : kCodes)
    EXPECT_EQ(result, KoltCodeToSignalingCode(code, "t", "u")) << code;
  StreamParam empty;
  empty.stream_mode = 1;
  int32_t result = 0;
  CheckSignalSuccessWithoutStreams(empty, "t", &result);
  EXPECT_EQ(9, result);
  // The same empty stream in mode 0 stays a plain success.
  empty.stream_mode = 0;
  result = 0;
  CheckSignalSuccessWithoutStreams(empty, "t", &result);
  EXPECT_EQ(0, result);

  struct Aac {
    std::vector<uint8_t> bytes;
    bool ok;
    int type, rate, channels;
  };
  // In the explicit case, index 15 (1111) announces a 24-bit frequency: 7 bits of 0x80, then 0x00
  // and 0x7D, then the top bit of 0x08, making 125 * 2 = 250. The next four bits, 0001, mean mono.
  // Without the fifth byte only 23 of the 24 bits are there. A lone 0x12 ends inside the frequency
  // index.
  const Aac kAac[] = {
      {{0x12, 0x10}, true, 1, 44100, 2},
      {{0x12, 0x08}, true, 1, 44100, 1},
      // An explicit frequency: 250 Hz, mono; cut short; zero.
      {{0x17, 0x80, 0x00, 0x7D, 0x08}, true, 1, 250, 1},
      {{0x17, 0x80, 0x00, 0x7D}, false, 1, 0, 0},
      {{0x17, 0x80, 0x00, 0x00, 0x08}, false, 1, 0, 0},
      {{0x12}, false, 1, 0, 0},
  };
  for (const Aac& c : kAac) {
    AacConfig out;
    EXPECT_EQ(c.ok, ParseAacConfig(c.bytes.data(), c.bytes.size(), &out));
    // After a failed parse the contents of out are not checked.
    if (c.ok) {
      EXPECT_EQ(c.type, out.type);
      EXPECT_EQ(c.rate, out.sample_rate);
      EXPECT_EQ(c.channels, out.channels);
    }
  }
}

TEST(KoltHelperTest, AnswerExtensionsSplitByMedia) {
  RtpExtensionUriList audio, video;
  // The pairs are (1,3), (4,2) and (10,5); the trailing 7 has no id and is ignored. Type 1 goes to
  // both lists, type 4 to audio only, and type 10 to neither.
  BuildRtpHeaderExtentionParam({1, 3, 4, 2, 10, 5, 7}, &audio, &video);
  ASSERT_EQ(2u, audio.size());
  EXPECT_EQ(3, audio[0].id);
  EXPECT_EQ(webrtc_qos::kTransportSequenceNumberUri, audio[0].uri);
  EXPECT_EQ(2, audio[1].id);
  EXPECT_EQ(webrtc_qos::kAudioLevelUri, audio[1].uri);
  ASSERT_EQ(1u, video.size());
  EXPECT_EQ(webrtc_qos::kTransportSequenceNumberUri, video[0].uri);
  RtpExtensionUriList a2, v2;
  BuildRtpHeaderExtentionParam({7, 1, 9, 2}, &a2, &v2);
  ASSERT_EQ(1u, a2.size());
  EXPECT_EQ(webrtc_qos::kAudioRankingLevelUri, a2[0].uri);
  ASSERT_EQ(1u, v2.size());
  EXPECT_EQ(webrtc_qos::kPictureIdUri, v2[0].uri);
}

}  // namespace
}  // namespace kolt
}  // namespace zephnet
