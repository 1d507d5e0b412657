/*
 * Checks the mini SDP code by pushing hand-built tracks and heads through the writer and
 * inspecting the result. Items are counted straight off the TLV bytes where the question is what
 * gets written, and whole descriptions are read back where the question is what survives. Two
 * builders supply an audio and a video track that deliberately hold fields their codec must not
 * send. The dump tests compare text only and never touch the wire form.
 */
#include "netsdk/signaling/kolt/mini_sdp.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zephnet {
namespace kolt {
namespace {

// Copies the characters alone, with no terminating zero, so the byte count equals the text length.
ByteBuffer Buf(const std::string& text) {
  return ByteBuffer(text.begin(), text.end());
}

MiniSdpAudioTrack OpusTrack() {
  MiniSdpAudioTrack a;
  a.enable = 1;
  a.pt = 111;
  a.msid = Buf("halden_audio");
  a.ssrc = 1001;
  a.codec_config = MakeAudioCodecConfig({2, 48000, 2});
  // The order is max, min, avg, not ascending: 64 is the maximum, 16 the minimum and 32 the
  // average.
  a.bitrate = MakeBitrateConfig({64, 16, 32});
  // DumpIsOneLine expects this byte to print as use_inband_fec:1 use_dtx:0.
  a.opus_config = {0x40};
  a.aac_config = {0x12, 0x10};  // not written for opus
  a.trans_config = MakeTransConfig(3, true, false, 0, true);
  a.red_config = MakeRedConfig({1, 127});
  return a;
}

// The secondary streams refer back to this track: the FEC string names ssrc 2002 as its primary
// and the RTX string names payload type 100 as its apt. Keep them in step when changing pt or
// ssrc.
MiniSdpVideoTrack H264Track() {
  MiniSdpVideoTrack v;
  v.enable = 1;
  v.pt = 100;
  v.msid = Buf("halden_video_camera_large");
  v.ssrc = 2002;
  v.codec = 1;
  // FEC is a two-bit number here, not a flag; the 2 comes out as fec:1 in the dump, since reading
  // reduces it to a bool.
  v.trans_config = MakeTransConfig(3, true, true, 2, false);
  v.fec_alg = {2, 3};
  v.fec_config = MakeFecConfig({2, 96, 2002, 2003});
  v.rtx_config = MakeRtxConfig({101, 100, 2004});
  v.sps = {1, 2, 3};
  v.pps = {4};
  v.vps = {9, 9};  // H264: never written
  // Encodes to 14 bytes: a 2-byte length holding 5, the five letters, then a 7-byte msid_info.
  v.correlative_msids = {MakeCorrelativeMsid({"small", {2, 1, 500, 100, 300}})};
  v.msid_info = MakeMsidInfo({3, 2, 1500, 200, 800});
  v.ltr = 1;
  return v;
}

TEST(KoltMiniSdpTest, TracksRoundTripUnderTheirConditions) {
  MiniSdp sdp;
  sdp.audio_tracks = {OpusTrack(), OpusTrack()};
  // Same content as the first track, so enable alone decides that it is skipped.
  sdp.audio_tracks[1].enable = 0;
  sdp.video_tracks = {H264Track()};
  TLVWriter w;
  WriteMiniSdp(sdp, &w);
  TLVReader r(w.Data(), false);
  EXPECT_EQ(1, r.Count(2));  // the disabled track stays home
  EXPECT_EQ(1, r.Count(3));
  EXPECT_EQ(0, r.Count(1));  // no head inside item 4

  MiniSdp back;
  ReadMiniSdp(w.Data().data(), w.Data().size(), &back);
  ASSERT_EQ(1u, back.audio_tracks.size());
  ASSERT_EQ(1u, back.video_tracks.size());
  const MiniSdpAudioTrack& a = back.audio_tracks[0];
  // The field defaults to 0, so reading a track item has to mark the track enabled.
  EXPECT_EQ(1, a.enable);
  EXPECT_EQ(111, a.pt);
  EXPECT_EQ(1001u, a.ssrc);
  EXPECT_EQ(sdp.audio_tracks[0].codec_config, a.codec_config);
  EXPECT_EQ(ByteBuffer{0x40}, a.opus_config);
  // The builder filled this; the writer dropped it because the codec configuration says opus.
  EXPECT_TRUE(a.aac_config.empty());
  EXPECT_EQ(sdp.audio_tracks[0].red_config, a.red_config);
  const MiniSdpVideoTrack& v = back.video_tracks[0];
  EXPECT_EQ(sdp.video_tracks[0].fec_config, v.fec_config);
  EXPECT_EQ(sdp.video_tracks[0].rtx_config, v.rtx_config);
  EXPECT_EQ(sdp.video_tracks[0].sps, v.sps);
  EXPECT_TRUE(v.vps.empty());
  EXPECT_EQ(sdp.video_tracks[0].correlative_msids, v.correlative_msids);
  EXPECT_EQ(sdp.video_tracks[0].msid_info, v.msid_info);
  EXPECT_EQ(1, v.ltr);
}

TEST(KoltMiniSdpTest, VideoItemsByCodecAndLength) {
  struct Case {
    const char* what;
    uint8_t codec;
    size_t msid_info_size;
    bool sps, vps, msid_info;
  };
  // A msid_info is one byte of priority and type plus three u16 rates, 7 bytes in all, so the
  // 6-byte row must lose the item. Only H265 sends a vps, and screen content sends no parameter
  // sets at all.
  const Case kCases[] = {
      {"H264", 1, 7, true, false, true},
      {"H265", 2, 6, true, true, false},
      {"screen content", 3, 7, false, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    MiniSdpVideoTrack v;
    v.enable = 1;
    v.codec = c.codec;
    v.sps = {1};
    v.pps = {2};
    v.vps = {3};
    v.msid_info.assign(c.msid_info_size, 0x11);
    TLVWriter block;
    MiniSdp sdp;
    sdp.video_tracks = {v};
    WriteMiniSdp(sdp, &block);
    ByteBuffer inner;
    // ReadBytes returns 0 on success. It unwraps the single video block, so the counts below look
    // at the track's own items and not at the outer level.
    ASSERT_EQ(0, TLVReader(block.Data(), false).ReadBytes(3, &inner));
    TLVReader r(inner.data(), inner.size(), false);
    // Items 8, 9 and 10 are sps, pps and vps; item 14 is the msid_info.
    EXPECT_EQ(c.sps ? 1 : 0, r.Count(8));
    EXPECT_EQ(c.sps ? 1 : 0, r.Count(9));
    EXPECT_EQ(c.vps ? 1 : 0, r.Count(10));
    EXPECT_EQ(c.msid_info ? 1 : 0, r.Count(14));
  }
  // A received screen-content track still reads sps and pps; its vps not.
  TLVWriter track;
  track.WriteU8(4, 3);
  const uint8_t sps[] = {7, 7};
  track.WriteBytes(8, sps, 2);
  // One byte against two for the sps, so swapped fields would show in the sizes below.
  track.WriteBytes(9, sps, 1);
  track.WriteBytes(10, sps, 2);
  TLVWriter outer;
  outer.WriteBlock(3, track);
  MiniSdp back;
  ReadMiniSdp(outer.Data().data(), outer.Data().size(), &back);
  ASSERT_EQ(1u, back.video_tracks.size());
  EXPECT_EQ(2u, back.video_tracks[0].sps.size());
  EXPECT_EQ(1u, back.video_tracks[0].pps.size());
  EXPECT_TRUE(back.video_tracks[0].vps.empty());
  EXPECT_EQ(1, back.video_tracks[0].active);  // item 18 missing
}

TEST(KoltMiniSdpTest, HeadAttributesAndTransConfig) {
  MiniSdpHead head;
  head.attributes.text = Buf("20");
  // The attributes block alone, as item 3 of the head carries it.
  MiniSdpHead h2 = head;
  TLVWriter w;
  WriteMiniSdpHead(h2, &w);
  ByteBuffer attributes;
  ASSERT_EQ(0, TLVReader(w.Data(), false).ReadBytes(3, &attributes));
  // Each item is a type byte, a big-endian u16 length and the payload: item 1 has length 2 for
  // "20", item 2 has length 1 for the value 0. The zero value is still written, while the empty
  // items 3 to 6 leave no trace.
  EXPECT_EQ((ByteBuffer{1, 0, 2, '2', '0', 2, 0, 1, 0}), attributes);
  // A 1-byte rtp_ext and a 4-byte extra are not written.
  h2.rtp_ext = {5};
  h2.extra = {1, 2, 3, 4};
  TLVWriter w2;
  WriteMiniSdpHead(h2, &w2);
  // Extensions come in pairs of bytes, so a single byte describes none.
  EXPECT_EQ(0, TLVReader(w2.Data(), false).Count(2));
  EXPECT_EQ(0, TLVReader(w2.Data(), false).Count(5));
  MiniSdp one_byte_ext;
  one_byte_ext.head.rtp_ext = {5};
  EXPECT_NE(std::string::npos,
            DumpMiniSdp(one_byte_ext).find("rtp_ext: { num:0  } "));

  // Received audio track without item 14 is active.
  TLVWriter audio;
  // One item is enough to make a track; everything else must come from defaults.
  audio.WriteU8(1, 9);
  TLVWriter outer;
  outer.WriteBlock(2, audio);
  MiniSdp back;
  ReadMiniSdp(outer.Data().data(), outer.Data().size(), &back);
  ASSERT_EQ(1u, back.audio_tracks.size());
  EXPECT_EQ(1, back.audio_tracks[0].active);

  // 0xD0 is 11 01 00 00 in bits: direction 3, NACK on, RTX off, FEC off. The second byte, 0x40,
  // just reaches the RED threshold.
  const TransConfig t = ReadTransConfig({0xD0, 0x40});
  EXPECT_EQ(3, t.direction);
  EXPECT_TRUE(t.nack);
  EXPECT_FALSE(t.rtx);
  EXPECT_FALSE(t.fec);
  EXPECT_TRUE(t.red);
  EXPECT_EQ((ByteBuffer{0xD0, 0x40}), MakeTransConfig(3, true, false, 0, true));
  // With the second byte missing nothing is decoded, even though the top bits of 0xFF would give
  // direction 3.
  EXPECT_EQ(0, ReadTransConfig({0xFF}).direction);
  AudioCodecConfig codec;
  // The layout needs 1 + 4 + 1 = 6 bytes and gets four, so the struct keeps its initial codec 0.
  EXPECT_FALSE(ReadAudioCodecConfig({2, 0, 0, 0xBB}, &codec));
  EXPECT_EQ(0, codec.codec);
}

TEST(KoltMiniSdpTest, DumpIsOneLine) {
  MiniSdp sdp;
  // Two pairs of type and id, printed as 3:1 and 2:5.
  sdp.head.rtp_ext = {3, 1, 2, 5};
  sdp.audio_tracks = {OpusTrack()};
  sdp.video_tracks = {H264Track()};
  // The match is exact, including spacing, punctuation and the spelling "channle", so a change to
  // the dump text fails here. vps_size:2 appears although H264 never sends a vps: the dump shows
  // what the struct holds, not what would be written.
  EXPECT_EQ(
      "mini_sdp:{ sdp_version:1 rtp_ext: { num:2  |3:1| |2:5| } "
      "AUDIO[0]: { active:1, pt:111, ssrc:1001, msid:halden_audio, "
      "sample_rate:48000, channle:2, codec:opus, opus_config: "
      "use_inband_fec:1 use_dtx:0, TransConfig: { direction:3, nack:1 rtx:0 "
      "fec:0 red:1 }, RED: { type:1 pt:127 }, abps:{ max:64 min:16 avg:32}} "
      "VIDEO[0]: { active:1, pt:100, ssrc:2002, "
      "msid:halden_video_camera_large, codec: H264, TransConfig: { "
      "direction:3, nack:1 rtx:1 fec:1 red:0}, RTX: { pt:101 apt:100 "
      "ssrc:2004 }. FEC: { Alg: rs, zeph, Trans: type:2, pt:96, "
      "prime_ssrc:2002, fec_ssrc:2003 }} , sps_size:3, pps_size:1, "
      "vps_size:2, ltr:1,  Correlative Msid: { small, priority: 2, type: 1, "
      "max_rate 500 }, msid_info : { priority: 3, type: 2, max_rate: 1500 } "
      "} } ",
      DumpMiniSdp(sdp));
}

TEST(KoltMiniSdpTest, DumpPrintsNothingForMalformedEntries) {
  MiniSdp sdp;
  // enable stays 0, yet the track is expected in the dump, unlike in WriteMiniSdp.
  MiniSdpVideoTrack v;
  v.trans_config = {0x03, 0x40};  // FEC and RED without their strings
  // A length prefix past the entry, a msid with its info cut short, and a
  // 6-byte msid_info.
  v.correlative_msids = {{0xFF, 0xFF, 'a'}, {0, 1, 'a', 1, 2}};
  v.msid_info = {1, 2, 3, 4, 5, 6};
  sdp.video_tracks = {v};
  const std::string dump = DumpMiniSdp(sdp);
  EXPECT_EQ(std::string::npos, dump.find("Correlative"));
  EXPECT_EQ(std::string::npos, dump.find("msid_info"));
  // Short FEC and RED strings print the fixed stand-in values.
  EXPECT_NE(std::string::npos,
            dump.find("Trans: type:2, pt:96, prime_ssrc:666, fec_ssrc:667 }"));
  EXPECT_NE(std::string::npos, dump.find(", RED: { type:1 pt:98 }"));
  CorrelativeMsid entry;
  EXPECT_FALSE(ReadCorrelativeMsid({0, 1, 'a', 1, 2}, &entry));
  // An entry whose rates are all zero is valid; only the length matters, here 2 + 1 + 7 = 10
  // bytes.
  EXPECT_TRUE(ReadCorrelativeMsid(MakeCorrelativeMsid({"a", {}}), &entry));
}

}  // namespace
}  // namespace kolt
}  // namespace zephnet
