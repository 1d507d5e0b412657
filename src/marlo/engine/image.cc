/*
 * Holds the platform-independent half of an image: loading in two stages, premultiplying and
 * unloading. EnsureLoaded calls the subclass's Decode, and the first GetData after it calls
 * LoadPixels, so pixels_ can still be null while loaded_ is true. Unload drops the results of both
 * stages but keeps the stream, so the image can be loaded again.
 */
#include "marlo/engine/image.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <utility>

#include "marlo/engine/fileutil.h"
#include "marlo/engine/image_apple.h"
#include "marlo/engine/logger.h"

namespace marlo {

Image::Image() = default;

Image::~Image() = default;

SharedRef<Image> Image::CreateFromFile(FileUtil* file_util,
                                       const std::string& path) {
  SharedRef<FileStream> stream;
  if (file_util)
    stream = file_util->OpenFileStream(path);
  SharedRef<Image> image(new ImageApple());
  image->InitWithContext(file_util ? file_util->GetContext() : nullptr);
  // Not through SetStream: the open just checked that the file exists.
  image->stream_ = std::move(stream);
  return image;
}

// An image already loaded keeps its pixels; the new stream is read only after an Unload.
bool Image::SetStream(SharedRef<FileStream> stream) {
  stream_ = std::move(stream);
  return stream_ && stream_->Exists();
}

bool Image::EnsureLoaded(bool flag) {
  if (loaded_)
    return true;
  if (!stream_ || !stream_->Exists())
    return false;
  loaded_ = Decode(flag);
  return loaded_;
}

uint8_t* Image::GetData() {
  if (!loaded_)
    return nullptr;
  if (!pixels_)
    LoadPixels();
  return pixels_;
}

namespace {

// (value × (alpha + 1)) >> 8 on the colour bytes; alpha kept.
void PremultiplyPixels(uint8_t* p, size_t count) {
  size_t i = 0;
#if defined(__SSE2__)
  // Four pixels at a time in 16-bit lanes: value × 256 at most fits.
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  // On little-endian x86 the top byte of each 32-bit pixel is its fourth byte, the alpha.
  const __m128i alpha_bytes = _mm_set1_epi32(static_cast<int>(0xff000000u));
  for (; i + 4 <= count; i += 4, p += 16) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i lo = _mm_unpacklo_epi8(px, zero);
    __m128i hi = _mm_unpackhi_epi8(px, zero);
    // The shuffles copy each pixel's alpha over its four lanes. Adding one makes alpha 255
    // multiply by 256, so opaque colours come out unchanged.
    const __m128i alo = _mm_add_epi16(
        _mm_shufflehi_epi16(_mm_shufflelo_epi16(lo, 0xff), 0xff), one);
    const __m128i ahi = _mm_add_epi16(
        _mm_shufflehi_epi16(_mm_shufflelo_epi16(hi, 0xff), 0xff), one);
    lo = _mm_srli_epi16(_mm_mullo_epi16(lo, alo), 8);
    hi = _mm_srli_epi16(_mm_mullo_epi16(hi, ahi), 8);
    // The alpha lane was multiplied too, so its result is masked out and the original alpha put
    // back.
    const __m128i colour =
        _mm_andnot_si128(alpha_bytes, _mm_packus_epi16(lo, hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm_or_si128(colour, _mm_and_si128(px, alpha_bytes)));
  }
#endif
  // Finishes the up to three pixels left, or does them all without SSE2.
  for (; i < count; ++i, p += 4) {
    const unsigned b = p[3] + 1u;
    p[0] = static_cast<uint8_t>((p[0] * b) >> 8);
    p[1] = static_cast<uint8_t>((p[1] * b) >> 8);
    p[2] = static_cast<uint8_t>((p[2] * b) >> 8);
  }
}

}  // namespace

// Run this once per decode: it does not look at premultiplied_, and a second pass would darken the
// colours again.
void Image::PremultiplyAlpha() {
  if (!pixels_)
    return;
  if (pixel_format_ != kPixelFormatRGBA8888) {
    MARLO_ASSERT_FAILED("The pixel format should be RGBA8888!");
    return;
  }
  PremultiplyPixels(pixels_, static_cast<size_t>(width_) * height_);
  premultiplied_ = true;
}

void Image::Unload() {
  if (!loaded_)
    return;
  storage_.clear();
  storage_.shrink_to_fit();
  pixels_ = nullptr;
  ReleasePlatformImage();
  // Decoded again by the next EnsureLoaded, never read from freed storage.
  loaded_ = false;
}

}  // namespace marlo
