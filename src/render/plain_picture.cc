#include "render/plain_picture.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <utility>

#include "core/image_format.h"
#include "libyuv/convert_argb.h"
#include "libyuv/convert_from_argb.h"
#include "libyuv/planar_functions.h"
#include "libyuv/rotate.h"
#include "libyuv/scale.h"
#include "platform/media/pixel_buffer.h"
#include "render/yuv_rows.h"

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

PlainPicture::PlainPicture(PlaneSampler::Simd simd)
    : luma_sampler_(simd), u_sampler_(simd), v_sampler_(simd) {}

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
  // Pixel for pixel from the frame's corner.
  const bool whole = crop.picture_width == width &&
                     crop.picture_height == height && crop.left == 0 &&
                     crop.top == 0;
  Planes cur;
  if (whole && nv12 && frame.rotation == 0) {
    // Its chroma is read in place, a row at a time below.
    cur.y = luma;
    cur.stride_y = frame.strides[0];
    cur.width = crop_w;
    cur.height = crop_h;
  } else if (nv12 && frame.rotation == 0) {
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
  // and clip to RGB. Row by row, each row's samples converted while they are
  // in the cache, and for I420 each pair of RGB rows read back at once.
  const int32_t row = width * 4;
  std::shared_ptr<Rgb> rgb = TakeRgb(static_cast<size_t>(row) * height);
  const YuvMatrix& matrix = nv12 ? kYuvFullRange : kYuvVideoRange;
  std::unique_ptr<duv::VideoFrame> out;
  const int32_t half = Half(width);
  if (format != kImageFormatBGRA) {
    const int32_t strides[4] = {width, half, half, 0};
    out = std::make_unique<duv::VideoFrame>(
        width, height, strides, kImageFormatI420, frame.timestamp, 0);
    if (!out->data)
      return nullptr;
  }
  if (mirrored)
    unmirrored_.resize(row);
  if (whole && nv12 && frame.rotation == 0) {
    // The chroma enlarged 2x a row at a time straight from the frame, each
    // row converted and read back while it is in the cache.
    const int32_t pairs = width / 2;
    chroma_scratch_.resize(2 * static_cast<size_t>(pairs) + 4);
    chroma_rows_.resize(2 * static_cast<size_t>(width));
    uint8_t* u = chroma_rows_.data();
    uint8_t* v = u + width;
    const PlaneSampler::Simd simd = luma_sampler_.simd();
    uint8_t* out_u = out ? out->data + out->plane_sizes[0] : nullptr;
    uint8_t* out_v = out ? out_u + out->plane_sizes[1] : nullptr;
    for (int32_t y = 0; y < height; ++y) {
      uint8_t* dst = rgb->data() + static_cast<size_t>(y) * row;
      uint8_t* to = mirrored ? unmirrored_.data() : dst;
      Nv12ChromaRow(chroma, frame.strides[1], pairs, height / 2, y,
                    chroma_scratch_.data(), u, v, simd);
      YuvRowToBgra(cur.y + static_cast<size_t>(y) * cur.stride_y, u, v, to,
                   width, kYuvFullRange, simd);
      if (mirrored)
        libyuv::ARGBMirror(to, row, dst, row, width, 1);
      if (out && y % 2 == 1 &&
          libyuv::ARGBToI420(
              rgb->data() + static_cast<size_t>(y - 1) * row, row,
              out->data + static_cast<size_t>(y - 1) * width, width,
              out_u + static_cast<size_t>(y / 2) * half, half,
              out_v + static_cast<size_t>(y / 2) * half, half, width, 2) != 0) {
        return nullptr;
      }
    }
  } else if (whole) {
    // Pixel for pixel from the frame's corner: the converter's 2x chroma
    // enlargement has the sampler's taps there and costs less.
    if (libyuv::I420ToARGBMatrixFilter(
            cur.y, cur.stride_y, cur.u, cur.stride_u, cur.v, cur.stride_v,
            rgb->data(), row,
            nv12 ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants,
            width, height, libyuv::kFilterBilinear) != 0) {
      return nullptr;
    }
    for (int32_t y = 0; mirrored && y < height; ++y) {
      uint8_t* dst = rgb->data() + static_cast<size_t>(y) * row;
      memcpy(unmirrored_.data(), dst, row);
      libyuv::ARGBMirror(unmirrored_.data(), row, dst, row, width, 1);
    }
    if (out &&
        libyuv::ARGBToI420(
            rgb->data(), row, out->data, width, out->data + out->plane_sizes[0],
            half, out->data + out->plane_sizes[0] + out->plane_sizes[1], half,
            width, height) != 0) {
      return nullptr;
    }
  } else if (!ToRgbByRows(cur.y, cur.stride_y, cur.u, cur.stride_u, cur.v,
                          cur.stride_v, cur.width, cur.height, crop, matrix,
                          mirrored, rgb->data(), width, height, out.get())) {
    return nullptr;
  }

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
    out = std::make_unique<duv::VideoFrame>(
        buffer, width, height, kImageFormatBGRA, strides, frame.timestamp, 0);
  }
  last_rgb_ = std::move(rgb);
  rgb_width_ = width;
  rgb_height_ = height;
  return out;
}

bool PlainPicture::ToRgbByRows(const uint8_t* y_plane,
                               int32_t stride_y,
                               const uint8_t* u_plane,
                               int32_t stride_u,
                               const uint8_t* v_plane,
                               int32_t stride_v,
                               int32_t plane_width,
                               int32_t plane_height,
                               const Crop& crop,
                               const YuvMatrix& matrix,
                               bool mirrored,
                               uint8_t* rgb,
                               int32_t width,
                               int32_t height,
                               duv::VideoFrame* out) {
  const int32_t row = width * 4;
  const int32_t half = Half(width);
  const double fx = crop.picture_width / width;
  const double fy = crop.picture_height / height;
  PlaneSampler::Plane luma_plane;
  luma_plane.data = y_plane;
  luma_plane.stride = stride_y;
  luma_plane.width = plane_width;
  luma_plane.height = plane_height;
  PlaneSampler::Grid grid;
  grid.left = crop.left;
  grid.top = crop.top;
  grid.step_x = fx;
  grid.step_y = fy;
  luma_sampler_.Start(luma_plane, grid, width);
  // The chroma planes are sampled at the same places of the picture.
  PlaneSampler::Plane planes[2];
  planes[0].data = u_plane;
  planes[0].stride = stride_u;
  planes[1].data = v_plane;
  planes[1].stride = stride_v;
  for (auto& c : planes) {
    c.width = Half(plane_width);
    c.height = Half(plane_height);
  }
  PlaneSampler::Grid half_grid;
  half_grid.left = crop.left / 2;
  half_grid.top = crop.top / 2;
  half_grid.step_x = fx / 2;
  half_grid.step_y = fy / 2;
  u_sampler_.Start(planes[0], half_grid, width);
  v_sampler_.Start(planes[1], half_grid, width);
  const PlaneSampler::Simd simd = luma_sampler_.simd();
  uint8_t* out_u = out ? out->data + out->plane_sizes[0] : nullptr;
  uint8_t* out_v = out ? out_u + out->plane_sizes[1] : nullptr;
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* dst = rgb + static_cast<size_t>(y) * row;
    uint8_t* to = mirrored ? unmirrored_.data() : dst;
    if (luma_sampler_.in_place()) {
      YuvRowToBgra(luma_sampler_.Row(y), u_sampler_.Row(y), v_sampler_.Row(y),
                   to, width, matrix, simd);
    } else {
      BlendYuvRowToBgra(luma_sampler_.RowTaps(y), u_sampler_.RowTaps(y),
                        v_sampler_.RowTaps(y), to, width, matrix, simd);
    }
    if (mirrored)
      libyuv::ARGBMirror(to, row, dst, row, width, 1);
    // The read-back's conversion to video-range I420 takes rows in pairs
    // (an odd last row alone), as it would over the whole picture.
    if (out && (y % 2 == 1 || y == height - 1)) {
      const int32_t first = y - y % 2;
      if (libyuv::ARGBToI420(
              rgb + static_cast<size_t>(first) * row, row,
              out->data + static_cast<size_t>(first) * width, width,
              out_u + static_cast<size_t>(first / 2) * half, half,
              out_v + static_cast<size_t>(first / 2) * half, half, width,
              y - first + 1) != 0) {
        return false;
      }
    }
  }
  return true;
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
