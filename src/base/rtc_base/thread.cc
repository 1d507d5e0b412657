#include "base/rtc_base/thread.h"

#include <stdio.h>
#include <unistd.h>

#include <optional>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/physicalsocketserver.h"
#include "base/rtc_base/platform_thread_types.h"
#include "base/rtc_base/time_utils.h"
#include "platform/crash_support/alt_signal_stack.h"

namespace rtc {

// ---------------------------------------------------------------------------
// ThreadManager

ThreadManager* ThreadManager::Instance() {
  static ThreadManager* const thread_manager = new ThreadManager();
  return thread_manager;
}

ThreadManager::ThreadManager() {
  pthread_key_create(&key_, nullptr);
}

Thread* ThreadManager::CurrentThread() {
  return static_cast<Thread*>(pthread_getspecific(key_));
}

void ThreadManager::SetCurrentThread(Thread* thread) {
  pthread_setspecific(key_, thread);
}

bool ThreadManager::IsMainThread() {
  // The process's initial thread, whichever thread created the manager: the
  // manager may be created lazily by a worker thread first.
  return gettid() == getpid();
}

void ThreadManager::AddRunningThread(int thread_id, const std::string& name) {
  RTC_LOG(LS_INFO) << "AddRunningThread:" << thread_id;
  std::lock_guard<std::mutex> lock(running_threads_lock_);
  running_threads_.emplace(thread_id, name);
}

void ThreadManager::RemoveRunningThread(int thread_id) {
  RTC_LOG(LS_INFO) << "RemoveRunningThread:" << thread_id;
  std::lock_guard<std::mutex> lock(running_threads_lock_);
  running_threads_.erase(thread_id);
}

std::map<int, std::string> ThreadManager::RunningThreadsForTesting() {
  std::lock_guard<std::mutex> lock(running_threads_lock_);
  return running_threads_;
}

// ---------------------------------------------------------------------------
// Thread

Thread::Thread() : Thread(std::make_unique<PhysicalSocketServer>()) {}

Thread::Thread(std::unique_ptr<SocketServer> ss)
    : MessageQueue(std::move(ss), false), running_(true, false) {
  SetName("Thread", this);
  DoInit();
}

Thread::~Thread() {
  Stop();
  DoDestroy();
}

Thread* Thread::Current() {
  ThreadManager* manager = ThreadManager::Instance();
  Thread* thread = manager->CurrentThread();
  if (!thread && manager->IsMainThread()) {
    // Never destroyed: the main thread's queue lives as long as the process.
    thread = new Thread(std::make_unique<PhysicalSocketServer>());
    thread->WrapCurrentWithThreadManager(manager);
  }
  return thread;
}

bool Thread::IsCurrent() const {
  return ThreadManager::Instance()->CurrentThread() == this;
}

bool Thread::SetName(const std::string& name, const void* obj) {
  if (IsRunning())
    return false;
  name_ = name;
  if (obj) {
    char buf[16];
    snprintf(buf, sizeof(buf), " 0x%p", obj);
    name_ += buf;
  }
  return true;
}

bool Thread::IsRunning() {
  return running_.Wait(0);
}

bool Thread::Start(Runnable* runnable) {
  if (!owned_ || IsRunning())
    return false;
  Restart();
  ThreadManager::Instance();

  ThreadInit* init = new ThreadInit{this, runnable};
  const int error_code = pthread_create(&thread_, nullptr, PreRun, init);
  if (error_code != 0) {
    RTC_LOG(LS_ERROR) << "Unable to create pthread, error " << error_code;
    delete init;
    return false;
  }
  running_.Set();
  return true;
}

void* Thread::PreRun(void* pv) {
  // Crash handlers need a stack even when this thread overflows its own.
  platform::ScopedAltSignalStack alt_stack;
  ThreadInit* init = static_cast<ThreadInit*>(pv);
  Thread* thread = init->thread;
  ThreadManager* manager = ThreadManager::Instance();
  manager->SetCurrentThread(thread);
  const int thread_id = CurrentThreadId();
  manager->AddRunningThread(thread_id, thread->name_);
  SetCurrentThreadName(thread->name_.c_str());
  if (init->runnable)
    init->runnable->Run(thread);
  else
    thread->Run();
  delete init;
  // The thread object may be destroyed right after the join; nothing on
  // this pthread refers to it any more.
  manager->SetCurrentThread(nullptr);
  manager->RemoveRunningThread(thread_id);
  return nullptr;
}

void Thread::Run() {
  ProcessMessages(kForever);
}

void Thread::Stop() {
  MessageQueue::Quit();
  Join();
}

void Thread::Join() {
  if (!IsRunning())
    return;
  if (!owned_) {
    // A wrapped OS thread is not ours to join.
    return;
  }
  Thread* current = ThreadManager::Instance()->CurrentThread();
  if (current && !current->blocking_calls_allowed_) {
    RTC_LOG(LS_WARNING) << "Waiting for the thread to join, "
                        << "but blocking calls have been disallowed";
  }
  pthread_join(thread_, nullptr);
  thread_ = 0;
  running_.Reset();
}

bool Thread::SetAllowBlockingCalls(bool allow) {
  const bool previous = blocking_calls_allowed_;
  blocking_calls_allowed_ = allow;
  return previous;
}

bool Thread::ProcessMessages(int cmsLoop) {
  const int64_t msEnd = (kForever == cmsLoop) ? 0 : TimeAfter(cmsLoop);
  int cmsNext = cmsLoop;
  while (true) {
    Message msg;
    if (!Get(&msg, cmsNext)) {
      if (IsQuitting())
        return false;
      // A loop with a time limit ends when the time is up, messages or not.
      if (cmsLoop != kForever) {
        const int64_t remaining = TimeDiff(msEnd, TimeMillis());
        if (remaining <= 0)
          return true;
        cmsNext = static_cast<int>(remaining);
      }
      continue;
    }
    Dispatch(&msg);
    if (cmsLoop != kForever) {
      cmsNext = static_cast<int>(static_cast<uint32_t>(msEnd) -
                                 static_cast<uint32_t>(TimeMillis()));
      if (cmsNext < 0)
        return true;
    }
  }
}

bool Thread::WrapCurrentThread() {
  return WrapCurrentWithThreadManager(ThreadManager::Instance());
}

bool Thread::WrapCurrentWithThreadManager(ThreadManager* thread_manager) {
  if (IsRunning())
    return false;
  thread_ = pthread_self();
  owned_ = false;
  running_.Set();
  thread_manager->SetCurrentThread(this);
  return true;
}

void Thread::UnwrapCurrentThread() {
  if (owned_)
    return;
  if (ThreadManager::Instance()->CurrentThread() == this)
    ThreadManager::Instance()->SetCurrentThread(nullptr);
  running_.Reset();
  thread_ = 0;
  owned_ = true;
}

void Thread::Send(const Location& posted_from,
                  MessageHandler* phandler,
                  uint32_t id,
                  MessageData* pdata) {
  if (IsQuitting())
    return;

  Message msg;
  msg.posted_from = posted_from;
  msg.phandler = phandler;
  msg.message_id = id;
  msg.pdata = pdata;
  if (IsCurrent()) {
    phandler->OnMessage(&msg);
    return;
  }

  // The sender needs a queue of its own to be woken through and to serve
  // the target's sends while it waits.
  std::optional<AutoThread> auto_thread;
  if (!ThreadManager::Instance()->CurrentThread())
    auto_thread.emplace();
  Thread* current_thread = Thread::Current();
  RTC_DCHECK(current_thread != nullptr);

  bool ready = false;
  {
    CritScope cs(&crit_);
    _SendMessage smsg;
    smsg.thread = current_thread;
    smsg.msg = msg;
    smsg.ready = &ready;
    smsg.msg_ref = msg_ref_;
    msg_ref_ = static_cast<int32_t>(static_cast<uint32_t>(msg_ref_) + 1);
    sendlist_.push_back(smsg);
    has_sends_.store(true, std::memory_order_release);
  }
  WakeUpSocketServer();

  bool waited = false;
  crit_.Enter();
  while (!ready) {
    crit_.Leave();
    // Two threads sending to each other must not wait for each other.
    current_thread->ReceiveSendsFromThread(this);
    current_thread->socketserver()->Wait(kForever, false);
    waited = true;
    crit_.Enter();
  }
  crit_.Leave();

  // The loop above may have consumed wake-ups meant for the sender's own
  // queue; give one back.
  if (waited)
    current_thread->socketserver()->WakeUp();
}

void Thread::InvokeInternal(const Location& posted_from,
                            MessageHandler* handler) {
  webrtc::ScopedTraceEvent trace("webrtc", "Thread::Invoke",
                                 "src_file_and_line",
                                 posted_from.file_and_line());
  Send(posted_from, handler);
}

void Thread::ReceiveSends() {
  ReceiveSendsFromThread(nullptr);
}

void Thread::ReceiveSendsFromThread(const Thread* source) {
  // A send added after this read wakes the thread, which comes back here.
  if (!has_sends_.load(std::memory_order_acquire))
    return;
  _SendMessage smsg;
  crit_.Enter();
  while (PopSendMessageFromThread(source, &smsg)) {
    crit_.Leave();
    smsg.msg.phandler->OnMessage(&smsg.msg);
    crit_.Enter();
    *smsg.ready = true;
    smsg.thread->socketserver()->WakeUp();
  }
  crit_.Leave();
}

bool Thread::PopSendMessageFromThread(const Thread* source, _SendMessage* msg) {
  for (auto it = sendlist_.begin(); it != sendlist_.end(); ++it) {
    if (it->thread != source && source != nullptr)
      continue;
    // Posts queued before this send run first.
    if (!msgq_.empty() && !msgq_.front().from_delayed &&
        static_cast<int32_t>(static_cast<uint32_t>(it->msg_ref) -
                             static_cast<uint32_t>(msgq_.front().msg_ref)) >
            0) {
      return false;
    }
    *msg = *it;
    sendlist_.erase(it);
    has_sends_.store(!sendlist_.empty(), std::memory_order_release);
    return true;
  }
  return false;
}

bool Thread::FirstPendingSendRef(int32_t* ref) {
  if (!has_sends_.load(std::memory_order_acquire))
    return false;
  CritScope cs(&crit_);
  if (sendlist_.empty())
    return false;
  *ref = sendlist_.front().msg_ref;
  return true;
}

void Thread::Clear(MessageHandler* phandler,
                   uint32_t id,
                   MessageList* removed) {
  CritScope cs(&crit_);
  // Release the senders of removed sends: they would wait forever.
  for (auto iter = sendlist_.begin(); iter != sendlist_.end();) {
    _SendMessage smsg = *iter;
    if (smsg.msg.Match(phandler, id)) {
      if (removed)
        removed->push_back(smsg.msg);
      else
        delete smsg.msg.pdata;
      iter = sendlist_.erase(iter);
      has_sends_.store(!sendlist_.empty(), std::memory_order_release);
      *smsg.ready = true;
      smsg.thread->socketserver()->WakeUp();
      continue;
    }
    ++iter;
  }
  MessageQueue::Clear(phandler, id, removed);
}

// ---------------------------------------------------------------------------
// AutoThread

AutoThread::AutoThread() {
  if (!ThreadManager::Instance()->CurrentThread())
    ThreadManager::Instance()->SetCurrentThread(this);
}

AutoThread::~AutoThread() {
  Stop();
  if (ThreadManager::Instance()->CurrentThread() == this)
    ThreadManager::Instance()->SetCurrentThread(nullptr);
  // Leave the queue manager before the base destructors run: a handler
  // destroyed on another thread clears every registered queue through its
  // virtual Clear.
  DoDestroy();
}

}  // namespace rtc
