// The effects render back end beside raw OpenGL ES, in one run, on a
// headless context: a pipeline lookup for a cached name pair beside
// creating, attaching and linking the same pair; a uniform buffer of 12
// values applied unchanged and changed beside the same values sent with
// glUniform* calls.
#include <GLES3/gl3.h>

#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/math_types.h"
#include "marlo/engine/testing/test_entry.h"
#include "marlo/rhi/gl_device.h"
#include "marlo/rhi/gl_program.h"
#include "platform/gl/eagl_context.h"
#include "platform/testing/headless_gl.h"

namespace {

// The benchmarks share one context and device, set up on the first call to MarloRhiBench::Get(),
// and skip with an error when that returns null. Each pair works on the same shaders, once through
// the device's objects and once through plain GL calls, so the gap between the two times is the
// cost or gain of the layer. Setup, compiling and a first lookup stay outside the timed loops.
// Code that changes the current program directly has to hand it back to the device's own tracking
// before it returns.
constexpr char kVert[] = "TexturePositionMVP.vert.marlo";
constexpr char kFrag[] = "TexturePosition.frag.marlo";

// Twelve uniforms of the kinds components send per draw.
constexpr char kUniformFrag[] =
    "precision mediump float;\n"
    "uniform sampler2D MARLO_Tex0;\n"
    "varying vec2 v_texcoord0;\n"
    "uniform float u_f0, u_f1, u_f2, u_f3;\n"
    "uniform vec2 u_v0, u_v1, u_v2;\n"
    "uniform vec3 u_c0, u_c1;\n"
    "uniform int u_i0, u_i1;\n"
    "void main() {\n"
    "  vec4 c = texture2D(MARLO_Tex0, v_texcoord0 + u_v0 + u_v1 + u_v2);\n"
    "  c.rgb += u_c0 * u_f0 + u_c1 * u_f1 + vec3(u_f2 + u_f3);\n"
    "  c.a += float(u_i0 + u_i1);\n"
    "  gl_FragColor = c;\n"
    "}\n";

// One context, engine stand-in and device for the whole run.
struct MarloRhiBench {
  std::shared_ptr<platform::EAGLContext> context;
  std::unique_ptr<marlo::TestEntry> entry;
  // Stays null when no context could be made, which is how Get() recognises a failed setup.
  marlo::SharedRef<marlo::GLDevice> device;
  // The text of the two named shaders, read once so that the raw link and the uniform program need
  // no file access.
  std::string vert_source;
  std::string frag_source;

  // The lambda runs once and its object is never deleted, so no GL object is released during
  // static destruction. A failed setup is remembered too: later calls return null again without
  // another try.
  static MarloRhiBench* Get() {
    static MarloRhiBench* bench = [] {
      auto* b = new MarloRhiBench();
      platform::testing::UseHeadlessGl();
      // Mesa's disk cache could otherwise answer the raw link with a stored binary. The final 0
      // leaves a value already set in the environment alone, and the call comes before the context
      // exists so that the driver sees it.
      setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
      b->context =
          platform::EAGLContext::Create(platform::kEAGLRenderingAPIOpenGLES3);
      if (!b->context || !platform::EAGLContext::setCurrentContext(b->context))
        return b;
      b->entry = std::make_unique<marlo::TestEntry>();
      b->entry->file_util()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
      auto instance = marlo::CreateRef<marlo::RHIInstance>(b->entry.get());
      marlo::RHIDeviceDesc desc;
      desc.renderer_type = marlo::kRHIRendererGLES3;
      auto device = instance->NewDevice(desc);
      // The downcast rests on the GLES3 renderer type requested above.
      b->device = static_cast<marlo::GLDevice*>(device.get());
      // The entry gets the same device, so code that asks the entry for one shares this cache and
      // state.
      b->entry->GetDevice() = device;
      b->device->InitDeviceInfo();
      b->vert_source = b->entry->file_util()->ReadEncodedText(
          std::string("marlo_res/shaders/") + kVert);
      b->frag_source = b->entry->file_util()->ReadEncodedText(
          std::string("marlo_res/shaders/") + kFrag);
      return b;
    }();
    return bench->device ? bench : nullptr;
  }
};

void BM_MarloPipeline_CachedLookup(benchmark::State& state) {
  MarloRhiBench* b = MarloRhiBench::Get();
  if (!b) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  // The first request builds the pipeline outside the loop, which leaves lookups to be timed.
  b->device->NewRenderPipelineState(
      b->device->NewRenderPipelineDescWithNames(kVert, kFrag));
  for (auto _ : state) {
    // Making the descriptor from the two names is part of the timed work, since a caller has to do
    // it to look a pipeline up.
    auto program = b->device->NewRenderPipelineState(
        b->device->NewRenderPipelineDescWithNames(kVert, kFrag));
    benchmark::DoNotOptimize(program.get());
  }
}

// The null length array means the source is zero-terminated. The caller owns the returned shader
// and must delete it.
GLuint CompileRaw(GLenum type, const std::string& source) {
  GLuint shader = glCreateShader(type);
  const char* text = source.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  return shader;
}

void BM_MarloPipeline_RawLink(benchmark::State& state) {
  MarloRhiBench* b = MarloRhiBench::Get();
  if (!b) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  // Compiled once here, so the loop times creating, attaching and linking but not compiling.
  const GLuint vs = CompileRaw(GL_VERTEX_SHADER, b->vert_source);
  const GLuint fs = CompileRaw(GL_FRAGMENT_SHADER, b->frag_source);
  for (auto _ : state) {
    GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    GLint ok = 0;
    // Asking for the status makes the driver finish a link it may be running in the background;
    // without it the loop could time just the request.
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    benchmark::DoNotOptimize(ok);
    glDeleteProgram(program);
  }
  glDeleteShader(vs);
  glDeleteShader(fs);
}

marlo::SharedRef<marlo::GLProgram> UniformProgram(MarloRhiBench* b) {
  auto state = b->device->NewRenderPipelineState(
      b->device->NewRenderPipelineDescWithSources(b->vert_source,
                                                  kUniformFrag));
  // The result takes its own reference before the local one is dropped, so the program stays alive
  // across the return.
  return static_cast<marlo::GLProgram*>(state.get());
}

// Only u_f0, the x of u_v0 and the y of u_c0 follow t; the other nine uniforms get the same values
// on every call. BM_MarloUniforms_Raw sends the same set, so a change here has to be made there
// too.
void FillUniforms(marlo::RHIUniformBuffer* buffer, float t) {
  using marlo::UniformValue;
  buffer->SetValue(UniformValue::FromFloat("u_f0", t));
  buffer->SetValue(UniformValue::FromFloat("u_f1", 0.5f));
  buffer->SetValue(UniformValue::FromFloat("u_f2", 0.25f));
  buffer->SetValue(UniformValue::FromFloat("u_f3", 0.125f));
  buffer->SetValue(UniformValue::FromVec2("u_v0", t, 0));
  buffer->SetValue(UniformValue::FromVec2("u_v1", 0, 0.5f));
  buffer->SetValue(UniformValue::FromVec2("u_v2", 0.1f, 0.2f));
  buffer->SetValue(UniformValue::FromVec3("u_c0", 1, t, 0));
  buffer->SetValue(UniformValue::FromVec3("u_c1", 0, 1, 0));
  buffer->SetValue(UniformValue::FromInt("u_i0", 1));
  buffer->SetValue(UniformValue::FromInt("u_i1", 2));
  buffer->SetValue(UniformValue::FromMat4("u_mvp", marlo::Mat4()));
}

// arg 0: the same values every frame (set once, applied per frame);
// arg 1: one value changes every frame, so the buffer sends them again;
// arg 2: all twelve are set again every frame, as a component does.
void BM_MarloUniforms_Buffer(benchmark::State& state) {
  MarloRhiBench* b = MarloRhiBench::Get();
  if (!b) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  auto program = UniformProgram(b);
  auto buffer = b->device->NewUniformBuffer();
  buffer->SetProgram(program);
  // Gives every uniform a value before the loop, as mode 0 sets none inside it.
  FillUniforms(buffer.get(), 0);
  const int64_t mode = state.range(0);
  float t = 0;
  for (auto _ : state) {
    if (mode == 1) {
      // A step of 1/64 is exact in binary, so 64 steps land on 1.0 without rounding.
      t += 1.0f / 64;
      buffer->SetValue(marlo::UniformValue::FromFloat("u_f0", t));
    } else if (mode == 2) {
      t += 1.0f / 64;
      FillUniforms(buffer.get(), t);
    }
    // glUniform* calls act on the program in use, so it is made current before the values are
    // applied.
    program->Use();
    buffer->Apply();
  }
}

void BM_MarloUniforms_Raw(benchmark::State& state) {
  MarloRhiBench* b = MarloRhiBench::Get();
  if (!b) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  auto program = UniformProgram(b);
  const GLuint p = program->handle();
  // The order ties each name to its index in the calls below: loc[4] is u_v0 and loc[11] is u_mvp.
  const char* kNames[] = {"u_f0", "u_f1", "u_f2", "u_f3", "u_v0", "u_v1",
                          "u_v2", "u_c0", "u_c1", "u_i0", "u_i1", "u_mvp"};
  GLint loc[12];
  // Looked up once, outside the timing. GL returns -1 for a name that is not an active uniform,
  // and glUniform* calls ignore that location.
  for (int i = 0; i < 12; ++i)
    loc[i] = glGetUniformLocation(p, kNames[i]);
  const marlo::Mat4 identity;
  glUseProgram(p);
  float t = 0;
  for (auto _ : state) {
    // Three values change per frame and nine are sent again unchanged, which makes mode 2 of the
    // buffer benchmark the closest match.
    t += 1.0f / 64;
    glUniform1f(loc[0], t);
    glUniform1f(loc[1], 0.5f);
    glUniform1f(loc[2], 0.25f);
    glUniform1f(loc[3], 0.125f);
    glUniform2f(loc[4], t, 0);
    glUniform2f(loc[5], 0, 0.5f);
    glUniform2f(loc[6], 0.1f, 0.2f);
    glUniform3f(loc[7], 1, t, 0);
    glUniform3f(loc[8], 0, 1, 0);
    glUniform1i(loc[9], 1);
    glUniform1i(loc[10], 2);
    glUniformMatrix4fv(loc[11], 1, GL_FALSE, identity.m);
  }
  // Mesa's program objects are cached state; the program is the device's.
  program->Use();
}

// Reported in the library's default nanoseconds while the raw link uses microseconds, so convert
// before comparing the two rows.
BENCHMARK(BM_MarloPipeline_CachedLookup);
BENCHMARK(BM_MarloPipeline_RawLink)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarloUniforms_Buffer)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_MarloUniforms_Raw);

}  // namespace
