// The audio mixing stage of the push pipeline. It owns the audio sources
// (processed microphone, background music, external PCM), mixes them every
// 10 ms on a looper of its own queue, paces the mix against the clock (never
// more than 200 ms ahead; a gap of 201 ms or more in the primary source's
// capture times, or without them in its audio against the clock, is filled
// with silence), converts it to the output format and sends it on its link
// to the audio encoder plugin. It is also the audio device plugin's
// transport: it takes every recorded block and fills every playout block
// (ear monitoring or background music).
//
// Every state change runs on the plugin's queue; the device's audio threads
// wait there for their task.
#ifndef PLUGINS_AUDIO_PROCESS_PLUGIN2_H_
#define PLUGINS_AUDIO_PROCESS_PLUGIN2_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/plugin_interface.h"
#include "plugins/audio_chain_control.h"
#include "plugins/default_audio_source.h"
#include "plugins/duv_audio_transport.h"

namespace webrtc {
struct RingBuf;
}  // namespace webrtc

namespace avbase {
class AudioFrame;
}
namespace audio_process {
class AudioMixerImpl;
class CubicResampler;
}  // namespace audio_process

namespace avcore {

class DispatcherLooperId;

class AudioProcessPlugin2 : public PluginInterface,
                            public AudioProcessControl,
                            public DUVAudioTransport,
                            public audio_process::AudioSourceCallback {
 public:
  static constexpr int kNotCreated = -111;
  static constexpr int kLoopMs = 10;
  // Lead or lag, in ms, at which pacing drops a frame or fills silence.
  static constexpr int64_t kPacingLimitMs = 201;
  // A mix stamp this far behind the last one is the wall clock set back.
  static constexpr int64_t kClockStepUs = 1000000;
  static constexpr int kMaxSourceStepsPerRun = 4;
  // Audio lost here (a source's full buffer refused a block, pacing dropped
  // a mixed frame, or the encoder's queue refused one) is reported as
  // kEventMediaDropped (0, 0, blocks, 0; milliseconds lost): once a looper
  // run finds no new loss, and during a long run each time this much sound
  // has been lost.
  static constexpr int64_t kLostReportUs = 1000000;

  // Named "AudioProcess2" (short name "ap2"), with its own queue thread.
  static std::shared_ptr<AudioProcessPlugin2> Make(MicroCoreHandler* core,
                                                   int id);
  // `run_looper` false: no 10 ms looper is registered; tests drive the loop
  // with RunLooperForTesting.
  AudioProcessPlugin2(MicroCoreHandler* core, int id, bool run_looper = true);
  ~AudioProcessPlugin2() override;

  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo> link) override;
  int MsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int LinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;

  int Create(int sample_rate, int channels) override;
  int Destroy() override;
  // The new source id, or kNotCreated.
  int AddAudioSource(int type, int scene) override;
  bool RemoveAudioSource(int ssrc) override;
  void SetPaused(int ssrc, bool paused) override;
  void SetMute(int ssrc, bool mute) override;
  void SetMute(bool mute) override;
  void SetVolume(int ssrc, int volume) override;
  void SetHeadSetOn(bool on) override;
  void SetEarBackOn(bool on) override;
  void SetDenoise(bool on) override;
  int SetVoiceChangerPreMode(int mode) override;
  int SetVoiceReverbPreMode(int mode) override;
  void ChangeOutAudioFormat(int sample_rate, int channels) override;
  bool IsDenoiseOn() override;
  DUVAudioTransport* transport() override { return this; }
  // The sources' volumes are set, not read back.
  bool Volumes(int32_t*, int32_t*) override { return false; }

  // DUVAudioTransport, on the device's audio threads.
  int NeedMorePlayData(int channels,
                       int sample_rate,
                       void* buffer,
                       int bytes) override;
  int RecordedDataIsAvailable(
      std::shared_ptr<duv::DUVAudioFrame> frame) override;
  void SetCaptureInterrupted(bool interrupted) override;
  void SetAuxInterrupted(bool interrupted) override;

  // AudioSourceCallback: background music into the local playout ring.
  void OnSourceFrame(int ssrc, const webrtc::PcmFrame& frame) override;

  // One looper run on the plugin's queue, waiting for it.
  void RunLooperForTesting();
  // Looper runs so far (all Creates together).
  int64_t looper_runs() const { return looper_runs_.load(); }
  int64_t SentBytesForTesting();
  bool EarBackForTesting();
  int PrimarySourceForTesting();
  int capture_peak() const { return capture_peak_.load(); }
  int output_peak() const { return output_peak_.load(); }
  // Blocks lost since Create, reported or not.
  int64_t lost_blocks() const { return lost_blocks_total_.load(); }

 private:
  void LooperRun();
  // The mix steps of one looper run.
  void MixRun();
  void MixStep();
  void SendOutput(const std::shared_ptr<avbase::AudioFrame>& frame);
  void SendSilence(int64_t bytes, int64_t now_us);
  // Converts interleaved samples to the playout format and writes them into
  // the local ring.
  void WritePlayout(const int16_t* samples,
                    int samples_per_channel,
                    int rate,
                    int channels);
  void EnsureLocalRingLocked();
  int RouteToSource(const avbase::AudioFrame& frame);
  void StartLooper();
  // `samples`: interleaved samples of the lost block.
  void CountLost(int64_t samples, int rate, int channels);
  void ReportLost();

  const bool run_looper_;
  std::atomic<bool> links_changed_{false};
  std::shared_ptr<PluginLinkInfo> link_;  // guarded by link_mutex_
  std::mutex link_mutex_;
  std::shared_ptr<PluginLinkInfo> active_link_;  // queue only
  bool created_ = false;
  bool headset_on_ = false;
  bool ear_back_ = false;
  int32_t last_ssrc_ = -1;
  int32_t mix_channels_ = 0;
  int32_t mix_rate_ = 0;
  int32_t mix_samples_per_channel_ = 0;
  int32_t mix_block_bytes_ = 0;
  int32_t local_ring_unit_ = 0;
  int32_t out_rate_ = 0;
  int32_t out_channels_ = 0;
  int32_t out_samples_per_channel_ = 0;
  int32_t out_block_bytes_ = 0;
  int32_t out_resampler_rate_ = -1;
  int32_t out_resampler_channels_ = -1;
  // The device asks for playout on its own thread: the playout format and
  // the ring it reads are guarded by `playout_mutex_`.
  std::mutex playout_mutex_;
  int32_t playout_channels_ = 0;
  int32_t playout_rate_ = 0;
  int32_t prev_playout_channels_ = 0;
  int32_t prev_playout_rate_ = 0;
  int32_t playout_resampler_channels_ = -1;
  int32_t playout_resampler_rate_ = -1;
  int64_t sent_bytes_ = 0;
  int32_t bytes_per_second_ = 0;
  int64_t start_time_us_ = 0;
  // How long the first mixed block had waited since its capture.
  int64_t start_backlog_ms_ = 0;
  int64_t last_stamp_us_ = 0;  // of the last mixed frame
  // Capture time of the primary source's last mixed block, when known.
  std::optional<int64_t> last_block_time_us_;
  int64_t clock_tick_ms_ = 0;
  int64_t clock_base_ms_ = 0;
  int32_t clock_ticks_ = 0;
  bool resumed_from_clock_ = false;
  std::atomic<int> capture_peak_{0};
  std::atomic<int> output_peak_{0};
  audio_process::DefaultAudioSource* primary_ = nullptr;
  std::map<int32_t, std::unique_ptr<audio_process::DefaultAudioSource>>
      sources_;
  std::shared_ptr<audio_process::AudioMixerImpl> mixer_;
  webrtc::RingBuf* local_ring_ = nullptr;  // bytes; under playout_mutex_
  std::atomic<bool> interrupted_a_{false};
  std::atomic<bool> interrupted_b_{false};
  std::unique_ptr<audio_process::CubicResampler> out_resampler_;
  std::unique_ptr<audio_process::CubicResampler> playout_resampler_;
  std::vector<int16_t> resample_buffer_;
  std::shared_ptr<DispatcherLooperId> looper_;
  std::atomic<int64_t> looper_runs_{0};
  // Losses not reported yet; `lost_at_last_run_` is the count a looper run
  // last saw, to tell when a run of losses has ended.
  int64_t lost_unreported_ = 0;
  int64_t lost_unreported_us_ = 0;
  int64_t lost_at_last_run_ = 0;
  std::atomic<int64_t> lost_blocks_total_{0};
};

}  // namespace avcore

#endif  // PLUGINS_AUDIO_PROCESS_PLUGIN2_H_
