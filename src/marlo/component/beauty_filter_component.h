// The whole-frame colour stage of the beauty chain, in one pass: up to two
// colour look-up tables (slot 0 the built-in whitening table, slot 1 the
// user's), a saturation and contrast adjustment, and a reddening weighted
// by the frame's skin mask (shared through the render-result cache).
//
//   auto filter = CreateRef<BeautyFilterComponent>(engine, alg_engine);
//   filter->SetWhiteningEnabled(true);
//   filter->SetWhiteningAlpha(0.6f);
//   chain->AddStepWithKey(filter, 40);
//
// Texture units: 0 the frame, 1 the whitening table, 2 the user table, 3
// the skin mask. Values are stored and sent unchanged (nothing is clamped);
// a uniform is sent only when its value changed. GL thread only.
//
// Look-up tables are 512 × 512 RGBA pictures holding an 8 × 8 grid of
// 64 × 64 tiles: tile b (left to right, then top to bottom) is blue level
// b of 63, and inside a tile x is red and y is green, each 0..63 from the
// tile's top-left corner. A slot's flip flag reads the picture upside down.
#ifndef MARLO_COMPONENT_BEAUTY_FILTER_COMPONENT_H_
#define MARLO_COMPONENT_BEAUTY_FILTER_COMPONENT_H_

#include <stdint.h>

#include <string>

#include "marlo/component/sprite_component.h"

namespace marlo {

class Image;

namespace algorithm {
class AlgEngine;
}  // namespace algorithm

// Why a picture of `width` × `height` cannot be a look-up table (the size
// read against the layout above); "" when it can.
std::string LutSizeProblem(int32_t width, int32_t height);
// "the picture is grey: ..." when every one of `count` pixels of
// `channels` bytes (1: grey; 3 or 4: red, green, blue first) has equal
// red, green and blue: such a table turns every picture grey; "" else.
std::string LutColourProblem(const uint8_t* pixels, size_t count, int channels);
// Why the picture file at `path` cannot be a look-up table: the size from
// its header first (a picture of another size is not decoded), then the
// decode and the colours; "" when it can.
std::string LutFileProblem(const std::string& path);

class BeautyFilterComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(BeautyFilterComponent, SpriteComponent)

 public:
  static constexpr int kSlotCount = 2;

  explicit BeautyFilterComponent(
      const SharedRef<algorithm::AlgEngine>& alg_engine);
  ~BeautyFilterComponent() override;

  // Sends "u_lut_alpha<slot>" when the value changed (NaN on either side
  // counts as a change) or `force` is set.
  void SetLutAlphaAt(int slot, bool force, float alpha);
  // A new path loads the picture now (uploaded at the next draw) and sends
  // the slot's alpha again; a new flip flag sends "u_lut_flipY<slot>". A
  // picture of another size than the layout's is refused with a line (read
  // as a table, it would turn the whole frame into a few flat colours), and
  // the slot binds nothing.
  void SetLutImageAt(int slot, const std::string& path, bool flip_y);

  void SetWhiteningEnabled(bool on);
  bool IsWhiteningEnabled() const { return slots_[0].enabled; }
  void SetWhiteningAlpha(float alpha) { SetLutAlphaAt(0, false, alpha); }
  float GetWhiteningAlpha() const { return slots_[0].alpha; }

  void SetLutImage(const std::string& path, bool flip_y) {
    SetLutImageAt(1, path, flip_y);
  }
  void SetLutAlpha(float alpha) { SetLutAlphaAt(1, false, alpha); }
  float GetLutAlpha() const { return slots_[1].alpha; }
  void SetLutEnabled(bool on) { slots_[1].enabled = on; }
  bool IsLutEnabled() const { return slots_[1].enabled; }
  const std::string& GetLutPath(int slot) const { return slots_[slot].path; }

  void SetHsvEnabled(bool on);
  bool IsHsvEnabled() const { return hsv_enabled_; }
  void SetHsvSaturation(float value);
  float GetHsvSaturation() const { return hsv_saturation_; }
  void SetHsvContrast(float value);
  float GetHsvContrast() const { return hsv_contrast_; }
  void SetSkinRed(float value);
  float GetSkinRed() const { return skin_red_; }

  // Enabled, alpha above 0.001, and a picture pending or bound.
  bool IsLutSlotActive(int slot) const;
  // 1 slot 0 active, 2 slot 1 active, 4 the saturation/contrast term.
  int32_t GetOpenedFlags() const;
  // The enabled flag and at least one term that changes the picture; a
  // negative reddening changes nothing here.
  bool IsEnabled() const override;
  // Uploads pending pictures and sends "u_opened" when the flags changed.
  void UpdateLutTextures();
  void Draw(const Mat4& mvp) override;
  void SetTextureWithRect(const SharedRef<RHITexture2D>& texture,
                          uint8_t index,
                          bool update_rect,
                          const Rect& rect,
                          const char* name) override;

 protected:
  bool Init() override;

 private:
  struct LutSlot {
    std::string path;
    SharedRef<Image> pending;
    bool dirty = false;
    bool flip_y = false;
    bool enabled = false;
    float alpha = 0.f;
  };

  LutSlot slots_[kSlotCount];
  bool hsv_enabled_ = false;
  float hsv_saturation_ = 0.f;
  float hsv_contrast_ = 0.f;
  int32_t sent_opened_ = 0;
  SharedRef<algorithm::AlgEngine> alg_engine_;
  float skin_red_ = 0.f;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_BEAUTY_FILTER_COMPONENT_H_
