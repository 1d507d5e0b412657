// AsString (op type 56): every element as text, in a tensor of string
// handles of the same shape. Floats go through a printf conversion built
// from the operator's width, precision, notation and fill; booleans become
// "true" or "false".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_misc_ops.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"

namespace Ulmo {
namespace cpu_as_string_detail {

constexpr int kDataTypeFloat = 1;
constexpr int kDataTypeBool = 10;
// Texts are cut to 29 characters and the terminator.
constexpr size_t kTextLimit = 30;
// Beyond this a width or precision only makes the formatter allocate: the
// text is cut at 29 characters anyway.
constexpr int kMaxFieldSize = 1024;

char* copyText(const char* text) {
  const size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy)
    std::memcpy(copy, text, length + 1);
  return copy;
}

class CPUAsString : public Execution {
 public:
  CPUAsString(Backend* backend, const AsStringParams* params)
      : Execution(backend) {
    if (!params)
      return;
    dataType_ = params->param0();
    precision_ = params->param1();
    scientific_ = params->param2() != 0;
    shortest_ = params->param3() != 0;
    width_ = params->param4();
    if (params->param5())
      fill_ = params->param5()->str();
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    if (inputs.empty() || outputs.empty())
      return InputDataError;
    Tensor* out = outputs[0];
    if (out->getType().code != ElementType::kHandle ||
        out->getType().bits != 64) {
      return InputDataError;
    }
    TensorUtils::clearHandleData(out);
    std::string format;
    if (!buildFormat(&format))
      return Unsupported;
    const Tensor* in = inputs[0];
    if (dataType_ != kDataTypeFloat && dataType_ != kDataTypeBool)
      return Unsupported;
    // Booleans are read as int32 and floats as float32, whatever the tensor
    // says: only 32-bit elements can be read so.
    if (in->getType().bytes() != 4 || in->size() < 0 || out->size() < 0)
      return InputDataError;
    const int count = in->elementSize();
    if (out->elementSize() < count)
      return InputDataError;
    char** dst = out->host<char*>();
    for (int i = 0; i < count; ++i) {
      if (dataType_ == kDataTypeBool) {
        dst[i] = copyText(in->host<int32_t>()[i] >= 1 ? "true" : "false");
      } else {
        char buffer[kTextLimit + 1] = {};
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The format holds only flags from the fixed set, numbers and one
        // conversion letter (buildFormat).
        std::snprintf(buffer, kTextLimit, format.c_str(),
                      static_cast<double>(in->host<float>()[i]));
#pragma GCC diagnostic pop
#pragma clang diagnostic pop
        dst[i] = copyText(buffer);
      }
      if (!dst[i])
        return OutOfMemory;
    }
    return Success;
  }

 private:
  // "%", the fill and the width, "." and the precision, then g, e or f. The
  // fill comes from the model: anything but printf flags would let a model
  // choose the conversion ("%s", "%n"), so it is refused.
  bool buildFormat(std::string* format) const {
    if (fill_.find_first_not_of("-+ #0") != std::string::npos)
      return false;
    if (width_ > kMaxFieldSize || precision_ > kMaxFieldSize)
      return false;
    *format = "%";
    if (width_ >= 0)
      *format += fill_ + std::to_string(width_);
    if (precision_ >= 0)
      *format += "." + std::to_string(precision_);
    *format += shortest_ ? "g" : scientific_ ? "e" : "f";
    return true;
  }

  int dataType_ = 0;
  int precision_ = 0;
  bool scientific_ = false;
  bool shortest_ = false;
  int width_ = 0;
  std::string fill_;
};

class CPUAsStringCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op,
                      Backend* backend) const override {
    const AsStringParams* params =
        op && op->main_type() == OpParameter::AsStringParams
            ? op->main_as_AsStringParams()
            : nullptr;
    return new CPUAsString(backend, params);
  }
};

}  // namespace cpu_as_string_detail

bool registerAsString() {
  static const cpu_as_string_detail::CPUAsStringCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::AsString),
                                &creator);
}

}  // namespace Ulmo
