// Kolt signaling messages in RTCP APP packets (packet type 204): the APP
// framing, the codec object that builds a message's packet and parses a
// received packet into a message for its handler.
//
//   byte 0    0x80 | sub_type          4-7   sender SSRC
//   byte 1    204                      8-11  APP name (first 4 bytes)
//   bytes 2-3 length in words - 1      12-15 version, kind, msg id
//   16..      TLV items, then 0xFF up to a multiple of four
#ifndef NETSDK_SIGNALING_KOLT_TRTC_RTCP_APP_H_
#define NETSDK_SIGNALING_KOLT_TRTC_RTCP_APP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "netsdk/signaling/kolt/signaling_message.h"
#include "netsdk/signaling/kolt/tlv.h"

namespace veva_ded {
namespace webrtc {
namespace rtcp {

// The signaling's own RTCP packet classes, apart from the media stack's.
struct CommonHeader {
  uint8_t count_or_format = 0;  // low five bits of byte 0
  uint8_t packet_type = 0;
  const uint8_t* payload = nullptr;
  size_t payload_size = 0;  // padding removed
  // Checks in order: 4 bytes, version 2, the declared length fits, a sane
  // padding count. False on the first failure.
  bool Parse(const uint8_t* data, size_t size);
};

class RtcpPacket {
 public:
  using PacketReadyCallback = std::function<void(const uint8_t*, size_t)>;
  virtual ~RtcpPacket() = default;
  virtual size_t PacketLength() const = 0;
  // Writes at `*index`, flushing what is already in `buffer` through
  // `callback` when the packet does not fit; false when it never fits.
  virtual bool Serialize(uint8_t* buffer,
                         size_t* index,
                         size_t capacity,
                         const PacketReadyCallback& callback) const = 0;
};

class App : public RtcpPacket {
 public:
  static constexpr uint8_t kPacketType = 204;

  // An APP payload is at least SSRC + name and a whole number of words.
  bool Parse(const CommonHeader& header);

  void SetSubType(uint8_t sub_type) { sub_type_ = sub_type; }
  void SetSsrc(uint32_t ssrc) { ssrc_ = ssrc; }
  void SetName(uint32_t name) { name_ = name; }
  void SetData(const uint8_t* data, size_t size);

  uint8_t sub_type() const { return sub_type_; }
  uint32_t ssrc() const { return ssrc_; }
  uint32_t name() const { return name_; }
  const zephnet::kolt::ByteBuffer& data() const { return data_; }

  size_t PacketLength() const override { return data_.size() + 12; }
  bool Serialize(uint8_t* buffer,
                 size_t* index,
                 size_t capacity,
                 const PacketReadyCallback& callback) const override;

 private:
  uint8_t sub_type_ = 0;
  uint32_t ssrc_ = 0;
  uint32_t name_ = 0;
  zephnet::kolt::ByteBuffer data_;
};

}  // namespace rtcp
}  // namespace webrtc
}  // namespace veva_ded

namespace zephnet {
namespace kolt {

class TrtcRtcpAppWriter {
 public:
  explicit TrtcRtcpAppWriter(uint32_t ssrc);
  virtual ~TrtcRtcpAppWriter();
  // The packet for `payload` (0xFF-filled to a word); valid until the next
  // call.
  ByteView Write(uint8_t sub_type, const uint8_t* payload, size_t length);

 private:
  const uint32_t ssrc_;
  ByteBuffer buffer_;
};

class TrtcRtcpAppReader {
 public:
  TrtcRtcpAppReader();
  virtual ~TrtcRtcpAppReader();
  bool Parse(const uint8_t* data, size_t length);
  ByteView Payload() const { return ByteView(app_.data()); }
  uint8_t sub_type() const { return app_.sub_type(); }
  uint32_t ssrc() const { return app_.ssrc(); }
  uint32_t name() const { return app_.name(); }

 private:
  veva_ded::webrtc::rtcp::App app_;
};

class TrtcRtcpApp : public TrtcRtcpAppInterface {
 public:
  TrtcRtcpApp();
  ~TrtcRtcpApp() override;

  void SetHandler(TrtcRtcpAppHandlerInterface* handler) override;
  void RemoveHandler() override;
  // Parses one received packet and dispatches it; false when it is dropped.
  bool Parse(const uint8_t* data, size_t length) override;
  // The packet's length (at least 16); copied to `out` only when it fits.
  size_t Build(const SignalingMessage& message,
               uint8_t* out,
               size_t capacity,
               uint8_t version) override;
  uint32_t GetSsrc() const override { return ssrc_; }
  uint32_t GetStatus() override;
  // Rewrites bytes 14-15 of a built packet; false under 16 bytes.
  bool SetMsgId(uint8_t* packet, size_t length, uint16_t msg_id) override;

 private:
  void Dispatch(const SignalingMessage& message);
  TrtcRtcpAppHandlerInterface* handler();

  // Recursive: a handler may build an answer from inside its callback (the
  // handler itself is called without it).
  std::recursive_mutex mutex_;
  TrtcRtcpAppHandlerInterface* handler_ = nullptr;  // guarded by mutex_
  const uint32_t ssrc_;
  uint32_t status_ = 0;                        // guarded by mutex_
  std::unique_ptr<TrtcRtcpAppWriter> writer_;  // guarded by mutex_
};

// The codec's SSRC draw: xorshift64* over `seed`, never 0.
uint32_t DrawKoltSsrc(uint64_t seed);

}  // namespace kolt
}  // namespace zephnet

#endif  // NETSDK_SIGNALING_KOLT_TRTC_RTCP_APP_H_
