/*
 * Builds outgoing RTCP and hands it to the transport. Setters store values and raise report flags;
 * SendCompoundRTCP turns the raised flags into packets through a table of builder methods, after
 * PrepareReport has added the report, SDES and XR that belong with them. A volatile flag serves
 * one send, while the others, such as REMB, stay raised for the sends that follow. State is
 * guarded by lock_, which the public methods take and the private builders and flag helpers expect
 * to be held; the transport is called after it is released. Transport feedback and Snfs packets
 * skip the flags and go out alone.
 */
#include "rqse/rtp_rtcp/rtcp_sender.h"

#include <string.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/common_types.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/receive_statistics_impl.h"
#include "rqse/rtp_rtcp/rtcp_packet/app.h"
#include "rqse/rtp_rtcp/rtcp_packet/bye.h"
#include "rqse/rtp_rtcp/rtcp_packet/compound_packet.h"
#include "rqse/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "rqse/rtp_rtcp/rtcp_packet/fir.h"
#include "rqse/rtp_rtcp/rtcp_packet/nack.h"
#include "rqse/rtp_rtcp/rtcp_packet/pli.h"
#include "rqse/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/remb.h"
#include "rqse/rtp_rtcp/rtcp_packet/rpsi.h"
#include "rqse/rtp_rtcp/rtcp_packet/rrtr.h"
#include "rqse/rtp_rtcp/rtcp_packet/sdes.h"
#include "rqse/rtp_rtcp/rtcp_packet/sender_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/snfs.h"
#include "rqse/rtp_rtcp/rtcp_packet/tmmbn.h"
#include "rqse/rtp_rtcp/rtcp_packet/tmmbr.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "rqse/rtp_rtcp/rtcp_packet/vbcm.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/rtp_rtcp/tmmbr_help.h"

namespace webrtc_qos {

namespace {

// Base intervals. The actual gap is drawn at random between half and one and a half times this
// value.
constexpr int64_t kRtcpIntervalAudioMs = 5000;
constexpr int64_t kRtcpIntervalVideoMs = 1000;
// The count field of an RTCP report has five bits, so 31 blocks are the most one report can hold.
constexpr uint32_t kMaxReportBlocks = 31;

// A compound whose every datagram goes to the transport, repeated for NACK
// copies. Owns the packets appended to it.
class PacketContainer : public rtcp::CompoundPacket,
                        public rtcp::RtcpPacket::PacketReadyCallback {
 public:
  // nack_copies is the number of extra sends: 0 sends each datagram once.
  PacketContainer(Transport* transport, int nack_copies)
      : transport_(transport), nack_copies_(nack_copies) {}
  ~PacketContainer() override {
    for (rtcp::RtcpPacket* p : appended_packets_)
      delete p;
  }
  void AppendOwned(std::unique_ptr<rtcp::RtcpPacket> packet) {
    // Append takes a bare pointer. From here the packet belongs to appended_packets_, which the
    // destructor frees.
    Append(packet.release());
  }
  // Runs once for each finished datagram, and so several times when the compound does not fit into
  // one.
  void OnPacketReady(uint8_t* data, size_t length) override {
    // A module made without a transport sends nothing: counted as unsent.
    if (!transport_)
      return;
    // The whole datagram is repeated, not just its NACK part. Two copies mean three sends, and
    // each one the transport accepts adds to bytes_sent_.
    for (int i = 0; i <= nack_copies_; ++i) {
      if (transport_->SendRtcp(data, length))
        bytes_sent_ += length;
    }
  }
  // Returns the bytes accepted over all datagrams and copies. Zero means that nothing went out,
  // which SendCompoundRTCP reports as -1. The limit passed in must not exceed the buffer;
  // SetMaxRtpPacketSize sees to that.
  size_t SendPackets(size_t max_payload_length) {
    uint8_t buffer[RTCPSender::kMaxPacketBuffer];
    BuildExternalBuffer(buffer, max_payload_length, this);
    return bytes_sent_;
  }

 private:
  Transport* const transport_;
  size_t bytes_sent_ = 0;
  const int nack_copies_;
};

// One built packet per datagram to the transport; remembers a refusal.
class SingleSender : public rtcp::RtcpPacket::PacketReadyCallback {
 public:
  explicit SingleSender(Transport* transport) : transport_(transport) {}
  void OnPacketReady(uint8_t* data, size_t length) override {
    // The failure sticks: one refused datagram out of several marks the whole send as failed.
    if (!transport_ || !transport_->SendRtcp(data, length))
      send_failure_ = true;
  }
  bool send_failure() const { return send_failure_; }

 private:
  Transport* const transport_;
  bool send_failure_ = false;
};

// Keeps the low 16 bits of the seconds and the high 16 of the fraction, a count of 1/65536 s.
// Seconds 0x00010002 with fraction 0x80000000 give 0x00028000.
uint32_t MiddleNtp(webrtc::NtpTime ntp) {
  return static_cast<uint32_t>(static_cast<uint64_t>(ntp) >> 16);
}

}  // namespace

// The inputs of one send, passed to each builder. It holds a reference to the feedback state and a
// pointer to the caller's NACK list, so it must not outlive the call that made it.
class RTCPSender::RtcpContext {
 public:
  RtcpContext(const FeedbackState& feedback_state,
              int32_t nack_size,
              const uint16_t* nack_list,
              uint64_t picture_id,
              webrtc::NtpTime now,
              int64_t now_ms)
      : feedback_state(feedback_state),
        nack_size(nack_size),
        nack_list(nack_list),
        picture_id(picture_id),
        now(now),
        now_ms(now_ms) {}
  const FeedbackState& feedback_state;
  const int32_t nack_size;
  const uint16_t* nack_list;
  const uint64_t picture_id;
  const webrtc::NtpTime now;
  // The millisecond clock read right after `now`: a sender report's RTP
  // time must come from the same instant as its NTP time, not from a later
  // reading a busy thread may take long after.
  const int64_t now_ms;
};

// The random generator is seeded from the clock, and the lower bound of 1 keeps the seed from
// being zero when the clock starts at 0.
RTCPSender::RTCPSender(bool audio,
                       webrtc::Clock* clock,
                       ReceiveStatistics* receive_statistics,
                       RtcpPacketTypeCounterObserver* observer,
                       Transport* outgoing_transport,
                       void* notify_context,
                       int32_t mode,
                       rqse_context* link_status)
    : mode_(mode),
      link_status_(link_status),
      audio_(audio),
      clock_(clock),
      random_(static_cast<uint64_t>(
          std::max<int64_t>(clock->TimeInMicroseconds(), 1))),
      transport_(outgoing_transport),
      notify_context_(notify_context),
      receive_statistics_(receive_statistics),
      packet_type_counter_observer_(observer) {
  // A packet type is sent only if it has an entry here. kRtcpReport has none: PrepareReport turns
  // it into an SR or RR, and what is left of it is dropped before the builders run.
  builders_[kRtcpSr] = &RTCPSender::BuildSR;
  builders_[kRtcpRr] = &RTCPSender::BuildRR;
  builders_[kRtcpSdes] = &RTCPSender::BuildSDES;
  builders_[kRtcpPli] = &RTCPSender::BuildPLI;
  builders_[kRtcpFir] = &RTCPSender::BuildFIR;
  builders_[kRtcpRpsi] = &RTCPSender::BuildRPSI;
  builders_[kRtcpVbcm] = &RTCPSender::BuildVbcm;
  builders_[kRtcpRemb] = &RTCPSender::BuildREMB;
  builders_[kRtcpBye] = &RTCPSender::BuildBYE;
  builders_[kRtcpApp] = &RTCPSender::BuildAPP;
  builders_[kRtcpTmmbr] = &RTCPSender::BuildTMMBR;
  builders_[kRtcpTmmbn] = &RTCPSender::BuildTMMBN;
  builders_[kRtcpNack] = &RTCPSender::BuildNACK;
  builders_[kRtcpXr] = &RTCPSender::BuildExtendedReports;
}

RTCPSender::~RTCPSender() = default;

RtcpMode RTCPSender::Status() const {
  rtc::CritScope lock(&lock_);
  return method_;
}

void RTCPSender::SetRTCPStatus(RtcpMode method) {
  rtc::CritScope lock(&lock_);
  // Only the change from off to on schedules the first report, at half an interval: 2500 ms for
  // audio, 500 ms for video. Moving between compound and reduced size keeps the present schedule.
  if (method_ == RtcpMode::kOff && method != RtcpMode::kOff) {
    next_time_to_send_rtcp_ =
        clock_->TimeInMilliseconds() +
        (audio_ ? kRtcpIntervalAudioMs / 2 : kRtcpIntervalVideoMs / 2);
  }
  method_ = method;
}

bool RTCPSender::Sending() const {
  rtc::CritScope lock(&lock_);
  return sending_;
}

// Leaving the sending state with RTCP on sends a BYE at once. sending_ is already false by then,
// so in compound mode the report put with the BYE is an RR, not an SR.
int32_t RTCPSender::SetSendingStatus(const FeedbackState& feedback_state,
                                     bool sending) {
  bool send_bye = false;
  {
    rtc::CritScope lock(&lock_);
    if (method_ != RtcpMode::kOff && sending_ && !sending)
      send_bye = true;
    sending_ = sending;
  }
  // Called after the lock scope has ended, so that lock_ is not held around the transport call
  // inside.
  if (send_bye)
    return SendRTCP(feedback_state, kRtcpBye);
  return 0;
}

bool RTCPSender::REMB() const {
  rtc::CritScope lock(&lock_);
  return remb_enabled_;
}

void RTCPSender::SetREMBStatus(bool enable) {
  rtc::CritScope lock(&lock_);
  remb_enabled_ = enable;
  // Forced, because the REMB flag is persistent and would otherwise stay raised after REMB is
  // switched off.
  if (!enable)
    ConsumeFlag(kRtcpRemb, true);
}

void RTCPSender::SetREMBData(uint32_t bitrate,
                             const std::vector<uint32_t>& ssrcs) {
  rtc::CritScope lock(&lock_);
  remb_bitrate_ = bitrate;
  remb_ssrcs_ = ssrcs;
  // The flag is persistent, so the latest estimate is repeated in later compounds. While REMB is
  // off the values are stored but not sent; enabling it raises no flag, the next call here does.
  if (remb_enabled_)
    SetFlag(kRtcpRemb, false);
  // Sent at once: the estimate changed.
  next_time_to_send_rtcp_ = clock_->TimeInMilliseconds();
}

bool RTCPSender::TMMBR() const {
  rtc::CritScope lock(&lock_);
  return IsFlagPresent(kRtcpTmmbr);
}

void RTCPSender::SetTMMBRStatus(bool enable) {
  rtc::CritScope lock(&lock_);
  if (enable)
    SetFlag(kRtcpTmmbr, false);
  else
    ConsumeFlag(kRtcpTmmbr, true);
}

void RTCPSender::SetTargetBitrate(uint32_t target_bitrate_bps) {
  rtc::CritScope lock(&lock_);
  tmmbr_send_bps_ = target_bitrate_bps;
}

// Queues one TMMBN in answer to a TMMBR. An empty set raises the flag too and goes out as a TMMBN
// without entries.
void RTCPSender::SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set) {
  rtc::CritScope lock(&lock_);
  tmmbn_to_send_ = std::move(bounding_set);
  SetFlag(kRtcpTmmbn, true);
}

void RTCPSender::SetMaxRtpPacketSize(size_t max_packet_size) {
  rtc::CritScope lock(&lock_);
  // The datagrams are written into a 1500-byte buffer.
  max_packet_size_ = std::min(max_packet_size, kMaxPacketBuffer);
}

size_t RTCPSender::MaxRtpPacketSize() const {
  rtc::CritScope lock(&lock_);
  return max_packet_size_;
}

void RTCPSender::SetTimestampOffset(uint32_t timestamp_offset) {
  rtc::CritScope lock(&lock_);
  timestamp_offset_ = timestamp_offset;
}

// Records which RTP timestamp belongs to which moment; BuildSR extrapolates from this pair. A
// negative capture time is replaced by the current time. Until a frame has been recorded,
// SendCompoundRTCP makes no sender report.
void RTCPSender::SetLastRtpTime(uint32_t rtp_timestamp,
                                int64_t capture_time_ms,
                                uint8_t payload_type) {
  rtc::CritScope lock(&lock_);
  last_rtp_timestamp_ = rtp_timestamp;
  last_frame_capture_time_ms_ =
      capture_time_ms < 0 ? clock_->TimeInMilliseconds() : capture_time_ms;
  last_payload_type_ = payload_type;
}

void RTCPSender::SetRtpClockRate(uint8_t payload_type,
                                 int32_t rtp_clock_rate_hz) {
  rtc::CritScope lock(&lock_);
  // Stored in kHz, so that multiplying by milliseconds gives RTP ticks: 48000 Hz becomes 48.
  rtp_clock_rates_khz_[payload_type] = rtp_clock_rate_hz / 1000;
}

uint32_t RTCPSender::SSRC() const {
  rtc::CritScope lock(&lock_);
  return ssrc_;
}

void RTCPSender::SetSSRC(uint32_t ssrc) {
  rtc::CritScope lock(&lock_);
  // The first SSRC, set while ssrc_ is still 0, leaves the schedule as it is.
  if (ssrc_ != 0) {
    // A new SSRC: the peer learns it with the next report, soon.
    next_time_to_send_rtcp_ = clock_->TimeInMilliseconds() + 100;
  }
  ssrc_ = ssrc;
}

void RTCPSender::SetRemoteSSRC(uint32_t ssrc) {
  rtc::CritScope lock(&lock_);
  remote_ssrc_ = ssrc;
}

// A null or overlong name returns -1 and keeps the previous one. While the name is empty, receiver
// reports go out without an SDES.
int32_t RTCPSender::SetCNAME(const char* cname) {
  // SDES carries a name in one length byte.
  if (!cname || strlen(cname) > kMaxCnameLength)
    return -1;
  rtc::CritScope lock(&lock_);
  cname_ = cname;
  return 0;
}

int32_t RTCPSender::AddMixedCNAME(uint32_t ssrc, const char* cname) {
  if (!cname || strlen(cname) > kMaxCnameLength)
    return -1;
  rtc::CritScope lock(&lock_);
  // Checked before the insert, so the map never grows past the limit.
  if (csrc_cnames_.size() >= kMaxMixedCnames)
    return -1;
  csrc_cnames_[ssrc] = cname;
  return 0;
}

int32_t RTCPSender::RemoveMixedCNAME(uint32_t ssrc) {
  rtc::CritScope lock(&lock_);
  return csrc_cnames_.erase(ssrc) ? 0 : -1;
}

void RTCPSender::SetCsrcs(const std::vector<uint32_t>& csrcs) {
  rtc::CritScope lock(&lock_);
  csrcs_ = csrcs;
}

// APP data has to fill whole 32-bit words, so a length that is no multiple of four is refused
// before anything changes. The bytes are copied and the flag is volatile: one call, one APP
// packet.
int32_t RTCPSender::SetApplicationSpecificData(uint8_t sub_type,
                                               uint32_t name,
                                               const uint8_t* data,
                                               uint16_t length) {
  if (length % 4 != 0) {
    RTC_LOG(LS_ERROR) << "Failed to SetApplicationSpecificData.";
    return -1;
  }
  rtc::CritScope lock(&lock_);
  SetFlag(kRtcpApp, true);
  app_sub_type_ = sub_type;
  app_name_ = name;
  app_data_.assign(data, data + length);
  return 0;
}

void RTCPSender::SetRTCPVoIPMetric(const RTCPVoIPMetric& voip_metric) {
  rtc::CritScope lock(&lock_);
  xr_voip_metric_ = voip_metric;
  // Shares its flag with the bitrate allocation, so when both are pending a single XR packet
  // carries them.
  SetFlag(kRtcpXr, true);
}

void RTCPSender::SetVideoBitrateAllocation(
    const VideoBitrateAllocation& allocation) {
  rtc::CritScope lock(&lock_);
  video_bitrate_allocation_ = allocation;
  SetFlag(kRtcpXr, true);
}

void RTCPSender::SendRtcpXrReceiverReferenceTime(bool enable) {
  rtc::CritScope lock(&lock_);
  // Takes effect only while this side is not sending; a sender's SR already gives the peer a time
  // reference.
  xr_send_receiver_reference_time_enabled_ = enable;
}

bool RTCPSender::RtcpXrReceiverReferenceTime() const {
  rtc::CritScope lock(&lock_);
  return xr_send_receiver_reference_time_enabled_;
}

// Tells the caller whether a report is due; it sends nothing and changes nothing.
bool RTCPSender::TimeToSendRTCPReport(bool send_keyframe_before_rtp) const {
  int64_t now = clock_->TimeInMilliseconds();
  rtc::CritScope lock(&lock_);
  if (method_ == RtcpMode::kOff)
    return false;
  // Report before a large key frame rather than behind it.
  if (!audio_ && send_keyframe_before_rtp)
    now += 100;
  if (now >= next_time_to_send_rtcp_)
    return true;
  // Also due when the clock is back near zero while the due time lies just below 2^32, as after a
  // wrap of a 32-bit millisecond counter.
  return now < 0x0000ffff && next_time_to_send_rtcp_ > 0xffff0000LL;
}

int32_t RTCPSender::SendRTCP(const FeedbackState& feedback_state,
                             uint32_t packet_type,
                             int32_t nack_size,
                             const uint16_t* nack_list,
                             uint64_t picture_id) {
  return SendCompoundRTCP(feedback_state, {packet_type}, nack_size, nack_list,
                          picture_id);
}

// Number of extra sends for a compound with a NACK. Loss sets a level from 0 to 5, and the uplink
// estimate caps it, so that a narrow link is not loaded further. With loss 40 the level is 3; at
// 300000 bit/s the cap is 2, so each datagram goes out three times. Without the link record or
// with hwl_nack_sn off there are no copies.
int RTCPSender::NackCopies(int32_t nack_size) const {
  if (nack_size < 1 || !link_status_)
    return 0;
  // Each atomic is read once, so the decision and the log line below rest on the same values.
  const bool hwl = link_status_->hwl_nack_sn.load();
  const int32_t loss = link_status_->twcc_loss_rate.load();
  const int32_t bwe = link_status_->up_bwe.load();
  int copies = 0;
  if (hwl) {
    int level = 0;
    if (loss > 55)
      level = 5;
    else if (loss >= 46)
      level = 4;
    else if (loss >= 36)
      level = 3;
    else if (loss >= 26)
      level = 2;
    else if (loss >= 16)
      level = 1;
    // Below 200000 bit/s there are no copies, however high the loss.
    if (bwe < 200000)
      copies = 0;
    else if (bwe < 260000)
      copies = level > 0 ? 1 : 0;
    else if (bwe < 320000)
      copies = std::min(level, 2);
    else if (bwe < 380000)
      copies = std::min(level, 3);
    else if (bwe < 440000)
      copies = std::min(level, 4);
    else
      copies = level;
  }
  RTC_LOG(LS_VERBOSE) << "nack copys:" << copies << " hwl_nack_sn:" << hwl
                      << " uploss:" << loss << " upbwe:" << bwe;
  return copies;
}

// Raises the requested flags, lets PrepareReport add what belongs with them, builds one packet per
// flag under the lock and sends the compound after releasing it. Returns 0 if at least one
// datagram was accepted, or if a report asked for before the first frame was all there was to
// send.
int32_t RTCPSender::SendCompoundRTCP(const FeedbackState& feedback_state,
                                     const std::set<uint32_t>& packet_types,
                                     int32_t nack_size,
                                     const uint16_t* nack_list,
                                     uint64_t picture_id) {
  // Lives outside the lock scope, because its packets are built inside it and serialised after it.
  PacketContainer container(transport_, NackCopies(nack_size));
  size_t max_packet_size;
  {
    rtc::CritScope lock(&lock_);
    if (method_ == RtcpMode::kOff) {
      RTC_LOG(LS_WARNING) << "Can't send rtcp if it is disabled.";
      return -1;
    }
    for (uint32_t type : packet_types)
      SetFlag(type, true);

    if (last_frame_capture_time_ms_ < 0) {
      // No RTP timestamp to put in a sender report yet.
      bool consumed_sr = ConsumeFlag(kRtcpSr);
      // The order of the operands matters: when not sending, the report request is left in place,
      // since an RR needs no RTP timestamp and can still go out.
      bool consumed_report = sending_ && ConsumeFlag(kRtcpReport);
      bool sender_report = consumed_report || consumed_sr;
      // The report was the only one-time request, so there is nothing to send and that is no
      // error.
      if (sender_report && AllVolatileFlagsConsumed())
        return 0;
      // A sender's compound has to open with an SR, which cannot be made yet, so the call fails
      // and the other flags stay raised for a later send. In reduced-size mode the rest goes on
      // without it.
      if (sending_ && method_ == RtcpMode::kCompound)
        return -1;
    }

    if (packet_type_counter_.first_packet_time_ms == -1)
      packet_type_counter_.first_packet_time_ms = clock_->TimeInMilliseconds();

    const webrtc::NtpTime now = clock_->CurrentNtpTime();
    const int64_t now_ms = clock_->TimeInMilliseconds();
    const RtcpContext context(feedback_state, nack_size, nack_list, picture_id,
                              now, now_ms);
    // Has to run before the loops below: it raises the flags for the report, SDES and XR, and
    // fills report_blocks_ for the SR or RR builder.
    PrepareReport(feedback_state);

    // Flags without a builder (a report request next to an explicit report,
    // or what only the receiver sets) have nothing to walk to.
    for (auto it = report_flags_.begin(); it != report_flags_.end();) {
      if (builders_.count(it->type) == 0)
        it = report_flags_.erase(it);
      else
        ++it;
    }

    std::unique_ptr<rtcp::RtcpPacket> bye;
    auto it = report_flags_.begin();
    while (it != report_flags_.end()) {
      // Type and builder are copied first, because erasing a volatile flag destroys the element.
      // The iterator has already moved on when the builder runs.
      const uint32_t type = it->type;
      const BuilderFunc builder = builders_[type];
      if (it->is_volatile)
        it = report_flags_.erase(it);
      else
        ++it;
      std::unique_ptr<rtcp::RtcpPacket> packet = (this->*builder)(context);
      // A builder that returns null ends the whole send; the packets built so far are freed with
      // the container.
      if (!packet)
        return -1;
      // Held back so that it ends the compound, wherever its flag sorts: a BYE is the last thing a
      // source says.
      if (type == kRtcpBye)
        bye = std::move(packet);
      else
        container.AppendOwned(std::move(packet));
    }
    if (bye)
      container.AppendOwned(std::move(bye));

    if (packet_type_counter_observer_) {
      // Runs with lock_ held, after the builders have updated the counters for this compound.
      packet_type_counter_observer_->RtcpPacketTypesCounterUpdated(
          remote_ssrc_, packet_type_counter_);
    }
    // Copied so the send below needs no lock.
    max_packet_size = max_packet_size_;
  }
  // Outside the lock: the transport may block or call back.
  const size_t bytes_sent = container.SendPackets(max_packet_size);
  // A missing transport, a refusal of each datagram and a failed build all leave the count at zero
  // and give -1.
  return bytes_sent == 0 ? -1 : 0;
}

// Decides whether this send carries a report, and if so adds SDES and XR, draws the next send time
// and collects the report blocks. The caller must hold lock_.
void RTCPSender::PrepareReport(const FeedbackState& feedback_state) {
  bool generate_report;
  if (IsFlagPresent(kRtcpSr) || IsFlagPresent(kRtcpRr)) {
    generate_report = true;
  } else {
    // The request is consumed in both modes because ConsumeFlag stands first. In compound mode the
    // answer is yes regardless, so a lone NACK gets an RR or SR with it; in reduced-size mode only
    // an actual request does.
    generate_report =
        (ConsumeFlag(kRtcpReport) && method_ == RtcpMode::kReducedSize) ||
        method_ == RtcpMode::kCompound;
    if (generate_report)
      SetFlag(sending_ ? kRtcpSr : kRtcpRr, true);
  }
  // An SR goes with an SDES in any case, an RR only once there is a name to announce.
  if (IsFlagPresent(kRtcpSr) || (IsFlagPresent(kRtcpRr) && !cname_.empty()))
    SetFlag(kRtcpSdes, true);
  // Bare feedback in reduced-size mode stops here, leaving the report schedule untouched.
  if (!generate_report)
    return;

  if ((!sending_ && xr_send_receiver_reference_time_enabled_) ||
      feedback_state.has_last_xr_rr) {
    SetFlag(kRtcpXr, true);
  }
  int64_t min_interval_ms =
      audio_ ? kRtcpIntervalAudioMs : kRtcpIntervalVideoMs;
  if (!audio_ && sending_) {
    const uint32_t send_bitrate_kbit = feedback_state.send_bitrate / 1000;
    // Below 1000 bit/s the division above gives zero, which must not become a divisor.
    if (send_bitrate_kbit != 0) {
      // Shorter intervals at high rates keep RTCP near 360 kbit/s worth.
      min_interval_ms =
          std::min<int64_t>(360000 / send_bitrate_kbit, min_interval_ms);
    }
  }
  // With a 1000 ms base the next report falls between 500 and 1500 ms from now. The spread keeps
  // participants from reporting in step. At 720 kbit/s of video the base is 360000 / 720 = 500 ms;
  // at 360 kbit/s and less it stays at 1000.
  const int64_t time_to_next =
      random_.Rand(static_cast<uint32_t>(min_interval_ms / 2),
                   static_cast<uint32_t>(min_interval_ms * 3 / 2));
  next_time_to_send_rtcp_ = clock_->TimeInMilliseconds() + time_to_next;

  if (receive_statistics_) {
    for (const auto& [ssrc, statistician] :
         receive_statistics_->GetActiveStatisticians()) {
      AddReportBlock(feedback_state, ssrc, statistician);
    }
  }
}

// Adds one received stream to the coming report. Returns false, leaving no block behind, when the
// stream has no statistics, the report is full or the loss count does not fit its field.
bool RTCPSender::AddReportBlock(const FeedbackState& feedback_state,
                                uint32_t ssrc,
                                StreamStatistician* statistician) {
  RtcpStatistics stats;
  if (!statistician->GetStatistics(&stats, true))
    return false;
  if (report_blocks_.size() >= kMaxReportBlocks) {
    RTC_LOG(LS_WARNING) << "Too many report blocks.";
    return false;
  }
  // Creates the entry, which is why a failure further down has to erase it again.
  rtcp::ReportBlock* block = &report_blocks_[ssrc];
  block->SetMediaSsrc(ssrc);
  block->SetFractionLost(stats.fraction_lost);
  // The field has 24 bits, so a count outside its range is refused.
  if (!block->SetCumulativeLost(stats.packets_lost)) {
    report_blocks_.erase(ssrc);
    RTC_LOG(LS_WARNING) << "Cumulative lost is oversized.";
    return false;
  }
  block->SetExtHighestSeqNum(stats.extended_highest_sequence_number);
  block->SetJitter(stats.jitter);
  block->SetLastSr(feedback_state.remote_sr);
  const webrtc::NtpTime now = clock_->CurrentNtpTime();
  // Both parts zero mean that no sender report has been received, and then the delay stays unset.
  if (feedback_state.last_rr_ntp_secs != 0 ||
      feedback_state.last_rr_ntp_frac != 0) {
    // The same middle 32 bits that MiddleNtp takes. Arrival at 7.0 s is 0x00070000 and now at 7.5
    // s is 0x00078000, so the delay is 0x8000, half a second. Unsigned subtraction stays right
    // when the 16-bit seconds wrap.
    const uint32_t receive_time =
        ((feedback_state.last_rr_ntp_secs & 0xffff) << 16) |
        (feedback_state.last_rr_ntp_frac >> 16);
    block->SetDelayLastSr(MiddleNtp(now) - receive_time);
  }
  return true;
}

// The RTP time is the last frame's timestamp moved forward by the time since its capture: 40 ms
// later at 90 kHz adds 3600 ticks. Receivers use the NTP and RTP pair to line up streams, so both
// have to describe the same instant.
std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildSR(const RtcpContext& ctx) {
  int32_t rate_khz = 90;
  if (audio_) {
    rate_khz = rtp_clock_rates_khz_[last_payload_type_];
    // A rate that was never set, or one below 1 kHz, falls back to 16 kHz.
    if (rate_khz < 1)
      rate_khz = 16;
  }
  // The offset is the one the packets carry, so the SR's timestamp lies on
  // the packets' timeline.
  const uint32_t rtp_timestamp =
      timestamp_offset_ + last_rtp_timestamp_ +
      static_cast<uint32_t>(rate_khz *
                            (ctx.now_ms - last_frame_capture_time_ms_));
  auto report = std::make_unique<rtcp::SenderReport>();
  report->SetSenderSsrc(ssrc_);
  report->SetNtp(ctx.now);
  report->SetRtpTimestamp(rtp_timestamp);
  report->SetPacketCount(ctx.feedback_state.packets_sent);
  report->SetOctetCount(
      static_cast<uint32_t>(ctx.feedback_state.media_bytes_sent));
  for (const auto& [ssrc, block] : report_blocks_)
    report->AddReportBlock(block);
  // Blocks serve one report; PrepareReport gathers fresh ones for the next.
  report_blocks_.clear();
  return report;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildRR(const RtcpContext&) {
  auto report = std::make_unique<rtcp::ReceiverReport>();
  report->SetSenderSsrc(ssrc_);
  // Noted before the clear below, since it decides whether there is anything to hand to the
  // callback.
  const bool had_blocks = !report_blocks_.empty();
  for (const auto& [ssrc, block] : report_blocks_)
    report->AddReportBlock(block);
  report_blocks_.clear();
  // Loaded once, so the pointer tested is also the one called. The report passed to it is freed
  // when this method returns, so the callback can use it only during the call.
  const RrReportCallback callback =
      link_status_ ? link_status_->rr_report_callback.load() : nullptr;
  if (IsExtendedHeaderMode(mode_) && had_blocks &&
      gray_switches.enable_rr_real_sn_private_protocal.load() && callback) {
    // The blocks go to the QoS engine; the wire gets an empty report.
    callback(audio_ ? "audio" : "video", 0, remote_ssrc_, report.get(),
             notify_context_);
    return std::make_unique<rtcp::ReceiverReport>();
  }
  return report;
}

// One chunk for the own SSRC, then one for each mixed source.
std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildSDES(const RtcpContext&) {
  auto sdes = std::make_unique<rtcp::Sdes>();
  sdes->AddCName(ssrc_, cname_);
  for (const auto& [csrc, name] : csrc_cnames_)
    sdes->AddCName(csrc, name);
  return sdes;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildPLI(const RtcpContext&) {
  auto pli = std::make_unique<rtcp::Pli>();
  pli->SetSenderSsrc(ssrc_);
  pli->SetMediaSsrc(remote_ssrc_);
  ++packet_type_counter_.pli_packets;
  return pli;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildFIR(const RtcpContext&) {
  // Raised before use, so each FIR carries a new number. A receiver that sees the same number
  // again takes it for a copy of the old request.
  ++sequence_number_fir_;
  auto fir = std::make_unique<rtcp::Fir>();
  fir->SetSenderSsrc(ssrc_);
  fir->AddRequestTo(remote_ssrc_, sequence_number_fir_);
  ++packet_type_counter_.fir_packets;
  return fir;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildRPSI(
    const RtcpContext& ctx) {
  // 0xff marks that no payload type is set; without one the RPSI cannot be built and the send
  // fails.
  if (ctx.feedback_state.send_payload_type == 0xff)
    return nullptr;
  auto rpsi = std::make_unique<rtcp::Rpsi>();
  rpsi->SetSenderSsrc(ssrc_);
  rpsi->SetMediaSsrc(remote_ssrc_);
  rpsi->SetPayloadType(ctx.feedback_state.send_payload_type);
  rpsi->SetPictureId(ctx.picture_id);
  return rpsi;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildVbcm(
    const RtcpContext& ctx) {
  if (ctx.feedback_state.send_payload_type == 0xff)
    return nullptr;
  auto vbcm = std::make_unique<rtcp::Vbcm>();
  vbcm->SetSenderSsrc(ssrc_);
  vbcm->SetMediaSsrc(remote_ssrc_);
  // VBCM has no parameter of its own in the send call: its packed string travels in picture_id.
  vbcm->SetVbcmString(ctx.picture_id);
  return vbcm;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildREMB(const RtcpContext&) {
  auto remb = std::make_unique<rtcp::Remb>();
  remb->SetSenderSsrc(ssrc_);
  // The latest value from SetREMBData, which repeated sends reuse unchanged.
  remb->SetBitrateBps(remb_bitrate_);
  remb->SetSsrcs(remb_ssrcs_);
  return remb;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildBYE(const RtcpContext&) {
  auto bye = std::make_unique<rtcp::Bye>();
  bye->SetSenderSsrc(ssrc_);
  // The contributing sources leave together with the own SSRC.
  bye->SetCsrcs(csrcs_);
  return bye;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildAPP(const RtcpContext&) {
  auto app = std::make_unique<rtcp::App>();
  app->SetSsrc(ssrc_);
  app->SetSubType(app_sub_type_);
  app->SetName(app_name_);
  app->SetData(app_data_.data(), app_data_.size());
  return app;
}

// Asks the peer to limit its bitrate, but only when the request would change or keep the limit in
// force. The module's current bounding set is compared with the own value first; a value that
// would not be part of the set is not sent.
std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildTMMBR(
    const RtcpContext& ctx) {
  if (!ctx.feedback_state.module)
    return nullptr;
  bool tmmbr_owner = false;
  std::vector<rtcp::TmmbItem> candidates =
      ctx.feedback_state.module->BoundingSet(&tmmbr_owner);
  if (!candidates.empty()) {
    for (const rtcp::TmmbItem& item : candidates) {
      if (item.bitrate_bps() == tmmbr_send_bps_ &&
          item.packet_overhead() == packet_oh_send_) {
        return nullptr;  // already in the set
      }
    }
    // An owner of an entry in the set sends its new value straight away. Anyone else first adds
    // the own value to a trial set and sends it only if it survives there.
    if (!tmmbr_owner) {
      candidates.emplace_back(ssrc_, tmmbr_send_bps_, packet_oh_send_);
      std::vector<rtcp::TmmbItem> bounding =
          TMMBRHelp::FindBoundingSet(std::move(candidates));
      if (!TMMBRHelp::IsOwner(bounding, ssrc_))
        return nullptr;
    }
  }
  // A zero bitrate means that no limit was set, so there is nothing to ask for.
  if (!tmmbr_send_bps_)
    return nullptr;
  auto tmmbr = std::make_unique<rtcp::Tmmbr>();
  tmmbr->SetSenderSsrc(ssrc_);
  // On the wire the entry names the stream to be limited, the remote one, whereas the trial entry
  // above names this side as its owner.
  tmmbr->AddTmmbr(
      rtcp::TmmbItem(remote_ssrc_, tmmbr_send_bps_, packet_oh_send_));
  return tmmbr;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildTMMBN(const RtcpContext&) {
  auto tmmbn = std::make_unique<rtcp::Tmmbn>();
  tmmbn->SetSenderSsrc(ssrc_);
  for (const rtcp::TmmbItem& item : tmmbn_to_send_) {
    // Entries with a zero bitrate set no limit and are left out.
    if (item.bitrate_bps() > 0)
      tmmbn->AddTmmbr(item);
  }
  return tmmbn;
}

std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildNACK(
    const RtcpContext& ctx) {
  // Advances with each NACK built, even when hwl_nack_sn is off and the number is not sent. Copies
  // of one datagram carry the same serial, since the compound is built once.
  ++nack_serial_;
  auto nack = std::make_unique<rtcp::Nack>();
  nack->SetSenderSsrc(ssrc_);
  nack->SetMediaSsrc(remote_ssrc_);
  // A negative size counts as an empty list, so the loop below does not touch nack_list.
  const size_t size = static_cast<size_t>(std::max(ctx.nack_size, 0));
  // Without the link record there is no serial to append.
  const bool hwl = link_status_ && link_status_->hwl_nack_sn.load();
  if (hwl)
    nack->SetPacketIdsWithExtra(ctx.nack_list, size, nack_serial_);
  else
    nack->SetPacketIds(ctx.nack_list, size);
  std::ostringstream list;
  list << "[";
  for (size_t i = 0; i < size; ++i) {
    // Counts each requested number, and separately the ones requested for the first time; the two
    // totals go into the packet counter below.
    nack_stats_.ReportRequest(ctx.nack_list[i]);
    list << ctx.nack_list[i] << ",";
  }
  list << "]";
  packet_type_counter_.nack_requests = nack_stats_.requests();
  packet_type_counter_.unique_nack_requests = nack_stats_.unique_requests();
  ++packet_type_counter_.nack_packets;
  RTC_LOG(LS_VERBOSE) << "BuildNACK senderssrc:" << ssrc_
                      << " remote_ssrc:" << remote_ssrc_ << " nacksize:" << size
                      << list.str() << " is audio:" << audio_ << " loss rate:"
                      << (link_status_ ? link_status_->twcc_loss_rate.load()
                                       : 0)
                      << " up bwe:"
                      << (link_status_ ? link_status_->up_bwe.load() : 0)
                      << " hwl_nack_sn:" << hwl << " this:" << this;
  return nack;
}

// Collects whatever extended blocks are due into one packet. The allocation and the VoIP metric
// are cleared once taken, so each value set is sent once, while the reference time and the DLRR
// item depend on the state at each report.
std::unique_ptr<rtcp::RtcpPacket> RTCPSender::BuildExtendedReports(
    const RtcpContext& ctx) {
  auto xr = std::make_unique<rtcp::ExtendedReports>();
  xr->SetSenderSsrc(ssrc_);
  // A side that sends no media makes no SR, so this block gives the peer a time to answer, from
  // which a round trip can be derived.
  if (!sending_ && xr_send_receiver_reference_time_enabled_) {
    rtcp::Rrtr rrtr;
    rrtr.SetNtp(ctx.now);
    xr->SetRrtr(rrtr);
  }
  if (ctx.feedback_state.has_last_xr_rr)
    xr->AddDlrrItem(ctx.feedback_state.last_xr_rr);
  if (video_bitrate_allocation_) {
    rtcp::TargetBitrate target_bitrate;
    for (size_t sl = 0; sl < kMaxSpatialLayers; ++sl) {
      for (size_t tl = 0; tl < kMaxTemporalStreams; ++tl) {
        const uint32_t bps = video_bitrate_allocation_->GetBitrate(sl, tl);
        // Layers without a bitrate are left out; the others are sent in kbit/s, so 300000 becomes
        // 300.
        if (bps > 0) {
          target_bitrate.AddTargetBitrate(static_cast<uint8_t>(sl),
                                          static_cast<uint8_t>(tl), bps / 1000);
        }
      }
    }
    xr->SetTargetBitrate(target_bitrate);
    video_bitrate_allocation_.reset();
  }
  if (xr_voip_metric_) {
    rtcp::VoipMetric voip;
    voip.SetMediaSsrc(remote_ssrc_);
    voip.SetVoipMetric(*xr_voip_metric_);
    xr->SetVoipMetric(voip);
    xr_voip_metric_.reset();
  }
  return xr;
}

// Sends one feedback packet at once, without touching flags or the report schedule. Returns false
// when RTCP is off, the packet does not fit, or the transport is missing or refuses it.
bool RTCPSender::SendFeedbackPacket(const rtcp::TransportFeedback& packet) {
  size_t max_packet_size;
  {
    rtc::CritScope lock(&lock_);
    if (method_ == RtcpMode::kOff)
      return false;
    // Never above the size of the buffer below, since SetMaxRtpPacketSize caps it.
    max_packet_size = max_packet_size_;
  }
  uint8_t buffer[kMaxPacketBuffer];
  SingleSender sender(transport_);
  return packet.BuildExternalBuffer(buffer, max_packet_size, &sender) &&
         !sender.send_failure();
}

// Follows the same path and rules as SendFeedbackPacket.
bool RTCPSender::SendSnfsPacket(const rtcp::Snfs& packet) {
  size_t max_packet_size;
  {
    rtc::CritScope lock(&lock_);
    if (method_ == RtcpMode::kOff)
      return false;
    max_packet_size = max_packet_size_;
  }
  uint8_t buffer[kMaxPacketBuffer];
  SingleSender sender(transport_);
  return packet.BuildExternalBuffer(buffer, max_packet_size, &sender) &&
         !sender.send_failure();
}

void RTCPSender::SendSnfsAck(const SnfsSummary& summary) {
  rtcp::Snfs snfs;
  snfs.SetMessageKind(3);
  snfs.SetMsgId(summary.msgid);
  snfs.SetAckValue(summary.value);
  snfs.SetMediaSsrc(summary.media_ssrc);
  // Read once through the locking accessor, so the packet and the log line name the same SSRC even
  // if it changes meanwhile.
  const uint32_t sender_ssrc = SSRC();
  snfs.SetSenderSsrc(sender_ssrc);
  RTC_LOG(LS_VERBOSE) << "Snfs acknowledged m_ssrc " << summary.media_ssrc
                      << " s_ssrc " << sender_ssrc << " msgid "
                      << summary.msgid;
  SendSnfsPacket(snfs);
}

// Any type with an XR bit is folded into kRtcpXr, so the different XR contents share one flag and
// end up in one packet.
void RTCPSender::SetFlag(uint32_t type, bool is_volatile) {
  if (type & kRtcpXr)
    type = kRtcpXr;
  report_flags_.insert(ReportFlag{type, is_volatile});
}

bool RTCPSender::IsFlagPresent(uint32_t type) const {
  // The false is only a filler: the lookup goes by type and finds volatile flags as well.
  return report_flags_.count(ReportFlag{type, false}) > 0;
}

// Returns whether the flag was raised. A persistent flag gives true but stays raised unless forced
// is set, so REMB and TMMBR survive ordinary consumption.
bool RTCPSender::ConsumeFlag(uint32_t type, bool forced) {
  auto it = report_flags_.find(ReportFlag{type, false});
  if (it == report_flags_.end())
    return false;
  if (it->is_volatile || forced)
    report_flags_.erase(it);
  return true;
}

// Also true when no flag is raised at all; persistent flags do not count as pending work.
bool RTCPSender::AllVolatileFlagsConsumed() const {
  for (const ReportFlag& flag : report_flags_) {
    if (flag.is_volatile)
      return false;
  }
  return true;
}

int64_t RTCPSender::next_time_to_send_rtcp_ms() const {
  rtc::CritScope lock(&lock_);
  return next_time_to_send_rtcp_;
}

uint16_t RTCPSender::nack_serial() const {
  rtc::CritScope lock(&lock_);
  return nack_serial_;
}

// Returns a copy made under the lock, so its figures belong to one moment.
RtcpPacketTypeCounter RTCPSender::packet_type_counter() const {
  rtc::CritScope lock(&lock_);
  return packet_type_counter_;
}

}  // namespace webrtc_qos
