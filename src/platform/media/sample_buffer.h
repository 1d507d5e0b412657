// The platform's sample buffers for encoded and captured video, in the
// shape of the Core Media calls the encoders, the Annex B converter and the
// capture path make: block buffers (possibly made of several pieces),
// video format descriptions holding the parameter sets and the NAL length
// size, timing, and the per-sample attachments (kCMSampleAttachmentKey_
// NotSync marks a frame that is not a key frame).
//
// Differences from the platform, on purpose:
// - Creation calls take only what this system passes (no allocators, no
//   custom block sources); block buffers copy the bytes appended to them.
// - A sample holds one sample: timing and attachments are single entries.
#ifndef PLATFORM_MEDIA_SAMPLE_BUFFER_H_
#define PLATFORM_MEDIA_SAMPLE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/media/audio_format.h"
#include "platform/media/core_foundation.h"
#include "platform/media/pixel_buffer.h"

namespace platform {

// Timing.
struct CMTime {
  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;  // kCMTimeFlags_Valid when the time is usable
  int64_t epoch = 0;
};
inline constexpr uint32_t kCMTimeFlags_Valid = 1;
inline constexpr CMTime kCMTimeInvalid = {0, 0, 0, 0};
CMTime CMTimeMake(int64_t value, int32_t timescale);
bool CMTIME_IS_VALID(const CMTime& time);
// 0 for an invalid time.
double CMTimeGetSeconds(const CMTime& time);

struct CMSampleTimingInfo {
  CMTime duration;
  CMTime presentationTimeStamp;
  CMTime decodeTimeStamp;
};

// Block buffers.
inline constexpr OSStatus kCMBlockBufferNoErr = 0;
inline constexpr OSStatus kCMBlockBufferBlockAllocationFailedErr = -12701;
inline constexpr OSStatus kCMBlockBufferBadOffsetParameterErr = -12703;
inline constexpr OSStatus kCMBlockBufferBadLengthParameterErr = -12704;
inline constexpr OSStatus kCMBlockBufferBadPointerParameterErr = -12705;
inline constexpr OSStatus kCMBlockBufferEmptyBBufErr = -12706;

class CMBlockBuffer : public CFObject {
 protected:
  CMBlockBuffer() = default;
  ~CMBlockBuffer() override = default;
};
using CMBlockBufferRef = CMBlockBuffer*;

OSStatus CMBlockBufferCreateEmpty(CMBlockBufferRef* block_buffer_out);
// One piece holding a copy of `data` (zeros when `data` is null).
OSStatus CMBlockBufferCreateWithMemoryBlock(const void* data,
                                            size_t length,
                                            CMBlockBufferRef* block_buffer_out);
// Adds a piece holding a copy of `data` (zeros when null) at the end.
OSStatus CMBlockBufferAppendMemoryBlock(CMBlockBufferRef buffer,
                                        const void* data,
                                        size_t length);
// Whether bytes [offset, offset + length) lie in one piece; length 0 means
// up to the end.
bool CMBlockBufferIsRangeContiguous(CMBlockBufferRef buffer,
                                    size_t offset,
                                    size_t length);
// A new one-piece buffer holding the range (length 0: up to the end).
OSStatus CMBlockBufferCreateContiguous(CMBlockBufferRef source,
                                       size_t offset,
                                       size_t length,
                                       uint32_t flags,
                                       CMBlockBufferRef* block_buffer_out);
size_t CMBlockBufferGetDataLength(CMBlockBufferRef buffer);
// The bytes at `offset` as the platform hands them: a pointer into the
// piece holding that offset, the bytes left in that piece, and the total.
// Any output may be null.
OSStatus CMBlockBufferGetDataPointer(CMBlockBufferRef buffer,
                                     size_t offset,
                                     size_t* length_at_offset_out,
                                     size_t* total_length_out,
                                     char** data_pointer_out);
OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef buffer,
                                    size_t offset,
                                    size_t length,
                                    void* destination);

// Format descriptions.
inline constexpr OSStatus kCMFormatDescriptionError_InvalidParameter = -12710;
inline constexpr FourCharCode kCMVideoCodecType_H264 =
    FourCC('a', 'v', 'c', '1');
inline constexpr FourCharCode kCMVideoCodecType_HEVC =
    FourCC('h', 'v', 'c', '1');

class CMFormatDescription : public CFObject {
 protected:
  CMFormatDescription() = default;
  ~CMFormatDescription() override = default;
};
using CMFormatDescriptionRef = CMFormatDescription*;
using CMVideoFormatDescriptionRef = CMFormatDescription*;

// Copies the parameter sets ([SPS, PPS] for H.264, at least two; [VPS,
// SPS, PPS] for HEVC, at least three). `nal_unit_header_length` is the size
// of the big-endian length in front of each NAL unit of the samples: 1, 2
// or 4.
OSStatus CMVideoFormatDescriptionCreateFromH264ParameterSets(
    size_t parameter_set_count,
    const uint8_t* const* parameter_set_pointers,
    const size_t* parameter_set_sizes,
    int nal_unit_header_length,
    CMFormatDescriptionRef* format_description_out);
OSStatus CMVideoFormatDescriptionCreateFromHEVCParameterSets(
    size_t parameter_set_count,
    const uint8_t* const* parameter_set_pointers,
    const size_t* parameter_set_sizes,
    int nal_unit_header_length,
    CMFormatDescriptionRef* format_description_out);
// A description of raw pictures (captured frames).
OSStatus CMVideoFormatDescriptionCreateForImageBuffer(
    CVImageBufferRef image_buffer,
    CMFormatDescriptionRef* format_description_out);

// One parameter set, the count and the NAL length size; every output may be
// null (index 0 with null pointers asks only for the count and the size).
// kCMFormatDescriptionError_InvalidParameter for an index past the count or
// a description of another codec.
OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(
    CMFormatDescriptionRef description,
    size_t parameter_set_index,
    const uint8_t** parameter_set_pointer_out,
    size_t* parameter_set_size_out,
    size_t* parameter_set_count_out,
    int* nal_unit_header_length_out);
OSStatus CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(
    CMFormatDescriptionRef description,
    size_t parameter_set_index,
    const uint8_t** parameter_set_pointer_out,
    size_t* parameter_set_size_out,
    size_t* parameter_set_count_out,
    int* nal_unit_header_length_out);
// The codec ('avc1', 'hvc1') or, for raw pictures, the pixel format.
FourCharCode CMFormatDescriptionGetMediaSubType(
    CMFormatDescriptionRef description);

struct CMVideoDimensions {
  int32_t width;
  int32_t height;
};
// Known for image-buffer descriptions; 0 × 0 otherwise.
CMVideoDimensions CMVideoFormatDescriptionGetDimensions(
    CMFormatDescriptionRef description);

// Copies the description as given: like the platform, it does not judge the
// figures (a capture source can hand out odd ones; the reader must check).
OSStatus CMAudioFormatDescriptionCreate(
    const AudioStreamBasicDescription* description,
    CMFormatDescriptionRef* format_description_out);
// Null for a description that is not an audio one.
const AudioStreamBasicDescription*
CMAudioFormatDescriptionGetStreamBasicDescription(
    CMFormatDescriptionRef description);

// The screen recorder's attachment on video samples: the picture's
// orientation as an image-orientation number 1-8 (int64_t).
inline constexpr char kRPVideoSampleOrientationKey[] =
    "RPVideoSampleOrientationKey";

// Sample buffers.
inline constexpr char kCMSampleAttachmentKey_NotSync[] = "NotSync";
inline constexpr char kCMSampleAttachmentKey_DependsOnOthers[] =
    "DependsOnOthers";

class CMSampleBuffer : public CMAttachmentBearer {
 protected:
  CMSampleBuffer() = default;
  ~CMSampleBuffer() override = default;
};
using CMSampleBufferRef = CMSampleBuffer*;

// An encoded sample (or, with an audio description, a block of PCM
// samples) over `data_buffer` (retained). `timing` may be null
// (all times invalid).
OSStatus CMSampleBufferCreateReady(CMBlockBufferRef data_buffer,
                                   CMFormatDescriptionRef format_description,
                                   const CMSampleTimingInfo* timing,
                                   CMSampleBufferRef* sample_buffer_out);
// A captured picture (retained); its format description is made from it.
OSStatus CMSampleBufferCreateReadyWithImageBuffer(
    CVImageBufferRef image_buffer,
    const CMSampleTimingInfo* timing,
    CMSampleBufferRef* sample_buffer_out);

// Neither Get call hands out a reference.
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(
    CMSampleBufferRef sample);
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sample);
CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sample);
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sample);
CMTime CMSampleBufferGetDecodeTimeStamp(CMSampleBufferRef sample);
CMTime CMSampleBufferGetDuration(CMSampleBufferRef sample);
size_t CMSampleBufferGetTotalSampleSize(CMSampleBufferRef sample);
bool CMSampleBufferDataIsReady(CMSampleBufferRef sample);

// The per-sample attachment dictionaries (one here), which the caller may
// change in place. Null when there are none and `create_if_necessary` is
// false. Owned by the sample; one thread at a time.
std::vector<CFDictionary>* CMSampleBufferGetSampleAttachmentsArray(
    CMSampleBufferRef sample,
    bool create_if_necessary);

}  // namespace platform

#endif  // PLATFORM_MEDIA_SAMPLE_BUFFER_H_
