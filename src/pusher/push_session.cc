/*
 * Starts, stops, pauses, reconnects and restarts a push by driving plugins through host_. The
 * public calls run their bodies on the pusher queue, except AbortConnect, which acts on the
 * caller's thread so that it can break into a start. A start picks one output by URL scheme, sets
 * up output and encoders, and links them last; a stop cuts the links first and then takes the
 * parts down. The output helpers go by push_url_, so its scheme must not change while a push runs.
 * The engine state is kStatePreviewing with or without a push, and is_pushing_ and is_paused_ tell
 * the difference.
 */
#include "pusher/push_session.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "base/rtc_base/time_utils.h"
#include "core/callback_list.h"
#include "core/core_log.h"
#include "core/event_report.h"
#include "core/micro_core.h"
#include "core/plugin_interface.h"
#include "core/serial_task_queue.h"
#include "output/output_control.h"
#include "pusher/extern_video_packet_info.h"
#include "pusher/push_url.h"
#include "pusher/statistics_looper.h"

namespace engine {

namespace {

// AAC encoder choices (AudioEncoderParams).
constexpr int32_t kAacObjectLc = 2;
// An ADTS frame carries its own header with profile, sample rate and channels. A raw frame has
// none, so the player must learn these another way.
constexpr int32_t kAacBitstreamRaw = 0;
constexpr int32_t kAacBitstreamAdts = 1;

// Ids that ReportPushUsage hands to ReportBizUsed: the first when a sharpener plugin exists, the
// second when denoising is on.
constexpr int kUsageSharp = 1000;
constexpr int kUsageDenoise = 1001;

}  // namespace

// Public calls.

int PushSession::StartPush(const char* url, bool sync) {
  AVCORE_LOG(LS_INFO) << "startPush";
  if (!url) {
    AVCORE_LOG(LS_ERROR) << "startPush return invalid param";
    return kReturnBadArgument;
  }
  // The body may run after this call has returned, when the caller's buffer can be gone, so it
  // gets its own copy.
  std::string copy(url);
  // Cleared here, before the start is queued, and not inside the body. An AbortConnect that comes
  // while the start still waits in the queue is then not wiped out and still ends it.
  stop_asked_ = false;
  return RunOrPost(sync, rtc::Location("StartPush", "native_live_pusher:2422"),
                   rtc::Location("StartPush", "native_live_pusher:2424"),
                   [this, copy] { return StartPushInternal(copy); });
}

// Not queued, since the queue may be held by the very connect that has to be broken. The mark is
// set first: a start that has not reached its connect sees it and returns kReturnInvalidState, and
// one already connecting is left to the outputs' AbortConnect. Both outputs are told, so
// push_url_, which the queue changes, is not read from this thread.
void PushSession::AbortConnect() {
  stop_asked_ = true;
  const PluginControls controls = host_.Controls();
  if (controls.rtmp_output)
    controls.rtmp_output->AbortConnect();
  if (controls.nubo_output)
    controls.nubo_output->AbortConnect();
}

// Returns success as soon as the stop is queued; what StopPushInternal answers is not passed on.
// The restart mark is cleared afterwards even if the stop was refused.
int PushSession::StopPush() {
  AVCORE_LOG(LS_INFO) << "StopPush";
  host_.Post(rtc::Location("StopPush", "native_live_pusher:2544"),
             "NativeLivePusher", [this] {
               StopPushInternal();
               session_host_.SetRestarting(false);
             });
  AVCORE_LOG(LS_VERBOSE) << "StopPush success";
  return kReturnSuccess;
}

// The state is checked inside the body, because calls queued ahead of it may still change it. A
// restart needs a preview but no push. Without sync, the result is that of posting, not of the
// restart.
int PushSession::Restart(bool sync, int delay_ms) {
  AVCORE_LOG(LS_VERBOSE) << "Restart sync " << int{sync};
  auto body = [this, delay_ms] {
    if (!host_.initialized() || host_.state() != kStatePreviewing) {
      AVCORE_LOG(LS_ERROR) << "Restart return invalid state";
      return kReturnInvalidState;
    }
    restart_delay_ms_ = delay_ms;
    return RestartInternal();
  };
  int r = NormaliseResult(
      RunOrPost(sync, rtc::Location("Restart", "native_live_pusher:2458"),
                rtc::Location("Restart", "native_live_pusher:2460"), body));
  AVCORE_LOG(LS_VERBOSE) << "Restart return " << r;
  return r;
}

int PushSession::ReconnectPush(const char* url, bool sync) {
  AVCORE_LOG(LS_VERBOSE) << "ReconnectPush() sync " << int{sync};
  if (!url) {
    AVCORE_LOG(LS_ERROR) << "ReconnectPush return invalid param";
    return kReturnBadArgument;
  }
  std::string copy(url);
  return RunOrPost(sync,
                   rtc::Location("ReconnectPush", "native_live_pusher:2522"),
                   rtc::Location("ReconnectPush", "native_live_pusher:2525"),
                   [this, copy] { return ReconnectPushBody(copy); });
}

int PushSession::Pause() {
  AVCORE_LOG(LS_INFO) << "PausePush()";
  // Run through, so that a pause the capture or the render refused is not
  // told to the caller as done.
  return host_.InvokeSync(rtc::Location("Pause", "native_live_pusher:2611"),
                          [this] { return PauseBody(); });
}

int PushSession::Resume(bool sync) {
  AVCORE_LOG(LS_INFO) << "ResumePush sync " << int{sync};
  const rtc::Location where("Resume", "native_live_pusher:2685");
  return RunOrPost(sync, where, where, [this] { return ResumeBody(); });
}

// A synchronous caller waits and gets the body's own result. The body is moved into the queued
// task, so it must own the data it uses, and the session, caught as this, has to outlive the tasks
// it queued.
int PushSession::RunOrPost(bool sync,
                           const rtc::Location& sync_at,
                           const rtc::Location& async_at,
                           std::function<int()> body) {
  if (sync)
    return host_.InvokeSync(sync_at, std::move(body));
  // The caller gets what posting returned; the body's result is dropped.
  return host_.Post(async_at, "NativeLivePusher",
                    [body = std::move(body)] { body(); });
}

// Bodies.

int PushSession::StartPushInternal(const std::string& url) {
  if (!host_.initialized() || host_.state() != kStatePreviewing) {
    AVCORE_LOG(LS_WARNING) << "StartPushInternal return invalid param";
    return kReturnInvalidState;
  }
  if (is_pushing_) {
    AVCORE_LOG(LS_ERROR) << "StartPushInternal return invalid state";
    return kReturnAlreadyPushing;
  }
  // An empty URL pushes to the previous one again. A rejected URL is not
  // kept: a later restart would otherwise try it.
  const std::string candidate = url.empty() ? push_url_ : url;
  const PushScheme scheme = PushSchemeOf(candidate);
  if (scheme == PushScheme::kNone) {
    // Nothing would be sent: the application hears it as a failed connect.
    AVCORE_LOG(LS_ERROR) << "StartPush refuses scheme \""
                         << SchemeNameOf(candidate)
                         << "\": no output serves it (url: " << candidate
                         << ")";
    push_.RaiseEvent(kEventPushConnectErrorId, 0, 0, 0, 0);
    return kReturnBadArgument;
  }
  // Stored before the output is built, because InitNubo, StartRtmp and the scheme helpers read
  // push_url_.
  push_url_ = candidate;
  const bool nubo = scheme == PushScheme::kNubo;
  avcore::LivePusherConfig cfg;
  bool raise_rate = false;
  // The edit and the copy into cfg are one step under the configuration's lock, so the flags used
  // below belong together. For Nubo a rate of 32000 is raised to 44100, while 48000 is left alone.
  // At 20 fps with a GOP size of 3 the second tuning value becomes 61, which InitRtmp later
  // replaces with its minimum of 100.
  host_.EditConfig([&](avcore::LivePusherConfig& c) {
    if (nubo && c.audioSample <= 44099) {
      c.audioSample = 44100;
      raise_rate = true;
    }
    c.outputTuning[1] = c.fps * c.videoGOPSize + 1;
    c.outputTuning[2] = c.fps;
    cfg = c;
    return 0;
  });
  // Outside the lock: the plugin's thread may read the configuration.
  auto process = host_.Controls().audio_process;
  if (raise_rate && process)
    process->ChangeOutAudioFormat(44100, cfg.audioChannel);
  AVCORE_LOG(LS_VERBOSE) << "StartPushInternal with url: " << push_url_;

  // The output's entries are added before its results are looked at, so an output whose init or
  // start failed is taken down too. The encoders below differ: their entries are added only after
  // a success.
  avbase::CallbackList undo;
  int r = nubo ? InitNubo() : InitRtmp();
  if (nubo)
    undo.push_back([this] { UninitNubo(); });
  else
    undo.push_back([this] { UnInitRtmp(); });
  if (r != 0) {
    AVCORE_LOG(LS_ERROR) << "StartPushInternal return result " << r << ", url "
                         << push_url_;
    undo.RunAll();
    return r;
  }
  // A failed connect is told by the output's own event; the push fails
  // with it and nothing stays built. A stop asked for meanwhile ends the
  // start before its connect.
  r = stop_asked_ ? kReturnInvalidState : nubo ? StartNubo() : StartRtmp();
  if (nubo)
    undo.push_back([this] { StopNubo(); });
  else
    undo.push_back([this] { StopRtmp(); });
  if (r != 0) {
    AVCORE_LOG(LS_ERROR) << "StartPushInternal output start result " << r
                         << ", url " << push_url_;
    undo.RunAll();
    return NormaliseResult(r);
  }

  // The encoders are set up here but linked further down, so no sound or picture is sent into a
  // chain that is half built, and a failure at this point has no links to undo.
  if (!cfg.videoOnly) {
    r = InitAudioEncoder(nubo);
    if (r != 0) {
      AVCORE_LOG(LS_ERROR) << "StartPushInternal return result " << r;
      undo.RunAll();
      return r;
    }
    undo.push_back([this] { UninitAudioEncoder(); });
  }
  if (!cfg.audioOnly) {
    r = InitVideoEncoder();
    if (r != 0) {
      AVCORE_LOG(LS_ERROR) << "StartPushInternal return result " << r;
      undo.RunAll();
      return r;
    }
    undo.push_back([this] { UninitVideoEncoder(); });
  }

  auto output = host_.Plugin(nubo ? kNuboPusherPlugin : kRtmpPusherPlugin);
  auto audio_encoder = host_.Plugin(kAudioEncoderPlugin);
  auto video_encoder = host_.Plugin(kVideoEncoderPlugin);
  if (!cfg.videoOnly) {
    if (auto process = host_.Plugin(kAudioProcessPlugin))
      host_.micro_core()->LinkSourceDest(process, audio_encoder, nullptr);
    host_.micro_core()->LinkSourceDest(audio_encoder, output, nullptr);
  }
  if (!cfg.audioOnly) {
    // The encoder gets its output before it gets its pictures, so the first encoded picture
    // already has somewhere to go.
    host_.micro_core()->LinkSourceDest(video_encoder, output, nullptr);
    host_.micro_core()->LinkSourceDest(host_.Plugin(kVideoRenderPlugin),
                                       video_encoder, nullptr);
    AttachMonitor();
  }

  undo.clear();
  ReportPushUsage();
  is_pushing_ = true;
  is_paused_ = false;
  AVCORE_LOG(LS_INFO) << "StartPushInternal result " << r;
  return r;
}

// Starts a push without asking for a preview: only initialisation is required, and the pictures
// may come from the render or from a custom source. The picture path is therefore chosen below by
// which plugins exist.
int PushSession::StartPushStreamInternal(const char* url) {
  if (!url) {
    AVCORE_LOG(LS_ERROR) << "StartPushStream return invalid param";
    return kReturnBadArgument;
  }
  if (!host_.initialized()) {
    AVCORE_LOG(LS_ERROR) << "StartPushStream return invalid state: init="
                         << int{host_.initialized()}
                         << ", pushing=" << int{is_pushing_.load()};
    return kReturnInvalidState;
  }
  if (is_pushing_) {
    AVCORE_LOG(LS_ERROR) << "StartPushInternal return invalid state";
    return kReturnAlreadyPushing;
  }
  // A URL no output serves would start encoders that feed nothing: it is
  // refused before it is stored or anything is built.
  const PushScheme scheme = PushSchemeOf(url);
  if (scheme == PushScheme::kNone) {
    AVCORE_LOG(LS_ERROR) << "StartPushStream refuses scheme \""
                         << SchemeNameOf(url) << "\": no output serves it";
    return kReturnBadArgument;
  }
  AVCORE_LOG(LS_VERBOSE)
      << "StartPushStream send LivePusherStartPushStreamReq -> [live pusher]";
  push_url_ = url;
  const bool nubo = scheme == PushScheme::kNubo;
  avbase::CallbackList undo;
  int r = 0;
  if (nubo) {
    avcore::LivePusherConfig cfg = host_.config();
    // Raised before InitNubo, because MakeOutputParams and InitAudioEncoder read the rate from the
    // configuration. cfg is the copy from before the edit and is used just for the channel count,
    // which the edit leaves alone.
    if (cfg.audioSample <= 44099) {
      host_.EditConfig([](avcore::LivePusherConfig& c) {
        c.audioSample = 44100;
        return 0;
      });
      if (auto process = host_.Controls().audio_process)
        process->ChangeOutAudioFormat(44100, cfg.audioChannel);
    }
    r = InitNubo();
    if (r != 0) {
      UninitNubo();
      AVCORE_LOG(LS_ERROR) << "StartPushStream return " << r;
      return NormaliseResult(r);
    }
    StartNubo();
    undo.push_back([this] {
      StopNubo();
      UninitNubo();
    });
  } else {
    r = InitRtmp();
    if (r != 0) {
      const int u = UnInitRtmp();
      AVCORE_LOG(LS_VERBOSE) << "StartPushStream UnInitRtmp result=" << u;
      return NormaliseResult(r);
    }
    // A later failure closes the connection, then uninitialises the
    // output (one entry: the list runs in insertion order).
    StartRtmp();
    undo.push_back([this] {
      StopRtmp();
      UnInitRtmp();
    });
  }
  const avcore::LivePusherConfig cfg = host_.config();
  if (!cfg.videoOnly) {
    r = InitAudioEncoder(nubo);
    if (r != 0) {
      AVCORE_LOG(LS_ERROR) << "StartPushStream return " << r;
      undo.RunAll();
      return NormaliseResult(r);
    }
    undo.push_back([this] { UninitAudioEncoder(); });
  }
  if (!cfg.audioOnly) {
    r = InitVideoEncoder();
    if (r != 0) {
      AVCORE_LOG(LS_ERROR) << "StartPushStream return " << r;
      undo.RunAll();
      return NormaliseResult(r);
    }
    undo.push_back([this] { UninitVideoEncoder(); });
  }
  auto& core = *host_.micro_core();
  auto output = PushOutput();
  auto audio_encoder = host_.Plugin(kAudioEncoderPlugin);
  auto video_encoder = host_.Plugin(kVideoEncoderPlugin);
  if (!cfg.videoOnly)
    core.LinkSourceDest(audio_encoder, output, nullptr);
  if (!cfg.audioOnly) {
    auto custom = host_.Plugin(kCustomVideoPlugin);
    auto render = host_.Plugin(kVideoRenderPlugin);
    auto sharp = host_.Plugin(kVideoSharpPlugin);
    if (render) {
      core.LinkSourceDest(sharp ? sharp : render, video_encoder, nullptr);
    } else if (cfg.orientation != 0 && !push_.extern_video_info()) {
      // The canvas turns the picture before sharpener or encoder.
      auto canvas = host_.MakePlugin(kVideoCanvasPlugin);
      session_host_.InitVideoCanvas();
      // The direct link is cut before the canvas goes in between, otherwise the unturned picture
      // would reach the next plugin as well. With a sharpener the path becomes custom source,
      // canvas, sharpener, encoder; without one the canvas feeds the encoder.
      core.UnLinkSourceDest(custom, sharp ? sharp : video_encoder, nullptr);
      core.LinkSourceDest(custom, canvas, nullptr);
      core.LinkSourceDest(canvas, sharp ? sharp : video_encoder, nullptr);
    }
    core.LinkSourceDest(video_encoder, output, nullptr);
    AttachMonitor();
  }
  is_pushing_ = true;
  is_paused_ = false;
  // StopPushInternal, PauseBody, ResumeBody and ReconnectPushBody refuse to work in another state,
  // and this path may have had no preview start to set it.
  session_host_.SetPreviewing();
  undo.clear();
  ReportPushUsage();
  AVCORE_LOG(LS_VERBOSE) << "StartPushStream return " << r;
  return r;
}

// Takes the chain apart from the source end: links, then encoders, then the output. An encoder or
// output that fails to go down is logged and the next step still runs, so one refusal does not
// keep the rest alive.
int PushSession::StopPushInternal() {
  if (!host_.initialized() || host_.state() != kStatePreviewing) {
    AVCORE_LOG(LS_ERROR) << "stopPush return invalid state";
    return kReturnInvalidState;
  }
  // A URL kept from an earlier push lets the stop through even when no push is running. A restart
  // relies on this after a failed start: it can stop first and then start the kept URL again.
  if (!is_pushing_ && push_url_.empty()) {
    AVCORE_LOG(LS_ERROR) << "stopPush eturn invalid state";
    return kReturnInvalidState;
  }
  const avcore::LivePusherConfig cfg = host_.config();
  auto process = host_.Plugin(kAudioProcessPlugin);
  auto audio_encoder = host_.Plugin(kAudioEncoderPlugin);
  auto video_encoder = host_.Plugin(kVideoEncoderPlugin);
  auto render = host_.Plugin(kVideoRenderPlugin);
  // The picture is cut first, because the wait below measures the sound against the last picture,
  // and that mark would move on if the render still fed the encoder.
  if (!cfg.audioOnly && render && video_encoder) {
    AVCORE_LOG(LS_VERBOSE) << "stopPush unlink [capture] x [video encoder]";
    host_.micro_core()->UnLinkSourceDest(render, video_encoder, nullptr);
  }
  // The sound takes longer from capture to the output than the picture
  // (device buffers, 1024-sample AAC frames): cut at the same moment, the
  // recording's sound would end that much before its picture. It is cut
  // once the output has the sound of the last picture's moment.
  if (!cfg.audioOnly && !cfg.videoOnly && is_pushing_ && !is_paused_ &&
      process && audio_encoder)
    WaitForSoundOfLastPicture();
  if (process && audio_encoder)
    host_.micro_core()->UnLinkSourceDest(process, audio_encoder, nullptr);
  const bool rtmp = PushSchemeOf(push_url_) != PushScheme::kNubo;
  auto output = PushOutput();
  if (!cfg.videoOnly && output && audio_encoder) {
    AVCORE_LOG(LS_VERBOSE) << "stopPush unlink [audio encoder] x [rtmp]";
    host_.micro_core()->UnLinkSourceDest(audio_encoder, output, nullptr);
  }
  if (!cfg.audioOnly && output && video_encoder) {
    AVCORE_LOG(LS_VERBOSE) << "stopPush unlink [video encoder] x [rtmp]";
    host_.micro_core()->UnLinkSourceDest(video_encoder, output, nullptr);
  }
  int r;
  if (!cfg.videoOnly && (r = UninitAudioEncoder()) != 0)
    AVCORE_LOG(LS_ERROR) << "stopPush return " << r;
  if (!cfg.audioOnly && (r = UninitVideoEncoder()) != 0)
    AVCORE_LOG(LS_ERROR) << "stopPush return " << r;
  if (rtmp) {
    if (auto c = host_.Controls().rtmp_output)
      c->StopWorking();
    if ((r = StopRtmp()) != 0)
      AVCORE_LOG(LS_ERROR) << "stopPush return " << r;
    UnInitRtmp();
  } else {
    if ((r = StopNubo()) != 0)
      AVCORE_LOG(LS_ERROR) << "stopNubo return " << r;
    UninitNubo();
  }
  looper_.bitrate_monitor()->Detach();
  // Nothing is pushed any more whatever follows: a push start must not be
  // refused for a push that is gone.
  is_pushing_ = false;
  is_paused_ = false;
  // A push stopped during a pause has to give the live picture back: the pause picture comes off,
  // the render runs again and the capture is resumed. If the capture refuses, its result is
  // returned although the push itself has ended.
  auto capture = host_.Controls().capture;
  if (capture && capture->IsPaused()) {
    if (auto r = host_.Controls().overlays) {
      r->DisplayPushImage(false, false);
      r->SetPaused(false);
    }
    r = ResumeVideoCapture();
    if (r != 0) {
      AVCORE_LOG(LS_ERROR) << "stopPush return " << r;
      return r;
    }
  }
  AVCORE_LOG(LS_INFO) << "stopPush return " << 0;
  return kReturnSuccess;
}

// Polls the output every 5 ms until its latest sound is at or past its latest picture. With the
// picture at 10000 ms and the sound at 9940, it waits for the missing 60 ms of sound to come
// through. The calling thread is blocked meanwhile, so the limit also bounds how long a stop holds
// up other queued work.
void PushSession::WaitForSoundOfLastPicture() {
  auto output = PushOutputControl();
  if (!output)
    return;
  // Bounded: sound that stopped coming (a muted or failed device) must not
  // hold the stop up.
  constexpr int64_t kMaxWaitMs = 500;
  const int64_t deadline = rtc::TimeMillis() + kMaxWaitMs;
  const int64_t window_us = host_.config().bandwidthWindowUs;
  while (true) {
    const UploadFigures u = output->Upload(window_us);
    if (u.audio_pts_before_adjust_ms >= u.video_pts_before_adjust_ms)
      return;
    if (rtc::TimeMillis() >= deadline) {
      AVCORE_LOG(LS_WARNING)
          << "stopPush: the sound stops "
          << u.video_pts_before_adjust_ms - u.audio_pts_before_adjust_ms
          << " ms before the picture";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The order is stop push, stop preview, start preview, start push, since the push takes its
// pictures from the render that the preview sets up. A step that fails clears the restart mark and
// ends the restart there; what was already stopped is not started again.
int PushSession::RestartInternal() {
  session_host_.SetRestarting(true);
  // The encoding size goes back to the configured picture size. The monitor is given the
  // configuration only after this edit, so that it works with the new size.
  host_.EditConfig([](avcore::LivePusherConfig& c) {
    c.videoEncodingWidth = c.width;
    c.videoEncodingHeight = c.height;
    return 0;
  });
  looper_.SetQualityMode(host_.config().qualityMode);
  looper_.bitrate_monitor()->SetConfig(host_.config());
  int r;
  // A kept URL counts as a push even when none is running, so such a restart starts pushing again.
  // With no URL only the preview is renewed.
  if (!is_pushing_ && push_url_.empty()) {
    if ((r = session_host_.StopPreviewForRestart()) != 0) {
      session_host_.SetRestarting(false);
      AVCORE_LOG(LS_ERROR) << "restart stopPreview failed with " << r;
      return r;
    }
    if ((r = session_host_.StartPreviewForRestart()) != 0) {
      session_host_.SetRestarting(false);
      AVCORE_LOG(LS_ERROR) << "restart startPreview failed with " << r;
      return r;
    }
  } else {
    if ((r = StopPushInternal()) != 0) {
      session_host_.SetRestarting(false);
      AVCORE_LOG(LS_ERROR) << "restart stopPush failed with " << r;
      return r;
    }
    // The wait runs inside the body, so other queued calls are held up for its whole length. A
    // delay of 0 or less skips it.
    if (restart_delay_ms_ > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(restart_delay_ms_));
    }
    if ((r = session_host_.StopPreviewForRestart()) != 0) {
      session_host_.SetRestarting(false);
      AVCORE_LOG(LS_ERROR) << "restart stopPreview failed with " << r;
      return r;
    }
    if ((r = session_host_.StartPreviewForRestart()) != 0) {
      session_host_.SetRestarting(false);
      AVCORE_LOG(LS_ERROR) << "restart startPreview failed with " << r;
      return r;
    }
    // The empty URL makes StartPushInternal use push_url_, which StopPushInternal leaves in place.
    if ((r = StartPushInternal(std::string())) != 0) {
      session_host_.SetRestarting(false);
      AVCORE_LOG(LS_ERROR) << "restart startPush failed with " << r;
      return r;
    }
  }
  // Cleared by the event handling when the push is up again.
  AVCORE_LOG(LS_VERBOSE) << "restart return " << 0;
  return kReturnSuccess;
}

int PushSession::ReconnectPushBody(const std::string& url) {
  if (!host_.initialized() || !is_pushing_ ||
      host_.state() != kStatePreviewing) {
    AVCORE_LOG(LS_ERROR) << "ReconnectPush return invalid state";
    return kReturnInvalidState;
  }
  const PushScheme scheme = PushSchemeOf(url);
  // The running output is found by the URL's scheme: a switch would leave
  // it running with nothing able to stop it.
  if (scheme == PushScheme::kNone || scheme != PushSchemeOf(push_url_)) {
    AVCORE_LOG(LS_ERROR) << "ReconnectPush refuses url " << url
                         << " for a push to " << push_url_;
    return kReturnBadArgument;
  }
  if (url != push_url_)
    AVCORE_LOG(LS_ERROR) << "url is not equal push_url_";
  // Another URL of the same scheme is accepted, and it is kept even if the reconnect fails, so a
  // later restart goes to the address asked for last.
  push_url_ = url;
  auto output = PushOutputControl();
  const int r = output ? NormaliseResult(output->Reconnect(url))
                       : NoPlugin("ReconnectPush");
  AVCORE_LOG(LS_VERBOSE) << "ReconnectPush return " << r;
  return r;
}

// Works with or without a push, as only the preview state is required. The capture is paused
// first, then the render, and only when both have agreed do the pause picture, is_paused_ and the
// event follow.
int PushSession::PauseBody() {
  if (!host_.initialized() || host_.state() != kStatePreviewing) {
    AVCORE_LOG(LS_WARNING) << "PausePush return invalid param";
    return kReturnInvalidState;
  }
  // A pause that does not happen is an error the application hears of,
  // with the step that refused; a capture paused already is resumed again
  // so that the push goes on as it was.
  auto refused = [this](const std::string& why, int r, bool capture_paused) {
    if (capture_paused)
      ResumeVideoCapture();
    push_.RaiseTextEvent(kEventCaptureInvalidStateId, r,
                         "pause: " + why + " (" + std::to_string(r) + ")");
    return r;
  };
  AVCORE_LOG(LS_VERBOSE) << "video capture pause";
  int r = PauseVideoCapture();
  if (r != 0) {
    AVCORE_LOG(LS_ERROR) << "pause video capture return " << r;
    return refused("the capture refused", r, false);
  }
  if (is_pushing_) {
    AVCORE_LOG(LS_INFO) << "PauseAudioCapture";
    AVCORE_LOG(LS_VERBOSE) << "PauseAudioCapture return result = " << 0;
  }
  auto render = host_.Controls().overlays;
  if (!render) {
    AVCORE_LOG(LS_WARNING) << "video_render is null";
    return refused("no render", NoPlugin("PausePush"), true);
  }
  r = render->SetPaused(true);
  if (r != 0) {
    AVCORE_LOG(LS_ERROR) << "pause return " << r;
    return refused("the render refused", r, true);
  }
  render->DisplayPushImage(true, false);
  is_paused_ = true;
  push_.RaiseEvent(kEventPushPausedId, 0, 0, 0, 0);
  // The monitor stays detached for the length of the pause; ResumeBody attaches it again if a push
  // is running.
  if (!host_.config().audioOnly)
    looper_.bitrate_monitor()->Detach();
  AVCORE_LOG(LS_VERBOSE) << "PausePush() return " << 0;
  return kReturnSuccess;
}

// The pause picture comes off and the render runs before the capture is resumed, so the first new
// camera frames meet a running render.
int PushSession::ResumeBody() {
  auto render = host_.Controls().overlays;
  if (!host_.initialized() || host_.state() != kStatePreviewing || !render) {
    AVCORE_LOG(LS_WARNING) << "ResumePush return invalid param";
    return kReturnInvalidState;
  }
  const avcore::LivePusherConfig cfg = host_.config();
  render->DisplayPushImage(false, false);
  // Encoder mode 0 asks for type 1 and other modes for type 0. This is the reverse of
  // software_encoder in InitVideoEncoder, where mode 0 gives 0.
  if (is_pushing_ && !cfg.audioOnly) {
    if (auto encoder = host_.Controls().video_encoder)
      encoder->SwitchEncoderType(cfg.encoderMode == 0 ? 1 : 0);
  }
  render->SetPaused(false);
  const int r = ResumeVideoCapture();
  // is_paused_ stays set and no resumed event is raised, so the pause still counts and Resume can
  // be called again.
  if (r != 0) {
    AVCORE_LOG(LS_ERROR) << "pause return " << r;
    return r;
  }
  if (is_pushing_) {
    AVCORE_LOG(LS_VERBOSE) << "ResumeAudioCapture";
    AVCORE_LOG(LS_VERBOSE) << "ResumeAudioCapture return result = " << 0;
  }
  is_paused_ = false;
  push_.RaiseEvent(kEventPushResumedId, 0, 0, 0, 0);
  // Only a running push has an output to watch.
  if (!cfg.audioOnly && is_pushing_)
    AttachMonitor();
  AVCORE_LOG(LS_VERBOSE) << "ResumePush result " << 0;
  return kReturnSuccess;
}

// Helpers.

std::shared_ptr<avcore::PluginInterface> PushSession::PushOutput() {
  // LinkSourceDest needs the plugin itself, which is what this returns; PushOutputControl returns
  // the calls of the same output. Both follow the scheme of push_url_, so a change to one switch
  // has to be made in the other.
  switch (PushSchemeOf(push_url_)) {
    case PushScheme::kRtmp:
      return host_.Plugin(kRtmpPusherPlugin);
    case PushScheme::kNubo:
      return host_.Plugin(kNuboPusherPlugin);
    case PushScheme::kNone:
      break;
  }
  return nullptr;
}

std::shared_ptr<avcore::OutputControl> PushSession::PushOutputControl() {
  switch (PushSchemeOf(push_url_)) {
    case PushScheme::kRtmp:
      return host_.Controls().rtmp_output;
    case PushScheme::kNubo:
      return host_.Controls().nubo_output;
    case PushScheme::kNone:
      break;
  }
  return nullptr;
}

// Needs both the encoder and the output and does nothing if either is missing. push_url_ must
// already be set, as it decides both the output and the way of attaching.
void PushSession::AttachMonitor() {
  auto encoder = host_.Controls().video_encoder;
  auto output = PushOutputControl();
  if (!encoder || !output)
    return;
  if (PushSchemeOf(push_url_) == PushScheme::kNubo)
    looper_.bitrate_monitor()->AttachNubo(encoder, output);
  else
    looper_.bitrate_monitor()->AttachRtmp(encoder, output);
}

OutputInitParams PushSession::MakeOutputParams(bool nubo) const {
  const avcore::LivePusherConfig cfg = host_.config();
  OutputInitParams p;
  p.send_timeout_ms = cfg.sendDataTimeout;
  p.connect_retry_count = cfg.connectRetryCount;
  p.connect_retry_interval_ms = cfg.connectRetryInterval;
  p.audio_only = cfg.audioOnly;
  p.pts_max_diff = cfg.ptsMaxDiff;
  for (int i = 0; i < 4; ++i)
    p.tuning[i] = cfg.outputTuning[i];
  p.flag = cfg.outputFlag;
  if (nubo) {
    p.audio_sample = cfg.audioSample;
    p.audio_channel = cfg.audioChannel;
    p.audio_bitrate = cfg.audioBitrate;
    p.fps = cfg.fps;
    p.width = cfg.videoEncodingWidth;
    p.height = cfg.videoEncodingHeight;
    // From kbit/s to bit/s with a factor of 1024, so 800 becomes 819200. The shift is done on an
    // unsigned value, because a signed one could overflow.
    p.max_bitrate =
        static_cast<int32_t>(static_cast<uint32_t>(cfg.maxBitrate) << 10);
    // StartNubo hands over no URL, so the output has to get it with these parameters.
    p.url = push_url_;
  }
  p.hevc = cfg.encoderMode == 0 && cfg.videoHardEncoderCodec == 1;
  return p;
}

int PushSession::InitRtmp() {
  auto rtmp = host_.Plugin(kRtmpPusherPlugin);
  if (!rtmp)
    rtmp = host_.MakePlugin(kRtmpPusherPlugin);
  if (!rtmp)
    return NoPlugin("InitRtmp");
  // Has to run before MakeOutputParams, which copies the tuning. At least 100 queued frames are
  // allowed: 20 fps with a GOP size of 3 gives 60 and so 100, while 30 fps with 5 gives 150 and so
  // 151.
  host_.EditConfig([](avcore::LivePusherConfig& c) {
    const int32_t frames = c.fps * c.videoGOPSize;
    c.outputTuning[1] = frames < 100 ? 100 : frames + 1;
    c.outputTuning[2] = c.fps;
    return 0;
  });
  auto output = host_.Controls().rtmp_output;
  if (!output)
    return NoPlugin("InitRtmp");
  const int r = output->InitOutput(MakeOutputParams(false));
  auto encoder = host_.Plugin(kVideoEncoderPlugin);
  output->SetTargetPluginId(encoder ? encoder->id() : -1);
  AVCORE_LOG(LS_INFO) << "InitRtmp result" << r;
  return r;
}

int PushSession::StartRtmp() {
  auto rtmp = host_.Controls().rtmp_output;
  const int r = rtmp ? rtmp->Start(push_url_) : NoPlugin("StartRtmp");
  AVCORE_LOG(LS_INFO) << "StartRtmp, result=" << r;
  return r;
}

// The result is that of StopWorking, and Reset runs whatever it was. StopNubo returns the result
// of Reset instead. A missing output counts as stopped and gives 0.
int PushSession::StopRtmp() {
  auto rtmp = host_.Controls().rtmp_output;
  if (!rtmp)
    return 0;
  const int r = rtmp->StopWorking();
  rtmp->Reset();
  AVCORE_LOG(LS_INFO) << "StopRtmp, result=" << r;
  return r;
}

int PushSession::UnInitRtmp() {
  auto rtmp = host_.Controls().rtmp_output;
  const int r = rtmp ? rtmp->Uninit() : 0;
  AVCORE_LOG(LS_INFO) << "unInitRtmp, result=" << r;
  return r;
}

int PushSession::InitNubo() {
  AVCORE_LOG(LS_INFO) << "InitNubo";
  auto nubo = host_.Plugin(kNuboPusherPlugin);
  if (!nubo)
    nubo = host_.MakePlugin(kNuboPusherPlugin);
  if (!nubo) {
    // The low-latency output is not part of this build: the push fails
    // before anything is started, and the application hears why.
    AVCORE_LOG(LS_ERROR) << "InitNubo no output for " << push_url_;
    push_.RaiseEvent(kEventPushSetupUrlId, 0, 0, 0, 0);
    return -1;
  }
  auto output = host_.Controls().nubo_output;
  if (!output)
    return NoPlugin("InitNubo");
  auto encoder = host_.Plugin(kVideoEncoderPlugin);
  output->SetTargetPluginId(encoder ? encoder->id() : -1);
  return output->InitOutput(MakeOutputParams(true));
}

int PushSession::StartNubo() {
  AVCORE_LOG(LS_INFO) << "startNubo";
  auto nubo = host_.Controls().nubo_output;
  // The output keeps the URL it was initialised with.
  const int r = nubo ? nubo->Start(std::string()) : NoPlugin("StartNubo");
  AVCORE_LOG(LS_VERBOSE) << "startNubo return result " << r;
  return r;
}

int PushSession::StopNubo() {
  AVCORE_LOG(LS_INFO) << "StopNubo";
  auto nubo = host_.Controls().nubo_output;
  if (!nubo)
    return 0;
  nubo->StopWorking();
  const int r = nubo->Reset();
  AVCORE_LOG(LS_VERBOSE) << "StopNubo return result " << r;
  return r;
}

int PushSession::UninitNubo() {
  AVCORE_LOG(LS_INFO) << "UninitNubo";
  auto nubo = host_.Controls().nubo_output;
  const int r = nubo ? nubo->Uninit() : 0;
  AVCORE_LOG(LS_VERBOSE) << "UninitNubo return result " << r;
  return r;
}

int PushSession::InitAudioEncoder(bool nubo) {
  AVCORE_LOG(LS_VERBOSE) << "InitAudioEncoder()";
  const avcore::LivePusherConfig cfg = host_.config();
  if (cfg.videoOnly)
    return 0;
  auto encoder = host_.Controls().audio_encoder;
  if (!encoder)
    return NoPlugin("InitAudioEncoder");
  AudioEncoderParams p;
  p.sample_rate = cfg.audioSample;
  p.channels = cfg.audioChannel;
  p.bitrate = cfg.audioBitrate;
  // The nubo output carries AAC-LC in ADTS frames; RTMP carries the
  // configured profile as raw frames.
  p.object_type = nubo ? kAacObjectLc : cfg.audioEncoderProfile;
  p.sbr_flag = cfg.modeValue != 0;
  p.bitstream_type = nubo ? kAacBitstreamAdts : kAacBitstreamRaw;
  AVCORE_LOG(LS_VERBOSE) << "InitAudioEncoder InitEnc";
  const int r = encoder->InitEncoder(p);
  AVCORE_LOG(LS_INFO) << "init audio encoder result = " << r;
  return r;
}

int PushSession::UninitAudioEncoder() {
  AVCORE_LOG(LS_INFO) << "UninitAudioEncoder";
  auto encoder = host_.Plugin(kAudioEncoderPlugin);
  if (host_.config().videoOnly || !encoder)
    return 0;
  // Drained before the encoder is uninitialised. By then StopPushInternal has cut its links, and a
  // failed start had not made them yet, so no new sound is coming in.
  DrainPlugin(encoder);
  auto control = host_.Controls().audio_encoder;
  const int r = control ? control->UnInitEnc() : 0;
  AVCORE_LOG(LS_INFO) << "UninitAudioEncoder result " << r;
  return r;
}

int PushSession::InitVideoEncoder() {
  AVCORE_LOG(LS_INFO) << "InitVideoEncoder";
  const avcore::LivePusherConfig cfg = host_.config();
  if (cfg.audioOnly)
    return 0;
  auto encoder = host_.Controls().video_encoder;
  if (!encoder)
    return NoPlugin("InitVideoEncoder");
  VideoEncoderInitConfig p;
  p.width = cfg.videoEncodingWidth;
  p.height = cfg.videoEncodingHeight;
  p.bitrate_kbps = cfg.initialBitrate;
  // A maximum of 0 or less switches the limit below off. With a start rate of 1500 and a maximum
  // of 1000 the encoder starts at 1000; with a maximum of 2000 it keeps 1500.
  p.max_bitrate_kbps = cfg.maxBitrate;
  // A maximum lowered while pushing stays below the configured start rate;
  // the next start must honour it, since an encoder asked for a start rate
  // above its maximum refuses to initialise and the push would fail.
  if (p.max_bitrate_kbps > 0 && p.bitrate_kbps > p.max_bitrate_kbps)
    p.bitrate_kbps = p.max_bitrate_kbps;
  // A rate adjusted by the looper wins over the configured one, with 0 meaning no adjustment. The
  // GOP length is worked out from the rate actually used, so it keeps its time span: a GOP size of
  // 2 gives 40 frames at 20 fps and 30 at 15.
  p.fps = looper_.adjusted_fps() != 0 ? looper_.adjusted_fps() : cfg.fps;
  p.gop_frames = p.fps * cfg.videoGOPSize;
  p.pixel_format = session_host_.EncoderInputFormat(cfg);
  p.codec = cfg.videoHardEncoderCodec;
  // B-frames are used for RTMP alone; for Nubo the count is 0 whatever is configured.
  p.b_frames = PushSchemeOf(push_url_) == PushScheme::kRtmp ? cfg.bFrames : 0;
  p.software_encoder = cfg.encoderMode != 0 ? 1 : 0;
  auto render = host_.Plugin(kVideoRenderPlugin);
  encoder->SetTargetPluginId(render ? render->id() : -1);
  const int r = encoder->InitEnc(p);
  // Raised while the start is still under way: the links are not made yet and is_pushing_ is still
  // false when the event goes out.
  if (r == 0)
    push_.RaiseEvent(kEventVideoEncoderReadyId, 0, 0, 0, 0);
  AVCORE_LOG(LS_INFO) << "init video encoder result" << r;
  return r;
}

int PushSession::UninitVideoEncoder() {
  AVCORE_LOG(LS_INFO) << "UninitVideoEncoder";
  auto encoder = host_.Plugin(kVideoEncoderPlugin);
  if (host_.config().audioOnly || !encoder)
    return 0;
  // As with the audio encoder, the plugin is drained first and uninitialised after that.
  DrainPlugin(encoder);
  auto control = host_.Controls().video_encoder;
  const int r = control ? control->UnInitEnc(0) : 0;
  AVCORE_LOG(LS_INFO) << "UninitVideoEncoder result " << r;
  return r;
}

int PushSession::PauseVideoCapture() {
  AVCORE_LOG(LS_INFO) << "pauseVideoCapture";
  auto capture = host_.Controls().capture;
  if (!capture)
    return 0;
  const int r = capture->CapturePause();
  AVCORE_LOG(LS_VERBOSE) << "pauseVideoCapture return result " << r;
  return r;
}

int PushSession::ResumeVideoCapture() {
  AVCORE_LOG(LS_INFO) << "resumeVideoCapture()";
  auto capture = host_.Controls().capture;
  if (!capture)
    return 0;
  const int r = capture->CaptureResume();
  AVCORE_LOG(LS_VERBOSE) << "resumeVideoCapture return result " << r;
  return r;
}

// Called once near the end of a successful start, so a failed start reports nothing. The features
// are looked at as they stand at that moment; denoising switched on later in the push is not
// reported from here.
void PushSession::ReportPushUsage() {
  if (host_.Plugin(kVideoSharpPlugin))
    avcore::ReportBizUsed(host_.micro_core(), kUsageSharp, std::string());
  auto process = host_.Controls().audio_process;
  if (process && process->IsDenoiseOn())
    avcore::ReportBizUsed(host_.micro_core(), kUsageDenoise, std::string());
}

}  // namespace engine
