#include "testing/audio_oracle.h"

#include <dlfcn.h>

#include <mutex>

namespace test {

namespace {

constexpr const char* kLibrary = "libwebrtc_audio_processing.so.1";

std::string g_reason;

template <typename F>
bool Resolve(void* lib, const char* name, F* out) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    g_reason = std::string("symbol missing in ") + kLibrary + ": " + name;
    return false;
  }
  *out = reinterpret_cast<F>(sym);
  return true;
}

AudioOracle* Load() {
  // A new link namespace: the library's own calls resolve inside it, never
  // to our routines of the same purpose, and ours never to its.
  void* lib = dlmopen(LM_ID_NEWLM, kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* e = dlerror();
    g_reason = std::string(kLibrary) +
               " not loadable (install "
               "libwebrtc-audio-processing-dev; scripts/deps.sh does): " +
               (e ? e : "");
    return nullptr;
  }
  static AudioOracle o;
  void (*spl_init)() = nullptr;
  bool ok =
      Resolve(lib, "WebRtcSpl_Init", &spl_init) &&
      Resolve(lib, "WebRtcSpl_Sqrt", &o.sqrt) &&
      Resolve(lib, "WebRtcSpl_DivW32W16", &o.div_w32_w16) &&
      Resolve(lib, "WebRtcSpl_DivW32W16ResW16", &o.div_w32_w16_res_w16) &&
      Resolve(lib, "WebRtcSpl_DownsampleBy2", &o.downsample_by2) &&
      Resolve(lib, "WebRtcSpl_MaxAbsValueW16C", &o.max_abs_value_w16) &&
      Resolve(lib, "WebRtcSpl_AnalysisQMF", &o.analysis_qmf) &&
      Resolve(lib, "WebRtcSpl_SynthesisQMF", &o.synthesis_qmf) &&
      Resolve(lib, "WebRtcAgc_CalculateGainTable", &o.calculate_gain_table) &&
      Resolve(lib, "WebRtcAgc_InitDigital", &o.init_digital) &&
      Resolve(lib, "WebRtcAgc_ProcessDigital", &o.process_digital) &&
      Resolve(lib, "WebRtcAgc_InitVad", &o.init_vad) &&
      Resolve(lib, "WebRtcAgc_ProcessVad", &o.process_vad) &&
      Resolve(lib, "WebRtc_CreateBuffer", &o.create_buffer) &&
      Resolve(lib, "WebRtc_FreeBuffer", &o.free_buffer) &&
      Resolve(lib, "WebRtc_ReadBuffer", &o.read_buffer) &&
      Resolve(lib, "WebRtc_WriteBuffer", &o.write_buffer) &&
      Resolve(lib, "WebRtc_MoveReadPtr", &o.move_read_ptr) &&
      Resolve(lib, "WebRtc_available_read", &o.available_read) &&
      Resolve(lib, "WebRtc_available_write", &o.available_write) &&
      Resolve(lib, "WebRtc_rdft", &o.rdft);
  if (!ok)
    return nullptr;
  spl_init();
  return &o;
}

}  // namespace

const AudioOracle* AudioOracle::Get() {
  static std::once_flag once;
  static AudioOracle* oracle = nullptr;
  std::call_once(once, [] { oracle = Load(); });
  return oracle;
}

std::string AudioOracle::MissingReason() {
  Get();
  return g_reason;
}

}  // namespace test
