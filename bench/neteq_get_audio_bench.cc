// GetAudio per 10 ms at 48 kHz over a lossy, jittery trace (normal, expand,
// accelerate and preemptive expand mixed), decoding Opus through the jitter
// buffer's decoder interface; beside it, libopus decoding the same 10 ms
// alone. The fixture is a synthetic two-tone signal with noise (no external
// tools), coded in 20 ms packets; the trace is seeded. The ratio to quote is
// the first benchmark's us_per_10ms over the second's (the library prints
// the inverted rate with a seconds suffix; the figure is microseconds).
//
// A second trace keeps expand and merge busy: losses come in runs of one
// or two packets (20-40 ms) on a link with little jitter, so each run is
// concealed by expand and the packet after it is joined by merge. Each
// GetAudio is timed alone (thread CPU time, so that a loaded machine does
// not count other work) and filed by the operation it ran; the expand
// blocks are quoted beside libopus concealing 10 ms on its own, the merge
// blocks (which decode the 20 ms packet after the gap) beside libopus
// decoding a 20 ms packet.
#include <opus/opus.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "rqse/common_types.h"
#include "rqse/neteq/audio_decoder.h"
#include "rqse/neteq/decision_logic.h"
#include "rqse/neteq/neteq_audio_frame.h"
#include "rqse/neteq/neteq_impl.h"
#include "testing/simulated_clock.h"

namespace neteq_get_audio_bench {

constexpr int kRate = 48000;
constexpr int kPacketSamples = 960;  // 20 ms

class OpusFrame : public webrtc_qos::AudioDecoder::EncodedAudioFrame {
 public:
  OpusFrame(OpusDecoder* dec, std::vector<uint8_t>&& payload)
      : dec_(dec), payload_(std::move(payload)) {}
  size_t Duration() const override { return kPacketSamples; }
  std::optional<webrtc_qos::AudioDecoder::DecodeResult> Decode(
      int16_t* out,
      size_t max_samples) const override {
    const int n = opus_decode(dec_, payload_.data(),
                              static_cast<opus_int32>(payload_.size()), out,
                              static_cast<int>(max_samples), 0);
    if (n < 0)
      return std::nullopt;
    webrtc_qos::AudioDecoder::DecodeResult r;
    r.num_decoded_samples = static_cast<size_t>(n);
    return r;
  }

 private:
  OpusDecoder* const dec_;
  const std::vector<uint8_t> payload_;
};

class OpusBenchDecoder : public webrtc_qos::AudioDecoder {
 public:
  OpusBenchDecoder() {
    int err = 0;
    dec_ = opus_decoder_create(kRate, 1, &err);
  }
  ~OpusBenchDecoder() override { opus_decoder_destroy(dec_); }
  std::vector<FrameRecord> MakeFrames(std::vector<uint8_t>&& payload,
                                      uint32_t timestamp,
                                      uint32_t) override {
    std::vector<FrameRecord> out(1);
    out[0].timestamp = timestamp;
    out[0].frame = std::make_unique<OpusFrame>(dec_, std::move(payload));
    return out;
  }
  int OutputSampleRate() const override { return kRate; }
  size_t OutputChannels() const override { return 1; }

 private:
  OpusDecoder* dec_ = nullptr;
};

class OpusBenchFactory : public webrtc_qos::AudioDecoderFactory {
 public:
  std::unique_ptr<webrtc_qos::AudioDecoder> MakeAudioDecoder(
      const webrtc_qos::SdpAudioFormat&) override {
    return std::make_unique<OpusBenchDecoder>();
  }
};

struct Arrival {
  int64_t arrival_ms;
  uint16_t seq;
  std::vector<uint8_t> payload;
};

struct Fixture {
  std::vector<Arrival> trace;  // arrival order, lost packets left out
  std::vector<std::vector<uint8_t>> packets_10ms;  // for libopus alone
  // Bursty trace: runs of 1-2 lost packets, jitter below 10 ms.
  std::vector<Arrival> burst_trace;
  std::vector<std::vector<uint8_t>> packets_20ms;  // every packet, in order
};

const Fixture& GetFixture() {
  static const Fixture fixture = [] {
    Fixture f;
    int err = 0;
    OpusEncoder* enc =
        opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
    std::mt19937 rng(61);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> noise(0, 300);
    constexpr int kPackets = 1500;  // 30 s
    std::vector<int16_t> pcm(kPacketSamples);
    uint8_t out[1500];
    for (int i = 0; i < kPackets; ++i) {
      for (int k = 0; k < kPacketSamples; ++k) {
        const double t = (i * kPacketSamples + k) / double{kRate};
        pcm[k] = static_cast<int16_t>(4000 * std::sin(2 * M_PI * 220 * t) +
                                      2000 * std::sin(2 * M_PI * 660 * t) +
                                      noise(rng));
      }
      const int n =
          opus_encode(enc, pcm.data(), kPacketSamples, out, sizeof(out));
      if (n > 0)
        f.packets_20ms.emplace_back(out, out + n);
      const bool lost = i > 0 && u(rng) < 0.05;
      // Pareto jitter, scale 15 ms.
      const double jitter =
          std::min(500.0, 15.0 / std::pow(1.0 - u(rng), 1.0 / 3.0) - 15.0);
      if (!lost && n > 0) {
        f.trace.push_back({i * 20 + 40 + static_cast<int64_t>(jitter),
                           static_cast<uint16_t>(i),
                           std::vector<uint8_t>(out, out + n)});
      }
      // The same signal's first 10 ms, coded as 10 ms packets.
      const int m =
          opus_encode(enc, pcm.data(), kPacketSamples / 2, out, sizeof(out));
      if (m > 0)
        f.packets_10ms.emplace_back(out, out + m);
    }
    opus_encoder_destroy(enc);
    // About one packet in ten starts a run of one or two losses (some
    // 13 % lost); the first second is clean so the buffer settles.
    int run = 0;
    for (int i = 0; i < static_cast<int>(f.packets_20ms.size()); ++i) {
      if (run == 0 && i >= 50 && u(rng) < 0.1)
        run = u(rng) < 0.5 ? 1 : 2;
      if (run > 0) {
        --run;
        continue;
      }
      f.burst_trace.push_back({i * 20 + 40 + static_cast<int64_t>(u(rng) * 8),
                               static_cast<uint16_t>(i), f.packets_20ms[i]});
    }
    const auto by_arrival = [](const Arrival& a, const Arrival& b) {
      return a.arrival_ms < b.arrival_ms;
    };
    std::stable_sort(f.trace.begin(), f.trace.end(), by_arrival);
    std::stable_sort(f.burst_trace.begin(), f.burst_trace.end(), by_arrival);
    return f;
  }();
  return fixture;
}

void BM_NetEqGetAudioLossyOpus48k(benchmark::State& state) {
  const Fixture& f = GetFixture();
  rtc::ScopedSimulatedClock clock(1000);
  auto frame = std::make_unique<webrtc_qos::AudioFrame>();
  int64_t blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    webrtc_qos::NetEq::Config config;
    config.sample_rate_hz = kRate;
    webrtc_qos::NetEqImpl neteq(config, std::make_shared<OpusBenchFactory>());
    neteq.RegisterPayloadType(111, {"opus", kRate, 1, {}});
    state.ResumeTiming();
    size_t next = 0;
    for (int64_t t = 0; next < f.trace.size(); t += 10) {
      state.PauseTiming();
      while (next < f.trace.size() && f.trace[next].arrival_ms <= t) {
        const Arrival& a = f.trace[next++];
        webrtc_qos::RTPHeader h;
        h.payloadType = 111;
        h.sequenceNumber = a.seq;
        h.timestamp = static_cast<uint32_t>(a.seq) * kPacketSamples;
        h.ssrc = 1;
        neteq.InsertPacket(h, a.payload.data(), a.payload.size(), h.timestamp);
      }
      clock.AdvanceMs(10);
      state.ResumeTiming();
      bool muted = false;
      neteq.GetAudio(frame.get(), &muted);
      ++blocks;
    }
  }
  // Timed seconds / (blocks * 1e-6): microseconds per block.
  state.counters["us_per_10ms"] = benchmark::Counter(
      static_cast<double>(blocks) * 1e-6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NetEqGetAudioLossyOpus48k)->Unit(benchmark::kMillisecond);

void BM_LibopusDecode10ms48k(benchmark::State& state) {
  const Fixture& f = GetFixture();
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(kRate, 1, &err);
  std::vector<int16_t> out(kPacketSamples * 6);
  size_t i = 0;
  int64_t blocks = 0;
  for (auto _ : state) {
    const auto& p = f.packets_10ms[i++ % f.packets_10ms.size()];
    benchmark::DoNotOptimize(opus_decode(dec, p.data(),
                                         static_cast<opus_int32>(p.size()),
                                         out.data(), kPacketSamples * 6, 0));
    ++blocks;
  }
  opus_decoder_destroy(dec);
  // Timed seconds / (blocks * 1e-6): microseconds per block.
  state.counters["us_per_10ms"] = benchmark::Counter(
      static_cast<double>(blocks) * 1e-6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LibopusDecode10ms48k);

// The bursty trace through the jitter buffer; the counters give each
// operation's time per 10 ms block and its share of the blocks.
void BM_NetEqGetAudioExpandMerge48k(benchmark::State& state) {
  using webrtc_qos::PlayoutOperation;
  const auto cpu_seconds = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
  };
  const Fixture& f = GetFixture();
  rtc::ScopedSimulatedClock clock(1000);
  auto frame = std::make_unique<webrtc_qos::AudioFrame>();
  int64_t blocks = 0;
  // Seconds and blocks for each kind of block named below.
  constexpr int kKinds = 6;
  const char* names[kKinds] = {"normal",     "expand",     "merge",
                               "accelerate", "preemptive", "other"};
  double seconds[kKinds] = {};
  int64_t counts[kKinds] = {};
  for (auto _ : state) {
    state.PauseTiming();
    webrtc_qos::NetEq::Config config;
    config.sample_rate_hz = kRate;
    webrtc_qos::NetEqImpl neteq(config, std::make_shared<OpusBenchFactory>());
    neteq.RegisterPayloadType(111, {"opus", kRate, 1, {}});
    state.ResumeTiming();
    size_t next = 0;
    for (int64_t t = 0; next < f.burst_trace.size(); t += 10) {
      state.PauseTiming();
      while (next < f.burst_trace.size() &&
             f.burst_trace[next].arrival_ms <= t) {
        const Arrival& a = f.burst_trace[next++];
        webrtc_qos::RTPHeader h;
        h.payloadType = 111;
        h.sequenceNumber = a.seq;
        h.timestamp = static_cast<uint32_t>(a.seq) * kPacketSamples;
        h.ssrc = 1;
        neteq.InsertPacket(h, a.payload.data(), a.payload.size(), h.timestamp);
      }
      clock.AdvanceMs(10);
      state.ResumeTiming();
      const double t0 = cpu_seconds();
      bool muted = false;
      neteq.GetAudio(frame.get(), &muted);
      const double took = cpu_seconds() - t0;
      int kind = 5;
      switch (neteq.last_operation()) {
        case PlayoutOperation::kNormal:
          kind = 0;
          break;
        case PlayoutOperation::kExpand:
          kind = 1;
          break;
        case PlayoutOperation::kMerge:
          kind = 2;
          break;
        case PlayoutOperation::kAccelerate:
        case PlayoutOperation::kFastAccelerate:
          kind = 3;
          break;
        case PlayoutOperation::kPreemptiveExpand:
          kind = 4;
          break;
        default:
          break;
      }
      seconds[kind] += took;
      ++counts[kind];
      ++blocks;
    }
  }
  for (int k = 0; k < kKinds; ++k) {
    state.counters[std::string("us_per_10ms_") + names[k]] =
        counts[k] ? seconds[k] * 1e6 / static_cast<double>(counts[k]) : 0;
    state.counters[std::string("share_") + names[k]] =
        static_cast<double>(counts[k]) / static_cast<double>(blocks);
  }
  state.counters["us_per_10ms"] = benchmark::Counter(
      static_cast<double>(blocks) * 1e-6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NetEqGetAudioExpandMerge48k)->Unit(benchmark::kMillisecond);

// libopus's own concealment of 10 ms after a packet, the reference for
// the expand blocks.
void BM_LibopusConceal10ms48k(benchmark::State& state) {
  const Fixture& f = GetFixture();
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(kRate, 1, &err);
  std::vector<int16_t> out(kPacketSamples * 6);
  size_t i = 0;
  int64_t blocks = 0;
  for (auto _ : state) {
    // Concealment continues from real speech: a packet now and then.
    if (blocks % 4 == 0) {
      state.PauseTiming();
      const auto& p = f.packets_20ms[i++ % f.packets_20ms.size()];
      if (opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()),
                      out.data(), kPacketSamples * 6, 0) < 0)
        state.SkipWithError("libopus refused a packet");
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(
        opus_decode(dec, nullptr, 0, out.data(), kPacketSamples / 2, 0));
    ++blocks;
  }
  opus_decoder_destroy(dec);
  state.counters["us_per_10ms"] = benchmark::Counter(
      static_cast<double>(blocks) * 1e-6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LibopusConceal10ms48k);

// libopus decoding one 20 ms packet, the reference for the merge blocks.
void BM_LibopusDecode20ms48k(benchmark::State& state) {
  const Fixture& f = GetFixture();
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(kRate, 1, &err);
  std::vector<int16_t> out(kPacketSamples * 6);
  size_t i = 0;
  for (auto _ : state) {
    const auto& p = f.packets_20ms[i++ % f.packets_20ms.size()];
    benchmark::DoNotOptimize(opus_decode(dec, p.data(),
                                         static_cast<opus_int32>(p.size()),
                                         out.data(), kPacketSamples * 6, 0));
  }
  opus_decoder_destroy(dec);
}
BENCHMARK(BM_LibopusDecode20ms48k);

}  // namespace neteq_get_audio_bench
