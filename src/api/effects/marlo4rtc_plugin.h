// The adapter through which an RTC host runs the effects engine on its video
// frames. The host finds the factory (the class Marlo4RTCPluginImp, or the C
// function Marlo4RTCPluginGetInterface for hosts that look symbols up),
// asks it for a plugin object and drives that object through
// ZephRTCPlugin::PluginInterface: reference counting, queries, options,
// Init, one ProcessData per frame, Uninit, Release.
//
//   Marlo4RTCPluginImp factory;
//   auto* plugin = static_cast<ZephRTCPlugin::PluginInterface*>(
//       factory.GetZephRTCPluginInterface("Marlo4RTCPluginImp", 0x10001,
//                                         &manager));
//   plugin->Init(nullptr);
//   plugin->ProcessData(&frame);   // BGRA pictures processed in place
//   plugin->Uninit();
//   plugin->Release();
#ifndef API_EFFECTS_MARLO4RTC_PLUGIN_H_
#define API_EFFECTS_MARLO4RTC_PLUGIN_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "api/tavo_export.h"

class MarloEngine;

namespace ZephRTCPlugin {

// What the host offers its plugins.
class TAVO_EXPORT PluginManager {
 public:
  virtual ~PluginManager() = default;
  virtual int SetParameter(int32_t key, const char* value) = 0;
  // `length` is the text's length without its terminator.
  virtual void Log(int32_t level, const char* text, int32_t length) = 0;
};

// The host's frame record; only these fields are the adapter's to read.
struct HostFrame {
  uint8_t reserved0[8] = {};
  // A TavoPixelBuffer*, or null when the frame has no picture.
  void* pixelBuffer = nullptr;
  uint8_t reserved1[8] = {};
  int32_t width = 0;
  int32_t height = 0;
  // 7: a pixel-buffer frame.
  int32_t dataType = 0;
};
static_assert(offsetof(HostFrame, pixelBuffer) == 8);
static_assert(offsetof(HostFrame, width) == 24);
static_assert(offsetof(HostFrame, height) == 28);
static_assert(offsetof(HostFrame, dataType) == 32);

// The host's plugin interface, in its slot order.
class TAVO_EXPORT PluginInterface {
 public:
  virtual ~PluginInterface() = default;
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
  virtual const char* GetVersion() = 0;
  virtual const char* GetName() = 0;
  virtual const char* GetDisplayName() = 0;
  virtual uint16_t GetCategory() = 0;
  virtual uint16_t GetKind() = 0;
  virtual int64_t GetDataType() = 0;
  virtual int64_t GetKindCode() = 0;
  virtual int64_t SetOption(int64_t key, const char* value) = 0;
  virtual int64_t GetEngine(void** engine) = 0;
  virtual int64_t Init(void* host_arguments) = 0;
  virtual int64_t Uninit() = 0;
  virtual int64_t ProcessData(HostFrame* frame) = 0;
};

class TAVO_EXPORT Marlo4RTCPluginImp : public PluginInterface {
 public:
  static constexpr int32_t kPixelBufferDataType = 7;
  // Sleeps before a frame are capped: a host's huge option value must not
  // stall its video thread for ever.
  static constexpr int64_t kMaxDelayUs = 10'000'000;

  // Null unless `type` is 0x10001 or 0x10002, the name starts with
  // "Marlo4RTCPluginImp" and there is a manager. One reference, held by
  // the caller.
  static Marlo4RTCPluginImp* Create(const char* name,
                                    int32_t type,
                                    PluginManager* manager);

  int32_t AddRef() override;
  int32_t Release() override;
  const char* GetVersion() override;
  const char* GetName() override;
  const char* GetDisplayName() override;
  uint16_t GetCategory() override;
  uint16_t GetKind() override;
  int64_t GetDataType() override;
  int64_t GetKindCode() override;
  // Key 3: the wait before each frame, in ms. Key 1: 0 to 3 accepted.
  int64_t SetOption(int64_t key, const char* value) override;
  // The MarloEngine, to be configured by the application.
  int64_t GetEngine(void** engine) override;
  int64_t Init(void* host_arguments) override;
  int64_t Uninit() override;
  int64_t ProcessData(HostFrame* frame) override;

  int32_t frameCount() const { return frame_count_; }

 protected:
  ~Marlo4RTCPluginImp() override;

 private:
  Marlo4RTCPluginImp(const char* name, int32_t type, PluginManager* manager);
  void LogLine(const char* format, ...) __attribute__((format(printf, 2, 3)));

  std::atomic<int32_t> ref_count_{1};
  int32_t type_;
  char name_[128] = {};
  bool first_frame_logged_ = false;
  int32_t frame_count_ = 0;
  int32_t delay_ms_ = 0;
  PluginManager* helper_;
  std::shared_ptr<MarloEngine> engine_;
};

}  // namespace ZephRTCPlugin

// The factory the host looks up by name.
class TAVO_EXPORT Marlo4RTCPluginImp {
 public:
  // The new plugin object (also kept as the last one made), or null.
  void* GetZephRTCPluginInterface(const char* name,
                                  int32_t type,
                                  void* pluginManager);

 private:
  void* pluginInterface_ = nullptr;
};

// The same factory for hosts that look up a C symbol.
extern "C" TAVO_EXPORT void* Marlo4RTCPluginGetInterface(const char* name,
                                                         int32_t type,
                                                         void* pluginManager);

#endif  // API_EFFECTS_MARLO4RTC_PLUGIN_H_
