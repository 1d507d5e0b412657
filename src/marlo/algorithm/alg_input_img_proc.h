// Turns one frame's pixels into the image most vision algorithms consume:
// packed RGB (format 4), downscaled by an integer divisor and, when asked,
// turned upright and un-mirrored. It replaces the pixels and the current
// description of the frame's input in place, so every algorithm of the frame
// reads the converted image.
//
//   processor->Process(input, /*upright=*/true, /*power_saving=*/false);
//   // input: format 4, stride 0, input angle 0, the converted size
//
// GL thread only. Frames it cannot convert (unknown formats, odd-sized YUV,
// strides shorter than a row) are logged and left unchanged.
#ifndef MARLO_ALGORITHM_ALG_INPUT_IMG_PROC_H_
#define MARLO_ALGORITHM_ALG_INPUT_IMG_PROC_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>

#include "marlo/engine/ref.h"

namespace marlo {
namespace algorithm {

class AlgInputData;

class AlgInputImageProcessor : public Ref {
 public:
  AlgInputImageProcessor();
  ~AlgInputImageProcessor() override;

  void Process(const SharedRef<AlgInputData>& input,
               bool upright,
               bool power_saving);

  // Bytes a source of that description spans (0 when it cannot be
  // converted). YUV planes of a padded frame: luma rows `stride` apart,
  // I420 chroma rows stride / 2 apart, the NV12/NV21 chroma plane's rows
  // `stride` apart.
  static size_t SourceBytes(int format, int width, int height, int stride);

  // The per-format conversions; each returns a new RGB buffer of the output
  // size and leaves the source alone.
  uint8_t* ConvertBgra(int w,
                       int h,
                       int stride,
                       const uint8_t* pixels,
                       int d,
                       int a,
                       int f);
  uint8_t* ConvertRgba(int w,
                       int h,
                       int stride,
                       const uint8_t* pixels,
                       int d,
                       int a,
                       int f);
  uint8_t* ConvertRgb(int w,
                      int h,
                      int stride,
                      const uint8_t* pixels,
                      int d,
                      int a,
                      int f);
  uint8_t* ConvertYuv(int w,
                      int h,
                      int stride,
                      const uint8_t* pixels,
                      int format,
                      int d,
                      int a,
                      int f);

  // Assembly buffers kept (one per I420 size seen).
  size_t CachedBufferCount() const { return cache_.size(); }

 private:
  uint8_t* ConvertFourChannel(int w,
                              int h,
                              int stride,
                              const uint8_t* pixels,
                              int code,
                              int d,
                              int a,
                              int f);
  uint8_t* GetCachedBuffer(int size);

  std::map<int, std::unique_ptr<uint8_t[]>> cache_;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_INPUT_IMG_PROC_H_
