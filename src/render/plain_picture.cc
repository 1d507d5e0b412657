#include "render/plain_picture.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <utility>

#include "core/image_format.h"
#include "libyuv/convert_argb.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/planar_functions.h"
#include "libyuv/rotate.h"
#include "libyuv/scale.h"
#include "platform/media/pixel_buffer.h"

namespace avcore {
namespace {

int32_t Half(int32_t size) {
  return (size + 1) / 2;
}

// Three planes of a 4:2:0 picture.
struct Planes {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int32_t stride_y = 0;
  int32_t stride_u = 0;
  int32_t stride_v = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct Target {
  uint8_t* y = nullptr;
  uint8_t* u = nullptr;
  uint8_t* v = nullptr;
  int32_t stride_y = 0;
  int32_t stride_uv = 0;
};

// A packed I420 picture of w x h in `block`, grown when too small.
Target PackedIn(std::vector<uint8_t>* block, int32_t w, int32_t h) {
  const size_t luma = static_cast<size_t>(w) * h;
  const size_t chroma = static_cast<size_t>(Half(w)) * Half(h);
  if (block->size() < luma + 2 * chroma)
    block->resize(luma + 2 * chroma);
  Target t;
  t.y = block->data();
  t.u = t.y + luma;
  t.v = t.u + chroma;
  t.stride_y = w;
  t.stride_uv = Half(w);
  return t;
}

Planes AsPlanes(const Target& t, int32_t w, int32_t h) {
  Planes p;
  p.y = t.y;
  p.u = t.u;
  p.v = t.v;
  p.stride_y = t.stride_y;
  p.stride_u = p.stride_v = t.stride_uv;
  p.width = w;
  p.height = h;
  return p;
}

libyuv::RotationMode Mode(int32_t rotation) {
  switch (rotation) {
    case 90:
      return libyuv::kRotate90;
    case 180:
      return libyuv::kRotate180;
    case 270:
      return libyuv::kRotate270;
    default:
      return libyuv::kRotate0;
  }
}

}  // namespace

bool PlainPicture::Accepts(const duv::VideoFrame& frame,
                           int32_t width,
                           int32_t height,
                           Crop* crop) {
  if (width < 1 || height < 1)
    return false;
  if (!frame.data || frame.pixel_buffer || frame.width < 2 ||
      frame.height < 2 || (frame.width & 1) || (frame.height & 1)) {
    return false;
  }
  if (frame.format != kImageFormatI420 && frame.format != kImageFormatNV12)
    return false;
  if (frame.rotation != 0 && frame.rotation != 90 && frame.rotation != 180 &&
      frame.rotation != 270) {
    return false;
  }
  const int32_t chroma_rows = Half(frame.height);
  if (frame.strides[0] < frame.width ||
      int64_t{frame.plane_sizes[0]} < int64_t{frame.strides[0]} * frame.height)
    return false;
  const bool planes_fit =
      frame.format == kImageFormatNV12
          ? frame.strides[1] >= frame.width &&
                int64_t{frame.plane_sizes[1]} >=
                    int64_t{frame.strides[1]} * chroma_rows
          : frame.strides[1] >= Half(frame.width) &&
                frame.strides[2] >= Half(frame.width) &&
                int64_t{frame.plane_sizes[1]} >=
                    int64_t{frame.strides[1]} * chroma_rows &&
                int64_t{frame.plane_sizes[2]} >=
                    int64_t{frame.strides[2]} * chroma_rows;
  if (!planes_fit)
    return false;
  // The GL path crops the upright picture about its centre to the output's
  // aspect, between pixels where the numbers fall. The region turned
  // upright here is that crop with a margin for the bilinear taps, cut on
  // even pixels for the chroma, about the same centre.
  const bool quarter = frame.rotation == 90 || frame.rotation == 270;
  const int64_t uw = quarter ? frame.height : frame.width;
  const int64_t uh = quarter ? frame.width : frame.height;
  double cw = static_cast<double>(uw);
  double ch = static_cast<double>(uh);
  if (uh * width < uw * height)
    cw = static_cast<double>(uh) * width / height;
  else if (uh * width > uw * height)
    ch = static_cast<double>(uw) * height / width;
  const double left = (uw - cw) / 2;
  const double top = (uh - ch) / 2;
  constexpr double kMargin = 4;
  const int32_t rx =
      2 * static_cast<int32_t>(std::max(0.0, left - kMargin) / 2);
  const int32_t ry = 2 * static_cast<int32_t>(std::max(0.0, top - kMargin) / 2);
  Crop c;
  c.upright_width = static_cast<int32_t>(uw) - 2 * rx;
  c.upright_height = static_cast<int32_t>(uh) - 2 * ry;
  c.x = quarter ? ry : rx;
  c.y = quarter ? rx : ry;
  c.width = quarter ? c.upright_height : c.upright_width;
  c.height = quarter ? c.upright_width : c.upright_height;
  c.left = left - rx;
  c.top = top - ry;
  c.picture_width = cw;
  c.picture_height = ch;
  if (crop)
    *crop = c;
  return true;
}

std::unique_ptr<duv::VideoFrame> PlainPicture::Convert(
    const duv::VideoFrame& frame,
    int32_t width,
    int32_t height,
    bool mirrored,
    int32_t format) {
  last_rgb_.reset();
  Crop crop;
  if (!Accepts(frame, width, height, &crop))
    return nullptr;
  const int32_t crop_w = crop.upright_width;
  const int32_t crop_h = crop.upright_height;
  const int32_t src_w = crop.width;
  const int32_t src_h = crop.height;
  const int32_t x = crop.x;
  const int32_t y = crop.y;

  // Cropped and turned upright as I420; an upright frame's planes are read
  // in place (NV12's chroma split in two).
  const uint8_t* luma = frame.data + static_cast<size_t>(y) * frame.strides[0];
  const uint8_t* chroma = frame.data + frame.plane_sizes[0];
  const bool nv12 = frame.format == kImageFormatNV12;
  Planes cur;
  if (nv12 && frame.rotation == 0) {
    const size_t half = static_cast<size_t>(Half(crop_w)) * Half(crop_h);
    if (turned_.size() < 2 * half)
      turned_.resize(2 * half);
    uint8_t* u = turned_.data();
    uint8_t* v = u + half;
    libyuv::SplitUVPlane(
        chroma + static_cast<size_t>(y / 2) * frame.strides[1] + x,
        frame.strides[1], u, Half(crop_w), v, Half(crop_w), Half(crop_w),
        Half(crop_h));
    cur.y = luma + x;
    cur.u = u;
    cur.v = v;
    cur.stride_y = frame.strides[0];
    cur.stride_u = cur.stride_v = Half(crop_w);
    cur.width = crop_w;
    cur.height = crop_h;
  } else if (!nv12 && frame.rotation == 0) {
    cur.y = luma + x;
    cur.u = chroma + static_cast<size_t>(y / 2) * frame.strides[1] + x / 2;
    cur.v = chroma + frame.plane_sizes[1] +
            static_cast<size_t>(y / 2) * frame.strides[2] + x / 2;
    cur.stride_y = frame.strides[0];
    cur.stride_u = frame.strides[1];
    cur.stride_v = frame.strides[2];
    cur.width = crop_w;
    cur.height = crop_h;
  } else {
    const Target t = PackedIn(&turned_, crop_w, crop_h);
    int result = 0;
    if (nv12) {
      const uint8_t* uv =
          chroma + static_cast<size_t>(y / 2) * frame.strides[1] + x;
      result = libyuv::NV12ToI420Rotate(luma + x, frame.strides[0], uv,
                                        frame.strides[1], t.y, t.stride_y, t.u,
                                        t.stride_uv, t.v, t.stride_uv, src_w,
                                        src_h, Mode(frame.rotation));
    } else {
      const uint8_t* u =
          chroma + static_cast<size_t>(y / 2) * frame.strides[1] + x / 2;
      const uint8_t* v = chroma + frame.plane_sizes[1] +
                         static_cast<size_t>(y / 2) * frame.strides[2] + x / 2;
      result = libyuv::I420Rotate(
          luma + x, frame.strides[0], u, frame.strides[1], v, frame.strides[2],
          t.y, t.stride_y, t.u, t.stride_uv, t.v, t.stride_uv, src_w, src_h,
          Mode(frame.rotation));
    }
    if (result != 0)
      return nullptr;
    cur = AsPlanes(t, crop_w, crop_h);
  }

  // To RGB at the output size as the GL path goes: its colour programs
  // read NV12 in memory as full range and I420 as video range, sample luma
  // and chroma bilinearly at each output pixel from their own resolutions
  // and clip to RGB.
  const int32_t row = width * 4;
  std::shared_ptr<Rgb> rgb = TakeRgb(static_cast<size_t>(row) * height);
  const libyuv::YuvConstants* matrix =
      nv12 ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
  int result = 0;
  const int32_t left = static_cast<int32_t>(crop.left);
  const int32_t top = static_cast<int32_t>(crop.top);
  if (crop.picture_width == width && crop.picture_height == height &&
      crop.left == left && crop.top == top && left % 2 == 0 && top % 2 == 0) {
    // Pixel for pixel: the chroma's bilinear taps are those of the 2x
    // enlargement the converter does.
    result = libyuv::I420ToARGBMatrixFilter(
        cur.y + static_cast<size_t>(top) * cur.stride_y + left, cur.stride_y,
        cur.u + static_cast<size_t>(top / 2) * cur.stride_u + left / 2,
        cur.stride_u,
        cur.v + static_cast<size_t>(top / 2) * cur.stride_v + left / 2,
        cur.stride_v, rgb->data(), row, matrix, width, height,
        libyuv::kFilterBilinear);
  } else {
    const size_t plane = static_cast<size_t>(width) * height;
    if (scaled_.size() < 3 * plane)
      scaled_.resize(3 * plane);
    uint8_t* full[3] = {scaled_.data(), scaled_.data() + plane,
                        scaled_.data() + 2 * plane};
    const double fx = crop.picture_width / width;
    const double fy = crop.picture_height / height;
    PlaneSampler::Plane luma;
    luma.data = cur.y;
    luma.stride = cur.stride_y;
    luma.width = cur.width;
    luma.height = cur.height;
    PlaneSampler::Grid grid;
    grid.left = crop.left;
    grid.top = crop.top;
    grid.step_x = fx;
    grid.step_y = fy;
    luma_sampler_.Sample(luma, grid, full[0], width, width, height);
    // The chroma planes are sampled at the same places of the picture.
    PlaneSampler::Plane chroma[2];
    chroma[0].data = cur.u;
    chroma[0].stride = cur.stride_u;
    chroma[1].data = cur.v;
    chroma[1].stride = cur.stride_v;
    PlaneSampler::Grid half_grid;
    half_grid.left = crop.left / 2;
    half_grid.top = crop.top / 2;
    half_grid.step_x = fx / 2;
    half_grid.step_y = fy / 2;
    for (int i = 0; i < 2; ++i) {
      chroma[i].width = Half(cur.width);
      chroma[i].height = Half(cur.height);
      chroma_sampler_.Sample(chroma[i], half_grid, full[1 + i], width, width,
                             height);
    }
    result =
        libyuv::I444ToARGBMatrix(full[0], width, full[1], width, full[2], width,
                                 rgb->data(), row, matrix, width, height);
  }
  if (result == 0 && mirrored) {
    mirror_.resize(rgb->size());
    result = libyuv::ARGBMirror(rgb->data(), row, mirror_.data(), row, width,
                                height);
    rgb->swap(mirror_);
  }
  if (result != 0)
    return nullptr;

  if (format == kImageFormatBGRA) {
    // The RGB itself, in a pixel buffer that holds it until its last user
    // lets it go.
    auto* holder = new std::shared_ptr<Rgb>(rgb);
    platform::CVPixelBufferRef buffer = nullptr;
    if (platform::CVPixelBufferCreateWithBytes(
            width, height, platform::kCVPixelFormatType_32BGRA, rgb->data(),
            row,
            [](void* ref, const void*) {
              delete static_cast<std::shared_ptr<Rgb>*>(ref);
            },
            holder, nullptr, &buffer) != platform::kCVReturnSuccess) {
      delete holder;
      return nullptr;
    }
    const int32_t strides[4] = {width, 0, 0, 0};
    auto out = std::make_unique<duv::VideoFrame>(
        buffer, width, height, kImageFormatBGRA, strides, frame.timestamp, 0);
    last_rgb_ = std::move(rgb);
    rgb_width_ = width;
    rgb_height_ = height;
    return out;
  }

  // The read-back's conversion to video-range I420.
  const int32_t half = Half(width);
  const int32_t strides[4] = {width, half, half, 0};
  auto out = std::make_unique<duv::VideoFrame>(
      width, height, strides, kImageFormatI420, frame.timestamp, 0);
  if (!out->data)
    return nullptr;
  uint8_t* out_u = out->data + out->plane_sizes[0];
  uint8_t* out_v = out_u + out->plane_sizes[1];
  if (libyuv::ARGBToI420(rgb->data(), row, out->data, width, out_u, half, out_v,
                         half, width, height) != 0) {
    return nullptr;
  }
  last_rgb_ = std::move(rgb);
  rgb_width_ = width;
  rgb_height_ = height;
  return out;
}

std::shared_ptr<PlainPicture::Rgb> PlainPicture::TakeRgb(size_t size) {
  // A preview drawer may still hold the last picture (or an older one not
  // yet replaced on its layer): take a buffer nobody else holds.
  last_rgb_.reset();
  for (auto& buffer : rgb_pool_) {
    if (buffer && buffer.use_count() == 1) {
      // Pairs with the release of the drawer's reference on the reader's
      // thread: its reads are done before the buffer is written again.
      std::atomic_thread_fence(std::memory_order_acquire);
      buffer->resize(size);
      return buffer;
    }
  }
  auto fresh = std::make_shared<Rgb>(size);
  rgb_pool_.push_back(fresh);
  // Drawers drop their pictures at the next present, encoders when they
  // have taken the frame in: a few cover the frames in flight, and beyond
  // them a buffer is made for each frame (and freed by its last holder).
  if (rgb_pool_.size() > 8)
    rgb_pool_.erase(rgb_pool_.begin());
  return fresh;
}

std::function<void(uint8_t*)> PlainPicture::PreviewDrawer(int32_t width,
                                                          int32_t height,
                                                          bool mirrored) const {
  std::shared_ptr<const Rgb> rgb = last_rgb_;
  const int32_t src_w = rgb_width_;
  const int32_t src_h = rgb_height_;
  return [rgb = std::move(rgb), src_w, src_h, width, height,
          mirrored](uint8_t* rgba_bottom_up) {
    if (!rgb || width < 1 || height < 1)
      return;
    // Bilinear between texel centres, clamped at the edges, as GL samples
    // the composed picture onto the screen. libyuv's ARGB is B, G, R, A in
    // memory.
    const float fx = static_cast<float>(src_w) / width;
    const float fy = static_cast<float>(src_h) / height;
    const uint8_t* src = rgb->data();
    const size_t src_row = static_cast<size_t>(src_w) * 4;
    for (int32_t y = 0; y < height; ++y) {
      const float sy = std::clamp((y + 0.5f) * fy - 0.5f, 0.0f,
                                  static_cast<float>(src_h - 1));
      const int32_t y0 = static_cast<int32_t>(sy);
      const int32_t y1 = std::min(y0 + 1, src_h - 1);
      const float wy = sy - y0;
      uint8_t* out = rgba_bottom_up + static_cast<size_t>(height - 1 - y) *
                                          static_cast<size_t>(width) * 4;
      for (int32_t x = 0; x < width; ++x) {
        const int32_t dx = mirrored ? width - 1 - x : x;
        const float sx = std::clamp((dx + 0.5f) * fx - 0.5f, 0.0f,
                                    static_cast<float>(src_w - 1));
        const int32_t x0 = static_cast<int32_t>(sx);
        const int32_t x1 = std::min(x0 + 1, src_w - 1);
        const float wx = sx - x0;
        const uint8_t* a = src + y0 * src_row + x0 * 4;
        const uint8_t* b = src + y0 * src_row + x1 * 4;
        const uint8_t* c = src + y1 * src_row + x0 * 4;
        const uint8_t* d = src + y1 * src_row + x1 * 4;
        for (int ch = 0; ch < 4; ++ch) {
          const float top = a[ch] + (b[ch] - a[ch]) * wx;
          const float bottom = c[ch] + (d[ch] - c[ch]) * wx;
          const int to = ch == 3 ? 3 : 2 - ch;
          out[x * 4 + to] =
              static_cast<uint8_t>(top + (bottom - top) * wy + 0.5f);
        }
      }
    }
  };
}

}  // namespace avcore
