/*
 * Draws one video frame at a time as a textured quad through Metal. setupTexture picks a pipeline
 * for the frame's pixel layout, turns its planes into textures and loads the colour matrix; draw
 * then binds these and presents the result on the view's drawable. Changes to display mode, size,
 * rotation or mirroring are stored with a dirty flag and worked out in the next draw. create has
 * to run first, because draw gives up without a command queue. The methods take no lock, so calls
 * on one renderer must not overlap.
 */
#include "device/video/mtl_renderer.h"

#include <cmath>
#include <cstring>
#include <mutex>

#include "base/rtc_base/logging.h"
#include "core/native_pixel_buffer.h"
#include "platform/gl/mtk_view.h"

// The renderer's lines: "<Video:rnd> [Renderer:<address>] [Tag:api] ...".
#define RND_LOG(self)                                                  \
  RTC_LOG_SEVERITY_PRECONDITION(::rtc::LS_INFO)                        \
  ::rtc::LogMessage("mtl_renderer", __LINE__, ::rtc::LS_INFO).stream() \
      << "<Video:"                                                     \
      << "rnd"                                                         \
      << "> ["                                                         \
      << "Renderer"                                                    \
      << ":" << static_cast<const void*>(self) << "] "                 \
      << "[Tag:"                                                       \
      << "api"                                                         \
      << "] "

namespace avbase {
namespace {

using platform::CVPixelBufferRef;
using platform::MTLPixelFormat;

// Clip-space positions in strip order: top left, top right, bottom left,
// bottom right.
constexpr float kPositions[8] = {-1, 1, 1, 1, -1, -1, 1, -1};

// How one frame splits into textures: entries below count are valid, and bytes is the size of one
// texel in that plane, used to check strides.
struct PlaneGeometry {
  int count = 0;
  int width[3] = {};
  int height[3] = {};
  MTLPixelFormat format[3] = {};
  int bytes[3] = {};
};

// The planes a layout is drawn from; chroma planes are (w + 1) / 2 by
// (h + 1) / 2, as everywhere else in the project.
bool GeometryOf(int32_t layout, int w, int h, PlaneGeometry* g) {
  // Rounded up so that odd sizes keep their last column and row: a 5 x 3 frame has 3 x 2 chroma
  // planes.
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  switch (layout) {
    case MTLRenderer::kI420:
      *g = {3,
            {w, cw, cw},
            {h, ch, ch},
            {platform::MTLPixelFormatR8Unorm, platform::MTLPixelFormatR8Unorm,
             platform::MTLPixelFormatR8Unorm},
            {1, 1, 1}};
      return true;
    case MTLRenderer::kNV12:
    // Both layouts have the same planes and differ in the order of the two chroma bytes, which is
    // left to their separate fragment functions.
    case MTLRenderer::kNV21:
      *g = {2,
            {w, cw, 0},
            {h, ch, 0},
            {platform::MTLPixelFormatR8Unorm, platform::MTLPixelFormatRG8Unorm,
             platform::MTLPixelFormatInvalid},
            {1, 2, 0}};
      return true;
    case MTLRenderer::kBGRA:
      *g = {1,
            {w, 0, 0},
            {h, 0, 0},
            {platform::MTLPixelFormatBGRA8Unorm,
             platform::MTLPixelFormatInvalid, platform::MTLPixelFormatInvalid},
            {4, 0, 0}};
      return true;
    default:
      return false;
  }
}

// Video and full range variants share a layout, because the range is handled by the colour record
// and not by the pipeline. An unlisted format gives -1.
int32_t LayoutOfPixelFormat(platform::OSType format) {
  switch (format) {
    case platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
    case platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
      return MTLRenderer::kNV12;
    case platform::kCVPixelFormatType_32BGRA:
      return MTLRenderer::kBGRA;
    case platform::kCVPixelFormatType_420YpCbCr8Planar:
    case platform::kCVPixelFormatType_420YpCbCr8PlanarFullRange:
      return MTLRenderer::kI420;
    default:
      return -1;
  }
}

const char* FragmentFunctionOf(int32_t layout) {
  switch (layout) {
    case MTLRenderer::kI420:
      return "fragmentI420ColorConversion";
    case MTLRenderer::kNV12:
      return "fragmentNV12ColorConversion";
    case MTLRenderer::kNV21:
      return "fragmentNV21ColorConversion";
    case MTLRenderer::kBGRA:
      return "fragmentBGRAColorConversion";
    default:
      return nullptr;
  }
}

}  // namespace

// Picks the matrix for a colour space: matrix 6 is BT.601 and 1 is BT.709, range 1 is limited and
// 2 is full. Any other pair clears known but still fills out with BT.601 limited. In the limited
// records the offset brings black, Y = 16, to 0, and the factor 1.164 brings white, Y = 235, to
// 219 / 255 * 1.164, about 1. The -0.5 offsets centre chroma on zero.
void ColorConversionRecord(int matrix, int range, float out[16], bool* known) {
  // Columns: factors of Y, of Cb, of Cr (r, g, b, 0); then the offset.
  static const float kRecords[4][16] = {
      // BT.601 limited.
      {1.164f, 1.164f, 1.164f, 0, 0, -0.392f, 2.017f, 0, 1.596f, -0.813f, 0, 0,
       -16.0f / 255.0f, -0.5f, -0.5f, 0},
      // BT.601 full.
      {1, 1, 1, 0, 0, -0.344f, 1.772f, 0, 1.402f, -0.714f, 0, 0, 0, -0.5f,
       -0.5f, 0},
      // BT.709 limited.
      {1.164f, 1.164f, 1.164f, 0, 0, -0.213f, 2.112f, 0, 1.793f, -0.533f, 0, 0,
       -16.0f / 255.0f, -0.5f, -0.5f, 0},
      // BT.709 full.
      {1, 1, 1, 0, 0, -0.187324f, 1.8556f, 0, 1.5748f, -0.468124f, 0, 0, 0,
       -0.5f, -0.5f, 0},
  };
  int index = 0;
  *known = true;
  if (matrix == 6 && range == 1)
    index = 0;
  else if (matrix == 6 && range == 2)
    index = 1;
  else if (matrix == 1 && range == 1)
    index = 2;
  else if (matrix == 1 && range == 2)
    index = 3;
  else
    *known = false;
  memcpy(out, kRecords[index], sizeof(kRecords[index]));
}

Engine* Engine::sharedInstance() {
  // Initialized once even with concurrent first calls, and deliberately not destroyed, so the
  // pointer stays valid during process shutdown.
  static Engine* const engine = new Engine();
  return engine;
}

Engine::Engine() {
  _device = platform::MTLDevice::CreateSystemDefaultDevice();
  // Without a device the library stays null too, and setting up a pipeline then fails with -1.
  if (_device)
    _library = platform::MTLLibrary::DefaultLibrary();
  RTC_LOG_SEVERITY_PRECONDITION(::rtc::LS_INFO)
  ::rtc::LogMessage("mtl_renderer", __LINE__, ::rtc::LS_INFO).stream()
      << "<Video:"
      << "render"
      << "> ["
      << "Engine"
      << ":" << static_cast<const void*>(this) << "] "
      << "[Tag:"
      << "info"
      << "] "
      << "init with device " << (_device != nullptr) << " library "
      << (_library != nullptr);
}

MTLRenderer::MTLRenderer() = default;

MTLRenderer::~MTLRenderer() {
  RND_LOG(this) << "dealloc";
  // The texture references go before the cache they were made from.
  bufferRelease();
  if (_textureCache)
    platform::CFRelease(_textureCache);
}

// Resets the state to "nothing presented" and raises both dirty flags, so the first draw computes
// coordinates and viewport. With no device it stops there, and later draws end early for want of a
// queue.
void MTLRenderer::create() {
  RND_LOG(this) << " create ";
  _present = -1;
  bufferWidthOfLast = 0;
  bufferHeightOfLast = 0;
  dirtyOfDisplayMode = true;
  dirtyOfTransform = true;
  std::shared_ptr<platform::MTLDevice> device =
      Engine::sharedInstance()->getDevice();
  if (!device)
    return;
  _commandQueue = device->newCommandQueue();
  // If no cache results, pixel buffers are still shown through the copying path in
  // setupTextureWithBuffer.
  platform::CVMetalTextureCacheCreate(nullptr, device, nullptr, &_textureCache);
  // The quad's corners stay fixed; rotation and mirroring change the texture coordinates, and
  // scaling changes the viewport.
  _position = device->newBufferWithBytes(kPositions, sizeof(kPositions));
}

void MTLRenderer::setBackgroundColor(const float* rgb) {
  // Alpha 255, not 1: the drawable clamps it to opaque.
  _clearColor = {rgb[0], rgb[1], rgb[2], 255.0};
  RND_LOG(this) << "setBackgroundColor " << rgb[0] << "-" << rgb[1] << "-"
                << rgb[2];
}

void MTLRenderer::setDisplayMode(int32_t mode) {
  _displayMode = mode;
  dirtyOfDisplayMode = true;
  RND_LOG(this) << "setDisplayMode " << mode;
}

// Expects pixels, the unit of the drawable that the viewport is computed for.
void MTLRenderer::changeDisplaySize(int32_t width, int32_t height) {
  _displayWidth = width;
  _displayHeight = height;
  dirtyOfDisplayMode = true;
  RND_LOG(this) << "changeDisplaySize " << width << " x " << height;
}

// Stores the viewer's extra rotation, which draw adds to the frame's own. The overload with a
// mirror argument is the one that computes coordinates.
void MTLRenderer::setRotation(int32_t degrees) {
  _rotation = degrees;
  dirtyOfTransform = true;
  RND_LOG(this) << "setRotation " << degrees;
}

void MTLRenderer::setMirror(bool mirror) {
  _mirrorEnabled = mirror;
  dirtyOfTransform = true;
  RND_LOG(this) << "setMirror " << mirror;
}

void MTLRenderer::mute(bool mute) {
  _muteEnabled = mute;
  RND_LOG(this) << "mute " << mute;
}

// Prepares a frame for the next draw and returns a negative value on failure. The pipeline step
// comes first because it sets _pixelFormat, from which the pixel buffer paths derive their planes.
// The stored frame size changes only after all steps have succeeded.
int32_t MTLRenderer::setupTexture(const VideoFrame* frame) {
  if (!frame) {
    RND_LOG(this) << "video frame is NULL";
    return -1;
  }
  if (frame->type() == VideoFrame::kPixelBuffer) {
    CVPixelBufferRef buffer = GetNativePixelBuffer(*frame);
    if (!buffer) {
      RND_LOG(this) << "CVPixelBufferRef from video frame is NULL";
      return -1;
    }
    const platform::OSType format =
        platform::CVPixelBufferGetPixelFormatType(buffer);
    const int32_t layout = LayoutOfPixelFormat(format);
    if (layout < 0) {
      RND_LOG(this) << "CVPixelBufferRef pixelf format from video frame "
                    << static_cast<uint32_t>(format) << " not supported";
      return -1;
    }
    int32_t result = setupPipelineStateWithFormat(layout);
    if (result < 0)
      return result;
    // Tries textures that share the pixel buffer's memory first, and copies the planes if that
    // fails.
    if (setupTextureWithPixelBuffer(buffer) < 0) {
      result = setupTextureWithBuffer(buffer);
      if (result < 0)
        return result;
    }
  } else {
    int32_t result = setupPipelineStateWithFormat(frame->type());
    if (result < 0)
      return result;
    result = setupTextureWithVideoFrame(frame);
    if (result < 0)
      return result;
  }
  setupColorSpace(frame->color_space);
  _bufferWidth = frame->width;
  _bufferHeight = frame->height;
  _bufferRotation = frame->rotation;
  return 0;
}

int32_t MTLRenderer::setupPipelineStateWithFormat(int32_t layout) {
  // A missing state is not treated as cached, so a failed pipeline creation is tried again with
  // the next frame.
  if (layout == _pixelFormat && _pipelineState)
    return 0;
  const char* fragment_name = FragmentFunctionOf(layout);
  if (!fragment_name) {
    RND_LOG(this) << "pixel format " << layout << " not supported";
    return -1;
  }
  std::shared_ptr<platform::MTLLibrary> library =
      Engine::sharedInstance()->getLibrary();
  if (!library) {
    RND_LOG(this) << " libaray is nil";
    return -1;
  }
  platform::MTLRenderPipelineDescriptor descriptor;
  descriptor.vertexFunction = library->newFunctionWithName("vertexShader");
  descriptor.fragmentFunction = library->newFunctionWithName(fragment_name);
  // Returning here leaves the previous pipeline and layout in place.
  if (!descriptor.vertexFunction || !descriptor.fragmentFunction) {
    RND_LOG(this) << " function is nil";
    return -1;
  }
  // Has to match the pixel format of the drawable that draw renders into.
  descriptor.colorAttachmentPixelFormat = platform::MTLPixelFormatBGRA8Unorm;
  std::shared_ptr<platform::MTLDevice> device =
      Engine::sharedInstance()->getDevice();
  // The state may end up null although 0 is returned; draw then clears the view without drawing
  // the quad.
  _pipelineState =
      device ? device->newRenderPipelineState(descriptor) : nullptr;
  _pixelFormat = layout;
  return 0;
}

int32_t MTLRenderer::setupTextureWithPixelBuffer(CVPixelBufferRef buffer) {
  // Drops the previous frame's references first, as the loop below overwrites the slots and would
  // leak them.
  bufferRelease();
  PlaneGeometry g;
  const int w = static_cast<int>(platform::CVPixelBufferGetWidth(buffer));
  const int h = static_cast<int>(platform::CVPixelBufferGetHeight(buffer));
  if (!_textureCache || !GeometryOf(_pixelFormat, w, h, &g))
    return platform::kCVReturnError;
  platform::CVMetalTextureRef* refs[3] = {&_textureYRef, &_textureCbRef,
                                          &_textureCrRef};
  for (int i = 0; i < g.count; ++i) {
    const platform::CVReturn r =
        platform::CVMetalTextureCacheCreateTextureFromImage(
            _textureCache, buffer, nullptr, g.format[i], g.width[i],
            g.height[i], i, refs[i]);
    if (r != platform::kCVReturnSuccess) {
      // Gives back the planes already made, for instance luma when chroma fails.
      bufferRelease();
      return r;
    }
  }
  // The references stay held beside the textures until the next bufferRelease, since Core Video
  // requires them to outlive the use of the texture.
  _textureY = platform::CVMetalTextureGetTexture(_textureYRef);
  _textureCb = platform::CVMetalTextureGetTexture(_textureCbRef);
  _textureCr = platform::CVMetalTextureGetTexture(_textureCrRef);
  return 0;
}

// Fallback that copies a pixel buffer's planes into new textures. The base address must be locked
// while the CPU reads it, so errors inside the loop break out to the unlock instead of returning.
int32_t MTLRenderer::setupTextureWithBuffer(CVPixelBufferRef buffer) {
  std::shared_ptr<platform::MTLDevice> device =
      Engine::sharedInstance()->getDevice();
  PlaneGeometry g;
  const int w = static_cast<int>(platform::CVPixelBufferGetWidth(buffer));
  const int h = static_cast<int>(platform::CVPixelBufferGetHeight(buffer));
  if (!device || !GeometryOf(_pixelFormat, w, h, &g))
    return -1;
  if (platform::CVPixelBufferLockBaseAddress(buffer, 0) !=
      platform::kCVReturnSuccess) {
    return -1;
  }
  // A packed buffer answers the whole-buffer queries, a planar one the
  // per-plane ones.
  const bool packed = platform::CVPixelBufferGetPlaneCount(buffer) == 0;
  std::shared_ptr<platform::MTLTexture> made[3];
  int32_t result = 0;
  for (int i = 0; i < g.count && result == 0; ++i) {
    const void* base =
        packed ? platform::CVPixelBufferGetBaseAddress(buffer)
               : platform::CVPixelBufferGetBaseAddressOfPlane(buffer, i);
    const size_t stride =
        packed ? platform::CVPixelBufferGetBytesPerRow(buffer)
               : platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, i);
    const size_t rows =
        packed ? platform::CVPixelBufferGetHeight(buffer)
               : platform::CVPixelBufferGetHeightOfPlane(buffer, i);
    // Checks that the copy stays within the plane. The chroma plane of a 640 wide NV12 buffer has
    // 320 texels of 2 bytes, so its stride must be at least 640.
    if (!base || stride < static_cast<size_t>(g.width[i]) * g.bytes[i] ||
        rows < static_cast<size_t>(g.height[i])) {
      result = -1;
      break;
    }
    made[i] = device->newTexture(g.format[i], g.width[i], g.height[i]);
    if (!made[i]) {
      result = -1;
      break;
    }
    made[i]->replaceRegion(base, stride);
  }
  platform::CVPixelBufferUnlockBaseAddress(buffer, 0);
  if (result != 0)
    return result;
  // Replaced together once each plane has been copied, so a failure keeps the previous textures.
  // Slots the layout does not use become null, which stops draw from binding old chroma.
  _textureY = made[0];
  _textureCb = made[1];
  _textureCr = made[2];
  return 0;
}

// Uploads a frame held in ordinary memory. NV12 and NV21 give the same textures here, and the
// pipeline chosen for the frame type tells them apart.
int32_t MTLRenderer::setupTextureWithVideoFrame(const VideoFrame* frame) {
  std::shared_ptr<platform::MTLDevice> device =
      Engine::sharedInstance()->getDevice();
  PlaneGeometry g;
  if (!device || !GeometryOf(frame->type(), frame->width, frame->height, &g))
    return -1;
  const uint8_t* planes[3] = {frame->DataY(), frame->DataU(), frame->DataV()};
  // A packed frame may supply its pixels through Data() instead of the luma pointer.
  if (frame->type() == kBGRA && !planes[0])
    planes[0] = static_cast<const uint8_t*>(frame->Data());
  // A missing plane or a stride shorter than the plane's row would read
  // outside the frame's memory: nothing is read.
  for (int i = 0; i < g.count; ++i) {
    // A 641 wide I420 frame needs strides of at least 641, 321 and 321. A negative stride fails
    // this test as well.
    if (!planes[i] || frame->strides[i] < g.width[i] * g.bytes[i]) {
      RND_LOG(this) << "plane " << i << " missing or stride "
                    << frame->strides[i] << " too short";
      return -1;
    }
  }
  std::shared_ptr<platform::MTLTexture> made[3];
  for (int i = 0; i < g.count; ++i) {
    made[i] = device->newTexture(g.format[i], g.width[i], g.height[i]);
    if (!made[i])
      return -1;
    made[i]->replaceRegion(planes[i], frame->strides[i]);
  }
  _textureY = made[0];
  _textureCb = made[1];
  _textureCr = made[2];
  return 0;
}

void MTLRenderer::setupColorSpace(const ColorSpace& cs) {
  // Matrix and range alone select the record, so an unchanged pair keeps the existing buffer. The
  // flag forces the first call through, whatever _colorSpace starts with.
  if (has_color_record_ && cs.matrix() == _colorSpace.matrix() &&
      cs.range() == _colorSpace.range()) {
    return;
  }
  _colorSpace.Assign(cs);
  float record[16];
  bool known = false;
  ColorConversionRecord(cs.matrix(), cs.range(), record, &known);
  if (!known) {
    RND_LOG(this) << "use default BT601 Limited by matrix "
                  << static_cast<int>(cs.matrix()) << " range " << cs.range();
  }
  std::shared_ptr<platform::MTLDevice> device =
      Engine::sharedInstance()->getDevice();
  _colorConversion =
      device ? device->newBufferWithBytes(record, sizeof(record))
             : std::make_shared<platform::MTLBuffer>(record, sizeof(record));
  has_color_record_ = true;
}

// Writes the texture coordinate for each corner, in the order of kPositions. At 90 degrees the top
// left corner samples (0, 1), the bottom left of the image, which is a clockwise quarter turn.
void MTLRenderer::setRotation(int32_t degrees, bool mirror) {
  static const float kCoordinates[4][8] = {
      {0, 0, 1, 0, 0, 1, 1, 1},
      {0, 1, 0, 0, 1, 1, 1, 0},
      {1, 1, 0, 1, 1, 0, 0, 0},
      {1, 0, 1, 1, 0, 0, 0, 1},
  };
  // A frame turned 270 shown turned 90 more is upright: sums are taken
  // modulo 360.
  const int r = ((degrees % 360) + 360) % 360;
  // Angles between quarter turns leave the previous coordinates untouched.
  if (r % 90 != 0)
    return;
  memcpy(textureCoordinates_, kCoordinates[r / 90],
         sizeof(textureCoordinates_));
  // Flips u, the frame's own horizontal axis, after the turn has been chosen.
  if (mirror) {
    for (int i = 0; i < 4; ++i)
      textureCoordinates_[2 * i] = 1.0f - textureCoordinates_[2 * i];
  }
}

// Computes the viewport that places the picture on the display. Width and height come from draw
// already swapped for quarter turns, so they describe the picture as it appears on screen.
void MTLRenderer::setupDisplayMode(int32_t bw, int32_t bh) {
  if (bw == bufferWidthOfLast && bh == bufferHeightOfLast &&
      !dirtyOfDisplayMode) {
    return;
  }
  RND_LOG(this) << "buffer width " << bw << " height " << bh;
  const int32_t dw = _displayWidth;
  const int32_t dh = _displayHeight;
  // Example for the modes below: a 640 x 480 picture on a 1280 x 720 display gives sx = 2 and sy =
  // 1.5. The smaller scale fits it as 960 x 720 at (160, 0); the larger fills the display with
  // 1280 x 960 at (0, -120), cropping top and bottom.
  const float sx = static_cast<float>(dw) / static_cast<float>(bw);
  const float sy = static_cast<float>(dh) / static_cast<float>(bh);
  auto place = [&](float s) {
    const double vw = static_cast<float>(bw) * s;
    const double vh = static_cast<float>(bh) * s;
    _viewport = {(dw - vw) * 0.5, (dh - vh) * 0.5, vw, vh, 1.0, 1.0};
  };
  switch (_displayMode) {
    case 0: {
      // Fills the display when picture and display are both landscape or both portrait, and
      // otherwise fits the whole picture in. A square counts as either orientation.
      const bool same = (bw >= bh && dw >= dh) || (bw <= bh && dw <= dh);
      place(same ? std::max(sx, sy) : std::min(sx, sy));
      break;
    }
    // Stretches the picture to the display and ignores its aspect ratio.
    case 1:
      _viewport = {0,   0,  static_cast<double>(dw), static_cast<double>(dh),
                   1.0, 1.0};
      break;
    case 2:
      place(std::min(sx, sy));
      break;
    case 3:
      place(std::max(sx, sy));
      break;
    // Any other mode shows the picture unscaled, with its viewport at the origin.
    default:
      _viewport = {0,   0,  static_cast<double>(bw), static_cast<double>(bh),
                   1.0, 1.0};
      break;
  }
  bufferWidthOfLast = bw;
  bufferHeightOfLast = bh;
  dirtyOfDisplayMode = false;
}

// Renders the current textures into the view. _present starts at 0 and each early exit sets it to
// -1, so it tells whether the last draw got as far as presenting.
void MTLRenderer::draw(platform::MTKView* view) {
  _present = 0;
  std::shared_ptr<platform::CAMetalDrawable> drawable =
      view ? view->currentDrawable() : nullptr;
  if (!drawable || !drawable->texture()) {
    RND_LOG(this) << "view.currentDrawable.texture nil ";
    _present = -1;
    return;
  }
  // With no texture set up yet there is nothing to show, so the drawable is left alone.
  if (!_textureY && !_textureCb && !_textureCr) {
    RND_LOG(this) << "texture nil !";
    _present = -1;
    return;
  }
  drawable = view->currentDrawable();
  if (!drawable) {
    RND_LOG(this) << "currentDrawable nil !";
    _present = -1;
    return;
  }
  const int32_t r = _bufferRotation + _rotation;
  if (dirtyOfTransform) {
    setRotation(r, _mirrorEnabled);
    std::shared_ptr<platform::MTLDevice> device =
        Engine::sharedInstance()->getDevice();
    if (device) {
      _textureCoordinate = device->newBufferWithBytes(
          textureCoordinates_, sizeof(textureCoordinates_));
    }
    dirtyOfTransform = false;
  }
  // Normalized so that -90 is also recognized as a quarter turn, for which the picture's width and
  // height trade places.
  const int32_t rn = ((r % 360) + 360) % 360;
  if (rn == 90 || rn == 270)
    setupDisplayMode(_bufferHeight, _bufferWidth);
  else
    setupDisplayMode(_bufferWidth, _bufferHeight);
  if (!_commandQueue) {
    _present = -1;
    return;
  }
  std::shared_ptr<platform::MTLCommandBuffer> commands =
      _commandQueue->commandBuffer();
  std::shared_ptr<platform::MTLRenderPassDescriptor> pass =
      view->currentRenderPassDescriptor();
  if (!pass) {
    RND_LOG(this) << "view currentRenderPassDescriptor nil !";
    _present = -1;
    commands->commit();
    return;
  }
  // Muting hides the picture without touching the textures: the pass clears to opaque black
  // instead of the background colour and the quad is skipped, so unmuting can show the last frame
  // again.
  pass->clearColor =
      _muteEnabled ? platform::MTLClearColor{0, 0, 0, 1} : _clearColor;
  pass->texture = drawable->texture();
  std::shared_ptr<platform::MTLRenderCommandEncoder> encoder =
      commands->renderCommandEncoderWithDescriptor(*pass);
  encoder->setViewport(_viewport);
  // The clear still takes effect without a quad, so the bars around a fitted picture and a view
  // with no pipeline show the clear colour.
  if (!_muteEnabled && _pipelineState) {
    encoder->setRenderPipelineState(_pipelineState);
    // The slot numbers are a contract with the shaders: vertex buffers 0 and 1 hold positions and
    // texture coordinates, fragment textures 0 to 2 hold the planes, and fragment buffer 0 holds
    // the colour record.
    encoder->setVertexBuffer(_position, 0, 0);
    encoder->setVertexBuffer(_textureCoordinate, 0, 1);
    if (_textureY)
      encoder->setFragmentTexture(_textureY, 0);
    if (_textureCb)
      encoder->setFragmentTexture(_textureCb, 1);
    if (_textureCr)
      encoder->setFragmentTexture(_textureCr, 2);
    encoder->setFragmentBuffer(_colorConversion, 0, 0);
    // Four vertices, one for each corner in kPositions.
    encoder->drawPrimitives(0, 4);
  }
  // Metal requires encoding to end before the commit, and the present must be scheduled before the
  // commit too.
  encoder->endEncoding();
  commands->presentDrawable(drawable);
  commands->commit();
}

// Releases the Core Video references and nulls them, so a repeated call does nothing. The null
// check matters because CFRelease must not be given null. The _textureY, _textureCb and _textureCr
// pointers are left as they are.
void MTLRenderer::bufferRelease() {
  for (platform::CVMetalTextureRef* ref :
       {&_textureYRef, &_textureCbRef, &_textureCrRef}) {
    if (*ref) {
      platform::CFRelease(*ref);
      *ref = nullptr;
    }
  }
}

}  // namespace avbase
