/*
 * Turns encoded video frames into RTP packets and hands them to the RTP sender, wrapped in RED and
 * joined by RS-FEC or ULPFEC parity when these are configured. SendVideo is the entry point: it
 * drops or refuses frames, builds a header template, fixes the payload room, then numbers and
 * sends packet by packet down one of five paths. Configuration, both generators and the counters
 * are guarded by crit_, the bitrate statistics by stats_crit_, and the network estimate by
 * network_params_crit_. Payload types and protection rates must be set before a frame is sent for
 * parity to accompany it.
 */
#include "rqse/rtp_rtcp/rtp_sender_video.h"

#include <algorithm>
#include <cstring>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/common_types.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rs_fec/rsfec_generator.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_send_trace.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/rtp_rtcp/ulpfec/ulpfec_generator.h"

namespace webrtc_qos {
namespace {

constexpr int64_t kBitrateWindowMs = 1000;
constexpr int32_t kScreenDropBufferMs = 500;
constexpr int kVideoPlainDuvMode = 2;
constexpr uint8_t kScreenContent = 1;
constexpr int32_t kRtpVideoPacketPriority = 3;
// Besides being the base for measuring extra header bytes, this is the header length of an RS-FEC
// packet whose codec carries no picture id.
constexpr size_t kRtpFixedHeader = 12;
// The RTP header an RS-FEC packet starts with: with the picture-id
// extension block for H.264 and HEVC.
constexpr size_t kFecHeaderWithPictureId = 24;
// Applies instead of the 24-byte length when IsExtendedHeaderMode holds for the sender's mode.
constexpr size_t kFecHeaderWithPictureIdExtended = 28;
// Where the RS-FEC header's base sequence number sits in the payload.
constexpr size_t kFecBaseSequenceOffset = 3;

// A frame without a temporal layer id counts as layer 0.
size_t LayerIndex(int16_t temporal_id) {
  // The modulo folds higher layers onto the four counter slots, so layer 5 is counted in slot 1
  // and the index stays in 0 to 3.
  return temporal_id < 0 ? 0 : static_cast<size_t>(temporal_id) % 4;
}

bool HasPictureIdCodec(RtpVideoCodecTypes codec) {
  return codec == kRtpVideoH264 || codec == kRtpVideoHEVC;
}

}  // namespace

// Neither rtp_sender nor link_status is owned here. link_status is dereferenced at once, so it
// must not be null, and both must outlive this object. The scale of 8000 turns bytes per
// millisecond into bits per second: 125 bytes over the 1000 ms window give 1000 bps.
RTPSenderVideo::RTPSenderVideo(webrtc::Clock* clock,
                               RTPSender* rtp_sender,
                               rtc::Thread* fec_worker,
                               rqse_context* link_status)
    : rtp_sender_(rtp_sender),
      clock_(clock),
      link_status_(link_status),
      fec_bitrate_(kBitrateWindowMs, 8000),
      video_bitrate_(kBitrateWindowMs, 8000) {
  // In plain mode rsfec_generator_ stays null. PlainMode reads duv_mode afresh at each call, so
  // users of the generator test the pointer as well as the mode.
  if (link_status_->duv_mode != kVideoPlainDuvMode) {
    // Without a shared FEC worker the generator runs one of its own.
    rsfec_generator_ = std::make_unique<RsfecGenerator>(
        fec_worker == nullptr, fec_worker, static_cast<int>(rtp_sender->mode()),
        link_status);
  }
}

RTPSenderVideo::~RTPSenderVideo() = default;

// FEC is allowed when the link is not flagged as H5 compatible, or when the qos_optimize_h5 switch
// lifts that limit. Both values are read at each call, so the answer can change from frame to
// frame.
bool RTPSenderVideo::FecAllowed() const {
  return gray_switches.qos_optimize_h5.load() != 0 ||
         link_status_->h5_compatible_flag == 0;
}

// In plain mode SendVideo leaves RED off, so packets go out unwrapped and without parity, whatever
// payload types are set.
bool RTPSenderVideo::PlainMode() const {
  return link_status_->duv_mode == kVideoPlainDuvMode;
}

// ULPFEC goes inside RED, so it needs RED on; RS-FEC takes precedence.
// Until a protection rate is set the stream is RED alone: no packet gives
// up room for parity that is never made.
bool RTPSenderVideo::UlpfecEnabled() const {
  // Reads fields guarded by crit_ without taking the lock itself; SendVideo calls it with crit_
  // held. A positive rate in either parameter set is enough, so a frame whose own set has rate 0
  // still takes the ULPFEC path while the other set is active.
  return !PlainMode() && FecAllowed() && red_payload_type_ > 0 &&
         ulpfec_payload_type_ > 0 && rsfec_payload_type_ <= 0 &&
         (delta_fec_params_.fec_rate > 0 || key_fec_params_.fec_rate > 0);
}

// Clears both protection parameter sets, so ULPFEC stays off after this call until
// SetFecParameters supplies a positive rate. Call it before SetFecParameters, not after. A payload
// type of zero or less means disabled.
void RTPSenderVideo::SetUlpfecConfig(int red_payload_type,
                                     int ulpfec_payload_type) {
  rtc::CritScope lock(&crit_);
  red_payload_type_ = red_payload_type;
  ulpfec_payload_type_ = ulpfec_payload_type;
  delta_fec_params_ = FecProtectionParams();
  key_fec_params_ = FecProtectionParams();
}

void RTPSenderVideo::GetUlpfecConfig(int* red_payload_type,
                                     int* ulpfec_payload_type) const {
  rtc::CritScope lock(&crit_);
  *red_payload_type = red_payload_type_;
  *ulpfec_payload_type = ulpfec_payload_type_;
}

// Shares red_payload_type_ with SetUlpfecConfig, so the later of the two calls decides the RED
// payload type. A positive rsfec_payload_type switches ULPFEC off. Unlike SetUlpfecConfig, this
// keeps the protection parameters.
void RTPSenderVideo::SetRsfecConfig(int red_payload_type,
                                    int rsfec_payload_type) {
  rtc::CritScope lock(&crit_);
  red_payload_type_ = red_payload_type;
  rsfec_payload_type_ = rsfec_payload_type;
  // The generator needs the same payload types as this class, so both are updated under one lock
  // and no frame can be protected with a mixed pair.
  if (!PlainMode() && rsfec_generator_)
    rsfec_generator_->SetPayloadTypes(red_payload_type, rsfec_payload_type);
}

void RTPSenderVideo::GetRsfecConfig(int* red_payload_type,
                                    int* rsfec_payload_type) const {
  rtc::CritScope lock(&crit_);
  *red_payload_type = red_payload_type_;
  *rsfec_payload_type = rsfec_payload_type_;
}

// Stores the values without touching a generator. SendVideo picks one of the two sets for each
// frame and passes it on then, so a change takes effect from the next frame that reaches that
// step.
void RTPSenderVideo::SetFecParameters(const FecProtectionParams& delta_params,
                                      const FecProtectionParams& key_params) {
  rtc::CritScope lock(&crit_);
  delta_fec_params_ = delta_params;
  key_fec_params_ = key_params;
}

// The extension goes into the generator and into the local map, which is later used to parse the
// finished FEC packets. The two must agree, or an id written by one side would be read wrongly by
// the other. The return value, 0 or -1, reflects the local map.
int32_t RTPSenderVideo::RegisterRtpHeaderExtension(RTPExtensionType type,
                                                   uint8_t id) {
  rtc::CritScope lock(&crit_);
  if (!PlainMode() && rsfec_generator_)
    rsfec_generator_->RegisterRtpHeaderExtension(type, id);
  return rsfec_extension_map_.RegisterByType(id, type) ? 0 : -1;
}

// Mirrors registration: the extension leaves both the generator and the local map, and the result
// comes from the map.
int32_t RTPSenderVideo::DeregisterRtpHeaderExtension(RTPExtensionType type) {
  rtc::CritScope lock(&crit_);
  if (!PlainMode() && rsfec_generator_)
    rsfec_generator_->DeregisterRtpHeaderExtension(type);
  return rsfec_extension_map_.Deregister(type);
}

void RTPSenderVideo::SetSelectiveRetransmissions(int32_t settings) {
  rtc::CritScope lock(&crit_);
  retransmission_settings_ = settings;
}

int32_t RTPSenderVideo::SelectiveRetransmissions() const {
  rtc::CritScope lock(&crit_);
  return retransmission_settings_;
}

// Rate yields no value when the window holds too little data, which is reported as 0. Media
// packets are counted at full size, headers included, and only after the RTP sender has accepted
// them.
uint32_t RTPSenderVideo::VideoBitrateSent() const {
  rtc::CritScope lock(&stats_crit_);
  return video_bitrate_.Rate(clock_->TimeInMilliseconds()).value_or(0);
}

// Parity is counted by payload bytes alone, without RTP headers, so this figure and
// VideoBitrateSent do not measure on the same basis.
uint32_t RTPSenderVideo::FecOverheadRate() const {
  rtc::CritScope lock(&stats_crit_);
  return fec_bitrate_.Rate(clock_->TimeInMilliseconds()).value_or(0);
}

// Replaces the whole estimate under its own lock, so a caller does not wait for a frame being
// protected under crit_. SendFecPkt copies it for each packet, so new values can apply in the
// middle of a frame.
void RTPSenderVideo::OnChangedNetworkParameters(
    const NetworkParameters& params) {
  {
    rtc::CritScope lock(&network_params_crit_);
    network_params_ = params;
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE> RTPSenderVideo::OnChangedNetworkParameters "
                      << " bitrate_bps " << params.bitrate_bps
                      << " congestion loss rate "
                      << int{params.congestion_loss_rate}
                      << " background loss rate "
                      << int{params.background_loss_rate}
                      << " downlink loss rate "
                      << int{params.downlink_loss_rate}
                      << " is more like congestion "
                      << int{params.more_like_congestion} << " rtt "
                      << params.rtt_ms;
}

// Gives the bytes to keep free in each media packet, so that neither the RED byte nor a parity
// packet built over it exceeds the packet size. Reads fields guarded by crit_; SendVideo holds
// that lock when calling.
size_t RTPSenderVideo::CalculateFecPacketOverhead() const {
  // Header bytes beyond the fixed 12, which a parity packet carries too. With an RTP header length
  // of 20 this is 8. The subtraction is unsigned, so RtpHeaderLength must be at least 12.
  const size_t header_extra = rtp_sender_->RtpHeaderLength() - kRtpFixedHeader;
  if (PlainMode()) {
    if (link_status_->h5_compatible_flag || ulpfec_payload_type_ <= 0)
      return 0;
    return UlpfecGenerator::MaxPacketOverhead() + header_extra;
  }
  size_t overhead = 0;
  // RED puts one byte in front of the payload, holding the original payload type. It is charged
  // even when no parity scheme is active, because the packet is still wrapped.
  if (FecAllowed() && red_payload_type_ > 0)
    overhead = 1;
  if (FecAllowed() && rsfec_payload_type_ > 0)
    overhead += RsfecGenerator::MaxPacketOverhead() + header_extra;
  else if (UlpfecEnabled())
    // A ULPFEC packet carries the protected header extensions in its
    // payload as well as its own header: room for both keeps it within the
    // packet size.
    overhead += UlpfecGenerator::MaxPacketOverhead() + header_extra;
  return overhead;
}

// Returns a copy taken under the lock, so the caller sees one consistent set of numbers.
RTPSenderVideo::LayerCounters RTPSenderVideo::CountersForTesting() const {
  rtc::CritScope lock(&crit_);
  return counters_;
}

// Returns false when the frame is dropped on purpose, refused, or fails during packetizing; in the
// last case some of its packets may already have been sent. Returns true once all packets were
// handed to a send path, even if the RTP sender rejected some of them, since those failures are
// logged and not passed back.
bool RTPSenderVideo::SendVideo(RtpVideoCodecTypes video_type,
                               int32_t frame_type,
                               int8_t payload_type,
                               uint32_t rtp_timestamp,
                               int64_t capture_time_ms,
                               const uint8_t* payload_data,
                               size_t payload_size,
                               const RTPFragmentationHeader* fragmentation,
                               const RTPVideoHeader* video_header_in) {
  const int64_t packetize_start = clock_->TimeInMilliseconds();
  // A missing header is replaced by a default one, so the code below can read its fields without
  // null checks.
  const RTPVideoHeader video_header =
      video_header_in ? *video_header_in : RTPVideoHeader();
  const int16_t tid = video_header.temporal_id;
  // Besides empty input, degrade mode discards temporal layers 2 and up. Layers 0 and 1 and frames
  // without a layer id still pass.
  if (payload_size == 0 || !payload_data ||
      (link_status_->degrade_mode && tid >= 2)) {
    RTC_LOG(LS_WARNING) << "<RQSE> SendVideo frame fail: payload_size:"
                        << payload_size << ", ssrc:" << rtp_sender_->SSRC()
                        << ", pid:" << video_header.picture_id;
    return false;
  }
  const bool bbr = gray_switches.enable_bbr.load() != 0;
  const bool is_screen = video_header.content_type == kScreenContent;
  // With more than 500 ms of screen content queued, frames above layer 0 are dropped. Layer 0 and
  // frames without a layer id are kept, because other frames may refer to them.
  if (bbr && is_screen &&
      link_status_->screen_buffer_ms > kScreenDropBufferMs && tid > 0) {
    RTC_LOG(LS_INFO) << "<RQSE> SendScreen drop frame  screen_buffer_ms"
                     << link_status_->screen_buffer_ms.load();
    return false;
  }
  // On a poor network, video frames are dropped by layer, with the limits scaled by k. A drop
  // level of -1 or 0 gives k = 1, so limits of 250 ms for layers 2 and up and 350 ms for layers 1
  // and up. Level 2 gives k = 3, so 750 and 1050 ms. From level 3 on, k stays at 4, so 1000 and
  // 1400 ms. Layer 0 is not dropped here.
  if (bbr && !is_screen && !link_status_->g_is_network_ok) {
    const int32_t level = gray_switches.video_drop_level().load();
    const int32_t k = level < 0 ? 1 : std::min(level + 1, 4);
    const int32_t video_buffer_ms = link_status_->video_buffer_ms;
    if ((link_status_->video_t2_buffer_ms > 250 * k && tid >= 2) ||
        (video_buffer_ms > 350 * k && tid >= 1)) {
      RTC_LOG(LS_INFO) << "<RQSE> SendVideo drop frame  Video_buffer_ms"
                       << video_buffer_ms;
      return false;
    }
  }
  // No packetizer for VP8 or VP9 frames: refuse them rather than lose them
  // silently.
  if (video_type != kRtpVideoGeneric && video_type != kRtpVideoH264 &&
      video_type != kRtpVideoHEVC) {
    RTC_LOG(LS_ERROR) << "<RQSE> SendVideo no packetizer for codec type "
                      << video_type;
    return false;
  }
  if (!is_screen) {
    RTC_LOG(LS_VERBOSE) << "<RQSE> SendVideo frame_type " << frame_type
                        << " byte " << payload_size << " ref_picId_delta "
                        << video_header.ref_picid_delta << " tid " << tid
                        << " handle " << this;
  }

  // This packet serves as the template: packets before the last are copies of it, so whatever is
  // set on it is shared by them.
  std::unique_ptr<RtpPacketToSend> rtp_header = rtp_sender_->AllocatePacket();
  if (!rtp_header)
    return false;
  const uint32_t mode = rtp_sender_->mode();
  const size_t picture_id_size =
      PictureIdForFecH264::ValueSize(static_cast<int>(mode));
  // The space is reserved with zeros before the payload room is computed, because it counts
  // towards headers_size. The real values are known only per packet and are written in the send
  // loop.
  if (HasPictureIdCodec(video_header.codec)) {
    auto view =
        rtp_header->AllocateExtension(kRtpExtensionPictureId, picture_id_size);
    std::fill(view.begin(), view.end(), 0);
  }
  rtp_header->SetPayloadType(static_cast<uint8_t>(payload_type));
  rtp_header->SetTimestamp(rtp_timestamp);
  rtp_header->set_capture_time_ms(capture_time_ms);
  // The last packet is copied before the frame type is set on the template.
  auto last_packet = std::make_unique<RtpPacketToSend>(*rtp_header);
  rtp_header->frame_type_ = frame_type;

  size_t fec_packet_overhead;
  bool red_enabled;
  bool rsfec_enabled;
  bool ulpfec_enabled;
  int32_t retransmission_settings;
  {
    rtc::CritScope lock(&crit_);
    // A key frame always states its rotation. A delta frame does so when the rotation is not zero
    // or was not zero on the frame before. Going from 90 to 0 degrees, the first frame at 0 still
    // carries the extension so the receiver learns of the change, and the following one omits it.
    // last_rotation_ must therefore be updated after the test.
    if (frame_type == kVideoFrameKey) {
      last_packet->SetExtension<VideoOrientation>(video_header.rotation);
      last_rotation_ = video_header.rotation;
      // Content type travels on key frames alone, and zero is left out.
      if (video_header.content_type != 0) {
        last_packet->SetExtension<VideoContentTypeExtension>(
            video_header.content_type);
      }
    } else {
      if (video_header.rotation != 0 || last_rotation_ != 0)
        last_packet->SetExtension<VideoOrientation>(video_header.rotation);
      last_rotation_ = video_header.rotation;
    }
    if (video_header.is_timing_frame) {
      last_packet->SetExtension<VideoTimingExtension>(
          video_header.video_timing);
    }
    // With long-term references enabled, a frame whose ref_picid_delta is 0 gets key frame
    // protection as well.
    const bool use_key_params = frame_type == kVideoFrameKey ||
                                (RsfecGenerator::LongTermReferenceEnabled() &&
                                 video_header.ref_picid_delta == 0);
    const FecProtectionParams& params =
        use_key_params ? key_fec_params_ : delta_fec_params_;
    // The generator receives the rate chosen for this frame before its first packet arrives in
    // SendFecPkt.
    if (!PlainMode() && FecAllowed() && rsfec_payload_type_ > 0 &&
        rsfec_generator_) {
      rsfec_generator_->SetFecParamters(params.fec_rate, params.max_fec_frames,
                                        params.fec_mask_type);
    }
    ulpfec_enabled = UlpfecEnabled();
    if (ulpfec_enabled) {
      UlpfecProtectionParameters ulpfec_params;
      // The rate is forced into 0 to 255, so 300 becomes 255 and -5 becomes 0. In the same way, a
      // mask type other than bursty is treated as random.
      ulpfec_params.fec_rate = std::clamp(params.fec_rate, 0, 255);
      ulpfec_params.max_fec_frames = params.max_fec_frames;
      ulpfec_params.fec_mask_type = params.fec_mask_type == kFecMaskBursty
                                        ? kFecMaskBursty
                                        : kFecMaskRandom;
      ulpfec_generator_.SetFecParameters(ulpfec_params);
    }
    // Computed under the same lock as the flags that select the send path, so a configuration call
    // cannot slip in between and leave the reserved room out of step with them.
    fec_packet_overhead = CalculateFecPacketOverhead();
    red_enabled = !PlainMode() && FecAllowed() && red_payload_type_ > 0;
    rsfec_enabled = !PlainMode() && FecAllowed() && rsfec_payload_type_ > 0 &&
                    rsfec_generator_;
    retransmission_settings = retransmission_settings_;
  }
  (void)retransmission_settings;

  // Signed arithmetic lets a shortage show up as a negative number; with size_t it would wrap to a
  // huge size. The 2 bytes for RTX hold the original sequence number that a retransmission puts
  // before the payload. With a maximum of 1200, overhead 40, headers 28 and RTX on, 1130 bytes
  // remain.
  const int64_t max_payload_length =
      static_cast<int64_t>(rtp_sender_->MaxRtpPacketSize()) -
      static_cast<int64_t>(fec_packet_overhead) -
      static_cast<int64_t>(rtp_header->headers_size()) -
      (rtp_sender_->RtxStatus() ? 2 : 0);
  if (max_payload_length <= 0) {
    RTC_LOG(LS_WARNING) << "<RQSE> SendVideo no room for a payload: "
                        << max_payload_length;
    return false;
  }
  // The last packet started as a copy of the template and has only gained extensions, so its
  // headers are at least as long and the difference cannot wrap. The packetizer makes the final
  // payload smaller by this amount.
  const size_t last_packet_reduction =
      last_packet->headers_size() - rtp_header->headers_size();
  std::unique_ptr<RtpPacketizer> packetizer =
      RtpPacketizer::Create(video_type, static_cast<size_t>(max_payload_length),
                            last_packet_reduction, &video_header.codecHeader,
                            static_cast<FrameType>(frame_type));
  if (!packetizer)
    return false;
  const int32_t storage = kAllowRetransmission;
  const size_t num_packets =
      packetizer->SetPayloadData(payload_data, payload_size, fragmentation);
  if (num_packets == 0)
    return false;

  // The atomic exchange gives true to a single frame. Frames dropped or refused above do not reach
  // it, so they do not use up the first-frame report.
  const bool first_frame = !first_frame_sent_.exchange(true);
  {
    // Counts frames that were split into packets, before any packet is sent, so a frame that fails
    // in the loop below is included.
    rtc::CritScope lock(&crit_);
    ++counters_.frames[LayerIndex(tid)];
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE> SendVideo "
                      << " ft " << frame_type << " pt " << int{payload_type}
                      << " rtp_ts " << rtp_timestamp << " cap_ts "
                      << capture_time_ms << " pl_sz " << payload_size
                      << " num_pkts " << num_packets << " first_frame "
                      << first_frame << " red_e " << red_enabled << " rsfec_e "
                      << rsfec_enabled;

  // Number, protect and send one packet before starting the next. Parity made after a packet
  // thereby takes the sequence numbers right behind it: media 100 may be followed by parity 101
  // and 102, and the next media packet is then 103.
  for (size_t i = 0; i < num_packets; ++i) {
    const bool last = i + 1 == num_packets;
    // The prepared last packet, with the rotation, content type and timing extensions, is moved
    // out on the final round. A frame of one packet uses it straight away, and the template is
    // then not copied.
    std::unique_ptr<RtpPacketToSend> packet =
        last ? std::move(last_packet)
             : std::make_unique<RtpPacketToSend>(*rtp_header);
    if (!packetizer->NextPacket(packet.get())) {
      RTC_LOG(LS_VERBOSE) << "<RQSE> SendVideo failed to get NextPacket";
      return false;
    }
    if (!rtp_sender_->AssignSequenceNumber(packet.get())) {
      RTC_LOG(LS_VERBOSE) << "<RQSE> SendVideo failed to assign seq_num";
      return false;
    }
    if (packet->HasExtension(kRtpExtensionVideoTiming)) {
      // The delay since capture must fit 16 bits. A capture time in the future gives 0, and a
      // delay of 70000 ms is held at 65535.
      const int64_t delta = std::clamp<int64_t>(
          clock_->TimeInMilliseconds() - capture_time_ms, 0, 65535);
      rtp_sender_->UpdateVideoTimingExtension(packet.get(),
                                              static_cast<uint16_t>(delta), 2);
    }

    PictureIdForFecH264Info info;
    // A value of -1 in the video header means absent, for the picture id as well as for the
    // temporal layer and reference delta below. The casts keep the low 16 or 8 bits.
    if (video_header.picture_id != -1)
      info.picid = static_cast<uint16_t>(video_header.picture_id);
    if (tid != -1) {
      info.has_tid = true;
      info.tid = static_cast<uint8_t>(tid);
    }
    if (video_header.ref_picid_delta != -1) {
      info.has_refpicid_delta = true;
      info.refpicid_delta = static_cast<uint8_t>(video_header.ref_picid_delta);
    }
    info.is_hardware_encoder = video_header.first_mark != 0;
    info.non_stand_scc = video_header.non_stand_scc != 0;
    info.non_stand_rcc = video_header.non_stand_rcc != 0;
    info.keyframe = video_header.keyframe_mark != 0;
    info.frame_tag = video_header.last_mark;
    info.has_real_sn = true;
    // Taken for each media packet, including those of codecs without a picture-id extension, so
    // the count advances the same way for all codecs.
    info.real_sn = rtp_sender_->NextRealSequenceNumber(1);
    // The position is given from both ends: the third of five packets gets packet_index 2 and
    // last_packet_index 2, so the frame's size can be told from any one packet. Frames with more
    // than kMaxIndexedPackets packets go without it, which keeps both numbers within their field.
    if (IsExtendedHeaderMode(static_cast<int>(mode)) &&
        num_packets <= kMaxIndexedPackets) {
      info.has_packet_index = true;
      info.packet_index = static_cast<uint8_t>(i);
      info.last_packet_index = static_cast<uint8_t>(num_packets - 1 - i);
    }
    // The extension is present only if space was reserved on the template, which depends on the
    // codec named in the video header.
    if (packet->HasExtension(kRtpExtensionPictureId))
      packet->SetPictureIdForFecH264(info);
    packet->tid_ = tid;
    // Set when the frame has a reference delta of 0 without being marked as a key frame.
    // SendFecPkt copies it to the parity packets.
    packet->ltr_recovery_ =
        video_header.ref_picid_delta == 0 ? !video_header.keyframe_mark : 0;

    RTC_LOG(LS_VERBOSE) << "<RQSE>  sendvideopkt " << packet->SequenceNumber()
                        << " handle_p " << this;
    // Chooses the path from the flags taken earlier for the whole frame. RS-FEC is tested before
    // ULPFEC, and RED alone is what remains when neither is active. Frame type and screen flag
    // reach the RTP sender only on the paths that pass them along.
    if (!red_enabled) {
      if (bbr) {
        SendVideoPacketWithFrameInfo(std::move(packet), storage, frame_type,
                                     video_header);
      } else {
        SendVideoPacket(std::move(packet), storage);
      }
    } else if (rsfec_enabled) {
      SendFecPkt(std::move(packet), storage, frame_type, video_header,
                 num_packets);
    } else if (ulpfec_enabled) {
      SendVideoPacketAsRedWithUlpfec(std::move(packet), storage, frame_type,
                                     is_screen);
    } else {
      SendVideoPacketAsRed(std::move(packet), storage);
    }
    if (first_frame && (i == 0 || last)) {
      RTC_LOG(LS_VERBOSE) << "<RQSE> Sent " << (i == 0 ? "first" : "last")
                          << " RTP packet of the first video frame "
                             "(pre-pacer)";
    }
  }
  if (first_frame) {
    const int64_t now = clock_->TimeInMilliseconds();
    RTC_LOG(LS_INFO) << "<RQSE> [first_frame] FIRST_FRAME (this:" << this
                     << "): video packetize consume:" << now - packetize_start
                     << ", capture_ms:" << capture_time_ms
                     << ", packetize_start:" << packetize_start
                     << ", packetize_end:" << now;
  }
  SendTrace(kMediaTraceCategory, 'F', "Video",
            static_cast<uint64_t>(capture_time_ms),
            {{"timestamp", rtp_timestamp}});
  return true;
}

// Shared by the two parity paths for media and parity packets. Frame type and the screen flag are
// handed over when BBR is on; otherwise the shorter call is used. Ownership of the packet passes
// to the RTP sender.
bool RTPSenderVideo::SendPacket(std::unique_ptr<RtpPacketToSend> packet,
                                int32_t storage,
                                int32_t frame_type,
                                bool is_screen) {
  if (gray_switches.enable_bbr.load()) {
    return rtp_sender_->SendToNetwork(std::move(packet), storage,
                                      kRtpVideoPacketPriority, frame_type,
                                      is_screen);
  }
  return rtp_sender_->SendToNetwork(std::move(packet), storage,
                                    kRtpVideoPacketPriority);
}

void RTPSenderVideo::SendVideoPacket(std::unique_ptr<RtpPacketToSend> packet,
                                     int32_t storage) {
  // These values are read now because the packet is moved away below and cannot be used
  // afterwards.
  const uint16_t seq = packet->SequenceNumber();
  const uint32_t timestamp = packet->Timestamp();
  const size_t size = packet->size();
  RTC_LOG(LS_VERBOSE) << "<RQSE>  send normal pkt seq_num " << seq << " ts "
                      << packet->Timestamp() << " ssrc " << packet->Ssrc()
                      << " mb " << packet->Marker() << " pt "
                      << int{packet->PayloadType()};
  if (!rtp_sender_->SendToNetwork(std::move(packet), storage,
                                  kRtpVideoPacketPriority)) {
    RTC_LOG(LS_WARNING) << "<RQSE> Failed to send video packet " << seq;
    return;
  }
  // Taken after the send, so the lock is not held during it and rejected packets do not raise the
  // bitrate.
  rtc::CritScope lock(&stats_crit_);
  video_bitrate_.Update(size, clock_->TimeInMilliseconds());
  SendTrace(kRtpTraceCategory, 'I', "Video::PacketNormal", 0,
            {{"timestamp", timestamp}, {"seqnum", seq}});
}

// Used without RED when BBR is on. Works like SendVideoPacket but also tells the RTP sender the
// frame type and whether the frame is screen content.
void RTPSenderVideo::SendVideoPacketWithFrameInfo(
    std::unique_ptr<RtpPacketToSend> packet,
    int32_t storage,
    int32_t frame_type,
    const RTPVideoHeader& video_header) {
  const uint16_t seq = packet->SequenceNumber();
  const uint32_t timestamp = packet->Timestamp();
  const size_t size = packet->size();
  RTC_LOG(LS_VERBOSE) << "<RQSE>  send normal pkt seq_num " << seq << " ts "
                      << packet->Timestamp() << " ssrc " << packet->Ssrc()
                      << " mb " << packet->Marker() << " pt "
                      << int{packet->PayloadType()};
  if (!rtp_sender_->SendToNetwork(
          std::move(packet), storage, kRtpVideoPacketPriority, frame_type,
          video_header.content_type == kScreenContent)) {
    RTC_LOG(LS_WARNING) << "<RQSE> Failed to send video packet, sn " << seq;
    return;
  }
  rtc::CritScope lock(&stats_crit_);
  video_bitrate_.Update(size, clock_->TimeInMilliseconds());
  SendTrace(kRtpTraceCategory, 'I', "Video::PacketRed", 0,
            {{"timestamp", timestamp}, {"seqnum", seq}});
}

// Copies the media packet, so the sequence number, timestamp and extensions stay the same, then
// rewrites the payload one byte longer. The first byte keeps the original payload type, and its
// cleared top bit marks the last block in RED. With payload type 96 and 1000 bytes, the result is
// 1001 bytes starting with 0x60.
std::unique_ptr<RtpPacketToSend> RTPSenderVideo::BuildRedPacket(
    const RtpPacketToSend& media_packet,
    int red_payload_type) const {
  auto red_packet = std::make_unique<RtpPacketToSend>(media_packet);
  const auto media_payload = media_packet.payload();
  uint8_t* payload = red_packet->AllocatePayload(media_payload.size() + 1);
  payload[0] = media_packet.PayloadType() & 0x7F;
  // For an empty payload the result is the single RED byte, and memcpy is not called with a
  // pointer that may be null.
  if (!media_payload.empty()) {
    std::memcpy(payload + 1, media_payload.data(), media_payload.size());
  }
  red_packet->SetPayloadType(static_cast<uint8_t>(red_payload_type));
  return red_packet;
}

void RTPSenderVideo::SendVideoPacketAsRed(
    std::unique_ptr<RtpPacketToSend> packet,
    int32_t storage) {
  int red_payload_type;
  {
    // The lock covers just the read of the payload type, so building and sending do not block
    // configuration calls.
    rtc::CritScope lock(&crit_);
    red_payload_type = red_payload_type_;
  }
  const uint16_t seq = packet->SequenceNumber();
  const uint32_t timestamp = packet->Timestamp();
  auto red_packet = BuildRedPacket(*packet, red_payload_type);
  const size_t size = red_packet->size();
  if (!rtp_sender_->SendToNetwork(std::move(red_packet), storage,
                                  kRtpVideoPacketPriority)) {
    RTC_LOG(LS_WARNING) << "<RQSE> Failed to send RED packet " << seq;
    return;
  }
  rtc::CritScope lock(&stats_crit_);
  video_bitrate_.Update(size, clock_->TimeInMilliseconds());
  SendTrace(kRtpTraceCategory, 'I', "Video::PacketRed", 0,
            {{"timestamp", timestamp}, {"seqnum", seq}});
}

// Wraps the packet in RED, feeds the unwrapped one to the ULPFEC generator and collects any parity
// that has become ready, all under crit_. Sending happens after the lock is released, media first
// and then parity, matching the order of their sequence numbers.
void RTPSenderVideo::SendVideoPacketAsRedWithUlpfec(
    std::unique_ptr<RtpPacketToSend> packet,
    int32_t storage,
    int32_t frame_type,
    bool is_screen) {
  std::unique_ptr<RtpPacketToSend> red_packet;
  std::vector<std::unique_ptr<RtpPacketToSend>> fec_packets;
  {
    rtc::CritScope lock(&crit_);
    red_packet = BuildRedPacket(*packet, red_payload_type_);
    red_packet->frame_type_ = frame_type;
    // The generator protects the media packet as the receiver sees it once
    // RED is taken off.
    if (ulpfec_generator_.AddRtpPacketAndGenerateFec(
            packet->data(), packet->payload_size(), packet->headers_size()) !=
        0) {
      // A refusal costs protection only: the media packet is still sent below.
      RTC_LOG(LS_WARNING) << "<RQSE> ULPFEC refused packet "
                          << packet->SequenceNumber();
    }
    // Often zero, as parity may cover several packets. Sequence numbers are reserved only when
    // there is something to send, and as one block, so that three parity packets starting at 200
    // take 200 to 202.
    const size_t count = ulpfec_generator_.NumAvailableFecPackets();
    if (count > 0) {
      const uint16_t first_seq =
          rtp_sender_->AllocateSequenceNumber(static_cast<uint16_t>(count));
      for (const auto& data : ulpfec_generator_.GetUlpfecPacketsAsRed(
               red_payload_type_, ulpfec_payload_type_, first_seq,
               packet->headers_size())) {
        // Parsing uses the local extension map, so extensions must be registered here with the
        // same ids the media packets use.
        auto fec_packet = std::make_unique<RtpPacketToSend>(
            &rsfec_extension_map_, data.size(),
            static_cast<int>(rtp_sender_->mode()));
        if (!fec_packet->Parse(data.data(), data.size())) {
          RTC_LOG(LS_ERROR)
              << "<RQSE> Failed to parse ULPFEC packet len: " << data.size();
          continue;
        }
        // These fields are not part of the packet's bytes, so parsing cannot restore them and they
        // are copied from the media packet's side.
        fec_packet->frame_type_ = frame_type;
        fec_packet->tid_ = packet->tid_;
        fec_packet->set_capture_time_ms(packet->capture_time_ms());
        fec_packets.push_back(std::move(fec_packet));
      }
    }
  }
  const uint16_t media_seq = red_packet->SequenceNumber();
  const uint32_t media_timestamp = red_packet->Timestamp();
  const size_t red_size = red_packet->size();
  if (SendPacket(std::move(red_packet), storage, frame_type, is_screen)) {
    rtc::CritScope lock(&stats_crit_);
    video_bitrate_.Update(red_size, clock_->TimeInMilliseconds());
    SendTrace(kRtpTraceCategory, 'I', "Video::PacketRed", 0,
              {{"timestamp", media_timestamp}, {"seqnum", media_seq}});
  } else {
    RTC_LOG(LS_WARNING) << "<RQSE> Failed to send RED packet " << media_seq;
  }
  // Parity is kept for resends as RS-FEC's is: it takes sequence numbers
  // between the frames', and a receiver that chains frames by sequence
  // number cannot tell one that never comes from a frame lost whole.
  const int32_t fec_storage =
      gray_switches.enable_video_adapt_nack_rs.load() != 0
          ? kAllowRetransmission
          : kDontRetransmit;
  // A parity packet that fails to send is logged and skipped, and the remaining ones are still
  // tried.
  for (auto& fec_packet : fec_packets) {
    const uint16_t seq = fec_packet->SequenceNumber();
    const uint32_t ts = fec_packet->Timestamp();
    const size_t payload = fec_packet->payload_size();
    if (SendPacket(std::move(fec_packet), fec_storage, frame_type, is_screen)) {
      rtc::CritScope lock(&stats_crit_);
      fec_bitrate_.Update(payload, clock_->TimeInMilliseconds());
      SendTrace(kRtpTraceCategory, 'I', "Video::PacketUlpfec", 0,
                {{"timestamp", ts}, {"seqnum", seq}});
    } else {
      RTC_LOG(LS_WARNING) << "<RQSE> Failed to send ULPFEC packet sn " << seq;
    }
  }
}

// The RS-FEC counterpart of the ULPFEC path. The media packet goes to the generator without its
// RED byte, together with frame details and the latest network estimate. The parity that comes
// back is turned into RTP packets and numbered under crit_, then sent after the RED packet once
// the lock is released.
void RTPSenderVideo::SendFecPkt(std::unique_ptr<RtpPacketToSend> packet,
                                int32_t storage,
                                int32_t frame_type,
                                const RTPVideoHeader& video_header,
                                size_t packets_of_frame) {
  const int32_t fec_storage =
      gray_switches.enable_video_adapt_nack_rs.load() != 0
          ? kAllowRetransmission
          : kDontRetransmit;
  const bool is_screen = video_header.content_type == kScreenContent;
  std::vector<std::unique_ptr<RtpPacketToSend>> fec_packets;
  std::unique_ptr<RtpPacketToSend> red_packet;
  {
    rtc::CritScope lock(&crit_);
    red_packet = BuildRedPacket(*packet, red_payload_type_);
    red_packet->frame_type_ = frame_type;
    const size_t layer = LayerIndex(video_header.temporal_id);
    // Media packets are counted for H.264 and HEVC, while parity packets are counted below for any
    // codec.
    if (HasPictureIdCodec(video_header.codec))
      ++counters_.media_packets[layer];
    // The conditions are tested again because crit_ was released since SendVideo chose this path.
    // If the configuration changed in between, the RED packet goes out without parity.
    if (!PlainMode() && FecAllowed() && rsfec_payload_type_ > 0 &&
        rsfec_generator_) {
      RsfecVideoHeader fec_header;
      fec_header.codec = video_header.codec;
      fec_header.temporal_id = video_header.temporal_id;
      fec_header.ref_pic_delta = video_header.ref_picid_delta;
      fec_header.frame_tag = video_header.last_mark;
      NetworkParameters params;
      {
        // Taken while crit_ is held. Code that needs both locks must keep this order, or two
        // threads could block each other.
        rtc::CritScope params_lock(&network_params_crit_);
        params = network_params_;
      }
      RsfecNetworkParams network;
      network.bitrate_bps = params.bitrate_bps;
      network.congestion_loss = params.congestion_loss_rate;
      network.background_loss = params.background_loss_rate;
      network.rtt_ms = params.rtt_ms;
      network.downlink_loss = params.downlink_loss_rate;
      network.downlink_rtt_ms = static_cast<int64_t>(params.carried_value);
      const std::vector<std::vector<uint8_t>> fec_data =
          rsfec_generator_->GenerateFecAsyncMaybeWithEncoded(
              packet->data(), packet->payload_size(), packet->headers_size(),
              fec_header, 1.0f, packets_of_frame, network, frame_type);
      // Must equal the header the generator wrote: 28 or 24 bytes for H.264 and HEVC, depending on
      // the header mode, and 12 for other codecs. A wrong length would shift the payload and with
      // it the base sequence number.
      const size_t header_length =
          HasPictureIdCodec(video_header.codec)
              ? (IsExtendedHeaderMode(static_cast<int>(rtp_sender_->mode()))
                     ? kFecHeaderWithPictureIdExtended
                     : kFecHeaderWithPictureId)
              : kRtpFixedHeader;
      // Build first, then number: a FEC packet that cannot be built takes no
      // sequence number, so no permanent hole is left in the stream.
      std::vector<const std::vector<uint8_t>*> payloads;
      for (const auto& data : fec_data) {
        // The 2-byte base sequence number at payload offset 3 is read and rewritten below, so the
        // payload needs at least 5 bytes: 29 in all for a 24-byte header. Empty entries are passed
        // over without a log line.
        if (data.size() < header_length + kFecBaseSequenceOffset + 2) {
          if (!data.empty()) {
            RTC_LOG(LS_ERROR)
                << "<RQSE> Failed to parse fec_packet len: " << data.size();
          }
          continue;
        }
        // The packet can end up larger than data, since the transport sequence number extension
        // may be added to it below, so its capacity exceeds data.size().
        auto fec_packet = std::make_unique<RtpPacketToSend>(
            &rsfec_extension_map_, data.size() + 16,
            static_cast<int>(rtp_sender_->mode()));
        // Only the header is parsed. The payload is copied later, after the extension has been
        // added and the sequence number is known.
        if (!fec_packet->Parse(data.data(), header_length)) {
          RTC_LOG(LS_ERROR)
              << "<RQSE> Failed to parse fec_packet len: " << data.size();
          continue;
        }
        // Reserved with zeros while the packet has no payload, because adding an extension makes
        // the header longer.
        if (rsfec_extension_map_.IsRegistered(
                kRtpExtensionTransportSequenceNumber)) {
          auto view = fec_packet->AllocateExtension(
              kRtpExtensionTransportSequenceNumber,
              TransportSequenceNumber::kValueSizeBytes);
          std::fill(view.begin(), view.end(), 0);
        }
        // Held at 255 so that it fits one byte instead of wrapping.
        fec_packet->fec_packet_count_ =
            static_cast<uint8_t>(std::min<size_t>(fec_data.size(), 255));
        fec_packet->frame_type_ = frame_type;
        fec_packet->tid_ = packet->tid_;
        fec_packet->ltr_recovery_ = packet->ltr_recovery_;
        fec_packet->set_capture_time_ms(packet->capture_time_ms());
        fec_packets.push_back(std::move(fec_packet));
        // Keeps payloads and fec_packets in step, so that entry i of both belongs together even
        // when entries were skipped. The pointers lead into fec_data, which must not change before
        // the copy below.
        payloads.push_back(&data);
      }
      if (!fec_packets.empty()) {
        // Reserves one unbroken run, exactly as long as the number of packets built. It follows
        // the media packet's number, which was assigned in SendVideo.
        uint16_t seq = rtp_sender_->AllocateSequenceNumber(
            static_cast<uint16_t>(fec_packets.size()));
        for (size_t i = 0; i < fec_packets.size(); ++i) {
          const std::vector<uint8_t>& data = *payloads[i];
          const size_t length = data.size() - header_length;
          fec_packets[i]->SetSequenceNumber(seq);
          uint8_t* payload = fec_packets[i]->AllocatePayload(length);
          std::memcpy(payload, data.data() + header_length, length);
          // The base sequence number becomes an offset from this packet.
          const uint16_t stored = ReadBE16(payload + kFecBaseSequenceOffset);
          // The subtraction is modulo 65536, so it holds across a wrap: base 1000 in packet 1010
          // gives 10, and base 65530 in packet 4 gives 10 too.
          WriteBE16(payload + kFecBaseSequenceOffset,
                    static_cast<uint16_t>(seq - stored));
          ++seq;
          // Counts parity that was built and numbered, whether or not the send below succeeds.
          ++counters_.fec_packets[layer];
        }
      }
    }
  }

  const uint16_t media_seq = red_packet->SequenceNumber();
  const uint32_t media_timestamp = red_packet->Timestamp();
  const size_t red_size = red_packet->size();
  // The media packet goes ahead of its parity, and a failure here does not hold the parity back.
  if (SendPacket(std::move(red_packet), storage, frame_type, is_screen)) {
    rtc::CritScope lock(&stats_crit_);
    video_bitrate_.Update(red_size, clock_->TimeInMilliseconds());
    SendTrace(kRtpTraceCategory, 'I', "Video::PacketRed", 0,
              {{"timestamp", media_timestamp}, {"seqnum", media_seq}});
  } else {
    RTC_LOG(LS_WARNING) << "<RQSE> Failed to send RED packet, sn " << media_seq;
  }
  for (auto& fec_packet : fec_packets) {
    // All values for the statistics, trace and logs are read before the move, since fec_packet is
    // empty after SendPacket.
    const uint16_t seq = fec_packet->SequenceNumber();
    const uint8_t pt = fec_packet->PayloadType();
    const uint32_t ts = fec_packet->Timestamp();
    const size_t header = fec_packet->headers_size();
    const size_t payload = fec_packet->payload_size();
    const size_t size = fec_packet->size();
    RTC_LOG(LS_VERBOSE) << "<RQSE>  SendFecPkt: sn= " << seq
                        << " ,media_ssrc= " << fec_packet->Ssrc()
                        << " ,pt= " << int{pt} << " ,ts= " << ts
                        << " ,payload_size= " << payload
                        << " ,pkt_size= " << size << " ,handle_p= " << this;
    if (SendPacket(std::move(fec_packet), fec_storage, frame_type, is_screen)) {
      rtc::CritScope lock(&stats_crit_);
      // Payload bytes only, as on the ULPFEC path, so FecOverheadRate means the same for both
      // schemes.
      fec_bitrate_.Update(payload, clock_->TimeInMilliseconds());
      SendTrace(kRtpTraceCategory, 'I', "Video::PacketUlpfec", 0,
                {{"timestamp", ts}, {"seqnum", seq}});
    } else {
      RTC_LOG(LS_WARNING) << "<RQSE> Failed to send RSFEC packet sn " << seq
                          << " pt " << int{pt} << " tmstamp " << ts << " hdrsz "
                          << header << " pldsz " << payload << " pktsz "
                          << size;
    }
  }
}

}  // namespace webrtc_qos
