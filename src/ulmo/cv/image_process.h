// Ulmo::CV::ImageProcess turns an 8-bit camera or bitmap image into a model
// input tensor: it resamples the image through a 3x3 transform (destination
// pixel to source position), converts the pixel format and, for float
// tensors, subtracts a per-channel mean and multiplies by a per-channel
// factor. Rows are done in chunks of at most 256 pixels through two fixed
// 1024-byte work buffers: sampler, then pixel converter, then normaliser.
//
//   const float mean[3] = {127.5f, 127.5f, 127.5f};
//   const float normal[3] = {1 / 127.5f, 1 / 127.5f, 1 / 127.5f};
//   auto process = Ulmo::CV::ImageProcess::create(Ulmo::CV::NV21,
//       Ulmo::CV::RGB, mean, 3, normal, 3);
//   process->setMatrix(frameToModel);
//   ErrorCode code = process->convert(frame, w, h, 0, session_input);
//
// One object must not convert on two threads at once (the work buffers are
// shared by its calls); different objects are independent.
#ifndef ULMO_CV_IMAGE_PROCESS_H_
#define ULMO_CV_IMAGE_PROCESS_H_

#include <cstdint>
#include <memory>

#include "ulmo/core/backend.h"
#include "ulmo/core/tensor.h"
#include "ulmo/cv/matrix.h"

namespace Ulmo {
namespace CV {

// Pixel formats; YUV formats (4:2:0, chroma at half resolution rounded up)
// are sources only. 5-10 have no sampler.
enum ImageFormat : int32_t {
  RGBA = 0,
  RGB = 1,
  BGR = 2,
  GRAY = 3,
  BGRA = 4,
  NV21 = 11,  // luma plane, then V, U pairs
  NV12 = 12,  // luma plane, then U, V pairs
  I420 = 13,  // luma plane, U plane, V plane
};

enum Filter : int32_t {
  FILTER_NEAREST = 0,  // every value but 1
  FILTER_BILINEAR = 1,
};

enum Wrap : int32_t {
  WRAP_CLAMP = 0,  // every value but 1: positions clamp to the edge
  WRAP_ZERO = 1,   // pixels from outside get the padding value
};

struct ImageProcessConfig {
  int32_t filterType = FILTER_NEAREST;
  int32_t sourceFormat = RGBA;
  int32_t destFormat = RGBA;
  float mean[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float normal[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  int32_t wrap = WRAP_CLAMP;
};
static_assert(sizeof(ImageProcessConfig) == 48);

class ImageProcess {
 public:
  static std::unique_ptr<ImageProcess> create(const ImageProcessConfig& config);
  // Filter and wrap 0; at most four means (missing ones 0) and normals
  // (missing ones 1) are taken.
  static std::unique_ptr<ImageProcess> create(int32_t sourceFormat,
                                              int32_t destFormat,
                                              const float* means = nullptr,
                                              int meanCount = 0,
                                              const float* normals = nullptr,
                                              int normalCount = 0);
  ~ImageProcess();
  ImageProcess(const ImageProcess&) = delete;
  ImageProcess& operator=(const ImageProcess&) = delete;

  // Stores the transform (destination to source) and its inverse. A
  // transform without an inverse is kept; conversions through it still
  // work (the zero-wrap clip then walks the row instead).
  void setMatrix(const Matrix& matrix);
  const Matrix& matrix() const { return transform_; }

  // Converts `source` (width x height, rows `stride` bytes apart or packed
  // when 0) into the tensor's first image. Results: 0, or 10 ("null dest or
  // source for image process", "Invalid Tensor, the session may not be
  // ready", an unsupported conversion, a tensor too small for its shape).
  // On 10 the tensor is left as it was.
  ErrorCode convert(const uint8_t* source,
                    int iw,
                    int ih,
                    int stride,
                    Tensor* dest);
  // Writes oh rows of ow pixels, each `destChannels` elements of `type`
  // (0: the destination format's bytes per pixel), packed row after row;
  // `destStride` is not read. Float destinations must be 32-bit and 8-bit
  // ones one byte per element. Results: 0, or 10 with nothing written.
  ErrorCode convertToBuffer(const uint8_t* source,
                            int iw,
                            int ih,
                            int stride,
                            uint8_t* dest,
                            int ow,
                            int oh,
                            int destChannels,
                            int destStride,
                            ElementType type);

 private:
  struct Inner;
  ImageProcess(const ImageProcessConfig& config);

  Matrix transform_;
  Matrix inverse_;
  std::unique_ptr<Inner> inner_;
  uint8_t paddingValue_ = 0;
  bool inverseValid_ = true;
};

}  // namespace CV
}  // namespace Ulmo

#endif  // ULMO_CV_IMAGE_PROCESS_H_
