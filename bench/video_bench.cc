// Picture conversions through the system's buffers against libyuv called
// directly on plain arrays, with the same pictures; and the SPS rewrite
// rate. The figures that matter are the ratios of each pair.
#include <cstdint>
#include <vector>

#include "base/common_video/h264/sps_vui_rewriter.h"
#include "base/video/i420_buffer.h"
#include "base/video/nv12_scale.h"
#include "benchmark/benchmark.h"
#include "libyuv/convert.h"
#include "libyuv/planar_functions.h"
#include "libyuv/scale.h"
#include "platform/media/pixel_buffer.h"

namespace {

// Times pairs of benchmarks that do the same conversion or scaling, one on the project's buffers
// or scaler and one with libyuv on tightly packed vectors, then an SPS rewrite that stands alone.
// Fill gives the source pictures a repeatable pattern, and small wrappers own the picture memory
// for the length of a benchmark. Sources, destinations and the scratch declared here are allocated
// before the timed loop, and each picture pass ends in ClobberMemory so that the compiler must
// carry out the writes. Both halves of a pair count the same bytes, which makes their rates
// comparable.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kHalfWidth = kWidth / 2;
constexpr int kHalfHeight = kHeight / 2;

// The shift varies the pattern from row to row. With i * 13 alone the low byte repeats every 256
// bytes, and a 1280-byte row is 5 * 256, so all rows would be equal; with it, row 1 starts at
// 16640 + 10, stored as 10, against 0 for row 0.
void Fill(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    p[i] = static_cast<uint8_t>(i * 13 + (i >> 7));
}

// A camera-style '420f' pixel buffer.
class Nv12PixelBuffer {
 public:
  Nv12PixelBuffer() {
    platform::CVPixelBufferCreate(
        kWidth, kHeight,
        platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr,
        &buffer_);
    // The fill runs over stride * height bytes, so padding at the row ends is written as well when
    // the stride exceeds the width. The UV plane has half the rows.
    Fill(y(), y_stride() * kHeight);
    Fill(uv(), uv_stride() * kHalfHeight);
  }
  ~Nv12PixelBuffer() { platform::CVPixelBufferRelease(buffer_); }
  uint8_t* y() const {
    return static_cast<uint8_t*>(
        platform::CVPixelBufferGetBaseAddressOfPlane(buffer_, 0));
  }
  uint8_t* uv() const {
    return static_cast<uint8_t*>(
        platform::CVPixelBufferGetBaseAddressOfPlane(buffer_, 1));
  }
  int y_stride() const {
    return static_cast<int>(
        platform::CVPixelBufferGetBytesPerRowOfPlane(buffer_, 0));
  }
  int uv_stride() const {
    return static_cast<int>(
        platform::CVPixelBufferGetBytesPerRowOfPlane(buffer_, 1));
  }

 private:
  platform::CVPixelBufferRef buffer_ = nullptr;
};

struct PlainNv12 {
  // An interleaved chroma row holds 640 U/V pairs, 1280 bytes, so uv is as wide as y and half as
  // high: 460,800 bytes.
  PlainNv12() : y(kWidth * kHeight), uv(kWidth * kHalfHeight) {
    Fill(y.data(), y.size());
    Fill(uv.data(), uv.size());
  }
  std::vector<uint8_t> y, uv;
};

struct PlainI420 {
  PlainI420(int w, int h)
      : w(w), h(h), y(w * h), u((w / 2) * (h / 2)), v((w / 2) * (h / 2)) {
    Fill(y.data(), y.size());
    Fill(u.data(), u.size());
    Fill(v.data(), v.size());
  }
  int w, h;
  std::vector<uint8_t> y, u, v;
};

// 1280 * 720 * 3 / 2 is 1,382,400 bytes, one full-size source picture. The scaling benchmarks use
// it too, so their rates count the input read, not the smaller output.
const int64_t kFrameBytes = kWidth * kHeight * 3 / 2;

void BM_Nv12ToI420_Ours(benchmark::State& state) {
  Nv12PixelBuffer src;
  rtc::scoped_refptr<webrtc::I420Buffer> dst =
      webrtc::I420Buffer::Create(kWidth, kHeight);
  webrtc::Nv12ToI420Converter converter;
  for (auto _ : state) {
    // Rows may be padded in either buffer, so the strides come from the objects rather than from
    // kWidth.
    converter.Convert(src.y(), src.y_stride(), src.uv(), src.uv_stride(),
                      kWidth, kHeight, dst->mutableDataY(), dst->strideY(),
                      dst->mutableDataU(), dst->strideU(), dst->mutableDataV(),
                      dst->strideV(), kWidth, kHeight);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

void BM_Nv12ToI420_Libyuv(benchmark::State& state) {
  PlainNv12 src;
  PlainI420 dst(kWidth, kHeight);
  for (auto _ : state) {
    libyuv::NV12ToI420(src.y.data(), kWidth, src.uv.data(), kWidth,
                       dst.y.data(), kWidth, dst.u.data(), kHalfWidth,
                       dst.v.data(), kHalfWidth, kWidth, kHeight);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

// NV12 1280x720 scaled to I420 640x360 (the converter's scaling path).
void BM_Nv12ToI420Scaled_Ours(benchmark::State& state) {
  Nv12PixelBuffer src;
  rtc::scoped_refptr<webrtc::I420Buffer> dst =
      webrtc::I420Buffer::Create(kHalfWidth, kHalfHeight);
  webrtc::Nv12ToI420Converter converter;
  for (auto _ : state) {
    converter.Convert(src.y(), src.y_stride(), src.uv(), src.uv_stride(),
                      kWidth, kHeight, dst->mutableDataY(), dst->strideY(),
                      dst->mutableDataU(), dst->strideU(), dst->mutableDataV(),
                      dst->strideV(), kHalfWidth, kHalfHeight);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

void BM_Nv12ToI420Scaled_Libyuv(benchmark::State& state) {
  PlainNv12 src;
  PlainI420 dst(kHalfWidth, kHalfHeight);
  std::vector<uint8_t> u(kHalfWidth * kHalfHeight), v(kHalfWidth * kHalfHeight);
  for (auto _ : state) {
    // Takes two passes: the UV plane is first split into separate 640x360 planes, since I420Scale
    // takes planar chroma, then all three planes are scaled by half. The extra pass and its
    // scratch are part of this baseline's cost.
    libyuv::SplitUVPlane(src.uv.data(), kWidth, u.data(), kHalfWidth, v.data(),
                         kHalfWidth, kHalfWidth, kHalfHeight);
    libyuv::I420Scale(src.y.data(), kWidth, u.data(), kHalfWidth, v.data(),
                      kHalfWidth, kWidth, kHeight, dst.y.data(), kHalfWidth,
                      dst.u.data(), kHalfWidth / 2, dst.v.data(),
                      kHalfWidth / 2, kHalfWidth, kHalfHeight,
                      libyuv::kFilterBox);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

// I420 1280x720 to 640x360 between two I420 buffers.
void BM_I420Scale_Ours(benchmark::State& state) {
  rtc::scoped_refptr<webrtc::I420Buffer> src =
      webrtc::I420Buffer::Create(kWidth, kHeight);
  // One Fill writes all three planes, which relies on them lying in one block of blockSize() bytes
  // that starts at the Y pointer.
  Fill(src->mutableDataY(), src->blockSize());
  rtc::scoped_refptr<webrtc::I420Buffer> dst =
      webrtc::I420Buffer::Create(kHalfWidth, kHalfHeight);
  for (auto _ : state) {
    // The libyuv call is the same as in BM_I420Scale_Libyuv, so a gap between the two comes from
    // the buffers' layout and accessors.
    libyuv::I420Scale(src->dataY(), src->strideY(), src->dataU(),
                      src->strideU(), src->dataV(), src->strideV(),
                      src->width(), src->height(), dst->mutableDataY(),
                      dst->strideY(), dst->mutableDataU(), dst->strideU(),
                      dst->mutableDataV(), dst->strideV(), dst->width(),
                      dst->height(), libyuv::kFilterBox);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

void BM_I420Scale_Libyuv(benchmark::State& state) {
  PlainI420 src(kWidth, kHeight);
  PlainI420 dst(kHalfWidth, kHalfHeight);
  for (auto _ : state) {
    libyuv::I420Scale(src.y.data(), kWidth, src.u.data(), kHalfWidth,
                      src.v.data(), kHalfWidth, kWidth, kHeight, dst.y.data(),
                      kHalfWidth, dst.u.data(), kHalfWidth / 2, dst.v.data(),
                      kHalfWidth / 2, kHalfWidth, kHalfHeight,
                      libyuv::kFilterBox);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

// NV12 1280x720 to NV12 640x360 (the hardware encoder's input scaling).
void BM_ScaleNv12_Ours(benchmark::State& state) {
  Nv12PixelBuffer src;
  std::vector<uint8_t> dst_y(kHalfWidth * kHalfHeight),
      dst_uv(kHalfWidth * kHalfHeight / 2);
  // The scratch size depends on both picture sizes, so it is asked for with the same four
  // dimensions that ScaleNv12 gets below.
  std::vector<uint8_t> tmp(
      webrtc::ScaleNv12TempSize(kWidth, kHeight, kHalfWidth, kHalfHeight));
  for (auto _ : state) {
    webrtc::ScaleNv12(tmp.data(), src.y(), src.y_stride(), src.uv(),
                      src.uv_stride(), kWidth, kHeight, dst_y.data(),
                      kHalfWidth, dst_uv.data(), kHalfWidth, kHalfWidth,
                      kHalfHeight);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

void BM_ScaleNv12_Libyuv(benchmark::State& state) {
  PlainNv12 src;
  std::vector<uint8_t> dst_y(kHalfWidth * kHalfHeight),
      dst_uv(kHalfWidth * kHalfHeight / 2);
  // su and sv hold the split source chroma, 640x360 each; du and dv hold the scaled chroma,
  // 320x180 or 57,600 bytes each.
  std::vector<uint8_t> su(kHalfWidth * kHalfHeight),
      sv(kHalfWidth * kHalfHeight), du(kHalfWidth * kHalfHeight / 4),
      dv(kHalfWidth * kHalfHeight / 4);
  for (auto _ : state) {
    libyuv::SplitUVPlane(src.uv.data(), kWidth, su.data(), kHalfWidth,
                         sv.data(), kHalfWidth, kHalfWidth, kHalfHeight);
    libyuv::I420Scale(src.y.data(), kWidth, su.data(), kHalfWidth, sv.data(),
                      kHalfWidth, kWidth, kHeight, dst_y.data(), kHalfWidth,
                      du.data(), kHalfWidth / 2, dv.data(), kHalfWidth / 2,
                      kHalfWidth, kHalfHeight, libyuv::kFilterBox);
    // The merge width is counted in U/V pairs: 320 pairs fill a 640-byte row.
    libyuv::MergeUVPlane(du.data(), kHalfWidth / 2, dv.data(), kHalfWidth / 2,
                         dst_uv.data(), kHalfWidth, kHalfWidth / 2,
                         kHalfHeight / 2);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

// An encoder's SPS (High profile, 1280x720, VUI with timing and a
// bitstream restriction), parsed and rewritten with a BT.709 full-range
// colour space.
void BM_SpsParseAndVuiRewrite(benchmark::State& state) {
  const uint8_t kSps[] = {0x64, 0x00, 0x1f, 0xac, 0xd9, 0x40, 0x50, 0x05, 0xbb,
                          0x01, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00,
                          0x03, 0x03, 0x20, 0xf1, 0x83, 0x19, 0x60};
  webrtc::SpsVuiRewriter::ColorIds color;
  color.primaries = 1;
  color.transfer = 1;
  color.matrix = 1;
  color.range = 2;
  rtc::Buffer out;
  // Reserving up front keeps the buffer's first allocation out of the loop; Clear drops the
  // contents and keeps the capacity.
  out.EnsureCapacity(64);
  int rewritten = 0;
  for (auto _ : state) {
    out.Clear();
    std::optional<webrtc::H264SpsFields> sps;
    rewritten += webrtc::SpsVuiRewriter::ParseAndRewriteSps(
                     kSps, sizeof(kSps), &sps, &out, color) ==
                 webrtc::SpsVuiRewriter::kSpsRewritten;
    benchmark::DoNotOptimize(out.data());
  }
  // Each successful rewrite adds 1, so the sum must equal the iteration count. A parse that gave
  // up early would otherwise be reported as a fast rate.
  if (rewritten != state.iterations())
    state.SkipWithError("the SPS was not rewritten");
  state.SetItemsProcessed(state.iterations());
}

// Results come out in registration order by default, so each pair is registered side by side.
BENCHMARK(BM_Nv12ToI420_Ours);
BENCHMARK(BM_Nv12ToI420_Libyuv);
BENCHMARK(BM_Nv12ToI420Scaled_Ours);
BENCHMARK(BM_Nv12ToI420Scaled_Libyuv);
BENCHMARK(BM_I420Scale_Ours);
BENCHMARK(BM_I420Scale_Libyuv);
BENCHMARK(BM_ScaleNv12_Ours);
BENCHMARK(BM_ScaleNv12_Libyuv);
BENCHMARK(BM_SpsParseAndVuiRewrite);

}  // namespace
