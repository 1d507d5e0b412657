// Stand-in for the platform's I/O audio unit calls: a component registry with
// the voice-processing and remote I/O subtypes, a property store that answers
// with the platform's status codes, and one I/O thread per started unit that
// wakes every IO period (frames = hardware rate x IO buffer duration) at
// absolute deadlines and calls the input and render callbacks.
//
// Recorded samples come from an input source (silence, sine, WAV loop, or a
// queue a test fills) and are read with AudioUnitRender from inside the input
// callback; rendered samples go to an output sink (nowhere, memory, WAV
// file). Tests can inject a failure per call and can drive the I/O cycles
// themselves (manual clock) instead of the real-time thread.
#ifndef PLATFORM_AUDIO_AUDIO_UNIT_H_
#define PLATFORM_AUDIO_AUDIO_UNIT_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/media/audio_format.h"

namespace platform {

using OSStatus = int32_t;

constexpr uint32_t FourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

constexpr uint32_t kAudioUnitType_Output = FourCC("auou");
constexpr uint32_t kAudioUnitSubType_VoiceProcessingIO = FourCC("vpio");
constexpr uint32_t kAudioUnitSubType_RemoteIO = FourCC("rioc");
constexpr uint32_t kAudioUnitManufacturer_Apple = FourCC("appl");
constexpr uint32_t kLinearPCMFormatFlagIsSignedInteger = 0x4;
constexpr uint32_t kLinearPCMFormatFlagIsPacked = 0x8;

constexpr uint32_t kAudioUnitScope_Global = 0;
constexpr uint32_t kAudioUnitScope_Input = 1;
constexpr uint32_t kAudioUnitScope_Output = 2;

constexpr uint32_t kAudioUnitProperty_StreamFormat = 8;
constexpr uint32_t kAudioUnitProperty_SetRenderCallback = 23;
constexpr uint32_t kAudioUnitProperty_ShouldAllocateBuffer = 51;
constexpr uint32_t kAudioOutputUnitProperty_EnableIO = 2003;
constexpr uint32_t kAudioOutputUnitProperty_SetInputCallback = 2005;
constexpr uint32_t kAUVoiceIOProperty_BypassVoiceProcessing = 2100;
constexpr uint32_t kAUVoiceIOProperty_VoiceProcessingEnableAGC = 2101;

constexpr OSStatus noErr = 0;
constexpr OSStatus kAudio_ParamError = -50;
constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
constexpr OSStatus kAudioUnitErr_Initialized = -10849;
constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;
constexpr OSStatus kAudioComponentErr_InstanceInvalidated = -66749;

using AudioUnitRenderActionFlags = uint32_t;
constexpr AudioUnitRenderActionFlags kAudioUnitRenderAction_OutputIsSilence =
    1u << 4;

struct AudioComponentDescription {
  uint32_t componentType;
  uint32_t componentSubType;
  uint32_t componentManufacturer;
  uint32_t componentFlags;
  uint32_t componentFlagsMask;
};

struct AudioTimeStamp {
  double mSampleTime;
  // Nanoseconds of the monotonic clock (mach_absolute_time). For the input
  // callback: when the buffer's first sample was captured.
  uint64_t mHostTime;
  double mRateScalar;
  uint64_t mWordClockTime;
  uint32_t mFlags;
  uint32_t mReserved;
};
constexpr uint32_t kAudioTimeStampHostTimeValid = 0x2;
constexpr uint32_t kAudioTimeStampSampleHostTimeValid = 0x3;

struct AudioBuffer {
  uint32_t mNumberChannels;
  uint32_t mDataByteSize;
  void* mData;
};
struct AudioBufferList {
  uint32_t mNumberBuffers;
  AudioBuffer mBuffers[1];
};

using AURenderCallback = OSStatus (*)(void* ref,
                                      AudioUnitRenderActionFlags* flags,
                                      const AudioTimeStamp* time_stamp,
                                      uint32_t bus,
                                      uint32_t frames,
                                      AudioBufferList* data);
struct AURenderCallbackStruct {
  AURenderCallback inputProc;
  void* inputProcRefCon;
};

struct AudioComponentRecord;
struct AudioUnitRecord;
using AudioComponent = const AudioComponentRecord*;
using AudioComponentInstance = AudioUnitRecord*;
using AudioUnit = AudioComponentInstance;

// The component after `component` (nullptr: from the start) that matches the
// description's type, subtype and manufacturer; nullptr when none does.
AudioComponent AudioComponentFindNext(AudioComponent component,
                                      const AudioComponentDescription* desc);
OSStatus AudioComponentInstanceNew(AudioComponent component,
                                   AudioComponentInstance* out);
// Stops a running unit first (its I/O thread is gone when this returns).
OSStatus AudioComponentInstanceDispose(AudioComponentInstance unit);
OSStatus AudioUnitSetProperty(AudioUnit unit,
                              uint32_t id,
                              uint32_t scope,
                              uint32_t element,
                              const void* data,
                              uint32_t size);
OSStatus AudioUnitGetProperty(AudioUnit unit,
                              uint32_t id,
                              uint32_t scope,
                              uint32_t element,
                              void* data,
                              uint32_t* size);
OSStatus AudioUnitInitialize(AudioUnit unit);
OSStatus AudioUnitUninitialize(AudioUnit unit);
OSStatus AudioOutputUnitStart(AudioUnit unit);
// The I/O thread has finished its last cycle when this returns (unless it is
// called from that thread, where it only ends the loop).
OSStatus AudioOutputUnitStop(AudioUnit unit);
// Copies the current cycle's recorded frames of bus 1 into `data`; only
// valid inside the input callback.
OSStatus AudioUnitRender(AudioUnit unit,
                         AudioUnitRenderActionFlags* flags,
                         const AudioTimeStamp* time_stamp,
                         uint32_t bus,
                         uint32_t frames,
                         AudioBufferList* data);

// Where recorded samples come from. Read fills `frames` x `channels`
// interleaved samples; called on the I/O thread.
class AudioInputSource {
 public:
  virtual ~AudioInputSource() = default;
  virtual void Read(int16_t* dest, size_t frames, size_t channels) = 0;
};
std::unique_ptr<AudioInputSource> MakeSilenceSource();
std::unique_ptr<AudioInputSource> MakeSineSource(double frequency_hz,
                                                 int16_t amplitude,
                                                 double sample_rate);
inline constexpr uint32_t kMinWavRate = 8000;
inline constexpr uint32_t kMaxWavRate = 192000;
inline constexpr size_t kMaxWavChannels = 8;
// A 16-bit PCM WAV file, looped; nullptr when it cannot be read, when its
// rate (or `sample_rate`, unless 0) lies outside kMinWavRate..kMaxWavRate or
// when it has no channel or more than kMaxWavChannels. Its channel count is
// mapped to the requested one (first channel repeated or dropped).
// Given `sample_rate` (the rate the source is read at), a file recorded at
// another rate is resampled to it, so it plays at its own speed; 0 plays
// the samples as they are.
std::unique_ptr<AudioInputSource> MakeWavLoopSource(const std::string& path,
                                                    double sample_rate = 0);

// Samples a test queues; the I/O thread reads them in order and gets zeros
// once the queue runs dry. Thread-safe.
class AudioQueueSource : public AudioInputSource {
 public:
  AudioQueueSource();
  ~AudioQueueSource() override;
  void Push(const int16_t* samples, size_t count);
  size_t queued() const;
  void Read(int16_t* dest, size_t frames, size_t channels) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Where rendered samples go. Write gets interleaved samples on the I/O thread.
class AudioOutputSink {
 public:
  virtual ~AudioOutputSink() = default;
  virtual void Write(const int16_t* samples,
                     size_t frames,
                     size_t channels) = 0;
};
std::unique_ptr<AudioOutputSink> MakeNullSink();
// Writes a 16-bit PCM WAV file; the header is completed when the sink is
// destroyed.
std::unique_ptr<AudioOutputSink> MakeWavFileSink(const std::string& path,
                                                 int sample_rate,
                                                 int channels);
// Keeps everything written. Thread-safe.
class AudioMemorySink : public AudioOutputSink {
 public:
  AudioMemorySink();
  ~AudioMemorySink() override;
  void Write(const int16_t* samples, size_t frames, size_t channels) override;
  std::vector<int16_t> samples() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The calls a test can make fail.
enum class AudioUnitCall {
  kInstanceNew,
  kDispose,
  kSetProperty,
  kGetProperty,
  kInitialize,
  kUninitialize,
  kStart,
  kStop,
  kRender,
};

// The process-wide "hardware" behind every unit. Tests change it between
// units; a unit reads the IO settings when it starts.
class AudioHardware {
 public:
  // Hardware rate in Hz and IO buffer duration in seconds (defaults 48000,
  // 0.02). A running unit keeps the values it started with.
  static void SetIO(double sample_rate, double io_buffer_duration);
  static double SampleRate();
  static double IOBufferDuration();
  // round(rate x duration).
  static uint32_t FramesPerIO();

  // Shared by all units; nullptr restores silence / nowhere.
  static void SetInputSource(std::shared_ptr<AudioInputSource> source);
  static void SetOutputSink(std::shared_ptr<AudioOutputSink> sink);

  // What a voice-processing unit's AGC property reads before anyone writes it
  // (default 1).
  static void SetDefaultAgc(uint32_t value);

  // The next `times` calls of `call` fail with `status`. For the property
  // calls `property_id` narrows the failure to one property (0: any).
  static void InjectFailure(AudioUnitCall call,
                            OSStatus status,
                            int times = 1,
                            uint32_t property_id = 0);
  static void ClearFailures();

  // Manual clock: started units run no thread; RunCycles runs I/O cycles on
  // the caller's thread for every started unit, in start order.
  static void SetManualClock(bool manual);
  static void RunCycles(int cycles);

  // A readable record of the calls made ("SetProperty 2003 1 1 =1",
  // "Initialize", "Start", ...), for tests that check order.
  static std::vector<std::string> CallLog();
  static void ClearCallLog();

  // I/O cycles run so far by `unit` (0 for nullptr), and the unit's state.
  static uint64_t CyclesRun(AudioUnit unit);
  static uint32_t SubType(AudioUnit unit);
  static int LiveUnits();

  // Restores every default above (tests call it in their fixture).
  static void Reset();
};

}  // namespace platform

#endif  // PLATFORM_AUDIO_AUDIO_UNIT_H_
