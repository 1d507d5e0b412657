// Builds an encoded sample from arbitrary bytes (parameter sets, a length
// size, the data split into pieces) and converts it to Annex B. The output
// must hold exactly the units the table describes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/video/nalu_rewriter.h"

using namespace platform;  // NOLINT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Three control bytes are consumed below, so at least one byte is left after them.
  if (size < 4 || size > 100000)
    return 0;
  const bool keyframe = data[0] & 1;
  const int codec = (data[0] & 2) ? webrtc::kCodecH264 : webrtc::kCodecHevc;
  // Bit 2 selects four bytes and wins over bit 3, which selects two. A first byte of 0x0B means a
  // key frame, H.264 and two-byte lengths.
  const int length_size = (data[0] & 4) ? 4 : ((data[0] & 8) ? 2 : 1);
  // One to four pieces, and below it sets of 1 to 16 bytes.
  const size_t pieces = 1 + (data[1] & 3);
  const size_t set_size = 1 + (data[2] & 15);
  data += 3;
  size -= 3;

  // Parameter sets: as many as the codec needs, each `set_size` bytes.
  const size_t set_count = codec == webrtc::kCodecH264 ? 2 : 3;
  if (size < set_count * set_size)
    return 0;
  std::vector<const uint8_t*> sets;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < set_count; ++i) {
    sets.push_back(data + i * set_size);
    sizes.push_back(set_size);
  }
  data += set_count * set_size;
  size -= set_count * set_size;

  CMFormatDescriptionRef description = nullptr;
  const OSStatus status =
      codec == webrtc::kCodecH264
          ? CMVideoFormatDescriptionCreateFromH264ParameterSets(
                set_count, sets.data(), sizes.data(), length_size, &description)
          : CMVideoFormatDescriptionCreateFromHEVCParameterSets(
                set_count, sets.data(), sizes.data(), length_size,
                &description);
  if (status != 0)
    return 0;
  CMBlockBufferRef block = nullptr;
  CMBlockBufferCreateEmpty(&block);
  // The added 1 keeps the step above zero, so the loop always advances. Ten bytes in three pieces
  // give a step of 4 and pieces of 4, 4 and 2; short data may give fewer pieces than asked.
  const size_t step = size / pieces + 1;
  for (size_t at = 0; at < size; at += step)
    CMBlockBufferAppendMemoryBlock(block, data + at, std::min(step, size - at));
  CMSampleBufferRef sample = nullptr;
  CMSampleBufferCreateReady(block, description, nullptr, &sample);

  rtc::Buffer out;
  std::unique_ptr<webrtc::NaluFragmentTable> table;
  if (webrtc::H264CMSampleBufferToAnnexBBuffer(sample, keyframe, &out, &table,
                                               codec)) {
    if (!table)
      __builtin_trap();
    // Walks the output unit by unit, so a gap or overlap shows up as a wrong offset. Lengths 5 and
    // 3 need offsets 4 and 13 and end at 16.
    size_t expected_end = 0;
    for (size_t i = 0; i < table->count; ++i) {
      if (table->offsets[i] != expected_end + 4 ||
          std::memcmp(out.data() + expected_end, "\0\0\0\1", 4) != 0) {
        __builtin_trap();
      }
      expected_end = table->offsets[i] + table->lengths[i];
    }
    // Bytes after the last unit would belong to no table entry.
    if (expected_end != out.size())
      __builtin_trap();
  } else if (table) {
    // A failed conversion must leave the table empty.
    __builtin_trap();
  }
  CFRelease(sample);
  CFRelease(block);
  CFRelease(description);
  return 0;
}
