/*
 * Loads the reference audio library once per process and fills a table of function pointers from
 * it. Get runs Load on first use and keeps its result, a complete table or null. On failure the
 * cause is left in g_reason, which MissingReason returns.
 */
#include "testing/audio_oracle.h"

#include <dlfcn.h>

#include <mutex>

namespace test {

namespace {

// The name includes the library's major version, so one installed under a different number is not
// picked up.
constexpr const char* kLibrary = "libwebrtc_audio_processing.so.1";

// Written during the one load and empty if it succeeded.
std::string g_reason;

// F is deduced from the table field, and dlsym knows nothing of types. A field whose signature
// differs from the library's function still compiles and resolves, then misbehaves when called, so
// keep the header's declarations exact.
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
    // dlerror may return null, and adding a null pointer to a string is undefined, hence the
    // fallback below.
    const char* e = dlerror();
    g_reason = std::string(kLibrary) +
               " not loadable (install "
               "libwebrtc-audio-processing-dev; scripts/deps.sh does): " +
               (e ? e : "");
    return nullptr;
  }
  // Static, so the returned address stays valid after Load. The library handle is not closed on
  // success, which keeps the function pointers usable until the process ends.
  static AudioOracle o;
  void (*spl_init)() = nullptr;
  // The chain stops at the first missing symbol, so g_reason names that one and later fields stay
  // null. A new field in the struct needs its own entry here.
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
      Resolve(lib, "WebRtc_rdft", &o.rdft) &&
      Resolve(lib, "WebRtcSpl_MaxAbsValueW32C", &o.max_abs_value_w32) &&
      Resolve(lib, "WebRtcSpl_MaxIndexW16", &o.max_index_w16) &&
      Resolve(lib, "WebRtcSpl_MaxIndexW32", &o.max_index_w32) &&
      Resolve(lib, "WebRtcSpl_CrossCorrelationC", &o.cross_correlation) &&
      Resolve(lib, "WebRtcSpl_DotProductWithScale",
              &o.dot_product_with_scale) &&
      Resolve(lib, "WebRtcSpl_DownsampleFastC", &o.downsample_fast) &&
      Resolve(lib, "WebRtcSpl_FilterARFastQ12", &o.filter_ar_fast_q12) &&
      Resolve(lib, "WebRtcSpl_FilterAR", &o.filter_ar) &&
      Resolve(lib, "WebRtcSpl_FilterMAFastQ12", &o.filter_ma_fast_q12) &&
      Resolve(lib, "WebRtcSpl_AffineTransformVector", &o.affine_transform) &&
      Resolve(lib, "WebRtcSpl_ScaleVector", &o.scale_vector) &&
      Resolve(lib, "WebRtcSpl_ScaleAndAddVectorsWithRoundC",
              &o.scale_and_add) &&
      Resolve(lib, "WebRtcSpl_VectorBitShiftW16", &o.shift_w16) &&
      Resolve(lib, "WebRtcSpl_VectorBitShiftW32ToW16", &o.shift_w32_to_w16) &&
      Resolve(lib, "WebRtcSpl_LevinsonDurbin", &o.levinson_durbin) &&
      Resolve(lib, "WebRtcSpl_SqrtFloor", &o.sqrt_floor) &&
      Resolve(lib, "WebRtcSpl_RandN", &o.rand_n) &&
      Resolve(lib, "WebRtcSpl_Energy", &o.energy) &&
      Resolve(lib, "WebRtcSpl_AutoCorrelation", &o.auto_correlation) &&
      Resolve(lib, "WebRtcVad_Create", &o.vad_create) &&
      Resolve(lib, "WebRtcVad_Free", &o.vad_free) &&
      Resolve(lib, "WebRtcVad_Init", &o.vad_init) &&
      Resolve(lib, "WebRtcVad_set_mode", &o.vad_set_mode) &&
      Resolve(lib, "WebRtcVad_Process", &o.vad_process) &&
      Resolve(lib, "WebRtcVad_ValidRateAndFrameLength",
              &o.vad_valid_rate_and_frame_length);
  // One missing symbol rejects the whole table, so callers need to check just the table pointer
  // and not its fields.
  if (!ok)
    return nullptr;
  // Runs before the table is handed out, so no test can call a routine ahead of the library's own
  // initialization. It acts on the copy in the new namespace.
  spl_init();
  return &o;
}

}  // namespace

// call_once makes concurrent first callers wait for the same load. A null result is kept too, so
// installing the library later takes effect only in a new process.
const AudioOracle* AudioOracle::Get() {
  static std::once_flag once;
  static AudioOracle* oracle = nullptr;
  std::call_once(once, [] { oracle = Load(); });
  return oracle;
}

std::string AudioOracle::MissingReason() {
  // Forces the load, so the reason is settled even if the caller never asked for the table.
  Get();
  return g_reason;
}

}  // namespace test
