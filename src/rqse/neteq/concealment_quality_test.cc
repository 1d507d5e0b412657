// Concealment as a listener hears it. espeak-ng speech, coded with libopus
// in 20 ms packets, goes through the whole jitter buffer (each packet
// inserted on arrival over a 40 ms link, a pull every 10 ms on the
// simulated clock; expand, merge and background noise configured as the
// audio receive stream configures them) with seeded losses: 5 % and 10 %
// random, and 40 ms bursts. The same losses are also concealed by
// (a) repeating the last 20 ms played and (b) libopus's own concealment,
// bare and through the jitter buffer with playout off (the one mode in
// which the buffer asks the codec to conceal). Each run of lost packets
// and the 10 ms after it (where merge joins the next packet) is scored
// against the loss-free decode, on the 10 ms segments the reference voices
// only: log-spectral distance (0-8 kHz) and segmental SNR.
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/testing/espeak_speech.h"
#include "gtest/gtest.h"
#include "rqse/call/acm_receiver.h"
#include "rqse/neteq/decision_logic.h"
#include "rqse/neteq/extern_audio_decoder.h"
#include "rqse/neteq/neteq_impl.h"
#include "rqse/rqse.h"
#include "rqse/rqse_handle.h"
#include "rqse/testing/audio_decode_callbacks.h"
#include "rqse/testing/neteq_replay.h"
#include "rqse/testing/scoped_rqse_state.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"

namespace webrtc_qos::concealment_quality_test {

using testing_neteq::ReplayPacket;
using testing_neteq::TestAudioDecoders;

constexpr int kFs = 48000;
constexpr size_t kPacket = 960;   // 20 ms
constexpr size_t kSegment = 480;  // 10 ms
constexpr uint8_t kPt = 111;
constexpr uint32_t kSsrc = 9;
constexpr int64_t kLinkDelayMs = 40;

struct Speech {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<int16_t> reference;  // every packet decoded
  std::vector<bool> voiced;        // per 10 ms segment of the reference
};

// Voiced: loud enough (within 30 dB of the loudest segment) and periodic
// (normalised autocorrelation of at least 0.5 at a lag of 2-16 ms, found
// at a quarter of the rate).
std::vector<bool> VoicedSegments(const std::vector<int16_t>& x) {
  const size_t segments = x.size() / kSegment;
  std::vector<double> rms(segments);
  double loudest = 0;
  for (size_t s = 0; s < segments; ++s) {
    double e = 0;
    for (size_t i = 0; i < kSegment; ++i)
      e += static_cast<double>(x[s * kSegment + i]) * x[s * kSegment + i];
    rms[s] = std::sqrt(e / kSegment);
    loudest = std::max(loudest, rms[s]);
  }
  std::vector<double> d(x.size() / 4);
  for (size_t i = 0; i < d.size(); ++i)
    d[i] = (x[4 * i] + x[4 * i + 1] + x[4 * i + 2] + x[4 * i + 3]) / 4.0;
  constexpr size_t kWin = kSegment / 4;
  std::vector<bool> voiced(segments, false);
  for (size_t s = 0; s < segments; ++s) {
    if (rms[s] < loudest * 0.0316)
      continue;
    const size_t start = s * kWin;
    double best = 0;
    for (size_t lag = 24; lag <= 192 && lag <= start; ++lag) {
      double xy = 0, xx = 0, yy = 0;
      for (size_t i = 0; i < kWin; ++i) {
        const double a = d[start + i], b = d[start + i - lag];
        xy += a * b;
        xx += a * a;
        yy += b * b;
      }
      if (xx > 0 && yy > 0)
        best = std::max(best, xy / std::sqrt(xx * yy));
    }
    voiced[s] = best >= 0.5;
  }
  return voiced;
}

const Speech& GetSpeech() {
  static const Speech speech = [] {
    Speech s;
    // TAVO_CONCEALMENT_LONG: twice the speech, for steadier figures.
    std::string text =
        "A voiced vowel carries on while the network drops packets. "
        "The quick brown fox jumps over the lazy dog.";
    const char* longer = std::getenv("TAVO_CONCEALMENT_LONG");
    if (longer && *longer) {
      text +=
          " Several voices are heard in the morning, and every one of them "
          "rises and falls while the packets come and go.";
    }
    std::vector<int16_t> pcm = tavo_test::EspeakSpeech(text, "en-us", kFs);
    pcm.resize(pcm.size() / kPacket * kPacket);
    if (pcm.empty())
      return s;
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(kFs, 1, OPUS_APPLICATION_VOIP, &err);
    OpusDecoder* dec = opus_decoder_create(kFs, 1, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
    for (size_t pos = 0; pos < pcm.size(); pos += kPacket) {
      uint8_t packet[1500];
      const int len = opus_encode(enc, &pcm[pos], kPacket, packet, 1500);
      s.packets.emplace_back(packet, packet + std::max(len, 0));
      int16_t out[kPacket];
      opus_decode(dec, packet, len, out, kPacket, 0);
      s.reference.insert(s.reference.end(), out, out + kPacket);
    }
    opus_encoder_destroy(enc);
    opus_decoder_destroy(dec);
    s.voiced = VoicedSegments(s.reference);
    return s;
  }();
  return speech;
}

// The first 800 ms are not scored: the buffer stretches its first packets
// while it fills to its target, so its time line settles only then.
constexpr size_t kSettledPackets = 40;

// Seeded losses, never before the buffer settled or among the last 5
// packets.
std::vector<bool> Losses(size_t n, double random, double burst_start) {
  std::mt19937 rng(107);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<bool> lost(n, false);
  for (size_t p = kSettledPackets; p + 5 < n; ++p) {
    if (lost[p])
      continue;
    if (u(rng) < random) {
      lost[p] = true;
    } else if (u(rng) < burst_start) {
      lost[p] = lost[p + 1] = true;  // 40 ms
    }
  }
  return lost;
}

void Fft(std::vector<std::complex<double>>* a) {
  const size_t n = a->size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1)
      j ^= bit;
    j ^= bit;
    if (i < j)
      std::swap((*a)[i], (*a)[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * M_PI / len);
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> t = 1;
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> x = (*a)[i + k],
                                   y = (*a)[i + k + len / 2] * t;
        (*a)[i + k] = x + y;
        (*a)[i + k + len / 2] = x - y;
        t *= w;
      }
    }
  }
}

// Band power spectrum (bins up to 8 kHz) of a Hann-windowed segment.
std::vector<double> Spectrum(const int16_t* x) {
  constexpr size_t kN = 512;
  constexpr size_t kBins = 8000 * kN / kFs;
  std::vector<std::complex<double>> a(kN);
  for (size_t i = 0; i < kSegment; ++i)
    a[i] = x[i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / (kSegment - 1)));
  Fft(&a);
  std::vector<double> p(kBins);
  for (size_t k = 1; k <= kBins; ++k)
    p[k - 1] = std::norm(a[k]);
  return p;
}

struct Scores {
  double lsd_db = 0;
  double seg_snr_db = 0;
  int segments = 0;
};

// Over the voiced segments of each lost packet and of the 10 ms after a
// run of losses, among those `scored`.
Scores Score(const Speech& s,
             const std::vector<bool>& lost,
             const std::vector<bool>& scored,
             const std::vector<int16_t>& out) {
  Scores r;
  const size_t segments = s.reference.size() / kSegment;
  for (size_t seg = 0; seg < segments; ++seg) {
    const size_t p = seg / 2;
    const bool after = seg % 2 == 0 && p > 0 && lost[p - 1] && !lost[p];
    if ((!lost[p] && !after) || !s.voiced[seg] || !scored[seg])
      continue;
    const int16_t* ref = &s.reference[seg * kSegment];
    const int16_t* x = &out[seg * kSegment];
    double e = 0, d = 0;
    for (size_t i = 0; i < kSegment; ++i) {
      e += static_cast<double>(ref[i]) * ref[i];
      d += (static_cast<double>(ref[i]) - x[i]) * (ref[i] - x[i]);
    }
    r.seg_snr_db += std::clamp(10 * std::log10((e + 1) / (d + 1)), -10.0, 35.0);
    const std::vector<double> pr = Spectrum(ref), px = Spectrum(x);
    double mean = 0;
    for (double v : pr)
      mean += v / pr.size();
    const double floor = mean * 1e-4 + 1;  // 40 dB below the band's mean
    double sq = 0;
    for (size_t k = 0; k < pr.size(); ++k) {
      const double diff = 10 * std::log10((pr[k] + floor) / (px[k] + floor));
      sq += diff * diff;
    }
    r.lsd_db += std::sqrt(sq / pr.size());
    ++r.segments;
  }
  if (r.segments) {
    r.lsd_db /= r.segments;
    r.seg_snr_db /= r.segments;
  }
  return r;
}

// (a) The decoder sees only what arrived; a loss replays the last 20 ms.
std::vector<int16_t> Repeating(const Speech& s, const std::vector<bool>& lost) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(kFs, 1, &err);
  std::vector<int16_t> out;
  std::vector<int16_t> last(kPacket, 0);
  for (size_t p = 0; p < s.packets.size(); ++p) {
    if (!lost[p]) {
      opus_decode(dec, s.packets[p].data(),
                  static_cast<int>(s.packets[p].size()), last.data(),
                  static_cast<int>(kPacket), 0);
    }
    out.insert(out.end(), last.begin(), last.end());
  }
  opus_decoder_destroy(dec);
  return out;
}

// (b) libopus conceals each loss itself.
std::vector<int16_t> CodecConcealing(const Speech& s,
                                     const std::vector<bool>& lost) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(kFs, 1, &err);
  std::vector<int16_t> out(s.reference.size());
  for (size_t p = 0; p < s.packets.size(); ++p) {
    int16_t* at = &out[p * kPacket];
    if (lost[p]) {
      opus_decode(dec, nullptr, 0, at, static_cast<int>(kPacket), 0);
    } else {
      opus_decode(dec, s.packets[p].data(),
                  static_cast<int>(s.packets[p].size()), at,
                  static_cast<int>(kPacket), 0);
    }
  }
  opus_decoder_destroy(dec);
  return out;
}

struct BufferRun {
  std::vector<int16_t> aligned;  // on the reference's time line
  int unplaced = 0;              // reference samples no block covered
  int expand_blocks = 0;
  int merge_blocks = 0;
  int stretched_blocks = 0;  // accelerate or preemptive expand
  // Per 10 ms segment: every sample has a block. Where the buffer shortened
  // its audio after a loss, the samples it cut have none; those segments
  // are left out of every concealer's scores.
  std::vector<bool> placed;
};

// The whole jitter buffer, its blocks placed by the time stamp each
// carries (that of its first sample).
BufferRun ThroughJitterBuffer(const Speech& s,
                              const std::vector<bool>& lost,
                              bool playout_off) {
  testing::ScopedRqseState state;
  rtc::ScopedSimulatedClock clock(1000);
  rqse_handle_s handle;
  TestAudioDecoders decoders;
  EXPECT_TRUE(decoders.Add(kSsrc, TestAudioDecoders::Codec::kOpus, kFs, 1));
  decoders.Attach(&handle);
  AcmReceiverConfig receiver;
  receiver.remote_ssrc = kSsrc;
  receiver.decoders = {{kPt, {"opus", kFs, 2, {}}}};
  NetEq::Config config = AcmReceiver::MakeNetEqConfig(receiver);
  if (playout_off)
    config.playout_mode = kPlayoutOff;
  NetEqImpl neteq(config, MakeEngineAudioDecoderFactory(&handle));
  EXPECT_TRUE(neteq.RegisterPayloadType(kPt, {"opus", kFs, 1, {}}));
  std::vector<ReplayPacket> trace;
  for (size_t p = 0; p < s.packets.size(); ++p) {
    if (lost[p])
      continue;
    ReplayPacket r;
    r.send_ms = static_cast<int64_t>(p) * 20;
    r.arrival_ms = r.send_ms + kLinkDelayMs;
    r.seq = static_cast<uint16_t>(p);
    r.timestamp = static_cast<uint32_t>(p * kPacket);
    r.payload_type = kPt;
    r.payload = s.packets[p];
    trace.push_back(std::move(r));
  }
  const int64_t duration =
      static_cast<int64_t>(s.packets.size()) * 20 + kLinkDelayMs + 500;
  const auto r = testing_neteq::RunNetEqReplay(&neteq, trace, &clock, duration,
                                               kSsrc, kFs);
  BufferRun run;
  run.aligned.assign(s.reference.size(), 0);
  std::vector<bool> placed(s.reference.size(), false);
  const size_t settled = kSettledPackets * kPacket;
  const size_t end = s.reference.size() - 5 * kPacket;
  bool playing = false;
  for (size_t b = 0; b < r.blocks.size(); ++b) {
    const auto& block = r.blocks[b];
    playing = playing || block.mode == kModeNormal;
    if (!playing || block.timestamp >= end)
      continue;
    for (size_t i = 0; i < kSegment; ++i) {
      run.aligned[block.timestamp + i] = r.audio[b * kSegment + i];
      placed[block.timestamp + i] = true;
    }
    if (block.timestamp < settled)
      continue;
    run.expand_blocks += block.mode == kModeExpand;
    run.merge_blocks += block.mode == kModeMerge;
    run.stretched_blocks += block.mode >= kModeAccelerateSuccess &&
                            block.mode <= kModePreemptiveExpandFail;
  }
  run.placed.assign(s.reference.size() / kSegment, true);
  for (size_t i = settled; i < end; ++i) {
    run.unplaced += !placed[i];
    if (!placed[i])
      run.placed[i / kSegment] = false;
  }
  return run;
}

TEST(ConcealmentQualityTest, SpeechThroughTheWholeJitterBuffer) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"espeak-ng", "sox"}));
  const Speech& s = GetSpeech();
  ASSERT_GT(s.packets.size(), 100u);

  // Loss-free, the buffer hands on the decode untouched and in place: the
  // time line the scores below rely on.
  {
    const std::vector<bool> none(s.packets.size(), false);
    const BufferRun clean = ThroughJitterBuffer(s, none, false);
    EXPECT_EQ(0, clean.unplaced);
    EXPECT_EQ(0, clean.expand_blocks);
    EXPECT_EQ(0, clean.stretched_blocks);
    size_t differ = 0;
    for (size_t i = kSettledPackets * kPacket;
         i < s.reference.size() - 5 * kPacket; ++i)
      differ += clean.aligned[i] != s.reference[i];
    EXPECT_EQ(0u, differ);
  }

  struct Pattern {
    const char* name;
    double random;
    double burst_start;
    // Whether the buffer's spectral distance beats repeating. At 10 %
    // random loss it does not: losses often come in pairs, the expand has
    // muted by the second, and the next packet's return ramps up over some
    // 30 ms, so the 10 ms after such a run is quiet and spectrally far off
    // (its segmental SNR still beats repeating).
    bool lsd_beats_repeating;
  };
  const Pattern kPatterns[] = {
      {"5% random", 0.05, 0, true},
      {"10% random", 0.10, 0, false},
      {"40 ms bursts", 0, 0.03, true},
  };
  std::string report;
  for (const Pattern& pattern : kPatterns) {
    SCOPED_TRACE(pattern.name);
    const std::vector<bool> lost =
        Losses(s.packets.size(), pattern.random, pattern.burst_start);
    const BufferRun ours = ThroughJitterBuffer(s, lost, false);
    const BufferRun codec_in_buffer = ThroughJitterBuffer(s, lost, true);
    std::vector<bool> scored(ours.placed.size());
    int cut = 0;
    for (size_t seg = 0; seg < scored.size(); ++seg) {
      scored[seg] = ours.placed[seg] && codec_in_buffer.placed[seg];
      cut += !scored[seg] && s.voiced[seg] && lost[seg / 2];
    }
    const Scores buffer = Score(s, lost, scored, ours.aligned);
    const Scores repeat = Score(s, lost, scored, Repeating(s, lost));
    const Scores codec = Score(s, lost, scored, CodecConcealing(s, lost));
    const Scores codec_buffer = Score(s, lost, scored, codec_in_buffer.aligned);
    int lost_count = 0;
    for (bool l : lost)
      lost_count += l;
    char line[512];
    std::snprintf(
        line, sizeof(line),
        "%s: %d of %zu packets lost, %d voiced segments scored (%d lost ones "
        "left out, shortened by the buffer); "
        "LSD / segmental SNR (dB): jitter buffer %.2f / %.2f (expand blocks "
        "%d, merges %d, stretches %d, unplaced samples %d), repeating %.2f / "
        "%.2f, libopus "
        "%.2f / %.2f, libopus through the buffer with playout off %.2f / "
        "%.2f\n",
        pattern.name, lost_count, s.packets.size(), buffer.segments, cut,
        buffer.lsd_db, buffer.seg_snr_db, ours.expand_blocks, ours.merge_blocks,
        ours.stretched_blocks, ours.unplaced, repeat.lsd_db, repeat.seg_snr_db,
        codec.lsd_db, codec.seg_snr_db, codec_buffer.lsd_db,
        codec_buffer.seg_snr_db);
    std::printf("%s", line);
    report += line;
    ASSERT_GT(buffer.segments, 10);
    EXPECT_GT(ours.expand_blocks, 0);
    EXPECT_GT(buffer.seg_snr_db, repeat.seg_snr_db);
    if (pattern.lsd_beats_repeating)
      EXPECT_LT(buffer.lsd_db, repeat.lsd_db);
    // The codec's own concealment, where the buffer asks for it.
    EXPECT_GT(codec_buffer.seg_snr_db, repeat.seg_snr_db);
  }
  ::testing::Test::RecordProperty("report", report);
}

}  // namespace webrtc_qos::concealment_quality_test
