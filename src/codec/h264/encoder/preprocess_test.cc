/*
 * Feeds flat I420 pictures with a few marked samples to the preprocessor of a real encoder, then
 * reads back the picture it offers for coding. SourceFrame holds the caller's planes; PreRig holds
 * an initialised encoder and calls BuildSpatialPicList on it directly, so no frame is coded in
 * between. Results are read from GetCurrentOrigFrame, the encoder's own picture, or from
 * sSpatialIndexMap, the picture coding will read; the two differ when the caller's planes are used
 * in place. A PreRig's ok has to be checked before Build, which goes straight through the context.
 */
#include "codec/h264/encoder/preprocess.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/testing/encoder_rig.h"
#include "codec/h264/encoder/video_processing.h"

namespace {

using namespace WelsEnc;
using h264_testing::EncoderRig;

// An I420 source whose planes end exactly where the picture's last row
// does, so that any read past them is a heap overflow under ASan.
struct SourceFrame {
  // Chroma takes half the stride rounded up but half the height rounded down: a 641 x 481 picture
  // with stride 641 gets chroma rows 321 bytes apart and 240 of them.
  SourceFrame(int w, int h, int stride, uint8_t y_value, uint8_t c_value)
      : y(static_cast<size_t>(stride) * h, y_value),
        u(static_cast<size_t>((stride + 1) / 2) * (h / 2), c_value),
        v(u.size(), c_value) {
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = w;
    pic.iPicHeight = h;
    pic.iStride[0] = stride;
    pic.iStride[1] = pic.iStride[2] = (stride + 1) / 2;
    pic.pData[0] = y.data();
    pic.pData[1] = u.data();
    pic.pData[2] = v.data();
  }
  // The order matters: v is sized from u.size(), so u has to be built first. pic points into these
  // buffers, so a copied SourceFrame would still point at the planes of the one it was copied
  // from.
  std::vector<uint8_t> y, u, v;
  SSourcePicture pic = {};
};

// x and y count samples of the plane itself, so the last chroma sample of a 640 x 480 picture is
// (319, 239).
uint8_t At(const PictureRecord* p, int plane, int x, int y) {
  return p->pPlane[plane][y * p->iPlaneStride[plane] + x];
}

// Covers luma only, over the picture's own width and height. Multiplying by 31 at each step makes
// the sum depend on where a value lies, not just on which values occur; overflow wraps, which
// unsigned arithmetic allows.
uint64_t Checksum(const PictureRecord* p) {
  uint64_t sum = 0;
  for (int y = 0; y < p->iPixelHeight; ++y)
    for (int x = 0; x < p->iPixelWidth; ++x)
      sum = sum * 31 + At(p, 0, x, y);
  return sum;
}

struct PreRig {
  // The tweak has to run before InitializeExt, which takes the settings; changing them later would
  // not reach the pictures allocated there.
  explicit PreRig(int w, int h, std::function<void(SEncParamExt&)> tweak = {}) {
    SEncParamExt p = EncoderRig::Camera(w, h);
    if (tweak)
      tweak(p);
    ok = rig.encoder().InitializeExt(&p) == 0;
  }
  int Build(const SSourcePicture& src) {
    return rig.ctx()->pVpp->BuildSpatialPicList(rig.ctx(), &src);
  }
  PictureRecord* Orig(int d) { return rig.ctx()->pVpp->GetCurrentOrigFrame(d); }
  EncoderRig rig;
  bool ok = false;
};

TEST(PreprocessTest, SpatialPicturesFollowMemoryReduction) {
  for (bool reduce : {true, false}) {
    PreRig r(320, 192, [&](SEncParamExt& p) { p.bEnableMemRed = reduce; });
    ASSERT_TRUE(r.ok) << r.rig.All();
    EXPECT_EQ(r.rig.ctx()->pVpp->SpatialPicCount(0), reduce ? 2 : 3);
    EXPECT_EQ(r.rig.ctx()->pVpp->LayersInTemporal(0), reduce ? 2 : 3);
    EXPECT_EQ(r.rig.Count(reduce ? "Warning:bEnableMemRed=1"
                                 : "Warning:bEnableMemRed=0"),
              1);
  }
}

TEST(PreprocessTest, IntakeCopiesAndPads) {
  {
    PreRig r(640, 480);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.rig.ctx()->pVpp->ResetEncoderResolution(r.rig.ctx(), 320, 240),
              1);
    // The width of 15 is rounded down to 14 before it is compared with the minimum, which is why
    // the message names 14.
    SourceFrame tiny(15, 720, 16, 10, 20);
    EXPECT_EQ(r.Build(tiny.pic), -1);
    EXPECT_TRUE(
        r.rig.Has("Error:Don't support width(14) or height(720) which is less "
                  "than 16 "));  // rounded to even
    // The refused first frame leaves the next one its chance.
    SourceFrame odd(641, 481, 641, 90, 60);
    // Of 641 x 481 samples, 640 x 480 are taken, so (639, 479) is the last luma sample kept.
    // Source rows still lie 641 bytes apart, hence 479 * 641 + 639.
    odd.y[479 * 641 + 639] = 7;
    ASSERT_EQ(r.Build(odd.pic), 1);
    const PictureRecord* o = r.rig.ctx()->sSpatialIndexMap[0].pSrc;
    EXPECT_EQ(r.rig.ctx()->pSvcParam->sInputRect.iWidth, 640);
    EXPECT_EQ(At(o, 0, 639, 479), 7);  // no padding at 640x480
    EXPECT_EQ(At(o, 1, 319, 239), 60);
  }
  {
    PreRig r(642, 482);
    ASSERT_TRUE(r.ok);
    SourceFrame src(642, 482, 642, 200, 50);
    ASSERT_EQ(r.Build(src.pic), 1);
    const PictureRecord* o = r.Orig(0);
    // 642 x 482 rounds up to whole macroblocks: 41 * 16 = 656 and 31 * 16 = 496. This leaves 14
    // columns and 14 rows to pad.
    ASSERT_EQ(o->iPixelWidth, 656);
    ASSERT_EQ(o->iPixelHeight, 496);
    EXPECT_EQ(At(o, 0, 641, 481), 200);
    for (int y = 0; y < 496; ++y) {
      for (int x = 642; x < 656; ++x)
        ASSERT_EQ(At(o, 0, x, y), 0) << x << "," << y;
    }
    for (int y = 482; y < 496; ++y) {
      for (int x = 0; x < 656; ++x)
        ASSERT_EQ(At(o, 0, x, y), 0) << x << "," << y;
    }
    for (int p = 1; p < 3; ++p) {
      // Chroma content is 321 x 241 inside a 328 x 248 plane: (320, 240) is its last sample,
      // column 321 and row 241 are the first padded ones, and (327, 247) is the far corner.
      EXPECT_EQ(At(o, p, 320, 240), 50);
      EXPECT_EQ(At(o, p, 321, 0), 128);
      EXPECT_EQ(At(o, p, 327, 247), 128);
      EXPECT_EQ(At(o, p, 0, 241), 128);
    }
  }
}

TEST(PreprocessTest, BadSourcesCopyNothing) {
  PreRig r(320, 240);
  ASSERT_TRUE(r.ok);
  SourceFrame good(320, 240, 320, 77, 66);
  ASSERT_EQ(r.Build(good.pic), 1);
  const uint64_t before = Checksum(r.Orig(0));

  struct BadCase {
    const char* name;
    std::function<void(SSourcePicture&, SWelsSvcCodingParam&)> spoil;
  };
  const BadCase cases[] = {
      {"luma stride below width", [](auto& s, auto&) { s.iStride[0] = 318; }},
      {"chroma stride below half width",
       [](auto& s, auto&) { s.iStride[2] = 100; }},
      {"negative stride", [](auto& s, auto&) { s.iStride[1] = -160; }},
      {"not I420", [](auto& s, auto&) { s.iColorFormat = 0; }},
      {"missing plane", [](auto& s, auto&) { s.pData[2] = nullptr; }},
      {"offset outside the picture",
       [](auto&, auto& p) { p.sInputRect.iLeft = 2; }},
      {"more than 4096x2304 pixels",
       [](auto& s, auto&) {
         // 4098 * 2304 is 9441792, two columns more than the 9437184 pixels allowed.
         s.iPicWidth = 4098;
         s.iPicHeight = 2304;
       }},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    SourceFrame bad(320, 240, 320, 1, 2);
    SWelsSvcCodingParam& p = *r.rig.ctx()->pSvcParam;
    // A case may spoil the encoder's input rectangle instead of the picture, so the rectangle is
    // put back before the next case.
    const SInputRect keep = p.sInputRect;
    c.spoil(bad.pic, p);
    EXPECT_EQ(r.Build(bad.pic), -1);
    p.sInputRect = keep;
    EXPECT_EQ(Checksum(r.Orig(0)), before);
  }
  // After all the refusals a good picture is still taken, so a refusal leaves no lasting state
  // behind.
  EXPECT_EQ(r.Build(good.pic), 1);
}

TEST(PreprocessTest, CodedPictureIsTheCallersUnlessChangedFirst) {
  // One layer at the input's size is coded from the caller's planes, each
  // frame's own; denoising or scaling works on a copy, which is coded.
  struct Case {
    const char* name;
    int layer_w, layer_h;
    bool denoise, in_place;
  };
  const Case cases[] = {
      {"same size", 320, 240, false, true},
      {"denoised", 320, 240, true, false},
      {"scaled", 160, 120, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreRig r(c.layer_w, c.layer_h,
             [&](SEncParamExt& p) { p.bEnableDenoise = c.denoise; });
    ASSERT_TRUE(r.ok) << r.rig.All();
    // Two frames of different level show that the second build delivers its own picture and not
    // the first one again. The stride of 336 is wider than the picture, so a copy that ignored the
    // stride would shift the rows.
    for (uint8_t level : {40, 170}) {
      SourceFrame src(320, 240, 336, level, 100);
      src.y[239 * 336 + 319] = static_cast<uint8_t>(level + 1);
      ASSERT_EQ(r.Build(src.pic), 1);
      const PictureRecord* o = r.rig.ctx()->sSpatialIndexMap[0].pSrc;
      // In place means the very same luma pointer as the caller's; otherwise the coded picture
      // must be the encoder's own.
      EXPECT_EQ(o->pPlane[0] == src.pic.pData[0], c.in_place);
      EXPECT_EQ(o == r.Orig(0), !c.in_place);
      EXPECT_EQ(At(o, 0, 0, 0), level);
      EXPECT_EQ(At(o, 1, c.layer_w / 2 - 1, c.layer_h / 2 - 1), 100);
      if (c.in_place)
        EXPECT_EQ(At(o, 0, 319, 239), level + 1);
    }
  }
}

TEST(PreprocessTest, DownsamplingKeepsLevelsAndMidpoints) {
  // A constant stays constant at 2:1 and at an uneven ratio.
  for (int dw : {32, 40, 7}) {
    // From a width of 64 these are ratios of 2, 1.6 and about 9 to 1, while the height always goes
    // from 48 to 30, which is 1.6 to 1.
    SCOPED_TRACE(dw);
    std::vector<uint8_t> src(64 * 48, 93), dst(64 * 48, 0);
    std::vector<uint8_t> cs(32 * 24, 140), cd(32 * 24, 0);
    SPixMap from = {{src.data(), cs.data(), cs.data()},
                    {64, 32, 32},
                    64,
                    48,
                    kVpFormatI420};
    SPixMap to = {{dst.data(), cd.data(), cd.data()},
                  {64, 32, 32},
                  dw,
                  30,
                  kVpFormatI420};
    ASSERT_EQ(DownsampleI420(&from, &to), kVpOk);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < dw; ++x)
        ASSERT_EQ(dst[y * 64 + x], 93);
    EXPECT_EQ(cd[0], 140);
  }
  // A ramp of 2 per sample halves onto the midpoint of each pair.
  std::vector<uint8_t> ramp(64 * 4), out(32 * 2, 0), chroma(32 * 2, 128),
      cout(16, 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 64; ++x)
      ramp[y * 64 + x] = static_cast<uint8_t>(2 * x);
  SPixMap from = {{ramp.data(), chroma.data(), chroma.data()},
                  {64, 32, 32},
                  64,
                  4,
                  kVpFormatI420};
  SPixMap to = {{out.data(), cout.data(), cout.data()},
                {32, 16, 16},
                32,
                2,
                kVpFormatI420};
  ASSERT_EQ(DownsampleI420(&from, &to), kVpOk);
  // Output x comes from source samples 2x and 2x + 1, whose values are 4x and 4x + 2, so the
  // midpoint is 4x + 1.
  for (int x = 0; x < 32; ++x)
    EXPECT_EQ(out[x], 4 * x + 1) << x;
  to.eFormat = 0;
  EXPECT_EQ(DownsampleI420(&from, &to), kVpInvalidArg);

  // A larger source lands in the layer at its scaled size, margins black.
  PreRig r(320, 240);
  ASSERT_TRUE(r.ok);
  SourceFrame wide(640, 360, 640, 100, 30);
  ASSERT_EQ(r.Build(wide.pic), 1);
  int sw = 0, sh = 0;
  r.rig.ctx()->pVpp->ScaledSize(0, &sw, &sh);
  // 640 x 360 keeps its shape inside 320 x 240 by halving to 320 x 180. Luma rows 180 to 239 and
  // chroma rows 90 to 119 are therefore margin.
  EXPECT_EQ(sw, 320);
  EXPECT_EQ(sh, 180);
  const PictureRecord* o = r.Orig(0);
  EXPECT_EQ(At(o, 0, 0, 0), 100);
  EXPECT_EQ(At(o, 0, 319, 179), 100);
  EXPECT_EQ(At(o, 0, 0, 180), 0);
  EXPECT_EQ(At(o, 0, 319, 239), 0);
  EXPECT_EQ(At(o, 1, 159, 89), 30);
  EXPECT_EQ(At(o, 1, 0, 90), 128);
}

TEST(PreprocessTest, LowerLayersComeFromTheLayerAbove) {
  PreRig r(320, 240, [](SEncParamExt& p) {
    p.iSpatialLayerNum = 2;
    // Layer 1 takes over the full-size settings of layer 0 before layer 0 is shrunk; the other way
    // round both layers would be 160 x 120.
    p.sSpatialLayers[1] = p.sSpatialLayers[0];
    p.sSpatialLayers[0].iVideoWidth = 160;
    p.sSpatialLayers[0].iVideoHeight = 120;
    p.sSpatialLayers[0].iSpatialBitrate = 100000;
    p.sSpatialLayers[1].iSpatialBitrate = 400000;
  });
  ASSERT_TRUE(r.ok) << r.rig.All();
  SourceFrame src(320, 240, 320, 150, 90);
  ASSERT_EQ(r.Build(src.pic), 2);
  const PictureRecord* low = r.Orig(0);
  EXPECT_EQ(low->iPixelWidth, 160);
  EXPECT_EQ(At(low, 0, 0, 0), 150);
  EXPECT_EQ(At(low, 0, 159, 119), 150);
  EXPECT_EQ(At(low, 2, 79, 59), 90);
  // With two layers the top one is coded from the encoder's own picture even though the input has
  // its size, as the lower layer is scaled from it.
  EXPECT_EQ(r.rig.ctx()->sSpatialIndexMap[1].pSrc, r.Orig(1));
  EXPECT_EQ(r.rig.ctx()->sSpatialIndexMap[0].pSrc, low);
  EXPECT_EQ(r.rig.ctx()->sSpatialIndexMap[0].iDid, 0);
}

TEST(PreprocessTest, CodedPicturesMoveToTheirTemporalSlot) {
  // Three temporal layers: the working slot is K = layers-in-temporal - 1.
  PreRig r(64, 48, [](SEncParamExt& p) { p.iTemporalLayerNum = 3; });
  ASSERT_TRUE(r.ok);
  CWelsPreProcess* vpp = r.rig.ctx()->pVpp;
  SWelsSvcCodingParam* param = r.rig.ctx()->pSvcParam;
  const int k = vpp->LayersInTemporal(0) - 1;
  // Slot 1 and the working slot have to be different pictures, or the exchange below would not
  // show.
  ASSERT_GE(k, 2);
  std::vector<PictureRecord*> before;
  for (int i = 0; i <= k; ++i)
    before.push_back(vpp->SpatialPicture(0, i));
  SourceFrame f(64, 48, 64, 90, 128);
  ASSERT_EQ(r.Build(f.pic), 1);
  ASSERT_EQ(r.Orig(0), before[k]);
  PictureRecord* const prev = vpp->LastSpatialPicture(0, 0);

  // A picture of temporal id 1 stays in slot 1 and becomes the previous
  // source; the working slot takes what slot 1 held.
  EXPECT_EQ(vpp->UpdateSpatialPictures(param, 1, 0), 0);
  EXPECT_EQ(vpp->SpatialPicture(0, 1), before[k]);
  EXPECT_EQ(vpp->SpatialPicture(0, k), before[1]);
  EXPECT_EQ(vpp->LastSpatialPicture(0, 0), before[k]);
  EXPECT_EQ(vpp->LastSpatialPicture(0, 1), prev);
  EXPECT_EQ(r.Orig(0), before[1]);

  // The top layer's pictures are kept nowhere: only the last two swap.
  EXPECT_EQ(vpp->UpdateSpatialPictures(param, k, 0), 0);
  EXPECT_EQ(vpp->SpatialPicture(0, k), before[1]);
  EXPECT_EQ(vpp->LastSpatialPicture(0, 0), prev);

  // A temporal id above 3 (with no decomposition stages every id takes a
  // slot) starts the last pictures again.
  param->uiGopStages = 0;
  // After the restart the previous source is the picture just below the working slot, and there is
  // no older one.
  EXPECT_EQ(vpp->UpdateSpatialPictures(param, 4, 0), 1);
  EXPECT_EQ(vpp->LastSpatialPicture(0, 0), vpp->SpatialPicture(0, k - 1));
  EXPECT_EQ(vpp->LastSpatialPicture(0, 1), nullptr);
}

}  // namespace
