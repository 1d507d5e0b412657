// Nexa library figures beside their references, in one run:
// exp_real64 against glibc exp; 4:2:0 to B, G, R at 1280x720 against
// libyuv I420ToRGB24 and cv::cvtColor; resizing 1280x720 to 320x240 against
// cv::resize (INTER_LINEAR) and libyuv ScalePlane (bilinear); 96x96 crops
// against an OpenCV region copy.
#include <benchmark/benchmark.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "libyuv/convert_argb.h"
#include "libyuv/scale.h"
#include "nexa/image/nexa_image.h"
#include "nexa/matrix/nexa_math.h"

namespace {

// Both sizes are even, so I420 chroma halves exactly to 640x360 and a frame takes 1280 * 720 * 3 /
// 2 = 1382400 bytes.
constexpr int kW = 1280, kH = 720;

// The fixed seed gives both exp benchmarks the same million values. Within -700..700 the result
// stays a finite, normal double: overflow starts near 709.8 and subnormals near -708.4.
std::vector<double> ExpInputs() {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> d(-700.0, 700.0);
  std::vector<double> x(1000000);
  for (double& v : x)
    v = d(rng);
  return x;
}

void BM_ExpReal64_Nexa(benchmark::State& state) {
  const std::vector<double> in = ExpInputs();
  // Sized before the loop so that the assignment in each pass reuses this storage and allocates
  // nothing.
  std::vector<double> x(in.size());
  for (auto _ : state) {
    // The exponential is written in place, so the inputs must be restored each pass, or the next
    // one would take exp of exp. The copy is timed, here and in the glibc loop alike.
    x = in;
    exp_real64(x.data(), static_cast<int>(x.size()));
    benchmark::DoNotOptimize(x.data());
  }
  // kIsRate divides the value count by the elapsed seconds and kInvert flips it, so the counter is
  // in seconds per value: a 5 ms pass gives 5e-3 / 1e6 = 5e-9, printed as 5n.
  state.counters["ns_per_value"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * in.size(),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ExpReal64_Nexa)->Unit(benchmark::kMillisecond);

void BM_ExpReal64_Glibc(benchmark::State& state) {
  const std::vector<double> in = ExpInputs();
  std::vector<double> x(in.size());
  for (auto _ : state) {
    x = in;
    for (double& v : x)
      v = std::exp(v);
    benchmark::DoNotOptimize(x.data());
  }
  state.counters["ns_per_value"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * in.size(),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ExpReal64_Glibc)->Unit(benchmark::kMillisecond);

// An I420 noise frame, built from a fixed seed so that the three colour conversions read identical
// bytes. It owns the image and releases it when the benchmark returns.
struct Frame {
  Frame() : image(nexa_image_create(kW, kH, 5)) {
    std::mt19937 rng(2);
    int64_t n = nexa_matrix_data_length(image);
    for (int64_t i = 0; i < n; ++i)
      image->data[i] = static_cast<uint8_t>(rng());
  }
  ~Frame() { nexa_matrix_destroy(&image); }
  nexa_image* image;
};

void BM_I420ToBgr_Nexa(benchmark::State& state) {
  Frame f;
  nexa_image* bgr = nexa_image_create(kW, kH, 0);
  for (auto _ : state)
    nexa_image_convert_color(bgr, f.image, NEXA_CVT_I4202BGR);
  // Items are pixels, 921600 per iteration. The 64-bit iteration count comes first, which keeps
  // the whole product in 64 bits.
  state.SetItemsProcessed(state.iterations() * kW * kH);
  nexa_matrix_destroy(&bgr);
}
BENCHMARK(BM_I420ToBgr_Nexa)->Unit(benchmark::kMicrosecond);

void BM_I420ToBgr_LibyuvI420ToRGB24(benchmark::State& state) {
  Frame f;
  std::vector<uint8_t> bgr(3 * kW * kH);
  for (auto _ : state) {
    // RGB24 in libyuv lies in memory as B, G, R, so the output order matches the other two. Chroma
    // strides are 640 bytes, the output stride 3840.
    libyuv::I420ToRGB24(f.image->data, kW, f.image->plane1, kW / 2,
                        f.image->plane2, kW / 2, bgr.data(), 3 * kW, kW, kH);
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_I420ToBgr_LibyuvI420ToRGB24)->Unit(benchmark::kMicrosecond);

void BM_I420ToBgr_OpenCv(benchmark::State& state) {
  cv::setNumThreads(1);
  Frame f;
  // A header over the frame's own buffer, without a copy: 720 rows of luma plus 360 rows' worth of
  // chroma make 1080. This needs U and V to follow Y without gaps.
  cv::Mat yuv(kH * 3 / 2, kW, CV_8UC1, f.image->data);
  cv::Mat bgr(kH, kW, CV_8UC3);
  for (auto _ : state)
    cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_I420);
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
BENCHMARK(BM_I420ToBgr_OpenCv)->Unit(benchmark::kMicrosecond);

// Owns a source filled with a repeatable pattern and a destination of the same format, so that
// rival resizers and croppers start from equal pixels.
struct Pair {
  Pair(int format, int sw, int sh, int dw, int dh)
      : src(nexa_image_create(sw, sh, format)),
        dst(nexa_image_create(dw, dh, format)) {
    // x counts bytes along the row, not pixels. For x = 16, y = 2 the value is (48 + 10) ^ 2 = 56;
    // the cast keeps the low 8 bits.
    for (int y = 0; y < sh; ++y)
      for (int64_t x = 0; x < src->row_length0; ++x)
        src->data[y * src->row_length0 + x] =
            static_cast<uint8_t>((x * 3 + y * 5) ^ (x >> 3));
  }
  ~Pair() {
    nexa_matrix_destroy(&src);
    nexa_matrix_destroy(&dst);
  }
  nexa_image* src;
  nexa_image* dst;
};

void BM_Resize720To240Bgr_Nexa(benchmark::State& state) {
  Pair p(0, kW, kH, 320, 240);
  for (auto _ : state)
    nexa_image_resize(p.dst, p.src, 1);
}
BENCHMARK(BM_Resize720To240Bgr_Nexa)->Unit(benchmark::kMicrosecond);

// OpenCV on one thread: the library starts none.
void BM_Resize720To240Bgr_OpenCvLinear(benchmark::State& state) {
  cv::setNumThreads(1);
  Pair p(0, kW, kH, 320, 240);
  // Both headers wrap the pair's buffers. As dst already has the requested size and type,
  // cv::resize writes into it and allocates nothing in the loop.
  cv::Mat src(kH, kW, CV_8UC3, p.src->data),
      dst(240, 320, CV_8UC3, p.dst->data);
  for (auto _ : state)
    cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_LINEAR);
}
BENCHMARK(BM_Resize720To240Bgr_OpenCvLinear)->Unit(benchmark::kMicrosecond);

void BM_Resize720To240Grey_Nexa(benchmark::State& state) {
  Pair p(2, kW, kH, 320, 240);
  for (auto _ : state)
    nexa_image_resize(p.dst, p.src, 1);
}
BENCHMARK(BM_Resize720To240Grey_Nexa)->Unit(benchmark::kMicrosecond);

void BM_Resize720To240Grey_LibyuvScalePlane(benchmark::State& state) {
  Pair p(2, kW, kH, 320, 240);
  for (auto _ : state) {
    // Works on a single plane, hence the grey format with strides equal to the widths. The
    // bilinear filter is chosen over the box filter, which would average the whole source area.
    libyuv::ScalePlane(p.src->data, kW, kW, kH, p.dst->data, 320, 320, 240,
                       libyuv::kFilterBilinear);
  }
}
BENCHMARK(BM_Resize720To240Grey_LibyuvScalePlane)
    ->Unit(benchmark::kMicrosecond);

void BM_Resize720To240Grey_OpenCvLinear(benchmark::State& state) {
  cv::setNumThreads(1);
  Pair p(2, kW, kH, 320, 240);
  cv::Mat src(kH, kW, CV_8UC1, p.src->data),
      dst(240, 320, CV_8UC1, p.dst->data);
  for (auto _ : state)
    cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_LINEAR);
}
BENCHMARK(BM_Resize720To240Grey_OpenCvLinear)->Unit(benchmark::kMicrosecond);

void BM_Crop96_Nexa(benchmark::State& state) {
  Pair p(0, kW, kH, 96, 96);
  const nexa_point offset = {600, 300};
  const nexa_size size = {96, 96};
  for (auto _ : state)
    nexa_image_crop(p.dst, p.src, &offset, &size);
}
BENCHMARK(BM_Crop96_Nexa);

void BM_Crop96_OpenCvRoiCopy(benchmark::State& state) {
  Pair p(0, kW, kH, 96, 96);
  // The rectangle taken in the loop is only a view; copyTo moves the 96 * 96 * 3 = 27648 bytes,
  // into storage that already fits.
  cv::Mat src(kH, kW, CV_8UC3, p.src->data), dst(96, 96, CV_8UC3, p.dst->data);
  for (auto _ : state)
    src(cv::Rect(600, 300, 96, 96)).copyTo(dst);
}
BENCHMARK(BM_Crop96_OpenCvRoiCopy);

// The detectors' step: a 200x200 face region brought to 96x96.
void BM_Crop200Resize96_Nexa(benchmark::State& state) {
  // The pair's destination serves as the 200x200 intermediate: the crop fills it, then the resize
  // reads it, so the two calls must keep this order.
  Pair p(0, kW, kH, 200, 200);
  nexa_image* out = nexa_image_create(96, 96, 0);
  const nexa_point offset = {600, 300};
  const nexa_size size = {200, 200};
  for (auto _ : state) {
    nexa_image_crop(p.dst, p.src, &offset, &size);
    nexa_image_resize(out, p.dst, 1);
  }
  nexa_matrix_destroy(&out);
}
BENCHMARK(BM_Crop200Resize96_Nexa);

void BM_Crop200Resize96_OpenCvLinear(benchmark::State& state) {
  cv::setNumThreads(1);
  Pair p(0, kW, kH, 96, 96);
  cv::Mat src(kH, kW, CV_8UC3, p.src->data), dst(96, 96, CV_8UC3, p.dst->data);
  // Allocated once outside the loop, as the intermediate of the Nexa variant is, so neither side
  // times an allocation.
  cv::Mat region(200, 200, CV_8UC3);
  // The same two steps: copy the region out, then resize it.
  for (auto _ : state) {
    src(cv::Rect(600, 300, 200, 200)).copyTo(region);
    cv::resize(region, dst, dst.size(), 0, 0, cv::INTER_LINEAR);
  }
}
BENCHMARK(BM_Crop200Resize96_OpenCvLinear);

}  // namespace
