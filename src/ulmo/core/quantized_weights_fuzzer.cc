// Quantised weight blocks from arbitrary bytes: the first bytes pick the
// storage type, the flags and the channel scales, the rest is the block's
// buffer. Decoding (every flag combination), the float fallback and the
// int8 parameters end in a holder or a message, never a read past the
// buffer or a division by zero.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ulmo/core/convolution_common.h"
#include "ulmo/core/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4)
    return 0;
  Ulmo::Convolution2DT t;
  t.common = std::make_unique<Ulmo::ConvolutionParamsT>();
  t.common->outputCount = data[2] % 9;
  t.quantBlock = std::make_unique<Ulmo::WeightQuantBlockT>();
  Ulmo::WeightQuantBlockT& q = *t.quantBlock;
  q.storageType = data[0] % 6;
  q.keepInt8 = data[1] & 1;
  q.asymmetric = (data[1] >> 1) & 1;
  q.zeroOffset = (data[1] & 4) ? -100 : 0;
  q.weightMultiplier = (data[1] & 8) ? 0.0f : 0.5f;
  q.param1 = 0.5f;
  q.param2 = 0.25f;
  const int scales = data[3] % 17;
  for (int i = 0; i < scales; ++i)
    q.channelScales.push_back(0.125f * (i + 1) * ((i & 1) ? -1.0f : 1.0f));
  q.buffer.assign(reinterpret_cast<const int8_t*>(data + 4),
                  reinterpret_cast<const int8_t*>(data + size));
  t.bias.assign(data[2] % 5, 1.0f);
  t.weight.assign(3, 0.5f);
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(Ulmo::Convolution2D::Pack(fbb, &t));
  const auto* conv =
      flatbuffers::GetRoot<Ulmo::Convolution2D>(fbb.GetBufferPointer());
  for (int flags = 0; flags < 4; ++flags) {
    auto holder = Ulmo::ConvolutionCommon::loadQuantizedWeights(
        conv->quantBlock(), flags & 1, flags & 2);
    if (holder && holder->weightFloat.get()) {
      volatile float sink = 0;
      for (int i = 0; i < holder->weightFloat.size(); ++i)
        sink = sink + holder->weightFloat.get()[i];
    }
  }
  std::shared_ptr<Ulmo::QuantizedWeights> holder;
  const float* weights = nullptr;
  int count = 0;
  Ulmo::ConvolutionCommon::getWeights(conv, &holder, &weights, &count);
  std::vector<float> scaleOut(8);
  std::vector<int32_t> biasOut(8);
  const int8_t* codes = nullptr;
  Ulmo::ConvolutionCommon::getConvInt8Parameters(
      conv, &holder, &codes, &count, scaleOut.data(), biasOut.data(), 0.0f,
      0.0f, 1, 0);
  return 0;
}
