// A plugin for engine tests that offers every control the engine drives,
// each doing nothing and succeeding. A test derives from it, overrides the
// calls it watches or fails, and hands the engine FakePluginSet<ItsFake>().
#ifndef PUSHER_TESTING_FAKE_PLUGIN_H_
#define PUSHER_TESTING_FAKE_PLUGIN_H_

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/plugin_interface.h"
#include "core/serial_task_queue.h"
#include "pusher/plugin_set.h"

namespace engine {

// The GL context a fake render reports attached.
inline constexpr int64_t kFakeGlContext = 0x6c;

// One object carries every control, so the same class can fill any slot of a PluginSet. Nothing is
// remembered between calls: setters drop their arguments and getters give fixed answers, so a test
// that needs a value to come back must store it in its own override. Most answers mean success,
// but a few deliberately say "nothing there", such as AddDynamicAdons, CreateTexture and
// CreateRenderMixFlowView.
class FakePlugin : public avcore::PluginInterface,
                   public avcore::AudioDeviceControl,
                   public avcore::AudioProcessControl,
                   public avcore::LivePlayerControl,
                   public avcore::AudioEncoderControl,
                   public avcore::CaptureControl,
                   public avcore::VideoEncoderControl,
                   public avcore::RenderControl,
                   public avcore::CanvasControl,
                   public avcore::OutputControl,
                   public avcore::CustomVideoControl,
                   public avcore::DetectControl {
 public:
  // FakePluginSet builds each fake from `core` and `id` alone, so a derived class must offer a
  // constructor that can be called with these two, for instance by inheriting this one.
  FakePlugin(avcore::MicroCoreHandler* core,
             int id,
             const std::string& short_name = "fk")
      : PluginInterface(core,
                        id,
                        "fake",
                        short_name,
                        nullptr,
                        avcore::SerialTaskQueue::kModeOwnThread) {}

  // The four link calls accept any link and drop its info, so chains can be built and cut but no
  // media flows along them. A test of a failed link overrides one to return another code.
  int LinkAsSource(std::shared_ptr<avcore::PluginLinkInfo>) override {
    return 0;
  }
  int UnlinkAsSource(std::shared_ptr<avcore::PluginLinkInfo>) override {
    return 0;
  }
  int LinkAsDestination(std::shared_ptr<avcore::PluginLinkInfo>) override {
    return 0;
  }
  int UnlinkAsDestination(std::shared_ptr<avcore::PluginLinkInfo>) override {
    return 0;
  }

  // Audio device.
  int InitDevice(const avcore::AudioDeviceConfig&) override { return 0; }
  int UnInitDevice() override { return 0; }
  int StartCapture() override { return 0; }
  int StopCapture() override { return 0; }
  int StartPlayoutFor(int) override { return 0; }
  int StopPlayoutFor(int) override { return 0; }
  int RegisterAudioTransport(avcore::DUVAudioTransport*) override { return 0; }
  // Gives 0 whatever id is passed in, not the id of an earlier call.
  int32_t ExchangeCaptureSourceId(int32_t) override { return 0; }
  int RegisterAudioDataObserver(
      std::shared_ptr<avcore::AudioDataObserver>) override {
    return 0;
  }
  int UnRegisterAudioDataObserver() override { return 0; }
  int32_t measured_capture_rate() const override { return 0; }
  int ParamReq(const avcore::AudioDeviceParamReq&) override { return 0; }
  // Audio process.
  int Create(int, int) override { return 0; }
  int Destroy() override { return 0; }
  // Each added source gets the same answer, 0. A test with two sources that must be told apart has
  // to hand out its own numbers.
  int AddAudioSource(int, int) override { return 0; }
  void ChangeOutAudioFormat(int, int) override {}
  bool IsDenoiseOn() override { return false; }
  // False with both outputs left unwritten, so the caller's variables keep what they held before.
  bool Volumes(int32_t*, int32_t*) override { return false; }
  // No transport to hand audio to; a test that follows PCM supplies its own.
  avcore::DUVAudioTransport* transport() override { return nullptr; }
  bool RemoveAudioSource(int) override { return true; }
  void SetPaused(int, bool) override {}
  // The two SetMute overloads are separate virtual functions. A derived fake that overrides just
  // one hides the other name for calls made on the derived type, though calls through the control
  // interface still reach both.
  void SetMute(int, bool) override {}
  void SetMute(bool) override {}
  void SetVolume(int, int) override {}
  void SetHeadSetOn(bool) override {}
  void SetEarBackOn(bool) override {}
  void SetDenoise(bool) override {}
  int SetVoiceChangerPreMode(int) override { return 0; }
  int SetVoiceReverbPreMode(int) override { return 0; }
  // Live player.
  int InitPlay(bool, int, int) override { return 0; }
  // The player's Start takes four arguments and the output's takes the URL alone. An override must
  // match the right list, or it watches the wrong control.
  int Start(const std::string&, bool, int, int) override { return 0; }
  void NeedMorePlayData(int, int, int) override {}
  int Stop() override { return 0; }
  int UnInitPlay() override { return 0; }
  int Pause() override { return 0; }
  int Resume() override { return 0; }
  int LoopReq(bool) override { return 0; }
  int32_t ExchangeBgmSourceId(int32_t) override { return 0; }
  int32_t bgm_source_id() const override { return 0; }
  // Audio encoder.
  int InitEncoder(const avcore::AudioEncoderParams&) override { return 0; }
  int UnInitEnc() override { return 0; }
  int64_t getAudioEncoderInfo(int32_t) override { return 0; }
  // Capture.
  int32_t CaptureInit(const avcore::CaptureVideoConfig*) override { return 0; }
  int32_t CaptureStart(int32_t) override { return 0; }
  int32_t CaptureStop() override { return 0; }
  int32_t CapturePause() override { return 0; }
  int32_t CaptureResume() override { return 0; }
  int32_t CaptureDestory() override { return 0; }
  bool IsPaused() override { return false; }
  int32_t ControlCamera(const avcore::CameraControlReq*) override { return 0; }
  float QueryCamera(avcore::CameraQuery) override { return 0.0f; }
  void SetFrameRate(int32_t) override {}
  int32_t GetFrameRate() override { return 0; }
  int64_t GetLastFramePtsMs() override { return 0; }
  // Video encoder.
  int InitEnc(const avcore::VideoEncoderInitConfig&) override { return 0; }
  // The video encoder's version, told apart from the audio encoder's UnInitEnc by its int
  // parameter.
  int UnInitEnc(int) override { return 0; }
  void SetTargetPluginId(int) override {}
  int SwitchEncoderType(int) override { return 0; }
  void FlushQueue() override {}
  int UpdateConfigReq(int32_t, int32_t) override { return 0; }
  avcore::VideoEncodeFigures Figures() override { return {}; }
  // Render.
  // A render that attached a (pretend) GL context.
  int SetUp(avcore::RenderSetup* setup) override {
    // Written without a null check, so the caller must pass a setup. A test of a render that
    // attaches no context overrides SetUp.
    setup->gl_context = kFakeGlContext;
    return 0;
  }
  int TearDown() override { return 0; }
  int SetDisplayWindow(void*, int32_t) override { return 0; }
  int ScreenSizeDoChange(int32_t, int32_t) override { return 0; }
  int SetCustomBeauty(std::shared_ptr<avcore::CustomFilter>) override {
    return 0;
  }
  int SetSnapshotCallback(std::shared_ptr<avcore::ISnapshotCallback>) override {
    return 0;
  }
  int Snapshot(int32_t, int32_t) override { return 0; }
  int SetPreviewMirror(bool) override { return 0; }
  int SetOutputMirror(bool) override { return 0; }
  int SetDisplayMode(int32_t) override { return 0; }
  int SetOutputResolution(int32_t, int32_t) override { return 0; }
  int SetPaused(int32_t) override { return 0; }
  int DisplayPushImage(bool, bool) override { return 0; }
  int AddWatermark(const avcore::WatermarkParams&) override { return 0; }
  int AddWatermarkByBuffer(avcore::WatermarkBufferParams) override { return 0; }
  int SetWaterMarkVisible(bool) override { return 0; }
  // Unlike its neighbours this one fails, with -1 as both id and result. A test that wants an adon
  // writes an id and returns 0.
  int AddDynamicAdons(avcore::AdonParams*, int32_t* id) override {
    *id = -1;
    return -1;
  }
  int RemoveDynamicAdons(int32_t) override { return 0; }
  int SetImage(avcore::PushImageParams) override { return 0; }
  // Succeeds but makes no texture. StreamMode::Build wants result 0 and a texture above 0, so with
  // this fake its source keeps texture_id -1; an override that writes 7 would give it 7.
  int CreateTexture(int32_t, uint32_t* texture) override {
    *texture = 0;
    return 0;
  }
  int DestroyTexture(uint32_t) override { return 0; }
  // No view made, as a render before its set-up answers.
  int CreateRenderMixFlowView(const avcore::MixFlowDesc*,
                              int32_t* view_id) override {
    *view_id = -1;
    // The result is 0 although the id is -1, so a caller has to check the id as well as the
    // result.
    return 0;
  }
  int MixFlowVisible(avcore::MixFlowVisibleDesc*) override { return 0; }
  int MixFlowPosChange(int32_t, float, float, float, float) override {
    return 0;
  }
  int SetMixFlowMirror(int32_t, bool) override { return 0; }
  int DestroyRenderMixFlowView(int32_t) override { return 0; }
  int32_t GetRenderFps() const override { return 0; }
  int64_t GetRenderCostMs() const override { return 0; }
  // Canvas.
  int64_t AttachCanvasContext() override { return 0; }
  int InitCanvas(int32_t, int32_t, int32_t) override { return 0; }
  int UninitCanvas() override { return 0; }
  int SetOutputSize(int32_t, int32_t) override { return 0; }
  // Output.
  int InitOutput(const avcore::OutputInitParams&) override { return 0; }
  int Start(const std::string&) override { return 0; }
  int StopWorking() override { return 0; }
  int Reset() override { return 0; }
  int Uninit() override { return 0; }
  int Reconnect(const std::string&) override { return 0; }
  bool Sending() override { return false; }
  avcore::RtmpSendFigures SendFigures(int64_t) override { return {}; }
  void ResetStatisticsInfo() override {}
  avcore::UploadFigures Upload(int64_t) override { return {}; }
  int64_t BandwidthEstimate() override { return -1; }
  std::string TraceId() override { return std::string(); }
  int AddSeiInfo(avcore::SeiInfo) override { return 0; }
  // Custom video.
  void UpdateResolution(int32_t, int32_t, int32_t) override {}
  // StreamMode::Build sends its main source here under stream id 0. Overriding this is the way to
  // see the size, format and texture id it chose.
  int InitReq(int32_t, const avcore::CustomVideoSourceConfig&) override {
    return 0;
  }
  int UnInitReq(int32_t) override { return 0; }
  int32_t GetTextureId(int32_t) override { return 0; }
  // Detect.
  int SetDetector(std::shared_ptr<avcore::ICustomDetector>,
                  int32_t,
                  int32_t) override {
    return 0;
  }
  int DestroyDetector() override { return 0; }
  int SetResolution(int32_t, int32_t) override { return 0; }
};

// A set making a `Fake` (a FakePlugin) for each plugin type id `present`
// answers true for when the engine makes its plugins; the other slots stay
// empty.
template <class Fake>
PluginSet FakePluginSet(std::function<bool(int type)> present) {
  // `tag` is a null pointer passed only for its type: C, the control class of the slot, is deduced
  // from it and the pointer is never read.
  auto factory = [present](auto* tag) {
    using C = std::remove_pointer_t<decltype(tag)>;
    // This inner function runs when a plugin is made, not when the set is built, so `present` is
    // asked anew each time. It holds a copy of `present`; anything that refers to by reference
    // must outlive the set.
    return [present](avcore::MicroCoreHandler* core, int id) {
      // An empty result is how a test runs the engine without a plugin, for example a stream
      // without a render.
      if (!present(id))
        return MadePlugin<C>{};
      // A new object for each plugin made, so members of one fake are not seen by another. A test
      // that counts calls across plugins needs state outside the object.
      auto p = std::make_shared<Fake>(core, id);
      // NoControl is not a base of FakePlugin, so the cast in the other branch would not compile
      // for it; `if constexpr` drops that branch. For real controls the cast pointer shares
      // ownership with `p`, so plugin and control are the same object.
      if constexpr (std::is_same_v<C, NoControl>)
        return MadePlugin<C>{p, std::make_shared<NoControl>()};
      else
        return MadePlugin<C>{p, std::static_pointer_cast<C>(p)};
    };
  };
  PluginSet set;
// Fills one slot, with the null pointer cast choosing the control type.
#define FAKE_SLOT(field, type, Control) \
  set.field = factory(static_cast<Control*>(nullptr));
  // Two slots may share a control type, as nubo_output and rtmp_output do; the id given when the
  // plugin is made is what tells them apart.
  FAKE_SLOT(audio_device, kAudioDevicePlugin, avcore::AudioDeviceControl)
  FAKE_SLOT(audio_process, kAudioProcessPlugin, avcore::AudioProcessControl)
  FAKE_SLOT(live_player, kLivePlayerPlugin, avcore::LivePlayerControl)
  FAKE_SLOT(audio_encoder, kAudioEncoderPlugin, avcore::AudioEncoderControl)
  FAKE_SLOT(capture, kCaptureVideoPlugin, avcore::CaptureControl)
  FAKE_SLOT(video_encoder, kVideoEncoderPlugin, avcore::VideoEncoderControl)
  FAKE_SLOT(render, kVideoRenderPlugin, avcore::RenderControl)
  FAKE_SLOT(canvas, kVideoCanvasPlugin, avcore::CanvasControl)
  FAKE_SLOT(nubo_output, kNuboPusherPlugin, avcore::OutputControl)
  FAKE_SLOT(custom_video, kCustomVideoPlugin, avcore::CustomVideoControl)
  FAKE_SLOT(rtmp_output, kRtmpPusherPlugin, avcore::OutputControl)
  FAKE_SLOT(detect, kVideoDetectPlugin, avcore::DetectControl)
  FAKE_SLOT(sharp, kVideoSharpPlugin, NoControl)
#undef FAKE_SLOT
  return set;
}

// The same set from a plain list of type ids. Repeated ids change nothing, and an empty list makes
// a set that yields no plugins.
template <class Fake>
PluginSet FakePluginSet(const std::vector<int>& types) {
  // The list is captured by copy, so a temporary one may be passed. The lambda converts to the
  // std::function parameter, which selects the overload above and not this one again.
  return FakePluginSet<Fake>([types](int type) {
    for (int t : types) {
      if (t == type)
        return true;
    }
    return false;
  });
}

}  // namespace engine

#endif  // PUSHER_TESTING_FAKE_PLUGIN_H_
