// The plugins this SDK ships, as the PluginSet an engine is made with.
//
//   NativeLivePusher pusher(MakeRealPluginSet());
//
// StartPreview's view, when not null, is a platform::DisplayLayer* that the
// application keeps alive until the preview stops.
#ifndef PUSHER_REAL_PLUGIN_SET_H_
#define PUSHER_REAL_PLUGIN_SET_H_

#include "pusher/plugin_set.h"

namespace engine {

// Also makes the platform's voice-processing unit the audio device of the
// process (once): the audio module's own fallback records silence.
PluginSet MakeRealPluginSet();

}  // namespace engine

#endif  // PUSHER_REAL_PLUGIN_SET_H_
