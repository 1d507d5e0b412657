// Retransmission on NACK, RTX and padding: the operations of RTPSender that
// send a packet a second time or fill the pacer's padding requests.
#include <algorithm>
#include <sstream>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/rate_limiter.h"
#include "base/system_wrappers/clock.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_header_extensions.h"
#include "rqse/rtp_rtcp/rtp_send_trace.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/rtp_rtcp/rtp_sender_audio.h"

namespace webrtc_qos {
namespace {

// When a 31st packet is stored, the oldest is dropped, so the audio cache cannot grow if stored
// packets are never collected.
constexpr size_t kMaxRetransmitCache = 30;
// Bounds both a padding-only packet and the padding added behind a media payload. RTP stores the
// padding length in one byte, so it could never pass 255.
constexpr size_t kMaxPaddingLength = 224;
constexpr size_t kMinAudioPaddingLength = 50;
constexpr int64_t kFailedResendLogIntervalMs = 60000;
constexpr int kPlainDuvMode = 2;
// Three-pass padding limits.
constexpr uint32_t kMaxPaddingPacketRate = 250;  // packets per second
// The media pass may exceed the request by this much: with 100 bytes left a payload of 350 is
// still sent, one of 351 ends the pass.
constexpr int64_t kMaxMediaOvershoot = 250;
constexpr int64_t kMinBestFitRemainder = 200;
constexpr int64_t kBestFitRemainderCover = 200;
constexpr int64_t kMaxBestFitPacketSize = 1000;
constexpr size_t kMaxPaddedPayload = 949;
// A prepared copy that overshoots the remaining bytes by 51 or more is exchanged for one chosen
// for the current remainder.
constexpr int64_t kReplaceCopyBelow = -51;
// Padding packets of this type mark plain padding for the peer.
constexpr uint8_t kGccPaddingPayloadType = 63;
constexpr uint32_t kRetransmissionExtendedHeaderMode = 4;
// A padding number NACKed within this long after it was sent is answered
// with padding again; far shorter than the numbers take to wrap.
constexpr int64_t kPaddingResendWindowMs = 2000;
// Padding sent again only closes the receiver's gap: it need not be large.
constexpr size_t kPaddingResendLength = 32;

// Seconds as fixed point with 18 fractional bits, rounded by adding half the divisor: 1000 ms
// gives 262144. Keeping 24 bits makes the value wrap every 64 seconds.
uint32_t AbsoluteSendTime24(int64_t now_ms) {
  return static_cast<uint32_t>(((now_ms << 18) + 500) / 1000) & 0x00FFFFFF;
}

}  // namespace

// Answers a NACK in two stages: numbers that were spent on padding are answered by
// ResendPaddingNumbers(), the rest are looked up in the packet history and go through
// ReSendPacket(). Audio with redundancy in use is repacked first and may be sent several times
// over.
void RTPSender::OnReceivedNACK(
    const std::vector<uint16_t>& nack_sequence_numbers,
    int64_t avg_rtt) {
  // The trace scope covers the whole answer, early returns included.
  struct NackTraceScope {
    explicit NackTraceScope(const std::vector<uint16_t>& numbers, int64_t rtt) {
      SendTrace(kRtpTraceCategory, 'B', "RTPSender::OnReceivedNACK", 0,
                {{"num_seqnum", static_cast<int64_t>(numbers.size())},
                 {"avg_rtt", rtt}});
    }
    ~NackTraceScope() {
      SendTrace(kRtpTraceCategory, 'E', "RTPSender::OnReceivedNACK", 0);
    }
  } trace_scope(nack_sequence_numbers, avg_rtt);
  const int64_t rtt = std::max<int64_t>(link_status_->twcc_rtt, avg_rtt);
  // Kept for the padding path too: TrySendBestFittingPayloads() passes it to the history when it
  // picks packets.
  avg_rtt_ = static_cast<int32_t>(rtt);
  if (rtc::LogMessage::IsLoggable(rtc::LS_VERBOSE)) {
    std::ostringstream text;
    text << "req_count:" << nack_sequence_numbers.size() << " :";
    for (uint16_t s : nack_sequence_numbers)
      text << s << ",";
    RTC_LOG(LS_VERBOSE) << "<RQSE> [padding]nack req: " << text.str();
  }
  // Minimum spacing between two sends of one number: with a round trip of 100 ms, a repeat request
  // inside 105 ms is taken to have crossed the first answer.
  const int64_t min_resend_time = rtt + 5;
  // Has to run before the history lookup, which gets only the numbers that padding did not account
  // for.
  const std::vector<uint16_t> media_numbers =
      ResendPaddingNumbers(nack_sequence_numbers, min_resend_time);
  auto packets = GetPacketsForResend(media_numbers, min_resend_time);
  if (packets.empty())
    return;
  const int64_t now = clock_->TimeInMilliseconds();
  if (rtc::LogMessage::IsLoggable(rtc::LS_VERBOSE)) {
    std::ostringstream text;
    text << "ack_count:" << packets.size() << " :";
    for (const auto& p : packets) {
      text << "[sn:" << p->SequenceNumber() << ","
           << "diff:" << (now - p->capture_time_ms()) << ","
           << "size:" << p->payload_size() << "],";
    }
    RTC_LOG(LS_VERBOSE) << "<RQSE> [padding]nack ack: " << text.str();
  }
  // One number for the whole answer: all packets resent for this NACK carry it to the pacer. A
  // NACK that finds no packets does not use one up.
  const uint64_t resend_no = ++resend_no_;
  const int32_t rtx = RtxStatus();

  if (audio_ && link_status_->duv_mode != kPlainDuvMode) {
    // Read before the list is moved into RepackResendPackets() below. The list is not empty at
    // this point, so back() is valid.
    int32_t copies = packets.back()->redundancy_copies_;
    // Scales the copies down with integer division: 5 copies become 1 with param 2 and 2 with
    // param 1; other values leave them as they are.
    const int32_t param = gray_switches.enable_audio_nack_ncopy_param.load();
    if (param == 2)
      copies /= 3;
    else if (param == 1)
      copies /= 2;
    auto repacked = audio_->RepackResendPackets(std::move(packets));
    // Copies come on top of the first send, so 0 gives one round and 2 gives three. A negative
    // count sends nothing.
    for (int32_t round = 0; copies >= 0 && round <= copies; ++round) {
      for (const auto& packet : repacked) {
        const uint16_t sequence_number = packet->SequenceNumber();
        const size_t size = packet->size();
        // ReSendPacket() consumes its packet, and the next round needs the same list, so each send
        // gets a copy.
        if (ReSendPacket(std::make_unique<RtpPacketToSend>(*packet),
                         min_resend_time, resend_no) < 0) {
          RTC_LOG(LS_VERBOSE) << "<RQSE> PrepareAndSendPacket returns false"
                              << " pktid " << sequence_number
                              << " min_resend_time " << min_resend_time
                              << " is_rtx " << (rtx & 1) << " pktsize " << size;
        }
      }
    }
    return;
  }
  for (auto& packet : packets) {
    // Saved first, because the packet is gone after the move and the failure report needs its
    // number.
    const uint16_t sequence_number = packet->SequenceNumber();
    if (ReSendPacket(std::move(packet), min_resend_time, resend_no) >= 0)
      continue;
    // The rest are still tried; the failures are reported once a minute.
    last_failed_resend_seq_ = sequence_number;
    ++failed_resend_count_;
    if (now - last_failed_resend_log_ms_ >= kFailedResendLogIntervalMs) {
      RTC_LOG(LS_WARNING) << "<RQSE> Failed resending RTP packet sn "
                          << sequence_number << " av_rtt " << avg_rtt_.load()
                          << "Failed resending RTP count"
                          << failed_resend_count_;
      last_failed_resend_log_ms_ = now;
      failed_resend_count_ = 0;
    }
  }
}

// Keeps the order of the request and leaves out numbers the history gives no packet for, so the
// result may be shorter than the request or empty.
std::vector<std::unique_ptr<RtpPacketToSend>> RTPSender::GetPacketsForResend(
    const std::vector<uint16_t>& sequence_numbers,
    int64_t min_resend_time) {
  std::vector<std::unique_ptr<RtpPacketToSend>> packets;
  for (uint16_t sequence_number : sequence_numbers) {
    auto packet = packet_history_.GetPacketAndSetSendTime(
        sequence_number, min_resend_time, true, audio_configured_);
    if (packet) {
      packets.push_back(std::move(packet));
    } else {
      RTC_LOG(LS_VERBOSE) << "<RQSE> ResendPacket packet not found "
                          << " pktid " << sequence_number << " min_resend_time "
                          << min_resend_time;
    }
  }
  return packets;
}

// Returns the packet's full size, or -1 when the rate limiter or the direct send refuses it. With
// the pacer in use, success means queued and not yet sent.
int32_t RTPSender::ReSendPacket(std::unique_ptr<RtpPacketToSend> packet,
                                int64_t min_resend_time,
                                uint64_t resend_no) {
  // Taken while the packet is still owned here: both paths below may move it away before the size
  // is returned.
  const size_t size = packet->size();
  // No limiter when the call runs without a congestion controller (its
  // switch off): resends are then not limited, rather than a crash.
  if (retransmission_rate_limiter_ &&
      !retransmission_rate_limiter_->TryUseRate(size)) {
    RTC_LOG(LS_VERBOSE) << "<RQSE> ReSendPacket  can not TryUseRate "
                        << " pktid " << packet->SequenceNumber()
                        << " min_resend_time " << min_resend_time << " pktsize "
                        << size;
    return -1;
  }
  if (paced_sender_ && link_status_->pacing_off == 0) {
    // Capture time is shifted by clock_delta_ms_ before the pacer sees it; the packet itself keeps
    // the unshifted value.
    const int64_t corrected_time_ms =
        clock_delta_ms_ + packet->capture_time_ms();
    if (gray_switches.enable_bbr.load()) {
      DropVideoFrameIfNeed();
      if (gray_switches.enable_pace_sender_drop_t.load())
        DropPacedTemporalLayersIfNeed(screen_configured_);
      // Lives on this stack frame, so the pointer passed to InsertPacket() is valid for the
      // duration of that call only.
      const PacedPacketLayer layer{packet->tid_, packet->ltr_recovery_ != 0};
      paced_sender_->InsertPacket(
          kRtpRetransmissionPriority, packet->Ssrc(), packet->SequenceNumber(),
          corrected_time_ms, packet->payload_size(), true,
          static_cast<int64_t>(resend_no), packet->frame_type_, &layer,
          screen_configured_, false);
    } else {
      paced_sender_->InsertPacket(kRtpRetransmissionPriority, packet->Ssrc(),
                                  packet->SequenceNumber(), corrected_time_ms,
                                  packet->payload_size(), true);
    }
    RTC_LOG(LS_VERBOSE) << "<RQSE> ReSendPacket insert to paced_sender "
                        << " priori " << kRtpRetransmissionPriority << " ssrc "
                        << packet->Ssrc() << " sn " << packet->SequenceNumber()
                        << " pktsize " << size;
    // The pacer was handed numbers and sizes, not the packet. For audio the packet is kept in this
    // cache; otherwise it is freed on return. The move must stay behind the last use above.
    if (audio_configured_) {
      rtc::CritScope lock(&retransmit_cache_crit_);
      retransmit_cache_.push_back(std::move(packet));
      if (retransmit_cache_.size() > kMaxRetransmitCache)
        retransmit_cache_.pop_front();
    }
    return static_cast<int32_t>(size);
  }
  const int32_t rtx = RtxStatus();
  const uint16_t sequence_number = packet->SequenceNumber();
  // Bit 1 of the RTX status decides whether the packet goes out over RTX. Bit 2 is a separate
  // permission, checked in TrySendRedundantPayloads().
  if (!PrepareAndSendPacket(std::move(packet), (rtx & 1) != 0, true,
                            PacingInfo(), false)) {
    RTC_LOG(LS_VERBOSE) << "<RQSE> PrepareAndSendPacket returns false"
                        << " pktid " << sequence_number << " min_resend_time "
                        << min_resend_time << " is_rtx " << (rtx & 1)
                        << " pktsize " << size;
    return -1;
  }
  return static_cast<int32_t>(size);
}

// Fills a padding request with repeated media first and with pure padding for what is left. The
// result can exceed the request, because the last media packet may overshoot it.
size_t RTPSender::TimeToSendPadding(size_t bytes,
                                    const PacingInfo& pacing_info) {
  if (bytes == 0)
    return 0;
  size_t sent = 0;
  size_t covered = 0;
  if (gray_switches.enable_padding_opt_mode.load() != 0) {
    sent = TrySendBestFittingPayloads(bytes, pacing_info);
    // Forgives a shortfall of up to 200 bytes: for a request of 1000, 850 sent bytes count as
    // done, while 700 lead to 300 bytes of pure padding. A request of 200 or less is therefore
    // complete even if no media was sent.
    covered = sent + kBestFitRemainderCover;
  } else {
    sent = covered = TrySendRedundantPayloads(bytes, pacing_info);
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE>  BBRBW  padding_needed "
                      << " TrySendRedundantPayloads "
                      << " first bytes_sent " << sent << " first padding left "
                      << (static_cast<int64_t>(bytes) -
                          static_cast<int64_t>(sent));
  if (covered >= bytes)
    return sent;
  // The subtraction cannot wrap: covered is never below sent, and covered was just found smaller
  // than bytes.
  const size_t padding = SendPadData(bytes - sent, pacing_info);
  sent += padding;
  RTC_LOG(LS_VERBOSE) << "<RQSE>  BBRBW  padding_needed "
                      << " SendPadData "
                      << " secondbytes bytes_sent " << padding
                      << " secondbytes padding bytes_sent " << sent;
  return sent;
}

// Repeats stored packets over RTX, each time asking for the one that best fits what is left. It
// needs media sending to be on and bit 2 of the RTX mode; otherwise it sends nothing and the
// caller pads the whole request.
size_t RTPSender::TrySendRedundantPayloads(size_t bytes,
                                           const PacingInfo& pacing_info) {
  {
    rtc::CritScope lock(&send_critsect_);
    if (!sending_media_ || (rtx_ & 2) == 0)
      return 0;
  }
  // Signed, because the last payload may be larger than the remainder: 500 requested and payloads
  // of 400 and 300 leave -200, and 700 is returned.
  int64_t left = static_cast<int64_t>(bytes);
  while (left > 0) {
    auto packet = packet_history_.GetBestFittingPacket(left);
    if (!packet)
      break;
    const size_t payload_size = packet->payload_size();
    // An empty payload would never use up the request.
    if (payload_size == 0)
      break;
    // A failed send ends the loop. The remainder would be unchanged, so trying again could ask for
    // the same packet without end.
    if (!PrepareAndSendPacket(std::move(packet), true, false, pacing_info,
                              true)) {
      break;
    }
    left -= static_cast<int64_t>(payload_size);
  }
  return static_cast<size_t>(static_cast<int64_t>(bytes) - left);
}

// Three passes share the counter left: packets the history rates best to retransmit, then media
// packets under a rate limit, then best-fitting packets topped up with padding. Each pass works on
// what the earlier ones left over, so their order matters.
size_t RTPSender::TrySendBestFittingPayloads(size_t bytes,
                                             const PacingInfo& pacing_info) {
  if (!SendingMedia())
    return 0;
  int64_t left = static_cast<int64_t>(bytes);
  const int64_t now = clock_->TimeInMilliseconds();
  int64_t re_size = 0;
  int64_t media_size = 0;
  int64_t fit_size = 0;
  int padding_counter = 0;
  // Interval 0 waives the minimum spacing that the NACK path demands, as these packets are sent to
  // fill bandwidth and not to answer a request.
  auto fetch = [&](uint16_t sequence_number) {
    auto packet = packet_history_.GetPacketAndSetSendTime(
        sequence_number, 0, false, audio_configured_);
    if (!packet) {
      RTC_LOG(LS_VERBOSE) << "<RQSE> ResendPacket packet not found "
                          << " pktid " << sequence_number;
    }
    return packet;
  };
  // Padding repeats go out on the media stream and not over RTX. Callers must read the sizes they
  // need first, since the packet is consumed.
  auto send = [&](std::unique_ptr<RtpPacketToSend> packet) {
    const bool sent = PrepareAndSendPacket(std::move(packet), false, false,
                                           pacing_info, true);
    if (sent)
      ++padding_counter;
    return sent;
  };

  if (left >= 0) {
    std::vector<uint16_t> numbers;
    packet_history_.GetBestRetranPaddingSN(&numbers, static_cast<int>(left),
                                           avg_rtt_);
    // A missing packet or a failed send is passed over, and left shrinks only for what was sent.
    // There is no size check here, so left can turn negative, which closes the two passes below.
    for (uint16_t sequence_number : numbers) {
      auto packet = fetch(sequence_number);
      if (!packet)
        continue;
      const int64_t payload = static_cast<int64_t>(packet->payload_size());
      if (send(std::move(packet))) {
        re_size += payload;
        left -= payload;
      }
    }
  }
  // The lambda holds the statistics lock for this one read, so it is released before any packet is
  // sent. No value means no rate is known yet, and that does not block the pass.
  const std::optional<uint32_t> padding_rate = [&] {
    rtc::CritScope lock(&statistics_crit_);
    return padding_packet_rate_.Rate(now);
  }();
  if (left >= 0 && !(padding_rate && *padding_rate > kMaxPaddingPacketRate)) {
    std::vector<uint16_t> numbers;
    packet_history_.GetBestMediaPaddingSN(&numbers, static_cast<int>(left),
                                          avg_rtt_);
    for (uint16_t sequence_number : numbers) {
      auto packet = fetch(sequence_number);
      if (!packet)
        continue;
      const int64_t payload = static_cast<int64_t>(packet->payload_size());
      // Ends the pass instead of trying a smaller packet further down the list.
      if (left - payload < -kMaxMediaOvershoot)
        break;
      if (send(std::move(packet))) {
        media_size += payload;
        left -= payload;
      }
    }
  }
  if (left > kMinBestFitRemainder) {
    std::vector<std::unique_ptr<RtpPacketToSend>> copies;
    if (packet_history_.GetBestFittingPackets(static_cast<int>(left),
                                              &copies) == 0) {
      for (auto& copy : copies) {
        // The copies were chosen together for the remainder at the start, so it is checked again
        // before each one.
        if (left < kMinBestFitRemainder)
          break;
        std::unique_ptr<RtpPacketToSend> packet = std::move(copy);
        // Room left behind this payload. Negative means overshoot: down to -50 the copy is sent as
        // it is, without padding.
        int64_t d = left - static_cast<int64_t>(packet->payload_size());
        if (d <= kReplaceCopyBelow) {
          packet = packet_history_.GetBestFittingPacket(left);
          if (!packet)
            break;
          d = left - static_cast<int64_t>(packet->payload_size());
        }
        if (d > 0 && packet->payload_size() <= kMaxPaddedPayload) {
          // The smallest of three limits wins. With 900 left and a payload of 600 they are 300,
          // 400 and 224, so 224 is added; with 1100 left and a payload of 900 they are 200, 100
          // and 224, so 100 is added.
          const int64_t padding = std::min<int64_t>(
              {d,
               kMaxBestFitPacketSize -
                   static_cast<int64_t>(packet->payload_size()),
               static_cast<int64_t>(kMaxPaddingLength)});
          packet->SetPadding(static_cast<size_t>(padding), &random_);
        }
        // Computed after the padding is set and before the move. Unlike the first two passes, this
        // one counts padding towards the request as well.
        const int64_t size = static_cast<int64_t>(packet->payload_size() +
                                                  packet->padding_size());
        if (send(std::move(packet))) {
          fit_size += size;
          left -= size;
        }
      }
    }
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE> [PADDING] TrySendBestFittingPayloads "
                         "bytes_to_send "
                      << bytes << " bytes_left " << left << " re_size "
                      << re_size << " media_size " << media_size << " fit_size "
                      << fit_size << " padding_counter " << padding_counter
                      << " padding_count_rate " << padding_rate.value_or(0)
                      << " padding_mode_ " << padding_mode_;
  return static_cast<size_t>(static_cast<int64_t>(bytes) - left);
}

// Splits the request into padding-only packets, sent over RTX if any RTX mode is set and on the
// media stream otherwise. Numbers and timestamps are taken under the lock, while the packet itself
// is sent after the lock is released.
size_t RTPSender::SendPadData(size_t bytes, const PacingInfo& pacing_info) {
  if (link_status_->pacing_off != 0)
    return 0;
  // Signed arithmetic, so a header larger than the packet limit gives a negative value that the
  // check below catches, not a huge unsigned one.
  const int64_t max_payload_size = static_cast<int64_t>(MaxRtpPacketSize()) -
                                   static_cast<int64_t>(RtpHeaderLength());
  // No room for padding: nothing can be sent, and looping would never end.
  if (max_payload_size <= 0)
    return 0;
  const size_t cap =
      std::min(static_cast<size_t>(max_payload_size), kMaxPaddingLength);
  // Audio follows the request between 50 bytes and the cap: 30 gives 50, 120 gives 120, 500 gives
  // 224 if the packet limit leaves that room. Other media use the cap.
  const size_t padding_bytes_in_packet =
      audio_configured_ ? std::min(std::max(bytes, kMinAudioPaddingLength), cap)
                        : cap;
  RTC_LOG(LS_VERBOSE) << "<RQSE>  BBRBW SendPadData padding_bytes_in_packet "
                      << padding_bytes_in_packet << " max_payload_size "
                      << max_payload_size << " kMaxPaddingLength "
                      << kMaxPaddingLength;
  // Read once, so that all packets of one request get the same treatment even if the switch
  // changes meanwhile.
  const bool gcc_padding = gray_switches.enable_gcc_padding.load();
  size_t sent = 0;
  while (sent < bytes) {
    RTC_LOG(LS_VERBOSE) << "<RQSE>  BBRBW SendPadData "
                        << " bytes_sent " << sent << " bytes " << bytes;
    const int64_t now = clock_->TimeInMilliseconds();
    uint32_t timestamp;
    int64_t capture_time_ms;
    uint32_t ssrc;
    uint16_t sequence_number;
    uint8_t payload_type;
    bool over_rtx;
    {
      rtc::CritScope lock(&send_critsect_);
      // Checked again for each packet, since the lock is free between packets and sending may be
      // switched off in the meantime.
      if (!sending_media_)
        return sent;
      over_rtx = rtx_ != 0;
      if (!over_rtx) {
        // Padding on the media stream never splits a frame.
        if (last_payload_type_ == -1 ||
            (!audio_configured_ && !last_packet_marker_bit_)) {
          return sent;
        }
        if (!ssrc_) {
          RTC_LOG(LS_ERROR) << "<RQSE> SSRC unset.";
          return 0;
        }
        // Reuses the timestamp of the last media packet, so padding on the media stream does not
        // move its timeline forward.
        timestamp = last_rtp_timestamp_;
        capture_time_ms = capture_time_ms_;
        ssrc = *ssrc_;
        // Padding takes a number of its own, which the media continues
        // after: a receiver drops a number it has already seen, so padding
        // on the next media number would cost the media packet behind it.
        sequence_number = sequence_number_++;
        payload_type = static_cast<uint8_t>(last_payload_type_);
      } else {
        // Before any media has gone out there is no media timestamp to build on, so padding is
        // allowed only if a send-time or transport-number extension can carry the timing.
        const bool can_send_padding_on_rtx =
            media_has_been_sent_ ||
            rtp_header_extension_map_.IsRegistered(
                kRtpExtensionAbsoluteSendTime) ||
            (rtp_header_extension_map_.IsRegistered(
                 kRtpExtensionTransportSequenceNumber) &&
             transport_sequence_number_allocator_);
        if (!can_send_padding_on_rtx)
          return sent;
        timestamp = last_rtp_timestamp_;
        capture_time_ms = capture_time_ms_;
        // Moves the last media timestamp on by the time since then, at 90 ticks per millisecond:
        // 20 ms later adds 1800. The capture time moves by the same 20 ms.
        if (last_timestamp_time_ms_ > 0) {
          timestamp +=
              static_cast<uint32_t>((now - last_timestamp_time_ms_) * 90);
          capture_time_ms += now - last_timestamp_time_ms_;
        }
        if (!ssrc_rtx_) {
          RTC_LOG(LS_ERROR) << "<RQSE> RTX SSRC unset.";
          return 0;
        }
        if (rtx_payload_type_map_.empty()) {
          RTC_LOG(LS_ERROR) << "<RQSE> RTX payload type unset.";
          return sent;
        }
        ssrc = *ssrc_rtx_;
        // RTX has a number sequence of its own, so padding here leaves no gap in the media
        // numbers.
        sequence_number = sequence_number_rtx_++;
        payload_type =
            static_cast<uint8_t>(rtx_payload_type_map_.begin()->second);
      }
      // Applied before the entry below is stored, so that padding sent again carries the same
      // payload type as the first time.
      if (gcc_padding && mode_ != kRetransmissionExtendedHeaderMode)
        payload_type = kGccPaddingPayloadType;
      // RTX numbers are kept out: they come from another sequence and could be mistaken for media
      // numbers when a NACK is looked up.
      if (!over_rtx) {
        // The table is a ring indexed by number modulo its size. A newer number overwrites the
        // older one in its slot, so readers must compare the stored number.
        sent_padding_[sequence_number % sent_padding_.size()] = {
            .sequence_number = sequence_number,
            .sent_ms = now,
            .timestamp = timestamp,
            .capture_time_ms = capture_time_ms,
            .payload_type = payload_type};
      }
    }

    size_t padding;
    // With the cap at 224, a request of 500 goes out as 224, 224 and 52. Requests below 50 take
    // one packet of exactly that size, and a remainder of 1 to 223 is sent exactly.
    if (bytes < kMinAudioPaddingLength) {
      padding = bytes;
      sent += bytes;
    } else if (bytes - sent >= 1 && bytes - sent <= kMaxPaddingLength - 1) {
      padding = bytes - sent;
      sent = bytes;
    } else {
      padding = padding_bytes_in_packet;
      sent += padding;
    }
    if (!SendPaddingPacket(ssrc, sequence_number, payload_type, timestamp,
                           capture_time_ms, padding, over_rtx, false,
                           pacing_info, &random_)) {
      return sent;
    }
    RTC_LOG(LS_VERBOSE) << "<RQSE>  BBRBW SendPadData "
                        << " bytes_sent " << sent << " padding_bytes_in_packet "
                        << padding_bytes_in_packet;
  }
  return sent;
}

// Builds and sends one padding-only packet, for new padding as well as for padding sent again. The
// caller chooses the number and supplies the random generator, because the two callers may run on
// different threads.
bool RTPSender::SendPaddingPacket(uint32_t ssrc,
                                  uint16_t sequence_number,
                                  uint8_t payload_type,
                                  uint32_t timestamp,
                                  int64_t capture_time_ms,
                                  size_t padding,
                                  bool over_rtx,
                                  bool is_resend,
                                  const PacingInfo& pacing_info,
                                  webrtc::Random* random) {
  const int64_t now = clock_->TimeInMilliseconds();
  RtpPacketToSend padding_packet(&rtp_header_extension_map_,
                                 rtp::Packet::kDefaultPacketSize,
                                 static_cast<int>(mode_));
  padding_packet.SetPayloadType(payload_type);
  // Padding must not look like the end of a frame.
  padding_packet.SetMarker(false);
  padding_packet.SetSequenceNumber(sequence_number);
  padding_packet.SetTimestamp(timestamp);
  padding_packet.SetSsrc(ssrc);
  padding_packet.set_capture_time_ms(capture_time_ms);
  // The offset is the time from capture to this send in 90 kHz ticks, so without a capture time it
  // would be meaningless and is left out.
  if (capture_time_ms > 0) {
    padding_packet.SetExtension<TransmissionOffset>(
        static_cast<int32_t>((now - capture_time_ms) * 90));
  }
  padding_packet.SetExtension<AbsoluteSendTime>(AbsoluteSendTime24(now));
  PacketOptions options;
  int packet_id = -1;
  const bool has_transport_number =
      UpdateTransportSequenceNumber(&padding_packet, &packet_id);
  // Padding is the tail of an RTP packet, so it is added once the header extensions are in place.
  // The feedback entry below is then made from the packet with its padding.
  padding_packet.SetPadding(padding, random);
  if (has_transport_number) {
    options.packet_id = packet_id;
    // Registered ahead of the send, so that feedback from the peer cannot arrive for a number that
    // is still unknown here.
    AddPacketToTransportFeedback(static_cast<uint16_t>(packet_id),
                                 padding_packet, pacing_info);
  }
  if (!SendPacketToNetwork(padding_packet, &options))
    return false;
  UpdateRtpStats(padding_packet, over_rtx, is_resend, true);
  return true;
}

// Sends padding again for the numbers that were spent on it and returns the others for the history
// lookup. A number skipped because it was answered recently is not returned either.
std::vector<uint16_t> RTPSender::ResendPaddingNumbers(
    const std::vector<uint16_t>& sequence_numbers,
    int64_t min_resend_time) {
  std::vector<uint16_t> others;
  const int64_t now = clock_->TimeInMilliseconds();
  for (uint16_t sequence_number : sequence_numbers) {
    uint32_t ssrc;
    // Copied under the lock, so the packet can be built and sent without holding it while the slot
    // may already be reused.
    SentPadding entry;
    {
      rtc::CritScope lock(&send_critsect_);
      SentPadding& slot = sent_padding_[sequence_number % sent_padding_.size()];
      // Older entries may name a number media has taken since the
      // numbers wrapped.
      if (slot.sequence_number != sequence_number || !ssrc_ ||
          now - slot.sent_ms > kPaddingResendWindowMs) {
        others.push_back(sequence_number);
        continue;
      }
      // Asked again within a round trip: the first answer is on its way.
      if (slot.resent && now - slot.sent_ms < min_resend_time)
        continue;
      // Also restarts the 2000 ms window, which therefore runs from the latest send of this number
      // and not from the first.
      slot.sent_ms = now;
      slot.resent = true;
      entry = slot;
      ssrc = *ssrc_;
    }
    // The pacer thread owns random_; the filler bytes need no quality.
    webrtc::Random random(static_cast<uint64_t>(now) * 65536 + sequence_number +
                          1);
    // Goes out under its old number, timestamp and payload type, which is what closes the
    // receiver's gap. The result is not used: after a failed send, the next NACK past the minimum
    // interval tries again.
    SendPaddingPacket(ssrc, sequence_number, entry.payload_type,
                      entry.timestamp, entry.capture_time_ms,
                      kPaddingResendLength, false, true, PacingInfo(), &random);
  }
  return others;
}

}  // namespace webrtc_qos
