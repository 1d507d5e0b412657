// Holds the received video payloads of one remote stream and assembles them
// into frames: a frame ends at a marker packet, its packets are the run of
// slots with that packet's RTP timestamp, and it is handed out once every
// packet from a frame-start packet to the marker is present.
//
//   auto buffer = PacketBuffer::Create(ssrc, clock, 512, 65536, &receiver);
//   buffer->InsertPacket(&packet);   // frames go to receiver.OnReceivedFrame
//   buffer->ClearTo(last_seq_of_decoded_picture, /*detail=*/false);
//
// Shared by reference count between its creator and the frames it handed
// out; the last release deletes it.
#ifndef RQSE_VIDEO_CODING_PACKET_BUFFER_H_
#define RQSE_VIDEO_CODING_PACKET_BUFFER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/rtc_base/critical_section.h"
#include "base/rtc_base/scoped_refptr.h"
#include "rqse/rtp_rtcp/sequence_number_util.h"
#include "rqse/video_coding/packet.h"

namespace webrtc {
class Clock;
}

namespace webrtc_qos {
namespace video_coding {

class RtpFrameObject;

class OnReceivedFrameCallback {
 public:
  virtual ~OnReceivedFrameCallback() = default;
  // Called outside the buffer's lock, once per frame, in the order found.
  virtual void OnReceivedFrame(std::unique_ptr<RtpFrameObject> frame) = 0;
};

class PacketBuffer {
 public:
  static rtc::scoped_refptr<PacketBuffer> Create(
      uint32_t ssrc,
      webrtc::Clock* clock,
      size_t start_buffer_size,
      size_t max_buffer_size,
      OnReceivedFrameCallback* frame_callback);

  // Takes the payload in every case (the caller's pointer is nulled). False
  // when the packet was refused (already consumed, or no room).
  virtual bool InsertPacket(VCMPacket* packet);
  // A packet without payload took `seq_num`.
  void PaddingReceived(uint16_t seq_num);
  // Frees every slot up to and including `seq_num`.
  void ClearTo(uint16_t seq_num, bool detail_log);
  void Clear();
  std::optional<int64_t> LastReceivedPacketMs() const;
  std::optional<int64_t> LastReceivedKeyframePacketMs() const;

  // Copies the payloads of the frame's packets back to back; false when one
  // of them is gone.
  virtual bool GetBitstream(const RtpFrameObject& frame, uint8_t* destination);
  // The stored packet with exactly `seq_num`, or null. Callers hold lock().
  virtual VCMPacket* GetPacket(uint16_t seq_num);
  virtual void ReturnFrame(RtpFrameObject* frame);

  // The copy of a stored packet's video header, taken under the lock.
  std::optional<RTPVideoHeader> CopyVideoHeader(uint16_t seq_num);
  // Recursive: frames built under it read packets back through it.
  const rtc::CriticalSection& lock() const { return crit_; }

  int AddRef() const;
  int Release() const;

  // Inspection for tests.
  size_t size() const;
  std::vector<uint16_t> MissingPackets() const;

 protected:
  PacketBuffer(uint32_t ssrc,
               webrtc::Clock* clock,
               size_t start_buffer_size,
               size_t max_buffer_size,
               OnReceivedFrameCallback* frame_callback);
  virtual ~PacketBuffer();

 private:
  struct ContinuityInfo {
    uint16_t seq_num = 0;
    bool frame_begin = false;
    bool frame_end = false;
    bool used = false;
    bool continuous = false;
    bool frame_created = false;
  };

  void ClearLocked();
  bool ExpandBufferSize();
  bool PotentialNewFrame(uint16_t seq_num) const;
  std::vector<std::unique_ptr<RtpFrameObject>> FindFrames(uint16_t seq_num);
  void UpdateMissingPackets(uint16_t seq_num);
  void EraseMissingUpTo(uint16_t seq_num);

  webrtc::Clock* const clock_;
  rtc::CriticalSection crit_;
  const uint32_t ssrc_;
  size_t size_;
  const size_t max_size_;
  uint16_t first_seq_num_ = 0;
  bool first_packet_received_ = false;
  bool is_cleared_to_first_seq_num_ = false;
  uint16_t insert_counter_ = 0;
  std::vector<VCMPacket> data_buffer_;
  std::vector<ContinuityInfo> sequence_buffer_;
  OnReceivedFrameCallback* const received_frame_callback_;
  std::optional<int64_t> last_received_packet_ms_;
  std::optional<int64_t> last_received_keyframe_packet_ms_;
  std::optional<uint16_t> newest_inserted_seq_num_;
  // Oldest first; the set never spans more than 1000 numbers, so the
  // wrap-aware order is consistent over it.
  struct OlderFirst {
    bool operator()(uint16_t a, uint16_t b) const {
      return IsNewerSequenceNumber(b, a);
    }
  };
  std::set<uint16_t, OlderFirst> missing_packets_;
  mutable std::atomic<int> ref_count_{0};
  uint32_t frames_per_tid_[4] = {};
  uint32_t frames_found_ = 0;
  uint32_t keyframes_found_ = 0;
  int64_t last_stats_log_ms_ = 0;
};

}  // namespace video_coding
}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_CODING_PACKET_BUFFER_H_
