// libFuzzer target for the parameter-set tracker's bitstream fix-up: a run
// of packets (single NAL unit, STAP-A, FU-A; H.264 or HEVC) with arbitrary
// NAL unit lists and payloads through one tracker. Each payload is its own
// heap block, so a read past it is reported. An accepted packet's new
// payload must hold the old one's bytes after start codes; anything else
// traps.
//
// Input, repeated: flags (bit 0-1 packetization, 2 first in frame, 3 frame
// start, 4 HEVC, 5 insert out-of-band sets first), NAL unit count, that many
// (type, SPS id, PPS id) triples (ids as ReadId reads them), payload
// length, payload.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "rqse/common_types.h"
#include "rqse/video_coding/h264_sps_pps_tracker.h"
#include "rqse/video_coding/packet.h"

namespace {

// The parameter sets of a 64x48 x264 stream (High profile).
const std::vector<uint8_t> kFuzzSps = {
    0x67, 0x64, 0x00, 0x0a, 0xac, 0xb2, 0x08, 0xf4, 0x20, 0x00, 0x00,
    0x03, 0x00, 0x20, 0x00, 0x00, 0x06, 0x41, 0xe2, 0x44, 0xc9};
const std::vector<uint8_t> kFuzzPps = {0x68, 0xeb, 0xc1, 0x12, 0xc8, 0xb0};

// An id: 0xFF none (-1); a byte with the top bit set takes the next four
// bytes as any 32-bit value (what a peer's parser could hand over); else
// the byte's low five bits, the ids streams use, so that sets are found.
int32_t ReadId(const uint8_t* data, size_t size, size_t* at) {
  if (*at >= size)
    return -1;
  const uint8_t b = data[(*at)++];
  if (b == 0xFF)
    return -1;
  if (!(b & 0x80))
    return b & 0x1F;
  uint32_t v = 0;
  for (int i = 0; i < 4 && *at < size; ++i)
    v = v << 8 | data[(*at)++];
  return static_cast<int32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc_qos::video_coding::H264SpsPpsTracker tracker;
  size_t at = 0;
  while (size - at >= 3) {
    const uint8_t flags = data[at++];
    if (flags & 0x20)
      tracker.InsertParameterSets(kFuzzSps, kFuzzPps);
    webrtc_qos::VCMPacket packet;
    packet.codec = (flags & 0x10) ? webrtc_qos::kVideoCodecHEVC
                                  : webrtc_qos::kVideoCodecH264;
    auto& h264 = packet.video_header.codecHeader.H264;
    h264.packetization_type =
        static_cast<webrtc_qos::H264PacketizationTypes>((flags & 3) % 3);
    packet.video_header.is_first_packet_in_frame = (flags & 4) != 0;
    packet.video_header.frame_begin = (flags & 8) ? 1 : 0;
    const size_t nalus = data[at++] % (webrtc_qos::kMaxNalusPerPacket + 1);
    for (size_t i = 0; i < nalus && size - at >= 3; ++i) {
      h264.nalus[i].type = data[at++] & 0x1F;
      h264.nalus[i].sps_id = ReadId(data, size, &at);
      h264.nalus[i].pps_id = ReadId(data, size, &at);
      h264.nalus_length = i + 1;
    }
    if (at >= size)
      break;
    size_t length = data[at++];
    if (length > size - at)
      length = size - at;
    uint8_t* heap = length ? new uint8_t[length] : nullptr;
    if (length)
      memcpy(heap, data + at, length);
    at += length;
    packet.dataPtr = heap;
    packet.sizeBytes = length;
    const auto result = tracker.FixBitstream(&packet);
    if (result == webrtc_qos::video_coding::H264SpsPpsTracker::kInsert) {
      if (packet.dataPtr == heap && length > 0)
        __builtin_trap();
      // Unless STAP-A, the payload ends the new buffer unchanged.
      if (h264.packetization_type != webrtc_qos::kH264StapA &&
          (packet.sizeBytes < length ||
           (length > 0 && memcmp(packet.dataPtr + packet.sizeBytes - length,
                                 heap, length) != 0))) {
        __builtin_trap();
      }
      delete[] packet.dataPtr;
    } else if (packet.dataPtr != heap || packet.sizeBytes != length) {
      __builtin_trap();
    }
    delete[] heap;
  }
  return 0;
}
