// Builders of the basic commands geometry computers emit (binary, unary,
// reduction, matrix product, pooling) and of linear regions. Each op table
// is a finished flatbuffer owned by its command; a field equal to its
// default is left out, as the builder does.
//
// Includes the generated schema: include it from .cc files only.
#ifndef ULMO_GEOMETRY_COMMAND_FACTORY_H_
#define ULMO_GEOMETRY_COMMAND_FACTORY_H_

#include <cstdint>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/geometry/geometry_computer.h"

namespace Ulmo {

class CommandFactory {
 public:
  static Command opCommand(const flatbuffers::FlatBufferBuilder& builder,
                           const std::vector<Tensor*>& inputs,
                           const std::vector<Tensor*>& outputs);
  static Command binaryCommand(int32_t operation,
                               Tensor* a,
                               Tensor* b,
                               Tensor* out);
  static Command unaryCommand(int32_t operation, Tensor* in, Tensor* out);
  // Reduces axis 1, keeping the dimension.
  static Command reductionCommand(int32_t operation, Tensor* in, Tensor* out);
  // {a, b} then `bias` when not null.
  static Command matMulCommand(Tensor* a,
                               Tensor* b,
                               Tensor* c,
                               Tensor* bias,
                               bool transposeA,
                               bool transposeB);
  // A Pooling op table in the caller's unfinished builder; the count mode
  // is written only when not 0.
  static flatbuffers::Offset<Op> poolOp(flatbuffers::FlatBufferBuilder& builder,
                                        int kernelX,
                                        int kernelY,
                                        int strideX,
                                        int strideY,
                                        int8_t kind,
                                        int8_t padMode,
                                        int padX,
                                        int padY,
                                        bool global,
                                        int8_t countMode);
};

// A region copying `count` consecutive elements.
void fillLinearRegion(RasterRegion& region,
                      Tensor* origin,
                      int sourceOffset,
                      int count,
                      int destOffset);
// Makes `tensor` virtual and appends one linear region reading `origin`.
void setLinearViewOf(Tensor* tensor,
                     Tensor* origin,
                     int sourceOffset,
                     int count,
                     int destOffset);

}  // namespace Ulmo

#endif  // ULMO_GEOMETRY_COMMAND_FACTORY_H_
