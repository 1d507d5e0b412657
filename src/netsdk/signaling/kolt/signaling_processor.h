// The request/response machine of Kolt signaling: the cookie gate that
// lets the first command of a connection out alone and holds the rest,
// the table of sent requests answered by final responses, the server's own
// requests (answered and deduplicated), heartbeat supervision and the
// mobility record. The concrete processors (recorder, reliable) serialise
// and send; this base cannot send. Runs on the signaling thread only.
#ifndef NETSDK_SIGNALING_KOLT_SIGNALING_PROCESSOR_H_
#define NETSDK_SIGNALING_KOLT_SIGNALING_PROCESSOR_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "netsdk/common/netsdk_types.h"
#include "netsdk/common/stream_param.h"
#include "netsdk/signaling/kolt/trtc_rtcp_app.h"
#include "netsdk/signaling/qos_msg_param.h"

namespace zephnet {

class ByteDataMsg;

// One command. Copies share `extra_data`: the record is freed once, when
// the last copy (sent table, hold-on list, recorder, resend) lets go.
struct SignalCommand {
  std::string invoke_id;
  int32_t signal_type = 0;
  int64_t create_time = 0;
  std::string url;
  int64_t last_send_time = 0;
  int64_t stop_resend_time = 0;
  int32_t send_count = 1;
  // shared_ptr<void> keeps the deleter of the type it was made from, so a record built with
  // make_shared<PubParam> is destroyed as a PubParam. Nothing here names that type, so whoever
  // reads the record must pick the cast from the message sub-type.
  std::shared_ptr<void> extra_data;
  int32_t message_type = 0;
  // Wider than the 16-bit ids on the wire, so -1 lies outside 0..65535 and can mean that no id has
  // been given yet.
  int32_t msg_id = -1;
  bool need_callback = false;
  bool first_request = false;
  bool connection_message = false;
  int32_t transport_sn = -1;
  bool timed_out = false;
};

class SignalingProcessorCallback {
 public:
  virtual ~SignalingProcessorCallback() = default;
  virtual void OnSignalMessage(const std::string& tag,
                               int32_t code,
                               const uint8_t* bytes,
                               size_t size,
                               int64_t param1,
                               int64_t param2) = 0;
  // `code` is not the server's answer code. In stream mode 1 a 200 answer without tracks arrives
  // as 9, while one with an enabled audio track arrives as 0.
  virtual void OnPublishResult(const StreamParam& stream,
                               int32_t code,
                               const RtpExtensionUriList& audio,
                               const RtpExtensionUriList& video,
                               const std::string& invoke_id,
                               const SignalCommonStatus& status) = 0;
  virtual void OnSubscribeResult(const StreamParam& stream,
                                 int32_t code,
                                 const RtpExtensionUriList& audio,
                                 const RtpExtensionUriList& video,
                                 const std::string& invoke_id,
                                 const SignalCommonStatus& status) = 0;
  virtual void OnSubscribeUpdate(const StreamParam& stream,
                                 int32_t code,
                                 const std::string& invoke_id,
                                 const SignalCommonStatus& status) = 0;
  virtual void OnUnsubscribe(const std::string& url,
                             int32_t code,
                             const std::string& invoke_id,
                             const SignalCommonStatus& status) = 0;
  virtual void OnPublishUpdate(const StreamParam& stream,
                               int32_t code,
                               const std::string& invoke_id,
                               const SignalCommonStatus& status) = 0;
  virtual void OnUnpublish(const std::string& url,
                           int32_t code,
                           const std::string& invoke_id,
                           const SignalCommonStatus& status) = 0;
  virtual void OnSendData(const uint8_t* data, size_t size, uint8_t flag) = 0;
  virtual void OnQosMessage(const std::string& tag,
                            int32_t code,
                            rtc::scoped_refptr<QosMsgParamBase> record) = 0;
  virtual void OnKoltSignalConnected(const std::string& trace_id) = 0;
  // Reasons covered by the tests: -1 for a heartbeat answered 503, -10 for a refresh answered 404,
  // -11 after about 90 s without an answer.
  virtual void OnSignalBroken(int32_t reason) = 0;
  virtual SignalConfig GetSignalConfig() = 0;
  virtual void OnFirstTempResponse() = 0;
  virtual void OnSignalTimeout() = 0;
  virtual void OnMobilityResult(const std::string& domain,
                                const std::string& sessionid,
                                const std::string& nonce,
                                const SignalCommonStatus& status) = 0;
  virtual void OnSlbIpChange(const std::string& address, uint16_t port) = 0;
  virtual void OnAckCount(int32_t count) = 0;
  virtual void OnResend() = 0;
};

struct MobilityRecord {
  int64_t start_time = 0;
  std::map<uint16_t, std::string> refreshes;
  std::string sessionid;
  std::string domain;
  std::string nonce;
};

// A concrete SendSignaling first asks the base version, the gate. Only on true does it take an id
// from NextMsgId, store the command with SaveRequest and hand it to PostRequest, which ends in the
// virtual SendMessage. A final response is later matched to the stored command by its message id.
class SignalingProcessor
    : public kolt::TrtcRtcpAppInterface::TrtcRtcpAppHandlerInterface {
 public:
  explicit SignalingProcessor(uint32_t stream_mode);
  ~SignalingProcessor() override;
  SignalingProcessor(const SignalingProcessor&) = delete;
  SignalingProcessor& operator=(const SignalingProcessor&) = delete;

  // Held as a raw pointer, so the callback object has to stay alive while messages or timer ticks
  // can still reach the processor.
  void SetCallback(SignalingProcessorCallback* callback) {
    callback_ = callback;
  }

  // Codec handler.
  void OnRequest(const kolt::SignalingMessage& message) override;
  // A 601 to a publish brings the cookie: the publish is sent again and the held commands follow,
  // with no ack and no result. A 409 removes the command without ack or result. A 200 is acked and
  // then reported. Heartbeat answers are handled even though no stored request has their id.
  void OnFinalResponse(const kolt::SignalingMessage& message) override;
  void OnTempResponse(const kolt::SignalingMessage& message) override;
  void OnMobility(const std::string& nonce) override {}

  // Drops both sent and held commands. Their records are freed here unless another copy of the
  // command still holds them.
  virtual void Reset();
  // -1 without a received packet; otherwise 0 whatever the parse gives.
  virtual int32_t OnReceiveSignalingData(const ByteDataMsg* msg);
  // `message.extra_data` is a raw pointer that may refer to a short-lived object, so an override
  // has to serialise or copy what it needs before it returns.
  virtual void SendMessage(const kolt::SignalingMessage& message,
                           const std::string& tag,
                           bool reliable,
                           bool quiet) {}
  // Drives the heartbeats and the silence checks, so both are only as exact as the caller's tick.
  // Heartbeats go out about every 2000 ms, and none while cookie_state_ is 2.
  virtual void OnTimer();
  virtual void ClearSignaling(const std::string& url);
  // The gate: true when the command may go out now.
  virtual bool SendSignaling(int32_t signal_type,
                             const std::string& url,
                             std::shared_ptr<void> extra_data,
                             int32_t message_type,
                             const std::string& invoke_id,
                             bool record,
                             bool need_callback);
  virtual void ReceiveJoinInfo(const JoinInfo& join) {}
  virtual void SignalingResponse(uint16_t msg_id, uint32_t message_type) {}
  virtual void StopSignalingResend(uint16_t msg_id) {}

  // The next message id not held by an unanswered command.
  uint16_t NextMsgId();
  // Has to run before the request can be answered: an answer whose id is not in the table is only
  // logged as unsaved. The entry also keeps NextMsgId from giving the id out again.
  void SaveRequest(uint16_t msg_id, const SignalCommand& command);
  // `extra_data` is only borrowed. The copy stored by SaveRequest is what keeps the record alive.
  void PostRequest(uint32_t message_type,
                   uint16_t msg_id,
                   void* extra_data,
                   const std::string& invoke_id,
                   bool reliable);
  void SendSignalingWithCookie(int32_t signal_type,
                               const std::string& url,
                               std::shared_ptr<void> extra_data,
                               int32_t message_type,
                               const std::string& invoke_id);
  void SendHoldOnMsg();
  void PostHeartbeatRequest();
  void OnReceiveHeartBeat(uint16_t code);
  void OnHeartBroken();
  void OnHeartWarned();
  void OnHeartRecovered();
  void OnSignalLost(int32_t reason);
  void ResetMobilityRecord();
  void SetKeepaliveNow();

  // State, for the facade and tests.
  uint32_t cookie_state() const { return cookie_state_; }
  uint32_t server_type() const { return server_type_; }
  // With type 0 the gate holds nothing back, and a publish followed by a subscribe both leave at
  // once.
  void set_server_type(uint32_t type) { server_type_ = type; }
  const std::string& cookie() const { return cookie_; }
  void ClearCookie() { cookie_.clear(); }
  uint8_t client_role() const { return client_role_; }
  uint32_t stream_mode() const { return stream_mode_; }
  const std::string& trace_id() const { return trace_id_; }
  void set_client_role(uint8_t role) { client_role_ = role; }
  size_t sent_size() const { return sent_requests_.size(); }
  size_t hold_on_size() const { return hold_on_.size(); }
  int64_t keepalive_time() const { return keepalive_time_; }
  // Points at a member, so it is valid only as long as the processor itself.
  kolt::TrtcRtcpApp* app() { return &app_; }
  MobilityRecord* mobility() { return &mobility_; }

 protected:
  // Ids the subclass still tracks (the recorder's records).
  virtual bool MsgIdInUse(uint16_t msg_id) const {
    // An override that tracks further ids must still cover the sent table, or a new command could
    // take the id of one that is waiting for its answer.
    return sent_requests_.count(msg_id) != 0;
  }
  // Runs for repeated requests too, because the first answer may have been lost. DISC is the
  // exception and gets no answer.
  void AnswerServerRequest(uint16_t msg_id, uint32_t sub_type);

  std::string cookie_;
  uint32_t server_type_ = 1;
  kolt::TrtcRtcpApp app_;
  SignalingProcessorCallback* callback_ = nullptr;
  // Wraps from 65535 to 0 as a 16-bit value, so a long-lived connection meets old ids again and
  // has to skip those still outstanding.
  uint16_t next_msg_id_ = 100;
  // Lets a repeated id be answered without being acted on twice. Old entries go only when another
  // request is stored, not by a timer.
  std::map<uint16_t, SignalCommand> received_requests_;
  std::map<uint16_t, SignalCommand> sent_requests_;
  // Commands waiting for the cookie. They have no message id yet, since one is taken only after
  // the gate lets a command out.
  std::list<SignalCommand> hold_on_;
  // 2: nothing sent yet, and unpublish, unsubscribe and DISC are refused. 1: the first command is
  // out and later ones wait. 0: the gate is open. A broken connection leads back to 2.
  uint32_t cookie_state_ = 2;
  // Zero means not set. SetKeepaliveNow stamps it, and a DISC from the server clears it, even a
  // repeated one.
  int64_t keepalive_time_ = 0;
  int64_t warned_time_ = 0;
  int64_t last_heartbeat_time_ = 0;
  std::string trace_id_;
  bool first_temp_pending_ = true;
  bool first_request_pending_ = true;
  bool connection_message_pending_ = true;
  uint8_t client_role_ = 0;
  uint8_t last_role_ = 0;
  bool heartbeat_started_ = false;
  MobilityRecord mobility_;
  // Fixed at construction, because it decides how a publish answer without tracks is reported.
  const uint32_t stream_mode_;
  std::string history_nonce_;

 private:
  void HandleStreamResult(const SignalCommand& command,
                          const kolt::SignalingMessage& message,
                          const SignalCommonStatus& status);
  void FreeCommandExtraData(SignalCommand* command);
};

}  // namespace zephnet

#endif  // NETSDK_SIGNALING_KOLT_SIGNALING_PROCESSOR_H_
