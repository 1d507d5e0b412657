// Snfs, the system's own feedback (payload-specific feedback FMT 16, which
// the published formats do not use): a TLV head and items.
// Received ones (message kind 0 or 4) carry a bitmask, a small level and a
// screen-weak value; this side writes only acknowledgments (kind 3) with a
// 32-bit value, padded with the P bit set.
#ifndef RQSE_RTP_RTCP_RTCP_PACKET_SNFS_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_SNFS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "rqse/rtp_rtcp/rtcp_packet/psfb.h"

namespace webrtc_qos {
namespace rtcp {

class CommonHeader;

class Snfs : public Psfb {
 public:
  static constexpr uint8_t kFeedbackMessageType = 16;
  // Item tags.
  static constexpr uint8_t kTextTag = 1;
  static constexpr uint8_t kBitmaskTag = 2;
  static constexpr uint8_t kSmallLevelTag = 3;
  static constexpr uint8_t kScreenWeakTag = 4;
  static constexpr uint8_t kAckValueTag = 5;

  Snfs();
  ~Snfs() override;

  // Flags set by an earlier parse are never cleared: parse an object once.
  bool Parse(const CommonHeader& packet);

  void SetMsgId(uint16_t msgid) { msgid_ = msgid; }
  void SetMessageKind(uint8_t message_kind) { message_kind_ = message_kind; }
  void SetAckValue(uint32_t ack_value) {
    ack_value_ = ack_value;
    has_ack_value_ = true;
  }
  void SetText(const std::string& text) { text_ = text; }
  void SetBitmask(uint8_t bitmask) {
    bitmask_ = bitmask;
    has_bitmask_ = true;
  }

  uint16_t msgid() const { return msgid_; }
  uint8_t message_kind() const { return message_kind_; }
  uint32_t ack_value() const { return ack_value_; }
  bool has_ack_value() const { return has_ack_value_; }
  const std::string& text() const { return text_; }
  uint8_t bitmask() const { return bitmask_; }
  bool has_bitmask() const { return has_bitmask_; }
  uint8_t small_level() const { return small_level_; }
  bool has_small_level() const { return has_small_level_; }
  uint8_t screen_weak() const { return screen_weak_; }
  bool has_screen_weak() const { return has_screen_weak_; }

  // The unpadded size.
  size_t ComputeLength() const;
  size_t BlockLength() const override;
  bool Create(uint8_t* packet,
              size_t* index,
              size_t max_length,
              PacketReadyCallback* callback) const override;

 private:
  uint8_t bitmask_;
  bool has_bitmask_;
  uint8_t small_level_;
  bool has_small_level_;
  uint8_t screen_weak_;
  bool has_screen_weak_;
  uint32_t ack_value_;
  bool has_ack_value_;
  std::string text_;
  uint16_t msgid_;
  uint8_t message_kind_;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_SNFS_H_
