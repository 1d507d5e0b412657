// What an encoder records about an encoded frame beyond the frame record's
// own fields. The record carries the ssrc as its stream value, the capture
// time as its millisecond time stamp and the pts as its microsecond time
// stamp; everything else travels in its 96 bytes of codec details, laid out
// as below. Read and written only through these functions.
#ifndef ENCODERS_ENCODED_FRAME_DETAILS_H_
#define ENCODERS_ENCODED_FRAME_DETAILS_H_

#include <cstdint>

#include "core/video_frame.h"

namespace avbase {

struct EncodedFrameDetails {
  int64_t dts_us = 0;
  int64_t sample_pts_us = 0;
  // The input frame's two further time values, carried unchanged.
  int64_t extra_time_a = 0;
  int64_t extra_time_b = 0;
  int64_t encode_start_ms = 0;
  int64_t encode_finish_ms = 0;
  float psnr = 0;
  uint16_t picture_id = 0;
  // The flag bytes around the picture id: 0 before, 1 and 1 after it.
  uint8_t picture_id_flag_before = 0;
  uint8_t picture_id_flags_after[2] = {0, 0};
  uint8_t temporal_layer_id = 0;
  uint8_t reference_picture_id_delta = 0;
  uint8_t non_standard_screen_content = 0;
  uint8_t non_standard_rate_control = 0;
  uint8_t key_frame = 0;
  uint8_t qp = 0;
};
static_assert(sizeof(EncodedFrameDetails) <=
                  EncodedVideoFrame::kCodecDetailsBytes,
              "the details must fit the frame's codec details");

EncodedFrameDetails GetEncodedFrameDetails(const EncodedVideoFrame& frame);
void SetEncodedFrameDetails(EncodedVideoFrame* frame,
                            const EncodedFrameDetails& details);

}  // namespace avbase

#endif  // ENCODERS_ENCODED_FRAME_DETAILS_H_
