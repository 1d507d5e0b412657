#include "rqse/video/nalu_fragmentation.h"

#include <cstring>

namespace webrtc_qos {

void NaluFragmentation::Resize(size_t new_count) {
  if (new_count > offsets.size()) {
    offsets.resize(new_count, 0);
    lengths.resize(new_count, 0);
    time_diffs.resize(new_count, 0);
    payload_types.resize(new_count, 0);
  }
  count = new_count;
}

bool ScanAnnexB(const uint8_t* data, size_t size, NaluFragmentation* out) {
  out->Resize(0);
  if (!data || size <= 3)
    return false;
  // (payload start, start-code start) of each start code, in order.
  size_t unit_start = 0;
  bool in_unit = false;
  auto close_unit = [&](size_t end) {
    if (in_unit && end > unit_start) {
      const size_t i = out->count;
      out->Resize(i + 1);
      out->offsets[i] = unit_start;
      out->lengths[i] = end - unit_start;
    }
  };
  // Look for the 01 of each 00 00 01; it sits at index 2 or later.
  size_t pos = 2;
  while (pos < size) {
    const void* hit = std::memchr(data + pos, 1, size - pos);
    if (!hit)
      break;
    const size_t one = static_cast<const uint8_t*>(hit) - data;
    if (data[one - 1] != 0 || data[one - 2] != 0) {
      pos = one + 1;
      continue;
    }
    size_t code_start = one - 2;
    // One more zero, never one of the unit just opened (its first byte).
    if (code_start > 0 && data[code_start - 1] == 0 &&
        (!in_unit || code_start - 1 >= unit_start)) {
      --code_start;
    }
    close_unit(code_start);
    unit_start = one + 1;
    in_unit = true;
    pos = one + 3;  // the next 01 needs two zeros after this one
  }
  close_unit(size);
  return out->count > 0;
}

}  // namespace webrtc_qos
