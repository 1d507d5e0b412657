// rtc::MessageQueue: immediate and delayed messages for handlers, waited for
// through a socket server so that one wait covers socket I/O and messages.
// Any thread may post, cancel or clear; one thread gets and dispatches.
#ifndef BASE_RTC_BASE_MESSAGEQUEUE_H_
#define BASE_RTC_BASE_MESSAGEQUEUE_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/rtc_base/critical_section.h"
#include "base/rtc_base/location.h"
#include "base/rtc_base/messagehandler.h"
#include "base/rtc_base/sigslot.h"
#include "base/rtc_base/socketserver.h"

namespace rtc {

class MessageQueue;

// The process's live queues, so that a destroyed handler can be cleared
// from all of them. Deleted when its last queue goes; made again on use.
class MessageQueueManager {
 public:
  static void Add(MessageQueue* message_queue);
  static void Remove(MessageQueue* message_queue);
  static void Clear(MessageHandler* handler);

  // Tests only.
  static bool IsInitializedForTesting();

 private:
  MessageQueueManager();
  ~MessageQueueManager();

  static MessageQueueManager* instance_;
  std::vector<MessageQueue*> message_queues_;
  // Set while Clear walks the list.
  bool locked_ = false;
};

// Payloads; a message owns its payload until the handler receives it.
class MessageData {
 public:
  MessageData() = default;
  virtual ~MessageData() = default;
};

template <class T>
class TypedMessageData : public MessageData {
 public:
  explicit TypedMessageData(const T& data) : data_(data) {}
  const T& data() const { return data_; }
  T& data() { return data_; }

 private:
  T data_;
};

class RunnableData : public MessageData {
 public:
  virtual void Run() = 0;
};

template <class FunctorT>
class FunctorData : public RunnableData {
 public:
  explicit FunctorData(FunctorT&& functor)
      : functor_(std::forward<FunctorT>(functor)) {}
  void Run() override { functor_(); }

 private:
  std::decay_t<FunctorT> functor_;
};

// Any id, when matching messages.
constexpr uint32_t MQID_ANY = static_cast<uint32_t>(-1);
// A message with this id is dropped (its payload deleted) by Get.
constexpr uint32_t MQID_DISPOSE = static_cast<uint32_t>(-2);

struct Message {
  bool Match(MessageHandler* handler, uint32_t id) const {
    return (id == MQID_ANY || id == message_id) &&
           (handler == nullptr || handler == phandler);
  }

  Location posted_from;
  MessageHandler* phandler = nullptr;
  uint32_t message_id = 0;
  MessageData* pdata = nullptr;
  // When a time-sensitive message should have been delivered, or 0.
  int64_t ts_sensitive = 0;
  // Order of immediate posts and sends to one queue.
  int32_t msg_ref = 0;
  bool from_delayed = false;
};

using MessageList = std::list<Message>;

// A message waiting for its time, in a min-heap by (trigger, number).
struct DelayedMessage {
  // True when `this` comes after `other`: std heap functions build max-heaps.
  bool operator<(const DelayedMessage& other) const {
    return (other.trigger_ < trigger_) ||
           ((other.trigger_ == trigger_) && (other.num_ < num_));
  }

  int64_t trigger_;
  uint32_t num_;
  Message msg_;
  bool cancelable_;
};

class MessageQueue {
 public:
  static constexpr int kForever = -1;
  // How late a time-sensitive message may be.
  static constexpr int kMaxMsgLatency = 150;

  // With `init_queue` false the subclass calls DoInit when it is ready.
  MessageQueue(SocketServer* ss, bool init_queue);
  MessageQueue(std::unique_ptr<SocketServer> ss, bool init_queue);
  virtual ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  SocketServer* socketserver() { return ss_; }

  virtual void Quit();
  virtual bool IsQuitting();
  virtual void Restart();
  virtual bool IsProcessingMessages();

  // Waits up to `cmsWait` (kForever: no limit) for a message. False when the
  // time is up, the queue is quitting, or the socket server failed.
  virtual bool Get(Message* pmsg,
                   int cmsWait = kForever,
                   bool process_io = true);
  // Like Get, but the message stays for the next Get or Peek.
  virtual bool Peek(Message* pmsg, int cmsWait = 0);
  virtual void Post(const Location& posted_from,
                    MessageHandler* phandler,
                    uint32_t id = 0,
                    MessageData* pdata = nullptr,
                    bool time_sensitive = false);
  virtual void PostDelayed(const Location& posted_from,
                           int cmsDelay,
                           MessageHandler* phandler,
                           uint32_t id = 0,
                           MessageData* pdata = nullptr);
  // The delayed number to cancel with, or -1 when quitting (the payload then
  // stays with the caller).
  virtual int64_t PostDelayedCancelable(const Location& posted_from,
                                        int cmsDelay,
                                        MessageHandler* phandler,
                                        uint32_t id = 0,
                                        MessageData* pdata = nullptr);
  // 0 with the payload handed back (the caller owns it); -1 for a negative
  // number or a quitting queue; -2 when nothing pending has that number.
  virtual int CancelDelayedMessage(int64_t num, MessageData** pdata);
  virtual void PostAt(const Location& posted_from,
                      int64_t tstamp,
                      MessageHandler* phandler,
                      uint32_t id = 0,
                      MessageData* pdata = nullptr);
  virtual void PostAt(const Location& posted_from,
                      uint32_t tstamp,
                      MessageHandler* phandler,
                      uint32_t id = 0,
                      MessageData* pdata = nullptr);
  virtual int64_t PostAtCancelable(const Location& posted_from,
                                   int64_t tstamp,
                                   MessageHandler* phandler,
                                   uint32_t id = 0,
                                   MessageData* pdata = nullptr);
  virtual int64_t PostAtCancelable(const Location& posted_from,
                                   uint32_t tstamp,
                                   MessageHandler* phandler,
                                   uint32_t id = 0,
                                   MessageData* pdata = nullptr);
  // Removes matching messages (null handler: any; MQID_ANY: any id). With a
  // list they are appended to it in peek, ready, delayed order with their
  // payloads; otherwise the payloads are deleted.
  virtual void Clear(MessageHandler* phandler,
                     uint32_t id = MQID_ANY,
                     MessageList* removed = nullptr);
  virtual void Dispatch(Message* pmsg);
  virtual void ReceiveSends();
  // 0 when a message is ready; ms until the next delayed one; -1 when empty.
  virtual int GetDelay();

  // Runs `functor` on the queue's thread.
  template <class FunctorT>
  void PostFunctor(const Location& posted_from, FunctorT&& functor) {
    Post(posted_from, GetPostFunctorMessageHandler(), 0,
         new FunctorData<FunctorT>(std::forward<FunctorT>(functor)));
  }

  bool empty() { return size() == 0u; }
  size_t size() {
    CritScope cs(&crit_);
    return msgq_.size() + dmsgq_.size() + (fPeekKeep_ ? 1u : 0u);
  }

  void WakeUpSocketServer();

  // Emitted once, when the queue is destroyed.
  sigslot::signal0<> SignalQueueDestroyed;

  // Whether slow dispatches report it; printed in their log line.
  static bool gCheckPerformance;

 protected:
  void DoInit();
  // Runs once: announces the destruction, unregisters, clears everything
  // (through the virtual Clear, so a thread releases its senders) and
  // detaches from the socket server.
  void DoDestroy();

  // Whether a send with a reference is pending, and its reference.
  virtual bool FirstPendingSendRef(int32_t* ref) { return false; }

  int64_t DoDelayPost(const Location& posted_from,
                      int64_t delay_or_trigger,
                      int64_t tstamp,
                      MessageHandler* phandler,
                      uint32_t id,
                      MessageData* pdata,
                      bool cancelable);

  bool fPeekKeep_ = false;
  Message msgPeek_;
  MessageList msgq_;
  std::vector<DelayedMessage> dmsgq_;
  // Payloads of cancelable delayed messages still pending, by number.
  std::map<uint32_t, MessageData*> cancel_table_;
  uint32_t dmsgq_next_num_ = 0;
  int32_t msg_ref_ = 0;
  CriticalSection crit_;
  bool fInitialized_ = false;
  bool fDestroyed_ = false;

 private:
  static MessageHandler* GetPostFunctorMessageHandler();

  // Read without the lock by posters on any thread.
  std::atomic<int> stop_{0};
  SocketServer* ss_;
  std::unique_ptr<SocketServer> own_ss_;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_MESSAGEQUEUE_H_
