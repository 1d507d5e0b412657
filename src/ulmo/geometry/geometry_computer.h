// Geometry: rewriting operators into a small vocabulary of commands (raster
// copies described by regions of virtual tensors, element-wise, matrix and
// reduction commands). Here: the command record and list, the contract every
// geometry computer implements, the context they share (constant tensors,
// virtual outputs to materialise, the prepared Raster op) and the
// process-wide registry of computers by operator type.
//
//   const Ulmo::GeometryComputer* c = Ulmo::GeometryComputer::search(type, 2);
//   if (!Ulmo::GeometryComputer::compute(*c, op, inputs, outputs, ctx, list))
//     return Ulmo::Unsupported;
#ifndef ULMO_GEOMETRY_GEOMETRY_COMPUTER_H_
#define ULMO_GEOMETRY_GEOMETRY_COMPUTER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "ulmo/core/tensor.h"

namespace Ulmo {

struct Op;
class Backend;

// One executable operator. When `buffer` is empty, `op` points into the
// model; otherwise at the root op table of `buffer`, and every copy points
// at its own buffer (so a copy outlives the command it was copied from).
struct Command {
  const Op* op = nullptr;
  std::vector<Tensor*> inputs;   // not owned
  std::vector<Tensor*> outputs;  // not owned
  std::vector<uint8_t> buffer;

  Command() = default;
  Command(const Command& other);
  Command& operator=(const Command& other);
  Command(Command&& other) noexcept;
  Command& operator=(Command&& other) noexcept;

  // Points `op` at the root of `buffer` (nothing when it is empty).
  void rebindOp();
};

struct CommandList {
  std::vector<Command> body;  // in execution order
  // Tensors geometry created (views, temporaries): they live with the list.
  std::vector<std::shared_ptr<Tensor>> temporaries;
};
using CommandBuffer = CommandList;

class GeometryContext {
 public:
  // `permitsVirtualOutputs`: only session outputs (usage 2) are queued for
  // materialisation; otherwise every virtual output is.
  GeometryContext(std::shared_ptr<Backend> backend,
                  bool permitsVirtualOutputs,
                  int32_t forwardType);
  // Returns the static buffers of the cached constants.
  ~GeometryContext();
  GeometryContext(const GeometryContext&) = delete;
  GeometryContext& operator=(const GeometryContext&) = delete;

  // Empties the queued virtual outputs and returns the temporary constants'
  // buffers; the cached constants stay.
  void clear();
  // The key's constants; on the first call for a key an empty list, and the
  // key has a cache entry from then on.
  const std::vector<std::shared_ptr<Tensor>>& findCachedTensor(const Op* key);
  // A constant tensor (usage 3) with a static buffer on the context's
  // backend, stored under `key` when it has a cache entry and among the
  // temporaries otherwise; null when the buffer is refused.
  std::shared_ptr<Tensor> createConstTensor(const Op* key,
                                            const std::vector<int>& shape,
                                            ElementType type,
                                            int dimensionType = Tensor::CAFFE);
  bool acquireConstBuffer(Tensor* tensor);

  // Appends a Raster command that gives a virtual tensor real content; its
  // regions move to a new virtual input kept in the list's temporaries.
  // Nothing for a tensor that is not virtual.
  void realizeVirtualTensor(Tensor* tensor, CommandList& list);
  // Fuses each region through single-region virtual origins first and
  // materialises the origins still virtual, then the tensor itself.
  void realizeVirtualTensorRecursive(Tensor* tensor, CommandList& list);
  void realizeVirtual(Tensor* tensor, CommandList& list) {
    realizeVirtualTensorRecursive(tensor, list);
  }

  void pushVirtualOutput(Tensor* tensor);
  const std::vector<Tensor*>& virtualOutputs() const {
    return virtual_outputs_;
  }
  bool permitsVirtualOutputs() const { return permits_virtual_outputs_; }
  int32_t forwardType() const { return forward_type_; }
  const std::shared_ptr<Backend>& backend() const { return backend_; }
  const std::vector<uint8_t>& rasterOpBuffer() const { return raster_op_; }
  const Op* rasterOp() const;
  size_t tempConstCount() const { return temp_consts_.size(); }

 private:
  std::vector<Tensor*> virtual_outputs_;
  std::map<const Op*, std::vector<std::shared_ptr<Tensor>>> const_tensors_;
  const std::vector<std::shared_ptr<Tensor>> empty_;
  std::vector<std::shared_ptr<Tensor>> temp_consts_;
  bool permits_virtual_outputs_;
  std::shared_ptr<Backend> backend_;
  std::vector<uint8_t> raster_op_;
  int32_t forward_type_;
};

class GeometryComputer {
 public:
  virtual ~GeometryComputer() = default;
  // Appends commands in run order and/or describes outputs as virtual;
  // false when the operator cannot be rewritten.
  virtual bool onCompute(const Op* op,
                         const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs,
                         GeometryContext& context,
                         CommandList& list) const = 0;

  // onCompute, then queues the outputs that are now virtual (whatever its
  // result).
  static bool compute(const GeometryComputer& computer,
                      const Op* op,
                      const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      GeometryContext& context,
                      CommandList& list);
  // Kind 0: the main table, kind 2: the second table, other kinds nothing.
  // A type already present keeps its first computer.
  static void registerComputer(std::shared_ptr<GeometryComputer> computer,
                               const std::vector<int>& types,
                               int kind);
  static void initRegistry();
  // Never null: kind 2 the second table, then the main one; kind 1 the
  // default; other kinds the main table; else the default computer.
  static const GeometryComputer* search(int type, int kind);
};

// Keeps an operator as it is: one command over its own op table.
class DefaultGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override;
};

class GeometryComputerRegistry {
 public:
  // Null before initRegistry.
  static GeometryComputerRegistry* instance();

  const std::map<int, std::shared_ptr<GeometryComputer>>& table(
      int kind) const {
    return kind == 2 ? second_ : main_;
  }
  const GeometryComputer* defaultComputer() const { return &default_; }

 private:
  friend class GeometryComputer;
  std::map<int, std::shared_ptr<GeometryComputer>> main_;
  std::map<int, std::shared_ptr<GeometryComputer>> second_;
  DefaultGeometryComputer default_;
};
using GeometryRegistry = GeometryComputerRegistry;

// One row of the fixed registration order (null until its computers exist;
// they then enter at their own row).
struct GeometryRegistration {
  const char* name;
  void (*registerFunction)();
};
// The 35 rows in call order.
const std::vector<GeometryRegistration>& geometryRegistrationOrder();
void registerGeometryComputers();

// Registration functions of the computers built so far.
void registerGeometryPermute();
void registerGeometryConvolution();
void registerGeometryReshape();
void registerGeometryConvertTensor();
void registerGeometryActivation();
void registerGeometrySelect();
void registerGeometryBinary();
void registerGeometryBatchMatMul();
void registerGeometryInnerProduct();
void registerGeometryTile();
void registerGeometryReduction();
void registerGeometryDepthToSpace();
void registerGeometryBroadcastTo();
void registerGeometryCropPad();
void registerGeometryStridedSlice();
void registerGeometryReverse();
void registerGeometryFill();
void registerGeometryGather();
void registerGeometrySpaceToBatchND();
void registerGeometryElu();
void registerGeometryThreshold();
void registerGeometrySlice();
void registerGeometryConcat();
void registerGeometryPacked();
void registerShapeGeometry();
void registerGeometryLSTM();
void registerGeometryTensorArray();
void registerGeometryConv2DBackPropFilter();
void registerGeometryPoolGrad();
void registerGeometryDilation2D();
void registerGeometryConvolution3D();

}  // namespace Ulmo

#endif  // ULMO_GEOMETRY_GEOMETRY_COMPUTER_H_
