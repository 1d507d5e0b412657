// The image process turning a 1280x720 camera frame (RGBA or NV12) into a
// 256x256x3 float model input through a 15-degree rotation with mean and
// normal, one thread, beside OpenCV doing the same work: warpAffine (RGBA:
// bilinear, as ours; NV12: nearest, as ours, after cvtColor of the frame to
// RGB, which the YUV layouts need first), cvtColor and convertTo. Target:
// ours within 2x of OpenCV's time per source format. Below them the pixel
// converters and normalisers alone, per SIMD level beside scalar, over
// 256-pixel rows (one chunk of the image process).
//
//   for l in scalar sse avx2; do ULMO_SIMD=$l build/bench/bench/tavo_bench
//     --benchmark_filter='UlmoImage(Rgba|Nv12)'; done
//   for n in 0 1 2; do build/bench/bench/tavo_bench
//     --benchmark_filter="UlmoImage(Converter|Normaliser)/.*/level:$n"; done
// (each loop on one line).
//
// One level per run: 128-bit forms timed right after 256-bit ones in the
// same process come out several times slower than on their own.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "ulmo/backend/cpu/compute/image_normalize.h"
#include "ulmo/backend/cpu/compute/pixel_converter.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/cv/image_process.h"
#include "ulmo/cv/matrix.h"

namespace {

constexpr int kW = 1280, kH = 720, kOut = 256;
constexpr float kMean = 127.5f, kNormal = 1.0f / 127.5f;

std::vector<uint8_t> Noise(size_t n) {
  std::mt19937 rng(113);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v)
    b = static_cast<uint8_t>(rng());
  return v;
}

// Destination pixel to source position: the output square covers the
// frame's middle 720x720, turned 15 degrees about the centres.
cv::Matx23d DestToSource() {
  const double a = 15.0 * M_PI / 180.0, s = static_cast<double>(kH) / kOut;
  const double c = std::cos(a) * s, n = std::sin(a) * s;
  const double cx = kOut / 2.0, cy = kOut / 2.0;
  return {c, -n, kW / 2.0 - c * cx + n * cy, n, c, kH / 2.0 - n * cx - c * cy};
}

void OursWhole(benchmark::State& state, int format, int filter) {
  const std::vector<uint8_t> frame =
      Noise(format == Ulmo::CV::RGBA ? size_t{kW} * kH * 4 : kW * kH * 3 / 2);
  Ulmo::CV::ImageProcessConfig config;
  config.sourceFormat = format;
  config.destFormat = Ulmo::CV::RGB;
  config.filterType = filter;
  for (int c = 0; c < 3; ++c) {
    config.mean[c] = kMean;
    config.normal[c] = kNormal;
  }
  auto process = Ulmo::CV::ImageProcess::create(config);
  const cv::Matx23d m = DestToSource();
  Ulmo::CV::Matrix matrix;
  matrix.setAll(static_cast<float>(m(0, 0)), static_cast<float>(m(0, 1)),
                static_cast<float>(m(0, 2)), static_cast<float>(m(1, 0)),
                static_cast<float>(m(1, 1)), static_cast<float>(m(1, 2)), 0, 0,
                1);
  process->setMatrix(matrix);
  std::vector<float> out(kOut * kOut * 3);
  for (auto _ : state) {
    const Ulmo::ErrorCode code = process->convertToBuffer(
        frame.data(), kW, kH, 0, reinterpret_cast<uint8_t*>(out.data()), kOut,
        kOut, 3, 0, Ulmo::kFloat32);
    if (code != Ulmo::Success) {
      state.SkipWithError("convertToBuffer failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kOut * kOut);
  state.SetLabel(Ulmo::simdLevelName(Ulmo::configuredSimdLevel()));
}

void OpenCvWhole(benchmark::State& state, bool nv12) {
  const std::vector<uint8_t> frame =
      Noise(nv12 ? kW * kH * 3 / 2 : size_t{kW} * kH * 4);
  const cv::Mat src(nv12 ? kH * 3 / 2 : kH, kW, nv12 ? CV_8UC1 : CV_8UC4,
                    const_cast<uint8_t*>(frame.data()));
  const cv::Matx23d m = DestToSource();
  cv::setNumThreads(1);
  cv::Mat rgbFrame, warped, rgb, out;
  for (auto _ : state) {
    if (nv12) {
      cv::cvtColor(src, rgbFrame, cv::COLOR_YUV2RGB_NV12);
      cv::warpAffine(rgbFrame, rgb, m, {kOut, kOut},
                     cv::INTER_NEAREST | cv::WARP_INVERSE_MAP,
                     cv::BORDER_REPLICATE);
    } else {
      cv::warpAffine(src, warped, m, {kOut, kOut},
                     cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                     cv::BORDER_REPLICATE);
      cv::cvtColor(warped, rgb, cv::COLOR_RGBA2RGB);
    }
    rgb.convertTo(out, CV_32F, kNormal, -kMean * kNormal);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * kOut * kOut);
}

void BM_UlmoImageRgbaOurs(benchmark::State& state) {
  OursWhole(state, Ulmo::CV::RGBA, Ulmo::CV::FILTER_BILINEAR);
}
void BM_UlmoImageRgbaOpenCv(benchmark::State& state) {
  OpenCvWhole(state, false);
}
void BM_UlmoImageNv12Ours(benchmark::State& state) {
  OursWhole(state, Ulmo::CV::NV12, Ulmo::CV::FILTER_NEAREST);
}
void BM_UlmoImageNv12OpenCv(benchmark::State& state) {
  OpenCvWhole(state, true);
}
BENCHMARK(BM_UlmoImageRgbaOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UlmoImageRgbaOpenCv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UlmoImageNv12Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UlmoImageNv12OpenCv)->Unit(benchmark::kMicrosecond);

// Kernels over one 256-pixel chunk; the argument is the SIMD level.
constexpr size_t kRow = 256;

void BM_UlmoImageConverter(benchmark::State& state, int from, int to) {
  const auto level = static_cast<Ulmo::SimdLevel>(state.range(0));
  if (static_cast<int>(level) > static_cast<int>(Ulmo::cpuSimdLevel())) {
    state.SkipWithError("level not available on this CPU");
    return;
  }
  const Ulmo::CV::PixelConverter f =
      Ulmo::CV::selectPixelConverterAt(level, from, to);
  const std::vector<uint8_t> in = Noise(4 * kRow);
  std::vector<uint8_t> out(4 * kRow);
  for (auto _ : state) {
    f(in.data(), out.data(), kRow);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRow);
  state.SetLabel(Ulmo::simdLevelName(level));
}

void BM_UlmoImageNormaliser(benchmark::State& state, int format, int dest) {
  const auto level = static_cast<Ulmo::SimdLevel>(state.range(0));
  if (static_cast<int>(level) > static_cast<int>(Ulmo::cpuSimdLevel())) {
    state.SkipWithError("level not available on this CPU");
    return;
  }
  const Ulmo::CV::BlitFloat f =
      Ulmo::CV::chooseBlitToFloatAt(level, format, dest);
  const std::vector<uint8_t> in = Noise(4 * kRow);
  std::vector<float> out(4 * kRow);
  const float mean[4] = {kMean, kMean, kMean, kMean};
  const float normal[4] = {kNormal, kNormal, kNormal, kNormal};
  for (auto _ : state) {
    f(in.data(), out.data(), mean, normal, kRow);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRow);
  state.SetLabel(Ulmo::simdLevelName(level));
}

#define ULMO_IMAGE_LEVELS DenseRange(0, 2)->ArgName("level")
BENCHMARK_CAPTURE(BM_UlmoImageConverter, Nv12ToRgb, 12, 1)->ULMO_IMAGE_LEVELS;
BENCHMARK_CAPTURE(BM_UlmoImageConverter, Nv21ToBgra, 11, 4)->ULMO_IMAGE_LEVELS;
BENCHMARK_CAPTURE(BM_UlmoImageConverter, RgbaToRgb, 0, 1)->ULMO_IMAGE_LEVELS;
BENCHMARK_CAPTURE(BM_UlmoImageConverter, RgbaToBgr, 0, 2)->ULMO_IMAGE_LEVELS;
BENCHMARK_CAPTURE(BM_UlmoImageConverter, RgbaToBgra, 0, 4)->ULMO_IMAGE_LEVELS;
BENCHMARK_CAPTURE(BM_UlmoImageConverter, RgbToBgr, 1, 2)->ULMO_IMAGE_LEVELS;
BENCHMARK_CAPTURE(BM_UlmoImageConverter, RgbaToGray, 0, 3)->ULMO_IMAGE_LEVELS;
BENCHMARK_CAPTURE(BM_UlmoImageConverter, GrayToRgba, 3, 0)->ULMO_IMAGE_LEVELS;
BENCHMARK_CAPTURE(BM_UlmoImageNormaliser, Rgb, 1, 3)->ULMO_IMAGE_LEVELS;
BENCHMARK_CAPTURE(BM_UlmoImageNormaliser, RgbToC4, 1, 4)->ULMO_IMAGE_LEVELS;
BENCHMARK_CAPTURE(BM_UlmoImageNormaliser, Rgba, 0, 4)->ULMO_IMAGE_LEVELS;
BENCHMARK_CAPTURE(BM_UlmoImageNormaliser, Gray, 3, 1)->ULMO_IMAGE_LEVELS;

}  // namespace
