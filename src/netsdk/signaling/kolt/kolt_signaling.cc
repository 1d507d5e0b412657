/*
 * Adapts stream requests to Kolt signaling and carries the results back to a listener. The
 * constructor picks one of two processors from the mode and registers this object as its callback.
 * Outgoing calls build a shared parameter record, with helpers or in place, and hand it to the
 * processor's SendSignaling together with a signal id and a sub type. Incoming bytes and timer
 * ticks go to that same processor, whose events arrive at the On... methods and pass on to
 * callback_ when it is set. Connection events are flattened into numeric OnMessage codes on the
 * way.
 */
#include "netsdk/signaling/kolt/kolt_signaling.h"

#include "netsdk/common/logger.h"
#include "netsdk/common/netsdk_msg.h"
#include "netsdk/signaling/kolt/recorder_signaling_processor.h"
#include "netsdk/signaling/kolt/reliable_signaling_processor.h"
#include "netsdk/signaling/kolt/signaling_catalogue.h"
#include "netsdk/signaling/kolt/signaling_helper.h"

namespace zephnet {

namespace {

// Mode 0 is the one value that selects the reliable processor; every other value, negative ones
// included, selects the recorder processor.
std::unique_ptr<SignalingProcessor> CreateSignalingProcessor(int32_t mode) {
  if (mode == 0)
    return std::make_unique<ReliableSignalingProcessor>(0);
  // The cast keeps the bits of the mode, so 3 stays 3 while -1 reaches the recorder processor as
  // 4294967295.
  return std::make_unique<RecorderSignalingProcessor>(
      static_cast<uint32_t>(mode));
}

}  // namespace

KoltSignaling::KoltSignaling(int32_t mode)
    : processor_(CreateSignalingProcessor(mode)) {
  ZLOGI("create signal handler, mode=%d, handler=%p", mode,
        static_cast<void*>(processor_.get()));
  // Registered in the constructor body, once processor_ is in place. Events that arrive before
  // callback_ is set are dropped by the null tests in the On... methods.
  processor_->SetCallback(this);
}

KoltSignaling::~KoltSignaling() = default;

void KoltSignaling::Reset() {
  ZLOGI("kolt signaling reset, handler=%p",
        static_cast<void*>(processor_.get()));
  processor_->Reset();
}

// Returns 0 once the request has been handed to the processor, which doesn't mean the server
// accepted it; that outcome comes later through OnSubscribeResult with its own code. -1 means
// there was no processor and nothing was sent.
int32_t KoltSignaling::Subscribe(StreamSubMsg* msg,
                                 const std::string& invoke_id) {
  const char* inv = invoke_id.c_str();
  ZLOGI_T(inv, "[first_frame] KoltSignaling Sub, url=%s",
          msg->stream.url.c_str());
  if (!processor_) {
    ZLOGE_T(inv, "KoltSignaling::Subscribe Error, signaling_sender_ is null");
    return -1;
  }
  // Shared ownership lets the processor hold on to the record after this method returns, and keeps
  // it valid here for the log lines that follow the send.
  auto param = std::make_shared<kolt::SubParam>();
  kolt::BuildSubParam(param.get(), &msg->stream, processor_->cookie(),
                      msg->requested_exts, invoke_id);
  // Set after BuildSubParam has filled the record, so the builder can't overwrite it, and before
  // the send, so the processor sees the flag.
  param->session.head.flag = 1;
  processor_->SendSignaling(kolt::kSignalSub, msg->stream.url, param,
                            kolt::kSubTypeSub, invoke_id, true, true);
  ZLOGI_T(inv, "[first_frame] KoltSignaling Sub, url=%s",
          msg->stream.url.c_str());
  ZLOGI_T(inv, "[first_frame] KoltSignaling Sub, mini_sdp=%s",
          kolt::DumpMiniSdp(param->mini_sdp).c_str());
  return 0;
}

// Follows the same steps as Subscribe with the publish record and ids. A return of 0 again means
// handed over; the result is delivered through OnPublishResult.
int32_t KoltSignaling::Publish(StreamPubMsg* msg,
                               const std::string& invoke_id) {
  const char* inv = invoke_id.c_str();
  if (!processor_) {
    ZLOGE_T(inv, "KoltSignaling::Publish Error, signaling_sender_ is null");
    return -1;
  }
  auto param = std::make_shared<kolt::PubParam>();
  kolt::BuildPubParam(param.get(), &msg->stream, processor_->cookie(),
                      msg->requested_exts, invoke_id);
  // The session head travels with its flag set.
  param->session.head.flag = 1;
  processor_->SendSignaling(kolt::kSignalPub, msg->stream.url, param,
                            kolt::kSubTypePub, invoke_id, true, true);
  ZLOGI_T(inv, "[first_frame] KoltSignaling Pub, url=%s",
          msg->stream.url.c_str());
  ZLOGI_T(inv, "[first_frame] Pub KoltSignaling, mini_sdp=%s",
          kolt::DumpMiniSdp(param->mini_sdp).c_str());
  return 0;
}

// Unlike Subscribe, the builder takes the whole message and no cookie, and the session head flag
// is left as the builder set it. The processor must exist, since it is used without a test.
int32_t KoltSignaling::SubscribeUpdate(StreamSubUpdateMsg* msg,
                                       const std::string& invoke_id) {
  auto param = std::make_shared<kolt::SubUpdParam>();
  kolt::BuildSubUpdParam(param.get(), msg, invoke_id);
  processor_->SendSignaling(kolt::kSignalSubUpdate, msg->stream.url, param,
                            kolt::kSubTypeSubUpdate, invoke_id, true, true);
  ZLOGI_T(invoke_id.c_str(), "KoltSignaling SubUpdate, url=%s",
          msg->stream.url.c_str());
  ZLOGI_T(invoke_id.c_str(), "KoltSignaling SubUpdate, mini_sdp=%s",
          kolt::DumpMiniSdp(param->mini_sdp).c_str());
  return 0;
}

// The publish counterpart of SubscribeUpdate, with the same need for an existing processor. The
// outcome is reported through OnPublishUpdate, not by the return value.
int32_t KoltSignaling::PublishUpdate(StreamPubUpdateMsg* msg,
                                     const std::string& invoke_id) {
  auto param = std::make_shared<kolt::PubUpdParam>();
  kolt::BuildPubUpdParam(param.get(), msg, invoke_id);
  processor_->SendSignaling(kolt::kSignalPubUpdate, msg->stream.url, param,
                            kolt::kSubTypePubUpdate, invoke_id, true, true);
  ZLOGI_T(invoke_id.c_str(), "KoltSignaling PubUpdate, url=%s",
          msg->stream.url.c_str());
  ZLOGI_T(invoke_id.c_str(), "KoltSignaling PubUpdate, mini_sdp=%s",
          kolt::DumpMiniSdp(param->mini_sdp).c_str());
  return 0;
}

// Tells the listener at once that the stop succeeded, with code 0 and a default status, without
// waiting for an answer. The return value is 0 even when there is no processor to send with.
int32_t KoltSignaling::Unsubscribe(const std::string& url,
                                   const std::string& invoke_id) {
  ZLOGI_T(invoke_id.c_str(), "send unsub cmd, url=%s", url.c_str());
  auto param = std::make_shared<kolt::StopParam>();
  param->url = url;
  if (processor_) {
    // Clearing by url has to come before the send: both calls use the same url, so in the opposite
    // order the clear would also apply to the stop request just issued.
    processor_->ClearSignaling(url);
    processor_->SendSignaling(kolt::kSignalUnsub, url, param,
                              kolt::kSubTypeStop, invoke_id, true, false);
  }
  if (callback_ != nullptr)
    callback_->OnUnsubscribe(url, 0, invoke_id, SignalCommonStatus());
  return 0;
}

// Works like Unsubscribe: earlier signaling for the url is cleared, the stop is sent, and success
// is reported to the listener immediately. Both share StopParam and its sub type, so the signal id
// is what tells the two requests apart.
int32_t KoltSignaling::Unpublish(const std::string& url,
                                 const std::string& invoke_id) {
  ZLOGI_T(invoke_id.c_str(), "Send command unpub, url=%s", url.c_str());
  auto param = std::make_shared<kolt::StopParam>();
  param->url = url;
  if (processor_) {
    processor_->ClearSignaling(url);
    processor_->SendSignaling(kolt::kSignalUnpub, url, param,
                              kolt::kSubTypeStop, invoke_id, true, false);
  }
  if (callback_ != nullptr)
    callback_->OnUnpublish(url, 0, invoke_id, SignalCommonStatus());
  return 0;
}

// Turns a QoS record into a notify request. Returns -1 without sending when the processor, message
// or record is missing, or when the record can't be written as a notify body.
int32_t KoltSignaling::SendRtcpNotify(const NotifySendMsg* msg) {
  if (!processor_) {
    ZLOGE("KoltSignaling::SendRtcpNotify Error, processor is null");
    return -1;
  }
  if (msg == nullptr || !msg->notify)
    return -1;
  // Held by the message's reference while it is read.
  const auto* record = static_cast<const QosMsgParamBase*>(msg->notify.get());
  auto param = std::make_shared<kolt::NotifyParam>();
  // Fills both the body and the notify type on success. A false result ends the call before
  // anything reaches the processor.
  if (!WriteQosNotifyBody(*record, &param->body, &param->notify_type)) {
    // The kind must be tested before the downcast, because msg_code is read through the upstream
    // record type. Other kinds fail without this log line.
    if (record->kind == kQosMsgUpStream) {
      ZLOGE(
          "KoltSignaling::SendRtcpNotify Error, not support upstreaminfo "
          "msgcode=%d.",
          static_cast<const QosMsgParamUpStream*>(record)->msg_code);
    }
    return -1;
  }
  // The stream is identified by its ssrc in the record, as the send below passes an empty url and
  // invoke id.
  param->value = record->ssrc;
  param->flag = record->need_ack ? 1 : 0;
  processor_->SendSignaling(kolt::kSignalNotify, "", param,
                            kolt::kSubTypeNotify, "", false, true);
  return 0;
}

void KoltSignaling::OnTimer() {
  processor_->OnTimer();
}

// Sends the disconnect, drops the session state, then reports code 12 to the listener. The report
// is made even when there is no processor.
void KoltSignaling::Disconnect() {
  ZLOGI("sig disconnected");
  if (processor_) {
    // The send comes before the two clears, so it runs while the cookie and the signaling state
    // are still in place.
    processor_->SendSignaling(kolt::kSignalDisconnect, "",
                              std::make_shared<kolt::DisconnectParam>(),
                              kolt::kSubTypeDisconnect, "", false, true);
    processor_->ClearCookie();
    processor_->ClearSignaling("");
  }
  if (callback_ != nullptr)
    callback_->OnMessage("", 12, nullptr, 0, 0, 0, "");
}

// Returns the processor's own result, or -1 when there is no message or no processor.
int32_t KoltSignaling::OnReceiveSignalingData(const ByteDataMsg* msg) {
  if (msg == nullptr || !processor_)
    return -1;
  return processor_->OnReceiveSignalingData(msg);
}

void KoltSignaling::ReceiveJoinInfo(const JoinInfoMsg* msg) {
  if (msg == nullptr)
    return;
  // The server type is set after the join info is handed over, so it ends up 0 whatever
  // ReceiveJoinInfo did with it.
  processor_->ReceiveJoinInfo(msg->join);
  processor_->set_server_type(0);
}

// The answer depends on the type alone; the processor is tested for existence but not consulted.
// False can therefore mean either "not audio" or "no processor".
bool KoltSignaling::RtpHeaderExtensionIsAudio(int32_t type) {
  if (!processor_) {
    ZLOGE("sig processor is null");
    return false;
  }
  return kolt::IsAudioRtpHeaderExtension(type);
}

bool KoltSignaling::RtpHeaderExtensionIsVideo(int32_t type) {
  if (!processor_) {
    ZLOGE("sig processor is null");
    return false;
  }
  return kolt::IsVideoRtpHeaderExtension(type);
}

// Accepts the settings as a whole or not at all. With four valid values and sfu_connect_timeout at
// 0, all five fall back to the defaults of SignalConfig, and the valid four are lost.
void KoltSignaling::RegisterConfig(const SignalConfig& c) {
  ZLOGI("signal config, heartbeat=[%d, %d], sfu conn=%d, signal=[%d, %d]",
        c.heartbeat_response_timeout, c.heartbeat_retransmission_interval,
        c.sfu_connect_timeout, c.signal_response_timeout,
        c.signal_retransmission_interval);
  if (c.heartbeat_response_timeout < 1 ||
      c.heartbeat_retransmission_interval < 1 || c.sfu_connect_timeout < 1 ||
      c.signal_response_timeout < 1 || c.signal_retransmission_interval < 1) {
    ZLOGE("invalid signaling config, change to default");
    config_ = SignalConfig();
    return;
  }
  config_ = c;
}

// Roles 1 and 2 are kept and anything else becomes 0. The log shows the value as passed in: a role
// of 3 is stored as 0 but logged as 3 with an empty name.
void KoltSignaling::SetClientRole(uint8_t role) {
  const uint8_t kept = role == 1 || role == 2 ? role : 0;
  processor_->set_client_role(kept);
  ZLOGI("client role, original value=%d, name=%s", role,
        role == 1   ? "anchor"
        : role == 2 ? "audience"
                    : "");
}

// Any nonzero prp asks the processor for a keepalive now; a zero leaves its schedule alone.
void KoltSignaling::OnTransportStatistic(const TransportStatistic& stats) {
  if (stats.prp != 0)
    processor_->SetKeepaliveNow();
}

void KoltSignaling::OnSignalMessage(const std::string& tag,
                                    int32_t code,
                                    const uint8_t* bytes,
                                    size_t size,
                                    int64_t param1,
                                    int64_t param2) {
  if (callback_ != nullptr)
    callback_->OnMessage(tag, code, bytes, size, param1, param2, "");
}

void KoltSignaling::OnPublishResult(const StreamParam& stream,
                                    int32_t code,
                                    const RtpExtensionUriList& audio,
                                    const RtpExtensionUriList& video,
                                    const std::string& invoke_id,
                                    const SignalCommonStatus& status) {
  if (callback_ != nullptr)
    callback_->OnPublishResult(stream, code, audio, video, invoke_id, status);
}

void KoltSignaling::OnSubscribeResult(const StreamParam& stream,
                                      int32_t code,
                                      const RtpExtensionUriList& audio,
                                      const RtpExtensionUriList& video,
                                      const std::string& invoke_id,
                                      const SignalCommonStatus& status) {
  if (callback_ != nullptr)
    callback_->OnSubscribeResult(stream, code, audio, video, invoke_id, status);
}

void KoltSignaling::OnSubscribeUpdate(const StreamParam& stream,
                                      int32_t code,
                                      const std::string& invoke_id,
                                      const SignalCommonStatus& status) {
  if (callback_ != nullptr)
    callback_->OnSubscribeUpdate(stream, code, invoke_id, status);
}

void KoltSignaling::OnUnsubscribe(const std::string& url,
                                  int32_t code,
                                  const std::string& invoke_id,
                                  const SignalCommonStatus& status) {
  if (callback_ != nullptr)
    callback_->OnUnsubscribe(url, code, invoke_id, status);
}

void KoltSignaling::OnPublishUpdate(const StreamParam& stream,
                                    int32_t code,
                                    const std::string& invoke_id,
                                    const SignalCommonStatus& status) {
  if (callback_ != nullptr)
    callback_->OnPublishUpdate(stream, code, invoke_id, status);
}

void KoltSignaling::OnUnpublish(const std::string& url,
                                int32_t code,
                                const std::string& invoke_id,
                                const SignalCommonStatus& status) {
  if (callback_ != nullptr)
    callback_->OnUnpublish(url, code, invoke_id, status);
}

void KoltSignaling::OnSendData(const uint8_t* data, size_t size, uint8_t flag) {
  if (callback_ != nullptr)
    callback_->OnSendByteData(data, size, flag);
}

// The record is moved along, so its reference passes to the listener without an extra count being
// taken and released.
void KoltSignaling::OnQosMessage(const std::string& tag,
                                 int32_t code,
                                 rtc::scoped_refptr<QosMsgParamBase> record) {
  if (callback_ != nullptr)
    callback_->OnQosMessage(tag, code, std::move(record));
}

// Reported as OnMessage code 11, the counterpart of the 12 sent by Disconnect. The trace id
// travels in the last argument, which the other OnMessage calls here leave empty.
void KoltSignaling::OnKoltSignalConnected(const std::string& trace_id) {
  ZLOGI("sig connected");
  if (callback_ != nullptr)
    callback_->OnMessage("", 11, nullptr, 0, 0, 0, trace_id);
}

// Reported as code 1, with the reason in the first numeric parameter.
void KoltSignaling::OnSignalBroken(int32_t reason) {
  if (callback_ != nullptr)
    callback_->OnMessage("", 1, nullptr, 0, reason, 0, "");
}

void KoltSignaling::OnFirstTempResponse() {
  if (callback_ != nullptr)
    callback_->OnFirstTempResponse();
}

// Reported as code 0 with -4 as the first parameter, so a listener must not read code 0 in
// OnMessage as success, though 0 is what Unsubscribe and Unpublish pass for it.
void KoltSignaling::OnSignalTimeout() {
  if (callback_ != nullptr)
    callback_->OnMessage("", 0, nullptr, 0, -4, 0, "");
}

void KoltSignaling::OnMobilityResult(const std::string& domain,
                                     const std::string& sessionid,
                                     const std::string& nonce,
                                     const SignalCommonStatus& status) {
  if (callback_ != nullptr)
    callback_->OnMobilityResult(domain, sessionid, nonce, status);
}

void KoltSignaling::OnSlbIpChange(const std::string& address, uint16_t port) {
  if (callback_ != nullptr)
    callback_->OnSlbIpChange(address, port);
}

void KoltSignaling::OnAckCount(int32_t count) {
  if (callback_ != nullptr)
    callback_->OnAckCount(count);
}

void KoltSignaling::OnResend() {
  if (callback_ != nullptr)
    callback_->OnResend();
}

}  // namespace zephnet
