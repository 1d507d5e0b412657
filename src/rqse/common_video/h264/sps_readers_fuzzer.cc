// libFuzzer target for the media stack's H.264 and H.265 readers: the SPS
// readers, the PPS reader, the slice questions and the VUI rewriter, over
// exact-size copies. A rewritten SPS must read back to the same id and
// picture size, and then need no rewrite.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <optional>

#include "base/rtc_base/logging.h"
#include "rqse/common_video/h264/h264_bitstream_parser.h"
#include "rqse/common_video/h264/sps_vui_rewriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return true;
  }();
  (void)quiet;
  if (size > 4096)
    return 0;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
  if (size > 0)
    memcpy(copy.get(), data, size);
  const uint8_t* p = copy.get();

  webrtc_qos::SpsReader::ReadH264(p, size);
  webrtc_qos::SpsReader::ReadH265(p, size);
  webrtc_qos::H264PpsReader::Read(p, size);
  webrtc_qos::H264PpsReader::ReadIdFromSlice(p, size);
  uint32_t pps_id, sps_id;
  webrtc_qos::H264PpsReader::ReadIds(p, size, &pps_id, &sps_id);
  webrtc_qos::H264BitstreamParser parser;
  parser.set_rcc(true);
  parser.IsFirstMBOfSlice(p, size);
  parser.IsFirstSliceOfH265Pic(p, size);
  int width = 0, height = 0;
  if (!parser.ParseWHInRCCSliceHeader(p, size, &width, &height) &&
      (width < 0 || height < 0)) {
    abort();
  }

  rtc::Buffer out;
  std::optional<webrtc_qos::SpsInfo> sps;
  const auto result =
      webrtc_qos::SpsVuiRewriter::ParseAndRewriteSps(p, size, &sps, &out);
  if (result != webrtc_qos::SpsVuiRewriter::kRewritten) {
    if (out.size() != 0)
      abort();
    return 0;
  }
  std::unique_ptr<uint8_t[]> rewritten(new uint8_t[out.size()]);
  memcpy(rewritten.get(), out.data(), out.size());
  rtc::Buffer again_out;
  std::optional<webrtc_qos::SpsInfo> again;
  const auto again_result = webrtc_qos::SpsVuiRewriter::ParseAndRewriteSps(
      rewritten.get(), out.size(), &again, &again_out);
  if (!again || again->seq_parameter_set_id != sps->seq_parameter_set_id ||
      again->width != sps->width || again->height != sps->height ||
      again_result != webrtc_qos::SpsVuiRewriter::kVuiOk) {
    abort();
  }
  return 0;
}
