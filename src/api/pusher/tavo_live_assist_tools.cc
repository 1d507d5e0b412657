/*
 * Converts text, pictures and YUV frames for the pusher, keeping no state between calls. Text
 * measuring and URL escaping share one UTF-8 decoder, which yields a replacement character for bad
 * bytes instead of failing, so the caller decides what that means. Calls that take a picture check
 * its size against its pixel buffer first, then fill a malloc block or leave the scaling to
 * TavoImage. The YUV calls derive the plane addresses from the frame sizes and leave the pixel
 * work to libyuv.
 */
#include "api/pusher/tavo_live_assist_tools.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>

#include "base/rtc_base/time_utils.h"
#include "core/duv_log.h"
#include "core/md5.h"
#include "libyuv/convert.h"
#include "libyuv/scale.h"

namespace {

// Decodes one UTF-8 sequence at `*p`, moving past it; U+FFFD for bytes
// that do not form a well-formed sequence.
uint32_t NextCodePoint(const unsigned char** p, const unsigned char* end) {
  // Reads the first byte before looking at `end`, so callers must ensure *p < end. Every return
  // path moves *p by at least one byte, which is what ends the callers' loops.
  const unsigned char* s = *p;
  const unsigned char c = s[0];
  int length = 0;
  uint32_t cp = 0;
  // The smallest code point that needs this many bytes. It exposes overlong forms: C0 80 decodes
  // to 0, which is below 0x80.
  uint32_t min = 0;
  if (c < 0x80) {
    *p = s + 1;
    return c;
  } else if ((c & 0xe0) == 0xc0) {
    length = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    length = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    length = 4, cp = c & 0x07, min = 0x10000;
  } else {
    *p = s + 1;
    // A continuation byte without a lead, or a byte from 0xf8 up.
    return 0xfffd;
  }
  // A sequence cut off by the end gives up one byte only, so the bytes left over are decoded again
  // on their own.
  if (end - s < length) {
    *p = s + 1;
    return 0xfffd;
  }
  for (int i = 1; i < length; ++i) {
    if ((s[i] & 0xc0) != 0x80) {
      *p = s + 1;
      return 0xfffd;
    }
    // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4e2d.
    cp = (cp << 6) | (s[i] & 0x3f);
  }
  *p = s + length;
  // *p is already past the whole sequence here, so an encoded surrogate such as ED A0 80 becomes
  // one U+FFFD, not three.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
    return 0xfffd;
  return cp;
}

// Each comparison adds 0 or 1: 0x4e2d gives 2, 0x4e00 gives 1 and 0 gives 0.
int NonZeroBytes(uint16_t unit) {
  return ((unit & 0xff) != 0) + ((unit >> 8) != 0);
}

}  // namespace

uint64_t TavoLiveAssistTools::getCurrentTime() {
  return static_cast<uint64_t>(rtc::TimeUTCMicros() / 1000);
}

int64_t TavoLiveAssistTools::getCurrentTimeUs() {
  return rtc::TimeUTCMicros();
}

int64_t TavoLiveAssistTools::getMonotonicTimeUs() {
  // Not Unix time like the two readings above, so values of the two kinds must not be subtracted
  // from each other.
  return rtc::TimeMicros();
}

int32_t TavoLiveAssistTools::getStringlength(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  int32_t count = 0;
  while (p < end) {
    const uint32_t cp = NextCodePoint(&p, end);
    if (cp >= 0x10000) {
      // Splits the code point into a surrogate pair. U+1F600 leaves v = 0xf600, giving 0xd83d (2
      // bytes) and 0xde00 (1 byte), so it counts 3.
      const uint32_t v = cp - 0x10000;
      count += NonZeroBytes(static_cast<uint16_t>(0xd800 + (v >> 10)));
      count += NonZeroBytes(static_cast<uint16_t>(0xdc00 + (v & 0x3ff)));
    } else {
      count += NonZeroBytes(static_cast<uint16_t>(cp));
    }
  }
  return count;
}

std::string TavoLiveAssistTools::stringMD5(const std::string& text) {
  const std::string digest = avbase::Md5Digest(text.data(), text.size());
  std::string hex;
  // Two hex digits and the terminating NUL.
  char byte[3];
  // Unsigned matters: a signed 0x80 would widen to ffffff80 and be cut to "ff" by the buffer size.
  for (unsigned char c : digest) {
    snprintf(byte, sizeof(byte), "%02x", c);
    hex += byte;
  }
  return hex;
}

namespace {

// At this bound a picture takes 16384 x 16384 x 4 = 1073741824 bytes, so the size products below
// cannot overflow size_t.
constexpr int kMaxPictureSide = 16384;

// The buffer must match the sides exactly, since later code walks it by its own length while
// callers read it by width and height.
bool ValidImage(const TavoImage* image) {
  return image && image->width > 0 && image->height > 0 &&
         image->width <= kMaxPictureSide && image->height <= kMaxPictureSide &&
         image->rgba.size() ==
             static_cast<size_t>(image->width) * image->height * 4;
}

// A requested side as pixels, checked before any cast (one past int's
// range, or NaN, would be undefined): 0 when outside 1..kMaxPictureSide.
int PixelSide(double v) {
  // NaN fails both comparisons. Fractions are cut, so 1.9 gives 1 and 16384.9 still gives 16384.
  return v >= 1 && v < kMaxPictureSide + 1.0 ? static_cast<int>(v) : 0;
}

// `order` picks the source channel of each destination byte.
uint8_t* PremultipliedCopy(const TavoImage* image, const int order[3]) {
  if (!ValidImage(image))
    return nullptr;
  const size_t bytes = image->rgba.size();
  auto* out = static_cast<uint8_t*>(malloc(bytes));
  if (!out)
    return nullptr;
  const uint8_t* s = image->rgba.data();
  for (size_t i = 0; i < bytes; i += 4) {
    // Alpha scales the colours and keeps its own place: a colour of 200 at alpha 128 becomes 200 *
    // 128 / 255 = 100.
    const int a = s[i + 3];
    // The same rounding as the render's PNG reader, so both hand the
    // engine identical bytes.
    for (int c = 0; c < 3; ++c)
      out[i + c] = static_cast<uint8_t>(s[i + order[c]] * a / 255);
    out[i + 3] = static_cast<uint8_t>(a);
  }
  return out;
}

// The sign needs its own test because 0 and -2 are even too. Even sides make the halved chroma
// sides whole.
bool EvenPositive(int32_t v) {
  return v > 0 && v % 2 == 0 && v <= kMaxPictureSide;
}

}  // namespace

uint8_t* TavoLiveAssistTools::dataFromImage(const TavoImage* image) {
  static constexpr int kRgb[3] = {0, 1, 2};
  return PremultipliedCopy(image, kRgb);
}

uint8_t* TavoLiveAssistTools::dataRGBAFromImage(const TavoImage* image) {
  // Swaps red and blue: an opaque pixel 10, 20, 30 comes out as 30, 20, 10, whatever the method's
  // name suggests.
  static constexpr int kBgr[3] = {2, 1, 0};
  return PremultipliedCopy(image, kBgr);
}

std::shared_ptr<TavoImage> TavoLiveAssistTools::convertBufferToUIImage(
    uint8_t* buffer,
    int32_t width,
    int32_t height) {
  // Takes ownership before the checks so that the early return frees the block as well; unique_ptr
  // skips the deleter for null.
  std::unique_ptr<uint8_t, decltype(&free)> owned(buffer, &free);
  if (!buffer || width <= 0 || height <= 0 || width > kMaxPictureSide ||
      height > kMaxPictureSide) {
    return nullptr;
  }
  auto image = std::make_shared<TavoImage>();
  image->width = width;
  image->height = height;
  // Copies the pixels, so the caller's pointer is dead after the call. The block must hold width x
  // height x 4 bytes; its real length cannot be checked here.
  image->rgba.assign(buffer, buffer + static_cast<size_t>(width) * height * 4);
  return image;
}

std::shared_ptr<TavoImage>
TavoLiveAssistTools::imageCompressWithSimpleScaledToSize(
    const std::shared_ptr<TavoImage>& image,
    TavoSize size) {
  if (!ValidImage(image.get()))
    return nullptr;
  return image->scaledToSize(PixelSide(size.width), PixelSide(size.height));
}

std::shared_ptr<TavoImage> TavoLiveAssistTools::imageCompressWithSimpleScale(
    const std::shared_ptr<TavoImage>& image,
    float scale) {
  if (!ValidImage(image.get()))
    return nullptr;
  auto canvas = std::make_shared<TavoImage>();
  canvas->width = image->width;
  canvas->height = image->height;
  // Zero bytes are transparent pixels, which remain wherever the scaled picture does not reach.
  canvas->rgba.assign(image->rgba.size(), 0);
  const int w = PixelSide(image->width * static_cast<double>(scale));
  const int h = PixelSide(image->height * static_cast<double>(scale));
  // A side that PixelSide turned into 0 yields no picture, and the blank canvas is returned
  // instead of null.
  if (auto drawn = image->scaledToSize(w, h))
    canvas->drawImage(*drawn, 0, 0);
  return canvas;
}

std::shared_ptr<TavoImage>
TavoLiveAssistTools::imageCompressWithSimpleTargetWidth(
    const std::shared_ptr<TavoImage>& image,
    double width) {
  std::shared_ptr<TavoImage> out;
  if (ValidImage(image.get()) && width > 0) {
    const double w = image->width;
    const double h = image->height;
    // A 40 x 20 picture at width 20 gets 20 / (40 / 20) = 10. A very flat one can vanish: 1000 x 1
    // at width 100 gives 0.1, hence side 0 and no picture.
    const double target_h = h / (w / width);
    const int cw = PixelSide(width);
    const int ch = PixelSide(target_h);
    // Scaling keeps the ratio, so the drawn size is the canvas.
    out = image->scaledToSize(cw, ch);
  }
  if (!out)
    DUV_LOGE("TavoLiveAssistTools", "scale image fail");
  return out;
}

int TavoLiveAssistTools::convertToI420(const uint8_t* src,
                                       uint8_t* dest,
                                       int32_t width,
                                       int32_t height,
                                       int32_t yStride,
                                       int32_t uvStride) {
  // The destination layout is fixed (strides width and width / 2): an odd
  // size would write chroma past it.
  if (!src || !dest || !EvenPositive(width) || !EvenPositive(height) ||
      yStride < width || uvStride < width) {
    return -1;
  }
  // For 8 x 4 the Y plane takes 32 bytes, U starts at 32 and V at 40, so `dest` must hold 48. The
  // source UV plane starts after height x yStride bytes, row padding included.
  const size_t y_size = static_cast<size_t>(width) * height;
  uint8_t* u = dest + y_size;
  uint8_t* v = dest + y_size * 5 / 4;
  return libyuv::NV12ToI420(
      src, yStride, src + static_cast<size_t>(height) * yStride, uvStride, dest,
      width, u, width / 2, v, width / 2, width, height);
}

int TavoLiveAssistTools::I420Scale(const uint8_t* src,
                                   int32_t sourceWidth,
                                   int32_t sourceheight,
                                   uint8_t* dest,
                                   int32_t destWidth,
                                   int32_t destheight) {
  if (!src || !dest || !EvenPositive(sourceWidth) ||
      !EvenPositive(sourceheight) || !EvenPositive(destWidth) ||
      !EvenPositive(destheight)) {
    return -1;
  }
  // Both buffers hold width x height x 3 / 2 bytes. From 8 x 4 to 4 x 2, the source chroma starts
  // at 32 and 40, the destination's at 8 and 10.
  const size_t sy = static_cast<size_t>(sourceWidth) * sourceheight;
  const size_t dy = static_cast<size_t>(destWidth) * destheight;
  return libyuv::I420Scale(src, sourceWidth, src + sy, sourceWidth / 2,
                           src + sy * 5 / 4, sourceWidth / 2, sourceWidth,
                           sourceheight, dest, destWidth, dest + dy,
                           destWidth / 2, dest + dy * 5 / 4, destWidth / 2,
                           destWidth, destheight, libyuv::kFilterNone);
}

std::string TavoLiveAssistTools::encodeURL(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // Well-formed UTF-8 only: a replacement character that was not in the
  // text means a bad sequence.
  for (const unsigned char* q = p; q < end;) {
    const unsigned char* start = q;
    const uint32_t cp = NextCodePoint(&q, end);
    // Length alone would not do: ED A0 80 also yields U+FFFD after three bytes, so the bytes
    // themselves are compared.
    if (cp == 0xfffd && !(q - start == 3 && start[0] == 0xef &&
                          start[1] == 0xbf && start[2] == 0xbd)) {
      return std::string();
    }
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The worst case, where each byte becomes three characters.
  out.reserve(text.size() * 3);
  for (; p < end; ++p) {
    const unsigned char c = *p;
    // Literal ranges, so the locale has no influence as it would with isalnum. A space becomes
    // %20, not "+", and "~" is escaped too.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}
