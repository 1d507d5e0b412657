// Builds small .ulmo models in tests: inputs, constants (float, int32,
// 16-bit float bytes), ops with their parameter tables, static-model tensor
// infos with regions; and raw helpers for malformed buffers (unknown union
// tags, a keyless attribute, truncation, flipped bytes).
//
//   Ulmo::testkit::ModelBuilder b;
//   int x = b.addInput("x", {1, 3, 4, 4});
//   int w = b.addConst("w", {3}, {1.f, 2.f, 3.f});
//   b.addOp(Ulmo::OpType::BinaryOp, "add", {x, w}, {b.addTensor("y")});
//   std::vector<uint8_t> bytes = b.finish();
//
// Includes the generated schema: include it from test .cc files only.
#ifndef ULMO_TESTING_MODEL_BUILDER_H_
#define ULMO_TESTING_MODEL_BUILDER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ulmo/core/model.h"

namespace Ulmo {
namespace testkit {

class ModelBuilder {
 public:
  ModelBuilder();

  // A tensor name; returns its index.
  int addTensor(const std::string& name);
  // An Input op writing a new tensor; dataFormat < 0 leaves the slot absent.
  int addInput(const std::string& name,
               const std::vector<int>& dims,
               int dataType = 1,
               int dataFormat = -1);
  // A Const op writing a new tensor.
  int addConst(const std::string& name,
               const std::vector<int>& dims,
               const std::vector<float>& values,
               int dataFormat = 0);
  int addConstInt32(const std::string& name,
                    const std::vector<int>& dims,
                    const std::vector<int32_t>& values);
  // Data type 19: 16-bit floats as little-endian byte pairs.
  int addConstHalf(const std::string& name,
                   const std::vector<int>& dims,
                   const std::vector<uint16_t>& halves);
  // An op; returns it for further fields (valid until the next add).
  OpT* addOp(OpType type,
             const std::string& name,
             const std::vector<int>& inputs,
             const std::vector<int>& outputs,
             OpParameterUnion param = OpParameterUnion());
  // A static-model description of tensor `index`.
  TensorInfoT* addTensorInfo(int index,
                             const std::vector<int>& dims,
                             int dataType = 1,
                             int dataFormat = 0);
  // A region of tensor `index` (its info must exist) reading `origin`.
  void addRegion(int index,
                 int origin,
                 int srcOffset,
                 const std::vector<int>& srcStride,
                 int dstOffset,
                 const std::vector<int>& dstStride,
                 const std::vector<int>& size);
  void addOutputName(const std::string& name);
  void setStatic() { net_.usage = 2; }

  NetT& net() { return net_; }
  std::vector<uint8_t> finish() const;

 private:
  int addConstOp(const std::string& name, std::unique_ptr<BlobT> blob);
  NetT net_;
};

// Parameter unions for addOp.
OpParameterUnion convolutionParam(int kernel, int stride, int outputCount);
OpParameterUnion poolParam(int kernel, int stride);
OpParameterUnion loopParam(int tensorCount,
                           const std::vector<int>& inputSlots,
                           const std::vector<int>& outputSlots,
                           const std::vector<std::vector<int>>& commandSlots);
// An op whose union tag is `tag` with no table: only for tags the object
// API cannot pack (0 and unknown tags); see modelWithTagOnly.
OpParameterUnion rawTag(int tag);

// A model of one Input and one op whose union tag is `tag` and whose table
// is absent (any tag, known or not).
std::vector<uint8_t> modelWithTagOnly(int tag);

// A one-op Plugin model whose attribute carries no key (the builder's own
// check for required fields is bypassed).
std::vector<uint8_t> pluginModelWithKeylessAttribute();
// A model of one Input and one op whose output index slot is absent
// (`outputs` null) or holds `*outputs`, even when empty: the object API
// writes no empty vectors, so ModelBuilder::addOp with no outputs leaves the
// slot absent.
std::vector<uint8_t> modelWithOutputIndexes(const std::vector<int>* outputs);
// A model whose loop body holds an op with union tag `tag`.
std::vector<uint8_t> loopModelWithInnerTag(int tag);

// A parameter union holding `table` under `tag`.
template <typename T>
OpParameterUnion makeParam(OpParameter tag, T table) {
  OpParameterUnion param;
  param.type = tag;
  param.value = new T(std::move(table));
  return param;
}

// One op table as a finished buffer, and its root: a command or a rule
// tested on its own without a model.
std::vector<uint8_t> packOp(const OpT& op);
inline const Op* rootOp(const std::vector<uint8_t>& bytes) {
  return flatbuffers::GetRoot<Op>(bytes.data());
}
// packOp of an op of `type` with `param` and `name`.
std::vector<uint8_t> packOp(OpType type,
                            OpParameterUnion param = OpParameterUnion(),
                            const std::string& name = "");

std::vector<uint8_t> truncated(const std::vector<uint8_t>& bytes,
                               size_t length);
std::vector<uint8_t> flipped(const std::vector<uint8_t>& bytes,
                             size_t position,
                             uint8_t mask);

}  // namespace testkit
}  // namespace Ulmo

#endif  // ULMO_TESTING_MODEL_BUILDER_H_
