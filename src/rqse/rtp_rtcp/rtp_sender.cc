/*
 * Turns encoded audio or video frames into RTP packets that go straight to the transport or
 * through a pacer, and keeps the numbering, resend and statistics state of the stream. A packet
 * gets its header from AllocatePacket and its number from AssignSequenceNumber, then enters
 * through SendToNetwork. A paced packet waits in packet_history_ while the pacer holds only its
 * description; TimeToSendPacket fetches it by sequence number, and both routes end in
 * SendPacketToNetwork and UpdateRtpStats. An SSRC, a registered payload type and enabled sending
 * are needed first. send_critsect_ guards identity and numbering, statistics_crit_ the counters,
 * and both are released before the transport is called.
 */
#include "rqse/rtp_rtcp/rtp_sender.h"

#include <algorithm>
#include <cstring>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/clock.h"
#include "base/system_wrappers/field_trial.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/audio_delay_statistics.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_send_trace.h"
#include "rqse/rtp_rtcp/rtp_sender_audio.h"
#include "rqse/rtp_rtcp/rtp_sender_video.h"
#include "rqse/rtp_rtcp/rtp_utility.h"
#include "rqse/rtp_rtcp/sequence_number_util.h"

namespace webrtc_qos {
namespace {

// An RTX payload begins with the original sequence number in two bytes; BuildRtxPacket adds this
// to both the packet capacity and the payload size.
constexpr size_t kSenderRtxHeaderSize = 2;
// Window of the rate counters. The byte counters use a scale of 8000 to turn bytes per millisecond
// into bits per second: 125 bytes over a full window give 125 * 8000 / 1000 = 1000 bit/s.
// padding_packet_rate_ uses 1000 and so yields packets per second.
constexpr int64_t kBitrateStatisticsWindowMs = 1000;
// How far back UpdateDelayStatistics looks for its average and maximum.
constexpr int64_t kSendSideDelayWindowMs = 1000;
// A queue clean-up is reported as a dropped video frame at most this often.
constexpr int64_t kDropReportIntervalMs = 501;
// Beyond this the screen queue is cleaned whatever else holds.
constexpr int32_t kScreenCleanBufferMs = 5001;
// Screen content queued for at least this long makes DropPacedTemporalLayersIfNeed drop a temporal
// layer.
constexpr int32_t kScreenDropLayerBufferMs = 501;
// In this mode an audio sender reports whole packet sizes, headers included, to transport
// feedback.
constexpr int kSenderExtendedHeaderMode = 4;

// Matches a prefix: rfind with position 0 can only match at the start, so "Enabled" and
// "Enabled-x" both count, while an empty group name does not.
bool FieldTrialEnabled(const char* name) {
  return webrtc::field_trial::FindFullName(name).rfind("Enabled", 0) == 0;
}

// Seconds as 24-bit fixed point with 18 fraction bits, rounded. 1000 ms gives (262144000 + 500) /
// 1000 = 262144, which is 1.0 s; the mask makes the value wrap every 64 s, so 64000 ms gives 0.
uint32_t AbsoluteSendTimeOf(int64_t now_ms) {
  return static_cast<uint32_t>(((now_ms << 18) + 500) / 1000) & 0x00FFFFFF;
}

// Adds one packet to a counter set. The zeph_ fields split whole packet sizes, headers included,
// in two: a packet with padding and no payload counts as padding, and every other packet, even one
// carrying both, counts as media.
void CountPacket(const RtpPacketToSend& packet, RtpPacketCounter* counter) {
  ++counter->packets;
  counter->header_bytes += packet.headers_size();
  counter->padding_bytes += packet.padding_size();
  counter->payload_bytes += packet.payload_size();
  if (packet.payload_size() == 0 && packet.padding_size() > 0)
    counter->zeph_padding_bytes += packet.size();
  else
    counter->zeph_media_bytes += packet.size();
}

}  // namespace

// config.audio decides which of audio_ and video_ exists; the other stays null, and later methods
// test these pointers to tell the media kind. The timestamp offset starts at a random 32-bit
// value. last_drop_report_ms_ starts at the current time, so the first dropped-frame report comes
// no earlier than 501 ms after construction.
RTPSender::RTPSender(const Configuration& config)
    : clock_(config.clock),
      clock_delta_ms_(config.clock->TimeInMilliseconds() - rtc::TimeMillis()),
      random_(static_cast<uint64_t>(config.clock->TimeInMicroseconds())),
      audio_configured_(config.audio),
      screen_configured_(config.screen_share),
      mode_(config.mode),
      link_status_(config.link_status),
      paced_sender_(config.paced_sender),
      transport_sequence_number_allocator_(
          config.transport_sequence_number_allocator),
      transport_feedback_observer_(config.transport_feedback_callback),
      transport_(config.outgoing_transport),
      overhead_observer_(config.overhead_observer),
      frame_count_observer_(config.send_frame_count_observer),
      send_side_delay_observer_(config.send_side_delay_observer),
      send_packet_observer_(config.send_packet_observer),
      bitrate_callback_(config.send_bitrate_observer),
      retransmission_rate_limiter_(config.retransmission_rate_limiter),
      send_side_bwe_with_overhead_(
          FieldTrialEnabled("WebRTC-SendSideBwe-WithOverhead")),
      audio_(config.audio ? std::make_unique<RTPSenderAudio>(config.clock,
                                                             this,
                                                             config.link_status)
                          : nullptr),
      packet_history_(config.clock, config.link_status),
      timestamp_offset_(random_.Rand(0, 0xFFFFFFFF)),
      total_bitrate_sent_(kBitrateStatisticsWindowMs, 8000),
      nack_bitrate_sent_(kBitrateStatisticsWindowMs, 8000),
      padding_bitrate_sent_(kBitrateStatisticsWindowMs, 8000),
      padding_packet_rate_(kBitrateStatisticsWindowMs, 1000),
      last_drop_report_ms_(config.clock->TimeInMilliseconds()),
      last_failed_resend_log_ms_(config.clock->TimeInMilliseconds()) {
  if (!audio_configured_) {
    video_ = std::make_unique<RTPSenderVideo>(
        config.clock, this, config.fec_worker, config.link_status);
  }
  // Storing starts enabled: the paced route sends from the history, so a packet that is not stored
  // there could not be found again by TimeToSendPacket.
  packet_history_.SetStorePacketsStatus(true, kMinSendSidePacketHistorySize);
}

RTPSender::~RTPSender() = default;

// Registers the extension with the video sender as well as in this object's map, under one lock,
// so the two change together. The return value reflects only this object's map: 0 on success, -1
// if it refuses the pair.
int32_t RTPSender::RegisterRtpHeaderExtension(RTPExtensionType type,
                                              uint8_t id) {
  rtc::CritScope lock(&send_critsect_);
  if (video_)
    video_->RegisterRtpHeaderExtension(type, id);
  const bool registered = rtp_header_extension_map_.RegisterByType(id, type);
  RTC_LOG(LS_INFO) << "<RQSE> Register HeaderExt ssrc:" << ssrc_.value_or(0)
                   << " tp:" << type << " id:" << int{id}
                   << (registered ? " OK" : " FAIL");
  return registered ? 0 : -1;
}

bool RTPSender::IsRtpHeaderExtensionRegistered(RTPExtensionType type) const {
  rtc::CritScope lock(&send_critsect_);
  return rtp_header_extension_map_.IsRegistered(type);
}

int32_t RTPSender::DeregisterRtpHeaderExtension(RTPExtensionType type) {
  rtc::CritScope lock(&send_critsect_);
  if (video_)
    video_->DeregisterRtpHeaderExtension(type);
  return rtp_header_extension_map_.Deregister(type);
}

// Becomes the capacity of packets that AllocatePacket makes from now on; packets already allocated
// keep theirs.
void RTPSender::SetMaxRtpPacketSize(size_t max_packet_size) {
  rtc::CritScope lock(&send_critsect_);
  max_packet_size_ = max_packet_size;
}

size_t RTPSender::MaxRtpPacketSize() const {
  rtc::CritScope lock(&send_critsect_);
  return max_packet_size_;
}

// A bit mask. TimeToSendPacket tests only bit 0, which selects RTX for retransmissions; with it
// clear, a resend goes out as a media packet under its original number.
void RTPSender::SetRtxStatus(int32_t mode) {
  rtc::CritScope lock(&send_critsect_);
  rtx_ = mode;
}

int32_t RTPSender::RtxStatus() const {
  rtc::CritScope lock(&send_critsect_);
  return rtx_;
}

void RTPSender::SetRtxSsrc(uint32_t ssrc) {
  rtc::CritScope lock(&send_critsect_);
  ssrc_rtx_ = ssrc;
}

// Returns 0 when no RTX SSRC is set, so a caller cannot tell that from an SSRC of 0.
// BuildRtxPacket checks the optional itself and refuses to build without one.
uint32_t RTPSender::RtxSsrc() const {
  rtc::CritScope lock(&send_critsect_);
  return ssrc_rtx_.value_or(0);
}

// Maps a media payload type to the RTX type that carries its retransmissions. A second call for
// the same media type replaces the first mapping; a media type with no mapping cannot be sent over
// RTX.
void RTPSender::SetRtxPayloadType(int payload_type,
                                  int associated_payload_type) {
  // A payload type takes 7 bits: a larger one would be stored truncated.
  if (payload_type < 0 || payload_type > 127) {
    RTC_LOG(LS_ERROR) << "<RQSE> Invalid RTX payload type: " << payload_type
                      << ".";
    return;
  }
  rtc::CritScope lock(&send_critsect_);
  rtx_payload_type_map_[static_cast<int8_t>(associated_payload_type)] =
      static_cast<int8_t>(payload_type);
}

void RTPSender::SetSendingMediaStatus(bool enabled) {
  rtc::CritScope lock(&send_critsect_);
  if (sending_media_ != enabled) {
    RTC_LOG(LS_INFO) << "<RQSE> SendingMedia changed ("
                     << (audio_configured_ ? "auido" : "video")
                     << "), enable=" << enabled;
  }
  sending_media_ = enabled;
}

bool RTPSender::SendingMedia() const {
  rtc::CritScope lock(&send_critsect_);
  return sending_media_;
}

// Setting the same SSRC again changes nothing, so numbering continues. A new SSRC restarts
// numbering at 0 unless SetSequenceNumber or SetRtpState has fixed the number; in that case both
// the number and the stored packets are kept.
void RTPSender::SetSSRC(uint32_t ssrc) {
  rtc::CritScope lock(&send_critsect_);
  if (ssrc_ && *ssrc_ == ssrc)
    return;
  const bool was_set = ssrc_.has_value();
  ssrc_ = ssrc;
  if (!sequence_number_forced_) {
    sequence_number_ = 0;
    // The new stream numbers from 0 again: the old stream's packets must not
    // answer the new stream's NACKs.
    if (was_set && packet_history_.StorePackets())
      packet_history_.SetStorePacketsStatus(true, history_size_);
  }
}

// Returns 0 while no SSRC is set. Code that has to know the difference reads ssrc_ under the lock
// instead.
uint32_t RTPSender::SSRC() const {
  rtc::CritScope lock(&send_critsect_);
  return ssrc_.value_or(0);
}

void RTPSender::SetCsrcs(const std::vector<uint32_t>& csrcs) {
  rtc::CritScope lock(&send_critsect_);
  csrcs_ = csrcs;
}

// Marks the number as forced for the rest of this object's life: nothing here clears the mark, so
// a later SetSSRC no longer resets numbering.
void RTPSender::SetSequenceNumber(uint16_t sequence_number) {
  rtc::CritScope lock(&send_critsect_);
  sequence_number_forced_ = true;
  sequence_number_ = sequence_number;
}

uint16_t RTPSender::SequenceNumber() const {
  rtc::CritScope lock(&send_critsect_);
  return sequence_number_;
}

void RTPSender::SetTimestampOffset(uint32_t timestamp) {
  rtc::CritScope lock(&send_critsect_);
  timestamp_offset_ = timestamp;
}

uint32_t RTPSender::TimestampOffset() const {
  rtc::CritScope lock(&send_critsect_);
  return timestamp_offset_;
}

// Resumes a stream saved by GetRtpState, so that a receiver sees numbers and timestamps continue.
// The sequence number is marked as forced, otherwise a following SetSSRC would put it back to 0.
void RTPSender::SetRtpState(const RtpState& state) {
  rtc::CritScope lock(&send_critsect_);
  sequence_number_ = state.sequence_number;
  sequence_number_forced_ = true;
  timestamp_offset_ = state.start_timestamp;
  last_rtp_timestamp_ = state.timestamp;
  capture_time_ms_ = state.capture_time_ms;
  last_timestamp_time_ms_ = state.last_timestamp_time_ms;
  media_has_been_sent_ = state.media_has_been_sent;
}

RtpState RTPSender::GetRtpState() const {
  rtc::CritScope lock(&send_critsect_);
  RtpState state;
  state.sequence_number = sequence_number_;
  state.start_timestamp = timestamp_offset_;
  state.timestamp = last_rtp_timestamp_;
  state.capture_time_ms = capture_time_ms_;
  state.last_timestamp_time_ms = last_timestamp_time_ms_;
  state.media_has_been_sent = media_has_been_sent_;
  return state;
}

// Restores only the RTX sequence number. The RTX stream shares timestamp_offset_ with the media
// stream, which SetRtpState restores.
void RTPSender::SetRtxRtpState(const RtpState& state) {
  rtc::CritScope lock(&send_critsect_);
  sequence_number_rtx_ = state.sequence_number;
}

// Fills only the sequence number and start timestamp; the other fields keep the defaults of
// RtpState.
RtpState RTPSender::GetRtxRtpState() const {
  rtc::CritScope lock(&send_critsect_);
  RtpState state;
  state.sequence_number = sequence_number_rtx_;
  state.start_timestamp = timestamp_offset_;
  return state;
}

// Computes the header size a packet would have with the current settings: the fixed header, 4
// bytes per CSRC, and the block for those listed extensions that are registered. Two CSRCs thus
// add 8 bytes. It covers the extensions AllocatePacket adds, so an extension added there has to be
// listed here too.
size_t RTPSender::RtpHeaderLength() const {
  rtc::CritScope lock(&send_critsect_);
  const size_t extensions = rtp_header_extension_map_.ExtensionBlockSize({
      {kRtpExtensionAbsoluteSendTime, AbsoluteSendTime::kValueSizeBytes},
      {kRtpExtensionTransmissionTimeOffset,
       TransmissionOffset::kValueSizeBytes},
      {kRtpExtensionTransportSequenceNumber,
       TransportSequenceNumber::kValueSizeBytes},
      {kRtpExtensionPlayoutDelay, PlayoutDelayLimits::kValueSizeBytes},
  });
  return rtp::Packet::kFixedHeaderSize + 4 * csrcs_.size() + extensions;
}

// The size is remembered only when storing is enabled, so that SetSSRC can set the history up
// again with the same capacity after a stream change.
void RTPSender::SetStorePacketsStatus(bool enable, uint16_t number_to_store) {
  {
    rtc::CritScope lock(&send_critsect_);
    if (enable)
      history_size_ = number_to_store;
  }
  packet_history_.SetStorePacketsStatus(enable, number_to_store);
}

bool RTPSender::StorePackets() const {
  return packet_history_.StorePackets();
}

void RTPSender::RegisterRtpStatisticsCallback(
    StreamDataCountersCallback* callback) {
  rtc::CritScope lock(&statistics_crit_);
  rtp_stats_callback_ = callback;
}

StreamDataCountersCallback* RTPSender::GetRtpStatisticsCallback() const {
  rtc::CritScope lock(&statistics_crit_);
  return rtp_stats_callback_;
}

void RTPSender::OnReceivedRtcpReportBlocks(
    const std::vector<ReportBlockSummary>& report_blocks) {
  playout_delay_oracle_.OnReportBlocks(report_blocks);
}

void RTPSender::OnPacketArrive(const std::vector<PacketArrival>& arrivals) {
  packet_history_.OnPacketArrive(arrivals);
}

// The types are kept twice: here for IsFecPacket, which classifies outgoing packets for the
// statistics, and in the video sender. A negative RED type makes IsFecPacket skip this scheme. The
// lock is released before the video sender is called.
void RTPSender::SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type) {
  {
    rtc::CritScope lock(&send_critsect_);
    red_payload_type_ = red_payload_type;
    ulpfec_payload_type_ = ulpfec_payload_type;
  }
  if (video_)
    video_->SetUlpfecConfig(red_payload_type, ulpfec_payload_type);
}

void RTPSender::SetRsfecConfig(int red_payload_type, int rsfec_payload_type) {
  {
    rtc::CritScope lock(&send_critsect_);
    rsfec_red_payload_type_ = red_payload_type;
    rsfec_payload_type_ = rsfec_payload_type;
  }
  if (video_)
    video_->SetRsfecConfig(red_payload_type, rsfec_payload_type);
}

// Returns false for an audio sender, which has no FEC to configure.
bool RTPSender::SetFecParameters(const FecProtectionParams& delta_params,
                                 const FecProtectionParams& key_params) {
  if (!video_)
    return false;
  video_->SetFecParameters(delta_params, key_params);
  return true;
}

int32_t RTPSender::SelectiveRetransmissions() const {
  return video_ ? video_->SelectiveRetransmissions() : -1;
}

int32_t RTPSender::SetSelectiveRetransmissions(int32_t settings) {
  if (!video_)
    return -1;
  video_->SetSelectiveRetransmissions(settings);
  return 0;
}

uint32_t RTPSender::VideoBitrateSent() const {
  return video_ ? video_->VideoBitrateSent() : 0;
}

uint32_t RTPSender::FecOverheadRate() const {
  return video_ ? video_->FecOverheadRate() : 0;
}

namespace {

// Returns string literals, because SendTrace passes the bare pointer on to the tracer. Unknown
// types give an empty string and not null, since a null text would make SendTraceArg count as an
// integer argument.
const char* FrameTypeName(int32_t frame_type) {
  switch (frame_type) {
    case 0:
      return "empty";
    case 1:
      return "audio_speech";
    case 2:
      return "audio_cn";
    case 3:
      return "video_key";
    case 4:
      return "video_delta";
    case 5:
      return "retransmission";
    default:
      return "";
  }
}

// The video sender's payload record: the codec type from the name's first
// characters.
std::unique_ptr<RtpUtility::Payload> CreateVideoPayload(const char* name) {
  auto payload = std::make_unique<RtpUtility::Payload>();
  // Zeroing the whole record first means that copying at most size - 1 characters always leaves a
  // terminator; a longer name is cut. This relies on Payload being a plain data type.
  std::memset(payload.get(), 0, sizeof(*payload));
  std::strncpy(payload->name, name, sizeof(payload->name) - 1);
  payload->is_audio = false;
  // Only the leading 3 or 4 characters are compared, so a name with a suffix still finds its
  // codec. A name that matches nothing is sent as generic.
  RtpVideoCodecTypes type = kRtpVideoGeneric;
  if (StringCompare(name, "VP8", 3))
    type = kRtpVideoVp8;
  else if (StringCompare(name, "VP9", 3))
    type = kRtpVideoVp9;
  else if (StringCompare(name, "H264", 4))
    type = kRtpVideoH264;
  else if (StringCompare(name, "HEVC", 4))
    type = kRtpVideoHEVC;
  payload->typeSpecific.Video.video_codec_type = type;
  return payload;
}

}  // namespace

// Registering a type twice succeeds only if it describes the same codec, so a repeated setup call
// is harmless while a conflicting one returns -1 and leaves the old entry alone.
int32_t RTPSender::RegisterPayload(const char* payload_name,
                                   int8_t payload_type,
                                   uint32_t frequency,
                                   size_t channels,
                                   uint32_t rate) {
  rtc::CritScope lock(&send_critsect_);
  auto it = payload_type_map_.find(payload_type);
  if (it != payload_type_map_.end()) {
    RtpUtility::Payload* payload = it->second.get();
    if (!StringCompare(payload->name, payload_name,
                       sizeof(payload->name) - 1)) {
      return -1;
    }
    if (audio_configured_ && payload->is_audio &&
        payload->typeSpecific.Audio.frequency == frequency) {
      uint32_t& stored_rate = payload->typeSpecific.Audio.rate;
      // A rate of 0 on either side matches anything; two different non-zero rates conflict. The
      // new rate then replaces the stored one: 0 followed by 64000 stores 64000, and a later 32000
      // is refused.
      if (stored_rate != 0 && rate != 0 && stored_rate != rate)
        return -1;
      stored_rate = rate;
      return 0;
    }
    if (!audio_configured_ && !payload->is_audio)
      return 0;
    return -1;
  }
  std::unique_ptr<RtpUtility::Payload> payload;
  int32_t result = 0;
  if (audio_configured_) {
    result = audio_->RegisterAudioPayload(payload_name, payload_type, frequency,
                                          channels, rate, &payload);
  } else {
    payload = CreateVideoPayload(payload_name);
  }
  // The audio sender may succeed without handing back a record. Nothing is then added to the map,
  // and the result it gave is still returned.
  if (payload)
    payload_type_map_[payload_type] = std::move(payload);
  return result;
}

int32_t RTPSender::DeRegisterSendPayload(int8_t payload_type) {
  rtc::CritScope lock(&send_critsect_);
  return payload_type_map_.erase(payload_type) > 0 ? 0 : -1;
}

int8_t RTPSender::SendPayloadType() const {
  rtc::CritScope lock(&send_critsect_);
  return last_payload_type_;
}

// Makes payload_type the current one and reports its codec. A frame with the same type as the last
// skips the map lookup, and the codec comes from the video sender. A change of type also updates
// the video sender, so that this shortcut returns the right codec next time. For an audio sender
// *video_type is left untouched, so callers initialize it.
int32_t RTPSender::CheckPayloadType(int8_t payload_type,
                                    RtpVideoCodecTypes* video_type) {
  rtc::CritScope lock(&send_critsect_);
  if (payload_type < 0) {
    RTC_LOG(LS_ERROR) << "<RQSE> Invalid payload_type " << int{payload_type}
                      << ".";
    return -1;
  }
  if (last_payload_type_ == payload_type) {
    if (video_)
      *video_type = video_->VideoCodecType();
    return 0;
  }
  auto it = payload_type_map_.find(payload_type);
  if (it == payload_type_map_.end()) {
    RTC_LOG(LS_WARNING) << "<RQSE> Payload type " << int{payload_type}
                        << " not registered.";
    return -1;
  }
  last_payload_type_ = payload_type;
  if (video_ && !it->second->is_audio) {
    video_->SetVideoCodecType(it->second->typeSpecific.Video.video_codec_type);
    *video_type = it->second->typeSpecific.Video.video_codec_type;
  }
  return 0;
}

int32_t RTPSender::SendTelephoneEvent(uint8_t key,
                                      uint16_t time_ms,
                                      uint8_t level) {
  return audio_ ? audio_->SendTelephoneEvent(key, time_ms, level) : -1;
}

int32_t RTPSender::SetAudioLevel(uint8_t level_dbov) {
  return audio_ ? audio_->SetAudioLevel(level_dbov) : -1;
}

int32_t RTPSender::SetAudioRankingLevel(uint8_t level, float value) {
  return audio_ ? audio_->SetAudioRankingLevel(level, value) : -1;
}

// Entry point for one encoded frame. True does not promise that anything was sent: with sending
// disabled the frame is dropped and true is returned. False means a missing SSRC, an unknown
// payload type or a failure in the audio or video sender.
bool RTPSender::SendOutgoingData(int32_t frame_type,
                                 int8_t payload_type,
                                 uint32_t capture_timestamp,
                                 int64_t capture_time_ms,
                                 const uint8_t* payload_data,
                                 size_t payload_size,
                                 const RTPFragmentationHeader* fragmentation,
                                 const RTPVideoHeader* rtp_header,
                                 uint32_t* transport_frame_id_out) {
  bool sending_media;
  bool has_ssrc;
  {
    rtc::CritScope lock(&send_critsect_);
    has_ssrc = ssrc_.has_value();
    sending_media = sending_media_;
  }
  // Filled in before the early returns, so the caller gets the id even for a frame that is then
  // dropped.
  if (transport_frame_id_out)
    *transport_frame_id_out = capture_timestamp;
  if (!sending_media)
    return true;
  // Without an SSRC no packet can be made: say so rather than lose the frame
  // silently.
  if (!has_ssrc) {
    RTC_LOG(LS_ERROR) << "<RQSE> SSRC unset.";
    return false;
  }
  RtpVideoCodecTypes video_type = kRtpVideoGeneric;
  if (CheckPayloadType(payload_type, &video_type) != 0) {
    RTC_LOG(LS_ERROR) << "<RQSE> Don't send data with unknown payload type: "
                      << int{payload_type} << ".";
    return false;
  }
  if (audio_) {
    RTC_LOG(LS_VERBOSE) << "<RQSE> Audio " << capture_timestamp << " Send "
                        << FrameTypeName(frame_type);
    // Audio events use the RTP timestamp as their id and video events the capture time; the end of
    // an event has to use the same id to be paired with this step.
    SendTrace(kMediaTraceCategory, 'T', "Audio", capture_timestamp,
              {{"step", "Send"}, {"type", FrameTypeName(frame_type)}});
    {
      rtc::CritScope lock(&send_critsect_);
      // Keyed by the timestamp the packets carry: no offset is added to it.
      AudioDelayStatistics::Instance().ApplyTimestampOffset(0,
                                                            capture_timestamp);
    }
    return audio_->SendAudio(frame_type, payload_type, capture_timestamp,
                             payload_data, payload_size);
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE> Video " << capture_time_ms << " Send "
                      << FrameTypeName(frame_type);
  SendTrace(kMediaTraceCategory, 'T', "Video",
            static_cast<uint64_t>(capture_time_ms),
            {{"step", "Send"}, {"type", FrameTypeName(frame_type)}});
  // An empty video frame has no packets to make and counts as success. Audio has already returned
  // by now, so empty audio frames do reach SendAudio.
  if (frame_type == 0)
    return true;
  if (rtp_header) {
    uint32_t ssrc;
    uint16_t sequence_number;
    {
      // sequence_number_ is the number the next packet will get, so the oracle learns where
      // packets carrying this delay request begin. Reports passed to OnReceivedRtcpReportBlocks go
      // to the same oracle.
      rtc::CritScope lock(&send_critsect_);
      ssrc = *ssrc_;
      sequence_number = sequence_number_;
    }
    playout_delay_oracle_.UpdateRequest(ssrc, rtp_header->playout_delay.min_ms,
                                        rtp_header->playout_delay.max_ms,
                                        sequence_number);
    const bool hardware = rtp_header->first_mark != 0;
    if (hardware != is_hardware_encoder_) {
      FrameCounts counts;
      {
        // The counts are copied under their own lock and logged after it is released. This block
        // only records that the encoder kind changed.
        rtc::CritScope lock(&statistics_crit_);
        counts = frame_counts_;
      }
      RTC_LOG(LS_INFO) << "<RQSE> is_hardware_encoder: " << is_hardware_encoder_
                       << " --> " << hardware
                       << ", pid: " << rtp_header->picture_id
                       << ", frames: " << counts.key_frames << "+"
                       << counts.delta_frames;
      is_hardware_encoder_ = hardware;
    }
  }
  return video_->SendVideo(video_type, frame_type, payload_type,
                           capture_timestamp, capture_time_ms, payload_data,
                           payload_size, fragmentation, rtp_header);
}

// Builds an empty packet holding all that is known before packetization: SSRC, CSRCs and
// extensions. Returns null without an SSRC. The sequence number is not set here;
// AssignSequenceNumber does that, so a packet that is given up early leaves no gap in the
// numbering.
std::unique_ptr<RtpPacketToSend> RTPSender::AllocatePacket() const {
  rtc::CritScope lock(&send_critsect_);
  if (!ssrc_) {
    RTC_LOG(LS_ERROR) << "<RQSE> SSRC unset.";
    return nullptr;
  }
  auto packet = std::make_unique<RtpPacketToSend>(
      &rtp_header_extension_map_, max_packet_size_, static_cast<int>(mode_));
  packet->SetSsrc(*ssrc_);
  packet->SetCsrcs(csrcs_);
  // Room for the values written at send time.
  const std::pair<RTPExtensionType, size_t> kSendTimeExtensions[] = {
      {kRtpExtensionAbsoluteSendTime, AbsoluteSendTime::kValueSizeBytes},
      {kRtpExtensionTransmissionTimeOffset,
       TransmissionOffset::kValueSizeBytes},
      {kRtpExtensionTransportSequenceNumber,
       TransportSequenceNumber::kValueSizeBytes},
  };
  // Extensions are reserved and zeroed now because the payload follows the header: at send time
  // WriteSendTimeExtensions and UpdateTransportSequenceNumber can then fill in values without
  // moving it. Unregistered extensions take no space.
  for (const auto& [type, size] : kSendTimeExtensions) {
    if (!rtp_header_extension_map_.IsRegistered(type))
      continue;
    auto view = packet->AllocateExtension(type, size);
    std::fill(view.begin(), view.end(), 0);
  }
  // The playout delay is written in full now, as it does not depend on the send time, and only
  // while the oracle asks for it.
  if (playout_delay_oracle_.send_playout_delay()) {
    PlayoutDelay delay;
    delay.min_ms = playout_delay_oracle_.min_ms();
    delay.max_ms = playout_delay_oracle_.max_ms();
    packet->SetExtension<PlayoutDelayLimits>(delay);
  }
  return packet;
}

// Returns false without using up a number when sending is disabled, so the stream has no gap when
// it resumes. It also records the packet's timestamp and times, which GetRtpState returns. The
// 16-bit number wraps from 65535 to 0.
bool RTPSender::AssignSequenceNumber(RtpPacketToSend* packet) {
  rtc::CritScope lock(&send_critsect_);
  if (!sending_media_)
    return false;
  packet->SetSequenceNumber(sequence_number_++);
  last_packet_marker_bit_ = packet->Marker();
  last_rtp_timestamp_ = packet->Timestamp();
  last_timestamp_time_ms_ = clock_->TimeInMilliseconds();
  capture_time_ms_ = packet->capture_time_ms();
  return true;
}

// Reserves a run of numbers and returns the first. From 65534, a request for 4 covers 65534,
// 65535, 0 and 1, and the next packet gets 2. Unlike AssignSequenceNumber, it does not check
// whether sending is enabled.
uint16_t RTPSender::AllocateSequenceNumber(uint16_t packets_to_send) {
  rtc::CritScope lock(&send_critsect_);
  const uint16_t first = sequence_number_;
  sequence_number_ = static_cast<uint16_t>(sequence_number_ + packets_to_send);
  return first;
}

// Same scheme on a separate counter, which no other method here touches.
uint16_t RTPSender::NextRealSequenceNumber(uint16_t packets_to_send) {
  rtc::CritScope lock(&send_critsect_);
  const uint16_t first = real_sequence_number_;
  real_sequence_number_ =
      static_cast<uint16_t>(real_sequence_number_ + packets_to_send);
  return first;
}

// Writes one of the timing deltas, and only into a packet that already has the extension: adding
// it this late would change the header size.
void RTPSender::UpdateVideoTimingExtension(RtpPacketToSend* packet,
                                           uint16_t delta_ms,
                                           uint8_t index) const {
  if (!packet->HasExtension(kRtpExtensionVideoTiming))
    return;
  packet->SetExtension<VideoTimingExtension>(delta_ms, static_cast<int>(index));
}

// The delta field has 16 bits, so the time since capture is limited: a capture time ahead of now
// gives 0, and 70000 ms gives 65535 where a plain cast would wrap to 4464.
void RTPSender::UpdatePacerExitTime(RtpPacketToSend* packet,
                                    int64_t now_ms) const {
  const int64_t delta =
      std::clamp<int64_t>(now_ms - packet->capture_time_ms(), 0, 65535);
  UpdateVideoTimingExtension(packet, static_cast<uint16_t>(delta), 3);
}

// Fills the extensions that depend on the send time. A paced packet passes here twice, once when
// queued and again in PrepareAndSendPacket, so the second values, which include the wait in the
// pacer, are the ones sent. With always_write_offset false, a packet without a positive capture
// time keeps its zeroed offset.
void RTPSender::WriteSendTimeExtensions(RtpPacketToSend* packet,
                                        int64_t now_ms,
                                        bool always_write_offset) const {
  const int64_t capture = packet->capture_time_ms();
  if (always_write_offset || capture > 0) {
    if (packet->HasExtension(kRtpExtensionTransmissionTimeOffset)) {
      // The offset is in ticks of a 90 kHz clock, 90 per millisecond: a packet sent 20 ms after
      // capture carries 1800.
      packet->SetExtension<TransmissionOffset>(
          static_cast<int32_t>((now_ms - capture) * 90));
    }
    if (packet->HasExtension(kRtpExtensionVideoTiming))
      UpdatePacerExitTime(packet, now_ms);
  }
  if (packet->HasExtension(kRtpExtensionAbsoluteSendTime))
    packet->SetExtension<AbsoluteSendTime>(AbsoluteSendTimeOf(now_ms));
}

bool RTPSender::SendToNetwork(std::unique_ptr<RtpPacketToSend> packet,
                              int32_t storage,
                              int32_t priority) {
  return SendToPacerOrNetwork(std::move(packet), storage, priority,
                              /*frame_aware=*/false, false);
}

bool RTPSender::SendToNetwork(std::unique_ptr<RtpPacketToSend> packet,
                              int32_t storage,
                              int32_t priority,
                              int32_t frame_type,
                              bool is_screen) {
  // Has to be set before the packet is moved on: it decides whether a key frame cleans the queue
  // and which frame count goes up.
  packet->frame_type_ = frame_type;
  return SendToPacerOrNetwork(std::move(packet), storage, priority,
                              /*frame_aware=*/true, is_screen);
}

// Chooses between the pacer and the direct route. On the paced route true only means that the
// packet was queued, and sending, statistics and feedback happen later in TimeToSendPacket. On the
// direct route the result is that of the transport.
bool RTPSender::SendToPacerOrNetwork(std::unique_ptr<RtpPacketToSend> packet,
                                     int32_t storage,
                                     int32_t priority,
                                     bool frame_aware,
                                     bool is_screen) {
  const int64_t now = clock_->TimeInMilliseconds();
  WriteSendTimeExtensions(packet.get(), now, /*always_write_offset=*/false);
  const int64_t capture_time_ms = packet->capture_time_ms();

  // A packet is paced if its priority or the audio switch is non-zero and pacing is not off. It is
  // also paced, whatever those say, while the last queued packet is still unsent (a mark of 0 or
  // more), because the direct route would let it overtake that packet. Priority 0 with the switch
  // at 0 and a mark of -1 goes out directly.
  const bool paced =
      paced_sender_ &&
      (((priority | gray_switches.enable_audio_bw_adpt.load()) != 0 &&
        link_status_->pacing_off == 0) ||
       last_paced_media_seq_.load() >= 0);
  if (paced) {
    const uint16_t sequence_number = packet->SequenceNumber();
    // Set before the pacer can send it, so that its send clears it.
    last_paced_media_seq_ = sequence_number;
    // These fields are read out now because the packet is moved into the history below, before the
    // pacer gets its description.
    const uint32_t ssrc = packet->Ssrc();
    const uint32_t timestamp = packet->Timestamp();
    const size_t payload_length = packet->payload_size();
    // Shifts the capture time from the rtc::TimeMillis() scale to that of clock_. With a
    // difference of 2000, a capture time of 3100 becomes 5100.
    const int64_t corrected_time_ms = clock_delta_ms_ + capture_time_ms;
    const int32_t frame_type = packet->frame_type_;
    const PacedPacketLayer layer{packet->tid_, packet->ltr_recovery_ != 0};
    const bool marker = packet->Marker();
    // The packet has to be stored before InsertPacket: the pacer gets only the number, and if it
    // asked too early, TimeToSendPacket would find nothing and report the packet as done.
    packet_history_.PutRtpPacket(std::move(packet), storage, false);
    if (frame_aware && gray_switches.enable_bbr.load()) {
      // The clean-ups come before InsertPacket, so they act on what was queued earlier and cannot
      // throw away the packet being added.
      DropVideoFrameIfNeed();
      if (gray_switches.enable_pace_sender_drop_t.load())
        DropPacedTemporalLayersIfNeed(is_screen);
      if (frame_type == kVideoFrameKey || layer.is_ltr_recovery)
        CleanPacedBufferForKeyFrame(is_screen);
      paced_sender_->InsertPacket(priority, ssrc, sequence_number,
                                  corrected_time_ms, payload_length, false, 0,
                                  frame_type, &layer, is_screen, marker);
    } else {
      if (!frame_aware) {
        RTC_LOG(LS_VERBOSE)
            << "<RQSE> SendToNetwork::send_to_pacer---diff="
            << (now - capture_time_ms)
            << " ,capture_time_ms=" << capture_time_ms
            << " ,corrected_time_ms=" << corrected_time_ms
            << " ,Timestamp=" << timestamp
            << " ,SequenceNumber=" << sequence_number << " ,Ssrc=" << ssrc;
      }
      paced_sender_->InsertPacket(priority, ssrc, sequence_number,
                                  corrected_time_ms, payload_length, false);
    }
    // A frame's packets share one capture time, so only the first of them opens a span; an older
    // capture time opens none. 0 means that nothing has been queued yet.
    if (last_capture_time_ms_sent_ == 0 ||
        last_capture_time_ms_sent_ < corrected_time_ms) {
      last_capture_time_ms_sent_ = corrected_time_ms;
      SendTrace(kRtpTraceCategory, 'S', "PacedSend",
                static_cast<uint64_t>(corrected_time_ms),
                {{"capture_time_ms", corrected_time_ms}});
    }
    return true;
  }

  PacketOptions options;
  int packet_id = -1;
  // A number that could not be written is used up but not announced: the
  // packet does not carry it.
  if (UpdateTransportSequenceNumber(packet.get(), &packet_id)) {
    options.packet_id = packet_id;
    // Feedback is told about the packet before the transport gets it, so a report from the
    // receiver cannot arrive ahead of the record it refers to.
    AddPacketToTransportFeedback(static_cast<uint16_t>(packet_id), *packet,
                                 PacingInfo());
  }
  // Reading the id back from options discards a number that was allocated but could not be
  // written, so the observer below is not told about it.
  packet_id = options.packet_id;
  UpdateDelayStatistics(capture_time_ms, now);
  if (packet_id != -1 && capture_time_ms > 0 && send_packet_observer_) {
    send_packet_observer_->OnSendPacket(static_cast<uint16_t>(packet_id),
                                        capture_time_ms, packet->Ssrc());
  }
  const bool sent = SendPacketToNetwork(*packet, &options);
  if (sent) {
    {
      rtc::CritScope lock(&send_critsect_);
      media_has_been_sent_ = true;
    }
    UpdateRtpStats(*packet, false, false, false);
  }
  // Stored whether or not the transport took it: a NACK can still repair it.
  if (storage == kAllowRetransmission)
    packet_history_.PutRtpPacket(std::move(packet), kAllowRetransmission, true);
  return sent;
}

// Called by the pacer when a queued packet is due. True means the pacer is finished with the
// packet, which includes cases where nothing is sent: sending disabled, another SSRC, or a packet
// no longer stored. False means that building or sending it failed.
bool RTPSender::TimeToSendPacket(uint32_t ssrc,
                                 uint16_t sequence_number,
                                 int64_t capture_time_ms,
                                 bool retransmission,
                                 const PacingInfo& pacing_info) {
  if (!SendingMedia())
    return true;
  // Held until the end, because the iterator cached has to stay valid across the send for the
  // erase below.
  rtc::CritScope cache_lock(&retransmit_cache_crit_);
  std::optional<uint32_t> own_ssrc;
  int32_t rtx;
  {
    rtc::CritScope lock(&send_critsect_);
    own_ssrc = ssrc_;
    rtx = rtx_;
  }
  if (!own_ssrc || ssrc != *own_ssrc)
    return true;
  std::unique_ptr<RtpPacketToSend> packet;
  auto cached = retransmit_cache_.end();
  // Audio retransmissions come from their own cache and everything else from the history. A copy
  // is sent, so that the cached packet is still there for another try if the send fails.
  if (audio_configured_ && retransmission) {
    cached = std::find_if(
        retransmit_cache_.begin(), retransmit_cache_.end(),
        [&](const auto& p) { return p->SequenceNumber() == sequence_number; });
    if (cached == retransmit_cache_.end())
      return true;
    packet = std::make_unique<RtpPacketToSend>(**cached);
  } else {
    packet = packet_history_.GetPacketAndSetSendTime(sequence_number, 0,
                                                     retransmission, false);
  }
  if (!packet)
    return true;
  const bool send_over_rtx = retransmission && (rtx & 1);
  const bool ok = PrepareAndSendPacket(std::move(packet), send_over_rtx,
                                       retransmission, pacing_info, false);
  if (ok && !retransmission) {
    // Clears the mark only if this was the last packet queued. With 100 and 101 queued the mark is
    // 101: sending 100 leaves it, and sending 101 sets it to -1, which allows the direct route
    // again. The atomic compare keeps a packet queued meanwhile from losing its mark.
    int32_t expected = sequence_number;
    last_paced_media_seq_.compare_exchange_strong(expected, -1);
  }
  if (ok && cached != retransmit_cache_.end())
    retransmit_cache_.erase(cached);
  return ok;
}

// Wraps a media packet for the RTX stream: same header and extensions, but with the RTX payload
// type, SSRC and numbering, and the original number in front of the payload. Returns null if
// sending is disabled or if the RTX SSRC or payload mapping is missing.
std::unique_ptr<RtpPacketToSend> RTPSender::BuildRtxPacket(
    const RtpPacketToSend& packet) {
  auto rtx_packet = std::make_unique<RtpPacketToSend>(
      &rtp_header_extension_map_, packet.size() + kSenderRtxHeaderSize,
      static_cast<int>(mode_));
  rtx_packet->CopyHeaderOf(packet);
  {
    rtc::CritScope lock(&send_critsect_);
    if (!sending_media_)
      return nullptr;
    auto it =
        rtx_payload_type_map_.find(static_cast<int8_t>(packet.PayloadType()));
    if (it == rtx_payload_type_map_.end() || !ssrc_rtx_) {
      RTC_LOG(LS_VERBOSE) << "<RQSE> BuildRtxPacket rtx_payload_type_map_ can "
                             "not find payload type for "
                          << int{packet.PayloadType()};
      return nullptr;
    }
    // These replace values that CopyHeaderOf just copied, so they have to come after it.
    rtx_packet->SetPayloadType(static_cast<uint8_t>(it->second));
    rtx_packet->SetSequenceNumber(sequence_number_rtx_++);
    rtx_packet->SetSsrc(*ssrc_rtx_);
  }
  const auto media_payload = packet.payload();
  uint8_t* payload =
      rtx_packet->AllocatePayload(media_payload.size() + kSenderRtxHeaderSize);
  if (!payload)
    return nullptr;
  // Big-endian, as RTP requires: original number 0x1234 becomes the bytes 12 34. The receiver
  // needs it to put the packet back in its place in the media stream.
  WriteBE16(payload, packet.SequenceNumber());
  if (!media_payload.empty()) {
    std::memcpy(payload + kSenderRtxHeaderSize, media_payload.data(),
                media_payload.size());
  }
  rtx_packet->set_capture_time_ms(packet.capture_time_ms());
  return rtx_packet;
}

// Last step for packets from the pacer and for retransmissions: refreshes the send-time
// extensions, assigns a transport-wide number, sends, and updates the statistics. It takes over
// the packet, which is gone afterwards even on failure.
bool RTPSender::PrepareAndSendPacket(std::unique_ptr<RtpPacketToSend> packet,
                                     bool send_over_rtx,
                                     bool is_retransmit,
                                     const PacingInfo& pacing_info,
                                     bool is_padding) {
  const int64_t capture_time_ms = packet->capture_time_ms();
  // The marker is on a frame's last packet, so its first sending ends the PacedSend span. A
  // retransmission must not end the span a second time.
  if (!is_retransmit && packet->Marker()) {
    SendTrace(kRtpTraceCategory, 'F', "PacedSend",
              static_cast<uint64_t>(capture_time_ms));
  }
  SendTrace(kRtpTraceCategory, 'I', "PrepareAndSendPacket", 0,
            {{"timestamp", packet->Timestamp()},
             {"seqnum", packet->SequenceNumber()}});
  std::unique_ptr<RtpPacketToSend> to_send = std::move(packet);
  if (send_over_rtx) {
    to_send = BuildRtxPacket(*to_send);
    if (!to_send)
      return false;
  }
  const int64_t now = clock_->TimeInMilliseconds();
  to_send->set_capture_time_ms(capture_time_ms);
  WriteSendTimeExtensions(to_send.get(), now, /*always_write_offset=*/true);

  PacketOptions options;
  int packet_id = -1;
  if (UpdateTransportSequenceNumber(to_send.get(), &packet_id)) {
    options.packet_id = packet_id;
    AddPacketToTransportFeedback(static_cast<uint16_t>(packet_id), *to_send,
                                 pacing_info);
  }
  packet_id = options.packet_id;
  // A retransmission would add the time spent waiting for the NACK to the delay figures, so only
  // first sendings count.
  if (!send_over_rtx && !is_retransmit) {
    UpdateDelayStatistics(capture_time_ms, now);
    if (packet_id != -1 && capture_time_ms > 0 && send_packet_observer_) {
      send_packet_observer_->OnSendPacket(static_cast<uint16_t>(packet_id),
                                          capture_time_ms, to_send->Ssrc());
    }
  }
  const bool sent = SendPacketToNetwork(*to_send, &options);
  if (sent) {
    {
      rtc::CritScope lock(&send_critsect_);
      media_has_been_sent_ = true;
    }
    UpdateRtpStats(*to_send, send_over_rtx, is_retransmit, is_padding);
  }
  return sent;
}

// The one place where packets are handed to the transport. Callers set options->packet_id
// beforehand, and the remaining fields are filled from the packet here. Returns false if there is
// no transport or it refuses the packet.
bool RTPSender::SendPacketToNetwork(const RtpPacketToSend& packet,
                                    PacketOptions* options) {
  // Stays -1 unless the transport accepts the packet, and this value is what the trace event shows
  // as sent.
  int64_t bytes_sent = -1;
  if (transport_) {
    UpdateRtpOverhead(packet);
    const int64_t now = clock_->TimeInMilliseconds();
    if (audio_configured_) {
      AudioDelayStatistics::Instance().OnPacketSent(packet.Timestamp(), now,
                                                    packet.Ssrc());
      // The counter goes up before padding is tested, so padding packets use up part of the short
      // initial log as well.
      if (audio_packets_logged_++ <= 5 && packet.padding_size() == 0) {
        RTC_LOG(LS_INFO) << "<RQSE> send a_pkt to net: idx="
                         << audio_packets_logged_ << ", ssrc:" << packet.Ssrc()
                         << ", sn:" << packet.SequenceNumber()
                         << ", tm:" << packet.Timestamp()
                         << ", cost:" << (now - packet.capture_time_ms());
      }
    } else if (packet.frame_type_ == kVideoFrameKey &&
               packet.fec_packet_count_ == 0 && packet.Marker()) {
      ++video_key_packets_logged_;
      PictureIdForFecH264Info info;
      const bool parsed = packet.GetPictureIdForFecH264(&info);
      RTC_LOG(LS_INFO) << "<RQSE> send v_key_pkt to net: idx="
                       << video_key_packets_logged_
                       << ", ssrc:" << packet.Ssrc()
                       << ", sn_num:" << (parsed ? int{info.frame_tag} : -1)
                       << ", sn:" << packet.SequenceNumber()
                       << ", tm:" << packet.Timestamp()
                       << ", pid:" << (parsed ? int{info.picid} : -1)
                       << ", cost:" << (now - packet.capture_time_ms());
    }
    options->marker = packet.Marker() ? 1 : 0;
    // RTP stores the padding length in one byte, so 255 is the largest value and it fits the cast.
    options->padding_size = static_cast<uint8_t>(packet.padding_size());
    options->payload_type = packet.PayloadType();
    options->ssrc = packet.Ssrc();
    options->sequence_number = packet.SequenceNumber();
    options->timestamp = packet.Timestamp();
    if (transport_->SendRtp(packet.data(), packet.size(), *options))
      bytes_sent = static_cast<int64_t>(packet.size());
  }
  SendTrace(
      kRtpTraceCategory, 'I', "RTPSender::SendPacketToNetwork", 0,
      {{"size", static_cast<int64_t>(packet.size())}, {"sent", bytes_sent}});
  if (bytes_sent <= 0) {
    RTC_LOG(LS_WARNING) << "<RQSE> Transport failed to send packet.";
    return false;
  }
  return true;
}

// Assigns a transport-wide number and writes it into the packet. Only a true result means the
// packet carries *packet_id; after false the value may have been set without being written.
bool RTPSender::UpdateTransportSequenceNumber(RtpPacketToSend* packet,
                                              int* packet_id) {
  rtc::CritScope lock(&send_critsect_);
  if (!rtp_header_extension_map_.IsRegistered(
          kRtpExtensionTransportSequenceNumber)) {
    // The switch is process-wide: one stream without the extension turns
    // audio bandwidth adaptation off for every stream.
    const int32_t adapt = gray_switches.enable_audio_bw_adpt.load();
    // Values 0 and 4 are left as they are. Setting the switch to 0 also affects
    // SendToPacerOrNetwork, where a non-zero switch lets packets of priority 0 be paced.
    if (adapt != 0 && adapt != 4) {
      gray_switches.enable_audio_bw_adpt = 0;
      RTC_LOG(LS_INFO) << "<RQSE> #audio_twcc because sfu not support "
                          "audio_twcc "
                          "ZephGlobalConfig::qos_config.enable_audio_bw_adpt "
                          "is change to "
                       << 0;
    }
    return false;
  }
  if (audio_configured_ && !audio_twcc_logged_) {
    audio_twcc_logged_ = true;
    RTC_LOG(LS_INFO) << "<RQSE> #audio_twcc audio_twcc_is_enable ";
  }
  // Reached only once the extension is known to be registered, so a stream that cannot carry the
  // numbers does not use any up.
  if (!transport_sequence_number_allocator_)
    return false;
  *packet_id = transport_sequence_number_allocator_->AllocateSequenceNumber();
  if (!packet->SetExtension<TransportSequenceNumber>(
          static_cast<uint16_t>(*packet_id))) {
    return false;
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE>  RTPSender::UpdateTransportSequenceNumber "
                      << " seq_num " << packet->SequenceNumber()
                      << " packet_id " << *packet_id << " hdrsz "
                      << packet->headers_size() << " plsz "
                      << packet->payload_size();
  return true;
}

// Reports the packet for bandwidth estimation, and for video picks up the latest network estimate
// at the same time, so the video sender is updated with each packet that gets a number.
void RTPSender::AddPacketToTransportFeedback(uint16_t packet_id,
                                             const RtpPacketToSend& packet,
                                             const PacingInfo& pacing_info) {
  // By default only payload and padding count. With 20 header bytes and 500 of payload the size is
  // 500, or 520 when overhead is included.
  size_t packet_size = packet.payload_size() + packet.padding_size();
  if (send_side_bwe_with_overhead_ ||
      (mode_ == kSenderExtendedHeaderMode && audio_configured_)) {
    packet_size = packet.size();
  }
  if (!transport_feedback_observer_)
    return;
  transport_feedback_observer_->AddPacket(SSRC(), packet_id, packet_size,
                                          pacing_info);
  if (!audio_configured_) {
    NetworkParameters params;
    transport_feedback_observer_->GetNetworkParameters(
        &params.bitrate_bps, &params.congestion_loss_rate,
        &params.background_loss_rate, &params.more_like_congestion,
        &params.rtt_ms, &params.downlink_loss_rate, &params.carried_value);
    {
      // The lock covers only the copy that LastNetworkParameters reads, and is released before the
      // video sender is called with the local values.
      rtc::CritScope lock(&network_params_crit_);
      network_params_ = params;
    }
    if (video_)
      video_->OnChangedNetworkParameters(params);
  }
}

NetworkParameters RTPSender::LastNetworkParameters() const {
  rtc::CritScope lock(&network_params_crit_);
  return network_params_;
}

// Rate() has no value when there is too little data in the window; that is reported as 0, here and
// in the two methods below.
uint32_t RTPSender::BitrateSent() const {
  rtc::CritScope lock(&statistics_crit_);
  return total_bitrate_sent_.Rate(clock_->TimeInMilliseconds()).value_or(0);
}

uint32_t RTPSender::NackOverheadRate() const {
  rtc::CritScope lock(&statistics_crit_);
  return nack_bitrate_sent_.Rate(clock_->TimeInMilliseconds()).value_or(0);
}

uint32_t RTPSender::PaddingBitrateSent() const {
  rtc::CritScope lock(&statistics_crit_);
  return padding_bitrate_sent_.Rate(clock_->TimeInMilliseconds()).value_or(0);
}

void RTPSender::GetDataCounters(StreamDataCounters* rtp_stats,
                                StreamDataCounters* rtx_stats) const {
  rtc::CritScope lock(&statistics_crit_);
  *rtp_stats = rtp_stats_;
  *rtx_stats = rtx_rtp_stats_;
}

// Reports total and NACK bitrates, and does nothing before an SSRC is set. The SSRC is read before
// statistics_crit_ is taken, so the two locks are not nested. Notify runs with statistics_crit_
// held, so the callback must not wait for a thread that needs it.
void RTPSender::ProcessBitrate() {
  if (!bitrate_callback_)
    return;
  const std::optional<uint32_t> ssrc = [&] {
    rtc::CritScope lock(&send_critsect_);
    return ssrc_;
  }();
  if (!ssrc)
    return;
  const int64_t now = clock_->TimeInMilliseconds();
  rtc::CritScope lock(&statistics_crit_);
  bitrate_callback_->Notify(total_bitrate_sent_.Rate(now).value_or(0),
                            nack_bitrate_sent_.Rate(now).value_or(0), *ssrc);
}

// Counts a packet that the transport accepted. The transmitted counter includes every packet, and
// padding, fec and retransmitted are subsets of it, so they must not be added to it. RTX packets
// go to a counter set of their own.
void RTPSender::UpdateRtpStats(const RtpPacketToSend& packet,
                               bool is_rtx,
                               bool is_retransmit,
                               bool is_padding) {
  const int64_t now = clock_->TimeInMilliseconds();
  // Both calls take send_critsect_, so they are made before statistics_crit_ is locked.
  const uint32_t ssrc = SSRC();
  const bool is_fec = IsFecPacket(packet);
  rtc::CritScope lock(&statistics_crit_);
  total_bitrate_sent_.Update(packet.size(), now);
  StreamDataCounters* counters = is_rtx ? &rtx_rtp_stats_ : &rtp_stats_;
  // -1 marks a stream that has not sent yet; the media and RTX counters each have their own first
  // time.
  if (counters->first_packet_time_ms == -1) {
    counters->first_packet_time_ms = now;
    if (!audio_configured_) {
      PictureIdForFecH264Info info;
      const bool parsed = packet.GetPictureIdForFecH264(&info);
      RTC_LOG(LS_INFO) << "<RQSE> first video pkt to net ssrc:" << ssrc
                       << ", sn_num:"
                       << (parsed ? int{info.packet_index} + 1 : -1)
                       << ", sn:" << packet.SequenceNumber()
                       << ", tm:" << packet.Timestamp()
                       << ", pid:" << (parsed ? int{info.picid} : -1);
    }
  }
  if (is_padding) {
    padding_bitrate_sent_.Update(packet.size(), now);
    padding_packet_rate_.Update(1, now);
    CountPacket(packet, &counters->padding);
  }
  if (is_fec)
    CountPacket(packet, &counters->fec);
  if (is_retransmit) {
    CountPacket(packet, &counters->retransmitted);
    nack_bitrate_sent_.Update(packet.size(), now);
  }
  CountPacket(packet, &counters->transmitted);
  if (rtp_stats_callback_)
    rtp_stats_callback_->DataCountersUpdated(*counters, ssrc);

  if (is_padding)
    return;
  // A frame is counted by its first sending: a resent marker packet (not
  // newer than the last counted one) counts nothing. RTX packets carry their
  // own numbering and never reach this count.
  if (is_rtx)
    return;
  // While no frame has been counted there is no number to compare with, so the test is skipped.
  // After that, with 105 as the last number, a resent 103 stops here and 106 goes on. The
  // comparison handles wrap-around, so 0 is newer than 65535.
  if ((frame_counts_.key_frames != 0 || frame_counts_.delta_frames != 0) &&
      !IsNewerSequenceNumber(packet.SequenceNumber(),
                             last_counted_sequence_number_)) {
    return;
  }
  last_counted_sequence_number_ = packet.SequenceNumber();
  // A frame is counted at its marker packet, once however many packets it has. Audio frames are
  // not counted.
  if (!audio_configured_ && packet.Marker()) {
    if (packet.frame_type_ == kVideoFrameKey)
      ++frame_counts_.key_frames;
    else if (packet.frame_type_ == kVideoFrameDelta)
      ++frame_counts_.delta_frames;
    if (frame_count_observer_)
      frame_count_observer_->FrameCountUpdated(frame_counts_, ssrc);
  }
}

// Tells the observer only when the header size differs from that of the packet before, and calls
// it after releasing the lock. Media and RTX packets share the remembered size.
void RTPSender::UpdateRtpOverhead(const RtpPacketToSend& packet) {
  if (!overhead_observer_)
    return;
  {
    rtc::CritScope lock(&send_critsect_);
    if (packet.headers_size() == rtp_overhead_bytes_per_packet_)
      return;
    rtp_overhead_bytes_per_packet_ = packet.headers_size();
  }
  overhead_observer_->OnOverheadChanged(packet.headers_size());
}

// Keeps the delay from capture to send for the last second and reports its average and maximum.
// Packets without a positive capture time are skipped, since no delay can be computed for them.
void RTPSender::UpdateDelayStatistics(int64_t capture_time_ms, int64_t now_ms) {
  if (capture_time_ms <= 0 || !send_side_delay_observer_)
    return;
  const std::optional<uint32_t> ssrc = [&] {
    rtc::CritScope lock(&send_critsect_);
    return ssrc_;
  }();
  if (!ssrc)
    return;
  int avg_delay_ms = 0;
  int max_delay_ms = 0;
  {
    rtc::CritScope lock(&statistics_crit_);
    // Keyed by send time in milliseconds, so of several packets sent in the same millisecond only
    // the last one's delay is kept.
    send_delays_[now_ms] = static_cast<int32_t>(now_ms - capture_time_ms);
    send_delays_.erase(
        send_delays_.begin(),
        send_delays_.lower_bound(now_ms - kSendSideDelayWindowMs));
    int64_t sum = 0;
    int64_t count = 0;
    // upper_bound leaves out an entry exactly 1000 ms old, which the erase above keeps. At now =
    // 5000 the average covers send times 4001 to 5000.
    for (auto it = send_delays_.upper_bound(now_ms - kSendSideDelayWindowMs);
         it != send_delays_.end(); ++it) {
      max_delay_ms = std::max(max_delay_ms, it->second);
      sum += it->second;
      ++count;
    }
    if (count == 0)
      return;
    // Adding half the count rounds to the nearest value: delays of 10 and 13 give (23 + 1) / 2 =
    // 12.
    avg_delay_ms = static_cast<int>((sum + count / 2) / count);
  }
  send_side_delay_observer_->SendSideDelayUpdated(avg_delay_ms, max_delay_ms,
                                                  *ssrc);
}

// Recognizes FEC inside RED: the packet's own type is the RED type, and the first payload byte,
// the RED header of a single block, holds the FEC type. The payload therefore has to be checked
// for being empty first.
bool RTPSender::IsFecPacket(const RtpPacketToSend& packet) const {
  if (audio_configured_)
    return false;
  const auto payload = packet.payload();
  if (payload.empty())
    return false;
  rtc::CritScope lock(&send_critsect_);
  const int payload_type = packet.PayloadType();
  if (red_payload_type_ >= 0 && payload_type == red_payload_type_ &&
      payload[0] == ulpfec_payload_type_) {
    return true;
  }
  return rsfec_red_payload_type_ >= 0 &&
         payload_type == rsfec_red_payload_type_ &&
         payload[0] == rsfec_payload_type_;
}

// Empties the pacer's video queue when it has grown too long, then raises video_dropped_ if the
// pacer's last clean time has changed since the previous call, whoever caused the clean-up.
void RTPSender::DropVideoFrameIfNeed() {
  // Level 0 gives 1000 ms, 2 gives 2000 and 4 gives 3000; the clamp keeps levels outside 0 to 4
  // within that range.
  const int32_t threshold = std::clamp(
      gray_switches.bbr_video_clean_level().load() * 500 + 1000, 1000, 3000);
  const int32_t video_buffer_ms = link_status_->video_buffer_ms;
  const int32_t screen_buffer_ms = link_status_->screen_buffer_ms;
  if (gray_switches.enable_low_bw_for_min_pacing.load()) {
    // With this switch on, both the pacer's own wait and the link's estimate have to exceed the
    // threshold, so one high reading is not enough. Without it the estimate alone decides. The
    // screen limit works by itself in both cases.
    if ((paced_sender_->VideoQueueWaitMs() > threshold &&
         video_buffer_ms > threshold) ||
        screen_buffer_ms >= kScreenCleanBufferMs) {
      paced_sender_->CleanPacedAllVideoBuffer();
      RTC_LOG(LS_INFO) << "<RQSE>  #audio_first CleanPacedAllVideoBuffer "
                          "Becase  VideoBufferTime big than 1000ms ";
    }
  } else if (video_buffer_ms > threshold ||
             screen_buffer_ms >= kScreenCleanBufferMs) {
    paced_sender_->CleanPacedAllVideoBuffer();
  }

  int64_t clean_time = -1;
  paced_sender_->LastCleanTimeMs(&clean_time);
  // -1 means no clean time has been seen yet. The first call only takes the current one as its
  // baseline, so an earlier clean-up is not reported as new.
  if (last_pacesend_queue_delete_time_ == -1) {
    last_pacesend_queue_delete_time_ = clean_time;
    return;
  }
  if (last_pacesend_queue_delete_time_ != clean_time) {
    if (gray_switches.enable_bbr.load())
      packet_history_.SetLastQueueDeleteTime(clean_time);
    RTC_LOG(LS_VERBOSE) << "<RQSE>  drop_video_frame_if_need  "
                           "last_pacesend_queue_delete_time_"
                        << last_pacesend_queue_delete_time_
                        << " current_pacesend_queue_delete_time " << clean_time
                        << " audio_configured_ " << audio_configured_
                        << " screen_configured_ " << screen_configured_
                        << " handle " << this;
    last_pacesend_queue_delete_time_ = clean_time;
    drop_unreported_ = true;
  }
  // The report is what brings a key frame after the packets the clean-up
  // threw away. Reports stay at least 501 ms apart, but a clean-up inside
  // that interval is reported once it has passed, and a report the RTCP
  // side has not taken yet stays raised: losing either leaves the receiver
  // without a picture it can decode until the next periodic key frame.
  const int64_t now = clock_->TimeInMilliseconds();
  // With a report at 1000, a clean-up at 1200 stays in drop_unreported_ and is reported by the
  // first call at 1501 or later.
  if (drop_unreported_ && now - last_drop_report_ms_ >= kDropReportIntervalMs) {
    last_drop_report_ms_ = now;
    drop_unreported_ = false;
    video_dropped_ = true;
  }
}

// Thins out the queue by dropping upper temporal layers, which lower layers do not need for
// decoding. Screen content is judged by its own buffer; camera video only while the network is
// marked as not ok.
void RTPSender::DropPacedTemporalLayersIfNeed(bool is_screen) {
  const bool bbr = gray_switches.enable_bbr.load() != 0;
  const int32_t screen_buffer_ms = link_status_->screen_buffer_ms;
  if (bbr && is_screen && screen_buffer_ms >= kScreenDropLayerBufferMs) {
    paced_sender_->SetDropTemporalLayer(true, 1);
    RTC_LOG(LS_INFO) << "<RQSE> rtp sender drop pace sender screen t1 and t2 "
                        "frame  screen_buffer_ms"
                     << screen_buffer_ms;
  }
  const int32_t level = gray_switches.video_drop_level().load() + 1;
  if (!bbr || is_screen || link_status_->g_is_network_ok)
    return;
  const int32_t video_buffer_ms = link_status_->video_buffer_ms;
  // The level scales both limits. At drop level 0 the factor is 1: more than 250 ms of layer 2
  // drops layer 2, and more than 350 ms of video in total drops layers 2 and 1. At drop level 1
  // the limits are 500 and 700.
  if (link_status_->video_t2_buffer_ms > level * 250) {
    paced_sender_->SetDropTemporalLayer(false, 2);
    RTC_LOG(LS_INFO) << "<RQSE> rtp sender drop pace sender video t2  "
                        "Video_buffer_ms"
                     << video_buffer_ms;
  }
  if (video_buffer_ms > level * 350) {
    paced_sender_->SetDropTemporalLayer(false, 2);
    paced_sender_->SetDropTemporalLayer(false, 1);
    RTC_LOG(LS_INFO) << "<RQSE> rtp sender drop pace sender video t1 t2 "
                        "Video_buffer_ms"
                     << video_buffer_ms;
  }
}

// A key frame can be decoded without the frames queued before it, so when the queue is long they
// are dropped to let it out sooner. It also runs for LTR recovery frames. A parameter of 0 turns
// this off.
void RTPSender::CleanPacedBufferForKeyFrame(bool is_screen) {
  const int32_t param = gray_switches.key_and_ltr_clean_param.load();
  if (param == 0)
    return;
  // Values 1 to 4 give 100 to 400 ms, while 5, 6 and 7 are overridden to 600, 800 and 1000. Screen
  // content is allowed three times the limit, so 5 means 1800 ms there.
  int32_t limit_ms = param * 100;
  if (param == 5)
    limit_ms = 600;
  else if (param == 6)
    limit_ms = 800;
  else if (param == 7)
    limit_ms = 1000;
  if (is_screen) {
    const int32_t buffer_ms = link_status_->screen_buffer_ms;
    if (buffer_ms > limit_ms * 3) {
      for (int32_t layer : {2, 1, 0})
        paced_sender_->SetDropTemporalLayer(true, layer);
      RTC_LOG(LS_INFO) << "<RQSE>  #audio_first CleanPacedAllSceenBuffer "
                          "Becase  screenBufferTime big buffer_pacing_ms:"
                       << buffer_ms << " the:" << limit_ms * 3
                       << " buffer_ms:" << paced_sender_->ScreenQueueWaitMs();
    }
    return;
  }
  const int32_t buffer_ms = link_status_->video_buffer_ms;
  if (buffer_ms > limit_ms) {
    // Dropping layers 2, 1 and 0 covers the base layer too, so earlier frames in these layers do
    // not remain ahead of the new one.
    for (int32_t layer : {2, 1, 0})
      paced_sender_->SetDropTemporalLayer(false, layer);
    RTC_LOG(LS_INFO) << "<RQSE>  #audio_first CleanPacedAllVideoBuffer "
                        "Becase  VideoBufferTime big buffer_pacing_ms:"
                     << buffer_ms << " the:" << limit_ms
                     << " buffer_ms:" << paced_sender_->VideoQueueWaitMs();
  }
}

// Reports, and clears, that frames were lost on the sending side. If the history's flag is raised
// the method returns at once, leaving video_dropped_ for the next call. The exchange reads and
// clears in one step, so a drop raised at the same moment on another thread is not lost.
bool RTPSender::TakeVideoDroppedFlag() {
  if (packet_history_.TakeStaleResendFlag())
    return true;
  if (!gray_switches.enable_bbr.load())
    return false;
  return video_dropped_.exchange(false);
}

}  // namespace webrtc_qos
