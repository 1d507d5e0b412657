// Rewrites the VUI of an H.264 SPS so that every decoder sees the frame's
// colour description and outputs each frame at once (no reordering, a
// decoded picture buffer no larger than the reference frames). Everything
// else in the SPS is copied bit for bit.
#ifndef BASE_COMMON_VIDEO_H264_SPS_VUI_REWRITER_H_
#define BASE_COMMON_VIDEO_H264_SPS_VUI_REWRITER_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/common_video/h264/sps_parser.h"
#include "base/rtc_base/bit_buffer.h"
#include "base/rtc_base/buffer.h"

namespace webrtc {

class SpsVuiRewriter {
 public:
  enum ParseResult {
    kSpsFailed = 0,        // nothing written
    kSpsPocNoRewrite = 1,  // pic_order_cnt_type 2: left as it is
    kSpsRewritten = 3,     // a new SPS was appended
  };

  // The four values of a colour space the VUI carries (H.273 code points).
  // Range 2 means full range; every other value is written as limited.
  struct ColorIds {
    uint8_t primaries = 2;
    uint8_t transfer = 2;
    uint8_t matrix = 2;
    int range = 0;
  };

  // `buffer` is the SPS NAL unit without its header byte (escaped); the
  // caller has already written the header byte into `destination`, to which
  // the new, escaped payload is appended. On failure `destination` is left
  // as it was; `sps` is filled whenever the SPS could be read.
  static ParseResult ParseAndRewriteSps(const uint8_t* buffer,
                                        size_t length,
                                        std::optional<H264SpsFields>* sps,
                                        rtc::Buffer* destination,
                                        const ColorIds& color_space);

  // The same for any colour-space record with the accessors primaries(),
  // transfer(), matrix() and range() (the media records' colour space).
  template <typename ColorSpaceT>
  static ParseResult ParseAndRewriteSps(const uint8_t* buffer,
                                        size_t length,
                                        std::optional<H264SpsFields>* sps,
                                        rtc::Buffer* destination,
                                        const ColorSpaceT& color_space) {
    ColorIds ids;
    ids.primaries = static_cast<uint8_t>(color_space.primaries());
    ids.transfer = static_cast<uint8_t>(color_space.transfer());
    ids.matrix = static_cast<uint8_t>(color_space.matrix());
    ids.range = static_cast<int>(color_space.range());
    return ParseAndRewriteSps(buffer, length, sps, destination, ids);
  }

  // The steps of the rewrite. Each logs the failed read or write and
  // returns false; the reader and writer are then left part way.
  static bool CopyAndRewriteVuiWithColorSpace(const H264SpsFields& sps,
                                              rtc::BitBuffer* source,
                                              rtc::BitBufferWriter* destination,
                                              ParseResult* out_vui_rewritten,
                                              const ColorIds& color_space);
  static bool AddBitstreamRestriction(rtc::BitBufferWriter* destination,
                                      uint32_t max_num_ref_frames);
  static bool CopyHrdParameters(rtc::BitBuffer* source,
                                rtc::BitBufferWriter* destination);
  // Copies the next `bit_count` bits: the SPS fields after the VUI, up to
  // (not including) the source's rbsp_stop_one_bit.
  static bool CopyRemainingBits(rtc::BitBuffer* source,
                                rtc::BitBufferWriter* destination,
                                uint64_t bit_count);

  // The most a rewrite can add: a whole new VUI with colour description and
  // bitstream restriction is well under 64 bytes.
  static constexpr size_t kMaxVuiSpsIncrease = 64;
};

}  // namespace webrtc

#endif  // BASE_COMMON_VIDEO_H264_SPS_VUI_REWRITER_H_
