#include "rqse/rtp_rtcp/rtcp_receiver.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/receive_statistics_impl.h"
#include "rqse/rtp_rtcp/rtcp_packet/bye.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"
#include "rqse/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "rqse/rtp_rtcp/rtcp_packet/fir.h"
#include "rqse/rtp_rtcp/rtcp_packet/nack.h"
#include "rqse/rtp_rtcp/rtcp_packet/pli.h"
#include "rqse/rtp_rtcp/rtcp_packet/rapid_resync_request.h"
#include "rqse/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/remb.h"
#include "rqse/rtp_rtcp/rtcp_packet/rpsi.h"
#include "rqse/rtp_rtcp/rtcp_packet/sdes.h"
#include "rqse/rtp_rtcp/rtcp_packet/sender_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/snfs.h"
#include "rqse/rtp_rtcp/rtcp_packet/tmmbn.h"
#include "rqse/rtp_rtcp/rtcp_packet/tmmbr.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "rqse/rtp_rtcp/rtcp_packet/vbcm.h"
#include "rqse/rtp_rtcp/rtp_rtcp_defines.h"
#include "rqse/rtp_rtcp/time_util.h"
#include "rqse/rtp_rtcp/tmmbr_help.h"

namespace webrtc_qos {

namespace {

constexpr int64_t kRrTimeoutIntervals = 3;
constexpr int64_t kFirMinIntervalMs = 17;

uint32_t CompactNtp(webrtc::NtpTime ntp) {
  return static_cast<uint32_t>(static_cast<uint64_t>(ntp) >> 16);
}

}  // namespace

struct RTCPReceiver::PacketInformation {
  uint32_t packet_type_flags = 0;
  uint32_t remote_ssrc = 0;
  std::vector<uint16_t> nack_sequence_numbers;
  std::list<RTCPReportBlock> report_blocks;
  int64_t rtt_ms = 0;
  uint32_t receiver_estimated_max_bitrate_bps = 0;
  std::unique_ptr<rtcp::TransportFeedback> transport_feedback;
  uint64_t rpsi_picture_id = 0;
  uint8_t vbcm_stream_request = 0;
  bool vbcm_stop_third_stream = false;
  // Recorded from an Snfs block; nothing reads them.
  uint16_t snfs_msgid = 0;
  uint32_t snfs_media_ssrc = 0;
  std::optional<VideoBitrateAllocation> target_bitrate_allocation;
  // CNAMEs from SDES, reported once the parse has released lock_.
  std::vector<std::pair<uint32_t, std::string>> cnames;
};

RTCPReceiver::RTCPReceiver(webrtc::Clock* clock,
                           bool receiver_only,
                           RtcpPacketTypeCounterObserver* observer,
                           RtcpBandwidthObserver* bandwidth_observer,
                           RtcpIntraFrameObserver* intra_frame_observer,
                           TransportFeedbackObserver* feedback_observer,
                           ModuleRtpRtcp* owner,
                           rqse_context* link_status)
    : clock_(clock),
      link_status_(link_status),
      receiver_only_(receiver_only),
      rtp_rtcp_(owner),
      bandwidth_observer_(bandwidth_observer),
      intra_frame_observer_(intra_frame_observer),
      transport_feedback_observer_(feedback_observer),
      packet_type_counter_observer_(observer),
      last_skipped_packets_warning_ms_(clock->TimeInMilliseconds()) {}

RTCPReceiver::~RTCPReceiver() = default;

bool RTCPReceiver::IncomingPacket(const uint8_t* packet, size_t packet_size) {
  if (packet_size == 0) {
    RTC_LOG(LS_WARNING) << "Incoming empty RTCP packet";
    return false;
  }
  PacketInformation info;
  if (!ParseCompoundPacket(packet, packet + packet_size, &info))
    return false;
  if (!info.cnames.empty()) {
    // Not under lock_: holding it here while StatisticsUpdated (under
    // feedbacks_lock_) reads the receiver on another thread would deadlock.
    rtc::CritScope lock(&feedbacks_lock_);
    if (stats_callback_) {
      for (const auto& [ssrc, cname] : info.cnames)
        stats_callback_->CNameChanged(cname.c_str(), ssrc);
    }
  }
  TriggerCallbacksFromRtcpPacket(info);
  return true;
}

bool RTCPReceiver::ParseCompoundPacket(const uint8_t* packet_begin,
                                       const uint8_t* packet_end,
                                       PacketInformation* info) {
  rtc::CritScope lock(&lock_);
  rtcp::CommonHeader header;
  for (const uint8_t* next = packet_begin; next != packet_end;
       next = header.NextPacket()) {
    const size_t remaining = static_cast<size_t>(packet_end - next);
    if (!header.Parse(next, remaining)) {
      if (next == packet_begin) {
        RTC_LOG(LS_WARNING) << "Incoming invalid RTCP packet";
        return false;
      }
      ++num_skipped_packets_;
      break;
    }
    if (packet_type_counter_.first_packet_time_ms == -1)
      packet_type_counter_.first_packet_time_ms = clock_->TimeInMilliseconds();

    switch (header.type()) {
      case 200:
        HandleSenderReport(header, info);
        break;
      case 201:
        HandleReceiverReport(header, info);
        break;
      case 202:
        HandleSdes(header, info);
        break;
      case 203:
        HandleBye(header);
        break;
      case 205:
        switch (header.fmt()) {
          case rtcp::Nack::kFeedbackMessageType:
            HandleNack(header, info);
            break;
          case rtcp::Tmmbr::kFeedbackMessageType:
            HandleTmmbr(header, info);
            break;
          case rtcp::Tmmbn::kFeedbackMessageType:
            HandleTmmbn(header, info);
            break;
          case rtcp::RapidResyncRequest::kFeedbackMessageType:
            HandleSrReq(header, info);
            break;
          case rtcp::TransportFeedback::kFeedbackMessageType:
            HandleTransportFeedback(header, info);
            break;
          default:
            ++num_skipped_packets_;
        }
        break;
      case 206:
        switch (header.fmt()) {
          case rtcp::Pli::kFeedbackMessageType:
            HandlePli(header, info);
            break;
          case rtcp::Rpsi::kFeedbackMessageType:
            HandleRpsi(header, info);
            break;
          case rtcp::Fir::kFeedbackMessageType:
            HandleFir(header, info);
            break;
          case rtcp::Vbcm::kFeedbackMessageType:
            HandleVbcm(header, info);
            break;
          case rtcp::Remb::kFeedbackMessageType:
            HandlePsfbApp(header, info);
            break;
          case rtcp::Snfs::kFeedbackMessageType:
            HandleSnfs(header, info);
            break;
          default:
            ++num_skipped_packets_;
        }
        break;
      case 207:
        HandleXr(header, info);
        break;
      default:  // APP and unknown types
        ++num_skipped_packets_;
    }
  }

  if (packet_type_counter_observer_) {
    packet_type_counter_observer_->RtcpPacketTypesCounterUpdated(
        main_ssrc_, packet_type_counter_);
  }
  const int64_t now_ms = clock_->TimeInMilliseconds();
  if (now_ms - last_skipped_packets_warning_ms_ >= kMaxWarningLogIntervalMs &&
      num_skipped_packets_ > 0) {
    last_skipped_packets_warning_ms_ = now_ms;
    RTC_LOG(LS_WARNING) << num_skipped_packets_
                        << " RTCP blocks were skipped due to being malformed "
                           "or of unrecognized/unsupported type, during the "
                           "past "
                        << kMaxWarningLogIntervalMs / 1000 << " second period.";
  }
  return true;
}

void RTCPReceiver::HandleSenderReport(const rtcp::CommonHeader& block,
                                      PacketInformation* info) {
  rtcp::SenderReport sr;
  if (!sr.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  const uint32_t remote_ssrc = sr.sender_ssrc();
  info->remote_ssrc = remote_ssrc;
  UpdateTmmbrRemoteIsAlive(remote_ssrc);
  if (remote_ssrc_ == remote_ssrc) {
    info->packet_type_flags |= kRtcpSr;
    remote_sender_info_.NTPseconds = sr.ntp().seconds();
    remote_sender_info_.NTPfraction = sr.ntp().fractions();
    remote_sender_info_.RTPtimeStamp = sr.rtp_timestamp();
    remote_sender_info_.sendPacketCount = sr.sender_packet_count();
    remote_sender_info_.sendOctetCount = sr.sender_octet_count();
    last_received_sr_ntp_ = static_cast<uint64_t>(clock_->CurrentNtpTime());
  } else {
    // Only one source's sender info is kept; the rest count as reports.
    info->packet_type_flags |= kRtcpRr;
  }
  for (const rtcp::ReportBlock& report_block : sr.report_blocks())
    HandleReportBlock(report_block, info, remote_ssrc);
}

void RTCPReceiver::HandleReceiverReport(const rtcp::CommonHeader& block,
                                        PacketInformation* info) {
  rtcp::ReceiverReport rr;
  if (!rr.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  last_received_rr_ms_ = clock_->TimeInMilliseconds();
  const uint32_t remote_ssrc = rr.sender_ssrc();
  info->remote_ssrc = remote_ssrc;
  UpdateTmmbrRemoteIsAlive(remote_ssrc);
  info->packet_type_flags |= kRtcpRr;
  for (const rtcp::ReportBlock& report_block : rr.report_blocks())
    HandleReportBlock(report_block, info, remote_ssrc);
}

void RTCPReceiver::HandleReportBlock(const rtcp::ReportBlock& report_block,
                                     PacketInformation* info,
                                     uint32_t remote_ssrc) {
  if (registered_ssrcs_.count(report_block.source_ssrc()) == 0)
    return;
  const int64_t now_ms = clock_->TimeInMilliseconds();
  NoteRemoteSsrc(remote_ssrc);
  ReportBlockWithRtt* entry =
      &received_report_blocks_[report_block.source_ssrc()][remote_ssrc];
  RTCPReportBlock& b = entry->report_block;
  b.sender_ssrc = remote_ssrc;
  b.source_ssrc = report_block.source_ssrc();
  b.fraction_lost = report_block.fraction_lost();
  // The field is 24-bit two's complement: a peer that counts duplicates
  // reports more received than expected as a negative loss, which must not
  // read as 16 million lost packets in the loss deltas.
  const uint32_t lost24 = report_block.cumulative_lost() & 0xFFFFFF;
  b.packets_lost = (lost24 & 0x800000)
                       ? static_cast<int32_t>(lost24) - (int32_t{1} << 24)
                       : static_cast<int32_t>(lost24);
  if (report_block.extended_high_seq_num() >
      b.extended_highest_sequence_number) {
    last_increased_sequence_number_ms_ = now_ms;
  }
  b.extended_highest_sequence_number = report_block.extended_high_seq_num();
  b.jitter = report_block.jitter();
  b.delay_since_last_sender_report = report_block.delay_since_last_sr();
  b.last_sender_report_timestamp = report_block.last_sr();

  int64_t rtt_ms = 0;
  const uint32_t send_time = report_block.last_sr();
  if (send_time != 0 && !receiver_only_) {
    const uint32_t delay = report_block.delay_since_last_sr();
    const uint32_t receive_time = CompactNtp(clock_->CurrentNtpTime());
    rtt_ms = CompactNtpRttToMs(receive_time - delay - send_time);
    if (rtt_ms > entry->max_rtt_ms)
      entry->max_rtt_ms = rtt_ms;
    if (entry->num_rtts == 0 || rtt_ms < entry->min_rtt_ms)
      entry->min_rtt_ms = rtt_ms;
    entry->last_rtt_ms = rtt_ms;
    entry->sum_rtt_ms += rtt_ms;
    ++entry->num_rtts;
  }
  info->rtt_ms = rtt_ms;
  info->report_blocks.push_back(b);
}

void RTCPReceiver::HandleSdes(const rtcp::CommonHeader& block,
                              PacketInformation* info) {
  rtcp::Sdes sdes;
  if (!sdes.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  for (const rtcp::Sdes::Chunk& chunk : sdes.chunks()) {
    NoteRemoteSsrc(chunk.ssrc);
    received_cnames_[chunk.ssrc] = chunk.cname;
    info->cnames.emplace_back(chunk.ssrc, chunk.cname);
  }
  info->packet_type_flags |= kRtcpSdes;
}

void RTCPReceiver::HandleBye(const rtcp::CommonHeader& block) {
  rtcp::Bye bye;
  if (!bye.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  for (auto& [source, by_sender] : received_report_blocks_)
    by_sender.erase(bye.sender_ssrc());
  auto tmmbr = tmmbr_infos_.find(bye.sender_ssrc());
  if (tmmbr != tmmbr_infos_.end())
    tmmbr->second.ready_for_delete = true;
  last_fir_.erase(bye.sender_ssrc());
  received_cnames_.erase(bye.sender_ssrc());
  remote_ssrc_uses_.erase(bye.sender_ssrc());
  xr_rr_rtt_ms_ = 0;
}

void RTCPReceiver::HandleNack(const rtcp::CommonHeader& block,
                              PacketInformation* info) {
  rtcp::Nack nack;
  if (!nack.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  if (receiver_only_ || main_ssrc_ != nack.media_ssrc())
    return;
  info->nack_sequence_numbers.insert(info->nack_sequence_numbers.end(),
                                     nack.packet_ids().begin(),
                                     nack.packet_ids().end());
  for (uint16_t id : nack.packet_ids())
    nack_stats_.ReportRequest(id);
  if (!nack.packet_ids().empty()) {
    info->packet_type_flags |= kRtcpNack;
    ++packet_type_counter_.nack_packets;
    packet_type_counter_.nack_requests = nack_stats_.requests();
    packet_type_counter_.unique_nack_requests = nack_stats_.unique_requests();
  }
}

void RTCPReceiver::HandleTmmbr(const rtcp::CommonHeader& block,
                               PacketInformation* info) {
  rtcp::Tmmbr tmmbr;
  if (!tmmbr.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  const uint32_t sender_ssrc = tmmbr.sender_ssrc();
  const uint32_t request_ssrc =
      tmmbr.media_ssrc() ? tmmbr.media_ssrc() : sender_ssrc;
  for (const rtcp::TmmbItem& request : tmmbr.items()) {
    if (main_ssrc_ != request.ssrc() || request.bitrate_bps() == 0)
      continue;
    TmmbrInformation* tmmbr_info = FindOrCreateTmmbrInfo(sender_ssrc);
    // The media SSRC is the peer's to choose: a new one beyond the bound
    // replaces the one updated longest ago.
    if (tmmbr_info->tmmbr.size() >= kMaxRemoteSsrcs &&
        tmmbr_info->tmmbr.count(request_ssrc) == 0) {
      auto oldest = tmmbr_info->tmmbr.begin();
      for (auto it = oldest; it != tmmbr_info->tmmbr.end(); ++it) {
        if (it->second.last_updated_ms < oldest->second.last_updated_ms)
          oldest = it;
      }
      tmmbr_info->tmmbr.erase(oldest);
    }
    auto* entry = &tmmbr_info->tmmbr[request_ssrc];
    entry->tmmbr_item = rtcp::TmmbItem(sender_ssrc, request.bitrate_bps(),
                                       request.packet_overhead());
    entry->last_updated_ms = clock_->TimeInMilliseconds();
    info->packet_type_flags |= kRtcpTmmbr;
    break;
  }
}

void RTCPReceiver::HandleTmmbn(const rtcp::CommonHeader& block,
                               PacketInformation* info) {
  rtcp::Tmmbn tmmbn;
  if (!tmmbn.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  TmmbrInformation* tmmbr_info = FindOrCreateTmmbrInfo(tmmbn.sender_ssrc());
  info->packet_type_flags |= kRtcpTmmbn;
  tmmbr_info->tmmbn = tmmbn.items();
}

void RTCPReceiver::HandleSrReq(const rtcp::CommonHeader& block,
                               PacketInformation* info) {
  rtcp::RapidResyncRequest sr_req;
  if (!sr_req.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  info->packet_type_flags |= kRtcpSrReq;
}

void RTCPReceiver::HandleTransportFeedback(const rtcp::CommonHeader& block,
                                           PacketInformation* info) {
  auto feedback = std::make_unique<rtcp::TransportFeedback>();
  if (!feedback->Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  info->packet_type_flags |= kRtcpTransportFeedback;
  info->transport_feedback = std::move(feedback);
}

void RTCPReceiver::HandlePli(const rtcp::CommonHeader& block,
                             PacketInformation* info) {
  rtcp::Pli pli;
  if (!pli.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  if (main_ssrc_ == pli.media_ssrc()) {
    ++packet_type_counter_.pli_packets;
    info->packet_type_flags |= kRtcpPli;
  }
}

void RTCPReceiver::HandleRpsi(const rtcp::CommonHeader& block,
                              PacketInformation* info) {
  rtcp::Rpsi rpsi;
  if (!rpsi.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  RTC_LOG(LS_VERBOSE) << "RTCPReceiver::HandleRpsi(), rpsi.media_ssrc="
                      << rpsi.media_ssrc() << ", main_ssrc_=" << main_ssrc_;
  if (main_ssrc_ != rpsi.media_ssrc())
    return;
  const uint64_t picture_id = rpsi.picture_id();
  info->rpsi_picture_id = picture_id;
  if (picture_id >> 47)
    last_cor_fn_ = static_cast<uint16_t>(picture_id & 0xffff);
  else
    idr_nr_ = static_cast<uint16_t>((picture_id >> 16) & 0xffff);
  info->packet_type_flags |= kRtcpRpsi;
  RTC_LOG(LS_VERBOSE) << "Received rpsi feedback.";
}

void RTCPReceiver::HandleFir(const rtcp::CommonHeader& block,
                             PacketInformation* info) {
  rtcp::Fir fir;
  if (!fir.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  const int64_t now_ms = clock_->TimeInMilliseconds();
  for (const rtcp::Fir::Request& request : fir.requests()) {
    if (main_ssrc_ != request.ssrc)
      continue;
    ++packet_type_counter_.fir_packets;
    auto it = last_fir_.find(fir.sender_ssrc());
    if (it != last_fir_.end()) {
      // A repeat of the same request, or one too soon, is not new.
      if (it->second.sequence_number == request.seq_nr ||
          now_ms - it->second.request_ms < kFirMinIntervalMs) {
        continue;
      }
      it->second = {now_ms, request.seq_nr};
    } else {
      NoteRemoteSsrc(fir.sender_ssrc());
      last_fir_[fir.sender_ssrc()] = {now_ms, request.seq_nr};
    }
    info->packet_type_flags |= kRtcpFir;
  }
}

void RTCPReceiver::HandleVbcm(const rtcp::CommonHeader& block,
                              PacketInformation* info) {
  rtcp::Vbcm vbcm;
  if (!vbcm.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  RTC_LOG(LS_VERBOSE) << "RTCPReceiver::HandleVbcm(), vbcm.media_ssrc="
                      << vbcm.media_ssrc() << ", main_ssrc_=" << main_ssrc_
                      << "vbcm pt=" << static_cast<int>(vbcm.payload_type())
                      << ", len=" << vbcm.length()
                      << ", octstr=" << vbcm.octet_string();
  if (main_ssrc_ != vbcm.media_ssrc())
    return;
  info->vbcm_stream_request = 0;
  if (vbcm.payload_type() == 6 && vbcm.length() == 1 &&
      vbcm.octet_string() == 0) {
    info->vbcm_stop_third_stream = true;
  } else if (vbcm.payload_type() == 5 && vbcm.length() == 1) {
    if (vbcm.octet_string() == 0)
      info->vbcm_stream_request = 1;
    else if (vbcm.octet_string() == 1)
      info->vbcm_stream_request = 2;
  }
  info->packet_type_flags |= kRtcpVbcm;
  RTC_LOG(LS_VERBOSE) << "Received vbcm feedback.";
}

void RTCPReceiver::HandlePsfbApp(const rtcp::CommonHeader& block,
                                 PacketInformation* info) {
  rtcp::Remb remb;
  if (remb.Parse(block)) {
    info->packet_type_flags |= kRtcpRemb;
    info->receiver_estimated_max_bitrate_bps =
        static_cast<uint32_t>(remb.bitrate_bps());
    return;
  }
  ++num_skipped_packets_;
}

void RTCPReceiver::HandleSnfs(const rtcp::CommonHeader& block,
                              PacketInformation* info) {
  rtcp::Snfs snfs;
  if (!snfs.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  info->packet_type_flags |= kRtcpSnfs;
  info->remote_ssrc = snfs.sender_ssrc();
  info->snfs_msgid = snfs.msgid();
  info->snfs_media_ssrc = snfs.media_ssrc();
}

void RTCPReceiver::HandleXr(const rtcp::CommonHeader& block,
                            PacketInformation* info) {
  rtcp::ExtendedReports xr;
  if (!xr.Parse(block)) {
    ++num_skipped_packets_;
    return;
  }
  if (xr.rrtr()) {
    remote_time_info_ssrc_ = xr.sender_ssrc();
    remote_time_info_last_rr_ = CompactNtp(xr.rrtr()->ntp());
    last_received_xr_ntp_ = static_cast<uint64_t>(clock_->CurrentNtpTime());
  }
  for (const rtcp::ReceiveTimeInfo& rti : xr.dlrr().sub_blocks())
    HandleXrDlrrReportBlock(rti);
  if (xr.target_bitrate()) {
    VideoBitrateAllocation allocation;
    for (const auto& item : xr.target_bitrate()->GetTargetBitrates()) {
      if (item.spatial_layer >= kMaxSpatialLayers ||
          item.temporal_layer >= kMaxTemporalStreams) {
        RTC_LOG(LS_WARNING)
            << "Invalid layer in XR target bitrate pack: spatial index "
            << static_cast<int>(item.spatial_layer) << ", temporal index "
            << static_cast<int>(item.temporal_layer) << ", dropping.";
        continue;
      }
      // 24 bits of kbps exceed 32 bits of bit/s: saturate, not wrap.
      const uint64_t bps = uint64_t{item.target_bitrate_kbps} * 1000;
      allocation.SetBitrate(item.spatial_layer, item.temporal_layer,
                            static_cast<uint32_t>(std::min<uint64_t>(
                                bps, std::numeric_limits<uint32_t>::max())));
    }
    info->target_bitrate_allocation = allocation;
  }
}

void RTCPReceiver::HandleXrDlrrReportBlock(const rtcp::ReceiveTimeInfo& rti) {
  if (registered_ssrcs_.count(rti.ssrc) == 0 || !xr_rrtr_status_ ||
      rti.last_rr == 0) {
    return;
  }
  const uint32_t now = CompactNtp(clock_->CurrentNtpTime());
  xr_rr_rtt_ms_ =
      CompactNtpRttToMs(now - rti.delay_since_last_rr - rti.last_rr);
}

uint64_t RTCPReceiver::LtrRequestValue() const {
  rtc::CritScope lock(&lock_);
  if (idr_nr_ == 0xffff)
    return kLtrRequestBit | 0xffff;
  return (uint64_t{idr_nr_} << 16) | kLtrRequestBit | 1;
}

void RTCPReceiver::TriggerCallbacksFromRtcpPacket(
    const PacketInformation& info) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  if (info.packet_type_flags & kRtcpTmmbr)
    NotifyTmmbrUpdated();

  uint32_t local_ssrc;
  std::set<uint32_t> registered_ssrcs;
  {
    rtc::CritScope lock(&lock_);
    local_ssrc = main_ssrc_;
    registered_ssrcs = registered_ssrcs_;
  }
  const bool ltr_enabled = gray_switches.video_ltr_enabled.load() != 0;

  if (!receiver_only_ && (info.packet_type_flags & kRtcpSrReq))
    rtp_rtcp_->OnRequestSendReport();
  if (!receiver_only_ && (info.packet_type_flags & kRtcpNack) &&
      !info.nack_sequence_numbers.empty()) {
    for (uint16_t sn : info.nack_sequence_numbers)
      RTC_LOG(LS_VERBOSE) << "#arq_request Incoming NACK detail  sn " << sn;
    rtp_rtcp_->OnReceivedNack(info.nack_sequence_numbers);
    if (intra_frame_observer_ && rtp_rtcp_->TakeVideoDroppedFlag()) {
      if (ltr_enabled) {
        // NACKed packets are gone: recover from a long-term reference.
        const uint64_t request = LtrRequestValue();
        intra_frame_observer_->OnReceivedRPSI(local_ssrc, request, true);
        RTC_LOG(LS_VERBOSE)
            << "#audio_first nack_res_time_out_force LTR recovery, local_ssrc="
            << local_ssrc << ", idr_nr=" << ((request >> 16) & 0xffff);
        {
          rtc::CritScope lock(&lock_);
          ++ltr_by_no_rpsi_cnts_;
        }
        if (rtp_rtcp_->IsHardwareEncoder()) {
          RTC_LOG(LS_VERBOSE) << "hardware encoder does not support ltr "
                                 "recovery request, convert to FIR!";
          intra_frame_observer_->OnReceivedIntraFrameRequest(local_ssrc, true);
          rtc::CritScope lock(&lock_);
          ++iframe_by_ltr_cnts_;
        }
      } else {
        intra_frame_observer_->OnReceivedIntraFrameRequest(local_ssrc, true);
        {
          rtc::CritScope lock(&lock_);
          ++iframe_by_ltr_cnts_;
        }
        RTC_LOG(LS_VERBOSE)
            << "#audio_first  nack_res_time_out_force_key_frame handle "
            << this;
      }
    }
  }

  if (intra_frame_observer_) {
    std::ostringstream summary;
    bool added = false;
    if (info.packet_type_flags & (kRtcpPli | kRtcpFir)) {
      const char* name = (info.packet_type_flags & kRtcpPli) ? "PLI" : "FIR";
      RTC_LOG(LS_VERBOSE) << "Incoming " << name
                          << " from SSRC=" << info.remote_ssrc;
      intra_frame_observer_->OnReceivedIntraFrameRequest(local_ssrc, false);
      summary << ", Incoming::" << name << ".";
      added = true;
    }
    if (info.packet_type_flags & kRtcpRpsi) {
      RTC_LOG(LS_VERBOSE) << "Incoming RPSI from SSRC=" << info.remote_ssrc;
      intra_frame_observer_->OnReceivedRPSI(local_ssrc, info.rpsi_picture_id,
                                            false);
      if (info.rpsi_picture_id >= kLtrRequestBit) {
        RTC_LOG(LS_VERBOSE)
            << "Incoming RPSI rquest from SSRC=" << info.remote_ssrc;
        summary << " Incoming RPSI rquest.";
        added = true;
        if (rtp_rtcp_->IsHardwareEncoder()) {
          RTC_LOG(LS_VERBOSE) << "hardware encoder does not support ltr "
                                 "recovery request, convert to FIR local_ssrc="
                              << local_ssrc;
          intra_frame_observer_->OnReceivedIntraFrameRequest(local_ssrc, false);
          {
            rtc::CritScope lock(&lock_);
            ++iframe_by_ltr_cnts_;
          }
          summary << " (hw encoder) ltr rq convert to FIR.";
        }
      }
    }
    if (info.packet_type_flags & kRtcpVbcm) {
      RTC_LOG(LS_VERBOSE) << "Incoming VBCM from SSRC=" << info.remote_ssrc;
      if (info.vbcm_stop_third_stream) {
        RTC_LOG(LS_VERBOSE)
            << "sdp3stream recv sfu notify stop 3stream local_ssrc="
            << local_ssrc;
        summary << " recv sfu notify stop 3stream.";
        added = true;
      } else {
        intra_frame_observer_->OnReceivedVBCM(local_ssrc,
                                              info.vbcm_stream_request);
      }
    }
    if (added)
      RTC_LOG(LS_INFO) << "f_req ssrc:" << local_ssrc << summary.str();
  }

  if (bandwidth_observer_) {
    if (info.packet_type_flags & kRtcpRemb) {
      RTC_LOG(LS_VERBOSE) << "Incoming REMB: "
                          << info.receiver_estimated_max_bitrate_bps;
      bandwidth_observer_->OnReceivedEstimatedBitrate(
          info.receiver_estimated_max_bitrate_bps);
    }
    if (info.packet_type_flags & (kRtcpSr | kRtcpRr)) {
      bandwidth_observer_->OnReceivedRtcpReceiverReport(info.report_blocks,
                                                        info.rtt_ms, now_ms);
    }
  }
  if (info.packet_type_flags & (kRtcpSr | kRtcpRr))
    rtp_rtcp_->OnReceivedRtcpReportBlocks(info.report_blocks);

  if (transport_feedback_observer_ &&
      (info.packet_type_flags & kRtcpTransportFeedback)) {
    const uint32_t media_ssrc = info.transport_feedback->media_ssrc();
    if (media_ssrc == local_ssrc || registered_ssrcs.count(media_ssrc))
      transport_feedback_observer_->OnTransportFeedback(
          *info.transport_feedback);
  }

  if (bitrate_allocation_observer_ && info.target_bitrate_allocation) {
    bitrate_allocation_observer_->OnBitrateAllocationUpdated(
        *info.target_bitrate_allocation);
  }

  if (!receiver_only_) {
    rtc::CritScope lock(&feedbacks_lock_);
    if (stats_callback_) {
      for (const RTCPReportBlock& b : info.report_blocks) {
        RtcpStatistics stats;
        // The unsigned record cannot hold a peer's negative count (duplicates
        // counted as received): none lost, not four billion.
        stats.packets_lost =
            static_cast<uint32_t>(std::max<int32_t>(b.packets_lost, 0));
        stats.extended_highest_sequence_number =
            b.extended_highest_sequence_number;
        stats.fraction_lost = b.fraction_lost;
        stats.jitter = b.jitter;
        stats_callback_->StatisticsUpdated(stats, b.source_ssrc);
      }
    }
  }

  // Long-term-reference recovery while the link figures stay bad; it
  // repeats with every packet until they improve.
  if (ltr_enabled && link_status_ && !link_status_->period_ltr_off.load()) {
    const int32_t rtt = link_status_->twcc_rtt.load();
    const int32_t twcc_loss = link_status_->twcc_loss_rate.load();
    const int32_t avg = link_status_->download_and_up_loss_avg.load();
    const int32_t loss = std::max(avg, twcc_loss);
    if (rtt != -1 && loss != -1 && twcc_loss != -1 &&
        gray_switches.enable_period_ltr_for_large_lossrate.load() &&
        (loss > 44 || (loss > 11 && rtt > 400)) && intra_frame_observer_) {
      const uint64_t request = LtrRequestValue();
      intra_frame_observer_->OnReceivedRPSI(local_ssrc, request, true);
      rtc::CritScope lock(&lock_);
      ++ltr_by_no_rpsi_cnts_;
      RTC_LOG(LS_VERBOSE) << "period LTR recovery, local_ssrc=" << local_ssrc
                          << ", idr_nr=" << idr_nr_
                          << ", last_cor_fn=" << last_cor_fn_
                          << ", g_twcc_rtt=" << rtt
                          << ", g_twcc_loss_rate=" << twcc_loss
                          << ", g_download_and_up_loss_avg_Q100=" << avg
                          << ", loss_rate_tmp=" << loss;
    }
  }

  rtc::CritScope lock(&lock_);
  if (now_ms - last_ltr_summary_ms_ >= kLtrSummaryIntervalMs &&
      (ltr_by_no_rpsi_cnts_ != 0 || iframe_by_ltr_cnts_ != 0)) {
    RTC_LOG(LS_INFO) << "rtcp_f_rq:: ssrc=" << local_ssrc
                     << ", idr_nr=" << idr_nr_
                     << ", ltr_by_no_rpsi_cnts=" << ltr_by_no_rpsi_cnts_
                     << ", iframe_by_ltr_cnts=" << iframe_by_ltr_cnts_;
    last_ltr_summary_ms_ = now_ms;
    ltr_by_no_rpsi_cnts_ = 0;
    iframe_by_ltr_cnts_ = 0;
  }
}

RTCPReceiver::TmmbrInformation* RTCPReceiver::FindOrCreateTmmbrInfo(
    uint32_t remote_ssrc) {
  NoteRemoteSsrc(remote_ssrc);
  TmmbrInformation* info = &tmmbr_infos_[remote_ssrc];
  info->last_time_received_ms = clock_->TimeInMilliseconds();
  return info;
}

void RTCPReceiver::NoteRemoteSsrc(uint32_t remote_ssrc) {
  remote_ssrc_uses_[remote_ssrc] = ++remote_ssrc_use_count_;
  if (remote_ssrc_uses_.size() <= kMaxRemoteSsrcs)
    return;
  // A peer may send any number of SSRCs: the one heard from longest ago
  // is forgotten as if it had said BYE.
  auto oldest = remote_ssrc_uses_.begin();
  for (auto it = oldest; it != remote_ssrc_uses_.end(); ++it) {
    if (it->second < oldest->second)
      oldest = it;
  }
  const uint32_t forgotten = oldest->first;
  remote_ssrc_uses_.erase(oldest);
  for (auto& [source, by_sender] : received_report_blocks_)
    by_sender.erase(forgotten);
  tmmbr_infos_.erase(forgotten);
  last_fir_.erase(forgotten);
  received_cnames_.erase(forgotten);
}

size_t RTCPReceiver::RemoteSsrcEntriesForTesting() const {
  rtc::CritScope lock(&lock_);
  size_t entries = remote_ssrc_uses_.size() + tmmbr_infos_.size() +
                   last_fir_.size() + received_cnames_.size();
  for (const auto& [source, by_sender] : received_report_blocks_)
    entries += by_sender.size();
  for (const auto& [ssrc, info] : tmmbr_infos_)
    entries += info.tmmbr.size();
  return entries;
}

void RTCPReceiver::UpdateTmmbrRemoteIsAlive(uint32_t remote_ssrc) {
  auto it = tmmbr_infos_.find(remote_ssrc);
  if (it != tmmbr_infos_.end())
    it->second.last_time_received_ms = clock_->TimeInMilliseconds();
}

void RTCPReceiver::SetSsrcs(uint32_t main_ssrc,
                            const std::set<uint32_t>& registered_ssrcs) {
  rtc::CritScope lock(&lock_);
  main_ssrc_ = main_ssrc;
  registered_ssrcs_ = registered_ssrcs;
}

void RTCPReceiver::SetRemoteSSRC(uint32_t ssrc) {
  rtc::CritScope lock(&lock_);
  remote_sender_info_ = RTCPSenderInfo();
  last_received_sr_ntp_ = 0;
  remote_ssrc_ = ssrc;
}

uint32_t RTCPReceiver::RemoteSSRC() const {
  rtc::CritScope lock(&lock_);
  return remote_ssrc_;
}

int64_t RTCPReceiver::LastReceivedReceiverReport() const {
  rtc::CritScope lock(&lock_);
  return last_received_rr_ms_;
}

int32_t RTCPReceiver::RTT(uint32_t remote_ssrc,
                          int64_t* last_rtt_ms,
                          int64_t* avg_rtt_ms,
                          int64_t* min_rtt_ms,
                          int64_t* max_rtt_ms) const {
  rtc::CritScope lock(&lock_);
  auto source = received_report_blocks_.find(main_ssrc_);
  if (source == received_report_blocks_.end())
    return -1;
  auto it = source->second.find(remote_ssrc);
  if (it == source->second.end() || it->second.num_rtts == 0)
    return -1;
  const ReportBlockWithRtt& b = it->second;
  if (last_rtt_ms)
    *last_rtt_ms = b.last_rtt_ms;
  if (avg_rtt_ms)
    *avg_rtt_ms = b.sum_rtt_ms / b.num_rtts;
  if (min_rtt_ms)
    *min_rtt_ms = b.min_rtt_ms;
  if (max_rtt_ms)
    *max_rtt_ms = b.max_rtt_ms;
  return 0;
}

void RTCPReceiver::SetRtcpXrRrtrStatus(bool enable) {
  rtc::CritScope lock(&lock_);
  xr_rrtr_status_ = enable;
}

bool RTCPReceiver::GetAndResetXrRrRtt(int64_t* rtt_ms) {
  rtc::CritScope lock(&lock_);
  if (xr_rr_rtt_ms_ == 0)
    return false;
  *rtt_ms = xr_rr_rtt_ms_;
  xr_rr_rtt_ms_ = 0;
  return true;
}

bool RTCPReceiver::NTP(uint32_t* received_ntp_secs,
                       uint32_t* received_ntp_frac,
                       uint32_t* rtcp_arrival_time_secs,
                       uint32_t* rtcp_arrival_time_frac,
                       uint32_t* rtcp_timestamp) const {
  rtc::CritScope lock(&lock_);
  if (last_received_sr_ntp_ == 0)
    return false;
  if (received_ntp_secs)
    *received_ntp_secs = remote_sender_info_.NTPseconds;
  if (received_ntp_frac)
    *received_ntp_frac = remote_sender_info_.NTPfraction;
  const webrtc::NtpTime arrival(last_received_sr_ntp_);
  if (rtcp_arrival_time_secs)
    *rtcp_arrival_time_secs = arrival.seconds();
  if (rtcp_arrival_time_frac)
    *rtcp_arrival_time_frac = arrival.fractions();
  if (rtcp_timestamp)
    *rtcp_timestamp = remote_sender_info_.RTPtimeStamp;
  return true;
}

bool RTCPReceiver::LastReceivedXrReferenceTimeInfo(
    rtcp::ReceiveTimeInfo* info) const {
  rtc::CritScope lock(&lock_);
  if (last_received_xr_ntp_ == 0)
    return false;
  info->ssrc = remote_time_info_ssrc_;
  info->last_rr = remote_time_info_last_rr_;
  info->delay_since_last_rr =
      CompactNtp(clock_->CurrentNtpTime()) -
      CompactNtp(webrtc::NtpTime(last_received_xr_ntp_));
  return true;
}

int32_t RTCPReceiver::SenderInfoReceived(RTCPSenderInfo* sender_info) const {
  rtc::CritScope lock(&lock_);
  if (last_received_sr_ntp_ == 0)
    return -1;
  *sender_info = remote_sender_info_;
  return 0;
}

int32_t RTCPReceiver::StatisticsReceived(
    std::vector<RTCPReportBlock>* receive_blocks) const {
  rtc::CritScope lock(&lock_);
  for (const auto& [source, by_sender] : received_report_blocks_) {
    for (const auto& [sender, block] : by_sender)
      receive_blocks->push_back(block.report_block);
  }
  return 0;
}

int32_t RTCPReceiver::CNAME(uint32_t remote_ssrc, char* cname) const {
  rtc::CritScope lock(&lock_);
  auto it = received_cnames_.find(remote_ssrc);
  if (it == received_cnames_.end())
    return -1;
  const size_t n = std::min<size_t>(it->second.size(), 255);
  memcpy(cname, it->second.data(), n);
  cname[n] = '\0';
  return 0;
}

bool RTCPReceiver::RtcpRrTimeout(int64_t rtcp_interval_ms) {
  rtc::CritScope lock(&lock_);
  if (last_received_rr_ms_ == 0)
    return false;
  if (clock_->TimeInMilliseconds() - last_received_rr_ms_ >
      kRrTimeoutIntervals * rtcp_interval_ms) {
    last_received_rr_ms_ = 0;
    return true;
  }
  return false;
}

bool RTCPReceiver::RtcpRrSequenceNumberTimeout(int64_t rtcp_interval_ms) {
  rtc::CritScope lock(&lock_);
  if (last_increased_sequence_number_ms_ == 0)
    return false;
  if (clock_->TimeInMilliseconds() - last_increased_sequence_number_ms_ >
      kRrTimeoutIntervals * rtcp_interval_ms) {
    last_increased_sequence_number_ms_ = 0;
    return true;
  }
  return false;
}

bool RTCPReceiver::UpdateTmmbrTimers() {
  rtc::CritScope lock(&lock_);
  const int64_t now_ms = clock_->TimeInMilliseconds();
  const int64_t timeout_ms = now_ms - kTmmbrTimeoutMs;
  if (oldest_tmmbr_info_ms_ >= timeout_ms)
    return false;
  bool update_bounding_set = false;
  oldest_tmmbr_info_ms_ = -1;
  for (auto it = tmmbr_infos_.begin(); it != tmmbr_infos_.end();) {
    TmmbrInformation& info = it->second;
    if (info.last_time_received_ms > 0) {
      if (info.last_time_received_ms < timeout_ms) {
        info.tmmbr.clear();
        info.last_time_received_ms = 0;
        update_bounding_set = true;
      } else if (oldest_tmmbr_info_ms_ == -1 ||
                 info.last_time_received_ms < oldest_tmmbr_info_ms_) {
        oldest_tmmbr_info_ms_ = info.last_time_received_ms;
      }
      ++it;
    } else if (info.ready_for_delete) {
      it = tmmbr_infos_.erase(it);
    } else {
      ++it;
    }
  }
  return update_bounding_set;
}

std::vector<rtcp::TmmbItem> RTCPReceiver::BoundingSet(bool* tmmbr_owner) {
  rtc::CritScope lock(&lock_);
  auto it = tmmbr_infos_.find(remote_ssrc_);
  if (it == tmmbr_infos_.end())
    return {};
  *tmmbr_owner = TMMBRHelp::IsOwner(it->second.tmmbn, main_ssrc_);
  return it->second.tmmbn;
}

std::vector<rtcp::TmmbItem> RTCPReceiver::TmmbrReceived() {
  rtc::CritScope lock(&lock_);
  std::vector<rtcp::TmmbItem> candidates;
  const int64_t timeout_ms = clock_->TimeInMilliseconds() - kTmmbrTimeoutMs;
  for (auto& [ssrc, info] : tmmbr_infos_) {
    for (auto it = info.tmmbr.begin(); it != info.tmmbr.end();) {
      if (it->second.last_updated_ms < timeout_ms) {
        it = info.tmmbr.erase(it);
      } else {
        candidates.push_back(it->second.tmmbr_item);
        ++it;
      }
    }
  }
  return candidates;
}

void RTCPReceiver::NotifyTmmbrUpdated() {
  std::vector<rtcp::TmmbItem> bounding =
      TMMBRHelp::FindBoundingSet(TmmbrReceived());
  if (!bounding.empty() && bandwidth_observer_) {
    const uint64_t bitrate_bps = TMMBRHelp::CalcMinBitrateBps(bounding);
    if (bitrate_bps <= std::numeric_limits<uint32_t>::max()) {
      bandwidth_observer_->OnReceivedEstimatedBitrate(
          static_cast<uint32_t>(bitrate_bps));
    }
  }
  rtp_rtcp_->SetTmmbn(std::move(bounding));
}

void RTCPReceiver::RegisterRtcpStatisticsCallback(
    RtcpStatisticsCallback* callback) {
  rtc::CritScope lock(&feedbacks_lock_);
  stats_callback_ = callback;
}

RtcpStatisticsCallback* RTCPReceiver::GetRtcpStatisticsCallback() {
  rtc::CritScope lock(&feedbacks_lock_);
  return stats_callback_;
}

uint64_t RTCPReceiver::num_skipped_packets() const {
  rtc::CritScope lock(&lock_);
  return num_skipped_packets_;
}

}  // namespace webrtc_qos
