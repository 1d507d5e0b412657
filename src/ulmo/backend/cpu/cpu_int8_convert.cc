/*
 * Converts whole tensors between float and int8 storage laid out in blocks of four channels, in
 * either direction through one execution class. The constructor copies the scales out of the op
 * into a static buffer, onResize checks scale count and tensor sizes, and onExecute splits the
 * data into runs and passes them to the backend's int8 function table. The run checks nothing
 * again, so it relies on a successful onResize for the same shapes. Two creators, differing in a
 * template flag, connect the directions to their op types.
 */
#include "ulmo/backend/cpu/cpu_int8_convert.h"

#include <cstdio>
#include <cstring>

#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_int8_convert_detail {

struct PackedExtent {
  int batch = 1, channels = 1, blocks = 1;
  int64_t plane = 1;
};

// Channels come from axis 3 for a four-dimensional tensor of dimension type 0 and from axis 1
// otherwise; the axes left after batch and channel multiply into plane. Lengths {1, 6, 5, 7} with
// channels on axis 1 give 6 channels, 2 blocks and a plane of 35. A tensor without dimensions
// counts as one element.
PackedExtent packedExtentOf(const Tensor* t) {
  PackedExtent e;
  const int dims = t->dimensions();
  if (dims == 0)
    return e;
  e.batch = t->length(0);
  const bool nhwc = t->dimensionType() == 0 && dims == 4;
  e.channels = dims > 1 ? t->length(nhwc ? 3 : 1) : 1;
  e.blocks = (e.channels + 3) / 4;
  for (int i = 1; i < dims; ++i) {
    if (i != (nhwc ? 3 : 1))
      e.plane *= t->length(i);
  }
  return e;
}

}  // namespace cpu_int8_convert_detail

namespace ci8 = cpu_int8_convert_detail;

CPUInt8ConvertBase::CPUInt8ConvertBase(Backend* backend,
                                       const Op* op,
                                       bool toInt8)
    : Execution(backend), to_int8_(toInt8) {
  const QuantParams* q = mainAsQuantParams(op);
  const auto* scales = q ? q->conversionScales() : nullptr;
  scale_count_ = scales ? static_cast<int>(scales->size()) : 0;
  if (q) {
    zero_ = q->zeroPoint();
    min_ = q->clampMin();
    max_ = q->clampMax();
  }
  if (scale_count_ == 0)
    return;  // refused at resize: the scales are required
  // Rounded up to whole blocks because the kernels receive a pointer to four scales at a time: 6
  // scales take 8 entries, and the last two stay zero.
  const int entries = (scale_count_ + 3) / 4 * 4;
  scales_.reset(Tensor::create({entries}, kFloat32));
  valid_ = backend->onAcquireBuffer(scales_.get(), Static);
  if (!valid_) {
    // Dropping the tensor here keeps the destructor from releasing a buffer that was never
    // acquired.
    scales_.reset();
    return;
  }
  float* s = scales_->host<float>();
  std::memset(s, 0, sizeof(float) * entries);
  if (scale_count_ == 1) {
    single_ = true;
    // A lone scale is repeated over the four lanes, so the kernels read it just like a block of
    // per-channel scales.
    for (int i = 0; i < 4; ++i)
      s[i] = scales->Get(0);
  } else {
    std::memcpy(s, scales->data(), sizeof(float) * scale_count_);
  }
}

CPUInt8ConvertBase::~CPUInt8ConvertBase() {
  if (scales_)
    backend()->onReleaseBuffer(scales_.get(), Static);
}

ErrorCode CPUInt8ConvertBase::onResize(const std::vector<Tensor*>& inputs,
                                       const std::vector<Tensor*>& outputs) {
  if (inputs.empty() || outputs.empty())
    return InputDataError;
  const ci8::PackedExtent e = ci8::packedExtentOf(inputs[0]);
  // Per-channel scales must cover every channel: the tasks index whole
  // blocks, and a shorter list would be read past its end.
  if (scale_count_ == 0 || (!single_ && scale_count_ < e.channels)) {
    UlmoPrint("%d scales for %d channels\n", scale_count_, e.channels);
    return InputDataError;
  }
  // Counts padded lanes too: 6 channels with a plane of 35 make 1 * 2 * 4 * 35 = 280 elements, so
  // 1120 bytes on the float side and 280 on the int8 side.
  const int64_t elements = int64_t{e.batch} * e.blocks * 4 * e.plane;
  const int64_t inBytes = inputs[0]->size64();
  const int64_t outBytes = outputs[0]->size64();
  const int64_t inNeed = elements * (to_int8_ ? 4 : 1);
  const int64_t outNeed = elements * (to_int8_ ? 1 : 4);
  if (inBytes < inNeed || outBytes < outNeed) {
    UlmoPrint("Int8 conversion needs packed tensors\n");
    return InputDataError;
  }
  return Success;
}

ErrorCode CPUInt8ConvertBase::onExecute(const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs) {
  const ci8::PackedExtent e = ci8::packedExtentOf(inputs[0]);
  const CoreInt8FunctionTable* int8 =
      static_cast<CPUBackend*>(backend())->int8Functions();
  const float* scales = scales_->host<float>();
  // Single scale: one task per image of every block; else one per (block,
  // image) plane, in the packed order (block outer, batch inner).
  const size_t tasks = single_ ? static_cast<size_t>(e.batch)
                               : static_cast<size_t>(e.batch) * e.blocks;
  const int64_t pixels = single_ ? e.plane * e.blocks : e.plane;
  const int64_t step = pixels * 4;
  if (single_ && e.batch > 1 && e.blocks > 1) {
    // Block-outer memory: the images of one block are not contiguous, but
    // one scale treats every element alike, so the whole tensor is one run.
    const int64_t all = pixels * e.batch;
    if (to_int8_) {
      // The count is in pixels of four lanes, not in elements, and the two table functions take
      // source, destination, count and scales in different orders.
      int8->floatToInt8(inputs[0]->host<float>(), outputs[0]->host<int8_t>(),
                        all, scales, min_, max_, zero_);
    } else {
      int8->int8ToFloat(outputs[0]->host<float>(), inputs[0]->host<int8_t>(),
                        scales, all, zero_);
    }
    return Success;
  }
  // A single scale gets here only with one image or one block, so each image is contiguous and can
  // be one task. Tasks write separate ranges of the output.
  platform::ParallelFor(tasks, [&](size_t t) {
    // Per-channel tasks number the images of block 0 first, then those of block 1. With 2 images,
    // task 3 is image 1 of block 1 and starts at scale 4.
    const float* s = single_ ? scales : scales + (t / e.batch) * 4;
    const int64_t start = static_cast<int64_t>(t) * step;
    if (to_int8_) {
      int8->floatToInt8(inputs[0]->host<float>() + start,
                        outputs[0]->host<int8_t>() + start, pixels, s, min_,
                        max_, zero_);
    } else {
      int8->int8ToFloat(outputs[0]->host<float>() + start,
                        inputs[0]->host<int8_t>() + start, s, pixels, zero_);
    }
  });
  return Success;
}

namespace cpu_int8_convert_detail {

template <bool kToInt8>
class ConvertCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>&,
                      const std::vector<Tensor*>&,
                      const Op* op,
                      Backend* backend) const override {
    return new CPUInt8ConvertBase(backend, op, kToInt8);
  }
};

}  // namespace cpu_int8_convert_detail

bool registerFloatToInt8() {
  // Registration hands over the creator's address, so the object is static to stay alive after
  // this function returns.
  static const ci8::ConvertCreator<true> creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::FloatToInt8),
                                &creator);
}

bool registerInt8ToFloat() {
  static const ci8::ConvertCreator<false> creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Int8ToFloat),
                                &creator);
}

}  // namespace Ulmo
