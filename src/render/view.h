// The view tree of the render scene: one drawable element per view (a
// texture, an image, a bitmap, a video frame, application textures, or a
// group of views), drawn as a textured grid mesh with a named program into
// whatever framebuffer and viewport are current. Placement is 3-D: a
// perspective camera looks at the mesh plane, so that size factors of 1
// fill the viewport, positions are offsets in normalised device
// coordinates and rotations show perspective. Views are made, configured
// and removed by the canvas from render operations, on the thread that has
// the owning plugin's GL context current.
#ifndef RENDER_VIEW_H_
#define RENDER_VIEW_H_

#include <cstdint>
#include <list>
#include <memory>

#include "render/draw_bitmap.h"
#include "render/grid_mesh.h"
#include "render/mat4.h"
#include "render/render_operation.h"

namespace avcore {

class RenderTarget;
class ShaderProgram;
class ShaderRegistry;

class View {
 public:
  // Results of onDraw/draw beside 0.
  static constexpr int32_t kNoPicture = 8;
  // Layout states.
  static constexpr int32_t kNeedsLayout = 0;
  static constexpr int32_t kLaidOut = 1;
  static constexpr int32_t kLocked = 2;
  // Distance of the mesh plane from the camera.
  static constexpr float kCameraDistance = 10.0f;

  View(int32_t id,
       int32_t layer,
       int32_t cells = 1,
       bool indexed = false,
       float z = -kCameraDistance);
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  virtual void setProgramRegistry(ShaderRegistry* registry);
  virtual void onSizeChanged() {}
  // 0 after drawing (or nothing to do), kNoPicture without a picture yet.
  virtual int32_t onDraw(int64_t timestamp) = 0;
  // 0 when handled, 2 when the code is not the class's (the common codes
  // then apply), anything else is passed on.
  virtual int32_t onConfig(RenderOperationPtr& op) = 0;
  // Recomputes the texture matrix for the current size; false to retry at
  // the next draw.
  virtual bool fixAspect() { return true; }

  // Lays the view out in a parent of the given size and draws it.
  int32_t draw(int32_t parent_width, int32_t parent_height, int64_t timestamp);
  // Applies a view operation: 0 handled, 3 unknown code.
  int32_t config(RenderOperationPtr& op);
  // Draws into the view's own render target of that size; `texture`
  // receives the target's texture.
  int32_t renderToTexture(int32_t width,
                          int32_t height,
                          uint32_t* texture,
                          int64_t timestamp);

  void setTexture(int32_t texture) { tid_ = texture; }
  void setFullFrame(bool full_frame) { full_frame_ = full_frame; }
  // Normalised device coordinates already.
  void setPosition(float x, float y);
  void setSize(float width, float height);
  // Null `pivot` keeps the current one.
  void setRotation(const float axis[3], const float* pivot, float angle);
  float mirror();
  // Drawn over the whole viewport as it is: no offset, scale, flip or
  // rotation.
  bool hasPlainPlacement() const;
  void setDisplayed(bool displayed);
  void lockSize() { layout_state_ = kLocked; }
  bool isSizeUnlocked() const { return layout_state_ != kLocked; }
  void setTxtBitmap(std::shared_ptr<DrawBitmap> bitmap);
  const std::shared_ptr<DrawBitmap>& bitmap() const { return bitmap_; }

  int32_t id() const { return id_; }
  int32_t layer() const { return layer_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t tid() const { return tid_; }
  int32_t visibility() const { return visibility_; }
  int32_t layout_state() const { return layout_state_; }
  float alpha() const { return alpha_; }
  const float* position() const { return position_; }
  const float* size_factors() const { return size_; }
  const float* scale_signs() const { return sign_; }
  float angle() const { return angle_; }
  const Mat4& transform() const { return transform_; }
  const Mat4& texture_matrix() const { return texture_matrix_; }
  bool dirty() const { return dirty_; }
  GridMesh& mesh() { return mesh_; }

 protected:
  // Rebuilds the transform from the stored placement.
  void UpdateTransform();
  // Position (top-left fractions), rotation, size and flips of an image
  // parameter record.
  void ApplyPlacement(const ImageParamOperation& op, bool apply_flips);
  // Disables the texture-coordinate and vertex arrays of `program`.
  static void DisableAttribs(ShaderProgram* program);

  std::unique_ptr<RenderTarget> target_;
  int32_t id_;
  int32_t layer_;
  int32_t visibility_ = 3;
  int32_t layout_state_ = kNeedsLayout;
  float sign_[3] = {1.0f, 1.0f, 1.0f};
  std::unique_ptr<float[]> axis_;
  float pivot_[3] = {0, 0, 0};
  float angle_ = 0.0f;
  float position_[3] = {0, 0, 0};
  float size_[3] = {1.0f, 1.0f, 1.0f};
  float alpha_ = 1.0f;
  Mat4 transform_;
  Mat4 texture_matrix_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t content_width_ = 0;
  int32_t content_height_ = 0;
  int32_t blend_src_;
  int32_t blend_dst_;
  int32_t tid_ = -1;
  uint32_t texture_flags_ = 0;
  bool dirty_ = false;
  bool full_frame_ = false;
  GridMesh mesh_;
  ShaderProgram* program_ = nullptr;
  std::shared_ptr<DrawBitmap> bitmap_;
  ShaderRegistry* registry_ = nullptr;
};

// Its texture with "pSpirit" at full opacity; the canvas's root views and
// every group's background.
class BasicView : public View {
 public:
  BasicView(int32_t id, int32_t layer, int32_t cells = 1);
  ~BasicView() override;

  int32_t onDraw(int64_t timestamp) override;
  int32_t onConfig(RenderOperationPtr& op) override { return 2; }

 private:
  uint32_t vertex_buffer_ = 0;
  uint32_t texcoord_buffer_ = 0;
  Mat4 projection_;
};

// Children drawn in order, optionally over a copy of the group's texture.
class ViewGroup : public View {
 public:
  // Draw modes: children with their own textures; background then
  // children; every child with the group's texture.
  static constexpr int32_t kOwnTextures = 1;
  static constexpr int32_t kBackground = 2;
  static constexpr int32_t kShareTexture = 3;

  ViewGroup(int32_t id, int32_t layer);
  ~ViewGroup() override;

  void setProgramRegistry(ShaderRegistry* registry) override;
  int32_t onDraw(int64_t timestamp) override;
  int32_t onConfig(RenderOperationPtr& op) override;

  void setDrawMode(int32_t mode) { draw_mode_ = mode; }
  int32_t drawMode() const { return draw_mode_; }
  void addView(const std::shared_ptr<View>& view);
  void removeView(int32_t id);
  bool visible() const { return visible_; }
  void setVisible(bool visible) { visible_ = visible; }
  const std::list<std::shared_ptr<View>>& children() const { return children_; }

 private:
  std::list<std::shared_ptr<View>> children_;
  int32_t draw_mode_ = kShareTexture;
  std::unique_ptr<BasicView> background_;
  bool visible_ = true;
};

}  // namespace avcore

#endif  // RENDER_VIEW_H_
