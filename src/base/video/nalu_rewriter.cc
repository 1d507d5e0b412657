/*
 * Converts a sample in one forward pass. The format description is checked first because it gives
 * the width of the length fields; a key frame then gets its parameter sets, and the sample data
 * follows, with a start code written for each length field. Every unit written also records its
 * offset and length, and `running_offset` follows the bytes written so far, so the output is never
 * scanned again. The table is built from these records at the end, which is why the caller sees it
 * only when every step has succeeded.
 */
#include "base/video/nalu_rewriter.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"

namespace webrtc {
namespace {

using platform::CFRelease;
using platform::CMBlockBufferRef;
using platform::CMFormatDescriptionRef;
using platform::OSStatus;

constexpr uint8_t kAnnexBHeaderBytes[4] = {0, 0, 0, 1};

// Both platform accessors take the same arguments, so one call can ask for the set count and
// length size, or for the bytes of one set, with null for the outputs it does not want.
OSStatus GetParameterSetAtIndex(int codec,
                                CMFormatDescriptionRef description,
                                size_t index,
                                const uint8_t** pointer,
                                size_t* size,
                                size_t* count,
                                int* nal_unit_header_length) {
  if (codec == kCodecH264) {
    return platform::CMVideoFormatDescriptionGetH264ParameterSetAtIndex(
        description, index, pointer, size, count, nal_unit_header_length);
  }
  return platform::CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(
      description, index, pointer, size, count, nal_unit_header_length);
}

// Releases the block buffer however the conversion ends.
struct ScopedBlockBuffer {
  CMBlockBufferRef buffer = nullptr;
  ~ScopedBlockBuffer() { CFRelease(buffer); }
};

}  // namespace

bool H264CMSampleBufferToAnnexBBuffer(
    platform::CMSampleBufferRef avcc_sample_buffer,
    bool is_keyframe,
    rtc::Buffer* annexb_buffer,
    std::unique_ptr<NaluFragmentTable>* out_table,
    int codec) {
  RTC_CHECK(out_table != nullptr);
  RTC_CHECK(annexb_buffer != nullptr);
  out_table->reset();

  CMFormatDescriptionRef description =
      platform::CMSampleBufferGetFormatDescription(avcc_sample_buffer);
  if (description == nullptr) {
    RTC_LOG(LS_ERROR) << "Failed to get sample buffer's description.";
    return false;
  }

  size_t param_set_count = 0;
  int nalu_header_size = 0;
  // Index 0 is asked only for the number of sets and the length size. Delta frames need this call
  // too, since the length size drives the data loop below.
  OSStatus status =
      GetParameterSetAtIndex(codec, description, 0, nullptr, nullptr,
                             &param_set_count, &nalu_header_size);
  if (status != 0) {
    RTC_LOG(LS_ERROR) << "Failed to get parameter set.";
    return false;
  }
  // The description says how wide each length field is; reading another
  // width would misread the whole sample, so anything but 1, 2 or 4 is
  // refused instead of guessed.
  if (nalu_header_size != 1 && nalu_header_size != 2 &&
      nalu_header_size != kAvccHeaderByteSize) {
    RTC_LOG(LS_ERROR) << "Unsupported NAL unit length size: "
                      << nalu_header_size << " (expected 1, 2 or 4).";
    return false;
  }
  const size_t length_size = static_cast<size_t>(nalu_header_size);

  // A failure after this point can leave the units converted so far in the buffer, so callers must
  // go by the return value or the table, not by the buffer being empty.
  annexb_buffer->Clear();
  size_t running_offset = 0;
  std::vector<size_t> offsets;
  std::vector<size_t> lengths;

  if (is_keyframe) {
    for (size_t i = 0; i < param_set_count; ++i) {
      const uint8_t* param_set = nullptr;
      size_t param_set_size = 0;
      status = GetParameterSetAtIndex(codec, description, i, &param_set,
                                      &param_set_size, nullptr, nullptr);
      if (status != 0) {
        RTC_LOG(LS_ERROR) << "Failed to get parameter set.";
        return false;
      }
      annexb_buffer->AppendData(kAnnexBHeaderBytes, sizeof(kAnnexBHeaderBytes));
      annexb_buffer->AppendData(param_set, param_set_size);
      // The offset skips the start code. With sets of 5 and 4 bytes the offsets are 4 and 13, and
      // the first unit of the sample data then lies at 21.
      offsets.push_back(running_offset + sizeof(kAnnexBHeaderBytes));
      lengths.push_back(param_set_size);
      running_offset += sizeof(kAnnexBHeaderBytes) + param_set_size;
    }
  }

  CMBlockBufferRef block_buffer =
      platform::CMSampleBufferGetDataBuffer(avcc_sample_buffer);
  if (block_buffer == nullptr) {
    RTC_LOG(LS_ERROR) << "Failed to get sample buffer's block buffer.";
    return false;
  }
  ScopedBlockBuffer contiguous;
  // The loop below walks a single raw pointer, so data spread over several pieces has to be
  // flattened first. A length of 0 means up to the end of the buffer.
  if (!platform::CMBlockBufferIsRangeContiguous(block_buffer, 0, 0)) {
    status = platform::CMBlockBufferCreateContiguous(block_buffer, 0, 0, 0,
                                                     &contiguous.buffer);
    if (status != 0) {
      RTC_LOG(LS_ERROR) << "Failed to flatten non-contiguous block buffer: "
                        << status;
      return false;
    }
  } else {
    contiguous.buffer = block_buffer;
    // The sample still owns this buffer. The extra reference balances the release in the
    // ScopedBlockBuffer destructor, which would otherwise drop a reference this function does not
    // hold.
    platform::CFRetain(block_buffer);
  }

  char* data_ptr = nullptr;
  const size_t block_buffer_size =
      platform::CMBlockBufferGetDataLength(contiguous.buffer);
  // No length outputs are requested: the buffer is contiguous here, so all `block_buffer_size`
  // bytes can be reached from `data_ptr`.
  status = platform::CMBlockBufferGetDataPointer(contiguous.buffer, 0, nullptr,
                                                 nullptr, &data_ptr);
  if (status != 0) {
    RTC_LOG(LS_ERROR) << "Failed to get block buffer data.";
    return false;
  }

  const uint8_t* data = reinterpret_cast<const uint8_t*>(data_ptr);
  size_t bytes_remaining = block_buffer_size;
  while (bytes_remaining > 0) {
    // Both checks keep a corrupt sample from reading past its end.
    if (bytes_remaining < length_size) {
      RTC_LOG(LS_ERROR) << "Truncated NAL unit length field: "
                        << bytes_remaining << " bytes left.";
      return false;
    }
    // Big-endian, most significant byte first: a two-byte field 01 2C gives (1 << 8) | 0x2C = 300.
    uint32_t nalu_size = 0;
    for (size_t i = 0; i < length_size; ++i)
      nalu_size = (nalu_size << 8) | data[i];
    // The subtraction cannot wrap, because the check above ensures `bytes_remaining` is at least
    // `length_size`. A length of 0 passes and yields a bare start code with a zero-length table
    // entry.
    if (nalu_size > bytes_remaining - length_size) {
      RTC_LOG(LS_ERROR) << "NAL unit length " << nalu_size << " exceeds the "
                        << bytes_remaining - length_size
                        << " bytes left in the sample.";
      return false;
    }
    annexb_buffer->AppendData(kAnnexBHeaderBytes, sizeof(kAnnexBHeaderBytes));
    annexb_buffer->AppendData(data + length_size, nalu_size);
    offsets.push_back(running_offset + sizeof(kAnnexBHeaderBytes));
    lengths.push_back(nalu_size);
    running_offset += sizeof(kAnnexBHeaderBytes) + nalu_size;
    data += length_size + nalu_size;
    bytes_remaining -= length_size + nalu_size;
  }

  // The table counts in 16 bits.
  if (offsets.size() > std::numeric_limits<uint16_t>::max()) {
    RTC_LOG(LS_ERROR) << "Too many NAL units in one sample: " << offsets.size();
    return false;
  }
  auto table = std::make_unique<NaluFragmentTable>();
  // The limit check above makes the cast lossless. With no units the size is 0, the arrays stay
  // null and the loop below does not run.
  table->VerifyAndAllocate(static_cast<uint16_t>(offsets.size()));
  for (size_t i = 0; i < offsets.size(); ++i) {
    table->offsets[i] = offsets[i];
    table->lengths[i] = lengths[i];
    table->time_diffs[i] = 0;
    table->payload_types[i] = 0;
  }
  *out_table = std::move(table);
  return true;
}

}  // namespace webrtc
