// One frame as the vision algorithms see it: pixels, the function that frees
// them, and their description (size, stride, format, orientation, placement
// on the render target). The frame entries build one per frame; the image
// angle settles its orientation, the image conversion replaces its pixels by
// an upright RGB image, the algorithms read it.
//
//   auto input = CreateRef<AlgInputData>(context, pixels, AlgSize{w, h, 0},
//       kAlgImageNV12, 0, /*input_angle=*/90, 0.f, 0, 0, 4);
//   engine->SetInputData(input);
//
// Written on the GL thread only; the resized-image cache is locked, so
// asynchronous algorithms may ask for BGRA copies from their workers.
#ifndef MARLO_ALGORITHM_ALG_INPUT_DATA_H_
#define MARLO_ALGORITHM_ALG_INPUT_DATA_H_

#include <stdint.h>

#include <memory>
#include <mutex>

#include "marlo/engine/ref.h"
#include "platform/media/pixel_buffer.h"

namespace marlo {
namespace algorithm {

// Image format codes of the algorithm input.
enum AlgImageFormat : uint8_t {
  kAlgImageNone = 0,
  kAlgImageBGRA = 1,
  kAlgImageRGBA = 2,
  kAlgImageRGB = 4,  // red, green, blue: what the conversion produces
  kAlgImageI420 = 28,
  kAlgImageNV21 = 29,
  kAlgImageNV12 = 30,
  kAlgImageGrey = 33,  // the luma of a 2vuy pixel buffer
};

// Width, height and a third value every producer sets to 0.
struct AlgSize {
  int32_t width = 0;
  int32_t height = 0;
  int32_t third = 0;
};

// Camera exposure of a frame.
struct ExposureInfo {
  int32_t valid = 0;  // a bool stored in 4 bytes
  int32_t iso = 0;
  float brightness = 0.f;
};

struct AlgInputDescription {
  AlgSize size;
  uint16_t stride = 0;  // bytes per row; 0: packed rows
  int64_t input_angle = 0;
  // 0 none, 1 mirror about the X axis, 2 about the Y axis, else both.
  int64_t flip_axis = 0;
  int64_t output_angle = 0;
  uint8_t image_format = kAlgImageNone;
  float scale_to_render = 0.f;  // 0.01 or less: fit automatically
  uint8_t position_to_render = 4;
  ExposureInfo exposure;
};

class AlgInput : public Ref {};

class AlgInputData : public AlgInput {
 public:
  using ReleaseFunc = void (*)(uint8_t* pixels);

  AlgInputData();
  // The pixels stay the caller's (no release function).
  AlgInputData(uint8_t* pixels,
               AlgSize size,
               uint8_t image_format,
               uint16_t stride,
               int64_t input_angle,
               float scale_to_render,
               int64_t output_angle,
               int64_t flip_axis,
               uint8_t position_to_render);
  ~AlgInputData() override;

  // Releases the old pixels, then takes the new ones and describes them;
  // the supplied description is kept.
  void Reset(uint8_t* pixels,
             AlgSize size,
             uint8_t image_format,
             uint16_t stride,
             int64_t input_angle,
             float scale_to_render,
             int64_t output_angle,
             int64_t flip_axis,
             uint8_t position_to_render,
             ReleaseFunc release);

  // Makes the pixels available. The base has them already.
  virtual bool LockData() { return true; }
  virtual void UnlockData() {}
  // UnlockData, then frees owned pixels; no pixels afterwards.
  virtual void ReleaseData();
  virtual uint8_t* GetData() { return pixels_; }
  // BGRA pixels of `width` × `height`, made once per size from an I420
  // frame and kept until the input goes; null with a log line otherwise.
  virtual uint8_t* GetBGRAResizedData(int width, int height);

  const AlgSize* GetSize() const { return &current_.size; }
  uint16_t GetStride() const { return current_.stride; }
  uint8_t GetImgFormat() const { return current_.image_format; }
  int64_t GetInputAngle() const { return current_.input_angle; }
  int64_t GetOutputAngle() const { return current_.output_angle; }
  int64_t GetFlipAxis() const { return current_.flip_axis; }
  float GetScaleToRender() const { return current_.scale_to_render; }
  uint8_t GetPositionToRender() const { return current_.position_to_render; }
  // Width and height, swapped when input and output angle differ by an odd
  // multiple of 90 degrees (the third value is then 0).
  AlgSize GetAlgSize() const;

  void SetInputAngle(int64_t angle) { current_.input_angle = angle; }
  void SetOutputAngle(int64_t angle) { current_.output_angle = angle; }
  void SetFlipAxis(int64_t flip) { current_.flip_axis = flip; }
  void SetSuppliedInputAngle(int64_t angle) { supplied_.input_angle = angle; }
  void SetSuppliedOutputAngle(int64_t angle) { supplied_.output_angle = angle; }
  void SetSuppliedFlipAxis(int64_t flip) { supplied_.flip_axis = flip; }
  const AlgInputDescription& GetSuppliedDescription() const {
    return supplied_;
  }

  void SetExposureInfo(const ExposureInfo& info) { supplied_.exposure = info; }
  const ExposureInfo* GetExposureInfo() const { return &supplied_.exposure; }

  // The integer divisor of the image conversion: as large as the sides
  // allow while both stay at least 360 (240 with power saving), even, and
  // divide exactly.
  static int CalculateScaleDivisor(int width, int height, bool power_saving);

  // Number of BGRA images held (tests).
  size_t ResizedImageCountForTesting();

 protected:
  // Frees owned pixels without unlocking anything.
  void FreePixels();

  ReleaseFunc release_ = nullptr;
  uint8_t* pixels_ = nullptr;
  AlgInputDescription supplied_;
  AlgInputDescription current_;

 private:
  struct ResizedImages;
  std::mutex resize_mutex_;
  std::unique_ptr<ResizedImages> resized_;  // guarded by resize_mutex_
};

// An input over a platform pixel buffer, whose pixels are made available at
// the first LockData: '420f'/'420v' are copied as NV12, 'BGRA' is used in
// place, '2vuy' gives its luma as grey.
class AlgInputDataPixelBuffer : public AlgInputData {
 public:
  // Does not retain `buffer`; LockData does.
  AlgInputDataPixelBuffer(platform::CVPixelBufferRef buffer,
                          int64_t input_angle,
                          int64_t output_angle,
                          int64_t flip_axis);
  ~AlgInputDataPixelBuffer() override;

  bool LockData() override;
  void UnlockData() override;

 private:
  platform::CVPixelBufferRef buffer_ = nullptr;
  bool locked_ = false;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_INPUT_DATA_H_
