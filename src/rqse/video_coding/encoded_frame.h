// The receive side's encoded frame: the encoded-image record followed by what
// the decoder path needs (render time, payload type, the codec-specific block
// copied whole to the bridge).
#ifndef RQSE_VIDEO_CODING_ENCODED_FRAME_H_
#define RQSE_VIDEO_CODING_ENCODED_FRAME_H_

#include <cstddef>
#include <cstdint>

#include "rqse/common_types.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/video_coding/encoded_image.h"

namespace webrtc_qos {

struct CodecSpecificInfoVP8 {
  bool nonReference = false;
  int16_t pictureId = kNoPictureId;
  uint8_t temporalIdx = 0;
  bool layerSync = false;
  int8_t keyIdx = -1;  // the header's int, kept as its low byte
};

struct CodecSpecificInfoVP9 {
  bool inter_pic_predicted = false;
  bool flexible_mode = false;
  uint8_t num_ref_pics = 0;  // at most kMaxVp9RefPics
  uint8_t p_diff[kMaxVp9RefPics] = {};
  bool ss_data_available = false;
  int16_t picture_id = kNoPictureId;
  int32_t tl0_pic_idx = kNoTl0PicIdx;
  uint8_t temporal_idx = 0;
  bool temporal_up_switch = false;
  uint8_t spatial_idx = 0;
  bool inter_layer_predicted = false;
  uint8_t gof_idx = 0;
  size_t num_spatial_layers = 0;  // at most kMaxVp9NumberOfSpatialLayers
  bool spatial_layer_resolution_present = false;
  uint16_t width[kMaxVp9NumberOfSpatialLayers] = {};
  uint16_t height[kMaxVp9NumberOfSpatialLayers] = {};
  GofInfoVP9 gof;  // num_frames_in_gof at most kMaxVp9FramesInGof
};

// H.264 and HEVC: the picture-id extension's values.
struct CodecSpecificInfoH264 {
  uint16_t picture_id = 0;
  uint8_t temporal_id = 0;
  uint8_t ref_picid_delta = 0;
  uint8_t first_mark = 0;
  uint8_t non_stand_scc = 0;
  uint8_t non_stand_rcc = 0;
  uint8_t keyframe_mark = 0;
  uint8_t last_mark = 0;  // HEVC only
};

// One block, codec type first. Not a union: the VP9 part has members with
// defaults, and the block is small beside a frame's payload.
struct CodecSpecificInfo {
  int32_t codecType = kVideoCodecUnknown;
  struct {
    CodecSpecificInfoVP8 VP8;
    CodecSpecificInfoVP9 VP9;
    CodecSpecificInfoH264 H264;
  } codecSpecific;
};

class VCMEncodedFrame : public EncodedImage {
 public:
  VCMEncodedFrame();
  VCMEncodedFrame(const VCMEncodedFrame&) = delete;
  VCMEncodedFrame& operator=(const VCMEncodedFrame&) = delete;
  virtual ~VCMEncodedFrame();

  // Back to the defaults; the payload buffer is released.
  void Reset();
  // The owned payload buffer (new[]), leaving the frame without one.
  uint8_t* TakeBuffer();
  // Allocates an owned buffer of `size` bytes (the old one is released).
  void AllocateBuffer(size_t size);

  // Copies the codec-specific part of `header` by its codec; nothing for a
  // null header. Counts beyond the frame's arrays are clamped.
  void CopyCodecSpecific(const RTPVideoHeader* header);

  void SetReceivedTime(int64_t ms) { arrival_time_ms = ms; }
  int64_t ReceivedTime() const { return arrival_time_ms; }

  int64_t RenderTimeMs() const { return render_time_ms_; }
  void SetRenderTime(int64_t ms) { render_time_ms_ = ms; }
  uint8_t PayloadType() const { return payload_type_; }
  const CodecSpecificInfo* CodecSpecific() const { return &codec_specific_; }
  VideoCodecType codec() const { return codec_; }
  bool rotation_set() const { return rotation_set_; }

 protected:
  void ReleaseBuffer();

  int64_t render_time_ms_ = -1;
  uint8_t payload_type_ = 0;
  uint8_t missing_frame_ = 0;
  CodecSpecificInfo codec_specific_;
  VideoCodecType codec_ = kVideoCodecUnknown;
  bool rotation_set_ = false;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_CODING_ENCODED_FRAME_H_
