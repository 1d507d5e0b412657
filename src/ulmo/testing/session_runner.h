// Runs one-op models built by a test through a real session: inputs named
// "in0", "in1", ... filled from host bytes in channel-first order, output
// "y" read back the same way.
//
//   auto ops = {Ulmo::testkit::operand({3, 5}, values)};
//   auto model = Ulmo::testkit::oneOpModel(OpType::UnaryOp, ops, param);
//   Ulmo::testkit::Outcome y;
//   std::string why;
//   ASSERT_TRUE(Ulmo::testkit::sameAtEveryThreadCount(model, ops, &y, &why))
//       << why;
//
// Includes the generated schema: include it from test .cc files only.
#ifndef ULMO_TESTING_SESSION_RUNNER_H_
#define ULMO_TESTING_SESSION_RUNNER_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "ulmo/core/backend.h"
#include "ulmo/core/model.h"

namespace Ulmo {
namespace testkit {

struct Operand {
  std::vector<int> dims;
  // Model data type: 1 float, 3 int32, 4 uint8, 5 int16, 6 int8, 17 uint16.
  int dataType = 1;
  int dataFormat = -1;  // absent; 2 for NC4HW4
  std::vector<uint8_t> bytes;
  // The op may leave this input unread (unused peephole weights, the pooled
  // input of an average-pooling gradient): the session then gives it no
  // memory and nothing is copied into it.
  bool mayBeUnread = false;
};

template <typename T>
Operand operand(std::vector<int> dims,
                const std::vector<T>& values,
                int dataFormat = -1) {
  Operand o;
  o.dims = std::move(dims);
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, int32_t> ||
                std::is_same_v<T, uint8_t> || std::is_same_v<T, int16_t> ||
                std::is_same_v<T, int8_t> || std::is_same_v<T, uint16_t>);
  o.dataType = std::is_same_v<T, float>      ? 1
               : std::is_same_v<T, int8_t>   ? 6
               : std::is_same_v<T, uint8_t>  ? 4
               : std::is_same_v<T, int16_t>  ? 5
               : std::is_same_v<T, uint16_t> ? 17
                                             : 3;
  o.dataFormat = dataFormat;
  o.bytes.resize(values.size() * sizeof(T));
  if (!values.empty())
    std::memcpy(o.bytes.data(), values.data(), o.bytes.size());
  return o;
}

struct Outcome {
  ErrorCode code = NotResized;
  std::vector<uint8_t> bytes;  // channel-first host copy of "y"
  std::vector<int> shape;
  // Outputs "y1", "y2", ... of a model made with more than one output.
  std::vector<std::vector<uint8_t>> moreBytes;
  std::vector<std::vector<int>> moreShapes;

  template <typename T>
  std::vector<T> as() const {
    std::vector<T> v(bytes.size() / sizeof(T));
    if (!v.empty())
      std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
  }
};

// Input "in<i>" per operand, one op of `type` reading them, output "y"
// (then "y1", "y2", ... up to `outputs`).
std::vector<uint8_t> oneOpModel(OpType type,
                                const std::vector<Operand>& operands,
                                OpParameterUnion param = OpParameterUnion(),
                                int outputs = 1);
// One run at `threads`; code NotResized with no bytes when the model or
// session cannot be made or the data cannot be copied.
Outcome runModel(const std::vector<uint8_t>& model,
                 const std::vector<Operand>& operands,
                 int threads);
// Runs at 1, 2, 3, 4 and 8 threads: true when every run succeeds with the
// bits of the first (every output's) (in *first); else false with the reason.
bool sameAtEveryThreadCount(const std::vector<uint8_t>& model,
                            const std::vector<Operand>& operands,
                            Outcome* first,
                            std::string* why);

}  // namespace testkit
}  // namespace Ulmo

#endif  // ULMO_TESTING_SESSION_RUNNER_H_
