#include "marlo/engine/image_decoder.h"

#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "marlo/engine/image.h"

// After stdio: jpeglib.h needs FILE and size_t declared.
#include <jpeglib.h>
#include <png.h>

namespace marlo {

namespace {

std::atomic<int> g_max_dimension{kMaxImageDimension};

bool SizeAllowed(long width, long height, std::string* error) {
  const int limit = ImageMaxDimension();
  if (width < 1 || height < 1 || width > limit || height > limit) {
    *error = "image size " + std::to_string(width) + "x" +
             std::to_string(height) + " outside 1.." + std::to_string(limit);
    return false;
  }
  return true;
}

bool DecodePng(const uint8_t* data,
               size_t size,
               DecodedImage* out,
               std::string* error) {
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) {
    *error = image.message;
    png_image_free(&image);
    return false;
  }
  if (!SizeAllowed(image.width, image.height, error)) {
    png_image_free(&image);
    return false;
  }
  if (image.format & PNG_FORMAT_FLAG_ALPHA) {
    image.format = PNG_FORMAT_RGBA;
    out->pixel_format = kPixelFormatRGBA8888;
    out->straight_alpha = true;
  } else if (image.format & PNG_FORMAT_FLAG_COLOR) {
    image.format = PNG_FORMAT_RGB;
    out->pixel_format = kPixelFormatRGB888;
  } else {
    image.format = PNG_FORMAT_GRAY;
    out->pixel_format = kPixelFormatLuminance;
  }
  const size_t row = PNG_IMAGE_ROW_STRIDE(image);
  out->pixels.resize(row * image.height);
  if (!png_image_finish_read(&image, nullptr, out->pixels.data(),
                             static_cast<png_int_32>(row), nullptr)) {
    *error = image.message;
    png_image_free(&image);
    out->pixels.clear();
    return false;
  }
  out->width = static_cast<int>(image.width);
  out->height = static_cast<int>(image.height);
  return true;
}

struct JpegError {
  jpeg_error_mgr base;
  jmp_buf jump;
  int warnings;
  char message[JMSG_LENGTH_MAX];
};

void JpegExit(j_common_ptr cinfo) {
  JpegError* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

// Level -1 is a warning about damaged data (a truncated file among them,
// which libjpeg would otherwise pad with grey).
void JpegEmit(j_common_ptr cinfo, int level) {
  JpegError* err = reinterpret_cast<JpegError*>(cinfo->err);
  if (level < 0 && err->warnings++ == 0)
    (*cinfo->err->format_message)(cinfo, err->message);
}

// Only plain data is alive across setjmp; `out` is sized before the rows are
// read and only after the header passed the size check.
bool DecodeJpeg(const uint8_t* data,
                size_t size,
                DecodedImage* out,
                std::string* error) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  memset(&err, 0, sizeof(err));
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = JpegExit;
  err.base.emit_message = JpegEmit;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    *error = err.message;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    *error = "no JPEG image";
    return false;
  }
  if (!SizeAllowed(cinfo.image_width, cinfo.image_height, error)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  int channels;
  if (cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    cinfo.out_color_space = JCS_GRAYSCALE;
    out->pixel_format = kPixelFormatLuminance;
    channels = 1;
  } else if (cinfo.jpeg_color_space == JCS_YCbCr ||
             cinfo.jpeg_color_space == JCS_RGB) {
    cinfo.out_color_space = JCS_RGB;
    out->pixel_format = kPixelFormatRGB888;
    channels = 3;
  } else {
    jpeg_destroy_decompress(&cinfo);
    *error = "JPEG colour space not supported";
    return false;
  }
  jpeg_start_decompress(&cinfo);
  const size_t row = static_cast<size_t>(cinfo.output_width) * channels;
  if (cinfo.output_components != channels ||
      !SizeAllowed(cinfo.output_width, cinfo.output_height, error)) {
    jpeg_destroy_decompress(&cinfo);
    if (error->empty())
      *error = "JPEG output not as asked";
    return false;
  }
  out->pixels.resize(row * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {out->pixels.data() + row * cinfo.output_scanline};
    jpeg_read_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_decompress(&cinfo);
  out->width = static_cast<int>(cinfo.output_width);
  out->height = static_cast<int>(cinfo.output_height);
  jpeg_destroy_decompress(&cinfo);
  if (err.warnings > 0) {
    *error = err.message;
    return false;
  }
  return true;
}

}  // namespace

int ImageMaxDimension() {
  return g_max_dimension.load(std::memory_order_relaxed);
}

void SetImageMaxDimension(int dimension) {
  if (dimension < 1 || dimension > kMaxImageDimension)
    dimension = kMaxImageDimension;
  g_max_dimension.store(dimension, std::memory_order_relaxed);
}

bool DecodeImage(const uint8_t* data,
                 size_t size,
                 DecodedImage* out,
                 std::string* error) {
  *out = DecodedImage();
  error->clear();
  bool ok = false;
  if (size >= 8 && png_sig_cmp(data, 0, 8) == 0) {
    ok = DecodePng(data, size, out, error);
  } else if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 &&
             data[2] == 0xFF) {
    ok = DecodeJpeg(data, size, out, error);
  } else {
    *error = "not a PNG or JPEG image";
  }
  if (!ok)
    *out = DecodedImage();
  return ok;
}

}  // namespace marlo
