// The one object an effects-engine instance is used through: it owns the
// engine context, the algorithm engine and the fixed part of the scene
// (scene → base node → render-chain node and material node), and offers the
// frame operations.
//
//   auto* fx = new BeautyMediaEngine(/*with_worker_thread=*/false);
//   fx->Init(/*with_context=*/false);     // GL context current
//   fx->InitBasicNode();
//   // per frame, texture path:
//   fx->SetInputTexture(tex, w, h);
//   GLuint out = fx->AutoGenOutTexture();
//   fx->Render(false);
//   // or the pixel-buffer path:
//   fx->RenderToPixelBuffer(out_buffer);
//   fx->SetInputPixelBuffer(in_buffer);
//   fx->ProcessPixelBuffer(in_buffer, 0, 0, 0, {}, 0.f);
//   fx->Render(true);
//   delete fx;
//
// Every call runs on the caller's thread with the engine's GL context
// current; the front has no thread and takes no lock. Worker threads exist
// only inside the algorithm engine.
#ifndef MARLO_ENGINE_BEAUTY_MEDIA_ENGINE_H_
#define MARLO_ENGINE_BEAUTY_MEDIA_ENGINE_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "marlo/component/makeup_component.h"
#include "marlo/engine/base_types.h"
#include "marlo/engine/math_types.h"
#include "marlo/engine/media_ai_sticker.h"
#include "marlo/engine/ref.h"

namespace platform {
class CVPixelBuffer;
class EAGLContext;
}  // namespace platform

namespace marlo {

class AnchorFrame;
class ArWritingComponent;
class AutoFilterComponent;
class BackgroundProcessComponent;
class ColorRangeCutoutComponent;
class GreenScreenV2Component;
class BasicBuffingComponent;
class BeautyComposeComponent;
class HairRecolorComponent;
class BeautyFilterComponent;
class FaceBuffingComponent;
class FaceEffectsMosaicingComponent;
class MakeupComponent;
class Camera;
class Engine;
class Node;
struct PlanarImage;
class RenderChainComponent;
class RenderToComponent;

namespace algorithm {
class AlgAutofilter;
class AlgFaceNexa;
class AlgEngine;
}  // namespace algorithm

// Render-chain keys: the key alone fixes where a step applies, lowest
// first.
enum RenderChainKey : int32_t {
  kChainKeyYuvToRgb = 1,
  kChainKeyKeying = 5,
  kChainKeyAutoFilter = 7,
  kChainKeyBuffing = 10,
  kChainKeyHairRecolor = 11,
  kChainKeyBackground = 15,
  kChainKeyFaceBuffing = 20,
  kChainKeyMakeup = 30,
  kChainKeyBeautyCompose = 35,
  kChainKeyBeautyFilter = 40,
  kChainKeyEyeBrowShape = 42,
  kChainKeyFaceShape = 43,
  kChainKeyBodyShape = 44,
  kChainKeyMosaic = 70,
  kChainKeyArWriting = 800,
};

// Camera exposure handed with a CPU frame.
struct ExposureRecord {
  int32_t has_exif = 0;
  int32_t iso = 0;
};

class BeautyMediaEngine : public Ref {
 public:
  // Render's result when nothing would change the picture.
  static constexpr int32_t kNothingToRender = -10;
  // AutoGenOutTexture's result for a target without a texture.
  static constexpr int32_t kNoOutputTexture = -999;

  explicit BeautyMediaEngine(bool with_worker_thread);
  ~BeautyMediaEngine() override;

  // GL set-up of the context, then the built-in shader check: 1 when ready,
  // 0 when a built-in shader is missing (the GL set-up stays).
  int Init(bool with_context);
  bool CheckBuiltInResource();
  void InitBasicNode();

  void SetInputTexture(uint32_t name, int32_t width, int32_t height);
  // An unchanged rectangle changes nothing, not even the custom flag.
  void SetOutRect(const Rect& rect, bool custom);
  void SetOutSize(const SSize& size);
  // The engine-owned output texture's GL name; kNoOutputTexture when its
  // target has none, 0 (with a line) for an empty output rectangle.
  int32_t AutoGenOutTexture();
  void SetOutTexture(uint32_t name, int32_t width, int32_t height);
  int32_t ProcessPixelBuffer(platform::CVPixelBuffer* buffer,
                             int64_t input_angle,
                             int64_t output_angle,
                             int64_t flip_axis,
                             const ExposureRecord& exposure,
                             float brightness);
  // 0 after a frame; kNothingToRender, before any GL work, when nothing
  // would change the picture and nothing goes to the screen. CPU writes to
  // an input buffer since the last frame are seen; a buffer rendered into
  // holds the frame when this returns.
  int32_t Render(bool finish);

  // Makeup pictures of the makeup component (beauty type 2); nothing
  // changes without it. Types outside 0..10 are refused with a line.
  // A path's name may carry a layout and a blend number ("mouth.2.15.png":
  // layout 2, blend 15): layout 2 puts a layered type's images into a layer
  // of the whole-face sprite, 3 reads a folder's "config" (main and
  // highlight image names).
  void SetMakeupImage(int32_t type,
                      const std::vector<std::string>& paths,
                      int32_t blend,
                      int32_t fps);
  void SetMakeupAlpha(int32_t type, float alpha);
  void SetMakeupAlphaMale(int32_t type, float alpha);
  SharedRef<MakeupComponent> GetMakeupComponent() const;
  // The numbers of a makeup path's name; a missing field keeps its default.
  static void ReadMakeupNameNumbers(const std::string& path,
                                    int32_t* blend,
                                    int32_t* layout);

  // Pixel-buffer input and output. A buffer of a format the engine cannot
  // take is refused with a line, and the previous input or output stays.
  void SetInputPixelBuffer(platform::CVPixelBuffer* buffer);
  void RenderToPixelBuffer(platform::CVPixelBuffer* buffer);

  // The user look-up table of the beauty filter (switched on by type 6).
  void SetLutImage(const std::string& path, bool flip);
  // Lays the material camera out for the output size, upside down when the
  // algorithm engine renders flipped.
  void UpdateDebugNodesLayout();
  const SharedRef<Camera>& GetMaterialCamera() const { return cameras_[0]; }
  // The output rectangle the screen-anchored stickers of materials use.
  const SharedRef<AnchorFrame>& GetMaterialAnchorFrame() const {
    return material_frame_;
  }

  // Material packages, keyed by their path. Adding a path already added
  // changes nothing; a package that cannot be installed leaves nothing
  // behind, so that adding it again loads it again.
  bool AddMaterial(const std::string& path, int32_t order);
  // The kMaterialNeeds* bits of a material added under `path`; 0 when none
  // is.
  uint32_t MaterialNeeds(const std::string& path) const {
    auto it = materials_.find(path);
    return it == materials_.end() ? 0 : it->second.needs;
  }
  void RemoveMaterial(const std::string& path);
  // The load result of an added path, or null.
  const MaterialInfo* GetMaterial(const std::string& path) const;

  // Beauty types and parameters. Wired so far: type 0 (skin buffing, the
  // step at key 10, its class chosen by the buffing mode) with parameters 1
  // and 2; the filter's types 4 (whitening), 5 (saturation and contrast)
  // and 6 (user table) with parameters 3, 6, 14, 22 and 23; type 21 (the
  // automatic filter, key 7, which takes over whitening and buffing while
  // on) with the rates read back as 17 to 19. Every other id is only
  // reported to statistics and reads disabled or 0; a parameter for a
  // component that does not exist is dropped, and a NaN value is logged and
  // dropped (after its report).
  void SetBeautyType(int32_t type, bool enable, bool debug_lines, int32_t mode);
  void SetBeautyParam(int32_t param, float value);
  float GetBeautyParam(int32_t param);
  bool IsBeautyTypeEnabled(int32_t type);
  void SetFaceShape(int32_t shape_type, float value);
  void UpdateBodyShapeType(int32_t shape_type, float value);
  // Power saving makes the algorithms take a smaller frame and selects
  // buffing mode 2 for the next type-0 change.
  void SetPowerSaving(bool on);
  void SetStatEnabled(bool on);
  int32_t GetBuffingMode() const { return buffing_mode_; }
  // The buffing step of the current mode in the chain; with `create`, one
  // is made (not added to the chain) when it is missing.
  SharedRef<BasicBuffingComponent> GetBuffingComponent(bool create);
  SharedRef<AutoFilterComponent> GetAutoFilterComponent() const;
  // The automatic-filter algorithm when the algorithm engine holds one.
  algorithm::AlgAutofilter* GetAutofilterAlgorithm() const;
  // The face-shape algorithm (biz 2), or null before type 3 made it.
  algorithm::AlgFaceNexa* GetFaceShapeAlgorithm() const;

  // Segmentation settings. A background picture (decoded through the file
  // utility) is drawn behind the person by a node under the material node,
  // masked by the person; a path that does not decode removes it.
  void SetSegmentBackground(const std::string& path, bool flip_x, bool flip_y);
  void SetSegmentForegroundPadding(int32_t padding);
  void SetSegmentBackgroundProcessType(int32_t type);
  // Read when the segmentation algorithm is next created.
  void SetSegmentPerformanceMode(int32_t mode);
  // Shows a decoded picture (a format the device takes, or planar I420
  // converted offscreen) behind the person and switches type 7 off; a null
  // or empty picture removes the background nodes.
  void InstallSegmentBackground(const PlanarImage* image,
                                bool flip_x,
                                bool flip_y);
  // Stretches the background picture's node over the output rectangle; run
  // when a picture is installed and when the output size changes.
  void LayoutSegmentBackground();
  void SetAlgInputMode(int32_t mode);
  SharedRef<BackgroundProcessComponent> GetBackgroundProcessComponent() const;
  // Each channel clamped to 0..1; reaches the hair step when it exists.
  void SetHairColor(float red, float green, float blue);
  SharedRef<HairRecolorComponent> GetHairRecolorComponent() const;
  // Green- or blue-screen keying at key 5; an empty path with process type
  // 2 and no grey-mask output switches it off. The threshold is kept within
  // 1 to 10 by the step.
  void SetGreenScreen(const std::string& path,
                      bool blue_screen,
                      bool background_flip_y,
                      bool auto_threshold,
                      bool output_gray_mask,
                      float threshold,
                      int32_t process_type);
  // Keys the colour type's hue at key 5 with the strength the threshold
  // gives (PureColorScale); an empty path switches it off. The same path
  // again only updates flip, hue and strength; a new one replaces the step.
  void SetPureColorToBackground(const std::string& path,
                                bool background_flip_y,
                                int32_t color_type,
                                float threshold);
  // The hue (fraction of the circle) a colour type keys: 1 blue, 2 cyan,
  // 3 magenta, 4 yellow, 5 red, any other green.
  static float PureColorHue(int32_t color_type);
  // threshold × 2/3 + 1 below 0, else threshold × 2 + 1, within 1/3 to 3.
  static float PureColorScale(float threshold);
  SharedRef<GreenScreenV2Component> GetGreenScreenComponent() const;
  SharedRef<ColorRangeCutoutComponent> GetColorRangeCutoutComponent() const;
  // On makes the AR-writing step (key 800) when missing; either way the
  // step, when there is one, registers or unregisters its observer and
  // takes the render mode.
  void SetArWriting(bool enable, int32_t mode);
  SharedRef<ArWritingComponent> GetArWritingComponent() const;
  const SharedRef<Node>& GetSegmentBackgroundNode() const {
    return background_node_;
  }
  const SharedRef<Node>& GetSegmentBackgroundYuvNode() const {
    return background_yuv_node_;
  }

  SharedRef<algorithm::AlgEngine>& GetAlgEngine() { return alg_engine_; }
  Engine* GetContextEngine() const;
  const SharedRef<Node>& GetBaseNode() const { return base_node_; }
  const SharedRef<Node>& GetChainNode() const { return chain_node_; }
  const SharedRef<Node>& GetMaterialNode() const { return material_node_; }
  const SharedRef<RenderChainComponent>& GetRenderChain() const {
    return render_chain_;
  }
  SharedRef<BeautyFilterComponent> GetBeautyFilter() const;
  SharedRef<FaceBuffingComponent> GetFaceBuffing() const;
  // The highlight step at key 35, made with type 1.
  SharedRef<BeautyComposeComponent> GetBeautyCompose() const;
  SharedRef<FaceEffectsMosaicingComponent> GetMosaic() const;
  // Parameters 4-13, 15, 16, 20 and 21: true when `param` is one of them
  // (handled, or nothing to hand it to).
  bool SetFaceBuffingParam(int32_t param, float value);
  bool GetFaceBuffingParam(int32_t param, float* value);
  const Rect& GetOutRect() const { return out_rect_; }
  bool IsCustomOutRect() const { return custom_out_rect_; }
  const SSize& GetInputSize() const { return input_size_; }
  void SetToScreen(bool on) { to_screen_ = on; }

 protected:
  // The Ref hook stays as it is; Init(bool) above is the GL set-up.
  using Ref::Init;

 private:
  bool HasRenderWork();
  // Type 21: the auto-filter step and the algorithm's mode, with the
  // user's whitening and buffing saved or given back.
  void SetAutoFilter(bool enable, bool debug_lines);
  // Type 7: the background step at key 15.
  void SetBackgroundProcess(bool enable);
  // Type 9: the hair step at key 11.
  void SetHairRecolor(bool enable);
  // Type 2: the makeup step at key 30, and the eyebrow shape if present.
  void SetMakeup(bool enable, bool debug_lines, int32_t mode);
  void UpdateMakeupSprite(MakeupComponent* makeup,
                          int32_t type,
                          const std::vector<std::string>& images,
                          int32_t blend,
                          int32_t fps);
  void UpdateMakeupLayer(MakeupComponent* makeup,
                         int32_t type,
                         int32_t slot,
                         const std::vector<std::string>& images,
                         int32_t blend,
                         int32_t fps);
  // The first render-to component of the base node, made when missing.
  RenderToComponent* OutputTarget();
  void AddScreenSprite();
  // The material's makeup entries into the makeup step's slots; false when
  // the chain has no makeup step.
  bool InstallMaterialMakeups(const std::string& path,
                              const MaterialInfo& info);
  bool ClearMaterialMakeups(const std::string& path, const MaterialInfo& info);
  // The user look-up table and the makeup slots are shared: the
  // application sets them, and a package takes them while it is on. The
  // last to set one draws; when a package goes, the slot returns to what
  // the one before asked for.
  void TakeLut(const std::string& owner);
  void ApplyLut();
  // Hands the makeup slots the application's call changed back to it.
  void MakeupSlotsSetByApplication(
      const std::vector<SharedRef<RenderComponent>>& before);
  void SetViewportIfUnset(int32_t width, int32_t height);

  bool custom_out_rect_ = false;
  bool input_texture_set_ = false;
  bool to_screen_ = false;
  SharedRef<Engine> context_;
  SharedRef<Node> base_node_;
  SharedRef<Node> material_node_;
  SharedRef<Node> chain_node_;
  SharedRef<RenderChainComponent> render_chain_;
  SSize input_size_;
  Rect out_rect_;
  SharedRef<algorithm::AlgEngine> alg_engine_;
  SharedRef<Node> background_node_;
  SharedRef<Node> background_yuv_node_;
  // The first is the material camera.
  std::vector<SharedRef<Camera>> cameras_;
  SharedRef<AnchorFrame> material_frame_;
  std::map<std::string, MaterialInfo> materials_;
  // The application's own user look-up table, drawn when it set it last or
  // no package with a colour filter is on.
  struct AppLut {
    bool enabled = false;
    std::string path;
    bool flip = false;
    float alpha = 0.f;
  };
  AppLut app_lut_;
  // Who set the user table, the last drawn: package paths, "" the
  // application (below them all when absent).
  std::vector<std::string> lut_owners_;
  // Per makeup slot a package holds: the packages in the order they took
  // it (the last drawn), and the slot as the application left it.
  struct HeldMakeupSlot {
    std::vector<std::string> packages;
    MakeupSlot app;
  };
  std::map<int32_t, HeldMakeupSlot> held_makeup_slots_;
  // The caller's context the device draws on when Init made none; current
  // again once the engine is gone.
  std::shared_ptr<platform::EAGLContext> caller_context_;
  // 2 selects skin buffing for type 0, anything else surface buffing.
  int32_t buffing_mode_ = 1;
  bool power_saving_ = false;
  // The makeup folders' "config" file and its lines, per makeup type.
  std::map<int32_t, std::string> makeup_config_paths_;
  std::map<int32_t, std::vector<std::string>> makeup_config_lines_;
};

}  // namespace marlo

#endif  // MARLO_ENGINE_BEAUTY_MEDIA_ENGINE_H_
