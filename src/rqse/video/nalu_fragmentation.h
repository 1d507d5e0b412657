// Where the NAL units of an Annex B frame sit, without their start codes,
// and the scan that finds them.
//
//   NaluFragmentation frag;
//   if (!ScanAnnexB(frame, size, &frag)) ...   // no start code: refuse
#ifndef RQSE_VIDEO_NALU_FRAGMENTATION_H_
#define RQSE_VIDEO_NALU_FRAGMENTATION_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace webrtc_qos {

struct NaluFragmentation {
  // Grows keeping the entries and zero-filling new ones; never shrinks.
  void Resize(size_t count);
  size_t size() const { return count; }

  size_t count = 0;
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> lengths;
  std::vector<uint16_t> time_diffs;
  std::vector<uint8_t> payload_types;
  uint8_t track_kind = 0;  // 0 for screen share and above
};

// Units of `data`: each starts after a 00 00 01 and runs to the next start
// code or the end. One 00 before 00 00 01 belongs to the start code; further
// zeros stay in the unit before. Empty units are left out. False when no
// unit is found (buffers of 3 bytes or less never hold one).
bool ScanAnnexB(const uint8_t* data, size_t size, NaluFragmentation* out);

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_NALU_FRAGMENTATION_H_
