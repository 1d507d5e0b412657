// The 8-bit quantised executions (uint8 asymmetric: real = scale * (q -
// zero point); int8 symmetric for PoolInt8 and EltwiseInt8) and the
// Dequantize family. Each register function enters its creator at the row
// of the CPU registration order.
#ifndef ULMO_BACKEND_CPU_CPU_QUANTIZED_H_
#define ULMO_BACKEND_CPU_CPU_QUANTIZED_H_

#include <cstdint>

namespace Ulmo {

class Tensor;

bool registerQuantizedLogistic();
bool registerQuantizedMaxPool();
bool registerQuantizedAvgPool();
bool registerQuantizedDepthwiseConv2D();
bool registerQuantizedSoftmax();
bool registerPoolInt8();
bool registerQuantizedAdd();
bool registerDequantize();
bool registerTfQuantizedConv2D();
bool registerEltwiseInt8();

namespace quantized_detail {

// True for a scale a quantised tensor can carry (finite, not negative) and
// a uint8 zero point.
bool usableScale(float scale);
bool usableZeroPoint(int32_t zeroPoint);

// Extents of a 4-dimension packed tensor: batch, channels, height, width.
struct PackedShape {
  int n = 1, c = 1, h = 1, w = 1;
  int blocks() const { return (c + 3) / 4; }
  int64_t area() const { return int64_t{h} * w; }
};
PackedShape packedShapeOf(const Tensor* t);

// The engine's packed order is [block][batch][area][4]; the batch-major
// kernels take [batch][block][area][4]. Copies one into the other.
void blockMajorToBatchMajor(const uint8_t* src,
                            uint8_t* dst,
                            const PackedShape& s);
void batchMajorToBlockMajor(const uint8_t* src,
                            uint8_t* dst,
                            const PackedShape& s);

}  // namespace quantized_detail
}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_QUANTIZED_H_
