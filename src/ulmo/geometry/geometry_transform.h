// The geometry transform: turns a pipeline's operator list into commands.
// Per operator in model order it computes output shapes, computes constant
// operators at once on the CPU backend (so shape inputs hold values before
// the operators that read them are sized), and hands the others to their
// geometry computers; virtual tensors get one Raster command just before
// their first content reader (or at the end, for session outputs).
//
//   std::vector<Tensor*> constants;
//   GeometryTransform::markConstants(infos, includeWhere, constants);
//   ... on every resize:
//   context.clear();
//   int code = GeometryTransform::run(infos, commands, context, cpu, 2);
//
// run's results: 0, 1 a refused buffer for a folded command's output,
// 2 a geometry or execution failure, 3 a failed shape, 4 no CPU execution
// for a folded command.
#ifndef ULMO_GEOMETRY_GEOMETRY_TRANSFORM_H_
#define ULMO_GEOMETRY_GEOMETRY_TRANSFORM_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "ulmo/geometry/geometry_computer.h"

namespace Ulmo {

// The pipeline's record of one operator.
struct OpInfo {
  const Op* op = nullptr;
  std::vector<Tensor*> inputs;
  std::vector<Tensor*> outputs;
  int32_t isConstant = 0;
};

class GeometryTransform {
 public:
  // Marks (usage 3) the outputs of operators that can be computed during a
  // resize, and the producers of every shape input; appends the outputs of
  // constant operators to `constants`.
  static void markConstants(std::vector<OpInfo>& infos,
                            bool includeWhere,
                            std::vector<Tensor*>& constants);
  static int run(std::vector<OpInfo>& infos,
                 CommandList& commands,
                 GeometryContext& context,
                 const std::shared_ptr<Backend>& cpu,
                 int level);
  // Some output has some extent below 1.
  static bool hasEmptyOutput(const OpInfo& info);
  static void appendCommands(const CommandList& source,
                             CommandList& dest,
                             GeometryContext& context);
};

}  // namespace Ulmo

#endif  // ULMO_GEOMETRY_GEOMETRY_TRANSFORM_H_
