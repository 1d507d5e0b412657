// The echo canceller of Debian's libwebrtc-audio-processing 0.3, the
// reference the canceller tests and benchmarks measure ours against. It is
// loaded into a link namespace of its own (dlmopen) so that its symbols and
// ours never meet.
#ifndef APM_AUDIO_PROCESSING_TESTING_REFERENCE_AEC_H_
#define APM_AUDIO_PROCESSING_TESTING_REFERENCE_AEC_H_

#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>

#include <type_traits>
#include <vector>

#include "apm/audio_processing/testing/echo_fixture.h"

namespace webrtc {

struct ReferenceAec {
  struct Config {
    int16_t nlp_mode;  // 2: aggressive (high suppression)
    int16_t skew_mode;
    int16_t metrics_mode;
    int delay_logging;
  };
  void* (*create)();  // returns the handle
  int (*init)(void*, int32_t, int32_t);
  int (*set_config)(void*, Config);
  int (*buffer_farend)(void*, const float*, size_t);
  int (*process)(void*,
                 const float* const*,
                 size_t,
                 float* const*,
                 size_t,
                 int16_t,
                 int32_t);
  void* (*core)(void*);
  void (*enable_extended)(void*, int);
  void (*enable_delay_agnostic)(void*, int);
  void (*free_aec)(void*);

  // Null when the library or one of the entry points is missing.
  static const ReferenceAec* Get() {
    static const ReferenceAec* ref = []() -> const ReferenceAec* {
      void* lib = dlmopen(LM_ID_NEWLM, "libwebrtc_audio_processing.so.1",
                          RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr)
        return nullptr;
      static ReferenceAec r;
      bool ok = true;
      auto get = [&](auto* fn, const char* name) {
        void* p = dlsym(lib, name);
        ok &= p != nullptr;
        *fn = reinterpret_cast<std::remove_pointer_t<decltype(fn)>>(p);
      };
      get(&r.create, "WebRtcAec_Create");
      get(&r.init, "WebRtcAec_Init");
      get(&r.set_config, "WebRtcAec_set_config");
      get(&r.buffer_farend, "WebRtcAec_BufferFarend");
      get(&r.process, "WebRtcAec_Process");
      get(&r.core, "WebRtcAec_aec_core");
      get(&r.enable_extended, "WebRtcAec_enable_extended_filter");
      get(&r.enable_delay_agnostic, "WebRtcAec_enable_delay_agnostic");
      get(&r.free_aec, "WebRtcAec_Free");
      return ok ? &r : nullptr;
    }();
    return ref;
  }

  // One mono run in 10 ms frames with the extended filter and high
  // suppression, told `reported_ms` of delay on every frame.
  std::vector<int16_t> Run(const std::vector<int16_t>& far,
                           const std::vector<int16_t>& mic,
                           int rate,
                           int16_t reported_ms,
                           bool delay_agnostic) const {
    void* h = create();
    init(h, rate, rate);
    enable_extended(core(h), 1);
    if (delay_agnostic)
      enable_delay_agnostic(core(h), 1);
    set_config(h, {2, 0, 0, 0});
    const size_t n = static_cast<size_t>(rate / 100);
    std::vector<int16_t> out(mic.size(), 0);
    std::vector<float> far_f(n), near_f(n), o(n);
    for (size_t f = 0; f + n <= mic.size(); f += n) {
      for (size_t i = 0; i < n; ++i) {
        far_f[i] = far[f + i];
        near_f[i] = mic[f + i];
      }
      buffer_farend(h, far_f.data(), n);
      const float* in[1] = {near_f.data()};
      float* op[1] = {o.data()};
      process(h, in, 1, op, n, reported_ms, 0);
      for (size_t i = 0; i < n; ++i)
        out[f + i] = apm_test::ToS16(o[i]);
    }
    free_aec(h);
    return out;
  }
};

}  // namespace webrtc

#endif  // APM_AUDIO_PROCESSING_TESTING_REFERENCE_AEC_H_
