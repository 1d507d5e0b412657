// The hardware encoder's Annex B output checked by decoders we did not
// write: ffmpeg must decode it without an error, and ffprobe must see the
// size, profile, key-frame spacing and frame count we asked for.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "encoders/testing/encoder_test_support.h"
#include "encoders/videotoolbox_encoder.h"
#include "gtest/gtest.h"
#include "testing/media_probe.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace avbase {
namespace {

// Encodes a run of generated frames under a simulated clock, writes the compressed output to a raw
// stream file, and has external tools decode and describe that file. One parameterised test body
// serves the whole table at the end, where a row sets the codec, size, input kind and expected
// profile. The encoder must be released before the collected frames are written, because output
// arrives on another thread.
constexpr int kFps = 20;
constexpr int kKeyIntervalS = 2;

// 45 frames (one key-frame interval and the key frame after it) keep the
// sanitizer build of CI fast; TAVO_DECODE_TEST_FRAMES=300 checks 15 s per
// stream.
int FrameCount() {
  const char* value = getenv("TAVO_DECODE_TEST_FRAMES");
  // atoi gives 0 for text that is not a number, so an unset, unreadable, zero or negative value
  // falls back to 45.
  const int frames = value ? atoi(value) : 0;
  return frames > 0 ? frames : 45;
}

// One row of the table. The format string serves both as the file extension and as the demuxer
// name given to the tools; the profile must match ffprobe's spelling exactly.
struct DecodeCase {
  const char* name;
  int codec;
  int width;
  int height;
  bool native;  // platform pixel buffers, else planar I420 frames
  const char* format;
  const char* profile;
};

class HardwareEncoderDecodeTest : public ::testing::TestWithParam<DecodeCase> {
};

TEST_P(HardwareEncoderDecodeTest, DecodesCleanlyWithTheAskedProperties) {
  TAVO_REQUIRE_PEERS(::test::MediaToolsMissingReason());
  const DecodeCase& c = GetParam();
  const int frame_count = FrameCount();
  rtc::ScopedSimulatedClock clock(10000);
  // Declared before the encoder, which is given a raw pointer to it, so it is destroyed after the
  // encoder.
  test::RecordingCallback callback;
  VideoToolboxVideoEncoderFactory factory;
  VideoEncoderFormat format;
  format.codec.codec_type = c.codec;
  auto encoder = factory.CreateVideoEncoder(format);
  encoder->RegisterEncodeCompleteCallback(&callback);
  VideoEncoderSettings settings;
  settings.width = static_cast<uint16_t>(c.width);
  settings.height = static_cast<uint16_t>(c.height);
  settings.start_bitrate_kbps = 1500;
  settings.frame_rate = kFps;
  settings.key_frame_interval_s = kKeyIntervalS;
  settings.codec.codec_type = c.codec;
  settings.codec.profile = 5;
  ASSERT_EQ(0, encoder->InitEncode(settings, 1));

  ::test::ScopedTempDir dir;
  const std::string path = dir.path() + "/out." + c.format;
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_TRUE(file);
  size_t written = 0;
  auto write_out = [&] {
    const auto frames = callback.frames();
    for (; written < frames.size(); ++written) {
      fwrite(frames[written]->data(), 1, frames[written]->size, file);
    }
  };
  for (int i = 0; i < frame_count; ++i) {
    // Each step is 1000 / 20 = 50 ms, far below the 2 s input pause that would remake the session
    // and add a key frame.
    clock.AdvanceMs(1000 / kFps);
    auto frame =
        c.native ? test::MakeNativeFrame(c.width, c.height, i, clock.TimeMs())
                 : test::MakeI420Frame(c.width, c.height, i, clock.TimeMs());
    // Every request is for a delta frame, even the first, so the key frames checked below come
    // from the encoder's own rules.
    ASSERT_EQ(0, encoder->Encode(frame, kVideoFrameDelta)) << i;
  }
  // Release waits for the output thread, so the list is complete when it is copied; writing
  // earlier could miss the last frames.
  ASSERT_EQ(0, encoder->Release());
  write_out();
  fclose(file);
  ASSERT_EQ(static_cast<size_t>(frame_count), written);

  int code = -1;
  std::string errors;
  ::test::RunProgram({"ffmpeg", "-v", "error", "-xerror", "-f", c.format, "-i",
                      path, "-f", "null", "-"},
                     &code, &errors);
  EXPECT_EQ(0, code);
  // At this log level ffmpeg prints only errors, so any text fails the test even if the exit code
  // is 0.
  EXPECT_EQ("", errors);

  const auto streams =
      ::test::Probe({"-f", c.format, "-show_entries",
                     "stream=profile,width,height,color_range", path});
  ASSERT_EQ(1u, streams.size());
  EXPECT_EQ(c.profile, streams[0].at("profile"));
  // Planar frames (read-backs, applications' pictures) are video range;
  // the native rows' buffers are '420f' and keep their label.
  if (c.native)
    EXPECT_EQ("pc", streams[0].at("color_range"));
  else
    EXPECT_NE("pc", streams[0].at("color_range"));
  EXPECT_EQ(std::to_string(c.width), streams[0].at("width"));
  EXPECT_EQ(std::to_string(c.height), streams[0].at("height"));

  const auto frames = ::test::Probe(
      {"-f", c.format, "-show_entries", "frame=key_frame,width,height", path});
  // Must hold before the loop, which indexes up to frame_count.
  ASSERT_EQ(static_cast<size_t>(frame_count), frames.size());
  for (int i = 0; i < frame_count; ++i) {
    SCOPED_TRACE(i);
    // 20 * 2 = 40, so frames 0 and 40 are key frames in the default run and 41 to 44 are deltas
    // again.
    const bool key = i % (kFps * kKeyIntervalS) == 0;
    EXPECT_EQ(key ? "1" : "0", frames[i].at("key_frame"));
    EXPECT_EQ(std::to_string(c.width), frames[i].at("width"));
    EXPECT_EQ(std::to_string(c.height), frames[i].at("height"));
  }
}

// Each codec gets one landscape and one portrait size, and one native and one planar input.
INSTANTIATE_TEST_SUITE_P(
    Streams,
    HardwareEncoderDecodeTest,
    ::testing::Values(DecodeCase{"H264_1280x720_I420", kVideoCodecH264, 1280,
                                 720, false, "h264", "High"},
                      DecodeCase{"H264_544x960_Native", kVideoCodecH264, 544,
                                 960, true, "h264", "High"},
                      DecodeCase{"HEVC_1280x720_Native", kVideoCodecH265, 1280,
                                 720, true, "hevc", "Main"},
                      DecodeCase{"HEVC_544x960_I420", kVideoCodecH265, 544, 960,
                                 false, "hevc", "Main"}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace avbase
