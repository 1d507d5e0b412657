/*
 * Takes one remote audio track from arriving RTP to pulled audio blocks. A packet enters at
 * OnRtpPacket, is split first if it carries redundancy, then goes through ReceivePacket and
 * HandleMediaOrRtx to the RTP receiver, which hands the payload back through OnReceivedPayloadData
 * for the jitter buffer. The audio pull, the module pass that sends NACKs and the status read work
 * beside that path on their own threads, and share with it the jitter buffer, the RTP/RTCP module
 * and a few atomics. Side data of the packet in flight travels in a member, so it must be filled
 * before the packet is passed on.
 */
#include "rqse/call/audio_receive_stream_impl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/audio/audio_frame.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/rate_limiter.h"
#include "base/system_wrappers/clock.h"
#include "rqse/audio_red/audio_red_receiver.h"
#include "rqse/call/rtp_demuxer.h"
#include "rqse/gray_config.h"
#include "rqse/neteq/neteq_impl.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/audio_delay_statistics.h"
#include "rqse/rtp_rtcp/receive_statistics_impl.h"
#include "rqse/rtp_rtcp/remote_ntp_time_estimator.h"
#include "rqse/rtp_rtcp/rtp_header_parser.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_payload_registry.h"
#include "rqse/rtp_rtcp/rtp_rtcp_impl.h"
#include "rqse/rtp_rtcp/rtp_utility.h"

namespace webrtc_qos {

namespace {

// Unknown payload types keep arriving while a publisher misconfigures a
// track: one line per this many packets keeps the log readable.
constexpr uint32_t kUnknownPayloadTypeLogEvery = 200;
// The audio quality figure is the worst expand rate of this long.
constexpr int64_t kAudioQualityWindowMs = 5000;
// Shorter spans give a noisy bitrate: the previous figure stands.
constexpr int64_t kMinBitrateSpanMs = 501;
// Assumed playout device delay when the engine holds none.
constexpr int32_t kRecvAssumedDeviceDelayMs = 10;
// The NACK list is sent at this pace.
constexpr int64_t kRecvNackProcessIntervalMs = 20;
// The retransmission window follows the RTT within these bounds.
constexpr int64_t kRecvMinRtxWindowMs = 30;
// Also the window the rate limiter starts with, until an RTCP packet arrives while an RTT is
// known.
constexpr int64_t kRecvMaxRtxWindowMs = 1000;

// Q14 fixed point has 14 fraction bits, so 16384 is 1.0 and 8192 becomes 0.5.
float RecvRateFromQ14(uint16_t v) {
  return static_cast<float>(v) / 16384.0f;
}

// Builds a decoder map with a single entry, keyed by the configured payload type. The stream mode
// is passed as a pointer into the context rather than copied, so the context must outlive whoever
// reads it through this config; without a context the pointer is null.
AcmReceiverConfig AcmConfigOfStream(const AudioReceiveStreamConfig& config) {
  AcmReceiverConfig c;
  c.remote_ssrc = config.ssrc;
  c.channel_count = config.chn_cnt;
  c.nack_history_ms = config.nack_history_ms;
  c.stream_mode = config.context ? &config.context->stream_mode : nullptr;
  c.stat_event = config.stat_event;
  c.decoders[config.pt] = SdpAudioFormat{
      config.decoder_name, static_cast<int>(config.spl_rt), config.chn_cnt, {}};
  return c;
}

// Compares across the 32-bit wrap: the unsigned difference counts as forward while it is below
// half the range. With a = 5 and b = 0xFFFFFFFB the difference is 10, so a is newer although its
// value is smaller. Equal timestamps, and two exactly half the range apart, are not newer in
// either direction.
bool RedTimestampIsNewer(uint32_t a, uint32_t b) {
  return a != b && static_cast<uint32_t>(a - b) < 0x80000000u;
}

}  // namespace

// The initializers follow the member order in the class: clock_ comes before what is built on it,
// and creation_ms_ before audio_quality_, which starts its window there. The RTP receiver, the
// RTCP module and the jitter buffer are made in the body because they need members or settings
// that are ready by then.
AudioReceiveStreamImpl::AudioReceiveStreamImpl(
    RtpDemuxer* demuxer,
    const AudioReceiveStreamConfig& config,
    std::shared_ptr<AudioDecoderFactory> decoder_factory)
    : config_(config),
      clock_(webrtc::Clock::GetRealTimeClock()),
      demuxer_(demuxer),
      payload_registry_(std::make_unique<RTPPayloadRegistry>()),
      header_parser_(RtpHeaderParser::Create(config.mode)),
      receive_statistics_(ReceiveStatistics::Create(clock_)),
      red_receiver_(std::make_unique<AudioRedReceiver>()),
      retransmission_rate_limiter_(
          std::make_unique<webrtc::RateLimiter>(clock_, kRecvMaxRtxWindowMs)),
      creation_ms_(clock_->TimeInMilliseconds()),
      ntp_estimator_(std::make_unique<RemoteNtpTimeEstimator>(clock_)),
      audio_quality_(kAudioQualityWindowMs, 0, creation_ms_) {
  // The stream passes itself twice, once as the target for payloads and once for feedback such as
  // a changed SSRC. The registry is lent as a raw pointer and stays owned here.
  rtp_receiver_ = RtpReceiver::CreateAudioReceiver(clock_, this, this,
                                                   payload_registry_.get());
  const AcmReceiverConfig acm_config = AcmConfigOfStream(config_);

  RtpRtcp::Configuration rtp;
  rtp.audio = true;
  rtp.receiver_only = true;
  rtp.clock = clock_;
  // A borrowed pointer: receive_statistics_ is declared before rtp_rtcp_, so it is destroyed after
  // the module that uses it.
  rtp.receive_statistics = receive_statistics_.get();
  rtp.outgoing_transport = config_.rtcp_send_transport;
  rtp.rtcp_packet_type_counter_observer = this;
  rtp.notify_context = config_.notify;
  rtp.mode = static_cast<uint32_t>(config_.mode);
  rtp.link_status = config_.context;
  rtp_rtcp_ = CreateRtpRtcp(rtp);
  rtp_rtcp_->SetSendingMediaStatus(false);
  rtp_rtcp_->SetSSRC(config_.local_ssrc);
  rtp_rtcp_->SetRemoteSSRC(config_.ssrc);

  acm_ = std::make_unique<AcmReceiver>(acm_config, std::move(decoder_factory));
  // Allows one step of reordering per 20 ms of NACK history, so a history of 1000 ms gives a
  // threshold of 50. Without a history the default threshold stays.
  if (acm_config.nack_history_ms > 0)
    receive_statistics_->SetMaxReorderingThreshold(acm_config.nack_history_ms /
                                                   20);
  recv_packet_statis_.SetMode(1);
  rtp_rtcp_->SetRTCPStatus(RtcpMode::kCompound);
  payload_registry_->SetAudioReceivePayloads(acm_config.decoders);
  if (config_.rtx_ssrc != 0)
    payload_registry_->SetRtxSsrc(config_.rtx_ssrc);
  for (const auto& [rtx_pt, media_pt] : config_.rtx_payload_types) {
    payload_registry_->SetRtxPayloadType(rtx_pt, media_pt);
    // Known to the registry, so that the receive step does not drop it as
    // an unknown type before the restore.
    CodecInst rtx;
    rtx.pltype = rtx_pt;
    std::snprintf(rtx.plname, sizeof(rtx.plname), "rtx");
    rtx.plfreq = static_cast<int>(config_.spl_rt);
    rtx.channels = config_.chn_cnt;
    bool created = false;
    payload_registry_->RegisterReceivePayload(rtx, &created);
  }
  for (const auto& [uri, id] : config_.extensions) {
    header_parser_->RegisterExtension(StringToRtpExtensionType(uri),
                                      static_cast<uint8_t>(id & 0xff));
  }
  pull_frame_.Reset();
  // Subscribing comes last because packets may be delivered as soon as the sink is known, and
  // OnRtpPacket uses nearly all the members set up above. Media and RTX share this one sink and
  // are told apart later by the payload registry.
  if (demuxer_) {
    demuxer_->AddSink(config_.ssrc, this);
    if (config_.rtx_ssrc != 0)
      demuxer_->AddSink(config_.rtx_ssrc, this);
  }
}

AudioReceiveStreamImpl::~AudioReceiveStreamImpl() {
  // The destructor body runs before members are destroyed, so the demuxer drops its pointer to
  // this stream while the stream is still whole.
  if (demuxer_)
    demuxer_->RemoveSink(this);
}

// Caches the jitter buffer's playout position in an atomic so that GetPlayoutTimestamp can answer
// from another thread. When the buffer has no position yet, the previous value stays.
void AudioReceiveStreamImpl::RefreshPlayoutTimestamp() {
  if (std::optional<uint32_t> ts = acm_->neteq()->GetPlayoutTimestamp())
    playout_timestamp_.store(*ts);
}

int64_t AudioReceiveStreamImpl::RttFromModule() const {
  if (rtp_rtcp_->RTCP() == RtcpMode::kOff)
    return 0;
  std::vector<RTCPReportBlock> blocks;
  rtp_rtcp_->RemoteRTCPStat(&blocks);
  if (blocks.empty())
    return 0;
  // An override of -1 means none is set and becomes 0, which DeliverRtcp reads as "RTT unknown". A
  // missing context is treated the same way.
  const int32_t rtt =
      config_.context ? config_.context->rtt_override_ms.load() : -1;
  return rtt == -1 ? 0 : rtt;
}

bool AudioReceiveStreamImpl::DeliverRtcp(const uint8_t* packet, size_t length) {
  RefreshPlayoutTimestamp();
  rtp_rtcp_->IncomingRtcpPacket(packet, length);
  const int64_t rtt = RttFromModule();
  // Without an RTT the retransmission window and the NTP estimator are left as they were; the
  // packet itself has already been handled by the module.
  if (rtt == 0)
    return true;
  // An RTT of 10 ms gives a window of 30, 200 stays 200, and 2500 is cut to 1000.
  const int64_t window =
      std::clamp(rtt, kRecvMinRtxWindowMs, kRecvMaxRtxWindowMs);
  retransmission_rate_limiter_->SetWindowSize(window);
  rtx_window_ms_.store(window);
  uint32_t ntp_secs = 0, ntp_frac = 0, rtp_timestamp = 0;
  // A result of 0 means the module holds sender report times. The estimator is updated under its
  // lock because sync readers may use it from another thread.
  if (rtp_rtcp_->RemoteNTP(&ntp_secs, &ntp_frac, nullptr, nullptr,
                           &rtp_timestamp) == 0) {
    std::lock_guard<std::mutex> lock(timing_lock_);
    ntp_estimator_->UpdateRtcpTimestamp(rtt, ntp_secs, ntp_frac, rtp_timestamp);
    ntp_updates_.fetch_add(1);
  }
  return true;
}

// Replaces the configured SSRC given to the module in the constructor once the RTP receiver sees
// another one.
void AudioReceiveStreamImpl::OnIncomingSSRCChanged(uint32_t ssrc) {
  rtp_rtcp_->SetRemoteSSRC(ssrc);
}

// Returns 0 before the first pass so that it runs at once. Later the result turns negative when a
// pass is overdue.
int64_t AudioReceiveStreamImpl::TimeUntilNextProcess() {
  if (next_process_ms_ < 0)
    return 0;
  return next_process_ms_ - clock_->TimeInMilliseconds();
}

void AudioReceiveStreamImpl::Process() {
  // Nothing else runs the stream's own module: without this pass no
  // receiver report would go out, and the receive statistics read in
  // GetStats (taken when a report is built) would never move.
  if (rtp_rtcp_->TimeUntilNextProcess() <= 0)
    rtp_rtcp_->Process();
  // Uses the RTT stored with the last payload the jitter buffer accepted, so a new RTT takes
  // effect on the first pass after such a payload.
  const std::vector<uint16_t> nack =
      acm_->neteq()->GetNackList(nack_rtt_ms_.load());
  if (!nack.empty()) {
    rtp_rtcp_->SendNACK(nack.data(), static_cast<uint16_t>(std::min<size_t>(
                                         nack.size(), 0xFFFF)));
  }
  // The first pass sets the start of the grid. Later passes subtract how far they ran past their
  // due time: due at 1000 and run at 1007, the next is 1007 + 20 - 7 = 1020. Run at 1045, the next
  // is 1045 + 20 - 5 = 1060, so missed slots are skipped instead of being made up in a burst.
  const int64_t now_ms = clock_->TimeInMilliseconds();
  if (next_process_ms_ < 0) {
    next_process_ms_ = now_ms + kRecvNackProcessIntervalMs;
    return;
  }
  // Stay on the 20 ms grid even when a pass comes late.
  next_process_ms_ = now_ms + kRecvNackProcessIntervalMs -
                     (now_ms - next_process_ms_) % kRecvNackProcessIntervalMs;
}

void AudioReceiveStreamImpl::SetMinimumPlayoutDelay(int delay_ms) {
  acm_->neteq()->SetMinimumDelay(delay_ms);
}

// Adds the output device's delay to the jitter buffer's filtered delay. A negative device delay,
// or no context, counts as 10 ms, so a buffer delay of 80 gives 90.
int32_t AudioReceiveStreamImpl::CurrentDelayMs() const {
  int32_t device_delay =
      config_.context ? config_.context->device_delay2_ms.load() : -1;
  if (device_delay < 0)
    device_delay = kRecvAssumedDeviceDelayMs;
  return acm_->neteq()->FilteredCurrentDelayMs() + device_delay;
}

std::optional<Syncable::Info> AudioReceiveStreamImpl::GetSyncInfo() const {
  Info info;
  // Both values are needed: the capture timestamp of the newest packet and its arrival time.
  // Either one missing means there is nothing to synchronize on yet.
  if (!rtp_receiver_->Timestamp(&info.latest_received_capture_timestamp) ||
      !rtp_receiver_->LastReceivedTimeMs(&info.latest_receive_time_ms)) {
    return std::nullopt;
  }
  const bool have_ntp =
      rtp_rtcp_->RemoteNTP(&info.capture_time_ntp_secs,
                           &info.capture_time_ntp_frac, nullptr, nullptr,
                           &info.capture_time_source_clock) == 0;
  // With the gray switch on, the info is returned even without a sender report, so its NTP fields
  // must not be taken as proof that one has arrived.
  if (!have_ntp && !gray_switches.enable_avsync_opt)
    return std::nullopt;
  info.current_delay_ms = CurrentDelayMs();
  return info;
}

int AudioReceiveStreamImpl::GetAudioFrameWithInfo(webrtc::AudioFrame* frame,
                                                  bool* muted) {
  bool is_muted = false;
  // The pull goes into the member frame first, even when the caller gives no frame, so the jitter
  // buffer is asked for a block on each call. The result code is passed through unchanged, and the
  // caller's frame is filled in whatever it says.
  const int result = acm_->GetAudioFrameWithInfo(&pull_frame_, &is_muted);
  if (muted)
    *muted = is_muted;
  if (!frame)
    return result;
  // Counts values over all channels and limits them to what the caller's frame can hold: 480
  // samples in 2 channels are 960 values. The count per channel is derived back from the limited
  // total, and a frame with zero channels gives 0 instead of dividing by zero.
  const size_t samples =
      std::min(pull_frame_.samples_per_channel_ * pull_frame_.num_channels_,
               webrtc::AudioFrame::kMaxDataSizeSamples);
  frame->samples_per_channel_ =
      pull_frame_.num_channels_ ? samples / pull_frame_.num_channels_ : 0;
  frame->num_channels_ = pull_frame_.num_channels_;
  frame->sample_rate_hz_ = pull_frame_.sample_rate_hz_;
  // A muted block still advances the playout clock by its length; its data
  // is silence to whoever reads the frame without the flag beside it.
  frame->muted_ = is_muted;
  if (!is_muted)
    std::memcpy(frame->data_, pull_frame_.data_, samples * sizeof(int16_t));
  return result;
}

void AudioReceiveStreamImpl::OnRtpPacket(const RtpPacketReceived& packet) {
  // The payload type sits in the second byte of an RTP packet, and the redundancy check below gets
  // the data without a length, so shorter packets must stop here.
  if (packet.size() < 2)
    return;
  RTPHeader header;
  packet.GetHeader(&header);
  if (gray_switches.enable_dtx_and_vad)
    acm_->neteq()->NoteNewestPacket(header.sequenceNumber, header.timestamp);
  // Counts the carrier once, under its own sequence number, before any splitting; blocks recovered
  // from it are added separately further down.
  recv_packet_statis_.OnPacket(header.sequenceNumber,
                               RecvPacketStatis::kReceived);
  // Reset for each packet so that nothing of the previous one remains. OnReceivedPayloadData has
  // no parameter for these values and reads them from the member, so they must be set before
  // ReceivePacket is called.
  packet_info_ = NetEqPacketInfo{};
  packet_info_.arrival_time_ms = packet.arrival_time_ms();
  packet_info_.carrier_sequence_number = header.sequenceNumber;
  const bool red = !AudioRedReceiver::IsNotRedPacket(packet.data());
  RTC_LOG(LS_VERBOSE) << "rqse audio recv_Stream"
                      << ", ssrc=" << header.ssrc
                      << ", seq=" << header.sequenceNumber
                      << ", pkt.t=" << (red ? 0 : 1)
                      << ", pkt.s=" << packet.size();
  if (!red) {
    // The jitter buffer's packet tracking counts ranked packets by this flag.
    if (header.extension.hasAudioRankingLevel)
      header.extension.audioRankingFlag = true;
    packet_info_.ranking_gap = header.extension.audioRankingFlag;
    ReceivePacket(packet.data(), packet.size(), header, /*rebuilt=*/false);
    return;
  }

  std::vector<rtc::scoped_refptr<AudioRedReceiver::Packet>> list;
  if (red_receiver_->RecvAudioRed(packet.data(), packet.size(), &list) != 0)
    return;
  // This first pass over the blocks finds the newest timestamp, so that the jitter buffer knows
  // the newest packet before any block is inserted, whatever order the list has. A block that does
  // not parse is skipped here, whereas the delivery loop below stops at it.
  if (gray_switches.enable_dtx_and_vad && !list.empty()) {
    std::optional<RTPHeader> newest;
    for (const auto& p : list) {
      RTPHeader h;
      if (!header_parser_->Parse(p->data, p->length, &h)) {
        RTC_LOG(LS_INFO) << "Incoming packet: invalid RTP header";
        continue;
      }
      if (!newest || RedTimestampIsNewer(h.timestamp, newest->timestamp))
        newest = h;
    }
    if (newest) {
      acm_->neteq()->NoteNewestPacket(newest->sequenceNumber,
                                      newest->timestamp);
    }
  }
  for (const auto& p : list) {
    RTPHeader h;
    if (!header_parser_->Parse(p->data, p->length, &h)) {
      RTC_LOG(LS_ERROR) << "Incoming packet: invalid RTP header";
      break;
    }
    // A block whose number differs from the carrier's stands for an earlier packet. If carrier 105
    // yields blocks 103, 104 and 105, the first two are counted as recovered, while 105 was
    // already counted as received on entry.
    const bool rebuilt = h.sequenceNumber != header.sequenceNumber;
    if (rebuilt) {
      recv_packet_statis_.OnPacket(h.sequenceNumber,
                                   RecvPacketStatis::kRecovered);
    }
    // Each block keeps the carrier's number and arrival (set above).
    packet_info_.ranking_gap = false;
    ReceivePacket(p->data, p->length, h, rebuilt);
  }
}

// Looks up the clock rate, updates the receive statistics and passes the packet on. The header is
// taken by value because the payload frequency is filled into this copy.
void AudioReceiveStreamImpl::ReceivePacket(const uint8_t* packet,
                                           size_t length,
                                           RTPHeader header,
                                           bool rebuilt) {
  RefreshPlayoutTimestamp();
  const int frequency =
      payload_registry_->GetPayloadTypeFrequency(header.payloadType);
  // An unknown type is dropped before it reaches the receive statistics. The counter grows with
  // each such packet, and a line is logged at 200, 400 and so on.
  if (frequency < 0) {
    ++unknown_pt_count_;
    if (unknown_pt_count_ % kUnknownPayloadTypeLogEvery == 0) {
      RTC_LOG(LS_WARNING) << "Recv error payload type: "
                          << static_cast<int>(header.payloadType)
                          << " ssrc:" << header.ssrc
                          << " cnt:" << unknown_pt_count_;
    }
    return;
  }
  header.payload_type_frequency = frequency;
  StreamStatistician* statistician =
      receive_statistics_->GetStatistician(header.ssrc);
  // Must be asked before IncomingPacket below records this packet, or the answer would no longer
  // describe its arrival. With no statistician yet for the SSRC, the packet is treated as not in
  // order.
  const bool in_order =
      statistician && statistician->IsPacketInOrder(header.sequenceNumber);
  // Rebuilt blocks did not arrive as packets of their own. Counting them would add bytes that were
  // never received separately and hide the loss they repair.
  if (!rebuilt) {
    bool retransmitted = false;
    // Without RTX a retransmission comes back on the media SSRC, looking like an ordinary late
    // packet, so timing has to tell the two apart. With RTX it has its own stream and needs no
    // guess. The minimum RTT starts at 0 in case the module has none.
    if (!payload_registry_->RtxEnabled() && statistician && !in_order) {
      int64_t min_rtt = 0;
      rtp_rtcp_->RTT(rtp_receiver_->SSRC(), nullptr, nullptr, &min_rtt,
                     nullptr);
      retransmitted = statistician->IsRetransmitOfOldPacket(header, min_rtt);
    }
    receive_statistics_->IncomingPacket(header, length, retransmitted);
  }
  payload_registry_->SetIncomingPayloadType(header);
  HandleMediaOrRtx(packet, length, header, in_order);
}

// An RTX packet is restored and passed through this same method once more as media. Its arrival
// was already counted by ReceivePacket under the RTX header, so the second pass leaves the
// statistics alone.
void AudioReceiveStreamImpl::HandleMediaOrRtx(const uint8_t* packet,
                                              size_t length,
                                              const RTPHeader& header,
                                              bool in_order) {
  if (payload_registry_->IsRtx(header)) {
    // One restore at a time into the one buffer: a restored packet that
    // claims to be RTX again is dropped rather than overwriting its source.
    if (restoring_ || length > kRtxRestoreCapacity ||
        length < header.headerLength) {
      return;
    }
    uint32_t media_ssrc = rtp_receiver_->SSRC();
    if (media_ssrc == 0)
      media_ssrc = config_.ssrc;  // nothing received on the media SSRC yet
    // Goes in as the length of the RTX packet and comes back as the length of the restored one,
    // which the parse and the second pass must use.
    size_t restored_length = length;
    if (!payload_registry_->RestoreOriginalPacket(
            restore_buffer_, sizeof(restore_buffer_), packet, &restored_length,
            media_ssrc, header)) {
      return;
    }
    RTPHeader restored;
    if (!header_parser_->Parse(restore_buffer_, restored_length, &restored))
      return;
    // The lookup in ReceivePacket was for the RTX payload type. The restored packet carries the
    // media type, so its frequency is looked up again, and an unknown one ends here.
    const int frequency =
        payload_registry_->GetPayloadTypeFrequency(restored.payloadType);
    if (frequency < 0)
      return;
    restored.payload_type_frequency = frequency;
    // Guards restore_buffer_ while the nested call reads from it. A plain bool is enough because
    // the delivering thread alone uses it, and it must be cleared afterwards or later RTX packets
    // would be dropped.
    restoring_ = true;
    HandleMediaOrRtx(restore_buffer_, restored_length, restored,
                     /*in_order=*/false);
    restoring_ = false;
    return;
  }

  RtpUtility::PayloadUnion specifics;
  if (!payload_registry_->GetPayloadSpecifics(header.payloadType, &specifics))
    return;
  // The lengths are unsigned, so without this check a padding count larger than the packet would
  // wrap the payload length to a huge value. A packet of 172 bytes with a 12 byte header and 4
  // bytes of padding leaves 156; exactly 0 is still passed on.
  const size_t overhead = header.headerLength + header.paddingLength;
  if (overhead > length)
    return;
  rtp_receiver_->IncomingRtpPacket(header, packet + header.headerLength,
                                   length - overhead, specifics, in_order);
}

int32_t AudioReceiveStreamImpl::OnReceivedPayloadData(
    const uint8_t* payload,
    size_t length,
    const WebRtcRTPHeader* header) {
  if (acm_->OnReceivedPayloadData(payload, length,
                                  header ? &header->header : nullptr,
                                  packet_info_) < 0) {
    return -1;
  }
  // Reached when the jitter buffer has accepted the payload. Unlike RttFromModule, this does not
  // require report blocks, so an override reaches the NACK list even before any have come in.
  const int32_t rtt =
      config_.context ? config_.context->rtt_override_ms.load() : -1;
  nack_rtt_ms_.store(rtt == -1 ? 0 : rtt);
  return 0;
}

// Collects the figures and also moves the baselines for the next read, so each call changes what
// the following one reports. Values whose source has nothing yet keep the defaults of the struct.
AudioReceiveStreamStats AudioReceiveStreamImpl::GetStats() {
  AudioReceiveStreamStats s;
  s.remote_ssrc = config_.ssrc;
  if (StreamStatistician* st =
          receive_statistics_->GetStatistician(config_.ssrc)) {
    RtcpStatistics rtcp;
    // With RTCP on the receiver reports own the interval; without, each
    // read starts a new one.
    if (st->GetStatistics(&rtcp, rtp_rtcp_->RTCP() == RtcpMode::kOff)) {
      s.pkloss = rtcp.packets_lost;
      // RTCP carries the fraction lost in units of 1/256, so 64 becomes 0.25.
      s.fraction_lost = static_cast<float>(rtcp.fraction_lost) / 256.0f;
    }
    size_t bytes = 0;
    st->GetDataCounters(&bytes, &s.pkrcv);
    s.bytes_rcvd = static_cast<int64_t>(bytes);
  }
  RecvPacketStatis::Result recv;
  if (recv_packet_statis_.GetStatistics(&recv) == 0) {
    s.recv_packet_ok = true;
    s.recv_packet = recv;
    s.max_iat = recv.max_spacing_ms;
  }
  // The baseline starts at 0, so the first read reports all packets received so far.
  s.pkrcv_since_last = s.pkrcv - prev_pkrcv_;
  prev_pkrcv_ = s.pkrcv;

  NetEqImpl* neteq = acm_->neteq();
  s.max_gap_ms = neteq->TakeMaxGapMs();
  s.delayms = static_cast<uint32_t>(CurrentDelayMs());

  NetworkStatistics ns;
  if (neteq->GetNetworkStatistics(&ns) == 0) {
    s.cur = ns.current_buffer_size_ms;
    s.tar = ns.preferred_buffer_size_ms;
    s.exp = RecvRateFromQ14(ns.expand_rate);
    s.speech_exp = RecvRateFromQ14(ns.speech_expand_rate);
    s.preemptive = RecvRateFromQ14(ns.preemptive_rate);
    s.accelerate = RecvRateFromQ14(ns.accelerate_rate);
    s.secondary = RecvRateFromQ14(ns.secondary_decoded_rate);
    s.pktloss = RecvRateFromQ14(ns.packet_loss_rate);
    s.discard = RecvRateFromQ14(ns.packet_discard_rate);
    s.jitter_peaks_found = ns.jitter_peaks_found != 0;
    s.waitms = ns.mean_waiting_time_ms;
    s.median_waitms = ns.median_waiting_time_ms;
    s.min_waitms = ns.min_waiting_time_ms;
    s.max_waitms = ns.max_waiting_time_ms;
  }
  s.decode = acm_->decode_stats();

  // Start at 0 so that, with no downlink figures for this SSRC, the total delay is just the local
  // one. A local delay of 90 ms and a downlink average of 40 give 130.
  int32_t down_max = 0, down_min = 0, down_avg = 0;
  AudioDelayStatistics::Instance().GetDownlinkDelay(config_.ssrc, &down_max,
                                                    &down_min, &down_avg);
  s.alldelay = static_cast<int32_t>(s.delayms) + down_avg;

  const int64_t now_ms = clock_->TimeInMilliseconds();
  // The rate is stored as whole percent, cut off rather than rounded, so 0.037 enters as 3. The
  // filter keeps the maximum, so its "best" value is the worst expand rate seen by the reads
  // within the window.
  audio_quality_.Update(static_cast<int32_t>(s.exp * 100), now_ms);
  s.audioQ = audio_quality_.GetBest();

  RTC_LOG(LS_VERBOSE) << "AudioReceive stats: exp=" << s.exp
                      << ", max_iat=" << s.max_iat << ", tar=" << s.tar
                      << ", cur=" << s.cur << ", alldelay=" << s.alldelay
                      << ", delayms=" << s.delayms << ", waitms=" << s.waitms
                      << ", pktloss=" << s.pktloss << ", discard=" << s.discard
                      << ", pkrcv=" << s.pkrcv << ", pkloss=" << s.pkloss
                      << ", audioQ=" << s.audioQ;

  // Bytes times 8000 over milliseconds gives bits per second: 8000 bytes in 1000 ms are 64000. The
  // baselines move only when a new figure is computed, so frequent reads let the span grow until
  // it is long enough.
  if (now_ms - context_.bitrate_time_ms < kMinBitrateSpanMs) {
    s.bitrate_bps = context_.last_bitrate_bps;
  } else {
    s.bitrate_bps = (s.bytes_rcvd - context_.bitrate_bytes) * 8000 /
                    (now_ms - context_.bitrate_time_ms);
    context_.last_bitrate_bps = s.bitrate_bps;
    context_.bitrate_bytes = s.bytes_rcvd;
    context_.bitrate_time_ms = now_ms;
  }

  // Each atomic is loaded once, so the difference and the new baseline use the same value even if
  // RTCP updates it meanwhile. If a counter falls from 500 to 20, this read reports 0 and the next
  // counts from 20.
  const int64_t nack_packets = nack_packets_.load();
  const int64_t nack_requests = nack_requests_.load();
  s.nack_packets_sent =
      std::max<int64_t>(0, nack_packets - context_.prev_nack_packets);
  s.nack_requests_sent =
      std::max<int64_t>(0, nack_requests - context_.prev_nack_requests);
  context_.prev_nack_packets = nack_packets;
  context_.prev_nack_requests = nack_requests;
  return s;
}

// Restarts the window at the current time with 0 percent, forgetting earlier expand rates. It
// touches the same filter as GetStats, so it belongs on the same thread.
void AudioReceiveStreamImpl::ResetAudioQuality() {
  audio_quality_.Reset(0, clock_->TimeInMilliseconds());
}

void AudioReceiveStreamImpl::RtcpPacketTypesCounterUpdated(
    uint32_t ssrc,
    const RtcpPacketTypeCounter& packet_counter) {
  // Counters for another SSRC are ignored. The values are stored, not added, because GetStats
  // takes differences between them.
  if (ssrc != config_.ssrc)
    return;
  nack_packets_.store(packet_counter.nack_packets);
  nack_requests_.store(packet_counter.nack_requests);
}

}  // namespace webrtc_qos
