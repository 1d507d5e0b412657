#include "rqse/call/audio_receive_stream_impl.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/audio/audio_frame.h"
#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/audio_red/audio_red_receiver.h"
#include "rqse/call/rtp_demuxer.h"
#include "rqse/gray_config.h"
#include "rqse/neteq/neteq_impl.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/audio_delay_statistics.h"
#include "rqse/rtp_rtcp/receive_statistics_impl.h"
#include "rqse/rtp_rtcp/rtp_header_parser.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_payload_registry.h"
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

float RecvRateFromQ14(uint16_t v) {
  return static_cast<float>(v) / 16384.0f;
}

AcmReceiverConfig AcmConfigOfStream(const AudioReceiveStreamConfig& config) {
  AcmReceiverConfig c;
  c.remote_ssrc = config.ssrc;
  c.channel_count = config.chn_cnt;
  c.decoders[config.pt] = SdpAudioFormat{
      config.decoder_name, static_cast<int>(config.spl_rt), config.chn_cnt, {}};
  return c;
}

bool RedTimestampIsNewer(uint32_t a, uint32_t b) {
  return a != b && static_cast<uint32_t>(a - b) < 0x80000000u;
}

}  // namespace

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
      creation_ms_(clock_->TimeInMilliseconds()),
      audio_quality_(kAudioQualityWindowMs, 0, creation_ms_) {
  rtp_receiver_ = RtpReceiver::CreateAudioReceiver(clock_, this, this,
                                                   payload_registry_.get());
  const AcmReceiverConfig acm_config = AcmConfigOfStream(config_);
  acm_ = std::make_unique<AcmReceiver>(acm_config, std::move(decoder_factory));
  payload_registry_->SetAudioReceivePayloads(acm_config.decoders);
  for (const auto& [uri, id] : config_.extensions) {
    header_parser_->RegisterExtension(StringToRtpExtensionType(uri),
                                      static_cast<uint8_t>(id & 0xff));
  }
  pull_frame_.Reset();
  if (demuxer_)
    demuxer_->AddSink(config_.ssrc, this);
}

AudioReceiveStreamImpl::~AudioReceiveStreamImpl() {
  if (demuxer_)
    demuxer_->RemoveSink(this);
}

int AudioReceiveStreamImpl::GetAudioFrameWithInfo(webrtc::AudioFrame* frame,
                                                  bool* muted) {
  bool is_muted = false;
  const int result = acm_->GetAudioFrameWithInfo(&pull_frame_, &is_muted);
  if (muted)
    *muted = is_muted;
  if (!frame)
    return result;
  const size_t samples =
      std::min(pull_frame_.samples_per_channel_ * pull_frame_.num_channels_,
               webrtc::AudioFrame::kMaxDataSizeSamples);
  frame->samples_per_channel_ =
      pull_frame_.num_channels_ ? samples / pull_frame_.num_channels_ : 0;
  frame->num_channels_ = pull_frame_.num_channels_;
  // A muted block still advances the playout clock by its length; its data
  // is silence to whoever reads the frame without the flag beside it.
  frame->muted_ = is_muted;
  if (!is_muted)
    std::memcpy(frame->data_, pull_frame_.data_, samples * sizeof(int16_t));
  return result;
}

bool AudioReceiveStreamImpl::DeliverRtcp(const uint8_t* /*packet*/,
                                         size_t /*length*/) {
  return true;
}

void AudioReceiveStreamImpl::OnRtpPacket(const RtpPacketReceived& packet) {
  if (packet.size() < 2)
    return;
  RTPHeader header;
  packet.GetHeader(&header);
  if (gray_switches.enable_dtx_and_vad)
    acm_->neteq()->NoteNewestPacket(header.sequenceNumber, header.timestamp);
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
    ReceivePacket(packet.data(), packet.size(), header, /*rebuilt=*/false);
    return;
  }

  std::vector<rtc::scoped_refptr<AudioRedReceiver::Packet>> list;
  if (red_receiver_->RecvAudioRed(packet.data(), packet.size(), &list) != 0)
    return;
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
    const bool rebuilt = h.sequenceNumber != header.sequenceNumber;
    ReceivePacket(p->data, p->length, h, rebuilt);
  }
}

void AudioReceiveStreamImpl::ReceivePacket(const uint8_t* packet,
                                           size_t length,
                                           RTPHeader header,
                                           bool rebuilt) {
  const int frequency =
      payload_registry_->GetPayloadTypeFrequency(header.payloadType);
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
  const bool in_order =
      statistician && statistician->IsPacketInOrder(header.sequenceNumber);
  if (!rebuilt) {
    // No RTT is known on the receive side yet: every old packet counts.
    const bool retransmitted =
        !payload_registry_->RtxEnabled() && statistician && !in_order &&
        statistician->IsRetransmitOfOldPacket(header, /*min_rtt=*/0);
    receive_statistics_->IncomingPacket(header, length, retransmitted);
  }
  payload_registry_->SetIncomingPayloadType(header);

  RtpUtility::PayloadUnion specifics;
  if (!payload_registry_->GetPayloadSpecifics(header.payloadType, &specifics))
    return;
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
  return acm_->OnReceivedPayloadData(payload, length,
                                     header ? &header->header : nullptr);
}

AudioReceiveStreamStats AudioReceiveStreamImpl::GetStats() {
  AudioReceiveStreamStats s;
  s.remote_ssrc = config_.ssrc;
  if (StreamStatistician* st =
          receive_statistics_->GetStatistician(config_.ssrc)) {
    RtcpStatistics rtcp;
    // No RTCP report reads these yet: each read starts a new interval.
    if (st->GetStatistics(&rtcp, /*reset=*/true)) {
      s.pkloss = rtcp.packets_lost;
      s.fraction_lost = static_cast<float>(rtcp.fraction_lost) / 256.0f;
    }
    size_t bytes = 0;
    st->GetDataCounters(&bytes, &s.pkrcv);
    s.bytes_rcvd = static_cast<int64_t>(bytes);
  }
  s.pkrcv_since_last = s.pkrcv - prev_pkrcv_;
  prev_pkrcv_ = s.pkrcv;

  NetEqImpl* neteq = acm_->neteq();
  s.max_gap_ms = neteq->TakeMaxGapMs();
  int32_t device_delay =
      config_.context ? config_.context->device_delay2_ms.load() : -1;
  if (device_delay < 0)
    device_delay = kRecvAssumedDeviceDelayMs;
  s.delayms =
      static_cast<uint32_t>(neteq->FilteredCurrentDelayMs() + device_delay);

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

  int32_t down_max = 0, down_min = 0, down_avg = 0;
  AudioDelayStatistics::Instance().GetDownlinkDelay(config_.ssrc, &down_max,
                                                    &down_min, &down_avg);
  s.alldelay = static_cast<int32_t>(s.delayms) + down_avg;

  const int64_t now_ms = clock_->TimeInMilliseconds();
  audio_quality_.Update(static_cast<int32_t>(s.exp * 100), now_ms);
  s.audioQ = audio_quality_.GetBest();

  RTC_LOG(LS_VERBOSE) << "AudioReceive stats: exp=" << s.exp
                      << ", tar=" << s.tar << ", cur=" << s.cur
                      << ", alldelay=" << s.alldelay
                      << ", delayms=" << s.delayms << ", waitms=" << s.waitms
                      << ", pktloss=" << s.pktloss << ", discard=" << s.discard
                      << ", pkrcv=" << s.pkrcv << ", pkloss=" << s.pkloss
                      << ", audioQ=" << s.audioQ;

  if (now_ms - bitrate_time_ms_ < kMinBitrateSpanMs) {
    s.bitrate_bps = last_bitrate_bps_;
  } else {
    s.bitrate_bps =
        (s.bytes_rcvd - bitrate_bytes_) * 8000 / (now_ms - bitrate_time_ms_);
    last_bitrate_bps_ = s.bitrate_bps;
    bitrate_bytes_ = s.bytes_rcvd;
    bitrate_time_ms_ = now_ms;
  }

  const int64_t nack_packets = nack_packets_.load();
  const int64_t nack_requests = nack_requests_.load();
  s.nack_packets_sent = std::max<int64_t>(0, nack_packets - prev_nack_packets_);
  s.nack_requests_sent =
      std::max<int64_t>(0, nack_requests - prev_nack_requests_);
  prev_nack_packets_ = nack_packets;
  prev_nack_requests_ = nack_requests;
  return s;
}

void AudioReceiveStreamImpl::ResetAudioQuality() {
  audio_quality_.Reset(0, clock_->TimeInMilliseconds());
}

void AudioReceiveStreamImpl::RtcpPacketTypesCounterUpdated(
    uint32_t ssrc,
    const RtcpPacketTypeCounter& packet_counter) {
  if (ssrc != config_.ssrc)
    return;
  nack_packets_.store(packet_counter.nack_packets);
  nack_requests_.store(packet_counter.nack_requests);
}

}  // namespace webrtc_qos
