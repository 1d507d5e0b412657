/*
 * Builds one encoded frame out of a run of packets held by a PacketBuffer. The constructor takes a
 * reference on the buffer, then under its lock copies metadata from the first and last packets,
 * settles the key or delta type and has the payload written into the frame's own memory. Most
 * accessors answer from those copies, while CodecHeader and CopyBitstream go back to the buffer.
 * The destructor hands the frame back before it drops the reference.
 */
#include "rqse/video_coding/frame_object.h"

#include <algorithm>

#include "base/rtc_base/checks.h"
#include "rqse/video_coding/packet_buffer.h"

namespace webrtc_qos {
namespace video_coding {

namespace {

// H.264 padding the decoder may read past the bitstream's end.
constexpr size_t kH264PaddingBytes = 8;
constexpr uint8_t kH264IdrNalu = 5;

}  // namespace

FrameObject::FrameObject() = default;
FrameObject::~FrameObject() = default;

RtpFrameObject::RtpFrameObject(PacketBuffer* packet_buffer,
                               uint16_t first_seq_num,
                               uint16_t last_seq_num,
                               size_t frame_size,
                               int times_nacked,
                               int64_t received_time)
    : packet_buffer_(packet_buffer),
      frame_type_(kVideoFrameDelta),
      codec_type_(kVideoCodecUnknown),
      first_seq_num_(first_seq_num),
      last_seq_num_(last_seq_num),
      received_time_(received_time),
      times_nacked_(times_nacked) {
  // Taken before the buffer's lock or packets are touched and released in the destructor, so
  // packet_buffer_ can be used for the frame's whole life.
  packet_buffer_->AddRef();
  rtc::CritScope lock(&packet_buffer_->lock());

  VCMPacket* first_packet = packet_buffer_->GetPacket(first_seq_num);
  RTC_CHECK(first_packet);

  frame_type_ = first_packet->frameType;
  codec_type_ = static_cast<VideoCodecType>(first_packet->codec);
  codec_ = codec_type_;
  CopyCodecSpecific(&first_packet->video_header);
  complete_frame = true;
  payload_type_ = first_packet->payloadType;
  EncodedImage::timestamp = first_packet->timestamp;
  ntp_time_ms = first_packet->ntp_time_ms_;
  playout_delay_min_ms = first_packet->video_header.playout_delay.min_ms;
  playout_delay_max_ms = first_packet->video_header.playout_delay.max_ms;

  const size_t padding = codec_type_ == kVideoCodecH264 ? kH264PaddingBytes : 0;
  AllocateBuffer(frame_size + padding);
  // length leaves the padding out: an H.264 frame of 1000 bytes asks for 1008 but reports 1000, so
  // readers do not take the padding for payload.
  length = frame_size;

  if (codec_type_ == kVideoCodecH264) {
    // The key-frame decision is the content's: an IDR anywhere in the frame.
    frame_type = kDelta;
    uint16_t seq_num = first_seq_num;
    // One past the last number, modulo 65536. A frame from 65534 to 1 gets end 2 and can visit
    // 65534, 65535, 0 and 1; a less-than test would skip such a frame entirely.
    const uint16_t end = static_cast<uint16_t>(last_seq_num + 1);
    for (; seq_num != end && frame_type == kDelta; ++seq_num) {
      VCMPacket* packet = packet_buffer_->GetPacket(seq_num);
      RTC_CHECK(packet);
      const RTPVideoHeaderH264& h264 = packet->video_header.codecHeader.H264;
      const size_t nalus = std::min(h264.nalus_length, kMaxNalusPerPacket);
      for (size_t i = 0; i < nalus; ++i) {
        if (h264.nalus[i].type == kH264IdrNalu) {
          frame_type = kKey;
          break;
        }
      }
    }
  } else {
    frame_type = frame_type_;
  }

  CopyBitstream(buffer);

  encoded_width = first_packet->width;
  encoded_height = first_packet->height;
  rtp_timestamp = first_packet->timestamp;

  VCMPacket* last_packet = packet_buffer_->GetPacket(last_seq_num);
  // The fields below are read from the packet that closes the frame, so it must exist and carry
  // the marker bit.
  RTC_CHECK(last_packet && last_packet->markerBit);
  rotation = last_packet->video_header.rotation;
  rotation_set_ = true;
  content_type = last_packet->video_header.content_type;
  if (last_packet->has_video_timing) {
    const VideoSendTiming& t = last_packet->video_header.video_timing;
    // The sender's times are deltas from the first packet's NTP time: with ntp 5000 and a delta of
    // 12 the entry is 5012. The last two entries are arrival times and are stored without that
    // offset.
    const int64_t ntp = ntp_time_ms;
    timing_ms[0] = ntp + t.encode_start_delta_ms;
    timing_ms[1] = ntp + t.encode_finish_delta_ms;
    timing_ms[2] = ntp + t.packetization_finish_delta_ms;
    timing_ms[3] = ntp + t.pacer_exit_delta_ms;
    timing_ms[4] = ntp + t.network_timestamp_delta_ms;
    timing_ms[5] = ntp + t.network2_timestamp_delta_ms;
    timing_ms[6] = first_packet->receive_time_ms;
    timing_ms[7] = last_packet->receive_time_ms;
    timing_present = 1;
  } else {
    timing_present = 0;
  }
}

RtpFrameObject::~RtpFrameObject() {
  // ReturnFrame must come first, because Release may give up the last reference to the buffer.
  packet_buffer_->ReturnFrame(this);
  packet_buffer_->Release();
  // VCMEncodedFrame's destructor frees the bitstream and resets its fields.
}

bool RtpFrameObject::CopyBitstream(uint8_t* destination) const {
  return packet_buffer_->GetBitstream(*this, destination);
}

uint32_t RtpFrameObject::FrameTimestamp() const {
  return rtp_timestamp;
}

int64_t RtpFrameObject::CompletionTime() const {
  return received_time_;
}

int64_t RtpFrameObject::RenderTime() const {
  return render_time_ms_;
}

bool RtpFrameObject::WasRetransmitted() const {
  return times_nacked_ > 0;
}

std::optional<RTPVideoHeader> RtpFrameObject::CodecHeader() const {
  return packet_buffer_->CopyVideoHeader(first_seq_num_);
}

}  // namespace video_coding
}  // namespace webrtc_qos
