/*
 * Adapts the effects engine to an RTC host's plugin interface. Both factory entry points go
 * through Create, which checks the name, type and manager and hands out an object holding one
 * reference. Init makes the engine, ProcessData runs it on pixel-buffer frames in place, and
 * Uninit destroys it; frames arriving while there is no engine pass through and are still counted.
 * Log lines go to the host's manager, even from the destructor, so the manager has to outlive the
 * plugin.
 */
#include "api/effects/marlo4rtc_plugin.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "api/effects/marlo_engine.h"
#include "api/pusher/tavo_sample_buffer.h"

namespace ZephRTCPlugin {
namespace {

constexpr char kNamePrefix[] = "Marlo4RTCPluginImp";
constexpr int32_t kLogLevel = 2;
// The host's log buffer; the length passed leaves room for the terminator.
constexpr size_t kLogBuffer = 248;

// Decimal text; what is not a number reads as 0.
int64_t Decimal(const char* text) {
  // strtoll stops at the first character that is not a digit, so "12ms" reads as 12, and it
  // saturates at the 64-bit limits instead of wrapping.
  return text ? strtoll(text, nullptr, 10) : 0;
}

}  // namespace

Marlo4RTCPluginImp* Marlo4RTCPluginImp::Create(const char* name,
                                               int32_t type,
                                               PluginManager* manager) {
  if (type != 0x10001 && type != 0x10002)
    return nullptr;
  // The comparison leaves out the prefix's terminator, so a longer name such as
  // "Marlo4RTCPluginImpWithMore" matches too.
  if (!name || strncmp(name, kNamePrefix, sizeof(kNamePrefix) - 1) != 0)
    return nullptr;
  // Without a manager there is nowhere to log and no host to answer.
  if (!manager)
    return nullptr;
  auto* plugin = new Marlo4RTCPluginImp(name, type, manager);
  plugin->LogLine("[%p] create %s %d %p", static_cast<void*>(plugin),
                  plugin->name_, type, static_cast<void*>(manager));
  manager->SetParameter(8194, "1");
  return plugin;
}

Marlo4RTCPluginImp::Marlo4RTCPluginImp(const char* name,
                                       int32_t type,
                                       PluginManager* manager)
    : type_(type), helper_(manager) {
  // Copies at most 127 characters. strncpy adds no terminator to a cut name; the last byte is
  // still zero because the array is zero-initialised.
  strncpy(name_, name, sizeof(name_) - 1);
}

Marlo4RTCPluginImp::~Marlo4RTCPluginImp() {
  LogLine("[%p] destroy %d %p", static_cast<void*>(this), type_,
          static_cast<void*>(helper_));
}

void Marlo4RTCPluginImp::LogLine(const char* format, ...) {
  char text[kLogBuffer];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (n < 0)
    return;
  // vsnprintf returns the length the whole text would have had, not what was written. For a
  // 300-character line the buffer holds 247 characters, so 247 is passed, not 300.
  helper_->Log(kLogLevel, text,
               std::min<int32_t>(n, static_cast<int32_t>(kLogBuffer) - 1));
}

int32_t Marlo4RTCPluginImp::AddRef() {
  return ++ref_count_;
}

int32_t Marlo4RTCPluginImp::Release() {
  // The result of the atomic decrement is kept in a local: only the caller that takes the count to
  // 0 deletes, and the member can no longer be read after that.
  const int32_t count = --ref_count_;
  if (count <= 0)
    delete this;
  return count;
}

const char* Marlo4RTCPluginImp::GetVersion() {
  // The static string is built on the first call and kept, so the returned pointer stays valid
  // after the plugin is gone.
  static const std::string version = MarloEngine::getVersion();
  return version.c_str();
}

const char* Marlo4RTCPluginImp::GetName() {
  return name_;
}

const char* Marlo4RTCPluginImp::GetDisplayName() {
  return name_;
}

uint16_t Marlo4RTCPluginImp::GetCategory() {
  // The type packs two halves: 0x10002 gives category 1 here and kind 2 in GetKind.
  return static_cast<uint16_t>(static_cast<uint32_t>(type_) >> 16);
}

uint16_t Marlo4RTCPluginImp::GetKind() {
  return static_cast<uint16_t>(type_ & 0xffff);
}

int64_t Marlo4RTCPluginImp::GetDataType() {
  return GetKind() == 1 ? kPixelBufferDataType : 1;
}

int64_t Marlo4RTCPluginImp::GetKindCode() {
  return GetKind() == 1 ? 4 : 5;
}

int64_t Marlo4RTCPluginImp::SetOption(int64_t key, const char* value) {
  const int64_t number = Decimal(value);
  if (key == 3) {
    // Clamped before narrowing, so "3000000000" becomes 2147483647 rather than a negative wait.
    delay_ms_ =
        static_cast<int32_t>(std::clamp<int64_t>(number, INT32_MIN, INT32_MAX));
    return 0;
  }
  if (key == 1)
    return number >= 0 && number <= 3 ? 0 : -1;
  return -1;
}

int64_t Marlo4RTCPluginImp::GetEngine(void** engine) {
  // The caller gets a borrowed pointer, or null without an engine. It takes no share of ownership,
  // so it must not be used after Uninit.
  if (engine)
    *engine = engine_.get();
  return engine_ ? 0 : -1;
}

int64_t Marlo4RTCPluginImp::Init(void*) {
  LogLine("plugin Imp init");
  first_frame_logged_ = false;
  frame_count_ = 0;
  // A repeated Init restarts the frame count and the first-frame line but keeps the existing
  // engine and its settings.
  if (!engine_)
    engine_ = MarloEngine::initWithConfigInfo(nullptr);
  return 0;
}

int64_t Marlo4RTCPluginImp::Uninit() {
  // The test makes a second Uninit, or one without Init, harmless.
  if (engine_) {
    engine_->destroyEngine();
    engine_.reset();
  }
  return 0;
}

int64_t Marlo4RTCPluginImp::ProcessData(HostFrame* frame) {
  // An option of 40 waits 40,000 microseconds; 20000 would be 20,000,000 and is cut to the
  // 10-second cap.
  if (delay_ms_ > 0) {
    // In 64 bits: a large option value must not overflow into a negative
    // or tiny wait.
    const int64_t us =
        std::min<int64_t>(int64_t{delay_ms_} * 1000, kMaxDelayUs);
    std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
  if (!frame)
    return -1;
  if (!first_frame_logged_) {
    LogLine("data type:%d width:%d height:%d", frame->dataType, frame->width,
            frame->height);
    first_frame_logged_ = true;
  }
  if (frame->dataType == kPixelBufferDataType && frame->pixelBuffer &&
      engine_) {
    auto* picture = static_cast<TavoPixelBuffer*>(frame->pixelBuffer);
    // The host keeps the picture; the frame only borrows it.
    std::shared_ptr<TavoPixelBuffer> borrowed(picture, [](TavoPixelBuffer*) {});
    MEPixelBufferData data;
    // Input and output are the same picture, which is what makes the processing happen in place.
    data.bufferIn = borrowed;
    data.bufferOut = borrowed;
    const int result = engine_->processPixelBuffer(&data);
    // Only these two results fail the frame, and a failed frame is not counted. Other codes, such
    // as the one for an engine not configured yet, let it through.
    if (result == 1 || result == kMarloResultInvalidInput)
      return -1;
  }
  ++frame_count_;
  return 0;
}

}  // namespace ZephRTCPlugin

void* Marlo4RTCPluginImp::GetZephRTCPluginInterface(const char* name,
                                                    int32_t type,
                                                    void* pluginManager) {
  // The member is a plain copy of the pointer and holds no reference: the caller owns the object,
  // and the next call overwrites the member.
  pluginInterface_ = ZephRTCPlugin::Marlo4RTCPluginImp::Create(
      name, type, static_cast<ZephRTCPlugin::PluginManager*>(pluginManager));
  return pluginInterface_;
}

extern "C" void* Marlo4RTCPluginGetInterface(const char* name,
                                             int32_t type,
                                             void* pluginManager) {
  return ZephRTCPlugin::Marlo4RTCPluginImp::Create(
      name, type, static_cast<ZephRTCPlugin::PluginManager*>(pluginManager));
}
