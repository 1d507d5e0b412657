// The drawable behind a TavoLiveGLDisplayView, for the SDK's own code (the
// public header keeps it opaque so applications see no platform types).
#ifndef API_PUSHER_TAVO_LIVE_GL_DISPLAY_VIEW_SURFACE_H_
#define API_PUSHER_TAVO_LIVE_GL_DISPLAY_VIEW_SURFACE_H_

#include "api/pusher/tavo_live_gl_display_view.h"
#include "platform/gl/display_layer.h"

struct TavoLiveGLDisplayView::Surface {
  Surface(int width, int height) : layer(width, height) {}
  platform::DisplayLayer layer;
};

#endif  // API_PUSHER_TAVO_LIVE_GL_DISPLAY_VIEW_SURFACE_H_
