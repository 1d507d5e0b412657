#include "api/pusher/tavo_live_microphone_input.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/audio/audio_unit.h"

namespace {

class ReaderSource : public platform::AudioInputSource {
 public:
  explicit ReaderSource(TavoLiveMicrophoneInput::Reader reader)
      : reader_(std::move(reader)) {}
  void Read(int16_t* dest, size_t frames, size_t channels) override {
    reader_(dest, frames, channels);
  }

 private:
  const TavoLiveMicrophoneInput::Reader reader_;
};

}  // namespace

void TavoLiveMicrophoneInput::useSine(double frequencyHz, int amplitude) {
  platform::AudioHardware::SetInputSource(platform::MakeSineSource(
      frequencyHz, static_cast<int16_t>(std::clamp(amplitude, 0, 32767)),
      platform::AudioHardware::SampleRate()));
}

bool TavoLiveMicrophoneInput::useWavFile(const std::string& path) {
  std::shared_ptr<platform::AudioInputSource> source =
      platform::MakeWavLoopSource(path);
  if (!source)
    return false;
  platform::AudioHardware::SetInputSource(std::move(source));
  return true;
}

void TavoLiveMicrophoneInput::useReader(Reader reader) {
  if (!reader) {
    useSilence();
    return;
  }
  platform::AudioHardware::SetInputSource(
      std::make_shared<ReaderSource>(std::move(reader)));
}

void TavoLiveMicrophoneInput::useSilence() {
  platform::AudioHardware::SetInputSource(nullptr);
}
