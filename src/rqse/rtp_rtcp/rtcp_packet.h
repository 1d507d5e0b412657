#ifndef RQSE_RTP_RTCP_RTCP_PACKET_H_
#define RQSE_RTP_RTCP_RTCP_PACKET_H_

#include <cstddef>
#include <cstdint>

namespace webrtc_qos {

// Counts NACK requests: every sequence number reported, and those that
// moved the newest requested number forward (wrap-aware).
class RtcpNackStats {
 public:
  RtcpNackStats();

  void ReportRequest(uint16_t sequence_number);

  uint16_t max_sequence_number() const { return max_sequence_number_; }
  uint32_t requests() const { return requests_; }
  uint32_t unique_requests() const { return unique_requests_; }

 private:
  uint16_t max_sequence_number_;
  uint32_t requests_;
  uint32_t unique_requests_;
};

namespace rtcp {

// The base of every RTCP packet class (the classes are in
// rtcp_packet/): a packet serialises itself into a buffer the caller owns,
// handing a full buffer to the callback when it does not fit into what is
// left. Create writes exactly BlockLength bytes (Nack alone may write more:
// it splits itself into whole blocks).
class RtcpPacket {
 public:
  static constexpr size_t kHeaderLength = 4;

  class PacketReadyCallback {
   public:
    virtual void OnPacketReady(uint8_t* data, size_t length) = 0;

   protected:
    virtual ~PacketReadyCallback() = default;
  };

  virtual ~RtcpPacket() = default;

  // Serialises into `buffer` from index 0; the callback gets the bytes.
  // False when creating failed or made no bytes.
  bool BuildExternalBuffer(uint8_t* buffer,
                           size_t max_length,
                           PacketReadyCallback* callback) const;

  virtual size_t BlockLength() const = 0;
  virtual bool Create(uint8_t* packet,
                      size_t* index,
                      size_t max_length,
                      PacketReadyCallback* callback) const = 0;

 protected:
  // The length field of the common header: 32-bit words minus one.
  size_t HeaderLength() const;
  static void CreateHeader(size_t count_or_format,
                           uint8_t packet_type,
                           size_t length,
                           uint8_t* buffer,
                           size_t* pos);
  static void CreateHeaderWithPadding(size_t count_or_format,
                                      uint8_t packet_type,
                                      size_t length,
                                      bool padding,
                                      uint8_t* buffer,
                                      size_t* pos);
  // Hands the filled part to the callback and starts over at 0; false when
  // nothing was filled.
  bool OnBufferFull(uint8_t* packet,
                    size_t* index,
                    PacketReadyCallback* callback) const;
  // Step 1 of every class's Create: hands full buffers out while the
  // packet does not fit after *index; false when it does not fit even into
  // an empty buffer (nothing of it is then written).
  bool MakeRoom(uint8_t* packet,
                size_t* index,
                size_t max_length,
                PacketReadyCallback* callback) const;
};

}  // namespace rtcp
}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTCP_PACKET_H_
