// The OpenGL ES device, buffers, command buffer, shaders and programs on a
// real headless context (ES 3.2, and ES 2 in the MarloGlEs2 CTest entry).
#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/engine/math_types.h"
#include "marlo/rhi/gl_api.h"
#include "marlo/rhi/gl_program.h"
#include "marlo/rhi/gl_render.h"
#include "marlo/testing/draw_log.h"
#include "marlo/testing/gl_call_recorder.h"
#include "marlo/testing/gl_fixture.h"

namespace marlo {
namespace {

// Checks the OpenGL ES back end against a live context, on ES 3 and ES 2, in two ways: by what GL
// ends up holding (pixels, bindings, uniform values) and by which GL calls were made on the way. A
// GLCallRecorder counts or fails GL entry points from its construction on, a DrawLog keeps what
// each executed draw used, and log_ holds the device's messages. Drawing tests share one order:
// build state and vertex data, fill encoders, Begin the target, Commit, then End. The cache counts
// start from zero, so they rely on a device that no other test has filled.
constexpr char kMarloGlBuiltinVert[] = "TexturePositionMVP.vert.marlo";
constexpr char kMarloGlBuiltinFrag[] = "TexturePosition.frag.marlo";

// Writes no varying, so a fragment shader paired with it must not read one.
// BrokenShaderIsNotCached uses that to get a pair that compiles but does not link.
constexpr char kMarloGlPlainVert[] =
    "attribute vec4 a_position;\n"
    "void main() { gl_Position = a_position; }\n";

class MarloGlDeviceTest : public MarloGlTest {
 protected:
  // Gives null when a shader does not compile or the pair does not link. The downcast holds
  // because this device's pipeline states are GLProgram objects.
  SharedRef<GLProgram> ProgramFromSources(const std::string& vert,
                                          const std::string& frag) {
    auto state = device()->NewRenderPipelineState(
        device()->NewRenderPipelineDescWithSources(vert, frag));
    return static_cast<GLProgram*>(state.get());
  }
  // Matches the start of a message only: rfind from position 0 can succeed nowhere else. It suits
  // lines whose tail is the driver's own text, such as compile errors.
  bool HasLine(int level, const std::string& prefix) {
    for (const auto& [l, m] : log_->Messages()) {
      if (l == level && m.rfind(prefix, 0) == 0)
        return true;
    }
    return false;
  }
};

TEST_F(MarloGlDeviceTest, ReadsTheDriverOnce) {
  // The identity lines are informational, below the default level.
  const int level = SetMinLogLevelForTesting(4);
  device()->InitDeviceInfo();
  SetMinLogLevelForTesting(level);
  const std::string info =
      "GL INFO:GL_VERSION: " +
      std::string(reinterpret_cast<const char*>(glGetString(GL_VERSION))) +
      ";glsl version:" +
      reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION)) +
      ", GL_VENDOR: " + reinterpret_cast<const char*>(glGetString(GL_VENDOR)) +
      "; GL_RENDERER: " +
      reinterpret_cast<const char*>(glGetString(GL_RENDERER)) + "; ";
  // The whole line is compared, so the order of the four driver strings and the punctuation
  // between them are part of the test.
  EXPECT_EQ(1, log_->Count(4, info));
  EXPECT_TRUE(HasLine(4, "GL extension "));
  EXPECT_EQ("", device()->GetShaderPrelude());
  EXPECT_EQ(100, device()->GetShaderVersion());
  EXPECT_TRUE(device()->SupportsVertexArrayObject());
  if (es3_) {
    EXPECT_EQ(6, device()->GetRendererType());
    EXPECT_EQ(300, device()->GetGLVersion());
    // MarloGLEntryName maps the core name to the entry point really loaded: the same name on ES 3,
    // the OES or EXT one on ES 2.
    EXPECT_STREQ("glBindVertexArray", MarloGLEntryName("glBindVertexArray"));
  } else {
    EXPECT_EQ(5, device()->GetRendererType());
    EXPECT_EQ(200, device()->GetGLVersion());
    EXPECT_NE(std::string::npos,
              device()->GetExtensions().find("OES_vertex_array_object"));
    for (const char* name : {"glBindVertexArrayOES", "glGenVertexArraysOES",
                             "glMapBufferRangeEXT"}) {
      SCOPED_TRACE(name);
      EXPECT_NE(nullptr, eglGetProcAddress(name));
    }
    EXPECT_STREQ("glBindVertexArrayOES", MarloGLEntryName("glBindVertexArray"));
    EXPECT_STREQ("glMapBufferRangeEXT", MarloGLEntryName("glMapBufferRange"));
    // Both sides become void pointers because the two function pointer types differ. Equal
    // addresses show that the table holds the extension function and not just its name.
    EXPECT_EQ(
        reinterpret_cast<void*>(LoadedMarloGL().glBindVertexArray),
        reinterpret_cast<void*>(eglGetProcAddress("glBindVertexArrayOES")));
    // Null on ES 2, so drawing code must test it before a call.
    // DrawsIndexedWithInstancedAttributes covers the path that logs instead.
    EXPECT_EQ(nullptr, LoadedMarloGL().glVertexAttribDivisor);
  }
  // Mesa offers framebuffer fetch on both versions; the switch hides it.
  const bool offered =
      device()->GetExtensions().find("GL_EXT_shader_framebuffer_fetch") !=
      std::string::npos;
  EXPECT_EQ(offered, device()->HasFramebufferFetch());
  if (offered) {
    EXPECT_EQ("gl_LastFragData[0]", device()->GetFramebufferFetchOutput());
  }
  // The switch is read by InitDeviceInfo, so it has no effect on the device until that runs again.
  GLDevice::ForceNoFramebufferFetchForTesting(true);
  device()->InitDeviceInfo();
  EXPECT_FALSE(device()->HasFramebufferFetch());
  // The extension name is cleared together with the flag, so nothing from the first run, where
  // fetch may have been found, stays behind.
  EXPECT_EQ("", device()->GetFramebufferFetchExtension());
  // The switch is static and outlives this device. Left on, it would hide framebuffer fetch from
  // later tests in the same process, and AddsLinesOnceAfterTheVersionLine asserts that it is
  // there.
  GLDevice::ForceNoFramebufferFetchForTesting(false);
}

// An upload first sizes the storage with glBufferData and a null pointer, then writes through
// glMapBufferRange. When the mapping fails, a second glBufferData carries the bytes.
TEST_F(MarloGlDeviceTest, UploadsThroughAMappingOrFallsBack) {
  const uint8_t bytes[64] = {1, 2, 3};
  RHIBufferDesc desc{kRHIBufferDynamic, sizeof(bytes)};
  {
    GLCallRecorder calls;
    auto buffer = device()->NewVertexBuffer(desc, bytes);
    EXPECT_EQ(1, calls.Count("glMapBufferRange"));
    ASSERT_EQ(1, calls.Count("glBufferData"));
    // The arguments are target, size, data and usage, so index 2 is the data pointer and index 3
    // the usage.
    EXPECT_EQ(0, calls.Calls("glBufferData")[0].args[2]);  // allocation only
    EXPECT_EQ(GL_DYNAMIC_DRAW, calls.Calls("glBufferData")[0].args[3]);

    calls.Clear();
    // From here the recorder makes the mapping fail, which a driver would rarely do on request.
    calls.Fail("glMapBufferRange");
    // True although the mapping failed: the fallback counts as a successful upload, with one error
    // line in the log.
    EXPECT_TRUE(buffer->Update(bytes, sizeof(bytes), kRHIBufferStatic));
    EXPECT_EQ(1, log_->Count(6, "glMapBufferRange error size:64"));
    const auto uploads = calls.Calls("glBufferData");
    // The first call is the allocation made before the mapping was tried, the second the fallback.
    ASSERT_EQ(2u, uploads.size());
    EXPECT_NE(0, uploads[1].args[2]);  // the bytes themselves

    // Nothing is sent for 0 bytes; the old contents stay.
    calls.Clear();
    auto* gl_buffer = static_cast<GLVertexBuffer*>(buffer.get());
    EXPECT_FALSE(buffer->Update(bytes, 0, kRHIBufferStatic));
    EXPECT_EQ(0u, calls.size());
    // The recorded size must go on describing the storage GL still holds, here the 64 bytes of the
    // earlier upload.
    EXPECT_EQ(64, gl_buffer->size());
    EXPECT_EQ(1,
              log_->Count(5, "buffer " + std::to_string(gl_buffer->GetName()) +
                                 " size 0"));
  }
}

TEST_F(MarloGlDeviceTest, CommitWithoutEncodersDoesNothing) {
  auto buffer = device()->NewCommandQueue()->NewCommandBuffer();
  GLCallRecorder calls;
  buffer->Commit();
  buffer->Commit();
  EXPECT_EQ(0u, calls.size());
}

TEST_F(MarloGlDeviceTest, CachesShadersAndPrograms) {
  auto first =
      device()->NewRenderPipelineState(device()->NewRenderPipelineDescWithNames(
          kMarloGlBuiltinVert, kMarloGlBuiltinFrag));
  ASSERT_TRUE(first);
  GLCallRecorder calls;
  auto desc = device()->NewRenderPipelineDescWithNames(kMarloGlBuiltinVert,
                                                       kMarloGlBuiltinFrag);
  auto second = device()->NewRenderPipelineState(desc);
  EXPECT_EQ(first.get(), second.get());
  // The recorder was started after the first state was built, so this covers making the second
  // description as well: a cache hit compiles and links nothing.
  EXPECT_EQ(0u, calls.size());
  auto* gl_desc = static_cast<GLRenderPipelineDesc*>(desc.get());
  // The key joins the two GL shader names, so handles 4 and 5 would give "(4,5)". It is read after
  // NewRenderPipelineState, which swaps the description's shaders for the cached ones. Both
  // descriptions therefore have the same key.
  EXPECT_EQ("(" + std::to_string(gl_desc->GetVertexShader()->GetHandle()) +
                "," +
                std::to_string(gl_desc->GetFragmentShader()->GetHandle()) + ")",
            desc->GetKey());
  EXPECT_EQ(1u, device()->program_cache_size());
  // One vertex and one fragment shader, though two descriptions named them.
  EXPECT_EQ(2u, device()->shader_cache_size());
  // One define more is another shader, hence another program.
  auto define = device()->NewRenderPipelineDescWithNames(kMarloGlBuiltinVert,
                                                         kMarloGlBuiltinFrag);
  // The define has to be added before the pipeline state is requested, because a shader's text is
  // fixed once its cache key has been read.
  static_cast<GLRenderPipelineDesc*>(define.get())
      ->GetFragmentShader()
      ->AppendDefine("#define VARYING_ALPHA 1");
  auto third = device()->NewRenderPipelineState(define);
  ASSERT_TRUE(third);
  EXPECT_NE(first.get(), third.get());
}

// Records which reads a shader's lookup makes.
class MarloLookupFileUtil : public FileUtil {
 public:
  // The count test comes first because operator[] would insert an empty entry for an unknown name.
  // Empty text is how a missing file is reported.
  std::string ReadText(const std::string& name) override {
    reads.push_back("text:" + name);
    return files.count(name) ? files[name] : "";
  }
  std::string ReadEncodedText(const std::string& name) override {
    reads.push_back("encoded:" + name);
    return files.count(name) ? files[name] : "";
  }
  std::map<std::string, std::string> files;
  std::vector<std::string> reads;
};

TEST_F(MarloGlDeviceTest, FindsShaderSourcesByName) {
  const std::string kFrag =
      "precision mediump float;\nvoid main() { gl_FragColor = vec4(1.0); }\n";
  struct Case {
    // Must differ between the cases: the log is not cleared in the loop, and the name is what
    // keeps one case's error line apart from another's.
    const char* name;
    const char* stored_as;  // "" when no file exists
    // The expected reads in order, including the ones that found nothing.
    std::vector<std::string> reads;
  };
  // A bare name ending in .marlo is tried under marlo_res/shaders/ first, then as given. A name
  // that has a directory is read as given, with no second try. A name without the .marlo ending is
  // read as plain text instead of encoded text.
  const Case kCases[] = {
      {"Beauty.frag.marlo",
       "marlo_res/shaders/Beauty.frag.marlo",
       {"encoded:marlo_res/shaders/Beauty.frag.marlo"}},
      {"Bare.frag.marlo",
       "Bare.frag.marlo",
       {"encoded:marlo_res/shaders/Bare.frag.marlo",
        "encoded:Bare.frag.marlo"}},
      {"effects/Beauty.frag.marlo",
       "effects/Beauty.frag.marlo",
       {"encoded:effects/Beauty.frag.marlo"}},
      {"custom.frag", "custom.frag", {"text:custom.frag"}},
      {"missing.frag.marlo",
       "",
       {"encoded:marlo_res/shaders/missing.frag.marlo",
        "encoded:missing.frag.marlo"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SharedRef<MarloLookupFileUtil> util(new MarloLookupFileUtil());
    if (*c.stored_as)
      util->files[c.stored_as] = kFrag;
    SharedRef<FileUtil> held(util.get());
    // The shader finds its source through the engine entry's file util, so the replacement must be
    // in place before the shader is made and compiled.
    entry().GetFileUtil() = held;
    auto shader = device()->NewShaderWithName(kRHIFragmentShader, c.name);
    auto* gl_shader = static_cast<GLShader*>(shader.get());
    const std::string line = std::string("can't load shader") + c.name;
    EXPECT_EQ(*c.stored_as != '\0', gl_shader->Compile());
    // Compared after Compile, so a lookup made at either step is counted, and reading the same
    // file twice would fail.
    EXPECT_EQ(c.reads, util->reads);
    EXPECT_EQ(*c.stored_as ? 0 : 1, log_->Count(5, line));
  }
}

TEST_F(MarloGlDeviceTest, AddsLinesOnceAfterTheVersionLine) {
  // Each context's own language version, so that the version line must
  // stay first for the shader to compile.
  const std::string source =
      es3_ ? "// a comment first\n#version 300 es\nprecision mediump float;\n"
             "out vec4 color;\n"
             "void main() { color = vec4(float(TWO) / 2.0); }\n"
           : "// a comment first\n#version 100\nprecision mediump float;\n"
             "void main() { gl_FragColor = vec4(float(TWO) / 2.0); }\n";
  auto shader = device()->NewShaderWithSource(kRHIFragmentShader, source);
  auto* gl_shader = static_cast<GLShader*>(shader.get());
  // The shader does not compile without this line, since its body uses TWO. With it the colour is
  // 2 / 2.0 = 1.0.
  gl_shader->AppendDefine("#define TWO 2");
  gl_shader->AddExtension("GL_EXT_shader_framebuffer_fetch");
  gl_shader->AddExtension("GL_EXT_shader_framebuffer_fetch");
  // Reading the key fixes the text, so the define and the extension must be added before this
  // line.
  const std::string key = gl_shader->GetCacheKey();
  const std::string line =
      "#extension GL_EXT_shader_framebuffer_fetch : require\n";
  const size_t first = key.find(line);
  ASSERT_NE(std::string::npos, first);
  // The search resumes one character after the first match, so a second copy of the extension line
  // would be found.
  EXPECT_EQ(std::string::npos, key.find(line, first + 1));
  gl_shader->AppendDefine("#define LATE 1");
  EXPECT_EQ(key, gl_shader->GetCacheKey());      // fixed by the first call
  // The added line says "require", which makes compilation fail on a driver without the extension.
  // The Compile check below means something only when this holds.
  ASSERT_TRUE(device()->HasFramebufferFetch());  // Mesa has it on both
  EXPECT_TRUE(gl_shader->Compile());
}

TEST_F(MarloGlDeviceTest, FixtureReportsGlErrors) {
  // One past GL_TEXTURE_2D is not a texture target, so GL raises an error and leaves the bindings
  // alone.
  glBindTexture(GL_TEXTURE_2D + 1, 0);
  EXPECT_EQ(1u, TakeGlErrors().size());
}

// The unit of a sampler is the number that follows the device's prefix in its name, so MARLO_Tex7
// gets unit 7. It is set while the program is built, before any draw.
TEST_F(MarloGlDeviceTest, LearnsUniformsAndBindsSamplers) {
  struct Case {
    const char* prefix;
    const char* sampler;
    int unit;
  };
  // An empty prefix falls back to RENDERER_Tex.
  const Case kCases[] = {
      {"", "RENDERER_Tex3", 3},
      {"MARLO_Tex", "MARLO_Tex7", 7},
      {"MARLO_Tex", "RENDERER_Tex2", 0},  // not a sampler of this prefix
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sampler);
    const std::string frag = std::string(
                                 "precision mediump float;\n"
                                 "uniform vec2 u_points[4];\n"
                                 "uniform sampler2D ") +
                             c.sampler +
                             ";\nvoid main() { gl_FragColor = texture2D(" +
                             c.sampler + ", u_points[3]); }\n";
    RHIDeviceDesc desc;
    desc.renderer_type = device()->GetRendererType();
    desc.sampler_prefix = c.prefix;
    // Must come before the program is built, since the prefix is used at that point.
    device()->SetDescriptor(desc);
    auto program = ProgramFromSources(kMarloGlPlainVert, frag);
    ASSERT_TRUE(program);
    // GL reports an array uniform as "u_points[0]". The program stores it without the subscript,
    // so callers look it up by its declared name. The shader reads u_points[3] so that the array
    // is not dropped as unused.
    EXPECT_NE(nullptr, program->FindUniform("u_points"));
    EXPECT_EQ(nullptr, program->FindUniform("u_points[0]"));
    EXPECT_NE(nullptr, program->FindAttribLocation("a_position"));
    const GLProgramVariable* sampler = program->FindUniform(c.sampler);
    ASSERT_NE(nullptr, sampler);
    // Starts at -1 so that a query which writes nothing cannot pass for unit 0, the value a
    // sampler has after linking.
    GLint unit = -1;
    glGetUniformiv(program->handle(), sampler->location, &unit);
    EXPECT_EQ(c.unit, unit);
  }
}

TEST_F(MarloGlDeviceTest, BrokenShaderIsNotCached) {
  const std::string good =
      "precision mediump float;\nvoid main() { gl_FragColor = vec4(1.0); }\n";
  const std::string broken = "precision mediump float;\nvoid main() { oops }\n";
  auto desc =
      device()->NewRenderPipelineDescWithSources(kMarloGlPlainVert, broken);
  EXPECT_FALSE(device()->NewRenderPipelineState(desc));
  EXPECT_EQ(1, log_->Count(5, "Invalid Shader handle!"));
  EXPECT_TRUE(HasLine(6, "shader  compile error: "));
  EXPECT_EQ(0u, device()->program_cache_size());
  // A shader that compiled stays cached even when its partner failed, and the next request reuses
  // it.
  EXPECT_EQ(1u, device()->shader_cache_size());  // the vertex shader only
  // Asking again does not hand out a poisoned entry, and the corrected
  // source compiles.
  EXPECT_FALSE(device()->NewRenderPipelineState(
      device()->NewRenderPipelineDescWithSources(kMarloGlPlainVert, broken)));
  EXPECT_TRUE(ProgramFromSources(kMarloGlPlainVert, good));

  // Both compile, but the fragment shader reads a varying the vertex shader
  // does not write: the pair does not link, and nothing is cached.
  const std::string reads_varying =
      "precision mediump float;\nvarying vec2 v_missing;\n"
      "void main() { gl_FragColor = vec4(v_missing, 0.0, 1.0); }\n";
  // Holds 1 here, for the good pair just built. The failed link must leave it there.
  const size_t programs = device()->program_cache_size();
  EXPECT_FALSE(ProgramFromSources(kMarloGlPlainVert, reads_varying));
  // Two refused requests for the broken source and one for the pair that does not link. The good
  // pair in between adds none.
  EXPECT_EQ(3, log_->Count(5, "Invalid Shader handle!"));
  EXPECT_TRUE(HasLine(6, "program link error: "));
  EXPECT_EQ(programs, device()->program_cache_size());
  // Takes away any GL errors the failed builds left, which this test provokes on purpose.
  TakeGlErrors();
}

// Both sides must lie between 1 and GL_MAX_TEXTURE_SIZE.
TEST_F(MarloGlDeviceTest, TargetSizesAreChecked) {
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  struct Case {
    int32_t width, height;
    bool made;
  };
  // The limit is passed on one side at a time, to show that width and height are checked
  // separately. 65536 × 65536 is 2^32 pixels, which becomes 0 in 32 bits, so a check on the
  // product could miss it.
  const Case kCases[] = {
      {0, 64, false},
      {64, 0, false},
      {-8, -8, false},
      {max_size + 1, 1, false},
      {1, max_size + 1, false},
      {65536, 65536, false},
      {1, 1, true},
      {64, 32, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // The message is the same for each refused size and the log keeps growing, so a case is judged
    // by the difference. The fourth case goes from 3 to 4.
    const int before = log_->Count(5, "Assert failed: Target size must > 0");
    auto target = device()->NewRenderTarget(SSize{c.width, c.height, 1}, 2);
    EXPECT_EQ(c.made, static_cast<bool>(target));
    EXPECT_EQ(c.made ? 0 : 1,
              log_->Count(5, "Assert failed: Target size must > 0") - before);
    if (target) {
      EXPECT_EQ((RHIViewport{0, 0, c.width, c.height}), target->viewport());
    }
  }
}

// A 2 × 2 quad: positions -1..1, texture coordinates 0..1.
struct MarloQuad {
  SharedRef<RHIVertexData> data;
  SharedRef<RHIDrawCommand> draw;
};

// Four vertices of four floats: two for the position, two for the texture coordinate. That makes
// 16 bytes a vertex and 64 in all. The order is bottom left, bottom right, top left, top right,
// which a triangle strip turns into the full quad.
MarloQuad MakeMarloQuad(GLDevice* device, uint8_t primitive) {
  static const float kVertices[] = {-1, -1, 0, 0, 1, -1, 1, 0,
                                    -1, 1,  0, 1, 1, 1,  1, 1};
  MarloQuad quad;
  quad.data = device->NewVertexData();
  quad.data->SetVertexBuffer(
      0,
      device->NewVertexBuffer({kRHIBufferDynamic, sizeof(kVertices)},
                              kVertices),
      16, 0);
  RHIVertexElement position;
  position.name = "a_position";
  position.components = 2;
  RHIVertexElement texcoord;
  texcoord.name = "a_texcoord0";
  texcoord.components = 2;
  // Skips the two position floats, 2 × 4 bytes.
  texcoord.offset = 8;
  quad.data->SetVertexFormat(
      SharedRef<RHIVertexFormat>(new RHIVertexFormat({position, texcoord})));
  // Draws all four vertices. A test that wants plain triangles sets its own draw command instead,
  // as four vertices make only one whole triangle.
  quad.draw =
      SharedRef<RHIDrawCommand>(new RHIDrawCommandArrays(primitive, 0, 4));
  return quad;
}

// With the identity matrix the quad's corners stay at -1 and 1, so it fills whatever viewport is
// set.
SharedRef<RHIUniformBuffer> MarloIdentityMvp(GLDevice* device) {
  auto uniforms = device->NewUniformBuffer();
  uniforms->SetValue(UniformValue::FromMat4("u_mvp", Mat4()));
  return uniforms;
}

// Target and texture have the same size and the quad fills the target, so each pixel centre falls
// on a texel centre: pixel 0 samples at 0.5 / 64. The bytes must then come back unchanged.
TEST_F(MarloGlDeviceTest, BuiltinPairDrawsItsTextureExactly) {
  constexpr int kSize = 64;
  std::vector<uint8_t> source(kSize * kSize * 4);
  // A row is 64 × 4 = 256 bytes, and i * 7 alone repeats every 256, so all rows would be equal and
  // a flipped image would pass. Adding i / 256 shifts each row by its number: the first byte is 0
  // in row 0 and 1 in row 1.
  for (size_t i = 0; i < source.size(); ++i)
    source[i] = static_cast<uint8_t>(i * 7 + i / 256);
  auto texture = device()->NewTexture(
      RHITextureDescriptor::Create(2, SSize{kSize, kSize, 1}), source.data());
  ASSERT_TRUE(texture);
  texture->SetSamplerState(RHISamplerState{0, 0, 1, 1}, true);
  auto state =
      device()->NewRenderPipelineState(device()->NewRenderPipelineDescWithNames(
          kMarloGlBuiltinVert, kMarloGlBuiltinFrag));
  ASSERT_TRUE(state);
  auto target = device()->NewRenderTarget(SSize{kSize, kSize, 1}, 2);
  ASSERT_TRUE(target);

  DrawLog draws;  // before the upload: it keeps the bytes
  MarloQuad quad = MakeMarloQuad(device(), 9);  // unknown: a strip
  auto buffer = device()->NewCommandQueue()->NewCommandBuffer();
  // Without a pass description the draw goes to whatever framebuffer is bound at Commit, here the
  // target's.
  auto encoder = buffer->NewRenderCommandEncoder(nullptr);
  encoder->SetRenderPipelineState(state);
  encoder->SetUniformBuffer(MarloIdentityMvp(device()));
  encoder->SetVertexData(quad.data);
  encoder->SetDrawCommand(quad.draw);
  encoder->SetTextures({RHITextureBinding{texture, "", 0}});
  encoder->EndEncoding();
  // Encoding has only recorded so far. The target has to be bound before Commit, which does the
  // drawing, and stay bound until the pixels are read.
  target->Begin();
  buffer->Commit();
  EXPECT_EQ(source, ReadRgba(kSize, kSize));
  target->End();

  ASSERT_EQ(1u, draws.size());
  EXPECT_EQ(static_cast<uint32_t>(GL_TRIANGLE_STRIP), draws[0].primitive);
  EXPECT_EQ(4, draws[0].count);
  // The key is the bare file name here because no define or extension was added to the shader.
  EXPECT_EQ(kMarloGlBuiltinFrag, draws[0].fragment_shader);
  EXPECT_EQ(64u, draws[0].vertex_bytes.size());
  ASSERT_EQ(1u, draws[0].textures.size());
  EXPECT_EQ(kSize, draws[0].textures[0].size.width);
  EXPECT_NE(nullptr, draws.Uniform(0, "u_mvp"));
  // Shows that the draw went into the target's own texture.
  EXPECT_EQ(static_cast<GLTexture2D*>(target->GetTexture().get())->handle(),
            draws[0].target_texture);
}

TEST_F(MarloGlDeviceTest, EncoderBindsTexturesByUnitOrName) {
  const std::string frag =
      "precision mediump float;\n"
      "uniform sampler2D u_b;\n"
      "void main() { gl_FragColor = texture2D(u_b, vec2(0.5)); }\n";
  auto state = ProgramFromSources(kMarloGlPlainVert, frag);
  ASSERT_TRUE(state);
  // Null pixels give a texture with storage but no set contents, enough for a test that looks at
  // bindings only.
  auto make = [&] {
    return device()->NewTexture(RHITextureDescriptor::Create(2, SSize{2, 2, 1}),
                                nullptr);
  };
  auto a = make();
  auto b = make();
  auto target = device()->NewRenderTarget(SSize{4, 4, 1}, 2);
  MarloQuad quad = MakeMarloQuad(device(), kRHIPrimitiveTriangleStrip);
  struct Case {
    // The sampler name given for texture b. Texture a is bound by unit in both cases.
    const char* name;
    std::vector<std::pair<int32_t, uint32_t>> units;  // unit, texture
  };
  const uint32_t ha = static_cast<GLTexture2D*>(a.get())->handle();
  const uint32_t hb = static_cast<GLTexture2D*>(b.get())->handle();
  // Texture a asks for unit 3 and gets it. Texture b passes -1 and a name: when the program has
  // that sampler it lands on unit 1, otherwise it is left out and the draw goes on with a alone.
  const Case kCases[] = {
      {"u_b", {{3, ha}, {1, hb}}},
      {"u_missing", {{3, ha}}},
  };
  target->Begin();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DrawLog draws;
    GLCallRecorder calls;
    auto buffer = device()->NewCommandQueue()->NewCommandBuffer();
    auto encoder = buffer->NewRenderCommandEncoder(nullptr);
    encoder->SetRenderPipelineState(state);
    encoder->SetVertexData(quad.data);
    encoder->SetDrawCommand(quad.draw);
    encoder->SetTextures(
        {RHITextureBinding{a, "", 3}, RHITextureBinding{b, c.name, -1}});
    // EndEncoding was not called, and the draw still runs.
    buffer->Commit();
    ASSERT_EQ(1u, draws.size());
    std::vector<std::pair<int32_t, uint32_t>> units;
    for (const auto& t : draws[0].textures)
      units.emplace_back(t.unit, t.handle);
    EXPECT_EQ(c.units, units);
    // Counts the GL calls too, so a left-out texture is shown not to be bound at all, not just
    // missing from the record.
    EXPECT_EQ(c.units.size(),
              static_cast<size_t>(calls.Count("glBindTexture")));
    GLint value = -1;
    glGetUniformiv(state->handle(), state->FindUniform("u_b")->location,
                   &value);
    // In the second case nothing sets u_b. The 1 is what the first case stored, since uniform
    // values stay with the program, so the order of the cases matters.
    EXPECT_EQ(1, value);
    // After the draw: no vertex array and no buffers stay bound.
    GLint binding = -1;
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &binding);
    EXPECT_EQ(0, binding);
    glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &binding);
    EXPECT_EQ(0, binding);
  }
  target->End();
}

// An encoder without a draw command or without a program is passed over with one log line, and the
// ones after it still run.
TEST_F(MarloGlDeviceTest, EncoderWithoutDrawOrProgramIsSkipped) {
  auto state =
      device()->NewRenderPipelineState(device()->NewRenderPipelineDescWithNames(
          kMarloGlBuiltinVert, kMarloGlBuiltinFrag));
  MarloQuad quad = MakeMarloQuad(device(), kRHIPrimitiveTriangles);
  auto target = device()->NewRenderTarget(SSize{8, 8, 1}, 2);
  target->Begin();
  DrawLog draws;
  auto buffer = device()->NewCommandQueue()->NewCommandBuffer();
  auto no_draw = buffer->NewRenderCommandEncoder(nullptr);
  no_draw->SetRenderPipelineState(state);
  auto no_program = buffer->NewRenderCommandEncoder(nullptr);
  no_program->SetDrawCommand(quad.draw);
  auto good = buffer->NewRenderCommandEncoder(nullptr);
  good->SetRenderPipelineState(state);
  good->SetUniformBuffer(MarloIdentityMvp(device()));
  good->SetVertexData(quad.data);
  // Three vertices for one triangle, in place of the quad's own command with four.
  good->SetDrawCommand(
      SharedRef<RHIDrawCommand>(new RHIDrawCommandArrays(3, 0, 3)));
  good->SetViewport(RHIViewport{0, 0, 4, 4});
  buffer->Commit();
  EXPECT_EQ(2, log_->Count(5,
                           "Assert failed: Error Render command:no "
                           "drawcommand or GLProgram!"));
  ASSERT_EQ(1u, draws.size());
  EXPECT_EQ(static_cast<uint32_t>(GL_TRIANGLES), draws[0].primitive);
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  // The encoder's 4 × 4 viewport was pushed for its draw and popped after it, so the target's
  // width of 8 is back in GL.
  EXPECT_EQ(8, viewport[2]);  // the target's, restored
  target->End();

  // A new target clears on its first Begin only.
  GLCallRecorder calls;
  auto fresh = device()->NewRenderTarget(SSize{8, 8, 1}, 2);
  fresh->Begin();
  fresh->End();
  fresh->Begin();
  fresh->End();
  EXPECT_EQ(1, calls.Count("glClear"));
  // Setting a clear colour makes the next Begin clear again, which takes the count from 1 to 2.
  fresh->SetClearColor(Color4{1, 2, 3, 4});
  fresh->Begin();
  fresh->End();
  EXPECT_EQ(2, calls.Count("glClear"));
}

TEST_F(MarloGlDeviceTest, DrawsIndexedWithInstancedAttributes) {
  auto state =
      device()->NewRenderPipelineState(device()->NewRenderPipelineDescWithNames(
          kMarloGlBuiltinVert, kMarloGlBuiltinFrag));
  ASSERT_TRUE(state);
  // Must exist before the index buffer is filled: buffers keep a copy of their bytes only while an
  // observer is installed, and index_bytes is checked below.
  DrawLog draws;
  MarloQuad quad = MakeMarloQuad(device(), kRHIPrimitiveTriangles);
  // The strip's two triangles written out, sharing the edge between vertices 1 and 2: six indices
  // of 2 bytes, 12 bytes in all.
  const uint16_t kIndices[] = {0, 1, 2, 2, 1, 3};
  quad.data->SetIndexBuffer(
      device()->NewIndexBuffer({kRHIBufferDynamic, sizeof(kIndices)}, kIndices),
      1, 0);
  // The texture coordinate steps once per instance: ES 2 has no divisor.
  auto format = quad.data->GetVertexFormat();
  // Changes the format the vertex data already holds. Element 1 is a_texcoord0; the position keeps
  // its divisor, so at most one glVertexAttribDivisor call is expected.
  format->elements[1].divisor = 1;
  auto target = device()->NewRenderTarget(SSize{8, 8, 1}, 2);
  target->Begin();
  GLCallRecorder calls;
  auto buffer = device()->NewCommandQueue()->NewCommandBuffer();
  auto encoder = buffer->NewRenderCommandEncoder(nullptr);
  encoder->SetRenderPipelineState(state);
  encoder->SetUniformBuffer(MarloIdentityMvp(device()));
  encoder->SetVertexData(quad.data);
  encoder->SetDrawCommand(SharedRef<RHIDrawCommand>(
      new RHIDrawCommandElements(kRHIPrimitiveTriangles, 6, 1, 0)));
  buffer->Commit();
  target->End();
  ASSERT_EQ(1u, draws.size());
  EXPECT_EQ(1, draws[0].draw_kind);
  EXPECT_EQ(6, draws[0].count);
  EXPECT_EQ(sizeof(kIndices), draws[0].index_bytes.size());
  const auto elements = calls.Calls("glDrawElements");
  ASSERT_EQ(1u, elements.size());
  // The arguments are mode, count, type and offset, so index 2 is the index type. It must match
  // the uint16_t indices.
  EXPECT_EQ(GL_UNSIGNED_SHORT, elements[0].args[2]);
  const std::string line =
      "attribute a_texcoord0: no instanced divisor on OpenGL ES 2";
  EXPECT_EQ(es3_ ? 1 : 0, calls.Count("glVertexAttribDivisor"));
  // On ES 2 the divisor is left out with a log line, and the draw is still made.
  EXPECT_EQ(es3_ ? 0 : 1, log_->Count(5, line));
  // Unbound after the draw, vertex array included.
  EXPECT_EQ(0, calls.Calls("glBindVertexArray").back().args[0]);
  GLint binding = -1;
  glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &binding);
  EXPECT_EQ(0, binding);
  // One shared framebuffer, made once.
  EXPECT_EQ(device()->GetSharedFramebuffer(), device()->GetSharedFramebuffer());
  // The recorder started after the target's Begin, by which time the framebuffer existed. Neither
  // the draw nor the two requests above may make another.
  EXPECT_EQ(0, calls.Count("glGenFramebuffers"));
}

TEST_F(MarloGlDeviceTest, ShortUniformValuesAreRefused) {
  const std::string frag =
      "precision mediump float;\n"
      "uniform mat3 u_m;\n"
      "void main() { gl_FragColor = vec4(u_m[2], 1.0); }\n";
  auto state = ProgramFromSources(kMarloGlPlainVert, frag);
  ASSERT_TRUE(state);
  auto uniforms = device()->NewUniformBuffer();
  // 16 bytes where a mat3 needs 9 × 4 = 36. Sending it would make GL read past the end of the
  // array.
  const float short_matrix[4] = {1, 2, 3, 4};
  uniforms->SetValue(UniformValue::FromArray("u_m", 24, short_matrix,
                                             sizeof(short_matrix), 1));
  uniforms->SetProgram(state);
  GLCallRecorder calls;
  // glUniform calls write to the program in use, so Use must come before Apply.
  state->Use();
  uniforms->Apply();
  EXPECT_EQ(0, calls.Count("glUniformMatrix3fv"));
  EXPECT_TRUE(HasLine(6, "uniform u_m: 16 bytes too short"));
  const float matrix[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Has the same name as the refused value and replaces it. With the full 36 bytes it is sent on
  // the next Apply.
  uniforms->SetValue(UniformValue::FromArray("u_m", 24, matrix, 36, 1));
  uniforms->Apply();
  EXPECT_EQ(1, calls.Count("glUniformMatrix3fv"));
  uniforms->Apply();  // unchanged: nothing sent again
  EXPECT_EQ(1, calls.Count("glUniformMatrix3fv"));
}

}  // namespace
}  // namespace marlo
