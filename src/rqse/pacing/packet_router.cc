/*
 * Sends what the pacer releases through the module that owns the SSRC, shares out padding, and
 * passes bitrate estimates and transport feedback to a module. Modules sit in a sending and a
 * receiving list behind one lock. The REMB duty belongs to the front of the sending list, or to
 * the front of the receiving list while there is no sending module; the add and remove methods
 * keep it there, and SendRembReport picks its module by the same rule. Sequence numbers come from
 * an atomic counter outside the lock.
 */
#include "rqse/pacing/packet_router.h"

#include <algorithm>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "rqse/rtp_rtcp/rtp_rtcp.h"
#include "rqse/rtp_rtcp/rtp_sender.h"

namespace webrtc_qos {

namespace {

// Hands every built RTCP packet to the engine's transport.
class TempSender : public rtcp::RtcpPacket::PacketReadyCallback {
 public:
  explicit TempSender(Transport* transport) : transport_(transport) {}
  // A refused send has to be remembered in a flag, because this callback returns nothing to the
  // builder.
  void OnPacketReady(uint8_t* data, size_t length) override {
    if (!transport_->SendRtcp(data, length))
      failed_ = true;
  }
  bool failed() const { return failed_; }

 private:
  Transport* const transport_;
  bool failed_ = false;
};

}  // namespace

// Counting the interval from construction holds back an estimate that arrives in the first 200 ms.
PacketRouter::PacketRouter(rqse_context* link_status)
    : last_remb_time_ms_(rtc::TimeMillis()), link_status_(link_status) {}

PacketRouter::~PacketRouter() = default;

void PacketRouter::AddSendRtpModule(RtpRtcp* module) {
  if (!module)
    return;
  rtc::CritScope lock(&modules_lock_);
  if (send_modules_.empty() && !receive_modules_.empty())
    receive_modules_.front()->SetREMBStatus(false);
  if (module->RtxSendStatus() & kRtxRedundantPayloads) {
    // The old front is switched off before the new one is switched on, so a module that is already
    // in front and is added again keeps the duty.
    if (!send_modules_.empty())
      send_modules_.front()->SetREMBStatus(false);
    send_modules_.push_front(module);
    module->SetREMBStatus(true);
  } else {
    if (send_modules_.empty())
      module->SetREMBStatus(true);
    send_modules_.push_back(module);
  }
}

void PacketRouter::RemoveSendRtpModule(RtpRtcp* module) {
  rtc::CritScope lock(&modules_lock_);
  send_modules_.remove(module);
  // Off first, then on for whichever module is now in front; the duty falls back to the receiving
  // side when the last sending module goes.
  module->SetREMBStatus(false);
  if (!send_modules_.empty())
    send_modules_.front()->SetREMBStatus(true);
  else if (!receive_modules_.empty())
    receive_modules_.front()->SetREMBStatus(true);
}

void PacketRouter::AddReceiveRtpModule(RtpRtcp* module) {
  rtc::CritScope lock(&modules_lock_);
  if (send_modules_.empty() && receive_modules_.empty())
    module->SetREMBStatus(true);
  receive_modules_.push_back(module);
}

void PacketRouter::RemoveReceiveRtpModule(RtpRtcp* module) {
  rtc::CritScope lock(&modules_lock_);
  auto it = std::find(receive_modules_.begin(), receive_modules_.end(), module);
  if (it != receive_modules_.end())
    receive_modules_.erase(it);
  if (send_modules_.empty()) {
    module->SetREMBStatus(false);
    if (!receive_modules_.empty())
      receive_modules_.front()->SetREMBStatus(true);
  }
}

// SendTransportFeedback holds the same lock until its send is done, so once this returns no other
// thread is still sending feedback through the old transport.
void PacketRouter::SetEngineTransport(Transport* transport) {
  rtc::CritScope lock(&modules_lock_);
  engine_transport_ = transport;
}

bool PacketRouter::TimeToSendPacket(uint32_t ssrc,
                                    uint16_t sequence_number,
                                    int64_t capture_time_ms,
                                    bool retransmission,
                                    const PacingInfo& pacing_info) {
  rtc::CritScope lock(&modules_lock_);
  for (RtpRtcp* module : send_modules_) {
    // An owner that is not sending is passed over; unless a later module matches, the call ends in
    // the final true.
    if (!module->SendingMedia())
      continue;
    const std::optional<uint32_t> flexfec = module->FlexfecSsrc();
    if (module->SSRC() == ssrc || (flexfec && *flexfec == ssrc)) {
      return module->TimeToSendPacket(ssrc, sequence_number, capture_time_ms,
                                      retransmission, pacing_info);
    }
  }
  return true;
}

uint64_t PacketRouter::TimeToSendPadding(uint64_t bytes,
                                         const PacingInfo& pacing_info) {
  rtc::CritScope lock(&modules_lock_);
  uint64_t total = 0;
  if (link_status_ && link_status_->mode.load() == 4) {
    const uint32_t first = link_status_->first_padding_ssrc.load();
    const uint32_t second = link_status_->second_padding_ssrc.load();
    const bool swap = gray_switches.enable_padding_opt_mode.load() != 0;
    const uint32_t primary = swap ? second : first;
    const uint32_t fallback = swap ? first : second;
    RtpRtcp* chosen = nullptr;
    RtpRtcp* first_eligible = nullptr;
    RtpRtcp* last_fallback = nullptr;
    // The order of preference is the primary SSRC, then the last module matching the fallback,
    // then the first eligible one; an SSRC of 0 matches nothing. With eligible modules 11, 12 and
    // 13, primary 99 and fallback 12, the loop runs to its end and 12 is chosen.
    for (RtpRtcp* module : send_modules_) {
      if (!module->SendingMedia() ||
          !module->GetRtpState().media_has_been_sent ||
          !module->HasBweExtensions()) {
        continue;
      }
      const uint32_t ssrc = module->SSRC();
      if (primary != 0 && ssrc == primary) {
        chosen = module;
        break;
      }
      if (!first_eligible)
        first_eligible = module;
      if (fallback != 0 && ssrc == fallback)
        last_fallback = module;
    }
    if (!chosen)
      chosen = last_fallback ? last_fallback : first_eligible;
    if (chosen)
      total = chosen->TimeToSendPadding(bytes, pacing_info);
  } else {
    for (RtpRtcp* module : send_modules_) {
      // A module may send more than it was asked for, and bytes - total is unsigned, so the loop
      // must stop first. For 1000 bytes, two answers of 600 make 1200, and a third request would
      // wrap around.
      if (total >= bytes)
        break;
      if (module->SendingMedia() && module->HasBweExtensions())
        total += module->TimeToSendPadding(bytes - total, pacing_info);
    }
  }
  RTC_LOG(LS_VERBOSE) << "padding diff: "
                      << static_cast<int64_t>(bytes) -
                             static_cast<int64_t>(total)
                      << ", want: " << bytes << ", actual: " << total;
  return total;
}

uint16_t PacketRouter::AllocateSequenceNumber() {
  // A failed exchange reloads current, so next is computed again from the value another thread
  // left. Relaxed order is enough because only the number itself is shared. After 65535 the mask
  // gives 0.
  uint32_t current = transport_seq_.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = (current + 1) & 0xFFFF;
  } while (!transport_seq_.compare_exchange_weak(current, next,
                                                 std::memory_order_relaxed));
  return static_cast<uint16_t>(next);
}

void PacketRouter::OnReceiveBitrateEstimate(const std::vector<uint32_t>& ssrcs,
                                            uint32_t bitrate_bps) {
  const int64_t now_ms = rtc::TimeMillis();
  {
    rtc::CritScope lock(&remb_lock_);
    // A drop below 97 % of the last report goes out at once.
    if (last_send_bitrate_bps_ != 0 &&
        last_send_bitrate_bps_ - bitrate_bps_ + bitrate_bps <
            last_send_bitrate_bps_ * 97 / 100) {
      // Moves the last report back by a whole interval, so the check below sees exactly 200 ms and
      // lets this estimate pass.
      last_remb_time_ms_ = now_ms - kRembSendIntervalMs;
    }
    bitrate_bps_ = bitrate_bps;
    // An estimate held back here is not queued; reporting waits for a later call with its own
    // value.
    if (now_ms - last_remb_time_ms_ < kRembSendIntervalMs)
      return;
    last_remb_time_ms_ = now_ms;
    last_send_bitrate_bps_ = bitrate_bps;
  }
  SendRembReport(bitrate_bps, ssrcs);
}

bool PacketRouter::SendRembReport(uint32_t bitrate_bps,
                                  const std::vector<uint32_t>& ssrcs) {
  rtc::CritScope lock(&modules_lock_);
  RtpRtcp* module = nullptr;
  if (!send_modules_.empty())
    module = send_modules_.front();
  else if (!receive_modules_.empty())
    module = receive_modules_.front();
  if (!module)
    return false;
  module->SetREMBData(bitrate_bps, ssrcs);
  return true;
}

bool PacketRouter::SendTransportFeedback(rtcp::TransportFeedback* packet) {
  rtc::CritScope lock(&modules_lock_);
  for (RtpRtcp* module : send_modules_) {
    // Set anew before each attempt, so that the packet carries the SSRC of the module asked. The
    // transport path further down keeps the SSRC of the last module tried.
    packet->SetSenderSsrc(module->SSRC());
    if (module->SendFeedbackPacket(*packet))
      return true;
  }
  for (RtpRtcp* module : receive_modules_) {
    packet->SetSenderSsrc(module->SSRC());
    if (module->SendFeedbackPacket(*packet))
      return true;
  }
  if (!engine_transport_)
    return false;
  uint8_t buffer[kMaxFeedbackPacketLength];
  TempSender sender(engine_transport_);
  const bool built =
      packet->BuildExternalBuffer(buffer, kMaxFeedbackPacketLength, &sender);
  // Building can succeed while the transport refuses the packet, so both results count.
  return built && !sender.failed();
}

}  // namespace webrtc_qos
