/*
 * Gives signaling packets numbered, acknowledged and in-order delivery over a transport that is
 * reached through a callback. On the way out, SendMsgForReliable makes room for the reliable head,
 * and a numbered packet either enters window_ and is sent or waits in unsent_ until an ACK leaves
 * space. The handler brings each time-out back to TransactionTimeout, which resends and arms the
 * next one for as long as the number is in the window. On the way in, OnReceiveData either applies
 * the peer's ACK to the window or delivers data in sequence, holding early packets in store_ and
 * answering with ACKs. Numbers are 16 bits wide and wrap, so distances are unsigned 16-bit
 * differences. Callback and handler must be set before traffic starts: without the callback a send
 * returns -1, and without the handler no time-out is armed.
 */
#include "netsdk/signaling/kolt/reliable_signaling.h"

#include <algorithm>
#include <utility>

#include "netsdk/common/framework_utils.h"
#include "netsdk/common/logger.h"

namespace zephnet {

namespace {

// The ACK number sits in bytes 14 and 15, so 16 bytes are the least AckMsgProcess can read. For
// data packets the same limit covers the version byte at offset 12.
constexpr size_t kMinPacket = 16;
// 12 (APP header) + 1 (version) + 4 (reliable head) + 3 (kind, msg id).
constexpr size_t kMinReliablePacket = 20;
constexpr uint8_t kVersionPlain = 2;
constexpr uint8_t kVersionReliable = 3;
constexpr uint8_t kReliableFlag = 0x10;
constexpr uint8_t kAckSubType = 30;
constexpr uint16_t kAckMsgId = 65535;
constexpr int64_t kFirstTimeoutMs = 50;
// Indexed by the resend count, which is already 1 at the first resend: the packet goes out, is
// repeated after 50 ms, and then waits 100 ms, 200 ms and so on. The last valid index is 9.
constexpr int64_t kResendDelayMs[] = {50,   100,  200,  400,  800,
                                      1600, 3200, 3200, 3200, 3200};
// Messages with this inv are counted like the others when acknowledged, but CountAcked writes no
// timing line for them.
constexpr char kFinalRespInv[] = "finalresp";

// Big-endian, as in network order. The caller must have checked that two bytes are there.
uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// a is newer than b.
bool IsNewer(uint16_t a, uint16_t b) {
  // The difference wraps: for a = 2 and b = 65535 it is 3, so 2 is newer. Exactly half the range
  // apart, both directions give 0x8000, and the larger number is taken as newer so that the two
  // answers don't contradict each other.
  const uint16_t d = static_cast<uint16_t>(a - b);
  return d != 0 && (d < 0x8000 || (d == 0x8000 && a > b));
}

void LogNoCallback(const char* where) {
  ZLOGE("==================RTC_CHECK===================");
  ZLOGE(
      "[n_sig][relsig] reliable: Internal dtls_transport not created in "
      "WexrtcSignalReliable::%s",
      where);
}

}  // namespace

// Each call makes a distinct object even for the same sn, which is what lets the handler remove
// one arming and leave another alone. The constructor is protected, so the object is built through
// the reference-counting wrapper.
rtc::scoped_refptr<ReliableSignalingTimeoutMsg>
ReliableSignalingTimeoutMsg::Create(uint16_t sn, uint16_t msg_id) {
  return rtc::scoped_refptr<ReliableSignalingTimeoutMsg>(
      new avbase::ReferCountedObject<ReliableSignalingTimeoutMsg>(sn, msg_id));
}

// ---------------------------------------------------------------------------

RtcpAppSignalUnackedMsgList::RtcpAppSignalUnackedMsgList() = default;
RtcpAppSignalUnackedMsgList::~RtcpAppSignalUnackedMsgList() = default;

// Hands out the current tail slot and moves the tail on by one. From the empty state, head 0 and
// tail 1, the first message gets slot 1 and the tail becomes 2. The caller must fill the returned
// slot, because the lookups expect used slots between head and tail.
int RtcpAppSignalUnackedMsgList::AllocNewIndex() {
  const int next = (tail_ + 1) % kSlots;
  // The tail may not run into the head, since first == tail_ is how the other methods recognise an
  // empty ring. This leaves two of the 258 slots without a message.
  if (next == head_) {
    ZLOGI("[n_sig][relsig]AddSignalMsg is fail, buffer is full");
    return -1;
  }
  const int index = tail_;
  tail_ = next;
  if (slots_[next].used)
    ZLOGE("==================RTC_CHECK===================");
  return index;
}

int RtcpAppSignalUnackedMsgList::AddSignalMsg(SharedPacket packet,
                                              uint16_t sn,
                                              uint16_t msg_id,
                                              const std::string& inv) {
  // This check logs and goes on. A full ring is refused by AllocNewIndex below: with head 0 and
  // tail 257 the next index wraps to 0, equals the head and gives -1.
  if (size_ >= kMaxMessages || !packet || packet->empty())
    ZLOGE("==================RTC_CHECK===================");
  const int index = AllocNewIndex();
  if (index < 0)
    return -1;
  Slot& slot = slots_[index];
  // Starts from a blank slot so that no SACK mark, resend count or time-out of an earlier message
  // carries over.
  slot = Slot();
  slot.used = true;
  slot.sn = sn;
  slot.packet = std::move(packet);
  slot.msg_id = msg_id;
  slot.inv = inv;
  // Acknowledgement time is measured from entry into the window, so time spent waiting in unsent_
  // is not part of it.
  slot.create_ms = ZephnetNowMillis();
  ++size_;
  return 0;
}

// Tries a direct hit first, on the assumption that numbers run on without gaps from the oldest
// slot. If slot 11 is the first and holds 65534, then number 1 is 3 further on and is looked for
// in slot 14.
int RtcpAppSignalUnackedMsgList::FindIndexBySn(uint16_t sn) const {
  const int first = (head_ + 1) % kSlots;
  if (first == tail_ || !slots_[first].used)
    return -1;
  const int guess =
      (first + static_cast<uint16_t>(sn - slots_[first].sn)) % kSlots;
  // The guess may land on another message or a free slot, as the number can come from the peer and
  // be anything. It counts as a hit when the stored number agrees.
  if (slots_[guess].used && slots_[guess].sn == sn)
    return guess;
  // Cached and fresh packets can interleave: fall back to a scan.
  for (int i = kSlots - 1; i >= 0; --i) {
    if (i == head_ || i == tail_)
      continue;
    if (slots_[i].used && slots_[i].sn == sn)
      return i;
  }
  return -1;
}

void RtcpAppSignalUnackedMsgList::CountAcked(const Slot& slot) {
  const int64_t now = ZephnetNowMillis();
  // Clamped at zero, because a clock that stepped back would otherwise turn into a huge unsigned
  // time.
  const uint32_t used_ms =
      static_cast<uint32_t>(std::max<int64_t>(0, now - slot.create_ms));
  ++total_acked_;
  total_ack_time_ms_ += used_ms;
  max_ack_time_ms_ = std::max(max_ack_time_ms_, used_ms);
  if (slot.inv != kFinalRespInv) {
    ZLOGI(
        "[n_sig][relsig][inv:%s] send_use_time_ms %u , create time: %lld "
        "max_send_use_time_ms %u pkt_msg_id_ %d",
        slot.inv.c_str(), used_ms, static_cast<long long>(slot.create_ms),
        max_ack_time_ms_, slot.msg_id);
  }
}

// Releases slots from the front up to the target. With 5, 6, 7 and 8 in the window and 7 already
// SACKed, an ACK for 6 clears 5 and 6, then PopSackedHeader takes 7, and 8 becomes the front.
int RtcpAppSignalUnackedMsgList::RecvAckTransportSn(
    uint16_t sn,
    std::vector<rtc::scoped_refptr<ReliableSignalingTimeoutMsg>>* cancel) {
  // The target is looked up before anything is cleared, so a repeated or unknown ACK returns -1
  // and leaves the window as it was.
  const int target = FindIndexBySn(sn);
  if (target < 0 || !slots_[target].used)
    return -1;
  int index = (head_ + 1) % kSlots;
  for (int steps = 0; steps < kSlots && index != tail_; ++steps) {
    Slot& slot = slots_[index];
    // A SACK has already taken the time-out out of its slot and passed it on for cancelling, so
    // such a slot has none to add here.
    if (!slot.sacked && slot.timeout)
      cancel->push_back(slot.timeout);
    CountAcked(slot);
    ClearItem(index);
    --size_;
    // The head moves onto the slot just cleared, which keeps head + 1 the oldest message after
    // each step.
    head_ = index;
    if (index == target)
      break;
    index = (index + 1) % kSlots;
  }
  // Messages right behind the target may have been SACKed earlier and were held back just by the
  // ones now gone.
  PopSackedHeader();
  return 0;
}

// A SACKed message keeps its slot until everything before it is gone, since the ring is freed from
// the front. A second SACK for it still reports found but returns null, which tells the caller
// that there is nothing left to cancel or announce.
rtc::scoped_refptr<ReliableSignalingTimeoutMsg>
RtcpAppSignalUnackedMsgList::RecvSAckTransportSn(uint16_t sn, bool* found) {
  const int index = FindIndexBySn(sn);
  *found = index >= 0 && slots_[index].used;
  if (!*found)
    return nullptr;
  ZLOGI("[n_sig][relsig] recv sack sn : %d index is %d", sn, index);
  Slot& slot = slots_[index];
  slot.sacked = true;
  // Taken out before PopSackedHeader runs, because that call clears this very slot when it is at
  // the front.
  rtc::scoped_refptr<ReliableSignalingTimeoutMsg> timeout =
      std::move(slot.timeout);
  slot.timeout = nullptr;
  PopSackedHeader();
  return timeout;
}

// Tells whether sn is the oldest message still waiting, the one that keeps the window from moving.
// TransactionTimeout uses the answer to resend it at shorter intervals.
bool RtcpAppSignalUnackedMsgList::CheckIsUackQueueHeader(uint16_t sn) const {
  const int first = (head_ + 1) % kSlots;
  if (first == tail_ || !slots_[first].used) {
    ZLOGE(
        "[n_sig][relsig] check header fail, sn=%u new_head=%d tail=%d "
        "new_head_used=%d",
        sn, first, tail_, slots_[first].used ? 1 : 0);
    return false;
  }
  return slots_[first].sn == sn;
}

// Stops at the first message without a SACK mark, so slots are freed from the front without
// leaving holes.
void RtcpAppSignalUnackedMsgList::PopSackedHeader() {
  int index = (head_ + 1) % kSlots;
  while (index != tail_ && slots_[index].used && slots_[index].sacked) {
    CountAcked(slots_[index]);
    ClearItem(index);
    --size_;
    head_ = index;
    index = (index + 1) % kSlots;
  }
}

// The result points into the ring and is good until that slot is cleared or filled again. Unlike
// GetMsgForResend, it leaves the resend count and the time-out alone.
const RtcpAppSignalUnackedMsgList::Slot*
RtcpAppSignalUnackedMsgList::GetMsgBySn(uint16_t sn) const {
  const int index = FindIndexBySn(sn);
  return index >= 0 && slots_[index].used ? &slots_[index] : nullptr;
}

const RtcpAppSignalUnackedMsgList::Slot*
RtcpAppSignalUnackedMsgList::GetMsgForResend(
    uint16_t sn,
    const rtc::scoped_refptr<ReliableSignalingTimeoutMsg>& timeout) {
  const int index = FindIndexBySn(sn);
  if (index < 0 || !slots_[index].used)
    return nullptr;
  Slot& slot = slots_[index];
  // Counted before the slot is returned, so the caller sees 1 at the first resend.
  ++slot.resend_count;
  slot.timeout = timeout;
  return &slot;
}

// A number that left the window in the meantime, for example through an ACK handled during the
// send, is ignored.
void RtcpAppSignalUnackedMsgList::SetTimeoutMsg(
    uint16_t sn,
    int resend_count,
    const rtc::scoped_refptr<ReliableSignalingTimeoutMsg>& timeout) {
  const int index = FindIndexBySn(sn);
  if (index < 0)
    return;
  slots_[index].resend_count = resend_count;
  slots_[index].timeout = timeout;
}

// Overwriting the slot drops its references to the packet and the time-out. size_ and head_ are
// left to the caller, which must adjust them to match.
void RtcpAppSignalUnackedMsgList::ClearItem(int index) {
  if (index >= 0 && index < kSlots)
    slots_[index] = Slot();
}

void RtcpAppSignalUnackedMsgList::Reset() {
  ZLOGI(
      "[n_sig][relsig] unack msg list, reset, size=%d, head=%d, tail=%d, "
      "total msg cnt=%u, total msg time=%u",
      size_, head_, tail_, total_acked_, total_ack_time_ms_);
  for (int i = 0; i < kSlots; ++i)
    ClearItem(i);
  size_ = 0;
  // Head 0 and tail 1 are the empty state, the same values as at construction.
  head_ = 0;
  tail_ = 1;
  total_acked_ = 0;
  total_ack_time_ms_ = 0;
  max_ack_time_ms_ = 0;
}

// ---------------------------------------------------------------------------

RtcpAppSignalReliable::RtcpAppSignalReliable() = default;
RtcpAppSignalReliable::~RtcpAppSignalReliable() = default;

int RtcpAppSignalReliable::SendDataByCallback(const uint8_t* data,
                                              size_t length,
                                              int pass_through,
                                              const std::string& inv,
                                              uint16_t msg_id) {
  if (callback_ == nullptr) {
    LogNoCallback("SendDataCallback");
    return -1;
  }
  return callback_->SendDataForSignalReliable(data, length, pass_through, inv,
                                              msg_id);
}

void RtcpAppSignalReliable::RecvOnDataCallback(const uint8_t* data,
                                               size_t length) {
  if (callback_ == nullptr) {
    LogNoCallback("SendDataCallback");
    return;
  }
  callback_->RecvDataForSignalReliable(data, length);
}

void RtcpAppSignalReliable::MsgAckedCallback(uint16_t sn) {
  if (callback_ == nullptr) {
    LogNoCallback("MsgAckedCallback");
    return;
  }
  callback_->OnMsgAcked(sn);
}

int RtcpAppSignalReliable::SendMsgForReliable(const uint8_t* data,
                                              size_t length,
                                              bool reliable,
                                              int pass_through,
                                              const std::string& inv,
                                              uint16_t msg_id,
                                              bool quiet) {
  // Null or short input has no version byte to look at, so it goes to the callback as it is,
  // without number or resend.
  if (data == nullptr || length < kMinPacket)
    return SendDataByCallback(data, length, pass_through, inv, msg_id);
  if (data[12] == kVersionPlain) {
    ZLOGI("[n_sig][relsig][inv:%s][send] version2 msg msgid %d data len %d",
          inv.c_str(), msg_id, static_cast<int>(length));
    return SendDataByCallback(data, length, pass_through, inv, msg_id);
  }
  std::vector<uint8_t> packet;
  packet.reserve(length + 4);
  // The first 13 bytes end with the version byte. The four zero bytes after them are the reliable
  // head, which SendOneMessage fills in, and the payload moves back by four.
  packet.insert(packet.end(), data, data + 13);
  packet.insert(packet.end(), 4, 0);
  packet.insert(packet.end(), data + 13, data + length);
  // The RTCP length field counts 32-bit words minus one. A 24-byte packet grows to 28 bytes, which
  // is 7 words, so the field is 6, equal to the old length divided by 4.
  Put16(&packet[2], static_cast<uint16_t>(length / 4));
  return SendOneMessage(std::move(packet), reliable, pass_through, inv, msg_id,
                        quiet);
}

int RtcpAppSignalReliable::SendOneMessage(std::vector<uint8_t> packet,
                                          bool reliable,
                                          int pass_through,
                                          const std::string& inv,
                                          uint16_t msg_id,
                                          bool quiet) {
  packet[13] = reliable ? kReliableFlag : 0;
  packet[14] = 0;
  // Unreliable packets carry the head with number 0 and take neither a sequence number nor a
  // window slot. The peer tells them apart by the missing flag.
  if (!reliable) {
    if (!quiet) {
      ZLOGI("[n_sig][relsig][inv:%s][send][firsd] send unreliable msgid %d ",
            inv.c_str(), msg_id);
    }
    return SendDataByCallback(packet.data(), packet.size(), pass_through, inv,
                              msg_id);
  }
  // The number is given before it is known whether the window has room, so a packet that must wait
  // keeps its place in the peer's delivery order. The counter wraps from 65535 to 0.
  const uint16_t sn = next_sn_++;
  Put16(&packet[15], sn);
  auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(packet));
  // Room is judged by the window alone. A new packet can therefore enter while older ones still
  // wait in unsent_, which is the case the scan in FindIndexBySn covers.
  if (window_.size() >= RtcpAppSignalUnackedMsgList::kMaxMessages ||
      !StoreAndSend(shared, sn, inv, msg_id, quiet, pass_through)) {
    unsent_.push_back({shared, sn, inv, msg_id});
    ZLOGI("[n_sig][relsig][inv:%s][send] cache sig msgid %d sn %d", inv.c_str(),
          msg_id, sn);
  }
  // Success here means accepted, by the window or by the queue. A failed transport send is not
  // reported, since the time-out repeats it.
  return 0;
}

bool RtcpAppSignalReliable::StoreAndSend(const SharedPacket& packet,
                                         uint16_t sn,
                                         const std::string& inv,
                                         uint16_t msg_id,
                                         bool quiet,
                                         int pass_through) {
  // The packet enters the window before it is sent, so that an ACK handled during the send
  // callback can already find it.
  if (window_.AddSignalMsg(packet, sn, msg_id, inv) != 0)
    return false;
  if (!quiet) {
    ZLOGI("[n_sig][relsig][inv:%s][send][firsd] send msgid %d sn %d",
          inv.c_str(), msg_id, sn);
  }
  SendDataByCallback(packet->data(), packet->size(), pass_through, inv, msg_id);
  auto timeout = ReliableSignalingTimeoutMsg::Create(sn, msg_id);
  if (handler_ != nullptr)
    handler_->SendMsgDelayedMs(timeout, kFirstTimeoutMs);
  // The window must keep this same object, because an ACK later cancels the arming by passing it
  // to RemoveMsg.
  window_.SetTimeoutMsg(sn, 0, timeout);
  return true;
}

// Sends the packet again and arms the next time-out with a new object. No limit is set on the
// number of resends: the chain ends when the number is no longer in the window.
void RtcpAppSignalReliable::TransactionTimeout(uint16_t sn, uint16_t msg_id) {
  auto timeout = ReliableSignalingTimeoutMsg::Create(sn, msg_id);
  const bool is_header = window_.CheckIsUackQueueHeader(sn);
  const RtcpAppSignalUnackedMsgList::Slot* slot =
      window_.GetMsgForResend(sn, timeout);
  // The message was acknowledged or the window was reset before the time-out arrived. Nothing is
  // armed again.
  if (slot == nullptr) {
    ZLOGE(
        "[n_sig][relsig][inv:%s][send][resend] find msg failed msgid %d "
        "sn %d",
        "", msg_id, sn);
    return;
  }
  // Copies: the callback may reach back into the window.
  const SharedPacket packet = slot->packet;
  const std::string inv = slot->inv;
  const int resend_count = slot->resend_count;
  ZLOGI(
      "[n_sig][relsig][inv:%s][send][resend] msgid %d sn %d is_header %d "
      "resend count %d delay time %lld",
      inv.c_str(), msg_id, sn, is_header ? 1 : 0, resend_count,
      static_cast<long long>(ZephnetNowMillis() - slot->create_ms));
  SendDataByCallback(packet->data(), packet->size(), 0, inv, msg_id);
  if (handler_ != nullptr) {
    // The oldest message holds up the whole window, so its wait is capped at index 2: 100 ms after
    // the first resend, then 200 ms each time. Others go on to 400 ms after the third resend and
    // reach 3200 ms at the sixth.
    int k = resend_count;
    if (is_header)
      k = std::min(k, 2);
    k = std::min(k, 9);
    handler_->SendMsgDelayedMs(timeout, kResendDelayMs[k]);
  }
}

// Sorts inbound packets by type, subtype, version and flag, in that order. Each check relies on
// the length tested before it, so the order of the steps matters.
void RtcpAppSignalReliable::OnReceiveData(const uint8_t* data, size_t length) {
  if (data == nullptr || length < 2)
    return;
  // 204 is the RTCP packet type for application-defined packets. Other types are passed up
  // unchanged.
  if (data[1] != 204) {
    RecvOnDataCallback(data, length);
    return;
  }
  // The low five bits of the first byte hold the APP subtype. ACKs are caught before the version
  // check, since they carry the reliable version too.
  if ((data[0] & 0x1F) == kAckSubType) {
    AckMsgProcess(data, length);
    return;
  }
  if (length < kMinPacket || data[12] == kVersionPlain) {
    RecvOnDataCallback(data, length);
    return;
  }
  if (data[12] != kVersionReliable) {
    ZLOGE("[n_sig][relsig] this is not support version,version=%d", data[12]);
    return;
  }
  // The head must be whole, and a payload head behind it.
  if (length < kMinReliablePacket) {
    ZLOGE("[n_sig][relsig] reliable packet too short, len=%d",
          static_cast<int>(length));
    return;
  }
  // Without the flag the packet has no place in the sequence, so it is delivered at once and not
  // acknowledged.
  if ((data[13] & kReliableFlag) == 0) {
    RecvDeleteReliableHeadThenCallback(data, length);
    return;
  }
  const uint16_t sn = Get16(data + 15);
  // The number has arrived, so it is no longer missing. This holds for late and repeated packets
  // as well.
  for (auto it = nack_list_.begin(); it != nack_list_.end(); ++it) {
    if (it->first == sn) {
      nack_list_.erase(it);
      break;
    }
  }
  ZLOGD("[n_sig][relsig] recv reliable msg, sn is %d, len is %d", sn,
        static_cast<int>(length));
  // How far sn lies ahead of the expected number, modulo 65536. With 65534 expected, sn 1 is 3
  // ahead; with 10 expected, the old sn 9 gives 65535 and falls into the out-of-range branch.
  const uint16_t distance = static_cast<uint16_t>(sn - expected_sn_);
  if (distance == 0) {
    RecvConsecutiveSnMsg(data, length);
    last_recv_sn_ = sn;
    // The ACK names sn itself, even when stored packets behind it were delivered in the same step.
    // Those were reported by SACK when they arrived.
    SendAckMsg(sn, false, 0, 0, false, 0, 0);
    return;
  }
  if (distance >= 1001) {
    ZLOGI(
        "[n_sig][relsig] reliable recv msg sn is not match: %d, expect is "
        "%d",
        sn, expected_sn_);
    // Old and far-off packets are not delivered, but they are answered with the last number
    // received in order. A peer that missed the first ACK can then release its message and stop
    // resending.
    SendAckMsg(static_cast<uint16_t>(expected_sn_ - 1), false, 0, 0, false, 0,
               0);
    return;
  }

  // Early: keep a copy in sequence order and answer with SACK (and NACK).
  std::vector<uint16_t> sacked;
  bool placed = false;
  // One walk finds the insertion point and collects the stored numbers up to 8 before sn, as many
  // as the SACK mask can describe.
  for (auto it = store_.begin(); it != store_.end(); ++it) {
    if (it->sn == sn) {
      placed = true;  // a duplicate
      break;
    }
    if (IsNewer(it->sn, sn)) {
      store_.insert(it, Stored{std::vector<uint8_t>(data, data + length), sn,
                               ZephnetNowMillis()});
      placed = true;
      break;
    }
    if (static_cast<uint16_t>(sn - it->sn) <= 8)
      sacked.push_back(it->sn);
  }
  if (!placed) {
    store_.push_back(Stored{std::vector<uint8_t>(data, data + length), sn,
                            ZephnetNowMillis()});
  }
  sacked.push_back(sn);
  // The lowest collected number is the start, and bit n stands for start + 1 + n. With 12 and 14
  // stored and 15 arriving, the start is 12 and the mask is 0x06.
  const uint16_t sack_start = sacked.front();
  uint8_t sack_mask = 0;
  for (size_t i = 1; i < sacked.size(); ++i) {
    const uint16_t d = static_cast<uint16_t>(sacked[i] - sack_start);
    if (d >= 1 && d <= 8)
      sack_mask |= static_cast<uint8_t>(1 << (d - 1));
  }
  ZLOGI(
      "[n_sig][relsig] RtcpAppSignalReliable create nack, last recv sn is "
      ": %d ,now trans_sn: %d",
      last_recv_sn_, sn);
  // How many numbers were skipped since the previous arrival: after 10, sn 14 gives 3. When sn is
  // older than the previous arrival the difference wraps to a large value, and the range check
  // below rejects it.
  const uint16_t gap = static_cast<uint16_t>(sn - last_recv_sn_ - 1);
  bool have_nack = false;
  uint16_t nack_start = 0;
  uint16_t nack_mask = 0;
  // A single skipped number brings no NACK and is left to the sender's time-out. The upper limit
  // keeps the gap within what one NACK item can name.
  if (gap >= 2 && gap <= 16) {
    have_nack = true;
    nack_start = static_cast<uint16_t>(last_recv_sn_ + 1);
    // Each missing number once, and only while it can still arrive (from
    // the expected one on, inside the window): the peer chooses the
    // numbers, and alternating two of them must not grow the list.
    nack_list_.remove_if([this](const std::pair<uint16_t, int64_t>& entry) {
      return static_cast<uint16_t>(entry.first - expected_sn_) >= 1001;
    });
    for (uint16_t i = 0; i < gap; ++i) {
      const uint16_t missing = static_cast<uint16_t>(nack_start + i);
      if (static_cast<uint16_t>(missing - expected_sn_) >= 1001 ||
          std::any_of(nack_list_.begin(), nack_list_.end(),
                      [missing](const std::pair<uint16_t, int64_t>& entry) {
                        return entry.first == missing;
                      })) {
        continue;
      }
      nack_list_.emplace_back(missing, ZephnetNowMillis());
    }
    // The start already names the first missing number, so the mask has one bit fewer than the
    // gap. For 11, 12 and 13 missing, the start is 11 and the mask is 0x3.
    for (uint16_t bit = 0; bit + 2 <= gap; ++bit)
      nack_mask |= static_cast<uint16_t>(1u << bit);
  }
  // Holds the latest arrival, not the highest number, and changes after the gap has been measured
  // against the old value.
  last_recv_sn_ = sn;
  SendAckMsg(static_cast<uint16_t>(expected_sn_ - 1), true, sack_start,
             sack_mask, have_nack, nack_start, nack_mask);
}

// Rebuilds the plain packet by leaving out bytes 13 to 16. The caller must have checked that at
// least 17 bytes are there.
void RtcpAppSignalReliable::RecvDeleteReliableHeadThenCallback(
    const uint8_t* data,
    size_t length) {
  std::vector<uint8_t> plain;
  plain.reserve(length);
  plain.insert(plain.end(), data, data + 13);
  plain.insert(plain.end(), data + 17, data + length);
  // Four bytes are gone, so the word count drops by one more. A 28-byte packet becomes 24 bytes,
  // and the field is 28 / 4 - 2 = 5.
  Put16(&plain[2], static_cast<uint16_t>(length / 4 - 2));
  RecvOnDataCallback(plain.data(), plain.size());
}

// Delivers the expected packet and then whatever it unblocks. With 5 expected and 6, 7 and 9
// stored, the arrival of 5 delivers 5, 6 and 7, and 8 is expected next.
void RtcpAppSignalReliable::RecvConsecutiveSnMsg(const uint8_t* data,
                                                 size_t length) {
  RecvDeleteReliableHeadThenCallback(data, length);
  ++expected_sn_;
  while (!store_.empty() && store_.front().sn == expected_sn_) {
    // Move it out first: delivery may reset this layer.
    Stored next = std::move(store_.front());
    store_.pop_front();
    RecvDeleteReliableHeadThenCallback(next.packet.data(), next.packet.size());
    ++expected_sn_;
  }
}

// Builds the ACK from the fixed 16 bytes, an optional 3-byte SACK block and the NACK part. It goes
// straight to the callback without window slot or time-out, so a lost ACK is made up for when the
// peer resends.
void RtcpAppSignalReliable::SendAckMsg(uint16_t ack_sn,
                                       bool have_sack,
                                       uint16_t sack_start,
                                       uint8_t sack_mask,
                                       bool have_nack,
                                       uint16_t nack_start,
                                       uint16_t nack_mask) {
  std::vector<uint8_t> ack = {
      0x80 | kAckSubType,
      204,
      0,
      0,
      0,
      0,
      0,
      0,
      'A',
      'C',
      'K',
      0,
      kVersionReliable,
      static_cast<uint8_t>((have_sack ? 0x80 : 0) | (have_nack ? 0x40 : 0)),
      0,
      0};
  Put16(&ack[14], ack_sn);
  if (have_sack) {
    ZLOGI(
        "[n_sig][relsig] RtcpAppSignalReliable create ACK have_sack: "
        "start: %d, bitmask: %d",
        sack_start, sack_mask);
    ack.push_back(static_cast<uint8_t>(sack_start >> 8));
    ack.push_back(static_cast<uint8_t>(sack_start));
    ack.push_back(sack_mask);
  }
  if (have_nack) {
    ZLOGI(
        "[n_sig][relsig] RtcpAppSignalReliable create ACK have_nack: "
        "start: %d , bitmask: %d",
        nack_start, nack_mask);
    // One item follows: the start and its 16-bit mask. Without a NACK the count byte is still
    // written, as 0.
    ack.push_back(1);
    ack.push_back(static_cast<uint8_t>(nack_start >> 8));
    ack.push_back(static_cast<uint8_t>(nack_start));
    ack.push_back(static_cast<uint8_t>(nack_mask >> 8));
    ack.push_back(static_cast<uint8_t>(nack_mask));
  } else {
    ack.push_back(0x00);
  }
  // RTCP packets end on a 32-bit boundary. A bare ACK has 17 bytes and is filled to 20, giving a
  // length field of 4; with both blocks it has 24 and needs no filler.
  while (ack.size() % 4 != 0)
    ack.push_back(0xFF);
  Put16(&ack[2], static_cast<uint16_t>(ack.size() / 4 - 1));
  ZLOGD(
      "[n_sig][relsig][send] ack ack_sn:%d have_sack:%d sack_start_sn:%d "
      "sack_bitmask: %d have_nack:%d nack_start_sn:%d nack_bitmask:%d",
      ack_sn, have_sack ? 1 : 0, sack_start, sack_mask, have_nack ? 1 : 0,
      nack_start, nack_mask);
  SendDataByCallback(ack.data(), ack.size(), 0, "", kAckMsgId);
}

void RtcpAppSignalReliable::AckMsgProcess(const uint8_t* data, size_t length) {
  if (length < kMinPacket) {
    ZLOGE(
        "[n_sig][relsig] WexrtcSignalReliable::AckMsgProcess: recv error "
        "msg: len[%d] is smaller than %d",
        static_cast<int>(length), static_cast<int>(kMinPacket));
    return;
  }
  AckTranportSnProcess(Get16(data + 14));
  const bool have_sack = (data[13] & 0x80) != 0;
  // A SACK block ends at byte 19. The length is checked apart from the flag, because the peer sets
  // the flag.
  if (length >= 19 && have_sack)
    SackSnProcess(data + 16, 3);
  // The NACK part starts right behind the SACK block if there is one. It needs at least five
  // bytes, the count and one item.
  const size_t nack_at = have_sack ? 19 : 16;
  if ((data[13] & 0x40) != 0 && length >= nack_at + 5)
    NackSnProcess(data + nack_at, length - nack_at);
  // Comes last, because both the ACK number and the SACK block may have freed slots at the front.
  CheckUnSendMsgsWhenRecvAck();
}

// One ACK can release several messages, but the callback is told just the number in it. A number
// not in the window, as in a repeated ACK, ends here without a report.
void RtcpAppSignalReliable::AckTranportSnProcess(uint16_t sn) {
  std::vector<rtc::scoped_refptr<ReliableSignalingTimeoutMsg>> cancel;
  const int ret = window_.RecvAckTransportSn(sn, &cancel);
  if (ret < 0) {
    ZLOGI(
        "[n_sig][relsig] reliable recv ack sn: %d RecvAckTransportSn ret: "
        "%d",
        sn, ret);
    return;
  }
  MsgAckedCallback(sn);
  if (callback_ != nullptr)
    callback_->OnTransportSnAcked(sn);
  if (handler_ != nullptr) {
    // The slots are already cleared by now. The references in cancel keep the time-out objects
    // alive until the handler has removed them.
    for (const auto& t : cancel)
      handler_->RemoveMsg(t.get());
  }
}

void RtcpAppSignalReliable::SackSnProcess(const uint8_t* data, size_t length) {
  if (length != 3) {
    ZLOGE(
        "[n_sig][relsig] RtcpAppSignalReliable::SackSnProcess recv Sack , "
        "len is err : %d",
        static_cast<int>(length));
    return;
  }
  const uint16_t start = Get16(data);
  const uint8_t mask = data[2];
  // The pass with i = -1 handles the start number itself, which has no bit in the mask. Start 12
  // with mask 0x06 gives 12, 14 and 15.
  for (int i = -1; i < 8; ++i) {
    if (i >= 0 && (mask & (1 << i)) == 0)
      continue;
    const uint16_t sn = static_cast<uint16_t>(start + 1 + i);
    ZLOGI(
        "[n_sig][relsig] RtcpAppSignalReliable::SackSnProcess recv Sack sn "
        "is : %d",
        sn);
    bool found = false;
    auto timeout = window_.RecvSAckTransportSn(sn, &found);
    if (!found) {
      ZLOGI(
          "[n_sig][relsig] Reliable: FindIndexBySn is return fail index : "
          "%d , sn is %d",
          -1, sn);
      continue;
    }
    // A time-out comes back on the first SACK for a number, so repeated SACKs don't announce the
    // same message again.
    if (timeout) {
      if (handler_ != nullptr)
        handler_->RemoveMsg(timeout.get());
      MsgAckedCallback(sn);
    }
  }
}

void RtcpAppSignalReliable::NackSnProcess(const uint8_t* data, size_t length) {
  if (length <= 4) {
    ZLOGE("[n_sig][relsig] reliable NackSnProcess input len is err: %d",
          static_cast<int>(length));
    return;
  }
  // Only whole items inside the packet, whatever the count claims.
  const size_t items = std::min<size_t>(data[0], (length - 1) / 4);
  for (size_t item = 0; item < items; ++item) {
    const uint8_t* p = data + 1 + 4 * item;
    const uint16_t start = Get16(p);
    const uint16_t mask = Get16(p + 2);
    // One item can name 17 numbers: the start and one for each bit of the mask.
    for (int i = -1; i < 16; ++i) {
      if (i >= 0 && (mask & (1u << i)) == 0)
        continue;
      const uint16_t sn = static_cast<uint16_t>(start + 1 + i);
      if (i < 0) {
        ZLOGI(
            "[n_sig][relsig] RtcpAppSignalReliable::NackSnProcess recv nack "
            "start sn is : lp_start_sn %d",
            sn);
      } else {
        ZLOGI(
            "[n_sig][relsig] RtcpAppSignalReliable::NackSnProcess recv nack "
            "sn is : %d",
            sn);
      }
      const RtcpAppSignalUnackedMsgList::Slot* slot = window_.GetMsgBySn(sn);
      if (slot == nullptr) {
        if (i < 0) {
          ZLOGW(
              "[n_sig][relsig] RtcpAppSignalReliable::NackSnProcess recv "
              "nack start sn is %d,can not find msg.",
              sn);
        } else {
          ZLOGW(
              "[n_sig][relsig] RtcpAppSignalReliable::NackSnProcess recv "
              "nack sn is : %d, can not find msg.",
              sn);
        }
        continue;
      }
      // Holds its own reference, so the bytes stay valid if the callback leads to the slot being
      // cleared. The resend count and the running time-out are not touched by a NACK resend.
      const SharedPacket packet = slot->packet;
      SendDataByCallback(packet->data(), packet->size(), 0, "", slot->msg_id);
    }
  }
}

// Moves at most one waiting packet into the window for each ACK packet handled, however many slots
// that ACK freed.
void RtcpAppSignalReliable::CheckUnSendMsgsWhenRecvAck() {
  if (unsent_.empty() ||
      window_.size() > RtcpAppSignalUnackedMsgList::kMaxMessages - 1) {
    return;
  }
  Unsent next = std::move(unsent_.front());
  unsent_.pop_front();
  if (!StoreAndSend(next.packet, next.sn, next.inv, next.msg_id, false, 0)) {
    ZLOGE("==================RTC_CHECK===================");
    ZLOGE("[n_sig][relsig] reliable: unack msgs add msg is fail.");
    // StoreAndSend works on copies, so next is still whole and can return to the front, ahead of
    // the packets queued after it.
    unsent_.push_front(std::move(next));
  }
}

// Both directions start again from number 0, so the peer has to restart its numbering as well. The
// callback and the handler stay set.
void RtcpAppSignalReliable::Reset() {
  ZLOGI(
      "[n_sig][relsig] reliable signal reset, trans sn=%u, recv sn=[%u, "
      "%u], unsend size=%zu, recv stor size=%zu, recv nack size=%zu",
      next_sn_, last_recv_sn_, expected_sn_, unsent_.size(), store_.size(),
      nack_list_.size());
  window_.Reset();
  unsent_.clear();
  store_.clear();
  nack_list_.clear();
  next_sn_ = 0;
  expected_sn_ = 0;
  last_recv_sn_ = 0;
}

}  // namespace zephnet
