/*
 * Checks the background-music reader against real files that ffmpeg generates for each test in a
 * temporary directory. The fixture builds the source files, and two helpers drive a reader that is
 * already open and started, so the tests keep to the order Open, StartReading, then chunk after
 * chunk until something other than a chunk comes back. The decoded PCM is compared with ffmpeg's
 * own decoding, with a second pass of the same reader, or with a second reader fed over HTTP.
 * Failure codes and broken input are covered as well.
 */
#include "platform/media/asset_reader.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/music_fixtures.h"
#include "testing/nginx_http.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace platform {
namespace test_asset_reader {

// Drains the reader and joins its chunks into one run of interleaved samples. The loop stops on
// kEnd and on kError alike, so a conversion failure shows up here only as a shorter result.
std::vector<int16_t> ReadAll(AssetReader& reader) {
  std::vector<int16_t> pcm;
  std::vector<uint8_t> chunk;
  while (reader.CopyNextSampleBuffer(&chunk) == AssetReader::kChunk) {
    // The bytes are 16-bit samples in host order, hence half as many samples as bytes: a chunk of
    // 4096 bytes adds 2048 samples, or 1024 stereo frames.
    const auto* s = reinterpret_cast<const int16_t*>(chunk.data());
    pcm.insert(pcm.end(), s, s + chunk.size() / 2);
  }
  return pcm;
}

std::vector<uint8_t> FirstChunk(AssetReader& reader) {
  std::vector<uint8_t> chunk;
  reader.CopyNextSampleBuffer(&chunk);
  return chunk;
}

// Fixture that needs the ffmpeg program on the machine and gives every test its own directory for
// the music it generates.
class AssetReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"ffmpeg"}));
  }
  // A second of two different noises (left, right), which align in one
  // place only, in `name`'s container at the source's rate and channels.
  std::string Music(const std::string& name, int rate, int channels) {
    return ::test::MakeMusicFile(
        dir_.path(), name,
        {"-f", "lavfi", "-i", "anoisesrc=d=1:c=pink:seed=7:a=0.3", "-f",
         "lavfi", "-i", "anoisesrc=d=1:c=brown:seed=9:a=0.3", "-filter_complex",
         "[0][1]amerge=inputs=2", "-ar", std::to_string(rate), "-ac",
         std::to_string(channels)});
  }

  ::test::ScopedTempDir dir_;
};

// Every container and source format, decoded at other formats, matches what
// ffmpeg itself decodes the file to.
TEST_F(AssetReaderTest, DecodesLikeFfmpeg) {
  struct Case {
    const char* ext;
    int rate;
    int channels;
    int out_rate;
    int out_channels;
  };
  // The cases cross three containers with stereo 44100 Hz and mono 8000 Hz sources, so that rates
  // are converted both up and down and channels are both folded and spread.
  const Case kCases[] = {
      {"wav", 44100, 2, 48000, 2}, {"mp3", 44100, 2, 16000, 1},
      {"m4a", 44100, 2, 48000, 2}, {"wav", 8000, 1, 16000, 1},
      {"mp3", 8000, 1, 48000, 2},  {"m4a", 8000, 1, 16000, 1},
  };
  for (const Case& c : kCases) {
    const std::string name =
        std::to_string(c.rate) + "_" + std::to_string(c.channels) + "." + c.ext;
    SCOPED_TRACE(name + " at " + std::to_string(c.out_rate) + "/" +
                 std::to_string(c.out_channels));
    const std::string path = Music(name, c.rate, c.channels);
    ASSERT_FALSE(path.empty());
    AssetReader reader;
    ASSERT_EQ(0, reader.Open(path, 0, c.out_rate, c.out_channels));
    ASSERT_EQ(0, reader.StartReading());
    const std::vector<int16_t> ours = ReadAll(reader);
    const std::vector<int16_t> ref =
        ::test::DecodeS16(path, c.out_rate, c.out_channels);
    ASSERT_FALSE(ref.empty());
    // Encoders may pad the ends, so lengths only have to agree within 2 percent: for one second at
    // 48000 Hz stereo, about 96000 samples, that is 1920 samples either way.
    EXPECT_NEAR(static_cast<double>(ref.size()), ours.size(),
                0.02 * ref.size());
    EXPECT_GE(::test::AlignedSnrDb(ref, ours, c.out_channels, 300), 40.0);
    // An intact file must not lose a packet; without this check, skipped packets could hide inside
    // the length tolerance.
    EXPECT_EQ(0, reader.skipped_packets());
  }
}

TEST_F(AssetReaderTest, FailuresGiveThePlayersCodes) {
  // A file with a picture track and no audio: it can be opened, yet must give the same code as a
  // location that cannot be.
  const std::string video = ::test::MakeMusicFile(
      dir_.path(), "video.mp4",
      {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=5:duration=1", "-c:v",
       "mpeg4"});
  ASSERT_FALSE(video.empty());
  const std::string wav = Music("a.wav", 44100, 2);
  // A header claiming a gigahertz: the converter it asked for took
  // gigabytes and minutes.
  const std::string gigahertz = dir_.path() + "/ghz.wav";
  {
    std::ofstream out(gigahertz, std::ios::binary);
    // The header fields are written in the machine's byte order, which matches WAV's little-endian
    // layout only on a little-endian host.
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size counts what follows it: 36 bytes of remaining headers plus 64 bytes of data.
    u32(36 + 64);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(1000000000);
    // Bytes per second, kept consistent with the rest of the header: 1000000000 frames of 2 bytes
    // each. Only the rate is absurd, so the refusal can be put down to it.
    u32(2000000000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(64);
    out.write(std::string(64, '\x10').data(), 64);
  }
  struct Case {
    std::string location;
    int rate;
    int channels;
    bool fail_composition;
    int expected;
  };
  // The rates 7999 and 192001 lie one step outside the accepted range. The last row opens the same
  // WAV successfully, which shows that the refusals above it come from the arguments and that the
  // forced composition failure does not outlast its one Open.
  const Case kCases[] = {
      {video, 48000, 2, false, kAssetNoAudioTrack},
      {dir_.path() + "/missing.mp3", 48000, 2, false, kAssetNoAudioTrack},
      {"", 48000, 2, false, kAssetNoAudioTrack},
      {wav, 48000, 2, true, kAssetCompositionFailed},
      {wav, 48000, 0, false, kAssetReaderOutputRefused},
      {wav, 192001, 2, false, kAssetReaderOutputRefused},
      {wav, 7999, 2, false, kAssetReaderOutputRefused},
      {gigahertz, 48000, 2, false, kAssetReaderOutputRefused},
      {wav, 48000, 2, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.location + " " + std::to_string(c.rate) + " " +
                 std::to_string(c.channels));
    if (c.fail_composition)
      AssetReader::FailNextCompositionForTesting();
    AssetReader reader;
    std::string error;
    EXPECT_EQ(c.expected,
              reader.Open(c.location, 0, c.rate, c.channels, &error));
    // A failed Open must leave the reader closed and a description in `error`; a successful one
    // must leave `error` empty.
    EXPECT_EQ(c.expected == 0, reader.is_open());
    EXPECT_EQ(c.expected == 0, error.empty()) << error;
  }
  AssetReader never_opened;
  EXPECT_EQ(kAssetReaderStartFailed, never_opened.StartReading());
  std::vector<uint8_t> chunk;
  // Without an open asset the reader reports the end, not an error, so a read loop simply
  // finishes.
  EXPECT_EQ(AssetReader::kEnd, never_opened.CopyNextSampleBuffer(&chunk));
  EXPECT_NEAR(1.0, AssetReader::DurationSeconds(wav), 0.05);
  EXPECT_EQ(0.0, AssetReader::DurationSeconds(dir_.path() + "/missing.mp3"));
}

// Exact equality is the point: decoder and converter state left over from the first pass would
// change samples near the start of the second.
TEST_F(AssetReaderTest, ResetReadsTheSameChunksAgain) {
  const std::string mp3 = Music("loop.mp3", 44100, 2);
  AssetReader reader;
  ASSERT_EQ(0, reader.Open(mp3, 0, 48000, 2));
  ASSERT_EQ(0, reader.StartReading());
  const std::vector<int16_t> first = ReadAll(reader);
  ASSERT_EQ(0, reader.ResetForReading());
  EXPECT_EQ(first, ReadAll(reader));
}

// Garbage in the middle of an MP3: the packets that do not decode are
// skipped and counted, and the rest of the music still comes out.
TEST_F(AssetReaderTest, SkipsPacketsThatDoNotDecode) {
  const std::string mp3 = Music("broken.mp3", 44100, 2);
  std::string bytes = ::test::ReadFileToString(mp3);
  // More than 8000 bytes guarantees that the 3000 bytes overwritten from the middle onwards stay
  // inside the file.
  ASSERT_GT(bytes.size(), 8000u);
  // Frame headers kept, payloads overwritten, in a few frames mid-file.
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 3000; ++i)
    bytes[i] = static_cast<char>((i * 7919) & 0xff);
  ASSERT_TRUE(::test::WriteStringToFile(mp3, bytes));
  AssetReader reader;
  ASSERT_EQ(0, reader.Open(mp3, 0, 44100, 2));
  ASSERT_EQ(0, reader.StartReading());
  const std::vector<int16_t> pcm = ReadAll(reader);
  // One second of stereo at 44100 Hz is 88200 samples; more than half of them must survive the
  // damage.
  EXPECT_GT(pcm.size(), 44100u * 2 / 2);
  EXPECT_GT(reader.skipped_packets(), 0);
}

TEST_F(AssetReaderTest, HttpLocationGivesTheFilesChunks) {
  TAVO_REQUIRE_PEERS(::test::NginxHttp::MissingReason());
  auto server = ::test::NginxHttp::Start();
  ASSERT_TRUE(server);
  const std::string mp3 = Music("web.mp3", 44100, 2);
  ASSERT_TRUE(::test::WriteStringToFile(server->root() + "/web.mp3",
                                        ::test::ReadFileToString(mp3)));
  const std::string url = server->Url("/web.mp3");
  EXPECT_TRUE(AssetReader::IsNetworkLocation(url));
  EXPECT_NEAR(1.0, AssetReader::DurationSeconds(url), 0.1);
  AssetReader file;
  AssetReader web;
  ASSERT_EQ(0, file.Open(mp3, 0, 48000, 2));
  ASSERT_EQ(0, web.Open(url, 0, 48000, 2));
  ASSERT_EQ(0, file.StartReading());
  ASSERT_EQ(0, web.StartReading());
  // Both readers decode the same bytes with the same settings, so the transport must make no
  // difference to a single sample.
  EXPECT_EQ(ReadAll(file), ReadAll(web));
}

}  // namespace test_asset_reader
}  // namespace platform
