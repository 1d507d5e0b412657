// What a part of the live pusher engine (settings, push session, preview,
// stream mode, events, status and the rest) reaches of the engine that
// composes it: its life-cycle state, its configuration, its plugins and its
// pusher queue (PartHost); the running push (PushView); what a restart
// (SessionHost) and the preview (PreviewHost) change of the engine. A part
// holds these, the sibling parts and values it was made with, and nothing
// else of the engine, so it can be read, changed and tested on its own.
#ifndef PUSHER_PART_HOST_H_
#define PUSHER_PART_HOST_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/rtc_base/location.h"
#include "pusher/live_pusher_config.h"
#include "pusher/plugin_set.h"

namespace avcore {
class ExternVideoPacketInfo;
class MicroCoreHandler;
class OutputControl;
class PluginInterface;
class SerialTaskQueue;
}  // namespace avcore

namespace engine {

// The engine's states (NativeLivePusher::State uses the same values).
enum EngineState : int32_t {
  kStateIdle = 1,
  kStateInitialized = 2,
  kStatePreviewing = 3,
};

// Events the engine raises from its parts (NativeLivePusher names them too).
inline constexpr uint64_t kEventFpsChanged = 0xf003020a;
inline constexpr uint64_t kEventFpsTooLow = 0x30020303;
inline constexpr uint64_t kEventBitrateChangedId = 0xf0030209;
inline constexpr uint64_t kEventResolutionChangedId = 0xf003020b;
inline constexpr uint64_t kEventScreenBitrateId = 0xf003020e;
inline constexpr uint64_t kEventMediaInfoId = 0xf003090e;
inline constexpr uint64_t kEventPushPausedId = 0xf0030204;
inline constexpr uint64_t kEventPushResumedId = 0xf0030205;
inline constexpr uint64_t kEventVideoEncoderReadyId = 0xf0030207;
inline constexpr uint64_t kEventPushSetupUrlId = 0x30020902;
inline constexpr uint64_t kEventPushConnectErrorId = 0x30020903;
inline constexpr uint64_t kEventCaptureInvalidStateId = 0x10005001;
inline constexpr uint64_t kEventPreviewStartedId = 0xf0030202;
inline constexpr uint64_t kEventPreviewStoppedId = 0xf0030203;
inline constexpr uint64_t kEventGlContextAttachedId = 0xf003020c;
inline constexpr uint64_t kEventGlContextDetachedId = 0xf003020d;

inline constexpr int kReturnSuccess = 0;
inline constexpr int kReturnBadArgument = -2;
inline constexpr int kReturnInvalidState = -4;
// A step needs a plugin the engine's PluginSet did not make.
inline constexpr int kReturnNoPlugin = -1;
inline constexpr int kReturnAlreadyPushing = -5;

// A result as the synchronous public calls give it: 0, -2 and -4 stay,
// anything else is -1.
inline int NormaliseResult(int result) {
  if (result == kReturnSuccess || result == kReturnBadArgument ||
      result == kReturnInvalidState)
    return result;
  return -1;
}

// Logs that `step` found no plugin to call and returns kReturnNoPlugin.
int NoPlugin(const char* step);
// Drops the plugin's queued media (null does nothing).
void DrainPlugin(const std::shared_ptr<avcore::PluginInterface>& plugin);

class PartHost {
 public:
  virtual ~PartHost() = default;

  virtual bool initialized() const = 0;
  virtual int32_t state() const = 0;
  virtual bool is_pushing() const = 0;
  virtual avcore::LivePusherConfig config() const = 0;
  // Runs `edit` on the configuration under its lock and returns its result.
  virtual int EditConfig(
      const std::function<int(avcore::LivePusherConfig&)>& edit) = 0;
  // The controls of the plugins made so far (null where absent).
  virtual PluginControls Controls() const = 0;
  // The plugin of a PluginTypeId, null when absent; MakePlugin creates,
  // stores and initialises it.
  virtual std::shared_ptr<avcore::PluginInterface> Plugin(int type_id) = 0;
  virtual std::shared_ptr<avcore::PluginInterface> MakePlugin(int type_id) = 0;
  virtual avcore::MicroCoreHandler* micro_core() = 0;
  // Runs `body` on the pusher queue and waits (inline when already there);
  // -4 when the queue no longer runs.
  virtual int InvokeSync(const rtc::Location& location,
                         std::function<int()> body) = 0;
  // Posts `body` to the pusher queue under `name`: the post's result.
  virtual int Post(const rtc::Location& location,
                   const char* name,
                   std::function<void()> body) = 0;
  virtual const std::shared_ptr<avcore::SerialTaskQueue>& task_queue()
      const = 0;
};

// What the statistics pass and bitrate control see of the running push,
// and the events they raise.
class PushView {
 public:
  virtual ~PushView() = default;
  // The output of the current push URL's scheme, as a plugin and as its
  // control (null when none).
  virtual std::shared_ptr<avcore::PluginInterface> PushOutput() = 0;
  virtual std::shared_ptr<avcore::OutputControl> PushOutputControl() = 0;
  virtual bool is_paused() const = 0;
  // The statistics of application-encoded video; null until the screen
  // push flag is set.
  virtual std::shared_ptr<avcore::ExternVideoPacketInfo> extern_video_info()
      const = 0;
  virtual void RaiseEvent(uint64_t event_id,
                          int32_t value0,
                          int32_t value1,
                          int32_t value2,
                          int32_t value3) = 0;
  // An event with one value and its cause as text.
  virtual void RaiseTextEvent(uint64_t event_id,
                              int32_t value0,
                              const std::string& text) = 0;
};

// What the push session asks of the engine besides: the preview it takes
// down and builds again on a restart, the canvas a rotated push needs,
// the encoder's input and the hold on plugin events while restarting.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual int StopPreviewForRestart() = 0;
  virtual int StartPreviewForRestart() = 0;
  virtual int InitVideoCanvas() = 0;
  // kEncoderInputMemory or kEncoderInputPixelBuffer for `config`.
  virtual int32_t EncoderInputFormat(
      const avcore::LivePusherConfig& config) = 0;
  virtual void SetRestarting(bool restarting) = 0;
  // A push that started on a stream puts the engine in the preview state.
  virtual void SetPreviewing() = 0;
};

// What the preview and the canvas ask of the engine: the events of their GL
// stages, the encoder's input, the engine's state as the preview comes and
// goes, and the push stopped under a preview going down.
class PreviewHost {
 public:
  virtual ~PreviewHost() = default;
  // A preview or GL context event; `context` is the GL context of an
  // attach.
  virtual void RaiseContextEvent(uint64_t event_id, int64_t context) = 0;
  // kEncoderInputMemory or kEncoderInputPixelBuffer for `config`.
  virtual int32_t EncoderInputFormat(
      const avcore::LivePusherConfig& config) = 0;
  virtual void SetState(int32_t state) = 0;
  // Stops the push when one runs.
  virtual void StopPushForPreview() = 0;
};

}  // namespace engine

#endif  // PUSHER_PART_HOST_H_
