// The display renderer: draws one video frame at a time (I420, NV12, NV21
// or BGRA, as plane memory or as a pixel buffer) into the drawable of a GPU
// view, converting YUV to RGB with the colour record of the frame's colour
// space, and placing the picture by display mode, rotation and mirror.
//
// `Engine` holds the process-wide GPU device and the shader library.
// The renderer has no lock: its owner calls it from one thread at a time
// (the view draws under its own lock).
//
//   auto renderer = std::make_shared<MTLRenderer>();
//   renderer->create();
//   renderer->changeDisplaySize(720, 1280);
//   renderer->setupTexture(&frame);
//   view->drawRect(...);   // calls renderer->draw(view)
#ifndef DEVICE_VIDEO_MTL_RENDERER_H_
#define DEVICE_VIDEO_MTL_RENDERER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "core/video_frame.h"
#include "platform/gl/metal.h"
#include "platform/media/pixel_buffer.h"

namespace platform {
class MTKView;
}  // namespace platform

namespace avbase {

class Engine {
 public:
  static Engine* sharedInstance();

  std::shared_ptr<platform::MTLDevice> getDevice() const { return _device; }
  std::shared_ptr<platform::MTLLibrary> getLibrary() const { return _library; }
  std::shared_ptr<platform::MTLDevice> device() const { return _device; }
  void setDevice(std::shared_ptr<platform::MTLDevice> d) { _device = d; }
  std::shared_ptr<platform::MTLLibrary> library() const { return _library; }
  void setLibrary(std::shared_ptr<platform::MTLLibrary> l) { _library = l; }

 private:
  Engine();
  std::shared_ptr<platform::MTLDevice> _device;
  std::shared_ptr<platform::MTLLibrary> _library;
};

class MTLRenderer {
 public:
  // Frame layouts; the frame types of VideoFrame share these values.
  enum Layout : int32_t { kI420 = 0, kNV12 = 1, kNV21 = 2, kBGRA = 8 };

  MTLRenderer();
  ~MTLRenderer();
  MTLRenderer(const MTLRenderer&) = delete;
  MTLRenderer& operator=(const MTLRenderer&) = delete;

  void create();
  void setBackgroundColor(const float* rgb);
  void setDisplayMode(int32_t mode);
  void changeDisplaySize(int32_t width, int32_t height);
  void setRotation(int32_t degrees);
  void setMirror(bool mirror);
  void mute(bool mute);
  // 0, or negative when the frame cannot be shown (the previous picture
  // stays for the next draw).
  int32_t setupTexture(const VideoFrame* frame);
  void draw(platform::MTKView* view);
  int32_t present() const { return _present; }
  void setPresent(int32_t p) { _present = p; }

  int32_t setupPipelineStateWithFormat(int32_t layout);
  int32_t setupTextureWithPixelBuffer(platform::CVPixelBufferRef buffer);
  int32_t setupTextureWithBuffer(platform::CVPixelBufferRef buffer);
  int32_t setupTextureWithVideoFrame(const VideoFrame* frame);
  void setupColorSpace(const ColorSpace& color_space);
  void setupDisplayMode(int32_t width, int32_t height);
  void setRotation(int32_t degrees, bool mirror);
  void bufferRelease();

  // Accessors.
  const platform::MTLViewport& viewport() const { return _viewport; }
  const float* textureCoordinates() const { return textureCoordinates_; }
  std::shared_ptr<platform::MTLBuffer> colorConversion() const {
    return _colorConversion;
  }
  std::shared_ptr<platform::MTLRenderPipelineState> pipelineState() const {
    return _pipelineState;
  }
  int32_t pixelFormat() const { return _pixelFormat; }
  int32_t rotation() const { return _rotation; }
  int32_t displayMode() const { return _displayMode; }
  bool mirrorEnabled() const { return _mirrorEnabled; }
  bool muteEnabled() const { return _muteEnabled; }
  std::shared_ptr<platform::MTLTexture> textureY() const { return _textureY; }
  std::shared_ptr<platform::MTLTexture> textureCb() const { return _textureCb; }
  std::shared_ptr<platform::MTLTexture> textureCr() const { return _textureCr; }

 private:
  float textureCoordinates_[8] = {};
  int32_t bufferWidthOfLast = 0;
  int32_t bufferHeightOfLast = 0;
  bool dirtyOfDisplayMode = true;
  bool dirtyOfTransform = true;
  bool _mirrorEnabled = false;
  bool _muteEnabled = false;
  int32_t _rotation = 0;
  int32_t _displayMode = 0;
  int32_t _displayWidth = 0;
  int32_t _displayHeight = 0;
  int32_t _bufferWidth = 0;
  int32_t _bufferHeight = 0;
  int32_t _bufferRotation = 0;
  int32_t _pixelFormat = -1;
  int32_t _present = -1;
  platform::CVMetalTextureCacheRef _textureCache = nullptr;
  std::shared_ptr<platform::MTLRenderPipelineState> _pipelineState;
  std::shared_ptr<platform::MTLTexture> _textureY;
  std::shared_ptr<platform::MTLTexture> _textureCb;
  std::shared_ptr<platform::MTLTexture> _textureCr;
  platform::CVMetalTextureRef _textureYRef = nullptr;
  platform::CVMetalTextureRef _textureCbRef = nullptr;
  platform::CVMetalTextureRef _textureCrRef = nullptr;
  std::shared_ptr<platform::MTLBuffer> _position;
  std::shared_ptr<platform::MTLBuffer> _textureCoordinate;
  std::shared_ptr<platform::MTLBuffer> _colorConversion;
  std::shared_ptr<platform::MTLCommandQueue> _commandQueue;
  ColorSpace _colorSpace;
  bool has_color_record_ = false;
  platform::MTLClearColor _clearColor;
  platform::MTLViewport _viewport;
};

// The colour record (64 bytes: three columns of four floats, then the
// offset) for a matrix and range; BT.601 limited for anything else.
void ColorConversionRecord(int matrix, int range, float out[16], bool* known);

}  // namespace avbase

#endif  // DEVICE_VIDEO_MTL_RENDERER_H_
