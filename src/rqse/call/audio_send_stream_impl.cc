/*
 * Connects one published audio stream to the call's send transport through an RTP/RTCP module that
 * it creates and owns. Construction configures that module with sending off, adds it to the packet
 * router and builds the audio dynamic control; Start then turns sending on. Encoded frames go
 * through SendAudioData into the module, which reports its packet and RTCP counters back through
 * the observer callbacks. GetStats combines those counters with bitrates and process-wide delay
 * figures, and subtracts a snapshot taken at the last reset. The stats lock guards the counters,
 * level and duration extremes and first-send times that these paths share.
 */
#include "rqse/call/audio_send_stream_impl.h"

#include <cstring>
#include <string>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "base/system_wrappers/field_trial.h"
#include "rqse/audio_dynamic_control/audio_dynamic_control_impl.h"
#include "rqse/call/rtp_transport_controller_send.h"
#include "rqse/call/stat_event_callback.h"
#include "rqse/congestion_controller/bbr/network_types.h"
#include "rqse/rqse.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/audio_delay_statistics.h"
#include "rqse/rtp_rtcp/rtp_rtcp_impl.h"
#include "rqse/rtp_rtcp/rtp_utility.h"

namespace webrtc_qos {

namespace {

// Added to the uplink delay when the engine holds no device delay.
constexpr int32_t kDefaultDeviceDelayMs = 30;

}  // namespace

// The start time taken here is the origin for the first-packet and first-frame events: a first
// frame sent 35 ms after construction is reported with a cost of 35.
AudioSendStreamImpl::AudioSendStreamImpl(const AudioSendStreamConfig& config)
    : config_(config),
      clock_(webrtc::Clock::GetRealTimeClock()),
      start_ms_(clock_->TimeInMilliseconds()) {
  RtpTransportControllerSendInterface* transport = config_.transport_controller;
  RTC_CHECK(transport != nullptr);
  SendSideCongestionControllerBbr* controller =
      transport->GetCongestionController();

  RtpRtcp::Configuration rtp;
  rtp.audio = true;
  rtp.receiver_only = false;
  rtp.clock = clock_;
  rtp.outgoing_transport = config_.transport;
  rtp.notify_context = config_.notify;
  rtp.transport_feedback_callback = transport->GetTransportFeedbackObserver();
  rtp.paced_sender = transport->GetPacketSender();
  rtp.transport_sequence_number_allocator = transport->GetPacketRouter();
  // A transport may have no congestion controller. The module then gets no retransmission limiter,
  // and the engine mode at the end of this constructor is not passed on.
  rtp.retransmission_rate_limiter =
      controller ? controller->GetRetransmissionRateLimiter() : nullptr;
  rtp.rtcp_packet_type_counter_observer = this;
  rtp.mode = static_cast<uint32_t>(config_.mode);
  rtp.link_status = config_.context;
  rtp_rtcp_ = CreateRtpRtcp(rtp);

  // Sending stays off while the SSRC, clock rate, payload and header extensions are being set;
  // Start switches it on.
  rtp_rtcp_->SetSendingStatus(false);
  rtp_rtcp_->SetSendingMediaStatus(false);
  rtp_rtcp_->SetRTCPStatus(RtcpMode::kCompound);
  rtp_rtcp_->SetSSRC(config_.ssrc);
  rtp_rtcp_->SetCNAME(config_.cname.c_str());
  const int8_t pt = static_cast<int8_t>(config_.pt);
  rtp_rtcp_->SetRtpClockRate(pt, static_cast<int32_t>(config_.spl_rt));
  // The codec registration holds at most 31 characters of the name.
  char name[32] = {};
  // strncpy writes no terminator when it cuts a long name, so the zero-filled buffer and the size
  // less one keep the last byte zero.
  std::strncpy(name, config_.payload_name.c_str(), sizeof(name) - 1);
  rtp_rtcp_->RegisterSendPayload(name, pt, config_.spl_rt, config_.chn_cnt, 0);
  rtp_rtcp_->RegisterSendChannelRtpStatisticsCallback(this);

  // This is a prefix test: a trial value of "Enabled-1" passes, while an empty value or "Disabled"
  // leaves the content type extension unregistered.
  const bool content_type_enabled =
      webrtc::field_trial::FindFullName("WebRTC-VideoContentTypeExtension")
          .rfind("Enabled", 0) == 0;
  for (const auto& [uri, id] : config_.extensions) {
    const RTPExtensionType type = StringToRtpExtensionType(uri);
    if (type == kRtpExtensionVideoContentType && !content_type_enabled)
      continue;
    const uint8_t ext_id = static_cast<uint8_t>(id & 0xff);
    // A refused registration ends the process, so the configured extensions must be acceptable to
    // the module, apart from the content type one skipped above.
    RTC_CHECK(0 == rtp_rtcp_->RegisterSendRtpHeaderExtension(type, ext_id))
        << "0 == rtp_rtcp_module_->RegisterSendRtpHeaderExtension( "
           "StringToRtpExtensionType(extension), id)";
  }
  // The router is handed a raw pointer while this object keeps ownership, so the destructor has to
  // take the module out again before freeing it.
  transport->GetPacketRouter()->AddSendRtpModule(rtp_rtcp_.get());

  AudioDynamicControlConfig adc;
  adc.pt = config_.pt;
  adc.payload_name = config_.payload_name;
  adc.def_brt = static_cast<int32_t>(config_.def_bw);
  adc.smpl_rt = static_cast<int32_t>(config_.spl_rt);
  adc.chnl_cnt = config_.chn_cnt;
  adc.cfg_eng_mode = config_.engine_mode;
  dynamic_control_ =
      std::make_unique<AudioDynamicControlImpl>(adc, config_.context);
  // The mode is read back from the dynamic control rather than taken from the config, so the
  // congestion controller follows the mode the control reports.
  engine_mode_ = dynamic_control_->GetEngineMode();
  if (controller)
    controller->SetEngineMode(engine_mode_);
}

AudioSendStreamImpl::~AudioSendStreamImpl() {
  // A stream that was sending says goodbye (RTCP BYE) while its transport
  // is still there, so a receiver need not wait for its time-out.
  rtp_rtcp_->SetSendingStatus(false);
  // This must come before the module is reset, or the router would be left with a dangling
  // pointer.
  config_.transport_controller->GetPacketRouter()->RemoveSendRtpModule(
      rtp_rtcp_.get());
  dynamic_control_.reset();
  // The module holds this object as its counter observer, so it is destroyed here, while the lock
  // and counters its callbacks use still exist.
  rtp_rtcp_.reset();
}

void AudioSendStreamImpl::Start() {
  rtp_rtcp_->SetSendingStatus(true);
  rtp_rtcp_->SetSendingMediaStatus(true);
}

void AudioSendStreamImpl::SetSuspended(bool suspended) {
  suspended_ = suspended;
  RTC_LOG(LS_INFO) << "SetSuspended is_suspended_ " << suspended
                   << " ,ssrc:" << config_.ssrc
                   << " ,track_id_:" << config_.track_name;
}

// The pointer stays owned by the stream and is valid only until the stream is destroyed.
AudioDynamicControl* AudioSendStreamImpl::dynamic_control() {
  return dynamic_control_.get();
}

bool AudioSendStreamImpl::SendAudioData(const rqse_audio_frame& frame) {
  // A level of 128 or above is refused by the sender, which keeps the
  // previous one.
  rtp_rtcp_->SetAudioLevel(frame.byte);
  rtp_rtcp_->SetAudioRankingLevel(frame.byte, frame.level);
  {
    std::lock_guard<std::mutex> lock(stats_lock_);
    // Here -1 means no level since the last reset, so the first frame always sets the minimum:
    // levels 40, 25, 60 leave 25. Frames count even if the module then refuses them.
    if (min_audio_level_ == -1 || min_audio_level_ > frame.byte)
      min_audio_level_ = frame.byte;
    if (frame.duration_us > max_frame_value_)
      max_frame_value_ = frame.duration_us;
  }
  // Truncated toward zero, as the delay statistics expect.
  const int64_t capture_ms = frame.capture_time_us / 1000;
  const bool sent = rtp_rtcp_->SendOutgoingData(
      static_cast<int32_t>(frame.frame_kind), static_cast<int8_t>(frame.pt),
      frame.timestamp, capture_ms, frame.data, frame.length, nullptr, nullptr,
      nullptr);
  if (sent) {
    // Only a frame with data has its capture time recorded under its RTP timestamp; one the module
    // took without data is just counted.
    if (frame.data && frame.length != 0)
      AudioDelayStatistics::Instance().RecordCaptureTime(frame.timestamp,
                                                         capture_ms);
    else
      AudioDelayStatistics::Instance().CountEmptyFrame();
  }
  return sent;
}

void AudioSendStreamImpl::OnSendTime(int64_t now_ms) {
  {
    std::lock_guard<std::mutex> lock(stats_lock_);
    // Zero stands for nothing sent yet. The check and the store share one lock scope, so two
    // threads cannot both report, and the log and event run after the lock is released.
    if (first_frame_sent_ms_ != 0)
      return;
    first_frame_sent_ms_ = now_ms;
  }
  RTC_LOG(LS_INFO) << "[first_frame] is_first frame audio send " << now_ms
                   << " ssrc " << config_.ssrc;
  if (config_.stat_event) {
    config_.stat_event->OnFirstFramePubAudio(
        static_cast<uint32_t>(now_ms - start_ms_), config_.ssrc);
  }
}

void AudioSendStreamImpl::DataCountersUpdated(
    const StreamDataCounters& counters,
    uint32_t ssrc) {
  int64_t first_packet_ms;
  {
    std::lock_guard<std::mutex> lock(stats_lock_);
    // The copy is stored before the early return, so GetStats keeps seeing fresh counters after
    // the first packet has been reported.
    data_counters_ = counters;
    if (first_packet_sent_ms_ != 0)
      return;
    first_packet_sent_ms_ = counters.first_packet_time_ms;
    first_packet_ms = first_packet_sent_ms_;
  }
  RTC_LOG(LS_INFO) << "[first_frame] is_first packet audio send "
                   << first_packet_ms << " start_ms_=" << start_ms_ << " ssrc "
                   << config_.ssrc;
  if (config_.stat_event) {
    config_.stat_event->OnFirstPacketPubAudio(
        static_cast<uint32_t>(first_packet_ms - start_ms_), config_.ssrc);
  }
}

void AudioSendStreamImpl::RtcpPacketTypesCounterUpdated(
    uint32_t ssrc,
    const RtcpPacketTypeCounter& packet_counter) {
  // An update without NACK packets is dropped, so the last counter that had some stays in place
  // for GetStats.
  if (packet_counter.nack_packets == 0)
    return;
  std::lock_guard<std::mutex> lock(stats_lock_);
  rtcp_counter_ = packet_counter;
}

void AudioSendStreamImpl::GetStats(AudioSendStreamStats* stats, bool reset) {
  uint32_t total = 0, video = 0, fec = 0, nack = 0, further = 0;
  rtp_rtcp_->BitrateSent(&total, &video, &fec, &nack, &further);
  AudioSendStreamStats s;
  s.all_bw = total;
  s.retr_bw = nack;
  s.pad_bw = further;
  // With 64000 bps in total, 4000 retransmitted and 2000 of padding, the source rate is 58000. Any
  // FEC share stays inside it.
  s.src_bw = total - nack - further;

  int32_t max_ms = 0, min_ms = 0, avg_ms = 0;
  uint32_t delay_ssrc = 0;
  AudioDelayStatistics::Instance().GetUplinkDelay(&max_ms, &min_ms, &avg_ms,
                                                  &delay_ssrc);
  s.delay_max_ms = max_ms;
  s.delay_min_ms = min_ms;
  s.uplink_delay_ms = avg_ms;
  const int32_t device =
      config_.context ? config_.context->device_delay2_ms.load() : -1;
  // A device delay of 0 counts as known; only a negative one selects the default. An average of 40
  // ms gives 70 without a known device delay.
  s.end_to_end_delay_ms =
      avg_ms + (device >= 0 ? device : kDefaultDeviceDelayMs);
  s.updly = static_cast<uint32_t>(s.end_to_end_delay_ms);

  // The lock is taken only after the call into the module, whose counter callbacks take the same
  // lock.
  std::lock_guard<std::mutex> lock(stats_lock_);
  // Counters keep running, and a reset only moves the baseline: 12 NACK packets now against 5 at
  // the last reset give 7.
  s.nack_ct = rtcp_counter_.nack_packets - rtcp_counter_at_reset_.nack_packets;
  s.rtp_ct = data_counters_.transmitted.packets -
             data_counters_at_reset_.transmitted.packets;
  s.retransmitted_packets = data_counters_.retransmitted.packets -
                            data_counters_at_reset_.retransmitted.packets;
  s.padding_packets =
      data_counters_.padding.packets - data_counters_at_reset_.padding.packets;
  s.padding_rtp_cnt = s.padding_packets;
  s.min_audio_level = min_audio_level_;
  s.max_frame_value = max_frame_value_;
  *stats = s;
  // Copying the baselines under the same lock as the read means no update can slip between two
  // intervals and be lost.
  if (reset) {
    rtcp_counter_at_reset_ = rtcp_counter_;
    data_counters_at_reset_ = data_counters_;
    min_audio_level_ = -1;
    max_frame_value_ = 0;
  }
}

int32_t AudioSendStreamImpl::IncomingRtcpPacket(const uint8_t* packet,
                                                size_t length) {
  // The module answers 0 for a packet it parsed; the call counts non-zero as
  // taken.
  return rtp_rtcp_->IncomingRtcpPacket(packet, length) == 0 ? 1 : 0;
}

void AudioSendStreamImpl::OnPacketArrive(
    const std::vector<ReceivedMediaEntry>& packets) {
  std::vector<PacketArrival> arrivals;
  arrivals.reserve(packets.size());
  // Entries are passed on in order and without filtering by SSRC, with the media key serving as
  // the SSRC; an empty list still reaches the module.
  for (const ReceivedMediaEntry& e : packets) {
    PacketArrival a;
    a.sequence_number = static_cast<uint64_t>(e.media_sequence);
    a.ssrc = e.media_key;
    arrivals.push_back(a);
  }
  rtp_rtcp_->OnPacketArrive(arrivals);
}

}  // namespace webrtc_qos
