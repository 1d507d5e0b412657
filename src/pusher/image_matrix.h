// Crops, rotates, mirrors and letterbox-scales raw video into an output
// format, through I420. One converter per user; its buffers are allocated
// once in Init and reused for every frame.
//
//   ImageMatrix m;
//   m.SetSource(1280, 720, /*format=*/8);          // NV12
//   m.SetOutput(720, 1280, /*format=*/5, /*alignment=*/16);
//   m.SetCrop(90, 0, 0, 720, 1280);                // in output orientation
//   if (m.Init() == 0) m.Convert(src, dst);
#ifndef PUSHER_IMAGE_MATRIX_H_
#define PUSHER_IMAGE_MATRIX_H_

#include <stddef.h>
#include <stdint.h>

namespace avcore {

class ImageMatrix {
 public:
  ImageMatrix();
  ~ImageMatrix();
  ImageMatrix(const ImageMatrix&) = delete;
  ImageMatrix& operator=(const ImageMatrix&) = delete;

  // Format numbers 0..12 to FourCC ("BGR3", "RGB3", "BGRA", "ARGB", "ABGR",
  // "I420", "YV12", "NV21", "NV12", "I420", "NV21", "YU24", "YU24"); -1 and
  // a log line for any other number.
  static void FormatToFourCC(int format, int32_t* out);
  // Bytes of one frame of `fourcc` at width x height; 0 when unknown.
  static size_t FrameSize(int32_t fourcc, int width, int height);

  void SetSource(int width, int height, int format);
  void SetMirror(bool mirror) { mirror_ = mirror; }
  // `alignment` (at least 1) rounds the output row length up.
  void SetOutput(int width, int height, int format, int alignment);
  // The crop rectangle in output orientation; `rotation` is 0, 90, 180 or
  // 270 degrees.
  void SetCrop(int rotation, int x, int y, int width, int height);
  // 0, or -1 (with a log line) when the sizes, formats or crop do not fit.
  int Init();
  // Converts one source frame (FrameSize of the source bytes) into `dst`,
  // which holds FrameSize(output FourCC, aligned_width(), output height). 0; -1
  // for a null argument or a failed conversion or mirror; -3 for a failed
  // scale; -4 for a failed output conversion.
  int Convert(const uint8_t* src, uint8_t* dst);
  // Back to unconfigured; frees the buffers. Alignment and source size stay.
  void Reset();

  int rotation() const { return rotation_; }
  int crop_x() const { return crop_x_; }
  int crop_y() const { return crop_y_; }
  int crop_width() const { return crop_width_; }
  int crop_height() const { return crop_height_; }
  int aligned_width() const { return aligned_width_; }
  size_t source_size() const { return source_size_; }
  bool pass_through() const { return pass_through_; }

 private:
  int ConvertToI420(const uint8_t* src);
  int Scale(const uint8_t* image, int width, int height);
  int ConvertOutput(uint8_t* dst);
  void FreeBuffers();

  int rotation_ = 0;
  int source_width_ = 0;
  int source_height_ = 0;
  size_t source_size_ = 0;
  int output_width_ = 0;
  int aligned_width_ = 0;
  int output_height_ = 0;
  int alignment_ = 1;
  int crop_x_ = 0;
  int crop_y_ = 0;
  int crop_width_ = 0;
  int crop_height_ = 0;
  bool pass_through_ = false;
  uint8_t* cropped_ = nullptr;   // I420 after crop and rotation
  uint8_t* mirrored_ = nullptr;  // I420 after mirroring
  uint8_t* output_ = nullptr;    // I420 at the aligned width
  int32_t source_fourcc_ = -1;
  int32_t output_fourcc_ = -1;
  bool mirror_ = false;
};

}  // namespace avcore

#endif  // PUSHER_IMAGE_MATRIX_H_
