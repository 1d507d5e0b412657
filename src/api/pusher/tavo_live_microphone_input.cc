#include "api/pusher/tavo_live_microphone_input.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/audio/audio_unit.h"
#include "platform/capture/capture_source.h"
#include "platform/dispatch/mach_time.h"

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

// The input with a click mixed in at given capture times. A sample's
// capture time follows the sample clock: a read hands over the period that
// has just ended, so the samples of all reads so far end at the read's
// time. Wake-ups are late, never early, so the earliest such origin seen is
// the best guess at the clock's start.
class ClickingSource : public platform::AudioInputSource {
 public:
  ClickingSource(std::shared_ptr<platform::AudioInputSource> inner,
                 double sample_rate)
      : inner_(std::move(inner)), rate_(sample_rate) {
    constexpr double kPi = 3.14159265358979323846;
    const size_t length = static_cast<size_t>(sample_rate * kClickSeconds);
    click_.resize(length);
    for (size_t i = 0; i < length; ++i) {
      // A Hann-shaped burst: its energy is centred half its length after
      // the moment it marks.
      const double window = 0.5 - 0.5 * std::cos(2 * kPi * i / length);
      click_[i] = static_cast<int16_t>(std::lround(
          kClickAmplitude * window *
          std::sin(2 * kPi * kClickHz * static_cast<double>(i) / rate_)));
    }
  }

  // A click at `capture_ns` (mach_absolute_time); from any thread.
  void AddMark(uint64_t capture_ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    marks_.push_back(capture_ns);
  }

  void Read(int16_t* dest, size_t frames, size_t channels) override {
    if (inner_)
      inner_->Read(dest, frames, channels);
    else
      std::fill(dest, dest + frames * channels, int16_t{0});
    const double now = static_cast<double>(platform::mach_absolute_time());
    const int64_t end = read_ + static_cast<int64_t>(frames);
    const double origin = now - end * 1e9 / rate_;
    if (!origin_ns_ || origin < *origin_ns_)
      origin_ns_ = origin;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (uint64_t mark : marks_) {
        // A mark whose sample was handed over already (its picture's
        // thread ran late) clicks at the first sample not yet handed over.
        const int64_t at = std::llround(
            (static_cast<double>(mark) - *origin_ns_) * rate_ / 1e9);
        clicks_.push_back(std::max(at, read_));
      }
      marks_.clear();
    }
    const int64_t length = static_cast<int64_t>(click_.size());
    for (int64_t start : clicks_) {
      for (int64_t k = std::max(start, read_);
           k < std::min(start + length, end); ++k) {
        for (size_t c = 0; c < channels; ++c) {
          int16_t& sample = dest[(k - read_) * channels + c];
          sample = static_cast<int16_t>(
              std::clamp(sample + click_[k - start], -32768, 32767));
        }
      }
    }
    clicks_.erase(
        std::remove_if(clicks_.begin(), clicks_.end(),
                       [&](int64_t start) { return start + length <= end; }),
        clicks_.end());
    read_ = end;
  }

 private:
  static constexpr double kClickSeconds = 0.010;
  static constexpr double kClickHz = 12000;
  static constexpr double kClickAmplitude = 8000;

  const std::shared_ptr<platform::AudioInputSource> inner_;
  const double rate_;
  std::vector<int16_t> click_;
  std::mutex mutex_;
  std::vector<uint64_t> marks_;  // guarded by mutex_
  // The I/O thread's own.
  std::optional<double> origin_ns_;
  int64_t read_ = 0;             // samples handed over so far
  std::vector<int64_t> clicks_;  // first samples of clicks not yet over
};

// The chosen source and whether marks are mixed into it.
struct MicrophoneChoice {
  std::mutex mutex;
  std::shared_ptr<platform::AudioInputSource> source;
  bool marks = false;
};

MicrophoneChoice& Choice() {
  static auto* choice = new MicrophoneChoice;
  return *choice;
}

// Installs the choice; the caller holds its mutex. The camera's flash
// listener is left alone while marks are off (others may have set one).
void InstallLocked(MicrophoneChoice& c, bool marks_changed) {
  if (!c.marks) {
    if (marks_changed)
      platform::SetSyntheticCaptureFlash(nullptr);
    platform::AudioHardware::SetInputSource(c.source);
    return;
  }
  auto clicking = std::make_shared<ClickingSource>(
      c.source, platform::AudioHardware::SampleRate());
  platform::SetSyntheticCaptureFlash(
      [weak = std::weak_ptr<ClickingSource>(clicking)](uint64_t ns) {
        if (auto source = weak.lock())
          source->AddMark(ns);
      });
  platform::AudioHardware::SetInputSource(std::move(clicking));
}

void Use(std::shared_ptr<platform::AudioInputSource> source) {
  MicrophoneChoice& c = Choice();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.source = std::move(source);
  InstallLocked(c, false);
}

}  // namespace

void TavoLiveMicrophoneInput::useSine(double frequencyHz, int amplitude) {
  Use(platform::MakeSineSource(
      frequencyHz, static_cast<int16_t>(std::clamp(amplitude, 0, 32767)),
      platform::AudioHardware::SampleRate()));
}

bool TavoLiveMicrophoneInput::useWavFile(const std::string& path) {
  std::shared_ptr<platform::AudioInputSource> source =
      platform::MakeWavLoopSource(path, platform::AudioHardware::SampleRate());
  if (!source)
    return false;
  Use(std::move(source));
  return true;
}

void TavoLiveMicrophoneInput::useReader(Reader reader) {
  if (!reader) {
    useSilence();
    return;
  }
  Use(std::make_shared<ReaderSource>(std::move(reader)));
}

void TavoLiveMicrophoneInput::useSilence() {
  Use(nullptr);
}

void TavoLiveMicrophoneInput::setSyncMarks(bool on) {
  MicrophoneChoice& c = Choice();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.marks == on)
    return;
  c.marks = on;
  InstallLocked(c, true);
}
