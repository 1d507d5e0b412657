/*
 * Checks the sign, unit and width rules of the statistics copy and the exact spelling of the
 * report text. Each test starts from DefaultStatusRecord, may change some engine values, and looks
 * at the copied object, the text or both. The helpers run the copy before the text, the order the
 * report needs. Many expected pieces carry their surrounding commas, so a longer key or number
 * that merely begins alike does not match.
 */
#include "api/pusher/tavo_live_push_stats_report.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"
#include "pusher/live_push_status_info.h"

namespace tavo_stats::test_report {

// Starts from a new object, so the result depends on the record alone and not on an earlier copy.
TavoLivePushStatsInfo Copied(const avcore::LivePushStatusInfo& r) {
  TavoLivePushStatsInfo info;
  CopyStatusRecord(r, &info);
  return info;
}
std::string Report(const avcore::LivePushStatusInfo& r) {
  return StatusReportText(r, Copied(r));
}
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(StatsReportTest, DefaultRecordBeforeThePreview) {
  const auto r = DefaultStatusRecord();
  const auto info = Copied(r);
  EXPECT_EQ(1, info.channel);
  EXPECT_EQ(2, info.videoGop);
  EXPECT_EQ(1, info.audioEncoderMode);
  EXPECT_EQ(0, info.videoWidth);
  EXPECT_EQ(0u, info.totalSizeOfUploadedPackets);
  const std::string text = StatusReportText(r, info);
  // rfind with position 0 looks at the start of the text alone, so this is a prefix test.
  EXPECT_EQ(0u, text.rfind("lisp:0,lpause:0,lvsr:0,", 0)) << text;
  EXPECT_TRUE(Has(text, ",laprf:2,")) << text;
  EXPECT_TRUE(Has(text, ",lbfn:aac_soft,")) << text;
  // The optional texts are left out while empty.
  EXPECT_FALSE(Has(text, ",lvsfs:"));
  EXPECT_FALSE(Has(text, ",lafqs:"));
  EXPECT_FALSE(Has(text, ",lvfqs:"));
  EXPECT_EQ(std::string::npos, text.find(' '));
}

// Negative encoder figures read as 0, while 32-bit values in unsigned
// 64-bit fields keep their bits; the 64-bit drop totals lose their high
// half in the properties but not in the report.
TEST(StatsReportTest, SignsUnitsAndWidths) {
  auto r = DefaultStatusRecord();
  r.videoWidth = -5;
  r.videoHeight = -1;
  r.videoEncodedFps = -3;
  r.totalFramesOfEncodedVideo = -9;
  r.totalTimesOfDropingVideoFrames = -2;
  r.totalTimeOfEncodedVideo = -1000;  // below -999: 0
  r.audioEncodedBitrate = 64900;      // bit/s in the engine's record
  r.maxSizeOfVideoPacketsInBuffer = -1;
  r.currentUploadPacketSize = -2;
  // The low halves are 5 and 0xffffffff, so the int properties read 5 and -1 while the report
  // below prints the whole numbers.
  r.totalDurationOfDropingVideoFrames = (int64_t{1} << 32) + 5;
  r.totalDurationOfDropingAudioFrames = (int64_t{3} << 32) - 1;
  const auto info = Copied(r);
  EXPECT_EQ(0, info.videoWidth);
  EXPECT_EQ(0u, info.videoHeight);
  EXPECT_EQ(0, info.videoEncodedFps);
  EXPECT_EQ(0u, info.totalFramesOfEncodedVideo);
  EXPECT_EQ(0, info.totalTimesOfDropingVideoFrames);
  EXPECT_EQ(0u, info.totalTimeOfEncodedVideo);
  EXPECT_EQ(64, info.audioEncodedBitrate);
  EXPECT_EQ(UINT64_MAX, info.maxSizeOfVideoPacketsInBuffer);
  EXPECT_EQ(UINT64_MAX - 1, info.currentUploadPacketSize);
  EXPECT_EQ(5, info.totalDurationOfDropingVideoFrames);
  EXPECT_EQ(-1, info.totalDurationOfDropingAudioFrames);

  r.totalTimeOfEncodedVideo = -999;  // not below -999: sign-extended
  // As an unsigned value -999 is 2^64 - 999, which is UINT64_MAX - 998.
  EXPECT_EQ(UINT64_MAX - 998, Copied(r).totalTimeOfEncodedVideo);
  // Both sides of the limit end at 0: -1000 through the test for values below -999, -999 through
  // the division.
  r.audioEncodedBitrate = -1000;
  EXPECT_EQ(0, Copied(r).audioEncodedBitrate);
  r.audioEncodedBitrate = -999;
  EXPECT_EQ(0, Copied(r).audioEncodedBitrate);  // -999 / 1000
  // Put back because the text prints this bitrate from the record. The object passed below is
  // still the copy made before these last changes.
  r.audioEncodedBitrate = 64900;

  const std::string text = StatusReportText(r, info);
  EXPECT_TRUE(Has(text, ",labr:64900,")) << text;
  EXPECT_TRUE(Has(text, ",ldvf:4294967301,")) << text;
  EXPECT_TRUE(Has(text, ",ldaf:12884901887,")) << text;
  EXPECT_TRUE(Has(text, ",lmxvp:18446744073709551615,")) << text;
}

// The rows cover software with HEVC set, where software wins, both hardware codecs, and the modes
// 2 and -1, which count as hardware. The negative audio mode reaches the text as 0, because the
// copy clamps it first.
TEST(StatsReportTest, EncoderNamesFollowModeAndConfiguration) {
  struct EncoderCase {
    int video_mode;
    int hevc;
    int audio_mode;
    const char* video;
    const char* audio;
  };
  const EncoderCase kCases[] = {
      {1, 1, 1, ",lvect:h264_soft,", ",lbfn:aac_soft,"},
      {0, 1, 0, ",lvect:h265_hard,", ",lbfn:aac_hard,"},
      {0, 0, 2, ",lvect:h264_hard,", ",lbfn:aac_hard,"},
      {2, 0, -1, ",lvect:h264_hard,", ",lbfn:aac_hard,"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.video);
    auto r = DefaultStatusRecord();
    r.videoEncoderMode = c.video_mode;
    r.hardwareHevc = c.hevc;
    r.audioEncoderMode = c.audio_mode;
    const std::string text = Report(r);
    EXPECT_TRUE(Has(text, c.video)) << text;
    EXPECT_TRUE(Has(text, c.audio)) << text;
  }
}

TEST(StatsReportTest, FullOrderWithOptionalTextsAndEngineCounters) {
  auto r = DefaultStatusRecord();
  r.isPushing = 1;
  r.isPaused = 1;
  r.videoUploadBitrate = 800;
  r.videoWidth = 544;
  r.videoHeight = 960;
  r.videoFrameSizes = "1|2";
  r.audioFrameQueue = "a";
  r.videoFrameQueue = "v";
  r.statusText = ",mrd:3";
  r.musicVolume = 7;
  r.totalDelay = 42;
  const std::string text = Report(r);
  EXPECT_EQ(0u, text.rfind("lisp:1,lpause:1,lvsr:800,lvbr:0,", 0)) << text;
  EXPECT_TRUE(Has(text, ",lvw:544,lvh:960,")) << text;
  EXPECT_TRUE(Has(text,
                  ",lvqp:0,lvpt:0,lvet:0,lvect:h264_hard,lvebn:0,"
                  "laect:0,lbfn:aac_soft,lrtt:0,"))
      << text;
  // The end of the text is compared as a whole, which fixes the order of the optional lists and
  // shows that statusText is joined on without an added separator.
  const std::string tail =
      ",lamv:7,lcapdelay:0,lencdelay:0,lsenddelay:0,ltotaldelay:42,"
      "lvsfs:1|2,lafqs:a,lvfqs:v,mrd:3";
  // ASSERT and not EXPECT: with a shorter text the subtraction below would wrap around and substr
  // would throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
}

}  // namespace tavo_stats::test_report
