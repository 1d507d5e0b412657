// Runs the push-path audio processing (gain control + noise suppression)
// and Debian's libwebrtc-audio-processing configured alike over the same
// noisy speech, and prints noise attenuation, speech level, peak and CPU
// per 10 ms frame side by side.
//
//   build/<dir>/tools/apm-compare
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "apm/audio_processing/testing/noisy_speech.h"
#include "apm/audio_processing/vantel_apm.h"
#include "webrtc/modules/audio_processing/include/audio_processing.h"
#include "webrtc/modules/interface/module_common_types.h"

using webrtc::VantelAPHandle;

namespace {

// Drops the log messages, so that they do not mix with the printed table.
void Quiet(const char*, int) {}

// CPU time of the whole process, so time spent waiting or in other programs does not count.
double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double Db(double energy, size_t n) {
  // Mean square against 16-bit full scale: 20*log10(32768) is 90.309, so a steady 3277 gives about
  // -20. The max and the 1e-9 keep an empty or silent sum finite, at about -180.
  return 10 * log10(energy / std::max<size_t>(n, 1) + 1e-9) - 90.309;
}

using FrameFn = std::function<void(int16_t*)>;

// Processes the mix frame by frame (several passes for the timing) and
// reports the levels of the first pass.
void Measure(const char* name,
             int rate,
             const apm_test::NoisySpeech& s,
             const std::function<FrameFn()>& make) {
  const int frame = rate / 100;
  std::vector<int16_t> out(s.mix.size());
  double cpu = 0;
  size_t frames = 0;
  for (int pass = 0; pass < 5; ++pass) {
    // A new processor for each pass, made before the clock starts: no pass inherits adapted state,
    // and set-up is not timed.
    FrameFn fn = make();
    std::vector<int16_t> buf(s.mix);
    const double t0 = CpuSeconds();
    // Whole 10 ms frames only, 160 samples at 16 kHz; a shorter tail stays unprocessed.
    for (size_t p = 0; p + frame <= buf.size(); p += frame) {
      fn(&buf[p]);
      ++frames;
    }
    cpu += CpuSeconds() - t0;
    if (pass == 0)
      out = buf;
  }
  // The first 2 s are left out of the levels and the peak. As skip exceeds edge (50 ms, 800
  // samples at 16 kHz), i - edge cannot wrap below zero.
  const size_t skip = 2 * rate, edge = rate / 20;
  double ni = 0, no = 0, si = 0, so = 0;
  size_t nn = 0, ns = 0;
  int peak = 0;
  for (size_t i = skip; i + edge < s.mix.size(); ++i) {
    peak = std::max(peak, abs(out[i]));
    bool near = false;
    for (size_t k : {i - edge, i, i + edge})
      near |= s.speech[k] != 0;
    // Noise counts only where no speech is marked here or 50 ms to either side. Speech needs its
    // own mark and a clean sample above 300; whatever lies between enters neither sum.
    if (!near) {
      ni += double(s.mix[i]) * s.mix[i];
      no += double(out[i]) * out[i];
      ++nn;
    } else if (s.speech[i] && abs(s.clean[i]) > 300) {
      si += double(s.mix[i]) * s.mix[i];
      so += double(out[i]) * out[i];
      ++ns;
    }
  }
  // Averaged over the frames of all five passes. A frame lasts 10000 us, so 50 us prints as an rtf
  // of 0.0050.
  const double us = cpu / frames * 1e6;
  printf(
      "%-9s %5d Hz  noise %6.1f -> %6.1f dBFS (%5.1f dB)  speech %6.1f -> "
      "%6.1f dBFS  peak %5d  cpu %6.1f us/10ms  rtf %.4f\n",
      name, rate, Db(ni, nn), Db(no, nn), Db(no, nn) - Db(ni, nn), Db(si, ns),
      Db(so, ns), peak, us, us / 10000.0);
}

// Our chain with the gain control on or off and the suppressor's policy.
FrameFn Ours(int rate, int agc, int32_t policy) {
  VantelAPHandle* h = VantelAP_Create(0, 1, 1, 0);
  VantelAP_Init(h, 1, 0, rate, rate, rate);
  const uint8_t one = 1, agc_on = static_cast<uint8_t>(agc);
  const int32_t two = 2, target = 1, gain = 9, mode = 5;
  // Values go in by address and differ in width: one byte for 301, 305 and 201, four for the
  // others. Target 1 and gain 9 repeat the figures main() gives the other library, so change them
  // together.
  VantelAP_SetConfig(h, 301, &agc_on);
  VantelAP_SetConfig(h, 302, &two);
  VantelAP_SetConfig(h, 303, &target);
  VantelAP_SetConfig(h, 304, &gain);
  VantelAP_SetConfig(h, 305, &one);
  VantelAP_SetConfig(h, 306, &mode);
  VantelAP_SetConfig(h, 201, &one);
  VantelAP_SetConfig(h, 202, &policy);
  // Copies of the returned function share this handle; it is destroyed with the last of them, at
  // the end of a pass.
  std::shared_ptr<VantelAPHandle> owner(
      h, [](VantelAPHandle* p) { VantelAP_Destroy(p); });
  return [owner, rate](int16_t* x) {
    int32_t n = 0;
    VantelAP_ProcessCaptureAudio(owner.get(), x, rate / 100, x, &n);
  };
}

}  // namespace

int main() {
  VantelAP_SetLogCallback(&Quiet);
  for (int rate : {16000, 48000}) {
    const apm_test::NoisySpeech s = apm_test::MakeNoisySpeech(rate, 10, 3);
    if (s.mix.empty()) {
      fprintf(stderr, "espeak-ng or sox missing\n");
      return 1;
    }
    for (int agc : {1, 0}) {
      Measure(agc ? "ours" : "ours-ns", rate, s,
              [rate, agc] { return Ours(rate, agc, 2); });
      Measure(agc ? "webrtc" : "webrtc-ns", rate, s, [rate, agc]() -> FrameFn {
        std::shared_ptr<webrtc::AudioProcessing> apm(
            webrtc::AudioProcessing::Create());
        apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
        apm->noise_suppression()->Enable(true);
        apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
        apm->gain_control()->set_target_level_dbfs(1);
        apm->gain_control()->set_compression_gain_db(9);
        apm->gain_control()->enable_limiter(true);
        // Only this switch depends on agc; without it the suppressor runs alone.
        apm->gain_control()->Enable(agc != 0);
        return [apm, rate](int16_t* x) {
          webrtc::AudioFrame f;
          f.sample_rate_hz_ = rate;
          f.num_channels_ = 1;
          f.samples_per_channel_ = rate / 100;
          // The library works on its own frame type, so samples are copied in and back; the timing
          // includes both copies.
          memcpy(f.data_, x, rate / 100 * sizeof(int16_t));
          apm->ProcessStream(&f);
          memcpy(x, f.data_, rate / 100 * sizeof(int16_t));
        };
      });
    }
    // Noise suppression alone under the suppressor's default policy.
    Measure("ours-ns3", rate, s, [rate] { return Ours(rate, 0, 3); });
  }
  return 0;
}
