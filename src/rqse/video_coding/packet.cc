/*
 * Builds the record in which one received video packet reaches the packet buffer. An empty record
 * stands for an unused slot; the other constructor fills one from the parsed RTP header. It starts
 * from the depacketized video header, lays the receiver's and the extension's values over it, and
 * then works out which part of a NAL unit the packet holds. The payload is not copied, only its
 * pointer.
 */
#include "rqse/video_coding/packet.h"

#include "rqse/rtp_rtcp/rtp_receiver.h"
#include "rqse/video_coding/encoded_frame.h"

namespace webrtc_qos {

VCMPacket::VCMPacket() {
  frameType = 0;
  codec = kVideoCodecUnknown;
  video_header.playout_delay = PlayoutDelay();
}

VCMPacket::VCMPacket(uint8_t* payload,
                     size_t size,
                     const WebRtcRTPHeader& rtp_header)
    : payloadType(rtp_header.header.payloadType),
      timestamp(rtp_header.header.timestamp),
      seqNum(rtp_header.header.sequenceNumber),
      ssrc(rtp_header.header.ssrc),
      dataPtr(payload),
      sizeBytes(size),
      markerBit(rtp_header.header.markerBit),
      frameType(rtp_header.frameType),
      codec(kVideoCodecUnknown),
      is_first_packet_in_frame(rtp_header.video.is_first_packet_in_frame),
      completeNALU(kNaluComplete),
      video_header(rtp_header.video.depacketized) {
  const RTPReceivedVideoHeader& video = rtp_header.video;
  // These assignments replace fields already copied from `depacketized`, so they have to come
  // after that copy.
  video_header.codec = video.codec;
  video_header.is_first_packet_in_frame = video.is_first_packet_in_frame;
  video_header.video_timing = video.video_timing;
  has_video_timing = video.has_video_timing;
  // The picture-id extension's values, as the receiver read them.
  video_header.picture_id = rtp_header.picture_id;
  video_header.temporal_id = rtp_header.tid;
  video_header.ref_picid_delta = rtp_header.ref_picid_delta;
  video_header.first_mark = rtp_header.first_mark;
  video_header.non_stand_scc = rtp_header.non_stand_scc;
  video_header.non_stand_rcc = rtp_header.non_stand_rcc;
  video_header.keyframe_mark = rtp_header.keyframe;
  video_header.last_mark = rtp_header.last_mark;
  video_header.has_frame_offsets = rtp_header.has_packet_index;
  video_header.start_offset = rtp_header.packet_index;
  video_header.end_offset = rtp_header.remaining_packets;
  width = video_header.width;
  height = video_header.height;

  // A frame of three packets gives start, incomplete, end; a frame of one gives complete. Other
  // codecs keep kNaluComplete, an unknown codec and no start code.
  if (video.codec == kRtpVideoH264 || video.codec == kRtpVideoHEVC) {
    if (is_first_packet_in_frame) {
      insertStartCode = true;
      completeNALU = markerBit ? kNaluComplete : kNaluStart;
    } else {
      completeNALU = markerBit ? kNaluEnd : kNaluIncomplete;
    }
    codec = video.codec == kRtpVideoH264 ? kVideoCodecH264 : kVideoCodecHEVC;
  }

  // Rotation and content type are taken over from the packet with the marker bit, the playout
  // delay from a frame's first packet.
  if (markerBit) {
    video_header.rotation = video.rotation;
    video_header.content_type = video.content_type;
  }
  video_header.playout_delay =
      is_first_packet_in_frame ? video.playout_delay : PlayoutDelay();
}

}  // namespace webrtc_qos
