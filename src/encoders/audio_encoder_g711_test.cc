#include "encoders/audio_encoder_g711.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace avbase {
namespace {

AudioEncoderConfig G711Config(int codec, int sample_rate, int channels) {
  AudioEncoderConfig config;
  config.codec = codec;
  config.sample_rate = sample_rate;
  config.channels = channels;
  return config;
}

std::shared_ptr<AudioFrame> Frame(const int16_t* samples,
                                  int count,
                                  int channels,
                                  int64_t t1,
                                  int64_t t3) {
  auto frame = AudioFrame::Create(count * 2, 1, channels, 8000,
                                  count / channels, 42, t1, t1, t3);
  memcpy(frame->data(), samples, count * 2);
  return frame;
}

TEST(G711Test, CodesOfTheSpecifiedSamples) {
  struct Case {
    int16_t sample;
    uint8_t alaw;
    uint8_t ulaw;
  } const kCases[] = {
      {0, 0xD5, 0xFF},
      {-1, 0x55, 0x7F},
      {32767, 0xAA, 0x80},
      {-32768, 0x2A, 0x00},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sample);
    EXPECT_EQ(c.alaw, AudioEncoderG711::LinearToAlaw(c.sample));
    EXPECT_EQ(c.ulaw, AudioEncoderG711::LinearToUlaw(c.sample));
  }
}

TEST(G711Test, GathersTwentyMillisecondBlocks) {
  AudioEncoderFactory factory(nullptr);
  auto encoder = factory.CreateAudioEncoder(G711Config(1002, 8000, 1));
  ASSERT_TRUE(encoder);
  // Configured by construction: the operations it does not offer answer -1.
  EXPECT_EQ(-1, encoder->Init(G711Config(1002, 8000, 1)));
  EXPECT_EQ(-1, encoder->Encode(nullptr));
  EXPECT_EQ(-1, encoder->Flush());
  EXPECT_EQ(-1, encoder->Close());
  EXPECT_EQ(320, static_cast<AudioEncoderG711*>(encoder.get())->block_size());

  // Two 10 ms frames of 160 bytes make one block.
  std::vector<int16_t> pcm(80, 0);
  std::unique_ptr<EncodedAudioFrame> out;
  EXPECT_EQ(0, encoder->EncodeDirect(
                   Frame(pcm.data(), 80, 1, 0x123456789LL, 777), &out));
  EXPECT_FALSE(out);
  EXPECT_EQ(0, encoder->EncodeDirect(Frame(pcm.data(), 80, 1, 9, 9), &out));
  ASSERT_TRUE(out);
  EXPECT_EQ(160, out->size);
  EXPECT_EQ(160, out->samples_per_channel);
  EXPECT_EQ(1, out->content_kind);
  EXPECT_EQ(1002, out->codec);
  EXPECT_EQ(42, out->source_id);
  EXPECT_EQ(777, out->pts_us) << "the block's first frame's third time";
  EXPECT_EQ(0x23456789, out->first_input_time_low);
  EXPECT_EQ(0xD5, out->data()[0]);
}

TEST(G711Test, RefusesAFrameThatDoesNotFitTheBlock) {
  AudioEncoderG711 encoder(G711Config(1003, 8000, 1), /*mu_law=*/true);
  std::vector<int16_t> pcm(400, 1);
  std::unique_ptr<EncodedAudioFrame> out;
  EXPECT_EQ(0, encoder.EncodeDirect(Frame(pcm.data(), 100, 1, 0, 0), &out));
  // 200 + 800 bytes would overrun the 320-byte block.
  EXPECT_EQ(-2, encoder.EncodeDirect(Frame(pcm.data(), 400, 1, 0, 0), &out));
  EXPECT_FALSE(out);
  // The block goes on from where it was.
  EXPECT_EQ(0, encoder.EncodeDirect(Frame(pcm.data(), 60, 1, 0, 0), &out));
  ASSERT_TRUE(out);
  EXPECT_EQ(160, out->size);
  EXPECT_EQ(1003, out->codec);
}

// Checked against a codec we did not write, for every 16-bit value: ffmpeg
// decodes our bytes to within half a quantisation step of the input, and its
// own encoder picks the same code except next to the decision levels where
// the step size changes (it decides at the midpoint between neighbouring
// levels after dropping two bits, G.711 at the segment edge): there the two
// codes are neighbours.
TEST(G711PeerTest, AgreesWithFfmpeg) {
  if (!test::ProgramAvailable("ffmpeg"))
    TAVO_REQUIRE_PEERS("ffmpeg not installed (scripts/deps.sh installs it)");
  // Every value once, padded with zeros to whole 20 ms blocks, in stereo so
  // that the interleaving passes through too.
  std::vector<int16_t> pcm;
  for (int v = -32768; v <= 32767; ++v)
    pcm.push_back(static_cast<int16_t>(v));
  const size_t values = pcm.size();
  pcm.resize((pcm.size() + 319) / 320 * 320, 0);
  test::ScopedTempDir dir;
  const std::string raw = dir.path() + "/in.raw";
  ASSERT_TRUE(test::WriteStringToFile(
      raw,
      std::string(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2)));
  struct Case {
    int codec;
    const char* format;
  } const kCases[] = {{1002, "alaw"}, {1003, "mulaw"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.format);
    AudioEncoderG711 encoder(G711Config(c.codec, 8000, 2), c.codec == 1003);
    std::string ours;
    for (size_t i = 0; i < pcm.size(); i += 160) {
      std::unique_ptr<EncodedAudioFrame> out;
      ASSERT_EQ(
          0, encoder.EncodeDirect(Frame(pcm.data() + i, 160, 2, 0, 0), &out));
      if (out) {
        EXPECT_EQ(160, out->samples_per_channel);
        ours.append(reinterpret_cast<const char*>(out->data()), out->size);
      }
    }
    ASSERT_EQ(pcm.size(), ours.size());
    const std::string ours_path = dir.path() + "/ours." + c.format;
    ASSERT_TRUE(test::WriteStringToFile(ours_path, ours));

    int code = -1;
    std::string err;
    const std::string decoded_path = dir.path() + "/decoded.raw";
    test::RunProgram(
        {"ffmpeg", "-v", "error", "-y", "-f", c.format, "-ar", "8000", "-ac",
         "2", "-i", ours_path, "-f", "s16le", decoded_path},
        &code, &err);
    ASSERT_EQ(0, code) << err;
    const std::string decoded = test::ReadFileToString(decoded_path);
    ASSERT_EQ(pcm.size() * 2, decoded.size());
    const auto* back = reinterpret_cast<const int16_t*>(decoded.data());
    for (size_t i = 0; i < values; ++i) {
      // The step is 1/16 of the segment's lower edge, at least 16 (A-law)
      // or 8 (μ-law, whose edges carry the bias of 132).
      const int x = pcm[i];
      const int magnitude = x < 0 ? -x : x;
      const int half_step = std::max(8, (magnitude + 132) / 32) + 2;
      const int error = std::abs(back[i] - x);
      ASSERT_LE(error, half_step) << "sample " << x;
    }

    const std::string theirs_path = dir.path() + "/theirs." + c.format;
    test::RunProgram(
        {"ffmpeg", "-v", "error", "-y", "-f", "s16le", "-ar", "8000", "-ac",
         "2", "-i", raw, "-f", c.format, theirs_path},
        &code, &err);
    ASSERT_EQ(0, code) << err;
    const std::string theirs = test::ReadFileToString(theirs_path);
    ASSERT_EQ(ours.size(), theirs.size());
    const int sign_mask = c.codec == 1002 ? 0xD5 : 0xFF;
    int differ = 0;
    for (size_t i = 0; i < values; ++i) {
      if (ours[i] == theirs[i])
        continue;
      ++differ;
      // Same sign, neighbouring magnitude codes.
      const int a = static_cast<uint8_t>(ours[i]) ^ sign_mask;
      const int b = static_cast<uint8_t>(theirs[i]) ^ sign_mask;
      ASSERT_EQ(a & 0x80, b & 0x80) << "sample " << pcm[i];
      ASSERT_EQ(1, std::abs((a & 0x7F) - (b & 0x7F))) << "sample " << pcm[i];
    }
    EXPECT_LT(differ, static_cast<int>(values / 64));
    EXPECT_EQ(0, memcmp(ours.data() + values, theirs.data() + values,
                        ours.size() - values))
        << "silence";
  }
}

}  // namespace
}  // namespace avbase
