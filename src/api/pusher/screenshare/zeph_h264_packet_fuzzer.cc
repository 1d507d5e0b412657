// Feeds arbitrary encoded samples to the extension's H.264 packet builder
// (ZephBroadcastPacket::h264PacketWithSampleBuffer), whose Annex B walk
// turns length-prefixed units into start-code units. A packet must carry
// exactly the bytes the base converter makes for the same sample with the
// key-frame flag the attachment gives, with the H.264 header fields, and
// survive the wire form unchanged; no packet means the converter refused.
//
// Input: byte 0 bit 0: marked not-sync (a delta frame), bit 1: 2-byte
// length fields (else 4); byte 1: how many pieces the block is split in;
// byte 2: the parameter sets' size; then the two sets, then the units.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "api/pusher/screenshare/zeph_broadcast_packet.h"
#include "base/rtc_base/logging.h"
#include "base/video/nalu_rewriter.h"

using namespace platform;  // NOLINT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 100000)
    return 0;
  static bool quiet = (rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE), true);
  (void)quiet;
  const bool not_sync = data[0] & 1;
  const int length_size = (data[0] & 2) ? 2 : 4;
  const size_t pieces = 1 + (data[1] & 3);
  const size_t set_size = 1 + (data[2] & 15);
  data += 3;
  size -= 3;
  if (size < 2 * set_size)
    return 0;
  const uint8_t* sets[2] = {data, data + set_size};
  const size_t sizes[2] = {set_size, set_size};
  data += 2 * set_size;
  size -= 2 * set_size;

  CMFormatDescriptionRef description = nullptr;
  if (CMVideoFormatDescriptionCreateFromH264ParameterSets(
          2, sets, sizes, length_size, &description) != 0)
    return 0;
  CMBlockBufferRef block = nullptr;
  CMBlockBufferCreateEmpty(&block);
  const size_t step = size / pieces + 1;
  for (size_t at = 0; at < size; at += step)
    CMBlockBufferAppendMemoryBlock(block, data + at, std::min(step, size - at));
  CMSampleBufferRef sample = nullptr;
  CMSampleBufferCreateReady(block, description, nullptr, &sample);
  if (not_sync) {
    std::vector<CFDictionary>* attachments =
        CMSampleBufferGetSampleAttachmentsArray(sample, true);
    if (attachments && !attachments->empty())
      (*attachments)[0][kCMSampleAttachmentKey_NotSync] = true;
  }

  rtc::Buffer expected;
  std::unique_ptr<webrtc::NaluFragmentTable> table;
  const bool converted = webrtc::H264CMSampleBufferToAnnexBBuffer(
      sample, !not_sync, &expected, &table, webrtc::kCodecH264);
  const auto packet = ZephBroadcastPacket::h264PacketWithSampleBuffer(sample);
  if (!converted || expected.size() > kZephMaxPacketDataLength) {
    if (packet)
      abort();
  } else {
    if (!packet)
      abort();
    const zeph_broadcast_packet_t& h = packet->header();
    const std::vector<uint8_t> bytes =
        packet->data() ? *packet->data() : std::vector<uint8_t>();
    if (h.magic != kZephPacketMagic || h.version != kZephPacketVersion ||
        h.dataType != 1 || h.format != kZephFormatH264 ||
        h.videoEncoding != 1 || h.dataLenght != expected.size() ||
        bytes.size() != expected.size() ||
        !std::equal(bytes.begin(), bytes.end(), expected.begin()))
      abort();
    const auto back = ZephBroadcastPacket::packetWithNSData(
        ZephBroadcastPacket::packetToNSData(packet));
    if (!back ||
        (back->data() ? *back->data() : std::vector<uint8_t>()) != bytes)
      abort();
  }
  CFRelease(sample);
  CFRelease(block);
  CFRelease(description);
  return 0;
}
