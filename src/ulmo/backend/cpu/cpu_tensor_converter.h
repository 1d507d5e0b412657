// Copies a tensor into another of the same shape and element type whose
// memory layout differs: NCHW, NHWC or NC4HW4 (channel blocks outermost,
// the batch inside each block). Packing and unpacking run the core function
// table's channel-packing kernels; this class only slices the work.
//
//   ErrorCode code = Ulmo::CPUTensorConverter::convert(host, device);
//
// Results: 0 success, 2 unsupported (no kernel for the element width, a
// layout pair without a conversion, tensors whose shapes or element types do
// not match), 5 an "UNKNOWN" layout. On an error nothing is written.
#ifndef ULMO_BACKEND_CPU_CPU_TENSOR_CONVERTER_H_
#define ULMO_BACKEND_CPU_CPU_TENSOR_CONVERTER_H_

#include <cstdint>
#include <tuple>

#include "ulmo/core/backend.h"
#include "ulmo/core/tensor.h"

namespace Ulmo {

struct CoreFunctionTable;

class CPUTensorConverter {
 public:
  // `core` null: the process table. threadIndex/threadCount name the
  // calling worker; the plain-copy cases are done by worker 0 alone.
  static ErrorCode convert(const Tensor* input,
                           const Tensor* output,
                           const CoreFunctionTable* core = nullptr,
                           int threadIndex = 0,
                           int threadCount = 1);
  static ErrorCode convertLayout(const uint8_t* src,
                                 uint8_t* dst,
                                 DataFormat srcLayout,
                                 DataFormat dstLayout,
                                 int batch,
                                 int area,
                                 int channel,
                                 int bytes,
                                 const CoreFunctionTable* core,
                                 int threadIndex,
                                 int threadCount);
  // (batch, area, channel) of the tensor read in `layout`.
  static std::tuple<int, int, int> splitDimensions(const Tensor* tensor,
                                                   DataFormat layout);

  // Per batch, an area x channel matrix to channel x area and back. Any
  // element width.
  static void nhwcToNchw(const uint8_t* src,
                         uint8_t* dst,
                         int batch,
                         int channel,
                         int area,
                         int bytes);
  static void nchwToNhwc(const uint8_t* src,
                         uint8_t* dst,
                         int batch,
                         int channel,
                         int area,
                         int bytes);
};

// Element width as the converter and the executions count it: the core
// table's float width for float elements, (bits + 7) / 8 otherwise.
int elementBytes(const ElementType& type, const CoreFunctionTable* core);

// "NCHW", "NHWC", "NC4HW4", "NHWC4", "UNKNOWN"; "" above 4.
const char* layoutName(DataFormat layout);

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_TENSOR_CONVERTER_H_
