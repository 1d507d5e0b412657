/*
 * Turns a model and a list of session configurations into a ScheduleInfo: the tensors, one group
 * of operator units per configuration, and the named inputs and outputs. The model's indexes and
 * declared counts are checked first, because the later steps use them without checking again.
 * Constants are then loaded, the remaining tensors created and, for a static model, shapes and
 * regions applied. Only after the units are built can each tensor's usage be worked out from who
 * reads and writes it, and the input and output maps follow from that usage. Units hold raw
 * pointers into the model and the tensor list, so both must outlive them.
 */
#include "ulmo/core/schedule.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_map>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace {

constexpr int kTypeInput = 3;
constexpr int kTypeConst = 18;
constexpr int kTypeTrainable = 267;
// Blobs of this type store two bytes per element and are widened to 32-bit floats when loaded.
constexpr int kDataTypeHalf = 19;

int opType(const Op* op) {
  return static_cast<int>(op->type());
}

// The rank and format given here are placeholders; the set-up steps replace them once the model's
// description of the tensor is read.
std::shared_ptr<Tensor> newTensor() {
  return std::make_shared<Tensor>(4, Tensor::CAFFE);
}

}  // namespace

// Widens a 16-bit float to 32 bits by moving its fields: the sign goes from bit 15 to bit 31 and
// the mantissa up by 13 bits. The conversion is exact, since every half value fits in a float.
float halfToFloat(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  uint32_t exponent = (half >> 10) & 0x1Fu;
  uint32_t mantissa = half & 0x3FFu;
  uint32_t bits;
  if (exponent == 0x1F) {
    // Infinity has a zero mantissa and NaN a non-zero one; keeping the mantissa bits keeps the two
    // apart.
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // The exponent bias changes from 15 to 127, hence the 112. For example 0x3C00 has exponent 15,
    // which becomes 127 and gives 1.0.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal: shift the leading one into the implicit bit.
    int shift = 0;
    // Ends after at most ten shifts because the mantissa is not zero here. For the smallest half,
    // 0x0001, ten shifts bring the bit to 0x400, the exponent becomes 113 - 10 = 103 and the value
    // is 2 to the power -24.
    while (!(mantissa & 0x400u)) {
      mantissa <<= 1;
      ++shift;
    }
    mantissa &= 0x3FFu;
    bits = sign | (static_cast<uint32_t>(113 - shift) << 23) | (mantissa << 13);
  }
  float value;
  // Copying the bytes reinterprets the bits without breaking the aliasing rules.
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// Creates tensors only for constant and trainable operators; the other slots stay null for
// setUpTensors to fill. `errorCode` is written only on failure, so the caller must set it
// beforehand. After a failure the list may be partly filled.
bool setUpConstantTensors(std::vector<std::shared_ptr<Tensor>>& tensors,
                          const Net* net,
                          Backend* defaultBackend,
                          bool inPlace,
                          int32_t* errorCode,
                          StorageType storage) {
  const size_t count = net->tensorNames() ? net->tensorNames()->size() : 0;
  tensors.resize(count);
  if (!net->ops() || net->ops()->size() == 0)
    return true;
  for (const Op* op : *net->ops()) {
    const int type = opType(op);
    if (type != kTypeConst && type != kTypeTrainable)
      continue;
    const Blob* blob = mainAsBlob(op);
    if (!blob || !op->outputIndexes() || op->outputIndexes()->size() == 0) {
      *errorCode = InvalidValue;
      return false;
    }
    // The unsigned type makes one comparison cover both ends: an index of -1 becomes 4294967295
    // and fails the test against `count`.
    const uint32_t index = op->outputIndexes()->Get(0);
    if (index >= count) {
      *errorCode = InvalidValue;
      return false;
    }
    auto tensor = newTensor();
    tensors[index] = tensor;
    const int rank = blob->dims() ? static_cast<int>(blob->dims()->size()) : 0;
    if (!tensor->setDimensions(rank)) {
      *errorCode = InvalidValue;
      return false;
    }
    // One extent of zero or less makes the tensor empty: it keeps its shape, type and usage but
    // gets no buffer, and its data is not looked at. A rank of zero does not count as empty and
    // goes on to load its data.
    bool empty = false;
    for (int i = 0; i < rank; ++i) {
      const int extent = blob->dims()->Get(i);
      tensor->setLength(i, extent);
      empty = empty || extent <= 0;
    }
    const int dataType = static_cast<int>(blob->dataType());
    // Half data is recorded as float, so the size computed below is that of the widened values,
    // not of the stored ones.
    tensor->setType(dataType == kDataTypeHalf ? 1 : dataType);
    auto* desc = TensorUtils::describe(tensor.get());
    desc->layout = static_cast<DataFormat>(blob->dataFormat());
    desc->usage = type == kTypeTrainable ? TensorDescription::TRAINABLE
                                         : TensorDescription::CONSTANT;
    TensorUtils::setLinearLayout(tensor.get());
    desc->backend = defaultBackend;
    if (empty)
      continue;
    const int bytes = tensor->size();
    // The size is used as an unsigned length from here on, where a negative value would turn into
    // a huge one.
    if (bytes < 0) {
      *errorCode = OutOfMemory;
      return false;
    }
    if (dataType == kDataTypeHalf) {
      const auto* halves = blob->uint8Data();
      const size_t n = static_cast<size_t>(bytes) / tensor->getType().bytes();
      // Two stored bytes are needed for each float: a tensor of 6 elements is 24 bytes when
      // widened and needs at least 12 in the blob. Checked before memory is taken.
      if (!halves || halves->size() < n * 2) {
        *errorCode = InvalidValue;
        return false;
      }
      if (!defaultBackend->onAcquireBuffer(tensor.get(), storage)) {
        *errorCode = OutOfMemory;
        return false;
      }
      float* out = tensor->host<float>();
      for (size_t i = 0; i < n; ++i) {
        // The low byte comes first whatever the host's byte order. Bytes 0x00 and 0x3C make
        // 0x3C00, which is 1.0.
        const uint16_t half = static_cast<uint16_t>(
            halves->Get(2 * i) | (halves->Get(2 * i + 1) << 8));
        out[i] = halfToFloat(half);
      }
      continue;
    }
    const void* data = blobDataPointer(op);
    if (!data) {
      *errorCode = InvalidValue;
      return false;
    }
    // In this mode the tensor points straight into the model buffer, which must then outlive it.
    // Half data never gets here, as it always needs its own widened copy.
    if (inPlace) {
      tensor->setBuffer(
          static_cast<uint8_t*>(const_cast<void*>(data)));  // read only
      continue;
    }
    if (!defaultBackend->onAcquireBuffer(tensor.get(), storage)) {
      *errorCode = OutOfMemory;
      return false;
    }
    std::memcpy(tensor->buffer(), data, bytes);
  }
  return true;
}

// Completes the list left by setUpConstantTensors without replacing tensors that exist. A bad
// input makes the result false but does not stop the loop, so the remaining inputs are still set
// up; schedule records the result instead of failing.
bool setUpTensors(std::vector<std::shared_ptr<Tensor>>& tensors,
                  const Net* net) {
  for (auto& tensor : tensors) {
    if (!tensor)
      tensor = newTensor();
  }
  if (net->tensorInfos()) {
    // Descriptions are sorted by tensor index first. Those outside the list are dropped, and if
    // two describe one tensor the later wins.
    std::vector<const TensorInfo*> infos(tensors.size(), nullptr);
    for (const TensorInfo* info : *net->tensorInfos()) {
      if (info->index() >= 0 &&
          static_cast<size_t>(info->index()) < infos.size())
        infos[info->index()] = info;
    }
    for (size_t i = 0; i < infos.size(); ++i) {
      if (!infos[i] || !infos[i]->quantInfo())
        continue;
      const TensorQuantInfo* q = infos[i]->quantInfo();
      auto attr = std::make_shared<QuantAttribute>();
      attr->scale = q->scale();
      attr->zero = q->zero();
      attr->min = q->min();
      attr->max = q->max();
      attr->type = 6;
      TensorUtils::describe(tensors[i].get())->quantAttr = std::move(attr);
    }
  }
  bool valid = true;
  if (!net->ops())
    return valid;
  for (const Op* op : *net->ops()) {
    if (opType(op) != kTypeInput)
      continue;
    const InputParams* params = mainAsInput(op);
    // A negative index is caught here too, since it becomes a very large unsigned number in the
    // comparison.
    if (!params || !op->outputIndexes() || op->outputIndexes()->size() == 0 ||
        op->outputIndexes()->Get(0) >= tensors.size()) {
      valid = false;
      continue;
    }
    Tensor* tensor = tensors[op->outputIndexes()->Get(0)].get();
    const int rank =
        params->dims() ? static_cast<int>(params->dims()->size()) : 0;
    if (!tensor->setDimensions(rank)) {
      valid = false;
      continue;
    }
    for (int j = 0; j < rank; ++j) {
      int extent = params->dims()->Get(j);
      // Only the first extent may be open, and -1 there becomes 1: {-1, 3, 224, 224} is set up as
      // {1, 3, 224, 224}. With {1, 3, -1, -1} the negative extents are stored as they are and the
      // result is false.
      if (j == 0 && extent == -1)
        extent = 1;
      else if (extent < 0)
        valid = false;
      tensor->setLength(j, extent);
    }
    tensor->setType(static_cast<int>(params->dataType()));
    TensorUtils::describe(tensor)->layout =
        static_cast<DataFormat>(params->dataFormat());
  }
  return valid;
}

// Makes one unit per operator that needs computing and keeps the order of `ops`. Tensor indexes
// are used unchecked, so they must have been validated before.
void buildPipelineUnits(std::vector<PipelineInfo>& units,
                        const std::vector<const Op*>& ops,
                        const std::vector<std::shared_ptr<Tensor>>& tensors) {
  for (const Op* op : ops) {
    if (!opNeedsComputing(op))
      continue;
    PipelineInfo unit;
    unit.op = op;
    if (op->outputIndexes()) {
      for (int32_t index : *op->outputIndexes())
        unit.outputs.push_back(tensors[index].get());
    }
    if (op->inputIndexes()) {
      for (int32_t index : *op->inputIndexes())
        unit.inputs.push_back(tensors[index].get());
    }
    units.push_back(std::move(unit));
  }
}

// Derives usage from two sets of indexes. With x -> A -> t -> B -> y, the set read is {x, t} and
// the set written {t, y}: x is only read and becomes an input, y is only written and becomes an
// output, and t keeps its usage. When `ops` is just part of the model, a tensor whose producer was
// left out becomes an input.
void markTensorUsage(const std::vector<std::shared_ptr<Tensor>>& tensors,
                     const std::vector<const Op*>& ops,
                     bool isStatic) {
  std::set<int> written, read;
  // A tensor with regions gets its contents from other tensors, possibly without any operator in
  // `ops` that says so. It therefore counts as written and the origins of its regions as read;
  // otherwise it would look like an input and its origins like outputs.
  if (isStatic) {
    std::map<const Tensor*, int> indexOf;
    for (size_t i = 0; i < tensors.size(); ++i)
      indexOf.emplace(tensors[i].get(), static_cast<int>(i));
    for (size_t i = 0; i < tensors.size(); ++i) {
      for (const auto& region :
           TensorUtils::describe(tensors[i].get())->regions) {
        written.insert(static_cast<int>(i));
        auto found = indexOf.find(region.origin);
        if (found != indexOf.end())
          read.insert(found->second);
      }
    }
  }
  for (const Op* op : ops) {
    if (op->outputIndexes())
      written.insert(op->outputIndexes()->begin(), op->outputIndexes()->end());
    if (op->inputIndexes())
      read.insert(op->inputIndexes()->begin(), op->inputIndexes()->end());
  }
  for (int index : read) {
    if (written.count(index))
      continue;
    auto* desc = TensorUtils::describe(tensors[index].get());
    // Only CONSTANT is spared here, whereas the loop below changes nothing but NORMAL tensors.
    if (desc->usage != TensorDescription::CONSTANT)
      desc->usage = TensorDescription::INPUT;
  }
  for (int index : written) {
    if (read.count(index))
      continue;
    auto* desc = TensorUtils::describe(tensors[index].get());
    if (desc->usage == TensorDescription::NORMAL)
      desc->usage = TensorDescription::OUTPUT;
  }
}

// Type 4 leaves the choice to this function, which takes the first candidate in the list that has
// a registered creator. If none has one, the type is still 4 and goes through the same final check
// as an explicit request. The backup type is returned without checking that it is registered.
int32_t Schedule::chooseForwardType(const SessionConfig& config) {
  int32_t type = config.type;
  if (type == 4) {
    for (int32_t candidate : {8, 5, 9, 2, 3, 1, 0}) {
      if (getRuntimeCreator(candidate)) {
        type = candidate;
        break;
      }
    }
  }
  if (getRuntimeCreator(type))
    return type;
  UlmoPrint("Can't Find type=%d backend, use %d instead\n", type,
            config.backupType);
  return config.backupType;
}

namespace {

// The ops between the configuration's path inputs and outputs, in model
// order.
std::vector<const Op*> partialPath(const Net* net,
                                   const SessionConfig& config) {
  const std::set<std::string> inputs(config.pathInputs.begin(),
                                     config.pathInputs.end());
  const std::set<std::string> outputs(config.pathOutputs.begin(),
                                      config.pathOutputs.end());
  const auto* names = net->tensorNames();
  // 0 is not reached yet, 1 is needed so its producer must run, and 2 is supplied from outside so
  // no producer is sought for it.
  std::vector<int> tensorMark(names->size(), 0);
  std::vector<char> opMark(net->ops()->size(), 0);
  // Never lowers a supplied tensor to a needed one, whichever of the two marks comes first.
  auto need = [&](int index) {
    if (tensorMark[index] != 2)
      tensorMark[index] = 1;
  };
  // Here the configured names are tensor names. The input mark is set second, so a tensor named in
  // both lists counts as supplied.
  if (config.pathMode == 1) {
    for (uint32_t i = 0; i < names->size(); ++i) {
      const std::string name = names->Get(i)->str();
      if (outputs.count(name))
        tensorMark[i] = 1;
      if (inputs.count(name))
        tensorMark[i] = 2;
    }
  } else {
    // In the other mode the names are operator names, and each named operator is part of the path
    // itself.
    for (uint32_t i = 0; i < net->ops()->size(); ++i) {
      const Op* op = net->ops()->Get(i);
      if (!op->name())
        continue;
      const std::string name = op->name()->str();
      if (outputs.count(name)) {
        opMark[i] = 1;
        if (op->outputIndexes())
          for (int32_t t : *op->outputIndexes())
            need(t);
        if (op->inputIndexes())
          for (int32_t t : *op->inputIndexes())
            need(t);
      }
      if (inputs.count(name)) {
        opMark[i] = 1;
        if (op->outputIndexes())
          for (int32_t t : *op->outputIndexes())
            tensorMark[t] = 2;
      }
    }
  }
  // Works backwards until nothing changes: an operator that writes a needed tensor joins, and its
  // unreached inputs become needed in turn. With x -> A -> t -> B -> y, tensor names, input t and
  // output y, B joins but A does not, because t is supplied. Marks only ever go up from 0, so the
  // loop ends; a plain chain takes about one pass per operator because the scan runs forwards.
  bool changed = true;
  while (changed) {
    changed = false;
    for (uint32_t i = 0; i < net->ops()->size(); ++i) {
      const Op* op = net->ops()->Get(i);
      if (!opMark[i] && op->outputIndexes()) {
        for (int32_t t : *op->outputIndexes()) {
          if (tensorMark[t] == 1) {
            opMark[i] = 1;
            changed = true;
            break;
          }
        }
      }
      if (opMark[i] && op->inputIndexes()) {
        for (int32_t t : *op->inputIndexes()) {
          if (tensorMark[t] == 0) {
            tensorMark[t] = 1;
            changed = true;
          }
        }
      }
    }
  }
  // Collected by position in the model, not in the order found, so producers stay ahead of their
  // readers as in the model.
  std::vector<const Op*> ops;
  for (uint32_t i = 0; i < net->ops()->size(); ++i) {
    if (opMark[i])
      ops.push_back(net->ops()->Get(i));
  }
  return ops;
}

// The static-model step: shapes of normal tensors, layouts and the regions
// of virtual tensors from the tensor descriptions. False when a tensor has
// no description with a blob.
bool applyStaticInfos(ScheduleInfo& info, const Net* net) {
  auto& tensors = info.allTensors;
  std::vector<const TensorInfo*> infos(tensors.size(), nullptr);
  if (net->tensorInfos()) {
    for (const TensorInfo* entry : *net->tensorInfos()) {
      if (entry->index() >= 0 &&
          static_cast<size_t>(entry->index()) < infos.size())
        infos[entry->index()] = entry;
    }
  }
  // Every tensor is checked before any is changed, because the loop below uses each description
  // without testing it again.
  for (size_t i = 0; i < tensors.size(); ++i) {
    if (!infos[i] || !infos[i]->blob()) {
      UlmoPrint("Static model has no description of tensor %zu\n", i);
      return false;
    }
  }
  for (size_t i = 0; i < tensors.size(); ++i) {
    Tensor* tensor = tensors[i].get();
    auto* desc = TensorUtils::describe(tensor);
    const Blob* blob = infos[i]->blob();
    // Constants and trainable tensors keep the shape and type their buffers were sized for. The
    // model's inputs are not marked as inputs until markTensorUsage, so on a fresh schedule they
    // take their shape from here too.
    if (desc->usage == TensorDescription::NORMAL) {
      const int rank =
          blob->dims() ? static_cast<int>(blob->dims()->size()) : 0;
      if (!tensor->setDimensions(rank))
        return false;
      for (int j = 0; j < rank; ++j)
        tensor->setLength(j, blob->dims()->Get(j));
      tensor->setType(static_cast<int>(blob->dataType()));
    }
    desc->layout = static_cast<DataFormat>(blob->dataFormat());
    if (!infos[i]->regions())
      continue;
    // Marks the tensor as a view: its contents are described by the regions added below, each
    // reading from another tensor.
    desc->memoryType = TensorDescription::MEMORY_VIRTUAL;
    for (const RegionInfo* model : *infos[i]->regions()) {
      // The copy below reads three sizes and three strides per side and looks up the origin
      // tensor, so a region that lacks one of these is refused first.
      if (!model->src() || !model->dst() || !model->size() ||
          model->size()->size() < 3 || !model->src()->stride() ||
          model->src()->stride()->size() < 3 || !model->dst()->stride() ||
          model->dst()->stride()->size() < 3 || model->origin() < 0 ||
          static_cast<size_t>(model->origin()) >= tensors.size()) {
        UlmoPrint("Static model has a malformed region of tensor %zu\n", i);
        return false;
      }
      RasterRegion region;
      region.src.offset = model->src()->offset();
      region.dst.offset = model->dst()->offset();
      for (int k = 0; k < 3; ++k) {
        region.src.stride[k] = model->src()->stride()->Get(k);
        region.dst.stride[k] = model->dst()->stride()->Get(k);
        region.size[k] = model->size()->Get(k);
      }
      region.origin = tensors[model->origin()].get();
      desc->regions.push_back(region);
    }
  }
  return true;
}

// Inserts tensor `index` into the outputs under its name, making a normal
// tensor an output.
void exposeOutput(ScheduleInfo& info, const Net* net, int index) {
  Tensor* tensor = info.allTensors[index].get();
  auto* desc = TensorUtils::describe(tensor);
  // Another usage, such as INPUT or CONSTANT, stays as it is: the tensor is listed as an output
  // without losing its role.
  if (desc->usage == TensorDescription::NORMAL)
    desc->usage = TensorDescription::OUTPUT;
  info.outputs.emplace(net->tensorNames()->Get(index)->str(), tensor);
}

// A missing list passes, as an operator may have no inputs or no outputs.
bool indexesInRange(const flatbuffers::Vector<int32_t>* indexes, size_t count) {
  if (!indexes)
    return true;
  for (int32_t index : *indexes) {
    if (index < 0 || static_cast<size_t>(index) >= count)
      return false;
  }
  return true;
}

// Counts an operator declares that the data it carries cannot back: the
// model alone decides them, so the session is refused before anything is
// sized from them. False after printing the operator and what it declared.
bool declaredCountsHeld(const Op* op) {
  const char* name = op->name() ? op->name()->c_str() : "";
  auto floats = [](const Blob* b) -> int64_t {
    return b && b->floatData() ? b->floatData()->size() : 0;
  };
  switch (op->type()) {
    case OpType::InnerProduct: {
      const InnerProductParams* p = mainAsInnerProduct(op);
      // Quantised weights are judged where they are decoded.
      if (!p || !p->weight() || p->quantBlock())
        return true;
      const int64_t outputs = p->outputCount();
      const int64_t weights = p->weight()->size();
      // The test for less than one output comes first and so also protects the remainder from a
      // division by zero. 10 outputs with 2560 weights pass, at 256 weights each; 2565 weights are
      // refused.
      if (outputs < 1 || weights < outputs || weights % outputs != 0) {
        UlmoPrint(
            "InnerProduct %s: %lld outputs declared, the model holds %lld "
            "weights\n",
            name, static_cast<long long>(outputs),
            static_cast<long long>(weights));
        return false;
      }
      // A missing bias is accepted, and so is one longer than the output count.
      if (p->bias() && p->bias()->size() < outputs) {
        UlmoPrint(
            "InnerProduct %s: %lld outputs declared, the model holds %u "
            "biases\n",
            name, static_cast<long long>(outputs), p->bias()->size());
        return false;
      }
      return true;
    }
    case OpType::LSTM: {
      const LstmParams* p = mainAsLstm(op);
      // With three inputs or more the weights are tensors, sized at resize.
      if (!p || (op->inputIndexes() && op->inputIndexes()->size() >= 3))
        return true;
      const int64_t hidden = p->outputCount();
      // Input and recurrent weights are added up, so the test below is only a lower bound and does
      // not show that either blob is large enough alone. 128 hidden units, for example, need at
      // least 4 * 128 * 128 = 65536 floats in total.
      const int64_t held = floats(p->weightI()) + floats(p->weightH());
      // Four gates of H recurrent weights per hidden unit at least.
      if (hidden < 1 || 4 * hidden * hidden > held) {
        UlmoPrint(
            "LSTM %s: %lld hidden units declared, the model holds %lld "
            "weights\n",
            name, static_cast<long long>(hidden), static_cast<long long>(held));
        return false;
      }
      if (p->weightSize() < 0 || p->weightSize() > held) {
        UlmoPrint(
            "LSTM %s: %d weights declared, the model holds %lld weights\n",
            name, p->weightSize(), static_cast<long long>(held));
        return false;
      }
      return true;
    }
    case OpType::LRN: {
      const LrnParams* p = mainAsLrn(op);
      // Missing parameters count as a window of 0 and are refused like any other window below 1.
      const int window = p ? p->localSize() : 0;
      if (window < 1 || window > kMaxLrnWindow) {
        UlmoPrint("LRN %s: a window of %d, the widest planned is %d\n", name,
                  window, kMaxLrnWindow);
        return false;
      }
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

bool Schedule::schedule(ScheduleInfo& info,
                        const Net* net,
                        const std::vector<SessionConfig>& configs,
                        const RuntimeInfo& runtimeInfo,
                        bool /*holdNet*/) {
  if (!net->ops() || net->ops()->size() == 0) {
    UlmoPrint("Empty net for schedule\n");
    return false;
  }
  // Every index below is trusted from here on; a model that slipped past
  // the sanity pass is refused rather than read out of range.
  if (!net->tensorNames()) {
    UlmoPrint("Schedule needs the model's tensor names\n");
    return false;
  }
  const size_t tensorCount = net->tensorNames()->size();
  // All operators are checked, not just those a configuration selects, since usage marking and
  // path search index by these numbers directly.
  for (const Op* op : *net->ops()) {
    if (!indexesInRange(op->inputIndexes(), tensorCount) ||
        !indexesInRange(op->outputIndexes(), tensorCount)) {
      UlmoPrint("Schedule found a tensor index outside the model\n");
      return false;
    }
  }
  for (const Op* op : *net->ops()) {
    if (!declaredCountsHeld(op))
      return false;
  }
  // A constant's buffer is sized once from its blob; an operator that also
  // wrote it could give it extents its buffer does not hold.
  std::set<int32_t> constants;
  // Two passes are needed because the operator that writes the tensor may come before the constant
  // in the model.
  for (const Op* op : *net->ops()) {
    const int type = opType(op);
    if ((type == kTypeConst || type == kTypeTrainable) && op->outputIndexes())
      constants.insert(op->outputIndexes()->begin(),
                       op->outputIndexes()->end());
  }
  for (const Op* op : *net->ops()) {
    const int type = opType(op);
    if (type == kTypeConst || type == kTypeTrainable || !op->outputIndexes())
      continue;
    for (int32_t index : *op->outputIndexes()) {
      if (constants.count(index)) {
        UlmoPrint("Schedule found an operator writing a constant tensor\n");
        return false;
      }
    }
  }
  // Skipped when the caller brings a backend or a tensor list of its own; its constants are then
  // used as they are.
  if (!info.defaultBackend && info.allTensors.empty()) {
    if (!runtimeInfo.defaultRuntime) {
      UlmoPrint("Schedule has no default runtime\n");
      return false;
    }
    BackendSettings settings;
    settings.flags = 4;
    info.defaultBackend.reset(runtimeInfo.defaultRuntime->onCreate(&settings));
    int32_t code = 0;
    if (!info.defaultBackend ||
        !setUpConstantTensors(info.allTensors, net, info.defaultBackend.get(),
                              false, &code)) {
      // Without a backend no step has set a code, so one is filled in here; a failed constant
      // set-up has already set its own.
      if (code == 0)
        code = OutOfMemory;
    }
    if (code != 0) {
      UlmoPrint("Schedule Const init errorcode = %d\n", code);
      return false;
    }
  }
  // Must follow the constants, because it fills only the empty slots. False here means an input
  // shape is incomplete or invalid; scheduling goes on and the flag is left for the caller.
  info.validForResize = setUpTensors(info.allTensors, net);
  for (size_t i = 0; i < info.allTensors.size(); ++i) {
    const auto* name = net->tensorNames()->Get(static_cast<uint32_t>(i));
    if (info.allTensors[i] && name)
      TensorUtils::describe(info.allTensors[i].get())->name = name->str();
  }
  const bool isStatic = net->usage() == 2;
  // Needs every tensor to exist, and must run before markTensorUsage, which reads the regions set
  // here.
  if (isStatic && !applyStaticInfos(info, net))
    return false;

  std::vector<const Op*> allOps(net->ops()->begin(), net->ops()->end());
  for (const SessionConfig& config : configs) {
    BackendInfo backend;
    backend.type = chooseForwardType(config);
    backend.numThread = config.numThread;
    // Applies only when the type was chosen automatically; a configuration that asks for type 1 or
    // 3 itself keeps its thread count.
    if (config.type == 4 && (backend.type == 1 || backend.type == 3))
      backend.numThread = 16;
    backend.user = config.backendConfig;
    backend.mode = 0;
    backend.budget = config.budget;
    // A name in either list is enough to restrict the pipeline to a path.
    const bool whole = config.pathInputs.empty() && config.pathOutputs.empty();
    std::vector<PipelineInfo> units;
    buildPipelineUnits(units, whole ? allOps : partialPath(net, config),
                       info.allTensors);
    info.pipelineInfo.emplace_back(backend, std::move(units));
  }

  // Usage is worked out over the operators of all pipelines together, so a tensor written in one
  // and read in another is neither an input nor an output of the session.
  std::vector<const Op*> planned;
  for (const auto& pipeline : info.pipelineInfo) {
    for (const PipelineInfo& unit : pipeline.second)
      planned.push_back(unit.op);
  }
  markTensorUsage(info.allTensors, planned, isStatic);

  // If two tensors share a name, the one with the higher index is found.
  std::unordered_map<std::string, int> indexOfName;
  for (size_t i = 0; i < tensorCount; ++i)
    indexOfName[net->tensorNames()->Get(i)->str()] = static_cast<int>(i);

  bool userChoseOutputs = false;
  for (const SessionConfig& config : configs) {
    // Asking is what counts: a name that is not found is reported and skipped, but the outputs
    // still count as chosen.
    userChoseOutputs = userChoseOutputs || !config.saveTensors.empty();
    for (const std::string& name : config.saveTensors) {
      auto found = indexOfName.find(name);
      if (found == indexOfName.end()) {
        UlmoPrint("Bad outputname: %s\n", name.c_str());
        continue;
      }
      exposeOutput(info, net, found->second);
    }
  }
  if (net->outputNames()) {
    userChoseOutputs = userChoseOutputs || net->outputNames()->size() > 0;
    for (const auto* name : *net->outputNames()) {
      auto found = indexOfName.find(name->str());
      if (found != indexOfName.end())
        exposeOutput(info, net, found->second);
    }
  }

  // Read once before the loop, which itself adds outputs. If names were given but none matched,
  // all tensors marked as outputs are listed instead; testing the map inside the loop would stop
  // after the first of them.
  const bool noOutputsYet = info.outputs.empty();
  for (size_t i = 0; i < tensorCount; ++i) {
    Tensor* tensor = info.allTensors[i].get();
    const int usage = TensorUtils::describe(tensor)->usage;
    const std::string name = net->tensorNames()->Get(i)->str();
    // Inputs are always listed. With a saved tensor t in a model that ends in y, only t is listed
    // as an output, though y is still marked as one.
    if (usage == TensorDescription::INPUT)
      info.inputs.emplace(name, tensor);
    else if (usage == TensorDescription::OUTPUT &&
             (!userChoseOutputs || noOutputsYet))
      info.outputs.emplace(name, tensor);
  }
  return true;
}

}  // namespace Ulmo
