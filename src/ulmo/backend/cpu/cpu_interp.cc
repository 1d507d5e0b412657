/*
 * Resizes the rows and columns of packed float tensors by handing them to one of four kernels. A
 * registered creator turns an op's parameter table into an execution object; its resize step
 * checks the shapes, and its execute step picks the kernel by resize type. Only bilinear carries
 * state from one step to the other: position and factor tables in static memory plus a line buffer
 * shared out among the threads. A successful resize for the current shapes must therefore come
 * before a bilinear execute, while the other types work straight from the scales and offsets.
 */
#include "ulmo/backend/cpu/cpu_interp.h"

#include <algorithm>
#include <cstdint>

#include "ulmo/backend/cpu/compute/resize_kernels.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"

namespace Ulmo {
namespace cpu_interp_detail {

// Accepts null pointers and answers false for them. Rows and columns may differ between the
// tensors, but batch and channels must match, because the kernels walk source and destination
// planes in step.
bool walkable(const Tensor* in, const Tensor* out) {
  return in && out && in->dimensions() == 4 && out->dimensions() == 4 &&
         in->length(0) == out->length(0) && in->length(1) == out->length(1) &&
         in->getType() == kFloat32 && out->getType() == kFloat32;
}

// Channels are packed in fours, so each batch has its channel count rounded up to whole planes:
// batch 2 with 6 channels gives 2 * 2 = 4 planes.
ResizePlanes planesOf(const Tensor* in, Tensor* out) {
  ResizePlanes p;
  p.src = in->host<float>();
  p.dst = out->host<float>();
  p.planes = in->length(0) * ((in->length(1) + 3) / 4);
  p.inH = in->length(2);
  p.inW = in->length(3);
  p.outH = out->length(2);
  p.outW = out->length(3);
  return p;
}

}  // namespace cpu_interp_detail

namespace cid = cpu_interp_detail;

CPUInterp::CPUInterp(Backend* backend,
                     float widthScale,
                     float heightScale,
                     float widthOffset,
                     float heightOffset,
                     int resizeType)
    : Execution(backend),
      width_scale_(widthScale),
      height_scale_(heightScale),
      width_offset_(widthOffset),
      height_offset_(heightOffset),
      resize_type_(resizeType) {
  // At least one thread is assumed, since the line buffer's size is multiplied by this count.
  threads_ = std::max(1, static_cast<CPUBackend*>(backend)->threadNumber());
}

CPUInterp::~CPUInterp() {
  if (tables_ready_ && resize_type_ == 2)
    releaseTables();
}

// The tensor objects stay in place after their memory is returned; clearing the flag is what stops
// a second release from the destructor or the next resize.
void CPUInterp::releaseTables() {
  for (const auto* t :
       {&width_position_, &width_factor_, &height_position_, &height_factor_}) {
    if (*t && (*t)->buffer())
      backend()->onReleaseBuffer(t->get(), Static);
  }
  tables_ready_ = false;
}

ErrorCode CPUInterp::onResize(const std::vector<Tensor*>& inputs,
                              const std::vector<Tensor*>& outputs) {
  if (inputs.empty() || outputs.empty() ||
      !cid::walkable(inputs[0], outputs[0])) {
    return InputDataError;
  }
  // Types other than bilinear need no preparation. Unknown types also succeed here and are refused
  // in onExecute.
  if (resize_type_ != 2)
    return Success;
  // The old tables must go back before the pointers below are reset, or their static memory could
  // no longer be released.
  if (tables_ready_)
    releaseTables();
  const Tensor* in = inputs[0];
  const Tensor* out = outputs[0];
  // The check below widens to 64 bits before multiplying and counts 4 bytes per float. With 3
  // threads the widest accepted output is 2147483647 / 96, or 22369621 columns. An output with no
  // rows or columns also ends in OutOfMemory.
  const int outW = out->length(3), outH = out->length(2);
  // The line buffer's float count must fit the tensor's 32-bit size.
  if (int64_t{outW} * threads_ * 8 * 4 > INT32_MAX || outW < 1 || outH < 1)
    return OutOfMemory;
  width_position_.reset(Tensor::create({2 * outW}, kInt32));
  width_factor_.reset(Tensor::create({outW}, kFloat32));
  height_position_.reset(Tensor::create({2 * outH}, kInt32));
  height_factor_.reset(Tensor::create({outH}, kFloat32));
  std::vector<Tensor*> taken;
  for (Tensor* t : {width_position_.get(), width_factor_.get(),
                    height_position_.get(), height_factor_.get()}) {
    if (!backend()->onAcquireBuffer(t, Static)) {
      // Give back what this resize took: nothing else would.
      for (Tensor* held : taken)
        backend()->onReleaseBuffer(held, Static);
      return OutOfMemory;
    }
    taken.push_back(t);
  }
  // Set before the line buffer is requested, so that if that request fails the tables are still
  // released later.
  tables_ready_ = true;
  // Output column x samples the source at x * scale + offset. With scale 0.5 and offset -0.25,
  // column 1 falls at 0.25: neighbours 0 and 1, factor 0.25. Neighbours beyond the edge are
  // clamped to it.
  bilinearTable(outW, in->length(3), width_scale_, width_offset_,
                width_position_->host<int32_t>(), width_factor_->host<float>());
  bilinearTable(outH, in->length(2), height_scale_, height_offset_,
                height_position_->host<int32_t>(),
                height_factor_->host<float>());
  line_buffer_.reset(Tensor::create({outW * threads_ * 8}, kFloat32));
  if (!backend()->onAcquireBuffer(line_buffer_.get(), Dynamic))
    return OutOfMemory;
  // Released at once although onExecute still uses its pointer, so the buffer is scratch space
  // whose contents must not be relied on between runs.
  backend()->onReleaseBuffer(line_buffer_.get(), Dynamic);
  return Success;
}

ErrorCode CPUInterp::onExecute(const std::vector<Tensor*>& inputs,
                               const std::vector<Tensor*>& outputs) {
  // Tested before anything touches the tensors, which leaves the output unchanged on refusal.
  if (resize_type_ < 1 || resize_type_ > 4)
    return Unsupported;
  const ResizePlanes p = cid::planesOf(inputs[0], outputs[0]);
  switch (resize_type_) {
    case 1:
      resizeNearestC4(p, width_scale_, height_scale_, width_offset_,
                      height_offset_, threads_);
      break;
    case 2:
      resizeBilinearC4(
          p, width_position_->host<int32_t>(), width_factor_->host<float>(),
          height_position_->host<int32_t>(), height_factor_->host<float>(),
          line_buffer_->host<float>(), threads_);
      break;
    case 3:
      resizeBicubicC4(p, width_scale_, height_scale_, width_offset_,
                      height_offset_, threads_);
      break;
    // Only type 4 can arrive here, given the range check above.
    default:
      resizeNearestRoundC4(p, width_scale_, height_scale_, width_offset_,
                           height_offset_, threads_);
      break;
  }
  return Success;
}

namespace cpu_interp_detail {

// Holds no state. The scales, offsets and type are copied out of the op, so the execution keeps no
// pointer into the model.
class InterpCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    const InterpParams* p = mainAsInterp(op);
    // An op without its parameter table has no scales to run with.
    if (!p)
      return nullptr;
    return new CPUInterp(backend, p->widthScale(), p->heightScale(),
                         p->widthOffset(), p->heightOffset(), p->resizeType());
  }
};

}  // namespace cpu_interp_detail

bool registerInterp() {
  // The registry is given this object's address, so it is static and outlives the call.
  static const cpu_interp_detail::InterpCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Interp), &creator);
}

}  // namespace Ulmo
