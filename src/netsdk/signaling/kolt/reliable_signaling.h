// The reliable layer under Kolt signaling packets of version 3: transport
// sequence numbers in a 4-byte head after the version byte, a 256-message
// send window with resends on time-outs and NACKs, in-order delivery with
// a store of early packets, and ACK packets (subtype 30) with optional
// SACK and NACK blocks. No lock: the reliable processor calls every
// operation on the signaling thread.
//
//   reliable data packet: [0-11 APP header][12: 3][13: 0x10][14: 0]
//                         [15-16 sn][17.. kind, msg id, items, filler]
//   ACK: [0x9E 204 len][ssrc 0]["ACK\0"][3][flags][ack sn]
//        [SACK start, mask8]?[NACK count, (start, mask16)...]? filler
#ifndef NETSDK_SIGNALING_KOLT_RELIABLE_SIGNALING_H_
#define NETSDK_SIGNALING_KOLT_RELIABLE_SIGNALING_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/rtc_base/scoped_refptr.h"
#include "core/buffer.h"

namespace zephnet {

using SharedPacket = std::shared_ptr<const std::vector<uint8_t>>;

// One arming of a packet's time-out. The window keeps the current one, so
// that an acknowledgement cancels exactly that arming (by identity).
class ReliableSignalingTimeoutMsg : public avbase::ReferCountInterface {
 public:
  class MsgHandler {
   public:
    virtual ~MsgHandler() = default;
    // Hand `msg` back (to TransactionTimeout) after `delay_ms`.
    virtual void SendMsgDelayedMs(
        const rtc::scoped_refptr<ReliableSignalingTimeoutMsg>& msg,
        int64_t delay_ms) = 0;
    // Cancel every pending delivery of `msg`.
    virtual void RemoveMsg(ReliableSignalingTimeoutMsg* msg) = 0;
  };

  static rtc::scoped_refptr<ReliableSignalingTimeoutMsg> Create(
      uint16_t sn,
      uint16_t msg_id);

  int64_t due_time_ms = 0;  // set by the handler
  const uint16_t sn;
  const uint16_t msg_id;

 protected:
  ReliableSignalingTimeoutMsg(uint16_t s, uint16_t id) : sn(s), msg_id(id) {}
  ~ReliableSignalingTimeoutMsg() override = default;
};

class RtcpAppSignalReliableCallback {
 public:
  virtual ~RtcpAppSignalReliableCallback() = default;
  // One finished packet for the transport; 0 or -1.
  virtual int SendDataForSignalReliable(const uint8_t* data,
                                        size_t length,
                                        int pass_through,
                                        const std::string& inv,
                                        uint16_t msg_id) = 0;
  // One plain signaling packet (reliable head removed) to parse.
  virtual void RecvDataForSignalReliable(const uint8_t* data,
                                         size_t length) = 0;
  virtual void OnMsgAcked(uint16_t sn) = 0;
  virtual void OnTransportSnAcked(uint16_t sn) = 0;
};

// The send window: a ring of 258 slots holding at most 256 messages in
// the slots head+1 .. tail-1; the tail slot is always free.
class RtcpAppSignalUnackedMsgList {
 public:
  static constexpr int kSlots = 258;
  static constexpr int kMaxMessages = 256;

  struct Slot {
    bool used = false;
    bool sacked = false;
    uint16_t sn = 0;
    SharedPacket packet;
    int resend_count = 0;
    rtc::scoped_refptr<ReliableSignalingTimeoutMsg> timeout;
    uint16_t msg_id = 0;
    int64_t create_ms = 0;
    std::string inv;
  };

  RtcpAppSignalUnackedMsgList();
  virtual ~RtcpAppSignalUnackedMsgList();

  int size() const { return size_; }
  int head() const { return head_; }
  int tail() const { return tail_; }
  uint32_t total_acked() const { return total_acked_; }
  uint32_t max_ack_time_ms() const { return max_ack_time_ms_; }

  int AllocNewIndex();
  int AddSignalMsg(SharedPacket packet,
                   uint16_t sn,
                   uint16_t msg_id,
                   const std::string& inv);
  int FindIndexBySn(uint16_t sn) const;
  // Acknowledges every message up to and including `sn`; -1 when `sn` is
  // not in the window. Time-outs to cancel are appended to `cancel`.
  int RecvAckTransportSn(
      uint16_t sn,
      std::vector<rtc::scoped_refptr<ReliableSignalingTimeoutMsg>>* cancel);
  // Marks `sn` SACKed; its time-out (to cancel), or null. `found` tells
  // whether the sn was in the window.
  rtc::scoped_refptr<ReliableSignalingTimeoutMsg> RecvSAckTransportSn(
      uint16_t sn,
      bool* found);
  bool CheckIsUackQueueHeader(uint16_t sn) const;
  void PopSackedHeader();
  const Slot* GetMsgBySn(uint16_t sn) const;
  // Counts a resend and swaps in `timeout`; null when `sn` is gone.
  const Slot* GetMsgForResend(
      uint16_t sn,
      const rtc::scoped_refptr<ReliableSignalingTimeoutMsg>& timeout);
  void SetTimeoutMsg(uint16_t sn,
                     int resend_count,
                     const rtc::scoped_refptr<ReliableSignalingTimeoutMsg>& t);
  void ClearItem(int index);
  void Reset();

 private:
  void CountAcked(const Slot& slot);

  Slot slots_[kSlots];
  int size_ = 0;
  int head_ = 0;
  int tail_ = 1;
  uint32_t total_acked_ = 0;
  uint32_t total_ack_time_ms_ = 0;
  uint32_t max_ack_time_ms_ = 0;
};

class RtcpAppSignalReliable {
 public:
  RtcpAppSignalReliable();
  virtual ~RtcpAppSignalReliable();

  void SetTimeoutHandler(ReliableSignalingTimeoutMsg::MsgHandler* handler) {
    handler_ = handler;
  }
  void SetCallback(RtcpAppSignalReliableCallback* callback) {
    callback_ = callback;
  }

  // Every outgoing signaling packet. Version 2 and runts pass unchanged;
  // others get the reliable head.
  int SendMsgForReliable(const uint8_t* data,
                         size_t length,
                         bool reliable,
                         int pass_through,
                         const std::string& inv,
                         uint16_t msg_id,
                         bool quiet);
  // Every inbound Kolt packet: plain, reliable or ACK.
  void OnReceiveData(const uint8_t* data, size_t length);
  void TransactionTimeout(uint16_t sn, uint16_t msg_id);
  void Reset();

  const RtcpAppSignalUnackedMsgList& window() const { return window_; }
  size_t unsent_size() const { return unsent_.size(); }
  size_t store_size() const { return store_.size(); }
  size_t nack_list_size() const { return nack_list_.size(); }
  uint16_t next_sn() const { return next_sn_; }
  uint16_t expected_sn() const { return expected_sn_; }

 private:
  struct Unsent {
    SharedPacket packet;
    uint16_t sn;
    std::string inv;
    uint16_t msg_id;
  };
  struct Stored {
    std::vector<uint8_t> packet;
    uint16_t sn;
    int64_t arrival_ms;
  };

  int SendOneMessage(std::vector<uint8_t> packet,
                     bool reliable,
                     int pass_through,
                     const std::string& inv,
                     uint16_t msg_id,
                     bool quiet);
  // Adds a numbered packet to the window, sends it and arms its time-out;
  // false when the window refused it.
  bool StoreAndSend(const SharedPacket& packet,
                    uint16_t sn,
                    const std::string& inv,
                    uint16_t msg_id,
                    bool quiet,
                    int pass_through);
  int SendDataByCallback(const uint8_t* data,
                         size_t length,
                         int pass_through,
                         const std::string& inv,
                         uint16_t msg_id);
  void RecvOnDataCallback(const uint8_t* data, size_t length);
  void RecvDeleteReliableHeadThenCallback(const uint8_t* data, size_t length);
  void RecvConsecutiveSnMsg(const uint8_t* data, size_t length);
  void SendAckMsg(uint16_t ack_sn,
                  bool have_sack,
                  uint16_t sack_start,
                  uint8_t sack_mask,
                  bool have_nack,
                  uint16_t nack_start,
                  uint16_t nack_mask);
  void AckMsgProcess(const uint8_t* data, size_t length);
  void AckTranportSnProcess(uint16_t sn);
  void SackSnProcess(const uint8_t* data, size_t length);
  void NackSnProcess(const uint8_t* data, size_t length);
  void CheckUnSendMsgsWhenRecvAck();
  void MsgAckedCallback(uint16_t sn);

  ReliableSignalingTimeoutMsg::MsgHandler* handler_ = nullptr;
  RtcpAppSignalReliableCallback* callback_ = nullptr;
  std::deque<Unsent> unsent_;
  RtcpAppSignalUnackedMsgList window_;
  uint16_t next_sn_ = 0;
  std::list<Stored> store_;  // in sequence order
  std::list<std::pair<uint16_t, int64_t>> nack_list_;
  uint16_t expected_sn_ = 0;
  uint16_t last_recv_sn_ = 0;
};

}  // namespace zephnet

#endif  // NETSDK_SIGNALING_KOLT_RELIABLE_SIGNALING_H_
