/*
 * Sends signaling commands and keeps a copy of each recorded one until it is answered, cleared or
 * too old. SendSignaling posts a command once and files it in the recorder; after that each
 * OnTimer walks the records, and the recorder calls back into the processor through OnSend to
 * repeat a command or OnTimeOut to end it. Responses act on the record by message id, either
 * removing it or just stopping its repeats. The recorder has no lock of its own, so the processor
 * takes mutex_ around each use, and the two callbacks therefore run with that mutex held.
 */
#include "netsdk/signaling/kolt/recorder_signaling_processor.h"

#include <vector>

#include "netsdk/common/framework_utils.h"
#include "netsdk/common/logger.h"
#include "netsdk/signaling/kolt/signaling_catalogue.h"

namespace zephnet {

CommandRecorder::CommandRecorder() = default;
CommandRecorder::~CommandRecorder() = default;

// Keeps a plain pointer without owning it, so the callback must outlive its use here. Null is
// accepted: Process() then falls back to the default times and sends nothing.
void CommandRecorder::SetCallabck(CommandRecorderCallback* callback) {
  callback_ = callback;
  ZLOGI("command recoder callback=%p", static_cast<void*>(callback));
}

// Stores a copy, but extra_data is a shared pointer, so the record it points to stays shared with
// the sender. Ids are not checked for duplicates; lookups by id take the oldest match.
void CommandRecorder::Add(const SignalCommand& command) {
  commands_.push_back(command);
}

// Hands out a copy, so the caller may remove the entry afterwards. `out` is left untouched when
// the id is unknown.
bool CommandRecorder::Find(uint16_t msg_id, SignalCommand* out) const {
  for (const SignalCommand& c : commands_) {
    if (c.msg_id == msg_id) {
      *out = c;
      return true;
    }
  }
  return false;
}

bool CommandRecorder::Contains(uint16_t msg_id) const {
  for (const SignalCommand& c : commands_) {
    if (c.msg_id == msg_id)
      return true;
  }
  return false;
}

void CommandRecorder::Remove(uint16_t msg_id) {
  for (auto it = commands_.begin(); it != commands_.end(); ++it) {
    if (it->msg_id == msg_id) {
      commands_.erase(it);
      // The erase has invalidated the iterator, so the loop must not go on.
      return;
    }
  }
}

void CommandRecorder::Process() {
  // Asked for on each pass, so changed times also apply to commands that are already recorded.
  const SignalConfig* config =
      callback_ != nullptr ? callback_->GetSignalConfig() : nullptr;
  const int64_t life =
      config != nullptr ? config->signal_response_timeout : kLifeTimeMs;
  const int64_t interval = config != nullptr
                               ? config->signal_retransmission_interval
                               : kResendIntervalMs;
  const int64_t now = ZephnetNowMillis();
  for (auto it = commands_.begin(); it != commands_.end();) {
    // Age is tested before resending, so an expired command is not sent once more, and
    // stop_resend_time is ignored, so a command with only a temporary response still ends. The
    // comparison is strict: with a life of 4000 ms, a command created at 1000 survives the pass at
    // 5000 and ends at 5001.
    if (now - it->create_time > life) {
      if (callback_ != nullptr)
        callback_->OnTimeOut(&*it);
      else
        it->extra_data.reset();
      // erase() returns the next entry, hence the continue past the increment. The callback above
      // gets a pointer into the list, so it must not remove the entry itself.
      it = commands_.erase(it);
      continue;
    }
    // A last_send_time of 0 means not sent yet, and a non-zero stop_resend_time means repeats are
    // off. With a 100 ms interval and a timer every 15 ms, the first repeat falls at 105 ms and
    // the second at 210 ms.
    if (it->last_send_time != 0 && it->stop_resend_time == 0 &&
        now - it->last_send_time > interval) {
      ZLOGI_T(it->invoke_id.c_str(),
              "resend cmd type=%d, msg id=%d, "
              "sendcount=%d",
              it->signal_type, it->msg_id, it->send_count);
      // Counts from now rather than from the due time, so a late timer causes one repeat and not a
      // burst.
      it->last_send_time = now;
      ++it->send_count;
      if (callback_ != nullptr)
        callback_->OnSend(&*it);
    }
    ++it;
  }
}

// Drops the commands silently: OnTimeOut is not called, so no result is reported for them. The url
// must match exactly.
void CommandRecorder::Clear(const std::string& url) {
  for (auto it = commands_.begin(); it != commands_.end();) {
    if (it->url == url) {
      ZLOGI_T(it->invoke_id.c_str(), "clear cmd, msg id=%u, type=%d, url=%s",
              static_cast<unsigned>(it->msg_id), it->message_type,
              it->url.c_str());
      it = commands_.erase(it);
    } else {
      ++it;
    }
  }
}

void CommandRecorder::Clear() {
  ZLOGI("clear all cmds, size=%zu", commands_.size());
  commands_.clear();
}

// Leaves the entry in the list, so its life time keeps running from create_time and it can still
// end in OnTimeOut.
void CommandRecorder::StopCommandResend(uint16_t msg_id) {
  ZLOGD("StopCommandResend id  %d", msg_id);
  for (SignalCommand& c : commands_) {
    if (c.msg_id == msg_id) {
      c.stop_resend_time = ZephnetNowMillis();
      return;
    }
  }
}

// ---------------------------------------------------------------------------

RecorderSignalingProcessor::RecorderSignalingProcessor(uint32_t stream_mode)
    : SignalingProcessor(stream_mode) {
  // The recorder only stores the pointer at this point; no virtual method runs while the object is
  // still being built.
  recorder_.SetCallabck(this);
}

RecorderSignalingProcessor::~RecorderSignalingProcessor() = default;

// Takes mutex_, so it must not be called with that mutex held. The recorder is asked as well
// because a recorded notification is held there alone, and its id must not be reused once the
// 16-bit counter wraps.
bool RecorderSignalingProcessor::MsgIdInUse(uint16_t msg_id) const {
  if (SignalingProcessor::MsgIdInUse(msg_id))
    return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return recorder_.Contains(msg_id);
}

bool RecorderSignalingProcessor::SendSignaling(int32_t signal_type,
                                               const std::string& url,
                                               std::shared_ptr<void> extra,
                                               int32_t message_type,
                                               const std::string& invoke_id,
                                               bool record,
                                               bool need_callback) {
  // When the base declines, the call ends before an id is taken or anything is recorded. Both
  // flags are passed as true whatever the caller gave.
  if (!SignalingProcessor::SendSignaling(signal_type, url, extra, message_type,
                                         invoke_id, true, true)) {
    return false;
  }
  SignalCommand command;
  command.signal_type = signal_type;
  command.message_type = message_type;
  command.url = url;
  command.extra_data = extra;
  command.invoke_id = invoke_id;
  command.need_callback = true;
  command.create_time = ZephnetNowMillis();
  // Taken before the lock below, since looking for a free id can lead to MsgIdInUse(), which locks
  // the same mutex.
  const uint16_t msg_id = NextMsgId();
  command.msg_id = msg_id;
  SaveRequest(msg_id, command);
  // An explicit message_type wins. Without one only subscribe is told apart and everything else
  // becomes a publish, so other signals need their message_type set.
  const uint32_t type =
      message_type != 0 ? static_cast<uint32_t>(message_type)
                        : (signal_type != kolt::kSignalSub ? kolt::kSubTypePub
                                                           : kolt::kSubTypeSub);
  PostRequest(type, msg_id, extra.get(), invoke_id, true);
  // A non-zero time is what arms the repeats in Process(), so it has to be set before the command
  // is added.
  command.last_send_time = ZephnetNowMillis();
  if (record) {
    std::lock_guard<std::mutex> lock(mutex_);
    recorder_.Add(command);
  } else {
    // The facade's notifications and goodbye: three more copies, no
    // resends, no record.
    PostRequest(static_cast<uint32_t>(message_type), msg_id, extra.get(),
                invoke_id, false);
  }
  return true;
}

void RecorderSignalingProcessor::SendMessage(
    const kolt::SignalingMessage& message,
    const std::string& tag,
    bool reliable,
    bool quiet) {
  // A local buffer: the bytes passed to OnSendData are valid only during that call.
  std::vector<uint8_t> buffer(kPacketCapacity);
  // Returns the size the message needs, which can exceed the buffer; a url of 5000 characters
  // already does. Zero means there is nothing to send.
  const size_t size =
      app_.Build(message, buffer.data(), buffer.size(), /*version=*/2);
  if (size == 0)
    return;
  if (size > buffer.size()) {
    // Nothing was copied: sending would put unwritten bytes on the wire.
    ZLOGE_T(tag.c_str(),
            "message too long, dropped, size=%zu type=%s "
            "msgid=%u",
            size, kolt::SignalingSubTypeName(message.sub_type), message.msg_id);
    // The recorder is not told of the drop, so a recorded command stays and runs into its life
    // time.
    return;
  }
  if (callback_ == nullptr) {
    ZLOGE("Send message failed");
    return;
  }
  callback_->OnSendData(buffer.data(), size, 0);
}

void RecorderSignalingProcessor::OnTimer() {
  // Runs before the lock is taken, so that methods of this class which lock mutex_ can still be
  // reached from the base.
  SignalingProcessor::OnTimer();
  std::lock_guard<std::mutex> lock(mutex_);
  recorder_.Process();
}

// The result points at a member that the next call overwrites, so use it at once and do not keep
// it. Null selects the recorder's default times.
const SignalConfig* RecorderSignalingProcessor::GetSignalConfig() {
  if (callback_ == nullptr)
    return nullptr;
  config_ = callback_->GetSignalConfig();
  return &config_;
}

// Repeats a command under its original message id, so an answer to any of the sends matches. The
// wire type is derived from signal_type, not from the stored message_type.
void RecorderSignalingProcessor::OnSend(SignalCommand* command) {
  const char* inv = command->invoke_id.c_str();
  uint32_t type;
  switch (command->signal_type) {
    case kolt::kSignalSub:
      // The cookie may have arrived after the first send, so it is refreshed before each repeat.
      // The write goes into the record shared with the sender, and the cast relies on signal_type
      // naming the record's real type.
      if (command->extra_data) {
        static_cast<kolt::SubParam*>(command->extra_data.get())
            ->session.cookie = cookie_;
      }
      type = kolt::kSubTypeSub;
      ZLOGI_T(inv, "Send command subscribe msgid=%u", command->msg_id);
      break;
    case kolt::kSignalPub:
      if (command->extra_data) {
        static_cast<kolt::PubParam*>(command->extra_data.get())
            ->session.cookie = cookie_;
      }
      type = kolt::kSubTypePub;
      ZLOGI_T(inv, "Send command publish msgid=%u", command->msg_id);
      break;
    case kolt::kSignalSubUpdate:
      type = kolt::kSubTypeSubUpdate;
      ZLOGI_T(inv, "Send command sub update msgid=%u", command->msg_id);
      break;
    case kolt::kSignalPubUpdate:
      type = kolt::kSubTypePubUpdate;
      ZLOGI_T(inv, "Send command pub update msgid=%u", command->msg_id);
      break;
    // Unsubscribe and unpublish share one wire type and differ only in the log.
    case kolt::kSignalUnsub:
      type = kolt::kSubTypeStop;
      ZLOGI_T(inv, "Send command unsub msgid=%u", command->msg_id);
      break;
    case kolt::kSignalUnpub:
      type = kolt::kSubTypeStop;
      ZLOGI_T(inv, "Send command unpub msgid=%u", command->msg_id);
      break;
    case kolt::kSignalNotify:
      type = kolt::kSubTypeNotify;
      ZLOGI_T(inv, "Send command noitfy msgid=%u", command->msg_id);
      break;
    case kolt::kSignalDisconnect:
      type = kolt::kSubTypeDisconnect;
      ZLOGI_T(inv, "Send command disconect msgid=%u", command->msg_id);
      break;
    default:
      ZLOGE_T(inv, "Send command unkonwn msgid=%u", command->msg_id);
      // Nothing is posted, but the command stays recorded until its life time ends.
      return;
  }
  PostRequest(type, static_cast<uint16_t>(command->msg_id),
              command->extra_data.get(), command->invoke_id, true);
}

void RecorderSignalingProcessor::OnTimeOut(SignalCommand* command) {
  // The copy keeps the url, ids and times for the report and also holds the record until this
  // method returns.
  const SignalCommand ended = *command;
  command->extra_data.reset();
  // Forgetting the request here makes a late final response find nothing, so the caller does not
  // get a second result. This happens even without a callback.
  auto it = sent_requests_.find(static_cast<uint16_t>(ended.msg_id));
  if (it != sent_requests_.end())
    sent_requests_.erase(it);
  if (callback_ == nullptr)
    return;
  SignalCommonStatus status;
  // Start, end, duration and number of sends: created at 1000 and ended at 5001 gives a duration
  // of 4001.
  status.sst = ended.create_time;
  status.set = ZephnetNowMillis();
  status.sct = status.set - status.sst;
  status.stc = ended.send_count;
  constexpr int32_t kTimedOut = 6;
  StreamParam stream;
  stream.url = ended.url;
  const RtpExtensionUriList none;
  switch (ended.signal_type) {
    case kolt::kSignalSub:
      callback_->OnSubscribeResult(stream, kTimedOut, none, none,
                                   ended.invoke_id, status);
      break;
    case kolt::kSignalPub:
      callback_->OnPublishResult(stream, kTimedOut, none, none, ended.invoke_id,
                                 status);
      break;
    case kolt::kSignalSubUpdate:
      callback_->OnSubscribeUpdate(stream, kTimedOut, ended.invoke_id, status);
      break;
    case kolt::kSignalPubUpdate:
      callback_->OnPublishUpdate(stream, kTimedOut, ended.invoke_id, status);
      break;
    case kolt::kSignalUnsub:
      callback_->OnUnsubscribe(ended.url, kTimedOut, ended.invoke_id, status);
      ZLOGI("without unsub resp");
      break;
    case kolt::kSignalUnpub:
      callback_->OnUnpublish(ended.url, kTimedOut, ended.invoke_id, status);
      ZLOGI("without unpub resp");
      break;
    // Notifications and disconnects end without any report.
    default:
      break;
  }
}

// Only the recorder's entry goes; an unknown or already removed id is ignored. The lookup serves
// the log line, and one lock covers both steps so the entry cannot change in between.
void RecorderSignalingProcessor::SignalingResponse(uint16_t msg_id,
                                                   uint32_t message_type) {
  std::lock_guard<std::mutex> lock(mutex_);
  SignalCommand command;
  if (recorder_.Find(msg_id, &command)) {
    ZLOGI_T(command.invoke_id.c_str(), "remove command, msgid=%u sub_type=%d",
            msg_id, static_cast<int>(message_type));
    recorder_.Remove(msg_id);
  }
}

void RecorderSignalingProcessor::StopSignalingResend(uint16_t msg_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (recorder_.Contains(msg_id))
    recorder_.StopCommandResend(msg_id);
}

// An empty url clears everything. The inner scope releases mutex_ before the base class runs.
void RecorderSignalingProcessor::ClearSignaling(const std::string& url) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (url.empty())
      recorder_.Clear();
    else
      recorder_.Clear(url);
  }
  SignalingProcessor::ClearSignaling(url);
}

// Pending commands vanish without a result; later timer passes neither resend them nor report a
// timeout.
void RecorderSignalingProcessor::Reset() {
  ZLOGI("recorder signal reset");
  SignalingProcessor::Reset();
  std::lock_guard<std::mutex> lock(mutex_);
  recorder_.Clear();
}

void RecorderSignalingProcessor::OnMobility(const std::string& nonce) {
  ZLOGI(
      "on ip-switch, stream_mode=%d server_type=%d stat=%d nonce=%s "
      "history_nonce=%s",
      static_cast<int>(stream_mode_), static_cast<int>(server_type_),
      static_cast<int>(cookie_state_), nonce.c_str(), history_nonce_.c_str());
  // Only an empty nonce while cookie_state_ is 0 counts as a failed switch. With state 0, "abcd"
  // returns here, and "" goes on to report the signal lost with -10.
  if (cookie_state_ != 0 || !nonce.empty())
    return;
  ZLOGE("Mobility failed, stat=%d nonce2=%s history_nonce=%s",
        static_cast<int>(cookie_state_), nonce.c_str(), history_nonce_.c_str());
  OnSignalLost(-10);
}

}  // namespace zephnet
