// The overlays, still images and SEI calls, handed to the overlays part.
#include <cstdint>
#include <utility>

#include "pusher/native_live_pusher.h"

namespace engine {

// Passes watermark, animated image, still image and SEI calls straight through to overlays_, with
// no queueing, check or log of its own. A call made too early or with bad arguments is therefore
// judged by the overlays part alone, and the result it gives comes back unchanged. Pixel blocks
// are moved along the way, so ownership passes through without a copy of the pixels.
void NativeLivePusher::SetWaterMarkVisible(bool visible) {
  overlays_.SetWaterMarkVisible(visible);
}

void NativeLivePusher::AddWaterMark(const char* path,
                                    float width,
                                    float height,
                                    float x,
                                    float y) {
  overlays_.AddWaterMark(path, width, height, x, y);
}

void NativeLivePusher::AddWaterMarkBuffer(avcore::PixelBlock buffer,
                                          int width,
                                          int height,
                                          int stride,
                                          float x,
                                          float y,
                                          float w,
                                          float h) {
  // The block was taken by value, so the caller has already given it up; moving it on leaves the
  // overlays part to free it, even when it refuses the call.
  overlays_.AddWaterMarkBuffer(std::move(buffer), width, height, stride, x, y,
                               w, h);
}

int NativeLivePusher::AddAnimatedImages(const char* path,
                                        int64_t start_time,
                                        int64_t duration,
                                        int rotation,
                                        bool flip,
                                        float x,
                                        float y,
                                        float w,
                                        float h) {
  // The result is the id that RemoveAnimatedImages takes later, or -1 when the request is refused.
  return overlays_.AddAnimatedImages(path, start_time, duration, rotation, flip,
                                     x, y, w, h);
}

void NativeLivePusher::RemoveAnimatedImages(int id) {
  overlays_.RemoveAnimatedImages(id);
}

void NativeLivePusher::AddPushImage(avcore::PixelBlock pause_image,
                                    int width,
                                    int height,
                                    int stride,
                                    avcore::PixelBlock network_image,
                                    int width1,
                                    int height1,
                                    int stride1) {
  // Both blocks change owner in this one call. Each has its own width, height and stride.
  overlays_.AddPushImage(std::move(pause_image), width, height, stride,
                         std::move(network_image), width1, height1, stride1);
}

void NativeLivePusher::AddSeiInfo(const char* info,
                                  int size,
                                  int repeat,
                                  int delay,
                                  bool key_frame_only,
                                  bool gdelay) {
  // The payload's length is `size`, so zero bytes inside it are data and not an end mark.
  overlays_.AddSeiInfo(info, size, repeat, delay, key_frame_only, gdelay);
}

}  // namespace engine
