/*
 * Turns a source image into a tensor or pixel buffer by mapping destination pixels back to source
 * positions. Rows are handled in chunks of at most 256 pixels that pass through up to three
 * stages: a sampler fetches source pixels, a converter changes their format, and a normaliser
 * turns bytes into floats. convert() picks or creates a tensor the stages can write and leaves the
 * pixel work to convertToBuffer(). The matrix set beforehand steers the sampling, and the work
 * buffers belong to the object, so two conversions on one object must not overlap.
 */
#include "ulmo/cv/image_process.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ulmo/backend/cpu/compute/image_normalize.h"
#include "ulmo/backend/cpu/compute/image_sampler.h"
#include "ulmo/backend/cpu/compute/pixel_converter.h"
#include "ulmo/backend/cpu/cpu_tensor_converter.h"
#include "ulmo/core/file_loader.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {
namespace CV {
namespace {

// Destination pixels per chunk: 256 pixels of 4 bytes, or 256 luma bytes
// and 256 chroma bytes, fill one 1024-byte work buffer.
constexpr int kChunk = 256;
constexpr int kBufferBytes = 1024;

// Bytes per pixel of the packed formats, 0 for the others.
int PackedBytes(int format) {
  static const int kBytes[5] = {4, 3, 3, 1, 4};
  return format >= 0 && format <= 4 ? kBytes[format] : 0;
}

// A chunk-relative column from a float, NaN and huge values included:
// limited to [-1, n + 1] before the conversion.
int ToColumn(float v, int n, int nanValue) {
  // NaN passes through no comparison usefully, and converting an out-of-range float to int is
  // undefined, so both are dealt with before the cast. With n = 256, a value of 1e9 becomes 257.
  if (std::isnan(v))
    return nanValue;
  v = std::min(std::max(v, -1.0f), static_cast<float>(n + 1));
  return static_cast<int>(v);
}

}  // namespace

struct ImageProcess::Inner {
  ImageProcessConfig config;
  AlignedByteBuffer sampleBuffer;
  // Holds the bytes waiting to be normalised, not floats; the floats go straight to the
  // destination.
  AlignedByteBuffer floatBuffer;
};

ImageProcess::ImageProcess(const ImageProcessConfig& config)
    : inner_(std::make_unique<Inner>()) {
  inner_->config = config;
  inner_->sampleBuffer.reset(kBufferBytes);
  inner_->floatBuffer.reset(kBufferBytes);
}

ImageProcess::~ImageProcess() = default;

// Returns null when a work buffer could not be allocated, so the conversion code uses both without
// checking them.
std::unique_ptr<ImageProcess> ImageProcess::create(
    const ImageProcessConfig& config) {
  std::unique_ptr<ImageProcess> process(new ImageProcess(config));
  if (!process->inner_->sampleBuffer.get() ||
      !process->inner_->floatBuffer.get())
    return nullptr;
  return process;
}

std::unique_ptr<ImageProcess> ImageProcess::create(int32_t sourceFormat,
                                                   int32_t destFormat,
                                                   const float* means,
                                                   int meanCount,
                                                   const float* normals,
                                                   int normalCount) {
  ImageProcessConfig config;
  config.sourceFormat = sourceFormat;
  config.destFormat = destFormat;
  // Null arrays and missing entries keep the config's defaults; entries past the fourth are
  // ignored.
  if (means) {
    for (int i = 0; i < std::min(meanCount, 4); ++i)
      config.mean[i] = means[i];
  }
  if (normals) {
    for (int i = 0; i < std::min(normalCount, 4); ++i)
      config.normal[i] = normals[i];
  }
  return create(config);
}

// The matrix maps destination pixels to source positions. Its inverse finds the destination column
// where a row crosses the image border. A matrix without an inverse is still usable:
// convertToBuffer then estimates that column from the row's segment.
void ImageProcess::setMatrix(const Matrix& matrix) {
  transform_ = matrix;
  inverseValid_ = transform_.invert(&inverse_);
  if (!inverseValid_)
    inverse_.setIdentity();
}

ErrorCode ImageProcess::convert(const uint8_t* source,
                                int iw,
                                int ih,
                                int stride,
                                Tensor* dest) {
  if (!source || !dest) {
    UlmoPrint("null dest or source for image process\n");
    return InputDataError;
  }
  const TensorDescription* desc = dest->description();
  const bool device = desc->backend && desc->backend->type() != 0;
  // A CPU tensor needs its memory now; a device one is filled through a
  // host copy.
  if (!device && !dest->buffer()) {
    UlmoPrint("Invalid Tensor, the session may not be ready\n");
    return InputDataError;
  }
  if (dest->dimensions() != 4)
    return InputDataError;
  const int ow = dest->width();
  const int oh = dest->height();
  const int channels = dest->channel();
  const ElementType type = dest->getType();

  std::unique_ptr<Tensor> temporary;
  // The device case comes first, whatever the layout. Planar NCHW also goes through a temporary,
  // because the kernels write a pixel's channels side by side; other CPU layouts are written in
  // place.
  if (device) {
    temporary.reset(
        Tensor::create({1, channels, oh, ow}, type, nullptr, Tensor::CAFFE_C4));
  } else if (desc->layout == DataFormat::NCHW) {
    temporary = std::make_unique<Tensor>(dest, Tensor::CAFFE_C4, true);
  }
  Tensor* written = temporary ? temporary.get() : dest;
  if (!written->buffer())
    return InputDataError;
  // NC4HW4 stores 4 values per pixel even for fewer channels. A 224 x 224 float image then needs
  // 224 * 224 * 4 * 4 = 802816 bytes; the product is taken in 64 bits so that large extents do not
  // overflow.
  const int perPixel =
      written->description()->layout == DataFormat::NC4HW4 ? 4 : channels;
  // The rows convertToBuffer writes must fit the tensor's memory.
  const int64_t need = int64_t{ow} * oh * perPixel * type.bytes();
  if (ow < 0 || oh < 0 || perPixel <= 0 || written->size() < need)
    return InputDataError;

  const ErrorCode code =
      convertToBuffer(source, iw, ih, stride, written->host<uint8_t>(), ow, oh,
                      perPixel, 0, type);
  // A failed conversion leaves the temporary uninitialised: the caller's
  // tensor keeps what it held.
  if (code != Success || !temporary)
    return code;
  if (device)
    return dest->copyFromHostTensor(temporary.get()) ? Success : InputDataError;
  return CPUTensorConverter::convert(temporary.get(), dest) == Success
             ? Success
             : InputDataError;
}

ErrorCode ImageProcess::convertToBuffer(const uint8_t* source,
                                        int iw,
                                        int ih,
                                        int stride,
                                        uint8_t* dest,
                                        int ow,
                                        int oh,
                                        int destChannels,
                                        int destStride,
                                        ElementType type) {
  (void)destStride;  // rows are packed
  const ImageProcessConfig& config = inner_->config;
  const int sourceFormat = config.sourceFormat;
  if (!source || !dest) {
    UlmoPrint("null dest or source for image process\n");
    return InputDataError;
  }
  const int P = PackedBytes(sourceFormat);
  // Samplers read only inside iw x ih rows of `stride` bytes.
  if (iw <= 0 || ih <= 0 || stride < 0 || destChannels < 0)
    return InputDataError;
  // A stride of 0 means packed rows. With 3 bytes per pixel and 100 columns, it stands for 300,
  // and an explicit stride below 300 is refused.
  if (stride != 0 && stride < (P ? iw * P : iw))
    return InputDataError;
  const size_t sourceStride = stride ? stride : static_cast<size_t>(iw) * P;

  const bool isFloat = type.code == ElementType::kFloat;
  // Kernels write float32 or single bytes; another width would be
  // overrun or left half written.
  if (isFloat ? type.bits != 32 : type.bits != 8)
    return InputDataError;

  int destFormat = config.destFormat;
  // Byte output has no normalising stage that could widen pixels to 4 values, so the converter
  // itself has to produce a 4-byte format.
  if (destChannels == 4 && !isFloat) {
    if (destFormat == RGB || destFormat == GRAY)
      destFormat = RGBA;
    else if (destFormat == BGR)
      destFormat = BGRA;
  }

  // Without any transform and with an output no larger than the source, pixel (x, y) comes from
  // source pixel (x, y), which always exists.
  const bool direct = (transform_.getType() & 15) == 0 && iw >= ow && ih >= oh;
  const Sampler sampler =
      chooseSampler(sourceFormat, config.filterType, direct);
  if (!sampler)
    return InputDataError;
  const PixelConverter blitter = selectPixelConverter(sourceFormat, destFormat);
  if (!blitter)
    return InputDataError;

  const int destBytes = PackedBytes(destFormat);
  // A channel count of 0 asks for the destination format's own count.
  const int Q = destChannels ? destChannels : destBytes;
  // A pixel holds the destination format's channels, or 4 (packed C4);
  // other counts would make the kernels write past or short of each row.
  if (Q != 4 && Q != destBytes)
    return InputDataError;
  BlitFloat normalizer = nullptr;
  if (isFloat) {
    normalizer = chooseBlitToFloat(destFormat, Q);
    if (!normalizer)
      return InputDataError;
  }
  // Comes after the checks above, so an empty output still reports an unsupported format or type.
  if (oh <= 0 || ow <= 0)
    return Success;

  const size_t e = isFloat ? 4 : 1;
  const size_t rowBytes = static_cast<size_t>(ow) * Q * e;
  uint8_t* sampleBuffer = inner_->sampleBuffer.get();
  uint8_t* floatBuffer = inner_->floatBuffer.get();
  const bool zeroWrap = config.wrap == WRAP_ZERO;
  const float right = static_cast<float>(iw - 1);
  const float bottom = static_cast<float>(ih - 1);
  // One bit per border: 1 left, 2 right, 4 above, 8 below, and 0 for a point inside. The borders
  // themselves count as inside. Two ends that share a bit lie beyond the same border, so the
  // segment between them misses the image.
  auto outcode = [&](const Point& p) {
    int c = 0;
    if (p.fX < 0)
      c |= 1;
    else if (p.fX > right)
      c |= 2;
    if (p.fY < 0)
      c |= 4;
    else if (p.fY > bottom)
      c |= 8;
    return c;
  };

  for (int y = 0; y < oh; ++y) {
    const float fy = static_cast<float>(y);
    for (int s = 0; s < ow; s += kChunk) {
      // A row of 300 pixels gives chunks of 256 and 44. With 4 floats per pixel, the second starts
      // 256 * 16 = 4096 bytes into the row.
      const int n = std::min(kChunk, ow - s);
      uint8_t* o = dest + y * rowBytes + static_cast<size_t>(s) * Q * e;
      uint8_t* blitTarget = isFloat ? floatBuffer : o;
      // Equal formats need no converter, so the sampler writes directly to where the converter
      // would have.
      uint8_t* sampleTarget =
          sourceFormat == destFormat ? blitTarget : sampleBuffer;
      const float fs = static_cast<float>(s);
      // p1 is the position one past the chunk's last pixel, so dividing the difference by n gives
      // the step per pixel.
      const Point p0 = transform_.mapXY(fs, fy);
      const Point p1 = transform_.mapXY(fs + n, fy);
      Point start = p0;
      // Columns a to b - 1 are sampled; with zero wrapping the rest of the chunk is padding.
      int a = 0, b = n;
      if (zeroWrap) {
        Point q0 = p0, q1 = p1;
        int c0 = outcode(q0), c1 = outcode(q1);
        const float dx = q1.fX - q0.fX, dy = q1.fY - q0.fY;
        // Slopes for sliding a clipped end along the segment. A divisor close to zero gives slope
        // 0, which leaves the other coordinate unchanged instead of blowing it up.
        const float k = (dx > 0.01f || dx < -0.01f) ? dy / dx : 0.0f;
        const float kk = (k > 0.01f || k < -0.01f) ? dx / dy : 0.0f;
        // Each step puts one end on a border; a few suffice for a
        // segment that meets the image. A segment still outside after
        // them is taken as missing it.
        for (int step = 0; (c0 | c1) != 0; ++step) {
          if ((c0 & c1) != 0 || step == 8) {
            a = b;
            break;
          }
          const bool first = c0 != 0;
          Point& q = first ? q0 : q1;
          const int c = first ? c0 : c1;
          if (c & 1) {
            q.fY += (0 - q.fX) * k;
            q.fX = 0;
          } else if (c & 2) {
            q.fY += (right - q.fX) * k;
            q.fX = right;
          } else if (c & 8) {
            q.fX += (bottom - q.fY) * kk;
            q.fY = bottom;
          } else {
            q.fX += (0 - q.fY) * kk;
            q.fY = 0;
          }
          float column;
          if (inverseValid_) {
            // Rounds up to the first column at or past the crossing. If the matrix shifts x by
            // -10.5, column 0 maps to -10.5; the end moves to source x = 0, which the inverse maps
            // to 10.5, so a becomes 11 and columns 0 to 10 are padding.
            column = std::ceil(inverse_.mapXY(q.fX, q.fY).fX) - fs;
          } else {
            // No inverse: the position along the row's segment.
            float f = 0.0f;
            if (std::fabs(dx) >= std::fabs(dy) && dx != 0.0f)
              f = (q.fX - p0.fX) / dx;
            else if (dy != 0.0f)
              f = (q.fY - p0.fY) / dy;
            column = std::ceil(f * n);
          }
          if (first) {
            // A NaN column gives a = n here and b = 0 for the other end, so either way the sampled
            // range ends up empty.
            a = ToColumn(column, n, n);
            c0 = outcode(q);
          } else {
            b = ToColumn(column, n, -1) + 1;
            c1 = outcode(q);
          }
        }
        // The ends can land outside the chunk: limit them to it, so the
        // fills and the sampler stay inside the 1024-byte buffers.
        a = std::min(std::max(a, 0), n);
        b = std::min(std::max(b, a), n);
        // Sampling begins at column a, so its start position has to move there too.
        if (a > 0)
          start = transform_.mapXY(fs + a, fy);
        if (P > 0) {
          std::memset(sampleTarget, paddingValue_, static_cast<size_t>(a) * P);
          std::memset(sampleTarget + static_cast<size_t>(b) * P, paddingValue_,
                      static_cast<size_t>(n - b) * P);
        } else {
          // Luma and chroma sit one after the other, so the whole chunk is filled first and the
          // sampler overwrites its part. Chroma starts at byte n, uses the neutral value 128 and
          // is rounded up to whole pairs: n = 5 takes 6 bytes.
          std::memset(sampleTarget, paddingValue_, n);
          std::memset(sampleTarget + n, 128,
                      static_cast<size_t>(n + 1) / 2 * 2);
        }
      }
      // Positions advance linearly inside a chunk. That is exact for affine matrices and an
      // approximation for perspective ones, renewed at the next chunk.
      const float point[4] = {start.fX, start.fY, (p1.fX - p0.fX) / n,
                              (p1.fY - p0.fY) / n};
      if (b > a)
        sampler(source, sampleTarget, point, a, b - a, n, iw, ih, sourceStride);
      // Runs over all n pixels, not just the sampled ones, so that the padding is converted and
      // normalised as well.
      if (sourceFormat != destFormat)
        blitter(sampleBuffer, blitTarget, n);
      if (isFloat)
        normalizer(floatBuffer, reinterpret_cast<float*>(o), config.mean,
                   config.normal, n);
    }
  }
  return Success;
}

}  // namespace CV
}  // namespace Ulmo
