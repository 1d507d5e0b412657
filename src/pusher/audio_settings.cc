/*
 * Applies the application's audio settings and runs the background music. Setters hand a task to
 * the host and wait for its result, while the music calls post a task and return at once, so their
 * failures show only in the log. Music goes from the live player through a source in the
 * processor's mixer and out through the device's playout. Two flags follow it: bgm_in_use_ means
 * that the mixer source exists, bgm_playing_ that the player has started. Mute and music volume
 * are also written to the configuration, from which the next music start takes them.
 */
#include "pusher/audio_settings.h"

#include <memory>
#include <string>

#include "base/rtc_base/location.h"
#include "core/core_log.h"
#include "core/micro_core.h"
#include "core/plugin_interface.h"

namespace engine {

namespace {

// Playout users of the audio device.
constexpr int kPlayoutMusic = 1;
constexpr int kPlayoutEarBack = 2;
// The mixer's source kind for background music.
constexpr int kSourceMusic = 1;

}  // namespace

bool AudioSettings::VideoOnly() const {
  return host_.config().videoOnly;
}

// Tasks call this when they run, not when they are requested, since the state may change in
// between.
bool AudioSettings::Ready() const {
  return host_.initialized() && host_.state() == kStatePreviewing;
}

int AudioSettings::SetMute(bool mute) {
  AVCORE_LOG(LS_INFO) << "SetMute mute=" << int{mute};
  // The lambda may capture by reference because InvokeSync returns the lambda's own result, so
  // this frame is still there while it runs.
  return host_.InvokeSync(RTC_FROM_HERE, [&] {
    if (VideoOnly())
      return kReturnInvalidState;
    if (!Ready()) {
      AVCORE_LOG(LS_WARNING) << "SetMute return invalid param";
      return kReturnInvalidState;
    }
    const PluginControls controls = host_.Controls();
    auto device = controls.audio_device;
    auto process = controls.audio_process;
    // With neither the sound would go on: never a silent success.
    if (!device && !process)
      return NoPlugin("SetMute");
    // Only the device can change this; with a processor alone the result stays 0.
    int result = 0;
    if (device) {
      avcore::AudioDeviceParamReq req;
      req.mute = mute;
      result = device->ParamReq(req);
    }
    if (process) {
      // Stored as well as applied, because StartBGMTask gives a new music source the mute value
      // from the configuration.
      host_.EditConfig([&](avcore::LivePusherConfig& c) {
        c.mute = mute;
        return 0;
      });
      process->SetMute(mute);
    }
    AVCORE_LOG(LS_VERBOSE) << "SetMute() return " << result;
    return result;
  });
}

int AudioSettings::SetHeadSet(bool on) {
  AVCORE_LOG(LS_INFO) << "SetHeadSet() on=" << int{on};
  return host_.InvokeSync(RTC_FROM_HERE, [&] {
    if (VideoOnly())
      return kReturnInvalidState;
    if (!Ready()) {
      AVCORE_LOG(LS_WARNING) << "SetHeadSet return invalid param";
      return kReturnInvalidState;
    }
    auto process = host_.Controls().audio_process;
    if (!process)
      return NoPlugin("SetHeadSet");
    process->SetHeadSetOn(on);
    host_.EditConfig([&](avcore::LivePusherConfig& c) {
      c.headSetOn = on;
      return 0;
    });
    AVCORE_LOG(LS_VERBOSE) << "SetHeadSet return TAVO_COMMON_RETURN_SUCCESS";
    return 0;
  });
}

int AudioSettings::SetCaptureAudioVolume(int volume) {
  AVCORE_LOG(LS_INFO) << "SetCaptureAudioVolume v=" << volume;
  return host_.InvokeSync(RTC_FROM_HERE, [&] {
    if (VideoOnly())
      return kReturnInvalidState;
    if (!Ready()) {
      AVCORE_LOG(LS_WARNING) << "SetCaptureAudioVolume return invalid param";
      return kReturnInvalidState;
    }
    // The microphone's level is set in the mixer, on the device's source.
    auto process = host_.Controls().audio_process;
    if (!host_.Controls().audio_device || !process)
      return NoPlugin("SetCaptureAudioVolume");
    // The id is the one from the last AudioCapture::Start; before any start it is still the
    // initial -111.
    process->SetVolume(capture_.capture_source_id(), volume);
    return 0;
  });
}

int AudioSettings::SetBackgroundMusicVolume(int volume) {
  AVCORE_LOG(LS_INFO) << "SetBackgroundMusicVolume() v=" << volume;
  return host_.InvokeSync(RTC_FROM_HERE, [&] {
    if (VideoOnly())
      return kReturnInvalidState;
    auto process = host_.Controls().audio_process;
    if (!Ready()) {
      AVCORE_LOG(LS_WARNING) << "SetBackgroundMusicVolume return invalid state";
      return kReturnInvalidState;
    }
    if (!process)
      return NoPlugin("SetBackgroundMusicVolume");
    // The volume is kept even when no music runs: 30 set now is given to the new source by the
    // next StartBGMTask.
    host_.EditConfig([&](avcore::LivePusherConfig& c) {
      c.bgmVolume = volume;
      return 0;
    });
    auto player = host_.Controls().live_player;
    // The player's source id names a live mixer source only while bgm_in_use_ is set.
    if (player && bgm_in_use_)
      process->SetVolume(player->bgm_source_id(), volume);
    return 0;
  });
}

int AudioSettings::setEarsBack(bool on) {
  AVCORE_LOG(LS_INFO) << "setEarsBack on=" << int{on};
  return host_.InvokeSync(RTC_FROM_HERE, [&] {
    if (VideoOnly())
      return kReturnInvalidState;
    auto process = host_.Controls().audio_process;
    if (!Ready()) {
      AVCORE_LOG(LS_WARNING) << "setEarsBack return invalid state";
      return kReturnInvalidState;
    }
    if (!process)
      return NoPlugin("setEarsBack");
    // The monitored voice is heard through the device's playout.
    auto device = host_.Controls().audio_device;
    if (!device)
      return NoPlugin("setEarsBack");
    // Reached only with both plugins present, so a refused call does not leave the monitor
    // switched on without playout.
    process->SetEarBackOn(on);
    // Ear-back has its own playout user number, so it is started and stopped apart from the
    // music's.
    if (on)
      device->StartPlayoutFor(kPlayoutEarBack);
    else
      device->StopPlayoutFor(kPlayoutEarBack);
    return 0;
  });
}

int AudioSettings::setDenoise(bool on) {
  AVCORE_LOG(LS_INFO) << "setDenoise on=" << int{on};
  return host_.InvokeSync(RTC_FROM_HERE, [&] {
    if (VideoOnly())
      return kReturnInvalidState;
    auto process = host_.Controls().audio_process;
    if (!Ready()) {
      AVCORE_LOG(LS_WARNING) << "setDenoise return invalid state";
      return kReturnInvalidState;
    }
    if (!process)
      return NoPlugin("setDenoise");
    // Not written to the configuration here, unlike mute and the headset state.
    process->SetDenoise(on);
    AVCORE_LOG(LS_VERBOSE) << "setDenoise return TAVO_COMMON_RETURN_SUCCESS";
    return 0;
  });
}

int AudioSettings::SetVoiceChangerPreMode(int mode) {
  AVCORE_LOG(LS_INFO) << "SetVoiceChangerPreMode mode=" << mode;
  return host_.InvokeSync(RTC_FROM_HERE, [&] {
    if (VideoOnly())
      return -1;
    auto process = host_.Controls().audio_process;
    if (!Ready()) {
      AVCORE_LOG(LS_WARNING) << "SetVoiceChangerPreMode return invalid state";
      return -1;
    }
    if (!process)
      return NoPlugin("SetVoiceChangerPreMode");
    // The processor's own result goes back to the caller unchanged, while refusals for state above
    // give a plain -1.
    return process->SetVoiceChangerPreMode(mode);
  });
}

int AudioSettings::SetVoiceReverbPreMode(int mode) {
  AVCORE_LOG(LS_INFO) << "SetVoiceReverbPreMode mode=" << mode;
  return host_.InvokeSync(RTC_FROM_HERE, [&] {
    if (VideoOnly())
      return -1;
    auto process = host_.Controls().audio_process;
    if (!Ready()) {
      AVCORE_LOG(LS_WARNING) << "SetVoiceReverbPreMode return invalid state";
      return -1;
    }
    if (!process)
      return NoPlugin("SetVoiceReverbPreMode");
    return process->SetVoiceReverbPreMode(mode);
  });
}

void AudioSettings::startBGMAsync(const char* path) {
  AVCORE_LOG(LS_INFO) << "startBGMAsync() path=" << (path ? path : "(null)");
  // This check has to precede the std::string below, which must not be built from a null pointer.
  if (!path) {
    AVCORE_LOG(LS_ERROR) << "startBGMAsync path null";
    return;
  }
  // The path is copied because the task may run after the caller has released its buffer. The task
  // also holds this, so the object must outlive it.
  host_.Post(RTC_FROM_HERE, "startBGMAsync",
             [this, p = std::string(path)] { StartBGMTask(p); });
}

// Brings the music up in dependency order: player plugin, link to the processor, mixer source,
// player, and last the device's playout. The source must come before the player starts, since the
// player is told its id.
void AudioSettings::StartBGMTask(const std::string& path) {
  auto process = host_.Controls().audio_process;
  if (!Ready() || !process) {
    AVCORE_LOG(LS_WARNING) << "startBGMAsync return invalid state";
    return;
  }
  if (VideoOnly())
    return;
  // A start over running music stops it first, so that its mixer source
  // is removed rather than orphaned.
  if (bgm_in_use_ || bgm_playing_)
    stopBGMInternal();
  auto player_plugin = host_.Plugin(kLivePlayerPlugin);
  if (!player_plugin) {
    AVCORE_LOG(LS_VERBOSE) << "live player plugin init";
    player_plugin = host_.MakePlugin(kLivePlayerPlugin);
  }
  // Fetched after MakePlugin, so that a player created just above is found.
  auto player = host_.Controls().live_player;
  if (!player_plugin || !player) {
    // No music can play: playout is not started for it.
    NoPlugin("startBGMAsync");
    AVCORE_LOG(LS_VERBOSE) << "startBGMAsync return " << kReturnNoPlugin
                           << ", url " << path;
    return;
  }
  auto process_plugin = host_.Plugin(kAudioProcessPlugin);
  host_.micro_core()->LinkSourceDest(player_plugin, process_plugin, nullptr);
  const avcore::LivePusherConfig cfg = host_.config();
  process->Create(cfg.audioSample, cfg.audioChannel);
  const int id = process->AddAudioSource(kSourceMusic, cfg.audioScene);
  // From here on the player carries the id, and the volume, pause and stop code asks it for the
  // source to address.
  player->ExchangeBgmSourceId(id);
  // Set as soon as the source exists, not when playing begins, so that stopBGMInternal removes the
  // source even if the start below fails.
  bgm_in_use_ = true;
  // A new source knows nothing of earlier settings, so the stored volume and mute are applied
  // before any sound is played.
  process->SetVolume(id, cfg.bgmVolume);
  process->SetMute(id, cfg.mute);
  // The format comes from the device's latest playout request, or from the configuration if there
  // has been none. With 44100 Hz and 2 channels configured, a first start uses those; after a
  // request for 48000 Hz and 1 channel, the next start uses that.
  if (bgm_channels_ == 0 || bgm_sample_rate_ == 0) {
    bgm_channels_ = cfg.audioChannel;
    bgm_sample_rate_ = cfg.audioSample;
  }
  const int r = player->InitPlay(cfg.useZephPlayerForBGM, bgm_sample_rate_,
                                 bgm_channels_);
  if (r != 0) {
    AVCORE_LOG(LS_ERROR) << "startBGMAsync init player result " << r;
    return;
  }
  const int rc = player->Start(path, cfg.useZephPlayerForBGM, bgm_sample_rate_,
                               bgm_channels_);
  // Only a negative result is a failure, and it undoes the link and the source made above; zero or
  // more counts as started.
  if (rc < 0) {
    stopBGMInternal();
  } else {
    bgm_playing_ = true;
    // Only music that started needs the playout pull.
    if (auto device = host_.Controls().audio_device)
      device->StartPlayoutFor(kPlayoutMusic);
  }
  AVCORE_LOG(LS_VERBOSE) << "startBGMAsync return " << rc << ", url " << path;
}

// Runs both as the posted stopBGM task and inside StartBGMTask. It asks only for an initialized
// engine, not for previewing, so music can still be stopped once the preview has ended.
void AudioSettings::stopBGMInternal() {
  AVCORE_LOG(LS_INFO) << "stopBGMInternal";
  if (!host_.initialized() || VideoOnly()) {
    AVCORE_LOG(LS_WARNING) << "stopBGMInternal return invalid state";
    return;
  }
  // Cleared first, so that later playout requests no longer reach the player.
  bgm_playing_ = false;
  int r = 0;
  auto player = host_.Controls().live_player;
  // A second stop skips this block, so the source is not removed twice.
  if (player && bgm_in_use_) {
    host_.micro_core()->UnLinkSourceDest(host_.Plugin(kLivePlayerPlugin),
                                         host_.Plugin(kAudioProcessPlugin),
                                         nullptr);
    player->Stop();
    r = player->UnInitPlay();
    // The source goes after the player has stopped, so nothing is still playing into it when it is
    // removed.
    if (auto process = host_.Controls().audio_process)
      process->RemoveAudioSource(player->bgm_source_id());
    bgm_in_use_ = false;
  }
  // Done even when no music was in use.
  if (auto device = host_.Controls().audio_device)
    device->StopPlayoutFor(kPlayoutMusic);
  AVCORE_LOG(LS_VERBOSE) << "stopBGMInternal return " << r;
}

void AudioSettings::stopBGM() {
  AVCORE_LOG(LS_INFO) << "stopBGM";
  host_.Post(RTC_FROM_HERE, "stopBGM", [this] { stopBGMInternal(); });
}

void AudioSettings::pauseBGM() {
  AVCORE_LOG(LS_INFO) << "pauseBGM";
  PauseOrResumeBGM(true, "pauseBGM");
}

void AudioSettings::resumeBGM() {
  AVCORE_LOG(LS_INFO) << "resumeBGM()";
  PauseOrResumeBGM(false, "resumeBGM()");
}

// `name` is the verbose line's: the resume's carries its parentheses.
void AudioSettings::PauseOrResumeBGM(bool pause, const char* name) {
  // The task keeps name as a bare pointer, so callers must pass a string that outlives it; both
  // pass literals.
  host_.Post(
      RTC_FROM_HERE, pause ? "pauseBGM" : "resumeBGM", [this, pause, name] {
        if (!Ready()) {
          AVCORE_LOG(LS_WARNING)
              << (pause ? "pauseBGM" : "resumeBGM") << " return invalid param";
          return;
        }
        if (VideoOnly())
          return;
        int r = 0;
        auto player = host_.Controls().live_player;
        if (player)
          r = pause ? player->Pause() : player->Resume();
        // The mixer source is paused along with the player, which needs the player for its id.
        if (auto process = host_.Controls().audio_process) {
          if (player)
            process->SetPaused(player->bgm_source_id(), pause);
        }
        AVCORE_LOG(LS_VERBOSE) << name << " return " << r;
      });
}

void AudioSettings::setBGMLoop(bool loop) {
  AVCORE_LOG(LS_INFO) << "setBGMLoop loop=" << int{loop};
  host_.Post(RTC_FROM_HERE, "setBGMLoop", [this, loop] {
    if (!Ready()) {
      AVCORE_LOG(LS_WARNING) << "setBGMLoop return invalid param";
      return;
    }
    if (VideoOnly())
      return;
    // Without a player the loop setting is dropped, and the log still shows 0.
    int r = 0;
    if (auto player = host_.Controls().live_player)
      r = player->LoopReq(loop);
    AVCORE_LOG(LS_VERBOSE) << "setBGMLoop return " << r;
  });
}

void AudioSettings::OnPlayoutRequest(int32_t channels,
                                     int32_t sample_rate,
                                     int32_t bytes) {
  // Posted, so whoever asks for data does not wait here for the player.
  host_.Post(RTC_FROM_HERE, "AudioPlayBGMReq",
             [this, channels, sample_rate, bytes] {
               PlayoutRequestTask(channels, sample_rate, bytes);
             });
}

void AudioSettings::PlayoutRequestTask(int32_t channels,
                                       int32_t sample_rate,
                                       int32_t bytes) {
  // Requests can also arrive when no music plays, for example while only ear-back uses the
  // playout; the player is then left alone.
  if (bgm_playing_) {
    if (auto player = host_.Controls().live_player)
      player->NeedMorePlayData(channels, sample_rate, bytes);
  }
  // Remembered whether or not music plays, since the next StartBGMTask opens the player in this
  // format.
  bgm_channels_ = channels;
  bgm_sample_rate_ = sample_rate;
}

}  // namespace engine
