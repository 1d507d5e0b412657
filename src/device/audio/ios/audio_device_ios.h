// The platform audio device over one I/O audio unit and the process-wide
// audio session wrapper. It keeps the unit in line with what the module
// asked for (playout, recording), whether the session can play or record,
// and whether the session is interrupted. Session notifications arrive on
// any thread and are handled as messages 0-8 on the thread that built the
// device (the module's thread); the unit's callbacks run on its I/O thread.
#ifndef DEVICE_AUDIO_IOS_AUDIO_DEVICE_IOS_H_
#define DEVICE_AUDIO_IOS_AUDIO_DEVICE_IOS_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/rtc_base/messagehandler.h"
#include "device/audio/audio_device_generic.h"
#include "device/audio/ios/audio_session_observer.h"
#include "device/audio/ios/voice_processing_audio_unit.h"

namespace rtc {
class Thread;
}

namespace webrtc {

class FineAudioBuffer;
class RTCAudioSessionDelegateAdapter;

class AudioDeviceIOS : public AudioDeviceGeneric,
                       public AudioSessionObserver,
                       public VoiceProcessingAudioUnitObserver,
                       public rtc::MessageHandler {
 public:
  enum Message : uint32_t {
    kMessageInterruptionBegin = 0,
    kMessageInterruptionEnd = 1,
    kMessageValidRouteChange = 2,
    kMessageDeviceChange = 3,
    kMessageCanPlayOrRecordChange = 4,
    kMessagePlayoutGlitchDetected = 5,
    kMessageOutputVolumeChange = 6,
    kMessageRouteConfigurationChange = 7,
    kMessageMediaServerReset = 8,
  };
  // Platform statuses of a start refused by the session.
  static constexpr int32_t kCannotStartPlaying = 561015905;
  static constexpr int32_t kCannotStartRecording = 561145187;

  AudioDeviceIOS();
  ~AudioDeviceIOS() override;

  // AudioDeviceGeneric
  int32_t ActiveAudioLayer(int32_t* audio_layer) const override;
  int32_t SetConfig(const AudioDeviceConfig& config) override;
  void AttachAudioBuffer(AudioDeviceBuffer* audio_buffer) override;
  InitStatus Init() override;
  int32_t Terminate() override;
  bool Initialized() const override { return initialized_; }
  int16_t PlayoutDevices() override { return 1; }
  int16_t RecordingDevices() override { return 1; }
  int32_t PlayoutDeviceReserved(int32_t) override { return 0; }
  int32_t RecordingDeviceReserved(int32_t) override { return 0; }
  int32_t SetPlayoutDevice(uint16_t) override { return 0; }
  int32_t SetRecordingDevice(uint16_t) override { return 0; }
  int32_t PlayoutIsAvailable(bool* available) override;
  int32_t RecordingIsAvailable(bool* available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override { return audio_is_initialized_; }
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override { return audio_is_initialized_; }
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override { return playing_.load() != 0; }
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override { return recording_.load() != 0; }
  int32_t InitSpeaker() override { return 0; }
  bool SpeakerIsInitialized() const override { return true; }
  int32_t InitMicrophone() override { return 0; }
  bool MicrophoneIsInitialized() const override { return true; }
  int32_t PlayoutDelay(uint16_t* delay_ms) const override;
  int32_t RecordingDelay(uint16_t* delay_ms) const override;
  int32_t SetLoudspeakerStatus(bool enable) override;
  int32_t GetLoudspeakerStatus(bool* enabled) const override;
  bool BuiltInAECIsAvailable() const override;
  int32_t EnableBuiltInAEC(bool) override { return 0; }
  int32_t GetPlayoutAudioParameters(AudioParameters* params) const override;
  int32_t GetRecordAudioParameters(AudioParameters* params) const override;
  int32_t SetDefaultAudioRouteToSpeakerphone(bool enable) override;
  int32_t EnableSpeakerphone(bool enable) override;
  int32_t ResetSpeakerphone(bool enable) override;
  bool SpeakerphoneIsDefaultRoute() const override {
    return loudspeaker_target_;
  }
  int32_t SetAudioSessionOperationRestriction(uint32_t restriction) override;
  int32_t SetDeviceVolumeType(int32_t type) override;
  int32_t ResetRecording() override;
  int32_t ResetPlayout() override;

  // AudioSessionObserver: any thread; each posts its message.
  void OnInterruptionBegin() override;
  void OnInterruptionEnd() override;
  void OnValidRouteChange(int32_t route_type) override;
  void OnDeviceChange(int32_t route_type) override;
  void OnCanPlayOrRecordChange(bool can_play_or_record) override;
  void OnChangedOutputVolume() override;
  void OnRouteConfigurationChange(int32_t route_type) override;
  void OnMediaServerReset() override;

  // VoiceProcessingAudioUnitObserver: the unit's I/O thread.
  platform::OSStatus OnDeliverRecordedData(
      platform::AudioUnitRenderActionFlags* flags,
      const platform::AudioTimeStamp* time_stamp,
      uint32_t bus_number,
      uint32_t num_frames,
      platform::AudioBufferList* io_data) override;
  platform::OSStatus OnGetPlayoutData(
      platform::AudioUnitRenderActionFlags* flags,
      const platform::AudioTimeStamp* time_stamp,
      uint32_t bus_number,
      uint32_t num_frames,
      platform::AudioBufferList* io_data) override;

  // rtc::MessageHandler: the device thread.
  void OnMessage(rtc::Message* msg) override;

  // For tests.
  VoiceProcessingAudioUnit* audio_unit_for_testing() {
    return audio_unit_.get();
  }
  int64_t playout_glitch_count() const {
    return num_detected_playout_glitches_;
  }
  bool publishing() const { return is_publishing_; }
  bool playout_requested() const { return playout_is_requested_.load() != 0; }
  bool record_requested() const { return record_is_requested_.load() != 0; }
  bool interrupted() const { return is_interrupted_; }
  int32_t GetAudioSessionScene(bool recording) const;
  // Tests force a callback to meet a busy reentry word.
  void SetReentryWordsForTesting(int32_t record, int32_t playout) {
    record_reentry_.store(record);
    playout_reentry_.store(playout);
  }

 private:
  bool InitPlayOrRecord();
  bool CreateAudioUnit();
  void ShutdownPlayOrRecord();
  bool UseHighQualityWiredHeadset() const;
  void UpdateAudioUnit(bool can_play_or_record);
  bool ConfigureAudioSession();
  void UnconfigureAudioSession();
  void SetupAudioBuffersForActiveAudioSession();
  bool ResetAudioSessionConfiguration();
  void UpdateAudioSessionScene(int32_t scene);
  void UpdateAudioDevicebuffer();
  int32_t StartFailed(const char* operation, int32_t status, bool recording);

  void HandleInterruptionBegin();
  void HandleInterruptionEnd();
  void HandleValidRouteChange(int32_t route_type);
  void HandleDeviceChange(int32_t route_type);
  void HandleCanPlayOrRecordChange(bool can_play_or_record);
  void HandlePlayoutGlitchDetected();
  void HandleOutputVolumeChange();
  void HandleRouteConfigurationChange(int32_t route_type);
  void HandleMediaServerReset();
  void HandleSampleRateChange(float sample_rate);
  void NotifyRouteType(int32_t route_type);
  void UpdateAudioSessionPortInfo();
  void UpdateMediaVolume();
  bool CanChangeSpeakerStats() const;
  void UpdateSpeakerStats();
  // The start both resets share: nothing to do while idle or interrupted
  // (a missed interruption end is recovered instead); otherwise both
  // directions stop and are marked as asked for again. False: the reset is
  // over and returns 0.
  bool BeginReset(const char* name, bool* was_playing, bool* was_recording);
  // Restarts playout if it ran and reports the reset's result.
  int32_t FinishReset(const char* name, bool was_playing, int32_t record_rc);

  AudioDeviceConfig config_;
  std::atomic<int32_t> record_reentry_{0};
  std::atomic<int32_t> playout_reentry_{0};
  rtc::Thread* const thread_;
  AudioDeviceBuffer* audio_device_buffer_ = nullptr;
  AudioParameters playout_parameters_;
  AudioParameters record_parameters_;
  std::unique_ptr<VoiceProcessingAudioUnit> audio_unit_;
  std::unique_ptr<FineAudioBuffer> fine_audio_buffer_;
  std::vector<int8_t> record_audio_buffer_;
  size_t record_audio_size_ = 0;
  // Read by the I/O thread while the device thread writes them.
  std::atomic<int32_t> recording_{0};
  std::atomic<int32_t> playing_{0};
  std::atomic<int32_t> record_is_requested_{0};
  std::atomic<int32_t> playout_is_requested_{0};
  std::atomic<int32_t> is_resetting_{0};
  bool initialized_ = false;
  bool audio_is_initialized_ = false;
  bool is_interrupted_ = false;
  std::shared_ptr<RTCAudioSessionDelegateAdapter> audio_session_observer_;
  bool has_configured_session_ = false;
  int64_t num_detected_playout_glitches_ = 0;
  // The I/O thread counts and times callbacks; the device thread resets and
  // reads them.
  std::atomic<int64_t> last_playout_time_{0};
  std::atomic<int64_t> num_playout_callbacks_{0};
  bool loudspeaker_target_ = true;
  int64_t last_output_volume_change_time_ = 0;
  bool ignore_next_route_change_ = true;
  bool wired_headset_high_quality_ = false;
  bool media_volume_adjusted_ = false;
  bool is_publishing_ = false;
  int32_t device_volume_type_ = 0;
  int32_t last_route_type_ = 0;
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_IOS_AUDIO_DEVICE_IOS_H_
