// The signaling processor of stream mode 0: messages with version byte 3
// over the reliable layer, whose time-outs it queues and fires on its
// timer; unanswered commands are withdrawn and reported (8 for the first
// command of its life, 6 otherwise); a WAN address switch is answered with
// a refresh request carrying a SHA-256 token.
#ifndef NETSDK_SIGNALING_KOLT_RELIABLE_SIGNALING_PROCESSOR_H_
#define NETSDK_SIGNALING_KOLT_RELIABLE_SIGNALING_PROCESSOR_H_

#include <list>
#include <map>
#include <string>

#include "netsdk/signaling/kolt/reliable_signaling.h"
#include "netsdk/signaling/kolt/signaling_processor.h"

namespace zephnet {

class ReliableSignalingProcessor
    : public SignalingProcessor,
      public RtcpAppSignalReliableCallback,
      public ReliableSignalingTimeoutMsg::MsgHandler {
 public:
  static constexpr size_t kPacketCapacity = 4096;

  explicit ReliableSignalingProcessor(uint32_t stream_mode);
  ~ReliableSignalingProcessor() override;

  void OnMobility(const std::string& nonce2) override;
  void Reset() override;
  int32_t OnReceiveSignalingData(const ByteDataMsg* msg) override;
  void SendMessage(const kolt::SignalingMessage& message,
                   const std::string& tag,
                   bool reliable,
                   bool quiet) override;
  void OnTimer() override;
  bool SendSignaling(int32_t signal_type,
                     const std::string& url,
                     std::shared_ptr<void> extra_data,
                     int32_t message_type,
                     const std::string& invoke_id,
                     bool reliable,
                     bool need_callback) override;
  void ReceiveJoinInfo(const JoinInfo& join) override;

  // Reliable layer time-outs.
  void SendMsgDelayedMs(
      const rtc::scoped_refptr<ReliableSignalingTimeoutMsg>& msg,
      int64_t delay_ms) override;
  void RemoveMsg(ReliableSignalingTimeoutMsg* msg) override;
  // Reliable layer callback.
  int SendDataForSignalReliable(const uint8_t* data,
                                size_t length,
                                int pass_through,
                                const std::string& inv,
                                uint16_t msg_id) override;
  void RecvDataForSignalReliable(const uint8_t* data, size_t length) override;
  void OnMsgAcked(uint16_t sn) override {}
  void OnTransportSnAcked(uint16_t sn) override;

  // The refresh token's input and the refresh url, for `nonce2`; false
  // when a join field is missing.
  bool BuildRefresh(const std::string& nonce2,
                    std::string* token_input,
                    std::string* url) const;
  bool SendMobilityRefreshRtcpApp(const std::string& nonce2);

  size_t timeout_queue_size() const { return timeout_msgs_.size(); }
  RtcpAppSignalReliable* reliable() { return &reliable_; }

 private:
  struct SentRecord {
    uint16_t msg_id;
    int64_t saved_ms;
    bool flag;
  };

  void OnTimeOutMessage(SignalCommand* command);
  void ReportStreamTimeout(SignalCommand* command, bool publish);
  void OnSignalingTimeout(SignalCommand* command);

  std::list<rtc::scoped_refptr<ReliableSignalingTimeoutMsg>> timeout_msgs_;
  std::map<uint16_t, SentRecord> message_sent_record_;
  RtcpAppSignalReliable reliable_;
  JoinInfo join_;
};

}  // namespace zephnet

#endif  // NETSDK_SIGNALING_KOLT_RELIABLE_SIGNALING_PROCESSOR_H_
