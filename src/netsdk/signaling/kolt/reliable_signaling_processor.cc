/*
 * Carries signaling commands over the reliable layer and gives up on those that stay unanswered. A
 * command is first stored under its message id, then packed and handed to the layer, which calls
 * back for the bytes to send and for each time-out to arm; both callbacks find the command again
 * by that id. Received bytes go through the layer to the parser. The timer drives all waiting: it
 * first fires the due time-outs of the layer, then checks the age of each stored command. An
 * address switch reuses the same send path, with a refresh url built from the last join info.
 */
#include "netsdk/signaling/kolt/reliable_signaling_processor.h"

#include <vector>

#include "base/rtc_base/message_digest.h"
#include "base/rtc_base/string_encode.h"
#include "netsdk/common/framework_utils.h"
#include "netsdk/common/logger.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/signaling/kolt/signaling_catalogue.h"

namespace zephnet {

namespace {

constexpr int32_t kFirstTimedOut = 8;
constexpr int32_t kTimedOut = 6;

std::string UpToQuery(const std::string& url) {
  return url.substr(0, url.find('?'));
}

}  // namespace

ReliableSignalingProcessor::ReliableSignalingProcessor(uint32_t stream_mode)
    : SignalingProcessor(stream_mode) {
  // The layer gets this object in two roles, as the sink for its bytes and acks and as the queue
  // for its time-outs. It keeps plain pointers, so the destructor has to take both back.
  reliable_.SetCallback(this);
  reliable_.SetTimeoutHandler(this);
}

ReliableSignalingProcessor::~ReliableSignalingProcessor() {
  reliable_.SetCallback(nullptr);
  reliable_.SetTimeoutHandler(nullptr);
}

// Returns false, with nothing stored or sent, when the base class turns the command down.
// Otherwise the command is filed under a new message id and stays in the sent table for OnTimer to
// age from create_time.
bool ReliableSignalingProcessor::SendSignaling(int32_t signal_type,
                                               const std::string& url,
                                               std::shared_ptr<void> extra,
                                               int32_t message_type,
                                               const std::string& invoke_id,
                                               bool reliable,
                                               bool need_callback) {
  // The base call gets a fixed true as its last argument; the caller's need_callback is kept on
  // the stored command instead.
  if (!SignalingProcessor::SendSignaling(signal_type, url, extra, message_type,
                                         invoke_id, reliable, true)) {
    return false;
  }
  SignalCommand c;
  c.signal_type = signal_type;
  c.message_type = message_type;
  c.url = url;
  c.extra_data = extra;
  c.invoke_id = invoke_id;
  c.need_callback = need_callback;
  c.create_time = ZephnetNowMillis();
  // Only a SUB or a PUB can take the two one-shot marks. first_request later selects the connect
  // time-out and code 8; connection_message makes SendDataForSignalReliable flag the packet.
  // Commands of other types leave both marks pending for the next SUB or PUB.
  if ((signal_type == kolt::kSignalSub && message_type == kolt::kSubTypeSub) ||
      (signal_type == kolt::kSignalPub && message_type == kolt::kSubTypePub)) {
    if (first_request_pending_) {
      first_request_pending_ = false;
      c.first_request = true;
    }
    if (connection_message_pending_) {
      connection_message_pending_ = false;
      c.connection_message = true;
    }
  }
  const uint16_t msg_id = NextMsgId();
  c.msg_id = msg_id;
  // Must come before PostRequest: while the packet goes out, SendDataForSignalReliable and
  // SendMsgDelayedMs look the command up by msg_id, and without the entry the connection flag and
  // the sent record would be lost.
  SaveRequest(msg_id, c);
  if (signal_type != kolt::kSignalNotify) {
    // Ties this refresh to the nonce it was built for. SendMobilityRefreshRtcpApp sets start_time
    // and nonce before it sends, so a second switch gets an entry of its own under its own message
    // id.
    if (signal_type == kolt::kSignalRefresh && mobility_.start_time != 0)
      mobility_.refreshes[msg_id] = mobility_.nonce;
    ZLOGI_T(invoke_id.c_str(),
            "sig_type=%s sub_type=%s msgid=%d reliable=%d "
            "callback=%d url=%s",
            kolt::SignalTypeName(signal_type),
            kolt::SignalingSubTypeName(static_cast<uint32_t>(message_type)),
            msg_id, reliable ? 1 : 0, need_callback ? 1 : 0, url.c_str());
  }
  PostRequest(static_cast<uint32_t>(message_type), msg_id, extra.get(),
              invoke_id, reliable);
  return true;
}

void ReliableSignalingProcessor::SendMessage(
    const kolt::SignalingMessage& message,
    const std::string& tag,
    bool reliable,
    bool quiet) {
  ZLOGD("ReliableSignalingProcessor SendMessage");
  std::vector<uint8_t> buffer(kPacketCapacity);
  // Build returns the size of the packet, which can exceed the buffer: 0 means there is nothing to
  // send, and more than kPacketCapacity (4096) means the buffer does not hold the whole packet, so
  // it must not reach the layer.
  const size_t size =
      app_.Build(message, buffer.data(), buffer.size(), /*version=*/3);
  if (size == 0)
    return;
  if (size > buffer.size()) {
    ZLOGE_T(tag.c_str(),
            "message too long, dropped, size=%zu type=%s "
            "msgid=%u",
            size, kolt::SignalingSubTypeName(message.sub_type), message.msg_id);
    return;
  }
  reliable_.SendMsgForReliable(buffer.data(), size, reliable, 0, tag,
                               message.msg_id, quiet);
}

int32_t ReliableSignalingProcessor::OnReceiveSignalingData(
    const ByteDataMsg* msg) {
  if (msg == nullptr || !msg->buffer || msg->received == 0)
    return -1;
  // Counts as a sign of life before the payload is looked at, so even a message with an empty
  // buffer refreshes the keepalive time and returns 0.
  keepalive_time_ = ZephnetNowMillis();
  const avbase::Buffer* b = msg->buffer.get();
  if (b->payload() != nullptr && b->size() > 0)
    reliable_.OnReceiveData(b->payload(), static_cast<size_t>(b->size()));
  return 0;
}

// Called back by the layer from inside OnReceiveData with what it passes upwards; this is the one
// way from the layer to the parser.
void ReliableSignalingProcessor::RecvDataForSignalReliable(const uint8_t* data,
                                                           size_t length) {
  app_.Parse(data, length);
}

int ReliableSignalingProcessor::SendDataForSignalReliable(
    const uint8_t* data,
    size_t length,
    int pass_through,
    const std::string& inv,
    uint16_t msg_id) {
  bool connection = false;
  // The mark stays on the stored command, so a resend of the connection message is flagged with 1
  // as well, as long as the command is still in the table.
  auto it = sent_requests_.find(msg_id);
  if (it != sent_requests_.end() && it->second.connection_message) {
    connection = true;
    ZLOGI("create_connect_msg msgid is %d", msg_id);
  }
  if (callback_ == nullptr) {
    ZLOGE("Send message failed");
    return -1;
  }
  callback_->OnSendData(data, length, connection ? 1 : 0);
  return 0;
}

void ReliableSignalingProcessor::OnTransportSnAcked(uint16_t sn) {
  if (callback_ != nullptr)
    callback_->OnAckCount(sn);
}

void ReliableSignalingProcessor::SendMsgDelayedMs(
    const rtc::scoped_refptr<ReliableSignalingTimeoutMsg>& msg,
    int64_t delay_ms) {
  const int64_t now = ZephnetNowMillis();
  // The delay becomes an absolute due time, which keeps the list sorted and lets OnTimer look at
  // the front alone.
  msg->due_time_ms = now + delay_ms;
  // Equal due times keep their scheduling order.
  auto pos = timeout_msgs_.end();
  // Walks back from the end to the last message that is not due later. With 50 and 80 queued, a
  // new 50 stops at the old 50 and lands between the two.
  while (pos != timeout_msgs_.begin()) {
    auto prev = std::prev(pos);
    if ((*prev)->due_time_ms <= msg->due_time_ms)
      break;
    pos = prev;
  }
  timeout_msgs_.insert(pos, msg);
  // Only the first time-out armed for an sn makes a record; later ones for the same sn keep the
  // original save time. A message without a stored command is queued but gets no record.
  if (message_sent_record_.count(msg->sn) == 0) {
    auto it = sent_requests_.find(msg->msg_id);
    if (it != sent_requests_.end()) {
      it->second.transport_sn = msg->sn;
      ZLOGI_T(it->second.invoke_id.c_str(),
              "save sent record: sn=%u "
              "msgid=%u sigtype=%d url=%s",
              msg->sn, msg->msg_id, it->second.signal_type,
              it->second.url.c_str());
      message_sent_record_[msg->sn] = {msg->msg_id, now, false};
    }
  }
}

// Takes the message out of the queue and drops the record of its sn. A message that is no longer
// queued, such as one OnTimer has just popped, still loses its record.
void ReliableSignalingProcessor::RemoveMsg(ReliableSignalingTimeoutMsg* msg) {
  if (msg == nullptr)
    return;
  const uint16_t sn = msg->sn;
  const uint16_t msg_id = msg->msg_id;
  // Keep the message alive while the queue lets go of it.
  rtc::scoped_refptr<ReliableSignalingTimeoutMsg> hold(msg);
  timeout_msgs_.remove_if(
      [msg](const rtc::scoped_refptr<ReliableSignalingTimeoutMsg>& m) {
        return m.get() == msg;
      });
  auto it = message_sent_record_.find(sn);
  if (it != message_sent_record_.end()) {
    ZLOGI("remove acked record: sn=%u msgid=%u", sn, msg_id);
    message_sent_record_.erase(it);
  }
}

void ReliableSignalingProcessor::OnTimer() {
  SignalingProcessor::OnTimer();
  const int64_t now = ZephnetNowMillis();
  // The message is popped before TransactionTimeout runs, because that call can arm a new time-out
  // through SendMsgDelayedMs and so change the list. As now is read once, a message armed again
  // with a positive delay waits for a later tick.
  while (!timeout_msgs_.empty() && timeout_msgs_.front()->due_time_ms <= now) {
    rtc::scoped_refptr<ReliableSignalingTimeoutMsg> due = timeout_msgs_.front();
    timeout_msgs_.pop_front();
    if (callback_ != nullptr)
      callback_->OnResend();
    auto it = sent_requests_.find(due->msg_id);
    if (it != sent_requests_.end())
      ++it->second.send_count;
    reliable_.TransactionTimeout(due->sn, due->msg_id);
  }
  // Collected first: a time-out report sends a STOP, which adds to the map.
  std::vector<uint16_t> pending;
  for (const auto& [msg_id, command] : sent_requests_) {
    if (!command.timed_out)
      pending.push_back(msg_id);
  }
  for (uint16_t msg_id : pending) {
    // Looked up afresh for each id, since the report of an earlier command runs callbacks and
    // sends that may have removed this one or marked it.
    auto it = sent_requests_.find(msg_id);
    if (it != sent_requests_.end() && !it->second.timed_out)
      OnTimeOutMessage(&it->second);
  }
}

// Ends a command that has waited too long, once: timed_out keeps OnTimer from picking it up again.
// Without a callback there is no configuration to read, so the command stays unmarked and is tried
// again on the next tick.
void ReliableSignalingProcessor::OnTimeOutMessage(SignalCommand* command) {
  if (callback_ == nullptr)
    return;
  const SignalConfig config = callback_->GetSignalConfig();
  const int64_t elapsed = ZephnetNowMillis() - command->create_time;
  int64_t limit;
  if (command->first_request) {
    limit = config.sfu_connect_timeout;
  } else {
    switch (command->signal_type) {
      case kolt::kSignalSub:
      case kolt::kSignalPub:
      case kolt::kSignalSubUpdate:
      case kolt::kSignalPubUpdate:
      case kolt::kSignalUnsub:
      case kolt::kSignalUnpub:
        limit = config.signal_response_timeout;
        break;
      default:
        // Types without a response limit, such as NOTI, are marked at the first check, which takes
        // them out of later scans without any report.
        command->timed_out = true;
        return;
    }
  }
  // Reaching the limit exactly already counts: with a limit of 10000 ms, 9999 waits and 10000 ends
  // the command.
  if (elapsed < limit)
    return;
  command->timed_out = true;
  ZLOGI_T(command->invoke_id.c_str(),
          "timeout process, state=%d sn=%u "
          "msgid=%u timeout=%lld sigtype=%d sendcnt=%d url=%s",
          static_cast<int>(cookie_state_),
          static_cast<unsigned>(command->transport_sn),
          static_cast<unsigned>(command->msg_id),
          static_cast<long long>(elapsed), command->signal_type,
          command->send_count, command->url.c_str());
  command->need_callback = false;
  // Copy: the withdrawal below may change the sent table.
  SignalCommand ended = *command;
  switch (ended.signal_type) {
    case kolt::kSignalSub:
      ReportStreamTimeout(&ended, false);
      break;
    case kolt::kSignalPub:
      ReportStreamTimeout(&ended, true);
      break;
    case kolt::kSignalSubUpdate:
    case kolt::kSignalPubUpdate:
      OnSignalingTimeout(&ended);
      break;
    // UNSUB and UNPUB end here with the log line alone. Were they handled like SUB and PUB, an
    // unanswered STOP would give rise to another STOP after each time-out.
    default:
      break;
  }
}

// Withdraws the stream with a STOP and then reports the failure. For a command created at 1000 and
// ended at 11000, sst is 1000, set is 11000 and sct is 10000.
void ReliableSignalingProcessor::ReportStreamTimeout(SignalCommand* command,
                                                     bool publish) {
  SignalCommonStatus status;
  status.sst = command->create_time;
  status.set = ZephnetNowMillis();
  status.sct = status.set - status.sst;
  status.stc = command->send_count;
  const char* inv = command->invoke_id.c_str();
  ZLOGI_T(inv,
          publish ? "pub timeout, msgid=%u sigtype=%d "
                    "signal_cost_time=%lld sendcnt=%d url=%s"
                  : "sub timeout, msgid=%u sigtype=%d "
                    "signal_cost_time=%lld sendcnt=%d url=%s",
          static_cast<unsigned>(command->msg_id), command->signal_type,
          static_cast<long long>(status.sct), status.stc, command->url.c_str());
  auto stop = std::make_shared<kolt::StopParam>();
  stop->url = command->url;
  // Sent before the result is reported and with need_callback false. It enters the sent table,
  // which is why the caller passes a copy of the command and not the entry itself.
  SendSignaling(publish ? kolt::kSignalUnpub : kolt::kSignalUnsub, command->url,
                stop, kolt::kSubTypeStop, command->invoke_id, true, false);
  if (callback_ == nullptr) {
    ZLOGE(publish ? "pub timeout, skip callback"
                  : "sub timeout, skip callback");
    return;
  }
  int32_t code = kTimedOut;
  if (command->first_request) {
    ZLOGI("first response timeout, msgid=%u sigtype=%d url=%s",
          static_cast<unsigned>(command->msg_id), command->signal_type,
          command->url.c_str());
    code = kFirstTimedOut;
  }
  StreamParam stream;
  stream.url = command->url;
  const RtpExtensionUriList none;
  if (publish)
    callback_->OnPublishResult(stream, code, none, none, command->invoke_id,
                               status);
  else
    callback_->OnSubscribeResult(stream, code, none, none, command->invoke_id,
                                 status);
}

// An update that fails is only reported; no STOP is sent, so the stream itself is not withdrawn.
// The caller passes SUBU and PUBU alone, hence the plain else below.
void ReliableSignalingProcessor::OnSignalingTimeout(SignalCommand* command) {
  SignalCommonStatus status;
  status.sst = command->create_time;
  status.set = ZephnetNowMillis();
  status.sct = status.set - status.sst;
  status.stc = command->send_count;
  ZLOGI_T(command->invoke_id.c_str(),
          "sig timeout, msgid=%u sigtype=%d "
          "signal_cost_time=%lld sendcnt=%d url=%s",
          static_cast<unsigned>(command->msg_id), command->signal_type,
          static_cast<long long>(status.sct), status.stc, command->url.c_str());
  if (callback_ == nullptr) {
    ZLOGE("sig timeout, skip callback");
    return;
  }
  StreamParam stream;
  stream.url = command->url;
  if (command->signal_type == kolt::kSignalPubUpdate)
    callback_->OnPublishUpdate(stream, kTimedOut, command->invoke_id, status);
  else
    callback_->OnSubscribeUpdate(stream, kTimedOut, command->invoke_id, status);
}

void ReliableSignalingProcessor::OnMobility(const std::string& nonce2) {
  ZLOGI(
      "Receive WanIpPortSwitched, stream_mode_=%d server_type=%d stat=%d "
      "nonce2=%s history_nonce=%s",
      static_cast<int>(stream_mode_), static_cast<int>(server_type_),
      static_cast<int>(cookie_state_), nonce2.c_str(), history_nonce_.c_str());
  // A switch is handled only in cookie state 0; in other states neither an empty nonce nor a valid
  // one has an effect.
  if (cookie_state_ != 0)
    return;
  if (nonce2.empty()) {
    ZLOGE("Mobility failed, stat=%d nonce2=%s history_nonce=%s",
          static_cast<int>(cookie_state_), nonce2.c_str(),
          history_nonce_.c_str());
    OnSignalLost(-10);
    return;
  }
  SendMobilityRefreshRtcpApp(nonce2);
  history_nonce_ = nonce2;
}

// Fills both outputs from the stored join info. The nonce and v fields may be empty; the other
// fields are required, and the call fails before writing anything if one is missing.
bool ReliableSignalingProcessor::BuildRefresh(const std::string& nonce2,
                                              std::string* token_input,
                                              std::string* url) const {
  const JoinInfo& j = join_;
  if (j.url.empty() || j.slb_ip.empty() || j.sessionid.empty() ||
      j.userid.empty() || j.appid.empty() || j.channelid.empty() ||
      j.timestamp == 0) {
    ZLOGE(
        "mobility refresh missing join info, url=%s slb_ip=%s sessionid=%s "
        "nonce=%s timestamp=%lld userid=%s appid=%s channelid=%s",
        j.url.c_str(), j.slb_ip.c_str(), j.sessionid.c_str(), j.nonce.c_str(),
        static_cast<long long>(j.timestamp), j.userid.c_str(), j.appid.c_str(),
        j.channelid.c_str());
    return false;
  }
  // The order of the parts is fixed, with no separators: appid a, channelid c, userid u, nonce n,
  // timestamp 5, slb_ip s, nonce2 m and sessionid i give "acun5smi". nonce2 enters the hash but
  // not the url.
  const std::string timestamp = std::to_string(j.timestamp);
  *token_input = j.appid + j.channelid + j.userid + j.nonce + timestamp +
                 j.slb_ip + nonce2 + j.sessionid;
  uint8_t digest[64];
  const size_t n =
      rtc::ComputeDigest(rtc::DIGEST_SHA_256, token_input->data(),
                         token_input->size(), digest, sizeof(digest));
  if (n == 0)
    return false;
  const std::string token =
      rtc::hex_encode(reinterpret_cast<const char*>(digest), n);
  *url = UpToQuery(j.url) + "?appid=" + j.appid + "&channelid=" + j.channelid +
         "&userid=" + j.userid + "&nonce=" + j.nonce +
         "&timestamp=" + timestamp + "&vip=" + j.slb_ip +
         "&sessionid=" + j.sessionid + "&token=" + token + "&v=" + j.v;
  return true;
}

bool ReliableSignalingProcessor::SendMobilityRefreshRtcpApp(
    const std::string& nonce2) {
  std::string input, url;
  if (!BuildRefresh(nonce2, &input, &url))
    return false;
  ZLOGI("Send mobility refresh rtcpapp, url=%s", url.c_str());
  // A start time of 0 means no switch is under way. A further switch before it returns to 0 keeps
  // the first start time and sends no second event; only the nonce is replaced.
  if (mobility_.start_time == 0) {
    mobility_.start_time = ZephnetNowMillis();
    mobility_.domain = UpToQuery(join_.url);
    mobility_.sessionid = join_.sessionid;
    if (callback_ != nullptr)
      callback_->OnSignalMessage("", 2, nullptr, 0, 0, 0);
  }
  mobility_.nonce = nonce2;
  // The refresh carries the url as its raw bytes. It goes out with reliable false, and the return
  // value below tells only that the url could be built, not that the send succeeded.
  auto param = std::make_shared<kolt::ByteBuffer>(url.begin(), url.end());
  SendSignaling(kolt::kSignalRefresh, url, param, kolt::kSubTypeRefresh, "",
                false, true);
  return true;
}

void ReliableSignalingProcessor::ReceiveJoinInfo(const JoinInfo& join) {
  ZLOGI("reliable signaling receive join info");
  join_ = join;
}

// The layer is reset before the queue and the records are cleared, so nothing it leaves in them
// survives. With the join info gone, BuildRefresh fails until ReceiveJoinInfo is called again.
void ReliableSignalingProcessor::Reset() {
  ZLOGI("reliable signal reset, timeout_msgs=%zu message_sent_record=%zu",
        timeout_msgs_.size(), message_sent_record_.size());
  SignalingProcessor::Reset();
  join_ = JoinInfo();
  reliable_.Reset();
  timeout_msgs_.clear();
  message_sent_record_.clear();
}

}  // namespace zephnet
