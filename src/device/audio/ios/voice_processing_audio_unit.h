// Owns the one I/O audio unit (voice-processing or remote I/O) through which
// the platform audio device records and plays 16-bit interleaved PCM. The
// unit's callbacks run on its I/O thread and forward to the observer; all
// other operations run on the device's thread. No lock, no thread.
#ifndef DEVICE_AUDIO_IOS_VOICE_PROCESSING_AUDIO_UNIT_H_
#define DEVICE_AUDIO_IOS_VOICE_PROCESSING_AUDIO_UNIT_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/audio/audio_unit.h"

namespace webrtc {

class VoiceProcessingAudioUnitObserver {
 public:
  virtual platform::OSStatus OnDeliverRecordedData(
      platform::AudioUnitRenderActionFlags* flags,
      const platform::AudioTimeStamp* time_stamp,
      uint32_t bus_number,
      uint32_t num_frames,
      platform::AudioBufferList* io_data) = 0;
  virtual platform::OSStatus OnGetPlayoutData(
      platform::AudioUnitRenderActionFlags* flags,
      const platform::AudioTimeStamp* time_stamp,
      uint32_t bus_number,
      uint32_t num_frames,
      platform::AudioBufferList* io_data) = 0;

 protected:
  ~VoiceProcessingAudioUnitObserver() = default;
};

class VoiceProcessingAudioUnit {
 public:
  enum State : int32_t {
    kInitRequired = 0,
    kUninitialized = 1,
    kInitialized = 2,
    kStarted = 3,
  };

  explicit VoiceProcessingAudioUnit(VoiceProcessingAudioUnitObserver* observer);
  ~VoiceProcessingAudioUnit();
  VoiceProcessingAudioUnit(const VoiceProcessingAudioUnit&) = delete;
  VoiceProcessingAudioUnit& operator=(const VoiceProcessingAudioUnit&) = delete;

  // Creates and configures an instance (state kUninitialized).
  bool Init();
  // Stream formats, initialisation (up to 5 attempts), AGC on.
  bool Initialize(double record_sample_rate,
                  size_t record_channels,
                  double playout_sample_rate,
                  size_t playout_channels);
  platform::OSStatus Start();
  bool Stop();
  bool Uninitialize();
  // Re-creates the unit when the input flag changes and brings it back to
  // the state it had. Returns 0, Start's status from a started unit, or the
  // status of a failed re-creation.
  int EnableInput(bool enable_input,
                  bool use_voice_processing_unit,
                  bool enable_voice_processing);
  State GetState() const { return state_; }
  platform::OSStatus Render(platform::AudioUnitRenderActionFlags* flags,
                            const platform::AudioTimeStamp* time_stamp,
                            uint32_t output_bus_number,
                            uint32_t num_frames,
                            platform::AudioBufferList* io_data);

  platform::AudioUnit unit_for_testing() const { return unit_; }

  // Tests replace the 100 ms pause between initialisation attempts.
  using SleepFn = void (*)(int ms);
  static SleepFn SetSleepForTesting(SleepFn fn);

 private:
  static platform::OSStatus OnDeliverRecordedData(
      void* ref,
      platform::AudioUnitRenderActionFlags* flags,
      const platform::AudioTimeStamp* time_stamp,
      uint32_t bus_number,
      uint32_t num_frames,
      platform::AudioBufferList* io_data);
  static platform::OSStatus OnGetPlayoutData(
      void* ref,
      platform::AudioUnitRenderActionFlags* flags,
      const platform::AudioTimeStamp* time_stamp,
      uint32_t bus_number,
      uint32_t num_frames,
      platform::AudioBufferList* io_data);

  void SetupComponentDescription();
  bool SetRenderCallback();
  platform::OSStatus GetAGCState(uint32_t* enabled);
  void DisposeAudioUnit();
  platform::AudioStreamBasicDescription Format(double rate,
                                               size_t channels) const;

  VoiceProcessingAudioUnitObserver* const observer_;
  platform::AudioUnit unit_ = nullptr;
  platform::AudioComponentDescription desc_{};
  State state_ = kInitRequired;
  double record_sample_rate_ = 0;
  size_t record_channels_ = 0;
  double playout_sample_rate_ = 0;
  size_t playout_channels_ = 0;
  bool enable_input_ = false;
  bool use_voice_processing_unit_ = false;
  bool enable_voice_processing_ = true;
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_IOS_VOICE_PROCESSING_AUDIO_UNIT_H_
