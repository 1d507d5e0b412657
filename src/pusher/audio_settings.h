// The engine's audio calls: mute, headset, capture volume, ear monitoring,
// noise suppression, the voice presets, and background music (start, stop,
// pause, resume, loop, volume) with the playout requests that pace it.
// Setters run on the pusher queue and wait; the music calls post a task
// there, so a stop always sees the result of the start posted before it.
#ifndef PUSHER_AUDIO_SETTINGS_H_
#define PUSHER_AUDIO_SETTINGS_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "pusher/audio_capture.h"
#include "pusher/part_host.h"

namespace engine {

class AudioSettings {
 public:
  // Both outlive the settings; the capture volume is set on `capture`'s
  // source.
  AudioSettings(PartHost& host, const AudioCapture& capture)
      : host_(host), capture_(capture) {}
  AudioSettings(const AudioSettings&) = delete;
  AudioSettings& operator=(const AudioSettings&) = delete;

  // 0 or the device's result; -4 when not previewing or video-only; -1
  // (logged) when a plugin the call drives is absent.
  int SetMute(bool mute);
  int SetHeadSet(bool on);
  int SetCaptureAudioVolume(int volume);
  int SetBackgroundMusicVolume(int volume);
  int setEarsBack(bool on);
  int setDenoise(bool on);
  // The process plugin's result, or -1 when refused or without it.
  int SetVoiceChangerPreMode(int mode);
  int SetVoiceReverbPreMode(int mode);

  // Posted to the pusher queue; a null path posts nothing.
  void startBGMAsync(const char* path);
  void stopBGM();
  void pauseBGM();
  void resumeBGM();
  void setBGMLoop(bool loop);

  // A playout block's request (message type 18), from the device's thread:
  // posts the block's task to the pusher queue.
  void OnPlayoutRequest(int32_t channels, int32_t sample_rate, int32_t bytes);
  // Pusher queue: the full stop, also run by UnInit.
  void stopBGMInternal();

  bool bgm_playing() const { return bgm_playing_.load(); }

 private:
  void PauseOrResumeBGM(bool pause, const char* name);
  // Pusher queue.
  void StartBGMTask(const std::string& path);
  void PlayoutRequestTask(int32_t channels, int32_t sample_rate, int32_t bytes);
  // Whether the configuration is video-only.
  bool VideoOnly() const;
  // Initialised and previewing.
  bool Ready() const;

  PartHost& host_;
  const AudioCapture& capture_;
  std::atomic<bool> bgm_playing_{false};
  // Pusher queue: the music's source is in the mixer and its player linked.
  bool bgm_in_use_ = false;
  int32_t bgm_channels_ = 0;
  int32_t bgm_sample_rate_ = 0;
};

}  // namespace engine

#endif  // PUSHER_AUDIO_SETTINGS_H_
