/*
 * Finds the NAL units of an Annex B stream by their start codes and converts payloads between raw
 * and escaped form. LocateNalus copies no payload: it returns offsets into the caller's buffer.
 * RemoveEmulationPrevention undoes what AddEmulationPrevention inserts.
 */
#include "base/common_video/h264/h264_common.h"

namespace webrtc {
namespace H264 {

std::vector<NaluSpan> LocateNalus(const uint8_t* buffer, size_t size) {
  std::vector<NaluSpan> spans;
  if (size < 4)
    return spans;
  // The last window tried starts at size - 4, so a start code needs a byte after it to count. The
  // check above keeps this subtraction from wrapping.
  const size_t end = size - 3;
  for (size_t i = 0; i < end;) {
    if (buffer[i + 2] > 1) {
      i += 3;
    } else if (buffer[i + 2] == 1 && buffer[i + 1] == 0 && buffer[i] == 0) {
      NaluSpan span;
      span.start_offset = (i > 0 && buffer[i - 1] == 0) ? i - 1 : i;
      span.payload_offset = i + 3;
      span.payload_size = 0;
      // A unit's size is known only once the next start code, or the end of the buffer, is
      // reached.
      if (!spans.empty())
        spans.back().payload_size =
            span.start_offset - spans.back().payload_offset;
      spans.push_back(span);
      i += 3;
    } else {
      ++i;
    }
  }
  if (!spans.empty())
    spans.back().payload_size = size - spans.back().payload_offset;
  return spans;
}

NaluType ParseNaluType(uint8_t data) {
  return static_cast<NaluType>(data & 0x1F);
}

std::vector<uint8_t> RemoveEmulationPrevention(const uint8_t* data,
                                               size_t length) {
  std::vector<uint8_t> out;
  out.reserve(length);
  size_t i = 0;
  while (i < length) {
    if (length - i >= 3 && data[i] == 0 && data[i + 1] == 0 &&
        data[i + 2] == 3) {
      out.push_back(0);
      out.push_back(0);
      i += 3;
    } else {
      out.push_back(data[i]);
      ++i;
    }
  }
  return out;
}

void AddEmulationPrevention(const uint8_t* bytes,
                            size_t length,
                            rtc::Buffer* destination) {
  destination->EnsureCapacity(destination->size() + length);
  size_t num_zeros = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t byte = bytes[i];
    if (num_zeros >= 2 && byte <= 3) {
      destination->AppendData(static_cast<uint8_t>(3));
      // An inserted 03 breaks the run of zeros, so five zeros become 00 00 03 00 00 03 00.
      num_zeros = 0;
    }
    destination->AppendData(byte);
    num_zeros = byte == 0 ? num_zeros + 1 : 0;
  }
}

}  // namespace H264
}  // namespace webrtc
