// Random blocks through the trellis entry with the portable table: no
// crash, no level above the plain quantiser's, no sign flipped, and a
// result that says whether a level remains.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/kernel_tables.h"
#include "codec/h264/encoder/testing/fuzz_input.h"
#include "codec/h264/encoder/trellis_cabac.h"

using namespace WelsEnc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  h264_testing::FuzzInput in(data, size);
  // Built on the first input and shared by later ones.
  static SWelsFuncPtrList table = [] {
    SWelsFuncPtrList t;
    InitKernelFunctions(&t, 0);
    return t;
  }();
  const bool eight = in.Bool();
  const int n = eight ? 64 : 16;
  const int32_t qp = in.Range(0, 51);
  const int32_t lambda2 = in.Small(0, 1 << 20);
  uint8_t states[481];
  // Stops at 125 because 126 and 127 mean pStateIdx 63, which CABAC keeps for the terminating bin.
  for (uint8_t& s : states)
    s = static_cast<uint8_t>(in.Range(0, 125));
  int32_t dq[64];
  // The six 8x8 rows double every six QP: QP 28 takes row 4 shifted left by 4. A 4x4 row has eight
  // entries, hence the wrapped index.
  for (int i = 0; i < 64; ++i)
    dq[i] =
        eight ? kDequant8[qp % 6][i] << (qp / 6) : kDequant4[qp][i & 7] * 16;
  int16_t coef[64] = {}, plain[64];
  for (int i = 0; i < n; ++i) {
    const uint8_t k = in.U8();
    coef[i] = k < 96 ? 0
                     : static_cast<int16_t>(
                           in.U8() < 200 ? in.Range(-3000, 3000) : in.U32());
  }
  // QuantTrellisCabac overwrites `coef`, so the plain levels that bound its result need a copy
  // taken before the call.
  std::memcpy(plain, coef, sizeof(plain));
  const int16_t* mf = eight ? kQuantMf8[qp] : kQuantMf4[qp];
  const int16_t* ff = eight ? kQuantFf8[qp] : kQuantFf4[qp];
  // The two slots take their tables in opposite order.
  if (eight)
    table.pfQuantization8x8(plain, mf, ff);
  else
    table.pfQuantization4x4(plain, ff, mf);
  const int32_t r = QuantTrellisCabac(&table, states, coef, mf, ff, dq,
                                      eight ? kZigzag8x8 : kZigzag4x4,
                                      eight ? 5 : 2, lambda2, n);
  bool any = false;
  for (int i = 0; i < n; ++i) {
    if (std::abs(coef[i]) > std::abs(plain[i]))
      std::abort();
    // The bound above makes `plain[i]` non-zero wherever `coef[i]` is, so comparing signs is
    // meaningful here.
    if (coef[i] && (coef[i] < 0) != (plain[i] < 0))
      std::abort();
    any |= coef[i] != 0;
  }
  if ((r != 0) != any)
    std::abort();
  return 0;
}
