/*
 * Draws application textures, still pictures, a bitmap over coloured vertices, and video frames,
 * each through its own View subclass. Operations reach onConfig, which records them in members;
 * where a view overrides it, fixAspect turns the view and content proportions into
 * texture_matrix_; onDraw then uploads what is pending, binds a program and draws mesh_. The two
 * bitmap views keep tid_ at -1 until a texture exists and answer kNoPicture while they have no
 * pixels. onDraw and the destructors make GL calls, so both need the GL context to be current.
 */
#include "render/content_views.h"

#include <cstdlib>
#include <utility>

#include "core/duv_log.h"
#include "core/duv_video_frame.h"
#include "render/gl_headers.h"
#include "render/glxx_utils.h"
#include "render/png_reader.h"
#include "render/shader_program.h"
#include "render/yuv_texture_ios.h"

namespace avcore {
namespace {

// Names are kept signed so that -1 can stand for "no texture". The test also skips 0, which is
// GL's default texture and not a name to delete.
void DeleteTexture(int32_t tid) {
  if (tid > 0) {
    const uint32_t name = static_cast<uint32_t>(tid);
    GlUtil::DeleteTextures(&name, 1);
  }
}

// With create set, the texture this view made earlier is deleted first and the new name goes into
// both tid and own, so that the destructor later deletes the right one. Otherwise the pixels are
// written into whichever texture tid names, and neither name changes.
void UploadBitmap(int32_t* tid,
                  int32_t* own,
                  const DrawBitmap& bitmap,
                  uint32_t flags,
                  bool create) {
  if (create) {
    DeleteTexture(*own);
    uint32_t name = 0;
    GlUtil::CreateTexture(&name, bitmap.pixels, GL_RGBA, bitmap.width,
                          bitmap.height, flags);
    *tid = *own = static_cast<int32_t>(name);
    return;
  }
  const uint32_t name = static_cast<uint32_t>(*tid);
  GlUtil::UpdateTexture(&name, bitmap.pixels, bitmap.width, GL_RGBA, 0,
                        bitmap.height);
}

}  // namespace

// ---------------------------------------------------------------- AdaptView

AdaptView::AdaptView(int32_t id, int32_t layer) : View(id, layer) {}

int32_t AdaptView::onDraw(int64_t) {
  // The program is looked up on demand. Without a registry or a program the draw ends with 0, and
  // the next draw tries again.
  if (!program_) {
    if (!registry_)
      return 0;
    program_ = registry_->GetProgram(preview_ ? "pPreview" : "pRGBA");
    if (!program_)
      return 0;
  }
  // Nothing handed in yet: sampling texture 0 would draw black.
  if (source_.count() == 0)
    return 0;
  program_->Use();
  // The attribute names mislead: aPos takes the two-component texture coordinates and aVtx the
  // three-component positions. The other views here feed them the same way.
  program_->SetAttrib("aPos", mesh_.tex_coords().data(), 2);
  program_->SetAttrib("aVtx", mesh_.positions().data(), 3);
  program_->SetUniformMatrix4("uTxtMat", texture_matrix_.data(), false, 1);
  program_->SetUniformMatrix4("uProjMat", transform_.data(), false, 1);
  source_.Bind(program_);
  mesh_.Draw();
  DisableAttribs(program_);
  program_->Unuse();
  return 0;
}

// A handled operation is consumed: op is reset and 0 returned. An unknown type returns 2 with op
// untouched, so the caller still holds it. The casts rely on op->type matching the operation's
// real class, as nothing checks that at run time.
int32_t AdaptView::onConfig(RenderOperationPtr& op) {
  switch (op->type) {
    case RENDER_OP_SET_TEXTURE:
      source_.SetSingle(
          static_cast<uint32_t>(static_cast<IntOperation&>(*op).value));
      break;
    case RENDER_OP_SET_PREVIEW: {
      const bool preview = static_cast<IntOperation&>(*op).value != 0;
      // The two modes use different programs, so a change drops the current one and the next
      // onDraw fetches its replacement. Setting the same mode again keeps it.
      if (preview != preview_)
        program_ = nullptr;
      preview_ = preview;
      source_.SetExternal(preview);
      break;
    }
    case RENDER_OP_SET_TEXTURES_YUV: {
      const auto& t = static_cast<TexturesYuvOperation&>(*op);
      source_.SetBiPlanar(static_cast<uint32_t>(t.y_texture),
                          static_cast<uint32_t>(t.uv_texture));
      break;
    }
    case RENDER_OP_SET_TEXTURE_MATRIX:
      source_.SetFitMatrix(static_cast<MatrixOperation&>(*op).matrix);
      dirty_ = true;
      break;
    case RENDER_OP_SET_ASPECT: {
      const auto& a = static_cast<AspectOperation&>(*op);
      source_.SetFit(a.ratio, a.anchor);
      dirty_ = true;
      break;
    }
    case RENDER_OP_SET_VISIBLE:
      // Only bit 0 changes; the other bits keep their value. Hiding takes 3 to 2, and showing
      // brings it back to 3.
      if (static_cast<IntOperation&>(*op).value)
        visibility_ |= 1;
      else
        visibility_ &= ~1;
      break;
    default:
      return 2;
  }
  op.reset();
  return 0;
}

bool AdaptView::fixAspect() {
  // A view without an area has no aspect ratio, and a zero height would be divided by below.
  if (width_ * height_ == 0)
    return false;
  return source_.Fit(&texture_matrix_,
                     static_cast<float>(width_) / static_cast<float>(height_));
}

// ---------------------------------------------------------------- ImageView

ImageView::ImageView(int32_t id, int32_t layer, int32_t cells)
    : View(id, layer, cells, /*indexed=*/true) {}

ImageView::~ImageView() {
  // Deletes own_texture_ and not tid_, because tid_ may name a texture that was handed in and
  // belongs to someone else.
  DeleteTexture(own_texture_);
}

// onDraw does not fetch the program itself, unlike AdaptView's, so registry_ has to be set before
// this call for the view to get its program here.
void ImageView::onSizeChanged() {
  if (registry_)
    program_ = registry_->GetProgram("pSpirit");
}

int32_t ImageView::onDraw(int64_t) {
  // Both low bits must be set. The visibility operation controls bit 0 alone, so showing the view
  // is not enough while bit 1 is clear.
  if (visibility_ != 3)
    return 0;
  // A path takes precedence over a bitmap that is already waiting. fixAspect has to follow the
  // decoding because it reads the content size. If no pixels come out, tid_ stays -1, so the next
  // draw reads the file again.
  if (tid_ == -1) {
    if (!path_.empty()) {
      setTxtBitmap(PngReader::Read(path_));
      fixAspect();
    }
    if (!bitmap_ || !bitmap_->pixels)
      return kNoPicture;
    UploadBitmap(&tid_, &own_texture_, *bitmap_, texture_flags_, true);
    DUV_LOGD("ImagView", "tid new image mTid %d", tid_);
    // Drops this view's reference once the pixels are in the texture; the block is released when
    // the last holder lets go.
    bitmap_.reset();
  } else if (bitmap_ && bitmap_->pixels) {
    // A bitmap that arrives after the first upload refreshes the existing texture, so its name
    // stays valid for anyone sharing it.
    UploadBitmap(&tid_, &own_texture_, *bitmap_, texture_flags_, false);
    bitmap_.reset();
  }
  // Checked after the upload, so a missing program delays the drawing but not the texture.
  if (!program_)
    return 0;
  program_->Use();
  glEnable(GL_BLEND);
  glBlendFunc(static_cast<GLenum>(blend_src_), static_cast<GLenum>(blend_dst_));
  program_->SetUniformMatrix4("uTxtMat", texture_matrix_.data(), false, 1);
  program_->SetUniformMatrix4("uProjMat", transform_.data(), false, 1);
  program_->SetAttrib("aPos", mesh_.tex_coords().data(), 2);
  program_->SetAttrib("aVtx", mesh_.positions().data(), 3);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(tid_));
  program_->SetUniformInt("uSrc", 0);
  program_->SetUniformFloat("uAlpha", alpha_);
  mesh_.Draw();
  glDisable(GL_BLEND);
  DisableAttribs(program_);
  program_->Unuse();
  return 0;
}

int32_t ImageView::onConfig(RenderOperationPtr& op) {
  switch (op->type) {
    case RENDER_OP_SET_IMAGE_PATH:
      // Only stored here. The file is read in onDraw, and only while tid_ is -1.
      path_ = static_cast<ImagePathOperation&>(*op).path;
      break;
    case RENDER_OP_SET_IMAGE_PARAM: {
      auto& p = static_cast<ImageParamOperation&>(*op);
      path_ = p.path;
      texture_flags_ = p.texture_flags;
      ApplyPlacement(p, true);
      DUV_LOGD("ImagView", "gif image pos %f %f size %f %f r %f", position_[0],
               position_[1], size_[0], size_[1], angle_);
      break;
    }
    case RENDER_OP_SET_BITMAP: {
      auto& p = static_cast<ImageParamOperation&>(*op);
      // Ownership of the pixels moves from the operation to the DrawBitmap, which releases them
      // with free, so they must come from malloc. Clearing p.pixels leaves the block with a single
      // owner. The width doubles as the row length, so rows must be packed without padding: 100
      // pixels take 400 bytes.
      if (p.pixels && p.width > 0 && p.height > 0) {
        setTxtBitmap(std::make_shared<DrawBitmap>(p.pixels, 0, p.width, p.width,
                                                  p.height, &free));
        p.pixels = nullptr;
      } else {
        DUV_LOGE("ImagView", "bitmap %dx%d without pixels refused", p.width,
                 p.height);
      }
      // Placement is applied even when the pixels were refused.
      ApplyPlacement(p, true);
      DUV_LOGD("ImagView", "gif bitmap pos %f %f size %f %f r %f", position_[0],
               position_[1], size_[0], size_[1], angle_);
      break;
    }
    case RENDER_OP_SET_ASPECT: {
      const auto& a = static_cast<AspectOperation&>(*op);
      ratio_ = a.ratio;
      anchor_ = a.anchor;
      dirty_ = true;
      break;
    }
    case RENDER_OP_SET_ALPHA:
      alpha_ = static_cast<FloatOperation&>(*op).value;
      break;
    case RENDER_OP_SET_BLEND:
      // Replaces the source factor only; blend_dst_ keeps its value.
      blend_src_ = static_cast<IntOperation&>(*op).value;
      break;
    case RENDER_OP_SET_VISIBLE:
      if (static_cast<IntOperation&>(*op).value)
        visibility_ |= 1;
      else
        visibility_ &= ~1;
      break;
    default:
      return 2;
  }
  op.reset();
  return 0;
}

// Crops the picture to fill the view without distortion by scaling the texture coordinates on one
// axis. A 1600x800 picture has c = 2; in a 400x400 view v = 1, so x is scaled by 1 / 2 = 0.5 and
// half the width is shown. An 800x1600 picture has c = 0.5, so y is scaled by 0.5 instead. The y
// scale is negative because bitmap rows run top-down while GL's v runs upwards.
bool ImageView::fixAspect() {
  float c = ratio_;
  // A known content size overrides the ratio set by an operation and is remembered in ratio_; the
  // operation's ratio counts only while the size is unknown.
  if (content_width_ > 0 && content_height_ > 0) {
    c = static_cast<float>(content_width_) / content_height_;
    ratio_ = c;
  }
  if (c <= 0.0f || width_ * height_ == 0)
    return false;
  const float v = static_cast<float>(width_) / height_;
  texture_matrix_.Identity();
  if (c > v) {
    texture_matrix_.Translate(anchor_, 1.0f, 0.0f);
    texture_matrix_.Scale(v / c, -1.0f, 1.0f);
  } else {
    texture_matrix_.Translate(0.0f, anchor_ + 1.0f, 0.0f);
    texture_matrix_.Scale(1.0f, -(c / v), 1.0f);
  }
  return true;
}

// ------------------------------------------------------------- ParticleView

ParticleView::ParticleView(int32_t id, int32_t layer)
    : View(id, layer, 1, false, 0.0f) {}

ParticleView::~ParticleView() {
  DeleteTexture(own_texture_);
}

void ParticleView::onSizeChanged() {
  if (registry_)
    program_ = registry_->GetProgram("pParticle");
}

int32_t ParticleView::onDraw(int64_t) {
  // The projection is rebuilt on every draw from the current size, so vertices are given in view
  // pixels: in a view 1080 wide, x = 540 lands in the middle.
  transform_.Ortho(0.0f, static_cast<float>(width_), 0.0f,
                   static_cast<float>(height_), -1.0f, 1.0f);
  if (!program_)
    return 0;
  program_->Use();
  // The texture is made once, from the first bitmap with pixels. The early return has to release
  // the program, which is already in use at this point.
  if (tid_ == -1) {
    if (!bitmap_ || !bitmap_->pixels) {
      program_->Unuse();
      return kNoPicture;
    }
    UploadBitmap(&tid_, &own_texture_, *bitmap_, 0, true);
    bitmap_.reset();
  }
  program_->SetAttrib("aPos", mesh_.tex_coords().data(), 2);
  program_->SetAttrib("aVtx", mesh_.positions().data(), 3);
  program_->SetAttrib("aColor", mesh_.colours().data(), 4);
  program_->SetUniformMatrix4("uProjMat", transform_.data(), false, 1);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(tid_));
  program_->SetUniformInt("uSrc", 0);
  program_->SetUniformFloat("uAlpha", alpha_);
  glEnable(GL_BLEND);
  glBlendFunc(static_cast<GLenum>(blend_src_), static_cast<GLenum>(blend_dst_));
  mesh_.Draw();
  // Blend factors outlive glDisable, so the usual alpha factors are put back for later code that
  // enables blending without setting its own.
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_BLEND);
  DisableAttribs(program_);
  program_->SetAttrib("aColor", nullptr, 4);
  program_->Unuse();
  return 0;
}

int32_t ParticleView::onConfig(RenderOperationPtr& op) {
  switch (op->type) {
    case RENDER_OP_SET_BLEND:
      blend_src_ = static_cast<IntOperation&>(*op).value;
      break;
    case RENDER_OP_SET_ALPHA:
      alpha_ = static_cast<FloatOperation&>(*op).value;
      break;
    default:
      return 2;
  }
  op.reset();
  return 0;
}

// ---------------------------------------------------------------- VideoView

VideoView::VideoView(int32_t id, int32_t layer) : View(id, layer), yuv_(0) {
  dirty_ = true;
}

VideoView::~VideoView() {
  // onDraw creates the two buffers together, so testing one covers both.
  if (vertex_buffer_) {
    const uint32_t buffers[2] = {vertex_buffer_, texcoord_buffer_};
    GlUtil::DeleteVertexBuffers(2, buffers);
  }
}

// A null result makes onDraw skip the mesh and leaves program_name_ empty.
const char* VideoView::ProgramName(int32_t format) {
  switch (format) {
    case kImageFormatRGB24:
    case kImageFormatBGR24:
    case kImageFormatRGBA:
      return "pRGBAnormal";
    case kImageFormatBGRA:
      return "pBGRA";
    case kImageFormatI420:
      // I420 in memory is video range (J420 is the full-range one): read
      // as full range, its 16..235 would be squeezed once more by the
      // read-back's conversion to video range.
      return "pI420Video";
    case kImageFormatNV21:
    case kImageFormatNV21Alt:
      return "pJ420sp";
    case kImageFormatNV12:
      // This is the choice for NV12 that is not flagged as video range; onDraw replaces it with
      // pNV12Video when the pixel buffer reports video range.
      return "pNV21Full";
    case kImageFormatJ420:
      return "pJ420";
    case kImageFormatJ444:
      return "pJ444";
    default:
      return nullptr;
  }
}

// Reports the source that the latest frame went to, since the other one may still hold the format
// of an older frame. -1 means no frame.
int32_t VideoView::ActiveFormat() const {
  if (pixel_buffer_path_)
    return yuv_ios_ ? yuv_ios_->GetFormat() : -1;
  return yuv_.GetFormat();
}

int32_t VideoView::onDraw(int64_t) {
  if (yuv_.GetFormat() == -1 && (!yuv_ios_ || yuv_ios_->GetFormat() == -1)) {
    DUV_LOGD("VideoView", "video view TAVO_RENDER_DATA_MISSED !");
    return kNoPicture;
  }
  // Re-pick the colour program whenever the frames change format or range: a
  // stream switching from NV12 to I420 would otherwise be drawn with the wrong
  // conversion.
  const int32_t format = ActiveFormat();
  const bool video_range =
      pixel_buffer_path_ && yuv_ios_ && yuv_ios_->video_range();
  if (format != program_format_ || video_range != program_video_range_) {
    program_format_ = format;
    program_video_range_ = video_range;
    const char* name = ProgramName(format);
    if (video_range && format == kImageFormatNV12)
      name = "pNV12Video";
    program_name_ = name ? name : "";
    // The format is recorded before this lookup, which is not repeated until format or range
    // changes. The registry must therefore be set before the first draw that has a frame.
    program_ = name && registry_ ? registry_->GetProgram(name) : nullptr;
  }
  // Positions are uploaded once. Texture coordinates are sent again only when element 4 changes,
  // which at two floats per vertex is the u of the third vertex. Exact float comparison works
  // because buffered_u_ is a plain copy of that element.
  if (!vertex_buffer_) {
    GlUtil::CreateVertexBuffer(&vertex_buffer_, mesh_.positions().data(),
                               static_cast<int32_t>(mesh_.positions().size()));
    GlUtil::CreateVertexBuffer(&texcoord_buffer_, mesh_.tex_coords().data(),
                               static_cast<int32_t>(mesh_.tex_coords().size()));
    buffered_u_ = mesh_.tex_coords()[4];
  } else if (mesh_.tex_coords()[4] != buffered_u_) {
    // The row length changed: the cropped u moved.
    glBindBuffer(GL_ARRAY_BUFFER, texcoord_buffer_);
    glBufferSubData(
        GL_ARRAY_BUFFER, 0,
        static_cast<GLsizeiptr>(mesh_.tex_coords().size() * sizeof(float)),
        mesh_.tex_coords().data());
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    buffered_u_ = mesh_.tex_coords()[4];
  }
  if (!program_)
    return 0;
  program_->Use();
  // With a buffer bound, the null pointer means offset 0 into it. An attribute takes the buffer
  // bound at the time of the call, so each bind must come directly before its attribute.
  glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer_);
  program_->SetAttribStride("aVtx", nullptr, 3, 0);
  glBindBuffer(GL_ARRAY_BUFFER, texcoord_buffer_);
  program_->SetAttribStride("aPos", nullptr, 2, 0);
  program_->SetUniformMatrix4("uTxtMat", texture_matrix_.data(), false, 1);
  program_->SetUniformMatrix4("uProjMat", transform_.data(), false, 1);
  // yuv_ios_ needs no null check: SetFrame creates it before it sets pixel_buffer_path_.
  const int32_t bound = pixel_buffer_path_
                            ? yuv_ios_->Bind(program_, GL_TEXTURE0)
                            : yuv_.Bind(program_, GL_TEXTURE0);
  // A negative result skips only the mesh; the cleanup below must still run.
  if (bound >= 0)
    mesh_.Draw();
  DisableAttribs(program_);
  // The other views pass client memory as attribute pointers. With this buffer still bound, GL
  // would take those addresses as offsets into it.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  program_->Unuse();
  return 0;
}

// Frames with data go to yuv_, those without to yuv_ios_, which is created on first need. Both
// updates receive mesh_ because they may move its texture coordinates, which onDraw then notices.
// last_format_ is written only after the comparison that uses it.
void VideoView::SetFrame(const duv::VideoFrame& frame) {
  if (frame.width != last_width_ || frame.height != last_height_ ||
      frame.rotation != last_rotation_ || frame.format != last_format_) {
    dirty_ = true;
    last_width_ = frame.width;
    last_height_ = frame.height;
    last_rotation_ = frame.rotation;
  }
  if (frame.data) {
    yuv_.Update(frame, &mesh_);
    pixel_buffer_path_ = false;
  } else {
    if (!yuv_ios_)
      yuv_ios_ = std::make_unique<YUVTextureIOS>(0);
    yuv_ios_->Update(frame, &mesh_);
    pixel_buffer_path_ = true;
  }
  last_format_ = frame.format;
  // Packed RGBA in memory arrives bottom-up (read back from GL).
  if (!flip_applied_ && !pixel_buffer_path_ &&
      (frame.format == kImageFormatBGRA || frame.format == kImageFormatRGBA)) {
    // Done once per view: negating the sign for each frame would turn every second picture upside
    // down.
    sign_[1] = -sign_[1];
    flip_applied_ = true;
  }
}

int32_t VideoView::onConfig(RenderOperationPtr& op) {
  switch (op->type) {
    case RENDER_OP_SET_IMAGE_PARAM: {
      const auto& p = static_cast<ImageParamOperation&>(*op);
      ApplyPlacement(p, false);
      DUV_LOGD("VideoView", "image param pos %f %f size %f %f r %f",
               position_[0], position_[1], size_[0], size_[1], angle_);
      op.reset();
      return 0;
    }
    case RENDER_OP_SET_FRAME: {
      const auto& f = static_cast<FrameOperation&>(*op);
      // An operation without a frame is consumed and leaves the current picture in place.
      if (f.frame)
        SetFrame(*f.frame);
      op.reset();
      return 0;
    }
    case RENDER_OP_MIRROR:
      // Mirror and flip toggle a sign, so two of the same kind cancel out.
      sign_[0] = -sign_[0];
      DUV_LOGD("VideoView", "render operation flip !");
      return 0;
    case RENDER_OP_FLIP:
      sign_[1] = -sign_[1];
      return 0;
    default:
      return 0;
  }
}

bool VideoView::fixAspect() {
  DUV_LOGD("VideoView", "video view fix aspect width %d height %d", width_,
           height_);
  if (width_ * height_ == 0)
    return false;
  const float aspect = static_cast<float>(width_) / height_;
  TextureScale scale;
  // The fit has to come from the source that is being drawn. It is carried by texture_matrix_
  // alone; size_ is set to 1 on each axis whether or not CutMode succeeds.
  const bool ok =
      pixel_buffer_path_ && yuv_ios_
          ? yuv_ios_->CutMode(&texture_matrix_, &scale, aspect, 0.5f)
          : yuv_.CutMode(&texture_matrix_, &scale, aspect, 0.5f);
  size_[0] = size_[1] = size_[2] = 1.0f;
  return ok;
}

}  // namespace avcore
