// Finding the NAL units of an H.264 Annex B byte stream and moving between
// the escaped (emulation-prevented) and raw forms of a NAL unit.
#ifndef BASE_COMMON_VIDEO_H264_H264_COMMON_H_
#define BASE_COMMON_VIDEO_H264_H264_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/rtc_base/buffer.h"

namespace webrtc {
namespace H264 {

// The low five bits of a NAL unit's first byte.
enum NaluType : uint8_t {
  kSlice = 1,
  kIdr = 5,
  kSei = 6,
  kSps = 7,
  kPps = 8,
  kAud = 9,
  kPrefix = 14,
  kSubsetSps = 15,
  kExtensionSlice = 20,
  kDepthExtensionSlice = 21,
};

// One NAL unit found in a buffer.
struct NaluSpan {
  // The first byte of the start code (its leading zero for 00 00 00 01).
  size_t start_offset;
  // The NAL header byte, just after 00 00 01.
  size_t payload_offset;
  // Up to the next start code (its leading zero excluded) or the end.
  size_t payload_size;
};

// The NAL units of `buffer` in order. Locating skips three bytes whenever
// the third byte of the window is above 1, since no start code can end there.
std::vector<NaluSpan> LocateNalus(const uint8_t* buffer, size_t size);

NaluType ParseNaluType(uint8_t data);

// Drops the 03 of every 00 00 03.
std::vector<uint8_t> RemoveEmulationPrevention(const uint8_t* data,
                                               size_t length);

// Appends `bytes` to `destination`, inserting 03 wherever two zero bytes
// would be followed by a byte of 03 or less.
void AddEmulationPrevention(const uint8_t* bytes,
                            size_t length,
                            rtc::Buffer* destination);

}  // namespace H264
}  // namespace webrtc

#endif  // BASE_COMMON_VIDEO_H264_H264_COMMON_H_
