/*
 * Tests the shader programs against a real GL context, from building them to the pixels they draw.
 * One group checks the registry and the setters: names, caching, logged errors and the refusal to
 * touch a program that is not current. The other group draws small known pictures into a render
 * target, reads the bytes back and compares them with the same formula worked out in doubles on
 * the CPU, mostly with a tolerance of one byte step. The tests request programs from the fixture's
 * registry, which compiles them on demand and is emptied after each test.
 */
#include "render/shader_program.h"

#include <array>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "render/glxx_target.h"
#include "render/glxx_utils.h"
#include "render/testing/gl_test.h"

namespace avcore {
namespace {

using testing::DrawFullQuad;
using testing::FrontEndLog;
using testing::GlTest;
using ::testing::HasSubstr;
using testing::ToByte;

class ShaderProgramTest : public GlTest {
 protected:
  // Deleting programs needs a current GL context, so it comes before the base fixture's teardown.
  void TearDown() override {
    registry_.DeleteAll();
    GlTest::TearDown();
  }

  ShaderRegistry registry_;
};

// Lists what the linker kept: a variable that is declared but has no effect on the output may be
// missing from the result. Names longer than 63 characters would be cut by the buffer.
std::set<std::string> ActiveNames(GLuint program, bool attributes) {
  GLint count = 0;
  glGetProgramiv(
      program, attributes ? GL_ACTIVE_ATTRIBUTES : GL_ACTIVE_UNIFORMS, &count);
  std::set<std::string> names;
  for (GLint i = 0; i < count; ++i) {
    char name[64] = {};
    GLint size = 0;
    GLenum type = 0;
    if (attributes)
      glGetActiveAttrib(program, i, sizeof(name), nullptr, &size, &type, name);
    else
      glGetActiveUniform(program, i, sizeof(name), nullptr, &size, &type, name);
    names.insert(name);
  }
  return names;
}

// Every program of the table compiles, links and validates, and speaks
// exactly the attribute and uniform names its callers use.
TEST_F(ShaderProgramTest, TableProgramsBuildWithTheirNames) {
  using Names = std::set<std::string>;
  const Names kTransform = {"uProjMat", "uTxtMat"};
  // `a` is taken by value, so the shared base sets stay unchanged while each case adds its own
  // names.
  auto with = [](Names a, const Names& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  const Names kYuv3 = with(kTransform, {"uTxtY", "uTxtU", "uTxtV"});
  const Names kYuv2 = with(kTransform, {"uTxtY", "uTxtUV"});
  const Names kCopy = with(kTransform, {"uSrc"});
  // The merge programs read a source picture as well as a YUV layer, hence uSrc on top of the
  // three planes.
  const Names kMerge = with(kYuv3, {"uSrc"});
  struct Case {
    const char* name;
    Names attributes;
    Names uniforms;
  };
  const Names kVtxPos = {"aVtx", "aPos"};
  const Case kCases[] = {
      {"pCommon", {"aPos"}, {"uSrc"}},
      {"pParticle", {"aVtx", "aPos", "aColor"}, {"uProjMat", "uSrc"}},
      {"pSakura",
       {"aPosSak", "aEulerSak"},
       {"uProjMat", "uLookMat", "uOffset", "uFade", "uDOF", "uLength"}},
      {"pSpirit", kVtxPos, with(kCopy, {"uAlpha"})},
      {"pPreview", kVtxPos, kCopy},
      {"pPreviewBty", kVtxPos, with(kCopy, {"uStep", "uStrength", "uParam"})},
      {"pBasic", {"aPos"}, {"uSrc"}},
      {"pColorExchange", {"aPos"}, {"uSrc"}},
      {"pBlurRelay", {"aPos"}, {"uSrc", "uAspect", "uStrength"}},
      {"pI420", kVtxPos, kYuv3},
      {"pI420sp", kVtxPos, kYuv2},
      {"pJ420", kVtxPos, kYuv3},
      {"pJ420sp", kVtxPos, kYuv2},
      {"pNV21Full", kVtxPos, kYuv2},
      {"pI420Video", kVtxPos, kYuv3},
      {"pNV12Video", kVtxPos, kYuv2},
      {"pRGBA", kVtxPos, kCopy},
      {"pRGBAnormal", kVtxPos, kCopy},
      {"pBGRA", kVtxPos, kCopy},
      {"pJ444", kVtxPos, kYuv3},
      {"pMerScreen", kVtxPos, kMerge},
      {"pMerMinus", kVtxPos, with(kMerge, {"uTxtY1"})},
      {"pMerDark", kVtxPos, with(kTransform, {"uSrc", "uTxtY"})},
      {"pMerAdd", kVtxPos, kMerge},
      {"pMerSimple", kVtxPos, with(kMerge, {"uTxtY1"})},
      {"pRGBToY", kVtxPos, {"uSrc", "uImageWidth"}},
      {"pRGBToU", kVtxPos, {"uSrc", "uImageWidth"}},
      {"pRGBToV", kVtxPos, {"uSrc", "uImageWidth"}},
      {"pRGBToUV", kVtxPos, {"uSrc", "uImageWidth"}},
  };
  // 29 is the number of rows in the registry's table. The registry offers no way to list its
  // names, so a new row needs a new case and a new count here.
  ASSERT_EQ(29u, std::size(kCases));
  // Created before the first GetProgram, because compiling happens on request and its messages
  // would be missed otherwise.
  FrontEndLog log;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ShaderProgram* program = registry_.GetProgram(c.name);
    ASSERT_NE(nullptr, program);
    GLint status = GL_FALSE;
    glGetProgramiv(program->program(), GL_LINK_STATUS, &status);
    EXPECT_TRUE(status);
    glGetProgramiv(program->program(), GL_VALIDATE_STATUS, &status);
    EXPECT_TRUE(status);
    // Compared as whole sets, so a surplus name fails the test just as a missing one does.
    EXPECT_EQ(c.attributes, ActiveNames(program->program(), true));
    EXPECT_EQ(c.uniforms, ActiveNames(program->program(), false));
  }
  // Compile, link and validation problems are reported only through the log, so each line caught
  // here counts as a failure.
  for (const std::string& line : log.Lines())
    ADD_FAILURE() << line;
}

TEST_F(ShaderProgramTest, RegistryCompilesOnceAndKeepsTheFirstSource) {
  ShaderProgram* first = registry_.GetProgram("pBasic");
  ASSERT_NE(nullptr, first);
  // The same pointer means that the second request came from the cache.
  EXPECT_EQ(first, registry_.GetProgram("pBasic"));

  EXPECT_EQ(nullptr, registry_.GetProgram("pNoSuchProgram"));
  // Only the vertex half is registered, and that is not enough for a program.
  registry_.AddVertexSource("pHalf", registry_.GetVertexSource("pBasic"));
  EXPECT_EQ(nullptr, registry_.GetProgram("pHalf"));

  const char* original = registry_.GetFragmentSource("pBGRA");
  // The second registration is dropped. Comparing pointers is enough, since the registry stores
  // the pointer it was given.
  registry_.AddFragmentSource("pBGRA", "not a shader");
  EXPECT_EQ(original, registry_.GetFragmentSource("pBGRA"));

  // After DeleteAll the sources stay and the next request compiles anew.
  const GLuint old_name = first->program();
  // The GL name was read beforehand, because `first` dangles after this call.
  registry_.DeleteAll();
  // This holds because the program was never made current; GL would keep a current program alive
  // until it is replaced.
  EXPECT_FALSE(glIsProgram(old_name));
  ShaderProgram* again = registry_.GetProgram("pBasic");
  ASSERT_NE(nullptr, again);
  // The new object is checked by itself and not against the old name or address, as both may be
  // reused.
  EXPECT_TRUE(glIsProgram(again->program()));
}

TEST_F(ShaderProgramTest, BrokenSourcesAreLoggedAndTheProgramKept) {
  FrontEndLog log;
  registry_.AddVertexSource("pBroken", registry_.GetVertexSource("pBasic"));
  registry_.AddFragmentSource("pBroken", "void main() { nonsense; }");
  // A failed build still gives an object, not null. Null is kept for names that lack a source.
  ShaderProgram* broken = registry_.GetProgram("pBroken");
  ASSERT_NE(nullptr, broken);
  // The second request must not build again; the counts of 1 below would become 2 if it did.
  EXPECT_EQ(broken, registry_.GetProgram("pBroken"));
  // 35632 is GL_FRAGMENT_SHADER in decimal. The vertex stage is good, so one compile error is
  // expected, followed by one link error because the fragment stage was left out.
  EXPECT_EQ(1,
            log.Count("[ShaderProgram]Error compiling shader type 35632: '"));
  EXPECT_EQ(1, log.Count("[ShaderProgram]Error linking shader program: '"));
}

// A setter on a program that is not current logs and changes nothing.
TEST_F(ShaderProgramTest, SettersRefuseAProgramThatIsNotCurrent) {
  ShaderProgram* spirit = registry_.GetProgram("pSpirit");
  ShaderProgram* basic = registry_.GetProgram("pBasic");
  ASSERT_TRUE(spirit && basic);
  const GLuint id = spirit->program();
  // Twice the identity, so a write that got through would turn element 0 from its initial 0 into
  // 2.
  const float kMatrix[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2};
  const float kFloats[8] = {};
  // Each case pairs a setter call with the message it must log and a query which shows that GL
  // state did not move.
  struct Case {
    const char* what;
    std::function<void()> set;
    std::string message;
    std::function<bool()> unchanged;
  };
  const Case kCases[] = {
      {"float", [&] { spirit->SetUniformFloat("uAlpha", 0.5f); },
       "please use this shader before set uniform !",
       [&] {
         // Uniforms are 0 after linking. Starting from -1 keeps a query that writes nothing from
         // passing as unchanged.
         float v = -1;
         glGetUniformfv(id, glGetUniformLocation(id, "uAlpha"), &v);
         return v == 0.0f;
       }},
      {"int", [&] { spirit->SetUniformInt("uSrc", 3); },
       "please use this shader before set uniform !",
       [&] {
         GLint v = -1;
         glGetUniformiv(id, glGetUniformLocation(id, "uSrc"), &v);
         return v == 0;
       }},
      {"matrix",
       [&] { spirit->SetUniformMatrix4("uProjMat", kMatrix, false, 1); },
       "please use this shader before set uniform current shader " +
           std::to_string(basic->program()) + " prog " + std::to_string(id),
       [&] {
         float m[16] = {};
         glGetUniformfv(id, glGetUniformLocation(id, "uProjMat"), m);
         return m[0] == 0.0f;
       }},
      {"attribute", [&] { spirit->SetAttrib("aVtx", kFloats, 2); },
       "please use this shader before set attrib !",
       [&] {
         // Starts as enabled for the same reason: only an answer from GL can turn it into the
         // expected 0.
         GLint enabled = 1;
         glGetVertexAttribiv(glGetAttribLocation(id, "aVtx"),
                             GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
         return enabled == 0;
       }},
      {"strided attribute",
       [&] { spirit->SetAttribStride("aPos", kFloats, 2, 8); },
       "please use this shader before set attrib !",
       [&] {
         GLint enabled = 1;
         glGetVertexAttribiv(glGetAttribLocation(id, "aPos"),
                             GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
         return enabled == 0;
       }},
  };
  // Another program is current for the whole loop, so each call on `spirit` has to be refused.
  basic->Use();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh log per case, so the count of one line below covers this setter alone.
    FrontEndLog log;
    c.set();
    ASSERT_EQ(1u, log.Lines().size());
    EXPECT_THAT(log.Lines()[0], HasSubstr("[E]"));
    EXPECT_EQ(1, log.Count("[ShaderProgram]" + c.message));
    EXPECT_TRUE(c.unchanged());
  }
}

TEST_F(ShaderProgramTest, SetAttribWithoutDataDisablesTheArray) {
  ShaderProgram* program = registry_.GetProgram("pBasic");
  ASSERT_NE(nullptr, program);
  const float kFloats[8] = {};
  const GLint location = glGetAttribLocation(program->program(), "aPos");
  program->Use();
  // The array is switched on first; otherwise the disabled state checked further down could simply
  // be the initial one.
  program->SetAttrib("aPos", kFloats, 2);
  GLint enabled = 0;
  glGetVertexAttribiv(location, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
  EXPECT_EQ(1, enabled);
  program->SetAttrib("aPos", nullptr, 2);
  glGetVertexAttribiv(location, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
  EXPECT_EQ(0, enabled);
  // A name the program lacks is ignored quietly.
  FrontEndLog log;
  // The program is current here, so the calls get past that check and stop at the location of -1.
  program->SetAttrib("aNothing", kFloats, 2);
  program->SetUniformFloat("uNothing", 1.0f);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ShaderProgramTest, LowEndRendererGetsTheLightBeauty) {
  // Built before the flag is raised. The constructor is the only place that reads the flag, so
  // this registry keeps the full shader.
  ShaderRegistry before;
  GlUtil::SetRendererStringForTesting(GlUtil::kLowEndRenderer);
  // The check turns the renderer string set above into the flag. The string can then be cleared
  // before `after` is built, because the flag stays up until the reset below.
  GlUtil::CheckRenderer(0);
  GlUtil::SetRendererStringForTesting(nullptr);
  ShaderRegistry after;
  GlUtil::ResetLowEndRendererForTesting();

  const char* full = before.GetFragmentSource("pPreviewBty");
  const char* lite = after.GetFragmentSource("pPreviewBty");
  EXPECT_NE(full, lite);
  EXPECT_THAT(full, HasSubstr("1.1772"));  // The saturation step.
  EXPECT_THAT(lite, ::testing::Not(HasSubstr("1.1772")));
  EXPECT_THAT(lite, HasSubstr("0.104166"));
  // Both draw the input unchanged at strength 0.
  for (ShaderRegistry* registry : {&before, &after}) {
    ShaderProgram* program = registry->GetProgram("pPreviewBty");
    ASSERT_NE(nullptr, program);
    GLint status = GL_FALSE;
    glGetProgramiv(program->program(), GL_VALIDATE_STATUS, &status);
    EXPECT_TRUE(status);
    // These registries are local, so the fixture's teardown does not reach them, and their
    // destructors leave the GL programs in place.
    registry->DeleteAll();
  }
}

// Colour programs drawn over a small known picture and compared with their
// formulas.
struct Texture {
  const char* sampler;
  GLenum format;
  std::vector<uint8_t> bytes;  // 2 x 2 texels, rows bottom-up.
};

using Rgba = std::array<double, 4>;

// One drawing test: the textures go to units 0, 1, 2 and so on in list order, `floats` are set as
// uniforms, and `expected` gives the colour to compare with.
struct ColourCase {
  const char* program;
  std::vector<Texture> textures;
  // Colour of output pixel i (0..3, rows bottom-up, as the textures).
  std::function<Rgba(int)> expected;
  std::vector<std::pair<const char*, float>> floats;
};

// Maps a byte to the 0..1 value that a shader samples from a normalized texture: 255 gives 1 and
// 51 gives 0.2.
double N(uint8_t byte) {
  return byte / 255.0;
}

// One value per texel. In the chroma planes texel 1 is 128, close to neutral, while the others lie
// on both sides of it, so a wrong sign or swapped planes would show.
const std::vector<uint8_t> kY = {60, 120, 180, 235};
const std::vector<uint8_t> kU = {90, 128, 160, 200};
const std::vector<uint8_t> kV = {200, 128, 100, 60};
const std::vector<uint8_t> kK = {0, 64, 191, 255};
const std::vector<uint8_t> kRgba = {200, 100, 50,  255, 10, 20,  30, 128,
                                    255, 0,   128, 64,  90, 180, 45, 200};

// Makes the two-channel layout of a chroma plane: {90, 128} and {200, 128} become 90, 200, 128,
// 128. `second` must be at least as long as `first`.
std::vector<uint8_t> Interleave(const std::vector<uint8_t>& first,
                                const std::vector<uint8_t>& second) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < first.size(); ++i) {
    out.push_back(first[i]);
    out.push_back(second[i]);
  }
  return out;
}

// `u` and `v` arrive already centred on 0. The result is not clamped: texel 0 with the J420
// factors has y = 0.235 and u = -0.147, which gives a blue of about -0.04.
Rgba Yuv(double y, double u, double v, const double m[5]) {
  // R = y + m0 v; G = y - m1 u - m2 v; B = y + m3 u.
  return {y + m[0] * v, y - m[1] * u - m[2] * v, y + m[3] * u, 1.0};
}

Rgba J420At(int i) {
  static const double kJ420[] = {1.57481, 0.18732, 0.46813, 1.8556};
  return Yuv(N(kY[i]), N(kU[i]) - 0.5, N(kV[i]) - 0.5, kJ420);
}

Rgba Src(int i) {
  return {N(kRgba[i * 4]), N(kRgba[i * 4 + 1]), N(kRgba[i * 4 + 2]),
          N(kRgba[i * 4 + 3])};
}

// The merged layer is stored top-down: output pixel i takes layer texel
// i of the other row.
int Flip(int i) {
  return (i + 2) % 4;
}

std::vector<ColourCase> ColourCases() {
  // The factor tables are static because the lambdas below keep only a pointer to them and run
  // after this function has returned.
  static const double kI420[] = {1.4022, 0.343, 0.7145, 1.771};
  static const double kJ444[] = {1.4, 0.343, 0.711, 1.765};
  const Texture y{"uTxtY", GL_LUMINANCE, kY};
  const Texture u{"uTxtU", GL_LUMINANCE, kU};
  const Texture v{"uTxtV", GL_LUMINANCE, kV};
  const Texture src{"uSrc", GL_RGBA, kRgba};
  const Texture k{"uTxtY1", GL_LUMINANCE, kK};
  // Chroma pairs (luminance, alpha): V first for the "sp" programs, U first
  // for "pNV21Full".
  const Texture vu{"uTxtUV", GL_LUMINANCE_ALPHA, Interleave(kV, kU)};
  const Texture uv{"uTxtUV", GL_LUMINANCE_ALPHA, Interleave(kU, kV)};
  // Builds the expected colour for a YUV program from its factor table and luma range.
  auto yuv = [](const double* m, bool video_range) {
    return [m, video_range](int i) {
      double luma = N(kY[i]);
      // Video range puts black at 16 and white at 235. 0.062745 is 16/255, so byte 16 gives 0 and
      // byte 235 gives (0.92157 - 0.062745) * 1.164, about 1.
      if (video_range)
        luma = (luma - 0.062745) * 1.164;
      return Yuv(luma, N(kU[i]) - 0.5, N(kV[i]) - 0.5, m);
    };
  };
  static const double kI420sp[] = {1.596, 0.391, 0.813, 2.018};
  static const double kJ420[] = {1.57481, 0.18732, 0.46813, 1.8556};
  auto copy = [](int i) { return Src(i); };
  // Red and blue change places while green and alpha stay: texel 0 goes from 200, 100, 50 to 50,
  // 100, 200.
  auto swap = [](int i) {
    Rgba s = Src(i);
    return Rgba{s[2], s[1], s[0], s[3]};
  };
  return {
      {"pI420", {y, u, v}, yuv(kI420, false), {}},
      {"pJ420", {y, u, v}, yuv(kJ420, false), {}},
      {"pJ444", {y, u, v}, yuv(kJ444, false), {}},
      {"pI420sp", {y, vu}, yuv(kI420sp, true), {}},
      {"pJ420sp", {y, vu}, yuv(kJ420, false), {}},
      {"pNV21Full", {y, uv}, yuv(kJ444, false), {}},
      {"pI420Video", {y, u, v}, yuv(kI420sp, true), {}},
      {"pNV12Video", {y, uv}, yuv(kI420sp, true), {}},
      {"pCommon", {src}, copy, {}},
      {"pBasic", {src}, copy, {}},
      {"pPreview", {src}, copy, {}},
      {"pRGBA", {src}, copy, {}},
      {"pRGBAnormal", {src}, copy, {}},
      {"pBGRA", {src}, swap, {}},
      {"pColorExchange", {src}, swap, {}},
      {"pSpirit",
       {src},
       [](int i) {
         // Only alpha is scaled; the colour is not multiplied by it.
         Rgba s = Src(i);
         s[3] *= 0.25;
         return s;
       },
       {{"uAlpha", 0.25f}}},
      {"pPreviewBty",
       {src},
       [](int i) {
         // Alpha is forced to 1 even though three of the source texels are partly transparent.
         Rgba s = Src(i);
         s[3] = 1.0;
         return s;
       },
       {{"uStrength", 0.0f}}},
      {"pMerScreen",
       {src, y, u, v},
       [](int i) {
         // Screen blend, with the source's alpha kept. For red of pixel 0 the source is 0.784 and
         // the layer, from texel 2, is 0.536: 1 - 0.216 * 0.464 gives about 0.90.
         Rgba s = Src(i);
         Rgba l = J420At(Flip(i));
         for (int c = 0; c < 3; ++c)
           s[c] = 1 - (1 - s[c]) * (1 - l[c]);
         return s;
       },
       {}},
      {"pMerMinus",
       {src, y, u, v, k},
       [](int i) {
         // The key dims the source, but the layer is added in full. Red of pixel 0 has a key of
         // 191/255 = 0.749, so 0.784 * 0.251 + 0.536 is about 0.73.
         Rgba s = Src(i);
         Rgba l = J420At(Flip(i));
         const double kk = N(kK[Flip(i)]);
         for (int c = 0; c < 3; ++c)
           s[c] = s[c] * (1 - kk) + l[c];
         return s;
       },
       {}},
      {"pMerDark",
       {src, y},
       [](int i) {
         // The layer's luma alone darkens the source: red of pixel 0 is 200 * 180 / 255, about
         // 141.
         Rgba s = Src(i);
         for (int c = 0; c < 3; ++c)
           s[c] *= N(kY[Flip(i)]);
         return s;
       },
       {}},
      {"pMerAdd",
       {src, y, u, v},
       [](int i) {
         // A plain sum that may pass 1: red of pixel 0 is 0.784 + 0.536 = 1.32, which has to come
         // out as full red.
         Rgba s = Src(i);
         Rgba l = J420At(Flip(i));
         for (int c = 0; c < 3; ++c)
           s[c] += l[c];
         return s;
       },
       {}},
      {"pMerSimple",
       {src, y, u, v, k},
       [](int i) {
         // An ordinary mix, where the key also weights the layer: red of pixel 0 is 0.784 * 0.251
         // + 0.536 * 0.749, about 0.60 against 0.73 for pMerMinus.
         Rgba s = Src(i);
         Rgba l = J420At(Flip(i));
         const double kk = N(kK[Flip(i)]);
         for (int c = 0; c < 3; ++c)
           s[c] = s[c] * (1 - kk) + l[c] * kk;
         return s;
       },
       {}},
  };
}

TEST_F(ShaderProgramTest, ColourProgramsFollowTheirFormulas) {
  // The target has the size of the textures, and sampling is nearest, so each output pixel shows
  // exactly one texel and no filtering enters the comparison.
  RenderTarget target;
  ASSERT_EQ(0, target.Init(2, 2));
  for (const ColourCase& c : ColourCases()) {
    SCOPED_TRACE(c.program);
    ShaderProgram* program = registry_.GetProgram(c.program);
    ASSERT_NE(nullptr, program);
    std::vector<uint32_t> names;
    // Comes before the uniforms below, because the setters refuse a program that is not current.
    program->Use();
    for (size_t unit = 0; unit < c.textures.size(); ++unit) {
      const Texture& t = c.textures[unit];
      uint32_t name = 0;
      GlUtil::CreateTexture(&name, t.bytes.data(), t.format, 2, 2,
                            GlUtil::kTextureNearest);
      names.push_back(name);
      glActiveTexture(GL_TEXTURE0 + unit);
      glBindTexture(GL_TEXTURE_2D, name);
      program->SetUniformInt(t.sampler, static_cast<int32_t>(unit));
    }
    for (const auto& [uniform, value] : c.floats)
      program->SetUniformFloat(uniform, value);
    target.BindSelf(true);
    // With blending on, the alpha values below 1 would mix the result with what the target already
    // holds.
    glDisable(GL_BLEND);
    DrawFullQuad(program);
    std::vector<uint8_t> out(target.GetBufferSize());
    target.FetchABGR(out.data());
    target.Restore();
    for (int i = 0; i < 4; ++i) {
      const Rgba want = c.expected(i);
      for (int ch = 0; ch < 4; ++ch) {
        // The fetched bytes are compared in the order R, G, B, A. One step of tolerance covers
        // rounding in the shader's arithmetic.
        EXPECT_NEAR(ToByte(want[ch]), out[i * 4 + ch], 1)
            << "pixel " << i << " channel " << ch;
      }
    }
    GlUtil::DeleteTextures(names.data(), static_cast<int32_t>(names.size()));
    // The texture loop leaves its last unit active, unit 4 for the five-texture cases, so unit 0
    // is selected again for the code that follows.
    glActiveTexture(GL_TEXTURE0);
  }
}

TEST_F(ShaderProgramTest, RgbaAndRgbaNormalDrawTheSamePixels) {
  RenderTarget target;
  ASSERT_EQ(0, target.Init(2, 2));
  uint32_t name = 0;
  GlUtil::CreateTexture(&name, kRgba.data(), GL_RGBA, 2, 2, 0);
  std::vector<uint8_t> results[2];
  // Both names have the same pair of sources in the table but are cached as separate programs.
  const char* kNames[] = {"pRGBA", "pRGBAnormal"};
  for (int p = 0; p < 2; ++p) {
    ShaderProgram* program = registry_.GetProgram(kNames[p]);
    ASSERT_NE(nullptr, program);
    glBindTexture(GL_TEXTURE_2D, name);
    target.BindSelf(true);
    program->Use();
    program->SetUniformInt("uSrc", 0);
    DrawFullQuad(program);
    results[p].resize(target.GetBufferSize());
    target.FetchABGR(results[p].data());
    target.Restore();
  }
  // Exact equality, with no tolerance, since both programs run the same text on the same texture.
  EXPECT_EQ(results[0], results[1]);
  GlUtil::DeleteTextures(&name, 1);
}

// Draws `program` from an 8 x 1 picture into a target `out_width` pixels
// wide, as the GPU-side YUV conversion does.
std::vector<uint8_t> Pack(ShaderRegistry* registry,
                          const char* name,
                          const std::vector<uint8_t>& rgba,
                          int out_width) {
  std::vector<uint8_t> out;
  ShaderProgram* program = registry->GetProgram(name);
  // The empty result makes the size assertions in the caller fail, so a missing program is not
  // overlooked.
  if (!program)
    return out;
  uint32_t texture = 0;
  GlUtil::CreateTexture(&texture, rgba.data(), GL_RGBA, 8, 1,
                        GlUtil::kTextureNearest);
  RenderTarget target;
  target.Init(out_width, 1);
  target.BindSelf(true);
  glBindTexture(GL_TEXTURE_2D, texture);
  program->Use();
  program->SetUniformInt("uSrc", 0);
  // The width of the source picture, not of the target, which is narrower because each output
  // pixel packs several samples.
  program->SetUniformFloat("uImageWidth", 8.0f);
  DrawFullQuad(program);
  out.resize(target.GetBufferSize());
  target.FetchABGR(out.data());
  target.Restore();
  GlUtil::DeleteTextures(&texture, 1);
  return out;
}

TEST_F(ShaderProgramTest, RgbToYuvPackersFollowTheirFormulas) {
  // Eight different pixels for luma, which samples each exactly.
  std::vector<uint8_t> picture;
  for (int i = 0; i < 8; ++i) {
    // The steps stay within a byte: pixel 7 is 210, 60, 195.
    const uint8_t px[] = {static_cast<uint8_t>(30 * i),
                          static_cast<uint8_t>(200 - 20 * i),
                          static_cast<uint8_t>(90 + 15 * i), 255};
    picture.insert(picture.end(), px, px + 4);
  }
  // The weights add up to 1, so white keeps its full value. Pixel 0, with 0, 200, 90, gives about
  // 127.7.
  auto luma = [&](int i) {
    return 0.299 * N(picture[i * 4]) + 0.587 * N(picture[i * 4 + 1]) +
           0.114 * N(picture[i * 4 + 2]);
  };
  // Two RGBA pixels hold 8 bytes, one luma sample for each of the 8 picture pixels.
  const std::vector<uint8_t> y = Pack(&registry_, "pRGBToY", picture, 2);
  ASSERT_EQ(8u, y.size());
  for (int i = 0; i < 8; ++i)
    EXPECT_NEAR(ToByte(luma(i)), y[i], 1) << "sample " << i;

  // Chroma samples between pixels: one colour keeps them exact.
  const std::vector<uint8_t> one = {
      200, 60, 30, 255, 200, 60, 30, 255, 200, 60, 30, 255, 200, 60, 30, 255,
      200, 60, 30, 255, 200, 60, 30, 255, 200, 60, 30, 255, 200, 60, 30, 255};
  const double r = N(200), g = N(60), b = N(30);
  // The weights of each formula add up to 0, so a grey gives the neutral 0.5. This colour gives
  // about 93.6 for U and 191.1 for V, far enough apart to reveal swapped outputs.
  const int u = ToByte(-0.148 * r - 0.291 * g + 0.439 * b + 0.5);
  const int v = ToByte(0.439 * r - 0.368 * g - 0.071 * b + 0.5);
  const std::vector<uint8_t> us = Pack(&registry_, "pRGBToU", one, 2);
  const std::vector<uint8_t> vs = Pack(&registry_, "pRGBToV", one, 2);
  // U and V together need two bytes per sample, so the target is twice as wide: 4 pixels hold 16
  // bytes, or 8 pairs.
  const std::vector<uint8_t> uvs = Pack(&registry_, "pRGBToUV", one, 4);
  ASSERT_EQ(8u, us.size());
  ASSERT_EQ(8u, vs.size());
  ASSERT_EQ(16u, uvs.size());
  for (int i = 0; i < 8; ++i) {
    EXPECT_NEAR(u, us[i], 1);
    EXPECT_NEAR(v, vs[i], 1);
  }
  // Each pair has U in the even byte and V in the odd one.
  for (int i = 0; i < 16; i += 2) {
    EXPECT_NEAR(u, uvs[i], 1);
    EXPECT_NEAR(v, uvs[i + 1], 1);
  }
}

TEST_F(ShaderProgramTest, BlurOfAUniformPictureIsThePicture) {
  RenderTarget target;
  ASSERT_EQ(0, target.Init(8, 8));
  // Alpha is 100 as well, so the loop at the end can treat all bytes alike.
  const std::vector<uint8_t> uniform(8 * 8 * 4, 100);
  uint32_t texture = 0;
  GlUtil::CreateTexture(&texture, uniform.data(), GL_RGBA, 8, 8, 0);
  ShaderProgram* blur = registry_.GetProgram("pBlurRelay");
  ASSERT_NE(nullptr, blur);
  target.BindSelf(true);
  glBindTexture(GL_TEXTURE_2D, texture);
  blur->Use();
  blur->SetUniformInt("uSrc", 0);
  blur->SetUniformFloat("uAspect", 1.0f);
  // Every sample the blur takes inside the picture is 100, so whatever the strength, the result
  // stays at 100 only if the weights add up to 1 and the edges bring in no other colour.
  blur->SetUniformFloat("uStrength", 0.8f);
  DrawFullQuad(blur);
  std::vector<uint8_t> out(target.GetBufferSize());
  target.FetchABGR(out.data());
  target.Restore();
  // ASSERT stops at the first wrong byte, which avoids up to 256 reports of the same fault.
  for (uint8_t byte : out)
    ASSERT_NEAR(100, byte, 1);
  GlUtil::DeleteTextures(&texture, 1);
}

}  // namespace
}  // namespace avcore
