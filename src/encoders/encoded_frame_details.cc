/*
 * Copies the details struct to and from the frame's raw codec_details bytes; memcpy needs no
 * alignment there, but the struct must stay trivially copyable, as asserted.
 */
#include "encoders/encoded_frame_details.h"

#include <cstring>
#include <type_traits>

namespace avbase {

static_assert(std::is_trivially_copyable_v<EncodedFrameDetails>);

EncodedFrameDetails GetEncodedFrameDetails(const EncodedVideoFrame& frame) {
  EncodedFrameDetails details;
  memcpy(&details, frame.codec_details, sizeof(details));
  return details;
}

void SetEncodedFrameDetails(EncodedVideoFrame* frame,
                            const EncodedFrameDetails& details) {
  memcpy(frame->codec_details, &details, sizeof(details));
}

}  // namespace avbase
