// Portable against SIMD, slot by slot, at every CPU level the machine
// offers, on the fuzzer's blocks, strides and table rows.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/h264/encoder/cpu_features.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/kernel_tables.h"
#include "codec/h264/encoder/testing/fuzz_input.h"

using namespace WelsEnc;
using namespace WelsCommon;

namespace {

// Aborting is what makes libFuzzer report the input as a failure and keep it.
void Same(const void* a, const void* b, size_t n) {
  if (std::memcmp(a, b, n) != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  h264_testing::FuzzInput in(data, size);
  const int32_t ss = in.Range(16, 48), ps = in.Range(16, 48);
  // The kQuantFf4 row may lie up to six past the kQuantMf4 row, so the two tables are not indexed
  // by the same number.
  const int32_t qp = in.Range(0, 51), qpf = qp + in.Range(0, 6);
  // The 8 spare bytes leave room for the start offsets of up to 7 taken below.
  alignas(32) uint8_t src[48 * 16 + 8], pred[48 * 16 + 8];
  for (uint8_t& v : src)
    v = in.U8();
  for (uint8_t& v : pred)
    v = in.U8();
  int16_t coef[256];
  // Most first draws are below 200 and give a small value in -128..127; the others give a full
  // 16-bit one.
  for (int16_t& v : coef)
    v = static_cast<int16_t>(in.U8() < 200 ? static_cast<int8_t>(in.U8())
                                           : in.U32());
  // Strides that are not multiples of 8 also shift the start, so kernels see unaligned pointers.
  const uint8_t* s = src + (ss & 7);
  const uint8_t* p = pred + (ps & 7);

  static const uint32_t cpu = WelsCpuFeatureDetectRaw();
  SWelsFuncPtrList ref;
  InitKernelFunctions(&ref, 0);
  for (CpuLevel level : kAllCpuLevels) {
    // Levels the processor lacks are skipped, since their instructions could not run.
    if (level == CpuLevel::kPortable || !WelsCpuHasLevel(cpu, level))
      continue;
    SWelsFuncPtrList t;
    InitKernelFunctions(&t, WelsCpuFlagsAtLevel(cpu, level));
    int16_t a[256], b[256];
    ref.pfDctT4(a, s, ss, p, ps);
    t.pfDctT4(b, s, ss, p, ps);
    Same(a, b, 32);
    ref.pfDctFourT4(a, s, ss, p, ps);
    t.pfDctFourT4(b, s, ss, p, ps);
    Same(a, b, 128);
    ref.pfDctFourT8(a, s, p);
    t.pfDctFourT8(b, s, p);
    Same(a, b, 512);
    int16_t ma[4], mb[4];
    // Quantization works in place, so both sides restart from the same coefficients.
    std::memcpy(a, coef, 128);
    std::memcpy(b, coef, 128);
    ref.pfQuantizationFour4x4Max(a, kQuantFf4[qpf], kQuantMf4[qp], ma);
    t.pfQuantizationFour4x4Max(b, kQuantFf4[qpf], kQuantMf4[qp], mb);
    Same(a, b, 128);
    Same(ma, mb, 8);
    std::memcpy(a, coef, 128);
    std::memcpy(b, coef, 128);
    ref.pfQuantizationFour4x4(a, kQuantFf4[qpf], kQuantMf4[qp]);
    t.pfQuantizationFour4x4(b, kQuantFf4[qpf], kQuantMf4[qp]);
    Same(a, b, 128);
    // Works on the second block of the output just compared; checking all 128 bytes also catches
    // writes into neighbouring blocks.
    ref.pfQuantization4x4(a + 16, kQuantFf4[qpf], kQuantMf4[qp]);
    t.pfQuantization4x4(b + 16, kQuantFf4[qpf], kQuantMf4[qp]);
    Same(a, b, 128);
    std::memcpy(a, coef, 128);
    std::memcpy(b, coef, 128);
    ref.pfDequantizationFour4x4(a, kDequant4[qp]);
    t.pfDequantizationFour4x4(b, kDequant4[qp]);
    Same(a, b, 128);
    ref.pfDequantization4x4(a, kDequant4[qp]);
    t.pfDequantization4x4(b, kDequant4[qp]);
    Same(a, b, 32);
    alignas(32) uint8_t ra[48 * 16], rb[48 * 16];
    // Both pictures start with equal bytes, so comparing them whole exposes a write outside the
    // block.
    std::memcpy(ra, src, sizeof(ra));
    std::memcpy(rb, src, sizeof(rb));
    std::memcpy(a, coef, 128);
    std::memcpy(b, coef, 128);
    ref.pfIDctFourT4(ra, ss, p, ps, a);
    t.pfIDctFourT4(rb, ss, p, ps, b);
    Same(ra, rb, sizeof(ra));
    // The 8x8 inverse on any int16 input: 16-bit intermediates both sides.
    std::memcpy(a, coef, 512);
    std::memcpy(b, coef, 512);
    ref.pfIDctFourT8(ra, a);
    t.pfIDctFourT8(rb, b);
    Same(ra, rb, sizeof(ra));
  }
  return 0;
}
