// Geometry of InnerProduct (a fully connected layer): the input viewed as
// one row per batch element, times the transposed weight matrix, plus the
// bias, the output a view of the sum. The weights and the bias are
// constants the context keeps for the op; the bias is one row read through
// a stride-0 view, so it fits any batch the op is later resized to.
#include <cstring>
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/command_factory.h"
#include "ulmo/geometry/geometry_computer.h"

namespace Ulmo {
namespace {

void setRegion(Tensor* view,
               Tensor* origin,
               int rows,
               int columns,
               int sourceRowStride) {
  TensorDescription* d = TensorUtils::describe(view);
  d->memoryType = TensorDescription::MEMORY_VIRTUAL;
  d->regions.clear();
  RasterRegion r;
  r.origin = origin;
  r.size[0] = 1;
  r.size[1] = rows;
  r.size[2] = columns;
  r.src.offset = 0;
  r.src.stride[0] = 1;
  r.src.stride[1] = sourceRowStride;
  r.src.stride[2] = 1;
  r.dst.offset = 0;
  r.dst.stride[0] = 1;
  r.dst.stride[1] = columns;
  r.dst.stride[2] = 1;
  d->regions.push_back(r);
}

class InnerProductGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    const InnerProductParams* p = mainAsInnerProduct(op);
    if (inputs.empty() || outputs.empty() || !p || !p->weight())
      return false;
    // A count of 0 leaves no width to divide the weights by.
    const int oc = p->outputCount();
    if (oc <= 0)
      return false;
    const int64_t weights = p->weight()->size();
    const int64_t k = weights / oc;
    Tensor* input = inputs[0];
    int64_t product = 1;
    for (int i = 1; i < input->dimensions(); ++i)
      product *= input->length(i);
    if (k != product || k <= 0 || k > INT32_MAX)
      return false;
    // The bias is one value per output; a short list would be read past.
    if (p->bias() && p->bias()->size() < static_cast<uint32_t>(oc))
      return false;
    Tensor* output = outputs[0];
    const int n = output->length(0);
    const int kk = static_cast<int>(k);

    auto x = std::shared_ptr<Tensor>(Tensor::create({n, kk}, kFloat32));
    setRegion(x.get(), input, n, kk, kk);
    list.temporaries.push_back(x);

    std::shared_ptr<Tensor> w, b;
    const auto& cached = context.findCachedTensor(op);
    if (cached.size() >= 2) {
      w = cached[0];
      b = cached[1];
    } else {
      w = context.createConstTensor(op, {oc, kk}, kFloat32, Tensor::TENSORFLOW);
      if (!w)
        return false;
      b = context.createConstTensor(op, {1, oc}, kFloat32, Tensor::TENSORFLOW);
      if (!b)
        return false;
      std::memcpy(w->host<float>(), p->weight()->data(),
                  static_cast<size_t>(weights) / oc * oc * sizeof(float));
      float* bias = b->host<float>();
      for (int i = 0; i < oc; ++i)
        bias[i] = p->bias() ? p->bias()->Get(i) : 0.0f;
    }
    auto rows = std::shared_ptr<Tensor>(Tensor::create({n, oc}, kFloat32));
    setRegion(rows.get(), b.get(), n, oc, 0);
    list.temporaries.push_back(rows);

    auto c = std::shared_ptr<Tensor>(Tensor::create({n, oc}, kFloat32));
    list.temporaries.push_back(c);
    list.body.push_back(CommandFactory::matMulCommand(x.get(), w.get(), c.get(),
                                                      nullptr, false, true));
    auto s = std::shared_ptr<Tensor>(Tensor::create({n, oc}, kFloat32));
    list.temporaries.push_back(s);
    list.body.push_back(
        CommandFactory::binaryCommand(0, c.get(), rows.get(), s.get()));
    setRegion(output, s.get(), n, oc, oc);
    return true;
  }
};

}  // namespace

void registerGeometryInnerProduct() {
  GeometryComputer::registerComputer(std::make_shared<InnerProductGeometry>(),
                                     {static_cast<int>(OpType::InnerProduct)},
                                     0);
}

}  // namespace Ulmo
