/*
 * Builds the RTP video header and the fragment table of an encoded frame and passes both, with the
 * frame's bytes, to the first module. SetActive opens and closes this path: a router starts
 * inactive, and a frame offered then, or with an empty module list, is refused with
 * ERROR_SEND_FAILED. BuildVideoHeader is static and touches no router state, so it needs no lock.
 */
#include "rqse/video/payload_router.h"

#include <algorithm>

#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_rtcp_impl.h"
#include "rqse/video/nalu_fragmentation.h"
#include "rqse/video/video_send_stream.h"
#include "rqse/video_coding/encoded_image.h"

namespace webrtc_qos {

namespace payload_router_internal {
// Clamps before narrowing, since a bare cast would wrap: 65546 becomes 65535 here instead of 10,
// and a negative delta becomes 0.
uint16_t SaturatedDelta(int64_t delta_ms) {
  return static_cast<uint16_t>(std::clamp<int64_t>(delta_ms, 0, 0xffff));
}
}  // namespace payload_router_internal

// The modules are borrowed, not owned: the destructor does not delete them, so they must outlive
// the router.
PayloadRouter::PayloadRouter(std::vector<ModuleRtpRtcpImpl*> modules,
                             int payload_type)
    : modules_(std::move(modules)),
      payload_type_(static_cast<int8_t>(payload_type)) {}

PayloadRouter::~PayloadRouter() = default;

void PayloadRouter::SetActive(bool active) {
  std::lock_guard<std::mutex> hold(lock_);
  // Setting the same state again returns early, so the modules see changes and not repeats.
  if (active_ == active)
    return;
  active_ = active;
  for (ModuleRtpRtcpImpl* module : modules_) {
    module->SetSendingStatus(active);
    module->SetSendingMediaStatus(active);
  }
}

bool PayloadRouter::IsActive() {
  std::lock_guard<std::mutex> hold(lock_);
  return active_;
}

void PayloadRouter::BuildVideoHeader(const EncodedImage& image,
                                     const CodecSpecificHeader& codec,
                                     const NaluFragmentation& fragmentation,
                                     RTPVideoHeader* header) {
  *header = RTPVideoHeader();
  switch (codec.codec_type) {
    case 2:
      header->codec = kRtpVideoH264;
      break;
    case 3:
      header->codec = kRtpVideoHEVC;
      break;
    case 8:
      header->codec = kRtpVideoGeneric;
      break;
    default:
      header->codec = kRtpVideoNone;
      break;
  }
  // For other codecs these fields keep the defaults of a fresh RTPVideoHeader.
  if (header->codec == kRtpVideoH264 || header->codec == kRtpVideoHEVC) {
    header->picture_id = codec.pic_id;
    // Sign-extended from 8 bits.
    header->temporal_id = static_cast<int8_t>(codec.temp_idx);
    header->ref_picid_delta = codec.ref_pic_delta;  // sign-extended
    header->first_mark = codec.header[0];
    header->non_stand_scc = codec.header[1];
    header->non_stand_rcc = codec.header[2];
    header->keyframe_mark = codec.key ? 1 : 0;
    // The fifth byte carries the track kind.
    header->last_mark = fragmentation.track_kind;
  }
  header->rotation = image.rotation;
  header->content_type = image.content_type;
  // Both times are sent relative to capture: captured at 1000 and encoding started at 1012 gives a
  // start delta of 12.
  if (image.timing_present) {
    header->video_timing.encode_start_delta_ms =
        payload_router_internal::SaturatedDelta(image.timing_ms[0] -
                                                image.capture_time_ms);
    header->video_timing.encode_finish_delta_ms =
        payload_router_internal::SaturatedDelta(image.timing_ms[1] -
                                                image.capture_time_ms);
    header->video_timing.is_timing_frame = true;
    header->is_timing_frame = true;
  }
  header->playout_delay.min_ms = image.playout_delay_min_ms;
  header->playout_delay.max_ms = image.playout_delay_max_ms;
}

EncodedImageCallback::Result PayloadRouter::OnEncodedImage(
    const EncodedImage& image,
    const CodecSpecificHeader& codec,
    const NaluFragmentation& fragmentation) {
  // Held through the send call, so SetActive(false) waits for a frame in progress and no frame
  // starts after it has returned.
  std::lock_guard<std::mutex> hold(lock_);
  Result result;
  if (!active_ || modules_.empty()) {
    result.error = Result::ERROR_SEND_FAILED;
    return result;
  }
  RTPVideoHeader header;
  BuildVideoHeader(image, codec, fragmentation, &header);
  RTPFragmentationHeader frag;
  // Copies the first count entries and not the whole vectors, because Resize never shrinks them:
  // after a frame of five units, one of two units still has three stale entries behind it.
  frag.fragmentationOffset.assign(
      fragmentation.offsets.begin(),
      fragmentation.offsets.begin() + fragmentation.count);
  frag.fragmentationLength.assign(
      fragmentation.lengths.begin(),
      fragmentation.lengths.begin() + fragmentation.count);
  uint32_t frame_id = 0;
  const bool sent = modules_[0]->SendOutgoingData(
      image.frame_type, payload_type_, image.timestamp, image.capture_time_ms,
      image.buffer, image.length, &frag, &header, &frame_id);
  if (!sent) {
    result.error = Result::ERROR_SEND_FAILED;
    return result;
  }
  // The id is handed on after a successful send; on failure the result keeps frame_id 0.
  result.frame_id = frame_id;
  return result;
}

}  // namespace webrtc_qos
