// Bridges from the plugins to the application's own code: a texture filter
// the render plugin runs on every frame, a detector the detect plugin
// offers raw frames to, and an observer of the captured audio. The
// application supplies plain functions and one user-data pointer; a bridge
// calls them only while it has both.
//
// A call to the application holds the bridge's lock, so ResetUserDataPtr
// (the engine's UnInit, the public object going away) returns only once no
// call is in flight and none can start. The lock is recursive: the
// application may set its functions again from inside a call.
#ifndef PUSHER_LIVE_CUSTOM_FILTER_H_
#define PUSHER_LIVE_CUSTOM_FILTER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace duv {
class VideoFrame;
}

namespace engine {

class CustomFilterBridge {
 public:
  using CreateFn = void (*)(void* user_data, void* context);
  using ProcessFn = int32_t (*)(int32_t texture,
                                int32_t width,
                                int32_t height,
                                int64_t extra,
                                void* user_data);
  using DestroyFn = void (*)(void* user_data);
  // Whether the application would change the picture now.
  using ActiveFn = bool (*)(void* user_data);

  // 0, or -2 when any of the first three functions is null (the old ones
  // stay). Without `active` the filter counts as active throughout.
  int SetCallbacks(void* user_data,
                   CreateFn create,
                   ProcessFn process,
                   DestroyFn destroy,
                   ActiveFn active = nullptr);
  // Waits for a call in flight; no call reaches the application after it.
  void ResetUserDataPtr();

  void OnCreate(void* context);
  // The filtered texture; the input texture when nothing can be called.
  int32_t OnProcess(int32_t texture,
                    int32_t width,
                    int32_t height,
                    int64_t extra);
  void OnDestroy();
  // Whether OnProcess would call the application and it says the picture
  // may change.
  bool Active();

 private:
  std::recursive_mutex mutex_;
  CreateFn create_ = nullptr;    // guarded by mutex_
  ProcessFn process_ = nullptr;  // guarded by mutex_
  DestroyFn destroy_ = nullptr;  // guarded by mutex_
  ActiveFn active_ = nullptr;    // guarded by mutex_
  void* user_data_ = nullptr;    // guarded by mutex_
};

class CustomDetectorBridge {
 public:
  using CreateFn = void (*)(void* user_data);
  using ProcessFn = int64_t (*)(void* data,
                                int32_t width,
                                int32_t height,
                                int32_t rotation,
                                int32_t format,
                                int64_t extra,
                                void* user_data);
  using DestroyFn = void (*)(void* user_data);

  int SetCallbacks(void* user_data,
                   CreateFn create,
                   ProcessFn process,
                   DestroyFn destroy);
  void ResetUserDataPtr();

  void OnCreate();
  // 0 when nothing can be called.
  int64_t OnProcess(void* data,
                    int32_t width,
                    int32_t height,
                    int32_t rotation,
                    int32_t format,
                    int64_t extra);
  void OnDestroy();

 private:
  std::recursive_mutex mutex_;
  CreateFn create_ = nullptr;    // guarded by mutex_
  ProcessFn process_ = nullptr;  // guarded by mutex_
  DestroyFn destroy_ = nullptr;  // guarded by mutex_
  void* user_data_ = nullptr;    // guarded by mutex_
};

class AudioObserverBridge {
 public:
  using DataFn = void (*)(const void* data,
                          size_t samples,
                          size_t bytes_per_sample,
                          size_t channels,
                          uint32_t sample_rate,
                          void* user_data);

  // Null values too: a null function stops the calls.
  void Set(DataFn fn, void* user_data);
  void OnData(const void* data,
              size_t samples,
              size_t bytes_per_sample,
              size_t channels,
              uint32_t sample_rate);

 private:
  std::recursive_mutex mutex_;
  DataFn fn_ = nullptr;        // guarded by mutex_
  void* user_data_ = nullptr;  // guarded by mutex_
};

// Relays the render plugin's still images to the application.
class SnapshotCallback {
 public:
  using Fn = void (*)(std::shared_ptr<duv::VideoFrame> image,
                      void* user_data,
                      int64_t extra);

  // Replaces the earlier function and user data.
  void Set(Fn fn, void* user_data);
  // On the render plugin's thread, per image; 0.
  int OnSnapshot(std::shared_ptr<duv::VideoFrame> image, int64_t extra);

 private:
  std::recursive_mutex mutex_;
  Fn fn_ = nullptr;            // guarded by mutex_
  void* user_data_ = nullptr;  // guarded by mutex_
};

}  // namespace engine

#endif  // PUSHER_LIVE_CUSTOM_FILTER_H_
