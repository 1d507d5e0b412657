#include "platform/codec/aac_enc.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace {

// One encoder handle and the calls as the AAC encoder makes them.
class AacEncTest : public ::testing::Test {
 protected:
  void TearDown() override { aacEncClose(&handle_); }

  void Open(unsigned channels, unsigned transmux) {
    ASSERT_EQ(AACENC_OK, aacEncOpen(&handle_, 0, channels));
    ASSERT_EQ(AACENC_OK, aacEncoder_SetParam(handle_, AACENC_BITRATE, 96000));
    ASSERT_EQ(AACENC_OK,
              aacEncoder_SetParam(handle_, AACENC_SAMPLERATE, 48000));
    ASSERT_EQ(AACENC_OK, aacEncoder_SetParam(handle_, AACENC_AOT, 2));
    ASSERT_EQ(AACENC_OK,
              aacEncoder_SetParam(handle_, AACENC_TRANSMUX, transmux));
    ASSERT_EQ(AACENC_OK,
              aacEncoder_SetParam(handle_, AACENC_CHANNELMODE, channels));
    ASSERT_EQ(AACENC_OK,
              aacEncEncode(handle_, nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(AACENC_OK, aacEncInfo(handle_, &info_));
    channels_ = channels;
  }

  // Feeds `samples` per channel (or ends the stream for -1).
  AACENC_ERROR Feed(int samples, AacEncOutArgs* out_args) {
    std::vector<int16_t> pcm(samples > 0 ? samples * channels_ : 1, 1000);
    void* in_buffer = pcm.data();
    const int in_id = IN_AUDIO_DATA;
    const int in_size = static_cast<int>(pcm.size() * 2);
    const int in_el = 2;
    AacEncBufferDesc in;
    in.count = samples > 0 ? 1 : 0;
    in.buffers = &in_buffer;
    in.identifiers = &in_id;
    in.sizes = &in_size;
    in.element_sizes = &in_el;
    void* out_buffer = out_.data();
    const int out_id = OUT_BITSTREAM_DATA;
    const int out_size = static_cast<int>(out_.size());
    const int out_el = 1;
    AacEncBufferDesc out;
    out.count = 1;
    out.buffers = &out_buffer;
    out.identifiers = &out_id;
    out.sizes = &out_size;
    out.element_sizes = &out_el;
    AacEncInArgs in_args;
    in_args.num_in_samples = samples > 0 ? samples * channels_ : -1;
    return aacEncEncode(handle_, &in, &out, &in_args, out_args);
  }

  HANDLE_AACENCODER handle_ = nullptr;
  AacEncInfo info_;
  unsigned channels_ = 0;
  std::vector<uint8_t> out_ = std::vector<uint8_t>(20480);
};

TEST_F(AacEncTest, ReportsFrameDelayAndAudioSpecificConfig) {
  Open(2, TT_MP4_RAW);
  EXPECT_EQ(1024u, info_.frame_length);
  EXPECT_EQ(1024u, info_.delay);
  EXPECT_EQ(2u, info_.input_channels);
  ASSERT_EQ(2u, info_.conf_size);
  // LC, 48 kHz (index 3), two channels, GA flags 0.
  EXPECT_EQ(0x11, info_.conf_buf[0]);
  EXPECT_EQ(0x90, info_.conf_buf[1]);
}

TEST_F(AacEncTest, OneUnitAtMostAndOnlyAtFrameBoundaries) {
  Open(1, TT_MP4_ADTS);
  int units = 0;
  for (int frame = 0; frame < 20; ++frame) {
    // 1024 samples as 1000 + 24: the first part never completes a frame.
    AacEncOutArgs out;
    ASSERT_EQ(AACENC_OK, Feed(1000, &out));
    EXPECT_EQ(1000, out.num_in_samples);
    EXPECT_EQ(0, out.num_out_bytes);
    ASSERT_EQ(AACENC_OK, Feed(24, &out));
    EXPECT_EQ(24, out.num_in_samples);
    if (out.num_out_bytes > 0) {
      ++units;
      // ADTS: sync word, no CRC, LC, 48 kHz, mono, the unit's length.
      EXPECT_EQ(0xFF, out_[0]);
      EXPECT_EQ(0xF1, out_[1]);
      EXPECT_EQ(0x4C, out_[2]);
      EXPECT_EQ(0x40, out_[3] & 0xC0);
      const int length =
          ((out_[3] & 0x3) << 11) | (out_[4] << 3) | (out_[5] >> 5);
      EXPECT_EQ(out.num_out_bytes, length);
    }
  }
  // The engine primes with one frame.
  EXPECT_EQ(19, units);

  // The end of the stream hands out what is left one unit a call, then 128.
  AacEncOutArgs out;
  ASSERT_EQ(AACENC_OK, Feed(500, &out));
  int tail = 0;
  AACENC_ERROR result;
  while ((result = Feed(-1, &out)) == AACENC_OK) {
    EXPECT_GT(out.num_out_bytes, 0);
    ++tail;
  }
  EXPECT_EQ(AACENC_ENCODE_EOF, result);
  // 1024 priming + 20 × 1024 + 500 samples fill 22 units; 19 came before.
  EXPECT_EQ(3, tail);
  EXPECT_EQ(AACENC_ENCODE_EOF, Feed(-1, &out));

  // Input after the end starts a new stream.
  ASSERT_EQ(AACENC_OK, Feed(1024, &out));
  EXPECT_EQ(1024, out.num_in_samples);
}

TEST_F(AacEncTest, RefusesWhatTheEngineCannotHonour) {
  ASSERT_EQ(AACENC_OK, aacEncOpen(&handle_, 0, 2));
  const struct {
    AACENC_PARAM param;
    unsigned value;
  } kRefused[] = {
      {AACENC_AOT, 5},
      {AACENC_AOT, 29},
      {AACENC_AOT, 39},
      {AACENC_TRANSMUX, TT_MP4_LATM_MCP1},
      {AACENC_TRANSMUX, 0xFFFFFFFFu},
      {AACENC_CHANNELMODE, 3},
      {AACENC_CHANNELMODE, 0xFFFFFFFFu},
      {AACENC_SAMPLERATE, 12345},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(::testing::Message() << c.param << "=" << c.value);
    EXPECT_NE(AACENC_OK, aacEncoder_SetParam(handle_, c.param, c.value));
  }
  // Without a sample rate there is nothing to open.
  EXPECT_EQ(AACENC_INIT_ERROR,
            aacEncEncode(handle_, nullptr, nullptr, nullptr, nullptr));
  AacEncInfo info;
  EXPECT_EQ(AACENC_INIT_ERROR, aacEncInfo(handle_, &info));
}

std::vector<std::pair<int, std::string>>* g_engine_lines = nullptr;

void CollectEngineLine(int level, const char* line) {
  g_engine_lines->emplace_back(level, line);
}

// The engine's summary at close goes to the sink, one whole line each,
// instead of standard error.
TEST_F(AacEncTest, EngineMessagesGoToTheSink) {
  std::vector<std::pair<int, std::string>> lines;
  g_engine_lines = &lines;
  aacEncSetLogSink(&CollectEngineLine);
  Open(1, TT_MP4_RAW);
  AacEncOutArgs out_args;
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(AACENC_OK, Feed(1024, &out_args));
  aacEncClose(&handle_);
  aacEncSetLogSink(nullptr);
  g_engine_lines = nullptr;
  bool summary = false;
  for (const auto& [level, line] : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(0u, line.find("[aac @ "));
    EXPECT_EQ(std::string::npos, line.find('\n'));
    if (line.find("Qavg:") != std::string::npos) {
      summary = true;
      EXPECT_EQ(AACENC_LOG_INFO, level);
    }
  }
  EXPECT_TRUE(summary);
}

}  // namespace
