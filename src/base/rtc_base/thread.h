// rtc::Thread: a message queue with its own pthread running its loop, plus
// synchronous cross-thread calls (Send, Invoke) that run in the order of the
// posts around them. rtc::ThreadManager keeps each pthread's current Thread.
#ifndef BASE_RTC_BASE_THREAD_H_
#define BASE_RTC_BASE_THREAD_H_

#include <pthread.h>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "base/rtc_base/event.h"
#include "base/rtc_base/messagequeue.h"
#include "base/rtc_base/trace_event.h"

namespace rtc {

class Thread;

class ThreadManager {
 public:
  // Created on first use, never destroyed. The pthread that creates it
  // counts as the main thread.
  static ThreadManager* Instance();

  Thread* CurrentThread();
  void SetCurrentThread(Thread* thread);
  bool IsMainThread();

  // The running-thread registry: kernel thread id to thread name.
  void AddRunningThread(int thread_id, const std::string& name);
  void RemoveRunningThread(int thread_id);
  std::map<int, std::string> RunningThreadsForTesting();

 private:
  ThreadManager();
  ~ThreadManager() = delete;

  pthread_key_t key_;
  std::mutex running_threads_lock_;
  std::map<int, std::string> running_threads_;
};

struct _SendMessage {
  Thread* thread;
  Message msg;
  bool* ready;
  int32_t msg_ref;
};

// Runs instead of the message loop when given to Start.
class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void Run(Thread* thread) = 0;

 protected:
  Runnable() = default;
};

// A subclass calls Stop() and DoDestroy() in its own destructor, so that the
// thread has ended and the queue has left the queue manager before the
// subclass's part is destroyed.
class Thread : public MessageQueue {
 public:
  // With its own PhysicalSocketServer.
  Thread();
  explicit Thread(std::unique_ptr<SocketServer> ss);
  // Quits, joins, then destroys the queue.
  ~Thread() override;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The calling pthread's Thread. The main thread gets one made on the spot;
  // other pthreads without one get null.
  static Thread* Current();

  bool IsCurrent() const;

  // The name, followed by " 0x" and the address of `obj` when given (cut to
  // 15 characters). False while running.
  bool SetName(const std::string& name, const void* obj);
  const std::string& name() const { return name_; }

  // False when not owned or already running.
  bool Start(Runnable* runnable = nullptr);
  // Quit, then Join.
  virtual void Stop();
  virtual void Run();
  void Join();
  bool IsRunning();
  bool RunningForTest() { return IsRunning(); }

  // Runs the loop for `cms` (kForever: until quitting). False when the queue
  // is quitting.
  bool ProcessMessages(int cms);

  // Runs `phandler` on this thread and returns when it has run; inline on
  // this thread; nothing when the thread is quitting.
  virtual void Send(const Location& posted_from,
                    MessageHandler* phandler,
                    uint32_t id = 0,
                    MessageData* pdata = nullptr);

  // Runs `functor` on this thread and returns its result.
  template <class ReturnT, class FunctorT>
  ReturnT Invoke(const Location& posted_from, FunctorT&& functor) {
    FunctorMessageHandler<ReturnT, FunctorT> handler(
        std::forward<FunctorT>(functor));
    InvokeInternal(posted_from, &handler);
    return handler.MoveResult();
  }

  void Clear(MessageHandler* phandler,
             uint32_t id = MQID_ANY,
             MessageList* removed = nullptr) override;
  void ReceiveSends() override;

  // Makes this object the calling pthread's Thread. False when running.
  bool WrapCurrentThread();
  // Undoes WrapCurrentThread.
  void UnwrapCurrentThread();

  // Whether blocking calls (Join) are allowed on this thread.
  bool SetAllowBlockingCalls(bool allow);

 protected:
  bool FirstPendingSendRef(int32_t* ref) override;

 private:
  struct ThreadInit {
    Thread* thread;
    Runnable* runnable;
  };

  static void* PreRun(void* pv);
  bool WrapCurrentWithThreadManager(ThreadManager* thread_manager);
  void InvokeInternal(const Location& posted_from, MessageHandler* handler);
  // Runs the sends that `source` (any thread when null) addressed to this
  // thread, as far as the posts before them allow.
  void ReceiveSendsFromThread(const Thread* source);
  bool PopSendMessageFromThread(const Thread* source, _SendMessage* msg);

  std::list<_SendMessage> sendlist_;
  // !sendlist_.empty(), written under crit_: lets the message loop skip the
  // lock when no send waits, which is nearly always.
  std::atomic<bool> has_sends_{false};
  std::string name_;
  Event running_;
  pthread_t thread_ = 0;
  bool owned_ = true;
  bool blocking_calls_allowed_ = true;

  friend class ThreadManager;
};

// A Thread that becomes the calling pthread's current thread when it has
// none, for code that needs a queue on a pthread it did not create.
class AutoThread : public Thread {
 public:
  AutoThread();
  ~AutoThread() override;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_THREAD_H_
