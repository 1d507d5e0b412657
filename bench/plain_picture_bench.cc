// The camera picture's CPU path per frame: a 720x1280 NV12 camera frame of
// the synthetic pattern cropped, scaled and converted to the output's I420
// as the render plugin does when nothing is composed with it.
//   BM_PlainPictureConvert/W/H/F: one frame to W x H (544x960 scales every
//     plane; 720x1280 is pixel for pixel) as I420 (F 0, what a software
//     encoder takes) or BGRA (F 1).
//   BM_Nv12ToArgbReference/W/H: the colour converter's own NV12 to BGRA of
//     a W x H frame, the reference: no scaling and the nearest chroma, so
//     less work than the picture's bilinear sampling at every pixel.
//   BM_PlaneSampler/vector: the scaling of one frame's three planes alone
//     at 544x960, with the vector loops (1) or the plain ones (0).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/duv_video_frame.h"
#include "core/image_format.h"
#include "libyuv/convert_argb.h"
#include "platform/capture/synthetic_picture.h"
#include "render/plain_picture.h"
#include "render/plane_sampler.h"

namespace {

constexpr int kCameraWidth = 720;
constexpr int kCameraHeight = 1280;

std::unique_ptr<duv::VideoFrame> CameraFrame() {
  const int32_t strides[4] = {kCameraWidth, kCameraWidth, 0, 0};
  auto frame = std::make_unique<duv::VideoFrame>(
      kCameraWidth, kCameraHeight, strides, avcore::kImageFormatNV12, 0, 0);
  platform::RenderSyntheticPictureNV12(
      42, 30, kCameraWidth, kCameraHeight, frame->data, kCameraWidth,
      frame->data + frame->plane_sizes[0], kCameraWidth);
  return frame;
}

void BM_PlainPictureConvert(benchmark::State& state) {
  const int32_t width = static_cast<int32_t>(state.range(0));
  const int32_t height = static_cast<int32_t>(state.range(1));
  const int32_t format =
      state.range(2) != 0 ? avcore::kImageFormatBGRA : avcore::kImageFormatI420;
  const std::unique_ptr<duv::VideoFrame> frame = CameraFrame();
  avcore::PlainPicture plain;
  for (auto _ : state) {
    auto out = plain.Convert(*frame, width, height, false, format);
    if (!out) {
      state.SkipWithError("not converted");
      return;
    }
    benchmark::DoNotOptimize(out->data);
  }
  state.counters["fps"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainPictureConvert)
    ->Args({544, 960, 0})
    ->Args({720, 1280, 0})
    ->Args({544, 960, 1})
    ->Args({720, 1280, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_Nv12ToArgbReference(benchmark::State& state) {
  const int32_t width = static_cast<int32_t>(state.range(0));
  const int32_t height = static_cast<int32_t>(state.range(1));
  std::vector<uint8_t> nv12(static_cast<size_t>(width) * height * 3 / 2);
  platform::RenderSyntheticPictureNV12(42, 30, width, height, nv12.data(),
                                       width, nv12.data() + width * height,
                                       width);
  std::vector<uint8_t> argb(static_cast<size_t>(width) * height * 4);
  for (auto _ : state) {
    libyuv::NV12ToARGBMatrix(nv12.data(), width, nv12.data() + width * height,
                             width, argb.data(), width * 4,
                             &libyuv::kYuvJPEGConstants, width, height);
    benchmark::DoNotOptimize(argb.data());
  }
}
BENCHMARK(BM_Nv12ToArgbReference)
    ->Args({544, 960})
    ->Args({720, 1280})
    ->Unit(benchmark::kMicrosecond);

// The three planes of a 720x1280 picture to 544x960, as the CPU path
// samples them (chroma at every output pixel).
void BM_PlaneSampler(benchmark::State& state) {
  constexpr int32_t kWidth = 544;
  constexpr int32_t kHeight = 960;
  std::vector<uint8_t> luma(kCameraWidth * kCameraHeight);
  std::vector<uint8_t> chroma(kCameraWidth / 2 * kCameraHeight / 2);
  for (size_t i = 0; i < luma.size(); ++i)
    luma[i] = static_cast<uint8_t>(i * 7 + i / kCameraWidth);
  for (size_t i = 0; i < chroma.size(); ++i)
    chroma[i] = static_cast<uint8_t>(i * 3 + i / 360);
  std::vector<uint8_t> out(3 * kWidth * kHeight);
  avcore::PlaneSampler luma_sampler(state.range(0) != 0);
  avcore::PlaneSampler chroma_sampler(state.range(0) != 0);
  const double step = static_cast<double>(kCameraWidth) / kWidth;
  avcore::PlaneSampler::Plane y{luma.data(), kCameraWidth, kCameraWidth,
                                kCameraHeight};
  avcore::PlaneSampler::Plane c{chroma.data(), kCameraWidth / 2,
                                kCameraWidth / 2, kCameraHeight / 2};
  for (auto _ : state) {
    luma_sampler.Sample(y, {0, 0, step, step}, out.data(), kWidth, kWidth,
                        kHeight);
    for (int i = 1; i <= 2; ++i) {
      chroma_sampler.Sample(c, {0, 0, step / 2, step / 2},
                            out.data() + i * kWidth * kHeight, kWidth, kWidth,
                            kHeight);
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PlaneSampler)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
