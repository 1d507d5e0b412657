// The engine's push session: start, stop, restart, reconnect, pause and
// resume of a push, each undoing what it built when a step fails. It owns
// the push URL, whose scheme picks the output (rtmp or nubo), and builds and
// takes down the encoders and the output around the preview pipeline.
#ifndef PUSHER_PUSH_SESSION_H_
#define PUSHER_PUSH_SESSION_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pusher/part_host.h"
#include "pusher/plugin_set.h"

namespace avcore {
class PluginInterface;
}

namespace rtc {
class Location;
}

namespace engine {

class StatisticsLooper;

class PushSession {
 public:
  // All four outlive the session; the looper's bitrate monitor follows the
  // push's output and encoder.
  PushSession(PartHost& host,
              PushView& push,
              SessionHost& session_host,
              StatisticsLooper& looper)
      : host_(host),
        push_(push),
        session_host_(session_host),
        looper_(looper) {}
  PushSession(const PushSession&) = delete;
  PushSession& operator=(const PushSession&) = delete;

  // The engine's public push calls, each run on the pusher queue; the
  // engine's header gives their results.
  int StartPush(const char* url, bool sync);
  int StopPush();
  // From the caller's thread, before StopPush: ends the output's connect,
  // reconnection or a start not yet begun at once, so that the stop queued
  // behind them comes in time. A stream that is up is left to StopPush.
  void AbortConnect();
  int Restart(bool sync, int delay_ms);
  int ReconnectPush(const char* url, bool sync);
  int Pause();
  int Resume(bool sync);

  // Pusher queue.
  int StopPushInternal();
  // The custom stream's push start: 0; -2 for a null URL or one of neither
  // scheme (refused before anything is stored or built); -4 when not
  // initialised; -5 when already pushing; or the failing step's code with
  // every step so far undone (-1 for codes other than -2 and -4).
  int StartPushStreamInternal(const char* url);
  // The output of the current push URL's scheme (null when none).
  std::shared_ptr<avcore::PluginInterface> PushOutput();
  std::shared_ptr<avcore::OutputControl> PushOutputControl();
  const std::string& push_url() const { return push_url_; }
  // From any thread.
  bool is_pushing() const { return is_pushing_; }
  bool is_paused() const { return is_paused_; }
  void SetPaused(bool paused) { is_paused_ = paused; }

 private:
  // Runs `body` on the pusher queue: with `sync` waits for it and returns
  // its result, else posts it and returns what posting returned.
  int RunOrPost(bool sync,
                const rtc::Location& sync_at,
                const rtc::Location& async_at,
                std::function<int()> body);

  // Pusher queue.
  int StartPushInternal(const std::string& url);
  int RestartInternal();
  int ReconnectPushBody(const std::string& url);
  int PauseBody();
  // Waits until the output has the sound captured up to its last picture.
  void WaitForSoundOfLastPicture();
  int ResumeBody();
  int InitRtmp();
  int StartRtmp();
  int StopRtmp();
  int UnInitRtmp();
  int InitNubo();
  int StartNubo();
  int StopNubo();
  int UninitNubo();
  OutputInitParams MakeOutputParams(bool nubo) const;
  int InitAudioEncoder(bool nubo);
  int UninitAudioEncoder();
  int InitVideoEncoder();
  int UninitVideoEncoder();
  int PauseVideoCapture();
  int ResumeVideoCapture();
  void ReportPushUsage();
  void AttachMonitor();

  PartHost& host_;
  PushView& push_;
  SessionHost& session_host_;
  StatisticsLooper& looper_;
  // Pusher-queue state.
  std::string push_url_;
  int32_t restart_delay_ms_ = 0;
  // Set on the pusher queue, read from any thread.
  std::atomic<bool> is_pushing_{false};
  // Set by AbortConnect, cleared by the next StartPush call.
  std::atomic<bool> stop_asked_{false};
  std::atomic<bool> is_paused_{false};
};

}  // namespace engine

#endif  // PUSHER_PUSH_SESSION_H_
