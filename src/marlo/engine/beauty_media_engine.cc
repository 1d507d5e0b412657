/*
 * Runs camera or image frames through an ordered chain of beauty effects, lays stickers and a
 * backdrop over them, and writes the result to a texture, a pixel buffer or the screen. Init
 * prepares the GL device and InitBasicNode builds the scene; effect setters called before that
 * find no chain and change nothing that is drawn. After that, setters look up steps in
 * render_chain_ and mostly create them when first switched on, input and output calls attach
 * buffers, and Render ticks the scene. The steps share alg_engine_, which is fed separately
 * through ProcessPixelBuffer. Materials, LUT owners and makeup slots are kept as stacks, so
 * removing one sticker brings back what it covered.
 */
#include "marlo/engine/beauty_media_engine.h"

#include <math.h>

#include <algorithm>

#include "base/rtc_base/time_utils.h"
#include "marlo/algorithm/alg_ai_segment.h"
#include "marlo/algorithm/alg_autofilter.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_face_nexa.h"
#include "marlo/algorithm/alg_input_data.h"
#include "marlo/component/anchor_follow_component.h"
#include "marlo/component/ar_writing_component.h"
#include "marlo/component/auto_filter_component.h"
#include "marlo/component/background_process_component.h"
#include "marlo/component/beauty_compose_component.h"
#include "marlo/component/beauty_filter_component.h"
#include "marlo/component/buffing_components.h"
#include "marlo/component/face_buffing_component.h"
#include "marlo/component/face_mosaic_component.h"
#include "marlo/component/hair_recolor_component.h"
#include "marlo/component/image_components.h"
#include "marlo/component/makeup_component.h"
#include "marlo/component/render_chain_component.h"
#include "marlo/component/render_to_component.h"
#include "marlo/component/shape_components.h"
#include "marlo/component/sprite_component.h"
#include "marlo/component/yuv_rgb_component.h"
#include "marlo/engine/biz_stat_helper.h"
#include "marlo/engine/common.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/global_config.h"
#include "marlo/engine/image.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/node.h"
#include "marlo/engine/render_cache.h"
#include "marlo/engine/scene.h"
#include "marlo/rhi/gl_api.h"
#include "marlo/rhi/gl_device.h"
#include "marlo/rhi/gl_render.h"
#include "marlo/rhi/zeph_eagl_context.h"
#include "platform/gl/eagl_context.h"
#include "platform/media/pixel_buffer.h"

namespace marlo {
namespace {

// These two paths are used here as a probe: CheckBuiltInResource only asks whether both files
// exist, as a sign that the resource folder is in place.
constexpr char kBuiltInVertex[] =
    "marlo_res/shaders/TexturePositionMVP.vert.marlo";
constexpr char kBuiltInFragment[] =
    "marlo_res/shaders/TexturePosition.frag.marlo";
// The destructor unregisters the gesture observer under this name, so it must match the name used
// when registering.
constexpr char kGestureObserverName[] = "AlgNexaGestureDetectFunc";
// Format of the targets the engine allocates itself; targets wrapped around a caller's texture or
// buffer do not use it.
constexpr PixelFormat kEngineTargetFormat = 2;
// The constructor gives slot 0 its camera and leaves the other slots empty, so test a slot before
// using it.
constexpr int kCameraCount = 4;
// The material camera's depth range: deep enough for any sticker's z.
constexpr float kCameraNear = -10000.f;
constexpr float kCameraFar = 10000.f;

// Three-plane buffers are taken as input only: the conversion to YUV writes
// two planes.
enum class BufferKind { kRgb, kTwoPlaneYuv, kThreePlaneYuv, kUnsupported };

// Sorts a buffer by how it has to be bound. Null maps to kUnsupported, so callers need one check
// for both a missing buffer and an unknown format.
BufferKind PixelBufferKindOf(platform::CVPixelBuffer* buffer) {
  if (!buffer)
    return BufferKind::kUnsupported;
  switch (platform::CVPixelBufferGetPixelFormatType(buffer)) {
    case platform::kCVPixelFormatType_32BGRA:
    case platform::kCVPixelFormatType_32RGBA:
      return BufferKind::kRgb;
    case platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
    case platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
      return BufferKind::kTwoPlaneYuv;
    case platform::kCVPixelFormatType_420YpCbCr8Planar:
    case platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange:
      return BufferKind::kThreePlaneYuv;
    default:
      return BufferKind::kUnsupported;
  }
}

// Returns the first component of the class or one derived from it, as a counted reference, or
// null. The IsKindOf test has to come before the static_cast, which checks nothing itself.
template <class C>
SharedRef<C> FindComponentIn(const std::vector<SharedRef<Component>>& list) {
  for (const auto& c : list) {
    if (Component::IsKindOf(c.get(), C::TypeId()))
      return SharedRef<C>(static_cast<C*>(c.get()));
  }
  return nullptr;
}

// The same search over the chain's steps. It accepts a null chain, which lets the getters and
// setters built on it run before InitBasicNode.
template <class C>
SharedRef<C> FindChainStep(const RenderChainComponent* chain) {
  if (!chain)
    return nullptr;
  for (const auto& step : chain->GetSteps()) {
    if (Component::IsKindOf(step.get(), C::TypeId()))
      return SharedRef<C>(static_cast<C*>(step.get()));
  }
  return nullptr;
}

}  // namespace

// The algorithm engine is given a bare pointer to the context, which is why the destructor has to
// end it first. cameras_[0] and material_frame_ are made here, not in InitBasicNode, because
// SetOutRect may run the layout code before a scene exists, and that code dereferences
// material_frame_ without a test.
BeautyMediaEngine::BeautyMediaEngine(bool with_worker_thread) {
  context_ = SharedRef<Engine>(new Engine(with_worker_thread));
  InitWithContext(context_.get());
  alg_engine_ = CreateRef<algorithm::AlgEngine>(context_.get());
  cameras_.resize(kCameraCount);
  cameras_[0] = SharedRef<Camera>(new Camera());
  material_frame_ = SharedRef<AnchorFrame>(new AnchorFrame());
}

BeautyMediaEngine::~BeautyMediaEngine() {
  // The observer goes first, while the members its callback could reach are still whole.
  if (alg_engine_)
    alg_engine_->UnRegisterFuncByName(kGestureObserverName, this);
  if (context_ && context_->GetBizStatHelper())
    context_->GetBizStatHelper()->OnEngineDestroy();
  // These references are dropped before SetScene(nullptr) below. One kept here would hold its node
  // and components alive, and through them a count on the algorithm engine.
  render_chain_ = nullptr;
  chain_node_ = nullptr;
  background_node_ = nullptr;
  background_yuv_node_ = nullptr;
  // Material stickers hold GL objects: they go while the device is there.
  materials_.clear();
  lut_owners_.clear();
  held_makeup_slots_.clear();
  material_node_ = nullptr;
  base_node_ = nullptr;
  // The algorithm engine goes before the context: its workers may still
  // reach the context's file utility, statistics and device, and hold no
  // count on it. The scene's components hold it too, so the scene goes
  // first and the last count is dropped here, joining the workers.
  if (context_)
    context_->SetScene(nullptr);
  alg_engine_ = nullptr;
  if (context_)
    context_->Release();
  context_ = nullptr;
  // Letting go of the wrapped context leaves none current; the caller's
  // thread keeps drawing on its own.
  if (caller_context_)
    platform::EAGLContext::setCurrentContext(caller_context_);
  MARLO_LOG(4, "delete BeautyMediaEngine sucess");
}

// Returns 1 on success and 0 on failure. This is the reverse of ZephEAGLContext::Create below,
// where 0 means success.
int BeautyMediaEngine::Init(bool with_context) {
  if (!context_->InitGL(with_context))
    return 0;
  // Without a context of its own the engine draws on the caller's: wrap it,
  // so that pixel buffers can be textures and are flushed every frame.
  auto* device = dynamic_cast<GLDevice*>(context_->GetDevice().get());
  // Wrapping applies only to a GL device that has no context yet. If the calling thread has no
  // current context either, nothing is wrapped and Init carries on without one.
  if (!with_context && device && !device->GetContext()) {
    if (std::shared_ptr<platform::EAGLContext> current =
            platform::EAGLContext::currentContext()) {
      SharedRef<ZephEAGLContext> wrapped =
          CreateRef<ZephEAGLContext>(context_.get());
      if (wrapped && wrapped->Create(current, false) == 0) {
        device->SetContext(wrapped);
        // Kept so that the destructor can make the caller's context current again.
        caller_context_ = current;
      }
    }
  }
  // Tables and other resources are found under the folder the built-in
  // shaders come from, unless the owner named another.
  GlobalConfig& config = Engine::GetGlobalConfig();
  SharedRef<FileUtil>& files = context_->GetFileUtil();
  // The config belongs to the process, not to this engine, and a root that is already set is left
  // alone. With several engines, the first one to get here decides the folder.
  if (config.resource_root().empty() && files &&
      !files->default_root().empty()) {
    config.SetResourceRoot(files->default_root());
  }
  return CheckBuiltInResource() ? 1 : 0;
}

// A missing file utility counts as missing resources, and Init then returns 0.
bool BeautyMediaEngine::CheckBuiltInResource() {
  SharedRef<FileUtil>& files = context_->GetFileUtil();
  bool ok = files && files->Exists(files->GetFullPath(kBuiltInVertex)) &&
            files->Exists(files->GetFullPath(kBuiltInFragment));
  if (!ok)
    MARLO_LOG(6, "CheckBuiltInResource TexturePositionMVP Faild!!!");
  return ok;
}

// Builds the tree: the base node holds the chain node and then the material node, so stickers
// follow the processed picture in child order. Output components are later added to the base node,
// the parent of both.
void BeautyMediaEngine::InitBasicNode() {
  SharedRef<Scene> scene = CreateRef<Scene>(context_.get());
  context_->SetScene(scene);
  base_node_ = Node::Create(context_.get());
  scene->AddChild(base_node_);
  chain_node_ = Node::Create(context_.get());
  base_node_->AddChild(chain_node_);
  render_chain_ = CreateRef<RenderChainComponent>(context_.get());
  chain_node_->AddComponent(render_chain_);
  // The beauty filter is the one step present from the start. Whitening, HSV and LUT switches can
  // therefore find it without creating it, while other steps are added when they are first needed.
  render_chain_->AddStepWithKey(
      CreateRef<BeautyFilterComponent>(context_.get(), alg_engine_),
      kChainKeyBeautyFilter);
  material_node_ = Node::Create(context_.get());
  base_node_->AddChild(material_node_);
  MARLO_LOG(4, "InitBasicNode sucess");
}

// A viewport equal to a default-constructed one counts as unset. The first size to arrive wins,
// and a viewport the owner chose is never overwritten here.
void BeautyMediaEngine::SetViewportIfUnset(int32_t width, int32_t height) {
  SharedRef<Scene>& scene = context_->GetScene();
  if (scene && scene->GetViewport() == RHIViewport{})
    scene->SetViewport({0, 0, width, height});
}

// Wraps an existing GL texture as the chain's input. Without a custom output rectangle the output
// follows the input size; with one, the chain keeps its rectangle and only the texture changes.
void BeautyMediaEngine::SetInputTexture(uint32_t name,
                                        int32_t width,
                                        int32_t height) {
  const SSize size{width, height, 0};
  // Only the first input may set the viewport. The flag is raised at the end of the call, so this
  // test still sees the state from before it.
  if (!input_texture_set_)
    SetViewportIfUnset(width, height);
  SharedRef<RHIDevice>& device = context_->GetDevice();
  SharedRef<RHITexture2D> texture =
      device ? device->NewTextureWithId(name, size) : nullptr;
  if (render_chain_) {
    if (custom_out_rect_) {
      render_chain_->SetTextureAutoRect(texture, false);
    } else {
      render_chain_->SetTexture(texture);
      // Cheap to repeat for each frame: SetOutRect returns at once while the size stays the same.
      SetOutRect(Rect(0, 0, width, height), false);
    }
  }
  MARLO_LOG(3, "SetInputTexture %d", name);
  input_size_ = size;
  alg_engine_->SetTextureSize({width, height, 0});
  input_texture_set_ = true;
}

// Sets the area the chain draws into and everything that depends on its size. An equal rectangle
// returns early, which matters because the rest clears the render target cache and would otherwise
// do so on every frame.
void BeautyMediaEngine::SetOutRect(const Rect& rect, bool custom) {
  if (rect.Equals(out_rect_))
    return;
  custom_out_rect_ = custom;
  if (render_chain_)
    render_chain_->SetTextureRect(rect, true);
  alg_engine_->SetOutRect(rect, custom);
  // Stored before SetOutSize, because the layout code called from there reads out_rect_ and would
  // otherwise lay things out for the previous size.
  out_rect_ = rect;
  MARLO_LOG(4, "SetOutRect:origin(%f,%f) size(%f,%f)", rect.x, rect.y,
            rect.width, rect.height);
  // The fraction is cut off here, so a width of 719.9 is reported as 719. The layout itself uses
  // the float rectangle.
  SetOutSize(
      {static_cast<int32_t>(rect.width), static_cast<int32_t>(rect.height), 0});
}

// Recomputes the material camera and backdrop for the new output, then empties the cache, whose
// targets were made for earlier sizes. The argument is only logged; the layout takes its size from
// out_rect_.
void BeautyMediaEngine::SetOutSize(const SSize& size) {
  MARLO_LOG(4, "SetOutSize:%d %d", size.width, size.height);
  UpdateDebugNodesLayout();
  context_->GetRenderTargetCache()->Clear();
}

// Finds the component on the base node that redirects drawing into a target, or adds one, so that
// all output calls share it. The node holds the count, so the returned pointer is borrowed. It is
// null until InitBasicNode has run.
RenderToComponent* BeautyMediaEngine::OutputTarget() {
  if (!base_node_)
    return nullptr;
  SharedRef<RenderToComponent> found =
      FindComponentIn<RenderToComponent>(base_node_->GetComponents());
  if (found)
    return found.get();
  SharedRef<RenderToComponent> made =
      CreateRef<RenderToComponent>(context_.get());
  base_node_->AddComponent(made);
  return made.get();
}

// Shows the rendered target on screen as well. Callers use it only at the moment they create the
// target, so repeated output calls do not stack up sprites. It needs base_node_, which
// OutputTarget has already checked for them.
void BeautyMediaEngine::AddScreenSprite() {
  SharedRef<SpriteComponent> sprite =
      CreateRef<SpriteComponent>(context_.get());
  sprite->SetFlipY(!alg_engine_->render_flip_y);
  base_node_->AddComponent(sprite);
  SetViewportIfUnset(static_cast<int32_t>(out_rect_.width),
                     static_cast<int32_t>(out_rect_.height));
}

// Gives the engine a texture of its own in the size of out_rect_ and returns its GL name. It
// returns 0 when the rectangle has no area or there is no base node, and kNoOutputTexture when no
// valid texture could be made.
int32_t BeautyMediaEngine::AutoGenOutTexture() {
  // Written as a negated comparison so that a NaN size is turned away too; a plain "<= 0" test
  // would let it pass.
  if (!(out_rect_.width * out_rect_.height > 0)) {
    MARLO_LOG(5, "Assert failed: %s", "mOutSize size must > 0");
    return 0;
  }
  RenderToComponent* output = OutputTarget();
  if (!output)
    return 0;
  const int32_t width = static_cast<int32_t>(out_rect_.width);
  const int32_t height = static_cast<int32_t>(out_rect_.height);
  SharedRef<RHIRenderTarget> target = output->GetTarget();
  // An existing target is reused. Going from 720x1280 to 1080x1920 resizes it in place, and a call
  // with an unchanged size just returns the name again.
  if (target) {
    SharedRef<RHITexture2D> texture = target->GetTexture();
    const SSize size = texture ? texture->GetSize() : SSize();
    if (size.width != width || size.height != height) {
      target->Resize(width, height);
      MARLO_LOG(4, "AutoGenOutTexture resize:%d %d", width, height);
    }
  } else {
    SharedRef<RHIDevice>& device = context_->GetDevice();
    target = device ? device->NewRenderTarget({width, height, 0},
                                              kEngineTargetFormat)
                    : nullptr;
    // A rectangle below one pixel passes the area check but makes no
    // target: there is no texture to return.
    if (!target)
      return kNoOutputTexture;
    output->SetTarget(target);
    if (to_screen_)
      AddScreenSprite();
    MARLO_LOG(4, "AutoGenOutTexture");
  }
  // The name is read after any resize or creation, so that it belongs to the texture the target
  // holds now.
  auto* texture = dynamic_cast<GLTexture2D*>(target->GetTexture().get());
  if (!texture || !texture->IsValid())
    return kNoOutputTexture;
  return static_cast<int32_t>(texture->GetTextureId());
}

// Makes the engine draw into a texture the caller owns. The first call creates the target and, for
// screen output, its sprite; later calls only change what the target is attached to.
void BeautyMediaEngine::SetOutTexture(uint32_t name,
                                      int32_t width,
                                      int32_t height) {
  RenderToComponent* output = OutputTarget();
  if (!output)
    return;
  SharedRef<RHIRenderTarget> target = output->GetTarget();
  auto* device = dynamic_cast<GLDevice*>(context_->GetDevice().get());
  if (!target) {
    if (!device)
      return;
    // This target starts without a texture. The code below attaches one, since the size comparison
    // finds no current texture.
    target = CreateRef<GLRenderTarget>(context_.get(), device);
    output->SetTarget(target);
    if (to_screen_)
      AddScreenSprite();
    MARLO_LOG(4, "SetOutTexture: add target toscreen:%d", to_screen_ ? 1 : 0);
  }
  const SSize size{width, height, 0};
  SharedRef<RHITexture2D> current = target->GetTexture();
  // With the size unchanged, the existing wrapper is pointed at the new name instead of building
  // another one, which suits callers that alternate between textures of one size.
  if (current && current->GetSize().width == width &&
      current->GetSize().height == height) {
    current->SetTextureId(name);
    return;
  }
  SharedRef<RHITexture2D> texture =
      device ? device->NewTextureWithId(name, size) : nullptr;
  target->SetTexture(texture);
  MARLO_LOG(4, "SetOutTexture new %d size(%d,%d)", name, width, height);
}

// Hands a frame to the algorithm engine and nothing else: the picture to draw comes in through
// SetInputTexture or SetInputPixelBuffer. It returns 0 whether or not the input object could be
// made.
int32_t BeautyMediaEngine::ProcessPixelBuffer(platform::CVPixelBuffer* buffer,
                                              int64_t input_angle,
                                              int64_t output_angle,
                                              int64_t flip_axis,
                                              const ExposureRecord& exposure,
                                              float brightness) {
  SharedRef<algorithm::AlgInputDataPixelBuffer> input =
      CreateRef<algorithm::AlgInputDataPixelBuffer>(
          context_.get(), buffer, input_angle, output_angle, flip_axis);
  if (!input)
    return 0;
  algorithm::ExposureInfo info;
  // iso and brightness are copied even when there is no EXIF data; the valid flag is what tells
  // the two cases apart.
  info.valid = exposure.has_exif;
  info.iso = exposure.iso;
  info.brightness = brightness;
  input->SetExposureInfo(info);
  alg_engine_->SetInputData(input);
  alg_engine_->ProcessFrame(false);
  return 0;
}

// Mode 2 selects the skin class and every other mode the surface class. A step of the class not
// selected is not found. With create set, a new step is returned but not added to the chain; that
// is left to the caller.
SharedRef<BasicBuffingComponent> BeautyMediaEngine::GetBuffingComponent(
    bool create) {
  SharedRef<BasicBuffingComponent> found;
  if (render_chain_ && buffing_mode_ == 2)
    found = render_chain_->FindSkinBuffingComponent();
  else if (render_chain_)
    found = render_chain_->FindSurfaceBuffingComponent();
  if (found || !create)
    return found;
  if (buffing_mode_ == 2)
    return SkinBuffingComponent::Create(context_.get(), alg_engine_);
  return SurfaceBuffingComponent::Create(context_.get(), alg_engine_);
}

SharedRef<AutoFilterComponent> BeautyMediaEngine::GetAutoFilterComponent()
    const {
  return render_chain_ ? render_chain_->FindAutoFilterComponent() : nullptr;
}

// The local shared_ptr ends with this call, so the returned pointer is good only while the
// algorithm engine keeps its own count. Use it at once and do not store it. It is null when there
// is no such algorithm.
algorithm::AlgAutofilter* BeautyMediaEngine::GetAutofilterAlgorithm() const {
  std::shared_ptr<algorithm::AlgBizBase> alg =
      alg_engine_->GetAlgorithm(algorithm::AlgAutofilter::kBizType);
  return dynamic_cast<algorithm::AlgAutofilter*>(alg.get());
}

algorithm::AlgFaceNexa* BeautyMediaEngine::GetFaceShapeAlgorithm() const {
  std::shared_ptr<algorithm::AlgBizBase> alg =
      alg_engine_->GetAlgorithm(algorithm::AlgFaceNexa::kBizType);
  return dynamic_cast<algorithm::AlgFaceNexa*>(alg.get());
}

// Switches one effect by its number. Types 1, 3, 8 and 24 follow one pattern: switching on creates
// the step if needed, and switching off leaves it in the chain with its strengths but never
// creates it. Types 2, 7, 9 and 21 have their own methods, and 23 has no step at all.
void BeautyMediaEngine::SetBeautyType(int32_t type,
                                      bool enable,
                                      bool debug_lines,
                                      int32_t mode) {
  switch (type) {
    case 0: {
      const int32_t old = buffing_mode_;
      // Mode 0 means "keep the current mode". While power saving is on, a requested mode is
      // ignored here, so the one picked by SetPowerSaving stands.
      if (mode > 0 && !power_saving_)
        buffing_mode_ = mode;
      SharedRef<BasicBuffingComponent> buffing = GetBuffingComponent(false);
      // Any mode other than the old one, 0 included, puts the current
      // mode's step at key 10; a step of the other class is dropped with
      // its strengths.
      if ((enable && !buffing) || mode != old) {
        // Going from mode 1 to 2, the lookup above searches for a skin step and finds none. This
        // call makes one, and the surface step is then removed under the shared key. With mode 0
        // and a step already present, that same step is returned.
        buffing = GetBuffingComponent(true);
        if (render_chain_ && buffing) {
          // Removal comes first so that the key never holds two steps. When the step being added
          // is the one just removed, the local reference keeps it alive in between.
          render_chain_->RemoveStep(kChainKeyBuffing);
          render_chain_->AddStepWithKey(buffing, kChainKeyBuffing);
        }
      }
      if (buffing)
        buffing->SetEnabled(enable);
      break;
    }
    case 4:
    case 5:
    case 6:
      if (SharedRef<BeautyFilterComponent> filter = GetBeautyFilter()) {
        if (type == 4)
          filter->SetWhiteningEnabled(enable);
        else if (type == 5)
          filter->SetHsvEnabled(enable);
      }
      if (type == 6) {
        // The LUT is not switched on the filter directly, because a sticker may own it. The
        // application's wish is recorded and the application becomes the latest owner, even when
        // it switches the LUT off.
        app_lut_.enabled = enable;
        TakeLut("");
      }
      break;
    case 3: {
      SharedRef<FaceShapeComponent> shape =
          FindChainStep<FaceShapeComponent>(render_chain_.get());
      if (enable && !shape && render_chain_) {
        shape = CreateRef<FaceShapeComponent>(context_.get(), alg_engine_);
        if (shape)
          render_chain_->AddStepWithKey(shape, kChainKeyFaceShape);
      }
      if (shape) {
        shape->SetFaceShapeEnabled(enable);
        shape->SetDebugDraw(debug_lines);
        // Modes 12 to 14 strengthen every later face-shape value.
        shape->SetShapeScale(mode >= 12 && mode <= 14 ? mode - 10.f : 1.f);
      }
      break;
    }
    case 8: {
      SharedRef<BodyShapeComponent> shape =
          FindChainStep<BodyShapeComponent>(render_chain_.get());
      if (enable && !shape && render_chain_) {
        shape = CreateRef<BodyShapeComponent>(context_.get(), alg_engine_);
        if (shape)
          render_chain_->AddStepWithKey(shape, kChainKeyBodyShape);
      }
      if (shape) {
        shape->SetBodyShapeEnabled(enable);
        shape->SetDebugDraw(debug_lines);
      }
      break;
    }
    case 7:
      SetBackgroundProcess(enable);
      break;
    case 9:
      SetHairRecolor(enable);
      break;
    case 2:
      SetMakeup(enable, debug_lines, mode);
      break;
    case 21:
      SetAutoFilter(enable, debug_lines);
      break;
    case 23:
      // This switch lives on the face algorithm, not on a chain step, so it has an effect only
      // once that algorithm exists.
      if (algorithm::AlgFaceNexa* face = GetFaceShapeAlgorithm())
        face->SetAutoFaceShapeEnabled(enable);
      break;
    case 1: {
      SharedRef<FaceBuffingComponent> buffing = GetFaceBuffing();
      if (enable && !buffing && render_chain_) {
        buffing = FaceBuffingComponent::Create(context_.get(), alg_engine_);
        if (buffing)
          render_chain_->AddStepWithKey(buffing, kChainKeyFaceBuffing);
      }
      if (buffing)
        buffing->SetEnabled(enable);
      // The highlight over the smoothed face follows the same switch; it
      // shows only once parameter 16 gives it a strength.
      SharedRef<BeautyComposeComponent> compose = GetBeautyCompose();
      if (enable && !compose && render_chain_) {
        compose = BeautyComposeComponent::Create(context_.get(), alg_engine_);
        if (compose)
          render_chain_->AddStepWithKey(compose, kChainKeyBeautyCompose);
      }
      if (compose)
        compose->SetComposeEnabled(enable);
      break;
    }
    case 24: {
      SharedRef<FaceEffectsMosaicingComponent> mosaic = GetMosaic();
      if (!mosaic && enable && render_chain_) {
        mosaic =
            FaceEffectsMosaicingComponent::Create(context_.get(), alg_engine_);
        if (mosaic)
          render_chain_->AddStepWithKey(mosaic, kChainKeyMosaic);
      }
      if (mosaic)
        mosaic->SetEnabled(enable);
      break;
    }
    default:
      // The other types' components come with their own issues.
      break;
  }
  // Reported after the work, and for unhandled types too. Nested switches are therefore reported
  // first: enabling type 21 reports type 0 before 21.
  if (BizStatHelper* stats = context_->GetBizStatHelper().get())
    stats->OnBeautyTypeSwitch(type, enable);
}

// Background processing and a backdrop picture exclude each other. Enabling this removes the
// picture, and installing a picture switches this off.
void BeautyMediaEngine::SetBackgroundProcess(bool enable) {
  SharedRef<BackgroundProcessComponent> bg = GetBackgroundProcessComponent();
  if (enable && !bg && render_chain_) {
    bg = CreateRef<BackgroundProcessComponent>(context_.get(), alg_engine_);
    if (bg)
      render_chain_->AddStepWithKey(bg, kChainKeyBackground);
  }
  if (bg)
    bg->SetEnabled(enable);
  if (enable)
    InstallSegmentBackground(nullptr, false, false);
}

void BeautyMediaEngine::SetHairRecolor(bool enable) {
  SharedRef<HairRecolorComponent> hair = GetHairRecolorComponent();
  if (enable && !hair && render_chain_) {
    hair = CreateRef<HairRecolorComponent>(context_.get(), alg_engine_);
    if (hair)
      render_chain_->AddStepWithKey(hair, kChainKeyHairRecolor);
  }
  if (hair)
    hair->SetEnabled(enable);
}

SharedRef<HairRecolorComponent> BeautyMediaEngine::GetHairRecolorComponent()
    const {
  return FindChainStep<HairRecolorComponent>(render_chain_.get());
}

// Clamps each channel to 0..1, so 1.4 becomes 1. The colour is not remembered without a step, so
// type 9 must have been enabled before.
void BeautyMediaEngine::SetHairColor(float red, float green, float blue) {
  auto unit = [](float v) { return std::clamp(v, 0.f, 1.f); };
  if (SharedRef<HairRecolorComponent> hair = GetHairRecolorComponent())
    hair->SetHairColor(unit(red), unit(green), unit(blue));
}

SharedRef<ArWritingComponent> BeautyMediaEngine::GetArWritingComponent() const {
  return FindChainStep<ArWritingComponent>(render_chain_.get());
}

// The mode is applied on every call, also when switching off. Switching off before the first
// enable does nothing, since there is no step yet.
void BeautyMediaEngine::SetArWriting(bool enable, int32_t mode) {
  SharedRef<ArWritingComponent> writing = GetArWritingComponent();
  if (!writing && enable && render_chain_) {
    writing = CreateRef<ArWritingComponent>(context_.get(), alg_engine_);
    if (writing)
      render_chain_->AddStepWithKey(writing, kChainKeyArWriting);
  }
  if (!writing)
    return;
  writing->SetEnabled(enable);
  writing->SetRenderMode(mode);
}

SharedRef<BackgroundProcessComponent>
BeautyMediaEngine::GetBackgroundProcessComponent() const {
  return FindChainStep<BackgroundProcessComponent>(render_chain_.get());
}

// Loads a picture to stand behind the segmented person. An empty path, or a file that yields no
// pixels, removes the current backdrop instead of leaving the old one up.
void BeautyMediaEngine::SetSegmentBackground(const std::string& path,
                                             bool flip_x,
                                             bool flip_y) {
  if (!path.empty()) {
    SharedRef<Image> image =
        Image::CreateFromFile(context_->GetFileUtil().get(), path);
    if (image && image->EnsureLoaded(false) && image->GetData()) {
      PlanarImage picture;
      // Only the first plane is filled, as for packed pixels. The memory belongs to the image,
      // which this scope keeps alive until the install call returns.
      picture.planes[0] = image->GetData();
      picture.width = static_cast<uint16_t>(image->width());
      picture.height = static_cast<uint16_t>(image->height());
      picture.format = image->pixel_format();
      InstallSegmentBackground(&picture, flip_x, flip_y);
      return;
    }
  }
  InstallSegmentBackground(nullptr, flip_x, flip_y);
}

// Puts a picture behind the person, or takes it away when the image is null or empty. One sprite
// node under the material node is reused for successive pictures. A format the device supports is
// uploaded directly, while I420 goes through a conversion node first.
void BeautyMediaEngine::InstallSegmentBackground(const PlanarImage* image,
                                                 bool flip_x,
                                                 bool flip_y) {
  if (!image || image->width == 0 || image->height == 0) {
    if (background_node_) {
      background_node_->RemoveFromParent();
      background_node_ = nullptr;
      background_yuv_node_ = nullptr;
    }
    return;
  }
  if (!background_node_ && material_node_) {
    SharedRef<Node> node = Node::Create(context_.get());
    auto sprite = CreateRef<SpriteComponent>(context_.get());
    auto mask = CreateRef<SegmentMaskComponent>(context_.get(), alg_engine_);
    if (node && sprite && mask) {
      sprite->SetBlendFunc(1, 0x303);
      node->AddComponent(sprite);
      node->AddComponent(mask);
      // As a child of the material node the backdrop is drawn through the material camera, which
      // LayoutSegmentBackground counts on. It is stored in background_node_ only when all its
      // parts were made.
      material_node_->AddChild(node);
      background_node_ = node;
    }
  }
  SpriteComponent* sprite = FindSpriteComponent(background_node_.get());
  RHIDevice* device = context_->GetDevice().get();
  const SSize size{image->width, image->height, 1};
  if (sprite && device && device->IsPixelFormatSupported(image->format)) {
    sprite->SetTexture(device->NewTexture(
        RHITextureDescriptor::Create(image->format, size), image->planes[0]));
    sprite->SetFlipY(flip_y);
    sprite->SetFlipX(flip_x);
  } else if (sprite && device && image->format == kPlanarI420) {
    // I420 planes need converting before a sprite can show them. A small tree outside the scene
    // does it: the child draws the conversion, the parent redirects it into a target, and the
    // sprite shows that target's texture.
    RenderToComponent* render_to = nullptr;
    if (background_yuv_node_) {
      for (const SharedRef<Component>& c :
           background_yuv_node_->GetComponents()) {
        if (Component::IsKindOf(c.get(), RenderToComponent::TypeId()))
          render_to = static_cast<RenderToComponent*>(c.get());
      }
    }
    // A picture of another size gets a target of its own size: the old
    // one would crop or stretch it.
    SharedRef<RHITexture2D> current = render_to && render_to->GetTarget()
                                          ? render_to->GetTarget()->GetTexture()
                                          : nullptr;
    if (!current || !SSize::Equals(current->GetSize(), size)) {
      SharedRef<Node> yuv = background_yuv_node_;
      // The node and its render_to component are always made together here. An existing node has
      // therefore already supplied render_to in the loop above, and SetTarget below depends on
      // that.
      if (!yuv) {
        yuv = Node::Create(context_.get());
        SharedRef<Node> child = Node::Create(context_.get());
        child->AddComponent(CreateRef<YUV2RGBComponent>(context_.get()));
        yuv->AddChild(child);
        auto target_holder = CreateRef<RenderToComponent>(context_.get());
        yuv->AddComponent(target_holder);
        render_to = target_holder.get();
      }
      render_to->SetTarget(device->NewRenderTarget(size, kEngineTargetFormat));
      background_yuv_node_ = yuv;
      if (render_to->GetTarget())
        sprite->SetTexture(render_to->GetTarget()->GetTexture());
      sprite->SetFlipY(flip_y);
      sprite->SetFlipX(flip_x);
    }
    // background_yuv_node_ is set by now: either it supplied the current texture or the block
    // above has just stored it.
    SharedRef<Node> child = background_yuv_node_->GetFirstChild();
    YUV2RGBComponent* yuv_rgb = nullptr;
    for (const SharedRef<Component>& c :
         child ? child->GetComponents() : std::vector<SharedRef<Component>>()) {
      if (Component::IsKindOf(c.get(), YUV2RGBComponent::TypeId()))
        yuv_rgb = static_cast<YUV2RGBComponent*>(c.get());
    }
    // CheckYUV420Buffer takes a pointer it may write through, while the caller's image is const,
    // so it works on a copy.
    PlanarImage planes = *image;
    if (yuv_rgb && CheckYUV420Buffer(&planes) &&
        yuv_rgb->SetYuvBuffer(planes, 0, 0)) {
      // The node is not part of the scene, so Render does not reach it. This visit draws the
      // conversion, once for each installed picture.
      background_yuv_node_->Visit(GetDefaultSpriteDrawParams());
    }
  }
  LayoutSegmentBackground();
  // Switches background processing off now that a picture takes its place. This cannot loop:
  // SetBackgroundProcess calls back into this method only when enabling, and then with a null
  // image, which returns early.
  SetBeautyType(7, false, false, 0);
}

// The padding is a field of the segmentation algorithm, so the call has an effect only while that
// algorithm exists. The static_cast relies on kBizType naming exactly that class.
void BeautyMediaEngine::SetSegmentForegroundPadding(int32_t padding) {
  if (!alg_engine_)
    return;
  auto* seg = static_cast<algorithm::AlgAISegment*>(
      alg_engine_->GetAlgorithm(algorithm::AlgAISegment::kBizType).get());
  if (seg)
    seg->foreground_padding = padding;
}

void BeautyMediaEngine::SetSegmentBackgroundProcessType(int32_t type) {
  if (SharedRef<BackgroundProcessComponent> bg =
          GetBackgroundProcessComponent()) {
    bg->SetBackgroundProcessType(type);
  }
}

// Kept on the algorithm engine itself, so unlike the foreground padding it can be set before the
// segmentation algorithm exists.
void BeautyMediaEngine::SetSegmentPerformanceMode(int32_t mode) {
  if (alg_engine_)
    alg_engine_->segment_performance_mode = mode;
}

void BeautyMediaEngine::SetAlgInputMode(int32_t mode) {
  if (alg_engine_)
    alg_engine_->SetAlgInputMode(mode);
}

// While the automatic filter is on it takes over whitening and skin redness and forces buffing on.
// The user's own settings are parked in the algorithm object and put back when the filter goes
// off.
void BeautyMediaEngine::SetAutoFilter(bool enable, bool debug_lines) {
  SharedRef<AutoFilterComponent> filter = GetAutoFilterComponent();
  if (enable && !filter && render_chain_) {
    filter = AutoFilterComponent::Create(context_.get(), alg_engine_);
    if (filter)
      render_chain_->AddStepWithKey(filter, kChainKeyAutoFilter);
  }
  if (filter)
    filter->SetEnabled(enable);
  algorithm::AlgAutofilter* alg = GetAutofilterAlgorithm();
  if (!alg)
    return;
  alg->SetMode(enable);
  if (enable) {
    // The user's whitening and buffing come back when the filter goes off.
    algorithm::AutoFilterSavedSettings saved;
    // Read before the calls below change them. A whitening of 0.6 is stored here, set to 0 for as
    // long as the filter runs, and restored to 0.6 afterwards.
    saved.whiteningEnabled = IsBeautyTypeEnabled(4);
    saved.buffingEnabled = IsBeautyTypeEnabled(0);
    saved.whitening = GetBeautyParam(3);
    saved.skinRed = GetBeautyParam(14);
    saved.buffing = GetBeautyParam(1);
    saved.sharpen = GetBeautyParam(2);
    alg->PutFeatures(saved);
    // Mode 0 keeps the user's buffing mode, so only the switch is forced.
    SetBeautyType(0, true, debug_lines, 0);
    SetBeautyParam(3, 0.f);
    SetBeautyParam(14, 0.f);
    return;
  }
  algorithm::AutoFilterSavedSettings saved;
  alg->TakeFeatures(saved);
  // With nothing valid to restore, the current settings are left as they are.
  if (!saved.valid)
    return;
  // Switches come before strengths, because parameters 1 and 2 reach only a buffing step that is
  // already in the chain, and the type 0 call puts one there.
  SetBeautyType(4, saved.whiteningEnabled, false, 0);
  SetBeautyType(0, saved.buffingEnabled, false, 0);
  SetBeautyParam(3, saved.whitening);
  SetBeautyParam(14, saved.skinRed);
  SetBeautyParam(1, saved.buffing);
  SetBeautyParam(2, saved.sharpen);
}

// Routes a strength to the step that owns it: 1 and 2 to buffing, the ids in kFaceBuffingParams to
// face buffing, 24 to the mosaic, and the rest to the beauty filter. Apart from the LUT strength,
// a value whose step does not exist yet is dropped, so enable the type first. Unknown ids are
// ignored.
void BeautyMediaEngine::SetBeautyParam(int32_t param, float value) {
  // The statistics hear about every call, including values that are then ignored.
  if (BizStatHelper* stats = context_->GetBizStatHelper().get())
    stats->OnBeautyParamChanged(param, value);
  if (isnan(value)) {
    // An unset strength, not a value: no shader ever sees a NaN.
    MARLO_LOG(5, "SetBeautyParam: NaN for %d ignored", param);
    return;
  }
  if (param == 1 || param == 2) {
    if (SharedRef<BasicBuffingComponent> buffing = GetBuffingComponent(false)) {
      if (param == 1)
        buffing->SetSmoothIntensity(value);
      else
        buffing->SetSharpenIntensity(value);
    }
    return;
  }
  // A true result means the id belongs to face buffing, even if no step took the value, so such an
  // id never falls through to the filter.
  if (SetFaceBuffingParam(param, value))
    return;
  if (param == 24) {
    if (SharedRef<FaceEffectsMosaicingComponent> mosaic = GetMosaic())
      mosaic->SetIntensity(value);
    return;
  }
  SharedRef<BeautyFilterComponent> filter = GetBeautyFilter();
  if (!filter)
    return;
  switch (param) {
    case 3:
      filter->SetWhiteningAlpha(value);
      break;
    case 6:
      // The application's strength is always remembered but reaches the filter only while the
      // application owns the LUT. With a sticker at 0.8 on top, setting 0.5 changes nothing on
      // screen; once the application owns the LUT again, ApplyLut brings in the 0.5.
      app_lut_.alpha = value;
      if (lut_owners_.empty() || lut_owners_.back().empty())
        filter->SetLutAlpha(value);
      break;
    case 14:
      filter->SetSkinRed(value);
      break;
    case 22:
      filter->SetHsvSaturation(value);
      break;
    case 23:
      filter->SetHsvContrast(value);
      break;
    default:
      break;
  }
}

// Reads the values back from the steps themselves, so a missing step or an unknown id gives 0.
float BeautyMediaEngine::GetBeautyParam(int32_t param) {
  switch (param) {
    case 1:
    case 2: {
      SharedRef<BasicBuffingComponent> buffing = GetBuffingComponent(false);
      if (!buffing)
        return 0.f;
      return param == 1 ? buffing->GetSmoothIntensity()
                        : buffing->GetSharpenIntensity();
    }
    // These three can be read but not set through SetBeautyParam: they come from the automatic
    // filter step.
    case 17:
    case 18:
    case 19: {
      SharedRef<AutoFilterComponent> filter = GetAutoFilterComponent();
      if (!filter)
        return 0.f;
      return param == 17   ? filter->GetLRate()
             : param == 18 ? filter->GetARate()
                           : filter->GetBRate();
    }
    case 24: {
      SharedRef<FaceEffectsMosaicingComponent> mosaic = GetMosaic();
      return mosaic ? mosaic->GetIntensity() : 0.f;
    }
    default:
      break;
  }
  float face_value = 0.f;
  if (GetFaceBuffingParam(param, &face_value))
    return face_value;
  SharedRef<BeautyFilterComponent> filter = GetBeautyFilter();
  if (!filter)
    return 0.f;
  switch (param) {
    case 3:
      return filter->GetWhiteningAlpha();
    case 6:
      // This is the strength in use now, which is the sticker's own while a sticker owns the LUT,
      // and not necessarily the last value the application set.
      return filter->GetLutAlpha();
    case 14:
      return filter->GetSkinRed();
    case 22:
      return filter->GetHsvSaturation();
    case 23:
      return filter->GetHsvContrast();
    default:
      return 0.f;
  }
}

// The value reaches the step only if type 3 has been enabled before. The statistics are told
// either way, and first.
void BeautyMediaEngine::SetFaceShape(int32_t shape_type, float value) {
  if (BizStatHelper* stats = context_->GetBizStatHelper().get())
    stats->OnFaceShapeParamChanged(shape_type, value);
  if (SharedRef<FaceShapeComponent> shape =
          FindChainStep<FaceShapeComponent>(render_chain_.get())) {
    shape->SetFaceShapeParam(shape_type, value);
  }
}

// Works like SetFaceShape, with the step that type 8 creates.
void BeautyMediaEngine::UpdateBodyShapeType(int32_t shape_type, float value) {
  if (BizStatHelper* stats = context_->GetBizStatHelper().get())
    stats->OnBodyShapeParamChanged(shape_type, value);
  if (SharedRef<BodyShapeComponent> shape =
          FindChainStep<BodyShapeComponent>(render_chain_.get())) {
    shape->SetBodyShapeParam(shape_type, value);
  }
  MARLO_LOG(3, "UpdateBodyShapeType:%d scale:%f", shape_type, value);
}

// Changes which buffing class is wanted but does not touch the step already in the chain; the next
// type 0 switch exchanges it. Leaving power saving always goes to mode 1, whatever mode was set
// before.
void BeautyMediaEngine::SetPowerSaving(bool on) {
  if (on == power_saving_)
    return;
  power_saving_ = on;
  alg_engine_->power_saving = on;
  buffing_mode_ = on ? 2 : 1;
}

void BeautyMediaEngine::SetStatEnabled(bool on) {
  if (BizStatHelper* stats = context_->GetBizStatHelper().get())
    stats->SetEnabled(on);
}

// Tells whether an effect is on, and through HasRenderWork decides whether a frame is drawn at
// all. A missing step or algorithm reads as off.
bool BeautyMediaEngine::IsBeautyTypeEnabled(int32_t type) {
  switch (type) {
    case 4:
    case 5:
    case 6: {
      SharedRef<BeautyFilterComponent> filter = GetBeautyFilter();
      // Whitening, HSV and LUT share one step, so the step must be enabled as well as the
      // individual switch.
      if (!filter || !filter->IsEnabled())
        return false;
      if (type == 4)
        return filter->IsWhiteningEnabled();
      if (type == 5)
        return filter->IsHsvEnabled();
      return filter->IsLutEnabled();
    }
    case 0: {
      SharedRef<BasicBuffingComponent> buffing = GetBuffingComponent(false);
      return buffing && buffing->IsEnabled();
    }
    case 7: {
      SharedRef<BackgroundProcessComponent> bg =
          GetBackgroundProcessComponent();
      return bg && bg->GetEnabledFlag();
    }
    case 9: {
      SharedRef<HairRecolorComponent> hair = GetHairRecolorComponent();
      return hair && hair->GetEnabledFlag();
    }
    case 2: {
      SharedRef<MakeupComponent> makeup = GetMakeupComponent();
      return makeup && makeup->GetEnabledFlag();
    }
    case 21: {
      // Types 21 and 23 are read from their algorithms, which hold the switch, and not from the
      // chain.
      algorithm::AlgAutofilter* alg = GetAutofilterAlgorithm();
      return alg && alg->GetMode();
    }
    case 3: {
      SharedRef<FaceShapeComponent> shape =
          FindChainStep<FaceShapeComponent>(render_chain_.get());
      // A shape step must also be active. One that is switched on but inactive reads as off and
      // gives no reason to render.
      return shape && shape->GetEnabledFlag() && shape->IsActive();
    }
    case 8: {
      SharedRef<BodyShapeComponent> shape =
          FindChainStep<BodyShapeComponent>(render_chain_.get());
      return shape && shape->GetEnabledFlag() && shape->IsActive();
    }
    case 23: {
      algorithm::AlgFaceNexa* face = GetFaceShapeAlgorithm();
      return face && face->IsAutoFaceShapeEnabled();
    }
    case 1: {
      SharedRef<FaceBuffingComponent> buffing = GetFaceBuffing();
      return buffing && buffing->GetEnabledFlag();
    }
    case 24: {
      SharedRef<FaceEffectsMosaicingComponent> mosaic = GetMosaic();
      return mosaic && mosaic->GetEnabledFlag();
    }
    default:
      // The components of the other types do not exist yet.
      return false;
  }
}

SharedRef<BeautyFilterComponent> BeautyMediaEngine::GetBeautyFilter() const {
  return FindChainStep<BeautyFilterComponent>(render_chain_.get());
}

SharedRef<FaceBuffingComponent> BeautyMediaEngine::GetFaceBuffing() const {
  return FindChainStep<FaceBuffingComponent>(render_chain_.get());
}

SharedRef<BeautyComposeComponent> BeautyMediaEngine::GetBeautyCompose() const {
  return FindChainStep<BeautyComposeComponent>(render_chain_.get());
}

SharedRef<FaceEffectsMosaicingComponent> BeautyMediaEngine::GetMosaic() const {
  return FindChainStep<FaceEffectsMosaicingComponent>(render_chain_.get());
}

namespace {

// Parameter id -> face-buffing setter and getter.
struct FaceBuffingParam {
  // The same numbering as the param argument of SetBeautyParam and GetBeautyParam.
  int32_t id;
  void (FaceBuffingComponent::*set)(float);
  float (FaceBuffingComponent::*get)() const;
};

// A new face-buffing strength needs only a row here. Choose an id that is not handled elsewhere:
// the table is consulted before the beauty filter, so a row for 3, 6, 14, 22 or 23 would take that
// parameter away from it.
constexpr FaceBuffingParam kFaceBuffingParams[] = {
    {4, &FaceBuffingComponent::SetPouch, &FaceBuffingComponent::GetPouch},
    {5, &FaceBuffingComponent::SetNasolabialFolds,
     &FaceBuffingComponent::GetNasolabialFolds},
    {7, &FaceBuffingComponent::SetWhiteTeeth,
     &FaceBuffingComponent::GetWhiteTeeth},
    {8, &FaceBuffingComponent::SetLipstick, &FaceBuffingComponent::GetLipstick},
    {9, &FaceBuffingComponent::SetBlush, &FaceBuffingComponent::GetBlush},
    {10, &FaceBuffingComponent::SetLipstickColorParam,
     &FaceBuffingComponent::GetLipstickColorParam},
    {11, &FaceBuffingComponent::SetLipstickGlossParam,
     &FaceBuffingComponent::GetLipstickGlossParam},
    {12, &FaceBuffingComponent::SetLipstickBrightnessParam,
     &FaceBuffingComponent::GetLipstickBrightnessParam},
    {13, &FaceBuffingComponent::SetBrightenEye,
     &FaceBuffingComponent::GetBrightenEye},
    {15, &FaceBuffingComponent::SetWrinkles,
     &FaceBuffingComponent::GetWrinkles},
    {16, &FaceBuffingComponent::SetBrightenFace,
     &FaceBuffingComponent::GetBrightenFace},
    {20, &FaceBuffingComponent::SetNeck, &FaceBuffingComponent::GetNeck},
    {21, &FaceBuffingComponent::SetForehead,
     &FaceBuffingComponent::GetForehead},
};

const FaceBuffingParam* FindFaceBuffingParam(int32_t id) {
  for (const FaceBuffingParam& p : kFaceBuffingParams) {
    if (p.id == id)
      return &p;
  }
  return nullptr;
}

}  // namespace

// The result says whether the id is a face-buffing one, not whether a value was stored. Without
// the step the value is dropped and the result is still true.
bool BeautyMediaEngine::SetFaceBuffingParam(int32_t param, float value) {
  const FaceBuffingParam* p = FindFaceBuffingParam(param);
  if (!p)
    return false;
  if (SharedRef<FaceBuffingComponent> buffing = GetFaceBuffing())
    ((*buffing).*(p->set))(value);
  // Brighten face is also the strength of the highlight.
  if (param == 16) {
    if (SharedRef<BeautyComposeComponent> compose = GetBeautyCompose())
      compose->SetComposeIntensity(value);
  }
  return true;
}

// Writes to value only when it returns true. A known id without its step gives 0.
bool BeautyMediaEngine::GetFaceBuffingParam(int32_t param, float* value) {
  const FaceBuffingParam* p = FindFaceBuffingParam(param);
  if (!p)
    return false;
  SharedRef<FaceBuffingComponent> buffing = GetFaceBuffing();
  *value = buffing ? ((*buffing).*(p->get))() : 0.f;
  return true;
}

// Lets Render skip frames in which nothing would change the picture. Anything new that draws has
// to be visible to this check, or it will not appear while all other effects are off.
bool BeautyMediaEngine::HasRenderWork() {
  // Type 23 is left out because it only switches the face algorithm and has no step of its own.
  static constexpr int32_t kTypes[] = {0, 1, 2, 3, 8, 4, 5, 6, 7, 9, 21, 24};
  for (int32_t type : kTypes) {
    if (IsBeautyTypeEnabled(type))
      return true;
  }
  // Covers stickers and the segment backdrop alike, since both are children of this node.
  if (material_node_ && material_node_->GetFirstChild())
    return true;
  if (alg_engine_->HasDebugNodes())
    return true;
  // After a power-saving switch the buffing step may be of the other class
  // than the mode names, and type 0 reads disabled while it still draws.
  if (render_chain_) {
    // Searching by key finds the step whatever its class. After enabling type 0 in mode 1 and then
    // turning power saving on, the mode is 2 and the lookup for a skin step fails, but the surface
    // step is still in the chain under this key.
    for (const auto& step : render_chain_->GetSteps()) {
      if (step->GetStepKey() == kChainKeyBuffing && step->IsEnabled())
        return true;
    }
  }
  // A keying step that is switched on replaces the backdrop.
  if (render_chain_) {
    for (const auto& step : render_chain_->GetSteps()) {
      if (step->GetStepKey() == kChainKeyKeying && step->GetEnabledFlag())
        return true;
    }
  }
  // AR-writing steps come with their own issue; until then the chain holds
  // none.
  return false;
}

// Draws one frame into the current output and returns 0. With no work it returns kNothingToRender
// and leaves the output untouched. Screen output always draws, because the picture has to be shown
// even without effects.
int32_t BeautyMediaEngine::Render(bool finish) {
  if (!HasRenderWork() && !to_screen_)
    return kNothingToRender;
  const int64_t start_us = rtc::TimeUTCMicros();
  auto* device = dynamic_cast<GLDevice*>(context_->GetDevice().get());
  if (device) {
    // The texture cache is flushed before the scene is drawn; a device without a context of this
    // class skips the step.
    if (auto* eagl = dynamic_cast<ZephEAGLContext*>(device->GetContext().get()))
      eagl->FlushTextureCache();
  }
  context_->Tick();
  // Must follow Tick, because it passes on what the tick has just drawn. The finish request goes
  // along with it, and glFinish is called directly only when there is no GL device object to take
  // it.
  if (device)
    device->WriteBackPixelBufferTargets(finish);
  else if (finish)
    glFinish();
  if (context_->GetBizStatHelper())
    context_->GetBizStatHelper()->OnEngineRender(start_us, input_size_.width,
                                                 input_size_.height);
  return 0;
}

// Makes a pixel buffer the chain's input. RGB buffers become its texture directly, while YUV
// buffers go to a conversion step that is created on first use and given each later buffer. An
// unsupported buffer leaves the previous input in place.
void BeautyMediaEngine::SetInputPixelBuffer(platform::CVPixelBuffer* buffer) {
  const BufferKind kind = PixelBufferKindOf(buffer);
  if (kind == BufferKind::kUnsupported) {
    MARLO_LOG(6, "SetInputPixelBuffer: unsupported pixel format %08x",
              buffer ? platform::CVPixelBufferGetPixelFormatType(buffer) : 0u);
    return;
  }
  if (!render_chain_)
    return;
  const int32_t width =
      static_cast<int32_t>(platform::CVPixelBufferGetWidth(buffer));
  const int32_t height =
      static_cast<int32_t>(platform::CVPixelBufferGetHeight(buffer));
  auto* device = dynamic_cast<GLDevice*>(context_->GetDevice().get());
  if (kind == BufferKind::kTwoPlaneYuv || kind == BufferKind::kThreePlaneYuv) {
    SharedRef<YUV2RGBComponent> yuv =
        FindChainStep<YUV2RGBComponent>(render_chain_.get());
    if (!yuv) {
      yuv = CreateRef<YUV2RGBComponent>(context_.get());
      render_chain_->AddStepWithKey(yuv, kChainKeyYuvToRgb);
      // A step created after the owner chose a rectangle has not been told about it, so it copies
      // the chain's.
      if (custom_out_rect_)
        yuv->SetTextureRect(render_chain_->GetTextureRect());
    }
    yuv->SetPixelBuffer(buffer);
  } else {
    SharedRef<RHITexture2D> texture =
        device ? device->NewTextureWithPixelBuffer(buffer, 0) : nullptr;
    // The chain's rectangle may follow the texture only while no custom rectangle is set.
    render_chain_->SetTextureAutoRect(texture, !custom_out_rect_);
  }
  if (!custom_out_rect_)
    SetOutRect(Rect(0, 0, width, height), false);
  alg_engine_->SetTextureSize({width, height, 0});
  input_size_ = {width, height, 0};
  input_texture_set_ = true;
}

// Makes a pixel buffer the output. An RGB buffer is itself the render target. A two-plane buffer
// cannot be drawn to as one picture, so the frame goes to an intermediate target and a conversion
// component writes the planes from it.
void BeautyMediaEngine::RenderToPixelBuffer(platform::CVPixelBuffer* buffer) {
  const BufferKind kind = PixelBufferKindOf(buffer);
  if (kind == BufferKind::kUnsupported || kind == BufferKind::kThreePlaneYuv) {
    MARLO_LOG(6, "RenderToPixelBuffer: unsupported pixel format %08x",
              buffer ? platform::CVPixelBufferGetPixelFormatType(buffer) : 0u);
    return;
  }
  RenderToComponent* output = OutputTarget();
  if (!output)
    return;
  const int32_t width =
      static_cast<int32_t>(platform::CVPixelBufferGetWidth(buffer));
  const int32_t height =
      static_cast<int32_t>(platform::CVPixelBufferGetHeight(buffer));
  SharedRef<RHIRenderTarget> target = output->GetTarget();
  auto* device = dynamic_cast<GLDevice*>(context_->GetDevice().get());
  if (kind == BufferKind::kTwoPlaneYuv) {
    SharedRef<RGB2YUVComponent> conv =
        FindComponentIn<RGB2YUVComponent>(base_node_->GetComponents());
    if (!conv) {
      conv = CreateRef<RGB2YUVComponent>(context_.get());
      // For screen output the conversion component also draws its input, taking the place of the
      // sprite that the RGB path adds.
      if (to_screen_) {
        conv->SetFlipY(!alg_engine_->render_flip_y);
        conv->SetDrawInput(true);
      }
      base_node_->AddComponent(conv);
    }
    if (!target) {
      // The intermediate target belongs to the engine and comes from the cache. Without one there
      // is nothing to convert from, so the buffer is not attached.
      target = context_->GetRenderTargetCache()->Acquire({width, height, 0}, "",
                                                         kEngineTargetFormat);
      if (!target)
        return;
      output->SetTarget(target);
      if (to_screen_)
        SetViewportIfUnset(width, height);
    }
    // Also needed for a target left by an earlier output call: one made for 720x1280 must grow
    // when a 1080x1920 buffer arrives.
    target->Resize(width, height);
    conv->SetOutputPixelBuffer(buffer);
    return;
  }
  // As in SetOutTexture, the target is created empty and gets its texture below. The viewport
  // default comes from the buffer's size here, where AddScreenSprite would take it from out_rect_.
  if (!target) {
    if (!device)
      return;
    target = CreateRef<GLRenderTarget>(context_.get(), device);
    output->SetTarget(target);
    if (to_screen_) {
      SharedRef<SpriteComponent> sprite =
          CreateRef<SpriteComponent>(context_.get());
      sprite->SetFlipY(!alg_engine_->render_flip_y);
      base_node_->AddComponent(sprite);
      SetViewportIfUnset(width, height);
    }
  }
  SharedRef<RHITexture2D> texture =
      device ? device->NewTextureWithPixelBuffer(buffer, 0) : nullptr;
  // On failure the target keeps the texture it had.
  if (!texture) {
    MARLO_LOG(6, "RenderToPixelBuffer: the buffer cannot be a target");
    return;
  }
  target->SetTexture(texture);
}

// Sets the application's LUT picture and makes the application its latest owner, ahead of any
// sticker. It does not switch the LUT on: that is type 6, and until then ApplyLut passes the
// filter a disabled LUT.
void BeautyMediaEngine::SetLutImage(const std::string& path, bool flip) {
  if (context_->GetBizStatHelper())
    context_->GetBizStatHelper()->OnLutPathChanged(path);
  app_lut_.path = path;
  app_lut_.flip = flip;
  TakeLut("");
  MARLO_LOG(3, "SetLutImage:%s flip:%s", path.c_str(), flip ? "true" : "false");
}

// lut_owners_ is a stack without duplicates whose last entry is the LUT in use; the application is
// the empty name. With sticker A, then the application, then sticker B, a further call for the
// application moves it from the middle to the end.
void BeautyMediaEngine::TakeLut(const std::string& owner) {
  std::erase(lut_owners_, owner);
  lut_owners_.push_back(owner);
  ApplyLut();
}

// Passes the top owner's LUT to the filter. Call it after every change to lut_owners_ or to the
// materials named in it, since the filter otherwise keeps the previous picture.
void BeautyMediaEngine::ApplyLut() {
  SharedRef<BeautyFilterComponent> filter = GetBeautyFilter();
  if (!filter)
    return;
  // The application's empty name is never found in materials_, because AddMaterial refuses empty
  // paths, so it ends up in the else branch just like an empty stack.
  const auto it = lut_owners_.empty() ? materials_.end()
                                      : materials_.find(lut_owners_.back());
  if (it != materials_.end()) {
    filter->SetLutEnabled(true);
    filter->SetLutImage(it->second.filterPath, false);
    filter->SetLutAlpha(it->second.filterIntensity);
  } else {
    filter->SetLutEnabled(app_lut_.enabled);
    filter->SetLutImage(app_lut_.path, app_lut_.flip);
    filter->SetLutAlpha(app_lut_.alpha);
  }
}

// Call this after the application has changed makeup, with the slot sprites from before, indexed
// by makeup type. A slot whose sprite differs now belongs to the application. Its record is
// dropped, so removing a sticker later will not overwrite the new choice with the older saved
// state.
void BeautyMediaEngine::MakeupSlotsSetByApplication(
    const std::vector<SharedRef<RenderComponent>>& before) {
  SharedRef<MakeupComponent> makeup = GetMakeupComponent();
  if (!makeup)
    return;
  for (int32_t type = 0; type < static_cast<int32_t>(before.size()); ++type) {
    if (makeup->GetMakeupSprite(type) != before[type])
      held_makeup_slots_.erase(type);
  }
}

// Fits the material camera to the output, one unit to a pixel with the origin in a corner. It runs
// on every change of output size.
void BeautyMediaEngine::UpdateDebugNodesLayout() {
  SharedRef<Camera>& camera = cameras_[0];
  if (!camera)
    return;
  Mat4 matrix = Mat4::MakeOrtho(0, out_rect_.width, 0, out_rect_.height,
                                kCameraNear, kCameraFar);
  // Mirrors the y axis when the algorithm engine asks for flipped rendering, so that stickers turn
  // with the picture.
  if (alg_engine_->render_flip_y)
    Mat4::Product(Mat4::MakeScale({1, -1, 1}), matrix, &matrix);
  camera->SetMatrix(matrix);
  if (material_node_)
    material_node_->SetCamera(camera);
  // AddMaterial hands this same object to the loader, so it is changed in place; a new object
  // would not be seen by materials loaded earlier.
  material_frame_->rect = Rect(0, 0, out_rect_.width, out_rect_.height);
  LayoutSegmentBackground();
}

void BeautyMediaEngine::LayoutSegmentBackground() {
  SpriteComponent* sprite = FindSpriteComponent(background_node_.get());
  // Without a backdrop or an output size there is nothing to lay out. Both installing a picture
  // and changing the size come back here, so whichever happens last does the work.
  if (!sprite || out_rect_.width <= 0 || out_rect_.height <= 0)
    return;
  // The sprite's quad spans -1..1 about the node; the material camera
  // spans the output in pixels. Placed at the output's centre and scaled
  // by half its size, the picture covers the whole output whatever its own
  // size.
  sprite->SetFullFrame(true);
  // For a 720x1280 output the node sits at (360, 640) with a scale of (360, 640), so x runs from
  // 360 - 360 = 0 to 360 + 360 = 720 and y from 0 to 1280.
  background_node_->SetPosition(
      {out_rect_.width / 2, out_rect_.height / 2, 0.f});
  background_node_->SetScale({out_rect_.width / 2, out_rect_.height / 2, 1.f});
}

// Loads a sticker package and gives it the nodes, LUT and makeup slots it asks for. The path
// serves as its key in the table, its node's name and its LUT owner name, so RemoveMaterial needs
// the same string.
bool BeautyMediaEngine::AddMaterial(const std::string& path, int32_t order) {
  if (context_->GetBizStatHelper())
    context_->GetBizStatHelper()->OnStickerAdd(path);
  if (path.empty())
    return false;
  // A package that is already loaded counts as success. It is not loaded again, and its z order
  // stays as first given.
  if (materials_.count(path))
    return true;
  MaterialInfo loaded;
  if (!MediaAISticker::LoadMaterial(context_.get(), alg_engine_, path, &loaded,
                                    material_frame_)) {
    MARLO_LOG(4, "Add media faild!:%s", path.c_str());
    return false;
  }
  // Stored before TakeLut, because ApplyLut looks the path up in this table and would otherwise
  // fall back to the application's LUT.
  const MaterialInfo& info = materials_[path] = loaded;
  if (info.root && material_node_) {
    info.root->SetZOrder(order);
    info.root->SetName(path);
    // The material node carries the material camera: its children are
    // drawn through it once.
    material_node_->AddChild(info.root);
  }
  if (!info.filterPath.empty())
    TakeLut(path);
  if (!info.makeups.empty()) {
    // The makeup slots belong to the makeup step, so type 2 is switched on before they are filled.
    SetBeautyType(2, true, false, 0);
    if (!InstallMaterialMakeups(path, info)) {
      MARLO_LOG(6, "makeup is nullptr!");
      // Nothing of a package that failed may stay: a retry must load it
      // again rather than find it in the table.
      if (info.root)
        info.root->RemoveFromParent();
      // The info reference ends with this erase, so its root has to be detached before and nothing
      // below may use info. The LUT owner is then removed and the filter returns to the next one.
      materials_.erase(path);
      std::erase(lut_owners_, path);
      ApplyLut();
      return false;
    }
  }
  MARLO_LOG(3, "Add media ai sticker sucess:%s lut:%s", path.c_str(),
            info.filterPath.c_str());
  return true;
}

// Undoes AddMaterial in an order that keeps the table entry until its makeup has been cleared. A
// path that is not in the table still has any node of that name removed.
void BeautyMediaEngine::RemoveMaterial(const std::string& path) {
  if (path.empty())
    return;
  auto it = materials_.find(path);
  if (it != materials_.end()) {
    const MaterialInfo& info = it->second;
    if (info.root && material_node_)
      material_node_->removeChildByName(path);
    if (!info.makeups.empty() && !ClearMaterialMakeups(path, info))
      MARLO_LOG(6, "makeup is nullptr!");
    // Read before the erase, which ends the info reference.
    const bool had_lut = !info.filterPath.empty();
    // The entry goes whatever happened to the makeup: its node is gone, and
    // a kept entry would make the next AddMaterial a silent no-op.
    materials_.erase(it);
    if (had_lut) {
      std::erase(lut_owners_, path);
      ApplyLut();
    }
  } else if (material_node_) {
    material_node_->removeChildByName(path);
  }
  MARLO_LOG(3, "RemoveMaterial:%s", path.c_str());
}

// Returns a pointer into the table, or null when the path is not loaded. It is no longer valid
// once the material is removed.
const MaterialInfo* BeautyMediaEngine::GetMaterial(
    const std::string& path) const {
  auto it = materials_.find(path);
  return it == materials_.end() ? nullptr : &it->second;
}

// Borrowed: the count stays with this object, so the pointer must not outlive it.
Engine* BeautyMediaEngine::GetContextEngine() const {
  return context_.get();
}

// Each entry's sprite goes into the slot of its makeup type with the
// entry's blend mode and opacities.
bool BeautyMediaEngine::InstallMaterialMakeups(const std::string& path,
                                               const MaterialInfo& info) {
  // Everything that can fail is tested before a slot is touched, so a false result leaves the
  // makeup as it was.
  SharedRef<MakeupComponent> makeup = GetMakeupComponent();
  if (!makeup)
    return false;
  for (const MaterialMakeupEntry& entry : info.makeups) {
    const MakeupSlot* slot = makeup->GetSlot(entry.makeupType);
    // A makeup type the step has no slot for is skipped and does not fail the package.
    if (!slot)
      continue;
    // The application's state is saved only when the first package takes the slot. A second
    // package finds the record and leaves it, since by then the slot shows a sticker's makeup and
    // not the application's.
    auto [held, first] = held_makeup_slots_.try_emplace(entry.makeupType);
    if (first)
      held->second.app = *slot;
    // The packages form a stack with the one in use last. Removing the path first keeps it there
    // once, even if the package has two entries of one type.
    std::erase(held->second.packages, path);
    held->second.packages.push_back(path);
    makeup->SetMakeupSprite(entry.makeupType, entry.component);
    makeup->SetMakeupBlendMode(entry.makeupType, entry.blendType);
    makeup->SetMakeupMaleAlpha(entry.makeupType, entry.manAlpha);
    makeup->SetMakeupFemaleAlpha(entry.makeupType, entry.womanAlpha);
  }
  return true;
}

// Each slot the package held goes to the package that took it before, or
// back to the application's state, unless someone took it since.
bool BeautyMediaEngine::ClearMaterialMakeups(const std::string& path,
                                             const MaterialInfo& info) {
  SharedRef<MakeupComponent> makeup = GetMakeupComponent();
  if (!makeup)
    return false;
  for (const MaterialMakeupEntry& entry : info.makeups) {
    auto held = held_makeup_slots_.find(entry.makeupType);
    if (held == held_makeup_slots_.end())
      continue;  // the application set it since
    std::vector<std::string>& packages = held->second.packages;
    // Tested before the path is taken out. With packages [A, B], removing A leaves B's makeup in
    // place. Removing B makes A visible again, and removing that too restores the application's
    // state.
    const bool drawn = !packages.empty() && packages.back() == path;
    std::erase(packages, path);
    if (!drawn)
      continue;
    const int32_t type = entry.makeupType;
    const MaterialMakeupEntry* next = nullptr;
    auto m =
        packages.empty() ? materials_.end() : materials_.find(packages.back());
    if (m != materials_.end()) {
      // The loop does not stop at the first match: if a package has several entries of one type,
      // the last one counts, just as it did when the package was installed.
      for (const MaterialMakeupEntry& e : m->second.makeups) {
        if (e.makeupType == type)
          next = &e;
      }
    }
    if (next) {
      makeup->SetMakeupSprite(type, next->component);
      makeup->SetMakeupBlendMode(type, next->blendType);
      makeup->SetMakeupMaleAlpha(type, next->manAlpha);
      makeup->SetMakeupFemaleAlpha(type, next->womanAlpha);
      continue;
    }
    // Copied before the erase, which destroys the record it sits in. With the record gone, the
    // next package to take the slot saves the application's state afresh.
    const MakeupSlot app = held->second.app;
    held_makeup_slots_.erase(held);
    makeup->SetMakeupSprite(type, app.sprite);
    makeup->SetMakeupBlendMode(type, app.blend_mode);
    makeup->SetMakeupMaleAlpha(type, app.male_alpha);
    makeup->SetMakeupFemaleAlpha(type, app.female_alpha);
  }
  return true;
}

}  // namespace marlo
