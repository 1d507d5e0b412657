/*
 * Answers the SDK's calls with scripted notices, delivered in order on one worker thread. The
 * calls record what they were asked under a mutex and queue their notices through Post; Run takes
 * these off one by one and hands each to the delegate with the mutex released. Stop refuses new
 * notices, lets the queued ones run and joins the worker. AppRtcEngineImpl creates the engine on
 * demand, shares it between callers and stops it on destroy.
 */
#include "test/rtc_app/app_rtc_engine.h"

#include <utility>

namespace app_rtc {

// The worker starts inside the constructor. thread_ is declared last in the class, so every member
// that Run touches is already built by then.
AppRtcEngine::AppRtcEngine(std::weak_ptr<ZephRtcEngineDelegate> delegate,
                           std::vector<std::string> online_users,
                           bool garbage)
    : delegate_(std::move(delegate)),
      online_users_(std::move(online_users)),
      garbage_(garbage),
      thread_([this] { Run(); }) {}

AppRtcEngine::~AppRtcEngine() {
  Stop();
}

void AppRtcEngine::Stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A notice may itself lead to Stop, and a thread cannot join itself; in that case the call
  // returns while that notice is still running. After a join, a repeated call finds nothing to
  // join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
}

// Takes mutex_, which is not recursive, so callers must have released it. Once stopping has begun,
// the notice is dropped silently.
void AppRtcEngine::Post(std::function<void(ZephRtcEngineDelegate&)> notice) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopping_)
      return;
    queue_.push_back(std::move(notice));
  }
  wake_.notify_all();
}

void AppRtcEngine::Run() {
  for (;;) {
    std::function<void(ZephRtcEngineDelegate&)> notice;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end the loop: the wait also returns for a stopping engine with
      // notices left, and those run first.
      if (queue_.empty())
        return;
      notice = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without mutex_, so the delegate may call back into the engine. lock() keeps the
    // delegate alive during the notice; if it is already gone, the notice is discarded and the
    // queue still drains.
    if (auto d = delegate_.lock())
      notice(*d);
  }
}

std::vector<std::string> AppRtcEngine::Requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

std::shared_ptr<TavoView> AppRtcEngine::RemoteView(
    const std::string& uid) const {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& [user, view] : views_) {
    if (user == uid)
      return view;
  }
  return nullptr;
}

// The call state is set before anything is posted, so the delegate sees isInCall() true in its
// first notice. The handler runs first, then the delegate's join result, then one online notice
// for each user.
int AppRtcEngine::joinChannel(const ZephRtcAuthInfo& authInfo,
                              const std::string& name,
                              ZephRtcJoinResultHandler onResult) {
  const std::string channel = authInfo.channelId.value_or("");
  {
    std::lock_guard<std::mutex> hold(mutex_);
    in_call_ = true;
    channel_ = channel;
  }
  Post([onResult, channel, name](ZephRtcEngineDelegate& d) {
    if (onResult)
      onResult(0, channel, name, 0);
    d.onJoinChannelResult(0, channel, name, 0);
  });
  for (const auto& user : online_users_) {
    Post([user](ZephRtcEngineDelegate& d) {
      d.onRemoteUserOnLineNotify(user, 0);
    });
  }
  return 0;
}

int AppRtcEngine::leaveChannel() {
  std::lock_guard<std::mutex> hold(mutex_);
  in_call_ = false;
  return 0;
}

bool AppRtcEngine::isInCall() {
  std::lock_guard<std::mutex> hold(mutex_);
  return in_call_;
}

// Every request is recorded, but only one for a known user with both video and audio gets an
// answer: "u2" with video alone is logged as "subscribe u2" and nothing follows.
int AppRtcEngine::subscribeRemoteMediaStream(const OptString& uid,
                                             int64_t videoTrack,
                                             bool subVideo,
                                             bool subAudio) {
  const std::string user = uid.value_or("");
  std::string channel;
  bool known = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    requests_.push_back((subVideo || subAudio ? "subscribe " : "unsubscribe ") +
                        user);
    channel = channel_;
    for (const auto& u : online_users_)
      known = known || u == user;
  }
  if (!known || !subVideo || !subAudio)
    return 0;
  if (garbage_) {
    Post([user, channel](ZephRtcEngineDelegate& d) {
      d.onAudioSubscribeStateChanged(user, -7, 99, -1, channel);
      d.onVideoSubscribeStateChanged(user, 99, -7, -1, "");
      d.onFirstRemoteVideoFrameDrawn(user, 1, -1, 0, 0);
      d.onFirstRemoteVideoFrameDrawn("", 1, 0, 0, 0);
    });
    return 0;
  }
  // One notice carries all three calls, so no other notice can come between them.
  Post([user, channel](ZephRtcEngineDelegate& d) {
    d.onAudioSubscribeStateChanged(user, 1, 3, 0, channel);
    d.onVideoSubscribeStateChanged(user, 1, 3, 0, channel);
    d.onFirstRemoteVideoFrameDrawn(user, 1, 640, 360, 0);
  });
  return 0;
}

// Recorded only; no notice follows, and `subAudio` leaves no trace in the record.
int AppRtcEngine::subscribeRemoteDestChannelStream(const OptString& channelId,
                                                   const OptString& uid,
                                                   int64_t track,
                                                   bool subAudio,
                                                   bool sub) {
  std::lock_guard<std::mutex> hold(mutex_);
  requests_.push_back(std::string(sub ? "subscribe " : "unsubscribe ") +
                      uid.value_or("") + " in " + channelId.value_or(""));
  return 0;
}

int AppRtcEngine::setRemoteViewConfig(
    const std::optional<ZephVideoCanvas>& canvas,
    const OptString& uid,
    int64_t track) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A call without a canvas is accepted and leaves the recorded views as they are.
  if (canvas)
    views_.emplace_back(uid.value_or(""), canvas->view);
  return 0;
}

AppRtcEngineImpl::AppRtcEngineImpl(std::vector<std::string> online_users,
                                   bool garbage)
    : online_users_(std::move(online_users)), garbage_(garbage) {}

AppRtcEngineImpl::~AppRtcEngineImpl() {
  destroy();
}

// Reads last_, which destroy leaves in place, so the requests can still be examined after the
// engine has ended.
std::shared_ptr<AppRtcEngine> AppRtcEngineImpl::engine() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return last_;
}

std::shared_ptr<ZephRtcEngine> AppRtcEngineImpl::sharedInstance(
    std::weak_ptr<ZephRtcEngineDelegate> delegate,
    const std::optional<std::string>& extras) {
  std::lock_guard<std::mutex> hold(mutex_);
  // While an engine exists, later calls get the same one and their delegate is ignored; after
  // destroy the next call makes a new engine.
  if (!engine_) {
    engine_ = std::make_shared<AppRtcEngine>(std::move(delegate), online_users_,
                                             garbage_);
    last_ = engine_;
  }
  return engine_;
}

void AppRtcEngineImpl::destroy() {
  std::shared_ptr<AppRtcEngine> engine;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // The engine is taken out under the lock but stopped outside it: Stop waits for running
    // notices, and one that called sharedInstance would otherwise block forever.
    engine.swap(engine_);
  }
  // Returns when no notice is running, as the interface asks.
  if (engine)
    engine->Stop();
}

}  // namespace app_rtc
