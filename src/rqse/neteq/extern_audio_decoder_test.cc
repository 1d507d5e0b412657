/*
 * Checks the callback-backed decoder from single records up to a running jitter buffer. Two kinds
 * of callback sit behind the fixture's handle: RecordScript reports whatever numbers a test sets
 * and writes no audio, which suits the acceptance rules, while TestAudioDecoders really decodes
 * and is looked up by ssrc. DecodeFrame takes the route through MakeFrames and the frame; other
 * tests call Decode or DecodeConcealment directly. A callback has to be installed on the handle
 * before the first decode that expects a result.
 */
#include "rqse/neteq/extern_audio_decoder.h"

#include <opus.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "core/buffer.h"
#include "gtest/gtest.h"
#include "rqse/neteq/neteq_audio_frame.h"
#include "rqse/neteq/neteq_impl.h"
#include "rqse/rqse.h"
#include "rqse/rqse_handle.h"
#include "rqse/testing/audio_decode_callbacks.h"
#include "rqse/testing/neteq_test_decoder.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/simulated_clock.h"

namespace webrtc_qos {
namespace extern_decoder_test {

using testing_neteq::PcmPayload;
using testing_neteq::TestAudioDecoders;

// A callback that fills in whatever record the test describes.
struct RecordScript {
  int64_t rc = 0;
  int32_t used = 0;
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint32_t samples = 0;
  uint16_t speech_type = 1;
  uint8_t flag = 0;
  // The starting values of both seen fields cannot come from a real call, so a callback that never
  // ran is noticeable: a capacity is not negative and the concealment flag is 0 or 1.
  int32_t seen_capacity = -1;
  uint8_t seen_concealment = 0xff;

  static int64_t Call(void* data,
                      uint32_t,
                      const rqse_audio_encoded_frame* encoded,
                      rqse_audio_decoded_frame* decoded) {
    auto* s = static_cast<RecordScript*>(data);
    s->seen_capacity = decoded->buffer->capacity();
    s->seen_concealment = encoded->flag;
    // Only the size is reported and no samples are written, so tests using this script check
    // counts and flags, not audio.
    decoded->buffer->set_size(s->used);
    decoded->channels = s->channels;
    decoded->sample_rate = s->rate;
    decoded->samples_per_channel = s->samples;
    decoded->extra16 = s->speech_type;
    decoded->extra_byte = s->flag;
    return s->rc;
  }
};

class ExternAudioDecoderTest : public ::testing::Test {
 protected:
  ExternAudioDecoderTest() { context_.handle = &handle_; }
  // The handle keeps the pointer, so the script must live through the decodes, and a test can
  // change its fields between calls without installing it again.
  void Script(RecordScript* s) {
    rqse_set_audio_decode_callback(&handle_, &RecordScript::Call, s);
  }
  std::unique_ptr<AudioDecoder> Make(const SdpAudioFormat& f) {
    return ExternAudioDecoderFactory(&context_).MakeAudioDecoder(f);
  }
  // Timestamp 1234 and ssrc 7 are fixed here; a test decoder has to be added under 7 to be found.
  std::optional<AudioDecoder::DecodeResult> DecodeFrame(
      AudioDecoder* d,
      std::vector<uint8_t> payload,
      std::vector<int16_t>* out) {
    auto frames = d->MakeFrames(std::move(payload), 1234, 7);
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].timestamp, 1234u);
    EXPECT_EQ(frames[0].frame->Duration(), 0u);
    return frames[0].frame->Decode(out->data(), out->size());
  }

  rqse_handle_s handle_;
  BridgeContext context_;
};

TEST_F(ExternAudioDecoderTest, DecodesThroughTheCallbackIntoOurArray) {
  TestAudioDecoders decoders;
  ASSERT_TRUE(decoders.Add(7, TestAudioDecoders::Codec::kPcm16, 16000, 2));
  decoders.Attach(&handle_);
  decoders.flag_byte = 9;
  auto d = Make({"L16", 16000, 2, {}});
  std::vector<int16_t> out(64, 0);
  auto r = DecodeFrame(d.get(), PcmPayload({1, -2, 3, -4}), &out);
  ASSERT_TRUE(r);
  // The count covers both channels: four interleaved values are two samples per channel.
  EXPECT_EQ(r->num_decoded_samples, 4u);
  EXPECT_EQ(r->speech_type, AudioDecoder::kSpeech);
  EXPECT_EQ(r->bridge_flag, 9);
  EXPECT_FALSE(r->one_byte_payload);
  EXPECT_EQ(out[3], -4);

  // The same through a buffer the callback swapped in: copied, and both
  // references let go (LSan watches the 10^5 round trips).
  decoders.swap_buffer = true;
  for (int i = 0; i < 100000; ++i) {
    // Cleared on each round, since a leftover -4 would hide a copy that did not happen.
    out[3] = 0;
    r = DecodeFrame(d.get(), PcmPayload({1, -2, 3, -4}), &out);
    ASSERT_TRUE(r);
    ASSERT_EQ(out[3], -4);
  }
}

TEST_F(ExternAudioDecoderTest, OneByteFrameAndEmptyOutput) {
  RecordScript s;
  Script(&s);
  auto d = Make({"opus", 16000, 1, {}});
  std::vector<int16_t> out(320);
  // 320 mono samples are 640 bytes, which fills the array exactly.
  s.used = 640;
  s.samples = 320;
  s.flag = 3;
  s.speech_type = 2;
  auto r = DecodeFrame(d.get(), {0x08}, &out);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->one_byte_payload);
  EXPECT_EQ(r->speech_type, AudioDecoder::kComfortNoise);
  EXPECT_EQ(r->bridge_flag, 3);

  tavo_test::ScopedLogCapture log;
  // The callback still returns 0 but reports no bytes. That is a failure, logged once by the
  // decoder and once by the frame, without the line for a refused record.
  s.used = 0;
  EXPECT_FALSE(DecodeFrame(d.get(), {1, 2, 3}, &out));
  EXPECT_TRUE(log.Contains("<RQSE> a_dec fail ssrc: 7, enc_len:3, dec_len:0"));
  EXPECT_TRUE(log.Contains("<RQSE> a_dec failed ssrc:7, len:3"));
  // Concealment: no payload goes out, the failure has its own line.
  EXPECT_EQ(d->DecodeConcealment(2, out.data(), 640, 7), -1);
  EXPECT_EQ(s.seen_concealment, 1);
  EXPECT_TRUE(log.Contains("<RQSE> a_dec plc fail ssrc: 7, num_frames:2"));
}

// A record is taken only when it describes what this decoder puts out and
// fits the array it was given.
TEST_F(ExternAudioDecoderTest, RefusesRecordsThatDoNotMatch) {
  struct Row {
    const char* what;
    int64_t rc;
    int32_t used;
    uint16_t channels;
    uint32_t rate;
    uint32_t samples;
    int expected;
  };
  // Two channels of 160 samples are 320 values, or 640 bytes. The 642-byte row passes with the
  // same count because spare bytes are allowed, while 161 samples need 644 bytes and fail against
  // 640. The last row needs 64-bit arithmetic: its product would wrap to -2 in 32 bits and slip
  // under the length check.
  const Row rows[] = {
      {"fits exactly", 0, 640, 2, 16000, 160, 320},
      {"longer than its samples", 0, 642, 2, 16000, 160, 320},
      {"callback failed", -3, 640, 2, 16000, 160, -1},
      {"channels differ", 0, 640, 1, 16000, 320, -1},
      {"rate differs", 0, 640, 2, 48000, 160, -1},
      {"samples beyond the bytes", 0, 640, 2, 16000, 161, -1},
      {"bytes beyond the array", 0, 642, 2, 16000, 160, -1},
      {"huge samples", 0, 640, 2, 16000, 0xffffffffu, -1},
  };
  auto d = Make({"pcm", 16000, 2, {}});
  std::vector<int16_t> out(320);
  RecordScript s;
  Script(&s);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    s.rc = row.rc;
    s.used = row.used;
    s.channels = row.channels;
    s.rate = row.rate;
    s.samples = row.samples;
    // This row reports the same 642 bytes as the accepted one, so the smaller capacity alone must
    // cause the refusal.
    const size_t capacity =
        row.what == std::string("bytes beyond the array") ? 640 : 642;
    int speech = 0;
    EXPECT_EQ(d->Decode(nullptr, 0, 16000, capacity, 7, out.data(), &speech),
              row.expected);
  }
}

TEST_F(ExternAudioDecoderTest, NoHandleNoArrayAndLargeArrays) {
  RecordScript s;
  s.used = 2;
  s.samples = 1;
  Script(&s);
  auto d = Make({"pcm", 16000, 1, {}});
  std::vector<int16_t> out(40000);
  int speech = 0;
  // More than 16 bits of capacity is used up to 32767 bytes, not wrapped.
  EXPECT_EQ(d->Decode(nullptr, 0, 16000, 80000, 7, out.data(), &speech), 1);
  EXPECT_EQ(s.seen_capacity, 32767);
  {
    tavo_test::ScopedLogCapture log;
    EXPECT_EQ(d->Decode(nullptr, 0, 16000, 64, 7, nullptr, &speech), -1);
    BridgeContext none;
    ExternAudioDecoderImplement orphan({"pcm", 16000, 1, {}}, &none);
    EXPECT_EQ(orphan.Decode(nullptr, 0, 16000, 64, 7, out.data(), &speech), -1);
    // The missing array and the missing handle are both turned away before the callback is tried,
    // so no warning is written.
    EXPECT_FALSE(log.Contains("a_dec"));
  }
}

TEST_F(ExternAudioDecoderTest, AnswersAndTables) {
  // The handle stays null, which is enough because nothing in this test decodes.
  BridgeContext context;
  ExternAudioDecoderImplement opus({"opus", 48000, 2, {}}, &context);
  ExternAudioDecoderImplement upper({"OPUS", 48000, 2, {}}, &context);
  ExternAudioDecoderImplement g722({"G722", 8000, 1, {}}, &context);
  EXPECT_TRUE(opus.SupportsConcealment());
  // Concealment support compares the name exactly, unlike the G.722 rate check below, which
  // ignores case.
  EXPECT_FALSE(upper.SupportsConcealment());
  EXPECT_EQ(opus.OutputSampleRate(), 48000);
  EXPECT_EQ(opus.OutputChannels(), 2u);
  EXPECT_EQ(g722.OutputSampleRate(), 16000);
  EXPECT_FALSE(IsDecoderTypeSupported(16));
  EXPECT_FALSE(IsDecoderTypeSupported(28));
  EXPECT_TRUE(IsDecoderTypeSupported(18));
  const auto& supported = ExternAudioDecoderFactory::SupportedDecoders();
  ASSERT_EQ(supported.size(), 2u);
  EXPECT_EQ(supported[1].format.name, "PCMA");
  EXPECT_EQ(supported[0].info.max_bitrate_bps, 64000);
}

TEST_F(ExternAudioDecoderTest, CodecRecordNamesRatesAndRefusals) {
  struct Row {
    SdpAudioFormat format;
    bool ok;
    const char* name;
    int freq;
    size_t channels;
  };
  // The first row stays mono despite stereo=1 because 16000 forces one channel. The third is mono
  // despite two offered channels because the stereo parameter is absent. G.722 is offered at 8000
  // and recorded at 16000. An empty expected name in an accepted row marks the one whose 40
  // characters must be cut.
  const Row rows[] = {
      {{"Opus", 16000, 2, {{"stereo", "1"}}}, true, "opus", 16000, 1},
      {{"opus", 48000, 2, {{"stereo", "1"}}}, true, "opus", 48000, 2},
      {{"opus", 48000, 2, {}}, true, "opus", 48000, 1},
      {{"opus", 48000, 2, {{"stereo", "yes"}}}, false, "", 0, 0},
      {{"G722", 8000, 2, {}}, true, "g722", 16000, 2},
      {{"g722", 16000, 1, {}}, false, "", 0, 0},
      {{"g722", 8000, 3, {}}, false, "", 0, 0},
      {{std::string(40, 'x'), 8000, 1, {}}, true, "", 8000, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format.name + "/" +
                 std::to_string(row.format.clockrate_hz));
    tavo_test::ScopedLogCapture log;
    auto c = CodecRecordFromFormat(96, row.format);
    ASSERT_EQ(c.has_value(), row.ok);
    if (!row.ok) {
      // Both refusal messages contain this text, so one check serves the G.722 and Opus rows.
      EXPECT_TRUE(log.Contains("payload type 96 refused"));
      continue;
    }
    EXPECT_EQ(c->pltype, 96);
    if (*row.name)
      EXPECT_STREQ(c->plname, row.name);
    else
      EXPECT_EQ(std::strlen(c->plname), 31u);
    EXPECT_EQ(c->plfreq, row.freq);
    EXPECT_EQ(c->channels, row.channels);
  }
}

// The test callbacks themselves: Opus with concealment, G.711 and G.722.
TEST_F(ExternAudioDecoderTest, TestCallbacksDecodeRealCodecs) {
  TestAudioDecoders decoders;
  ASSERT_TRUE(decoders.Add(1, TestAudioDecoders::Codec::kOpus, 48000, 1));
  ASSERT_TRUE(decoders.Add(2, TestAudioDecoders::Codec::kPcmu, 8000, 1));
  ASSERT_TRUE(decoders.Add(3, TestAudioDecoders::Codec::kG722, 16000, 1));
  ASSERT_TRUE(decoders.Add(4, TestAudioDecoders::Codec::kAac, 48000, 2));
  decoders.Attach(&handle_);
  // 5760 samples are 120 ms at 48 kHz, the longest Opus packet, and equal the 11520 bytes passed
  // as the limit below.
  std::vector<int16_t> out(5760);
  int speech = 0;

  int err = 0;
  OpusEncoder* enc =
      opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
  ASSERT_NE(enc, nullptr);
  std::vector<int16_t> tone(960);
  // A square wave of 48 samples per period, 1 kHz at this rate; the 960 samples make one 20 ms
  // frame.
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<int16_t>((i % 48) < 24 ? 3000 : -3000);
  uint8_t packet[400];
  const int len = opus_encode(enc, tone.data(), 960, packet, sizeof(packet));
  // Destroyed before the length is asserted, so a failed encode does not leak the encoder.
  opus_encoder_destroy(enc);
  ASSERT_GT(len, 0);
  ExternAudioDecoderImplement opus({"opus", 48000, 1, {}}, &context_);
  EXPECT_EQ(opus.Decode(packet, static_cast<size_t>(len), 48000, 11520, 1,
                        out.data(), &speech),
            960);
  // Concealment yields as many samples as the packet decoded just before it, with no payload
  // handed over.
  EXPECT_EQ(opus.DecodeConcealment(1, out.data(), 11520, 1), 960);

  // mu-law 0xFF is zero, 0x00 the negative extreme.
  ExternAudioDecoderImplement pcmu({"PCMU", 8000, 1, {}}, &context_);
  const uint8_t ulaw[] = {0xff, 0x00};
  EXPECT_EQ(pcmu.Decode(ulaw, 2, 8000, 11520, 2, out.data(), &speech), 2);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], -32124);
  // The PCMU callback has nothing to conceal with, and the decoder passes that on as -1 instead of
  // inventing silence.
  EXPECT_EQ(pcmu.DecodeConcealment(1, out.data(), 11520, 2), -1);

  // G.722: two samples at 16 kHz per byte.
  ExternAudioDecoderImplement g722({"g722", 8000, 1, {}}, &context_);
  // 160 bytes give 320 samples. The format says 8000, yet the record passes because the decoder
  // expects 16000 for this name.
  const std::vector<uint8_t> adpcm(160, 0xfa);
  EXPECT_EQ(g722.Decode(adpcm.data(), adpcm.size(), 16000, 11520, 3, out.data(),
                        &speech),
            320);
}

// The jitter buffer decodes every packet through the callback and plays
// what the callback returned.
TEST_F(ExternAudioDecoderTest, JitterBufferPlaysWhatTheCallbackDecodes) {
  testing::ScopedRqseState state;
  rtc::ScopedSimulatedClock clock(100000);
  // The configuration carries a pointer to this, so it is declared before the jitter buffer and
  // outlives it.
  RelaxedAtomic<int32_t> stream_mode{0};
  TestAudioDecoders decoders;
  ASSERT_TRUE(decoders.Add(0x55, TestAudioDecoders::Codec::kPcm16, 16000, 1));
  decoders.Attach(&handle_);
  decoders.swap_buffer = true;
  NetEq::Config config;
  config.stream_mode = &stream_mode;
  NetEqImpl neteq(config,
                  std::make_shared<ExternAudioDecoderFactory>(&context_));
  ASSERT_TRUE(neteq.RegisterPayloadType(96, {"L16", 16000, 1, {}}));
  AudioFrame frame;
  int played = 0;
  for (int block = 0; block < 60; ++block) {
    // A packet goes in before every second block: 320 samples are 20 ms at 16 kHz, enough for two
    // 10 ms blocks. The 60 blocks therefore take 30 packets, with sequence numbers 0 to 29 and
    // timestamps 0 to 9280.
    if (block % 2 == 0) {
      RTPHeader h;
      h.payloadType = 96;
      h.sequenceNumber = static_cast<uint16_t>(block / 2);
      h.timestamp = 320u * static_cast<uint32_t>(block / 2);
      h.ssrc = 0x55;
      h.payload_type_frequency = 16000;
      const auto payload = PcmPayload(std::vector<int16_t>(320, 1000));
      ASSERT_EQ(0, neteq.InsertPacket(h, payload.data(), payload.size(),
                                      h.timestamp));
    }
    bool muted = false;
    ASSERT_EQ(0, neteq.GetAudio(&frame, &muted));
    // Sample 80 is the middle of a 160-sample block. The payload is a constant 1000, so that exact
    // value there shows decoded audio coming out.
    if (!muted && frame.data_[80] == 1000)
      ++played;
  }
  // The bounds sit below the 30 packets and 60 blocks, leaving room for blocks at the start that
  // carry no decoded audio.
  EXPECT_GE(decoders.calls, 20);
  EXPECT_GT(played, 20);
}

}  // namespace extern_decoder_test
}  // namespace webrtc_qos
