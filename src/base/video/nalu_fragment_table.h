// Where each NAL unit of an Annex B frame lies: offsets and lengths of the
// units (start codes excluded), with a time difference and a payload type
// per unit for the packetizers.
#ifndef BASE_VIDEO_NALU_FRAGMENT_TABLE_H_
#define BASE_VIDEO_NALU_FRAGMENT_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace webrtc {

struct NaluFragmentTable {
  uint16_t count = 0;
  std::unique_ptr<size_t[]> offsets;
  std::unique_ptr<size_t[]> lengths;
  std::unique_ptr<uint16_t[]> time_diffs;
  std::unique_ptr<uint8_t[]> payload_types;

  // Grows the arrays to `size` entries, keeping the old entries and zeroing
  // the new ones; a smaller or equal size changes nothing.
  void VerifyAndAllocate(uint16_t size);
};

}  // namespace webrtc

#endif  // BASE_VIDEO_NALU_FRAGMENT_TABLE_H_
