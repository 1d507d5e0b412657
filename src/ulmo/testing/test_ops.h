// Test-only operators for engine tests, registered with the CPU backend
// under operator types the model format leaves unused, until the real
// operators exist.
//
//   Ulmo::testkit::registerTestOps();
//   b.addOp(Ulmo::testkit::kAffineOp, "affine", {x}, {y});  // y = 2x + 1
#ifndef ULMO_TESTING_TEST_OPS_H_
#define ULMO_TESTING_TEST_OPS_H_

#include <atomic>

#include "ulmo/core/model.h"

namespace Ulmo {
namespace testkit {

// Float element-wise y = 2 * (sum of the inputs) + 1 over every stored
// element (packed padding included); inputs must be as large as the output.
inline constexpr OpType kAffineOp = static_cast<OpType>(300);
// Float element-wise sum of the inputs, whose executions count their creation.
inline constexpr OpType kCountedOp = static_cast<OpType>(301);
// Like kCountedOp, but its executions fail onResize with InvalidValue.
inline constexpr OpType kFailResizeOp = static_cast<OpType>(302);

// Once per process.
void registerTestOps();
// Executions of kCountedOp created so far.
extern std::atomic<int> countedOpCreations;

}  // namespace testkit
}  // namespace Ulmo

#endif  // ULMO_TESTING_TEST_OPS_H_
