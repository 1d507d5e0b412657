// Geometry of 2-D convolution and deconvolution. A convolution whose
// weights are in the op stays one command on channel-packed copies of its
// input and output; one whose weights (and bias) arrive as inputs becomes an
// im2col matrix (a virtual tensor of raster regions), one MatMul and an
// optional ReLU6 clamp; a deconvolution with weight inputs becomes a MatMul,
// col2im tap planes, a summing Reduction, a bias BinaryOp and the clamp.
//
// Includes no generated schema: the helpers below are also used by tests.
#ifndef ULMO_GEOMETRY_GEOMETRY_CONVOLUTION_H_
#define ULMO_GEOMETRY_GEOMETRY_CONVOLUTION_H_

#include <cstdint>
#include <vector>

#include "ulmo/core/tensor.h"
#include "ulmo/geometry/geometry_computer.h"

namespace Ulmo {

struct Op;

namespace ConvolutionGeometry {

// Describes `im2col` as the virtual [ic * kh * kw, batch * oh * ow] matrix
// of `input` (dense NCHW): row (c * kh + ky) * kw + kx, column
// (n * oh + oy) * ow + ox. One region per batch element and kernel position
// that reads any input; cells in the padding are left to the raster's zero
// fill. `padding` holds x in its low and y in its high 32 bits;
// `sourceStep` is added to the source offset once per kernel position.
void makeIm2Col(Tensor* im2col,
                Tensor* input,
                int ic,
                int kh,
                int kw,
                int batch,
                int oh,
                int ow,
                int ih,
                int iw,
                int strideY,
                int strideX,
                int dilateY,
                int dilateX,
                int64_t padding,
                int sourceStep = 0);
inline int64_t packPadding(int padX, int padY) {
  return (static_cast<int64_t>(padY) << 32) | static_cast<uint32_t>(padX);
}

// One command running `op` on NC4HW4 tensors: an input in another layout
// gets a packed view and the output a packed stand-in that the caller's
// output then views. Always true.
bool computeAsSingleCommand(const Op* op,
                            const std::vector<Tensor*>& inputs,
                            const std::vector<Tensor*>& outputs,
                            GeometryContext& context,
                            CommandList& list);

}  // namespace ConvolutionGeometry

void registerGeometryConvolution();

}  // namespace Ulmo

#endif  // ULMO_GEOMETRY_GEOMETRY_CONVOLUTION_H_
