// The decode checks the encoder's streams will go through, shown on streams
// of another encoder (libx264 through ffmpeg): ffmpeg and the reference
// decoder tool agree byte for byte, a damaged stream fails readably, and a
// difference is placed at its frame, plane and macroblock.
#include <string>

#include <gtest/gtest.h>

#include "testing/h264_check.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

#ifdef TAVO_OH264_DEC
const char kRefDecoderTool[] = TAVO_OH264_DEC;
#else
const char kRefDecoderTool[] = "";
#endif

std::string MissingPeers() {
  std::string why = test::MissingProgramsReason({"ffmpeg", "md5sum"});
  if (kRefDecoderTool[0] == '\0')
    why += " the reference decoder tool (oh264_dec)";
  return why;
}

// QCIF test pattern, 10 frames of planar I420.
std::string MakeClip(const std::string& dir) {
  const std::string clip = dir + "/clip.yuv";
  int code = 0;
  std::string err;
  test::RunProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                    "testsrc2=size=176x144:rate=30", "-frames:v", "10",
                    "-pix_fmt", "yuv420p", "-f", "rawvideo", "-y", clip},
                   &code, &err);
  EXPECT_EQ(code, 0) << err;
  return clip;
}

std::string X264(const std::string& clip,
                 const std::string& out,
                 const std::string& profile,
                 const std::string& params) {
  int code = 0;
  std::string err;
  test::RunProgram(
      {"ffmpeg",  "-v",   "error",   "-f",         "rawvideo", "-pix_fmt",
       "yuv420p", "-s",   "176x144", "-r",         "30",       "-i",
       clip,      "-c:v", "libx264", "-profile:v", profile,    "-x264-params",
       params,    "-y",   out},
      &code, &err);
  EXPECT_EQ(code, 0) << err;
  return out;
}

TEST(ReferenceDecodersTest, AgreeOnOtherEncodersStreamsAndRefuseDamage) {
  TAVO_REQUIRE_PEERS(MissingPeers());
  test::ScopedTempDir dir;
  const std::string clip = MakeClip(dir.path());
  const struct {
    const char* profile;
    const char* params;
  } streams[] = {{"baseline", "bframes=0"},
                 {"main", "bframes=0:cabac=1"},
                 {"high", "bframes=0:8x8dct=1"}};
  for (const auto& s : streams) {
    SCOPED_TRACE(s.profile);
    const std::string h264 =
        X264(clip, dir.path() + "/" + s.profile + ".h264", s.profile, s.params);
    // ffmpeg's picture stands in for a reconstruction: both decoders must
    // give it byte for byte.
    const std::string recon = dir.path() + "/recon.yuv";
    ASSERT_EQ(test::DecodeH264WithFfmpeg(h264, recon), "");
    EXPECT_EQ(test::CheckDecodeEqual(kRefDecoderTool, h264, recon, 176, 144,
                                     dir.path()),
              "");
    EXPECT_NE(test::TraceHeaders(h264).find("profile_idc"), std::string::npos);
  }

  // Cut inside the first picture's slice data.
  const std::string whole = test::ReadFileToString(dir.path() + "/high.h264");
  const std::string cut = dir.path() + "/cut.h264";
  ASSERT_TRUE(test::WriteStringToFile(cut, whole.substr(0, 1500)));
  const std::string why = test::CheckDecodeEqual(
      kRefDecoderTool, cut, dir.path() + "/recon.yuv", 176, 144, dir.path());
  EXPECT_NE(why.find("ffmpeg failed"), std::string::npos) << why;
  EXPECT_NE(why.find("decoder tool failed"), std::string::npos) << why;
}

TEST(ReferenceDecodersTest, PlacesTheFirstDifference) {
  test::ScopedTempDir dir;
  // Two frames of 32 x 32: luma 1024, each chroma plane 256 bytes.
  std::string frames(2 * 1536, '\x10');
  const std::string a = dir.path() + "/a.yuv";
  ASSERT_TRUE(test::WriteStringToFile(a, frames));
  const struct {
    size_t at;
    int frame;
    char plane;
    int mb_x, mb_y;
  } cases[] = {
      {1536 + 17 * 32 + 20, 1, 'Y', 1, 1},  // frame 1, luma (20, 17)
      {1024 + 9 * 16 + 3, 0, 'U', 0, 1},    // chroma (3, 9)
      {1280 + 15, 0, 'V', 1, 0},
  };
  for (const auto& c : cases) {
    std::string changed = frames;
    changed[c.at] = '\x11';
    const std::string b = dir.path() + "/b.yuv";
    ASSERT_TRUE(test::WriteStringToFile(b, changed));
    const test::I420Difference d = test::CompareI420(a, b, 32, 32);
    EXPECT_FALSE(d.same);
    EXPECT_EQ(d.frame, c.frame);
    EXPECT_EQ(d.plane, c.plane);
    EXPECT_EQ(d.mb_x, c.mb_x) << d.text;
    EXPECT_EQ(d.mb_y, c.mb_y) << d.text;
  }
  EXPECT_TRUE(test::CompareI420(a, a, 32, 32).same);
  ASSERT_TRUE(test::WriteStringToFile(dir.path() + "/short.yuv",
                                      frames.substr(0, 1536)));
  const test::I420Difference shorter =
      test::CompareI420(a, dir.path() + "/short.yuv", 32, 32);
  EXPECT_FALSE(shorter.same);
  EXPECT_NE(shorter.text.find("sizes differ"), std::string::npos);
}

}  // namespace
