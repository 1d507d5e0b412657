/*
 * Passes the application's callbacks on to shared bridge objects and its snapshot requests on to
 * the render. The filter, detector and snapshot bridges exist from construction, so their
 * callbacks can be set in any engine state, while the audio observer's bridge is made on first
 * use. Only Snapshot depends on the engine's state.
 */
#include "pusher/app_hooks.h"

#include <utility>

#include "core/core_log.h"
#include "plugins/audio_chain_control.h"
#include "pusher/plugin_set.h"

namespace engine {

namespace {

// The application's observer, as the audio device calls it.
class ObserverAdapter : public avcore::AudioDataObserver {
 public:
  // Shares ownership of the bridge, so the bridge lives as long as any adapter that the device
  // still holds.
  explicit ObserverAdapter(std::shared_ptr<AudioObserverBridge> bridge)
      : bridge_(std::move(bridge)) {}
  void OnAudioData(const void* samples,
                   size_t samples_per_channel,
                   size_t bytes_per_frame,
                   size_t channels,
                   uint32_t sample_rate) override {
    bridge_->OnData(samples, samples_per_channel, bytes_per_frame, channels,
                    sample_rate);
  }

 private:
  const std::shared_ptr<AudioObserverBridge> bridge_;
};

}  // namespace

int AppHooks::SetCustomFilter(void* user_data,
                              CustomFilterBridge::CreateFn create,
                              CustomFilterBridge::ProcessFn process,
                              CustomFilterBridge::DestroyFn destroy,
                              CustomFilterBridge::ActiveFn active) {
  return custom_filter_->SetCallbacks(user_data, create, process, destroy,
                                      active);
}

int AppHooks::SetCustomDetector(void* user_data,
                                CustomDetectorBridge::CreateFn create,
                                CustomDetectorBridge::ProcessFn process,
                                CustomDetectorBridge::DestroyFn destroy) {
  return custom_detector_->SetCallbacks(user_data, create, process, destroy);
}

int AppHooks::SetAudioDataObserver(AudioObserverBridge::DataFn fn,
                                   void* user_data) {
  std::shared_ptr<AudioObserverBridge> observer;
  {
    // The lock covers only the creation and the copy of the pointer; Set and the registration run
    // outside it. Later calls reuse the same bridge, so adapters registered earlier reach it too.
    std::lock_guard<std::mutex> lock(observer_mutex_);
    if (!audio_observer_)
      audio_observer_ = std::make_shared<AudioObserverBridge>();
    observer = audio_observer_;
  }
  observer->Set(fn, user_data);
  if (auto device = host_.Controls().audio_device) {
    device->RegisterAudioDataObserver(
        std::make_shared<ObserverAdapter>(observer));
  }
  return 0;
}

void AppHooks::Snapshot(int32_t count, int32_t interval_ms) {
  auto render = host_.Controls().snapshots;
  // The caller gets no result, so a refusal shows only in the log: as info for a missing setup,
  // video or render, as a warning for the wrong state.
  if (!host_.initialized() || host_.config().audioOnly || !render) {
    AVCORE_LOG(LS_INFO) << "Snapshot invalid state";
    return;
  }
  if (host_.state() != kStatePreviewing) {
    AVCORE_LOG(LS_WARNING) << "Snapshot return invalid state";
    return;
  }
  AVCORE_LOG(LS_INFO) << "Snapshot() count " << count << ", interval "
                      << interval_ms;
  render->Snapshot(count, interval_ms);
}

int AppHooks::SetSnapshotCallback(SnapshotCallback::Fn fn, void* user_data) {
  snapshot_callback_->Set(fn, user_data);
  return 0;
}

// The snapshot callback and the audio observer keep their user data here.
void AppHooks::ResetUserData() {
  custom_filter_->ResetUserDataPtr();
  custom_detector_->ResetUserDataPtr();
}

}  // namespace engine
