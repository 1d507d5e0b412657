// The platform image: decodes the image file with libpng or libjpeg
// (image_decoder.h) into tightly packed rows and premultiplies straight
// alpha when the pixels are fetched.
#ifndef MARLO_ENGINE_IMAGE_APPLE_H_
#define MARLO_ENGINE_IMAGE_APPLE_H_

#include <memory>

#include "marlo/engine/image.h"

namespace marlo {

struct DecodedImage;

class ImageApple : public Image {
 public:
  ImageApple();
  ~ImageApple() override;

 protected:
  // Reads the stream's file and decodes it; false (with a log line) when
  // it is not a PNG or JPEG the decoder takes.
  bool Decode(bool flag) override;
  void ReleasePlatformImage() override;
  bool LoadPixels() override;

 private:
  bool SetImage(std::unique_ptr<DecodedImage> decoded);

  std::unique_ptr<DecodedImage> decoded_;
};

}  // namespace marlo

#endif  // MARLO_ENGINE_IMAGE_APPLE_H_
