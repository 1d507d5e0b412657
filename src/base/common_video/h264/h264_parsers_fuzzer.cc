// Feeds arbitrary bytes to the SPS and PPS readers and to the stream parser.
#include <cstddef>
#include <cstdint>

#include "base/common_video/h264/h264_bitstream_parser.h"
#include "base/common_video/h264/pps_parser.h"
#include "base/common_video/h264/sps_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000)
    return 0;
  webrtc::H264SpsReader::ReadSps(data, size);
  webrtc::H264PpsReader::ReadPps(data, size);

  // One parser across the whole input, as an encoder feeds it frame after
  // frame: the input is cut into "frames" at every 0xFF 0xFF pair.
  webrtc::H264BitstreamParser parser;
  size_t start = 0;
  for (size_t i = 0; i + 1 < size; ++i) {
    if (data[i] == 0xFF && data[i + 1] == 0xFF) {
      parser.ParseNalus(data + start, i - start);
      start = i + 2;
      ++i;  // the next frame starts after the pair
    }
  }
  parser.ParseNalus(data + start, size - start);
  int32_t qp;
  if (parser.LastSliceQp(&qp) && (qp < 0 || qp > 51))
    __builtin_trap();
  if (parser.sps() && (parser.sps()->width == 0 || parser.sps()->height == 0))
    __builtin_trap();
  return 0;
}
