// Face buffing and its masks, and the face mosaic: what they draw for
// 0 to 3 faces, when they register their face observer, the uniforms and
// passes each strength gives, and the pixel contracts (nothing changes
// outside the faces, flat stays flat, mosaic cells are uniform and where
// the step puts them).
#include "marlo/component/face_buffing_component.h"

#include <math.h>
#include <stdio.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/testing/fake_algorithm.h"
#include "marlo/algorithm/testing/fake_face_infos.h"
#include "marlo/component/face_mask_geometry.h"
#include "marlo/component/face_mosaic_component.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/image.h"
#include "marlo/engine/render_cache.h"
#include "marlo/testing/draw_log.h"
#include "marlo/testing/effect_models.h"
#include "marlo/testing/gl_fixture.h"
#include "marlo/testing/pixel_compare.h"
#include "opencv2/imgproc.hpp"

namespace marlo {
namespace {

using algorithm::FakeFaceInfos;

// The tests place landmarks in pixels of this square, and the fixture hands the same rectangle to
// the algorithm engine, so a different frame side needs a matching SetOutRect, as the showcase
// test does.
constexpr int kFfSide = 128;
const cv::Scalar kFfSkin(210, 153, 151, 255);

// The canonical face of the resources, one (u, v) per landmark.
std::vector<Vec2> CanonicalFace() {
  std::ifstream in(std::string(TAVO_MARLO_RESOURCES) +
                   "/marlo_res/facebuffing/lucet_texcoord_240.txt");
  // The leading number is read only to step past it; the loop takes as many points as one mask
  // face has and leaves the rest of the file unread.
  int count = 0;
  in >> count;
  std::vector<Vec2> points(kMaskPointsPerFace);
  for (Vec2& p : points)
    in >> p.x >> p.y;
  // A failed read leaves the stream failed for the reads after it, so this one check covers a
  // missing file, a short one and bad text. The empty result then trips the size assertion in
  // SetUp.
  return in ? points : std::vector<Vec2>();
}

// Gives each test an algorithm engine that runs no detector. Tests build faces with Faces, deliver
// them by calling OnFaceInfo themselves, draw into an offscreen target and compare the pixels as
// OpenCV images.
class MarloGlFaceEffectsTest : public MarloGlEngineTest {
 protected:
  void SetUp() override {
    MarloGlEngineTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before engine() is used.
    if (IsSkipped() || HasFatalFailure())
      return;
    alg_ = CreateRef<algorithm::AlgEngine>(engine());
    // A face kind that takes every face observer; no detector runs here.
    alg_->SetBizFactoryForTesting(
        0, algorithm::FakeAlgorithm::Maker({0, 0x1 | 0x2 | 0x4 | 0x8000}));
    alg_->SetOutRect(Rect(0, 0, kFfSide, kFfSide), 0);
    canonical_ = CanonicalFace();
    ASSERT_EQ(106u, canonical_.size());
  }
  void TearDown() override {
    // Released before the base TearDown, while the engine it was created from is still there.
    // Tests drop their components earlier, as locals.
    alg_ = nullptr;
    MarloGlEngineTest::TearDown();
  }
  size_t FaceObservers() {
    std::shared_ptr<algorithm::AlgBizBase> a = alg_->GetAlgorithm(0);
    // No algorithm and an algorithm without observers both count as 0, so tests need not tell the
    // two apart.
    return a ? a->GetFuncs().size() : 0;
  }
  // `n` canonical faces of side `side` pixels, centred at (cx + 50 f, cy).
  std::unique_ptr<FakeFaceInfos> Faces(
      int n,
      float side = 64,
      float cx = 64,
      float cy = 64,
      std::function<void(FakeFaceInfos::Face&)> edit = nullptr) {
    auto infos = std::make_unique<FakeFaceInfos>(alg_.get());
    for (int f = 0; f < n; ++f) {
      FakeFaceInfos::Face& face = infos->AddFace();
      // With the defaults the first face spans 32 to 96 both ways. The second starts 50 pixels
      // further right, at 82, and so runs past the right edge of a 128 pixel frame.
      const float x0 = cx + 50.f * f - side / 2, y0 = cy - side / 2;
      for (int i = 0; i < 106; ++i) {
        face.landmarks[i] = {x0 + canonical_[i].x * side,
                             y0 + canonical_[i].y * side};
      }
      face.box = Rect(x0, y0, side, side);
      // Runs after the landmarks and box are filled in, so a test can spoil or replace single
      // values of a well-formed face.
      if (edit)
        edit(face);
    }
    return infos;
  }
  SharedRef<RHITexture2D> Upload(const cv::Mat& rgba) {
    // The pixels go over as one bare pointer without a row stride, so `rgba` must be a continuous
    // four-channel matrix, not a view into a larger one.
    return engine()->GetDevice()->NewTexture(
        RHITextureDescriptor::Create(kPixelFormatRGBA8888,
                                     {rgba.cols, rgba.rows, 1}),
        rgba.data);
  }
  // One frame of `c` over `frame` into a target of its size.
  cv::Mat Draw(SpriteComponent* c, const SharedRef<RHITexture2D>& frame) {
    const SSize size = frame->GetSize();
    SharedRef<RHIRenderTarget> out =
        engine()->GetDevice()->NewRenderTarget({size.width, size.height, 1}, 2);
    c->SetTexture(frame);
    out->Begin();
    c->Draw(Mat4::Identity());
    // Read between Begin and End, while `out` is still the bound target.
    std::vector<uint8_t> pixels = ReadRgba(size.width, size.height);
    out->End();
    // Ends the frame for both caches by hand, since no engine loop runs here and several tests
    // draw the same component more than once.
    engine()->GetRenderResultCache()->ClearResults();
    engine()->GetRenderTargetCache()->OnFrame();
    // The matrix only wraps `pixels`, which dies on return, so the clone is what gives the caller
    // its own memory.
    return cv::Mat(size.height, size.width, CV_8UC4, pixels.data()).clone();
  }
  // The union of every face's mesh triangles, filled as OpenCV fills them,
  // grown by `grow` pixels.
  cv::Mat MeshUnion(const FakeFaceInfos& infos, int grow) {
    // Serves as the reference for where a mask may draw. It is filled from the same index table as
    // the mesh, but by OpenCV and in pixel coordinates, so it does not depend on the GL path under
    // test.
    cv::Mat mask = cv::Mat::zeros(kFfSide, kFfSide, CV_8U);
    const std::vector<uint16_t>& base = FaceMeshBaseIndices();
    for (int f = 0; f < infos.GetFaceCount(); ++f) {
      const Vec2* p = infos.GetLandmarks(f);
      for (size_t t = 0; t < base.size(); t += 3) {
        std::vector<cv::Point> tri;
        for (int k = 0; k < 3; ++k) {
          // Pixel centres: landmark (x, y) lies in pixel floor(x - 0.5).
          tri.emplace_back(cvRound(p[base[t + k]].x - 0.5f),
                           cvRound(p[base[t + k]].y - 0.5f));
        }
        cv::fillConvexPoly(mask, tri, 255);
      }
    }
    if (grow > 0) {
      // A square of side 2 * grow + 1 reaches `grow` pixels each way: 1 gives 3 x 3, which absorbs
      // the differences between GL and OpenCV along the triangle edges.
      cv::dilate(mask, mask,
                 cv::getStructuringElement(cv::MORPH_RECT,
                                           {2 * grow + 1, 2 * grow + 1}));
    }
    return mask;
  }

  SharedRef<algorithm::AlgEngine> alg_;
  // One face in units of its own side; Faces scales and shifts it into pixels.
  std::vector<Vec2> canonical_;
};

// The pixel contracts and the showcase run once, on the ES 3 context: the
// ES 2 rerun of the MarloGl cases already compiles every program.
class MarloEffectFaceTest : public MarloGlFaceEffectsTest {};

TEST_F(MarloGlFaceEffectsTest, MasksDrawEveryFaceFromSharedTables) {
  auto buffing = FaceBuffingComponent::Create(engine(), alg_);
  ASSERT_TRUE(buffing);
  LandmarkMaskComponent* masks[] = {buffing->GetFaceMask().get(),
                                    buffing->GetNeckMask().get(),
                                    buffing->GetForeheadMask().get()};
  // Indices for one face, three to a triangle: 176 triangles for the face, 9 for the neck and 11
  // for the forehead.
  const int per_face[] = {528, 27, 33};
  struct Step {
    // `built` follows the largest count seen so far and does not shrink. After three faces, a
    // delivery of two still finds a table for three and draws only the first two copies.
    int faces, built;
  } const kSteps[] = {{1, 1}, {2, 2}, {3, 3}, {2, 3}, {0, 3}, {1, 3}};
  SharedRef<RHIRenderTarget> target =
      engine()->GetDevice()->NewRenderTarget({kFfSide, kFfSide, 1}, 2);
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.faces);
    auto infos = Faces(s.faces);
    buffing->OnFaceInfo(infos.get());
    EXPECT_EQ(s.faces > 0, buffing->GetFaceMask()->HasLandmarks());
    for (int m = 0; m < 3; ++m) {
      SCOPED_TRACE(m);
      // Opened anew for each mask, so draws[0] belongs to the mask of this round.
      DrawLog draws;
      target->Begin();
      masks[m]->Draw(Mat4::Identity());
      target->End();
      if (s.faces == 0) {
        EXPECT_EQ(0u, draws.size());
        continue;
      }
      ASSERT_EQ(1u, draws.size());
      EXPECT_EQ(s.faces * per_face[m], draws[0].count);
      // A vertex takes 20 bytes, five floats of 4: position x, y, z and texture u, v. Two faces
      // therefore upload 2 * 106 * 20 = 4240 bytes.
      EXPECT_EQ(106u * s.faces * 20, draws[0].vertex_bytes.size());
      EXPECT_EQ(s.built, masks[m]->GetBuiltFaceCount());
      // The second copy is the first offset by 106.
      const uint16_t* idx =
          reinterpret_cast<const uint16_t*>(draws[0].index_bytes.data());
      // Indices are 16-bit, hence 2 bytes each. The size is held against `built`, not against the
      // faces drawn, because the table keeps its largest extent.
      ASSERT_GE(draws[0].index_bytes.size(), 2u * per_face[m] * s.built);
      if (s.built > 1)
        EXPECT_EQ(idx[0] + 106, idx[per_face[m]]);
    }
  }
  EXPECT_EQ(0.f, [&] {
    auto none = Faces(0);
    buffing->OnFaceInfo(none.get());
    return buffing->GetFaceMask()->GetFaceSize();
  }());

  // Neck and forehead points replace 103-105 of every face.
  auto two = Faces(2);
  buffing->OnFaceInfo(two.get());
  const std::vector<Vec2>& neck = buffing->GetNeckMask()->GetLandmarks();
  const std::vector<Vec2>& face = buffing->GetFaceMask()->GetLandmarks();
  for (int f = 0; f < 2; ++f) {
    const Vec2* p = &face[106 * f];
    // Point 104 is P32 mirrored through P10, and 105 is P0 mirrored through P22, which puts both
    // beyond the jaw line. The second face is checked at offset 106 to show that it uses its own
    // landmarks and not those of the first.
    EXPECT_FLOAT_EQ(2 * p[10].x - p[32].x, neck[106 * f + 104].x);
    EXPECT_FLOAT_EQ(2 * p[22].y - p[0].y, neck[106 * f + 105].y);
  }
}

// One NaN coordinate must empty the masks instead of leaving the previous face in place, and must
// not stop the next good delivery from being taken.
TEST_F(MarloGlFaceEffectsTest, BadDeliveriesDrawNothingAndTheNextIsTaken) {
  auto buffing = FaceBuffingComponent::Create(engine(), alg_);
  ASSERT_TRUE(buffing);
  auto good = Faces(1);
  auto nan_face = Faces(
      1, 64, 64, 64, [](FakeFaceInfos::Face& f) { f.landmarks[16].y = NAN; });
  buffing->OnFaceInfo(good.get());
  buffing->OnFaceInfo(nan_face.get());
  EXPECT_FALSE(buffing->GetFaceMask()->HasLandmarks());
  EXPECT_FALSE(buffing->GetNeckMask()->HasLandmarks());
  buffing->OnFaceInfo(good.get());
  EXPECT_TRUE(buffing->GetFaceMask()->HasLandmarks());

  // Sixty-four faces fit the 16-bit indices.
  auto many = Faces(64, 8, 4, 64);
  // 64 * 106 = 6784 vertices, so the highest index is 6783, far below the 16-bit limit. Most of
  // these small faces lie off the frame, which does not matter as only counts are checked.
  buffing->OnFaceInfo(many.get());
  EXPECT_EQ(64, buffing->GetFaceMask()->GetFaceCount());
  SharedRef<RHIRenderTarget> target =
      engine()->GetDevice()->NewRenderTarget({kFfSide, kFfSide, 1}, 2);
  DrawLog draws;
  target->Begin();
  buffing->GetFaceMask()->Draw(Mat4::Identity());
  target->End();
  ASSERT_EQ(1u, draws.size());
  EXPECT_EQ(64 * 528, draws[0].count);
}

TEST_F(MarloEffectFaceTest, FaceMaskCoversOnlyTheMesh) {
  auto buffing = FaceBuffingComponent::Create(engine(), alg_);
  ASSERT_TRUE(buffing);
  auto infos = Faces(1, 96);
  buffing->OnFaceInfo(infos.get());
  SharedRef<RHIRenderTarget> target =
      engine()->GetDevice()->NewRenderTarget({kFfSide, kFfSide, 1}, 2);
  // Cleared to zero in all four channels, so a nonzero value can only come from the mask's own
  // draw.
  target->SetClearColor(Color4{0, 0, 0, 0});
  target->Begin();
  buffing->GetFaceMask()->Draw(Mat4::Identity());
  std::vector<uint8_t> pixels = ReadRgba(kFfSide, kFfSide);
  target->End();
  cv::Mat drawn(kFfSide, kFfSide, CV_8UC4, pixels.data());
  std::vector<cv::Mat> channels;
  cv::split(drawn, channels);
  const cv::Mat nonzero = channels[0] | channels[1] | channels[2] | channels[3];
  EXPECT_EQ(0, cv::countNonZero(nonzero & ~MeshUnion(*infos, 1)));
  // The mesh is covered whole (alpha), not only where a region lies.
  cv::Mat core;
  // The default kernel takes one pixel off the edge, where the two rasterisers may disagree. The
  // check that follows wants alpha at every pixel that remains.
  cv::erode(MeshUnion(*infos, 0), core, cv::Mat());
  EXPECT_EQ(cv::countNonZero(core), cv::countNonZero(channels[3] & core));
  // Each region shows, the right way up: the eyes (in r and b) above the
  // face's middle, the mouth alone (b) below it.
  for (int c = 0; c < 3; ++c)
    EXPECT_GT(cv::countNonZero(channels[c]), 20) << c;
  // The eyes are marked in both red and blue, so the smaller of the two keeps only them. Taking
  // that away from blue leaves the mouth and cannot go below zero.
  const cv::Mat eyes = cv::min(channels[0], channels[2]);
  const cv::Mat mouth = channels[2] - eyes;
  // These are weighted moments, not binary ones; m01 / m00 is the mean row, and a smaller row is
  // higher on the face.
  const cv::Moments e = cv::moments(eyes, false), m = cv::moments(mouth, false);
  ASSERT_GT(e.m00, 0);
  ASSERT_GT(m.m00, 0);
  EXPECT_LT(e.m01 / e.m00, 64);  // the face spans y 16..112
  EXPECT_GT(m.m01 / m.m00, 80);
}

TEST_F(MarloGlFaceEffectsTest, StrengthsRegistrationAndUniforms) {
  auto b = FaceBuffingComponent::Create(engine(), alg_);
  ASSERT_TRUE(b);
  // The flag holds only the caller's switch. IsEnabled also wants an effect and a face, so a new
  // component reports false with its flag on.
  EXPECT_TRUE(b->GetEnabledFlag());
  EXPECT_FALSE(b->IsEnabled());
  EXPECT_EQ(0u, FaceObservers());
  // The cases run in order on one component and each starts from what the last one left. Setting
  // the pouch twice must still give one observer, and a strength of exactly 0.001 does not pass
  // the threshold.
  struct Case {
    const char* name;
    std::function<void()> act;
    size_t observers;
    float pouch, folds;  // the uniforms held
    bool active;
  } const kCases[] = {
      {"pouch 0.5", [&] { b->SetPouch(0.5f); }, 1, 0.5f, 0.f, true},
      {"pouch again", [&] { b->SetPouch(0.6f); }, 1, 0.6f, 0.f, true},
      {"back to 0", [&] { b->SetPouch(0.f); }, 0, 0.f, 0.f, false},
      {"0.001 is not set", [&] { b->SetNeck(0.001f); }, 0, 0.f, 0.f, false},
      {"lipstick parameters alone",
       [&] {
         b->SetLipstickColorParam(0.5f);
         b->SetLipstickGlossParam(0.5f);
         b->SetLipstickBrightnessParam(0.5f);
       },
       0, 0.f, 0.f, false},
      {"wrinkles 0.3 over pouch 0.1",
       [&] {
         // Pouch 0.1 with wrinkles 0.3 is expected to send 0.3, not the sum 0.4. The folds have no
         // strength of their own here, yet they get 0.3 too.
         b->SetPouch(0.1f);
         b->SetWrinkles(0.3f);
       },
       1, 0.3f, 0.3f, true},
      {"brighten face raises both",
       [&] {
         // Wrinkles go back to 0 first, so the 0.4 in both uniforms can come only from the face
         // brightening.
         b->SetWrinkles(0.f);
         b->SetBrightenFace(0.4f);
       },
       1, 0.4f, 0.4f, true},
      {"disabled", [&] { b->SetEnabled(false); }, 0, 0.4f, 0.4f, true},
      {"enabled again", [&] { b->SetEnabled(true); }, 1, 0.4f, 0.4f, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.act();
    EXPECT_EQ(c.observers, FaceObservers());
    EXPECT_EQ(c.observers > 0, b->IsRegistered());
    EXPECT_FLOAT_EQ(c.pouch, *HeldFloat(b.get(), "u_Pouch"));
    EXPECT_FLOAT_EQ(c.folds, *HeldFloat(b.get(), "u_NasolabialFolds"));
    // Switching the component off removes the observer but keeps the strengths and uniforms, so
    // the effect still counts as active in the disabled case.
    EXPECT_EQ(c.active, b->HasActiveEffect());
    EXPECT_FALSE(b->IsEnabled());  // no face yet
  }
  auto infos = Faces(1);
  b->OnFaceInfo(infos.get());
  EXPECT_TRUE(b->IsEnabled());
  ASSERT_EQ(1u, b->GetBlurRects().size());
  // The lambdas in kCases capture `b` by reference and hold no share of the component, so this
  // drops the last one.
  b = nullptr;  // the destructor takes its observer away
  EXPECT_EQ(0u, FaceObservers());
}

// The step is m / 600, so 0.3 gives 0.0005, while 0 and 0.009 both get 0.002. The mask tells those
// two apart: 0 halves it and 0.009 keeps it full. Frame size counts as well: 256 x 256 stays full
// even at 0.9, and 0.4 is halved at 1000 x 1000 although 0.5 is not at 720 x 1280.
TEST(FaceBuffingSizesTest, MaskSizeAndSteps) {
  struct Case {
    int w, h;
    float m;
    int mask_w;
    float step;
  } const kCases[] = {
      {720, 1280, 0.5f, 720, 0.5f / 600},  {720, 1280, 0.6f, 360, 0.001f},
      {720, 1280, 0.f, 360, 0.002f},       {256, 256, 0.9f, 256, 0.0015f},
      {720, 1280, 0.009f, 720, 0.002f},    {720, 1280, 0.3f, 720, 0.0005f},
      {1000, 1000, 0.4f, 500, 0.4f / 600},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " m " << c.m);
    const SSize s = FaceBuffingComponent::MaskSize({c.w, c.h, 0}, c.m);
    EXPECT_EQ(c.mask_w, s.width);
    // The height keeps the frame's aspect in integer arithmetic: 360 * 1280 / 720 = 640.
    EXPECT_EQ(c.mask_w * c.h / c.w, s.height);
    EXPECT_FLOAT_EQ(c.step, FaceBuffingComponent::BlurStep(c.m));
  }
}

TEST_F(MarloGlFaceEffectsTest, PassesFollowTheStrengths) {
  const SharedRef<RHITexture2D> frame =
      Upload(cv::Mat(kFfSide, kFfSide, CV_8UC4, kFfSkin));
  auto infos = Faces(1);
  auto count_skin = [](const DrawLog& draws) {
    int n = 0;
    for (size_t i = 0; i < draws.size(); ++i)
      n += draws[i].fragment_shader.find("LutBlend") != std::string::npos;
    return n;
  };
  auto bound = [](const DrawLog& draws, int unit) {
    // Looks at the final pass only, so the log must hold at least one draw. A unit without a
    // texture gives 0, written 0u because both returns of the lambda must have the same type.
    const GLDrawRecord& last = draws[draws.size() - 1];
    for (const auto& t : last.textures) {
      if (t.unit == unit)
        return t.handle;
    }
    return 0u;
  };
  {
    SCOPED_TRACE("lipstick only: mask pass and the final pass");
    auto b = FaceBuffingComponent::Create(engine(), alg_);
    b->SetLipstick(0.5f);
    b->OnFaceInfo(infos.get());
    DrawLog draws;
    Draw(b.get(), frame);
    // Lipstick needs neither blurs nor skin masks: the face mask is drawn, then the blend over the
    // frame, and units 4 to 7 stay empty.
    ASSERT_EQ(2u, draws.size());
    EXPECT_NE(std::string::npos, draws[0].fragment_shader.find("FaceMask"));
    for (int unit = 4; unit < 8; ++unit)
      EXPECT_EQ(0u, bound(draws, unit)) << unit;
    EXPECT_NE(0u, bound(draws, 1));
  }
  {
    SCOPED_TRACE("neck and forehead: one skin render, two masks");
    auto b = FaceBuffingComponent::Create(engine(), alg_);
    b->SetNeck(0.5f);
    b->SetForehead(0.5f);
    b->OnFaceInfo(infos.get());
    DrawLog draws;
    Draw(b.get(), frame);
    EXPECT_EQ(1, count_skin(draws));
    const uint32_t neck = bound(draws, 6), forehead = bound(draws, 7);
    EXPECT_NE(0u, neck);
    EXPECT_NE(0u, forehead);
    // Both masks are read by the final pass, so the neck target has to be held while the forehead
    // is drawn. If it were handed out again, the two units would show the same texture.
    EXPECT_NE(neck, forehead);
    for (int unit = 4; unit < 6; ++unit)
      EXPECT_NE(0u, bound(draws, unit)) << unit;
  }
}

TEST_F(MarloEffectFaceTest, PixelsChangeOnlyInsideTheFaces) {
  // A two-tone frame: a flat face on a noisy background.
  cv::Mat picture(kFfSide, kFfSide, CV_8UC4);
  // Noise around the face makes a stray blur or a shift by one pixel visible, which a flat
  // background would hide.
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
  std::vector<cv::Mat> ch;
  cv::split(picture, ch);
  ch[3].setTo(255);
  cv::merge(ch, picture);
  auto infos = Faces(1, 80);
  const cv::Mat inside = MeshUnion(*infos, 0);
  picture.setTo(kFfSkin, inside);
  const SharedRef<RHITexture2D> frame = Upload(picture);

  auto b = FaceBuffingComponent::Create(engine(), alg_);
  b->OnFaceInfo(infos.get());
  // Every strength 0: bit for bit.
  cv::Mat out = Draw(b.get(), frame);
  EXPECT_EQ(0, cv::norm(out, picture, cv::NORM_INF));

  b->SetPouch(1.f);
  b->SetNasolabialFolds(1.f);
  b->SetBrightenEye(1.f);
  b->SetWhiteTeeth(1.f);
  b->SetLipstick(1.f);
  b->SetBlush(1.f);
  out = Draw(b.get(), frame);
  const cv::Mat outside = ~MeshUnion(*infos, 1);
  cv::Mat diff;
  cv::absdiff(out, picture, diff);
  double worst = 0;
  // reshape(1) lays the four channels side by side as one, so `worst` is the largest change in any
  // channel.
  cv::minMaxLoc(diff.reshape(1), nullptr, &worst, nullptr, nullptr, cv::Mat());
  cv::Mat diff_outside;
  // A masked copy into an empty matrix starts from zeros, so pixels that are not selected count as
  // unchanged in the norm.
  diff.copyTo(diff_outside, outside);
  EXPECT_EQ(0, cv::norm(diff_outside, cv::NORM_INF));
  EXPECT_GT(worst, 10);  // and something did change inside

  // Smoothing alone keeps the flat face flat (away from the noisy edge).
  auto s = FaceBuffingComponent::Create(engine(), alg_);
  s->OnFaceInfo(infos.get());
  s->SetPouch(1.f);
  s->SetNasolabialFolds(1.f);
  out = Draw(s.get(), frame);
  cv::Mat core;
  // The 17 x 17 kernel takes 8 pixels off the edge of the face, where blur samples reach into the
  // noise. Inside that, a difference of 1 is allowed for rounding.
  cv::erode(inside, core, cv::getStructuringElement(cv::MORPH_RECT, {17, 17}));
  cv::Mat flat_diff;
  cv::absdiff(out, picture, flat_diff);
  cv::Mat core_diff;
  flat_diff.copyTo(core_diff, core);
  EXPECT_LE(cv::norm(core_diff, cv::NORM_INF), 1);
}

// A face a person can recognise at the landmarks of `infos`' first face:
// a skin face, white eyes with dark pupils, brows, red lips over white
// teeth, on a blue-grey background with a little noise.
cv::Mat DrawFacePicture(const FakeFaceInfos& infos, int side) {
  cv::Mat picture(side, side, CV_8UC4, cv::Scalar(90, 110, 130, 255));
  cv::Mat noise(side, side, CV_8UC4);
  // Negative samples are cut to 0 in 8 bits, so the noise only brightens. The deviation of 0 for
  // alpha leaves the picture opaque.
  cv::randn(noise, cv::Scalar::all(0), cv::Scalar(6, 6, 6, 0));
  picture += noise;
  const Vec2* p = infos.GetLandmarks(0);
  auto pts = [&](std::initializer_list<int> ids) {
    std::vector<cv::Point> out;
    for (int i : ids)
      out.emplace_back(cvRound(p[i].x), cvRound(p[i].y));
    return out;
  };
  std::vector<cv::Point> face;
  for (int i = 0; i <= 32; ++i)
    face.emplace_back(cvRound(p[i].x), cvRound(p[i].y));
  // The brows are walked from 42 back to 33 so that the outline closes without crossing itself.
  // They are raised by 0.15 of the height from P43 to P16: 80 pixels between those would move them
  // up by 12.
  for (int i : {42, 41, 40, 39, 38, 37, 36, 35, 34, 33}) {
    face.emplace_back(cvRound(p[i].x),
                      cvRound(p[i].y - 0.15f * (p[16].y - p[43].y)));
  }
  cv::fillPoly(picture, std::vector<std::vector<cv::Point>>{face},
               cv::Scalar(222, 170, 150, 255), cv::LINE_AA);
  // Blemishes under the eyes and on the cheeks, for smoothing to show.
  cv::Mat spots(side, side, CV_8UC4);
  cv::randn(spots, cv::Scalar::all(0), cv::Scalar(14, 14, 14, 0));
  cv::Mat face_mask = cv::Mat::zeros(side, side, CV_8U);
  cv::fillPoly(face_mask, std::vector<std::vector<cv::Point>>{face}, 255);
  // The mask limits the spots to the face. Eyes, brows and mouth are painted afterwards and so
  // stay clean.
  cv::add(picture, spots, picture, face_mask);
  for (auto eye : {pts({52, 53, 72, 54, 55, 56, 73, 57}),
                   pts({58, 59, 75, 60, 61, 62, 76, 63})}) {
    cv::fillPoly(picture, std::vector<std::vector<cv::Point>>{eye},
                 cv::Scalar(235, 235, 230, 255), cv::LINE_AA);
  }
  for (int i : {104, 105}) {
    cv::circle(picture, {cvRound(p[i].x), cvRound(p[i].y)}, side / 60,
               cv::Scalar(60, 40, 30, 255), cv::FILLED, cv::LINE_AA);
  }
  for (auto brow : {pts({33, 34, 35, 36, 37}), pts({38, 39, 40, 41, 42})}) {
    cv::polylines(picture, std::vector<std::vector<cv::Point>>{brow}, false,
                  cv::Scalar(80, 55, 40, 255), std::max(2, side / 80),
                  cv::LINE_AA);
  }
  cv::polylines(picture,
                std::vector<std::vector<cv::Point>>{pts({43, 44, 45, 46})},
                false, cv::Scalar(190, 140, 125, 255), 1, cv::LINE_AA);
  cv::fillPoly(picture,
               std::vector<std::vector<cv::Point>>{
                   pts({84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95})},
               cv::Scalar(190, 90, 95, 255), cv::LINE_AA);
  // Filled after the lips, since the inner outline lies over the outer one and would be covered
  // the other way round.
  cv::fillPoly(picture,
               std::vector<std::vector<cv::Point>>{
                   pts({96, 97, 98, 99, 100, 101, 102, 103})},
               cv::Scalar(215, 205, 170, 255), cv::LINE_AA);
  return picture;
}

// The showcase pictures (with TAVO_EFFECT_SNAPSHOTS set): the synthetic
// face beside face buffing with every effect, and beside the mosaic.
TEST_F(MarloEffectFaceTest, ShowcaseOnASyntheticFace) {
  constexpr int kSide = 256;
  // Must match the larger picture; the fixture's 128 pixel rectangle would place the landmarks
  // wrongly.
  alg_->SetOutRect(Rect(0, 0, kSide, kSide), 0);
  auto infos = Faces(1, 170, 128, 128);
  const cv::Mat picture = DrawFacePicture(*infos, kSide);
  const SharedRef<RHITexture2D> frame = Upload(picture);
  auto side_by_side = [&](const cv::Mat& out) {
    cv::Mat both;
    cv::hconcat(picture, out, both);
    cv::flip(both, both, 0);  // the snapshot writer takes rows bottom-up
    // hconcat allocates a fresh matrix without row padding, so the range from datastart to dataend
    // is exactly the pixels.
    return std::vector<uint8_t>(both.datastart, both.dataend);
  };

  auto b = FaceBuffingComponent::Create(engine(), alg_);
  b->SetTexture(frame);
  b->OnFaceInfo(infos.get());
  for (auto set :
       {&FaceBuffingComponent::SetPouch,
        &FaceBuffingComponent::SetNasolabialFolds,
        &FaceBuffingComponent::SetWhiteTeeth,
        &FaceBuffingComponent::SetBrightenEye,
        &FaceBuffingComponent::SetLipstick, &FaceBuffingComponent::SetBlush,
        &FaceBuffingComponent::SetNeck, &FaceBuffingComponent::SetForehead}) {
    ((*b).*set)(1.f);
  }
  // Kept out of the list above because this setter picks a colour and takes 0.3, not a full
  // strength.
  b->SetLipstickColorParam(0.3f);
  const cv::Mat buffed = Draw(b.get(), frame);
  EXPECT_GT(cv::norm(buffed, picture, cv::NORM_L1), 0);
  WriteEffectSnapshot("face_buffing_showcase", side_by_side(buffed), 2 * kSide,
                      kSide);

  auto m = FaceEffectsMosaicingComponent::Create(engine(), alg_);
  m->SetTexture(frame);
  m->SetIntensity(1.f);
  m->OnFaceInfo(infos.get());
  const cv::Mat mosaic = Draw(m.get(), frame);
  EXPECT_GT(cv::norm(mosaic, picture, cv::NORM_L1), 0);
  WriteEffectSnapshot("face_mosaic_showcase", side_by_side(mosaic), 2 * kSide,
                      kSide);
}

// Mosaic.

TEST_F(MarloGlFaceEffectsTest, MosaicIntensityStepAndRegistration) {
  auto m = FaceEffectsMosaicingComponent::Create(engine(), alg_);
  ASSERT_TRUE(m);
  m->SetSize({1280, 720, 0});
  struct Case {
    float intensity;
    bool enabled, whole;
    size_t observers;
  } const kCases[] = {
      {1.f, true, false, 1},
      {0.005f, false, false, 0},
      {-1.f, false, true, 0},  // off from the last value; whole frame
  };
  // The order matters: each intensity acts on the state the one before it left, and the last case
  // leaves whole-frame mode switched off for the lines that follow.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.intensity);
    m->SetIntensity(c.intensity);
    EXPECT_EQ(c.enabled, m->IsEnabled());
    EXPECT_EQ(c.whole, m->IsWholeFrame());
    EXPECT_EQ(c.observers, FaceObservers());
  }
  m->SetEnabled(true);  // whole frame: enabled below 0.01, no observer
  EXPECT_TRUE(m->IsEnabled());
  EXPECT_EQ(0u, FaceObservers());
  EXPECT_FLOAT_EQ(0.1f, m->GetStep());

  // An intensity set before any face still pixelates once faces arrive.
  m->SetIntensity(1.f);
  m->SetEnabled(true);
  EXPECT_EQ(1u, FaceObservers());
  EXPECT_EQ(0.f, m->GetStep());  // no face yet
  alg_->SetOutRect(Rect(0, 0, 1280, 720), 0);
  auto infos = std::make_unique<FakeFaceInfos>(alg_.get());
  // Only the box is filled in; the step checked below follows from it alone.
  infos->AddFace().box = Rect(400, 100, 300, 360);
  m->OnFaceInfo(infos.get());
  // 360 / 1280 * 0.4 = 0.1125. Of the 720 pixel side that is 81 pixels, and the horizontal offset
  // is the same 81 pixels over the width, 81 / 1280 = 0.063281, which keeps the cells square.
  EXPECT_FLOAT_EQ(0.1125f, m->GetStep());
  std::optional<float> x = HeldFloat(m.get(), "singleStepOffset");
  EXPECT_NEAR(0.063281f, *x, 1e-5);
  EXPECT_EQ(81, cvRound(*x * 1280));
  m = nullptr;
  EXPECT_EQ(0u, FaceObservers());
}

// Cells of `step` pixels from the origin: every cell fully inside `region`
// is one colour.
int NonUniformCells(const cv::Mat& out, int cell, const cv::Rect& region) {
  int bad = 0;
  for (int y = 0; y + cell <= out.rows; y += cell) {
    for (int x = 0; x + cell <= out.cols; x += cell) {
      const cv::Rect r(x, y, cell, cell);
      // Cells that straddle the edge of the region are left out, as part of them shows the
      // untouched frame.
      if ((r & region) != r)
        continue;
      double lo, hi;
      // A view into `out` is not continuous, and reshape needs that to change the row count. The
      // clone becomes one row per pixel and one column per channel, 576 x 4 for a cell of 24.
      cv::Mat flat = out(r).clone().reshape(1, cell * cell);
      for (int c = 0; c < 4; ++c) {
        cv::minMaxLoc(flat.col(c), &lo, &hi);
        // Counts channels, not cells, so one bad cell can add up to 4.
        bad += hi != lo;
      }
    }
  }
  return bad;
}

TEST_F(MarloGlFaceEffectsTest, MosaicCellsAreUniformAndWhereTheStepPutsThem) {
  cv::Mat picture(kFfSide, kFfSide, CV_8UC4);
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
  const SharedRef<RHITexture2D> frame = Upload(picture);
  auto m = FaceEffectsMosaicingComponent::Create(engine(), alg_);
  m->SetSize({kFfSide, kFfSide, 0});
  m->SetTexture(frame);

  // Whole frame: step 0.1 of 128 pixels, cells of 12.8.
  m->SetIntensity(-1.f);
  m->SetEnabled(true);
  cv::Mat out = Draw(m.get(), frame);
  int bad = 0;
  for (int cell = 0; cell < 9; ++cell) {
    // Walks nine cells down the diagonal and stays a pixel clear of their fractional borders. Cell
    // 1 covers 12.8 to 25.6, so x0 is 14 and x1 is 24, and the square checked is 10 pixels wide.
    const int x0 = static_cast<int>(ceil(cell * 12.8)) + 1;
    const int x1 = static_cast<int>(floor((cell + 1) * 12.8)) - 1;
    cv::Rect r(x0, x0, x1 - x0, x1 - x0);
    cv::Mat flat = out(r).clone().reshape(1, r.area());
    for (int c = 0; c < 3; ++c) {
      double lo, hi;
      cv::minMaxLoc(flat.col(c), &lo, &hi);
      bad += hi != lo;
    }
    // Neighbouring cells differ (random picture).
    if (cell > 0)
      EXPECT_NE(out.at<cv::Vec4b>(x0, x0), out.at<cv::Vec4b>(x0 - 3, x0 - 3));
  }
  EXPECT_EQ(0, bad);

  // One face of side 60 at intensity 1: step 60/128*0.4, cells of 24
  // pixels inside the enlarged box, the frame untouched elsewhere.
  m->SetIntensity(1.f);
  m->SetEnabled(true);
  auto infos = std::make_unique<FakeFaceInfos>(alg_.get());
  // The box grows about its centre, by 10 pixels on each side and by 18 above and below.
  infos->AddFace().box = Rect(40, 30, 60, 60);
  m->OnFaceInfo(infos.get());
  EXPECT_NEAR(60.f / 128 * 0.4f, m->GetStep(), 1e-6);
  out = Draw(m.get(), frame);
  // Enlarged: x 30..110, y 12..108.
  EXPECT_EQ(0, NonUniformCells(out, 24, cv::Rect(31, 13, 78, 94)));
  cv::Mat outside = cv::Mat::ones(kFfSide, kFfSide, CV_8U) * 255;
  // One pixel wider than the enlarged box on each side, so its border row and column are tested
  // neither as mosaic nor as untouched frame.
  outside(cv::Rect(29, 11, 82, 98)).setTo(0);
  cv::Mat diff, diff_out;
  cv::absdiff(out, picture, diff);
  diff.copyTo(diff_out, outside);
  EXPECT_EQ(0, cv::norm(diff_out, cv::NORM_INF));
}

}  // namespace
}  // namespace marlo
