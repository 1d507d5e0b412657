// libFuzzer target for the sprop-parameter-sets parser: any text is
// accepted or refused; accepted sets go to a parameter-set tracker, which
// must then either refuse or prefix an IDR that names PPS 0. A decoded part
// longer than its text allows traps.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "rqse/common_types.h"
#include "rqse/common_video/h264/h264_sprop_parameter_sets.h"
#include "rqse/video_coding/h264_sps_pps_tracker.h"
#include "rqse/video_coding/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  webrtc_qos::H264SpropParameterSets sprop;
  if (!sprop.Parse(text))
    return 0;
  if ((sprop.sps_nalu().size() + sprop.pps_nalu().size()) * 4 > size * 3)
    __builtin_trap();
  webrtc_qos::video_coding::H264SpsPpsTracker tracker;
  tracker.InsertParameterSets(sprop.sps_nalu(), sprop.pps_nalu());
  uint8_t* idr = new uint8_t[2]{0x65, 0x88};
  webrtc_qos::VCMPacket packet;
  packet.codec = webrtc_qos::kVideoCodecH264;
  packet.dataPtr = idr;
  packet.sizeBytes = 2;
  packet.video_header.is_first_packet_in_frame = true;
  packet.video_header.frame_begin = 1;
  auto& h264 = packet.video_header.codecHeader.H264;
  h264.nalus[0].type = 5;
  h264.nalus[0].pps_id = 0;
  h264.nalus_length = 1;
  const auto result = tracker.FixBitstream(&packet);
  if (result == webrtc_qos::video_coding::H264SpsPpsTracker::kInsert) {
    // Prefixed with both sets, or (sets with other ids) refused above.
    if (packet.sizeBytes !=
        2 + 4 * 3 + sprop.sps_nalu().size() + sprop.pps_nalu().size()) {
      __builtin_trap();
    }
    delete[] packet.dataPtr;
  }
  delete[] idr;
  return 0;
}
