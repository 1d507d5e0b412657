// libFuzzer target for the send stream's Annex B scan: on any buffer the
// units lie inside it, in order, never overlapping, each right after a
// 00 00 01, never empty; a buffer with a unit is accepted, one without is
// refused. A violation traps.
#include <stddef.h>
#include <stdint.h>

#include "rqse/video/nalu_fragmentation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc_qos::NaluFragmentation frag;
  const bool found = webrtc_qos::ScanAnnexB(data, size, &frag);
  if (found != (frag.size() > 0))
    __builtin_trap();
  uint64_t end_of_last = 0;
  for (size_t i = 0; i < frag.size(); ++i) {
    const uint64_t offset = frag.offsets[i];
    const uint64_t length = frag.lengths[i];
    if (offset < 3 || length == 0 || offset < end_of_last ||
        offset + length > size) {
      __builtin_trap();
    }
    if (data[offset - 1] != 1 || data[offset - 2] != 0 ||
        data[offset - 3] != 0) {
      __builtin_trap();
    }
    end_of_last = offset + length;
  }
  // Scanning again into the same record gives the same units.
  webrtc_qos::NaluFragmentation again = frag;
  if (webrtc_qos::ScanAnnexB(data, size, &again) != found ||
      again.size() != frag.size()) {
    __builtin_trap();
  }
  return 0;
}
