/*
 * Manages the payload buffer a received frame owns and gathers codec fields from RTP headers into
 * the frame's codec-specific block. Allocating, taking, resetting and destroying keep the pointer,
 * size and length in step. CopyCodecSpecific can run for several headers of one frame: VP8 and VP9
 * values that a header marks as absent keep what an earlier header set, and codecType tells
 * whether the block already belongs to that codec.
 */
#include "rqse/video_coding/encoded_frame.h"

#include <algorithm>

namespace webrtc_qos {

VCMEncodedFrame::VCMEncodedFrame() = default;

VCMEncodedFrame::~VCMEncodedFrame() {
  Reset();
}

// The buffer must come from new[]. Pointer and counts are zeroed together, so a second call does
// nothing: delete[] accepts null.
void VCMEncodedFrame::ReleaseBuffer() {
  delete[] buffer;
  buffer = nullptr;
  size = 0;
  length = 0;
}

// Releases first, so old bytes are not carried over. The new bytes are uninitialised, and length
// stays 0 until the caller sets it.
void VCMEncodedFrame::AllocateBuffer(size_t new_size) {
  ReleaseBuffer();
  buffer = new uint8_t[new_size];
  size = new_size;
}

// Ownership passes to the caller, who must free the result with delete[]; without a buffer the
// result is null.
uint8_t* VCMEncodedFrame::TakeBuffer() {
  uint8_t* taken = buffer;
  buffer = nullptr;
  size = 0;
  length = 0;
  return taken;
}

void VCMEncodedFrame::Reset() {
  render_time_ms_ = -1;
  timestamp = 0;
  payload_type_ = 0;
  frame_type = kDelta;
  encoded_width = 0;
  encoded_height = 0;
  ReleaseBuffer();
  // With the type unknown, the next VP8 or VP9 header takes the codec-change branch in
  // CopyCodecSpecific.
  codec_specific_.codecType = kVideoCodecUnknown;
  codec_ = kVideoCodecUnknown;
  rotation = 0;
  content_type = 0;
  timing_present = 0;
  std::fill(std::begin(timing_ms), std::end(timing_ms), 0);
  rotation_set_ = false;
}

namespace {

void CopyH264Marks(const RTPVideoHeader& h, CodecSpecificInfoH264* info) {
  info->picture_id = static_cast<uint16_t>(h.picture_id);
  info->temporal_id = static_cast<uint8_t>(h.temporal_id);
  info->ref_picid_delta = static_cast<uint8_t>(h.ref_picid_delta);
  info->first_mark = h.first_mark;
  info->non_stand_scc = h.non_stand_scc;
  info->non_stand_rcc = h.non_stand_rcc;
  info->keyframe_mark = h.keyframe_mark;
}

}  // namespace

void VCMEncodedFrame::CopyCodecSpecific(const RTPVideoHeader* header) {
  if (!header)
    return;
  CodecSpecificInfo& info = codec_specific_;
  switch (header->codec) {
    case kRtpVideoH264:
      info.codecType = kVideoCodecH264;
      CopyH264Marks(*header, &info.codecSpecific.H264);
      break;
    case kRtpVideoHEVC:
      info.codecType = kVideoCodecHEVC;
      CopyH264Marks(*header, &info.codecSpecific.H264);
      info.codecSpecific.H264.last_mark = header->last_mark;
      break;
    case kRtpVideoVp8: {
      CodecSpecificInfoVP8& vp8 = info.codecSpecific.VP8;
      // A change of codec starts from defaults; further VP8 headers merge into what is there.
      if (info.codecType != kVideoCodecVP8) {
        vp8 = CodecSpecificInfoVP8();
        info.codecType = kVideoCodecVP8;
      }
      const RTPVideoHeaderVP8& h = header->codecHeader.VP8;
      vp8.nonReference = h.nonReference;
      if (h.pictureId != kNoPictureId)
        vp8.pictureId = h.pictureId;
      // layerSync is copied only together with a real temporal index, so a header without one
      // cannot clear the flag.
      if (h.temporalIdx != kNoTemporalIdx) {
        vp8.temporalIdx = h.temporalIdx;
        vp8.layerSync = h.layerSync;
      }
      if (h.keyIdx != kNoKeyIdx)
        vp8.keyIdx = static_cast<int8_t>(h.keyIdx);
      break;
    }
    case kRtpVideoVp9: {
      CodecSpecificInfoVP9& vp9 = info.codecSpecific.VP9;
      if (info.codecType != kVideoCodecVP9) {
        vp9.picture_id = kNoPictureId;
        vp9.tl0_pic_idx = kNoTl0PicIdx;
        vp9.temporal_idx = 0;
        vp9.spatial_idx = 0;
        vp9.inter_layer_predicted = false;
        vp9.gof_idx = 0;
        info.codecType = kVideoCodecVP9;
      }
      const RTPVideoHeaderVP9& h = header->codecHeader.VP9;
      vp9.inter_pic_predicted = h.inter_pic_predicted;
      vp9.flexible_mode = h.flexible_mode;
      // Counts come from the wire: never past the arrays.
      vp9.num_ref_pics = std::min<uint8_t>(
          h.num_ref_pics, static_cast<uint8_t>(kMaxVp9RefPics));
      // Copies by the clamped count, so 200 references on the wire still write at most
      // kMaxVp9RefPics entries.
      std::copy_n(h.pid_diff, vp9.num_ref_pics, vp9.p_diff);
      vp9.ss_data_available = h.ss_data_available;
      if (h.picture_id != kNoPictureId)
        vp9.picture_id = h.picture_id;
      if (h.tl0_pic_idx != kNoTl0PicIdx)
        vp9.tl0_pic_idx = h.tl0_pic_idx;
      if (h.temporal_idx != kNoTemporalIdx) {
        vp9.temporal_idx = h.temporal_idx;
        vp9.temporal_up_switch = h.temporal_up_switch;
      }
      if (h.spatial_idx != kNoSpatialIdx) {
        vp9.spatial_idx = h.spatial_idx;
        vp9.inter_layer_predicted = h.inter_layer_predicted;
      }
      if (h.gof_idx != kNoGofIdx)
        vp9.gof_idx = h.gof_idx;
      if (h.ss_data_available) {
        vp9.num_spatial_layers =
            std::min(h.num_spatial_layers, kMaxVp9NumberOfSpatialLayers);
        vp9.spatial_layer_resolution_present =
            h.spatial_layer_resolution_present;
        if (h.spatial_layer_resolution_present) {
          std::copy_n(h.width, vp9.num_spatial_layers, vp9.width);
          std::copy_n(h.height, vp9.num_spatial_layers, vp9.height);
        }
        GofInfoVP9& gof = vp9.gof;
        // Layer data without a picture-group table empties the stored one; the break leaves the
        // whole switch.
        if (!h.gof) {
          gof.num_frames_in_gof = 0;
          break;
        }
        gof.num_frames_in_gof =
            std::min(h.gof->num_frames_in_gof, kMaxVp9FramesInGof);
        for (size_t i = 0; i < gof.num_frames_in_gof; ++i) {
          gof.temporal_idx[i] = h.gof->temporal_idx[i];
          gof.temporal_up_switch[i] = h.gof->temporal_up_switch[i];
          // Clamped per frame, because this count bounds the copy into a fixed row of pid_diff
          // below.
          gof.num_ref_pics[i] = std::min<uint8_t>(
              h.gof->num_ref_pics[i], static_cast<uint8_t>(kMaxVp9RefPics));
          std::copy_n(h.gof->pid_diff[i], gof.num_ref_pics[i], gof.pid_diff[i]);
        }
      }
      break;
    }
    default:
      info.codecType = kVideoCodecUnknown;
      break;
  }
}

}  // namespace webrtc_qos
