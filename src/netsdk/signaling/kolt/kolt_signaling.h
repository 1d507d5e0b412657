// The one object through which the signaling plugin uses Kolt signaling:
// stream messages, notifications, disconnect, configuration and client role
// become commands for its processor (reliable for mode 0, recorder for any
// other), and every result and event of the processor passes through it to
// the plugin. Signaling thread only; no lock.
#ifndef NETSDK_SIGNALING_KOLT_KOLT_SIGNALING_H_
#define NETSDK_SIGNALING_KOLT_KOLT_SIGNALING_H_

#include <memory>
#include <string>

#include "netsdk/signaling/kolt/signaling_processor.h"

namespace zephnet {

// The messages are taken by pointer only, so declaring them is enough here; code that builds one,
// as the test does with StreamPubMsg, includes netsdk/common/netsdk_msg.h itself.
class StreamSubMsg;
class StreamPubMsg;
class StreamSubUpdateMsg;
class StreamPubUpdateMsg;
class NotifySendMsg;
class JoinInfoMsg;

// What the plugin implements to hear from KoltSignaling. Every method but the destructor is pure,
// so an implementer has to override them all, even those it ignores. Some calls arrive while a
// command is still running: Unsubscribe reports before it returns, so an implementer must be ready
// to be entered from its own call.
class SignalingBaseCallback {
 public:
  virtual ~SignalingBaseCallback() = default;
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
  // Code 0 does not prove that a STOP went out. In state 2 the STOP is refused and no packet
  // leaves, yet 0 is still reported here.
  virtual void OnUnsubscribe(const std::string& url,
                             int32_t code,
                             const std::string& invoke_id,
                             const SignalCommonStatus& status) = 0;
  virtual void OnPublishResult(const StreamParam& stream,
                               int32_t code,
                               const RtpExtensionUriList& audio,
                               const RtpExtensionUriList& video,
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
  // Carries the same values as OnSignalMessage plus a text. The code tells the events apart; a
  // Disconnect in state 2, for example, arrives as 12.
  virtual void OnMessage(const std::string& tag,
                         int32_t code,
                         const uint8_t* bytes,
                         size_t size,
                         int64_t param1,
                         int64_t param2,
                         const std::string& text) = 0;
  // Hands one finished packet to the plugin for sending. A single command may call it several
  // times: one modify-codec notification arrives here as four packets.
  virtual void OnSendByteData(const uint8_t* data,
                              size_t size,
                              uint8_t flag) = 0;
  virtual void OnQosMessage(const std::string& tag,
                            int32_t code,
                            rtc::scoped_refptr<QosMsgParamBase> record) = 0;
  virtual void OnFirstTempResponse() = 0;
  virtual void OnMobilityResult(const std::string& domain,
                                const std::string& sessionid,
                                const std::string& nonce,
                                const SignalCommonStatus& status) = 0;
  virtual void OnSlbIpChange(const std::string& address, uint16_t port) = 0;
  virtual void OnAckCount(int32_t count) = 0;
  virtual void OnResend() = 0;
};

// Stands between the plugin and the processor by being the processor's callback and holding the
// plugin's. Set the callback before the first command, because results can come from inside the
// command itself.
class KoltSignaling : public SignalingProcessorCallback {
 public:
  // Mode 0: the reliable processor (stream mode 0); any other mode: the
  // recorder processor with that stream mode.
  explicit KoltSignaling(int32_t mode);
  ~KoltSignaling() override;
  // The processor_ member already rules out a copy. Declaring these also keeps the compiler from
  // adding moves, so the object stays at one address for life, as a callback known by its pointer
  // must.
  KoltSignaling(const KoltSignaling&) = delete;
  KoltSignaling& operator=(const KoltSignaling&) = delete;

  // The pointer is borrowed and stored as given. It must stay valid for as long as events can
  // still arrive.
  void SetCallback(SignalingBaseCallback* callback) { callback_ = callback; }

  void Reset();
  int32_t Subscribe(StreamSubMsg* msg, const std::string& invoke_id);
  int32_t SubscribeUpdate(StreamSubUpdateMsg* msg,
                          const std::string& invoke_id);
  // Reported to the caller at once with code 0, whatever the gate decides.
  int32_t Unsubscribe(const std::string& url, const std::string& invoke_id);
  // The return value covers the request only; the outcome comes through OnPublishResult. An
  // accepted call returns 0 and may already have passed its packet to OnSendByteData.
  int32_t Publish(StreamPubMsg* msg, const std::string& invoke_id);
  int32_t PublishUpdate(StreamPubUpdateMsg* msg, const std::string& invoke_id);
  // Reports code 0 through OnUnpublish at once, as Unsubscribe does through OnUnsubscribe, even
  // when no packet is sent.
  int32_t Unpublish(const std::string& url, const std::string& invoke_id);
  // -1 for a record that is not sent (kind, or upstream msg_code not 3).
  int32_t SendRtcpNotify(const NotifySendMsg* msg);
  void OnTimer();
  // Reports 12 through OnMessage even in state 2, where no packet is sent; the cookie is empty
  // afterwards.
  void Disconnect();
  int32_t OnReceiveSignalingData(const ByteDataMsg* msg);
  void ReceiveJoinInfo(const JoinInfoMsg* msg);
  bool RtpHeaderExtensionIsAudio(int32_t type);
  bool RtpHeaderExtensionIsVideo(int32_t type);
  // Any of the five response and resend timings below 1 puts back the
  // whole default record.
  void RegisterConfig(const SignalConfig& config);
  // The role is kept in the processor, not here. Role 2 reads back as 2, whereas 3 is logged with
  // its original value and reads back as 0.
  void SetClientRole(uint8_t role);
  void OnTransportStatistic(const TransportStatistic& stats);
  // Points at the live record, so a pointer taken earlier shows the values of a later
  // RegisterConfig.
  const SignalConfig* config() const { return &config_; }
  // Borrowed: processor_ keeps ownership, so the caller must not delete it.
  SignalingProcessor* processor() { return processor_.get(); }

  // SignalingProcessorCallback: forwarded to the plugin.
  void OnSignalMessage(const std::string& tag,
                       int32_t code,
                       const uint8_t* bytes,
                       size_t size,
                       int64_t param1,
                       int64_t param2) override;
  void OnPublishResult(const StreamParam& stream,
                       int32_t code,
                       const RtpExtensionUriList& audio,
                       const RtpExtensionUriList& video,
                       const std::string& invoke_id,
                       const SignalCommonStatus& status) override;
  void OnSubscribeResult(const StreamParam& stream,
                         int32_t code,
                         const RtpExtensionUriList& audio,
                         const RtpExtensionUriList& video,
                         const std::string& invoke_id,
                         const SignalCommonStatus& status) override;
  void OnSubscribeUpdate(const StreamParam& stream,
                         int32_t code,
                         const std::string& invoke_id,
                         const SignalCommonStatus& status) override;
  void OnUnsubscribe(const std::string& url,
                     int32_t code,
                     const std::string& invoke_id,
                     const SignalCommonStatus& status) override;
  void OnPublishUpdate(const StreamParam& stream,
                       int32_t code,
                       const std::string& invoke_id,
                       const SignalCommonStatus& status) override;
  void OnUnpublish(const std::string& url,
                   int32_t code,
                   const std::string& invoke_id,
                   const SignalCommonStatus& status) override;
  void OnSendData(const uint8_t* data, size_t size, uint8_t flag) override;
  void OnQosMessage(const std::string& tag,
                    int32_t code,
                    rtc::scoped_refptr<QosMsgParamBase> record) override;
  // This event, OnSignalBroken and OnSignalTimeout have no method of the same name in
  // SignalingBaseCallback, unlike most of the others here.
  void OnKoltSignalConnected(const std::string& trace_id) override;
  void OnSignalBroken(int32_t reason) override;
  // Returns a copy, so a processor that keeps the result does not see a later RegisterConfig until
  // it asks again.
  SignalConfig GetSignalConfig() override { return config_; }
  void OnFirstTempResponse() override;
  void OnSignalTimeout() override;
  void OnMobilityResult(const std::string& domain,
                        const std::string& sessionid,
                        const std::string& nonce,
                        const SignalCommonStatus& status) override;
  void OnSlbIpChange(const std::string& address, uint16_t port) override;
  void OnAckCount(int32_t count) override;
  void OnResend() override;

 private:
  SignalingBaseCallback* callback_ = nullptr;
  std::unique_ptr<SignalingProcessor> processor_;
  // Replaced as a whole, never merged: a record with sfu_connect_timeout 777 but a retransmission
  // interval of 0 leaves 10000 here, not 777.
  SignalConfig config_;
};

}  // namespace zephnet

#endif  // NETSDK_SIGNALING_KOLT_KOLT_SIGNALING_H_
