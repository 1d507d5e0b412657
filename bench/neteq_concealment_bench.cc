// Concealment quality: an espeak-ng speech fixture coded with libopus in
// 20 ms packets, 5 % random losses plus 3-packet bursts (seeded). Our expand
// continues the decoded history over each loss; libopus conceals the same
// losses itself (opus_decode with no packet). Both are scored against the
// loss-free decode over the concealed frames only: segmental SNR (10 ms
// segments, each clamped to [-10, 35] dB) and log-spectral distance
// (512-point Hann frames). The timed part is the concealment alone, per
// 10 ms block. Opt-in: it needs espeak-ng and sox, and skips without them.
// sox runs without dither, so the fixture is the same every run.
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "benchmark/benchmark.h"
#include "rqse/neteq/audio_multi_vector.h"
#include "rqse/neteq/background_noise.h"
#include "rqse/neteq/expand.h"
#include "rqse/neteq/random_vector.h"
#include "rqse/neteq/sync_buffer.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

constexpr int kFs = 48000;
constexpr int kFrame = 960;  // 20 ms

// packets and lost run in parallel, one entry per 20 ms packet, and reference holds kFrame samples
// for each of them, so packet p covers samples p * 960 to p * 960 + 959.
struct Fixture {
  std::vector<int16_t> reference;  // loss-free decode
  std::vector<std::vector<uint8_t>> packets;
  std::vector<bool> lost;
  // Empty when the fixture is usable; otherwise the reason, which both benchmarks pass on as their
  // skip message.
  std::string error;
};

// Built on the first call and kept for the life of the process, so both benchmarks see the same
// packets and the same losses. A failure is kept as well: later calls return the same error
// without running the tools again.
const Fixture& GetFixture() {
  static const Fixture fixture = [] {
    Fixture f;
    test::ScopedTempDir dir;
    const std::string wav = dir.path() + "/speech.wav";
    const std::string raw = dir.path() + "/speech.raw";
    // Starts as a failure, so an exit code that is never filled in does not pass for success.
    int code = -1;
    test::RunProgram({"espeak-ng", "-s", "150", "-w", wav,
                      "Concealment hides the packets the network lost. "
                      "A voiced vowel carries on; silence stays silent. "
                      "The quick brown fox jumps over the lazy dog."},
                     &code);
    if (code != 0) {
      f.error = "espeak-ng failed or is missing";
      return f;
    }
    // Headerless 16-bit mono at 48 kHz, so the file can be read straight into int16_t samples
    // below.
    test::RunProgram({"sox", "-D", wav, "-r", "48000", "-c", "1", "-b", "16",
                      "-e", "signed-integer", "-t", "raw", raw},
                     &code);
    FILE* in = code == 0 ? fopen(raw.c_str(), "rb") : nullptr;
    if (!in) {
      f.error = "sox failed or is missing";
      return f;
    }
    std::vector<int16_t> pcm;
    int16_t buf[4096];
    size_t n;
    while ((n = fread(buf, 2, 4096, in)) > 0)
      pcm.insert(pcm.end(), buf, buf + n);
    fclose(in);
    // Integer division drops the incomplete last packet: 100000 samples become 104 * 960 = 99840.
    // opus_encode reads a full kFrame from each position, so a partial tail would be read past its
    // end.
    pcm.resize(pcm.size() / kFrame * kFrame);

    int err = 0;
    OpusEncoder* enc = opus_encoder_create(kFs, 1, OPUS_APPLICATION_VOIP, &err);
    OpusDecoder* dec = opus_decoder_create(kFs, 1, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    int burst = 0;
    // Encoder and decoder run through every packet, lost or not; a loss is only marked here and
    // acted on by the benchmarks. That is what makes the reference loss-free.
    for (size_t pos = 0; pos < pcm.size(); pos += kFrame) {
      uint8_t packet[1500];
      const int len = opus_encode(enc, &pcm[pos], kFrame, packet, 1500);
      f.packets.emplace_back(packet, packet + std::max(len, 0));
      int16_t out[kFrame];
      opus_decode(dec, packet, len, out, kFrame, 0);
      f.reference.insert(f.reference.end(), out, out + kFrame);
      bool lost = false;
      // A running burst uses up no random draw. Otherwise 5 % of packets are lost singly, and 2 %
      // of the remaining 95 %, about 1.9 %, start a burst.
      if (burst > 0) {
        lost = true;
        --burst;
      } else if (u(rng) < 0.05) {
        lost = true;
      } else if (u(rng) < 0.02) {
        lost = true;
        burst = 2;  // three in a row
      }
      // Never the first packets: both concealers need a history.
      f.lost.push_back(pos >= 10 * kFrame && lost);
    }
    opus_encoder_destroy(enc);
    opus_decoder_destroy(dec);
    return f;
  }();
  return fixture;
}

struct Scores {
  double seg_snr_db = 0;
  double lsd_db = 0;
};

// Both signals must be aligned and hold at least lost.size() * kFrame samples. With no lost packet
// both scores are 0.
Scores Score(const std::vector<int16_t>& ref,
             const std::vector<int16_t>& out,
             const std::vector<bool>& lost) {
  double snr_sum = 0, lsd_sum = 0;
  int snr_n = 0, lsd_n = 0;
  constexpr int kN = 512;
  for (size_t p = 0; p < lost.size(); ++p) {
    if (!lost[p])
      continue;
    const size_t start = p * kFrame;
    // The two 10 ms halves of the lost packet, 480 samples each.
    for (int s = 0; s < 2; ++s) {
      double e = 0, d = 0;
      for (int i = 0; i < kFrame / 2; ++i) {
        const double r = ref[start + s * 480 + i];
        const double x = out[start + s * 480 + i];
        e += r * r;
        d += (r - x) * (r - x);
      }
      // The added ones keep the ratio finite when either sum is zero. Silent output over a loud
      // reference gives d = e and so 0 dB; an exact match of a loud segment is capped at 35 dB.
      snr_sum += std::clamp(10 * std::log10((e + 1) / (d + 1)), -10.0, 35.0);
      ++snr_n;
    }
    double frame = 0;
    // A direct DFT over bins 0 to 256 of the first 512 samples of the lost packet, so its last 448
    // samples count only towards the SNR.
    for (int k = 0; k <= kN / 2; ++k) {
      double rr = 0, ri = 0, xr = 0, xi = 0;
      for (int i = 0; i < kN; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / kN);
        const double c = std::cos(2 * M_PI * k * i / kN);
        const double sn = std::sin(2 * M_PI * k * i / kN);
        rr += w * ref[start + i] * c;
        ri -= w * ref[start + i] * sn;
        xr += w * out[start + i] * c;
        xi -= w * out[start + i] * sn;
      }
      // The 1e3 floor keeps the logarithm finite in silence and mutes differences between very
      // quiet bins.
      const double diff = 10 * std::log10((rr * rr + ri * ri + 1e3) /
                                          (xr * xr + xi * xi + 1e3));
      frame += diff * diff;
    }
    // Root mean square over the 257 bins: output at a tenth of the amplitude, well above the
    // floor, differs by 20 dB in each bin and scores 20.
    lsd_sum += std::sqrt(frame / (kN / 2 + 1));
    ++lsd_n;
  }
  Scores s;
  s.seg_snr_db = snr_n ? snr_sum / snr_n : 0;
  s.lsd_db = lsd_n ? lsd_sum / lsd_n : 0;
  return s;
}

void Report(benchmark::State& state,
            const Fixture& f,
            const std::vector<int16_t>& out,
            int64_t conceal_ns,
            int64_t concealed_blocks) {
  const Scores s = Score(f.reference, out, f.lost);
  state.counters["seg_snr_db"] = s.seg_snr_db;
  state.counters["lsd_db"] = s.lsd_db;
  // Total time over total blocks across all iterations: 3,000,000 ns over 200 blocks gives 15 us.
  state.counters["us_per_10ms"] =
      concealed_blocks ? conceal_ns / 1000.0 / concealed_blocks : 0;
}

void BM_Concealment_OurExpand(benchmark::State& state) {
  const Fixture& f = GetFixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  std::vector<int16_t> out;
  int64_t conceal_ns = 0, blocks = 0;
  for (auto _ : state) {
    // Each pass starts over with a new decoder and empty history, so the scores come from the last
    // pass while the time adds up over all of them.
    out.clear();
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(kFs, 1, &err);
    webrtc_qos::SyncBuffer sync(1, kFs / 5);
    webrtc_qos::BackgroundNoise bgn(1);
    webrtc_qos::RandomVector random;
    webrtc_qos::Expand expand(&bgn, &sync, &random, nullptr, kFs, 1);
    webrtc_qos::AudioMultiVector piece(1);
    bool expanding = false;
    for (size_t p = 0; p < f.packets.size(); ++p) {
      int16_t frame[kFrame];
      if (!f.lost[p]) {
        // Reset once, at the first packet received after a loss. Within a burst there is no reset,
        // so the expansion carries on from one lost packet to the next.
        if (expanding) {
          expand.Reset();
          expanding = false;
        }
        opus_decode(dec, f.packets[p].data(),
                    static_cast<int>(f.packets[p].size()), frame, kFrame, 0);
      } else {
        expanding = true;
        const int64_t t0 = rtc::TimeNanos();
        size_t have = 0;
        // One Process call need not yield 960 samples. The cap keeps the last copy inside frame:
        // with pieces of 700, the first gives 700 and the second 260.
        while (have < kFrame) {
          piece.Clear();
          expand.Process(&piece);
          const size_t take = std::min(piece.Size(), kFrame - have);
          piece[0].CopySamples(take, 0, frame + have);
          have += take;
        }
        conceal_ns += rtc::TimeNanos() - t0;
        blocks += 2;
      }
      // Concealed frames go into the history too, so it stays continuous and as long as the
      // output.
      webrtc_qos::AudioMultiVector block(1);
      block.AppendInterleaved(frame, kFrame);
      sync.Append(block);
      out.insert(out.end(), frame, frame + kFrame);
    }
    opus_decoder_destroy(dec);
  }
  Report(state, f, out, conceal_ns, blocks);
}

void BM_Concealment_OpusPlc(benchmark::State& state) {
  const Fixture& f = GetFixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  std::vector<int16_t> out;
  int64_t conceal_ns = 0, blocks = 0;
  for (auto _ : state) {
    out.clear();
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(kFs, 1, &err);
    for (size_t p = 0; p < f.packets.size(); ++p) {
      int16_t frame[kFrame];
      if (!f.lost[p]) {
        opus_decode(dec, f.packets[p].data(),
                    static_cast<int>(f.packets[p].size()), frame, kFrame, 0);
      } else {
        const int64_t t0 = rtc::TimeNanos();
        // A null packet tells libopus of the loss; the frame size must then be the missing
        // duration, here the full 20 ms.
        opus_decode(dec, nullptr, 0, frame, kFrame, 0);
        conceal_ns += rtc::TimeNanos() - t0;
        blocks += 2;
      }
      out.insert(out.end(), frame, frame + kFrame);
    }
    opus_decoder_destroy(dec);
  }
  Report(state, f, out, conceal_ns, blocks);
}

// One iteration is a pass over the whole fixture, so the count is fixed rather than left to the
// library.
BENCHMARK(BM_Concealment_OurExpand)->Iterations(3);
BENCHMARK(BM_Concealment_OpusPlc)->Iterations(3);

}  // namespace
