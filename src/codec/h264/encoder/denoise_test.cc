/*
 * Checks that the denoiser brings noisy pictures nearer to their clean source, first by direct
 * calls and then through the encoder. NoisyPicture builds a clean picture and a noisy twin from a
 * seed, and Map wraps a plane buffer as the picture map that DenoiseI420 edits in place. Quality
 * is the luma PSNR against the clean planes, which neither the filter nor the encoder is given.
 * The encoder test runs the same noisy frame with the option off and on and compares the dumped
 * reconstructions.
 */
#include "codec/h264/encoder/denoise.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/encoder_frame.h"
#include "codec/h264/encoder/testing/encoder_rig.h"
#include "testing/temp_dir.h"

namespace h264_testing::denoise_test {

using namespace WelsEnc;

// A clean camera-like picture (gradients with sharp-edged blocks) and the
// same with noise of up to +-10 levels.
struct NoisyPicture {
  int w, h;
  std::vector<uint8_t> clean, noisy;
  // Width and height must be even, since the buffer is w * h * 3 / 2 bytes and Map places the
  // second chroma plane w * h / 4 bytes after the first.
  NoisyPicture(int width, int height, uint32_t seed) : w(width), h(height) {
    const size_t luma = static_cast<size_t>(w) * h;
    clean.resize(luma * 3 / 2);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        clean[y * w + x] = static_cast<uint8_t>(
            40 + x / 2 + y / 3 + (((x / 24) + (y / 24)) % 2 ? 90 : 0));
    for (size_t i = luma; i < clean.size(); ++i)
      clean[i] = static_cast<uint8_t>(100 + (i % w) / 8);
    noisy = clean;
    for (uint8_t& v : noisy) {
      // The top byte modulo 21, less 10, gives noise from -10 to 10. The high bits are used
      // because the low bits of such a generator repeat quickly, and a fixed seed repeats the same
      // noise on every run.
      seed = seed * 1664525u + 1013904223u;
      const int n = static_cast<int>((seed >> 24) % 21) - 10;
      v = static_cast<uint8_t>(std::clamp(v + n, 0, 255));
    }
  }
  // The map points into the caller's vector, which must outlive it and must not be resized while
  // it is in use.
  SPixMap Map(std::vector<uint8_t>* planes) const {
    SPixMap m{};
    m.pPixel[0] = planes->data();
    m.pPixel[1] = planes->data() + w * h;
    m.pPixel[2] = m.pPixel[1] + w * h / 4;
    m.iStride[0] = w;
    m.iStride[1] = m.iStride[2] = w / 2;
    m.iRectWidth = w;
    m.iRectHeight = h;
    m.eFormat = kVpFormatI420;
    return m;
  }
};

float LumaPsnr(const std::vector<uint8_t>& a,
               const std::vector<uint8_t>& b,
               int w,
               int h) {
  return PlanePsnr(a.data(), b.data(), w, w, h);
}

TEST(DenoiseTest, NoiseGoesEdgesStay) {
  NoisyPicture pic(96, 64, 7);
  std::vector<uint8_t> out = pic.noisy;
  SPixMap m = pic.Map(&out);
  ASSERT_EQ(DenoiseI420(&m), kVpOk);
  const float before = LumaPsnr(pic.noisy, pic.clean, pic.w, pic.h);
  const float after = LumaPsnr(out, pic.clean, pic.w, pic.h);
  // A gain of 3 dB means the mean squared error has about halved.
  EXPECT_GT(after, before + 3.0f) << before << " -> " << after;
  // A step of 255 keeps both sides exactly; a flat picture stays flat.
  std::vector<uint8_t> step(32 * 32 * 3 / 2, 128);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x)
      step[y * 32 + x] = x < 16 ? 0 : 255;
  const std::vector<uint8_t> step_in = step;
  // Only the 32x32 dimensions of this picture are used; the map points at the step planes.
  NoisyPicture shape(32, 32, 1);
  SPixMap sm = shape.Map(&step);
  ASSERT_EQ(DenoiseI420(&sm), kVpOk);
  EXPECT_EQ(step, step_in);
  SPixMap bad = sm;
  // A stride of 8 is shorter than the width of 32, so the call is refused before any sample is
  // touched.
  bad.iStride[0] = 8;
  EXPECT_EQ(DenoiseI420(&bad), kVpInvalidArg);
}

// Through the encoder at a fixed QP: with denoising the reconstruction is
// nearer the clean source than without.
TEST(DenoiseTest, EncoderWithDenoisingCodesNearerTheCleanSource) {
  test::ScopedTempDir dir;
  float psnr[2] = {};
  for (int on = 0; on < 2; ++on) {
    NoisyPicture pic(96, 64, 11);
    SEncParamExt p = EncoderRig::Camera(96, 64);
    p.bEnableDenoise = on != 0;
    p.bEnableReconDump = true;
    p.sSpatialLayers[0].iDLayerQp = 22;
    EncoderRig rig;
    ASSERT_EQ(rig.encoder().InitializeExt(&p), 0);
    const std::string rec = dir.path() + "/rec" + std::to_string(on);
    // The name goes into the context's own parameters, so it is set after initialisation has
    // succeeded and before the frame that is dumped.
    std::snprintf(rig.ctx()->pSvcParam->sLayerStates[0].szReconFileName, 256,
                  "%s", rec.c_str());
    SSourcePicture s{};
    s.iColorFormat = videoFormatI420;
    s.iPicWidth = 96;
    s.iPicHeight = 64;
    s.iStride[0] = 96;
    s.iStride[1] = s.iStride[2] = 48;
    s.pData[0] = pic.noisy.data();
    s.pData[1] = pic.noisy.data() + 96 * 64;
    s.pData[2] = s.pData[1] + 48 * 32;
    SFrameBSInfo info{};
    ASSERT_EQ(rig.encoder().EncodeFrame(&s, &info), 0);
    std::ifstream in(rec, std::ios::binary);
    std::vector<uint8_t> planes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    // One I420 frame is expected: 96 * 64 * 3 / 2 = 9216 bytes. The check also keeps the PSNR from
    // reading past a short dump.
    ASSERT_EQ(planes.size(), pic.clean.size());
    psnr[on] = LumaPsnr(planes, pic.clean, 96, 64);
  }
  EXPECT_GT(psnr[1], psnr[0] + 1.0f) << psnr[0] << " -> " << psnr[1];
  std::printf(
      "reconstruction against the clean source: %.2f dB, denoised "
      "%.2f dB\n",
      psnr[0], psnr[1]);
}

}  // namespace h264_testing::denoise_test
