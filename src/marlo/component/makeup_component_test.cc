// The makeup component: its observers, what it does to each delivered
// mesh, the order and grouping of its slot draws on both device kinds, the
// generated multi-blend shader, the under-eye morph path, and the pixels of
// the two paths side by side.
#include "marlo/component/makeup_component.h"

#include <stdlib.h>

#include <algorithm>
#include <map>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/face_mask_mesh.h"
#include "marlo/algorithm/face_mesh_fitting.h"
#include "marlo/algorithm/testing/fake_algorithm.h"
#include "marlo/algorithm/testing/makeup_fixture.h"
#include "marlo/component/image_components.h"
#include "marlo/component/makeup_gif_component.h"
#include "marlo/component/morph3d_component.h"
#include "marlo/component/testing/makeup_kit.h"
#include "marlo/engine/image.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/render_cache.h"
#include "marlo/rhi/gl_render.h"
#include "marlo/testing/draw_log.h"
#include "marlo/testing/gl_fixture.h"
#include "marlo/testing/pixel_compare.h"

namespace marlo {
namespace {

using algorithm::AlgEngine;
using algorithm::AlgMakeupFunc;
using algorithm::Face3dData;
using algorithm::FaceMeshContext;
using algorithm::FakeAlgorithm;
using algorithm::FakeKind;
using algorithm::FitFaceMaskMesh;
using algorithm::kFaceElementHighlight;
using algorithm::kFaceElementMouth;
using algorithm::kFaceElementWhole;
using algorithm::LoadFaceMaskMeshes;
using makeup_kit::FaceQuad;
using makeup_kit::MakeFaceMesh;

// Side of the input and output pictures, in pixels. Four 16-pixel cells fill a row, so CellMesh()
// can give the eleven slots places of their own in three rows, using 48 of the 64 pixels in
// height.
constexpr int kMkSide = 64;

// Drives the component by hand: a fake stands in for algorithm 3, Deliver() plays its per-frame
// callback, and Render() draws into a small target whose pixels are returned. DrawLog and the
// component's own counters tell a test which path was taken.
class MarloGlMakeupTest : public MarloGlEngineTest {
 protected:
  void SetUp() override {
    MarloGlEngineTest::SetUp();
    // The base may skip or fail before there is an engine, and a return inside it does not end
    // this method. Everything below needs the engine.
    if (IsSkipped() || HasFatalFailure())
      return;
    // The slot line is an info line.
    old_level_ = SetMinLogLevelForTesting(4);
    alg_ = CreateRef<AlgEngine>(engine());
    // The factory has to be in place before a sprite is set, because the tests look up algorithm 3
    // to find the observers that the component registers on it.
    alg_->SetBizFactoryForTesting(3, FakeAlgorithm::Maker({3, 0x10}));
    out_ = engine()->GetDevice()->NewRenderTarget({kMkSide, kMkSide, 1}, 2);
    // Red rises with x, green with y, and blue alternates between 40 and 160 in 8-pixel squares,
    // so a blend meets many backdrops. The largest values, 60 + 2 * 63 = 186 and 40 + 3 * 63 =
    // 229, still fit a byte.
    std::vector<uint8_t> picture(kMkSide * kMkSide * 4);
    for (int y = 0; y < kMkSide; ++y) {
      for (int x = 0; x < kMkSide; ++x) {
        uint8_t* p = &picture[(y * kMkSide + x) * 4];
        p[0] = static_cast<uint8_t>(60 + 2 * x);
        p[1] = static_cast<uint8_t>(40 + 3 * y);
        p[2] = static_cast<uint8_t>(((x / 8 + y / 8) % 2) * 120 + 40);
        p[3] = 255;
      }
    }
    input_ = Upload(picture, kMkSide, kMkSide);
  }
  // Runs even when SetUp() returned early, hence the test of device(). The fetch override is
  // static and would carry over into later tests, so it is lifted and the device info read again.
  // The GPU-backed members are let go before the base takes the engine down.
  void TearDown() override {
    SetMinLogLevelForTesting(old_level_);
    GLDevice::ForceNoFramebufferFetchForTesting(false);
    if (device())
      device()->InitDeviceInfo();
    meshes_.clear();
    input_ = nullptr;
    out_ = nullptr;
    alg_ = nullptr;
    MarloGlEngineTest::TearDown();
  }
  // Chooses the drawing path. The override has an effect only once InitDeviceInfo() has run again,
  // and the tests call this before Make() because the component keeps its own fetch flag. Passing
  // true merely lifts the override; it cannot give a device a feature it lacks.
  void UseFetch(bool on) {
    GLDevice::ForceNoFramebufferFetchForTesting(!on);
    static_cast<GLDevice*>(engine()->GetDevice().get())->InitDeviceInfo();
  }
  // The bytes are passed as a bare pointer, so the vector must hold at least w * h * 4 of them;
  // nothing here checks that.
  SharedRef<RHITexture2D> Upload(const std::vector<uint8_t>& rgba,
                                 int w,
                                 int h) {
    return engine()->GetDevice()->NewTexture(
        RHITextureDescriptor::Create(kPixelFormatRGBA8888, {w, h, 1}),
        rgba.data());
  }
  // The component comes back with an input picture but no slot filled, so drawing it as it is
  // shows the input alone.
  SharedRef<MakeupComponent> Make() {
    SharedRef<MakeupComponent> m = MakeupComponent::Create(engine(), alg_);
    m->SetTexture(input_);
    return m;
  }
  // A sprite of one premultiplied colour.
  SharedRef<ImageComponent> Art(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    // The product is computed as int and so cannot overflow a byte: red 220 at alpha 200 gives
    // 44000 / 255 = 172. With alpha 255 the colour stays as passed.
    std::vector<uint8_t> rgba(8 * 8 * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
      rgba[i] = static_cast<uint8_t>(r * a / 255);
      rgba[i + 1] = static_cast<uint8_t>(g * a / 255);
      rgba[i + 2] = static_cast<uint8_t>(b * a / 255);
      rgba[i + 3] = a;
    }
    SharedRef<ImageComponent> image = CreateRef<ImageComponent>(engine());
    image->SetTexture(Upload(rgba, 8, 8));
    return image;
  }
  // Draw logs record raw GL handles, so textures are compared by this number rather than by
  // reference.
  static uint32_t Id(const SharedRef<RHITexture2D>& t) {
    return static_cast<GLTexture2D*>(t.get())->GetTextureId();
  }
  // Counts the observers on algorithm 3. No algorithm counts as zero, so a test can ask at any
  // time without a null check.
  size_t FuncCount() {
    std::shared_ptr<algorithm::AlgBizBase> a = alg_->GetAlgorithm(3);
    return a ? a->GetFuncs().size() : 0;
  }
  // Hands each observer the mesh of its type (a fresh copy per call, as
  // the algorithm refills its records every frame).
  void Deliver(const std::map<int, SharedRef<Face3dData>>& by_type) {
    // The component rewrites a record in place, from pixels to clip space, so handing over the
    // same record twice would convert it twice. Copies also leave the caller's original intact for
    // comparing. The assertion here leaves only this helper, not the test that called it.
    std::shared_ptr<algorithm::AlgBizBase> a = alg_->GetAlgorithm(3);
    ASSERT_TRUE(a);
    for (const auto& func : a->GetFuncs()) {
      // The cast is unchecked and relies on algorithm 3 holding makeup observers only.
      auto* f = static_cast<AlgMakeupFunc*>(func.get());
      auto it = by_type.find(f->makeup_type);
      // An observer without an entry is not called at all, which differs from being handed a null
      // record.
      if (it == by_type.end())
        continue;
      SharedRef<Face3dData> copy = CreateRef<Face3dData>(engine());
      copy->vertices = it->second->vertices;
      copy->tex_coords = it->second->tex_coords;
      copy->indices = it->second->indices;
      copy->size_record = it->second->size_record;
      copy->poses = it->second->poses;
      copy->face_count = it->second->face_count;
      copy->reserved_value = it->second->reserved_value;
      copy->mask_info = it->second->mask_info;
      // A slot keeps a plain pointer to its record, so the copy must have an owner that lives on
      // after this loop. The vector holds it until TearDown().
      meshes_.push_back(copy);
      f->Call(copy.get());
    }
  }
  // Pixels are read between Begin() and End(), while the target is still the current one. The
  // component must hold this frame's meshes already, so Deliver() comes first when makeup is
  // wanted.
  std::vector<uint8_t> Render(MakeupComponent* m) {
    out_->SetClearColor(Color4{0, 0, 0, 0});
    out_->Begin();
    m->Draw(Mat4::Identity());
    std::vector<uint8_t> pixels = ReadRgba(kMkSide, kMkSide);
    out_->End();
    return pixels;
  }
  // A face quad per slot, side by side: slot t covers column t % 4, row
  // t / 4 of a 4 × 3 grid of 16-pixel cells.
  SharedRef<Face3dData> CellMesh(int t, int faces = 1) {
    // Slot 6 falls in column 2, row 1, so its quad starts at (34, 18) and is 12 pixels wide,
    // leaving a 2-pixel margin in its cell. First faces of different slots therefore never
    // overlap. Each further face lies 40 pixels lower: slot 0 has its second at y = 42.
    std::vector<FaceQuad> quads;
    for (int f = 0; f < faces; ++f)
      quads.push_back(
          FaceQuad{16.f * (t % 4) + 2, 16.f * (t / 4) + 2 + 40.f * f, 12, 12});
    return MakeFaceMesh(engine(), quads, kMkSide, kMkSide);
  }

  SharedRef<AlgEngine> alg_;
  SharedRef<RHIRenderTarget> out_;
  SharedRef<RHITexture2D> input_;
  // Owns the records that the slots point to.
  std::vector<SharedRef<Face3dData>> meshes_;
  // Stands in when SetUp() returns before the level was changed, since TearDown() restores it in
  // any case.
  int old_level_ = 5;
};

TEST_F(MarloGlMakeupTest, ObserversFollowTheSlots) {
  SharedRef<MakeupComponent> m = Make();
  // The number after "sprite:" in the logged line tells whether the sprite is null: 0 for this
  // one, 1 for the null sprite set further down.
  m->SetMakeupSprite(3, Art(255, 0, 0, 255));
  EXPECT_EQ(1, log_->Count(4,
                           "MakeupComponent::SetMakeupSprite [type: 3, "
                           "sprite: 0]"));
  m->SetMakeupSprite(5, Art(0, 255, 0, 255));
  m->SetMakeupSprite(6, Art(0, 0, 255, 255));
  EXPECT_EQ(3u, FuncCount());
  for (int t : {3, 5, 6})
    EXPECT_TRUE(m->GetSlot(t)->registered) << t;

  // A null sprite in a registered slot: the others are registered anew,
  // this one is not.
  m->SetMakeupSprite(5, nullptr);
  EXPECT_EQ(1, log_->Count(4,
                           "MakeupComponent::SetMakeupSprite [type: 5, "
                           "sprite: 1]"));
  EXPECT_FALSE(m->GetSlot(5)->registered);
  EXPECT_TRUE(m->GetSlot(3)->registered);
  // Types are compared as a list, so the check covers both that slot 5 left no stale observer
  // behind and that 3 still comes before 6.
  std::vector<int> types;
  for (const auto& f : alg_->GetAlgorithm(3)->GetFuncs())
    types.push_back(static_cast<AlgMakeupFunc*>(f.get())->makeup_type);
  EXPECT_EQ((std::vector<int>{3, 6}), types);

  // Types outside 0..10 address no slot.
  for (int t : {-1, 11, 1000}) {
    // -1 and 11 sit just outside the eleven slots, where an off-by-one in the range check would
    // show. Each setter and getter is tried, as each takes the type as an index.
    m->SetMakeupSprite(t, Art(1, 2, 3, 255));
    m->SetMakeupBlendMode(t, 3);
    m->SetMakeupFemaleAlpha(t, 0.5f);
    m->SetMakeupMaleAlpha(t, 0.5f);
    EXPECT_EQ(nullptr, m->GetSlot(t));
    EXPECT_EQ(nullptr, m->GetMakeupSprite(t));
  }
  EXPECT_EQ(2u, FuncCount());

  // Disabled: no observer; enabled again: one per sprite.
  m->SetEnabled(false);
  EXPECT_EQ(0u, FuncCount());
  m->SetEnabled(true);
  EXPECT_EQ(2u, FuncCount());
}

TEST_F(MarloGlMakeupTest, DeliveriesBecomeClipSpaceMeshesWithFaceOpacity) {
  SharedRef<MakeupComponent> m = Make();
  m->SetMakeupSprite(3, Art(255, 0, 0, 255));
  m->SetMakeupFemaleAlpha(3, 0.7f);
  m->SetMakeupMaleAlpha(3, 0.3f);

  // Three faces with coordinates for the first: grown to three, the middle
  // face (bit 1) male.
  SharedRef<Face3dData> three = MakeFaceMesh(
      engine(), {{0, 0, 32, 16}, {32, 16, 32, 16}, {0, 48, 16, 16}}, kMkSide,
      kMkSide);
  // Bit i of this value marks face i as male, so 0x2 marks face 1, which owns vertices 4 to 7.
  three->reserved_value = 0x2;
  Deliver({{3, three}});
  const Face3dData* got = m->GetSlot(3)->face_data;
  ASSERT_NE(nullptr, got);
  // Coordinates grow to three floats a vertex, like the positions; the third carries the opacity
  // of the vertex's face.
  ASSERT_EQ(got->vertices.size(), got->tex_coords.size());
  // A pixel p of 64 becomes p / 64 * 2 - 1: 0 gives -1, 32 gives 0 and 16 gives -0.5. With four
  // vertices a face and three floats a vertex, the second face's first y is at index 3 * 4 + 1 =
  // 13.
  EXPECT_FLOAT_EQ(-1.f, got->vertices[0]);
  EXPECT_FLOAT_EQ(0.f, got->vertices[3]);            // x = 32 of 64
  EXPECT_FLOAT_EQ(-0.5f, got->vertices[3 * 4 + 1]);  // face 2, y = 16
  // v / 4 is the face and v % 4 the corner within it. Every face repeats the first face's four
  // coordinates, so the original is read with v % 4 throughout.
  for (size_t v = 0; v < 12; ++v) {
    EXPECT_FLOAT_EQ(v / 4 == 1 ? 0.3f : 0.7f, got->tex_coords[3 * v + 2]) << v;
    // Texture pixels of the 1027-pixel square become 0..1.
    EXPECT_FLOAT_EQ(three->tex_coords[3 * (v % 4)] / 1027.f,
                    got->tex_coords[3 * v]);
  }
  EXPECT_TRUE(m->IsEnabled());

  // Records the algorithm never sends are skipped with one line each, and
  // nothing loops or divides by zero.
  struct Bad {
    const char* name;
    void (*damage)(Face3dData*);
    const char* line;
  } const kBad[] = {
      {"no coordinates", [](Face3dData* d) { d->tex_coords.clear(); },
       "MakeupComponent: slot 3 skipped: no texture coordinates"},
      {"no face", [](Face3dData* d) { d->face_count = 0; },
       "MakeupComponent: slot 3 skipped: no face"},
      {"no size", [](Face3dData* d) { d->size_record.width = 0; },
       "MakeupComponent: slot 3 skipped: no image size"},
      {"index past the mesh", [](Face3dData* d) { d->indices[4] = 12; },
       "MakeupComponent: slot 3 skipped: an index past the vertices"},
  };
  for (const Bad& b : kBad) {
    SharedRef<Face3dData> d = MakeFaceMesh(engine(), {{0, 0, 8, 8}}, 64, 64);
    b.damage(d.get());
    // Delivering the same damage twice and counting one line shows that a slot reports a refusal
    // once, not once a frame.
    Deliver({{3, d}});
    Deliver({{3, d}});
    EXPECT_EQ(nullptr, m->GetSlot(3)->face_data) << b.name;
    EXPECT_EQ(1, log_->Count(5, b.line)) << b.name;
    EXPECT_FALSE(m->IsEnabled()) << b.name;
    // A good record in between lets the next bad one say so again.
    Deliver({{3, MakeFaceMesh(engine(), {{0, 0, 8, 8}}, 64, 64)}});
    // This goes straight to the component because Deliver() copies the record's fields and would
    // read through a null one.
    m->OnFaceData(3, nullptr);
  }
}

TEST_F(MarloGlMakeupTest, FetchDeviceDrawsSlotsInPlaceInTheirOrder) {
  UseFetch(true);
  SharedRef<MakeupComponent> m = Make();
  ASSERT_TRUE(m->HasFramebufferFetch());
  // The sprites stay in variables because their texture handles identify the draws below.
  SharedRef<ImageComponent> whole = Art(200, 0, 0, 255);
  SharedRef<ImageComponent> highlight = Art(0, 200, 0, 255);
  SharedRef<ImageComponent> blush = Art(0, 0, 200, 255);
  m->SetMakeupSprite(0, whole);
  m->SetMakeupSprite(1, highlight);
  m->SetMakeupSprite(6, blush);
  for (int t : {0, 1})
    m->SetMakeupFemaleAlpha(t, 0.8f);
  // Female 0: never drawn, whatever the male opacity.
  m->SetMakeupFemaleAlpha(6, 0.f);
  m->SetMakeupMaleAlpha(6, 0.9f);

  // Without meshes the input passes as it is.
  {
    // The block ends this log before the second one opens, so the two renders are counted apart.
    DrawLog draws;
    EXPECT_FALSE(m->IsEnabled());
    Render(m.get());
    ASSERT_EQ(1u, draws.size());
    EXPECT_EQ(Id(input_), draws[0].textures[0].handle);
  }

  // The only face is male and the male opacity is 0.9, yet the slot must stay undrawn: a female
  // opacity of 0 shuts off the whole slot.
  SharedRef<Face3dData> male = CellMesh(6);
  male->reserved_value = 1;
  Deliver({{0, CellMesh(0)}, {1, CellMesh(1)}, {6, male}});
  DrawLog draws;
  Render(m.get());
  // The three draws are the input, the highlight and then the whole-face slot. Slot 1 comes before
  // slot 0, so the order is not that of the type numbers. Six indices are the two triangles of one
  // face quad.
  ASSERT_EQ(3u, draws.size());
  EXPECT_EQ(Id(input_), draws[0].textures[0].handle);
  EXPECT_EQ(Id(highlight->GetTexture(0)), draws[1].textures[0].handle);
  EXPECT_EQ(Id(whole->GetTexture(0)), draws[2].textures[0].handle);
  EXPECT_EQ(6, draws[1].count);
  // The face data is spent by the draw.
  EXPECT_FALSE(m->IsEnabled());
}

TEST_F(MarloGlMakeupTest, LayersGroupSlotsByBlendModeAndOpacity) {
  UseFetch(false);
  // One slot's settings. Two slots share a layer when their modes match and their opacities lie
  // within 0.01: 0.5 and 0.505 do, 0.5 and 0.52 do not.
  struct Slot {
    int type, mode;
    float alpha;
  };
  // The expected number counts layers, not slots. Mode 0 needs none, and the nine-group case stops
  // at the limit of seven. That case leaves out type 4, which is drawn through the morph instead
  // of as a plain mesh.
  struct Case {
    const char* name;
    std::vector<Slot> slots;
    int layers;
  } const kCases[] = {
      {"same mode, alphas within 0.01", {{3, 3, 0.5f}, {6, 3, 0.505f}}, 1},
      {"0.5 and 0.52", {{3, 3, 0.5f}, {6, 3, 0.52f}}, 2},
      {"two modes", {{3, 3, 0.5f}, {6, 11, 0.5f}}, 2},
      {"normal slots draw directly", {{3, 0, 0.5f}, {6, 0, 0.7f}}, 0},
      {"female 0 opens nothing", {{3, 3, 0.f}}, 0},
      {"nine groups: seven layers, two direct",
       {{0, 1, .5f},
        {1, 2, .5f},
        {2, 3, .5f},
        {3, 4, .5f},
        {5, 5, .5f},
        {6, 6, .5f},
        {7, 7, .5f},
        {8, 8, .5f},
        {9, 9, .5f}},
       7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SharedRef<MakeupComponent> m = Make();
    ASSERT_FALSE(m->HasFramebufferFetch());
    std::map<int, SharedRef<Face3dData>> meshes;
    // The sprites are kept so that they can be asked, after the draw, whether they went through
    // their own compose pass.
    std::vector<SharedRef<ImageComponent>> arts;
    for (const Slot& s : c.slots) {
      arts.push_back(Art(30 * s.type, 100, 50, 255));
      m->SetMakeupSprite(s.type, arts.back());
      m->SetMakeupBlendMode(s.type, s.mode);
      m->SetMakeupFemaleAlpha(s.type, s.alpha);
      meshes[s.type] = CellMesh(s.type);
    }
    Deliver(meshes);
    DrawLog draws;
    Render(m.get());
    EXPECT_EQ(c.layers, m->LayersDrawnForTesting());
    int direct = 0;  // slot draws into the output itself
    for (size_t i = 0; i < draws.size(); ++i)
      direct += draws[i].count == 6 &&
                draws[i].target_texture == Id(out_->GetTexture());
    // The comparison adds 1 when the first slot is switched off, so the case with opacity 0
    // expects 1 - 1 = 0 direct draws and the case of two normal slots expects 2.
    const int visible =
        static_cast<int>(c.slots.size()) - (c.slots[0].alpha == 0.f);
    if (c.layers == 7) {
      // The two groups past the seventh go through their sprites' own
      // two-pass path: a sticker pass into a target, then the blend.
      EXPECT_EQ(0, direct);
      EXPECT_EQ(2, std::count_if(arts.begin(), arts.end(),
                                 [](auto& a) { return a->IsComposePass(); }));
    } else if (c.layers == 0) {
      EXPECT_EQ(visible, direct);
    }
    if (c.layers > 0) {
      // The multi-blend program: seven blend macros and the layer count.
      std::string key;
      // The program is recognised by a name in its source, spelled exactly as the shader spells
      // it.
      for (size_t i = 0; i < draws.size(); ++i) {
        if (draws[i].fragment_shader.find("mutil_blend") != std::string::npos)
          key = draws[i].fragment_shader;
      }
      ASSERT_FALSE(key.empty());
      // All seven macros must be present even with a single layer; only u_count follows the number
      // of layers in use. Looking for "u_count 1" as a plain substring is enough because the count
      // has one digit.
      for (int i = 0; i < 7; ++i) {
        EXPECT_NE(std::string::npos,
                  key.find("#define blend_mode" + std::to_string(i) + "(a,b) "))
            << key;
      }
      EXPECT_NE(std::string::npos,
                key.find("#define u_count " + std::to_string(c.layers)))
          << key;
    }
  }
}

TEST_F(MarloGlMakeupTest, AlphaArrayIsSentOnlyWhenAnAlphaMoves) {
  UseFetch(false);
  SharedRef<MakeupComponent> m = Make();
  m->SetMakeupSprite(3, Art(200, 30, 30, 255));
  m->SetMakeupBlendMode(3, 3);
  // Both numbers are running totals. 0.505 is within 0.01 of the 0.5 already sent and costs
  // nothing, 0.53 is not and makes the second upload, and 0.9 makes the third. The opacities are
  // not part of the program's text, so it is built once.
  struct Step {
    float alpha;
    int uploads;
    int builds;
  } const kSteps[] = {
      {0.5f, 1, 1}, {0.5f, 1, 1}, {0.505f, 1, 1}, {0.53f, 2, 1}, {0.9f, 3, 1},
  };
  for (const Step& s : kSteps) {
    m->SetMakeupFemaleAlpha(3, s.alpha);
    // A draw uses up the mesh, so each step needs a new delivery or the slot would not be drawn.
    Deliver({{3, CellMesh(3)}});
    Render(m.get());
    EXPECT_EQ(s.uploads, m->AlphaUploadsForTesting()) << s.alpha;
    EXPECT_EQ(s.builds, m->ShaderBuildsForTesting()) << s.alpha;
  }
  // Another mode rebuilds the program.
  m->SetMakeupBlendMode(3, 11);
  Deliver({{3, CellMesh(3)}});
  Render(m.get());
  EXPECT_EQ(2, m->ShaderBuildsForTesting());
}

// The layer composition puts the same pixels on screen as the in-place
// blending of a device that fetches the frame buffer.
TEST_F(MarloGlMakeupTest, FetchAndLayerPathsAgree) {
  // Slots 0 and 7 agree in mode and opacity and share a layer. Slots 3 and 6 have the same opacity
  // but different modes and take one each, and slot 9 is normal and needs none, which makes the
  // three layers expected below.
  struct Slot {
    int type, mode;
    float alpha;
    uint8_t r, g, b, a;
  } const kSlots[] = {
      {0, 3, 0.8f, 200, 60, 60, 255},     // multiply
      {3, 12, 0.6f, 220, 40, 90, 200},    // overlay, translucent art
      {6, 11, 0.6f, 240, 120, 160, 255},  // screen
      {7, 3, 0.8f, 90, 90, 250, 255},     // shares the first layer
      {9, 0, 0.5f, 20, 20, 20, 255},      // normal, drawn directly
  };
  std::vector<uint8_t> pictures[2];
  // Pass 0 blends in place and pass 1 goes through layers. Each pass makes its own component after
  // the switch, so no state passes from one to the other.
  for (int path = 0; path < 2; ++path) {
    UseFetch(path == 0);
    SharedRef<MakeupComponent> m = Make();
    ASSERT_EQ(path == 0, m->HasFramebufferFetch());
    std::map<int, SharedRef<Face3dData>> meshes;
    for (const Slot& s : kSlots) {
      m->SetMakeupSprite(s.type, Art(s.r, s.g, s.b, s.a));
      m->SetMakeupBlendMode(s.type, s.mode);
      m->SetMakeupFemaleAlpha(s.type, s.alpha);
      // With the second face male, the two faces of a slot differ in opacity, so both paths must
      // apply it per face and not once per slot.
      m->SetMakeupMaleAlpha(s.type, 0.25f);
      SharedRef<Face3dData> d = CellMesh(s.type, 2);
      d->reserved_value = 2;  // the second face is male
      meshes[s.type] = d;
    }
    Deliver(meshes);
    pictures[path] = Render(m.get());
    EXPECT_EQ(path == 0 ? 0 : 3, m->LayersDrawnForTesting());
  }
  EXPECT_TRUE(ComparePixels("makeup fetch vs layers", pictures[1], pictures[0],
                            kMkSide, kMkSide, 4, 2));
  // And the makeup is there: the picture is not the input's.
  SharedRef<MakeupComponent> plain = Make();
  const std::vector<uint8_t> input = Render(plain.get());
  // Two pictures could also agree because neither path drew any makeup. Counting the bytes that
  // differ from the bare input, out of 64 * 64 * 4 = 16384, rules that out.
  int changed = 0;
  for (size_t i = 0; i < input.size(); ++i)
    changed += input[i] != pictures[0][i];
  EXPECT_GT(changed, 1000);
  WriteEffectSnapshot("makeup_layers", pictures[1], kMkSide, kMkSide);
}

TEST_F(MarloGlMakeupTest, UnderEyeSlotDrawsThroughTheMorph) {
  UseFetch(true);
  // The directory must stay in scope for the whole test, because the component is given only its
  // path, by way of the algorithm engine.
  makeup_kit::MakeupTempDir dir;
  makeup_kit::WriteMorphFiles(dir.path(), makeup_kit::MorphFiles{});
  alg_->SetAlgModelPath(3, dir.path());
  SharedRef<MakeupComponent> m = Make();
  SharedRef<ImageComponent> art = Art(255, 255, 255, 255);
  m->SetMakeupSprite(4, art);
  m->SetMakeupFemaleAlpha(4, 0.9f);
  // Two faces of 190 points (19 × 10 grids), each with its own pose.
  SharedRef<Face3dData> faces =
      MakeFaceMesh(engine(), {{4, 4, 24, 24}, {36, 36, 24, 24}}, kMkSide,
                   kMkSide, true, 19, 10);
  // The poses differ, so one morph picture cannot serve both faces and the morph is drawn again
  // for the second.
  faces->poses = {{0.1f, 0.f, 0.f}, {-0.1f, 0.f, 0.2f}};
  Deliver({{4, faces}});
  {
    // The draws are the input, then morph and mesh for face 0, then morph and mesh for face 1.
    // Draw 2 must sample the very target that draw 1 filled.
    DrawLog draws;
    Render(m.get());
    ASSERT_NE(nullptr, m->MorphForTesting());
    EXPECT_TRUE(m->MorphForTesting()->IsValid());
    // Per face: the morph into its target, then the face mesh.
    ASSERT_EQ(5u, draws.size());
    EXPECT_EQ(Id(out_->GetTexture()), draws[2].target_texture);
    EXPECT_EQ(draws[1].target_texture, draws[2].textures[0].handle);
    // A grid of 19 by 10 points has 18 * 9 = 162 cells of six indices each. The vertex data is 190
    // points of three 4-byte floats.
    EXPECT_EQ(162 * 6, draws[2].count);
    EXPECT_EQ(190u * 12, draws[2].vertex_bytes.size());
  }
  // A face mesh whose points do not pair with the morph's 190: skipped for
  // the frame.
  Deliver({{4, MakeFaceMesh(engine(), {{4, 4, 24, 24}}, kMkSide, kMkSide)}});
  DrawLog draws;
  Render(m.get());
  EXPECT_EQ(2u, draws.size());  // the input and the morph, no face mesh
  EXPECT_EQ(1, log_->Count(5,
                           "MakeupComponent: wocan mesh of 12 floats against "
                           "570 coordinates, skipped"));
}

}  // namespace
}  // namespace marlo

namespace marlo {
namespace {

// The showcase pictures (with TAVO_EFFECT_SNAPSHOTS set): a synthetic face
// beside it with lipstick, with blush, and with eyeliner, each drawn on the
// meshes the fitting makes for that face. The artwork is painted in the
// standard face's plane, which is how the fitting addresses it.
TEST_F(MarloGlMakeupTest, ShowcaseOnASyntheticFace) {
  // The variable is also the directory that the artwork files go into, so without it the test
  // cannot run. The skip returns at once.
  if (!getenv("TAVO_EFFECT_SNAPSHOTS"))
    GTEST_SKIP() << "TAVO_EFFECT_SNAPSHOTS is not set";
  namespace mk = algorithm::testing_makeup;
  constexpr int kSide = 320;
  // A fixed seed gives the same face, and so the same pictures, on every run.
  std::mt19937 rng(3);
  const std::vector<Vec3> face =
      mk::LaidOutFace(&rng, 240.f, 0.05f, 160, 165, 0);
  // Colours are written in the order red, green, blue, alpha, because the bytes are uploaded as
  // RGBA without conversion.
  cv::Mat picture(kSide, kSide, CV_8UC4, cv::Scalar(50, 60, 70, 255));
  cv::ellipse(picture, cv::Point(160, 165 - 12), cv::Size(98, 122), 3, 0, 360,
              cv::Scalar(224, 182, 160, 255), cv::FILLED, cv::LINE_AA);
  // Fills the outline through points from up to, but not including, to. The lips, 84 to 96, have
  // twelve points.
  auto poly = [&](int from, int to, const cv::Scalar& colour) {
    std::vector<cv::Point> pts;
    for (int i = from; i < to; ++i)
      pts.emplace_back(cvRound(face[i].x), cvRound(face[i].y));
    cv::fillPoly(picture, std::vector<std::vector<cv::Point>>{pts}, colour,
                 cv::LINE_AA);
  };
  poly(84, 96, cv::Scalar(200, 130, 130, 255));    // lips
  poly(106, 128, cv::Scalar(245, 245, 245, 255));  // eyes
  poly(128, 150, cv::Scalar(245, 245, 245, 255));
  for (int iris : {259, 279})
    cv::circle(picture, cv::Point(face[iris].x, face[iris].y), 5,
               cv::Scalar(60, 40, 30, 255), cv::FILLED, cv::LINE_AA);
  // Replaces the 64-pixel input, so every Make() below starts from the face. Copying from
  // datastart to dataend works because a newly allocated matrix has no gaps between rows.
  input_ = Upload(std::vector<uint8_t>(picture.datastart, picture.dataend),
                  kSide, kSide);

  // Artwork in the standard plane, 1027 pixels a side.
  const std::vector<Vec2> std_face = mk::StdFace();
  // Paints on a transparent square, blurs its edges and writes it as a file, since the sprites
  // load images by path. The side of 1027 matches the divisor the component applies to texture
  // coordinates. EXPECT is used because ASSERT cannot return from a lambda that yields a value.
  auto art = [&](const std::string& name, auto paint) {
    cv::Mat a(1027, 1027, CV_8UC4, cv::Scalar(0, 0, 0, 0));
    paint(a);
    cv::GaussianBlur(a, a, cv::Size(0, 0), 4);
    std::vector<uint8_t> rgba(a.datastart, a.dataend);
    const std::string path = std::string(getenv("TAVO_EFFECT_SNAPSHOTS")) +
                             "/makeup_art_" + name + ".png";
    EXPECT_TRUE(makeup_kit::WritePng(path, 1027, 1027, rgba));
    return path;
  };
  // Standard-face points lie in 0..1 and are scaled to artwork pixels, so point 84 here is the
  // same lip point as in the picture, only in the other plane.
  auto std_points = [&](int from, int to) {
    std::vector<cv::Point> pts;
    for (int i = from; i < to; ++i)
      pts.emplace_back(cvRound(std_face[i].x * 1027),
                       cvRound(std_face[i].y * 1027));
    return pts;
  };
  const std::string lips = art("lips", [&](cv::Mat& a) {
    cv::fillPoly(a, std::vector<std::vector<cv::Point>>{std_points(84, 96)},
                 cv::Scalar(200, 20, 60, 255), cv::LINE_AA);
  });
  const std::string blush = art("blush", [&](cv::Mat& a) {
    for (float x : {0.27f, 0.73f})
      cv::circle(a, cv::Point(x * 1027, 0.58f * 1027), 70,
                 cv::Scalar(240, 90, 120, 150), cv::FILLED, cv::LINE_AA);
  });
  const std::string liner = art("liner", [&](cv::Mat& a) {
    // Each eye has 22 points, 106 to 127 and 128 to 149. The first eleven are drawn as an open
    // line, so only half of the outline is traced.
    for (int from : {106, 128}) {
      std::vector<std::vector<cv::Point>> lid{std_points(from, from + 11)};
      cv::polylines(a, lid, false, cv::Scalar(20, 10, 10, 255), 9, cv::LINE_AA);
    }
  });

  // The eyeliner takes another route than the other two: it fills slot 0 with the whole-face mesh
  // and supplies its image as a layer of the sprite, not as the sprite's frames.
  struct Look {
    const char* name;
    int type;  // the slot drawn
    int element;
    int blend;
    std::string image;
    int layer;  // -1: the slot's own images
  } const kLooks[] = {
      {"lipstick", 3, kFaceElementMouth, 3, lips, -1},
      {"blush", 6, kFaceElementHighlight, 0, blush, -1},
      {"eyeliner", 0, kFaceElementWhole, 0, liner, 8},
  };
  for (const Look& look : kLooks) {
    SCOPED_TRACE(look.name);
    FaceMeshContext context;
    ASSERT_TRUE(LoadFaceMaskMeshes(context, look.element, "root",
                                   mk::MeshFiles::Generated().Opener()));
    // Builds by hand the record the algorithm would deliver. The fitting fills the arrays; the
    // image size and face count must be added, because the component refuses a record that lacks
    // either.
    SharedRef<Face3dData> d = CreateRef<Face3dData>(engine());
    FitFaceMaskMesh(context, face, {{0.f, 0.f, 0.05f}}, &d->vertices,
                    &d->tex_coords, &d->indices, 1, false);
    d->size_record = algorithm::AlgSize{kSide, kSide, 0};
    d->face_count = 1;
    d->poses = {{0.f, 0.f, 0.05f}};
    SharedRef<MakeupComponent> m = Make();
    SharedRef<MakeupGifComponent> sprite = MakeupGifComponent::Create(engine());
    if (look.layer < 0) {
      sprite->SetFrames({look.image});
    } else {
      sprite->SetLayerImages(look.layer, 20, look.blend, {look.image});
      sprite->SetLayerAlpha(look.layer, 1.f);
    }
    m->SetMakeupSprite(look.type, sprite);
    m->SetMakeupBlendMode(look.type, look.blend);
    m->SetMakeupFemaleAlpha(look.type, 0.85f);
    Deliver({{look.type, d}});
    // Render() is bound to the 64-pixel side, so a larger target is made and the same steps are
    // done here.
    out_ = engine()->GetDevice()->NewRenderTarget({kSide, kSide, 1}, 2);
    out_->Begin();
    m->Draw(Mat4::Identity());
    std::vector<uint8_t> pixels = ReadRgba(kSide, kSide);
    out_->End();
    // The matrix borrows the vector's memory without copying, so pixels must outlive it.
    cv::Mat result(kSide, kSide, CV_8UC4, pixels.data());
    EXPECT_GT(cv::norm(result, picture, cv::NORM_L1), 0);
    cv::Mat both;
    // The input goes on the left and the result on the right, hence the width of 2 * kSide passed
    // to the writer.
    cv::hconcat(picture, result, both);
    cv::flip(both, both, 0);  // the snapshot writer takes rows bottom-up
    EXPECT_FALSE(
        WriteEffectSnapshot(std::string("makeup_") + look.name,
                            std::vector<uint8_t>(both.datastart, both.dataend),
                            2 * kSide, kSide)
            .empty());
  }
}

}  // namespace
}  // namespace marlo
