#ifndef RQSE_RTP_RTCP_RTP_PACKET_H_
#define RQSE_RTP_RTCP_RTP_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/rtc_base/copy_on_write_buffer.h"
#include "rqse/common_types.h"
#include "rqse/rtp_rtcp/rtp_header_extension_map.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"

namespace webrtc {
class Random;
}  // namespace webrtc

namespace webrtc_qos {
namespace rtp {

// One RTP packet: the fixed header fields parsed out beside the bytes, where
// each one-byte header extension sits, and the bytes in a shared
// copy-on-write buffer, so copies (history, pacer, resends) share one array
// until one of them writes. Every writer makes the bytes private first.
class Packet {
 public:
  static constexpr size_t kFixedHeaderSize = 12;
  static constexpr size_t kDefaultPacketSize = 1500;
  static constexpr int kMaxExtensionHeaders = 15;

  // Slot types come from `extensions` (none when null).
  explicit Packet(const RtpHeaderExtensionMap* extensions = nullptr,
                  int header_mode = 0);
  Packet(const RtpHeaderExtensionMap* extensions,
         size_t capacity,
         int header_mode);
  // Shares the bytes.
  Packet(const Packet& other);
  Packet& operator=(const Packet& other);
  virtual ~Packet();

  // Refills the slot types only.
  void AdoptExtensionMap(const RtpHeaderExtensionMap& extensions);
  // An empty version-2 header; slot types stay.
  void Clear();
  // The other packet's header with its CSRCs and extensions; no payload.
  void CopyHeaderOf(const Packet& other);

  // Keeps a copy of the bytes on success; clears the packet on failure.
  bool Parse(const uint8_t* buffer, size_t size, bool keep_padding = false);
  // Fills the fields and slots without keeping the bytes.
  bool ParseBuffer(const uint8_t* buffer, size_t size, bool keep_padding);

  bool Marker() const { return marker_; }
  uint8_t PayloadType() const { return payload_type_; }
  uint16_t SequenceNumber() const { return sequence_number_; }
  uint32_t Timestamp() const { return timestamp_; }
  uint32_t Ssrc() const { return ssrc_; }
  std::vector<uint32_t> Csrcs() const;

  size_t headers_size() const { return payload_offset_; }
  size_t payload_size() const { return payload_size_; }
  size_t padding_size() const { return padding_size_; }
  size_t size() const {
    return payload_offset_ + payload_size_ + padding_size_;
  }
  size_t capacity() const { return buffer_.capacity(); }
  // Bytes used inside the extension block, without its 4-byte header and
  // the trailing zero fill.
  size_t extensions_size() const { return extensions_size_; }
  int header_mode() const { return header_mode_; }
  const uint8_t* data() const { return buffer_.cdata(); }
  std::span<const uint8_t> payload() const;
  // The bytes (for tests and the transport).
  const rtc::CopyOnWriteBuffer& Buffer() const { return buffer_; }

  // The value of the first slot of that type; empty when absent.
  std::span<const uint8_t> FindExtension(RTPExtensionType type) const;
  bool HasExtension(RTPExtensionType type) const {
    return !FindExtension(type).empty();
  }

  // Typed readers and writers: GetExtension<AudioLevel>(&vad, &level).
  template <typename Extension, typename... Values>
  bool GetExtension(Values... values) const {
    const auto view = FindExtension(Extension::kId);
    return !view.empty() && Extension::Parse(view, values...);
  }
  template <typename Extension, typename... Values>
  bool SetExtension(Values... values) {
    const auto view =
        AllocateExtension(Extension::kId, Extension::kValueSizeBytes);
    return !view.empty() && Extension::Write(view, values...);
  }
  bool GetPictureIdForFecH264(PictureIdForFecH264Info* info) const;
  bool SetPictureIdForFecH264(const PictureIdForFecH264Info& info);
  bool GetRtpStreamId(std::string* id) const;
  bool SetRtpStreamId(const std::string& id);
  bool GetRepairedRtpStreamId(std::string* id) const;
  bool GetMediaExtensionData(uint8_t value[8]) const;

  void SetMarker(bool marker);
  void SetPayloadType(uint8_t payload_type);
  void SetSequenceNumber(uint16_t sequence_number);
  void SetTimestamp(uint32_t timestamp);
  void SetSsrc(uint32_t ssrc);
  // Before any extension, payload or padding.
  void SetCsrcs(const std::vector<uint32_t>& csrcs);

  // Reserve room for a value; the caller writes it. Empty when refused.
  std::span<uint8_t> AllocateExtension(RTPExtensionType type, size_t length);
  std::span<uint8_t> ReserveExtensionById(int id, size_t length);

  uint8_t* SetPayloadSize(size_t size);
  // Shrinks to the header first, so a shared buffer is copied header only.
  uint8_t* AllocatePayload(size_t size);
  // Padding bytes come from `random` (low byte of each 32-bit output), the
  // last one is the count; 0 removes the padding.
  bool SetPadding(size_t size, webrtc::Random* random);

 private:
  struct ExtensionSlot {
    int32_t type = kRtpExtensionNone;
    uint16_t offset = 0;
    uint8_t length = 0;
  };

  uint8_t* WriteAt(size_t offset);

  bool marker_ = false;
  uint8_t payload_type_ = 0;
  uint8_t padding_size_ = 0;
  uint16_t sequence_number_ = 0;
  uint32_t timestamp_ = 0;
  uint32_t ssrc_ = 0;
  size_t payload_offset_ = kFixedHeaderSize;
  size_t payload_size_ = 0;
  ExtensionSlot slots_[kMaxExtensionHeaders];
  uint16_t extensions_size_ = 0;
  rtc::CopyOnWriteBuffer buffer_;
  int header_mode_ = 0;
};

}  // namespace rtp

class RtpPacketToSend : public rtp::Packet {
 public:
  using Packet::Packet;
  RtpPacketToSend(const RtpPacketToSend&) = default;
  RtpPacketToSend& operator=(const RtpPacketToSend&) = default;
  ~RtpPacketToSend() override;

  int64_t capture_time_ms() const { return capture_time_ms_; }
  void set_capture_time_ms(int64_t time) { capture_time_ms_ = time; }

  bool is_retransmit_ = false;
  int32_t red_count_in_packet_ = 0;
  int32_t build_type_ = 0;
  int32_t send_count_ = 0;
  int32_t tid_ = -1;  // temporal id, -1 unknown
  bool fec_protected_ = false;
  // Non-zero on RS-FEC packets the video sender makes.
  uint8_t fec_packet_count_ = 0;
  // Extra copies a retransmission of this audio packet gets.
  int32_t redundancy_copies_ = 0;
  int32_t frame_type_ = 0;  // 3 key frame, 4 delta frame
  uint8_t ltr_recovery_ = 0;

 private:
  int64_t capture_time_ms_ = 0;
};

class RtpPacketReceived : public rtp::Packet {
 public:
  using Packet::Packet;
  RtpPacketReceived(const RtpPacketReceived&) = default;
  RtpPacketReceived& operator=(const RtpPacketReceived&) = default;
  ~RtpPacketReceived() override;

  // The legacy header record, extension by extension.
  void GetHeader(RTPHeader* header) const;

  int64_t arrival_time_ms() const { return arrival_time_ms_; }
  void set_arrival_time_ms(int64_t time) { arrival_time_ms_ = time; }
  bool recovered() const { return recovered_; }
  void set_recovered(bool recovered) { recovered_ = recovered; }

  uint64_t reserved_ = 0;
  uint8_t reserved_bytes_[4] = {};

 private:
  int64_t arrival_time_ms_ = 0;
  bool recovered_ = false;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTP_PACKET_H_
