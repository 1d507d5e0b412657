// Small stateless helpers of the pusher: wall-clock readings and text
// measures. Clocks go through the base clock functions, so a simulated clock
// installed by a test moves them too.
#ifndef API_PUSHER_TAVO_LIVE_ASSIST_TOOLS_H_
#define API_PUSHER_TAVO_LIVE_ASSIST_TOOLS_H_

#include <stdint.h>

#include <string>

#include "api/pusher/tavo_geometry.h"
#include "api/tavo_export.h"

class TAVO_EXPORT TavoLiveAssistTools {
 public:
  // Unix time in milliseconds.
  static uint64_t getCurrentTime();
  // Unix time in microseconds.
  static int64_t getCurrentTimeUs();
  // A steady clock in microseconds, the one the SDK stamps captured media
  // with: the time base of the timestamps an application hands to
  // sendVideoData and sendPCMData, and of intervals it measures.
  static int64_t getMonotonicTimeUs();
  // The number of non-zero bytes among the text's UTF-16 code units: an
  // ASCII character counts 1, U+4E2D counts 2 and U+4E00 counts 1. `text` is
  // UTF-8; ill-formed bytes count as U+FFFD.
  static int32_t getStringlength(const std::string& text);
  // The MD5 digest of the UTF-8 bytes as 32 lower-case hex digits.
  static std::string stringMD5(const std::string& text);

  // Pixel blocks from malloc; the caller frees them with free(). Null for a
  // null or empty image.
  // Packed R, G, B, A of the pixel size, colour premultiplied by alpha: the
  // layout the engine's still images and watermarks take.
  static uint8_t* dataFromImage(const TavoImage* image);
  // Packed B, G, R, A of the pixel size, premultiplied.
  static uint8_t* dataRGBAFromImage(const TavoImage* image);
  // A picture of width x height straight R, G, B, A pixels. Takes the block
  // (freed with free(), also when it returns null for a null block or an
  // empty size).
  static std::shared_ptr<TavoImage> convertBufferToUIImage(uint8_t* buffer,
                                                           int32_t width,
                                                           int32_t height);
  // The image redrawn at exactly `size`; null when a side is below 1, above
  // 16384 or NaN (as in the two below).
  static std::shared_ptr<TavoImage> imageCompressWithSimpleScaledToSize(
      const std::shared_ptr<TavoImage>& image,
      TavoSize size);
  // A canvas of the image's size with the image drawn at `scale` into its
  // top-left corner; an empty canvas when the scaled picture would have no
  // pixel or a side above 16384 (a scale of 0, NaN or 1e9).
  static std::shared_ptr<TavoImage> imageCompressWithSimpleScale(
      const std::shared_ptr<TavoImage>& image,
      float scale);
  // Resized to `width`, keeping the aspect ratio; null (and a console line)
  // when nothing comes out.
  static std::shared_ptr<TavoImage> imageCompressWithSimpleTargetWidth(
      const std::shared_ptr<TavoImage>& image,
      double width);

  // NV12 (Y plane, then the UV plane at height x yStride) to tightly packed
  // I420 (strides width and width / 2). 0, or -1 for null pointers, odd or
  // non-positive sizes or strides shorter than a row.
  static int convertToI420(const uint8_t* src,
                           uint8_t* dest,
                           int32_t width,
                           int32_t height,
                           int32_t yStride,
                           int32_t uvStride);
  // Scales tightly packed I420 without filtering. 0, or -1 as above.
  static int I420Scale(const uint8_t* src,
                       int32_t sourceWidth,
                       int32_t sourceheight,
                       uint8_t* dest,
                       int32_t destWidth,
                       int32_t destheight);
  // Percent-escapes every UTF-8 byte outside A-Z, a-z, 0-9, "-", "." and
  // "_" (upper-case hex); "" for text that is not UTF-8.
  static std::string encodeURL(const std::string& text);
};

#endif  // API_PUSHER_TAVO_LIVE_ASSIST_TOOLS_H_
