// The engine's image object: holds the file stream of an image, decodes it
// once through the platform decoder (ImageApple) and hands out the pixels,
// rows top to bottom and tightly packed, with straight alpha premultiplied.
//
//   SharedRef<Image> image = Image::CreateFromFile(file_util, "lut.png");
//   if (image->EnsureLoaded(false) && image->GetData())
//     Upload(image->pixel_format(), image->width(), image->height(),
//            image->GetData());
#ifndef MARLO_ENGINE_IMAGE_H_
#define MARLO_ENGINE_IMAGE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "marlo/engine/ref.h"

namespace marlo {

class FileStream;
class FileUtil;

// Pixel formats an image comes in (codes of the texture format table).
inline constexpr uint8_t kPixelFormatRGBA8888 = 2;
inline constexpr uint8_t kPixelFormatRGB888 = 4;
inline constexpr uint8_t kPixelFormatLuminance = 8;

class Image : public Ref {
 public:
  ~Image() override;

  // An image over the file's stream, with the file utility's context. The
  // image is returned even when the file is missing; it then never loads.
  static SharedRef<Image> CreateFromFile(FileUtil* file_util,
                                         const std::string& path);

  // Replaces the stream; whether its file exists.
  bool SetStream(SharedRef<FileStream> stream);
  // Decodes on the first call that finds the file; a failed decode is tried
  // again on the next call.
  bool EnsureLoaded(bool flag);
  // Null unless loaded; fetches the pixels on first use.
  uint8_t* GetData();
  // (value × (alpha + 1)) >> 8 on the colour bytes of RGBA8888 pixels.
  void PremultiplyAlpha();
  void Unload();

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  uint64_t byte_size() const { return byte_size_; }
  uint8_t pixel_format() const { return pixel_format_; }
  bool premultiplied() const { return premultiplied_; }
  bool loaded() const { return loaded_; }
  const SharedRef<FileStream>& stream() const { return stream_; }

 protected:
  Image();
  virtual bool Decode(bool flag) { return false; }
  virtual void ReleasePlatformImage() {}
  virtual bool LoadPixels() { return false; }

  SharedRef<FileStream> stream_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::vector<uint8_t> storage_;
  uint8_t* pixels_ = nullptr;
  uint64_t byte_size_ = 0;
  uint8_t pixel_format_ = kPixelFormatRGBA8888;
  bool premultiplied_ = false;
  bool loaded_ = false;
};

}  // namespace marlo

#endif  // MARLO_ENGINE_IMAGE_H_
