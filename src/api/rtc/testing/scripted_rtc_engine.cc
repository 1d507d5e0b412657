/*
 * Plays a programmable RTC engine for tests: calls made on it are turned into journal text and
 * answered from a table, and events travel the other way through two worker threads. Engine calls
 * go through Record, which appends the line and looks up the result. Events go through Post into a
 * worker's queue, and WorkerLoop runs them once the base clock reaches their due time. One mutex
 * guards the journal, the programmed answers, the delegate and the queues, and callbacks run with
 * it released so that they can call back in. A test usually installs the engine, programs answers,
 * raises events, advances the clock, drains, and then reads the journal.
 */
#include "api/rtc/testing/scripted_rtc_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "api/rtc/zeph_rtc_engine_testing.h"
#include "base/rtc_base/time_utils.h"

namespace tavo::rtc_testing {
namespace {

const char* ScriptedYesNo(bool b) {
  return b ? "YES" : "NO";
}

// %g keeps whole numbers short and stable in the journal: 640.0 reads "640" and 0.5 reads "0.5".
// It keeps six significant digits, so 1234567 reads "1.23457e+06".
std::string ScriptedNum(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

// The engine has to be owned by a shared_ptr, because Raise uses weak_from_this and sharedInstance
// uses shared_from_this. The setter hands back the implementation it replaced, which is kept for
// Uninstall.
std::shared_ptr<ScriptedRtcEngine> ScriptedRtcEngine::Install() {
  auto engine = std::make_shared<ScriptedRtcEngine>();
  engine->previous_impl_ = ZephRtcEngineSetImplementationForTesting(engine);
  return engine;
}

// Moving leaves previous_impl_ empty, so call this once for each Install; a second call would pass
// a null implementation.
void ScriptedRtcEngine::Uninstall() {
  ZephRtcEngineSetImplementationForTesting(std::move(previous_impl_));
}

// The threads start in the constructor body, when the members they read (mutex, condition
// variable, queues, stopping_) have already been initialized.
ScriptedRtcEngine::ScriptedRtcEngine() {
  for (int i = 0; i < 2; ++i)
    workers_[i].thread = std::thread([this, i] { WorkerLoop(i); });
}

ScriptedRtcEngine::~ScriptedRtcEngine() {
  {
    // The flag is set under the lock so that a worker cannot test stopping_, miss the change and
    // then sleep through the notify below.
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  // Both workers wait on the same condition variable, so both must be woken. A callback that is
  // already running is finished first; notices still queued are dropped without being run.
  changed_.notify_all();
  for (auto& w : workers_)
    w.thread.join();
}

bool ScriptedRtcEngine::OnWorkerThread() const {
  const auto self = std::this_thread::get_id();
  return workers_[0].id == self || workers_[1].id == self;
}

// Runs one worker until stopping_ is set. The lock is held throughout except while waiting and
// while a notice runs, so the queue and the running count change together as seen by Drain and
// destroy.
void ScriptedRtcEngine::WorkerLoop(int index) {
  Worker& w = workers_[index];
  std::unique_lock<std::mutex> lock(mutex_);
  w.id = std::this_thread::get_id();
  while (!stopping_) {
    // The clock is read again on each pass, since a simulated clock may have jumped while the
    // worker waited or ran a notice.
    const int64_t now = rtc::TimeMillis();
    auto due = std::min_element(
        w.pending.begin(), w.pending.end(),
        [](const Pending& a, const Pending& b) {
          // Equal due times are settled by posting order. Two notices due at 1200 with seq 4 and 5
          // run as 4, then 5, which tests and joinChannel rely on.
          return a.due_ms != b.due_ms ? a.due_ms < b.due_ms : a.seq < b.seq;
        });
    if (due != w.pending.end() && due->due_ms <= now) {
      // The notice is moved out and erased before it runs, because a callback may post more work
      // to this vector and invalidate the iterator.
      std::function<void()> run = std::move(due->run);
      w.pending.erase(due);
      // Counted while the lock is still held, so there is no moment when the notice is neither
      // pending nor running and Drain could report idle too early.
      ++w.running;
      // mutex_ is not recursive: a callback that calls the engine would deadlock in Record if the
      // lock were kept here.
      lock.unlock();
      run();
      lock.lock();
      --w.running;
      // Wakes destroy and Drain, which wait for the running count to fall.
      changed_.notify_all();
      // Goes straight back to look for more due work, so a backlog is run without waiting in
      // between.
      continue;
    }
    // With nothing queued only Post or the destructor can give this worker something to do, and
    // both notify. A spurious wake-up is harmless because the loop checks everything again.
    if (w.pending.empty()) {
      changed_.wait(lock);
    } else {
      // The base clock may be simulated: look again shortly.
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }
}

// Queues work for one worker and can be called from a test thread or from inside a callback. The
// due time is fixed here: posted at 1000 with a delay of 200, the notice runs on the first pass
// that reads 1200 or later.
void ScriptedRtcEngine::Post(int thread,
                             int64_t delay_ms,
                             std::function<void()> run) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Masking with 1 keeps the index inside the two-element array, so 2 maps to worker 0 and 3 to
    // worker 1.
    workers_[thread & 1].pending.push_back(
        Pending{rtc::TimeMillis() + delay_ms, next_seq_++, std::move(run)});
  }
  // Everyone waits on one condition variable, so notify_one could wake the other worker or a Drain
  // instead of the worker that got the notice.
  changed_.notify_all();
}

// Polls both queues until no notice is running and none is due. Notices due in the future do not
// count, so advance the clock first. Called from inside a callback it sees that callback as
// running, and can only time out.
bool ScriptedRtcEngine::Drain() {
  // The time limit uses the steady clock because a simulated base clock may stand still, and the
  // wait would then never end.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Read on each round, so notices that fall due during the wait, including ones posted by
    // callbacks, are waited for too.
    const int64_t now = rtc::TimeMillis();
    bool busy = false;
    for (const auto& w : workers_) {
      if (w.running > 0)
        busy = true;
      for (const auto& p : w.pending)
        busy = busy || p.due_ms <= now;
    }
    if (!busy)
      return true;
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    changed_.wait_for(lock, std::chrono::milliseconds(1));
  }
}

// Returns a strong reference, which keeps the delegate alive for as long as the caller uses it,
// even if its owner lets go meanwhile.
std::shared_ptr<ZephRtcEngineDelegate> ScriptedRtcEngine::delegate() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return delegate_.lock();
}

// The delegate is looked up when the notice runs, not when it is raised. A notice queued before
// destroy() therefore finds no delegate and does nothing, while one queued before sharedInstance
// reaches the delegate set later.
void ScriptedRtcEngine::Raise(int thread, int64_t delay_ms, Callback callback) {
  // A weak reference keeps a queued notice from prolonging the engine's life.
  std::weak_ptr<ScriptedRtcEngine> weak = weak_from_this();
  Post(thread, delay_ms, [weak, callback = std::move(callback)] {
    auto self = weak.lock();
    if (!self)
      return;
    // delegate() releases the lock before returning, so the callback runs unlocked and may call
    // the engine.
    if (auto d = self->delegate())
      callback(*d);
  });
}

// The handler, channel and user are read when the notice runs, so a later joinChannel replaces
// them and a destroy() in between turns the notice into a no-op.
void ScriptedRtcEngine::RaiseJoinResult(int thread,
                                        int64_t delay_ms,
                                        int code) {
  Post(thread, delay_ms, [this, code] {
    ZephRtcJoinResultHandler handler;
    std::string channel, user;
    {
      // Copies are taken under the lock and the handler is called after it is released, since the
      // handler may call the engine.
      std::lock_guard<std::mutex> hold(mutex_);
      handler = join_handler_;
      channel = join_channel_;
      user = join_user_;
    }
    if (handler)
      handler(code, channel, user, 0);
  });
}

// Queues the whole sequence at once. States {1, 2, 3} with a step of 100 give 0 to 1 after 100 ms,
// 1 to 2 after 200 and 2 to 3 after 300. An empty list queues nothing.
void ScriptedRtcEngine::ScriptSubscribeStates(
    int thread,
    const std::string& uid,
    const std::string& channel,
    const std::vector<int64_t>& states,
    int64_t step_ms) {
  int64_t old_state = 0;
  int64_t at = 0;
  for (int64_t s : states) {
    at += step_ms;
    // Audio and video go out in one notice, so no other notice on this thread can come between
    // them.
    Raise(thread, at, [uid, channel, old_state, s](ZephRtcEngineDelegate& d) {
      d.onAudioSubscribeStateChanged(uid, old_state, s, 0, channel);
      d.onVideoSubscribeStateChanged(uid, old_state, s, 0, channel);
    });
    old_state = s;
  }
}

// `answer` runs on the worker thread, and is not called at all when no observer is registered or
// it has gone; a test should not wait for it without a time limit.
void ScriptedRtcEngine::RaiseAudioFrame(int thread,
                                        std::function<void(bool)> answer) {
  Post(thread, 0, [this, answer] {
    std::shared_ptr<ZephRtcAudioFrameDelegate> observer;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      observer = audio_observer_.lock();
    }
    if (!observer)
      return;
    ZephRtcAudioFrame frame;
    // 480 samples at 48000 per second is 10 ms of mono audio, or 960 bytes at 2 bytes a sample.
    frame.numOfSamples = 480;
    frame.bytesPerSample = 2;
    frame.numOfChannels = 1;
    frame.samplesPerSec = 48000;
    answer(observer->onCapturedAudioFrame(frame));
  });
}

void ScriptedRtcEngine::RaiseVideoSample(int thread,
                                         std::function<void(bool)> answer) {
  Post(thread, 0, [this, answer] {
    // The video observer is the delegate itself, if it also implements the sample interface. The
    // cast gives null when it does not or when the delegate is gone, and then `answer` is not
    // called.
    auto observer =
        std::dynamic_pointer_cast<ZephRtcVideoSampleDelegate>(delegate());
    if (!observer)
      return;
    ZephRtcVideoDataSample sample;
    sample.width = 16;
    sample.height = 16;
    answer(observer->onCaptureVideoSample("", sample));
  });
}

// Joins the entries into one text for comparison; an empty journal gives an empty string. An
// argument that contains a newline spans several lines here but stays one entry in JournalLines.
std::string ScriptedRtcEngine::Journal() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::string text;
  for (const auto& line : journal_)
    text += line + "\n";
  return text;
}

std::vector<std::string> ScriptedRtcEngine::JournalLines() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return journal_;
}

void ScriptedRtcEngine::ClearJournal() {
  std::lock_guard<std::mutex> hold(mutex_);
  journal_.clear();
}

// The key must match the name passed to Record exactly, including case: "SetExposure" but
// "setCameraZoom". Results outlast ClearJournal and destroy.
void ScriptedRtcEngine::SetResult(const std::string& operation, int result) {
  std::lock_guard<std::mutex> hold(mutex_);
  results_[operation] = result;
}

// Affects later sharedInstance calls only; a failing call is still journaled and leaves the
// current delegate in place.
void ScriptedRtcEngine::SetCreateFails(bool fails) {
  std::lock_guard<std::mutex> hold(mutex_);
  create_fails_ = fails;
}

// Read when joinChannel is called, so a change does not touch a join whose notices are already
// queued.
void ScriptedRtcEngine::SetAutoJoin(std::optional<int> code, int64_t delay_ms) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto_join_ = code;
  auto_join_delay_ms_ = delay_ms;
}

void ScriptedRtcEngine::SetErrorDescription(int code, const std::string& text) {
  std::lock_guard<std::mutex> hold(mutex_);
  error_texts_[code] = text;
}

// Appends the line and finds the result under one lock, so the journal keeps the order in which
// calls from different threads got here. It takes mutex_ itself: callers must have released it.
int ScriptedRtcEngine::Record(const std::string& operation,
                              const std::string& args) {
  std::lock_guard<std::mutex> hold(mutex_);
  journal_.push_back(operation + "(" + args + ")");
  auto it = results_.find(operation);
  return it == results_.end() ? 0 : it->second;
}

// An absent string reads "nil" and an empty one reads as nothing, so the two can be told apart in
// the journal.
std::string ScriptedRtcEngine::Text(const OptString& s) {
  return s ? *s : "nil";
}

std::string ScriptedRtcEngine::Text(
    const std::optional<ZephVideoCanvas>& canvas) {
  if (!canvas)
    return "nil";
  // Only whether a view is set is written, which keeps the text the same from run to run. The
  // std::string at the front makes the first + a string concatenation.
  return std::string("canvas(view=") + (canvas->view ? "set" : "nil") +
         ", render=" + std::to_string(canvas->renderMode) +
         ", mirror=" + std::to_string(canvas->mirrorMode) +
         ", rotation=" + std::to_string(canvas->rotationMode) + ")";
}

std::string ScriptedRtcEngine::Text(const ZephRtcVideoEncoderConfiguration& c) {
  return "encoder(" + ScriptedNum(c.dimensions.width) + "x" +
         ScriptedNum(c.dimensions.height) +
         ", fps=" + std::to_string(c.frameRate) +
         ", bitrate=" + std::to_string(c.bitrate) +
         ", min=" + std::to_string(c.min_bitrate) +
         ", keyFrameInterval=" + std::to_string(c.keyFrameInterval) +
         ", mirror=" + std::to_string(c.mirrorMode) +
         ", orientation=" + std::to_string(c.orientationMode) + ")";
}

std::string ScriptedRtcEngine::Text(const ZephRtcAuthInfo& a) {
  std::string gslb;
  // Entries are separated by single spaces: "a" and "b" read "gslb=[a b]", and an empty list reads
  // "gslb=[]".
  for (const auto& g : a.gslb)
    gslb += (gslb.empty() ? "" : " ") + g;
  return "auth(channel=" + Text(a.channelId) + ", user=" + Text(a.userId) +
         ", app=" + Text(a.appId) + ", token=" + Text(a.token) +
         ", nonce=" + Text(a.nonce) +
         ", timestamp=" + std::to_string(a.timestamp) + ", gslb=[" + gslb +
         "])";
}

// Optional parts are left out when unset, so the text shows which ones the caller filled in. Panes
// are listed in the order given, not sorted by zOrder; an empty list reads "panes=0" with no
// brackets after it.
std::string ScriptedRtcEngine::Text(const ZephRtcLiveTranscodingParam& p) {
  std::string text = "transcoding(mode=" + std::to_string(p.mixMode);
  if (p.singleParam)
    text += ", single user=" + Text(p.singleParam->userId);
  if (p.mixParam) {
    const auto& m = *p.mixParam;
    text += ", profile=" + std::to_string(m.taskProfile);
    if (m.encodeParam) {
      text += ", video=" + std::to_string(m.encodeParam->videoWidth) + "x" +
              std::to_string(m.encodeParam->videoHeight);
    }
    text += ", panes=" + std::to_string(m.users.size());
    for (const auto& u : m.users) {
      text += " [" + u.userId + " " + std::to_string(u.x) + "," +
              std::to_string(u.y) + " " + std::to_string(u.width) + "x" +
              std::to_string(u.height) + " z" + std::to_string(u.zOrder) + "]";
    }
  }
  return text + ")";
}

// --- Class operations.

std::shared_ptr<ZephRtcEngine> ScriptedRtcEngine::sharedInstance(
    std::weak_ptr<ZephRtcEngineDelegate> delegate,
    const std::optional<std::string>& extras) {
  // Recorded before the lock is taken, because Record locks the same mutex.
  Record("sharedInstance", extras ? "extras" : "nil");
  std::lock_guard<std::mutex> hold(mutex_);
  if (create_fails_)
    return nullptr;
  // Each successful call returns this same object and replaces the delegate. Journal, programmed
  // results and queued notices carry over.
  delegate_ = std::move(delegate);
  return shared_from_this();
}

// Detaches the delegate, observer and join handler first, then waits for running callbacks. Queued
// notices stay queued, but those that go through the delegate, observer or handler will find none.
// The object itself survives and sharedInstance can be called again.
void ScriptedRtcEngine::destroy() {
  Record("destroy", "");
  std::unique_lock<std::mutex> lock(mutex_);
  delegate_.reset();
  audio_observer_.reset();
  join_handler_ = nullptr;
  in_call_ = false;
  const auto self = std::this_thread::get_id();
  // Returns only when no callback runs, except one that destroys from
  // within itself.
  changed_.wait(lock, [&] {
    for (const auto& w : workers_) {
      if (w.running > (w.id == self ? 1 : 0))
        return false;
    }
    return true;
  });
}

// The answer is fixed; SetResult has no effect on it.
std::string ScriptedRtcEngine::getSdkVersion() {
  Record("getSdkVersion", "");
  return "scripted";
}

int ScriptedRtcEngine::setLogDirPath(const std::string& path) {
  return Record("setLogDirPath", path);
}

// Codes without a programmed text get a generated one, so 7 reads "error 7".
std::string ScriptedRtcEngine::getErrorDescription(int code) {
  Record("getErrorDescription", std::to_string(code));
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = error_texts_.find(code);
  return it == error_texts_.end() ? "error " + std::to_string(code)
                                  : it->second;
}

// --- Instance operations.

int ScriptedRtcEngine::setChannelProfile(int64_t v) {
  return Record("setChannelProfile", std::to_string(v));
}
int ScriptedRtcEngine::setClientRole(int64_t v) {
  return Record("setClientRole", std::to_string(v));
}
int ScriptedRtcEngine::setDefaultSubscribeAllRemoteAudioStreams(bool v) {
  return Record("setDefaultSubscribeAllRemoteAudioStreams", ScriptedYesNo(v));
}
int ScriptedRtcEngine::setDefaultSubscribeAllRemoteVideoStreams(bool v) {
  return Record("setDefaultSubscribeAllRemoteVideoStreams", ScriptedYesNo(v));
}
int ScriptedRtcEngine::setAudioProfile(int64_t profile, int64_t scene) {
  return Record("setAudioProfile",
                std::to_string(profile) + ", " + std::to_string(scene));
}
int ScriptedRtcEngine::setAudioSessionOperationRestriction(int64_t v) {
  return Record("setAudioSessionOperationRestriction", std::to_string(v));
}
int ScriptedRtcEngine::setAudioOnlyMode(bool v) {
  return Record("setAudioOnlyMode", ScriptedYesNo(v));
}
int ScriptedRtcEngine::registerAudioFrameObserver(
    std::weak_ptr<ZephRtcAudioFrameDelegate> observer) {
  {
    // Held weakly: the caller keeps the observer alive. The block ends before Record, which needs
    // the lock.
    std::lock_guard<std::mutex> hold(mutex_);
    audio_observer_ = observer;
  }
  // An observer that has already expired is journaled as "nil", the same as none.
  return Record("registerAudioFrameObserver",
                observer.expired() ? "nil" : "observer");
}
int ScriptedRtcEngine::enableAudioFrameObserver(
    bool enable,
    int64_t source,
    const std::optional<ZephRtcAudioFrameObserverConfig>& config) {
  // ScriptedYesNo returns a char pointer, and two of those cannot be added, hence the std::string
  // at the front. Only the presence of the config is written, not its contents.
  return Record("enableAudioFrameObserver", std::string(ScriptedYesNo(enable)) +
                                                ", " + std::to_string(source) +
                                                ", " +
                                                (config ? "config" : "nil"));
}
int ScriptedRtcEngine::registerVideoSampleObserver() {
  return Record("registerVideoSampleObserver", "");
}
int ScriptedRtcEngine::unregisterVideoSampleObserver() {
  return Record("unregisterVideoSampleObserver", "");
}
int ScriptedRtcEngine::setCameraCapturerConfiguration(
    const ZephRtcCameraCapturerConfiguration& c) {
  return Record("setCameraCapturerConfiguration",
                "preference=" + std::to_string(c.preference) +
                    ", direction=" + std::to_string(c.cameraDirection));
}
int ScriptedRtcEngine::setVideoEncoderConfiguration(
    const ZephRtcVideoEncoderConfiguration& c) {
  return Record("setVideoEncoderConfiguration", Text(c));
}
int ScriptedRtcEngine::setDeviceOrientationMode(int64_t v) {
  return Record("setDeviceOrientationMode", std::to_string(v));
}
int ScriptedRtcEngine::setParameter(const std::string& json) {
  return Record("setParameter", json);
}
// Stores the handler and names for RaiseJoinResult, journals the call, then queues the join
// notices if SetAutoJoin is on. The returned result is independent of the auto-join code: a
// programmed error here does not stop the notices.
int ScriptedRtcEngine::joinChannel(const ZephRtcAuthInfo& auth,
                                   const std::string& name,
                                   ZephRtcJoinResultHandler onResult) {
  std::optional<int> auto_join;
  int64_t delay = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    join_handler_ = std::move(onResult);
    join_channel_ = auth.channelId.value_or("");
    join_user_ = name;
    auto_join = auto_join_;
    delay = auto_join_delay_ms_;
  }
  // Journaled before the notices are queued, so with a zero delay the join line still comes ahead
  // of calls made from the callbacks.
  const int result = Record("joinChannel", Text(auth) + ", " + name);
  if (auto_join) {
    const int code = *auto_join;
    // Queued first on the same worker, so the join handler runs before onJoinChannelResult.
    RaiseJoinResult(0, delay, code);
    std::string channel = auth.channelId.value_or("");
    Raise(0, delay, [this, code, channel, name](ZephRtcEngineDelegate& d) {
      if (code == 0) {
        // Set before the delegate is told, so isInCall() already answers true inside
        // onJoinChannelResult. It happens inside the delegate notice: with no delegate, or a
        // nonzero code, the flag stays as it was.
        std::lock_guard<std::mutex> hold(mutex_);
        in_call_ = true;
      }
      d.onJoinChannelResult(code, channel, name, 0);
    });
  }
  return result;
}
// Changes the flag and journals the call but raises no notice; a test that expects one raises it
// itself.
int ScriptedRtcEngine::leaveChannel() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    in_call_ = false;
  }
  return Record("leaveChannel", "");
}
// Answers the tracked join state; a result programmed with SetResult is not used.
bool ScriptedRtcEngine::isInCall() {
  Record("isInCall", "");
  std::lock_guard<std::mutex> hold(mutex_);
  return in_call_;
}
int ScriptedRtcEngine::publishLocalVideoStream(bool v) {
  return Record("publishLocalVideoStream", ScriptedYesNo(v));
}
int ScriptedRtcEngine::publishLocalAudioStream(bool v) {
  return Record("publishLocalAudioStream", ScriptedYesNo(v));
}
int ScriptedRtcEngine::subscribeRemoteMediaStream(const OptString& uid,
                                                  int64_t track,
                                                  bool subVideo,
                                                  bool subAudio) {
  return Record("subscribeRemoteMediaStream",
                Text(uid) + ", " + std::to_string(track) + ", " +
                    ScriptedYesNo(subVideo) + ", " + ScriptedYesNo(subAudio));
}
int ScriptedRtcEngine::subscribeRemoteDestChannelStream(const OptString& ch,
                                                        const OptString& uid,
                                                        int64_t track,
                                                        bool subAudio,
                                                        bool sub) {
  return Record("subscribeRemoteDestChannelStream",
                Text(ch) + ", " + Text(uid) + ", " + std::to_string(track) +
                    ", " + ScriptedYesNo(subAudio) + ", " + ScriptedYesNo(sub));
}
int ScriptedRtcEngine::setRemoteViewConfig(
    const std::optional<ZephVideoCanvas>& canvas,
    const OptString& uid,
    int64_t track) {
  return Record("setRemoteViewConfig",
                Text(canvas) + ", " + Text(uid) + ", " + std::to_string(track));
}
int ScriptedRtcEngine::muteRemoteAudioPlaying(const OptString& uid, bool mute) {
  return Record("muteRemoteAudioPlaying",
                Text(uid) + ", " + ScriptedYesNo(mute));
}
int ScriptedRtcEngine::setPlayoutVolume(int64_t v) {
  return Record("setPlayoutVolume", std::to_string(v));
}
int ScriptedRtcEngine::updatePublishLiveStreamWithTaskId(
    const std::string& taskId,
    const ZephRtcLiveTranscodingParam& p) {
  return Record("updatePublishLiveStreamWithTaskId", taskId + ", " + Text(p));
}
int ScriptedRtcEngine::startPreview() {
  return Record("startPreview", "");
}
int ScriptedRtcEngine::stopPreview() {
  return Record("stopPreview", "");
}
int ScriptedRtcEngine::setLocalViewConfig(
    const std::optional<ZephVideoCanvas>& canvas,
    int64_t track) {
  return Record("setLocalViewConfig",
                Text(canvas) + ", " + std::to_string(track));
}
int ScriptedRtcEngine::enableLocalVideo(bool v) {
  return Record("enableLocalVideo", ScriptedYesNo(v));
}
int ScriptedRtcEngine::setExternalVideoSource(bool enable,
                                              int64_t sourceType,
                                              int64_t renderMode) {
  return Record("setExternalVideoSource",
                std::string(ScriptedYesNo(enable)) + ", " +
                    std::to_string(sourceType) + ", " +
                    std::to_string(renderMode));
}
std::optional<ScriptedRtcEngine::ImageCall>
ScriptedRtcEngine::LastExternalImage() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return last_image_;
}

// Keeps only the latest image. The bytes are copied during the call, so a test can read them after
// the caller has reused its buffer. With no pointer or no positive length, `bytes` stays empty.
int ScriptedRtcEngine::setExternalImageData(const ZephRtcVideoDataSample& s,
                                            int64_t sourceType) {
  ImageCall call{s, {}};
  if (s.dataPtr && s.dataLength > 0) {
    const auto* data = reinterpret_cast<const uint8_t*>(s.dataPtr);
    call.bytes.assign(data, data + s.dataLength);
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The copy was made before locking, so a large image does not hold up the workers.
    last_image_ = std::move(call);
  }
  return Record("setExternalImageData", std::to_string(s.width) + "x" +
                                            std::to_string(s.height) + ", " +
                                            std::to_string(sourceType));
}
int ScriptedRtcEngine::snapshotVideo(const OptString& userId, int64_t type) {
  return Record("snapshotVideo", Text(userId) + ", " + std::to_string(type));
}
int ScriptedRtcEngine::switchCamera() {
  return Record("switchCamera", "");
}
int ScriptedRtcEngine::setCameraFlash(bool v) {
  return Record("setCameraFlash", ScriptedYesNo(v));
}
int ScriptedRtcEngine::setCameraZoom(float v) {
  return Record("setCameraZoom", ScriptedNum(v));
}
int ScriptedRtcEngine::setCameraFocusPoint(const TavoPoint& p) {
  return Record("setCameraFocusPoint",
                ScriptedNum(p.x) + ", " + ScriptedNum(p.y));
}
int ScriptedRtcEngine::setCameraAutoFocusFaceModeEnabled(bool v) {
  return Record("setCameraAutoFocusFaceModeEnabled", ScriptedYesNo(v));
}
int ScriptedRtcEngine::SetExposure(float v) {
  return Record("SetExposure", ScriptedNum(v));
}
// The camera getters answer through the int result table, so a test can program whole numbers
// only: 4 gives 4.0, and 2.5 cannot be set.
float ScriptedRtcEngine::GetCameraMaxZoomFactor() {
  return static_cast<float>(Record("GetCameraMaxZoomFactor", ""));
}
float ScriptedRtcEngine::GetCurrentZoom() {
  return static_cast<float>(Record("GetCurrentZoom", ""));
}
float ScriptedRtcEngine::GetCurrentExposure() {
  return static_cast<float>(Record("GetCurrentExposure", ""));
}
float ScriptedRtcEngine::GetMinExposure() {
  return static_cast<float>(Record("GetMinExposure", ""));
}
float ScriptedRtcEngine::GetMaxExposure() {
  return static_cast<float>(Record("GetMaxExposure", ""));
}
int ScriptedRtcEngine::muteLocalMic(bool mute, int64_t mode) {
  return Record("muteLocalMic",
                std::string(ScriptedYesNo(mute)) + ", " + std::to_string(mode));
}
// Of the config only the loop count is journaled.
int ScriptedRtcEngine::startAudioAccompanyWithFile(
    const std::string& file,
    const ZephRtcAudioAccompanyConfig& c) {
  return Record("startAudioAccompanyWithFile",
                file + ", loop=" + std::to_string(c.loopCycles));
}
int ScriptedRtcEngine::stopAudioAccompany() {
  return Record("stopAudioAccompany", "");
}
int ScriptedRtcEngine::pauseAudioAccompany() {
  return Record("pauseAudioAccompany", "");
}
int ScriptedRtcEngine::resumeAudioAccompany() {
  return Record("resumeAudioAccompany", "");
}
int ScriptedRtcEngine::setAudioAccompanyVolume(int64_t v) {
  return Record("setAudioAccompanyVolume", std::to_string(v));
}
// The result comes from the int table and is widened, so programmed durations are limited to the
// range of int.
int64_t ScriptedRtcEngine::getAudioAccompanyDuration() {
  return Record("getAudioAccompanyDuration", "");
}
int64_t ScriptedRtcEngine::getAudioAccompanyCurrentPosition() {
  return Record("getAudioAccompanyCurrentPosition", "");
}
int ScriptedRtcEngine::setRecordingVolume(int64_t v) {
  return Record("setRecordingVolume", std::to_string(v));
}
int ScriptedRtcEngine::enableEarBack(bool v) {
  return Record("enableEarBack", ScriptedYesNo(v));
}
int ScriptedRtcEngine::startIntelligentDenoise() {
  return Record("startIntelligentDenoise", "");
}
int ScriptedRtcEngine::stopIntelligentDenoise() {
  return Record("stopIntelligentDenoise", "");
}
int ScriptedRtcEngine::setAudioEffectVoiceChangerMode(int64_t v) {
  return Record("setAudioEffectVoiceChangerMode", std::to_string(v));
}
int ScriptedRtcEngine::setAudioEffectReverbMode(int64_t v) {
  return Record("setAudioEffectReverbMode", std::to_string(v));
}
// Journals the size rather than the content: three bytes with a repeat count of 2 read
// "sendMediaExtensionMsg(3 bytes, 2)".
int ScriptedRtcEngine::sendMediaExtensionMsg(const std::vector<uint8_t>& m,
                                             int64_t repeatCount) {
  return Record("sendMediaExtensionMsg", std::to_string(m.size()) + " bytes, " +
                                             std::to_string(repeatCount));
}

}  // namespace tavo::rtc_testing
