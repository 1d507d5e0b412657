// A composed scene (a rotated sprite, a half-transparent one, one under a
// transformed parent, and a subtree rendered to a target and shown by a
// sprite) drawn by the scene graph, against a reference composed with
// OpenCV's warpAffine and alpha blending done here.
#include <math.h>
#include <stdlib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/component/render_to_component.h"
#include "marlo/component/sprite_component.h"
#include "marlo/engine/image.h"
#include "marlo/engine/scene.h"
#include "marlo/testing/gl_fixture.h"
#include "marlo/testing/pixel_compare.h"

namespace marlo {
namespace {

constexpr int kComposedSide = 256;
constexpr int kComposedSprite = 64;

// RGBA rows bottom-up, as uploaded and as read back: every row v = 0 first.
cv::Mat ComposedPattern(int seed, uint8_t alpha) {
  cv::Mat m(kComposedSprite, kComposedSprite, CV_8UC4);
  for (int y = 0; y < kComposedSprite; ++y) {
    for (int x = 0; x < kComposedSprite; ++x) {
      m.at<cv::Vec4b>(y, x) = cv::Vec4b(
          static_cast<uint8_t>((x * 4 + seed * 60) & 255),
          static_cast<uint8_t>((y * 4 + seed * 30) & 255),
          static_cast<uint8_t>(((x ^ y) * 4 + seed * 90) & 255), alpha);
    }
  }
  return m;
}

// Pixel-space placement of a sprite's centre: D = A·p + t for a point p of
// the quad (centred on its anchor).
struct Placement {
  double a[2][2];
  double t[2];
};

struct ComposedLayer {
  cv::Mat picture;
  cv::Mat coverage;
};

// The sprite warped into place (nearest, as drawn) and where it lands.
ComposedLayer ComposedWarp(const cv::Mat& source, const Placement& p) {
  // Destination pixel X (centre X + 0.5) to source index coordinates:
  // s = A⁻¹(X + 0.5 − t) + w/2 − 0.5.
  const double det = p.a[0][0] * p.a[1][1] - p.a[0][1] * p.a[1][0];
  const double inv[2][2] = {{p.a[1][1] / det, -p.a[0][1] / det},
                            {-p.a[1][0] / det, p.a[0][0] / det}};
  const double half = source.cols / 2.0 - 0.5;
  cv::Mat m(2, 3, CV_64F);
  for (int r = 0; r < 2; ++r) {
    m.at<double>(r, 0) = inv[r][0];
    m.at<double>(r, 1) = inv[r][1];
    m.at<double>(r, 2) =
        inv[r][0] * (0.5 - p.t[0]) + inv[r][1] * (0.5 - p.t[1]) + half;
  }
  cv::Mat coverage(source.rows, source.cols, CV_8UC1, cv::Scalar(255));
  cv::Mat warped, mask;
  cv::warpAffine(source, warped, m, {kComposedSide, kComposedSide},
                 cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                 cv::Scalar(0, 0, 0, 0));
  cv::warpAffine(coverage, mask, m, {kComposedSide, kComposedSide},
                 cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                 cv::Scalar(0));
  return {warped, mask};
}

// dst := src·a + dst·(1 − a) per channel where covered; `blend` off copies.
void ComposedOver(cv::Mat& dst, const ComposedLayer& layer, bool blend) {
  for (int y = 0; y < kComposedSide; ++y) {
    for (int x = 0; x < kComposedSide; ++x) {
      if (!layer.coverage.at<uint8_t>(y, x))
        continue;
      const cv::Vec4b s = layer.picture.at<cv::Vec4b>(y, x);
      cv::Vec4b& d = dst.at<cv::Vec4b>(y, x);
      if (!blend) {
        d = s;
        continue;
      }
      const double a = s[3] / 255.0;
      for (int c = 0; c < 4; ++c)
        d[c] = cv::saturate_cast<uint8_t>(s[c] * a + d[c] * (1 - a));
    }
  }
}

Placement ComposedPlace(double tx, double ty, double angle, double scale) {
  return {{{scale * cos(angle), -scale * sin(angle)},
           {scale * sin(angle), scale * cos(angle)}},
          {tx, ty}};
}

class MarloGlComposedSceneTest : public MarloGlTest {
 protected:
  SharedRef<RHITexture2D> Upload(const cv::Mat& m) {
    auto texture = device()->NewTexture(
        RHITextureDescriptor::Create(kPixelFormatRGBA8888, {m.cols, m.rows, 1}),
        m.data);
    texture->SetSamplerState({0, 0, 1, 1}, true);
    return texture;
  }
  SharedRef<Node> SpriteNode(const SharedRef<RHITexture2D>& texture,
                             bool full_frame = false) {
    SharedRef<Node> node = Node::Create(&entry());
    auto sprite = CreateRef<SpriteComponent>(&entry());
    sprite->SetFullFrame(full_frame);
    sprite->SetTexture(texture);
    node->AddComponent(sprite);
    return node;
  }
};

TEST_F(MarloGlComposedSceneTest, MatchesAnOpenCvComposition) {
  const cv::Mat a = ComposedPattern(0, 255), b = ComposedPattern(1, 128),
                c = ComposedPattern(2, 255), d = ComposedPattern(3, 255);
  const double kAngle = 0.5235987755982988;  // 30 degrees

  SharedRef<Scene> scene = CreateRef<Scene>(&entry());
  SharedRef<Node> base = Node::Create(&entry());
  SharedRef<Camera> camera(new Camera());
  camera->SetMatrix(Mat4::MakeOrtho(0, kComposedSide, 0, kComposedSide, -1, 1));
  base->SetCamera(camera);
  scene->AddChild(base);

  SharedRef<Node> rotated = SpriteNode(Upload(a));
  rotated->SetPosition({70, 180, 0});
  rotated->SetRotationAxisAngle({0, 0, 1}, static_cast<float>(kAngle));
  base->AddChild(rotated);

  SharedRef<Node> transparent = SpriteNode(Upload(b));
  transparent->SetPosition({110, 160, 0});
  static_cast<RenderComponent*>(transparent->GetRenderComponent().get())
      ->SetBlendFunc(0x0302, 0x0303);  // source alpha, one minus it
  base->AddChild(transparent);

  SharedRef<Node> parent = Node::Create(&entry());
  // Off the half-pixel grid, so that no pixel centre falls on a texel edge
  // where the two samplers may pick different sides.
  parent->SetPosition({150.1f, 60.1f, 0});
  parent->SetScale({1.25f, 1.25f, 1});
  SharedRef<Node> child = SpriteNode(Upload(c));
  child->SetPosition({20, 10, 0});
  parent->AddChild(child);
  base->AddChild(parent);

  // A subtree drawn into a 64 × 64 target, shown by the node's own sprite.
  SharedRef<RHIRenderTarget> offscreen =
      device()->NewRenderTarget({kComposedSprite, kComposedSprite, 1}, 2);
  ASSERT_TRUE(offscreen);
  SharedRef<Node> shown = SpriteNode(offscreen->GetTexture());
  offscreen->GetTexture()->SetSamplerState({0, 0, 1, 1}, true);
  auto to = CreateRef<RenderToComponent>(&entry());
  to->SetTarget(offscreen);
  shown->AddComponent(to);
  shown->AddChild(SpriteNode(Upload(d), /*full_frame=*/true));
  shown->SetPosition({200, 200, 0});
  base->AddChild(shown);

  SharedRef<RHIRenderTarget> target =
      device()->NewRenderTarget({kComposedSide, kComposedSide, 1}, 2);
  target->SetClearColor({0, 0, 0, 0});
  scene->Tick(true, 0);
  scene->Update();
  target->Begin();
  scene->VisitRoot();
  std::vector<uint8_t> actual = ReadRgba(kComposedSide, kComposedSide);
  target->End();
  WriteEffectSnapshot("composed_scene", actual, kComposedSide, kComposedSide);

  cv::Mat expected(kComposedSide, kComposedSide, CV_8UC4,
                   cv::Scalar(0, 0, 0, 0));
  ComposedOver(expected, ComposedWarp(a, ComposedPlace(70, 180, kAngle, 1)),
               false);
  ComposedOver(expected, ComposedWarp(b, ComposedPlace(110, 160, 0, 1)), true);
  ComposedOver(expected,
               ComposedWarp(c, ComposedPlace(150.1f + 1.25 * 20,
                                             60.1f + 1.25 * 10, 0, 1.25)),
               false);
  ComposedOver(expected, ComposedWarp(d, ComposedPlace(200, 200, 0, 1)), false);

  size_t beyond = 0;
  int worst = 0;
  for (size_t i = 0; i < actual.size(); i += 4) {
    int d_max = 0;
    for (int ch = 0; ch < 4; ++ch)
      d_max = std::max(d_max,
                       abs(int(actual[i + ch]) - int(expected.data[i + ch])));
    worst = std::max(worst, d_max);
    beyond += d_max > 2;
  }
  const size_t pixels = actual.size() / 4;
  EXPECT_LE(beyond * 1000, pixels)
      << beyond << " pixels beyond ±2, worst " << worst;
  // Every source is on screen somewhere.
  EXPECT_GT(expected.at<cv::Vec4b>(200, 200)[3], 0);
}

}  // namespace
}  // namespace marlo
