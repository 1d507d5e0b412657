// Frames as the reference finder and the frame buffer see them: an encoded
// frame with an identity (picture id, spatial layer) and the picture ids it
// depends on. RtpFrameObject is the one the packet buffer builds from a run
// of its packets; it keeps the buffer alive and reads payloads out of it.
#ifndef RQSE_VIDEO_CODING_FRAME_OBJECT_H_
#define RQSE_VIDEO_CODING_FRAME_OBJECT_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/video_coding/encoded_frame.h"

namespace webrtc_qos {
namespace video_coding {

class PacketBuffer;

class FrameObject : public VCMEncodedFrame {
 public:
  static constexpr size_t kMaxFrameReferences = 5;

  FrameObject();
  ~FrameObject() override;

  // Writes the frame's payload to `destination` (at least `length` bytes).
  virtual bool CopyBitstream(uint8_t* destination) const = 0;
  // The RTP timestamp of the frame (its first packet's).
  virtual uint32_t FrameTimestamp() const = 0;
  // When the frame was completed (ms); ReceivedTime() is its earliest
  // packet's arrival.
  virtual int64_t CompletionTime() const = 0;
  virtual int64_t RenderTime() const = 0;
  virtual bool WasRetransmitted() const = 0;

  bool is_keyframe() const { return num_references == 0; }

  uint16_t picture_id = 0;
  uint8_t spatial_layer = 0;
  uint32_t rtp_timestamp = 0;  // of the first packet
  int16_t temporal_id = 0;
  size_t num_references = 0;
  uint16_t references[kMaxFrameReferences] = {};
  bool inter_layer_predicted = false;
  int64_t key_frame_index = -1;
  int64_t frame_index = -1;
};

class RtpFrameObject : public FrameObject {
 public:
  // Built under the packet buffer's lock from packets it holds; a missing
  // first or last packet is a programming error.
  RtpFrameObject(PacketBuffer* packet_buffer,
                 uint16_t first_seq_num,
                 uint16_t last_seq_num,
                 size_t frame_size,
                 int times_nacked,
                 int64_t received_time);
  ~RtpFrameObject() override;

  bool CopyBitstream(uint8_t* destination) const override;
  uint32_t FrameTimestamp() const override;
  int64_t CompletionTime() const override;
  int64_t RenderTime() const override;
  bool WasRetransmitted() const override;

  uint16_t first_seq_num() const { return first_seq_num_; }
  uint16_t last_seq_num() const { return last_seq_num_; }
  int times_nacked() const { return times_nacked_; }
  int32_t rtp_frame_type() const { return frame_type_; }
  VideoCodecType codec_type() const { return codec_type_; }
  // The video header of the first packet, copied under the buffer's lock;
  // empty once that packet has been cleared.
  std::optional<RTPVideoHeader> CodecHeader() const;

 private:
  PacketBuffer* packet_buffer_;
  int32_t frame_type_;
  VideoCodecType codec_type_;
  uint16_t first_seq_num_;
  uint16_t last_seq_num_;
  int64_t received_time_;
  int times_nacked_;
};

}  // namespace video_coding
}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_CODING_FRAME_OBJECT_H_
