/*
 * Turns PNG or JPEG bytes into packed 8-bit rows, and judges a picture file by its header before
 * reading it whole. DecodeImageFile runs ImageFileProblem, opens the file again, reads it into
 * memory and hands the bytes to DecodeImage, which picks libpng or libjpeg by the leading bytes.
 * Both libraries leave on an error by a long jump back into the decode function, which destroys
 * the reader and reports the reason. The size limit is shared by the whole process and checked
 * both on the header and inside each decoder, before the pixel buffer is sized.
 */
#include "marlo/engine/image_decoder.h"

#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "marlo/engine/image.h"

// After stdio: jpeglib.h needs FILE and size_t declared.
#include <jpeglib.h>
#include <png.h>

namespace marlo {

namespace {

// Atomic so the limit can change while other threads decode; no other data is published with it,
// so relaxed order is enough.
std::atomic<int> g_max_dimension{kMaxImageDimension};

// The limit is inclusive and applies to each side alone: at 4096, 4096 x 1 passes and 4097 x 1
// does not. It is read once, so the test and the message agree.
bool SizeAllowed(long width, long height, std::string* error) {
  const int limit = ImageMaxDimension();
  if (width < 1 || height < 1 || width > limit || height > limit) {
    *error = "image size " + std::to_string(width) + "x" +
             std::to_string(height) + " outside 1.." + std::to_string(limit);
    return false;
  }
  return true;
}

// libpng's own reading, not its simplified API: the simplified API takes
// 16-bit samples as linear light and gamma-encodes them on the way to 8
// bits, which brightens every 16-bit image.
struct PngState {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  std::vector<png_bytep> rows;
  char message[200] = "";
};

void PngRead(png_structp png, png_bytep out, size_t n) {
  PngState* state = static_cast<PngState*>(png_get_io_ptr(png));
  // pos never passes size, so the subtraction cannot wrap, whereas pos + n could overflow.
  // png_error does not return, so the copy below is not reached.
  if (n > state->size - state->pos)
    png_error(png, "PNG data ends early");
  memcpy(out, state->data + state->pos, n);
  state->pos += n;
}

// libpng requires that its error handler not return. The message is kept in the state because the
// reader is destroyed before the text is used.
void PngFail(png_structp png, png_const_charp message) {
  PngState* state = static_cast<PngState*>(png_get_error_ptr(png));
  snprintf(state->message, sizeof(state->message), "%s", message);
  png_longjmp(png, 1);
}

// Warnings are dropped, so a PNG that only draws warnings still decodes, unlike a JPEG.
void PngWarn(png_structp, png_const_charp) {}

// Only `state` (on the heap, its pointer fixed before setjmp) and `out` (the
// caller's) change after setjmp.
bool DecodePng(const uint8_t* data,
               size_t size,
               DecodedImage* out,
               std::string* error) {
  auto state = std::make_unique<PngState>();
  state->data = data;
  state->size = size;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state.get(),
                                           PngFail, PngWarn);
  if (!png) {
    *error = "no PNG reader";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // One cleanup serves both a missing info struct and each later libpng error, including one in
  // the middle of the rows; that is why the partly written pixels are cleared.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    *error = state->message[0] ? state->message : "PNG not read";
    out->pixels.clear();
    return false;
  }
  png_set_read_fn(png, state.get(), PngRead);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (!SizeAllowed(width, height, error)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  const int color_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  // A tRNS chunk gives transparency to a picture whose colour type has no alpha channel, so either
  // source leads to RGBA output.
  const bool transparent_colour = png_get_valid(png, info, PNG_INFO_tRNS);
  const bool alpha = (color_type & PNG_COLOR_MASK_ALPHA) || transparent_colour;
  const bool colour = color_type & PNG_COLOR_MASK_COLOR;
  // The palette colour type also carries the colour bit, so a palette without tRNS ends as RGB.
  if (color_type == PNG_COLOR_TYPE_PALETTE)
    png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8)
    png_set_expand_gray_1_2_4_to_8(png);
  if (transparent_colour)
    png_set_tRNS_to_alpha(png);
  // Scales with rounding instead of dropping the low byte: the sample 0x00ff becomes 1, not 0.
  if (bit_depth == 16)
    png_set_scale_16(png);
  // There is no grey-with-alpha pixel format, so the grey value is repeated into three colour
  // bytes.
  if (alpha && !colour)
    png_set_gray_to_rgb(png);
  // Needed for png_read_image to combine the passes of an interlaced file, and must come before
  // the update below.
  png_set_interlace_handling(png);
  // Recomputes the row layout after the transforms; the values read below describe the output, not
  // the file.
  png_read_update_info(png, info);

  const size_t channels = alpha ? 4 : colour ? 3 : 1;
  const size_t row = png_get_rowbytes(png, info);
  // libpng writes rows of its own length into our buffer, so the layout has to match exactly: an
  // RGBA picture 37 wide needs rows of 37 × 4 = 148 bytes.
  if (png_get_channels(png, info) != channels || row != width * channels ||
      png_get_bit_depth(png, info) != 8) {
    png_destroy_read_struct(&png, &info, nullptr);
    *error = "PNG rows not as asked";
    return false;
  }
  out->pixel_format = alpha    ? kPixelFormatRGBA8888
                      : colour ? kPixelFormatRGB888
                               : kPixelFormatLuminance;
  out->straight_alpha = alpha;
  out->pixels.resize(row * height);
  state->rows.resize(height);
  // The row pointers lead into one buffer, which must not be resized until the read is done.
  for (png_uint_32 y = 0; y < height; ++y)
    state->rows[y] = out->pixels.data() + row * y;
  png_read_image(png, state->rows.data());
  // Reads on to the end chunk, so a file cut off after its last row still fails.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  out->width = static_cast<int>(width);
  out->height = static_cast<int>(height);
  return true;
}

// base has to stay the first member: libjpeg hands back a pointer to it, and the callbacks cast
// that to JpegError.
struct JpegError {
  jpeg_error_mgr base;
  jmp_buf jump;
  int warnings;
  char message[JMSG_LENGTH_MAX];
};

// Every scan of a progressive file passes over the whole picture, however
// few bytes it takes: a small file of many scans decodes for minutes. The
// decoder stops once the input runs past the scan limit.
void JpegProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor)
    return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  // Scans are numbered from 1, so a file of exactly 100 passes and the 101st ends the decode.
  if (d->input_scan_number > kMaxJpegScans) {
    JpegError* err = reinterpret_cast<JpegError*>(cinfo->err);
    snprintf(err->message, sizeof(err->message), "JPEG has more than %d scans",
             kMaxJpegScans);
    longjmp(err->jump, 1);
  }
}

void JpegExit(j_common_ptr cinfo) {
  JpegError* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  // libjpeg requires that error_exit not return, as its callers go on as if the error never
  // happened.
  longjmp(err->jump, 1);
}

// Level -1 is a warning about damaged data (a truncated file among them,
// which libjpeg would otherwise pad with grey).
void JpegEmit(j_common_ptr cinfo, int level) {
  JpegError* err = reinterpret_cast<JpegError*>(cinfo->err);
  // Only the first warning's text is kept, while all are counted; levels of zero and above are
  // trace messages and are ignored.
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
  // Set before the decompressor is created, since creating it can already end in JpegExit.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    *error = err.message;
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_progress_mgr progress;
  memset(&progress, 0, sizeof(progress));
  progress.progress_monitor = JpegProgress;
  // Must follow jpeg_create_decompress, which zeroes the struct and would lose the pointer.
  cinfo.progress = &progress;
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
  // Grey stays at one channel and the usual colour spaces become RGB; others, such as CMYK, are
  // refused.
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
  // The buffer is sized from the output fields, which jpeg_start_decompress fills in, so these are
  // checked as well as the header's.
  if (cinfo.output_components != channels ||
      !SizeAllowed(cinfo.output_width, cinfo.output_height, error)) {
    jpeg_destroy_decompress(&cinfo);
    // Still empty when the channel count was at fault, because SizeAllowed is then not reached.
    if (error->empty())
      *error = "JPEG output not as asked";
    return false;
  }
  out->pixels.resize(row * cinfo.output_height);
  // A memory source never suspends, so each call delivers a row and the loop moves on.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {out->pixels.data() + row * cinfo.output_scanline};
    jpeg_read_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_decompress(&cinfo);
  out->width = static_cast<int>(cinfo.output_width);
  out->height = static_cast<int>(cinfo.output_height);
  jpeg_destroy_decompress(&cinfo);
  // Tested after jpeg_finish_decompress, which reads to the end of the image and may still warn.
  // The pixels are filled by now; DecodeImage discards them.
  if (err.warnings > 0) {
    *error = err.message;
    return false;
  }
  return true;
}

// An open descriptor closed on every path out.
class Fd {
 public:
  // Takes ownership. A negative value is allowed, so the result of a failed open can be wrapped
  // directly.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      close(fd_);
  }
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// `n` bytes at `offset`, or false.
bool ReadAt(int fd, void* out, size_t n, off_t offset) {
  size_t done = 0;
  while (done < n) {
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped.
    const ssize_t r = pread(fd, static_cast<uint8_t*>(out) + done, n - done,
                            offset + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR)
      continue;
    // Zero is the end of the file: a file shorter than the request counts as a failure.
    if (r <= 0)
      return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

uint32_t BigEndian32(const uint8_t* p) {
  // Widened before shifting, as a byte of 0x80 or more shifted by 24 would overflow an int.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | p[3];
}

// Opens `path` for reading only when it is a regular file of a size a
// picture may have; -1 with the reason otherwise. The type is looked at
// before the open (a FIFO's open would wait for a writer), and again on the
// open file, which cannot change under it.
int OpenPictureFile(const std::string& path, off_t* size, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = std::string("cannot be read (") + strerror(errno) + ")";
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "is not a regular file";
    return -1;
  }
  // O_NONBLOCK keeps the open from waiting should the path have become a FIFO since the stat.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = std::string("cannot be read (") + strerror(errno) + ")";
    return -1;
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = "is not a regular file";
    return -1;
  }
  if (st.st_size <= 0) {
    close(fd);
    *error = "is empty";
    return -1;
  }
  if (st.st_size > kMaxImageFileBytes) {
    close(fd);
    *error = "is larger than " + std::to_string(kMaxImageFileBytes) +
             " bytes, the largest picture file taken";
    return -1;
  }
  *size = st.st_size;
  return fd;
}

// The PNG's IHDR: signature, chunk length, "IHDR", width, height, depth,
// colour type.
std::string PngHeader(int fd, off_t size, ImageHeader* header) {
  // Signature 8, length 4, "IHDR" 4, width 4, height 4, depth 1 and colour type 1 make 26 bytes,
  // which puts width at 16, height at 20 and colour type at 25.
  uint8_t b[26];
  if (size < static_cast<off_t>(sizeof(b)) || !ReadAt(fd, b, sizeof(b), 0))
    return "PNG header cut short";
  if (memcmp(b + 12, "IHDR", 4) != 0)
    return "PNG does not start with its header chunk";
  // The field is unsigned, so a value above INT32_MAX would turn negative in an int; clamped, it
  // still fails the size limit.
  header->width =
      static_cast<int>(std::min<uint32_t>(BigEndian32(b + 16), INT32_MAX));
  header->height =
      static_cast<int>(std::min<uint32_t>(BigEndian32(b + 20), INT32_MAX));
  header->colour = (b[25] & PNG_COLOR_MASK_COLOR) != 0;
  return "";
}

// Walks a JPEG's markers by their lengths to the first frame header.
std::string JpegHeader(int fd, off_t size, ImageHeader* header) {
  // Skips the two-byte start marker, which ImageFileProblem has already matched.
  off_t pos = 2;
  // Far more segments than a real file puts before its frame header.
  for (int markers = 0; markers < 1024; ++markers) {
    uint8_t m[2];
    if (!ReadAt(fd, m, 2, pos))
      break;
    if (m[0] != 0xFF)
      return "JPEG markers damaged";
    // Moving on by one byte reads the second 0xFF again as a marker's start: FF FF C0 is seen as
    // FF FF, then FF C0.
    if (m[1] == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    pos += 2;
    if (m[1] == 0x01 || (m[1] >= 0xD0 && m[1] <= 0xD7))
      continue;  // no length
    // End of image or start of scan: a frame header has to come before either.
    if (m[1] == 0xD9 || m[1] == 0xDA)
      return "JPEG has no frame header before its data";
    uint8_t len[2];
    if (!ReadAt(fd, len, 2, pos))
      break;
    // The length counts its own two bytes but not the marker, so adding it to pos lands on the
    // next marker.
    const int length = (len[0] << 8) | len[1];
    if (length < 2)
      return "JPEG markers damaged";
    // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // conditioning).
    const bool frame = m[1] >= 0xC0 && m[1] <= 0xCF && m[1] != 0xC4 &&
                       m[1] != 0xC8 && m[1] != 0xCC;
    if (frame) {
      // After the length come precision 1, height 2, width 2 and component count 1: six bytes,
      // hence a length of at least 8.
      uint8_t f[6];
      if (length < 8 || !ReadAt(fd, f, sizeof(f), pos + 2))
        break;
      header->height = (f[1] << 8) | f[2];
      header->width = (f[3] << 8) | f[4];
      header->colour = f[5] >= 3;
      return "";
    }
    pos += length;
    if (pos >= size)
      break;
  }
  return "JPEG frame header not found";
}

}  // namespace

std::string ImageFileProblem(const std::string& path, ImageHeader* header) {
  std::string error;
  off_t size = 0;
  const Fd fd(OpenPictureFile(path, &size, &error));
  if (fd.get() < 0)
    return error;
  uint8_t magic[8] = {};
  // A file shorter than 8 bytes is read only as far as it goes, so a short text is reported as not
  // a picture rather than as unreadable.
  const size_t n = static_cast<size_t>(std::min<off_t>(size, 8));
  if (!ReadAt(fd.get(), magic, n, 0))
    return "cannot be read";
  ImageHeader h;
  if (n == 8 && png_sig_cmp(magic, 0, 8) == 0)
    error = PngHeader(fd.get(), size, &h);
  else if (n >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF)
    error = JpegHeader(fd.get(), size, &h);
  else
    return "is not a PNG or JPEG picture";
  // The two texts join into "has an image size 20000x20000 outside 1..4096".
  if (error.empty() && !SizeAllowed(h.width, h.height, &error))
    error = "has an " + error;
  if (error.empty() && header)
    *header = h;
  return error;
}

bool DecodeImageFile(const std::string& path,
                     DecodedImage* out,
                     std::string* error) {
  *out = DecodedImage();
  *error = ImageFileProblem(path);
  if (!error->empty())
    return false;
  off_t size = 0;
  // Opened anew, with the size taken from this descriptor, so the buffer fits this file even if
  // the path was replaced after the header check. DecodeImage repeats the size check on the bytes
  // read.
  const Fd fd(OpenPictureFile(path, &size, error));
  if (fd.get() < 0)
    return false;
  // Left uninitialised: every byte is read over at once.
  auto bytes = std::make_unique_for_overwrite<uint8_t[]>(size);
  if (!ReadAt(fd.get(), bytes.get(), static_cast<size_t>(size), 0)) {
    *error = "cannot be read whole";
    return false;
  }
  return DecodeImage(bytes.get(), static_cast<size_t>(size), out, error);
}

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
  // A failed decode may leave a format or pixels behind; callers get a whole picture or an empty
  // one.
  if (!ok)
    *out = DecodedImage();
  return ok;
}

}  // namespace marlo
