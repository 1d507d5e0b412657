/*
 * Follows signaling commands from request to answer and turns decoded server messages into
 * callbacks. Packets enter through OnReceiveSignalingData; app_ decodes them and hands them back
 * to OnRequest, OnTempResponse or OnFinalResponse, the last of which finds its command in
 * sent_requests_ by message id. cookie_state_ steers the rest: 2 is disconnected, 1 waits for the
 * first good answer, 0 is connected. In state 1, unless server_type_ is 0, further commands wait
 * in hold_on_. OnTimer sends heartbeats and judges silence only in state 0, and OnSignalLost takes
 * a failed connection back to 2.
 */
#include "netsdk/signaling/kolt/signaling_processor.h"

#include <utility>

#include "netsdk/common/framework_utils.h"
#include "netsdk/common/logger.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/signaling/kolt/signaling_catalogue.h"
#include "netsdk/signaling/kolt/signaling_helper.h"

namespace zephnet {

namespace {

using kolt::SignalingMessage;

// A PUB or SUB answer with this code brings a session cookie instead of a stream result;
// HandleStreamResult stores it and takes the command up again.
constexpr uint16_t kCookieCode = 601;
// Marks an answer to a repeated request. It produces no result callback, whichever kind of command
// it answers.
constexpr uint16_t kRepeatCode = 409;
// How long OnRequest remembers a server request's id in order to recognise repeats.
constexpr int64_t kServerRequestMemoryMs = 4001;
constexpr char kFinalResp[] = "finalresp";
constexpr char kFinalRespAck[] = "finalresp-ack";

// Takes the end time at the moment of the call, so call it when the answer arrives. A command
// created at 1000 and answered at 1250 gets sst 1000, set 1250 and sct 250.
SignalCommonStatus StatusOf(const SignalCommand& command) {
  SignalCommonStatus status;
  status.sst = command.create_time;
  status.set = ZephnetNowMillis();
  status.sct = status.set - status.sst;
  status.stc = command.send_count;
  return status;
}

std::string SdpText(const kolt::MiniSdp& sdp) {
  return kolt::DumpMiniSdp(sdp);
}

}  // namespace

SignalingProcessor::SignalingProcessor(uint32_t stream_mode)
    : stream_mode_(stream_mode) {
  ZLOGI("create signal processor=%p stream_mode=%d", static_cast<void*>(this),
        static_cast<int>(stream_mode));
  app_.SetHandler(this);
}

SignalingProcessor::~SignalingProcessor() {
  ZLOGI("destroy signal processor=%p stream_mode=%d server_type=%d",
        static_cast<void*>(this), static_cast<int>(stream_mode_),
        static_cast<int>(server_type_));
  // app_ holds a plain pointer to this object, so it is cleared before the members start to go
  // away.
  app_.RemoveHandler();
}

// Gives the id for a new request. One pass of 65536 tries covers the whole 16-bit range; if each
// id is still held, the next one is handed out anyway, so the call cannot fail or loop forever.
uint16_t SignalingProcessor::NextMsgId() {
  // Skip ids an unanswered command still holds, so that a late answer can
  // never complete a newer command after the counter wraps.
  for (int tries = 0; tries < 65536; ++tries) {
    const uint16_t id = next_msg_id_++;
    if (!MsgIdInUse(id))
      return id;
  }
  return next_msg_id_++;
}

// Stores a copy of the command under its id for OnFinalResponse to find. An id that is already
// present keeps its first command, and with it the first create_time, so the reported cost time
// counts from the first attempt.
void SignalingProcessor::SaveRequest(uint16_t msg_id,
                                     const SignalCommand& command) {
  if (sent_requests_.count(msg_id) != 0 ||
      command.signal_type == kolt::kSignalNotify ||
      command.signal_type == kolt::kSignalDisconnect) {
    return;
  }
  sent_requests_[msg_id] = command;
}

// Builds one request and hands it to SendMessage, once if reliable and otherwise three times in a
// row. The three copies share one msg_id, which lets a receiver that remembers ids, as OnRequest
// does, act on just one of them. extra_data is only borrowed.
void SignalingProcessor::PostRequest(uint32_t message_type,
                                     uint16_t msg_id,
                                     void* extra_data,
                                     const std::string& invoke_id,
                                     bool reliable) {
  SignalingMessage m;
  m.msg_id = msg_id;
  m.sub_type = message_type;
  m.msg_type = kolt::kMsgTypeRequest;
  m.extra_data = extra_data;
  if (reliable) {
    SendMessage(m, invoke_id, true, false);
    return;
  }
  SendMessage(m, invoke_id, false, message_type == kolt::kSubTypeNotify);
  SendMessage(m, invoke_id, false, true);
  SendMessage(m, invoke_id, false, true);
}

// Decides by connection state whether a command may go out now. True lets it pass; false means it
// was either refused or put in hold_on_, and the caller cannot tell which. From state 2 with a
// nonzero server_type_, a PUB followed by a SUB gives true for the PUB, which moves the state to
// 1, and false for the SUB, which is held.
bool SignalingProcessor::SendSignaling(int32_t signal_type,
                                       const std::string& url,
                                       std::shared_ptr<void> extra_data,
                                       int32_t message_type,
                                       const std::string& invoke_id,
                                       bool record,
                                       bool need_callback) {
  // With server type 0 nothing is held back or refused; the state only moves from 2 to 1 so that
  // the first successful answer can still report the connection.
  if (server_type_ == 0) {
    if (cookie_state_ == 2)
      cookie_state_ = 1;
    return true;
  }
  if (cookie_state_ == 2) {
    // Without a connection there is nothing to tear down, and letting one of these through would
    // start a connection just to end it.
    if (signal_type == kolt::kSignalUnsub ||
        signal_type == kolt::kSignalUnpub ||
        signal_type == kolt::kSignalDisconnect) {
      return false;
    }
    // This command opens the connection. Those that follow see state 1 and wait for its answer.
    cookie_state_ = 1;
    return true;
  }
  if (cookie_state_ == 1) {
    if (signal_type == kolt::kSignalDisconnect)
      return false;
    SignalCommand held;
    held.signal_type = signal_type;
    held.message_type = message_type;
    held.url = url;
    held.extra_data = std::move(extra_data);
    held.invoke_id = invoke_id;
    held.need_callback = need_callback;
    // The clock of a held command starts when it is queued, not when it leaves the queue.
    held.create_time = ZephnetNowMillis();
    hold_on_.push_back(std::move(held));
    return false;
  }
  return true;
}

// Puts the current cookie_ into the command's record and passes it on to SendSignaling, so cookie_
// has to be set first. message_type alone picks the cast, so it must match the real type of the
// record. Types other than PUB and SUB pass through without a cookie.
void SignalingProcessor::SendSignalingWithCookie(
    int32_t signal_type,
    const std::string& url,
    std::shared_ptr<void> extra_data,
    int32_t message_type,
    const std::string& invoke_id) {
  if (!extra_data) {
    ZLOGE_T(invoke_id.c_str(), "cookie cmd fail, null extra data");
    return;
  }
  if (message_type == kolt::kSubTypePub)
    static_cast<kolt::PubParam*>(extra_data.get())->session.cookie = cookie_;
  else if (message_type == kolt::kSubTypeSub)
    static_cast<kolt::SubParam*>(extra_data.get())->session.cookie = cookie_;
  SendSignaling(signal_type, url, std::move(extra_data), message_type,
                invoke_id, true, true);
}

void SignalingProcessor::SendHoldOnMsg() {
  std::list<SignalCommand> held;
  // The list is emptied before the walk because SendSignaling appends to hold_on_ while the state
  // is 1. Walking the member itself would then keep meeting the commands it had just put back.
  held.swap(hold_on_);
  for (SignalCommand& c : held) {
    ZLOGI("send holdon cmd, type=%d, url=%s invoke id %s", c.signal_type,
          c.url.c_str(), c.invoke_id.c_str());
    SendSignalingWithCookie(c.signal_type, c.url, std::move(c.extra_data),
                            c.message_type, c.invoke_id);
  }
}

// Drops this copy's reference only. The record lives on while another copy of the command still
// shares it.
void SignalingProcessor::FreeCommandExtraData(SignalCommand* command) {
  if (!command->extra_data)
    return;
  if (command->signal_type != kolt::kSignalNotify) {
    ZLOGI("clear cmd extra data, msg id=%u, type=%d",
          static_cast<unsigned>(command->msg_id), command->signal_type);
  }
  command->extra_data.reset();
}

// Confirms a server request with code 200 under the server's own msg_id. The answer lives on the
// stack, so the pointer in the message is good only until SendMessage returns.
void SignalingProcessor::AnswerServerRequest(uint16_t msg_id,
                                             uint32_t sub_type) {
  kolt::CodeResponse answer{200, ""};
  SignalingMessage m;
  m.msg_id = msg_id;
  m.sub_type = sub_type;
  m.msg_type = kolt::kMsgTypeFinalResponse;
  m.extra_data = &answer;
  SendMessage(m, kFinalResp, true, true);
}

// Handles requests that the server starts. Notify and stop are answered, repeats included;
// disconnect goes to the callback unanswered; other types are only logged and remembered.
void SignalingProcessor::OnRequest(const SignalingMessage& message) {
  const int64_t now = ZephnetNowMillis();
  const uint32_t type = message.sub_type;
  // A zero time reads as endless silence, so the next OnTimer in state 0 declares the connection
  // broken, provided a heartbeat has been sent. That is how a server disconnect leads to
  // OnSignalLost.
  if (type == kolt::kSubTypeDisconnect)
    keepalive_time_ = 0;
  if (type != kolt::kSubTypeNotify && type != kolt::kSubTypeDisconnect &&
      type != kolt::kSubTypeStop) {
    ZLOGD("Neglect server notification %u @%lld\n", type,
          static_cast<long long>(now));
  }
  if (received_requests_.count(message.msg_id) != 0) {
    // A repeat: our answer may have been lost, so answer again, but act
    // only once.
    if (type == kolt::kSubTypeNotify || type == kolt::kSubTypeStop)
      AnswerServerRequest(message.msg_id, type);
    return;
  }
  // Old ids are cleared only when a new one arrives, which keeps the map small without a timer. An
  // id remembered at 1000 is dropped by the first new request at 5001 or later.
  for (auto it = received_requests_.begin(); it != received_requests_.end();) {
    if (now - it->second.create_time >= kServerRequestMemoryMs)
      it = received_requests_.erase(it);
    else
      ++it;
  }
  SignalCommand remembered;
  remembered.signal_type = kolt::kSignalServer;
  remembered.need_callback = true;
  remembered.create_time = now;
  received_requests_[message.msg_id] = remembered;

  if (type == kolt::kSubTypeNotify) {
    // The answer goes out before the body is read, so the server gets it even when there is no
    // callback or the notify type is unknown.
    AnswerServerRequest(message.msg_id, type);
    const auto* notify =
        static_cast<const kolt::NotifyParam*>(message.extra_data);
    if (notify == nullptr || callback_ == nullptr)
      return;
    const uint8_t* body = notify->body.data();
    const size_t size = notify->body.size();
    rtc::scoped_refptr<QosMsgParamBase> record;
    switch (notify->notify_type) {
      case 2:
        record = ReadQosUpStream(body, size);
        break;
      case 3:
        ZLOGI("notify : recv modify codec notify");
        record = ReadQosModifyCodec(body, size);
        break;
      case 4:
        record = ReadQosSubInfo(body, size);
        break;
      case 7:
        ZLOGD("notify : recv down stream notify");
        record = ReadQosDownStream(body, size);
        break;
      case 6:
        // Type 6 is passed on as raw bytes, not as a QoS record. They belong to the decoded
        // message, which lives only for this handler call, so the callback has to copy what it
        // keeps.
        callback_->OnSignalMessage("", 5, body, size, 0, 0);
        return;
      default:
        ZLOGE("Unknown notify type %d", notify->notify_type);
        return;
    }
    callback_->OnQosMessage("", QosEventCodeOfNotifyType(notify->notify_type),
                            record);
    return;
  }
  if (type == kolt::kSubTypeStop) {
    const auto* stop = static_cast<const kolt::StopParam*>(message.extra_data);
    ZLOGI("notify stop, msgid=%u, sender_ssrc=%u, code=%u, url=%s",
          message.msg_id, message.ssrc, stop ? stop->code : 0,
          stop ? stop->url.c_str() : "");
    AnswerServerRequest(message.msg_id, type);
    return;
  }
  if (type == kolt::kSubTypeDisconnect) {
    ZLOGD("Neglect server notification disconnect @%lld\n",
          static_cast<long long>(now));
    const auto* disc =
        static_cast<const kolt::DisconnectParam*>(message.extra_data);
    if (callback_ != nullptr) {
      // A missing record is reported as an empty text. The string is local, so its bytes are valid
      // only during the callback.
      const std::string text = disc ? disc->text : "";
      callback_->OnSignalMessage("", 4,
                                 reinterpret_cast<const uint8_t*>(text.data()),
                                 text.size(), 0, 0);
    }
  }
}

// A template because PUB and SUB answers are separate types that share these field names. Fills
// the stream from the answer's description and the two extension lists from its session header.
template <typename Response>
static void ReadStreamAnswer(const Response& r,
                             StreamParam* stream,
                             RtpExtensionUriList* audio,
                             RtpExtensionUriList* video,
                             const std::string& invoke_id) {
  stream->trace_id = r.trace_id;
  kolt::ParseSdpToStreamParam(r.mini_sdp, stream, invoke_id);
  kolt::BuildRtpHeaderExtentionParam(r.session.head.rtp_ext, audio, video);
}

// Finishes a PUB or SUB command whose entry OnFinalResponse has already taken out of
// sent_requests_. message.extra_data must be the response type that sub_type names, and callback_
// must be set, which OnFinalResponse has checked. Codes 409 and 601 end early, without an ack or a
// result callback; other codes are acknowledged first.
void SignalingProcessor::HandleStreamResult(const SignalCommand& command,
                                            const SignalingMessage& message,
                                            const SignalCommonStatus& status) {
  const bool pub = message.sub_type == kolt::kSubTypePub;
  const uint16_t code =
      pub ? static_cast<const kolt::PubResponse*>(message.extra_data)->code
          : static_cast<const kolt::SubResponse*>(message.extra_data)->code;
  const std::string& session_cookie =
      pub ? static_cast<const kolt::PubResponse*>(message.extra_data)
                ->session.cookie
          : static_cast<const kolt::SubResponse*>(message.extra_data)
                ->session.cookie;
  const kolt::MiniSdp& sdp =
      pub ? static_cast<const kolt::PubResponse*>(message.extra_data)->mini_sdp
          : static_cast<const kolt::SubResponse*>(message.extra_data)->mini_sdp;
  const char* inv = command.invoke_id.c_str();
  // A private copy, so that the record can be moved on or released here while the caller's command
  // stays intact.
  SignalCommand cmd = command;
  if (code == kRepeatCode) {
    FreeCommandExtraData(&cmd);
    return;
  }
  if (code == kCookieCode) {
    ZLOGI_T(inv,
            pub ? "[first_frame] pub fetch cookie and send pub again, "
                  "final response code=%d, msg id=%d invoke_id_ %s "
                  "minisdp %s"
                : "[first_frame] sub final response fetch cookie and "
                  "send sub again, code=%d, msg id=%d invoke_id_ %s "
                  "minisdp %s",
            code, message.msg_id, inv, SdpText(sdp).c_str());
    cookie_ = session_cookie;
    if (cookie_state_ == 1) {
      // The state has to be 0 before the command is passed on, or SendSignaling would put it in
      // hold_on_. The first command goes ahead of the held ones, which keeps the order in which
      // they were issued.
      cookie_state_ = 0;
      callback_->OnKoltSignalConnected(trace_id_);
      SendSignalingWithCookie(cmd.signal_type, cmd.url,
                              std::move(cmd.extra_data), cmd.message_type,
                              cmd.invoke_id);
      SendHoldOnMsg();
    } else {
      ZLOGE(
          "Wrong state, receive KOLT_SIGNALING_COOKIE_CODE, current state "
          "%d",
          cookie_state_);
      FreeCommandExtraData(&cmd);
    }
    return;
  }
  // The ack is the answer itself with another msg_type, so it carries the same msg_id and record.
  SignalingMessage ack = message;
  ack.msg_type = kolt::kMsgTypeFinalResponseAck;
  SendMessage(ack, kFinalRespAck, true, false);
  ZLOGI_T(inv,
          pub ? "[first_frame] pub final response, code=%d, msg id=%d "
                "need_callback=%d signal_cost_time=%lld sendcnt=%d "
                "minisdp=%s"
              : "[first_frame] sub final response and send ack, "
                "code=%d, msg id=%d, need_callback=%d, "
                "signal_cost_time=%lld sendcnt=%d minisdp %s",
          code, message.msg_id, cmd.need_callback ? 1 : 0,
          static_cast<long long>(status.sct), status.stc, SdpText(sdp).c_str());
  if (!cmd.need_callback) {
    ZLOGI(pub ? "[n_sig][inv:%s][pub] skip OnPublishResult callback, "
                "callback=%p need_callback %d"
              : "[n_sig][inv:%s][sub] skip OnSubscribeResult callback, "
                "callback=%p need_callback %d",
          inv, static_cast<void*>(callback_), 0);
    FreeCommandExtraData(&cmd);
    return;
  }
  StreamParam stream;
  stream.url = cmd.url;
  // A SUB answer too is read in our stream mode: a duv-mode description
  // gives its audio codec, rate and channels in the codec configuration
  // (payload type 99 is in no table), so read as mode 0 a subscribed audio
  // track would have none and could not be decoded.
  stream.stream_mode = static_cast<int32_t>(stream_mode_);
  int32_t result = kolt::KoltCodeToSignalingCode(code, cmd.invoke_id, cmd.url);
  RtpExtensionUriList audio, video;
  if (pub) {
    ReadStreamAnswer(*static_cast<const kolt::PubResponse*>(message.extra_data),
                     &stream, &audio, &video, cmd.invoke_id);
    // Receives a pointer to result, so it has to run after the stream is filled and before result
    // decides below whether the connection stands.
    kolt::CheckSignalSuccessWithoutStreams(stream, cmd.invoke_id, &result);
  } else {
    ReadStreamAnswer(*static_cast<const kolt::SubResponse*>(message.extra_data),
                     &stream, &audio, &video, cmd.invoke_id);
  }
  // A first answer that succeeds without the cookie round also establishes the connection. The
  // state is still 1 during the callback, so a command that reaches SendSignaling from there is
  // held and then picked up by SendHoldOnMsg. With server type 0 nothing was held.
  if (result == 0 && cookie_state_ == 1) {
    callback_->OnKoltSignalConnected(trace_id_);
    cookie_state_ = 0;
    if (server_type_ != 0)
      SendHoldOnMsg();
  }
  if (pub)
    callback_->OnPublishResult(stream, result, audio, video, cmd.invoke_id,
                               status);
  else
    callback_->OnSubscribeResult(stream, result, audio, video, cmd.invoke_id,
                                 status);
  FreeCommandExtraData(&cmd);
}

// Matches a final answer to its saved command and reports the result. Without a callback the
// answer is skipped and the command stays in sent_requests_.
void SignalingProcessor::OnFinalResponse(const SignalingMessage& message) {
  if (callback_ == nullptr) {
    ZLOGE("Skip msg, cause without callback");
    return;
  }
  // Heartbeats are handled before the lookup because PostHeartbeatRequest saves no command for
  // them. A missing record counts as code 0, which OnReceiveHeartBeat takes as a failure.
  if (message.sub_type == kolt::kSubTypeHeartbeat) {
    const auto* r = static_cast<const kolt::CodeResponse*>(message.extra_data);
    OnReceiveHeartBeat(r ? r->code : 0);
    return;
  }
  SignalingResponse(message.msg_id, message.sub_type);
  auto it = sent_requests_.find(message.msg_id);
  if (it == sent_requests_.end()) {
    ZLOGW("recv unsaved msg, msgid=%u subtype=%s msgtype=%d ssrc=%u",
          message.msg_id, kolt::SignalingSubTypeName(message.sub_type),
          static_cast<int>(message.msg_type), message.ssrc);
    return;
  }
  // The command leaves the map before any callback runs, so a callback may clear or add requests
  // without upsetting this one. A second answer with the same id then ends in the unsaved branch
  // above.
  SignalCommand cmd = std::move(it->second);
  sent_requests_.erase(it);
  const SignalCommonStatus status = StatusOf(cmd);
  const char* url = cmd.url.c_str();

  switch (message.sub_type) {
    case kolt::kSubTypeCon:
      ZLOGE("skip connect rsp");
      break;
    case kolt::kSubTypePub:
    case kolt::kSubTypeSub:
      HandleStreamResult(cmd, message, status);
      // HandleStreamResult released only its own copy; this drops the reference held here. If the
      // command was queued again, the queue has its own reference and the record survives.
      cmd.extra_data.reset();
      return;
    case kolt::kSubTypePubUpdate:
    case kolt::kSubTypeSubUpdate: {
      const bool pub = message.sub_type == kolt::kSubTypePubUpdate;
      const auto* r = static_cast<const kolt::UpdResponse*>(message.extra_data);
      SignalingMessage ack = message;
      ack.msg_type = kolt::kMsgTypeFinalResponseAck;
      // Unlike the first PUB and SUB answers, an update answer is acknowledged even when its code
      // is 409.
      SendMessage(ack, kFinalRespAck, true, false);
      ZLOGI(pub ? "pub upd final-rsp, code=%d, msg id=%u, need_callback=%d, "
                  "signal_cost_time=%lld sendcnt=%d url=%s minisdp %s"
                : "sub upd final-rsp, code=%d, msg id=%u, need_callback=%d, "
                  "signal_cost_time=%lld sendcnt=%d url=%s minisdp %s",
            r->code, message.msg_id, cmd.need_callback ? 1 : 0,
            static_cast<long long>(status.sct), status.stc, url,
            SdpText(r->mini_sdp).c_str());
      if (r->code == kRepeatCode) {
        ZLOGE(pub ? "Skip pub update msg, cause repeat"
                  : "Skip sub update msg, cause repeat");
      } else if (cmd.need_callback) {
        StreamParam stream;
        stream.url = cmd.url;
        // Both kinds in our stream mode, as the first answers.
        stream.stream_mode = static_cast<int32_t>(stream_mode_);
        kolt::ParseSdpToStreamParam(r->mini_sdp, &stream, cmd.invoke_id);
        const int32_t result =
            kolt::KoltCodeToSignalingCode(r->code, cmd.invoke_id, cmd.url);
        if (pub)
          callback_->OnPublishUpdate(stream, result, cmd.invoke_id, status);
        else
          callback_->OnSubscribeUpdate(stream, result, cmd.invoke_id, status);
      } else {
        ZLOGI(pub ? "[n_sig][inv:%s][repub] skip OnPublishUpdate callback, "
                    "callback=%p need_callback %d"
                  : "[n_sig][inv:%s][resub] skip OnSubscribeUpdate callback, "
                    "callback=%p need_callback %d",
              cmd.invoke_id.c_str(), static_cast<void*>(callback_), 0);
      }
      break;
    }
    case kolt::kSubTypeStop: {
      const auto* r =
          static_cast<const kolt::CodeResponse*>(message.extra_data);
      ZLOGI(
          "stop final-rsp, code=%u, signal_type=%d, need_callback=%d, "
          "signal_cost_time=%lld sendcnt=%d url=%s",
          r->code, cmd.signal_type, cmd.need_callback ? 1 : 0,
          static_cast<long long>(status.sct), status.stc, url);
      if (r->code != kRepeatCode && cmd.need_callback) {
        const int32_t result =
            kolt::KoltCodeToSignalingCode(r->code, cmd.invoke_id, cmd.url);
        // Unsubscribe and unpublish share the stop subtype on the wire, so only the saved
        // signal_type tells which callback is due.
        if (cmd.signal_type == kolt::kSignalUnsub)
          callback_->OnUnsubscribe(cmd.url, result, cmd.invoke_id, status);
        else if (cmd.signal_type == kolt::kSignalUnpub)
          callback_->OnUnpublish(cmd.url, result, cmd.invoke_id, status);
      } else {
        ZLOGE("[n_sig][inv:%s]skip stop callback, code=%u cb=%d",
              cmd.invoke_id.c_str(), r->code, cmd.need_callback ? 1 : 0);
      }
      break;
    }
    case kolt::kSubTypeDisconnect: {
      const auto* r =
          static_cast<const kolt::CodeResponse*>(message.extra_data);
      // State 2 also silences OnTimer, so the zero keepalive time set here does not raise a
      // heartbeat failure on top of the disconnect.
      cookie_state_ = 2;
      trace_id_.clear();
      keepalive_time_ = 0;
      ZLOGI("disconnect final-rsp, code=%d, signal_type=%d, url=%s", r->code,
            cmd.signal_type, url);
      if (r->code == kRepeatCode)
        ZLOGE("Skip disconnect update msg, cause repeat");
      break;
    }
    case kolt::kSubTypeMtuDetect:
    case kolt::kSubTypeMtuEnd:
      break;
    case kolt::kSubTypeRefresh: {
      const auto* r =
          static_cast<const kolt::RefreshResponse*>(message.extra_data);
      ZLOGI(
          "Refresh final response: msgid=%u, code=%d, 302_ip=%s, "
          "302_port=%d",
          message.msg_id, r->code, r->session.redirect_ip.c_str(),
          r->session.redirect_port);
      if (r->code == 200) {
        auto found = mobility_.refreshes.find(message.msg_id);
        if (mobility_.start_time != 0 && found != mobility_.refreshes.end()) {
          // The times run from the start of the whole mobility attempt, not from this one refresh.
          // stc is the position of the answered refresh: the second entry has distance 1 and gives
          // 2.
          SignalCommonStatus s;
          s.sst = mobility_.start_time;
          s.set = ZephnetNowMillis();
          s.sct = s.set - s.sst;
          s.stc = static_cast<int32_t>(
                      std::distance(mobility_.refreshes.begin(), found)) +
                  1;
          callback_->OnMobilityResult(mobility_.domain, mobility_.sessionid,
                                      mobility_.nonce, s);
          // Runs after the callback, which still needs the record's fields. It empties the list of
          // refreshes, so later answers from the same attempt find no match and the result is
          // reported once.
          ResetMobilityRecord();
        }
      } else {
        // A refused refresh costs the whole connection, whatever the code.
        OnSignalLost(-10);
      }
      break;
    }
    default:
      ZLOGW(
          "Unsupported final response type=%d msgid=%u sigtype=%d "
          "kolttype=%d url=%s",
          static_cast<int>(message.sub_type), message.msg_id, cmd.signal_type,
          cmd.message_type, url);
      break;
  }
  FreeCommandExtraData(&cmd);
}

// Handles the server's early sign that a request has arrived: takes over its trace id, stops the
// resending, and leaves the result to OnFinalResponse. The record is a plain byte buffer without a
// terminator, hence the copy by range; a missing one clears the trace id.
void SignalingProcessor::OnTempResponse(const SignalingMessage& message) {
  const auto* trace = static_cast<const kolt::ByteBuffer*>(message.extra_data);
  trace_id_ = trace ? std::string(trace->begin(), trace->end()) : "";
  ZLOGD("StopSignalingResend msgid %d", message.msg_id);
  StopSignalingResend(message.msg_id);
  const char* tag = message.sub_type == kolt::kSubTypeCon   ? "connect"
                    : message.sub_type == kolt::kSubTypePub ? "publish"
                    : message.sub_type == kolt::kSubTypeSub ? "subscribe"
                                                            : "";
  ZLOGD("Receive tempResponse from server tag %s traceid %s @%lld\n", tag,
        trace_id_.c_str(), static_cast<long long>(ZephnetNowMillis()));
  if (first_temp_pending_ && callback_ != nullptr) {
    // Cleared before the call, so the callback fires once until Reset arms it again. Without a
    // callback the flag stays set for a later response.
    first_temp_pending_ = false;
    callback_->OnFirstTempResponse();
  }
}

int32_t SignalingProcessor::OnReceiveSignalingData(const ByteDataMsg* msg) {
  if (msg == nullptr || !msg->buffer || msg->received == 0)
    return -1;
  // Any packet with data counts as a sign of life, even one that Parse rejects. The stamp has to
  // come before Parse, because a disconnect in this very packet sets the time back to 0 and that
  // must last.
  keepalive_time_ = ZephnetNowMillis();
  const avbase::Buffer* b = msg->buffer.get();
  if (b->payload() != nullptr && b->size() > 0)
    app_.Parse(b->payload(), static_cast<size_t>(b->size()));
  return 0;
}

// Checks the connection in a fixed order: broken, recovered, warned, then heartbeat due. A
// last_heartbeat_time_ of 0 means none has been sent yet, which turns off the first three checks,
// while the fourth sees a long gap and sends the first one. With a warn interval of 3000 and a
// timeout of 10000, silence of 4000 warns and silence of 10001 breaks the connection.
void SignalingProcessor::OnTimer() {
  if (cookie_state_ != 0 || callback_ == nullptr)
    return;
  const SignalConfig c = callback_->GetSignalConfig();
  const int64_t now = ZephnetNowMillis();
  // Unsigned differences: a time of 0 ("never") reads as long ago.
  auto since = [now](int64_t t) {
    return static_cast<uint64_t>(now) - static_cast<uint64_t>(t);
  };
  uint64_t elapsed = since(keepalive_time_);
  if (elapsed > static_cast<uint64_t>(c.heartbeat_response_timeout) &&
      last_heartbeat_time_ != 0) {
    OnHeartBroken();
    return;
  }
  // A nonzero warned_time_ means a warning is outstanding. OnHeartRecovered sets it to 0, so each
  // recovery is reported once.
  if (elapsed < static_cast<uint64_t>(c.heartbeat_warn_interval) &&
      warned_time_ != 0 && last_heartbeat_time_ != 0) {
    OnHeartRecovered();
    elapsed = since(keepalive_time_);
  }
  // The second condition spaces the warnings: while silence goes on, the next one comes only after
  // another full warn interval.
  if (elapsed > static_cast<uint64_t>(c.heartbeat_warn_interval) &&
      since(warned_time_) > static_cast<uint64_t>(c.heartbeat_warn_interval) &&
      last_heartbeat_time_ != 0) {
    warned_time_ = now;
    OnHeartWarned();
  }
  if (since(last_heartbeat_time_) >
      static_cast<uint64_t>(c.heartbeat_retransmission_interval)) {
    PostHeartbeatRequest();
    last_heartbeat_time_ = now;
  }
}

// Sends the client role as a one-byte heartbeat record. A role change is only logged, since the
// current role travels with each heartbeat anyway.
void SignalingProcessor::PostHeartbeatRequest() {
  if (cookie_state_ != 0) {
    ZLOGW("post heart-beat fail, not connected yet, client_role=%u",
          client_role_);
    return;
  }
  const uint16_t msg_id = NextMsgId();
  if (!heartbeat_started_) {
    heartbeat_started_ = true;
    last_role_ = client_role_;
    ZLOGI("first heartbeat, msgid=%u client_role=%u", msg_id, client_role_);
  } else if (client_role_ != last_role_) {
    ZLOGI("client role change, msgid=%u client_role=%u last_role=%u", msg_id,
          client_role_, last_role_);
    last_role_ = client_role_;
  }
  // A local copy whose address goes into the message, so it is valid only until SendMessage
  // returns.
  uint8_t role = client_role_;
  SignalingMessage m;
  m.msg_id = msg_id;
  m.sub_type = kolt::kSubTypeHeartbeat;
  m.msg_type = kolt::kMsgTypeRequest;
  m.extra_data = &role;
  SendMessage(m, "Heartbeat", false, false);
}

void SignalingProcessor::OnReceiveHeartBeat(uint16_t code) {
  if (code == 200) {
    keepalive_time_ = ZephnetNowMillis();
    return;
  }
  ZLOGE("Keep alive failed once, code=%u", code);
  // One refused heartbeat is enough to give up the connection; there is no retry count.
  OnSignalLost(-1);
}

// Ends a connection that has been silent for too long. With last_heartbeat_time_ back at 0, the
// silence checks stay off until the next connection has sent its first heartbeat.
void SignalingProcessor::OnHeartBroken() {
  keepalive_time_ = 0;
  last_heartbeat_time_ = 0;
  heartbeat_started_ = false;
  ZLOGI("heart broken, prev stat=%d", cookie_state_);
  OnSignalLost(-11);
}

void SignalingProcessor::OnHeartWarned() {
  ZLOGI("heart Warning, prev stat=%d", cookie_state_);
  if (callback_ != nullptr)
    callback_->OnSignalMessage("", 13, nullptr, 0, 0, 0);
}

void SignalingProcessor::OnHeartRecovered() {
  ZLOGI("heart Recover, prev stat=%d", cookie_state_);
  warned_time_ = 0;
  if (callback_ != nullptr)
    callback_->OnSignalMessage("", 14, nullptr, 0, 0, 0);
}

// Common end of a failed connection: -1 is a refused heartbeat, -10 a refused refresh, -11 too
// long a silence. Saved and held commands are left alone; ClearSignaling or Reset removes those.
void SignalingProcessor::OnSignalLost(int32_t reason) {
  cookie_state_ = 2;
  trace_id_.clear();
  cookie_.clear();
  heartbeat_started_ = false;
  ResetMobilityRecord();
  // Comes last, so a callback that starts a new connection finds state 2 and its changes are not
  // overwritten here.
  if (callback_ != nullptr)
    callback_->OnSignalBroken(reason);
}

void SignalingProcessor::ResetMobilityRecord() {
  ZLOGI("mobility record reset, domain=%s sessionid=%s nonce=%s",
        mobility_.domain.c_str(), mobility_.sessionid.c_str(),
        mobility_.nonce.c_str());
  mobility_ = MobilityRecord();
}

void SignalingProcessor::SetKeepaliveNow() {
  keepalive_time_ = ZephnetNowMillis();
}

// Forgets the commands of one url, or all of them when url is empty. No callback is made for them,
// and an answer that still arrives is logged as unsaved. Held commands are dropped only in the
// empty case.
void SignalingProcessor::ClearSignaling(const std::string& url) {
  ZLOGI("clear all signaling, url=%s", url.c_str());
  for (auto it = sent_requests_.begin(); it != sent_requests_.end();) {
    if (url.empty() || it->second.url == url) {
      FreeCommandExtraData(&it->second);
      it = sent_requests_.erase(it);
    } else {
      ++it;
    }
  }
  if (url.empty() && server_type_ != 0) {
    for (SignalCommand& c : hold_on_)
      FreeCommandExtraData(&c);
    hold_on_.clear();
  }
}

// Returns to the disconnected state without telling the callback. next_msg_id_ is left running, so
// new requests do not start over with ids that late answers to the old ones may still carry.
void SignalingProcessor::Reset() {
  ZLOGI("signal processor reset, stream_mode=%d server_type=%d",
        static_cast<int>(stream_mode_), static_cast<int>(server_type_));
  cookie_.clear();
  cookie_state_ = 2;
  trace_id_.clear();
  keepalive_time_ = 0;
  warned_time_ = 0;
  last_heartbeat_time_ = 0;
  // A nonzero type, so after a reset SendSignaling again holds commands back until the first one
  // is answered.
  server_type_ = 1;
  first_temp_pending_ = true;
  connection_message_pending_ = true;
  // The commands' records go with their last copies.
  received_requests_.clear();
  sent_requests_.clear();
  hold_on_.clear();
  heartbeat_started_ = false;
  ResetMobilityRecord();
  history_nonce_.clear();
}

}  // namespace zephnet
