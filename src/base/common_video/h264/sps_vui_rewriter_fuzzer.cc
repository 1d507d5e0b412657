// Rewrites arbitrary SPS payloads and checks that a rewritten SPS reads
// back with the same fields and the colour it was given.
#include <cstddef>
#include <cstdint>

#include "base/common_video/h264/sps_parser.h"
#include "base/common_video/h264/sps_vui_rewriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 10000)
    return 0;
  webrtc::SpsVuiRewriter::ColorIds color;
  color.primaries = data[0];
  color.transfer = data[1];
  color.matrix = data[2];
  color.range = data[3] & 3;
  data += 4;
  size -= 4;

  rtc::Buffer out;
  out.AppendData(static_cast<uint8_t>(0x67));
  std::optional<webrtc::H264SpsFields> sps;
  const webrtc::SpsVuiRewriter::ParseResult result =
      webrtc::SpsVuiRewriter::ParseAndRewriteSps(data, size, &sps, &out, color);
  if (result != webrtc::SpsVuiRewriter::kSpsRewritten) {
    if (out.size() != 1)
      __builtin_trap();  // a failure must leave the destination alone
    return 0;
  }
  std::optional<webrtc::H264SpsFields> back =
      webrtc::H264SpsReader::ReadSps(out.data() + 1, out.size() - 1);
  if (!back || back->width != sps->width || back->height != sps->height ||
      back->max_num_ref_frames != sps->max_num_ref_frames ||
      back->pic_order_cnt_type != sps->pic_order_cnt_type ||
      back->vui_params_present != 1 ||
      back->colour_primaries != color.primaries ||
      back->transfer_characteristics != color.transfer ||
      back->matrix_coefficients != color.matrix ||
      back->video_full_range_flag != (color.range == 2 ? 1u : 0u) ||
      out[out.size() - 1] == 0) {
    __builtin_trap();
  }
  return 0;
}
