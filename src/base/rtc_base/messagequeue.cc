/*
 * Stores messages posted from other threads until the queue's own thread fetches them with Get and
 * runs them with Dispatch. Post appends to `msgq_`; the delayed forms push onto the `dmsgq_` heap,
 * from which Get moves due entries behind the ready ones. Get sleeps in the socket server, so
 * posting and Quit wake it. `crit_` guards the queues, and `cancel_table_` records which
 * cancelable payloads the queue still owns. MessageQueueManager lists the initialised queues so
 * that a dying handler can be cleared from each of them.
 */
#include "base/rtc_base/messagequeue.h"

#include <algorithm>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "base/rtc_base/trace_event.h"

namespace rtc {
namespace {

// Guards the manager pointer and the manager itself. Leaked: queues and
// handlers may be destroyed during static destruction.
CriticalSection& ManagerLock() {
  static CriticalSection* const lock = new CriticalSection();
  return *lock;
}

// Runs posted functors: the payload is the work.
class FunctorPostMessageHandler : public MessageHandler {
 public:
  // Takes over the payload, which must be a RunnableData, and frees it once it has run.
  void OnMessage(Message* msg) override {
    RunnableData* data = static_cast<RunnableData*>(msg->pdata);
    data->Run();
    delete data;
  }
};

}  // namespace

bool MessageQueue::gCheckPerformance = false;

// ---------------------------------------------------------------------------
// MessageQueueManager

MessageQueueManager* MessageQueueManager::instance_ = nullptr;

// Runs when the first queue registers, so a flag set before that is reset to false.
MessageQueueManager::MessageQueueManager() {
  MessageQueue::gCheckPerformance = false;
}

MessageQueueManager::~MessageQueueManager() = default;

// The first queue creates the manager; Remove deletes it with the last one, and a later queue
// starts a new one.
void MessageQueueManager::Add(MessageQueue* message_queue) {
  CritScope cs(&ManagerLock());
  if (!instance_)
    instance_ = new MessageQueueManager();
  // The lock is recursive, so it would not stop the same thread from changing the list while Clear
  // walks it; this check is there to catch that.
  RTC_DCHECK(!instance_->locked_);
  instance_->message_queues_.push_back(message_queue);
}

void MessageQueueManager::Remove(MessageQueue* message_queue) {
  CritScope cs(&ManagerLock());
  if (!instance_)
    return;
  RTC_DCHECK(!instance_->locked_);
  auto& queues = instance_->message_queues_;
  auto it = std::find(queues.begin(), queues.end(), message_queue);
  if (it != queues.end())
    queues.erase(it);
  // Without queues there is nothing to clear, and Clear treats a missing manager as no work.
  if (queues.empty()) {
    delete instance_;
    instance_ = nullptr;
  }
}

void MessageQueueManager::Clear(MessageHandler* handler) {
  CritScope cs(&ManagerLock());
  if (!instance_)
    return;
  instance_->locked_ = true;
  // A payload's destructor may destroy another handler, which clears again
  // through this (recursive) lock; copy the list so that walk stays valid.
  std::vector<MessageQueue*> queues = instance_->message_queues_;
  for (MessageQueue* queue : queues)
    queue->Clear(handler);
  if (instance_)
    instance_->locked_ = false;
}

bool MessageQueueManager::IsInitializedForTesting() {
  CritScope cs(&ManagerLock());
  return instance_ != nullptr;
}

// ---------------------------------------------------------------------------
// MessageQueue

MessageQueue::MessageQueue(SocketServer* ss, bool init_queue) : ss_(ss) {
  RTC_DCHECK(ss);
  ss_->SetMessageQueue(this);
  if (init_queue)
    DoInit();
}

MessageQueue::MessageQueue(std::unique_ptr<SocketServer> ss, bool init_queue)
    : MessageQueue(ss.get(), init_queue) {
  // Ownership moves only after the delegated constructor has used the raw pointer. As a member,
  // the server outlives the destructor body, where DoDestroy still needs it.
  own_ss_ = std::move(ss);
}

MessageQueue::~MessageQueue() {
  DoDestroy();
}

void MessageQueue::DoInit() {
  // Repeated calls must not register the queue twice, since Remove takes out only one entry.
  if (fInitialized_)
    return;
  fInitialized_ = true;
  MessageQueueManager::Add(this);
}

// May run before the destructor; the flag turns the second call into a no-op. Listeners are told
// first, while the queue is still registered and holds its messages. The socket server is detached
// last, so that it keeps no pointer to a dead queue.
void MessageQueue::DoDestroy() {
  if (fDestroyed_)
    return;
  fDestroyed_ = true;
  SignalQueueDestroyed();
  MessageQueueManager::Remove(this);
  Clear(nullptr);
  if (ss_)
    ss_->SetMessageQueue(nullptr);
}

void MessageQueue::WakeUpSocketServer() {
  ss_->WakeUp();
}

void MessageQueue::Quit() {
  // Set before the wake-up: a loop woken earlier could see the old value and go back to sleep.
  stop_.store(1);
  WakeUpSocketServer();
}

bool MessageQueue::IsQuitting() {
  return stop_.load() != 0;
}

void MessageQueue::Restart() {
  // Lets Post accept messages again; whatever was dropped while quitting is not restored.
  stop_.store(0);
}

bool MessageQueue::IsProcessingMessages() {
  return !IsQuitting();
}

bool MessageQueue::Peek(Message* pmsg, int cmsWait) {
  if (fPeekKeep_) {
    *pmsg = msgPeek_;
    return true;
  }
  if (!Get(pmsg, cmsWait))
    return false;
  // Get has already removed the message from the queue, so it is kept here. The next Get hands it
  // out first, and further Peeks return the same one without waiting.
  msgPeek_ = *pmsg;
  fPeekKeep_ = true;
  return true;
}

// Each outer pass runs pending sends, moves due delayed messages, returns the first ready one, or
// else sleeps until a wake-up, the next trigger or the end of `cmsWait`. Returns false when
// quitting, when the socket server's Wait fails or when time runs out; `*pmsg` must then be
// ignored, as it may hold a copy of a message that is still queued.
bool MessageQueue::Get(Message* pmsg, int cmsWait, bool process_io) {
  if (fPeekKeep_) {
    *pmsg = msgPeek_;
    fPeekKeep_ = false;
    return true;
  }

  int64_t cmsTotal = cmsWait;
  int64_t cmsElapsed = 0;
  // The clock is read only when something needs it (a timed wait, delayed
  // or time-sensitive messages): a busy loop would otherwise read it for
  // every message.
  bool have_now = cmsWait != kForever;
  const int64_t msStart = have_now ? TimeMillis() : 0;
  int64_t msCurrent = msStart;
  auto now = [&] {
    if (!have_now) {
      msCurrent = TimeMillis();
      have_now = true;
    }
    return msCurrent;
  };
  while (true) {
    ReceiveSends();

    // Stays kForever when no delayed message is pending, so that it puts no limit on the sleep.
    int64_t cmsDelayNext = kForever;
    bool first_pass = true;
    while (true) {
      {
        CritScope cs(&crit_);
        // Move due delayed messages behind the ready ones, once per wait.
        if (first_pass) {
          first_pass = false;
          while (!dmsgq_.empty()) {
            const DelayedMessage& top = dmsgq_.front();
            // The heap keeps the earliest trigger in front, so the first entry that is not due
            // ends the scan and sets the longest sleep.
            if (now() < top.trigger_) {
              cmsDelayNext = TimeDiff(top.trigger_, msCurrent);
              break;
            }
            // Copied because pop_heap moves the front entry and pop_back destroys it, which would
            // leave `top` dangling.
            DelayedMessage due = top;
            std::pop_heap(dmsgq_.begin(), dmsgq_.end());
            dmsgq_.pop_back();
            if (due.cancelable_) {
              auto it = cancel_table_.find(due.num_);
              if (it == cancel_table_.end())
                continue;  // cancelled: the payload went back to the caller
              // From here on the message is an ordinary ready one: cancelling it returns -2, and
              // the queue owns its payload again.
              cancel_table_.erase(it);
            }
            msgq_.push_back(due.msg_);
          }
        }
        if (msgq_.empty())
          break;
        *pmsg = msgq_.front();
        // Delayed messages skip this test, since DoDelayPost gives them no `msg_ref`. The unsigned
        // subtraction keeps the order across a wrap: post 5 against send 3 gives 2, so the post
        // has to wait, and post -2147483648 against send 2147483647 gives 1, which is also later.
        int32_t send_ref = 0;
        // A send queued before this post must run first.
        if (!pmsg->from_delayed && FirstPendingSendRef(&send_ref) &&
            static_cast<int32_t>(static_cast<uint32_t>(pmsg->msg_ref) -
                                 static_cast<uint32_t>(send_ref)) > 0) {
          // The message stays at the front of `msgq_`; the next outer pass calls ReceiveSends
          // before looking at it again.
          break;
        }
        msgq_.pop_front();
      }
      // `ts_sensitive` is the posting time plus kMaxMsgLatency, so adding that constant back below
      // logs the full time since posting.
      if (pmsg->ts_sensitive) {
        const int64_t delay = TimeDiff(now(), pmsg->ts_sensitive);
        if (delay > 0) {
          RTC_LOG_F(LS_WARNING)
              << "id: " << pmsg->message_id
              << "  delay: " << (delay + kMaxMsgLatency) << "ms";
        }
      }
      // Such a message has no handler and exists only to have its payload deleted on this thread.
      // The caller never sees it, and the search goes on with the next ready message.
      if (pmsg->message_id == MQID_DISPOSE) {
        RTC_DCHECK(nullptr == pmsg->phandler);
        delete pmsg->pdata;
        *pmsg = Message();
        continue;
      }
      return true;
    }

    // Tested only after the ready messages are used up, so those queued before Quit can still be
    // fetched.
    if (IsQuitting())
      break;

    int64_t cmsNext;
    if (cmsWait == kForever) {
      cmsNext = cmsDelayNext;
    } else {
      // Sleeps for the shorter of the remaining time and the next trigger. With `cmsWait` 100, 40
      // ms elapsed and a trigger in 30 ms, that is 30 rather than 60.
      cmsNext = std::max<int64_t>(0, cmsTotal - cmsElapsed);
      if ((cmsDelayNext != kForever) && (cmsDelayNext < cmsNext))
        cmsNext = cmsDelayNext;
    }
    // Wait takes an int. A longer delay is slept in parts: the loop comes round, finds the trigger
    // not yet due and sleeps again.
    if (cmsNext > INT32_MAX)
      cmsNext = INT32_MAX;

    if (!ss_->Wait(static_cast<int>(cmsNext), process_io))
      return false;

    msCurrent = TimeMillis();
    have_now = true;
    // Measured from the start of the call, so early wake-ups do not extend the total wait. With
    // `cmsWait` 0 the loop ends here after one look at the queue and one Wait(0).
    cmsElapsed = TimeDiff(msCurrent, msStart);
    if (cmsWait != kForever && cmsElapsed >= cmsWait)
      return false;
  }
  return false;
}

// Does nothing here; Get calls it at the start of each outer pass, before it looks at the ready
// messages.
void MessageQueue::ReceiveSends() {}

void MessageQueue::Post(const Location& posted_from,
                        MessageHandler* phandler,
                        uint32_t id,
                        MessageData* pdata,
                        bool time_sensitive) {
  if (IsQuitting()) {
    // Post owns the payload from the moment it is called, even if the message is dropped, so
    // callers must not touch it afterwards.
    delete pdata;
    return;
  }
  bool wake;
  {
    CritScope cs(&crit_);
    // The loop empties the queue before it waits, and a post onto an empty
    // queue wakes it (the wake-up stays pending until it waits): posts onto
    // a queue that already holds messages need no wake-up of their own.
    wake = msgq_.empty();
    Message msg;
    msg.posted_from = posted_from;
    msg.phandler = phandler;
    msg.message_id = id;
    msg.pdata = pdata;
    if (time_sensitive)
      msg.ts_sensitive = TimeMillis() + kMaxMsgLatency;
    // Numbers posts in order so that Get can compare them with pending sends. The counter is
    // advanced as unsigned because signed overflow would be undefined.
    msg.msg_ref = msg_ref_;
    msg_ref_ = static_cast<int32_t>(static_cast<uint32_t>(msg_ref_) + 1);
    msg.from_delayed = false;
    msgq_.push_back(msg);
    const size_t n = msgq_.size();
    // The first warning comes at 1100 messages, then at each further hundred, so a growing backlog
    // does not flood the log.
    if (n >= 1001 && n % 100 == 0 && LogMessage::IsLoggable(LS_WARNING)) {
      RTC_LOG(LS_WARNING) << "MessageQueue msgq_ size seems too large " << n
                          << ", posted_from: " << posted_from.ToString()
                          << " msg_ref: " << msg_ref_;
    }
  }
  // Done after `crit_` is released, so the woken thread does not run straight into a held lock.
  if (wake)
    WakeUpSocketServer();
}

void MessageQueue::PostDelayed(const Location& posted_from,
                               int cmsDelay,
                               MessageHandler* phandler,
                               uint32_t id,
                               MessageData* pdata) {
  // The relative delay becomes an absolute trigger time here, which is what the heap is sorted by.
  DoDelayPost(posted_from, cmsDelay, TimeAfter(cmsDelay), phandler, id, pdata,
              false);
}

int64_t MessageQueue::PostDelayedCancelable(const Location& posted_from,
                                            int cmsDelay,
                                            MessageHandler* phandler,
                                            uint32_t id,
                                            MessageData* pdata) {
  // The returned number is the handle for CancelDelayedMessage; -1 means that the queue is
  // quitting and nothing was queued.
  return DoDelayPost(posted_from, cmsDelay, TimeAfter(cmsDelay), phandler, id,
                     pdata, true);
}

void MessageQueue::PostAt(const Location& posted_from,
                          int64_t tstamp,
                          MessageHandler* phandler,
                          uint32_t id,
                          MessageData* pdata) {
  DoDelayPost(posted_from, TimeDiff(tstamp, TimeMillis()), tstamp, phandler, id,
              pdata, false);
}

void MessageQueue::PostAt(const Location& posted_from,
                          uint32_t tstamp,
                          MessageHandler* phandler,
                          uint32_t id,
                          MessageData* pdata) {
  PostAt(posted_from, static_cast<int64_t>(tstamp), phandler, id, pdata);
}

int64_t MessageQueue::PostAtCancelable(const Location& posted_from,
                                       int64_t tstamp,
                                       MessageHandler* phandler,
                                       uint32_t id,
                                       MessageData* pdata) {
  return DoDelayPost(posted_from, TimeDiff(tstamp, TimeMillis()), tstamp,
                     phandler, id, pdata, true);
}

int64_t MessageQueue::PostAtCancelable(const Location& posted_from,
                                       uint32_t tstamp,
                                       MessageHandler* phandler,
                                       uint32_t id,
                                       MessageData* pdata) {
  return PostAtCancelable(posted_from, static_cast<int64_t>(tstamp), phandler,
                          id, pdata);
}

int64_t MessageQueue::DoDelayPost(const Location& posted_from,
                                  int64_t delay_or_trigger,
                                  int64_t tstamp,
                                  MessageHandler* phandler,
                                  uint32_t id,
                                  MessageData* pdata,
                                  bool cancelable) {
  // When quitting, a plain payload is deleted, but a cancelable one is left alone: the caller sees
  // -1 and still owns it.
  if (IsQuitting()) {
    if (cancelable)
      return -1;
    delete pdata;
    return -1;
  }
  int64_t num;
  bool wake;
  {
    CritScope cs(&crit_);
    // The loop empties the queue before it waits, and a post onto an empty
    // queue wakes it (the wake-up stays pending until it waits): posts onto
    // a queue that already holds messages need no wake-up of their own.
    wake = msgq_.empty();
    Message msg;
    msg.posted_from = posted_from;
    msg.phandler = phandler;
    msg.message_id = id;
    msg.pdata = pdata;
    msg.from_delayed = true;
    DelayedMessage dmsg{tstamp, dmsgq_next_num_, msg, cancelable};
    dmsgq_.push_back(dmsg);
    std::push_heap(dmsgq_.begin(), dmsgq_.end());
    num = dmsgq_next_num_;
    // Being listed here means that the queue owns the payload. Get, Clear and CancelDelayedMessage
    // each erase the entry, and whoever does so decides what happens to the payload.
    if (cancelable)
      cancel_table_.emplace(dmsgq_next_num_, pdata);
    ++dmsgq_next_num_;
  }
  // Needed even when ready messages exist or a wait is under way: the new trigger may come before
  // the time Get chose to sleep until.
  WakeUpSocketServer();
  return num;
}

// Returns 0 on success, -1 for a negative number or a quitting queue, and -2 when the number is
// not in the table: unknown, already cancelled, cleared, or already moved to the ready queue. On
// success the payload passes to the caller through `pdata`; with a null `pdata` it is neither
// returned nor deleted.
int MessageQueue::CancelDelayedMessage(int64_t num, MessageData** pdata) {
  if (num < 0 || IsQuitting())
    return -1;
  CritScope cs(&crit_);
  auto it = cancel_table_.find(static_cast<uint32_t>(num));
  if (it == cancel_table_.end())
    return -2;
  if (pdata)
    *pdata = it->second;
  // The heap entry itself stays behind; Get drops it at its trigger time when it finds no table
  // entry.
  cancel_table_.erase(it);
  return 0;
}

int MessageQueue::GetDelay() {
  CritScope cs(&crit_);
  if (!msgq_.empty())
    return 0;
  if (!dmsgq_.empty()) {
    int delay =
        static_cast<int>(static_cast<uint32_t>(dmsgq_.front().trigger_) -
                         static_cast<uint32_t>(TimeMillis()));
    // An overdue message gives a negative difference, reported as 0, meaning no wait.
    return delay < 0 ? 0 : delay;
  }
  return kForever;
}

// Drops matching messages from the peeked slot, the ready queue and the delayed heap. With
// `removed` set the messages are handed over and the caller takes on their payloads; otherwise the
// payloads are deleted.
void MessageQueue::Clear(MessageHandler* phandler,
                         uint32_t id,
                         MessageList* removed) {
  CritScope cs(&crit_);
  if (fPeekKeep_ && msgPeek_.Match(phandler, id)) {
    if (removed)
      removed->push_back(msgPeek_);
    else
      delete msgPeek_.pdata;
    fPeekKeep_ = false;
  }

  for (auto it = msgq_.begin(); it != msgq_.end();) {
    if (it->Match(phandler, id)) {
      if (removed)
        removed->push_back(*it);
      else
        delete it->pdata;
      it = msgq_.erase(it);
    } else {
      ++it;
    }
  }

  // Compacts in place: entries to keep slide forward over the dropped ones, and the tail is cut
  // off afterwards.
  auto new_end = dmsgq_.begin();
  for (auto it = dmsgq_.begin(); it != dmsgq_.end(); ++it) {
    if (it->msg_.Match(phandler, id)) {
      // A cancelled entry's payload belongs to whoever cancelled it.
      bool owned = true;
      // A successful erase shows that nobody has cancelled the message, and also makes a later
      // cancel return -2.
      if (it->cancelable_)
        owned = cancel_table_.erase(it->num_) > 0;
      if (owned) {
        if (removed)
          removed->push_back(it->msg_);
        else
          delete it->msg_.pdata;
      }
    } else {
      *new_end++ = *it;
    }
  }
  dmsgq_.erase(new_end, dmsgq_.end());
  // Removing entries from the middle breaks the heap order that push_heap and pop_heap depend on.
  std::make_heap(dmsgq_.begin(), dmsgq_.end());
}

void MessageQueue::Dispatch(Message* pmsg) {
  webrtc::ScopedTraceEvent trace("webrtc", "MessageQueue::Dispatch",
                                 "src_file_and_line",
                                 pmsg->posted_from.file_and_line());
  // Timed only for the slow-dispatch line: two clock reads per message are
  // a large part of a short message's cost.
  const bool timed = LogMessage::IsLoggable(LS_INFO);
  const int64_t start_time = timed ? TimeMillis() : 0;
  // The message must stay valid until Dispatch returns, as the slow-dispatch line below reads its
  // origin and id. The payload is the handler's to free; nothing here deletes it.
  pmsg->phandler->OnMessage(pmsg);
  if (!timed)
    return;
  const int64_t diff = TimeDiff(TimeMillis(), start_time);
  // A handler that takes 49 ms goes unreported, one that takes 50 ms is logged.
  if (diff >= 50 && LogMessage::IsLoggable(LS_INFO)) {
    RTC_LOG(LS_INFO) << "Message took " << diff
                     << "ms to dispatch. Posted from: "
                     << pmsg->posted_from.ToString() << " msg_id "
                     << pmsg->message_id << " gCheckPerformance "
                     << (gCheckPerformance ? 1 : 0);
  }
}

MessageHandler* MessageQueue::GetPostFunctorMessageHandler() {
  // One stateless handler serves all queues. It is never destroyed, so functors posted late in the
  // process still find it.
  static MessageHandler* const handler = new FunctorPostMessageHandler();
  return handler;
}

}  // namespace rtc
