/*
 * Checks the codec name lookup, the profile-level-id parser, the bitrate sum, stream id storage
 * and the default values. The two lookups run from tables in which an empty optional stands for a
 * refused input. Index and size violations end the process, so they sit in death tests that match
 * the text of the failed check; renaming a checked variable therefore breaks them.
 */
#include "rqse/common_types.h"

#include <cstring>

#include "gtest/gtest.h"

namespace webrtc_qos {
namespace {

TEST(CodecTypesTest, PayloadNamesIgnoreCase) {
  const struct {
    const char* name;
    // An empty optional means that the name must not be found.
    std::optional<VideoCodecType> type;
  } kCases[] = {
      {"VP8", kVideoCodecVP8},
      {"vp9", kVideoCodecVP9},
      {"H264", kVideoCodecH264},
      {"hevc", kVideoCodecHEVC},
      {"I420", kVideoCodecI420},
      {"red", kVideoCodecRED},
      {"ULPFEC", kVideoCodecULPFEC},
      {"ulpfec", kVideoCodecULPFEC},
      {"Generic", kVideoCodecGeneric},
      {"GENERIC", kVideoCodecGeneric},
      {"RSFEC", kVideoCodecRSFEC},
      {"H265", std::nullopt},
      {"", std::nullopt},
      {"H2640", std::nullopt},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(PayloadStringToCodecType(c.name), c.type) << c.name;
}

TEST(CodecTypesTest, ProfileLevelIdTable) {
  using P = H264Profile;
  using L = H264Level;
  const struct {
    const char* value;  // nullptr: no "profile-level-id" entry
    // Empty when the value must be refused; the level of such a row is then not compared.
    std::optional<P> profile;
    L level;
  } kCases[] = {
      {nullptr, P::kConstrainedBaseline, L::kLevel3_1},
      {"42e01f", P::kConstrainedBaseline, L::kLevel3_1},
      {"640c1f", P::kConstrainedHigh, L::kLevel3_1},
      {"42f00b", P::kConstrainedBaseline, L::kLevel1_b},
      {"42e00b", P::kConstrainedBaseline, L::kLevel1_1},
      {"42001f", P::kBaseline, L::kLevel3_1},
      {"4d001f", P::kMain, L::kLevel3_1},
      {"4d801f", P::kConstrainedBaseline, L::kLevel3_1},
      {"640034", P::kHigh, L::kLevel5_2},
      {"64000a", P::kHigh, L::kLevel1},
      {"42e01", std::nullopt, {}},   // five characters
      {"42e035", std::nullopt, {}},  // level 53
      {"000000", std::nullopt, {}},
      {"42e0zz", std::nullopt, {}},
      {"6e001f", std::nullopt, {}},  // unknown profile_idc
  };
  for (const auto& c : kCases) {
    std::map<std::string, std::string> params;
    if (c.value)
      params["profile-level-id"] = c.value;
    const auto result = H264ProfileFromSdp(params);
    const std::string label = c.value ? c.value : "(none)";
    // ASSERT ends the test on a mismatch, so the dereference of c.profile below is reached only
    // when it holds a value.
    ASSERT_EQ(result.has_value(), c.profile.has_value()) << label;
    if (result) {
      EXPECT_EQ(result->profile, *c.profile) << label;
      EXPECT_EQ(result->level, c.level) << label;
    }
  }
}

TEST(CodecTypesTest, BitrateSumStaysWithin32Bits) {
  VideoBitrateAllocation allocation;
  EXPECT_TRUE(allocation.SetBitrate(0, 0, 0xFFFFFFF0u));
  // The last valid indexes, 4 and 3; 0xFFFFFFF0 + 0xF lands exactly on the 32-bit limit.
  EXPECT_TRUE(allocation.SetBitrate(4, 3, 0xF));
  EXPECT_EQ(allocation.get_sum_bps(), 0xFFFFFFFFu);
  // One more bit per second would need 33 bits, so the call fails and the entry stays 0.
  EXPECT_FALSE(allocation.SetBitrate(1, 1, 1));
  EXPECT_EQ(allocation.GetBitrate(1, 1), 0u);
  EXPECT_EQ(allocation.get_sum_bps(), 0xFFFFFFFFu);
  // Replacing a value counts the old one out first.
  EXPECT_TRUE(allocation.SetBitrate(0, 0, 0xFFFFFFF0u));
  // 0xFFFFFFFF - 0xFFFFFFF0 + 100 = 15 + 100 = 115.
  EXPECT_TRUE(allocation.SetBitrate(0, 0, 100));
  EXPECT_EQ(allocation.get_sum_bps(), 115u);
}

TEST(CodecTypesDeathTest, LayerChecks) {
  VideoBitrateAllocation allocation;
  // 5 and 4 are the first indexes past each dimension, which catches a check that is off by one.
  EXPECT_DEATH(allocation.SetBitrate(5, 0, 1),
               "spatial_index < kMaxSpatialLayers \\(5 vs. 5\\)");
  EXPECT_DEATH(allocation.SetBitrate(0, 4, 1),
               "temporal_index < kMaxTemporalStreams \\(4 vs. 4\\)");
  EXPECT_DEATH(allocation.GetBitrate(7, 0),
               "spatial_index < kMaxSpatialLayers");
}

TEST(CodecTypesTest, StreamIdOfSixteenHasNoTerminator) {
  // One byte larger than the limit: the 17th byte must still be 'x' afterwards, which shows that
  // no terminator was written past the field.
  char field[kStreamIdMaxSize + 1];
  std::memset(field, 'x', sizeof(field));
  StreamIdSet(field, "0123456789abcdef", 16);
  EXPECT_EQ(std::string(field, 17), "0123456789abcdefx");
  // The shorter id writes a NUL at index 3; the older characters after it stay but are no longer
  // part of the string.
  StreamIdSet(field, "abc", 3);
  EXPECT_STREQ(field, "abc");
}

TEST(CodecTypesDeathTest, StreamIdOverSixteenIsFatal) {
  // The buffer has room for 17 characters, so it is the size check that stops the call.
  char field[32];
  EXPECT_DEATH(StreamIdSet(field, "0123456789abcdefg", 17), "size <= kMaxSize");
}

TEST(CodecTypesTest, Defaults) {
  const PictureIdForFecH264Info info;
  EXPECT_EQ(info.picid, 0xFFFF);
  EXPECT_EQ(info.tid, 0xFF);
  EXPECT_EQ(info.refpicid_delta, 0xFF);
  EXPECT_FALSE(info.has_tid);
  EXPECT_FALSE(info.has_refpicid_delta);

  VideoCodec codec;
  EXPECT_EQ(codec.codecType, kVideoCodecUnknown);
  EXPECT_EQ(codec.width, 0);
  // The profile lies beyond the end of the smaller VP8 member, so this fails if just the first
  // union member is zeroed.
  EXPECT_EQ(codec.H264()->profile, 0);
  // Union members share one address, so what is written through one accessor shows through the
  // others.
  EXPECT_EQ(static_cast<void*>(codec.CodecSpecific()),
            static_cast<void*>(codec.VP9()));

  const RTPHeader header;
  EXPECT_EQ(header.extension.playout_delay.min_ms, -1);
  EXPECT_EQ(header.extension.playout_delay.max_ms, -1);
  EXPECT_EQ(header.extension.pictureId.picid, 0xFFFF);
  EXPECT_FALSE(header.extension.hasAudioLevel);

  EXPECT_TRUE(IsExtendedHeaderMode(4));
  EXPECT_FALSE(IsExtendedHeaderMode(0));
  // The mode is compared for equality; higher numbers do not count as extended.
  EXPECT_FALSE(IsExtendedHeaderMode(5));
}

}  // namespace
}  // namespace webrtc_qos
