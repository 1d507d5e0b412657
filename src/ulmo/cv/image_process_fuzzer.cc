// The image process under arbitrary formats, filters, wraps, sizes (1-9 and
// large), strides, matrices (singular, huge, NaN) and destination tensors:
// every call answers 10 or converts, and reads and writes stay inside the
// source image and the destination (the sanitizer watches exact-size
// buffers).
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ulmo/backend/cpu/compute/image_sampler.h"
#include "ulmo/cv/image_process.h"

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v = (v << 8) | Byte();
    return v;
  }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  float F32() {
    const uint32_t bits = U32();
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

int Extent(Reader& r) {
  const uint8_t b = r.Byte();
  return b < 200 ? 1 + b % 9 : 1 + (b - 200) * 37;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Ulmo;
  using namespace Ulmo::CV;
  Reader r(data, size);
  ImageProcessConfig config;
  config.filterType = r.Byte() % 3;
  config.sourceFormat = r.Byte() % 16;
  config.destFormat = r.Byte() % 16;
  config.wrap = r.Byte() % 3;
  for (int i = 0; i < 4; ++i) {
    config.mean[i] = r.Byte();
    config.normal[i] = 1.0f / (1 + r.Byte());
  }
  auto process = ImageProcess::create(config);
  if (!process)
    return 0;
  Matrix m;
  const uint8_t matrixKind = r.Byte();
  if (matrixKind & 1) {
    float v[9];
    for (float& f : v)
      f = (matrixKind & 2) ? r.F32() : static_cast<int8_t>(r.Byte()) / 8.0f;
    if (!(matrixKind & 4)) {
      v[6] = v[7] = 0;
      v[8] = 1;
    }
    m.setAll(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
  }
  process->setMatrix(m);

  const int iw = Extent(r), ih = Extent(r);
  const int strideExtra = r.Byte() % 5;
  int stride = 0;
  if (strideExtra) {
    const int bpp =
        config.sourceFormat <= 4
            ? (config.sourceFormat == 3                               ? 1
               : config.sourceFormat == 1 || config.sourceFormat == 2 ? 3
                                                                      : 4)
            : 1;
    stride = iw * bpp + strideExtra - 1;
  }
  const int64_t bytes = imageBytes(config.sourceFormat, iw, ih, stride);
  // Formats without a layout still get a source: the call must refuse them.
  std::vector<uint8_t> source(bytes > 0 ? bytes : 64);
  for (size_t i = 0; i < source.size(); ++i)
    source[i] = static_cast<uint8_t>(i * 31 + 7);

  const int ow = Extent(r), oh = 1 + r.Byte() % 4;
  const uint8_t destKind = r.Byte();
  if (destKind & 1) {
    // A buffer: channels 0-4, float or 8-bit (or a width it must refuse).
    const int channels = (destKind >> 1) % 5;
    const ElementType types[3] = {kFloat32, kUInt8, ElementType(2, 16)};
    const ElementType type = types[(destKind >> 4) % 3];
    const int perPixel = channels ? channels : 4;
    std::vector<uint8_t> dest(static_cast<size_t>(ow) * oh * perPixel *
                              type.bytes());
    // channels 0 with a 3- or 1-byte format writes fewer bytes: fine.
    process->convertToBuffer(source.data(), iw, ih, stride, dest.data(), ow, oh,
                             channels, 0, type);
    return 0;
  }
  const int dimTypes[3] = {Tensor::TENSORFLOW, Tensor::CAFFE, Tensor::CAFFE_C4};
  const int channels = 1 + (destKind >> 1) % 5;
  const ElementType type = (destKind & 32) ? kUInt8 : kFloat32;
  std::unique_ptr<Tensor> tensor(Tensor::create(
      {1, channels, oh, ow}, type, nullptr, dimTypes[(destKind >> 6) % 3]));
  process->convert(source.data(), iw, ih, stride, tensor.get());
  return 0;
}
