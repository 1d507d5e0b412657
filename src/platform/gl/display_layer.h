// The drawable layer of a preview view, headless: it has a pixel size, and
// each present leaves the picture behind for tests and tools to read
// upright or write as a PNG file. The picture is kept as GL reads it
// (bottom-up) and turned upright only when read: presents come every
// frame, reads rarely. A picture made without GL may be presented as a
// drawer that is run only when somebody reads it.
#ifndef PLATFORM_GL_DISPLAY_LAYER_H_
#define PLATFORM_GL_DISPLAY_LAYER_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class DisplayLayer {
 public:
  struct Image {
    int width = 0;
    int height = 0;
    // Rows top-down, R, G, B, A bytes per pixel, no padding.
    std::vector<uint8_t> rgba;
  };

  DisplayLayer(int width, int height);
  DisplayLayer(const DisplayLayer&) = delete;
  DisplayLayer& operator=(const DisplayLayer&) = delete;

  // Takes effect at the next renderbuffer storage from this layer.
  void SetDrawableSize(int width, int height);
  int drawable_width() const;
  int drawable_height() const;

  // The picture of the last present (empty before the first).
  Image LastPresented() const;
  int64_t PresentCount() const;
  // Writes the last presented picture as an RGBA PNG; false when there is
  // none or the file cannot be written.
  bool WritePng(const std::string& path) const;

  // Called by the context at present: `rgba_bottom_up` as GL reads it.
  void Present(int width, int height, const uint8_t* rgba_bottom_up);
  // The same, taking `rgba_bottom_up` (width * height * 4 bytes) by swap:
  // it comes back holding the previous picture's buffer, so a caller that
  // reads into it every frame allocates once.
  void Present(int width, int height, std::vector<uint8_t>* rgba_bottom_up);
  // Counts as a present; `draw` fills width * height * 4 bytes of RGBA rows
  // bottom-up at the first read after it, on the reader's thread.
  using Drawer = std::function<void(uint8_t* rgba_bottom_up)>;
  void PresentDeferred(int width, int height, Drawer draw);

 private:
  mutable std::mutex mutex_;
  int width_;
  int height_;
  // Rows bottom-up; drawn from `pending_` first when that is set.
  mutable Image last_;
  mutable Drawer pending_;
  int64_t presents_ = 0;
};

// The name the render engine's surfaces use for it.
using CAEAGLLayer = DisplayLayer;

}  // namespace platform

#endif  // PLATFORM_GL_DISPLAY_LAYER_H_
