// Brent's principal-axis method: a local minimum of a function of n >= 2
// variables without derivatives. All arithmetic is single precision; the
// machine-precision constant is the double-precision one (2^-52), which
// the tolerances below are built on. The random steps start from the same
// seed on every call, so equal inputs give bit-identical results.
//
//   float Bowl(const float* v, int n, const void*) { ... }
//   float x[16] = {};
//   PraxisOutcome outcome;
//   float best = PraxisMinimize(16, 0, x, nullptr, Bowl, 0.003f, 200.0f,
//                               &outcome);
//   if (!outcome.converged) ...   // x and best: the best point found
//
// No state outlives a call; calls on different threads do not interfere.
#ifndef MARLO_ALGORITHM_PRAXIS_MINIMIZE_H_
#define MARLO_ALGORITHM_PRAXIS_MINIMIZE_H_

#include <stdint.h>

#include <functional>
#include <string>

namespace marlo {
namespace algorithm {

// The objective: v holds n values; the pointer is good for the call only.
using PraxisFunction = float (*)(const float* v, int n, const void* context);
// Receives the printed text, piece by piece.
using PraxisPrinter = std::function<void(const std::string& text)>;

inline constexpr double kPraxisMachEps = 0x1p-52;
inline constexpr float kPraxisSmall = 0x1p-104f;  // machep²
inline constexpr float kPraxisLarge = 0x1p104f;   // 1 / small
inline constexpr float kPraxisM2 = 0x1p-26f;      // √machep
inline constexpr float kPraxisM4 = 0x1p-13f;      // √m2
inline constexpr int kPraxisKtm = 1;
inline constexpr float kPraxisLdfac = 0.01f;
inline constexpr int32_t kPraxisSeed = 123456789;
inline constexpr int kPraxisQrIterations = 30;

struct PraxisOutcome {
  // False when an eigen-decomposition did not converge (or n < 2): the
  // point and value are then the best found so far.
  bool converged = true;
  int evaluations = 0;
  int line_searches = 0;
};

// Minimises f from x (replaced by the best point found) to within about
// t0 + m2·|x|; h0 is about the largest distance expected to the minimum.
// Returns f at the returned x. prin 0 prints nothing; above 0 the text
// goes to `print`, or to the engine log (info) without one.
float PraxisMinimize(int n,
                     int prin,
                     float* x,
                     const void* context,
                     PraxisFunction f,
                     float t0,
                     float h0,
                     PraxisOutcome* outcome = nullptr,
                     const PraxisPrinter& print = nullptr);

// Park–Miller's minimal standard generator (Schrage's method): advances
// *seed and returns it scaled into (0, 1). A zero seed stays 0 and gives 0.
float PraxisUniform01(int32_t* seed);

// The singular value decomposition the minimiser uses: the n × n
// column-major matrix a becomes the right singular vectors, q receives the
// singular values (not sorted). False when a value did not converge within
// the iteration limit; a then holds what was reached.
bool PraxisMinFit(int n, float tol, float* a, float* q);

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_PRAXIS_MINIMIZE_H_
