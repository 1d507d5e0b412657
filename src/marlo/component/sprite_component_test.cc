// The sprite on the headless context: bindings, rectangle and size, the
// vertex table, uploads, and the pixels of every rotation and flip.
#include "marlo/component/sprite_component.h"

#include <GLES2/gl2.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/component/follow_component.h"
#include "marlo/engine/image.h"
#include "marlo/testing/gl_call_recorder.h"
#include "marlo/testing/gl_fixture.h"

namespace marlo {
namespace {

// Overrides the empty OnSizeChanged hook, so a test can tell a real size change from a call that
// was refused or changed nothing.
class SpriteSizeCounter : public SpriteComponent {
 public:
  void OnSizeChanged(const SSize&) override { ++size_changes; }
  int size_changes = 0;
};

class MarloGlSpriteTest : public MarloGlTest {
 protected:
  // An empty `pixels` becomes a null pointer, so the texture is created without initial data. That
  // is enough for tests that look only at sizes, bindings or vertices.
  SharedRef<RHITexture2D> Texture(int width,
                                  int height,
                                  const std::vector<uint8_t>& pixels = {}) {
    return device()->NewTexture(
        RHITextureDescriptor::Create(kPixelFormatRGBA8888, {width, height, 1}),
        pixels.empty() ? nullptr : pixels.data());
  }
  template <class T = SpriteComponent>
  SharedRef<T> Sprite() {
    return CreateRef<T>(&entry());
  }
};

TEST_F(MarloGlSpriteTest, StartsAsAFullFrameQuadWithTheDefaultShaders) {
  SharedRef<SpriteComponent> sprite = Sprite();
  // 0x1F is 0x01 + 0x02 + 0x04 + 0x08 + 0x10: full frame, the three dirty bits and refresh on
  // draw. kCustomRect and kExternalVertices start clear, so the first texture sets the rectangle
  // and the first update computes the whole quad.
  EXPECT_EQ(0x1F, sprite->GetFlags());
  EXPECT_EQ(0.5f, sprite->GetAnchor().x);
  EXPECT_EQ(0.5f, sprite->GetAnchor().y);
  EXPECT_EQ(1u, sprite->GetBlendFunc().src);
  EXPECT_EQ(0u, sprite->GetBlendFunc().dst);
  auto* command =
      static_cast<RHIDrawCommandArrays*>(sprite->GetDrawCommand().get());
  ASSERT_EQ(0, command->GetDrawKind());
  EXPECT_EQ(4, command->primitive);
  EXPECT_EQ(0, command->first);
  EXPECT_EQ(4, command->count);
  ASSERT_TRUE(sprite->GetPipelineDesc());
  // Keys are compared instead of pointers, so the check does not depend on the device returning
  // the same description object twice.
  EXPECT_EQ(
      device()
          ->NewRenderPipelineDescWithNames("TexturePositionMVP.vert.marlo",
                                           "TexturePosition.frag.marlo")
          ->GetKey(),
      sprite->GetPipelineDesc()->GetKey());
  EXPECT_TRUE(Component::IsKindOf(sprite.get(), RenderComponent::TypeId()));
  EXPECT_TRUE(Component::IsKindOf(sprite.get(), Component::TypeId()));
  EXPECT_FALSE(Component::IsKindOf(sprite.get(), FollowComponent::TypeId()));
  EXPECT_STREQ("SpriteComponent", sprite->GetTypeName());
  EXPECT_EQ(800, sprite->GetUpdateOrder());
}

TEST_F(MarloGlSpriteTest, RectangleSizeAndBindings) {
  SharedRef<SpriteSizeCounter> sprite = Sprite<SpriteSizeCounter>();
  sprite->SetTexture(Texture(64, 48));
  EXPECT_TRUE(sprite->GetTextureRect().Equals(Rect(0, 0, 64, 48)));
  EXPECT_EQ(64, sprite->GetSize().width);
  EXPECT_EQ(48, sprite->GetSize().height);
  sprite->SetTexture(Texture(32, 24));
  EXPECT_TRUE(sprite->GetTextureRect().Equals(Rect(0, 0, 32, 24)));
  EXPECT_EQ(32, sprite->GetSize().width);
  // One notification per texture: 64x48, then 32x24.
  EXPECT_EQ(2, sprite->size_changes);
  // A rectangle of one's own survives the next texture.
  sprite->SetTextureRect(Rect(4, 4, 8, 8));
  // SetTextureRect also applied its 8x8 size, so neither the rectangle nor the size may move to
  // 16x16 here.
  sprite->SetTexture(Texture(16, 16));
  EXPECT_TRUE(sprite->GetTextureRect().Equals(Rect(4, 4, 8, 8)));
  EXPECT_EQ(8, sprite->GetSize().width);

  // The baseline is taken before the refused sizes, so a notification sent by either of them would
  // break the count below.
  const int changes = sprite->size_changes;
  sprite->SetSize({0, 100, 0});
  // Each side has to be checked by itself: -3 times -3 is a positive 9, which a test of the
  // product alone would accept.
  sprite->SetSize({-3, -3, 0});
  EXPECT_EQ(2, log_->Count(5, "Assert failed: invalid size"));
  EXPECT_EQ(8, sprite->GetSize().width);
  sprite->SetSize({20, 10, 0});
  // Only the depth differs from the call before. Since width and height decide, this sends no
  // notification and the stored depth stays 0.
  sprite->SetSize({20, 10, 7});
  EXPECT_EQ(changes + 1, sprite->size_changes);
  EXPECT_EQ(0, sprite->GetSize().depth);

  SharedRef<RHITexture2D> a = Texture(2, 2), b = Texture(2, 2),
                          c = Texture(2, 2);
  sprite->SetTextureAt(a, 2, "u_mask");
  // Index and name together identify a binding. Slot 2 without a name is therefore a new entry
  // beside "u_mask", and with the one from SetTexture that makes three.
  sprite->SetTextureAt(b, 2);
  EXPECT_EQ(3u, sprite->GetTextureBindings().size());
  sprite->SetTextureAt(c, 2, "u_mask");
  EXPECT_EQ(3u, sprite->GetTextureBindings().size());
  // Two bindings now share index 2; the lookup by index has to return the "u_mask" one, which was
  // added first and now holds c instead of a.
  EXPECT_EQ(c.get(), sprite->GetTexture(2).get());
  EXPECT_FALSE(sprite->GetTexture(5));
}

// Texture coordinates of V0..V3 per rotation mode, before flips: 0 and 1
// stand for the rectangle's left/bottom and right/top edge.
constexpr float kSpriteUvTable[4][4][2] = {
    {{0, 1}, {0, 0}, {1, 1}, {1, 0}},
    {{0, 0}, {1, 0}, {0, 1}, {1, 1}},
    {{1, 0}, {1, 1}, {0, 0}, {0, 1}},
    {{1, 1}, {0, 1}, {1, 0}, {0, 0}},
};

TEST_F(MarloGlSpriteTest, VertexTableAndPixelSizedQuads) {
  SharedRef<SpriteComponent> sprite = Sprite();
  sprite->SetTexture(Texture(64, 48));
  for (int mode = 0; mode < 4; ++mode) {
    for (int flips = 0; flips < 4; ++flips) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " flips " +
                   std::to_string(flips));
      sprite->SetRotationMode(mode);
      sprite->SetRenderFlags(flips);
      // Called directly, so the vertex table is checked without drawing anything.
      sprite->UpdateVertices();
      for (int i = 0; i < 4; ++i) {
        float u = kSpriteUvTable[mode][i][0], v = kSpriteUvTable[mode][i][1];
        // Flips mirror the coordinates after the rotation has been applied. For mode 1 with flips
        // 1, V1 starts at (1, 0) in the table and ends at (0, 0).
        if (flips & 1)
          u = 1 - u;
        if (flips & 2)
          v = 1 - v;
        EXPECT_EQ(u, sprite->GetVertices()[i].u) << i;
        EXPECT_EQ(v, sprite->GetVertices()[i].v) << i;
      }
      // Full frame: clip space whatever the mode.
      EXPECT_EQ(-1.f, sprite->GetVertices()[1].x);
      EXPECT_EQ(1.f, sprite->GetVertices()[2].y);
    }
  }

  SharedRef<SpriteComponent> pixel = Sprite();
  // Without kFullFrame the quad is measured in pixels around the anchor. At anchor 0.5, a 100x50
  // texture spans -50 to 50 across and -25 to 25 up; V1 is the lower-left corner and V2 the
  // upper-right.
  pixel->SetFullFrame(false);
  pixel->SetTexture(Texture(100, 50));
  pixel->UpdateVertices();
  EXPECT_EQ(-50.f, pixel->GetVertices()[1].x);
  EXPECT_EQ(-25.f, pixel->GetVertices()[1].y);
  EXPECT_EQ(50.f, pixel->GetVertices()[2].x);
  EXPECT_EQ(25.f, pixel->GetVertices()[2].y);
  // A quarter turn swaps the sides of the quad: 50 wide gives x = -25 at V1, and 100 high gives y
  // = 50 at V2.
  pixel->SetRotationMode(1);
  pixel->UpdateVertices();
  EXPECT_EQ(-25.f, pixel->GetVertices()[1].x);
  EXPECT_EQ(50.f, pixel->GetVertices()[2].y);
}

TEST_F(MarloGlSpriteTest, EveryRotationAndFlipDrawsThePredictedPixels) {
  // Quadrants: texel (0,0) red, (1,0) green, (0,1) blue, (1,1) white, rows
  // bottom-up as GL numbers them.
  const std::vector<uint8_t> kQuadrants = {
      255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  SharedRef<RHITexture2D> texture = Texture(2, 2, kQuadrants);
  texture->SetSamplerState({0, 0, 1, 1}, true);
  SharedRef<RHIRenderTarget> target = device()->NewRenderTarget({2, 2, 1}, 2);
  ASSERT_TRUE(target);
  SharedRef<SpriteComponent> sprite = Sprite();
  sprite->SetTexture(texture);
  for (int mode = 0; mode < 4; ++mode) {
    for (int flips = 0; flips < 4; ++flips) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " flips " +
                   std::to_string(flips));
      sprite->SetRotationMode(mode);
      sprite->SetRenderFlags(flips);
      target->Begin();
      // With the identity matrix the full-frame quad covers the 2x2 target exactly, so every pixel
      // shows one quadrant of the texture.
      sprite->Draw(Mat4::Identity());
      std::vector<uint8_t> pixels = ReadRgba(2, 2);
      target->End();
      // Corners V1 (0,0), V3 (1,0), V0 (0,1), V2 (1,1) of the target; the
      // pixel centres sit a quarter in from them.
      for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
          const float s = x ? 0.75f : 0.25f, t = y ? 0.75f : 0.25f;
          float uv[2];
          for (int k = 0; k < 2; ++k) {
            // Weights the four corners by the position of the pixel centre. In mode 0 without
            // flips, pixel (0,0) has s = t = 0.25 and weights V1 0.5625, V3 0.1875, V0 0.1875 and
            // V2 0.0625, which give uv (0.25, 0.25), the red texel.
            uv[k] = (1 - s) * (1 - t) * kSpriteUvTable[mode][1][k] +
                    s * (1 - t) * kSpriteUvTable[mode][3][k] +
                    (1 - s) * t * kSpriteUvTable[mode][0][k] +
                    s * t * kSpriteUvTable[mode][2][k];
          }
          if (flips & 1)
            uv[0] = 1 - uv[0];
          if (flips & 2)
            uv[1] = 1 - uv[1];
          // The interpolated values come out as 0.25 or 0.75 in every mode and flip, well away
          // from the 0.5 border between texels.
          const int tx = uv[0] > 0.5f, ty = uv[1] > 0.5f;
          // Four bytes per texel, two texels per row: texel (0,1) starts at byte 8, which is blue.
          const uint8_t* want = &kQuadrants[(ty * 2 + tx) * 4];
          const uint8_t* got = &pixels[(y * 2 + x) * 4];
          EXPECT_EQ(std::vector<uint8_t>(want, want + 4),
                    std::vector<uint8_t>(got, got + 4))
              << "pixel " << x << "," << y;
        }
      }
    }
  }
}

TEST_F(MarloGlSpriteTest, SteadyDrawsUploadNoVertices) {
  SharedRef<SpriteComponent> sprite = Sprite();
  sprite->SetTexture(Texture(4, 4));
  SharedRef<RHIRenderTarget> target = device()->NewRenderTarget({4, 4, 1}, 2);
  target->Begin();
  // The first draw carries the upload the dirty flags ask for, so it has to happen before the
  // recorder starts counting.
  sprite->Draw(Mat4::Identity());
  GLCallRecorder calls;
  for (int i = 0; i < 5; ++i)
    sprite->Draw(Mat4::Identity());
  // Both upload calls are added up, so the test does not care which one the buffer code uses.
  EXPECT_EQ(0, calls.Count("glBufferData") + calls.Count("glBufferSubData"));
  EXPECT_EQ(5, calls.Count("glDrawArrays"));
  sprite->SetFlipX(true);
  sprite->Draw(Mat4::Identity());
  // A flip alters only texture coordinates, yet one upload must carry the whole change.
  EXPECT_EQ(1, calls.Count("glBufferData") + calls.Count("glBufferSubData"));
  target->End();

  // Without an input texture nothing is drawn.
  SharedRef<SpriteComponent> empty = Sprite();
  GLCallRecorder none;
  empty->Draw(Mat4::Identity());
  EXPECT_EQ(0, none.Count("glDrawArrays"));
}

}  // namespace
}  // namespace marlo
