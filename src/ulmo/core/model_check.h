// Whether a model buffer may be read in place: the flatbuffers verification
// (structure, nesting, union tags) and the sanity pass over the indexes,
// counts and extents the engine later trusts. Light header: the generated
// schema stays out of it.
//
//   if (!Ulmo::verifyNetBuffer(data, length)) { /* refuse */ }
//   const Ulmo::Net* net = Ulmo::GetNet(data);       // ulmo/core/model.h
//   if (!Ulmo::checkNetSanity(net)) { /* refuse; one line was printed */ }
#ifndef ULMO_CORE_MODEL_CHECK_H_
#define ULMO_CORE_MODEL_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace Ulmo {

struct Net;

// Highest union tag of an op's parameter table.
inline constexpr int kMaxOpParameterTag = 92;
// Highest op type that has a name.
inline constexpr int kMaxOpType = 604;

// Verifies the buffer as a Net (no file identifier; depth 64, 1000000
// tables, alignment checked). Lengths of 2^31 - 1 bytes or more are refused
// before the verifier runs, as its own limit disappears in release builds.
// Union tags above kMaxOpParameterTag are refused on every reachable op,
// since the generated union verifier accepts unknown tags. Prints nothing.
bool verifyNetBuffer(const void* data, size_t length);
// The same, with the check that failed and where (the graph and operator
// of an unknown parameter tag) in *why when it returns false.
bool verifyNetBuffer(const void* data, size_t length, std::string* why);

// The checks the verifier cannot make: op and tensor indexes inside the
// tensor list, constant and input tables present with at most 6 extents and
// enough data, static-model regions inside both tensors, convolution and
// pooling strides of at least 1, loop indexes inside the loop's tensor
// count; in the main graph and in every sub-graph (against its own tensor
// list, its inputs and outputs too). On the first fault prints one line
// starting "Invalid Model, " (then "sub-graph N " for a sub-graph's) and
// returns false. `net` must have passed verifyNetBuffer.
bool checkNetSanity(const Net* net);

// Name of an op type ("" for unnamed values and outside 0..604).
const char* opTypeName(int type);
// Name of a data-format code: "NCHW", "NHWC", "NC4HW4", "NHWC4", else
// "UNKNOWN".
const char* dataFormatName(int code);

}  // namespace Ulmo

#endif  // ULMO_CORE_MODEL_CHECK_H_
