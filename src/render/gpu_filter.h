// Wraps one view so that it renders into its own render target and hands
// the result on as a texture (camera and player views draw their content
// this way before their effect).
#ifndef RENDER_GPU_FILTER_H_
#define RENDER_GPU_FILTER_H_

#include <cstdint>
#include <memory>

#include "render/glxx_target.h"
#include "render/render_operation.h"

namespace avcore {

// Lets a caller drive a filter without knowing its view type. The virtual destructor makes
// deletion through this base also destroy the view and the target.
class BaseFilter {
 public:
  virtual ~BaseFilter() = default;
  // Draws into the bound framebuffer; the view's draw result.
  virtual int32_t DrawDirect(int32_t texture,
                             int32_t width,
                             int32_t height) = 0;
  // Draws into the filter's target of that size; the target's texture.
  virtual uint32_t Render(int32_t texture, int32_t width, int32_t height) = 0;
  virtual int32_t SetInput(RenderOperationPtr& op) = 0;
  // Reports the view's isSizeUnlocked(), not whether a target exists.
  virtual bool IsAlive() = 0;
  // Like Render, but returns the view's draw result. `out_texture` is written whatever that result
  // is, so it must not be null.
  virtual int32_t RenderWithResult(int32_t texture,
                                   int32_t width,
                                   int32_t height,
                                   uint32_t* out_texture) = 0;
  // Like Render, with `timestamp` passed to the view's draw instead of 0.
  virtual uint32_t RenderWithExtra(int32_t texture,
                                   int32_t width,
                                   int32_t height,
                                   int64_t timestamp) = 0;
};

// V has to offer a constructor taking two zeros, setTexture, draw, onConfig and isSizeUnlocked.
// kUnused changes no behaviour, though each value makes a distinct type.
template <typename V, bool kUnused>
class GPUFilter : public BaseFilter {
 public:
  GPUFilter() : view_(0, 0) {}
  ~GPUFilter() override { target_.reset(); }

  int32_t DrawDirect(int32_t texture, int32_t width, int32_t height) override {
    view_.setTexture(texture);
    return view_.draw(width, height, 0);
  }
  uint32_t Render(int32_t texture, int32_t width, int32_t height) override {
    uint32_t out = 0;
    // The view's result is dropped here; callers that need it use RenderWithResult.
    Draw(texture, width, height, 0, &out);
    return out;
  }
  int32_t SetInput(RenderOperationPtr& op) override {
    return view_.onConfig(op);
  }
  bool IsAlive() override { return view_.isSizeUnlocked(); }
  int32_t RenderWithResult(int32_t texture,
                           int32_t width,
                           int32_t height,
                           uint32_t* out_texture) override {
    return Draw(texture, width, height, 0, out_texture);
  }
  uint32_t RenderWithExtra(int32_t texture,
                           int32_t width,
                           int32_t height,
                           int64_t timestamp) override {
    uint32_t out = 0;
    Draw(texture, width, height, timestamp, &out);
    return out;
  }

  V& view() { return view_; }

 private:
  int32_t Draw(int32_t texture,
               int32_t width,
               int32_t height,
               int64_t timestamp,
               uint32_t* out) {
    // The target is reused while the size stays the same; alternating sizes rebuild it on each
    // call. Take the texture name from every call, since a new size brings a new target.
    if (!target_ || target_->width() != width || target_->height() != height) {
      target_ = std::make_unique<RenderTarget>();
      target_->Init(width, height);
    }
    target_->BindSelf(false);
    view_.setTexture(texture);
    const int32_t result = view_.draw(width, height, timestamp);
    // Has to follow the view's draw, which would otherwise land outside the target.
    target_->Restore();
    *out = target_->texture();
    return result;
  }

  V view_;
  // Null until the first draw through Draw; DrawDirect does not create it.
  std::unique_ptr<RenderTarget> target_;
};

}  // namespace avcore

#endif  // RENDER_GPU_FILTER_H_
