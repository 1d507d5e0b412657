// The render chain on the headless context. "Stamp" steps halve the red
// channel and add their own amount (out = in × 0.5 + amount/255), so the
// final red value tells in which order the steps ran; green and blue carry
// an asymmetric pattern that shows the node's matrix was applied once.
#include "marlo/component/render_chain_component.h"
#include "marlo/engine/image.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/engine/render_cache.h"
#include "marlo/testing/gl_fixture.h"

namespace marlo {
namespace {

constexpr int kSide = 16;
constexpr char kStampVertex[] =
    "attribute vec4 a_position;\n"
    "attribute vec2 a_texcoord0;\n"
    "uniform mat4 u_mvp;\n"
    "varying vec2 v_texcoord0;\n"
    "void main() {\n"
    "  gl_Position = u_mvp * a_position;\n"
    "  v_texcoord0 = a_texcoord0;\n"
    "}\n";
// The amount is a uniform, so that every stamp shares one program.
constexpr char kStampFragment[] =
    "precision mediump float;\n"
    "uniform sampler2D MARLO_Tex0;\n"
    "uniform float u_amount;\n"
    "varying vec2 v_texcoord0;\n"
    "void main() {\n"
    "  vec4 c = texture2D(MARLO_Tex0, v_texcoord0);\n"
    "  gl_FragColor = vec4(c.r * 0.5 + u_amount, c.gba);\n"
    "}\n";

// Everything on the engine's device: the fixture's own device keeps its own
// framebuffer and state cache, which the engine's targets do not see.
class MarloGlRenderChainTest : public MarloGlEngineTest {
 protected:
  void SetUp() override {
    MarloGlEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    std::vector<uint8_t> pixels(kSide * kSide * 4);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        uint8_t* p = &pixels[(y * kSide + x) * 4];
        p[0] = 0;
        p[1] = static_cast<uint8_t>(x * 16);
        p[2] = static_cast<uint8_t>(y * 16);
        p[3] = 255;
      }
    }
    input_ = engine()->GetDevice()->NewTexture(
        RHITextureDescriptor::Create(kPixelFormatRGBA8888, {kSide, kSide, 1}),
        pixels.data());
    input_pixels_ = pixels;
    chain_ = CreateRef<RenderChainComponent>(engine());
    chain_->SetTexture(input_);
    node_ = Node::Create(engine());
    // Upside down, so that a matrix applied twice or not at all shows.
    node_->SetScale({1, -1, 1});
    node_->AddComponent(chain_);
    base_node()->AddChild(node_);
    output_ = engine()->GetDevice()->NewRenderTarget({kSide, kSide, 1}, 2);
    output_->SetClearColor({0, 0, 0, 0});
  }

  // GL objects go before the engine's device does.
  void TearDown() override {
    chain_ = nullptr;
    node_ = nullptr;
    output_ = nullptr;
    input_ = nullptr;
    stamp_state_ = nullptr;
    stamp_desc_ = nullptr;
    MarloGlEngineTest::TearDown();
  }

  SharedRef<SpriteComponent> Stamp(int amount) {
    auto step = CreateRef<SpriteComponent>(engine());
    if (!stamp_state_) {
      stamp_desc_ = engine()->GetDevice()->NewRenderPipelineDescWithSources(
          kStampVertex, kStampFragment);
      stamp_state_ = engine()->GetDevice()->NewRenderPipelineState(stamp_desc_);
    }
    // One program for every stamp: each compile costs a lot on llvmpipe.
    step->SetPipelineDesc(stamp_desc_);
    step->SetPipelineState(stamp_state_);
    step->SetUniform(UniformValue::FromFloat("u_amount", amount / 255.f));
    return step;
  }

  // One frame into the output target; its RGBA pixels.
  std::vector<uint8_t> Frame() {
    output_->Begin();
    engine()->Tick();
    std::vector<uint8_t> pixels = ReadRgba(kSide, kSide);
    output_->End();
    return pixels;
  }

  // The input upside down, with red set to `red` (±1 per stamp rounding).
  void ExpectPicture(const std::vector<uint8_t>& actual, double red) {
    int worst_red = 0, pattern_errors = 0;
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const uint8_t* a = &actual[(y * kSide + x) * 4];
        const uint8_t* e = &input_pixels_[((kSide - 1 - y) * kSide + x) * 4];
        worst_red = std::max(worst_red, abs(a[0] - static_cast<int>(red + .5)));
        pattern_errors += a[1] != e[1] || a[2] != e[2] || a[3] != e[3];
      }
    }
    EXPECT_LE(worst_red, 1)
        << "red " << static_cast<int>(actual[0]) << ", expected " << red;
    EXPECT_EQ(0, pattern_errors);
  }

  size_t TargetsCreated() {
    return engine()->GetRenderTargetCache()->created_count();
  }

  SharedRef<RHITexture2D> input_;
  std::vector<uint8_t> input_pixels_;
  SharedRef<RenderChainComponent> chain_;
  SharedRef<Node> node_;
  SharedRef<RHIRenderTarget> output_;
  SharedRef<RHIRenderPipelineDesc> stamp_desc_;
  SharedRef<RHIRenderPipelineState> stamp_state_;
};

struct StampStep {
  int key;
  int amount;
};

struct ChainOrderCase {
  const char* name;
  std::vector<StampStep> steps;  // in the order they are added
  std::vector<int> remove_keys;
  std::vector<int> expected_amounts;  // in the order they must run
};

TEST_F(MarloGlRenderChainTest, RunsEnabledStepsBySignedKeyStably) {
  const ChainOrderCase kCases[] = {
      {"keys 70, 5, 40", {{70, 70}, {5, 5}, {40, 40}}, {}, {5, 40, 70}},
      {"negative key first", {{3, 90}, {-2, 20}}, {}, {20, 90}},
      {"equal keys keep adding order", {{5, 10}, {5, 60}}, {}, {10, 60}},
      {"RemoveStep removes the first of the key",
       {{5, 10}, {40, 40}, {5, 60}},
       {5},
       {60, 40}},
      {"RemoveStep of an unknown key", {{5, 10}, {40, 40}}, {7}, {10, 40}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    chain_ = CreateRef<RenderChainComponent>(engine());
    chain_->SetTexture(input_);
    node_->RemoveComponent(node_->GetRenderComponent());
    node_->AddComponent(chain_);
    for (const auto& s : c.steps)
      chain_->AddStepWithKey(Stamp(s.amount), s.key);
    for (int key : c.remove_keys)
      chain_->RemoveStep(key);
    ASSERT_EQ(c.expected_amounts.size(), chain_->GetSteps().size());
    double red = 0;
    for (int amount : c.expected_amounts)
      red = red * 0.5 + amount;
    ExpectPicture(Frame(), red);
  }
}

TEST_F(MarloGlRenderChainTest, RefusesANullStep) {
  chain_->AddStep(nullptr);
  chain_->AddStepWithKey(nullptr, 3);
  EXPECT_TRUE(chain_->GetSteps().empty());
  EXPECT_EQ(2, log_->Count(5, "Assert failed: invalid step"));
}

TEST_F(MarloGlRenderChainTest, DrawsItsInputWithTheNodesMatrixWhenNoStepRuns) {
  for (int amount : {10, 20}) {
    auto step = Stamp(amount);
    step->SetEnabled(false);
    chain_->AddStep(step);
  }
  // Bit-exact: red stays 0 and the pattern is only turned upside down.
  ExpectPicture(Frame(), 0);
  EXPECT_EQ(0u, TargetsCreated());
}

TEST_F(MarloGlRenderChainTest, TakesTwoAlternatingTargetsAndNoneAfterWarmUp) {
  chain_->AddStepWithKey(Stamp(80), 1);
  ExpectPicture(Frame(), 80);
  // One step draws straight into the chain's pass.
  EXPECT_EQ(0u, TargetsCreated());

  chain_->AddStepWithKey(Stamp(40), 2);
  chain_->AddStepWithKey(Stamp(20), 3);
  ExpectPicture(Frame(), (80 * 0.5 + 40) * 0.5 + 20);
  EXPECT_EQ(2u, TargetsCreated());
  for (int i = 0; i < 3; ++i)
    Frame();
  EXPECT_EQ(2u, TargetsCreated());
  EXPECT_EQ(2u, engine()->GetRenderTargetCache()->size());
}

TEST_F(MarloGlRenderChainTest, RewiresTheNextStepWhenTheFirstIsDisabled) {
  auto first = Stamp(100);
  auto second = Stamp(50);
  chain_->AddStepWithKey(first, 1);
  chain_->AddStepWithKey(second, 2);
  chain_->SetFlipX(true);
  chain_->SetRotationMode(2);
  Frame();
  EXPECT_EQ(SpriteComponent::kFlipX, first->GetRenderFlags());
  EXPECT_EQ(2, first->GetRotationMode());
  EXPECT_EQ(0, second->GetRenderFlags());

  first->SetEnabled(false);
  chain_->SetFlipX(false);
  chain_->SetRotationMode(0);
  ExpectPicture(Frame(), 50);
  EXPECT_EQ(0, first->GetRenderFlags());
  EXPECT_EQ(0, first->GetRotationMode());
  EXPECT_EQ(input_, second->GetTexture(0));
}

TEST_F(MarloGlRenderChainTest, AdoptsTheFirstStepsTexturesWithoutAnInput) {
  auto chain = CreateRef<RenderChainComponent>(engine());
  auto step = Stamp(30);
  auto extra = engine()->GetDevice()->NewTexture(
      RHITextureDescriptor::Create(kPixelFormatRGBA8888, {4, 4, 1}), nullptr);
  step->SetTexture(input_);
  step->SetTextureAt(extra, 3);
  chain->AddStep(step);
  chain->Update();
  EXPECT_EQ(input_, chain->GetTexture(0));
  EXPECT_EQ(extra, chain->GetTexture(3));
  EXPECT_EQ(chain->GetSize().width, kSide);
}

TEST_F(MarloGlRenderChainTest, GivesASizeChangeToEveryStep) {
  auto enabled = Stamp(1);
  auto disabled = Stamp(2);
  disabled->SetEnabled(false);
  chain_->AddStep(enabled);
  chain_->AddStep(disabled);
  chain_->SetSize({40, 24, 0});
  for (const auto& step : {enabled, disabled}) {
    EXPECT_EQ(40, step->GetSize().width);
    EXPECT_EQ(24, step->GetSize().height);
  }
}

}  // namespace
}  // namespace marlo
