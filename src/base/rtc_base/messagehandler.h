// rtc::MessageHandler: the target of messages posted to a message queue.
#ifndef BASE_RTC_BASE_MESSAGEHANDLER_H_
#define BASE_RTC_BASE_MESSAGEHANDLER_H_

#include <utility>

namespace rtc {

struct Message;

class MessageHandler {
 public:
  // Removes every message addressed to this handler from every queue, so
  // that no queue dispatches to a destroyed handler.
  virtual ~MessageHandler();
  virtual void OnMessage(Message* msg) = 0;

 protected:
  MessageHandler() = default;
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;
};

// Calls a functor and keeps its result, for Thread::Invoke.
template <class ReturnT, class FunctorT>
class FunctorMessageHandler : public MessageHandler {
 public:
  explicit FunctorMessageHandler(FunctorT&& functor)
      : functor_(std::forward<FunctorT>(functor)) {}
  void OnMessage(Message* msg) override { result_ = functor_(); }
  const ReturnT& result() const { return result_; }
  ReturnT MoveResult() { return std::move(result_); }

 private:
  FunctorT functor_;
  ReturnT result_{};
};

template <class FunctorT>
class FunctorMessageHandler<void, FunctorT> : public MessageHandler {
 public:
  explicit FunctorMessageHandler(FunctorT&& functor)
      : functor_(std::forward<FunctorT>(functor)) {}
  void OnMessage(Message* msg) override { functor_(); }
  void result() const {}
  void MoveResult() {}

 private:
  FunctorT functor_;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_MESSAGEHANDLER_H_
