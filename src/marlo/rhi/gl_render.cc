/*
 * Turns recorded drawing state into OpenGL ES calls. A draw flows through the encoder's Execute:
 * the program is made current, changed uniforms are sent, vertex pointers and textures are bound,
 * and the draw call is issued and optionally reported to an observer. Render targets and texture
 * read-back share one framebuffer object, so both push it, swap its colour attachment and must
 * leave the recorded attachment marked for re-attaching. Bindings, pixel-store values and
 * viewports pass mostly through the device's state manager. The code issues GL calls directly, so
 * it needs a current context.
 */
#include "marlo/rhi/gl_render.h"

#include <string.h>

#include "marlo/engine/image.h"
#include "marlo/engine/logger.h"
#include "marlo/rhi/gl_api.h"
#include "marlo/rhi/gl_program.h"

namespace marlo {

// The format is the row index, so the order of the rows must match the PixelFormat values.
// Placeholder rows have zero bits per pixel and give null, as does an index past the end: format 2
// gives the RGBA row, format 3 gives null. Rows with ~0u as format and type describe compressed
// storage; callers that need a real upload format must not rely on a non-null result alone.
const GLPixelFormatInfo* GetGLPixelFormatInfo(PixelFormat format) {
  static const GLPixelFormatInfo kNone = {0, 0, 0, 0};
  static const GLPixelFormatInfo kRows[] = {
      kNone,
      {GL_RGBA, GL_BGRA_EXT, GL_UNSIGNED_BYTE, 32},
      {GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, 32},
      kNone,
      {GL_RGB, GL_RGB, GL_UNSIGNED_BYTE, 24},
      kNone,
      {GL_RGB, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 16},
      {GL_ALPHA, GL_ALPHA, GL_UNSIGNED_BYTE, 8},
      {GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE, 8},
      {GL_LUMINANCE_ALPHA, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 16},
      {GL_R8, GL_RED, GL_UNSIGNED_BYTE, 8},
      {GL_R32F, GL_RED, GL_FLOAT, 32},
      {GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 16},
      {GL_RED, GL_RED, GL_UNSIGNED_BYTE, 8},
      {GL_RG, GL_RG, GL_UNSIGNED_BYTE, 16},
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
  if (format >= sizeof(kRows) / sizeof(kRows[0]) ||
      kRows[format].bits_per_pixel == 0)
    return nullptr;
  return &kRows[format];
}

uint32_t ToGLPrimitive(uint8_t primitive) {
  switch (primitive) {
    case kRHIPrimitivePoints:
      return GL_POINTS;
    case kRHIPrimitiveLines:
      return GL_LINES;
    case kRHIPrimitiveLineStrip:
      return GL_LINE_STRIP;
    case kRHIPrimitiveTriangles:
      return GL_TRIANGLES;
    default:
      return GL_TRIANGLE_STRIP;
  }
}

namespace {

// An unknown index type falls back to unsigned bytes.
GLenum ToGLIndexType(uint8_t type) {
  switch (type) {
    case kRHIIndexUInt16:
      return GL_UNSIGNED_SHORT;
    case kRHIIndexUInt32:
      return GL_UNSIGNED_INT;
    default:
      return GL_UNSIGNED_BYTE;
  }
}

// The type is an index into the table, so 7 gives GL_FLOAT; 8 and above fall back to unsigned
// bytes instead of reading past the table.
GLenum ToGLVertexType(uint8_t type) {
  static const GLenum kTypes[] = {
      GL_BYTE, GL_UNSIGNED_BYTE, GL_SHORT,      GL_UNSIGNED_SHORT,
      GL_INT,  GL_UNSIGNED_INT,  GL_HALF_FLOAT, GL_FLOAT};
  return type < 8 ? kTypes[type] : GL_UNSIGNED_BYTE;
}

}  // namespace

// Texture.

const char* GetGLEnumName(uint32_t value) {
  switch (value) {
    case 0x0500:
      return "GL_INVALID_ENUM";
    case 0x0501:
      return "GL_INVALID_VALUE";
    case 0x0502:
      return "GL_INVALID_OPERATION";
    case 0x0505:
      return "GL_OUT_OF_MEMORY";
    case 0x0506:
      return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case 0x1702:
      return "GL_TEXTURE";
    case 0x8CD6:
      return "GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT";
    case 0x8CD7:
      return "GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT";
    case 0x8CDD:
      return "GL_FRAMEBUFFER_UNSUPPORTED";
    case 0x8D41:
      return "GL_RENDERBUFFER";
    default:
      return "<GLenum?>";
  }
}

namespace {

// The widest unpack alignment that divides a row of `row_bytes`.
int32_t AlignmentFor(int32_t row_bytes) {
  // GL accepts just 1, 2, 4 and 8 here. A row of 12 bytes gives 4; a row of 15 gives 1, since a
  // wider alignment would make GL expect padding after each row.
  return row_bytes % 8 == 0   ? 8
         : row_bytes % 4 == 0 ? 4
         : row_bytes % 2 == 0 ? 2
                              : 1;
}

// Integer division drops the remainder: RoundUp(15, 8) is 22 / 8 * 8 = 16, and a value that is
// already a multiple stays as it is. Expects a value that is not negative.
int32_t RoundUp(int32_t value, int32_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

GLTexture2D::~GLTexture2D() {
  // The helper is not virtual, so the same code runs here as in ReleaseTexture() without depending
  // on an override. Adopted names are left to their owner; the read-back buffers belong to this
  // object in either case.
  GLTexture2D::ReleaseOwnTexture();
  if (readback_buffers_[0] || readback_buffers_[1])
    MarloGL().glDeleteBuffers(2, readback_buffers_);
}

// A missing image, a failed load or absent pixels return false before the current texture is
// touched. The descriptor is made from the image's own format and size.
bool GLTexture2D::InitWithImage(const SharedRef<Image>& image) {
  if (!image || !image->EnsureLoaded(false) || !image->GetData())
    return false;
  return InitWithDescriptor(
      RHITextureDescriptor::Create(image->pixel_format(),
                                   SSize{image->width(), image->height(), 0}),
      image->GetData());
}

bool GLTexture2D::InitWithExternalTexture(uint32_t name,
                                          uint32_t target,
                                          const SSize& size) {
  // Release comes first because it consults adopted_ as it stood for the old name. Setting the
  // flag earlier would keep an owned texture from being deleted.
  ReleaseTexture();
  handle_ = name;
  target_ = target;
  // An adopted name is never passed to glDeleteTextures by the release path; whoever supplied it
  // keeps ownership. The descriptor records RGBA8888 whatever the real storage is, since the GL is
  // not asked.
  adopted_ = true;
  descriptor_ = RHITextureDescriptor::Create(kPixelFormatRGBA8888, size);
  return IsValid();
}

// Creates a new GL name and uploads level 0. Null pixels allocate storage without defined
// contents, which is how Resize makes its texture. The caller's row stride, if given, is
// translated into row length, alignment or a wider upload, depending on the GL version.
bool GLTexture2D::InitWithDescriptor(
    const SharedRef<RHITextureDescriptor>& descriptor,
    const void* pixels) {
  if (!descriptor)
    return false;
  const GLPixelFormatInfo* info = GetGLPixelFormatInfo(descriptor->format);
  if (!info)
    return false;
  const SSize size = descriptor->size;
  if (size.width < 0 || size.height < 0) {
    MARLO_LOG(5, "texture size %dx%d", size.width, size.height);
    return false;
  }
  // The descriptor checks above come before this release, so a rejected descriptor leaves the
  // existing texture usable. From here on the old one is gone, even if the upload fails.
  ReleaseTexture();
  descriptor_ = descriptor;
  region_ = RHIRegion{0, 0, 0, size.width, size.height, size.depth};
  GLStateManager& state = device_->GetStateManager();
  const int32_t bpp = static_cast<int32_t>(info->bits_per_pixel);
  const int32_t bytes_per_row = descriptor->bytes_per_row;
  const bool es3 = device_->GetGLVersion() >= 300;
  int32_t width = size.width;
  // Zero bytes_per_row means tightly packed rows: 24 bits at width 5 gives 15 bytes.
  const int32_t row_bytes = bytes_per_row ? bytes_per_row : bpp * width / 8;
  int32_t alignment = AlignmentFor(row_bytes);
  if (bytes_per_row && es3) {
    // GL counts the row length in pixels, so the stride is converted: 512 bytes at 32 bits per
    // pixel is 128 pixels, even if the image is 100 wide.
    state.SetPixelStore(GL_UNPACK_ROW_LENGTH, bytes_per_row * 8 / bpp);
  } else if (bytes_per_row && bytes_per_row * 8 / bpp > width) {
    // Padded rows on a GL without a row length: an alignment that skips
    // the padding, else the padding goes up as extra texels.
    const int32_t tight = bpp * width / 8;
    // GL rounds each tight row up to the alignment, so padding can be skipped if the stride equals
    // that rounding. For 8-bit texels at width 5, a stride of 8 selects alignment 8 and a stride
    // of 6 selects 2.
    if (bytes_per_row == RoundUp(tight, 8)) {
      alignment = 8;
    } else if (bytes_per_row == RoundUp(tight, 4)) {
      alignment = 4;
    } else if (bytes_per_row == RoundUp(tight, 2)) {
      alignment = 2;
    } else {
      // No alignment yields this stride, so the storage itself becomes wider: 32-bit texels at
      // width 100 with a stride of 512 upload as 128 texels per row. The descriptor keeps the
      // width of 100.
      width = bytes_per_row * 8 / bpp;
    }
  }
  state.SetPixelStore(GL_UNPACK_ALIGNMENT, alignment);
  GLApi& gl = MarloGL();
  // Errors left by others must not be taken for this upload's.
  while (gl.glGetError() != GL_NO_ERROR) {
  }
  gl.glGenTextures(1, &handle_);
  adopted_ = false;
  target_ = GL_TEXTURE_2D;
  // Bind checks IsValid(), so the name and the descriptor must both be set by now, and target_
  // must be final because the first bind fixes a texture's type.
  Bind(0);
  // The product is taken in 64 bits so that large sizes do not overflow. An empty size skips the
  // upload and still succeeds, with a GL name but no storage.
  if (static_cast<int64_t>(size.width) * size.height > 0) {
    gl.glTexImage2D(target_, 0, info->internal_format, width, size.height, 0,
                    info->format, info->type, pixels);
    // The row length is context state. It goes back to 0 before the error is looked at, so that
    // neither outcome leaves this stride to skew later uploads.
    if (bytes_per_row && es3)
      state.SetPixelStore(GL_UNPACK_ROW_LENGTH, 0);
    const GLenum error = gl.glGetError();
    if (error != GL_NO_ERROR) {
      MARLO_LOG(5,
                "glTexImage2D error 0x%x:[%s]\nformat %d alignment %d, width "
                "%d height %d pixelBytes %p",
                error, GetGLEnumName(error), descriptor->format, alignment,
                width, size.height, pixels);
      return false;
    }
  }
  // GL's default minifying filter wants mipmaps, and just level 0 exists; the filters set here are
  // plain linear or nearest, so the texture can be sampled. The texture is still bound, hence no
  // second bind.
  SetSamplerState(RHISamplerState::GetDefault(), false);
  return true;
}

// Ownership is not changed: adopted_ keeps its value, so an object that owned its old name also
// deletes the new one on release. The descriptor stays too.
void GLTexture2D::SetTextureId(uint32_t name) {
  if (name == handle_)
    return;
  ReleaseTexture();
  handle_ = name;
}

// Both 0 and 0xFFFFFFFF count as no texture, and a name without a descriptor is not valid either,
// because size and format would be unknown.
bool GLTexture2D::IsValid() const {
  return handle_ != 0 && handle_ != 0xFFFFFFFFu && descriptor_;
}

void GLTexture2D::ReplaceRegionWithBytes(const RHIRegion& region,
                                         const void* bytes) {
  if (!bytes || !IsValid()) {
    MARLO_ASSERT_FAILED("ReplaceRegionWithBytes ERROR");
    return;
  }
  const GLPixelFormatInfo* info = GetGLPixelFormatInfo(descriptor_->format);
  if (!info)
    return;
  const SSize size = descriptor_->size;
  // The GL refuses a region outside the storage; say so here instead of
  // leaving an error behind.
  if (region.width < 0 || region.height < 0 || region.x < 0 || region.y < 0 ||
      static_cast<int64_t>(region.x) + region.width > size.width ||
      static_cast<int64_t>(region.y) + region.height > size.height) {
    MARLO_LOG(5, "ReplaceRegionWithBytes: region %d,%d %dx%d outside %dx%d",
              region.x, region.y, region.width, region.height, size.width,
              size.height);
    return;
  }
  // This binds on whichever unit is active and does not select unit 0 as the initial upload does,
  // so that unit's former binding is replaced.
  MarloGL().glBindTexture(target_, handle_);
  // The alignment follows the region's width, not the texture's, as the source rows are tightly
  // packed. A 24-bit region 5 wide has 15-byte rows and needs 1; with 4, GL would step 16 bytes
  // and shear the image.
  device_->GetStateManager().SetPixelStore(
      GL_UNPACK_ALIGNMENT,
      AlignmentFor(static_cast<int32_t>(info->bits_per_pixel) * region.width /
                   8));
  MarloGL().glTexSubImage2D(target_, 0, region.x, region.y, region.width,
                            region.height, info->format, info->type, bytes);
}

void GLTexture2D::ReleaseTexture() {
  ReleaseOwnTexture();
}

void GLTexture2D::ReleaseOwnTexture() {
  if (IsValid() && !adopted_)
    MarloGL().glDeleteTextures(1, &handle_);
  // The invalid handle makes a second release do nothing. The descriptor is kept, so the size can
  // still be read after release.
  handle_ = 0xFFFFFFFFu;
}

// Sets parameters on the texture bound to target_ in the active unit. Pass false for bind_first
// only when this texture is already bound there, or another texture receives the settings.
void GLTexture2D::SetSamplerState(const RHISamplerState& state,
                                  bool bind_first) {
  GLApi& gl = MarloGL();
  if (bind_first)
    Bind(0);
  // 1 clamps to the edge, 2 clamps to the border, and other values repeat.
  auto wrap = [](uint8_t w) -> GLint {
    return w == 1   ? GL_CLAMP_TO_EDGE
           : w == 2 ? GL_CLAMP_TO_BORDER_EXT
                    : GL_REPEAT;
  };
  gl.glTexParameteri(target_, GL_TEXTURE_MIN_FILTER,
                     state.min_filter ? GL_LINEAR : GL_NEAREST);
  gl.glTexParameteri(target_, GL_TEXTURE_MAG_FILTER,
                     state.mag_filter ? GL_LINEAR : GL_NEAREST);
  gl.glTexParameteri(target_, GL_TEXTURE_WRAP_S, wrap(state.wrap_s));
  gl.glTexParameteri(target_, GL_TEXTURE_WRAP_T, wrap(state.wrap_t));
}

void GLTexture2D::Bind(uint32_t unit) {
  if (!IsValid()) {
    MARLO_ASSERT_FAILED("invaild texture id");
    return;
  }
  device_->GetStateManager().SetActiveTexture(unit);
  MarloGL().glBindTexture(target_, handle_);
}

void GLTexture2D::CopyFromFramebuffer() {
  const GLPixelFormatInfo* info =
      descriptor_ ? GetGLPixelFormatInfo(descriptor_->format) : nullptr;
  if (!info || !IsValid())
    return;
  Bind(0);
  const RHIViewport viewport = device_->GetStateManager().GetCurrentViewport();
  // This call redefines level 0 at the viewport's size instead of writing into the existing
  // storage, using the internal format of the descriptor.
  MarloGL().glCopyTexImage2D(target_, 0, info->internal_format, 0, 0,
                             viewport.width, viewport.height, 0);
}

// Validates the request, then leaves the work to ReadBack. With synchronous true the destination
// receives the current pixels; with false it receives the pixels of the preceding asynchronous
// call, and zeros on the first call for a given byte count.
bool GLTexture2D::GetBytes(void* destination,
                           bool synchronous,
                           PixelFormat format,
                           const RHIRegion& region) {
  const GLPixelFormatInfo* info = GetGLPixelFormatInfo(format);
  const SSize size = GetSize();
  // Formats 1 and 2 are the two 32-bit rows, BGRA and RGBA. Their four bytes per pixel are what
  // make the tight size below correct.
  if ((format != 1 && format != 2) || !info ||
      static_cast<int64_t>(size.width) * size.height == 0) {
    MARLO_LOG(5, "ERROR GetBytes");
    return false;
  }
  if (!destination || !IsValid() || region.x < 0 || region.y < 0 ||
      region.width <= 0 || region.height <= 0 ||
      static_cast<int64_t>(region.x) + region.width > size.width ||
      static_cast<int64_t>(region.y) + region.height > size.height) {
    MARLO_LOG(5, "ERROR GetBytes: region %d,%d %dx%d of a %dx%d texture",
              region.x, region.y, region.width, region.height, size.width,
              size.height);
    return false;
  }
  // The cast comes first so that the whole product is computed in size_t. A region of 64 by 32
  // needs 4 * 64 * 32 = 8192 bytes, which the destination must hold.
  const size_t bytes = static_cast<size_t>(info->bits_per_pixel / 8) *
                       region.width * region.height;
  return ReadBack(destination, synchronous, *info, region, bytes);
}

// Reads through the shared framebuffer, since ES has no call to fetch texture pixels directly. The
// asynchronous path alternates between two buffers: it starts a read into one and hands out the
// other, so the result is one call late but the CPU need not wait for the read just issued.
bool GLTexture2D::ReadBack(void* destination,
                           bool synchronous,
                           const GLPixelFormatInfo& info,
                           const RHIRegion& region,
                           size_t size) {
  GLApi& gl = MarloGL();
  const bool pack_buffers = device_->GetGLVersion() >= 300;
  if (!synchronous && readback_size_ != size) {
    // A read of another size cannot be handed out for this one: start
    // over with zeros.
    if (pack_buffers) {
      // The two names are generated once and reused; a change of size just replaces their storage.
      if (!readback_buffers_[0])
        gl.glGenBuffers(2, readback_buffers_);
      const std::vector<uint8_t> zeros(size, 0);
      for (uint32_t buffer : readback_buffers_) {
        gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
        gl.glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(size),
                        zeros.data(), GL_STREAM_READ);
      }
      gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    } else {
      for (auto& copy : readback_copies_)
        copy.assign(size, 0);
    }
    readback_size_ = size;
  }
  GLStateManager& state = device_->GetStateManager();
  GLFramebuffer* framebuffer = device_->GetSharedFramebuffer();
  state.PushFramebuffer(framebuffer->handle());
  // Attached directly: the framebuffer's recorded attachment stays, so its
  // next user attaches again.
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target_,
                            handle_, 0);
  // Passing the recorded texture back in changes nothing but the dirty flag. Without it,
  // ApplyAttachment would believe the GL attachment still matched and skip the call.
  framebuffer->SetColorAttachment(framebuffer->GetColorAttachment());
  // Rows of 4-byte pixels are multiples of 4 already, so GL adds no padding and the output fits
  // exactly in `size`.
  state.SetPixelStore(GL_PACK_ALIGNMENT, 4);
  // The index names the buffer to hand out, and the XOR picks the other for writing. Starting at
  // 1, the first call writes buffer 0 and returns the zeros of 1; the second writes 1 and returns
  // what the first put in 0.
  const uint8_t write = readback_index_ ^ 1;
  void* into = destination;
  if (!synchronous) {
    if (pack_buffers) {
      gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, readback_buffers_[write]);
      // While a pack buffer is bound, glReadPixels takes its last argument as a byte offset into
      // that buffer, so null means its start.
      into = nullptr;
    } else {
      into = readback_copies_[write].data();
    }
  }
  const GLenum status = gl.glCheckFramebufferStatus(GL_FRAMEBUFFER);
  const bool complete = status == GL_FRAMEBUFFER_COMPLETE;
  if (complete) {
    gl.glReadPixels(region.x, region.y, region.width, region.height,
                    info.format, info.type, into);
  } else {
    MARLO_LOG(5,
              "ERROR GetBytes: glCheckFramebufferStatus(GL_FRAMEBUFFER):%d != "
              "GL_FRAMEBUFFER_COMPLETE",
              status);
  }
  bool copied = true;
  // This part runs even when the framebuffer was incomplete: the earlier read is still delivered
  // and the buffers still swap, while the return value reports the failure.
  if (!synchronous) {
    if (pack_buffers) {
      gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, readback_buffers_[readback_index_]);
      void* mapped =
          gl.glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0,
                              static_cast<GLsizeiptr>(size), GL_MAP_READ_BIT);
      if (mapped) {
        memcpy(destination, mapped, size);
        gl.glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
      } else {
        MARLO_LOG(5, "ERROR GetBytes: read-back buffer not mapped");
        copied = false;
      }
      // Without this unbind, a later synchronous glReadPixels would treat its destination pointer
      // as an offset into the buffer.
      gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    } else {
      memcpy(destination, readback_copies_[readback_index_].data(), size);
    }
    readback_index_ = write;
  }
  state.PopFramebuffer(framebuffer->handle());
  // Read inside a target's Begin and End: its texture goes back on.
  if (state.BoundFramebuffer() == framebuffer->handle() &&
      framebuffer->GetColorAttachment())
    framebuffer->ApplyAttachment();
  return complete && copied;
}

// Framebuffer and render target.

GLFramebuffer::~GLFramebuffer() {
  // A name taken over with `owned` false is left for its creator to delete.
  if (owned_ && handle_ != 0xFFFFFFFFu)
    MarloGL().glDeleteFramebuffers(1, &handle_);
}

bool GLFramebuffer::Create() {
  MarloGL().glGenFramebuffers(1, &handle_);
  owned_ = true;
  return true;
}

bool GLFramebuffer::InitWithHandle(uint32_t handle, bool owned) {
  handle_ = handle;
  owned_ = owned;
  return true;
}

void GLFramebuffer::SetColorAttachment(const SharedRef<RHITexture2D>& texture) {
  if (texture.get() != color_attach_.get())
    color_attach_ = texture;
  // The same texture object can have a new GL name after a re-initialisation, and a read-back
  // attaches its own texture behind this record. Equal pointers therefore do not prove that GL's
  // attachment is current.
  dirty_ = true;
}

void GLFramebuffer::ApplyAttachment() {
  if (!dirty_)
    return;
  auto* texture = static_cast<GLTexture2D*>(color_attach_.get());
  // After SetColorAttachment(nullptr) there is nothing to attach. The flag stays dirty, so the
  // next texture set is attached.
  if (!texture) {
    MARLO_ASSERT_FAILED("NO mColorAttach!!!");
    return;
  }
  MarloGL().glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                   texture->target(), texture->handle(), 0);
  dirty_ = false;
}

uint32_t GLFramebuffer::attached() const {
  auto* texture = static_cast<GLTexture2D*>(color_attach_.get());
  return texture ? texture->handle() : 0;
}

void GLRenderTarget::SetTexture(const SharedRef<RHITexture2D>& texture) {
  texture_ = texture;
  // The viewport covers the whole new texture; with a null texture the former viewport is kept.
  if (texture_) {
    const SSize size = texture_->GetSize();
    viewport_ = RHIViewport{0, 0, size.width, size.height};
  }
}

// Redirects drawing into this target's texture until End. One outer attachment is saved per
// object, so a target must be ended before it begins again; different targets may nest.
void GLRenderTarget::Begin() {
  auto* texture = static_cast<GLTexture2D*>(texture_.get());
  if (!texture) {
    MARLO_ASSERT_FAILED("NO GLRenderTarget Texture2d!!!");
    return;
  }
  GLFramebuffer* framebuffer = device_->GetSharedFramebuffer();
  GLStateManager& state = device_->GetStateManager();
  // The outer texture must be saved before the next line overwrites the record.
  saved_attachment_ = framebuffer->GetColorAttachment();
  framebuffer->SetColorAttachment(texture_);
  state.PushFramebuffer(framebuffer->handle());
  // glFramebufferTexture2D acts on the bound framebuffer, so the push has to come first or the
  // texture would land on another one.
  framebuffer->ApplyAttachment();
  state.PushViewport(viewport_, false);
  texture->OnRenderTargetBegin();
  // The one-time request is used up even when every pass clears. Colour channels are scaled from
  // 0-255 to 0-1, so 51 becomes 0.2.
  if (clear_every_pass_ || clear_once_) {
    GLApi& gl = MarloGL();
    gl.glClearColor(clear_color_.r / 255.0f, clear_color_.g / 255.0f,
                    clear_color_.b / 255.0f, clear_color_.a / 255.0f);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    clear_once_ = false;
  }
}

void GLRenderTarget::End() {
  if (!texture_) {
    MARLO_ASSERT_FAILED("NO GLRenderTarget Texture2d!!!");
    return;
  }
  GLFramebuffer* framebuffer = device_->GetSharedFramebuffer();
  GLStateManager& state = device_->GetStateManager();
  // The outer texture goes back while the shared framebuffer is still bound, because the pop may
  // bind another. With nothing saved, this target's texture stays attached. Clearing the member
  // lets go of the reference.
  if (saved_attachment_) {
    framebuffer->SetColorAttachment(saved_attachment_);
    framebuffer->ApplyAttachment();
    saved_attachment_ = nullptr;
  }
  state.PopFramebuffer(framebuffer->handle());
  state.PopViewport(1);
}

// Replaces the texture with an empty one of the same format; contents are not carried over. An
// unchanged size with a valid texture returns early and keeps them. Call it outside Begin and End:
// it drops the saved attachment, so End would have nothing to put back.
void GLRenderTarget::Resize(int32_t width, int32_t height) {
  if (!texture_)
    return;
  SharedRef<RHITextureDescriptor>& old = texture_->GetDescriptor();
  if (old && old->size.width == width && old->size.height == height &&
      texture_->IsValid()) {
    return;
  }
  // A descriptor of its own: a holder of the old texture must go on seeing
  // the size its storage has.
  SharedRef<RHITextureDescriptor> descriptor = RHITextureDescriptor::Create(
      old ? old->format : kPixelFormatRGBA8888, SSize{width, height, 1});
  viewport_ = RHIViewport{0, 0, width, height};
  SharedRef<RHITexture2D> texture = device_->NewTexture(descriptor, nullptr);
  GLFramebuffer* framebuffer = device_->GetSharedFramebuffer();
  // The framebuffer's record holds a reference, so dropping it lets the old texture be freed once
  // no one else holds it.
  if (framebuffer->GetColorAttachment().get() == texture_.get())
    framebuffer->SetColorAttachment(nullptr);
  texture_ = texture;
  saved_attachment_ = nullptr;
}

// Uniform buffer.

void GLUniformBuffer::SetValue(const UniformValue& value) {
  // A name the program lacks was dropped at the last apply; while nothing
  // else changed it is not taken again.
  if (!dirty_) {
    // Skipping the store keeps the buffer unchanged, so a caller that sets an absent name every
    // frame does not force a full resend. If the program is gone, the value is accepted.
    SharedRef<GLProgram> program = program_.lock();
    if (program && !program->FindUniform(value.name()))
      return;
  }
  auto found = values_.find(value.name());
  if (found != values_.end()) {
    // An equal value must not set dirty_, since that would make the next Apply send the whole map
    // again.
    if (found->second.Equals(value))
      return;
    found->second = value;
  } else {
    values_.emplace(value.name(), value);
  }
  dirty_ = true;
}

void GLUniformBuffer::SetProgram(
    const SharedRef<RHIRenderPipelineState>& program) {
  GLProgram* gl_program = static_cast<GLProgram*>(program.get());
  WeakRef<GLProgram> next(gl_program);
  // Uniform values live in the program object, so a different program needs the full set sent. The
  // reference is weak and does not keep the program alive.
  if (!next.SameAs(program_)) {
    program_ = next;
    dirty_ = true;
  }
}

// Sends the map to the program and drops names it does not have. Skipping needs two things:
// nothing changed here, and this buffer was the last one applied to the program.
void GLUniformBuffer::Apply() {
  SharedRef<GLProgram> program = program_.lock();
  if (!program || values_.empty())
    return;
  WeakRef<GLUniformBuffer> self(this);
  // Another buffer may have set the same names on this program since.
  if (!dirty_ && program->applied_uniform_buffer().SameAs(self))
    return;
  // The glUniform calls write to the current program, so it must be in use before the loop.
  program->Use();
  for (auto it = values_.begin(); it != values_.end();) {
    const std::string& name = it->first;
    const UniformValue& value = it->second;
    if (!program->FindUniform(name)) {
      // The name is removed for good: if a later program does have it, the value must be set
      // again.
      it = values_.erase(it);
      continue;
    }
    // Advancing here, before the checks that continue, keeps a skipped value from stalling the
    // loop; `name` and `value` still refer to the current entry.
    ++it;
    if (value.type() > kUniformTypeMax)
      continue;
    // The cases below read straight from the bytes without a length check, for example four floats
    // for type 23, so short values must be stopped here.
    if (!value.IsComplete()) {
      MARLO_LOG(6, "uniform %s: %u bytes too short for type %d count %u",
                name.c_str(), value.byte_size(), value.type(), value.count());
      continue;
    }
    const auto* i = reinterpret_cast<const int32_t*>(value.data());
    const auto* f = reinterpret_cast<const float*>(value.data());
    const int32_t n = static_cast<int32_t>(value.count());
    // The type picks both the element type read and the setter. A type without a case sends
    // nothing.
    switch (value.type()) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 16:
        program->SetUniform1i(name, i[0]);
        break;
      case 6:
      case 7:
      case 20:
        program->SetUniform1f(name, f[0]);
        break;
      case 8:
        program->SetUniform1iv(name, i, n);
        break;
      // For the integer vector arrays the count is in single integers and is divided by the
      // components: for type 11, a count of 8 becomes 2. The float arrays below pass their count
      // unchanged.
      case 9:
        program->SetUniform2iv(name, i, n / 2);
        break;
      case 10:
        program->SetUniform3iv(name, i, n / 3);
        break;
      case 11:
        program->SetUniform4iv(name, i, n / 4);
        break;
      case 12:
        program->SetUniform1fv(name, f, n);
        break;
      case 13:
        program->SetUniform2fv(name, f, n);
        break;
      case 14:
        program->SetUniform3fv(name, f, n);
        break;
      case 15:
        program->SetUniform4fv(name, f, n);
        break;
      case 17:
        program->SetUniform2i(name, i[0], i[1]);
        break;
      case 18:
        program->SetUniform3i(name, i[0], i[1], i[2]);
        break;
      case 19:
        program->SetUniform4i(name, i[0], i[1], i[2], i[3]);
        break;
      case 21:
        program->SetUniform2f(name, f[0], f[1]);
        break;
      case 22:
        program->SetUniform3f(name, f[0], f[1], f[2]);
        break;
      case 23:
        program->SetUniform4f(name, f[0], f[1], f[2], f[3]);
        break;
      case 24:
        // Sends one matrix whatever the count says, unlike the 4x4 case, which passes the count
        // on.
        program->SetUniformMatrix3fv(name, f, 1);
        break;
      case 25:
        program->SetUniformMatrix4fv(name, f, n);
        break;
    }
  }
  // Marks this buffer as the program's latest source, so another buffer sharing the program knows
  // it must send its values again. Refused values are not retried, or logged again, until
  // something causes a new send.
  program->applied_uniform_buffer() = this;
  dirty_ = false;
}

// Vertex data.

GLVertexArrayObject::GLVertexArrayObject() {
  MarloGL().glGenVertexArrays(1, &name_);
}

GLVertexArrayObject::~GLVertexArrayObject() {
  if (name_)
    MarloGL().glDeleteVertexArrays(1, &name_);
}

GLVertexData::~GLVertexData() {
  vertex_array_.reset();
}

// With vertex array objects the pointers are recorded once and later binds just select the array.
// Without them the pointers are context state and are set on every bind.
void GLVertexData::Bind() {
  GLStateManager& state = device_->GetStateManager();
  GLProgram* program = state.GetCurrentProgram();
  if (device_->SupportsVertexArrayObject()) {
    if (!vertex_array_) {
      vertex_array_ = CreateRef<GLVertexArrayObject>(GetContext());
      // A new array object holds no settings, so the remembered program must not cause the setup
      // to be skipped.
      configured_program_ = nullptr;
    }
    // The array must be bound before the pointers are set, so that they are recorded in it.
    // Another program may place its attributes at other locations, which is why the comparison
    // below is by program.
    state.BindVertexArray(vertex_array_->name());
    if (configured_program_ == program)
      return;
  }
  SetPointers(program);
  configured_program_ = program;
}

void GLVertexData::SetPointers(GLProgram* program) {
  if (vertex_format_) {
    SetElementPointers(program);
  }
  // The index buffer binding is part of the vertex array's state, so binding it here stores it
  // there along with the pointers.
  if (index_buffer_)
    static_cast<GLIndexBuffer*>(index_buffer_.get())->Bind();
}

void GLVertexData::SetElementPointers(GLProgram* program) {
  GLStateManager& state = device_->GetStateManager();
  GLApi& gl = MarloGL();
  for (const RHIVertexElement& element : vertex_format_->elements) {
    int32_t location = element.location;
    if (program) {
      // The location the program reports for the name wins over the one in the element, which
      // serves as a fallback.
      if (const int32_t* found = program->FindAttribLocation(element.name))
        location = *found;
    }
    // GL takes a negative location for a huge unsigned one: an error, and
    // the other attributes would still be set.
    if (location < 0) {
      MARLO_LOG(5, "NOT FOUND ATTRIB:%s", element.name.c_str());
      continue;
    }
    const RHIVertexBufferBinding& binding = GetBinding(element.binding);
    auto* buffer = static_cast<GLVertexBuffer*>(binding.buffer.get());
    if (!buffer)
      continue;
    // glVertexAttribPointer captures the buffer bound to GL_ARRAY_BUFFER at the time of the call,
    // so each element binds its own first. The pointer argument is then a byte offset into that
    // buffer.
    state.BindBuffer(GL_ARRAY_BUFFER, buffer->GetName());
    gl.glEnableVertexAttribArray(location);
    gl.glVertexAttribPointer(
        location, element.components, ToGLVertexType(element.element_type),
        element.normalized ? GL_TRUE : GL_FALSE, binding.stride,
        reinterpret_cast<const void*>(static_cast<uintptr_t>(element.offset)));
    // A divisor of 1 advances the attribute once per instance; 0 is GL's default of once per
    // vertex and needs no call. The entry point is checked because it can be null.
    if (element.divisor) {
      if (gl.glVertexAttribDivisor) {
        gl.glVertexAttribDivisor(location, element.divisor);
      } else {
        MARLO_LOG(5, "attribute %s: no instanced divisor on OpenGL ES 2",
                  element.name.c_str());
      }
    }
  }
}

// Encoder.

void GLRenderCommandEncoder::Clear(const Color4& color) {
  GLApi& gl = MarloGL();
  gl.glClearColor(color.r / 255.0f, color.g / 255.0f, color.b / 255.0f,
                  color.a / 255.0f);
  gl.glClear(GL_COLOR_BUFFER_BIT);
}

void GLRenderCommandEncoder::SetViewport(const RHIViewport& viewport) {
  viewport_ = viewport;
  viewport_set_ = true;
}

void GLRenderCommandEncoder::SetCullMode(RHICullMode mode) {
  // The cached mode avoids repeated GL calls. It starts at 0, matching GL's initial state with
  // culling off.
  if (mode == cull_mode_)
    return;
  if (mode > 2) {
    // No GL face for it; an invalid enum would be left behind.
    MARLO_LOG(5, "cull mode %d", mode);
    return;
  }
  GLApi& gl = MarloGL();
  if (mode == 0) {
    gl.glDisable(GL_CULL_FACE);
  } else {
    // Culling is enabled just when leaving mode 0; going from 1 to 2 changes only the face.
    if (cull_mode_ == 0)
      gl.glEnable(GL_CULL_FACE);
    gl.glCullFace(mode == 1 ? GL_FRONT : GL_BACK);
  }
  cull_mode_ = mode;
}

void GLRenderCommandEncoder::SetFrontFacing(RHIWinding winding) {
  MarloGL().glFrontFace(winding == 0 ? GL_CW : GL_CCW);
}

void GLRenderCommandEncoder::SetVertexAttribute(const std::string& name,
                                                int32_t components,
                                                int32_t stride,
                                                intptr_t offset) {
  // Without a pipeline state the attribute is dropped silently, so SetRenderPipelineState must be
  // called first.
  if (state_)
    state_->SetAttribute(name, components, stride, offset);
}

void GLRenderCommandEncoder::SetVertexAttributeBuffer(
    const std::string& name,
    int32_t components,
    int32_t stride,
    intptr_t offset,
    const SharedRef<RHIVertexBuffer>& buffer) {
  if (!state_)
    return;
  // The buffer is bound before the attribute is set, so that SetAttribute runs with it current. A
  // null buffer leaves the existing binding in place.
  if (auto* gl_buffer = static_cast<GLVertexBuffer*>(buffer.get()))
    gl_buffer->Bind();
  SetVertexAttribute(name, components, stride, offset);
}

void GLRenderCommandEncoder::SetLineWidth(uint16_t width) {
  MarloGL().glLineWidth(width);
}

void GLRenderCommandEncoder::SetRenderPipelineState(
    const SharedRef<RHIRenderPipelineState>& state) {
  state_ = state;
}

// Issues one draw from the stored state. A draw command and a program are required; uniforms,
// vertex data, textures and viewport are optional. The program comes first because the steps after
// it look up uniforms and attribute locations in it.
void GLRenderCommandEncoder::Execute() {
  auto* program = static_cast<GLProgram*>(state_.get());
  if (!draw_command_ || !program) {
    MARLO_ASSERT_FAILED("Error Render command:no drawcommand or GLProgram!");
    return;
  }
  GLStateManager& state = device_->GetStateManager();
  GLApi& gl = MarloGL();
  program->Use();
  if (uniform_buffer_) {
    uniform_buffer_->SetProgram(state_);
    uniform_buffer_->Apply();
  }
  if (vertex_data_)
    static_cast<GLVertexData*>(vertex_data_.get())->Bind();
  for (size_t i = 0; i < textures_.size(); ++i) {
    const RHITextureBinding& binding = textures_[i];
    auto* texture = static_cast<GLTexture2D*>(binding.texture.get());
    if (!texture)
      continue;
    // A binding with a unit and no name goes straight to that unit and leaves the sampler uniform
    // alone. Otherwise the position in the list is the unit: the entry at index 2 binds to unit 2,
    // and its named sampler is set to 2. Names the program lacks are skipped.
    if (binding.unit >= 0 && binding.name.empty()) {
      texture->Bind(binding.unit);
      continue;
    }
    if (!program->FindUniform(binding.name))
      continue;
    texture->Bind(static_cast<uint32_t>(i));
    program->SetUniform1i(binding.name, static_cast<int32_t>(i));
  }
  state.SetBlendFunc(blend_);
  if (viewport_set_)
    state.PushViewport(viewport_, false);
  uint32_t mode = 0;
  int32_t count = 0;
  // Kind 0 draws vertices in order and kind 1 draws through the index buffer. Another kind draws
  // nothing, and an observer then sees mode 0 and count 0.
  if (draw_command_->GetDrawKind() == 0) {
    auto* draw = static_cast<RHIDrawCommandArrays*>(draw_command_.get());
    mode = ToGLPrimitive(draw->primitive);
    count = draw->count;
    gl.glDrawArrays(mode, draw->first, draw->count);
  } else if (draw_command_->GetDrawKind() == 1) {
    auto* draw = static_cast<RHIDrawCommandElements*>(draw_command_.get());
    mode = ToGLPrimitive(draw->primitive);
    count = draw->count;
    // With an index buffer bound, the last argument is a byte offset into it and not an address.
    gl.glDrawElements(mode, draw->count, ToGLIndexType(draw->index_type),
                      reinterpret_cast<const void*>(draw->offset));
  }
  if (GLCommandBuffer::draw_observer())
    Record(program, mode, count);
  if (viewport_set_)
    state.PopViewport(1);
  // The vertex array must be unbound before the element buffer is cleared below. Done the other
  // way round, the clear would be recorded in the array and detach its index buffer, which later
  // binds would not restore.
  if (device_->SupportsVertexArrayObject())
    state.BindVertexArray(0);
  state.BindBuffer(GL_ARRAY_BUFFER, 0);
  state.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

void GLRenderCommandEncoder::Record(GLProgram* program,
                                    uint32_t mode,
                                    int32_t count) {
  GLDrawRecord record;
  record.vertex_shader = program->vertex_key();
  record.fragment_shader = program->fragment_key();
  if (uniform_buffer_) {
    // Apply has already removed the names the program lacks, so these are values for uniforms it
    // has.
    for (const auto& [name, value] :
         static_cast<GLUniformBuffer*>(uniform_buffer_.get())->values())
      record.uniforms.push_back(value);
  }
  for (size_t i = 0; i < textures_.size(); ++i) {
    auto* texture = static_cast<GLTexture2D*>(textures_[i].texture.get());
    if (!texture)
      continue;
    // Repeats the choice made in Execute, so that the recorded unit is the one the texture was
    // bound to. A change to the rule there has to be made here too.
    const bool by_name = !textures_[i].name.empty() || textures_[i].unit < 0;
    if (by_name && !program->FindUniform(textures_[i].name))
      continue;
    record.textures.push_back(
        {by_name ? static_cast<int32_t>(i) : textures_[i].unit,
         texture->handle(), texture->GetSize()});
  }
  if (vertex_data_) {
    // Vertex bytes are taken from binding 0; buffers at other bindings are not recorded.
    if (auto* vb = static_cast<GLVertexBuffer*>(
            vertex_data_->GetBinding(0).buffer.get()))
      record.vertex_bytes = vb->shadow();
    if (auto* ib =
            static_cast<GLIndexBuffer*>(vertex_data_->GetIndexBuffer().get()))
      record.index_bytes = ib->shadow();
  }
  record.draw_kind = draw_command_->GetDrawKind();
  record.primitive = mode;
  record.count = count;
  record.framebuffer =
      static_cast<uint32_t>(device_->GetStateManager().BoundFramebuffer());
  // The attachment describes the draw's target just when the shared framebuffer is the bound one;
  // otherwise target_texture keeps its initial value.
  if (GLFramebuffer* fb = device_->GetSharedFramebuffer();
      fb->handle() == record.framebuffer)
    record.target_texture = fb->attached();
  GLCommandBuffer::draw_observer()->OnDraw(record);
}

}  // namespace marlo
