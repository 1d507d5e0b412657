#include <cmath>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/neteq/audio_multi_vector.h"
#include "rqse/neteq/dtmf_buffer.h"
#include "rqse/neteq/dtmf_tone_generator.h"
#include "testing/log_recorder.h"

namespace webrtc_qos::dtmf_test {

DtmfEvent Event(uint32_t ts, int no, int duration, bool end = false) {
  DtmfEvent e;
  e.timestamp = ts;
  e.event_no = no;
  e.volume = 10;
  e.duration = duration;
  e.end_bit = end;
  return e;
}

TEST(DtmfBufferTest, ParsesAndRefusesPayloadsAndParameters) {
  test::LogRecorder log(rtc::LS_WARNING);
  const uint8_t payload[] = {5, 0x80 | 12, 0x01, 0x40};
  DtmfEvent e;
  EXPECT_EQ(DtmfBuffer::kPayloadTooShort,
            DtmfBuffer::ParseEvent(1, payload, 3, &e));
  EXPECT_EQ(1, log.Count("<RQSE> ParseEvent payload too short"));
  ASSERT_EQ(DtmfBuffer::kOK, DtmfBuffer::ParseEvent(777, payload, 4, &e));
  EXPECT_EQ(5, e.event_no);
  EXPECT_TRUE(e.end_bit);
  EXPECT_EQ(12, e.volume);
  EXPECT_EQ(320, e.duration);
  EXPECT_EQ(777u, e.timestamp);

  DtmfBuffer buffer(8000);
  struct Case {
    int no, volume, duration;
    int expected;
  };
  const Case kCases[] = {{16, 0, 80, 3}, {-1, 0, 80, 3},   {0, 64, 80, 3},
                         {0, 0, 0, 3},   {0, 0, 65536, 3}, {15, 63, 65535, 0}};
  for (const auto& c : kCases) {
    DtmfEvent ev = Event(100, c.no, c.duration);
    ev.volume = c.volume;
    EXPECT_EQ(c.expected, buffer.InsertEvent(ev))
        << c.no << "/" << c.volume << "/" << c.duration;
  }
  EXPECT_EQ(5, log.Count("<RQSE> InsertEvent invalid parameters"));
  EXPECT_EQ(DtmfBuffer::kInvalidSampleRate, buffer.SetSampleRate(44100));
}

TEST(DtmfBufferTest, MergesPacketsOfOneEvent) {
  DtmfBuffer buffer(8000);
  buffer.InsertEvent(Event(1000, 3, 400));
  buffer.InsertEvent(Event(1000, 3, 800, /*end=*/true));
  buffer.InsertEvent(Event(1000, 3, 1200));  // after the end: no longer
  EXPECT_EQ(1u, buffer.Length());
  DtmfEvent e;
  ASSERT_TRUE(buffer.GetEvent(1000, &e));
  EXPECT_EQ(800, e.duration);
  EXPECT_TRUE(e.end_bit);
}

TEST(DtmfBufferTest, SortsAcrossTheWrapAndPlaysEventsInTurn) {
  DtmfBuffer buffer(8000);
  buffer.InsertEvent(Event(0x00000100u, 2, 160));
  buffer.InsertEvent(Event(0xFFFFFF00u, 1, 160));
  DtmfEvent e;
  // The earlier one first, found although its playout crosses the wrap.
  ASSERT_TRUE(buffer.GetEvent(0xFFFFFF10u, &e));
  EXPECT_EQ(1, e.event_no);
  EXPECT_EQ(2u, buffer.Length());
  ASSERT_TRUE(buffer.GetEvent(0x00000010u, &e));
  EXPECT_EQ(1, e.event_no);  // extrapolated past the wrap
  ASSERT_TRUE(buffer.GetEvent(0x00000110u, &e));
  EXPECT_EQ(2, e.event_no);

  // Without an end bit an event is played on up to 70 ms (560 samples)
  // past its duration, but not into the next event.
  DtmfBuffer b2(8000);
  b2.InsertEvent(Event(1000, 4, 160));
  ASSERT_TRUE(b2.GetEvent(1000 + 160 + 560, &e));
  EXPECT_EQ(4, e.event_no);
  b2.InsertEvent(Event(1400, 5, 160));
  // 1450 is inside the extrapolation but past the next event's start: the
  // first is dropped and the second returned.
  ASSERT_TRUE(b2.GetEvent(1450, &e));
  EXPECT_EQ(5, e.event_no);
  EXPECT_EQ(1u, b2.Length());
  // Far past the last event: it is returned once and removed.
  ASSERT_TRUE(b2.GetEvent(100000, &e));
  EXPECT_TRUE(b2.Empty());
  EXPECT_FALSE(b2.GetEvent(100000, nullptr));
}

// Level of `hz` in `x` (dB re full scale, sine peak), by Goertzel.
double LevelDb(const std::vector<int16_t>& x, double hz, int fs) {
  const double w = 2 * M_PI * hz / fs, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (int16_t v : x) {
    const double s = v + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  const double amplitude = 2 * std::sqrt(power) / x.size();
  return 20 * std::log10(amplitude / 32768.0 + 1e-12);
}

std::vector<int16_t> Tone(int fs, int event, int attenuation, size_t n) {
  DtmfToneGenerator g;
  EXPECT_EQ(0, g.Init(fs, event, attenuation));
  AudioMultiVector out(2);
  EXPECT_EQ(static_cast<int>(n), g.Generate(n, &out));
  std::vector<int16_t> x(n), y(n);
  out[0].CopySamples(n, 0, x.data());
  out[1].CopySamples(n, 0, y.data());
  EXPECT_EQ(x, y);  // every channel the same
  return x;
}

TEST(DtmfToneGeneratorTest, DigitsCarryTheirTwoTonesAtTheTableLevels) {
  const int kLow[16] = {941, 697, 697, 697, 770, 770, 770, 852,
                        852, 852, 941, 941, 697, 770, 852, 941};
  const int kHigh[16] = {1336, 1209, 1336, 1477, 1209, 1336, 1477, 1209,
                         1336, 1477, 1209, 1477, 1633, 1633, 1633, 1633};
  const int kAll[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
  for (int fs : {8000, 16000, 32000, 48000}) {
    for (int event = 0; event < 16; ++event) {
      SCOPED_TRACE(std::to_string(fs) + " Hz, event " + std::to_string(event));
      // 100 ms: whole periods of every tone within a bin's width.
      const auto x = Tone(fs, event, 0, static_cast<size_t>(fs / 10));
      const double low = LevelDb(x, kLow[event], fs);
      const double high = LevelDb(x, kHigh[event], fs);
      EXPECT_NEAR(3.0, high - low, 1.0);  // the low tone 3 dB down
      EXPECT_NEAR(-6.1, high, 0.5);       // the same level at every rate
      for (int hz : kAll) {
        if (hz != kLow[event] && hz != kHigh[event])
          EXPECT_LT(LevelDb(x, hz, fs), high - 20) << hz;
      }
    }
  }
  // Attenuation follows the table: 10 and 30 dB down.
  const auto x0 = Tone(8000, 0, 0, 800);
  const auto x10 = Tone(8000, 0, 10, 800);
  const auto x30 = Tone(8000, 0, 30, 800);
  EXPECT_NEAR(-10.0, LevelDb(x10, 1336, 8000) - LevelDb(x0, 1336, 8000), 0.5);
  EXPECT_NEAR(-30.0, LevelDb(x30, 1336, 8000) - LevelDb(x0, 1336, 8000), 0.5);
}

TEST(DtmfToneGeneratorTest, RefusalsAndTheFallbackRate) {
  DtmfToneGenerator g;
  AudioMultiVector out(1);
  EXPECT_EQ(DtmfToneGenerator::kNotInitialized, g.Generate(80, &out));
  EXPECT_EQ(DtmfToneGenerator::kParameterError, g.Init(8000, 16, 0));
  EXPECT_EQ(DtmfToneGenerator::kParameterError, g.Init(8000, 0, 64));
  EXPECT_FALSE(g.initialized());
  ASSERT_EQ(0, g.Init(8000, 0, 0));
  EXPECT_EQ(DtmfToneGenerator::kParameterError, g.Generate(80, nullptr));
  g.Reset();
  EXPECT_EQ(DtmfToneGenerator::kNotInitialized, g.Generate(80, &out));
  // 44100 Hz runs on 16 kHz's figures.
  EXPECT_EQ(Tone(16000, 7, 5, 300), Tone(44100, 7, 5, 300));
}

}  // namespace webrtc_qos::dtmf_test
