// Reverse and ReverseSequence geometry: virtual outputs whose regions read
// the input with a negative stride along the reversed axis.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"
#include "ulmo/geometry/geometry_computer.h"

namespace Ulmo {

namespace {

// Row-major distance in elements between neighbours on each axis; {2, 3, 4} gives {12, 4, 1}.
std::vector<int64_t> rvStrides(const Tensor* t) {
  std::vector<int64_t> s(t->dimensions());
  int64_t run = 1;
  for (int i = t->dimensions() - 1; i >= 0; --i) {
    s[i] = run;
    run *= t->length(i);
  }
  return s;
}

RasterRegion rvRegion(Tensor* origin,
                      int64_t s0,
                      int64_t s1,
                      int64_t s2,
                      int64_t srcOffset,
                      int64_t srcStride0,
                      int64_t srcStride1,
                      int64_t dstOffset,
                      int64_t dstStride0,
                      int64_t dstStride1) {
  RasterRegion r;
  r.origin = origin;
  r.size[0] = static_cast<int32_t>(s0);
  r.size[1] = static_cast<int32_t>(s1);
  r.size[2] = static_cast<int32_t>(s2);
  r.src.offset = static_cast<int32_t>(srcOffset);
  r.src.stride[0] = static_cast<int32_t>(srcStride0);
  r.src.stride[1] = static_cast<int32_t>(srcStride1);
  r.src.stride[2] = 1;
  r.dst.offset = static_cast<int32_t>(dstOffset);
  r.dst.stride[0] = static_cast<int32_t>(dstStride0);
  r.dst.stride[1] = static_cast<int32_t>(dstStride1);
  r.dst.stride[2] = 1;
  return r;
}

// For each batch entry, one set of regions reverses the first L steps of the sequence axis and a
// second set copies the steps after them unchanged.
class ReverseSequenceGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.size() < 2 || !inputs[0] || !inputs[1] || outputs.empty() ||
        !outputs[0]) {
      return false;
    }
    Tensor* x = inputs[0];
    Tensor* seq = inputs[1];
    Tensor* y = outputs[0];
    const ReverseSequenceParams* p = mainAsReverseSequence(op);
    if (!p) {
      UlmoPrint("Dont's has Parameters for OpType_ReverseSequence\n");
      return false;
    }
    const int rank = x->dimensions();
    int b = p->batchDim(), q = p->seqDim();
    if (b < 0)
      b += rank;
    if (q < 0)
      q += rank;
    // Compared after negative axes are resolved, so that 1 and -2 on a rank 3 input count as the
    // same axis.
    if (b == q) {
      UlmoPrint("seq and batch dim can't be the same\n");
      return false;
    }
    if (b < 0 || q < 0 || b >= rank || q >= rank) {
      UlmoPrint("ReverseSequence info error\n");
      return false;
    }
    if (x->getType().bits != 32) {
      UlmoPrint("Don't support %d bit's ReverseSequence\n", x->getType().bits);
      return false;
    }
    // There must be one length per batch entry, and the lengths are read as int32_t, so their
    // elements have to be 4 bytes wide.
    if (seq->dimensions() < 1 || seq->length(0) != x->length(b) ||
        seq->getType().bytes() != 4 ||
        (seq->elementSize() > 0 && !seq->host<int32_t>())) {
      UlmoPrint("ReverseSequence info error\n");
      return false;
    }
    const std::vector<int64_t> st = rvStrides(x);
    const int lo = std::min(b, q), hi = std::max(b, q);
    // n counts the positions before both axes and v those between them. Each group is walked as
    // one flat axis, with steps u and w, because neighbouring dimensions are contiguous in
    // row-major order.
    int64_t n = 1, v = 1;
    for (int i = 0; i < lo; ++i)
      n *= x->length(i);
    // With lo at 0, n is 1 and k stays 0, so this step is multiplied by 0 and its value does not
    // matter.
    const int64_t u = lo == 0 ? 1 : st[lo - 1];
    for (int i = lo + 1; i < hi; ++i)
      v *= x->length(i);
    const int64_t w = st[hi - 1];
    const int64_t t = st[hi];
    TensorDescription* des = TensorUtils::describe(y);
    des->memoryType = TensorDescription::MEMORY_VIRTUAL;
    des->regions.clear();
    const int64_t E = x->length(q);
    for (int64_t j = 0; j < x->length(b); ++j) {
      const int64_t L = seq->host<int32_t>()[j];
      // A length out of range fails the whole operator, and the regions of earlier batch entries
      // are dropped so that y is not left half described.
      if (L < 1 || L > E) {
        UlmoPrint("ReverseSequence info error\n");
        des->regions.clear();
        return false;
      }
      for (int64_t k = 0; k < n; ++k) {
        // The source starts at step L - 1 and walks back. For a {2, 4} input with batch axis 0 and
        // L = 3, entry j = 1 reads 6, 5, 4 into 4, 5, 6.
        des->regions.push_back(
            rvRegion(x, L, v, t, (L - 1) * st[q] + j * st[b] + k * u, -st[q], w,
                     k * u + j * st[b], st[q], w));
      }
      // In that example off is 4 + 3 = 7, so element 7 stays where it is. A full-length sequence
      // has no tail and gets no second region.
      if (L < E) {
        for (int64_t k = 0; k < n; ++k) {
          const int64_t off = j * st[b] + L * st[q] + k * u;
          des->regions.push_back(
              rvRegion(x, E - L, v, t, off, st[q], w, off, st[q], w));
        }
      }
    }
    return true;
  }
};

class ReverseGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.size() < 2 || !inputs[0] || !inputs[1] || outputs.empty() ||
        !outputs[0] || inputs[1]->elementSize() < 1 ||
        !inputs[1]->host<int32_t>()) {
      return false;
    }
    Tensor* x = inputs[0];
    Tensor* y = outputs[0];
    int axis = inputs[1]->host<int32_t>()[0];
    if (axis < 0)
      axis += x->dimensions();
    if (axis < 0 || axis >= x->dimensions()) {
      UlmoPrint("Reverse error: axis %d on %d dimensions\n",
                inputs[1]->host<int32_t>()[0], x->dimensions());
      return false;
    }
    int64_t n = 1, c = 1;
    for (int i = 0; i < axis; ++i)
      n *= x->length(i);
    for (int i = axis + 1; i < x->dimensions(); ++i)
      c *= x->length(i);
    const int64_t b = x->length(axis);
    TensorDescription* des = TensorUtils::describe(y);
    des->memoryType = TensorDescription::MEMORY_VIRTUAL;
    des->regions.clear();
    // With an empty axis the start c * (b - 1) would be negative. There is nothing to read, so the
    // output stays virtual with no regions.
    if (b == 0 || c == 0)
      return true;
    for (int64_t j = 0; j < n; ++j) {
      // For {2, 3, 2} on axis 1, b is 3 and c is 2; item j = 1 reads the rows at 10, 8, 6 and
      // writes them at 6, 8, 10.
      RasterRegion r =
          rvRegion(x, b, c, 1, c * (b - 1) + j * b * c, -c, 1, j * b * c, c, 1);
      des->regions.push_back(r);
    }
    return true;
  }
};

}  // namespace

void registerGeometryReverse() {
  GeometryComputer::registerComputer(
      std::make_shared<ReverseSequenceGeometry>(),
      {static_cast<int>(OpType::ReverseSequence)}, 0);
  GeometryComputer::registerComputer(std::make_shared<ReverseGeometry>(),
                                     {static_cast<int>(OpType::Reverse)}, 0);
}

}  // namespace Ulmo
