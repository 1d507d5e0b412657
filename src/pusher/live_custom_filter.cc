/*
 * Forwards plugin events to plain functions supplied by the application, keeping the lock for the
 * whole call. The filter and detector forward only while both a function and a user-data pointer
 * are set, whereas the audio and snapshot relays need just the function. Clearing the user data
 * therefore silences a filter or detector until its callbacks are set again.
 */
#include "pusher/live_custom_filter.h"

#include "core/core_log.h"
#include "core/duv_video_frame.h"

namespace engine {

int CustomFilterBridge::SetCallbacks(void* user_data,
                                     CreateFn create,
                                     ProcessFn process,
                                     DestroyFn destroy,
                                     ActiveFn active) {
  // Tested before any field is written, so a refused call cannot leave a mixture of old and new
  // functions. A null user_data is accepted, but then nothing is forwarded.
  if (!create || !process || !destroy)
    return -2;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // All fields change under one lock, so a function is never called with the user data of another
  // set.
  create_ = create;
  process_ = process;
  destroy_ = destroy;
  active_ = active;
  user_data_ = user_data;
  return 0;
}

void CustomFilterBridge::ResetUserDataPtr() {
  AVCORE_LOG(LS_VERBOSE) << "CustomFilter ResetUserDataPtr";
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The functions stay in place, since the missing pointer alone blocks every call. That includes
  // destroy, so OnDestroy must come first if the application is to be told.
  user_data_ = nullptr;
}

void CustomFilterBridge::OnCreate(void* context) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (create_ && user_data_)
    create_(user_data_, context);
}

int32_t CustomFilterBridge::OnProcess(int32_t texture,
                                      int32_t width,
                                      int32_t height,
                                      int64_t extra) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (process_ && user_data_)
    return process_(texture, width, height, extra, user_data_);
  return texture;
}

bool CustomFilterBridge::Active() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The answer holds only for this moment, because the lock is released on return; OnProcess makes
  // its own check.
  if (!process_ || !user_data_)
    return false;
  return !active_ || active_(user_data_);
}

void CustomFilterBridge::OnDestroy() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The functions and the pointer are kept, so a later OnCreate reaches the same application
  // object again.
  if (destroy_ && user_data_)
    destroy_(user_data_);
}

int CustomDetectorBridge::SetCallbacks(void* user_data,
                                       CreateFn create,
                                       ProcessFn process,
                                       DestroyFn destroy) {
  if (!create || !process || !destroy)
    return -2;
  // Same replacement rule as for the filter: functions and user data change together.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  create_ = create;
  process_ = process;
  destroy_ = destroy;
  user_data_ = user_data;
  return 0;
}

void CustomDetectorBridge::ResetUserDataPtr() {
  AVCORE_LOG(LS_VERBOSE) << "CustomDetector ResetUserDataPtr";
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  user_data_ = nullptr;
}

void CustomDetectorBridge::OnCreate() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (create_ && user_data_)
    create_(user_data_);
}

int64_t CustomDetectorBridge::OnProcess(void* data,
                                        int32_t width,
                                        int32_t height,
                                        int32_t rotation,
                                        int32_t format,
                                        int64_t extra) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (process_ && user_data_)
    return process_(data, width, height, rotation, format, extra, user_data_);
  // The caller cannot tell this from a 0 returned by the application.
  return 0;
}

void CustomDetectorBridge::OnDestroy() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (destroy_ && user_data_)
    destroy_(user_data_);
}

void AudioObserverBridge::Set(DataFn fn, void* user_data) {
  // Waits for a running callback on another thread, so after Set returns the old function is no
  // longer in use there.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  fn_ = fn;
  user_data_ = user_data;
}

void AudioObserverBridge::OnData(const void* data,
                                 size_t samples,
                                 size_t bytes_per_sample,
                                 size_t channels,
                                 uint32_t sample_rate) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Only the function is checked, so the application may receive a null user_data here.
  if (fn_)
    fn_(data, samples, bytes_per_sample, channels, sample_rate, user_data_);
}

void SnapshotCallback::Set(Fn fn, void* user_data) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  fn_ = fn;
  user_data_ = user_data;
}

int SnapshotCallback::OnSnapshot(std::shared_ptr<duv::VideoFrame> image,
                                 int64_t extra) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The image reference is handed over to the application's function. Without a function it is
  // dropped when this call ends.
  if (fn_)
    fn_(std::move(image), user_data_, extra);
  return 0;
}

}  // namespace engine
