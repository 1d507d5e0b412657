/*
 * Joins one stream's RTP sender, RTCP sender and RTCP receiver into a single module, with many
 * calls forwarded straight to one of the three. The RTP sender is absent on a receive-only stream,
 * so the forwarding methods test the pointer and fall back to a neutral result. Process is the
 * periodic pass: it refreshes bitrates, settles the round-trip time, watches for overdue receiver
 * reports and sends reports that are due. The RTCP receiver holds a pointer to the module, through
 * which NACKs and report blocks travel on to the RTP sender. Outgoing RTCP is built from a fresh
 * GetFeedbackState snapshot, and the settled round-trip time is shared under rtt_mutex_.
 */
#include "rqse/rtp_rtcp/rtp_rtcp_impl.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/gray_config.h"
#include "rqse/rtp_rtcp/receive_statistics_impl.h"
#include "rqse/rtp_rtcp/rtcp_packet/voip_metric.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_sender_video.h"

namespace webrtc_qos {

namespace {

// These two bound how long Process waits for a receiver report before it logs a timeout. They do
// not set the pace of outgoing reports, which rtcp_sender_ decides in TimeToSendRTCPReport.
constexpr int64_t kAudioRtcpIntervalMs = 5000;
constexpr int64_t kVideoRtcpIntervalMs = 1000;
// The frame_type value that SendOutgoingData treats as a key frame when it asks whether a report
// is due.
constexpr int32_t kVideoKeyFrame = 3;

// Picks out the settings the RTP sender needs; the RTCP-side ones go directly from the module's
// constructor to the RTCP classes. A field added to both structures has to be copied here too, or
// the sender keeps its default without any error.
RTPSender::Configuration RtpSenderConfig(const RtpRtcp::Configuration& c) {
  RTPSender::Configuration s;
  s.audio = c.audio;
  s.screen_share = c.screen_share;
  s.clock = c.clock;
  s.outgoing_transport = c.outgoing_transport;
  s.paced_sender = c.paced_sender;
  s.transport_sequence_number_allocator = c.transport_sequence_number_allocator;
  s.transport_feedback_callback = c.transport_feedback_callback;
  s.send_bitrate_observer = c.send_bitrate_observer;
  s.send_frame_count_observer = c.send_frame_count_observer;
  s.send_side_delay_observer = c.send_side_delay_observer;
  s.send_packet_observer = c.send_packet_observer;
  s.retransmission_rate_limiter = c.retransmission_rate_limiter;
  s.overhead_observer = c.overhead_observer;
  s.mode = c.mode;
  s.link_status = c.link_status;
  s.fec_worker = c.fec_worker;
  return s;
}

}  // namespace

// The module's constructor reads the clock at once to start its timers, so a null clock has to be
// replaced before construction.
std::unique_ptr<ModuleRtpRtcpImpl> CreateRtpRtcp(
    const RtpRtcp::Configuration& config) {
  if (config.clock)
    return std::make_unique<ModuleRtpRtcpImpl>(config);
  // The caller's configuration is const, so the clock is filled in on a copy.
  RtpRtcp::Configuration with_clock = config;
  with_clock.clock = webrtc::Clock::GetRealTimeClock();
  return std::make_unique<ModuleRtpRtcpImpl>(with_clock);
}

// The RTCP receiver is given `this` while the module is still under construction, so its
// constructor must not call back into the module. The process, bitrate, RTT and timeout-log times
// all start at the present moment, so the first bitrate and RTT passes come a full interval after
// creation rather than on the first Process call.
ModuleRtpRtcpImpl::ModuleRtpRtcpImpl(const Configuration& config)
    : rtcp_sender_(config.audio,
                   config.clock,
                   config.receive_statistics ? config.receive_statistics
                                             : NullObjectReceiveStatistics(),
                   config.rtcp_packet_type_counter_observer,
                   config.outgoing_transport,
                   config.notify_context,
                   static_cast<int32_t>(config.mode),
                   config.link_status),
      rtcp_receiver_(config.clock,
                     config.receiver_only,
                     config.rtcp_packet_type_counter_observer,
                     config.bandwidth_callback,
                     config.intra_frame_callback,
                     config.transport_feedback_callback,
                     this,
                     config.link_status),
      clock_(config.clock),
      audio_(config.audio),
      last_process_time_(config.clock->TimeInMilliseconds()),
      last_bitrate_process_time_(config.clock->TimeInMilliseconds()),
      last_rtt_process_time_(config.clock->TimeInMilliseconds()),
      last_rr_timeout_log_time_(config.clock->TimeInMilliseconds()),
      remote_bitrate_(config.remote_bitrate_estimator),
      rtt_stats_(config.rtt_stats) {
  // A receive-only module leaves rtp_sender_ null for good, which is why the methods below test it
  // before use.
  if (!config.receiver_only) {
    rtp_sender_ = std::make_unique<RTPSender>(RtpSenderConfig(config));
    // The packets carry their capture timestamps without the sender's
    // random offset, so the SR must place its RTP time on that same
    // timeline: handing it the offset would put it up to 2^32 ticks off.
    rtcp_sender_.SetTimestampOffset(0);
  }
  rtcp_receiver_.SetBitrateAllocationObserver(
      config.bitrate_allocation_observer);
  // strnlen stops at the array's size, so a label that fills all 128 bytes with no terminator is
  // still read within bounds.
  rtcp_receiver_.stream_label.assign(
      config.stream_label,
      strnlen(config.stream_label, sizeof(config.stream_label)));
  // Has to come after rtp_sender_ is created, since it sets the limit on both senders and skips a
  // null one.
  SetMaxRtpPacketSize(kStartMaxPacketSize);
}

ModuleRtpRtcpImpl::~ModuleRtpRtcpImpl() = default;

// Goes negative once the pass is overdue. With an interval of 5 ms and a last pass at 1000, a call
// at 1002 returns 3 and a call at 1010 returns -5.
int64_t ModuleRtpRtcpImpl::TimeUntilNextProcess() {
  return last_process_time_ + kProcessIntervalMs - clock_->TimeInMilliseconds();
}

// One periodic pass. The time is read once at the top so that the bitrate and RTT checks and the
// times they store agree with each other. The RTT is settled before any report is sent.
void ModuleRtpRtcpImpl::Process() {
  const int64_t now = clock_->TimeInMilliseconds();
  last_process_time_ = now;

  // The stored time becomes `now` rather than moving on by one interval, so a late pass shifts the
  // schedule instead of causing several catch-up runs.
  if (rtp_sender_ && now >= last_bitrate_process_time_ + kBitrateIntervalMs) {
    rtp_sender_->ProcessBitrate();
    last_bitrate_process_time_ = now;
  }

  const int64_t next_rtt_time = last_rtt_process_time_ + kRttIntervalMs;
  bool process_rtt = false;
  // A sending stream measures RTT from the report blocks the remote side returns. A stream that
  // only receives gets no such blocks about its own media, so it takes the RTT from the RTCP
  // extended reports in the other branch.
  if (rtcp_sender_.Sending()) {
    // Besides the interval, a receiver report must have arrived since the last RTT pass; otherwise
    // the same old blocks would be reported again as a new measurement.
    if (now >= next_rtt_time &&
        rtcp_receiver_.LastReceivedReceiverReport() > last_rtt_process_time_) {
      std::vector<RTCPReportBlock> blocks;
      rtcp_receiver_.StatisticsReceived(&blocks);
      // The largest RTT among the blocks wins, and 0 stands for no measurement. Blocks giving 40,
      // 0 and 75 ms report 75; if all give 0, the observer is not called.
      int64_t max_rtt = 0;
      for (const RTCPReportBlock& block : blocks) {
        // Starts again at 0 for each block, so a block without a measurement cannot inherit the
        // value of the one before.
        int64_t rtt = 0;
        rtcp_receiver_.RTT(block.sender_ssrc, &rtt, nullptr, nullptr, nullptr);
        max_rtt = std::max(max_rtt, rtt);
      }
      if (max_rtt != 0 && rtt_stats_)
        rtt_stats_->OnRttUpdate(max_rtt);
    }

    const int64_t interval =
        audio_ ? kAudioRtcpIntervalMs : kVideoRtcpIntervalMs;
    if (rtcp_receiver_.RtcpRrTimeout(interval)) {
      const int64_t log_now = clock_->TimeInMilliseconds();
      // Limits the warning to one per kRrTimeoutLogIntervalMs. Timeouts inside that window are
      // only counted, and the next warning prints the count and clears it. The timeout that
      // triggers the warning is not part of the number: three counted timeouts followed by a
      // logged one print 3.
      if (log_now - last_rr_timeout_log_time_ < kRrTimeoutLogIntervalMs) {
        ++rr_timeout_count_;
      } else {
        RTC_LOG(LS_WARNING) << "<RQSE> Process"
                            << ": "
                            << "Timeout: No RTCP RR received."
                            << "NO RTCP CNT" << rr_timeout_count_;
        last_rr_timeout_log_time_ = log_now;
        rr_timeout_count_ = 0;
      }
    } else if (rtcp_receiver_.RtcpRrSequenceNumberTimeout(interval)) {
      // Reached only when the plain report timeout did not fire: the remote side is not overdue
      // with its reports, but the highest sequence number they carry has stopped rising.
      RTC_LOG(LS_WARNING)
          << "<RQSE> Process"
          << ": "
          << "Timeout: No increase in RTCP RR extended highest sequence "
             "number."
          << " rtcp_interval " << interval;
    }

    // With TMMBR on, the receive-side estimate becomes the bitrate the RTCP sender asks the remote
    // side for. Without an estimate the earlier target stays in place.
    if (remote_bitrate_ && rtcp_sender_.TMMBR()) {
      std::vector<uint32_t> ssrcs;
      uint32_t bitrate = 0;
      if (remote_bitrate_->LatestEstimate(&ssrcs, &bitrate)) {
        // The estimate covers all the listed streams together, so this one asks for an equal
        // share: 900000 bps over three SSRCs gives 300000. The empty check prevents a division by
        // zero and leaves the estimate whole.
        if (!ssrcs.empty())
          bitrate /= static_cast<uint32_t>(ssrcs.size());
        rtcp_sender_.SetTargetBitrate(bitrate);
      }
    }
    // True even when no new receiver report came in, so the block below still picks up the RTT
    // held by rtt_stats_.
    process_rtt = now >= next_rtt_time;
  } else {
    process_rtt = now >= next_rtt_time;
    int64_t rtt = 0;
    // The order of the tests matters. GetAndResetXrRrRtt clears the value it returns, so it is
    // called last, once the interval is over and there is an observer to take the result; an
    // earlier call would throw the measurement away.
    if (process_rtt && rtt_stats_ && rtcp_receiver_.GetAndResetXrRrRtt(&rtt))
      rtt_stats_->OnRttUpdate(rtt);
  }

  if (process_rtt) {
    last_rtt_process_time_ = now;
    if (rtt_stats_) {
      // Read after the OnRttUpdate calls above, so a measurement from this same pass can already
      // be reflected. A negative value means there is none yet, and rtt_ms_ then keeps what it
      // had.
      const int64_t rtt = rtt_stats_->LastProcessedRtt();
      if (rtt >= 0) {
        // RTT and OnReceivedNack read rtt_ms_ under this same mutex. The lock covers just the
        // store, not the call into rtt_stats_.
        std::lock_guard<std::mutex> lock(rtt_mutex_);
        rtt_ms_ = rtt;
      }
    }
  }

  if (rtcp_sender_.TimeToSendRTCPReport())
    rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpReport);

  // The timers are touched only while TMMBR is on, because the second test does not run when the
  // first is false. The notification follows only if UpdateTmmbrTimers returns true.
  if (rtcp_sender_.TMMBR() && rtcp_receiver_.UpdateTmmbrTimers())
    rtcp_receiver_.NotifyTmmbrUpdated();
}

// Turns the receiver's true or false into this module's convention of 0 for success and -1 for
// failure.
int32_t ModuleRtpRtcpImpl::IncomingRtcpPacket(const uint8_t* packet,
                                              size_t length) {
  return rtcp_receiver_.IncomingPacket(packet, length) ? 0 : -1;
}

// Both RTCP halves must hold the same remote SSRC. OnReceivedNack and GetNackSequenceStats later
// read it back from the receiver.
void ModuleRtpRtcpImpl::SetRemoteSSRC(uint32_t ssrc) {
  rtcp_sender_.SetRemoteSSRC(ssrc);
  rtcp_receiver_.SetRemoteSSRC(ssrc);
}

// The size is used unchanged as the RTP and RTCP packet limit. No transport overhead is subtracted
// here, so the caller has to allow for it beforehand.
int32_t ModuleRtpRtcpImpl::SetMaxTransferUnit(uint32_t size) {
  SetMaxRtpPacketSize(size);
  return 0;
}

void ModuleRtpRtcpImpl::SetMaxRtpPacketSize(size_t size) {
  rtcp_sender_.SetMaxRtpPacketSize(size);
  if (rtp_sender_)
    rtp_sender_->SetMaxRtpPacketSize(size);
}

// SetMaxRtpPacketSize gives both senders the same limit, so the RTCP sender can answer for a
// receive-only module.
size_t ModuleRtpRtcpImpl::MaxRtpPacketSize() const {
  return rtp_sender_ ? rtp_sender_->MaxRtpPacketSize()
                     : rtcp_sender_.MaxRtpPacketSize();
}

// The cast maps a negative payload type to the upper half of the byte, for example -1 to 255.
// SendOutgoingData casts the same way, so the type registered here matches the one recorded with
// each frame.
void ModuleRtpRtcpImpl::SetRtpClockRate(int8_t payload_type,
                                        int32_t rtp_clock_rate_hz) {
  rtcp_sender_.SetRtpClockRate(static_cast<uint8_t>(payload_type),
                               rtp_clock_rate_hz);
}

// A negative rate is passed on as 0. Returns -1 when the module has no RTP sender.
int32_t ModuleRtpRtcpImpl::RegisterSendPayload(const char* name,
                                               int8_t payload_type,
                                               uint32_t frequency,
                                               size_t channels,
                                               int32_t rate) {
  if (!rtp_sender_)
    return -1;
  return rtp_sender_->RegisterPayload(name, payload_type, frequency, channels,
                                      rate < 0 ? 0 : rate);
}

// Unlike RegisterSendPayload, a failure here ends the process: RTC_CHECK aborts when there is no
// RTP sender or when registration returns non-zero. 90000 is the 90 kHz clock that RTP uses for
// video.
void ModuleRtpRtcpImpl::RegisterVideoSendPayload(int payload_type,
                                                 const char* payload_name) {
  RTC_CHECK(rtp_sender_);
  RTC_CHECK(0 == rtp_sender_->RegisterPayload(payload_name, payload_type, 90000,
                                              0, 0));
}

int32_t ModuleRtpRtcpImpl::DeRegisterSendPayload(int8_t payload_type) {
  return rtp_sender_ ? rtp_sender_->DeRegisterSendPayload(payload_type) : -1;
}

int32_t ModuleRtpRtcpImpl::RegisterSendRtpHeaderExtension(RTPExtensionType type,
                                                          uint8_t id) {
  return rtp_sender_ ? rtp_sender_->RegisterRtpHeaderExtension(type, id) : -1;
}

int32_t ModuleRtpRtcpImpl::DeregisterSendRtpHeaderExtension(
    RTPExtensionType type) {
  return rtp_sender_ ? rtp_sender_->DeregisterRtpHeaderExtension(type) : -1;
}

bool ModuleRtpRtcpImpl::HasBweExtensions() const {
  if (!rtp_sender_)
    return false;
  return rtp_sender_->IsRtpHeaderExtensionRegistered(
             kRtpExtensionTransportSequenceNumber) ||
         rtp_sender_->IsRtpHeaderExtensionRegistered(
             kRtpExtensionAbsoluteSendTime) ||
         rtp_sender_->IsRtpHeaderExtensionRegistered(
             kRtpExtensionTransmissionTimeOffset);
}

// Reports the RTP sender's offset. The RTCP sender's own offset is a separate value, fixed at 0 in
// the constructor.
uint32_t ModuleRtpRtcpImpl::StartTimestamp() const {
  return rtp_sender_ ? rtp_sender_->TimestampOffset() : 0;
}

// The RTCP sender's offset stays 0 whatever the start timestamp: packets
// never carry it (see the constructor).
void ModuleRtpRtcpImpl::SetStartTimestamp(uint32_t timestamp) {
  if (rtp_sender_)
    rtp_sender_->SetTimestampOffset(timestamp);
}

uint16_t ModuleRtpRtcpImpl::SequenceNumber() const {
  return rtp_sender_ ? rtp_sender_->SequenceNumber() : 0;
}

void ModuleRtpRtcpImpl::SetSequenceNumber(uint16_t sequence_number) {
  if (rtp_sender_)
    rtp_sender_->SetSequenceNumber(sequence_number);
}

void ModuleRtpRtcpImpl::SetRtpState(const RtpState& state) {
  if (rtp_sender_)
    rtp_sender_->SetRtpState(state);
}

void ModuleRtpRtcpImpl::SetRtxState(const RtpState& state) {
  if (rtp_sender_)
    rtp_sender_->SetRtxRtpState(state);
}

// Without an RTP sender this is a default-constructed state, which the caller cannot tell apart
// from a real one by the return value alone.
RtpState ModuleRtpRtcpImpl::GetRtpState() const {
  return rtp_sender_ ? rtp_sender_->GetRtpState() : RtpState();
}

RtpState ModuleRtpRtcpImpl::GetRtxState() const {
  return rtp_sender_ ? rtp_sender_->GetRtxRtpState() : RtpState();
}

// Read from the RTCP sender, which exists on receive-only modules as well.
uint32_t ModuleRtpRtcpImpl::SSRC() const {
  return rtcp_sender_.SSRC();
}

// The SSRC is held in three places that must agree: the RTP sender, the RTCP sender and the RTCP
// receiver's set of local SSRCs. Changing one alone would split the stream's media from its
// reports and feedback.
void ModuleRtpRtcpImpl::SetSSRC(uint32_t ssrc) {
  if (rtp_sender_)
    rtp_sender_->SetSSRC(ssrc);
  rtcp_sender_.SetSSRC(ssrc);
  SetRtcpReceiverSsrcs(ssrc);
}

void ModuleRtpRtcpImpl::SetCsrcs(const std::vector<uint32_t>& csrcs) {
  rtcp_sender_.SetCsrcs(csrcs);
  if (rtp_sender_)
    rtp_sender_->SetCsrcs(csrcs);
}

// Does not rebuild the RTCP receiver's set of local SSRCs. That happens in SetSSRC and when
// sending starts, so the RTX mode and RTX SSRC should be set before one of those for the receiver
// to learn of the RTX stream.
void ModuleRtpRtcpImpl::SetRtxSendStatus(int32_t mode) {
  if (rtp_sender_)
    rtp_sender_->SetRtxStatus(mode);
}

int32_t ModuleRtpRtcpImpl::RtxSendStatus() const {
  return rtp_sender_ ? rtp_sender_->RtxStatus() : kRtxOff;
}

void ModuleRtpRtcpImpl::SetRtxSsrc(uint32_t ssrc) {
  if (rtp_sender_)
    rtp_sender_->SetRtxSsrc(ssrc);
}

void ModuleRtpRtcpImpl::SetRtxSendPayloadType(int payload_type,
                                              int associated_payload_type) {
  if (rtp_sender_)
    rtp_sender_->SetRtxPayloadType(payload_type, associated_payload_type);
}

// Starts or stops sending on the RTCP side; media is switched separately by SetSendingMediaStatus.
// Asking for the state already in force does nothing, so a repeated stop does not run the BYE path
// again.
int32_t ModuleRtpRtcpImpl::SetSendingStatus(bool sending) {
  if (rtcp_sender_.Sending() == sending)
    return 0;
  // A failure here is logged and goes no further: the method still returns 0.
  if (rtcp_sender_.SetSendingStatus(GetFeedbackState(), sending) != 0)
    RTC_LOG(LS_WARNING) << "<RQSE> Failed to send RTCP BYE";
  // Rebuilds the receiver's SSRC set on start, which takes in an RTX stream configured since the
  // last SetSSRC.
  if (sending && rtp_sender_)
    SetRtcpReceiverSsrcs(rtp_sender_->SSRC());
  return 0;
}

bool ModuleRtpRtcpImpl::Sending() const {
  return rtcp_sender_.Sending();
}

void ModuleRtpRtcpImpl::SetSendingMediaStatus(bool sending) {
  if (rtp_sender_)
    rtp_sender_->SetSendingMediaStatus(sending);
}

bool ModuleRtpRtcpImpl::SendingMedia() const {
  return rtp_sender_ ? rtp_sender_->SendingMedia() : false;
}

// A null pointer skips that figure. Without an RTP sender the requested figures are written as 0
// rather than left untouched.
void ModuleRtpRtcpImpl::BitrateSent(uint32_t* total_rate,
                                    uint32_t* video_rate,
                                    uint32_t* fec_rate,
                                    uint32_t* nack_rate,
                                    uint32_t* padding_rate) const {
  const bool has = rtp_sender_ != nullptr;
  if (total_rate)
    *total_rate = has ? rtp_sender_->BitrateSent() : 0;
  if (video_rate)
    *video_rate = has ? rtp_sender_->VideoBitrateSent() : 0;
  if (fec_rate)
    *fec_rate = has ? rtp_sender_->FecOverheadRate() : 0;
  if (nack_rate)
    *nack_rate = has ? rtp_sender_->NackOverheadRate() : 0;
  if (padding_rate)
    *padding_rate = has ? rtp_sender_->PaddingBitrateSent() : 0;
}

// Sends one encoded frame: its timing is noted for the sender report, a due report is sent, and
// then the frame goes to the RTP sender. Returns false at once on a receive-only module, before
// any RTCP state changes.
bool ModuleRtpRtcpImpl::SendOutgoingData(
    int32_t frame_type,
    int8_t payload_type,
    uint32_t timestamp,
    int64_t capture_time_ms,
    const uint8_t* payload_data,
    size_t payload_size,
    const RTPFragmentationHeader* fragmentation,
    const RTPVideoHeader* rtp_video_header,
    uint32_t* transport_frame_id_out) {
  if (!rtp_sender_)
    return false;
  // Must come before the report below. The pair of RTP timestamp and capture time is what lets a
  // sender report relate the two clocks, so a report sent in this same call already refers to this
  // frame.
  rtcp_sender_.SetLastRtpTime(timestamp, capture_time_ms,
                              static_cast<uint8_t>(payload_type));
  // A due report goes out before the frame rather than queue behind it.
  const bool key = frame_type == kVideoKeyFrame ||
                   (rtp_video_header && gray_switches.video_ltr_enabled &&
                    rtp_video_header->ref_picid_delta == 0);
  // While video_ltr_enabled is on, a frame whose ref_picid_delta is 0 counts as a key frame too,
  // whatever its frame_type. Without a video header only frame_type decides.
  if (rtcp_sender_.TimeToSendRTCPReport(key))
    rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpReport);
  return rtp_sender_->SendOutgoingData(
      frame_type, payload_type, timestamp, capture_time_ms, payload_data,
      payload_size, fragmentation, rtp_video_header, transport_frame_id_out);
}

bool ModuleRtpRtcpImpl::TimeToSendPacket(uint32_t ssrc,
                                         uint16_t sequence_number,
                                         int64_t capture_time_ms,
                                         bool retransmission,
                                         const PacingInfo& pacing_info) {
  // Without a sender the packet can never go; the pacer may forget it.
  if (!rtp_sender_)
    return true;
  return rtp_sender_->TimeToSendPacket(ssrc, sequence_number, capture_time_ms,
                                       retransmission, pacing_info);
}

// With no RTP sender the answer is 0, meaning no padding was sent.
uint64_t ModuleRtpRtcpImpl::TimeToSendPadding(uint64_t bytes,
                                              const PacingInfo& pacing_info) {
  if (!rtp_sender_)
    return 0;
  return rtp_sender_->TimeToSendPadding(static_cast<size_t>(bytes),
                                        pacing_info);
}

void ModuleRtpRtcpImpl::RegisterSendChannelRtpStatisticsCallback(
    StreamDataCountersCallback* callback) {
  if (rtp_sender_)
    rtp_sender_->RegisterRtpStatisticsCallback(callback);
}

StreamDataCountersCallback*
ModuleRtpRtcpImpl::GetSendChannelRtpStatisticsCallback() const {
  return rtp_sender_ ? rtp_sender_->GetRtpStatisticsCallback() : nullptr;
}

RtcpMode ModuleRtpRtcpImpl::RTCP() const {
  return rtcp_sender_.Status();
}

void ModuleRtpRtcpImpl::SetRTCPStatus(RtcpMode method) {
  rtcp_sender_.SetRTCPStatus(method);
}

int32_t ModuleRtpRtcpImpl::SetCNAME(const char* cname) {
  return rtcp_sender_.SetCNAME(cname);
}

int32_t ModuleRtpRtcpImpl::RemoteCNAME(uint32_t remote_ssrc,
                                       char* cname) const {
  return rtcp_receiver_.CNAME(remote_ssrc, cname);
}

int32_t ModuleRtpRtcpImpl::RemoteNTP(uint32_t* received_ntp_secs,
                                     uint32_t* received_ntp_frac,
                                     uint32_t* rtcp_arrival_time_secs,
                                     uint32_t* rtcp_arrival_time_frac,
                                     uint32_t* rtcp_timestamp) const {
  return rtcp_receiver_.NTP(received_ntp_secs, received_ntp_frac,
                            rtcp_arrival_time_secs, rtcp_arrival_time_frac,
                            rtcp_timestamp)
             ? 0
             : -1;
}

int32_t ModuleRtpRtcpImpl::AddMixedCNAME(uint32_t ssrc, const char* cname) {
  return rtcp_sender_.AddMixedCNAME(ssrc, cname);
}

int32_t ModuleRtpRtcpImpl::RemoveMixedCNAME(uint32_t ssrc) {
  return rtcp_sender_.RemoveMixedCNAME(ssrc);
}

// The receiver's measurement for this SSRC comes first. If it leaves `*rtt` at 0, the value
// Process last settled on is used instead. Only `*rtt` is replaced: the average, minimum, maximum
// and return code stay as the receiver gave them, so the code describes the receiver's lookup and
// not the substitute.
int32_t ModuleRtpRtcpImpl::RTT(uint32_t remote_ssrc,
                               int64_t* rtt,
                               int64_t* avg_rtt,
                               int64_t* min_rtt,
                               int64_t* max_rtt) const {
  const int32_t ret =
      rtcp_receiver_.RTT(remote_ssrc, rtt, avg_rtt, min_rtt, max_rtt);
  if (rtt && *rtt == 0) {
    std::lock_guard<std::mutex> lock(rtt_mutex_);
    *rtt = rtt_ms_;
  }
  return ret;
}

// Each send takes a new feedback snapshot, so the packet and byte counts are those of this moment.
int32_t ModuleRtpRtcpImpl::SendRTCP(uint32_t packet_type) {
  return rtcp_sender_.SendRTCP(GetFeedbackState(), packet_type);
}

int32_t ModuleRtpRtcpImpl::SendCompoundRTCP(
    const std::set<uint32_t>& packet_types) {
  return rtcp_sender_.SendCompoundRTCP(GetFeedbackState(), packet_types);
}

// RPSI carries no sequence numbers, hence the count of 0 and the null list; the picture ID travels
// in the last argument. SendVbcm passes its value in the same way.
int32_t ModuleRtpRtcpImpl::SendRpsi(uint64_t picture_id) {
  return rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpRpsi, 0, nullptr,
                               picture_id);
}

int32_t ModuleRtpRtcpImpl::SendVbcm(uint64_t value) {
  return rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpVbcm, 0, nullptr,
                               value);
}

// Adds the RTX stream to the main one: 10 media packets and 2 retransmitted over RTX give 12.
// Without an RTP sender both counters stay at their defaults, and the call still returns 0.
int32_t ModuleRtpRtcpImpl::DataCountersRTP(size_t* bytes_sent,
                                           uint32_t* packets_sent) const {
  StreamDataCounters rtp;
  StreamDataCounters rtx;
  if (rtp_sender_)
    rtp_sender_->GetDataCounters(&rtp, &rtx);
  if (bytes_sent)
    *bytes_sent = rtp.transmitted.TotalBytes() + rtx.transmitted.TotalBytes();
  if (packets_sent)
    *packets_sent = rtp.transmitted.packets + rtx.transmitted.packets;
  return 0;
}

int32_t ModuleRtpRtcpImpl::DataCountersRTPDetailed(
    size_t* bytes_sent,
    size_t* media_bytes_sent,
    size_t* padding_bytes_sent,
    uint32_t* packets_sent) const {
  StreamDataCounters rtp;
  StreamDataCounters rtx;
  if (rtp_sender_)
    rtp_sender_->GetDataCounters(&rtp, &rtx);
  // Reads the counters a second time, so the totals may include a packet sent after the media and
  // padding figures were taken.
  DataCountersRTP(bytes_sent, packets_sent);
  if (media_bytes_sent) {
    *media_bytes_sent = static_cast<size_t>(rtp.transmitted.zeph_media_bytes +
                                            rtx.transmitted.zeph_media_bytes);
  }
  if (padding_bytes_sent) {
    *padding_bytes_sent =
        static_cast<size_t>(rtp.transmitted.zeph_padding_bytes +
                            rtx.transmitted.zeph_padding_bytes);
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE> rtp_stats.transmitted.zeph_media_bytes : "
                      << rtp.transmitted.zeph_media_bytes
                      << " rtp_stats.transmitted.zeph_padding_bytes : "
                      << rtp.transmitted.zeph_padding_bytes;
  return 0;
}

// Without an RTP sender the caller's structures are left as they were, so they should be
// initialised before the call.
void ModuleRtpRtcpImpl::GetSendStreamDataCounters(
    StreamDataCounters* rtp_counters,
    StreamDataCounters* rtx_counters) const {
  if (rtp_sender_)
    rtp_sender_->GetDataCounters(rtp_counters, rtx_counters);
}

// With `local` set, the figures describe NACKs received for this module's own SSRC; otherwise they
// describe NACKs sent for the remote SSRC. An SSRC that does not match the chosen side leaves
// `out` untouched. `out` needs room for three values.
void ModuleRtpRtcpImpl::GetNackSequenceStats(bool local,
                                             uint32_t ssrc,
                                             int64_t* out) const {
  if (!out)
    return;
  const NackSequenceHistory* history = nullptr;
  if (local && ssrc == SSRC())
    history = &received_nack_history_;
  else if (!local && ssrc == rtcp_receiver_.RemoteSSRC())
    history = &sent_nack_history_;
  if (!history)
    return;
  int32_t singles = 0;
  int32_t bursts = 0;
  int32_t burst_packets = 0;
  history->CountRuns(&singles, &bursts, &burst_packets);
  // The order is fixed: single losses, bursts, then packets within bursts.
  out[0] = singles;
  out[1] = bursts;
  out[2] = burst_packets;
}

int32_t ModuleRtpRtcpImpl::RemoteRTCPStat(RTCPSenderInfo* sender_info) const {
  return rtcp_receiver_.SenderInfoReceived(sender_info);
}

int32_t ModuleRtpRtcpImpl::RemoteRTCPStat(
    std::vector<RTCPReportBlock>* receive_blocks) const {
  return rtcp_receiver_.StatisticsReceived(receive_blocks);
}

int32_t ModuleRtpRtcpImpl::SetRTCPApplicationSpecificData(uint8_t sub_type,
                                                          uint32_t name,
                                                          const uint8_t* data,
                                                          uint16_t length) {
  return rtcp_sender_.SetApplicationSpecificData(sub_type, name, data, length);
}

void ModuleRtpRtcpImpl::SetRTCPVoIPMetrics(const RTCPVoIPMetric& voip_metric) {
  rtcp_sender_.SetRTCPVoIPMetric(voip_metric);
}

void ModuleRtpRtcpImpl::SetVideoBitrateAllocation(
    const VideoBitrateAllocation& allocation) {
  rtcp_sender_.SetVideoBitrateAllocation(allocation);
}

// Switches both RTCP halves together. RtcpXrRrtrStatus reads back the sender's flag alone, so
// setting just one half would make that answer misleading.
void ModuleRtpRtcpImpl::SetRtcpXrRrtrStatus(bool enable) {
  rtcp_receiver_.SetRtcpXrRrtrStatus(enable);
  rtcp_sender_.SendRtcpXrReceiverReferenceTime(enable);
}

bool ModuleRtpRtcpImpl::RtcpXrRrtrStatus() const {
  return rtcp_sender_.RtcpXrReceiverReferenceTime();
}

bool ModuleRtpRtcpImpl::REMB() const {
  return rtcp_sender_.REMB();
}

void ModuleRtpRtcpImpl::SetREMBStatus(bool enable) {
  rtcp_sender_.SetREMBStatus(enable);
}

void ModuleRtpRtcpImpl::SetREMBData(uint32_t bitrate_bps,
                                    const std::vector<uint32_t>& ssrcs) {
  rtcp_sender_.SetREMBData(bitrate_bps, ssrcs);
}

bool ModuleRtpRtcpImpl::TMMBR() const {
  return rtcp_sender_.TMMBR();
}

// The flag also controls work in Process: the update of the target bitrate and the pass over the
// TMMBR timers run only while it is on.
void ModuleRtpRtcpImpl::SetTMMBRStatus(bool enable) {
  rtcp_sender_.SetTMMBRStatus(enable);
}

int32_t ModuleRtpRtcpImpl::SelectiveRetransmissions() const {
  return rtp_sender_ ? rtp_sender_->SelectiveRetransmissions() : -1;
}

int32_t ModuleRtpRtcpImpl::SetSelectiveRetransmissions(uint8_t settings) {
  return rtp_sender_ ? rtp_sender_->SetSelectiveRetransmissions(settings) : -1;
}

int32_t ModuleRtpRtcpImpl::SendNACK(const uint16_t* nack_list, uint16_t size) {
  // An empty request has nothing to send, and its log line would read the
  // number before the list.
  if (size == 0 || !nack_list)
    return 0;
  // Records the full list before the cap below is applied, so the statistics count each number the
  // caller asked for.
  for (uint16_t i = 0; i < size; ++i)
    sent_nack_history_.Insert(nack_list[i]);
  // Limits what goes into the request to the first kMaxNackListSize numbers. The size check above
  // guarantees n is at least 1 as long as that limit is not 0, which nack_list[n - 1] in the log
  // line relies on.
  const uint16_t n = std::min(size, kMaxNackListSize);
  RTC_LOG(LS_VERBOSE) << "<RQSE> audio_SendNACK start_sn " << nack_list[0]
                      << " end_sn " << nack_list[n - 1] << " size " << n;
  return rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpNack, n, nack_list, 0);
}

// Hands the whole list to the RTCP sender, with no cap and no entry in the sent NACK history at
// this level, unlike SendNACK.
void ModuleRtpRtcpImpl::SendNack(
    const std::vector<uint16_t>& sequence_numbers) {
  rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpNack,
                        static_cast<int32_t>(sequence_numbers.size()),
                        sequence_numbers.data(), 0);
}

void ModuleRtpRtcpImpl::SetStorePacketsStatus(bool enable,
                                              uint16_t number_to_store) {
  if (rtp_sender_)
    rtp_sender_->SetStorePacketsStatus(enable, number_to_store);
}

bool ModuleRtpRtcpImpl::StorePackets() const {
  return rtp_sender_ ? rtp_sender_->StorePackets() : false;
}

void ModuleRtpRtcpImpl::RegisterRtcpStatisticsCallback(
    RtcpStatisticsCallback* callback) {
  rtcp_receiver_.RegisterRtcpStatisticsCallback(callback);
}

RtcpStatisticsCallback* ModuleRtpRtcpImpl::GetRtcpStatisticsCallback() {
  return rtcp_receiver_.GetRtcpStatisticsCallback();
}

bool ModuleRtpRtcpImpl::SendFeedbackPacket(
    const rtcp::TransportFeedback& packet) {
  return rtcp_sender_.SendFeedbackPacket(packet);
}

bool ModuleRtpRtcpImpl::SendSnfsPacket(const rtcp::Snfs& packet) {
  return rtcp_sender_.SendSnfsPacket(packet);
}

// The size itself is ignored; the result only tells whether this is an audio stream.
int32_t ModuleRtpRtcpImpl::SetAudioPacketSize(uint16_t) {
  return audio_ ? 0 : -1;
}

// Telephone events, like the two audio level setters below, need an audio stream with an RTP
// sender; otherwise the result is -1.
int32_t ModuleRtpRtcpImpl::SendTelephoneEventOutband(uint8_t key,
                                                     uint16_t time_ms,
                                                     uint8_t level) {
  if (!rtp_sender_ || !audio_)
    return -1;
  return rtp_sender_->SendTelephoneEvent(key, time_ms, level);
}

int32_t ModuleRtpRtcpImpl::SetAudioLevel(uint8_t level_dbov) {
  if (!rtp_sender_ || !audio_)
    return -1;
  return rtp_sender_->SetAudioLevel(level_dbov);
}

int32_t ModuleRtpRtcpImpl::SetAudioRankingLevel(uint8_t level, float value) {
  if (!rtp_sender_ || !audio_)
    return -1;
  return rtp_sender_->SetAudioRankingLevel(level, value);
}

void ModuleRtpRtcpImpl::SetUlpfecConfig(int red_payload_type,
                                        int ulpfec_payload_type) {
  if (rtp_sender_)
    rtp_sender_->SetUlpfecConfig(red_payload_type, ulpfec_payload_type);
}

void ModuleRtpRtcpImpl::SetRsfecConfig(int red_payload_type,
                                       int rsfec_payload_type) {
  if (rtp_sender_)
    rtp_sender_->SetRsfecConfig(red_payload_type, rsfec_payload_type);
}

// The reverse of the audio setters: refused with false on an audio stream or without an RTP
// sender.
bool ModuleRtpRtcpImpl::SetFecParameters(
    const FecProtectionParams& delta_params,
    const FecProtectionParams& key_params) {
  if (!rtp_sender_ || audio_)
    return false;
  return rtp_sender_->SetFecParameters(delta_params, key_params);
}

// Accepts any number. An unsupported one shows up only later, when RequestKeyFrame returns -1.
int32_t ModuleRtpRtcpImpl::SetKeyFrameRequestMethod(uint32_t method) {
  key_frame_req_method_ = method;
  return 0;
}

// Method 0 sends a picture loss indication and method 1 a full intra request, both through
// SendRTCP with a fresh snapshot.
int32_t ModuleRtpRtcpImpl::RequestKeyFrame() {
  switch (key_frame_req_method_) {
    case 0:
      return SendRTCP(kRtcpPli);
    case 1:
      return SendRTCP(kRtcpFir);
    default:
      return -1;
  }
}

void ModuleRtpRtcpImpl::OnPacketArrive(
    const std::vector<PacketArrival>& arrivals) {
  if (rtp_sender_)
    rtp_sender_->OnPacketArrive(arrivals);
}

// The set is taken by value and moved on, so a caller that passes a temporary causes no copy here.
void ModuleRtpRtcpImpl::SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set) {
  rtcp_sender_.SetTmmbn(std::move(bounding_set));
}

void ModuleRtpRtcpImpl::OnRequestSendReport() {
  SendRTCP(kRtcpSr);
}

bool ModuleRtpRtcpImpl::TakeVideoDroppedFlag() {
  return rtp_sender_ ? rtp_sender_->TakeVideoDroppedFlag() : false;
}

bool ModuleRtpRtcpImpl::IsHardwareEncoder() {
  return rtp_sender_ ? rtp_sender_->IsHardwareEncoder() : false;
}

// Records the requested numbers and passes them to the RTP sender with an RTT estimate for the
// retransmission.
void ModuleRtpRtcpImpl::OnReceivedNack(
    const std::vector<uint16_t>& nack_sequence_numbers) {
  if (!rtp_sender_)
    return;
  // Done before the storage check, so the statistics include NACKs that arrive while packets are
  // not being stored.
  for (uint16_t n : nack_sequence_numbers)
    received_nack_history_.Insert(n);
  // With no stored packets there is nothing to retransmit, so the RTT lookup is skipped as well.
  if (!rtp_sender_->StorePackets() || nack_sequence_numbers.empty())
    return;
  int64_t rtt = 0;
  {
    // The inner scope releases the mutex before the calls into the receiver and the RTP sender, so
    // neither runs while rtt_mutex_ is held.
    std::lock_guard<std::mutex> lock(rtt_mutex_);
    rtt = rtt_ms_;
  }
  // Before Process has settled on a value, the receiver's average RTT for the remote SSRC stands
  // in; `&rtt` is passed in the average's position. If that is missing too, the sender is given 0.
  if (rtt == 0) {
    rtcp_receiver_.RTT(rtcp_receiver_.RemoteSSRC(), nullptr, &rtt, nullptr,
                       nullptr);
  }
  rtp_sender_->OnReceivedNACK(nack_sequence_numbers, rtt);
}

// Reduces each block to the stream it describes and the highest sequence number received there,
// the two values the RTP sender is given. An empty list is still passed on.
void ModuleRtpRtcpImpl::OnReceivedRtcpReportBlocks(
    const std::list<RTCPReportBlock>& report_blocks) {
  if (!rtp_sender_)
    return;
  std::vector<ReportBlockSummary> summaries;
  summaries.reserve(report_blocks.size());
  for (const RTCPReportBlock& block : report_blocks) {
    summaries.push_back(
        {block.source_ssrc, block.extended_highest_sequence_number});
  }
  rtp_sender_->OnReceivedRtcpReportBlocks(summaries);
}

void ModuleRtpRtcpImpl::SendSnfsAck(const RTCPSender::SnfsSummary& summary) {
  rtcp_sender_.SendSnfsAck(summary);
}

// Gathers what the RTCP sender needs to build a packet. Without an RTP sender the payload type is
// 0 and the sending counters keep their defaults, while the receive-side fields are still filled
// in.
RTCPSender::FeedbackState ModuleRtpRtcpImpl::GetFeedbackState() {
  RTCPSender::FeedbackState state;
  state.send_payload_type = 0;
  if (rtp_sender_) {
    StreamDataCounters rtp;
    StreamDataCounters rtx;
    rtp_sender_->GetDataCounters(&rtp, &rtx);
    state.send_payload_type =
        static_cast<uint8_t>(rtp_sender_->SendPayloadType());
    state.packets_sent = rtp.transmitted.packets + rtx.transmitted.packets;
    // Counts payload bytes alone, where DataCountersRTP reports the full TotalBytes.
    state.media_bytes_sent =
        rtp.transmitted.payload_bytes + rtx.transmitted.payload_bytes;
    state.send_bitrate = rtp_sender_->BitrateSent();
  }
  state.module = this;
  // The result is not checked: when no sender report has been received, remote_sr keeps its
  // default value.
  LastReceivedNTP(&state.last_rr_ntp_secs, &state.last_rr_ntp_frac,
                  &state.remote_sr);
  state.has_last_xr_rr =
      rtcp_receiver_.LastReceivedXrReferenceTimeInfo(&state.last_xr_rr);
  return state;
}

std::vector<rtcp::TmmbItem> ModuleRtpRtcpImpl::BoundingSet(bool* tmmbr_owner) {
  return rtcp_receiver_.BoundingSet(tmmbr_owner);
}

// Gives the arrival time of the last sender report and a compact form of the NTP time inside it:
// the low 16 bits of the seconds followed by the high 16 bits of the fraction. Seconds 0x12345678
// with fraction 0x9ABCDEF0 give 0x56789ABC. RTCP report blocks echo this form so that the remote
// side can work out the round-trip time.
bool ModuleRtpRtcpImpl::LastReceivedNTP(uint32_t* secs,
                                        uint32_t* frac,
                                        uint32_t* remote_sr) const {
  uint32_t ntp_secs = 0;
  uint32_t ntp_frac = 0;
  // The first pair is the remote side's own NTP time, kept local for the compact form; `secs` and
  // `frac` receive the local arrival time. On failure remote_sr is not written.
  if (!rtcp_receiver_.NTP(&ntp_secs, &ntp_frac, secs, frac, nullptr))
    return false;
  *remote_sr =
      ((ntp_secs & 0x0000ffff) << 16) + ((ntp_frac & 0xffff0000) >> 16);
  return true;
}

// Tells the receiver which SSRCs belong to this module. The RTX SSRC joins only while RTX is on,
// and if it equals the main one the set holds it once.
void ModuleRtpRtcpImpl::SetRtcpReceiverSsrcs(uint32_t main_ssrc) {
  std::set<uint32_t> ssrcs;
  ssrcs.insert(main_ssrc);
  if (RtxSendStatus() != kRtxOff && rtp_sender_)
    ssrcs.insert(rtp_sender_->RtxSsrc());
  rtcp_receiver_.SetSsrcs(main_ssrc, ssrcs);
}

}  // namespace webrtc_qos
