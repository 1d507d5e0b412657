// Dequantize: a quantised integer tensor (int8, uint8, int32, int16,
// uint16) to float, with the operator's zero point and scale or from a
// [min, max] range given as two one-element float inputs.
#include <cmath>
#include <cstdint>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_quantized.h"
#include "ulmo/core/model.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace cpu_dequantize_detail {

// Turns quantised integers into floats by one of two routes fixed at construction: from the
// operator's zero point and scale, or from a range read at run time. The creator maps the
// parameter's type code to a template instance, and the traits give that instance its offset, step
// and factor. onResize must run before onExecute, since it stores the element count that the loops
// use and checks that the range inputs exist.
template <typename Q>
struct DequantizeTraits;
// offset, range divisor, and the mode-2 factor of (min, max).
template <>
struct DequantizeTraits<int8_t> {
  // Moves the lowest int8 value, -128, to 0, so that values count steps up from the range minimum.
  static constexpr float kOffset = 128.0f;
  static float step(float mn, float mx) { return (mx - mn) / 255.0f; }
  static float factor(float mn, float mx) {
    // The larger quotient wins, so neither end of the range is clipped. For min -2 and max 1 it is
    // 2/128 = 0.015625 rather than 1/127, and -128 maps back to -2.
    return std::fmax(mx / 127.0f, mn * (-1.0f / 128.0f));
  }
};
template <>
struct DequantizeTraits<uint8_t> {
  static constexpr float kOffset = 0.0f;
  static float step(float mn, float mx) { return (mx - mn) / 255.0f; }
  static float factor(float, float mx) { return mx / 255.0f; }
};
template <>
struct DequantizeTraits<int32_t> {
  static constexpr float kOffset = 2147483648.0f;
  static float step(float mn, float mx) {
    // Subtraction and division run in double because float cannot hold 4294967295 exactly; only
    // the quotient is rounded to float.
    return static_cast<float>((double{mx} - double{mn}) / 4294967295.0);
  }
  static float factor(float mn, float mx) {
    return std::fmax(mx * 0x1p-31f, mn * -0x1p-31f);
  }
};
template <>
struct DequantizeTraits<int16_t> {
  static constexpr float kOffset = 32768.0f;
  static float step(float mn, float mx) { return (mx - mn) / 65535.0f; }
  static float factor(float mn, float mx) {
    return std::fmax(mx / 32767.0f, mn * (-1.0f / 32768.0f));
  }
};
template <>
struct DequantizeTraits<uint16_t> {
  static constexpr float kOffset = 0.0f;
  static float step(float mn, float mx) { return (mx - mn) / 65535.0f; }
  static float factor(float, float mx) { return mx / 65535.0f; }
};

template <typename Q>
class CPUDequantize : public Execution {
 public:
  // Model format 1 selects the zero point and scale route. A missing inputQuant leaves both values
  // at 0.
  CPUDequantize(Backend* backend, const DequantizeParams* p)
      : Execution(backend),
        mode_(p->mode()),
        use_params_(p->modelFormat() == 1),
        zero_point_(p->inputQuant() ? p->inputQuant()->zeroPoint() : 0),
        scale_(p->inputQuant() ? p->inputQuant()->scale() : 0.0f) {}

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    if (inputs.empty() || outputs.empty())
      return InputDataError;
    // The count comes from the byte size, and the output must offer four bytes for each element; a
    // larger output is accepted.
    count_ = inputs[0]->size64() / int64_t{sizeof(Q)};
    if (outputs[0]->size64() < count_ * int64_t{sizeof(float)})
      return InputDataError;
    if (use_params_)
      return Success;
    // The range comes from inputs 1 and 2: each must hold a float.
    for (size_t i = 1; i < 3; ++i) {
      // The size test matters as well as the type, because onExecute reads element 0 of both
      // tensors unconditionally.
      if (inputs.size() < 3 || !inputs[i] || inputs[i]->getType() != kFloat32 ||
          inputs[i]->size64() < 4) {
        UlmoPrint("Dequantize needs float min and max inputs\n");
        return Unsupported;
      }
    }
    return Success;
  }

  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    const Q* q = inputs[0]->host<Q>();
    float* f = outputs[0]->host<float>();
    using T = DequantizeTraits<Q>;
    if (use_params_) {
      for (int64_t i = 0; i < count_; ++i) {
        // Widening to 64 bits keeps the subtraction from overflowing for int32 input. With zero
        // point 128 and scale 0.5, a value of 130 gives 1.0.
        f[i] = static_cast<float>(int64_t{q[i]} - zero_point_) * scale_;
      }
      return Success;
    }
    const float mn = inputs[1]->host<float>()[0];
    const float mx = inputs[2]->host<float>()[0];
    const float step = T::step(mn, mx);
    switch (mode_) {
      case 0:
        // Mode 0 counts steps from the minimum. For int8 with range -1 to 1.55 the step is 0.01,
        // so -128 gives -1 and 127 gives 1.55.
        for (int64_t i = 0; i < count_; ++i)
          f[i] = (static_cast<float>(q[i]) + T::kOffset) * step + mn;
        break;
      case 1: {
        // Mode 1 first rounds the minimum to a whole number of steps. For uint8 with range -0.26
        // to 254.74 the step is 1 and the minimum becomes 0, so 3 gives 3 and not 2.74. Equal ends
        // make the step 0, so the division is skipped and each output equals the minimum.
        const float lowest = mn != mx ? std::round(mn / step) * step : mn;
        const float base = lowest + T::kOffset * step;
        for (int64_t i = 0; i < count_; ++i)
          f[i] = static_cast<float>(q[i]) * step + base;
        break;
      }
      case 2: {
        // Mode 2 scales without an offset, so a quantised 0 stays 0.0.
        const float factor = T::factor(mn, mx);
        for (int64_t i = 0; i < count_; ++i)
          f[i] = static_cast<float>(q[i]) * factor;
        break;
      }
      default:
        break;  // another mode writes nothing
    }
    return Success;
  }

 private:
  int mode_;
  bool use_params_;
  int32_t zero_point_;
  float scale_;
  int64_t count_ = 0;
};

class DequantizeCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>&,
                      const std::vector<Tensor*>&,
                      const Op* op,
                      Backend* backend) const override {
    const DequantizeParams* p = mainAsParam35(op);
    if (!p)
      return nullptr;
    // The type code decides how the input bytes are read; an unlisted code yields no execution.
    switch (p->type()) {
      case 11:
        return new CPUDequantize<int8_t>(backend, p);
      case 12:
        return new CPUDequantize<uint8_t>(backend, p);
      case 13:
        return new CPUDequantize<int32_t>(backend, p);
      case 15:
        return new CPUDequantize<int16_t>(backend, p);
      case 16:
        return new CPUDequantize<uint16_t>(backend, p);
      default:
        return nullptr;
    }
  }
};

}  // namespace cpu_dequantize_detail

bool registerDequantize() {
  // Static, so the address passed to addCreator stays valid after this function returns.
  static const cpu_dequantize_detail::DequantizeCreator creator;
  return CPUBackend::addCreator(static_cast<int32_t>(OpType::Dequantize),
                                &creator);
}

}  // namespace Ulmo
