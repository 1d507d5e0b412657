// The effects scene's frame costs beside their baselines, in one run on a
// headless context: 50 sprites ticked, sorted, visited and drawn through
// the scene graph beside the same 50 textured quads drawn with raw GL into
// the same target; render-target cache acquire/release beside making and
// dropping a target of the same size; the statistics helper's per-frame
// hook beside an empty call.
#include <GLES2/gl2.h>

#include <memory>
#include <vector>

#include "benchmark/benchmark.h"
#include "marlo/component/sprite_component.h"
#include "marlo/engine/biz_stat_helper.h"
#include "marlo/engine/image.h"
#include "marlo/engine/render_cache.h"
#include "marlo/engine/scene.h"
#include "marlo/engine/testing/test_entry.h"
#include "marlo/rhi/gl_device.h"
#include "marlo/rhi/zeph_eagl_context.h"
#include "platform/testing/headless_gl.h"

namespace {

using marlo::SharedRef;

// The drawing pair puts 50 quads of one texture size at the same places on equal targets, once as
// scene nodes and once with a matrix upload and a draw per quad. Both keep their target open for
// the whole loop and wait for the GPU every frame. The target pair and the statistics pair each
// repeat one operation against its simplest counterpart. The GL benchmarks share a context and
// device from MarloSceneBench::Get() and skip when it returns null; the statistics pair does not
// use it.
constexpr int kSceneSide = 256;
constexpr int kSceneSprites = 50;
constexpr int kSceneTexture = 32;

struct MarloSceneBench {
  std::unique_ptr<marlo::TestEntry> entry;
  // Null until the context was created successfully, and tested by Get() for that reason.
  SharedRef<marlo::GLDevice> device;
  SharedRef<marlo::ZephEAGLContext> context;

  // The first call does the setup and later calls reuse its outcome, a failure included. The
  // object is never deleted, so its GL resources outlive every benchmark.
  static MarloSceneBench* Get() {
    static MarloSceneBench* bench = [] {
      auto* b = new MarloSceneBench();
      platform::testing::UseHeadlessGl();
      // Keeps Mesa's shader disk cache from changing the results between runs, unless the
      // environment already sets the variable.
      setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
      b->entry = std::make_unique<marlo::TestEntry>();
      // Set before the scene is built, so resources looked up through the entry resolve against
      // this root.
      b->entry->file_util()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
      b->context = marlo::CreateRef<marlo::ZephEAGLContext>(b->entry.get());
      // A nonzero result leaves device null, which the benchmarks see as no context.
      if (b->context->Create(nullptr, false) != 0)
        return b;
      auto instance = marlo::CreateRef<marlo::RHIInstance>(b->entry.get());
      marlo::RHIDeviceDesc desc;
      desc.renderer_type = marlo::GetCurrentRendererType();
      auto device = instance->NewDevice(desc);
      b->device = static_cast<marlo::GLDevice*>(device.get());
      b->entry->GetDevice() = device;
      b->device->InitDeviceInfo();
      b->device->SetContext(b->context);
      b->device->GetStateManager().CaptureDefaultFramebuffer();
      return b;
    }();
    return bench->device ? bench : nullptr;
  }

  SharedRef<marlo::RHITexture2D> Texture() {
    // Fills 32 * 32 * 4 = 4096 bytes with 200, alpha included, so the texture is an even, partly
    // transparent grey. Each call makes a new texture.
    std::vector<uint8_t> pixels(kSceneTexture * kSceneTexture * 4, 200);
    return device->NewTexture(
        marlo::RHITextureDescriptor::Create(marlo::kPixelFormatRGBA8888,
                                            {kSceneTexture, kSceneTexture, 1}),
        pixels.data());
  }
};

// Quad i's place on the 256 × 256 target, in clip space.
marlo::Mat4 SceneQuadMatrix(int i) {
  marlo::Mat4 m = marlo::Mat4::MakeOrtho(0, kSceneSide, 0, kSceneSide, -1, 1);
  // Ten columns 22 apart and five rows 44 apart. Quad 37 goes to x = 20 + 7 * 22 = 174 and y = 20
  // + 3 * 44 = 152. The last one, at 218, 196, still fits on the target with its half width of 16.
  m.Multiply(marlo::Mat4::MakeTranslation(
      {static_cast<float>(20 + (i % 10) * 22),
       static_cast<float>(20 + (i / 10) * 44), 0}));
  return m;
}

void BM_MarloScene50Sprites(benchmark::State& state) {
  MarloSceneBench* b = MarloSceneBench::Get();
  if (!b) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  // One texture shared by all the sprites, as the raw loop has a single one too.
  auto texture = b->Texture();
  auto scene = marlo::CreateRef<marlo::Scene>(b->entry.get());
  for (int i = 0; i < kSceneSprites; ++i) {
    auto node = marlo::Node::Create(b->entry.get());
    auto sprite = marlo::CreateRef<marlo::SpriteComponent>(b->entry.get());
    sprite->SetFullFrame(false);
    sprite->SetTexture(texture);
    node->AddComponent(sprite);
    // Orders run from 50 down to 1, the reverse of the order of adding, so the scene does not
    // receive its children already sorted.
    node->SetZOrder(kSceneSprites - i);
    // The same formula as in SceneQuadMatrix; the two must change together or the benchmarks draw
    // different pictures.
    node->SetPosition({static_cast<float>(20 + (i % 10) * 22),
                       static_cast<float>(20 + (i / 10) * 44), 0});
    scene->AddChild(node);
  }
  const marlo::Mat4 ortho =
      marlo::Mat4::MakeOrtho(0, kSceneSide, 0, kSceneSide, -1, 1);
  auto target = b->device->NewRenderTarget({kSceneSide, kSceneSide, 1}, 2);
  target->Begin();
  for (auto _ : state) {
    // One frame advances the scene by a fixed step, updates it, and then visits it with the
    // projection to draw into the open target.
    scene->Tick(true, 0.033f);
    scene->Update();
    scene->Visit(ortho);
    // Includes the GPU's work in the frame and keeps commands from piling up across iterations.
    glFinish();
  }
  target->End();
}

void BM_MarloScene50Quads_Raw(benchmark::State& state) {
  MarloSceneBench* b = MarloSceneBench::Get();
  if (!b) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  static const char kVert[] =
      "attribute vec4 a_position;\nattribute vec2 a_texcoord0;\n"
      "uniform mat4 u_mvp;\nvarying vec2 v_uv;\n"
      "void main() { gl_Position = u_mvp * a_position; v_uv = a_texcoord0; "
      "}\n";
  static const char kFrag[] =
      "precision mediump float;\nuniform sampler2D MARLO_Tex0;\n"
      "varying vec2 v_uv;\n"
      "void main() { gl_FragColor = texture2D(MARLO_Tex0, v_uv); }\n";
  auto shader = [](GLenum type, const char* source) {
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &source, nullptr);
    glCompileShader(s);
    return s;
  };
  GLuint vs = shader(GL_VERTEX_SHADER, kVert);
  GLuint fs = shader(GL_FRAGMENT_SHADER, kFrag);
  GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  // Both locations are bound before linking, when they take effect, to match the slots 0 and 1 set
  // up below.
  glBindAttribLocation(program, 0, "a_position");
  glBindAttribLocation(program, 1, "a_texcoord0");
  glLinkProgram(program);
  // Half of 32, so the quad spans -16 to 16 around the origin and the matrix moves its centre into
  // place.
  const float h = kSceneTexture / 2.f;
  // Each vertex is x, y, u, v, in strip order: top left, bottom left, top right, bottom right.
  const float quad[] = {-h, h, 0, 1, -h, -h, 0, 0, h, h, 1, 1, h, -h, 1, 0};
  GLuint vbo = 0;
  glGenBuffers(1, &vbo);
  glBindBuffer(GL_ARRAY_BUFFER, vbo);
  glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
  auto texture = b->Texture();
  // Worked out ahead of the loop, so the raw time holds the GL calls and no matrix arithmetic.
  std::vector<marlo::Mat4> matrices;
  for (int i = 0; i < kSceneSprites; ++i)
    matrices.push_back(SceneQuadMatrix(i));
  auto target = b->device->NewRenderTarget({kSceneSide, kSceneSide, 1}, 2);
  target->Begin();
  glUseProgram(program);
  const GLint mvp = glGetUniformLocation(program, "u_mvp");
  // Must follow glUseProgram, since it sets the value in the current program.
  glUniform1i(glGetUniformLocation(program, "MARLO_Tex0"), 0);
  glEnableVertexAttribArray(0);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 16, nullptr);
  // The texture coordinates start 8 bytes in, after the two position floats of each 16-byte
  // vertex.
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 16,
                        reinterpret_cast<void*>(8));
  for (auto _ : state) {
    for (int i = 0; i < kSceneSprites; ++i) {
      // Quads are not batched: a frame makes 50 uploads and 50 draws.
      glUniformMatrix4fv(mvp, 1, GL_FALSE, matrices[i].m);
      glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
    glFinish();
  }
  glDisableVertexAttribArray(0);
  glDisableVertexAttribArray(1);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  target->End();
  glDeleteBuffers(1, &vbo);
  glDeleteProgram(program);
  glDeleteShader(vs);
  glDeleteShader(fs);
  // The raw calls changed the program and bindings without the state manager, so its record is
  // reset before another benchmark relies on it.
  b->device->GetStateManager().Reset();
}

void BM_MarloRenderTargetCacheAcquire(benchmark::State& state) {
  MarloSceneBench* b = MarloSceneBench::Get();
  if (!b) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  SharedRef<marlo::RenderTargetCache> cache(new marlo::RenderTargetCache());
  cache->InitWithContext(b->entry.get());
  for (auto _ : state) {
    // The reference is dropped at the end of each iteration, which is the release half of the
    // measurement.
    SharedRef<marlo::RHIRenderTarget> target =
        cache->Acquire({720, 1280, 1}, "", 2);
    benchmark::DoNotOptimize(target.get());
  }
}

void BM_MarloRenderTargetCreateDelete(benchmark::State& state) {
  MarloSceneBench* b = MarloSceneBench::Get();
  if (!b) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  for (auto _ : state) {
    // Same size and final argument as the cache benchmark, so the two rows differ in where the
    // target comes from.
    SharedRef<marlo::RHIRenderTarget> target =
        b->device->NewRenderTarget({720, 1280, 1}, 2);
    benchmark::DoNotOptimize(target.get());
  }
  // Completes work still queued from the loop, so it does not spill into the time of the next
  // benchmark.
  glFinish();
}

void BM_MarloBizStatOnEngineRender(benchmark::State& state) {
  auto helper = marlo::BizStatHelperApple::Create(
      std::make_shared<marlo::RecordingBizStatSink>());
  int64_t now = 1000000;
  for (auto _ : state) {
    helper->OnEngineRender(now, 720, 1280);
    // The time moves on with every call, so the helper does not see the same frame time twice. The
    // baseline does the same addition, which therefore cancels out.
    now += 33333;
  }
}

// Without noinline the compiler could fold the call away, and the baseline would time an empty
// loop rather than a call with three arguments.
__attribute__((noinline)) void MarloSceneBenchEmpty(int64_t start,
                                                    int32_t w,
                                                    int32_t h) {
  benchmark::DoNotOptimize(start + w + h);
}

void BM_MarloBizStatEmptyCall_Baseline(benchmark::State& state) {
  int64_t now = 1000000;
  for (auto _ : state) {
    MarloSceneBenchEmpty(now, 720, 1280);
    now += 33333;
  }
}

BENCHMARK(BM_MarloScene50Sprites)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarloScene50Quads_Raw)->Unit(benchmark::kMicrosecond);
// Reported in default nanoseconds, unlike the microseconds of the next line; convert before
// comparing.
BENCHMARK(BM_MarloRenderTargetCacheAcquire);
BENCHMARK(BM_MarloRenderTargetCreateDelete)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarloBizStatOnEngineRender);
BENCHMARK(BM_MarloBizStatEmptyCall_Baseline);

}  // namespace
