/*
 * Keeps the table's four parallel arrays the same length, so that one `count` bounds them all.
 */
#include "base/video/nalu_fragment_table.h"

#include <algorithm>

namespace webrtc {
namespace {

template <typename T>
void Grow(std::unique_ptr<T[]>* array, uint16_t old_size, uint16_t new_size) {
  // The trailing `()` zeroes the new entries; without it they would be indeterminate.
  std::unique_ptr<T[]> grown(new T[new_size]());
  if (*array)
    std::copy_n(array->get(), old_size, grown.get());
  *array = std::move(grown);
}

}  // namespace

void NaluFragmentTable::VerifyAndAllocate(uint16_t size) {
  if (size <= count)
    return;
  Grow(&offsets, count, size);
  Grow(&lengths, count, size);
  Grow(&time_diffs, count, size);
  Grow(&payload_types, count, size);
  // Set last, because every Grow call above copies the old `count` entries.
  count = size;
}

}  // namespace webrtc
