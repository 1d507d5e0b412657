#include "codec/h264/encoder/inter_trellis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "codec/h264/encoder/encode_kernels.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/kernel_tables.h"
#include "codec/h264/encoder/trellis_cabac.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

// Squared norms of the one-dimensional basis rows: the 4x4 forward core
// transform's, the 4x4 inverse's (with its halves), and the 8x8 pair's,
// which share one matrix.
constexpr double kForward4[4] = {4, 10, 4, 10};
constexpr double kInverse4[4] = {4, 2.5, 4, 2.5};
constexpr double kBoth8[8] = {8, 9.03125, 5, 9.03125, 8, 9.03125, 5, 9.03125};

// The decoder's 4x4 scale by QP % 6 and position class (even-even,
// odd-odd, mixed).
constexpr int32_t kScale4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                   {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};

// The kernels' distortion weight per block size.
constexpr double kWeight4 = 800, kWeight8 = 256;

// The quantiser step in the kernel domain at shift 0.
constexpr double kStep = 256;

}  // namespace

double InterTrellis::Lambda(int32_t qp) {
  return 0.85 * std::pow(2.0, (qp - 12) / 3.0);
}

const InterTrellis::Rows& InterTrellis::RowsFor(int32_t n,
                                                int32_t qp,
                                                int32_t shift) {
  Rows& r = rows_[n == 64][shift];
  if (r.iQp == qp)
    return r;
  r.iQp = qp;
  const bool eight = n == 64;
  const int32_t side = eight ? 8 : 4;
  const double qscale = std::ldexp(1.0, qp / 6);
  // Reconstruction step of position p in unit-norm units: the decoder's
  // scaled level through its inverse basis (which divides by 64).
  const auto step = [&](int32_t p) {
    const int32_t x = p % side, y = p / side;
    if (eight)
      return kDequant8[qp % 6][p] * qscale / 64 *
             std::sqrt(kBoth8[x] * kBoth8[y]) / 64;
    const int32_t cls = (x & 1) && (y & 1) ? 1 : ((x | y) & 1 ? 2 : 0);
    return kScale4[qp % 6][cls] * qscale *
           std::sqrt(kInverse4[x] * kInverse4[y]) / 64;
  };
  const double k = kStep / step(0) / std::ldexp(1.0, shift);
  for (int32_t p = 0; p < n; ++p) {
    const int32_t x = p % side, y = p / side;
    const double fnorm = eight ? std::sqrt(kBoth8[x] * kBoth8[y])
                               : std::sqrt(kForward4[x] * kForward4[y]);
    r.dScale[p] = k / fnorm;
    const double s = k * step(p);
    // Rounded up: a quantised level is never below the nearest one, which
    // the trellis may still lower.
    r.iMf[p] = static_cast<int16_t>(
        static_cast<uint16_t>(std::min(65535.0, std::ceil(65536.0 / s))));
    r.iFf[p] = static_cast<int16_t>(std::min(32767.0, std::floor(s / 2)));
    r.iDequant[p] = static_cast<int32_t>(std::lround(256 * s));
  }
  const double w = eight ? kWeight8 : kWeight4;
  r.iLambda2 = static_cast<int32_t>(
      std::min(2147483647.0, std::round(Lambda(qp) * w * k * k / 16)));
  return r;
}

int32_t InterTrellis::Quantise(const uint8_t* cabac_states,
                               int32_t qp,
                               int32_t n,
                               const int32_t* coef,
                               int32_t* levels) {
  const bool eight = n == 64;
  const Rows& base = RowsFor(n, qp, 0);
  double top = 0;
  for (int32_t p = 0; p < n; ++p)
    top = std::max(top, std::abs(coef[p]) * base.dScale[p]);
  int32_t shift = 0;
  while (shift + 1 < kShifts && top > 32000)
    top /= 2, ++shift;
  const Rows& r = RowsFor(n, qp, shift);
  const double unit = std::ldexp(1.0, -shift);
  // 8x8 blocks go to the kernels column by column; every row is symmetric
  // in its two indices, so only the coefficients move.
  int16_t c[64];
  for (int32_t p = 0; p < n; ++p) {
    const int32_t from = eight ? (p % 8) * 8 + p / 8 : p;
    const double v = coef[from] * base.dScale[from] * unit;
    c[p] = static_cast<int16_t>(std::clamp(std::lround(v), -32767L, 32767L));
  }
  const int32_t nz = QuantTrellisCabac(
      table_, cabac_states, c, r.iMf, r.iFf, r.iDequant,
      eight ? kZigzag8x8 : kZigzag4x4, eight ? 5 : 2, r.iLambda2, n);
  for (int32_t p = 0; p < n; ++p)
    levels[eight ? (p % 8) * 8 + p / 8 : p] = nz ? c[p] : 0;
  return nz;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
