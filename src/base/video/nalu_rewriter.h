// Turns one encoded sample of the platform encoder (AVCC: every NAL unit
// behind a big-endian length, parameter sets in the format description)
// into an Annex B buffer (start code 00 00 00 01 before every unit) and a
// table of where each unit lies. Key frames get the parameter sets in front
// so that each can be decoded on its own.
#ifndef BASE_VIDEO_NALU_REWRITER_H_
#define BASE_VIDEO_NALU_REWRITER_H_

#include <memory>

#include "base/rtc_base/buffer.h"
#include "base/video/nalu_fragment_table.h"
#include "platform/media/sample_buffer.h"

namespace webrtc {

// Codec codes of the encoded frames.
inline constexpr int kCodecH264 = 3;
inline constexpr int kCodecHevc = 4;

// The usual size of the length field in front of each NAL unit of a sample;
// the format description may also say 1 or 2.
inline constexpr int kAvccHeaderByteSize = 4;

// `codec` kCodecH264 reads H.264 parameter sets ([SPS, PPS]); any other
// value reads HEVC ones ([VPS, SPS, PPS]). `annexb_buffer` is emptied first
// (its capacity kept). `out_table` is reset at entry and set only on
// success. Every failure logs one error line and returns false: a missing
// description or data, a length-field size other than 1, 2 or 4, or a
// length field that claims more bytes than the sample holds.
bool H264CMSampleBufferToAnnexBBuffer(
    platform::CMSampleBufferRef avcc_sample_buffer,
    bool is_keyframe,
    rtc::Buffer* annexb_buffer,
    std::unique_ptr<NaluFragmentTable>* out_table,
    int codec);

}  // namespace webrtc

#endif  // BASE_VIDEO_NALU_REWRITER_H_
