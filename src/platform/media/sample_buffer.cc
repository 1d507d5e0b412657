/*
 * Builds reference-counted media objects in plain memory: byte buffers made of separately stored
 * pieces, format descriptions, and samples that tie one or both to timing. Callers hold only the
 * abstract base pointers; the free functions cast these to the private Impl classes, where the
 * data lives. Data usually flows from appended bytes and copied parameter sets into a sample,
 * which keeps references to its parts and hands them back through the Get calls. Functions report
 * trouble through a status, null or zero result. There is no locking, so an object that is still
 * being changed must not be shared between threads.
 */
#include "platform/media/sample_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace platform {

// Sets the valid flag whatever the timescale is, so a zero timescale still counts as valid here
// and is caught only in CMTimeGetSeconds.
CMTime CMTimeMake(int64_t value, int32_t timescale) {
  return CMTime{value, timescale, kCMTimeFlags_Valid, 0};
}

bool CMTIME_IS_VALID(const CMTime& time) {
  return (time.flags & kCMTimeFlags_Valid) != 0;
}

// The epoch plays no part in the result. For example, value 3000 at timescale 90000 gives about
// 0.0333 seconds.
double CMTimeGetSeconds(const CMTime& time) {
  // The zero check is needed besides the flag, because CMTimeMake(5, 0) is flagged valid and would
  // otherwise divide by zero.
  if (!CMTIME_IS_VALID(time) || time.timescale == 0)
    return 0;
  // The cast comes before the division; dividing the integers first would drop the fraction.
  return static_cast<double>(time.value) / time.timescale;
}

// Holds the bytes as a list of pieces whose order is the logical byte order. Offsets taken by its
// methods count across all pieces as if they were joined.
class BlockImpl : public CMBlockBuffer {
 public:
  // No piece is ever empty: appending refuses length 0 and the contiguous copy is made with a
  // length above 0. Each piece has its own heap storage, so adding another piece does not move
  // bytes already stored.
  std::vector<std::vector<uint8_t>> pieces;

  // Summed afresh on each call, so the cost grows with the number of pieces.
  size_t DataLength() const {
    size_t total = 0;
    for (const auto& p : pieces)
      total += p.size();
    return total;
  }

  // The piece holding byte `offset` and the offset within it.
  bool Find(size_t offset, size_t* piece, size_t* within) const {
    // Each piece passed over takes its size off `offset`. With pieces of 4 and 6 bytes, offset 5
    // fails the first test, becomes 1, and is found in piece 1 at 1. An offset equal to the total
    // is not found, and the outputs are then left unset.
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (offset < pieces[i].size()) {
        *piece = i;
        *within = offset;
        return true;
      }
      offset -= pieces[i].size();
    }
    return false;
  }

  // Copies [offset, offset + length) into `out`; false when out of range.
  bool Copy(size_t offset, size_t length, uint8_t* out) const {
    // The offset is tested first so that the subtraction cannot wrap below zero; adding offset and
    // length instead could overflow. Offset equal to the total passes with length 0, which copies
    // nothing.
    if (offset > DataLength() || length > DataLength() - offset)
      return false;
    // With pieces of 4 and 6 bytes, offset 2 and length 5, the first piece gives 2 bytes and the
    // second gives the remaining 3 from its start.
    for (const auto& p : pieces) {
      if (length == 0)
        break;
      // The range starts beyond this piece, so only its size is taken off the offset.
      if (offset >= p.size()) {
        offset -= p.size();
        continue;
      }
      const size_t n = std::min(length, p.size() - offset);
      std::memcpy(out, p.data() + offset, n);
      out += n;
      length -= n;
      // Once copying has begun, every later piece is read from its first byte.
      offset = 0;
    }
    return true;
  }
};

// One class serves encoded video, raw pictures and audio. Each creation call fills only the fields
// for its kind and leaves the rest at their defaults, so readers must check the kind first.
class FormatImpl : public CMFormatDescription {
 public:
  // Codec type, pixel format or audio format ID, depending on which call made the description.
  // GetParameterSet compares it to refuse other kinds.
  FourCharCode sub_type = 0;
  std::vector<std::vector<uint8_t>> parameter_sets;
  // Stays 0 for pictures and audio; for parameter sets it is 1, 2 or 4.
  int nal_unit_header_length = 0;
  CMVideoDimensions dimensions{0, 0};
  // Marks `audio` as filled in. The stream description getter relies on this flag, not on
  // `sub_type`.
  bool is_audio = false;
  AudioStreamBasicDescription audio{};
};

// Owns one reference to each part it holds. A sample made from bytes has no image buffer, and one
// made from a picture has no data buffer.
class SampleImpl : public CMSampleBuffer {
 public:
  CMBlockBufferRef data_buffer = nullptr;
  CMFormatDescriptionRef format_description = nullptr;
  CVImageBufferRef image_buffer = nullptr;
  CMSampleTimingInfo timing{kCMTimeInvalid, kCMTimeInvalid, kCMTimeInvalid};
  // Records that the attachment array has been created, so a getter can tell "none yet" from an
  // array holding an empty dictionary.
  bool has_sample_attachments = false;
  std::vector<CFDictionary> sample_attachments;

 protected:
  // Gives back the references taken when the sample was created. Pointers obtained from the Get
  // calls may dangle after this unless the caller retained them.
  ~SampleImpl() override {
    CFRelease(data_buffer);
    CFRelease(format_description);
    CVPixelBufferRelease(image_buffer);
  }
};

// The three casts below are unchecked. They hold because each abstract base has a single
// implementation here, so a second subclass of any base would break them.
BlockImpl* B(CMBlockBufferRef b) {
  return static_cast<BlockImpl*>(b);
}
FormatImpl* F(CMFormatDescriptionRef f) {
  return static_cast<FormatImpl*>(f);
}
SampleImpl* S(CMSampleBufferRef s) {
  return static_cast<SampleImpl*>(s);
}

OSStatus CMBlockBufferCreateEmpty(CMBlockBufferRef* block_buffer_out) {
  if (!block_buffer_out)
    return kCMBlockBufferBadPointerParameterErr;
  *block_buffer_out = new BlockImpl();
  return kCMBlockBufferNoErr;
}

// Starts from an empty buffer and appends one piece, so the null-data and zero-length rules are
// those of the append call.
OSStatus CMBlockBufferCreateWithMemoryBlock(
    const void* data,
    size_t length,
    CMBlockBufferRef* block_buffer_out) {
  const OSStatus status = CMBlockBufferCreateEmpty(block_buffer_out);
  if (status != kCMBlockBufferNoErr)
    return status;
  return CMBlockBufferAppendMemoryBlock(*block_buffer_out, data, length);
}

OSStatus CMBlockBufferAppendMemoryBlock(CMBlockBufferRef buffer,
                                        const void* data,
                                        size_t length) {
  if (!buffer)
    return kCMBlockBufferBadPointerParameterErr;
  if (length == 0)
    return kCMBlockBufferBadLengthParameterErr;
  // The vector starts zero-filled, which is what makes null `data` yield a piece of zeros.
  std::vector<uint8_t> piece(length);
  if (data)
    std::memcpy(piece.data(), data, length);
  // Moving hands over the piece's storage without copying the bytes a second time.
  B(buffer)->pieces.push_back(std::move(piece));
  return kCMBlockBufferNoErr;
}

bool CMBlockBufferIsRangeContiguous(CMBlockBufferRef buffer,
                                    size_t offset,
                                    size_t length) {
  if (!buffer)
    return false;
  const size_t total = B(buffer)->DataLength();
  // Length 0 is turned into the real remainder before the test, so it asks whether everything from
  // `offset` on lies in one piece. The offset check also keeps the subtraction from wrapping.
  if (length == 0) {
    if (offset >= total)
      return false;
    length = total - offset;
  }
  size_t piece, within;
  if (!B(buffer)->Find(offset, &piece, &within))
    return false;
  // With pieces of 4 and 6 bytes, offset 5 and length 5 fit exactly (6 - 1), while offset 2 and
  // length 3 do not, as only 2 bytes remain in the first piece.
  return length <= B(buffer)->pieces[piece].size() - within;
}

// Always copies, even when the range already lies in one piece, so the result shares no memory
// with `source` and the caller owns a separate object.
OSStatus CMBlockBufferCreateContiguous(CMBlockBufferRef source,
                                       size_t offset,
                                       size_t length,
                                       uint32_t flags,
                                       CMBlockBufferRef* block_buffer_out) {
  if (!source || !block_buffer_out)
    return kCMBlockBufferBadPointerParameterErr;
  *block_buffer_out = nullptr;
  // An injected failure for this call name is returned before the range is looked at, with the
  // output already null.
  if (std::optional<OSStatus> injected =
          TakeInjectedFailure("CMBlockBufferCreateContiguous")) {
    return *injected;
  }
  const size_t total = B(source)->DataLength();
  // Tested before the offset; otherwise an empty source would be reported as a bad offset.
  if (total == 0)
    return kCMBlockBufferEmptyBBufErr;
  if (offset >= total)
    return kCMBlockBufferBadOffsetParameterErr;
  if (length == 0)
    length = total - offset;
  // The offset is below the total by now, so the subtraction cannot wrap.
  if (length > total - offset)
    return kCMBlockBufferBadLengthParameterErr;
  BlockImpl* copy = new BlockImpl();
  copy->pieces.emplace_back(length);
  // The result needs no check, because the range was validated above and the single piece has
  // exactly `length` bytes.
  B(source)->Copy(offset, length, copy->pieces.back().data());
  *block_buffer_out = copy;
  return kCMBlockBufferNoErr;
}

size_t CMBlockBufferGetDataLength(CMBlockBufferRef buffer) {
  return buffer ? B(buffer)->DataLength() : 0;
}

// To walk a buffer in several pieces, add the returned length at offset to `offset` and call again
// until the total is reached. The pointer is into the buffer's own storage, so it must not outlive
// the buffer, and writes through it change the buffer. On failure no output is written.
OSStatus CMBlockBufferGetDataPointer(CMBlockBufferRef buffer,
                                     size_t offset,
                                     size_t* length_at_offset_out,
                                     size_t* total_length_out,
                                     char** data_pointer_out) {
  if (!buffer)
    return kCMBlockBufferBadPointerParameterErr;
  if (std::optional<OSStatus> injected =
          TakeInjectedFailure("CMBlockBufferGetDataPointer")) {
    return *injected;
  }
  size_t piece, within;
  // A failed search has two causes: no pieces at all, or an offset at or past the end. They get
  // different codes.
  if (!B(buffer)->Find(offset, &piece, &within))
    return B(buffer)->pieces.empty() ? kCMBlockBufferEmptyBBufErr
                                     : kCMBlockBufferBadOffsetParameterErr;
  if (length_at_offset_out)
    *length_at_offset_out = B(buffer)->pieces[piece].size() - within;
  if (total_length_out)
    *total_length_out = B(buffer)->DataLength();
  if (data_pointer_out) {
    *data_pointer_out =
        reinterpret_cast<char*>(B(buffer)->pieces[piece].data() + within);
  }
  return kCMBlockBufferNoErr;
}

// Gathers a range that may span pieces into the caller's memory, which must have room for `length`
// bytes. Unlike the contiguous calls, length 0 here copies nothing. Any range that does not fit
// gives the bad length code, even if the offset is at fault.
OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef buffer,
                                    size_t offset,
                                    size_t length,
                                    void* destination) {
  if (!buffer || !destination)
    return kCMBlockBufferBadPointerParameterErr;
  return B(buffer)->Copy(offset, length, static_cast<uint8_t*>(destination))
             ? kCMBlockBufferNoErr
             : kCMBlockBufferBadLengthParameterErr;
}

namespace {

// Shared by the H.264 and HEVC creation calls, which differ only in codec type and minimum count.
// The output is set only after every set has been copied, so a failure leaves it null.
OSStatus CreateFromParameterSets(FourCharCode sub_type,
                                 size_t minimum_count,
                                 size_t count,
                                 const uint8_t* const* pointers,
                                 const size_t* sizes,
                                 int nal_unit_header_length,
                                 CMFormatDescriptionRef* out) {
  if (!out)
    return kCMFormatDescriptionError_InvalidParameter;
  *out = nullptr;
  if (count < minimum_count || !pointers || !sizes)
    return kCMFormatDescriptionError_InvalidParameter;
  // A length prefix of 3 bytes is refused along with everything else outside 1, 2 and 4.
  if (nal_unit_header_length != 1 && nal_unit_header_length != 2 &&
      nal_unit_header_length != 4) {
    return kCMFormatDescriptionError_InvalidParameter;
  }
  FormatImpl* description = new FormatImpl();
  F(description)->sub_type = sub_type;
  F(description)->nal_unit_header_length = nal_unit_header_length;
  for (size_t i = 0; i < count; ++i) {
    // One bad entry rejects the whole list; the half-filled description is released so that it
    // does not leak.
    if (!pointers[i] || sizes[i] == 0) {
      CFRelease(description);
      return kCMFormatDescriptionError_InvalidParameter;
    }
    F(description)
        ->parameter_sets.emplace_back(pointers[i], pointers[i] + sizes[i]);
  }
  *out = description;
  return 0;
}

// Shared by both codec getters; `call` is the public function's name, under which a failure can be
// injected. The returned pointer is into the description and is good only while that lives.
OSStatus GetParameterSet(FourCharCode sub_type,
                         const char* call,
                         CMFormatDescriptionRef description,
                         size_t index,
                         const uint8_t** pointer_out,
                         size_t* size_out,
                         size_t* count_out,
                         int* nal_unit_header_length_out) {
  // Comes before the argument checks, so an injected status wins even over a null description.
  if (std::optional<OSStatus> injected = TakeInjectedFailure(call))
    return *injected;
  // The codec test also turns away picture descriptions, and the index test means even a query for
  // the count alone needs a valid index.
  if (!description || F(description)->sub_type != sub_type ||
      index >= F(description)->parameter_sets.size()) {
    return kCMFormatDescriptionError_InvalidParameter;
  }
  const std::vector<uint8_t>& set = F(description)->parameter_sets[index];
  if (pointer_out)
    *pointer_out = set.data();
  if (size_out)
    *size_out = set.size();
  if (count_out)
    *count_out = F(description)->parameter_sets.size();
  if (nal_unit_header_length_out)
    *nal_unit_header_length_out = F(description)->nal_unit_header_length;
  return 0;
}

}  // namespace

OSStatus CMVideoFormatDescriptionCreateFromH264ParameterSets(
    size_t parameter_set_count,
    const uint8_t* const* parameter_set_pointers,
    const size_t* parameter_set_sizes,
    int nal_unit_header_length,
    CMFormatDescriptionRef* format_description_out) {
  return CreateFromParameterSets(
      kCMVideoCodecType_H264, 2, parameter_set_count, parameter_set_pointers,
      parameter_set_sizes, nal_unit_header_length, format_description_out);
}

OSStatus CMVideoFormatDescriptionCreateFromHEVCParameterSets(
    size_t parameter_set_count,
    const uint8_t* const* parameter_set_pointers,
    const size_t* parameter_set_sizes,
    int nal_unit_header_length,
    CMFormatDescriptionRef* format_description_out) {
  return CreateFromParameterSets(
      kCMVideoCodecType_HEVC, 3, parameter_set_count, parameter_set_pointers,
      parameter_set_sizes, nal_unit_header_length, format_description_out);
}

// Reads only the pixel format and size, and keeps no reference to the image buffer.
OSStatus CMVideoFormatDescriptionCreateForImageBuffer(
    CVImageBufferRef image_buffer,
    CMFormatDescriptionRef* format_description_out) {
  if (!image_buffer || !format_description_out)
    return kCMFormatDescriptionError_InvalidParameter;
  FormatImpl* description = new FormatImpl();
  F(description)->sub_type = CVPixelBufferGetPixelFormatType(image_buffer);
  F(description)->dimensions = {
      static_cast<int32_t>(CVPixelBufferGetWidth(image_buffer)),
      static_cast<int32_t>(CVPixelBufferGetHeight(image_buffer))};
  *format_description_out = description;
  return 0;
}

OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(
    CMFormatDescriptionRef description,
    size_t parameter_set_index,
    const uint8_t** parameter_set_pointer_out,
    size_t* parameter_set_size_out,
    size_t* parameter_set_count_out,
    int* nal_unit_header_length_out) {
  return GetParameterSet(kCMVideoCodecType_H264,
                         "CMVideoFormatDescriptionGetH264ParameterSetAtIndex",
                         description, parameter_set_index,
                         parameter_set_pointer_out, parameter_set_size_out,
                         parameter_set_count_out, nal_unit_header_length_out);
}

OSStatus CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(
    CMFormatDescriptionRef description,
    size_t parameter_set_index,
    const uint8_t** parameter_set_pointer_out,
    size_t* parameter_set_size_out,
    size_t* parameter_set_count_out,
    int* nal_unit_header_length_out) {
  return GetParameterSet(kCMVideoCodecType_HEVC,
                         "CMVideoFormatDescriptionGetHEVCParameterSetAtIndex",
                         description, parameter_set_index,
                         parameter_set_pointer_out, parameter_set_size_out,
                         parameter_set_count_out, nal_unit_header_length_out);
}

// The whole structure is copied, so the caller's may go away afterwards.
OSStatus CMAudioFormatDescriptionCreate(
    const AudioStreamBasicDescription* description,
    CMFormatDescriptionRef* format_description_out) {
  if (!description || !format_description_out)
    return kCMFormatDescriptionError_InvalidParameter;
  FormatImpl* format = new FormatImpl();
  format->sub_type = description->mFormatID;
  format->is_audio = true;
  format->audio = *description;
  *format_description_out = format;
  return 0;
}

const AudioStreamBasicDescription*
CMAudioFormatDescriptionGetStreamBasicDescription(
    CMFormatDescriptionRef description) {
  if (!description || !F(description)->is_audio)
    return nullptr;
  // Points into the description, so it is valid only as long as the description is.
  return &F(description)->audio;
}

FourCharCode CMFormatDescriptionGetMediaSubType(
    CMFormatDescriptionRef description) {
  return description ? F(description)->sub_type : 0;
}

CMVideoDimensions CMVideoFormatDescriptionGetDimensions(
    CMFormatDescriptionRef description) {
  return description ? F(description)->dimensions : CMVideoDimensions{0, 0};
}

// The sample takes its own references to the buffer and the description; the caller keeps, and
// must still release, its own.
OSStatus CMSampleBufferCreateReady(CMBlockBufferRef data_buffer,
                                   CMFormatDescriptionRef format_description,
                                   const CMSampleTimingInfo* timing,
                                   CMSampleBufferRef* sample_buffer_out) {
  if (!sample_buffer_out)
    return kCMFormatDescriptionError_InvalidParameter;
  SampleImpl* sample = new SampleImpl();
  S(sample)->data_buffer = data_buffer;
  CFRetain(data_buffer);
  S(sample)->format_description = format_description;
  CFRetain(format_description);
  // Without `timing` the three times keep their invalid initial values.
  if (timing)
    S(sample)->timing = *timing;
  *sample_buffer_out = sample;
  return 0;
}

// Makes the description first, then a sample that retains the picture. The data buffer stays null,
// so the total sample size of such a sample is 0.
OSStatus CMSampleBufferCreateReadyWithImageBuffer(
    CVImageBufferRef image_buffer,
    const CMSampleTimingInfo* timing,
    CMSampleBufferRef* sample_buffer_out) {
  if (!image_buffer || !sample_buffer_out)
    return kCMFormatDescriptionError_InvalidParameter;
  CMFormatDescriptionRef description = nullptr;
  const OSStatus status =
      CMVideoFormatDescriptionCreateForImageBuffer(image_buffer, &description);
  if (status != 0)
    return status;
  SampleImpl* sample = new SampleImpl();
  S(sample)->image_buffer = CVPixelBufferRetain(image_buffer);
  // No retain here: the reference from creation passes to the sample, and an extra one would leak
  // the description.
  S(sample)->format_description = description;  // takes the reference
  if (timing)
    S(sample)->timing = *timing;
  *sample_buffer_out = sample;
  return 0;
}

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(
    CMSampleBufferRef sample) {
  return sample ? S(sample)->format_description : nullptr;
}

CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sample) {
  return sample ? S(sample)->data_buffer : nullptr;
}

CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sample) {
  return sample ? S(sample)->image_buffer : nullptr;
}

// For this and the next two getters, a null sample gives the same invalid time as a sample made
// without timing, so callers can test both with CMTIME_IS_VALID.
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sample) {
  return sample ? S(sample)->timing.presentationTimeStamp : kCMTimeInvalid;
}

CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sample) {
  return sample ? S(sample)->timing.decodeTimeStamp : kCMTimeInvalid;
}

CMTime CMSampleBufferGetDuration(CMSampleBufferRef sample) {
  return sample ? S(sample)->timing.duration : kCMTimeInvalid;
}

// Counts the bytes of all pieces in the data buffer; a missing buffer counts as 0.
size_t CMSampleBufferGetTotalSampleSize(CMSampleBufferRef sample) {
  return sample ? CMBlockBufferGetDataLength(S(sample)->data_buffer) : 0;
}

// Samples are complete when created, so any non-null one counts as ready.
bool CMSampleBufferDataIsReady(CMSampleBufferRef sample) {
  return sample != nullptr;
}

std::vector<CFDictionary>* CMSampleBufferGetSampleAttachmentsArray(
    CMSampleBufferRef sample,
    bool create_if_necessary) {
  if (!sample)
    return nullptr;
  // Creation happens once. Later calls return the same array whatever `create_if_necessary` says,
  // so changes made through the pointer are kept.
  if (!S(sample)->has_sample_attachments) {
    if (!create_if_necessary)
      return nullptr;
    S(sample)->has_sample_attachments = true;
    // One empty dictionary, matching the single sample held.
    S(sample)->sample_attachments.resize(1);
  }
  return &S(sample)->sample_attachments;
}

}  // namespace platform
