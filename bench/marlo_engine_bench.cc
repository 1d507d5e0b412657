// The effects engine front's frames beside the same GL work done with raw
// calls, in one run, on a headless context:
//  - Render() at 720 × 1280 with 0, 1 and 3 pass-through steps, beside the
//    same passes (input → output, or ping-pong through two textures) as raw
//    GL;
//  - an NV12 1920 × 1080 pixel buffer written by the CPU, uploaded,
//    converted and read back into a BGRA buffer, beside libyuv NV12ToARGB;
//  - the beauty filter pass (user table, whitening, saturation) at
//    720 × 1280, beside one plain one-texture raw GL pass of that size.
// Each iteration ends with glFinish, so GPU time is counted on both sides.
// And the public engine: processPixelBuffer at 1280 × 720 BGRA with one
// table effect, on the caller's thread and on the engine's pixel-process
// thread, in place and into a distinct buffer, beside libyuv ARGBCopy of
// the same bytes.
#include <GLES3/gl3.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <png.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <memory>
#include <string>
#include <vector>

#include "api/effects/marlo_engine.h"
#include "bench/marlo_bench_gl.h"
#include "benchmark/benchmark.h"
#include "marlo/component/beauty_filter_component.h"
#include "marlo/component/render_chain_component.h"
#include "marlo/component/sprite_component.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/global_config.h"
#include "marlo/engine/node.h"
#include "platform/gl/eagl_context.h"
#include "platform/media/pixel_buffer.h"
#include "platform/testing/headless_gl.h"

namespace {

using marlo::SharedRef;

// One frame size serves the front and its raw GL references, so both sides shade the same 720 ×
// 1280 = 921,600 pixels per full-frame pass.
constexpr int kEngW = 720;
constexpr int kEngH = 1280;

// A headless context made current once for the whole run.
std::unique_ptr<marlo::BeautyMediaEngine> NewFront() {
  // Needs a current GL context, so callers run GlContext() first. The resource root has to be in
  // place before Init(), whose failure callers report as missing built-in shaders.
  auto fx = std::make_unique<marlo::BeautyMediaEngine>(false);
  fx->GetContextEngine()->GetFileUtil()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
  // Init() signals success with exactly 1. Anything else becomes a null pointer, which callers
  // must test before touching the front.
  if (fx->Init(false) != 1)
    return nullptr;
  fx->InitBasicNode();
  // An empty material node: frames render even with no effect step.
  fx->GetMaterialNode()->AddChild(marlo::Node::Create(fx->GetContextEngine()));
  return fx;
}

// The caller owns the returned name and deletes it while the context is still current. The new
// texture stays bound to GL_TEXTURE_2D on the active unit.
GLuint NewRgbaTexture(int w, int h, const void* pixels) {
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);
  // GL's default minifying filter reads mipmaps, and only level 0 is uploaded here. Without this
  // setting the texture would be incomplete and would not sample as the picture.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Null pixels reserve storage with undefined contents, which suits a texture used only as a
  // target. Rows are w * 4 bytes, so they always meet GL's default unpack alignment of 4.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               pixels);
  return t;
}

// The raw reference: one pass-through program, a quad, framebuffers.
struct RawPasses {
  GLuint program = 0, buffer = 0, framebuffer = 0;
  GLuint textures[3] = {0, 0, 0};  // input, two work textures
  GLuint output = 0;

  // Needs a current context. It builds everything Frame() uses, so the timed loop creates no GL
  // objects.
  bool Init(int w, int h) {
    // The texture coordinate comes from the position: clip-space -1 becomes 0 and 1 becomes 1, so
    // the quad shows the whole source texture without a second attribute.
    const char* vs =
        "attribute vec4 a_position;\n"
        "varying vec2 v;\n"
        "void main() { gl_Position = a_position;"
        " v = a_position.xy * 0.5 + 0.5; }\n";
    const char* fs =
        "precision mediump float;\n"
        "uniform sampler2D t;\n"
        "varying vec2 v;\n"
        "void main() { gl_FragColor = texture2D(t, v); }\n";
    GLuint v = glCreateShader(GL_VERTEX_SHADER);
    glShaderSource(v, 1, &vs, nullptr);
    glCompileShader(v);
    GLuint f = glCreateShader(GL_FRAGMENT_SHADER);
    glShaderSource(f, 1, &fs, nullptr);
    glCompileShader(f);
    program = glCreateProgram();
    glAttachShader(program, v);
    glAttachShader(program, f);
    // An attribute binding takes effect at the next link, so it must precede glLinkProgram. Pass()
    // relies on the position being attribute 0.
    glBindAttribLocation(program, 0, "a_position");
    glLinkProgram(program);
    // Attached shaders are only marked for deletion here. GL frees them when the program that
    // holds them is deleted.
    glDeleteShader(v);
    glDeleteShader(f);
    GLint linked = 0;
    // A shader that failed to compile also makes the link fail, so this one status covers all
    // three steps.
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    // Corners in strip order: bottom left, bottom right, top left, top right. The two triangles
    // cover the whole target.
    const float quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4, 128);
    for (GLuint& t : textures)
      t = NewRgbaTexture(w, h, pixels.data());
    output = NewRgbaTexture(w, h, nullptr);
    glGenFramebuffers(1, &framebuffer);
    return linked != 0;
  }
  // Draws the texture from over all of to. The two must differ, because sampling a texture while
  // rendering into it is undefined in GL.
  void Pass(GLuint from, GLuint to, int w, int h) {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           to, 0);
    glViewport(0, 0, w, h);
    glUseProgram(program);
    // The null pointer given to glVertexAttribPointer is an offset into the bound array buffer, so
    // this bind must come first.
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    // The sampler uniform is never set and keeps its initial value 0, so the source has to be
    // bound on unit 0.
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, from);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }
  // The chain's passes: 0 or 1 steps draw once; more alternate two
  // textures and the last step draws into the output.
  void Frame(int steps, int w, int h) {
    // Zero steps still cost one draw, since the input has to reach the output. The results for 0
    // and 1 steps therefore measure the same raw work.
    if (steps <= 1) {
      Pass(textures[0], output, w, h);
      return;
    }
    GLuint from = textures[0];
    // With steps = 3 the draws are textures[0] to [1], [1] to [2], then [2] to output: three in
    // all. With steps = 2 the loop runs once and textures[2] stays unused.
    for (int i = 0; i < steps - 1; ++i) {
      const GLuint to = textures[1 + (i % 2)];
      Pass(from, to, w, h);
      from = to;
    }
    Pass(from, output, w, h);
  }
  // There is no destructor, so the benchmark calls this itself while the context is still current.
  void Release() {
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(3, textures);
    glDeleteTextures(1, &output);
    glDeleteBuffers(1, &buffer);
    glDeleteProgram(program);
  }
};

void BM_MarloFrontRender(benchmark::State& state) {
  if (!marlo_bench::GlContext()) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  auto fx = NewFront();
  if (!fx) {
    state.SkipWithError("no built-in shaders");
    return;
  }
  std::vector<uint8_t> pixels(kEngW * kEngH * 4, 128);
  const GLuint input = NewRgbaTexture(kEngW, kEngH, pixels.data());
  // Each step gets its own key, so three steps use 100, 101 and 102. They are plain sprites with
  // no effect of their own, which leaves the cost of the chain itself.
  for (int i = 0; i < state.range(0); ++i) {
    fx->GetRenderChain()->AddStepWithKey(
        marlo::CreateRef<marlo::SpriteComponent>(fx->GetContextEngine()),
        100 + i);
  }
  fx->SetInputTexture(input, kEngW, kEngH);
  fx->AutoGenOutTexture();
  for (auto _ : state) {
    fx->Render(true);
  }
  state.SetItemsProcessed(state.iterations());
  // The front goes before the input texture it was given, and both go while the context is
  // current.
  fx.reset();
  glDeleteTextures(1, &input);
}
BENCHMARK(BM_MarloFrontRender)
    ->Arg(0)
    ->Arg(1)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond);

void BM_MarloFrontRender_RawGl(benchmark::State& state) {
  if (!marlo_bench::GlContext()) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  RawPasses raw;
  if (!raw.Init(kEngW, kEngH)) {
    state.SkipWithError("raw program did not link");
    return;
  }
  for (auto _ : state) {
    // The step count is the same argument the front benchmark takes, so rows with equal arguments
    // compare directly.
    raw.Frame(static_cast<int>(state.range(0)), kEngW, kEngH);
    glFinish();
  }
  state.SetItemsProcessed(state.iterations());
  raw.Release();
}
BENCHMARK(BM_MarloFrontRender_RawGl)
    ->Arg(0)
    ->Arg(1)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond);

constexpr int kNvW = 1920;
constexpr int kNvH = 1080;

void BM_MarloFrontNv12ToBgra(benchmark::State& state) {
  if (!marlo_bench::GlContext()) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  auto fx = NewFront();
  if (!fx) {
    state.SkipWithError("no built-in shaders");
    return;
  }
  platform::CVPixelBufferRef in = nullptr, out = nullptr;
  platform::CVPixelBufferCreate(
      kNvW, kNvH, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
      nullptr, &in);
  platform::CVPixelBufferCreate(kNvW, kNvH, platform::kCVPixelFormatType_32BGRA,
                                nullptr, &out);
  // Both buffers are attached once, outside the timing. Each iteration then covers only the CPU
  // write and the frame.
  fx->RenderToPixelBuffer(out);
  fx->SetInputPixelBuffer(in);
  for (auto _ : state) {
    // A CPU write, as a camera frame would be: the next frame uploads it.
    platform::CVPixelBufferLockBaseAddress(in, 0);
    // Flipping the lowest bit of the first luma byte really changes the contents each time while
    // costing almost nothing. Byte 0 needs no row stride.
    static_cast<uint8_t*>(
        platform::CVPixelBufferGetBaseAddressOfPlane(in, 0))[0] ^= 1;
    platform::CVPixelBufferUnlockBaseAddress(in, 0);
    fx->Render(true);
  }
  // NV12 holds 3/2 bytes per pixel, so a frame counts as 3,110,400 input bytes, not the larger
  // BGRA output. The 64-bit iteration count stands first, which keeps the whole product in 64
  // bits.
  state.SetBytesProcessed(state.iterations() * kNvW * kNvH * 3 / 2);
  fx.reset();
  platform::CVPixelBufferRelease(in);
  platform::CVPixelBufferRelease(out);
}
BENCHMARK(BM_MarloFrontNv12ToBgra)->Unit(benchmark::kMillisecond);

void BM_MarloFrontNv12ToBgra_Libyuv(benchmark::State& state) {
  // The chroma plane has half the rows, but each row holds interleaved U and V and is as long as a
  // luma row. Hence kNvW * kNvH / 2 bytes and a stride of kNvW for both planes. libyuv's ARGB lies
  // in memory as B, G, R, A, matching the front's BGRA output.
  std::vector<uint8_t> y(kNvW * kNvH, 100), uv(kNvW * kNvH / 2, 128),
      argb(kNvW * kNvH * 4);
  for (auto _ : state) {
    // The same one-bit change as in the GL benchmark, so both sides start from a touched frame.
    y[0] ^= 1;
    libyuv::NV12ToARGB(y.data(), kNvW, uv.data(), kNvW, argb.data(), kNvW * 4,
                       kNvW, kNvH);
    benchmark::DoNotOptimize(argb.data());
  }
  state.SetBytesProcessed(state.iterations() * kNvW * kNvH * 3 / 2);
}
BENCHMARK(BM_MarloFrontNv12ToBgra_Libyuv)->Unit(benchmark::kMillisecond);

void BM_MarloBeautyFilterPass(benchmark::State& state) {
  if (!marlo_bench::GlContext()) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  auto fx = NewFront();
  if (!fx) {
    state.SkipWithError("no built-in shaders");
    return;
  }
  std::vector<uint8_t> pixels(kEngW * kEngH * 4, 128);
  const GLuint input = NewRgbaTexture(kEngW, kEngH, pixels.data());
  SharedRef<marlo::BeautyFilterComponent> filter = fx->GetBeautyFilter();
  // Each effect has its own switch besides its strength. All three are turned on so that the
  // table, whitening and saturation are measured together.
  filter->SetWhiteningEnabled(true);
  filter->SetWhiteningAlpha(0.6f);
  // The whitening table serves as the user table too: same layout.
  fx->SetLutImage(
      marlo::Engine::GetGlobalConfig().LookupsDir() + "zeph_white.png", true);
  filter->SetLutEnabled(true);
  filter->SetLutAlpha(0.5f);
  filter->SetHsvSaturation(0.3f);
  filter->SetHsvEnabled(true);
  fx->SetInputTexture(input, kEngW, kEngH);
  fx->AutoGenOutTexture();
  for (auto _ : state) {
    fx->Render(true);
  }
  state.SetItemsProcessed(state.iterations());
  fx.reset();
  glDeleteTextures(1, &input);
}
BENCHMARK(BM_MarloBeautyFilterPass)->Unit(benchmark::kMillisecond);

void BM_MarloBeautyFilterPass_RawGl(benchmark::State& state) {
  if (!marlo_bench::GlContext()) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  RawPasses raw;
  if (!raw.Init(kEngW, kEngH)) {
    state.SkipWithError("raw program did not link");
    return;
  }
  for (auto _ : state) {
    // One step is a single texture copy of the same size, so the difference from the filter
    // benchmark is what the effects and the front add.
    raw.Frame(1, kEngW, kEngH);
    glFinish();
  }
  state.SetItemsProcessed(state.iterations());
  raw.Release();
}
BENCHMARK(BM_MarloBeautyFilterPass_RawGl)->Unit(benchmark::kMillisecond);

constexpr int kApiW = 1280;
constexpr int kApiH = 720;

// A 512 × 512 colour table (8 × 8 tiles of 64 × 64) that swaps red and
// blue, written once for the run.
const std::string& SwapTablePath() {
  // A function-local static runs the lambda on the first call only, and later calls return the
  // same path. The process id in the name keeps simultaneous runs from writing one file.
  static const std::string path = [] {
    std::vector<uint8_t> rgba(512 * 512 * 4);
    for (int b = 0; b < 64; ++b) {
      for (int g = 0; g < 64; ++g) {
        for (int r = 0; r < 64; ++r) {
          // Blue picks the tile, green the row and red the column inside it. For b = 10, g = 3, r
          // = 5 the tile is column 2 of row 1, so the pixel is at x = 133, y = 67.
          uint8_t* p = &rgba[(((b / 8) * 64 + g) * 512 + (b % 8) * 64 + r) * 4];
          // Storing the blue index in the red byte makes the swap. Adding 31 before dividing by 63
          // rounds to nearest: 32 gives 8191 / 63 = 130, while 0 and 63 map to 0 and 255.
          p[0] = static_cast<uint8_t>((b * 255 + 31) / 63);
          p[1] = static_cast<uint8_t>((g * 255 + 31) / 63);
          p[2] = static_cast<uint8_t>((r * 255 + 31) / 63);
          p[3] = 255;
        }
      }
    }
    const std::string out =
        (std::filesystem::temp_directory_path() /
         ("marlo_bench_swap_" + std::to_string(getpid()) + ".png"))
            .string();
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = 512;
    image.height = 512;
    image.format = PNG_FORMAT_RGBA;
    // The first 0 keeps the samples as 8-bit data, and the row stride of 0 tells libpng that rows
    // are tightly packed.
    png_image_write_to_file(&image, out.c_str(), 0, rgba.data(), 0, nullptr);
    return out;
  }();
  return path;
}

std::shared_ptr<TavoPixelBuffer> ApiPicture() {
  auto p = TavoPixelBuffer::create(kApiW, kApiH, TavoPixelBuffer::kBGRA);
  for (int y = 0; y < kApiH; ++y) {
    // Rows are stepped by bytesPerRow(), which may exceed the 5120 visible bytes. The values wrap
    // at 256, so x + y = 300 stores 44.
    uint8_t* row = p->baseAddress() + y * p->bytesPerRow();
    for (int x = 0; x < kApiW * 4; ++x)
      row[x] = static_cast<uint8_t>(x + y);
  }
  return p;
}

// Args: own pixel-process thread (0/1), in place (0/1).
void BM_MarloEngineProcessPixelBuffer(benchmark::State& state) {
  const bool own_thread = state.range(0) != 0;
  // Only the caller's-thread case needs the benchmark's own context current here. With its own
  // thread the engine is asked to bring a context instead.
  if (!own_thread && !marlo_bench::GlContext()) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  // Called here as well because the own-thread case skips GlContext(), which would otherwise have
  // selected headless GL.
  platform::testing::UseHeadlessGl();
  auto config = std::make_shared<MarloEngineConfigInfo>();
  config->resRootPath = TAVO_MARLO_RESOURCES;
  // The two flags are always opposites: own_thread = 1 gives withContext true and
  // runOnCustomThread false, and own_thread = 0 the reverse.
  config->withContext = own_thread;
  config->runOnCustomThread = !own_thread;
  auto fx = MarloEngine::initWithConfigInfo(config);
  if (!fx) {
    state.SkipWithError("no engine");
    return;
  }
  fx->setMarloBeautyType(kMarloBeautyTypeLUT, true);
  fx->setLutImagePath(SwapTablePath());
  fx->setMarloBeautyParams(kMarloBeautyParamLUT, 1.0f);
  MEPixelBufferData frame;
  frame.bufferIn = ApiPicture();
  // In place means both fields share one buffer, so every iteration processes the previous result.
  // Otherwise the input picture stays as it was made.
  frame.bufferOut = state.range(1) != 0 ? frame.bufferIn : ApiPicture();
  // This untimed frame takes first-use work out of the loop and checks that frames get processed
  // at all.
  if (fx->processPixelBuffer(&frame) != kMarloResultOk) {
    state.SkipWithError("frame not processed");
    fx->destroyEngine();
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(fx->processPixelBuffer(&frame));
  fx->destroyEngine();
  state.SetBytesProcessed(state.iterations() * kApiW * kApiH * 4);
}
// Work done on the engine's thread does not appear in the calling thread's CPU time, so wall-clock
// time is what makes the two thread modes comparable.
BENCHMARK(BM_MarloEngineProcessPixelBuffer)
    ->ArgNames({"own_thread", "in_place"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MarloEngineProcessPixelBuffer_LibyuvCopy(benchmark::State& state) {
  // Two separate buffers of the API benchmark's size. Copying them shows what merely moving the
  // 3,686,400 bytes of a frame costs.
  auto from = ApiPicture();
  auto to = ApiPicture();
  for (auto _ : state) {
    libyuv::ARGBCopy(from->baseAddress(), from->bytesPerRow(),
                     to->baseAddress(), to->bytesPerRow(), kApiW, kApiH);
    benchmark::DoNotOptimize(to->baseAddress());
  }
  state.SetBytesProcessed(state.iterations() * kApiW * kApiH * 4);
}
BENCHMARK(BM_MarloEngineProcessPixelBuffer_LibyuvCopy)
    ->Unit(benchmark::kMillisecond);

}  // namespace
