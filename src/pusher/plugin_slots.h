// The engine's plugin slots: the thirteen plugins it may make, each made by
// its PluginSet factory, with the narrow control it is driven through. Plugin
// threads read the slots while the engine fills them, so every access takes
// the slots' lock.
#ifndef PUSHER_PLUGIN_SLOTS_H_
#define PUSHER_PLUGIN_SLOTS_H_

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/micro_core.h"
#include "core/plugin_interface.h"
#include "pusher/plugin_set.h"

namespace engine {

inline constexpr int kPluginSlotCount = 13;

// Slot positions, in the order every walk over the plugins visits them.
enum PluginSlot : int {
  kSlotAudioDevice,
  kSlotAudioProcess,
  kSlotLivePlayer,
  kSlotAudioEncoder,
  kSlotCaptureVideo,
  kSlotVideoEncoder,
  kSlotVideoRender,
  kSlotVideoCanvas,
  kSlotNuboPusher,
  kSlotCustomVideo,
  kSlotRtmpPusher,
  kSlotVideoDetect,
  kSlotVideoSharp,
};

class PluginSlots {
 public:
  // The plugin type of each slot.
  static constexpr int kTypeIds[kPluginSlotCount] = {
      kAudioDevicePlugin,  kAudioProcessPlugin, kLivePlayerPlugin,
      kAudioEncoderPlugin, kCaptureVideoPlugin, kVideoEncoderPlugin,
      kVideoRenderPlugin,  kVideoCanvasPlugin,  kNuboPusherPlugin,
      kCustomVideoPlugin,  kRtmpPusherPlugin,   kVideoDetectPlugin,
      kVideoSharpPlugin,
  };
  // A factory left empty leaves its slot empty. `core` outlives the slots.
  PluginSlots(PluginSet set, avcore::MicroCoreHandler* core);
  PluginSlots(const PluginSlots&) = delete;
  PluginSlots& operator=(const PluginSlots&) = delete;

  // The slot of a plugin type, -1 for none.
  static int SlotOf(int type_id);
  std::shared_ptr<avcore::PluginInterface> plugin(PluginSlot slot) const;
  // By plugin type; null when absent or no slot has the type.
  std::shared_ptr<avcore::PluginInterface> Plugin(int type_id) const;
  std::shared_ptr<avcore::PluginInterface> MakePlugin(int type_id);
  // Creates, stores and initialises the plugin of `slot`; a plugin it
  // replaces is taken down.
  std::shared_ptr<avcore::PluginInterface> CreateAndInit(PluginSlot slot);
  // The controls of the plugins made so far (null where absent).
  PluginControls Controls() const;
  template <class C>
  std::shared_ptr<C> control(std::shared_ptr<C> PluginControls::*member) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return controls_.*member;
  }
  // All slots, empty ones included, in slot order.
  std::vector<std::shared_ptr<avcore::PluginInterface>> List() const;
  // Takes every plugin down and empties the slots (a failed init).
  void Clear();
  // Takes every plugin down once; a plugin made later re-arms it.
  void UnInitAll();

 private:
  const PluginSet set_;
  avcore::MicroCoreHandler* const core_;
  mutable std::mutex mutex_;
  std::array<std::shared_ptr<avcore::PluginInterface>, kPluginSlotCount>
      plugins_;              // guarded by mutex_
  PluginControls controls_;  // guarded by mutex_
  std::atomic<bool> uninited_{false};
};

}  // namespace engine

#endif  // PUSHER_PLUGIN_SLOTS_H_
