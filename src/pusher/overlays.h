// The engine's overlays part: watermarks and animated add-ons drawn by the
// render, the pictures shown while paused and while the network is poor,
// and SEI data for the output of the current push. Each checks that the
// engine is initialised and previewing (and not audio-only) and runs on the
// caller's thread unless noted. Pixel blocks and their ownership pass in
// with the call: a refusal frees them, the render frees them after use.
#ifndef PUSHER_OVERLAYS_H_
#define PUSHER_OVERLAYS_H_

#include <cstdint>
#include <memory>

#include "pusher/part_host.h"
#include "render/render_control.h"

namespace engine {

class Overlays {
 public:
  // The longest SEI payload an output takes.
  static constexpr int kMaxSeiBytes = 4000;

  // `host` and `push` outlive the part.
  Overlays(PartHost& host, PushView& push) : host_(host), push_(push) {}
  Overlays(const Overlays&) = delete;
  Overlays& operator=(const Overlays&) = delete;

  // Each checks that the engine is initialised and previewing (and not
  // audio-only) and runs on the caller's thread unless noted. Pixel blocks
  // and their ownership pass in with the call: a refusal frees them, the
  // render frees them after use.

  void SetWaterMarkVisible(bool visible);
  void AddWaterMark(const char* path,
                    float width,
                    float height,
                    float x,
                    float y);
  // `stride` is the row length in pixels.
  void AddWaterMarkBuffer(avcore::PixelBlock buffer,
                          int width,
                          int height,
                          int stride,
                          float x,
                          float y,
                          float w,
                          float h);
  // The add-on id, or -1. Waits for the render queue.
  int AddAnimatedImages(const char* path,
                        int64_t start_time,
                        int64_t duration,
                        int rotation,
                        bool flip,
                        float x,
                        float y,
                        float w,
                        float h);
  void RemoveAnimatedImages(int id);
  // Posted to the pusher queue (either picture may be null).
  void AddPushImage(avcore::PixelBlock pause_image,
                    int width,
                    int height,
                    int stride,
                    avcore::PixelBlock network_image,
                    int width1,
                    int height1,
                    int stride1);
  // A copy of `size` bytes goes to the output of the current push only.
  void AddSeiInfo(const char* info,
                  int size,
                  int repeat,
                  int delay,
                  bool key_frame_only,
                  bool gdelay);

 private:
  bool Previewing() const;
  // Initialised, previewing and a render plugin: the overlays' gate.
  std::shared_ptr<avcore::RenderOverlayControl> OverlayRender() const;

  PartHost& host_;
  PushView& push_;
};

}  // namespace engine

#endif  // PUSHER_OVERLAYS_H_
