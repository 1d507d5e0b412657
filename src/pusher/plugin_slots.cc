// The engine's plugin slots: making each plugin with its factory, filing
// its control, and taking the set down.
#include "pusher/plugin_slots.h"

#include <utility>

#include "core/core_log.h"

namespace engine {
namespace {

// Makes the plugin of a slot with its factory and files its control.
template <class C>
std::shared_ptr<avcore::PluginInterface> Make(const PluginFactory<C>& factory,
                                              avcore::MicroCoreHandler* core,
                                              int type_id,
                                              std::shared_ptr<C>* control) {
  // An absent factory gives a null plugin and leaves `*control` alone, so the caller's control
  // stays null too.
  if (!factory)
    return nullptr;
  MadePlugin<C> made = factory(core, type_id);
  if (made.plugin && !made.control) {
    // A plugin the engine cannot drive would only fail later, silently.
    AVCORE_LOG(LS_ERROR) << "plugin of type " << type_id
                         << " made without its control; left out";
    // Returning here releases `made` before the plugin is stored or given Init.
    return nullptr;
  }
  // The sharpener's slot passes null here: its NoControl exists only to pass the check above and
  // is dropped.
  if (control)
    *control = std::move(made.control);
  return made.plugin;
}

}  // namespace

PluginSlots::PluginSlots(PluginSet set, avcore::MicroCoreHandler* core)
    : set_(std::move(set)), core_(core) {}

// Searches the table because type ids have gaps and do not follow slot order: type 12 gives slot
// 10, type 11 gives slot 8, and type 8 gives -1.
int PluginSlots::SlotOf(int type_id) {
  for (int slot = 0; slot < kPluginSlotCount; ++slot) {
    if (kTypeIds[slot] == type_id)
      return slot;
  }
  return -1;
}

std::shared_ptr<avcore::PluginInterface> PluginSlots::plugin(
    PluginSlot slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return plugins_[slot];
}

std::shared_ptr<avcore::PluginInterface> PluginSlots::Plugin(
    int type_id) const {
  const int slot = SlotOf(type_id);
  // The -1 must be caught before the cast, since plugin() indexes the array unchecked. The lock is
  // taken in plugin(); SlotOf reads only constants.
  return slot < 0 ? nullptr : plugin(static_cast<PluginSlot>(slot));
}

std::shared_ptr<avcore::PluginInterface> PluginSlots::MakePlugin(int type_id) {
  const int slot = SlotOf(type_id);
  return slot < 0 ? nullptr : CreateAndInit(static_cast<PluginSlot>(slot));
}

// The copy shares ownership, so a control stays alive for its holder after the slot is replaced or
// cleared, though its plugin may have been taken down by then.
PluginControls PluginSlots::Controls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return controls_;
}

std::vector<std::shared_ptr<avcore::PluginInterface>> PluginSlots::List()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {plugins_.begin(), plugins_.end()};
}

// The factory, UnInit and Init all run outside the lock; only the filing holds it. Readers are not
// held up by a slow plugin, and a plugin that reads the slots from one of these calls does not
// deadlock on the non-recursive mutex. Other threads can therefore see the new plugin before its
// Init has run.
std::shared_ptr<avcore::PluginInterface> PluginSlots::CreateAndInit(
    PluginSlot slot) {
  const int type = kTypeIds[slot];
  avcore::MicroCoreHandler* core = core_;
  const PluginSet& f = set_;
  // Starts all null, and one member at most is filled, without the lock, before it is filed below.
  PluginControls made;
  std::shared_ptr<avcore::RenderControl> render;
  std::shared_ptr<avcore::PluginInterface> p;
  switch (slot) {
    case kSlotAudioDevice:
      p = Make(f.audio_device, core, type, &made.audio_device);
      break;
    case kSlotAudioProcess:
      p = Make(f.audio_process, core, type, &made.audio_process);
      break;
    case kSlotLivePlayer:
      p = Make(f.live_player, core, type, &made.live_player);
      break;
    case kSlotAudioEncoder:
      p = Make(f.audio_encoder, core, type, &made.audio_encoder);
      break;
    case kSlotCaptureVideo:
      p = Make(f.capture, core, type, &made.capture);
      break;
    case kSlotVideoEncoder:
      p = Make(f.video_encoder, core, type, &made.video_encoder);
      break;
    case kSlotVideoRender:
      p = Make(f.render, core, type, &render);
      break;
    case kSlotVideoCanvas:
      p = Make(f.canvas, core, type, &made.canvas);
      break;
    case kSlotNuboPusher:
      p = Make(f.nubo_output, core, type, &made.nubo_output);
      break;
    case kSlotCustomVideo:
      p = Make(f.custom_video, core, type, &made.custom_video);
      break;
    case kSlotRtmpPusher:
      p = Make(f.rtmp_output, core, type, &made.rtmp_output);
      break;
    case kSlotVideoDetect:
      p = Make(f.detect, core, type, &made.detect);
      break;
    case kSlotVideoSharp:
      // The type is spelled out because it cannot be deduced from a null control pointer.
      p = Make<NoControl>(f.sharp, core, type, nullptr);
      break;
  }
  // Absence is not an error: the null is filed like a plugin, so a failed remake empties the slot
  // and its control.
  if (!p) {
    AVCORE_LOG(LS_WARNING) << "no plugin of type " << type;
  }
  std::shared_ptr<avcore::PluginInterface> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Plugin and control change under one lock, so List() and Controls() each see a whole state.
    old = std::exchange(plugins_[slot], p);
    // Only this slot's control changes.
    switch (slot) {
      case kSlotAudioDevice:
        controls_.audio_device = made.audio_device;
        break;
      case kSlotAudioProcess:
        controls_.audio_process = made.audio_process;
        break;
      case kSlotAudioEncoder:
        controls_.audio_encoder = made.audio_encoder;
        break;
      case kSlotCaptureVideo:
        controls_.capture = made.capture;
        break;
      case kSlotVideoEncoder:
        controls_.video_encoder = made.video_encoder;
        break;
      case kSlotVideoRender:
        // One object is filed under four interfaces, which keeps them all null or all set.
        controls_.render = render;
        controls_.snapshots = render;
        controls_.overlays = render;
        controls_.output_canvas = render;
        break;
      case kSlotVideoCanvas:
        controls_.canvas = made.canvas;
        break;
      case kSlotNuboPusher:
        controls_.nubo_output = made.nubo_output;
        break;
      case kSlotCustomVideo:
        controls_.custom_video = made.custom_video;
        break;
      case kSlotRtmpPusher:
        controls_.rtmp_output = made.rtmp_output;
        break;
      case kSlotVideoDetect:
        controls_.detect = made.detect;
        break;
      case kSlotLivePlayer:
        controls_.live_player = made.live_player;
        break;
      case kSlotVideoSharp:
        break;
    }
  }
  // A replaced plugin must not keep its queue running unowned.
  if (old && !old->uninited())
    old->UnInit();
  // A new set of plugins needs its own sweep at UnInit.
  uninited_ = false;
  // Runs after the replaced plugin's UnInit, so the old one is down before its successor starts.
  if (p)
    p->Init();
  return p;
}

void PluginSlots::Clear() {
  // Plugins that were created have running queues and links: take every one
  // down, then empty the slots so a retry starts clean.
  std::array<std::shared_ptr<avcore::PluginInterface>, kPluginSlotCount> built;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping with an array of nulls empties the slots at once and keeps the plugins alive in
    // `built` for the UnInit calls, made without the lock.
    built.swap(plugins_);
    controls_ = PluginControls();
  }
  for (const auto& p : built) {
    if (p)
      p->UnInit();
  }
  uninited_ = false;
}

// Unlike Clear, this leaves plugins and controls in their slots, still readable. After a later
// CreateAndInit resets the flag, the next call walks every filled slot again, not just the new
// one.
void PluginSlots::UnInitAll() {
  if (uninited_)
    return;
  for (const auto& p : List()) {
    if (p)
      p->UnInit();
  }
  uninited_ = true;
}

}  // namespace engine
