// The record of one encoded video frame, laid down in the order and widths
// the stream and the bridge copy whole. Declared here with what the QoS
// bridge fills; the encoded-frame types complete it.
#ifndef RQSE_VIDEO_CODING_ENCODED_IMAGE_H_
#define RQSE_VIDEO_CODING_ENCODED_IMAGE_H_

#include <cstddef>
#include <cstdint>

namespace webrtc_qos {

struct EncodedImage {
  enum FrameType : int32_t { kEmpty = 0, kKey = 3, kDelta = 4 };

  uint32_t encoded_width = 0;
  uint32_t encoded_height = 0;
  uint32_t timestamp = 0;  // 90 kHz
  int64_t ntp_time_ms = 0;
  int64_t capture_time_ms = 0;
  int64_t hand_out_time_us = 0;
  int64_t spare64 = 0;
  int32_t spare32 = -1;
  int32_t frame_type = kDelta;
  uint8_t* buffer = nullptr;
  size_t length = 0;
  size_t size = 0;
  int32_t rotation = 0;
  uint8_t content_type = 0;
  bool complete_frame = false;
  int32_t qp = -1;
  int32_t second_qp = -1;
  int32_t playout_delay_min_ms = -1;
  int32_t playout_delay_max_ms = -1;
  uint8_t timing_present = 0;
  int64_t timing_ms[8] = {};
  int64_t arrival_time_ms = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_CODING_ENCODED_IMAGE_H_
