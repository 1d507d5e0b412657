// libFuzzer target for ReportBlock::Parse over an exact-size copy: what
// parses writes 24 bytes that parse to the same fields.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "rqse/rtp_rtcp/rtcp_packet/report_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The exact size lets a memory checker catch a read just past the input; an empty input still
  // gets one byte, so Parse receives a real pointer.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
  if (size > 0)
    memcpy(copy.get(), data, size);
  webrtc_qos::rtcp::ReportBlock block;
  if (!block.Parse(copy.get(), size))
    return 0;
  uint8_t written[24];
  block.Create(written);
  webrtc_qos::rtcp::ReportBlock again;
  // The memcmp reads 24 bytes of the copy, so it relies on Parse having refused anything shorter.
  if (!again.Parse(written, sizeof(written)) ||
      again.source_ssrc() != block.source_ssrc() ||
      again.fraction_lost() != block.fraction_lost() ||
      again.cumulative_lost() != block.cumulative_lost() ||
      again.extended_high_seq_num() != block.extended_high_seq_num() ||
      again.jitter() != block.jitter() || again.last_sr() != block.last_sr() ||
      again.delay_since_last_sr() != block.delay_since_last_sr() ||
      memcmp(written, copy.get(), sizeof(written)) != 0) {
    // libFuzzer records a crash as a finding, so a mismatch aborts.
    abort();
  }
  return 0;
}
