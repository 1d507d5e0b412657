// An 8-bit convolution run as a set of smaller ones: the kernel is cut into
// pieces of at most three taps per axis (ConvInt8Winograd::chooseUnits),
// each piece runs on a shifted view of the input (an 8-bit Winograd unit,
// or the general 8-bit convolution for 1x1 pieces) into float sums, and
// the sums plus the bias are requantised to 8 bits once.
#ifndef ULMO_BACKEND_CPU_CPU_CONV_INT8_WINOGRAD_H_
#define ULMO_BACKEND_CPU_CPU_CONV_INT8_WINOGRAD_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "ulmo/backend/cpu/cpu_conv_int8.h"
#include "ulmo/backend/cpu/cpu_int8_winograd.h"

namespace Ulmo {

struct WinogradPiece {
  ConvInt8WinogradUnitSpec plan;
  std::shared_ptr<OwnedConvolutionParams> common;  // the piece's kernel
  std::shared_ptr<OwnedConvolutionParams> padded;  // and its padding
  std::unique_ptr<Tensor> view;                    // into input 0
  int64_t offset = 0;              // bytes from input 0's start to the view's
  std::unique_ptr<Tensor> output;  // float NC4HW4
  std::shared_ptr<Execution> execution;
};

class CPUConvInt8Winograd : public CPUConvolution {
 public:
  // `inputChannels` is the input's channel extent (the resource's weights
  // are [oc][inputChannels][ky][kx]).
  CPUConvInt8Winograd(Backend* backend,
                      const Convolution2D* conv,
                      std::shared_ptr<ConvInt8Resource> resource,
                      const std::vector<ConvInt8WinogradUnitSpec>& plans,
                      int inputChannels);

  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override;
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override;
  bool onClone(Backend* backend, const Op* op, Execution** dst) override;

  const std::vector<WinogradPiece>& pieces() const { return pieces_; }
  const std::shared_ptr<ConvInt8Resource>& resource() const {
    return resource_;
  }

 private:
  CPUConvInt8Winograd(const CPUConvInt8Winograd& other, Backend* backend);

  const Convolution2D* conv_;
  std::shared_ptr<ConvInt8Resource> resource_;
  std::vector<WinogradPiece> pieces_;
  int ic_ = 0;
};

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_CONV_INT8_WINOGRAD_H_
