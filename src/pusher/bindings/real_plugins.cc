/*
 * Connects the engine's plugin-neutral calls to the shipped plugin classes. RegisterRealPlugins
 * installs the audio device factory, a creator for each slot and the binding tables;
 * UnregisterRealPlugins takes them back. A binding receives a plugin by its base class, casts it
 * to the class it needs and does nothing, or returns a fixed value, when the cast fails. The
 * application's bridges are wrapped in small adapters that the plugins hold by shared pointer.
 * Render set-up and teardown also share a process-wide holder that keeps display layers alive
 * between them.
 */
#include "pusher/bindings/real_plugins.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/event_notify_req.h"
#include "core/plugin_interface.h"
#include "device/audio/audio_device_impl.h"
#include "device/audio/ios/audio_device_ios_adapter.h"
#include "output/rtmp/rtmp_pusher_plugin.h"
#include "platform/gl/display_layer.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/audio_encoder_plugin.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/capture_video_plugin.h"
#include "plugins/video_detect_plugin.h"
#include "plugins/video_encoder_plugin.h"
#include "pusher/live_custom_filter.h"
#include "pusher/native_live_pusher.h"
#include "render/video_canvas_plugin.h"
#include "render/video_render_plugin.h"

namespace engine {

namespace {

using avcore::PluginInterface;

// The slots UnregisterRealPlugins clears. It must list the same slots that RegisterRealPlugins
// fills, or a creator would stay behind after the unregister.
constexpr int kRealTypeIds[] = {
    kAudioDevicePlugin,  kAudioProcessPlugin, kAudioEncoderPlugin,
    kCaptureVideoPlugin, kVideoEncoderPlugin, kVideoRenderPlugin,
    kVideoCanvasPlugin,  kRtmpPusherPlugin,   kVideoDetectPlugin,
};

// Serves the classes built from just the core and the id. The audio process and RTMP plugins need
// their own lambdas: one is built by a Make function, the other takes a third argument.
template <typename T>
PluginCreator Creator() {
  return [](avcore::MicroCoreHandler* core,
            int id) -> std::shared_ptr<PluginInterface> {
    return std::make_shared<T>(core, id);
  };
}

// The engine hands back the plugins it created, but a test or an
// application may register its own creator for a slot: a plugin of another
// class is then left alone rather than cast blindly.
avcore::CaptureVideoPlugin* AsCapture(PluginInterface& p) {
  return dynamic_cast<avcore::CaptureVideoPlugin*>(&p);
}

// Takes a pointer, unlike AsCapture, because the audio bindings get both plugins as pointers. A
// null one casts to null, so a single check covers an absent plugin and one of another class.
avcore::AudioDevicePlugin* AsDevice(PluginInterface* p) {
  return dynamic_cast<avcore::AudioDevicePlugin*>(p);
}
avcore::AudioProcessPlugin2* AsProcess(PluginInterface* p) {
  return dynamic_cast<avcore::AudioProcessPlugin2*>(p);
}

// The application's hooks, as the plugins call them.
class FilterAdapter : public avcore::CustomFilter {
 public:
  // The adapter shares ownership, so the bridge lives at least as long as the plugin keeps the
  // adapter.
  explicit FilterAdapter(std::shared_ptr<CustomFilterBridge> bridge)
      : bridge_(std::move(bridge)) {}
  void Create(std::shared_ptr<platform::EAGLContext> context) override {
    // The bridge gets a borrowed pointer: this call adds no reference that would outlast it.
    bridge_->OnCreate(context.get());
  }
  uint32_t Process(uint32_t texture,
                   int32_t width,
                   int32_t height,
                   void* side_data) override {
    // The texture name passes through a signed type and back with its bits unchanged: 0xFFFFFFFF
    // goes out as -1 and a returned -1 is 0xFFFFFFFF again. The side data travels as an integer of
    // pointer size.
    return static_cast<uint32_t>(
        bridge_->OnProcess(static_cast<int32_t>(texture), width, height,
                           reinterpret_cast<intptr_t>(side_data)));
  }
  void Destroy() override { bridge_->OnDestroy(); }

 private:
  const std::shared_ptr<CustomFilterBridge> bridge_;
};

class DetectorAdapter : public avcore::ICustomDetector {
 public:
  explicit DetectorAdapter(std::shared_ptr<CustomDetectorBridge> bridge)
      : bridge_(std::move(bridge)) {}
  // Create, Process and Destroy report 0 whatever the application's hook does, so a hook has no
  // way to signal an error to the plugin.
  int Create() override {
    bridge_->OnCreate();
    return 0;
  }
  int Process(uint8_t* data,
              int32_t width,
              int32_t height,
              int32_t rotation,
              int32_t format,
              int32_t extra) override {
    bridge_->OnProcess(data, width, height, rotation, format, extra);
    return 0;
  }
  int Destroy() override {
    bridge_->OnDestroy();
    return 0;
  }

 private:
  const std::shared_ptr<CustomDetectorBridge> bridge_;
};

class ObserverAdapter : public avcore::AudioDataObserver {
 public:
  explicit ObserverAdapter(std::shared_ptr<AudioObserverBridge> bridge)
      : bridge_(std::move(bridge)) {}
  void OnAudioData(const void* samples,
                   size_t samples_per_channel,
                   size_t bytes_per_frame,
                   size_t channels,
                   uint32_t sample_rate) override {
    // The samples are handed on without a copy, in the plugin's own call and on its thread.
    bridge_->OnData(samples, samples_per_channel, bytes_per_frame, channels,
                    sample_rate);
  }

 private:
  const std::shared_ptr<AudioObserverBridge> bridge_;
};

class SnapshotAdapter : public avcore::ISnapshotCallback {
 public:
  explicit SnapshotAdapter(std::shared_ptr<SnapshotCallback> callback)
      : callback_(std::move(callback)) {}
  void OnSnapshot(std::shared_ptr<duv::VideoFrame> frame) override {
    // The frame's reference is moved on, so the adapter does not prolong its life.
    callback_->OnSnapshot(std::move(frame), 0);
  }

 private:
  const std::shared_ptr<SnapshotCallback> callback_;
};

avcore::VideoRenderPlugin* AsRender(PluginInterface& p) {
  return dynamic_cast<avcore::VideoRenderPlugin*>(&p);
}

// The display layers the render plugins draw into, by plugin.
class LayerHolder {
 public:
  // The plugin's address is only a key and is never dereferenced. Holding again for the same
  // plugin replaces its earlier layer.
  void Hold(const void* render, std::shared_ptr<platform::DisplayLayer> l) {
    std::lock_guard<std::mutex> lock(mutex_);
    layers_[render] = std::move(l);
  }
  void Release(const void* render) {
    // Declared before the lock so that it is destroyed after the unlock: if this was the last
    // reference, the deleter runs outside the mutex.
    std::shared_ptr<platform::DisplayLayer> gone;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = layers_.find(render);
    if (it != layers_.end()) {
      gone = std::move(it->second);
      layers_.erase(it);
    }
  }

 private:
  std::mutex mutex_;
  std::map<const void*, std::shared_ptr<platform::DisplayLayer>> layers_;
};

LayerHolder& HeldLayers() {
  // Allocated once and never deleted, so a teardown that runs late in process exit still finds it.
  static LayerHolder* holder = new LayerHolder;
  return *holder;
}

}  // namespace

PluginBindings MakeRealPluginBindings() {
  PluginBindings b;
  b.read_event_notify =
      [](const avcore::PluginMsg& msg) -> std::optional<EventNotifyFields> {
    // The cast identifies the message: another class gives nullopt, which the caller can tell from
    // an event whose fields are zero.
    const auto* m = dynamic_cast<const avcore::EventNotifyReq*>(&msg);
    if (!m)
      return std::nullopt;
    return EventNotifyFields{static_cast<uint64_t>(m->event_id), m->value};
  };
  b.read_capture_event_notify =
      [](const avcore::PluginMsg& msg) -> std::optional<EventNotifyFields> {
    const auto* m = dynamic_cast<const avcore::CaptureEventNotifyReq*>(&msg);
    if (!m)
      return std::nullopt;
    return EventNotifyFields{static_cast<uint64_t>(m->code),
                             static_cast<int32_t>(m->value)};
  };
  b.read_video_encoder_state = [](const avcore::PluginMsg& msg)
      -> std::optional<VideoEncoderStateFields> {
    const auto* m = dynamic_cast<const avcore::VideoEncoderStateRsp*>(&msg);
    if (!m)
      return std::nullopt;
    // The encoder sends one value with each state: the frame rate it wants
    // with a rate request, the encoder's result with an error.
    VideoEncoderStateFields f;
    f.state = static_cast<int32_t>(m->code);
    f.target_fps = m->value;
    f.error_result = m->value;
    return f;
  };
  b.get_capture_fps = [](PluginInterface& p) -> int32_t {
    auto* c = AsCapture(p);
    // 0 stands for "no rate known" when the plugin is of another class.
    return c ? c->GetFrameRate() : 0;
  };
  b.set_capture_fps = [](PluginInterface& p, int32_t fps) {
    if (auto* c = AsCapture(p))
      c->SetFrameRate(fps);
  };
  b.flush_video_encoder = [](PluginInterface& p) {
    if (auto* e = dynamic_cast<avcore::VideoEncoderPlugin*>(&p))
      e->FlushQueue();
  };

  b.capture_init = [](PluginInterface& p, const CaptureParams& params) {
    auto* c = AsCapture(p);
    // Another class counts as success here, so a substitute capture plugin does not fail the
    // start. render_setup answers -1 in the same case, as it has no context to offer.
    if (!c)
      return 0;
    avcore::CaptureVideoConfig config;
    config.position = params.camera_position;
    config.width = params.width;
    config.height = params.height;
    config.fps = params.fps;
    config.orientation = params.orientation;
    config.reserved = params.reserved;
    config.auto_focus = params.auto_focus;
    config.flash = params.flash;
    return static_cast<int>(c->CaptureInit(&config));
  };
  b.capture_start = [](PluginInterface& p, int32_t frame_view_id) {
    auto* c = AsCapture(p);
    return c ? static_cast<int>(c->CaptureStart(frame_view_id)) : 0;
  };
  b.capture_stop = [](PluginInterface& p) {
    auto* c = AsCapture(p);
    return c ? static_cast<int>(c->CaptureStop()) : 0;
  };
  b.capture_destroy = [](PluginInterface& p) {
    auto* c = AsCapture(p);
    return c ? static_cast<int>(c->CaptureDestory()) : 0;
  };
  // From the Initial call on, a step runs only while `result` is 0, so the first error skips the
  // rest and is the one returned. `setup` is both input and output: the context and the frame view
  // id are written back into it.
  b.render_setup = [](PluginInterface& p, RenderSetup* setup) {
    auto* r = dynamic_cast<avcore::VideoRenderPlugin*>(&p);
    if (!r)
      return -1;
    if (!r->CreateGLContext())
      return -1;
    auto context = r->AttachGLContext(nullptr);
    if (!context) {
      setup->gl_context = 0;
      return -1;
    }
    // The integer carries no reference, so it does not keep the context alive by itself. A failure
    // further down sets it back to 0.
    setup->gl_context = reinterpret_cast<intptr_t>(context.get());
    auto req = std::make_shared<avcore::RenderInitReq>();
    req->output_width = setup->width;
    req->output_height = setup->height;
    req->output_format = setup->pixel_format;
    // A preview without a view still sets up, but with no screen. The same two conditions guard
    // SetDisplayWindow below.
    req->has_screen = setup->preview && setup->view != nullptr;
    int result = r->Initial(req);
    // A rate of 0 or less is not passed on, so the plugin keeps the one it has.
    if (result == 0 && setup->fps > 0)
      result = r->SetFrameRate(setup->fps);
    // Both sides must be positive: a view of 0 x 720 is skipped, not reported as an error.
    if (result == 0 && setup->view_width > 0 && setup->view_height > 0)
      result = r->ScreenSizeDoChange(setup->view_width, setup->view_height);
    if (result == 0)
      result = r->SetDisplayMode(setup->display_mode);
    // Kept in a local until every step has passed, so the caller's frame_view_id is untouched on
    // failure.
    int32_t view_id = -1;
    if (result == 0)
      result = r->AddFrameView(false, true, &view_id);
    if (result == 0 && setup->preview && setup->view) {
      // The view is the application's display layer; it outlives the
      // preview, so the plugin holds it without owning it.
      // The GL surface only keeps a weak reference, so the pointer handed
      // over is held here until the teardown.
      std::shared_ptr<platform::DisplayLayer> layer(
          static_cast<platform::DisplayLayer*>(setup->view),
          [](platform::DisplayLayer*) {});
      // The window gets its own copy of the pointer first; the local one is moved into the holder
      // only when that worked. The empty deleter means that dropping either never frees the
      // application's layer.
      result = r->SetDisplayWindow(layer, 0);
      if (result == 0)
        HeldLayers().Hold(r, std::move(layer));
    }
    // A new render set-up starts unmirrored; bring both mirrors to the
    // configured state.
    if (result == 0)
      result = r->SetOutputMirror(setup->push_mirror);
    if (result == 0)
      result = r->SetPreviewMirror(setup->preview_mirror);
    if (result != 0) {
      // Undo, so a failed preview leaves no context attached.
      r->Destroy();
      r->DestroyDisplayWindow();
      r->DetachGLContext();
      setup->gl_context = 0;
      // The error that stopped the set-up is returned; the results of the undo calls are not
      // looked at.
      return result;
    }
    setup->frame_view_id = view_id;
    return 0;
  };
  b.render_teardown = [](PluginInterface& p) {
    auto* r = dynamic_cast<avcore::VideoRenderPlugin*>(&p);
    if (!r)
      return 0;
    r->Destroy();
    r->DestroyDisplayWindow();
    // Released only after the display window is gone, because the surface's weak reference depends
    // on this entry until then.
    HeldLayers().Release(r);
    return r->DetachGLContext();
  };
  b.set_render_filter = [](PluginInterface& p,
                           std::shared_ptr<CustomFilterBridge> bridge) {
    if (auto* r = AsRender(p)) {
      // A null bridge is passed on as a null filter, which takes the current one out. A new
      // adapter is made for each call.
      r->SetCustomBeauty(bridge ? std::make_shared<FilterAdapter>(bridge)
                                : nullptr);
    }
  };
  b.set_snapshot_callback = [](PluginInterface& p,
                               std::shared_ptr<SnapshotCallback> callback) {
    if (auto* r = AsRender(p)) {
      r->SetSnapshotCallback(
          callback ? std::make_shared<SnapshotAdapter>(callback) : nullptr);
    }
  };
  b.render_snapshot = [](PluginInterface& p, int32_t count,
                         int32_t interval_ms) {
    if (auto* r = AsRender(p))
      r->Snapshot(count, interval_ms);
  };
  b.set_detector = [](PluginInterface& p,
                      std::shared_ptr<CustomDetectorBridge> bridge,
                      int32_t width, int32_t height) {
    auto* d = dynamic_cast<avcore::VideoDetectPlugin*>(&p);
    // Unlike the filter and the snapshot callback, a null bridge is ignored here; release_detector
    // is the way to remove a detector.
    if (d && bridge)
      d->SetDetector(std::make_shared<DetectorAdapter>(bridge), width, height);
  };
  b.release_detector = [](PluginInterface& p) {
    if (auto* d = dynamic_cast<avcore::VideoDetectPlugin*>(&p))
      d->DestroyDetector();
  };
  b.register_audio_observer = [](PluginInterface& p,
                                 std::shared_ptr<AudioObserverBridge> bridge) {
    auto* d = AsDevice(&p);
    if (!d)
      return;
    // One binding does both jobs: a bridge registers an observer and null unregisters it.
    if (bridge)
      d->RegisterAudioDataObserver(std::make_shared<ObserverAdapter>(bridge));
    else
      d->UnRegisterAudioDataObserver();
  };
  // The audio chain, in the order the device and the processor need: the
  // processor exists before the device delivers to it, and the device has
  // stopped delivering before the processor goes.
  b.audio_init = [](PluginInterface* device, PluginInterface* process,
                    const AudioCaptureParams& params) {
    // The processor is created even when the device is absent or of another class, and its result
    // does not affect the value returned.
    if (auto* p = AsProcess(process))
      p->Create(params.sample_rate, params.channels);
    auto* d = AsDevice(device);
    if (!d)
      return 0;
    avcore::AudioDeviceConfig config;
    config.sample_rate = params.sample_rate;
    config.channels = params.channels;
    config.format = params.format;
    config.scene = params.scene;
    config.session_restriction = params.session_restriction;
    return d->InitDevice(config);
  };
  b.audio_start = [](PluginInterface* device, PluginInterface* process,
                     const AudioCaptureParams& params, bool start_device,
                     bool start_playout) {
    auto* d = AsDevice(device);
    auto* p = AsProcess(process);
    if (!d)
      return 0;
    // With start_device false the result is 0 and the wiring below still happens. It also happens
    // when StartCapture fails, so a caller that gets an error should still go through audio_stop.
    int result = start_device ? d->StartCapture() : 0;
    // The processor makes the capture source and the device gets its id. This comes before
    // RegisterAudioTransport, so the id is in place when the device is given the processor.
    if (p)
      d->ExchangeCaptureSourceId(p->AddAudioSource(0, params.scene));
    // Playout is requested under the capture's own user, apart from the music's and the ear
    // monitor's. audio_stop gives up this same user, whether or not it was started here.
    if (start_playout)
      d->StartPlayoutFor(avcore::AudioDevicePlugin::kUserCapture);
    if (p)
      d->RegisterAudioTransport(p);
    return result;
  };
  b.audio_stop = [](PluginInterface* device, PluginInterface*) {
    auto* d = AsDevice(device);
    if (!d)
      return 0;
    // Saved before the other steps, so the caller gets the result of stopping the capture.
    const int result = d->StopCapture();
    d->StopPlayoutFor(avcore::AudioDevicePlugin::kUserCapture);
    // No delivery into a processor about to be destroyed.
    d->RegisterAudioTransport(nullptr);
    return result;
  };
  b.audio_uninit = [](PluginInterface* device, PluginInterface* process) {
    int result = 0;
    if (auto* d = AsDevice(device)) {
      // Repeated from audio_stop, so an uninit without a stop before it also cuts the device off
      // before the processor is destroyed below.
      d->RegisterAudioTransport(nullptr);
      result = d->UnInitDevice();
    }
    // Outside the device's branch, so the processor is destroyed even without a device. The
    // returned value is the device's, or 0 without one.
    if (auto* p = AsProcess(process))
      p->Destroy();
    return result;
  };
  // These two add their own entries to the same table, so it is complete before it is returned.
  AddRealSettingsBindings(&b);
  AddRealCanvasAndMirrorBindings(&b);
  return b;
}

namespace {

// The audio module's factory from before RegisterRealPlugins, put back by
// UnregisterRealPlugins.
std::mutex g_audio_factory_mutex;
// A separate flag is needed because the saved factory may itself be empty, and an empty one must
// be put back too.
bool g_audio_factory_saved = false;
webrtc::AudioDeviceModuleImpl::PlatformDeviceFactory g_previous_audio_factory;

}  // namespace

void RegisterRealPlugins() {
  // The shipped audio device is the platform's voice-processing unit; the
  // module's own fallback records silence.
  {
    std::lock_guard<std::mutex> lock(g_audio_factory_mutex);
    auto previous = webrtc::AudioDeviceModuleImpl::SetPlatformDeviceFactory(
        [] { return std::make_unique<webrtc::AudioDeviceIOSAdapter>(); });
    // Only the first call saves. On a second call in a row `previous` is the adapter factory set
    // by the first, and saving it would make the unregister restore that one instead of the
    // original.
    if (!g_audio_factory_saved) {
      g_previous_audio_factory = std::move(previous);
      g_audio_factory_saved = true;
    }
  }
  RegisterPluginCreator(kAudioDevicePlugin,
                        Creator<avcore::AudioDevicePlugin>());
  // Make supplies the shared pointer here in place of make_shared.
  RegisterPluginCreator(kAudioProcessPlugin,
                        [](avcore::MicroCoreHandler* core,
                           int id) -> std::shared_ptr<PluginInterface> {
                          return avcore::AudioProcessPlugin2::Make(core, id);
                        });
  RegisterPluginCreator(kAudioEncoderPlugin,
                        Creator<avcore::AudioEncoderPlugin>());
  RegisterPluginCreator(kCaptureVideoPlugin,
                        Creator<avcore::CaptureVideoPlugin>());
  RegisterPluginCreator(kVideoEncoderPlugin,
                        Creator<avcore::VideoEncoderPlugin>());
  RegisterPluginCreator(kVideoRenderPlugin,
                        Creator<avcore::VideoRenderPlugin>());
  RegisterPluginCreator(kVideoCanvasPlugin,
                        Creator<avcore::VideoCanvasPlugin>());
  RegisterPluginCreator(kVideoDetectPlugin,
                        Creator<avcore::VideoDetectPlugin>());
  RegisterPluginCreator(
      kRtmpPusherPlugin,
      [](avcore::MicroCoreHandler* core,
         int id) -> std::shared_ptr<PluginInterface> {
        // The third argument is put together each time a plugin is created, with the SDK version
        // inserted.
        return std::make_shared<avcore::RtmpPusherPlugin>(
            core, id,
            "FMLE/3.0 (compatible; " + NativeLivePusher::GetSdkVersion() + ")");
      });
  // Both tables are replaced as a whole, so bindings set earlier by a test or an application do
  // not survive this call.
  SetPluginBindings(MakeRealPluginBindings());
  SetPushBindings(MakeRealPushBindings());
}

void UnregisterRealPlugins() {
  // A null creator is set for each slot, which also drops one that an application registered there
  // in the meantime.
  for (int id : kRealTypeIds)
    RegisterPluginCreator(id, nullptr);
  SetPluginBindings(PluginBindings{});
  SetPushBindings(PushBindings{});
  std::lock_guard<std::mutex> lock(g_audio_factory_mutex);
  // Without an earlier register there is nothing saved, and the module's current factory is left
  // alone.
  if (g_audio_factory_saved) {
    webrtc::AudioDeviceModuleImpl::SetPlatformDeviceFactory(
        std::move(g_previous_audio_factory));
    // A moved-from function object has unspecified contents, so it is emptied explicitly. With the
    // flag cleared as well, the next register saves afresh.
    g_previous_audio_factory = nullptr;
    g_audio_factory_saved = false;
  }
}

}  // namespace engine
