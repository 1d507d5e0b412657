// The application's hooks into the engine: its picture filter and detector,
// the observer of captured audio, and the snapshots of the pushed picture.
// The bridges live as long as the engine, so they can be set again after
// UnInit; UnInit only forgets the filter's and detector's user data.
#ifndef PUSHER_APP_HOOKS_H_
#define PUSHER_APP_HOOKS_H_

#include <cstdint>
#include <memory>
#include <mutex>

#include "pusher/live_custom_filter.h"
#include "pusher/part_host.h"

namespace engine {

class AppHooks {
 public:
  // `host` outlives the part.
  explicit AppHooks(PartHost& host) : host_(host) {}
  AppHooks(const AppHooks&) = delete;
  AppHooks& operator=(const AppHooks&) = delete;

  // From any thread: the bridge's result (-2 for a missing process call).
  int SetCustomFilter(void* user_data,
                      CustomFilterBridge::CreateFn create,
                      CustomFilterBridge::ProcessFn process,
                      CustomFilterBridge::DestroyFn destroy,
                      CustomFilterBridge::ActiveFn active = nullptr);
  int SetCustomDetector(void* user_data,
                        CustomDetectorBridge::CreateFn create,
                        CustomDetectorBridge::ProcessFn process,
                        CustomDetectorBridge::DestroyFn destroy);
  // 0; handed to the audio device when there is one.
  int SetAudioDataObserver(AudioObserverBridge::DataFn fn, void* user_data);
  // Asks the render for `count` pictures `interval_ms` apart; refused
  // (logged) unless previewing video with a render plugin.
  void Snapshot(int32_t count, int32_t interval_ms);
  int SetSnapshotCallback(SnapshotCallback::Fn fn, void* user_data);

  // Waits for a hook call in flight, then forgets the user data.
  void ResetUserData();

  const std::shared_ptr<CustomFilterBridge>& custom_filter() const {
    return custom_filter_;
  }
  const std::shared_ptr<CustomDetectorBridge>& custom_detector() const {
    return custom_detector_;
  }
  const std::shared_ptr<SnapshotCallback>& snapshot_callback() const {
    return snapshot_callback_;
  }

 private:
  PartHost& host_;
  const std::shared_ptr<CustomFilterBridge> custom_filter_ =
      std::make_shared<CustomFilterBridge>();
  const std::shared_ptr<CustomDetectorBridge> custom_detector_ =
      std::make_shared<CustomDetectorBridge>();
  const std::shared_ptr<SnapshotCallback> snapshot_callback_ =
      std::make_shared<SnapshotCallback>();
  std::mutex observer_mutex_;
  std::shared_ptr<AudioObserverBridge> audio_observer_;  // observer_mutex_
};

}  // namespace engine

#endif  // PUSHER_APP_HOOKS_H_
