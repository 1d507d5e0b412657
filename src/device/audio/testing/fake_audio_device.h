// Test double of the platform device: records calls, answers with the
// results a test sets, and raises warning and error flags on request.
#ifndef DEVICE_AUDIO_TESTING_FAKE_AUDIO_DEVICE_H_
#define DEVICE_AUDIO_TESTING_FAKE_AUDIO_DEVICE_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/rtc_base/logging.h"
#include "device/audio/audio_device_buffer.h"
#include "device/audio/audio_device_generic.h"

namespace webrtc {
namespace test {

// Test and device share one State: the test presets results there, and the device logs calls by
// name and returns those results. Init and start calls derive the initialized and running flags
// from the preset result, and stop calls clear them. State has no lock, so a test must not touch
// the call list while another thread is calling the device.
class FakeAudioDevice : public AudioDeviceGeneric {
 public:
  // Shared with the test so that results can be set after the module took
  // ownership of the device.
  struct State {
    // Names in call order. Queries such as Playing are logged too, while Initialized and the
    // warning and error flags are not.
    std::vector<std::string> calls;
    InitStatus init_status = OK;
    int32_t terminate_result = 0;
    int32_t init_playout_result = 0;
    int32_t init_recording_result = 0;
    int32_t start_playout_result = 0;
    int32_t start_recording_result = 0;
    int32_t stop_playout_result = 0;
    int32_t stop_recording_result = 0;
    int32_t reset_recording_result = 0;
    int32_t reset_playout_result = 0;
    int32_t set_playout_buffer_result = 0;
    int16_t playout_devices = 1;
    int16_t recording_devices = 1;
    bool initialized = false;
    bool play_initialized = false;
    bool rec_initialized = false;
    bool playing = false;
    bool recording = false;
    // Index 0 is the playout warning, 1 the playout error, 2 the recording warning and 3 the
    // recording error. A flag stays raised until its Clear method is called.
    bool flags[4] = {false, false, false, false};  // pw, pe, rw, re
    AudioDeviceBuffer* buffer = nullptr;
    IAudioDeviceEventListener* listener = nullptr;
    // Can still be read after the device is gone, because the test's shared_ptr keeps State alive.
    bool destroyed = false;
    std::function<void()> on_init;
    // Compares whole names, so Count("Init") does not include InitPlayout or InitRecording.
    int Count(const std::string& name) const {
      int n = 0;
      for (const auto& c : calls)
        n += c == name;
      return n;
    }
  };

  explicit FakeAudioDevice(std::shared_ptr<State> state) : s_(state) {}
  ~FakeAudioDevice() override {
    s_->destroyed = true;
    RTC_LOG(LS_INFO) << "FakeAudioDevice::dtor";
  }

  void AttachAudioBuffer(AudioDeviceBuffer* buffer) override {
    // The buffer is used at once and must not be null. It gets 48000 Hz mono in both directions
    // here, so it has a format before Init is called.
    s_->buffer = buffer;
    buffer->SetPlayoutSampleRate(48000);
    buffer->SetPlayoutChannels(1);
    buffer->SetRecordingSampleRate(48000);
    buffer->SetRecordingChannels(1);
  }
  void SetAudioDeviceEventListener(IAudioDeviceEventListener* l) override {
    s_->listener = l;
  }
  int32_t ActiveAudioLayer(int32_t* layer) const override {
    // A const method can log because s_ points to a State that is not itself const.
    s_->calls.push_back("ActiveAudioLayer");
    *layer = 0;
    return 0;
  }
  InitStatus Init() override {
    s_->calls.push_back("Init");
    // The hook runs before the result is read, so it still sees the old initialized flag and may
    // change init_status for this very call.
    if (s_->on_init)
      s_->on_init();
    s_->initialized = s_->init_status == OK;
    return s_->init_status;
  }
  int32_t Terminate() override {
    s_->calls.push_back("Terminate");
    // A failing result leaves the flags alone, so the device still reports itself initialized and
    // running.
    if (s_->terminate_result == 0)
      s_->initialized = s_->playing = s_->recording = false;
    return s_->terminate_result;
  }
  bool Initialized() const override { return s_->initialized; }
  int16_t PlayoutDevices() override {
    s_->calls.push_back("PlayoutDevices");
    return s_->playout_devices;
  }
  int16_t RecordingDevices() override {
    s_->calls.push_back("RecordingDevices");
    return s_->recording_devices;
  }
  int32_t PlayoutDeviceName(uint16_t, char* name, char*) override {
    s_->calls.push_back("PlayoutDeviceName");
    // Reports an empty name. The name buffer must not be null; the guid is left unwritten.
    name[0] = 0;
    return 0;
  }
  int32_t SetPlayoutBuffer(BufferType, uint16_t) override {
    s_->calls.push_back("SetPlayoutBuffer");
    return s_->set_playout_buffer_result;
  }
  int32_t SpeakerVolume(uint32_t* v) const override {
    s_->calls.push_back("SpeakerVolume");
    *v = 7;
    return 0;
  }
  int32_t SetSpeakerVolume(uint32_t) override {
    s_->calls.push_back("SetSpeakerVolume");
    return 0;
  }
  int32_t InitPlayout() override {
    s_->calls.push_back("InitPlayout");
    // Recomputed on each call, so a failure after an earlier success turns the flag off again.
    s_->play_initialized = s_->init_playout_result == 0;
    return s_->init_playout_result;
  }
  bool PlayoutIsInitialized() const override {
    s_->calls.push_back("PlayoutIsInitialized");
    return s_->play_initialized;
  }
  int32_t InitRecording() override {
    s_->calls.push_back("InitRecording");
    s_->rec_initialized = s_->init_recording_result == 0;
    return s_->init_recording_result;
  }
  bool RecordingIsInitialized() const override {
    s_->calls.push_back("RecordingIsInitialized");
    return s_->rec_initialized;
  }
  int32_t StartPlayout() override {
    s_->calls.push_back("StartPlayout");
    // Does not require InitPlayout first; a wrong order shows only in the call list.
    s_->playing = s_->start_playout_result == 0;
    return s_->start_playout_result;
  }
  int32_t StopPlayout() override {
    s_->calls.push_back("StopPlayout");
    // Both flags are cleared whatever result is returned, so even a stop that reports failure
    // leaves playout stopped and uninitialized.
    s_->playing = false;
    s_->play_initialized = false;
    return s_->stop_playout_result;
  }
  bool Playing() const override {
    s_->calls.push_back("Playing");
    return s_->playing;
  }
  int32_t StartRecording() override {
    s_->calls.push_back("StartRecording");
    s_->recording = s_->start_recording_result == 0;
    return s_->start_recording_result;
  }
  int32_t StopRecording() override {
    s_->calls.push_back("StopRecording");
    s_->recording = false;
    s_->rec_initialized = false;
    return s_->stop_recording_result;
  }
  bool Recording() const override {
    s_->calls.push_back("Recording");
    return s_->recording;
  }
  int32_t ResetRecording() override {
    // Only logs and returns the preset result; the recording flags keep their values, and
    // ResetPlayout treats playout the same way.
    s_->calls.push_back("ResetRecording");
    return s_->reset_recording_result;
  }
  int32_t ResetPlayout() override {
    s_->calls.push_back("ResetPlayout");
    return s_->reset_playout_result;
  }
  bool PlayoutWarning() const override { return s_->flags[0]; }
  bool PlayoutError() const override { return s_->flags[1]; }
  bool RecordingWarning() const override { return s_->flags[2]; }
  bool RecordingError() const override { return s_->flags[3]; }
  void ClearPlayoutWarning() override { s_->flags[0] = false; }
  void ClearPlayoutError() override { s_->flags[1] = false; }
  void ClearRecordingWarning() override { s_->flags[2] = false; }
  void ClearRecordingError() override { s_->flags[3] = false; }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace test
}  // namespace webrtc

#endif  // DEVICE_AUDIO_TESTING_FAKE_AUDIO_DEVICE_H_
