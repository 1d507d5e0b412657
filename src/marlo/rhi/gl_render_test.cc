// The GL state cache, render targets, textures, uniform buffers and vertex
// arrays on a real headless context (ES 3.2, and ES 2 in MarloGlEs2), with
// GL calls counted through the call recorder.
#include <GLES3/gl3.h>
// After gl3.h: the extension tokens.
#include <GLES2/gl2ext.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/rhi/gl_api.h"
#include "marlo/rhi/gl_program.h"
#include "marlo/rhi/gl_render.h"
#include "marlo/testing/gl_call_recorder.h"
#include "marlo/testing/gl_fixture.h"

namespace marlo {
namespace {

// The tests drive the fixture's device and compare the GL calls it issues, the pixels it reads
// back and the lines it logs with exact expectations. Call counts are running totals since a
// recorder was made or last cleared, so the order of steps inside a test is part of what it
// expects. Cached state such as the bound buffer or the active texture unit outlives a step, which
// is why tests put it back or call Reset. Where the ES versions or the supported features call for
// different GL calls, the expected numbers branch on the device's own report.
constexpr char kRtVert[] =
    "attribute vec4 a_position;\n"
    "attribute vec2 a_texcoord0;\n"
    "varying vec2 v_uv;\n"
    "void main() { v_uv = a_texcoord0; gl_Position = a_position; }\n";
// Each uniform feeds gl_FragColor, because a linker may drop unused ones and leave no location to
// bind. The arrays are read at their last element, u_pairs[2] and u_fpairs[1], so that they stay
// active at their full lengths of 3 and 2.
constexpr char kRtFrag[] =
    "precision mediump float;\n"
    "varying vec2 v_uv;\n"
    "uniform sampler2D u_a;\n"
    "uniform sampler2D u_b;\n"
    "uniform ivec2 u_pairs[3];\n"
    "uniform vec2 u_fpairs[2];\n"
    "uniform float u_gain;\n"
    "void main() {\n"
    "  gl_FragColor = texture2D(u_a, v_uv) * u_gain + texture2D(u_b, v_uv) *\n"
    "      float(u_pairs[2].x) + vec4(u_fpairs[1], 0.0, 0.0);\n"
    "}\n";

class MarloGlRenderTest : public MarloGlTest {
 protected:
  // The downcast is unchecked and relies on the device being the GL backend. A failed creation
  // comes through as null, so tests assert on the result before using it. The returned reference
  // is built from the raw pointer while `state` still holds the program.
  SharedRef<GLProgram> RtProgram() {
    auto state = device()->NewRenderPipelineState(
        device()->NewRenderPipelineDescWithSources(kRtVert, kRtFrag));
    return static_cast<GLProgram*>(state.get());
  }
  // Format 2 is the 32-bit RGBA row of the format table tested below. Pixels may be null where a
  // test needs only a texture to bind.
  SharedRef<RHITexture2D> RtTexture(int width, int height, const void* px) {
    return device()->NewTexture(
        RHITextureDescriptor::Create(2, SSize{width, height, 1}), px);
  }
  // Unchecked downcast that gives tests the GL names behind the interface, which they compare with
  // recorded call arguments.
  GLTexture2D* Gl(const SharedRef<RHITexture2D>& t) {
    return static_cast<GLTexture2D*>(t.get());
  }
  std::vector<GLCall> Named(const GLCallRecorder& calls,
                            const std::string& name) {
    return calls.Calls(name);
  }
};

TEST_F(MarloGlRenderTest, StateCacheIssuesOnlyChanges) {
  GLStateManager& state = device()->GetStateManager();
  GLCallRecorder calls;
  const RHIViewport v{0, 0, 32, 16};
  // The second push equals the top of the stack, so only the first reaches GL. The first pop
  // uncovers an equal entry and the second empties the stack, and neither issues a call.
  state.PushViewport(v, false);
  state.PushViewport(v, false);
  EXPECT_EQ(1, calls.Count("glViewport"));
  state.PopViewport(1);
  state.PopViewport(1);
  EXPECT_EQ(1, calls.Count("glViewport")) << "pops of equal or last entries";
  // With no entry to compare against, this push calls glViewport although GL already has that
  // rectangle, giving 2. The next one equals the top but its flag forces the call, giving 3.
  state.PushViewport(v, false);
  state.PushViewport(v, true);
  EXPECT_EQ(3, calls.Count("glViewport")) << "an empty stack and a force";
  state.PopViewport(2);

  // A row whose totals match those of the row before it means that the step issued none of the
  // three calls.
  struct BlendStep {
    RHIBlendFunc blend;
    int enables, disables, funcs;  // running totals
  };
  // ONE, ZERO is a plain overwrite, so it is expected as a single glDisable with no glBlendFunc.
  // The third row turns blending on and sets the function. The fourth changes only the function,
  // so its total goes from 1 to 2 while the enables stay at 1.
  const BlendStep kBlend[] = {
      {{GL_ONE, GL_ZERO}, 0, 1, 0},
      {{GL_ONE, GL_ZERO}, 0, 1, 0},
      {{GL_ONE, GL_ONE_MINUS_SRC_ALPHA}, 1, 1, 1},
      {{GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA}, 1, 1, 2},
      {{GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA}, 1, 1, 2},
  };
  calls.Clear();
  int step = 0;
  for (const BlendStep& b : kBlend) {
    SCOPED_TRACE(step++);
    state.SetBlendFunc(b.blend);
    EXPECT_EQ(b.enables, calls.Count("glEnable"));
    EXPECT_EQ(b.disables, calls.Count("glDisable"));
    EXPECT_EQ(b.funcs, calls.Count("glBlendFunc"));
  }
  state.SetBlendFunc({GL_ONE, GL_ZERO});

  calls.Clear();
  state.SetActiveTexture(3);
  state.SetActiveTexture(3);
  EXPECT_EQ(1, calls.Count("glActiveTexture"));
  // Reset makes the cache forget the active unit, so unit 3 is sent again although GL may already
  // be there.
  state.Reset();
  state.SetActiveTexture(3);
  EXPECT_EQ(2, calls.Count("glActiveTexture"));
  // Reset puts the unpack store back, row length only where it exists.
  EXPECT_EQ(device()->GetGLVersion() >= 300 ? 2 : 1,
            calls.Count("glPixelStorei"));
  // Later raw glBindTexture calls act on whichever unit is active, so unit 0 is made current
  // again.
  state.SetActiveTexture(0);

  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  calls.Clear();
  state.BindBuffer(GL_ARRAY_BUFFER, buffer);
  state.BindBuffer(GL_ARRAY_BUFFER, buffer);
  EXPECT_EQ(1, calls.Count("glBindBuffer"));
  // Core ES 2 has no vertex array objects, hence the check and the calls through MarloGL().
  // Binding the new array drops the cached buffer, so the same buffer is bound a second time and
  // the total becomes 2.
  if (device()->SupportsVertexArrayObject()) {
    GLuint vao = 0;
    MarloGL().glGenVertexArrays(1, &vao);
    state.BindVertexArray(vao);
    state.BindBuffer(GL_ARRAY_BUFFER, buffer);
    EXPECT_EQ(2, calls.Count("glBindBuffer")) << "a new VAO forgets buffers";
    state.BindVertexArray(0);
    MarloGL().glDeleteVertexArrays(1, &vao);
  }
  // Unbinding through the cache comes before the delete. GL may hand the freed name out again, and
  // a cache still holding it would skip the bind of the new buffer.
  state.BindBuffer(GL_ARRAY_BUFFER, 0);
  glDeleteBuffers(1, &buffer);

  calls.Clear();
  state.SetPixelStore(GL_UNPACK_ALIGNMENT, 2);
  state.SetPixelStore(GL_UNPACK_ALIGNMENT, 2);
  EXPECT_EQ(1, calls.Count("glPixelStorei"));
  // Puts back 4, the alignment a GL context starts with, for uploads made later.
  state.SetPixelStore(GL_UNPACK_ALIGNMENT, 4);
}

// Both targets draw through the device's one shared framebuffer, so nesting swaps the colour
// attachment and not the framebuffer. The attachments run A, B, then A again, which makes three,
// while the framebuffer is bound once on entry and once on the way out.
TEST_F(MarloGlRenderTest, NestedTargetsShareOneFramebuffer) {
  auto a = device()->NewRenderTarget(SSize{8, 8, 1}, 2);
  auto b = device()->NewRenderTarget(SSize{4, 4, 1}, 2);
  const uint32_t fb = device()->GetSharedFramebuffer()->handle();
  GLCallRecorder calls;
  a->Begin();
  b->Begin();
  // Argument 3 of glFramebufferTexture2D is the texture name, so this gives the latest attachment.
  // It needs at least one such call on record, since back() on an empty list is undefined.
  auto attached = [&] {
    return static_cast<uint32_t>(
        calls.Calls("glFramebufferTexture2D").back().args[3]);
  };
  EXPECT_EQ(Gl(b->GetTexture())->handle(), attached());
  b->End();
  EXPECT_EQ(Gl(a->GetTexture())->handle(), attached()) << "A again at B's End";
  EXPECT_EQ(1, calls.Count("glBindFramebuffer"));
  a->End();
  auto binds = calls.Calls("glBindFramebuffer");
  ASSERT_EQ(2u, binds.size());
  EXPECT_EQ(fb, binds[0].args[1]);
  EXPECT_EQ(0, binds[1].args[1]) << "the captured application framebuffer";
  EXPECT_EQ(3, calls.Count("glFramebufferTexture2D"));
  EXPECT_EQ(0, log_->Count(5, "Assert failed: framebuffer stack error!"));

  // Nothing captured: the last pop leaves the shared framebuffer bound.
  GLStateManager fresh;
  fresh.SetDevice(device());
  calls.Clear();
  fresh.PushFramebuffer(fb);
  fresh.PopFramebuffer(fb);
  EXPECT_EQ(1, calls.Count("glBindFramebuffer"));
  EXPECT_EQ(fb, fresh.BoundFramebuffer());

  // A wrong top: one line, and the top still goes.
  fresh.PushFramebuffer(fb);
  // The name does not match the top entry, yet the entry is removed all the same. The plain pop
  // that follows shows this by finding the stack empty and logging the second line; log counts add
  // up over the test.
  fresh.PopFramebuffer(fb + 100);
  EXPECT_EQ(1, log_->Count(5, "Assert failed: framebuffer stack error!"));
  fresh.PopFramebuffer();
  EXPECT_EQ(2, log_->Count(5, "Assert failed: framebuffer stack error!"))
      << "the stack was empty";
  // `fresh` bound the shared framebuffer without the device's own manager knowing. The raw call
  // returns GL to framebuffer 0, the last one that manager bound when A ended.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

TEST_F(MarloGlRenderTest, ResizeGivesTheNewTextureItsOwnDescriptor) {
  auto target = device()->NewRenderTarget(SSize{16, 8, 1}, 2);
  SharedRef<RHITexture2D> old = target->GetTexture();
  target->Resize(16, 8);
  EXPECT_EQ(old.get(), target->GetTexture().get()) << "same size keeps it";

  // Begin and End leave the old texture attached to the shared framebuffer even though nothing is
  // being drawn. That is the state in which Resize has to detach it.
  target->Begin();
  target->End();
  EXPECT_EQ(old.get(),
            device()->GetSharedFramebuffer()->GetColorAttachment().get());
  target->Resize(32, 24);
  SharedRef<RHITexture2D> now = target->GetTexture();
  ASSERT_TRUE(now && now->IsValid());
  EXPECT_NE(old.get(), now.get());
  EXPECT_EQ(nullptr,
            device()->GetSharedFramebuffer()->GetColorAttachment().get())
      << "the old texture is detached";
  EXPECT_EQ(32, now->GetSize().width);
  EXPECT_EQ(24, now->GetSize().height);
  EXPECT_EQ((RHIViewport{0, 0, 32, 24}), target->viewport());
  // A holder of the old texture sees the size its storage has.
  EXPECT_EQ(16, old->GetSize().width);
  EXPECT_EQ(8, old->GetSize().height);
  // Room for the larger region, 32 * 24 * 4 = 3072 bytes, so the same buffer serves the read that
  // must be refused and the one that must succeed.
  std::vector<uint8_t> pixels(32 * 24 * 4);
  // The arguments are the destination, whether to read synchronously, the pixel format and the
  // region as x, y, z, width, height and depth. The old descriptor still says 16 by 8, so a 32 by
  // 24 region cannot fit.
  EXPECT_FALSE(old->GetBytes(pixels.data(), true, 2, {0, 0, 0, 32, 24, 1}))
      << "a region beyond the old storage is refused, not read";
  EXPECT_TRUE(now->GetBytes(pixels.data(), true, 2, {0, 0, 0, 32, 24, 1}));
}

TEST_F(MarloGlRenderTest, EncoderBindsUnitsClearsAndCulls) {
  auto program = RtProgram();
  ASSERT_TRUE(program);
  auto t1 = RtTexture(2, 2, nullptr);
  auto t2 = RtTexture(2, 2, nullptr);
  auto target = device()->NewRenderTarget(SSize{4, 4, 1}, 2);
  target->Begin();
  // Recording starts after Begin so that the calls made there stay out of the counts for the
  // encoder.
  GLCallRecorder calls;
  auto buffer = device()->NewCommandQueue()->NewCommandBuffer();
  auto encoder = buffer->NewRenderCommandEncoder(nullptr);
  // The 8-bit channels are expected as fractions of 255: 255 gives 1.0, and 128 gives about 0.502,
  // hence the tolerance on green.
  encoder->Clear(Color4{255, 128, 0, 255});
  auto clear = calls.Calls("glClearColor");
  ASSERT_EQ(1u, clear.size());
  EXPECT_FLOAT_EQ(1.0f, clear[0].args[0]);
  EXPECT_NEAR(0.502, clear[0].args[1], 0.001);
  EXPECT_FLOAT_EQ(0.0f, clear[0].args[2]);
  EXPECT_FLOAT_EQ(1.0f, clear[0].args[3]);
  // Mode 2 enables culling and sets the face, and repeating it does nothing. Mode 1 only changes
  // the face, and mode 0 disables culling. That makes one enable, two glCullFace calls and one
  // disable.
  encoder->SetCullMode(2);
  encoder->SetCullMode(2);
  encoder->SetCullMode(1);
  encoder->SetCullMode(0);
  EXPECT_EQ(1, calls.Count("glEnable"));
  EXPECT_EQ(2, calls.Count("glCullFace"));
  EXPECT_EQ(1, calls.Count("glDisable"));

  encoder->SetRenderPipelineState(program);
  encoder->SetDrawCommand(
      SharedRef<RHIDrawCommand>(new RHIDrawCommandArrays(4, 0, 0)));
  // Unit 2 without a name goes to unit 2; with a name, to its position.
  encoder->SetTextures({RHITextureBinding{t1, "", 2},
                        RHITextureBinding{t2, "u_b", 2},
                        RHITextureBinding{t2, "u_missing", 0}});
  // Textures are expected to be bound at Commit and not by SetTextures, so the recorder is cleared
  // just before it.
  calls.Clear();
  buffer->Commit();
  // The unnamed binding uses its own unit, 2. The one named u_b goes to unit 1, its index in the
  // list, although its unit field also says 2. The shader has no u_missing, so that entry must add
  // neither a unit nor a bind.
  std::vector<double> units;
  for (const GLCall& c : calls.Calls("glActiveTexture"))
    units.push_back(c.args[0] - GL_TEXTURE0);
  EXPECT_EQ((std::vector<double>{2, 1}), units);
  EXPECT_EQ(2, calls.Count("glBindTexture")) << "a missing name binds nothing";
  target->End();
}

// One upload of a two-row image, with the unpack settings and width it should produce. A
// bytes_per_row of 0 stands for tightly packed rows.
struct RtUploadCase {
  PixelFormat format;
  int width;
  int bytes_per_row;
  bool es3;          // which GL the row applies to
  int alignment;     // GL_UNPACK_ALIGNMENT set before the upload
  int upload_width;  // glTexImage2D width
  int row_length;    // -1: GL_UNPACK_ROW_LENGTH untouched
};

TEST_F(MarloGlRenderTest, UploadsPickAlignmentAndRowLength) {
  const bool es3 = device()->GetGLVersion() >= 300;
  // Three RGBA pixels take 12 bytes, so alignment 4 fits; five RGB pixels take 15, which only
  // alignment 1 divides. Without row length, a 16-byte stride is reached by aligning 12 up to 8.
  // No alignment turns 12 into 20, so that row uploads 20 / 4 = 5 pixels instead. With row length,
  // 16 bytes become 16 / 4 = 4 pixels. The first two rows carry the current version and so run on
  // either context.
  const RtUploadCase kCases[] = {
      {2, 3, 0, es3, 4, 3, -1},    {4, 5, 0, es3, 1, 5, -1},
      {2, 3, 16, false, 8, 3, -1}, {2, 3, 20, false, 4, 5, -1},
      {2, 3, 16, true, 8, 3, 4},
  };
  for (const RtUploadCase& c : kCases) {
    if (c.es3 != es3)
      continue;
    SCOPED_TRACE(std::to_string(c.format) + " w" + std::to_string(c.width) +
                 " bpr" + std::to_string(c.bytes_per_row));
    // Covers two full rows. The 20-byte stride uploads five pixels a row, padding included, and so
    // reads all 40 bytes. For the tightly packed RGB row, four bytes a pixel is more than enough.
    std::vector<uint8_t> pixels(static_cast<size_t>(
        (c.bytes_per_row ? c.bytes_per_row : c.width * 4) * 2));
    auto descriptor =
        RHITextureDescriptor::Create(c.format, SSize{c.width, 2, 1});
    descriptor->bytes_per_row = c.bytes_per_row;
    // Reset runs before the recorder exists, so its own glPixelStorei calls are not counted, and
    // no case inherits the alignment that the one before it set.
    device()->GetStateManager().Reset();
    GLCallRecorder calls;
    auto texture = device()->NewTexture(descriptor, pixels.data());
    ASSERT_TRUE(texture);
    // The last alignment wins, and -1 survives if none was set. Row lengths are kept in order
    // because the padded ES 3 upload must set 4 and then return to 0, or later uploads would skip
    // pixels.
    int alignment = -1;
    std::vector<double> row_lengths;
    for (const GLCall& call : calls.Calls("glPixelStorei")) {
      if (call.args[0] == GL_UNPACK_ALIGNMENT)
        alignment = static_cast<int>(call.args[1]);
      if (call.args[0] == GL_UNPACK_ROW_LENGTH)
        row_lengths.push_back(call.args[1]);
    }
    EXPECT_EQ(c.alignment, alignment);
    auto uploads = calls.Calls("glTexImage2D");
    ASSERT_EQ(1u, uploads.size());
    EXPECT_EQ(c.upload_width, uploads[0].args[3]);
    if (c.row_length < 0)
      EXPECT_TRUE(row_lengths.empty());
    else
      EXPECT_EQ((std::vector<double>{double(c.row_length), 0}), row_lengths);
  }
}

TEST_F(MarloGlRenderTest, FormatTableAndRefusedFormats) {
  // {format, internal format, format, type, bits}; 0 internal: no row.
  const GLPixelFormatInfo kTable[28] = {
      {0, 0, 0, 0},
      {GL_RGBA, GL_BGRA_EXT, GL_UNSIGNED_BYTE, 32},
      {GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, 32},
      {0, 0, 0, 0},
      {GL_RGB, GL_RGB, GL_UNSIGNED_BYTE, 24},
      {0, 0, 0, 0},
      {GL_RGB, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 16},
      {GL_ALPHA, GL_ALPHA, GL_UNSIGNED_BYTE, 8},
      {GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE, 8},
      {GL_LUMINANCE_ALPHA, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 16},
      {0x8229, 0x1903, GL_UNSIGNED_BYTE, 8},
      {0x822E, 0x1903, GL_FLOAT, 32},
      {0x822B, 0x8227, GL_UNSIGNED_BYTE, 16},
      {0x1903, 0x1903, GL_UNSIGNED_BYTE, 8},
      {0x8227, 0x8227, GL_UNSIGNED_BYTE, 16},
      {GL_RGBA, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, 16},
      {GL_RGBA, GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1, 16},
      {0x8C00, ~0u, ~0u, 4},
      {0x8C02, ~0u, ~0u, 4},
      {0x8C01, ~0u, ~0u, 2},
      {0x8C03, ~0u, ~0u, 2},
      {0x8D64, ~0u, ~0u, 4},
      {0x83F1, ~0u, ~0u, 4},
      {0x83F2, ~0u, ~0u, 8},
      {0x83F3, ~0u, ~0u, 8},
      {0x8C92, ~0u, ~0u, 4},
      {0x8C93, ~0u, ~0u, 8},
      {0x87EE, ~0u, ~0u, 8},
  };
  // Running on to 39 also covers values past the table, which must give null and count as
  // unsupported. The `f < 28` test comes first and keeps the array read in bounds.
  for (int f = 0; f < 40; ++f) {
    SCOPED_TRACE(f);
    const GLPixelFormatInfo* info = GetGLPixelFormatInfo(f);
    const bool row = f < 28 && kTable[f].internal_format != 0;
    ASSERT_EQ(row, info != nullptr);
    EXPECT_EQ(row, device()->IsPixelFormatSupported(f));
    if (!row)
      continue;
    EXPECT_EQ(kTable[f].internal_format, info->internal_format);
    EXPECT_EQ(kTable[f].format, info->format);
    EXPECT_EQ(kTable[f].type, info->type);
    EXPECT_EQ(kTable[f].bits_per_pixel, info->bits_per_pixel);
  }

  const size_t lines = log_->Messages().size();
  EXPECT_FALSE(device()->NewTexture(
      RHITextureDescriptor::Create(0, SSize{4, 4, 1}), nullptr));
  EXPECT_EQ(lines, log_->Messages().size()) << "format 0: no line";
  // Compressed rows have no upload format: the GL refuses, one line each.
  for (PixelFormat f : {17, 21, 22, 25}) {
    SCOPED_TRACE(f);
    const int before = static_cast<int>(log_->Messages().size());
    EXPECT_FALSE(device()->NewTexture(
        RHITextureDescriptor::Create(f, SSize{4, 4, 1}), nullptr));
    // An ASSERT, because the next check reads the last message and needs one to be there.
    ASSERT_EQ(before + 1, static_cast<int>(log_->Messages().size()));
    // A search limited to position 0 can match only at the start, so this is a prefix test. The
    // error code after the prefix is left open.
    EXPECT_EQ(0u,
              log_->Messages().back().second.rfind("glTexImage2D error 0x", 0));
    EXPECT_FALSE(TakeGlErrors().empty());
  }
}

TEST_F(MarloGlRenderTest, RegionsAdoptionAndReadBack) {
  constexpr int kW = 8, kH = 4;
  std::vector<uint8_t> px(kW * kH * 4);
  // The values wrap at 256, but since 5 is odd the 128 bytes all differ, so a shifted or swapped
  // byte shows up in the comparison.
  for (size_t i = 0; i < px.size(); ++i)
    px[i] = static_cast<uint8_t>(i * 5 + 1);
  auto texture = RtTexture(kW, kH, px.data());
  ASSERT_TRUE(texture);
  EXPECT_EQ(kW, texture->GetRegion().width);
  std::vector<uint8_t> out(px.size());
  ASSERT_TRUE(texture->GetBytes(out.data(), true, 2, {0, 0, 0, kW, kH, 1}));
  EXPECT_EQ(px, out) << "sync read-back is exact";

  // A 3 × 2 patch at (2, 1).
  const std::vector<uint8_t> patch(3 * 2 * 4, 0xAB);
  texture->ReplaceRegionWithBytes({2, 1, 0, 3, 2, 1}, patch.data());
  // Applies the same patch to the expected pixels. Its first texel, (2, 1), starts at byte (1 * 8
  // + 2) * 4 = 40.
  for (int y = 1; y < 3; ++y)
    for (int x = 2; x < 5; ++x)
      for (int c = 0; c < 4; ++c)
        px[(y * kW + x) * 4 + c] = 0xAB;
  ASSERT_TRUE(texture->GetBytes(out.data(), true, 2, {0, 0, 0, kW, kH, 1}));
  EXPECT_EQ(px, out);
  // The first region reaches column 6 + 3 = 9 of a texture 8 wide; the second fits but has no
  // pixels. Together they must log exactly one line.
  texture->ReplaceRegionWithBytes({6, 0, 0, 3, 2, 1}, patch.data());
  texture->ReplaceRegionWithBytes({0, 0, 0, 3, 2, 1}, nullptr);
  EXPECT_EQ(1, log_->Count(5, "Assert failed: ReplaceRegionWithBytes ERROR"));

  // Adopted objects survive the texture and SetTextureId.
  GLuint names[2];
  glGenTextures(2, names);
  {
    auto adopted = device()->NewTextureWithId(names[0], SSize{2, 2, 1});
    adopted->SetTextureId(names[1]);
    EXPECT_EQ(names[1], Gl(adopted)->GetTextureId());
  }
  glBindTexture(GL_TEXTURE_2D, names[0]);
  glBindTexture(GL_TEXTURE_2D, names[1]);
  EXPECT_TRUE(glIsTexture(names[0]));
  EXPECT_TRUE(glIsTexture(names[1]));
  glBindTexture(GL_TEXTURE_2D, 0);
  glDeleteTextures(2, names);
  // The raw calls changed the texture binding behind the cache and freed names that GL may hand
  // out again, so the cache has to forget what it holds.
  device()->GetStateManager().Reset();

  // Format 10 has a row in the format table, but reading this RGBA texture back in it must fail
  // with one log line.
  EXPECT_FALSE(texture->GetBytes(out.data(), true, 10, {0, 0, 0, kW, kH, 1}));
  EXPECT_EQ(1, log_->Count(5, "ERROR GetBytes"));
}

// With the second GetBytes argument false, a read hands out what the previous one captured, so
// results lag by one call: after fills of 10, 20 and 30, the reads give 0, 10 and 20.
TEST_F(MarloGlRenderTest, AsyncReadBackHandsOutThePreviousRead) {
  constexpr int kW = 4, kH = 4;
  auto target = device()->NewRenderTarget(SSize{kW, kH, 1}, 2);
  // Nothing is drawn between Begin and End, so the clear colour alone sets the pixels and the red
  // value tells one fill from another.
  auto fill = [&](uint8_t r) {
    target->SetClearColor(Color4{r, 2, 3, 255});
    target->Begin();
    target->End();
  };
  auto texture = target->GetTexture();
  const RHIRegion all{0, 0, 0, kW, kH, 1};
  // Prefilled with 0x55 so that zeros in the result prove GetBytes wrote them.
  std::vector<uint8_t> out(kW * kH * 4, 0x55);
  fill(10);
  ASSERT_TRUE(texture->GetBytes(out.data(), false, 2, all));
  EXPECT_EQ(std::vector<uint8_t>(out.size(), 0), out)
      << "the first read hands out zeros, never undefined memory";
  fill(20);
  ASSERT_TRUE(texture->GetBytes(out.data(), false, 2, all));
  EXPECT_EQ(10, out[0]) << "the second returns the first's pixels";
  fill(30);
  ASSERT_TRUE(texture->GetBytes(out.data(), false, 2, all));
  EXPECT_EQ(20, out[0]);

  // A larger region starts over: zeros, not the smaller read's bytes.
  auto big = device()->NewRenderTarget(SSize{8, 8, 1}, 2);
  big->SetClearColor(Color4{40, 0, 0, 255});
  big->Begin();
  big->End();
  std::vector<uint8_t> small(2 * 2 * 4), large(8 * 8 * 4, 0x55);
  auto bt = big->GetTexture();
  // The first small read only starts the cycle; the second returns 40. A 16-byte capture is then
  // pending when the 256-byte read arrives, and it must not be handed out as part of that result.
  ASSERT_TRUE(bt->GetBytes(small.data(), false, 2, {0, 0, 0, 2, 2, 1}));
  ASSERT_TRUE(bt->GetBytes(small.data(), false, 2, {0, 0, 0, 2, 2, 1}));
  EXPECT_EQ(40, small[0]);
  ASSERT_TRUE(bt->GetBytes(large.data(), false, 2, {0, 0, 0, 8, 8, 1}));
  EXPECT_EQ(std::vector<uint8_t>(large.size(), 0), large);
  ASSERT_TRUE(bt->GetBytes(large.data(), false, 2, {0, 0, 0, 8, 8, 1}));
  // Byte 252 is the red of the last texel, which shows that the read covered the whole region and
  // not just its start.
  EXPECT_EQ(40, large[large.size() - 4]);
}

TEST_F(MarloGlRenderTest, UniformBufferAppliesOnlyChanges) {
  auto program = RtProgram();
  ASSERT_TRUE(program);
  auto uniforms = device()->NewUniformBuffer();
  const int32_t ints[6] = {1, 2, 3, 4, 5, 6};
  const float floats[4] = {0.5f, 0.25f, 0.125f, 1.0f};
  // The meaning of count depends on the type. For type 9 it is single ints, 6 of 4 bytes, while
  // for type 13 it is pairs, 2 of 8 bytes. The GL calls must come out in pairs for both.
  uniforms->SetValue(
      UniformValue::FromArray("u_pairs", 9, ints, sizeof(ints), 6));
  uniforms->SetValue(
      UniformValue::FromArray("u_fpairs", 13, floats, sizeof(floats), 2));
  uniforms->SetValue(UniformValue::FromFloat("u_gain", 0.5f));
  uniforms->SetValue(UniformValue::FromFloat("u_absent", 1.0f));
  uniforms->SetProgram(program);
  GLCallRecorder calls;
  uniforms->Apply();
  auto pairs = calls.Calls("glUniform2iv");
  ASSERT_EQ(1u, pairs.size());
  EXPECT_EQ(3, pairs[0].args[1]) << "type 9 count 6: three pairs";
  auto fpairs = calls.Calls("glUniform2fv");
  ASSERT_EQ(1u, fpairs.size());
  EXPECT_EQ(2, fpairs[0].args[1]) << "type 13 count 2: two pairs";
  EXPECT_EQ(1, calls.Count("glUniform1f"));
  auto* gl_uniforms = static_cast<GLUniformBuffer*>(uniforms.get());
  EXPECT_EQ(0u, gl_uniforms->values().count("u_absent")) << "dropped";

  calls.Clear();
  uniforms->SetValue(UniformValue::FromFloat("u_gain", 0.5f));    // equal
  uniforms->SetValue(UniformValue::FromFloat("u_absent", 2.0f));  // ignored
  uniforms->Apply();
  // The total covers calls of all names, so an unchanged buffer must not touch GL at all, not even
  // to bind a program or look up a location.
  EXPECT_EQ(0u, calls.size()) << "nothing changed";
  EXPECT_EQ(0u, gl_uniforms->values().count("u_absent"));
  uniforms->SetValue(UniformValue::FromFloat("u_gain", 0.75f));
  uniforms->Apply();
  EXPECT_EQ(1, calls.Count("glUniform1f"));
}

// With vertex arrays, the second bind with the same program reuses the stored pointers, so only
// the two programs' first binds set them: 2. Without them, each of the three binds sets the
// pointers again.
struct RtVaoCase {
  bool vertex_arrays;
  int pointer_calls;  // after two binds with one program and one with another
};

TEST_F(MarloGlRenderTest, VertexDataSetsPointersOncePerProgramWithVaos) {
  static const float kVertices[] = {-1, -1, 0, 0, 1, -1, 1, 0};
  const RtVaoCase kCases[] = {{true, 2}, {false, 3}};
  for (const RtVaoCase& c : kCases) {
    SCOPED_TRACE(c.vertex_arrays);
    // InitDeviceInfo reads the flag and the device keeps the answer, so the flag can be cleared at
    // once without bringing vertex arrays back for this case.
    GLDevice::ForceNoVertexArrayObjectsForTesting(!c.vertex_arrays);
    device()->InitDeviceInfo();
    GLDevice::ForceNoVertexArrayObjectsForTesting(false);
    auto data = device()->NewVertexData();
    // The stride of 16 bytes is four floats, so the eight floats make two vertices, of which the
    // position uses the first two floats.
    data->SetVertexBuffer(0,
                          device()->NewVertexBuffer(
                              {kRHIBufferStatic, sizeof(kVertices)}, kVertices),
                          16, 0);
    RHIVertexElement position;
    position.name = "a_position";
    position.components = 2;
    RHIVertexElement absent;  // no attribute of that name, no location
    absent.name = "a_absent";
    absent.components = 2;
    data->SetVertexFormat(
        SharedRef<RHIVertexFormat>(new RHIVertexFormat({position, absent})));
    auto first = RtProgram();
    auto second = device()->NewRenderPipelineState(
        device()->NewRenderPipelineDescWithSources(
            "attribute vec4 a_position;\nvoid main() { gl_Position = "
            "a_position * 0.5; }\n",
            "void main() { gl_FragColor = vec4(1.0); }\n"));
    ASSERT_TRUE(first && second);
    auto* gl_data = static_cast<GLVertexData*>(data.get());
    // The log is not emptied between cases, so each one counts from where the last left off.
    const int before = log_->Count(5, "NOT FOUND ATTRIB:a_absent");
    GLCallRecorder calls;
    first->Use();
    gl_data->Bind();
    gl_data->Bind();
    second->Use();
    gl_data->Bind();
    EXPECT_EQ(c.pointer_calls, calls.Count("glVertexAttribPointer"));
    // A location of -1 passed as an unsigned value is recorded as 4294967295. Going through
    // uint32_t first turns it back into -1; casting the double straight to int32_t would be out of
    // range and undefined.
    for (const GLCall& call : calls.Calls("glEnableVertexAttribArray"))
      EXPECT_LE(0, static_cast<int32_t>(static_cast<uint32_t>(call.args[0])))
          << "never a negative location";
    // The missing attribute is reported each time pointers are set up, so the log lines match the
    // pointer calls.
    EXPECT_EQ(c.pointer_calls,
              log_->Count(5, "NOT FOUND ATTRIB:a_absent") - before);
    // The vertex array is released first, so unbinding the buffer afterwards happens outside it
    // and the next case starts with neither bound.
    if (device()->SupportsVertexArrayObject())
      device()->GetStateManager().BindVertexArray(0);
    device()->GetStateManager().BindBuffer(GL_ARRAY_BUFFER, 0);
  }
  // The last case left the device without vertex arrays. The flag is already clear, so reading the
  // device info again restores real support.
  device()->InitDeviceInfo();
}

}  // namespace
}  // namespace marlo
