// Connects the live pusher engine to the plugins this SDK ships: a creator
// per plugin type id and the bindings through which the engine reads their
// messages and drives capture. The engine area cannot link the plugin areas
// (they link it), so the application, or a test, calls
// RegisterRealPlugins() once before building a pusher.
//
// StartPreview's view, when not null, is a platform::DisplayLayer* that the
// application keeps alive until the preview stops.
#ifndef PUSHER_BINDINGS_REAL_PLUGINS_H_
#define PUSHER_BINDINGS_REAL_PLUGINS_H_

#include "pusher/engine_plugins.h"
#include "pusher/push_bindings.h"

namespace engine {

// Registers the creators of every shipped plugin and sets the bindings.
// Idempotent; replaces whatever was registered for those type ids.
void RegisterRealPlugins();
// Removes the creators registered above and clears the bindings.
void UnregisterRealPlugins();

// The bindings alone, for callers that register their own creators.
PluginBindings MakeRealPluginBindings();
// The push calls (push_bindings.h) on the shipped plugins; set by
// RegisterRealPlugins as well.
PushBindings MakeRealPushBindings();
// Adds the bitrate-control, camera, render and status figures and calls to
// `bindings`; MakeRealPluginBindings includes them.
void AddRealSettingsBindings(PluginBindings* bindings);
// Adds the video canvas calls and the render's mirror setters to
// `bindings`; MakeRealPluginBindings includes them.
void AddRealCanvasAndMirrorBindings(PluginBindings* bindings);

}  // namespace engine

#endif  // PUSHER_BINDINGS_REAL_PLUGINS_H_
