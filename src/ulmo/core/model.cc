/*
 * Decides whether a model's bytes can be read and whether the graph in them is consistent, and
 * holds small lookups on operators and constants. verifyNetBuffer comes first and works on raw
 * bytes: size, flatbuffer structure, then known parameter tags. checkNetSanity follows on the
 * resulting Net, whose accessors do not check offsets themselves, so it needs bytes that have been
 * verified. It runs SanityPass over the operators, tensor descriptions and sub-graphs and stops at
 * the first problem, which it prints. verifyNetBuffer prints nothing and hands its reason back to
 * the caller.
 */
#include "ulmo/core/model.h"

#include "ulmo/core/ulmo_log.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace Ulmo {
namespace {

// The same limit holds for constants, inputs and tensor descriptions here, and it matches the six
// extents that resizeTensor accepts.
constexpr int kMaxDims = 6;
// Element products saturate here, far above any tensor the engine accepts
// (2^31 - 1 bytes) and far below int64 overflow.
constexpr int64_t kProductCap = int64_t{1} << 62;

// Both factors must be zero or positive. The zero test also keeps the division below valid.
// Comparing a with kProductCap / b finds an overflow without causing it: for a = 2^40 and b = 2^30
// the quotient is 2^32, a is larger, and the result is the cap 2^62.
int64_t SaturatingMul(int64_t a, int64_t b) {
  if (a == 0 || b == 0)
    return 0;
  if (a > kProductCap / b)
    return kProductCap;
  return a * b;
}

// Refuses union tags the schema does not know, in the op and the loop
// bodies it holds.
bool OpTagsKnown(const Op* op);

using OpList = flatbuffers::Vector<flatbuffers::Offset<Op>>;

// A missing op counts as known. Loop commands can hold ops that are loops again, so the check
// calls itself; the nesting limit of the verifier, which runs before, bounds the depth.
bool OpTagsKnown(const Op* op) {
  if (!op)
    return true;
  // Generated flatbuffer code accepts a union tag it does not know without checking the table
  // behind it, so such tags have to be refused separately.
  if (static_cast<int>(op->main_type()) > kMaxOpParameterTag)
    return false;
  if (const LoopParams* loop = op->main_as_LoopParams()) {
    if (const auto* commands = loop->commands()) {
      for (const RegionCommand* command : *commands) {
        if (!OpTagsKnown(command->op()))
          return false;
      }
    }
  }
  return true;
}

// Used only in messages. An op without a name is shown by its type name, which is empty for a type
// out of range.
const char* OpLabel(const Op* op) {
  if (op->name())
    return op->name()->c_str();
  return opTypeName(static_cast<int>(op->type()));
}

// Product of the extents, or -1 when one is negative; saturated.
int64_t ElementCount(const flatbuffers::Vector<int32_t>* dims) {
  // Missing or empty dims give 1, the single element of a scalar. {2, 3, 4} gives 24.
  int64_t count = 1;
  if (!dims)
    return count;
  for (int32_t d : *dims) {
    // A negative extent decides the result even after a zero: {0, -1} gives -1, not 0.
    if (d < 0)
      return -1;
    count = SaturatingMul(count, d);
  }
  return count;
}

// One walk over a verified model, made for a single Run call. tensor_count_ and scope_ describe
// the graph being checked at the moment, and Run switches them for each sub-graph, so the checks
// must not be called for one graph while these fields describe another. Each check returns true to
// go on, or prints its reason through Fail and returns false.
class SanityPass {
 public:
  explicit SanityPass(const Net* net) : net_(net) {
    // Without a name list the count is 0, and every tensor index the operators use is then out of
    // range.
    tensor_count_ = net->tensorNames() ? net->tensorNames()->size() : 0;
  }

  bool Run() {
    // The order matters: CheckSourcesUnwritten uses output indexes to address a vector without
    // testing them, which is allowed only because CheckOps has already refused any outside the
    // tensor list.
    if (!CheckOps(net_->ops()) || !CheckTensorInfos() ||
        !CheckSourcesUnwritten(net_->ops()))
      return false;
    // Sub-graphs index their own tensor lists.
    const auto* graphs = net_->subGraphs();
    const uint32_t count = graphs ? graphs->size() : 0;
    for (uint32_t g = 0; g < count; ++g) {
      const SubGraph* graph = graphs->Get(g);
      // Put in front of the messages from here on, as in "Invalid Model, sub-graph 0 op 2 ...".
      // For the main graph it is empty.
      scope_ = "sub-graph " + std::to_string(g) + " ";
      tensor_count_ = graph->tensorNames() ? graph->tensorNames()->size() : 0;
      for (const auto* ends : {graph->inputs(), graph->outputs()}) {
        if (!ends)
          continue;
        for (int32_t index : *ends) {
          if (index < 0 || static_cast<int64_t>(index) >= tensor_count_) {
            return Fail(
                "names tensor %d as an input or output, the graph "
                "has %" PRId64 " tensors",
                index, tensor_count_);
          }
        }
      }
      if (!CheckOps(graph->ops()))
        return false;
    }
    return true;
  }

 private:
  // Inputs and constants get their memory when the model loads, sized by
  // their own extents: an operator that also writes one would write past it.
  bool CheckSourcesUnwritten(const OpList* ops) {
    if (!ops)
      return true;
    // Marks all inputs and constants in a first pass and looks for writers in a second, so an
    // operator is caught even when it stands before the input or constant it writes to.
    std::vector<bool> source(static_cast<size_t>(tensor_count_), false);
    for (const Op* op : *ops) {
      if (!op || opNeedsComputing(op) || !op->outputIndexes())
        continue;
      for (int32_t index : *op->outputIndexes())
        source[static_cast<size_t>(index)] = true;
    }
    for (uint32_t i = 0; i < ops->size(); ++i) {
      const Op* op = ops->Get(i);
      if (!op || !opNeedsComputing(op) || !op->outputIndexes())
        continue;
      for (int32_t index : *op->outputIndexes()) {
        if (source[static_cast<size_t>(index)]) {
          return Fail("op %u (%s) writes tensor %d, an input or constant", i,
                      OpLabel(op), index);
        }
      }
    }
    return true;
  }

  bool CheckOps(const OpList* ops) {
    if (!ops)
      return true;
    for (uint32_t i = 0; i < ops->size(); ++i) {
      if (!CheckOp(static_cast<int>(i), ops->Get(i)))
        return false;
    }
    return true;
  }

  // Prints the reason and always returns false, so a check can end with "return Fail(...)". The
  // attribute counts the hidden this pointer as argument 1, which makes the format argument 2. A
  // reason longer than the buffer, for example from a long op name, is cut off, and the line still
  // ends properly.
  bool Fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    char reason[512];
    std::vsnprintf(reason, sizeof(reason), format, args);
    va_end(args);
    UlmoPrint("Invalid Model, %s%s\n", scope_.c_str(), reason);
    return false;
  }

  bool CheckIndexes(int position,
                    const Op* op,
                    const flatbuffers::Vector<int32_t>* indexes,
                    const char* role) {
    // An op may leave out its inputs or outputs altogether; only indexes that are present are
    // checked.
    if (!indexes)
      return true;
    for (int32_t index : *indexes) {
      if (index < 0 || static_cast<int64_t>(index) >= tensor_count_) {
        return Fail("op %d (%s) %s tensor %d, the model has %" PRId64
                    " tensors",
                    position, OpLabel(op), role, index, tensor_count_);
      }
    }
    return true;
  }

  bool CheckDims(int position,
                 const Op* op,
                 const flatbuffers::Vector<int32_t>* dims,
                 bool allow_open) {
    if (!dims)
      return true;
    // The number of dimensions is limited even where open extents are allowed.
    if (dims->size() > kMaxDims) {
      return Fail("op %d (%s) has %u dimensions, at most %d are supported",
                  position, OpLabel(op), dims->size(), kMaxDims);
    }
    for (uint32_t i = 0; i < dims->size(); ++i) {
      // An input may leave extents open (negative) until it is resized.
      if (dims->Get(i) < 0 && !allow_open) {
        return Fail("op %d (%s) has the negative extent %d", position,
                    OpLabel(op), dims->Get(i));
      }
    }
    return true;
  }

  // Makes sure a constant holds at least as many values as its shape promises, since readers go by
  // the shape. A blob of type 1 with dims {2, 3} needs six floats: five are refused, seven pass.
  bool CheckConstant(int position, const Op* op) {
    const Blob* blob = mainAsBlob(op);
    if (!blob)
      return Fail("op %d (%s) carries no constant blob", position, OpLabel(op));
    // Negative extents are refused here, so ElementCount below cannot answer -1 and slip past the
    // comparison.
    if (!CheckDims(position, op, blob->dims(), false))
      return false;
    const int64_t needed = ElementCount(blob->dims());
    int64_t present = -1;  // -1: no storage this check knows of
    switch (static_cast<int>(blob->dataType())) {
      case 1:
        // Missing storage of a known type counts as 0 values, which passes only for a shape with a
        // zero extent.
        present = blob->floatData() ? blob->floatData()->size() : 0;
        break;
      case 3:
        present = blob->int32Data() ? blob->int32Data()->size() : 0;
        break;
      case 4:
      case 12:
        present = blob->uint8Data() ? blob->uint8Data()->size() : 0;
        break;
      case 6:
        present = blob->int8Data() ? blob->int8Data()->size() : 0;
        break;
      case 9:
        present = blob->int64Data() ? blob->int64Data()->size() : 0;
        break;
      case 19:  // two bytes per 16-bit float
        // The bytes are halved, rounding down: 12 bytes hold six values, and 13 bytes still only
        // six.
        present = blob->uint8Data() ? blob->uint8Data()->size() / 2 : 0;
        break;
      default:
        break;
    }
    // A type not listed above leaves present at -1 and is let through without a count.
    if (present >= 0 && present < needed) {
      return Fail("op %d (%s) has %" PRId64 " constant values for %" PRId64
                  " elements",
                  position, OpLabel(op), present, needed);
    }
    return true;
  }

  // Output sizes are found by dividing by the stride, so 0 and negative strides must not get that
  // far.
  bool CheckStride(int position, const Op* op, int stride) {
    if (stride >= 1)
      return true;
    return Fail("op %d (%s) has the stride %d, at least 1 is needed", position,
                OpLabel(op), stride);
  }

  bool CheckStrideVector(int position,
                         const Op* op,
                         const flatbuffers::Vector<int32_t>* strides) {
    if (!strides)
      return true;
    for (int32_t s : *strides) {
      if (!CheckStride(position, op, s))
        return false;
    }
    return true;
  }

  bool CheckParameters(int position, const Op* op) {
    // The parameter table an op carries, not its type, selects the checks below. Plain and
    // quantized convolutions keep their strides in the same kind of common table, so one check
    // serves both. Without that table there is no stride to look at.
    const ConvolutionParams* common = nullptr;
    if (const Convolution2D* conv = mainAsConvolution2D(op))
      common = conv->common();
    if (const QuantizedConvolution* conv = mainAsParam33(op))
      common = conv->common();
    if (common) {
      if (!CheckStride(position, op, common->strideX()) ||
          !CheckStride(position, op, common->strideY())) {
        return false;
      }
    }
    if (const PoolParams* pool = mainAsParam2(op)) {
      // A global pool passes whatever its strides are.
      if (!pool->isGlobal() && (!CheckStride(position, op, pool->strideX()) ||
                                !CheckStride(position, op, pool->strideY()))) {
        return false;
      }
    }
    const QuantizedPoolParams* qpool = mainAsQuantizedMaxPool(op);
    // Quantized max and average pooling use the same parameter table, so whichever is present goes
    // through the same test.
    if (!qpool)
      qpool = mainAsQuantizedAvgPool(op);
    // Other pad types give a 1x1 output without dividing by the stride.
    if (qpool && (qpool->padType() == 1 || qpool->padType() == 2)) {
      if (!CheckStride(position, op, qpool->strideX()) ||
          !CheckStride(position, op, qpool->strideY())) {
        return false;
      }
    }
    if (const Pool3DParams* pool = mainAsPool3D(op)) {
      if (!pool->isGlobal() &&
          !CheckStrideVector(position, op, pool->strides()))
        return false;
    }
    if (const Convolution3D* conv = mainAsConvolution3D(op)) {
      if (conv->common() &&
          !CheckStrideVector(position, op, conv->common()->strides())) {
        return false;
      }
    }
    if (const LoopParams* loop = mainAsLoop(op))
      return CheckLoop(position, op, loop);
    return true;
  }

  bool CheckLoopSlots(int position,
                      const Op* op,
                      const flatbuffers::Vector<int32_t>* slots,
                      int32_t count,
                      bool allow_none) {
    if (!slots)
      return true;
    // Slots number the loop's own tensors from 0 to count - 1. When allow_none is set, -1 is
    // accepted as well and means that no slot is used. With a count of 0 or less, any other slot
    // is refused.
    for (int32_t slot : *slots) {
      if (allow_none && slot == -1)
        continue;
      if (slot < 0 || slot >= count) {
        return Fail("op %d (%s) uses loop slot %d of %d", position, OpLabel(op),
                    slot, count);
      }
    }
    return true;
  }

  bool CheckLoop(int position, const Op* op, const LoopParams* loop) {
    const int32_t count = loop->tensorCount();
    const uint32_t inputs = op->inputIndexes() ? op->inputIndexes()->size() : 0;
    const uint32_t outputs =
        op->outputIndexes() ? op->outputIndexes()->size() : 0;
    // Each op input and output is bound to the slot at its position.
    const uint32_t input_slots =
        loop->inputIndexes() ? loop->inputIndexes()->size() : 0;
    const uint32_t output_slots =
        loop->outputIndexes() ? loop->outputIndexes()->size() : 0;
    // Extra slots are accepted, missing ones are not. An op with two inputs whose loop lists only
    // one slot fails with "binds 1 of 2 inputs".
    if (input_slots < inputs || output_slots < outputs) {
      return Fail(
          "op %d (%s) binds %u of %u inputs and %u of %u outputs to "
          "loop slots",
          position, OpLabel(op), input_slots, inputs, output_slots, outputs);
    }
    if (!CheckLoopSlots(position, op, loop->inputIndexes(), count, false) ||
        !CheckLoopSlots(position, op, loop->outputIndexes(), count, false)) {
      return false;
    }
    if (const auto* commands = loop->commands()) {
      for (const RegionCommand* command : *commands) {
        // Only the step sources may be -1; an operand must name a real slot.
        if (!CheckLoopSlots(position, op, command->indexes(), count, false) ||
            !CheckLoopSlots(position, op, command->stepSources(), count,
                            true)) {
          return false;
        }
        const uint32_t operands =
            command->indexes() ? command->indexes()->size() : 0;
        const uint32_t views = command->views() ? command->views()->size() : 0;
        // Operands and views belong together by position, so each operand needs a view at its
        // index. Views beyond the last operand do no harm.
        if (views < operands) {
          return Fail(
              "op %d (%s) has a loop command with %u views for %u "
              "operands",
              position, OpLabel(op), views, operands);
        }
      }
    }
    return true;
  }

  bool CheckOp(int position, const Op* op) {
    // Comes first for every type of op, since later passes rely on the indexes being inside the
    // tensor list.
    if (!CheckIndexes(position, op, op->inputIndexes(), "reads") ||
        !CheckIndexes(position, op, op->outputIndexes(), "writes")) {
      return false;
    }
    const OpType type = op->type();
    // These two must bring their values with them, so a missing or short blob is refused before
    // anything tries to read it.
    if (type == OpType::Const || type == OpType::TrainableParam) {
      if (!CheckConstant(position, op))
        return false;
    }
    if (type == OpType::Input) {
      const InputParams* input = mainAsInput(op);
      if (!input) {
        return Fail("op %d (%s) carries no input parameters", position,
                    OpLabel(op));
      }
      // Open extents are allowed here, so an input of {1, 3, -1, -1} passes and gets its real size
      // from a later resize.
      if (!CheckDims(position, op, input->dims(), true))
        return false;
    }
    return CheckParameters(position, op);
  }

  // Static models describe tensors by their infos; regions index both the
  // described tensor and their origin as plain row-major arrays.
  bool CheckTensorInfos() {
    const auto* infos = net_->tensorInfos();
    if (!infos)
      return true;
    // Element counts of all described tensors are collected before any region is checked, because
    // a region may read from a tensor whose description comes later in the list.
    std::unordered_map<int32_t, int64_t> counts;
    for (const TensorInfo* info : *infos) {
      const int32_t index = info->index();
      if (index < 0 || static_cast<int64_t>(index) >= tensor_count_) {
        return Fail("tensor description %d is outside the model's %" PRId64
                    " tensors",
                    index, tensor_count_);
      }
      // A description without a blob leaves no entry in counts. That is no fault in itself, but a
      // region that touches the tensor is then refused as having an unknown shape.
      if (const Blob* blob = info->blob()) {
        const auto* dims = blob->dims();
        if (dims && dims->size() > kMaxDims) {
          return Fail("tensor %d has %u dimensions, at most %d are supported",
                      index, dims->size(), kMaxDims);
        }
        const int64_t count = ElementCount(dims);
        if (count < 0)
          return Fail("tensor %d has a negative extent", index);
        // When a tensor is described twice, the later description is the one the regions are
        // measured against.
        counts[index] = count;
      }
    }
    for (const TensorInfo* info : *infos) {
      const auto* regions = info->regions();
      if (!regions)
        continue;
      const int32_t index = info->index();
      for (uint32_t r = 0; r < regions->size(); ++r) {
        if (!CheckRegion(index, static_cast<int>(r), regions->Get(r), counts))
          return false;
      }
    }
    return true;
  }

  bool CheckRegion(int32_t index,
                   int region_number,
                   const RegionInfo* region,
                   const std::unordered_map<int32_t, int64_t>& counts) {
    const int32_t origin = region->origin();
    if (origin < 0 || static_cast<int64_t>(origin) >= tensor_count_) {
      return Fail(
          "region %d of tensor %d reads tensor %d, the model has "
          "%" PRId64 " tensors",
          region_number, index, origin, tensor_count_);
    }
    const ViewInfo* src = region->src();
    const ViewInfo* dst = region->dst();
    const auto* size = region->size();
    // The three sizes and strides are read by fixed index further on, so shorter lists must be
    // refused here. Longer ones pass, and only their first three entries are used.
    if (!src || !dst || !size || size->size() < 3 || !src->stride() ||
        src->stride()->size() < 3 || !dst->stride() ||
        dst->stride()->size() < 3) {
      return Fail("region %d of tensor %d lacks its views, strides or sizes",
                  region_number, index);
    }
    const auto origin_count = counts.find(origin);
    const auto own_count = counts.find(index);
    if (origin_count == counts.end() || own_count == counts.end()) {
      return Fail("region %d of tensor %d joins a tensor of unknown shape",
                  region_number, index);
    }
    // Held in 64 bits so that the product of extent and stride in ViewInside is not computed in
    // 32.
    int64_t extents[3];
    for (int i = 0; i < 3; ++i) {
      extents[i] = size->Get(i);
      if (extents[i] < 0) {
        return Fail("region %d of tensor %d has the negative size %" PRId64,
                    region_number, index, extents[i]);
      }
    }
    // This has to come before the range checks: with an extent of 0, ViewInside would calculate
    // with -1 steps and get a wrong reach.
    if (extents[0] == 0 || extents[1] == 0 || extents[2] == 0)
      return true;  // copies nothing
    // Each side is measured against its own tensor: the source view against the origin's element
    // count, and the target view against that of the described tensor.
    if (!ViewInside(src, extents, origin_count->second)) {
      return Fail("region %d of tensor %d reads outside tensor %d",
                  region_number, index, origin);
    }
    if (!ViewInside(dst, extents, own_count->second)) {
      return Fail("region %d of tensor %d writes outside it", region_number,
                  index);
    }
    return true;
  }

  // Lowest and highest element a view touches, in 64 bits, against the
  // tensor's element count.
  static bool ViewInside(const ViewInfo* view,
                         const int64_t extents[3],
                         int64_t count) {
    // Starts both ends at the offset and lets each axis move one of them. Offset 0, strides {12,
    // 4, 1} and extents {1, 3, 4} reach 0 + 8 + 3 = 11, which fits 12 elements; offset 1 would
    // reach 12 and fail. A negative stride lowers the other end: offset 3 with stride -1 over four
    // elements touches 3 down to 0.
    int64_t low = view->offset();
    int64_t high = view->offset();
    for (int i = 0; i < 3; ++i) {
      const int64_t reach =
          static_cast<int64_t>(view->stride()->Get(i)) * (extents[i] - 1);
      if (reach < 0)
        low += reach;
      else
        high += reach;
    }
    return low >= 0 && high < count;
  }

  // Borrowed: the Net lies inside the model's buffer, which must stay alive during the pass.
  const Net* net_;
  int64_t tensor_count_ = 0;
  std::string scope_;  // which graph, for messages
};

}  // namespace

bool verifyNetBuffer(const void* data, size_t length) {
  return verifyNetBuffer(data, length, nullptr);
}

// Runs the cheapest tests first and gives up at the first failure. why may be null, and it is left
// untouched when the model passes.
bool verifyNetBuffer(const void* data, size_t length, std::string* why) {
  auto fail = [&](std::string reason) {
    if (why)
      *why = std::move(reason);
    return false;
  };
  if (!data)
    return fail("no bytes");
  // A length of exactly 2^31 - 1 is refused too. Since this comes before the verifier, a wrong
  // length never leads to reading the bytes.
  if (length >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    return fail("the model is longer than 2^31 - 1 bytes");
  flatbuffers::Verifier verifier(static_cast<const uint8_t*>(data), length,
                                 /*max_depth=*/64, /*max_tables=*/1000000,
                                 /*check_alignment=*/true);
  if (!VerifyNetBuffer(verifier)) {
    // The verifier does not say where; it checks the tables' offsets,
    // vectors, strings, alignment, nesting (64) and count (10^6).
    return fail(
        "the flatbuffer's tables do not verify (an offset, length or "
        "alignment outside the buffer, or nesting or table count past the "
        "limits)");
  }
  // Only from here on may the tables be followed, since the verifier has now checked their
  // offsets.
  const Net* net = GetNet(data);
  // Gives the position of the first op with an unknown tag, or -1 when there is none, so the
  // message can name the op.
  auto unknownTag = [](const OpList* ops) -> int {
    if (!ops)
      return -1;
    for (uint32_t i = 0; i < ops->size(); ++i) {
      if (!OpTagsKnown(ops->Get(i)))
        return static_cast<int>(i);
    }
    return -1;
  };
  const int at = unknownTag(net->ops());
  if (at >= 0) {
    return fail("op " + std::to_string(at) +
                " (or a loop command in it) has an unknown parameter tag");
  }
  if (const auto* graphs = net->subGraphs()) {
    // Sub-graphs have op lists of their own, which the check of the main list does not reach.
    for (uint32_t g = 0; g < graphs->size(); ++g) {
      const int inGraph = unknownTag(graphs->Get(g)->ops());
      if (inGraph >= 0) {
        return fail("sub-graph " + std::to_string(g) + " op " +
                    std::to_string(inGraph) +
                    " (or a loop command in it) has an unknown parameter tag");
      }
    }
  }
  return true;
}

bool checkNetSanity(const Net* net) {
  // A null net is refused without a printed line, unlike the failures found by the pass.
  if (!net)
    return false;
  return SanityPass(net).Run();
}

const char* opTypeName(int type) {
  // Types come straight from the model and may be any number. The name lookup is reached only for
  // 0 to kMaxOpType; the rest give an empty string, not null, so the result can be printed as it
  // is.
  if (type < 0 || type > kMaxOpType)
    return "";
  return EnumNameOpType(static_cast<OpType>(type));
}

const char* dataFormatName(int code) {
  // The code is the index into this list, so the order is fixed: 2 is NC4HW4. Adding a name means
  // raising the bound below as well.
  static const char* const kNames[] = {"NCHW", "NHWC", "NC4HW4", "NHWC4"};
  if (code < 0 || code > 3)
    return "UNKNOWN";
  return kNames[code];
}

// The pointer leads into the model's own buffer, with nothing copied, and is valid only as long as
// that buffer lives. Null can mean no blob, no stored values or a type not listed here, so callers
// must expect it.
const void* blobDataPointer(const Op* op) {
  const Blob* blob = mainAsBlob(op);
  if (!blob)
    return nullptr;
  switch (static_cast<int>(blob->dataType())) {
    case 1:
      return blob->floatData() ? blob->floatData()->data() : nullptr;
    case 3:
      return blob->int32Data() ? blob->int32Data()->data() : nullptr;
    case 4:
    case 12:
      return blob->uint8Data() ? blob->uint8Data()->data() : nullptr;
    case 6:
      return blob->int8Data() ? blob->int8Data()->data() : nullptr;
    default:
      return nullptr;
  }
}

// False for the three types whose tensors are filled from outside or from the model, true for
// everything that has to be run. CheckSourcesUnwritten uses this to separate sources from writers.
// The op must not be null.
bool opNeedsComputing(const Op* op) {
  const OpType type = op->type();
  return type != OpType::Input && type != OpType::Const &&
         type != OpType::TrainableParam;
}

}  // namespace Ulmo
