// Encoded frames and received RTP datagrams as reference-counted records.
//
// Frames travel between the SDK user and the network SDK as VideoPacket and
// AudioPacket; every holder keeps its own reference. A received datagram
// becomes an RtpPacket, which copies the bytes and parses the RTP header
// once. Packets are not changed after they are handed over.
//
//   rtc::scoped_refptr<zephnet::VideoPacket> frame =
//       zephnet::VideoPacket::Create(size);
#ifndef NETSDK_COMMON_RTP_H_
#define NETSDK_COMMON_RTP_H_

#include <cstdint>
#include <memory>

#include "base/rtc_base/scoped_refptr.h"
#include "core/buffer.h"

namespace zephnet {

// Codec numbers of packets and tracks.
enum CodecType : int32_t {
  kCodecH264 = 3,
  kCodecHevc = 4,
  kCodecOpus = 1000,
  kCodecG722 = 1001,
  kCodecAac = 1006,
  kCodecPcm = 1007,
};

using CountedBuffer = avbase::ReferCountedObject<avbase::Buffer>;

// A counted buffer owning `size` fresh bytes (none for size <= 0), copied
// from `bytes` when given.
rtc::scoped_refptr<avbase::Buffer> MakeCountedBuffer(const uint8_t* bytes,
                                                     int32_t size);

class Packet : public avbase::ReferCountInterface {
 public:
  bool IsVideo() const;  // H264 or HEVC
  bool IsAudio() const;  // AAC, G722, opus or PCM

  // The frame bytes; null for an audio packet made without a buffer.
  rtc::scoped_refptr<avbase::Buffer> buffer;
  int32_t codec = 0;
  int64_t time_ms = 0;
  // The QoS sender forwards end_ms - begin_ms as the processing duration.
  int64_t begin_ms = 0;
  int64_t end_ms = 0;
  // 90 kHz units for sent video, ms for sent audio and received frames.
  int64_t pts = -1;
  int64_t dts = -1;

 protected:
  Packet() = default;
  explicit Packet(int32_t size);
  Packet(const uint8_t* bytes, int32_t size);
  explicit Packet(rtc::scoped_refptr<avbase::Buffer> shared);
  ~Packet() override;
};

class VideoPacket : public Packet {
 public:
  static rtc::scoped_refptr<VideoPacket> Create(int32_t size);
  static rtc::scoped_refptr<VideoPacket> Create(
      rtc::scoped_refptr<avbase::Buffer> shared);

  explicit VideoPacket(int32_t size) : Packet(size) {}
  explicit VideoPacket(rtc::scoped_refptr<avbase::Buffer> shared)
      : Packet(std::move(shared)) {}

  int32_t frame_type = 0;  // 5 key frame; the sender treats odd as key
  int32_t width = 0;
  int32_t height = 0;
  // Send side, passed to the QoS sender unchanged.
  uint8_t temporal_index = 0;
  int16_t picture_id = 0;
  uint8_t send_options[5] = {0, 0, 0, 0, 0};
  // Send side: picture ids back to the picture a delta frame references,
  // as the encoder reports it; 0 for key frames and long-term-reference
  // recovery frames (rqse_video_frame::ref_pic_delta).
  int8_t ref_picture_delta = 0;
  // Receive side.
  uint16_t recv_picture_id = 0;
  int64_t render_time_ms = 0;
  int32_t qp = 0;
  int32_t reserved = 0;
  uint8_t complete = 0;
  uint8_t non_standard_scc = 0;
  uint8_t non_standard_rcc = 0;

 protected:
  ~VideoPacket() override = default;
};

class AudioPacket : public Packet {
 public:
  static rtc::scoped_refptr<AudioPacket> Create();
  static rtc::scoped_refptr<AudioPacket> Create(const uint8_t* bytes,
                                                int32_t size);
  static rtc::scoped_refptr<AudioPacket> Create(
      rtc::scoped_refptr<avbase::Buffer> shared);

  AudioPacket() = default;
  AudioPacket(const uint8_t* bytes, int32_t size) : Packet(bytes, size) {}
  explicit AudioPacket(rtc::scoped_refptr<avbase::Buffer> shared)
      : Packet(std::move(shared)) {}

  int32_t sample_rate = 0;
  int32_t channels = 0;
  // Carried for the media layer; not read by the network SDK.
  int32_t option_a = -1;
  int32_t option_b = 2;
  int32_t option_c = 0;  // 1: the receive path accepts a packet without bytes
  uint8_t flag_a = 0;
  // Send side: the frame's time in samples (sample rate x pts ms / 1000).
  uint32_t rtp_timestamp = 0;
  int32_t send_option = 0;
  uint8_t send_flag = 0;
  uint16_t reserved = 0;

 protected:
  ~AudioPacket() override = default;
};

// The fixed RTP header (RFC 3550) and the extension values this system
// reads. All zero after Reset.
struct RtpHeader {
  void Reset();

  uint8_t version;
  uint8_t marker;
  uint8_t payload_type;
  uint32_t sequence_number;
  uint32_t timestamp;
  uint32_t ssrc;
  uint8_t csrc_count;
  uint32_t csrcs[15];
  // Bytes of the header extension including its 4-byte head; 0 without one.
  int32_t extension_length;
  int32_t header_length;  // 12 + 4 x csrc_count
  uint8_t has_extension;
  // 0 none, 1 one-byte elements (profile 0xBEDE), 2 another profile,
  // 3 profile 0xABCD.
  int32_t extension_kind;
  uint8_t has_ext12;
  uint64_t ext12;
  uint8_t has_ext10;
  uint8_t ext10;
  uint8_t has_ext14;
  uint32_t ext14;
  uint8_t has_ext5;
  uint16_t ext5;
  uint16_t abcd_third;
  uint16_t abcd_first;
  uint16_t abcd_second;
};

enum RtpExtensionKind : int32_t {
  kRtpExtensionNone = 0,
  kRtpExtensionOneByte = 1,
  kRtpExtensionOther = 2,
  kRtpExtensionAbcd = 3,
};

// Parses the fixed header, the CSRCs and a header extension. Never reads at
// or beyond `size`: extension values that would reach past the data are left
// at 0 (and the walk stops there). → 0, or -1 for too few bytes, a version
// other than 2, CSRCs past the data or an extension head past the data.
int ParseHeader(RtpHeader* header, const uint8_t* bytes, int32_t size);

class RtpPacket : public avbase::ReferCountInterface {
 public:
  // Copies the datagram and parses it.
  static rtc::scoped_refptr<RtpPacket> Create(const uint8_t* bytes,
                                              int32_t size);

  RtpPacket(const uint8_t* bytes, int32_t size);

  // → 0 for a valid RTP packet with a payload, -1 otherwise.
  virtual int Parse();

  const uint8_t* data() const { return data_.get(); }
  int32_t size() const { return size_; }
  const RtpHeader& header() const { return header_; }
  bool valid() const { return valid_; }

  // Not set by the network SDK; the QoS layer's.
  int64_t recv_value_a = 0;
  int64_t recv_value_b = 0;
  int32_t extra_value = 0;
  uint8_t extra_flag = 0;
  uint8_t for_bwe = 0;  // the packet only serves the bandwidth estimate

 protected:
  ~RtpPacket() override;

 private:
  int32_t size_;
  std::unique_ptr<uint8_t[]> data_;
  RtpHeader header_;
  bool valid_ = false;
};

}  // namespace zephnet

#endif  // NETSDK_COMMON_RTP_H_
