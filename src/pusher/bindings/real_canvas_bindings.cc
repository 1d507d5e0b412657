// The engine's calls on the shipped video canvas plugin, and the render
// plugin's mirrors set to a wanted state.
#include <cstdint>

#include "platform/gl/eagl_context.h"
#include "pusher/bindings/real_plugins.h"
#include "render/video_canvas_plugin.h"
#include "render/video_render_plugin.h"

namespace engine {

namespace {

using avcore::PluginInterface;

avcore::VideoCanvasPlugin* AsCanvas(PluginInterface& p) {
  return dynamic_cast<avcore::VideoCanvasPlugin*>(&p);
}
avcore::VideoRenderPlugin* AsRenderPlugin(PluginInterface& p) {
  return dynamic_cast<avcore::VideoRenderPlugin*>(&p);
}

}  // namespace

void AddRealCanvasAndMirrorBindings(PluginBindings* b) {
  b->canvas_attach = [](PluginInterface& p) -> int64_t {
    auto* c = AsCanvas(p);
    if (!c)
      return 0;
    // The canvas keeps the context it made until the detach, so the value
    // handed to the application stays valid that long.
    auto context = c->AttachGLContext(nullptr);
    return reinterpret_cast<intptr_t>(context.get());
  };
  b->canvas_init = [](PluginInterface& p, int32_t pixel_format, int32_t width,
                      int32_t height) {
    auto* c = AsCanvas(p);
    return c ? c->Initial(0, pixel_format, width, height) : -1;
  };
  b->canvas_uninit = [](PluginInterface& p) {
    auto* c = AsCanvas(p);
    if (!c)
      return 0;
    c->UnInitial();
    return c->DetachGLContext();
  };
  b->render_set_push_mirror = [](PluginInterface& p, bool mirrored) {
    auto* r = AsRenderPlugin(p);
    return r ? r->SetOutputMirror(mirrored) : -1;
  };
  b->render_set_preview_mirror = [](PluginInterface& p, bool mirrored) {
    auto* r = AsRenderPlugin(p);
    return r ? r->SetPreviewMirror(mirrored) : -1;
  };
}

}  // namespace engine
