/*
 * Turns one video stream's RTP packets into complete frames. OnRtpPacket counts a packet and
 * ReceivePacket passes plain media to the RTP receiver or unwraps RED and RTX, whose contents come
 * back to ReceivePacket. OnReceivedPayloadData feeds NACK, the parameter set tracker and the
 * packet buffer; frames then pass OnReceivedFrame, the reference finder and OnCompleteFrame, and
 * FrameDecoded releases what lies behind a decoded picture. receive_cs_ guards the receiving flag
 * and RTX buffer, payload_cs_ the codec parameters and tracker, last_seq_num_cs_ the picture map.
 */
#include "rqse/video/rtp_video_stream_receiver.h"

#include <cstring>
#include <sstream>
#include <utility>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/location.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/clock.h"
#include "base/system_wrappers/metrics.h"
#include "rqse/call/stat_event_callback.h"
#include "rqse/common_video/h264/h264_sprop_parameter_sets.h"
#include "rqse/gray_config.h"
#include "rqse/pacing/packet_router.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/remote_ntp_time_estimator.h"
#include "rqse/rtp_rtcp/rs_fec/rsfec_receiver_impl.h"
#include "rqse/rtp_rtcp/rtp_header_parser.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_payload_registry.h"
#include "rqse/rtp_rtcp/rtp_rtcp_impl.h"
#include "rqse/rtp_rtcp/rtp_utility.h"
#include "rqse/rtp_rtcp/ulpfec/ulpfec_receiver_impl.h"
#include "rqse/utility/process_thread.h"
#include "rqse/video_coding/frame_object.h"
#include "rqse/video_coding/nack_module.h"
#include "rqse/video_coding/packet.h"
#include "rqse/video_coding/timing.h"

namespace webrtc_qos {

namespace rtp_video_receiver_internal {

// Starting and largest size of the packet buffer, both powers of two; the largest has one slot for
// each 16-bit sequence number.
constexpr size_t kPacketBufferStartSize = 512;
constexpr size_t kPacketBufferMaxSize = 65536;
// Ticks per second of the RTP video clock, so 90 ticks are one millisecond. It is written into
// each parsed header here, because the packet itself does not carry it.
constexpr int kPayloadFrequency = 90000;
constexpr int64_t kRtcpReportIntervalMs = 1000;
constexpr int64_t kDecodedDetailGapMs = 1500;
constexpr int64_t kHistogramMinRunMs = 10000;

// Copies at most one character less than plName holds, and strncpy fills the rest of a shorter
// name with zeros. The payload type is narrowed to a byte, so callers rule out -1 first; it would
// turn into 255.
VideoCodec NamedCodec(const char* name, VideoCodecType type, int32_t pt) {
  VideoCodec codec;
  std::strncpy(codec.plName, name, sizeof(codec.plName) - 1);
  codec.codecType = type;
  codec.plType = static_cast<uint8_t>(pt);
  return codec;
}

}  // namespace rtp_video_receiver_internal

RtpVideoStreamReceiver::RtpVideoStreamReceiver(
    Transport* rtcp_send_transport,
    RtcpRttStats* rtt_stats,
    PacketRouter* packet_router,
    const RtpVideoStreamReceiverConfig* config,
    const VideoReceiveStatisticsSinks& stats,
    ProcessThread* process_thread,
    NackSender* nack_sender,
    KeyFrameRequestSender* keyframe_request_sender,
    video_coding::OnCompleteFrameCallback* complete_frame,
    VCMTiming* timing)
    : clock_(webrtc::Clock::GetRealTimeClock()),
      config_(*config),
      packet_router_(packet_router),
      process_thread_(process_thread),
      ntp_estimator_(std::make_unique<RemoteNtpTimeEstimator>(clock_)),
      rtp_payload_registry_(std::make_unique<RTPPayloadRegistry>()),
      rtp_header_parser_(RtpHeaderParser::Create(config->mode)),
      complete_frame_callback_(complete_frame),
      keyframe_request_sender_(keyframe_request_sender),
      timing_(timing),
      creation_ms_(clock_->TimeInMilliseconds()) {
  using namespace rtp_video_receiver_internal;
  // The RTP receiver keeps working with the payload registry, so the registry has to exist first.
  // This object is passed as its callback too, which is how media comes back through
  // OnReceivedPayloadData.
  rtp_receiver_ = RtpReceiver::CreateVideoReceiver(clock_, this, this,
                                                   rtp_payload_registry_.get());
  rtp_receive_statistics_ = ReceiveStatistics::Create(clock_);
  // Both FEC receivers are created whatever the configuration says; the payload types and duv mode
  // decide later which of them is fed. The RS-FEC one gets its worker only if RS-FEC reception is
  // on, and null otherwise.
  ulpfec_receiver_ = UlpfecReceiver::Create(config_.remote_ssrc, this);
  rsfec_receiver_ = std::make_unique<RSFecReceiverImpl>(
      this, config_.rsfec_receive ? config_.rsfec_worker : nullptr,
      config_.mode);

  RtpRtcp::Configuration rtcp;
  rtcp.audio = false;
  rtcp.receiver_only = true;
  rtcp.clock = clock_;
  rtcp.receive_statistics = rtp_receive_statistics_.get();
  rtcp.outgoing_transport = rtcp_send_transport;
  rtcp.rtt_stats = rtt_stats;
  rtcp.rtcp_packet_type_counter_observer = stats.rtcp_packet_types;
  rtcp.transport_sequence_number_allocator = packet_router;
  rtcp.notify_context = config_.notify_context;
  rtcp.mode = static_cast<uint32_t>(config_.mode);
  rtcp.link_status = config_.context;
  rtp_rtcp_ = CreateRtpRtcp(rtcp);
  rtp_rtcp_->SetRTCPStatus(RtcpMode::kCompound);

  if (packet_router_)
    packet_router_->AddReceiveRtpModule(rtp_rtcp_.get());
  if (stats.rtp_counters)
    rtp_receive_statistics_->RegisterRtpStatisticsCallback(stats.rtp_counters);
  if (stats.rtcp_statistics) {
    rtp_receive_statistics_->RegisterRtcpStatisticsCallback(
        stats.rtcp_statistics);
  }

  // Replaces the compound mode set just above with the configured one, which is also what
  // SignalNetworkState goes back to.
  rtp_rtcp_->SetRTCPStatus(config_.rtcp_mode);
  rtp_rtcp_->SetSSRC(1);
  rtp_rtcp_->SetRemoteSSRC(config_.remote_ssrc);
  rtp_rtcp_->SetKeyFrameRequestMethod(0);  // PLI

  // Has to follow the creation of the header parser and the RS-FEC receiver, as each extension is
  // registered with both.
  for (const auto& extension : config_.extensions)
    EnableReceiveRtpHeaderExtension(extension.first, extension.second);

  // With NACK on, retransmitted packets arrive far behind the newest one, so a much larger
  // distance still has to count as reordering.
  rtp_receive_statistics_->SetMaxReorderingThreshold(
      config_.nack_history_ms > 0 ? 450 : 50);

  if (config_.rtx_ssrc != 0)
    rtp_payload_registry_->SetRtxSsrc(config_.rtx_ssrc);

  // A payload type of -1 means the codec is not in use. ULPFEC and RED must register or the
  // process stops; the result for RS-FEC is not checked.
  if (config_.ulpfec_payload_type != -1) {
    const VideoCodec ulpfec_codec =
        NamedCodec("ulpfec", kVideoCodecULPFEC, config_.ulpfec_payload_type);
    RTC_CHECK(AddReceiveCodec(ulpfec_codec));
  }
  if (config_.rsfec_payload_type != -1) {
    AddReceiveCodec(
        NamedCodec("rsfec", kVideoCodecRSFEC, config_.rsfec_payload_type));
  }
  if (config_.red_payload_type != -1) {
    const VideoCodec red_codec =
        NamedCodec("red", kVideoCodecRED, config_.red_payload_type);
    RTC_CHECK(AddReceiveCodec(red_codec));
    // Ties the RTX payload types to RED, so that a retransmission of a RED packet is restored as
    // RED and unwrapped like the first copy.
    for (int32_t rtx_pt : config_.red_rtx_payload_types) {
      if (rtx_pt != -1) {
        rtp_payload_registry_->SetRtxPayloadType(rtx_pt,
                                                 config_.red_payload_type);
      }
    }
  }

  if (stats.rtcp_statistics)
    rtp_rtcp_->RegisterRtcpStatisticsCallback(stats.rtcp_statistics);

  // Without NACK history there is no module, so later uses of nack_module_ test it for null.
  if (config_.nack_history_ms != 0) {
    nack_module_ = std::make_unique<NackModule>(clock_, nack_sender,
                                                keyframe_request_sender);
    if (process_thread_)
      process_thread_->RegisterModule(nack_module_.get(), RTC_FROM_HERE);
    RTC_LOG(LS_INFO) << "<RQSE> RtpVideoStreamReceiver NackModule enabled";
  }

  // The buffer reports finished frames to this object through OnReceivedFrame, and the reference
  // finder hands them back through OnCompleteFrame.
  packet_buffer_ = video_coding::PacketBuffer::Create(
      config_.remote_ssrc, clock_, kPacketBufferStartSize, kPacketBufferMaxSize,
      this);
  reference_finder_ = std::make_unique<video_coding::RtpFrameReferenceFinder>(
      config_.remote_ssrc, this, clock_);
  recv_packet_statis_.SetMode(2);
}

RtpVideoStreamReceiver::~RtpVideoStreamReceiver() {
  // The process thread works with a plain pointer to the NACK module, so the module has to be
  // taken off the thread before the members are destroyed. The same goes for the RTCP module and
  // the packet router.
  if (process_thread_) {
    if (nack_module_)
      process_thread_->DeRegisterModule(nack_module_.get());
    process_thread_->DeRegisterModule(rtp_rtcp_.get());
  }
  if (packet_router_)
    packet_router_->RemoveReceiveRtpModule(rtp_rtcp_.get());
  // Reads the ULPFEC receiver's counter, so it has to run while that receiver still exists.
  UpdateHistograms();
  // The RS-FEC worker may still hold decode tasks that call back into this
  // object: it goes first, before the parts those calls reach.
  rsfec_receiver_.reset();
}

// Read anew from the shared context at each call, so a changed mode takes effect from the next
// check on, even between two packets. Without a context the mode is 0.
int32_t RtpVideoStreamReceiver::duv_mode() const {
  return config_.context ? config_.context->duv_mode.load() : 0;
}

void RtpVideoStreamReceiver::EnableReceiveRtpHeaderExtension(
    const std::string& uri,
    int32_t id) {
  // An extension the parser refuses stops the process. The RS-FEC receiver learns the same
  // extension ids, except while duv mode is 3.
  const RTPExtensionType type = StringToRtpExtensionType(uri);
  RTC_CHECK(
      rtp_header_parser_->RegisterExtension(type, static_cast<uint8_t>(id)))
      << "rtp_header_parser_->RegisterRtpHeaderExtension(ext_type, id)";
  if (duv_mode() != 3 && rsfec_receiver_)
    rsfec_receiver_->RegisterRtpHeaderExtension(type, id);
  RTC_LOG(LS_VERBOSE)
      << "<RQSE> RtpVideoStreamReceiver::EnableReceiveRtpHeaderExtension "
      << " ext_type " << static_cast<int>(type) << " uri " << uri << " id "
      << id;
}

bool RtpVideoStreamReceiver::AddReceiveCodec(
    const VideoCodec& codec,
    const std::map<std::string, std::string>& codec_params) {
  {
    // The parameters are stored before the codec is registered, so InsertSpsPpsIntoTracker can
    // find them when the first packet of that type arrives. emplace leaves an entry already held
    // for the payload type as it is.
    rtc::CritScope lock(&payload_cs_);
    pt_codec_params_.emplace(codec.plType, codec_params);
  }
  return AddReceiveCodec(codec);
}

bool RtpVideoStreamReceiver::AddReceiveCodec(const VideoCodec& codec) {
  // If the codec is already known under another payload type, that one is removed first, so a
  // renegotiated number takes the place of the old one instead of standing beside it.
  int8_t old_pt = 0;
  if (rtp_payload_registry_->ReceivePayloadType(codec, &old_pt) != -1)
    rtp_receiver_->DeRegisterReceivePayload(old_pt);
  return rtp_receiver_->RegisterReceivePayload(codec) == 0;
}

bool RtpVideoStreamReceiver::IsUlpfecEnabled() const {
  return config_.ulpfec_payload_type != -1;
}

bool RtpVideoStreamReceiver::IsRetransmissionsEnabled() const {
  return config_.nack_history_ms > 0;
}

void RtpVideoStreamReceiver::StartReceive() {
  rtc::CritScope lock(&receive_cs_);
  receiving_ = true;
}

// Only closes the gate for later packets. OnRtpPacket and DeliverRtcp release the lock after
// testing the flag, so a packet already past the test may still be handled after this returns.
void RtpVideoStreamReceiver::StopReceive() {
  rtc::CritScope lock(&receive_cs_);
  receiving_ = false;
}

// State 0 restores the configured RTCP mode; any other value turns RTCP off.
void RtpVideoStreamReceiver::SignalNetworkState(int32_t state) {
  rtp_rtcp_->SetRTCPStatus(state == 0 ? config_.rtcp_mode : RtcpMode::kOff);
}

// False also when the SSRC has no statistics yet, as for the first packet of a stream.
bool RtpVideoStreamReceiver::InOrder(const RTPHeader& header) const {
  StreamStatistician* statistician =
      rtp_receive_statistics_->GetStatistician(header.ssrc);
  return statistician && statistician->IsPacketInOrder(header.sequenceNumber);
}

void RtpVideoStreamReceiver::OnRtpPacket(const RtpPacketReceived& packet) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  {
    // The lock covers the flag, the log and the gap bookkeeping only; parsing and delivery run
    // after it is released.
    rtc::CritScope lock(&receive_cs_);
    if (!receiving_)
      return;
    if (!packet.recovered()) {
      // One summary line per interval. The gap counter is cleared here, before this packet's own
      // gap is looked at, so a long gap that ends with this packet shows up in the next line.
      if (now_ms - last_packet_log_ms_ > kPacketLogIntervalMs) {
        std::stringstream ss;
        ss << "pkt_rcv ssrc: " << packet.Ssrc()
           << " pt: " << static_cast<int>(packet.PayloadType())
           << ", tm: " << packet.Timestamp()
           << ", sn: " << packet.SequenceNumber() << ", m: " << packet.Marker()
           << ", ar_tm: " << packet.arrival_time_ms()
           << ", pl_sz:" << packet.payload_size()
           << ", pkt_sz:" << packet.size() << ", iat_200:" << long_gap_count_;
        RTPHeader logged;
        packet.GetHeader(&logged);
        if (logged.extension.hasTransmissionTimeOffset)
          ss << ", toffset: " << logged.extension.transmissionTimeOffset;
        if (logged.extension.hasAbsoluteSendTime)
          ss << ", abs send time: " << logged.extension.absoluteSendTime;
        RTC_LOG(LS_INFO) << "<RQSE> " << ss.str();
        last_packet_log_ms_ = now_ms;
        long_gap_count_ = 0;
      }
      // A last arrival of 0 stands for no packet so far, which keeps the first packet from
      // counting as a long gap.
      if (last_arrival_ms_ != 0 && now_ms - last_arrival_ms_ > kLongGapMs) {
        ++long_gap_count_;
        RTC_LOG(LS_VERBOSE)
            << "<RQSE> ssrc=" << config_.remote_ssrc
            << ", on receive packet interval=" << now_ms - last_arrival_ms_
            << ", seq=" << packet.SequenceNumber()
            << ", pt=" << static_cast<int>(packet.PayloadType());
      }
      last_arrival_ms_ = now_ms;
    }
  }

  RTPHeader header;
  packet.GetHeader(&header);
  header.payload_type_frequency =
      rtp_video_receiver_internal::kPayloadFrequency;
  // Has to be asked before IncomingPacket below counts this packet, because the answer compares
  // its sequence number with those already counted.
  const bool in_order = InOrder(header);
  if (!packet.recovered())
    rtp_payload_registry_->SetIncomingPayloadType(header);
  ReceivePacket(packet.data(), packet.size(), header, in_order);

  // Recovered packets did not arrive from the network in this form and would distort the loss and
  // rate figures, so they skip the counting.
  if (!packet.recovered()) {
    rtp_receive_statistics_->IncomingPacket(
        header, packet.size(), IsPacketRetransmitted(header, in_order));
    const PictureIdForFecH264Info& pic = header.extension.pictureId;
    // When the extension carries a sequence number of its own, that number is counted as well, per
    // temporal layer. The mask keeps the low two bits of tid, so 5 would count as 1.
    if (header.extension.hasPictureId && pic.has_real_sn) {
      rtp_receive_statistics_->RRIncomingPacket(
          pic.real_sn, header.ssrc, static_cast<uint8_t>(pic.tid & 0x3));
    }
    recv_packet_statis_.OnPacket(
        header.sequenceNumber, header.extension.transportSequenceNumber != 0
                                   ? RecvPacketStatis::kReceived
                                   : RecvPacketStatis::kReceivedNoTransportSn);
  }

  // Reports are driven from here by arriving packets, at most one per 1000 ms; while nothing
  // arrives, this path sends none.
  if (now_ms - last_rtcp_report_ms_ >=
      rtp_video_receiver_internal::kRtcpReportIntervalMs) {
    rtp_rtcp_->SendRTCP(kRtcpReport);
    last_rtcp_report_ms_ = now_ms;
  }
}

bool RtpVideoStreamReceiver::IsPacketRetransmitted(const RTPHeader& header,
                                                   bool in_order) const {
  // With RTX, retransmissions travel on their own SSRC, so a late packet on the media SSRC is a
  // reordered one.
  if (rtp_payload_registry_->RtxEnabled())
    return false;
  StreamStatistician* statistician =
      rtp_receive_statistics_->GetStatistician(header.ssrc);
  if (!statistician)
    return false;
  // Stays 0 if no round trip time is known yet. The statistician uses the value to tell a
  // retransmission from a packet that was merely delayed.
  int64_t min_rtt = 0;
  rtp_rtcp_->RTT(config_.remote_ssrc, nullptr, nullptr, &min_rtt, nullptr);
  return !in_order && statistician->IsRetransmitOfOldPacket(header, min_rtt);
}

void RtpVideoStreamReceiver::ReceivePacket(const uint8_t* packet,
                                           size_t length,
                                           const RTPHeader& header,
                                           bool in_order) {
  const PictureIdForFecH264Info& pic = header.extension.pictureId;
  RTC_LOG(LS_VERBOSE) << "<RQSE>  tm " << rtc::TimeMillis() << " rcv seq_num "
                      << header.sequenceNumber << " ssrc " << header.ssrc
                      << " mb " << header.markerBit << " pt "
                      << static_cast<int>(header.payloadType) << " tstamp "
                      << header.timestamp << " pkt_len " << length
                      << " in_order " << in_order << " picid " << pic.picid
                      << " tid " << static_cast<int>(pic.tid) << " seq_ext "
                      << pic.has_real_sn << " real_seq_num " << pic.real_sn;
  // Unwrapping leads back into this method with the inner packet. An RTX packet can hold RED that
  // holds media, in which case this method is entered three times before the media is delivered.
  if (rtp_payload_registry_->IsEncapsulated(header)) {
    ParseAndHandleEncapsulatingHeader(packet, length, header);
    return;
  }
  const std::optional<RtpUtility::Payload> payload =
      rtp_payload_registry_->PayloadTypeToPayload(header.payloadType);
  if (!payload || payload->is_audio ||
      payload->typeSpecific.Video.video_codec_type == kRtpVideoNone) {
    RTC_LOG(LS_WARNING) << "<RQSE> Receiving invalid payload type="
                        << static_cast<int>(header.payloadType)
                        << ", ssrc=" << header.ssrc;
    return;
  }
  // Both lengths come from the packet. Without this test a 20 byte packet claiming 12 bytes of
  // header and 10 of padding would make the unsigned subtraction below wrap to a huge size.
  const size_t overhead = header.headerLength + header.paddingLength;
  if (overhead > length)
    return;
  rtp_receiver_->IncomingRtpPacket(header, packet + header.headerLength,
                                   length - overhead, payload->typeSpecific,
                                   in_order);
  // The RS-FEC receiver needs the whole media packets as well as the FEC packets to rebuild a
  // missing one. The media is delivered first, so delivery does not wait for FEC work.
  if (duv_mode() != 2 && rsfec_configured() && config_.rsfec_receive) {
    const int rsfec_pt = rtp_payload_registry_->GetPayloadTypeByName("rsfec");
    if (rsfec_pt >= 0) {
      rsfec_receiver_->AddPacketAsyncMaybeWithRecovered(
          header, packet, length, static_cast<uint8_t>(rsfec_pt));
    }
  }
}

// A FEC packet uses up a sequence number of the media stream. Besides being counted, it is
// reported as an empty packet so that NACK and the frame assembly do not wait for that number.
void RtpVideoStreamReceiver::CountFecPacket(const RTPHeader& header,
                                            size_t length) {
  recv_packet_statis_.OnPacket(header.sequenceNumber, RecvPacketStatis::kFec);
  rtp_receive_statistics_->FecPacketReceived(header, length);
  NotifyReceiverOfFecPacket(header);
}

void RtpVideoStreamReceiver::ParseAndHandleEncapsulatingHeader(
    const uint8_t* packet,
    size_t length,
    const RTPHeader& header) {
  // The length test guarantees at least one byte behind the RTP header, so the block byte can be
  // read.
  if (rtp_payload_registry_->IsRed(header) &&
      header.headerLength + header.paddingLength < length) {
    const int ulpfec_pt = rtp_payload_registry_->GetPayloadTypeByName("ulpfec");
    const int rsfec_pt = rtp_payload_registry_->GetPayloadTypeByName("rsfec");
    // First byte of the RED header: the top bit says whether another block follows and the lower
    // seven are the payload type. The ULPFEC comparison takes the whole byte and so matches a last
    // block only; the RS-FEC one masks the top bit, so 0xF4 and 0x74 both match type 116.
    const uint8_t block = packet[header.headerLength];
    if (!rsfec_configured()) {
      if (block == ulpfec_pt)
        CountFecPacket(header, length);
      // In duv mode 3 FEC is only counted; ULPFEC never runs.
      if (duv_mode() == 3)
        return;
      // A negative type means ULPFEC was never registered. Packets are first added and then
      // processed, and the processing hands results back through OnRecoveredPacket while this call
      // is still running.
      if (ulpfec_pt < 0 ||
          ulpfec_receiver_->AddReceivedRedPacket(
              header, packet, length, static_cast<uint8_t>(ulpfec_pt)) != 0) {
        return;
      }
      ulpfec_receiver_->ProcessReceivedFec();
    } else {
      if ((block & 0x7F) == rsfec_pt)
        CountFecPacket(header, length);
      if (duv_mode() == 3 || rsfec_pt < 0)
        return;
      rsfec_receiver_->AddReceivedRedPacket(header, packet, length,
                                            static_cast<uint8_t>(rsfec_pt));
    }
    return;
  }
  if (rtp_payload_registry_->IsRtx(header)) {
    // Drops an RTX packet with nothing behind its header but padding, one shorter than its header,
    // and one above the size limit for restored packets.
    if (length == header.headerLength + header.paddingLength ||
        length < header.headerLength || length > kMaxRtxPacketSize) {
      return;
    }
    // The restored packet's path can take payload_cs_ while this lock is held, for instance when
    // it is RED with FEC inside. Code holding payload_cs_ must therefore not take receive_cs_, or
    // two threads could block each other.
    rtc::CritScope lock(&receive_cs_);
    if (restored_packet_in_use_) {
      RTC_LOG(LS_WARNING)
          << "<RQSE> Multiple RTX headers detected, dropping packet.";
      return;
    }
    // Goes in as the length of the RTX packet and comes back as that of the restored one.
    size_t restored_length = length;
    if (!rtp_payload_registry_->RestoreOriginalPacket(
            restored_packet_, sizeof(restored_packet_), packet,
            &restored_length, config_.remote_ssrc, header)) {
      RTC_LOG(LS_WARNING) << "<RQSE> Incoming RTX packet: Invalid RTP header "
                             "ssrc: "
                          << header.ssrc << " payload type: "
                          << static_cast<int>(header.payloadType);
      return;
    }
    // Held across the restored packet's own path (the lock is recursive): a
    // restored packet that is itself RTX finds the buffer in use.
    restored_packet_in_use_ = true;
    ReceiveRestoredPacket(restored_packet_, restored_length,
                          clock_->TimeInMilliseconds());
    restored_packet_in_use_ = false;
  }
}

void RtpVideoStreamReceiver::ReceiveRestoredPacket(const uint8_t* packet,
                                                   size_t length,
                                                   int64_t arrival_ms) {
  // The header is parsed again because restoring changes the SSRC, sequence number and payload
  // type; the RTX header no longer fits. The outer packet is what OnRtpPacket counts, so nothing
  // is counted here.
  RTPHeader header;
  if (!rtp_header_parser_->Parse(packet, length, &header))
    return;
  (void)arrival_ms;  // the legacy header record has no arrival time
  header.payload_type_frequency =
      rtp_video_receiver_internal::kPayloadFrequency;
  ReceivePacket(packet, length, header, InOrder(header));
}

// Called by the FEC receivers for media taken out of RED and, by way of OnRsfecRecoveredPacket,
// for rebuilt media. The packet starts over at ReceivePacket as if it had arrived plainly, and may
// itself be RTX.
void RtpVideoStreamReceiver::OnRecoveredPacket(const uint8_t* packet,
                                               size_t length) {
  RTPHeader header;
  if (!rtp_header_parser_->Parse(packet, length, &header)) {
    RTC_LOG(LS_WARNING) << "<RQSE> Failed to parse restored red packet ssrc="
                        << config_.remote_ssrc;
    return;
  }
  // RED inside RED: unwrapping it again would hand the ULPFEC receiver a
  // packet while it is delivering, and it delivers the same first packet
  // again, without end (one such packet overflows the stack).
  if (rtp_payload_registry_->IsRed(header)) {
    // Relaxed order is enough, as this is a bare count and no other data is published through it.
    dropped_nested_red_.fetch_add(1, std::memory_order_relaxed);
    RTC_LOG(LS_WARNING)
        << "<RQSE> Discarding recovered packet with RED encapsulation ssrc="
        << header.ssrc << " seq=" << header.sequenceNumber;
    return;
  }
  header.payload_type_frequency =
      rtp_video_receiver_internal::kPayloadFrequency;
  ReceivePacket(packet, length, header, InOrder(header));
}

void RtpVideoStreamReceiver::OnRsfecRecoveredPacket(const uint8_t* packet,
                                                    size_t length) {
  RTPHeader header;
  if (!rtp_header_parser_->Parse(packet, length, &header)) {
    RTC_LOG(LS_WARNING) << "<RQSE> Failed to parse restored red packet ssrc="
                        << config_.remote_ssrc;
    return;
  }
  // Rebuilt packets bypass the counting in OnRtpPacket, so they are recorded here, marked as
  // recovered, before joining the common path.
  recv_packet_statis_.OnPacket(header.sequenceNumber,
                               RecvPacketStatis::kRecovered);
  const PictureIdForFecH264Info& pic = header.extension.pictureId;
  if (header.extension.hasPictureId && pic.has_real_sn) {
    rtp_receive_statistics_->RRIncomingPacket(
        pic.real_sn, header.ssrc, static_cast<uint8_t>(pic.tid & 0x3));
  }
  OnRecoveredPacket(packet, length);
}

void RtpVideoStreamReceiver::NotifyReceiverOfFecPacket(
    const RTPHeader& header) {
  // The FEC packet borrows the payload type of the latest media so that it passes for an empty
  // packet of that codec. Before any media has arrived there is no type to borrow, and the number
  // is not reported.
  const int8_t last_media_pt =
      rtp_payload_registry_->last_received_payload_type();
  if (last_media_pt < 0) {
    RTC_LOG(LS_WARNING) << "<RQSE> Failed to get last media payload type.";
    return;
  }
  WebRtcRTPHeader rtp_header;
  rtp_header.header = header;
  rtp_header.header.payloadType = static_cast<uint8_t>(last_media_pt);
  rtp_header.header.paddingLength = 0;
  const std::optional<RtpUtility::Payload> payload =
      rtp_payload_registry_->PayloadTypeToPayload(
          static_cast<uint8_t>(last_media_pt));
  if (!payload) {
    RTC_LOG(LS_WARNING) << "<RQSE> Failed to get payload specifics.";
    return;
  }
  RTPReceivedVideoHeader& video = rtp_header.video;
  video.codec = payload->typeSpecific.Video.video_codec_type;
  video.depacketized.codec = video.codec;
  if (header.extension.hasVideoRotation)
    video.rotation = header.extension.videoRotation;
  if (header.extension.hasVideoContentType)
    video.content_type = header.extension.videoContentType;
  if (header.extension.has_video_timing) {
    video.has_video_timing = true;
    video.video_timing = header.extension.video_timing;
  }
  video.playout_delay = header.extension.playout_delay;
  // A null payload of size 0 takes the padding branch of OnReceivedPayloadData, which never reads
  // the pointer.
  OnReceivedPayloadData(nullptr, 0, &rtp_header);
}

int32_t RtpVideoStreamReceiver::OnReceivedPayloadData(
    const uint8_t* payload,
    size_t payload_size,
    const WebRtcRTPHeader* rtp_header) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  const RTPHeader& h = rtp_header->header;
  VCMPacket packet;
  {
    // The first-packet callbacks run with payload_cs_ held, so an observer must not wait for
    // another thread that needs this lock. The lock is released before the NACK module is called.
    rtc::CritScope lock(&payload_cs_);
    const int nalu_type =
        rtp_header->video.depacketized.codecHeader.H264.nalu_type;
    if (first_packet_pending_) {
      first_packet_pending_ = false;
      first_packet_ms_ = now_ms;
      if (config_.video_packet_callback) {
        config_.video_packet_callback->OnFirstPacketSubVideo(
            static_cast<uint32_t>(now_ms - creation_ms_), now_ms, 0, h.ssrc);
      }
      RTC_LOG(LS_INFO) << "<RQSE> [first_frame] is_first_packet nalu_type : "
                       << nalu_type << " seq: " << h.sequenceNumber
                       << " ts: " << h.timestamp
                       << " pid: " << rtp_header->picture_id
                       << " ssrc: " << h.ssrc;
    }
    // Tested apart from the first packet, since a stream joined midway may begin with packets of
    // other frames. If the very first packet is a key packet, both callbacks fire, in this order.
    if (first_key_packet_pending_ && rtp_header->frameType == kVideoFrameKey) {
      first_key_packet_pending_ = false;
      first_key_packet_ms_ = now_ms;
      if (config_.video_packet_callback) {
        config_.video_packet_callback->OnFirstKeyPacketSubVideo(
            static_cast<uint32_t>(now_ms - creation_ms_), first_packet_ms_,
            now_ms, h.ssrc);
      }
      RTC_LOG(LS_INFO)
          << "<RQSE> [first_frame] is_first_key_packet nalu_type : "
          << nalu_type << " seq: " << h.sequenceNumber << " ts: " << h.timestamp
          << " pid: " << rtp_header->picture_id << " ssrc: " << h.ssrc;
    }
  }

  // The record's first-packet flag is the depacketizer's (the packet starts
  // a NAL unit), not the RTP receiver's guess from sequence and timestamp
  // continuity: that guess is false for a retransmitted or rebuilt packet
  // and for a frame's second slice, and the tracker would then leave out
  // the start code and run two NAL units together.
  WebRtcRTPHeader header = *rtp_header;
  // Empty packets have no depacketized data to take the flag from and keep the one they came with.
  if (payload_size > 0) {
    header.video.is_first_packet_in_frame =
        header.video.depacketized.is_first_packet_in_frame;
  }
  packet = VCMPacket(const_cast<uint8_t*>(payload), payload_size, header);
  packet.ntp_time_ms_ = ntp_estimator_->Estimate(h.timestamp);
  // The NACK module hears of empty packets too, so it stops asking for their numbers. The result
  // is the number of times this packet was requested; -1 marks a stream without NACK.
  packet.timesNacked =
      nack_module_ ? nack_module_->OnReceivedPacket(packet) : -1;
  packet.receive_time_ms = now_ms;

  if (payload_size == 0) {
    // Padding or a FEC packet's number: the finder and the buffer must
    // know it was taken, or they wait for it.
    packet.dataPtr = nullptr;
    reference_finder_->PaddingReceived(packet.seqNum);
    packet_buffer_->PaddingReceived(packet.seqNum);
    return 0;
  }

  if (packet.codec == kVideoCodecH264 || packet.codec == kVideoCodecHEVC) {
    video_coding::H264SpsPpsTracker::PacketAction action;
    {
      // The tracker and the codec parameters share payload_cs_. The lock ends before the action is
      // carried out, so a key frame request is not made while holding it.
      rtc::CritScope lock(&payload_cs_);
      // Parameter sets from signalling are put in only when the payload type changes, and before
      // FixBitstream, which may need them for this very packet.
      if (packet.payloadType != last_payload_type_) {
        last_payload_type_ = packet.payloadType;
        InsertSpsPpsIntoTracker(packet.payloadType);
      }
      action = tracker_.FixBitstream(&packet);
    }
    switch (action) {
      case video_coding::H264SpsPpsTracker::kRequestKeyframe:
        if (keyframe_request_sender_)
          keyframe_request_sender_->RequestKeyFrame();
        return 0;
      case video_coding::H264SpsPpsTracker::kDrop:
        return 0;
      case video_coding::H264SpsPpsTracker::kInsert:
        break;
    }
  } else {
    // The payload points into memory of the caller, such as the RTX buffer that the next
    // retransmission overwrites, while the packet buffer keeps packets until their frame is done.
    // It therefore needs a copy of its own.
    uint8_t* copy = new uint8_t[payload_size];
    std::memcpy(copy, payload, payload_size);
    packet.dataPtr = copy;
  }

  RTC_LOG(LS_VERBOSE) << "<RQSE> vcm pkt: size: " << packet.sizeBytes
                      << ", pad_len:" << h.paddingLength
                      << ", sn:" << packet.seqNum << ", tm:" << packet.timestamp
                      << ", pid:" << packet.video_header.picture_id;
  packet_buffer_->InsertPacket(&packet);
  return 0;
}

// The caller must hold payload_cs_. Missing parameters, a missing sprop entry or one that cannot
// be parsed leave the tracker as it was; the sets can still arrive in the stream.
void RtpVideoStreamReceiver::InsertSpsPpsIntoTracker(uint8_t payload_type) {
  auto codec_params = pt_codec_params_.find(payload_type);
  if (codec_params == pt_codec_params_.end())
    return;
  RTC_LOG(LS_VERBOSE)
      << "<RQSE> Found out of band supplied codec parameters for"
      << " payload type: " << static_cast<int>(payload_type);
  auto sprop = codec_params->second.find("sprop-parameter-sets");
  if (sprop == codec_params->second.end())
    return;
  H264SpropParameterSets sets;
  if (sets.Parse(sprop->second))
    tracker_.InsertParameterSets(sets.sps_nalu(), sets.pps_nalu());
}

void RtpVideoStreamReceiver::OnReceivedFrame(
    std::unique_ptr<video_coding::RtpFrameObject> frame) {
  // exchange makes exactly one frame the first, even with concurrent callers. A first frame that
  // is not a key frame cannot be decoded alone, so a key frame is requested; the frame still goes
  // on to the finder.
  if (!has_received_frame_.exchange(true)) {
    if (frame->rtp_frame_type() != kVideoFrameKey && keyframe_request_sender_)
      keyframe_request_sender_->RequestKeyFrame();
  }
  // A retransmitted frame arrives late because of the loss, and its arrival time would mislead the
  // delay estimate.
  if (!frame->WasRetransmitted() && timing_) {
    timing_->IncomingTimestamp(frame->FrameTimestamp(),
                               clock_->TimeInMilliseconds());
  }
  reference_finder_->ManageFrame(std::move(frame));
}

void RtpVideoStreamReceiver::OnCompleteFrame(
    std::unique_ptr<video_coding::RtpFrameObject> frame) {
  {
    // Recorded before the frame is moved away, and before the owner can decode it and call
    // FrameDecoded, which looks the picture up here. The lock is released before the callback.
    rtc::CritScope lock(&last_seq_num_cs_);
    last_seq_num_for_pic_id_[frame->picture_id] = frame->last_seq_num();
  }
  if (complete_frame_callback_)
    complete_frame_callback_->OnCompleteFrame(std::move(frame));
}

void RtpVideoStreamReceiver::FrameDecoded(uint16_t picture_id) {
  // Must come before the lookup below, which erases the map entry that ClearNackUpToPicture reads.
  if (gray_switches.enable_down_nack_optimize_)
    ClearNackUpToPicture(picture_id);
  std::optional<uint16_t> seq_num;
  {
    rtc::CritScope lock(&last_seq_num_cs_);
    auto it = last_seq_num_for_pic_id_.find(picture_id);
    if (it != last_seq_num_for_pic_id_.end()) {
      seq_num = it->second;
      // Removes this picture and all that the map orders before it, including pictures that were
      // never decoded; otherwise their entries would pile up. The sequence number is copied first,
      // as the erase ends the entry's life.
      last_seq_num_for_pic_id_.erase(last_seq_num_for_pic_id_.begin(), ++it);
      recv_packet_statis_.SetSecondSetValue(picture_id, *seq_num);
    }
  }
  // An unknown picture, or one already removed along with a later one, clears nothing.
  if (!seq_num)
    return;
  const int64_t now_ms = clock_->TimeInMilliseconds();
  // Packets up to the end of the decoded picture are no longer needed. The second argument is true
  // when more than 1500 ms have passed since the previous decoded frame, so last_decoded_frame_ms_
  // may only be updated afterwards.
  packet_buffer_->ClearTo(*seq_num,
                          now_ms - last_decoded_frame_ms_ >
                              rtp_video_receiver_internal::kDecodedDetailGapMs);
  reference_finder_->ClearTo(*seq_num);
  last_decoded_frame_ms_ = now_ms;
  if (first_decoded_frame_ms_ == 0) {
    first_decoded_frame_ms_ = now_ms;
    RTC_LOG(LS_INFO) << "<RQSE> 1st_frame_decoded, pkt2IDR_cost:"
                     << now_ms - first_packet_ms_
                     << " ssrc:" << config_.remote_ssrc
                     << " picid:" << picture_id << " pic_end_sn: " << *seq_num;
  }
}

// Leaves the map entry in place for FrameDecoded and calls the NACK module only after the map lock
// is released.
void RtpVideoStreamReceiver::ClearNackUpToPicture(uint16_t picture_id) {
  if (!nack_module_)
    return;
  std::optional<uint16_t> seq_num;
  {
    rtc::CritScope lock(&last_seq_num_cs_);
    auto it = last_seq_num_for_pic_id_.find(picture_id);
    if (it != last_seq_num_for_pic_id_.end())
      seq_num = it->second;
  }
  if (seq_num)
    nack_module_->ClearUpTo(*seq_num);
}

void RtpVideoStreamReceiver::OnRttUpdate(int64_t avg_rtt_ms,
                                         int64_t max_rtt_ms) {
  // NACK gets the largest round trip time, not the average, so a slow answer is not taken for a
  // lost one too soon.
  if (nack_module_)
    nack_module_->UpdateRtt(max_rtt_ms);
}

int32_t RtpVideoStreamReceiver::RequestKeyFrame() {
  return rtp_rtcp_->RequestKeyFrame();
}

int32_t RtpVideoStreamReceiver::RequestReferencePictureSelection(
    uint64_t value) {
  return rtp_rtcp_->SendRpsi(value);
}

int32_t RtpVideoStreamReceiver::SendVideoBackChannelMessage(uint64_t message) {
  return rtp_rtcp_->SendVbcm(message);
}

int32_t RtpVideoStreamReceiver::ResendPackets(const uint16_t* sequence_numbers,
                                              uint16_t length) {
  return rtp_rtcp_->SendNACK(sequence_numbers, length);
}

void RtpVideoStreamReceiver::RequestPacketRetransmit(
    const std::vector<uint16_t>& sequence_numbers) {
  std::stringstream ss;
  ss << "RequestPacketRetransmit sn: ";
  for (uint16_t seq : sequence_numbers)
    ss << " " << seq << " ";
  RTC_LOG(LS_VERBOSE) << "<RQSE> " << ss.str();
  rtp_rtcp_->SendNack(sequence_numbers);
}

bool RtpVideoStreamReceiver::DeliverRtcp(const uint8_t* packet, size_t length) {
  {
    // Returns false only while receiving is stopped. Once the packet has been handed to the RTCP
    // module the result is true, even if the clock estimate below cannot be updated.
    rtc::CritScope lock(&receive_cs_);
    if (!receiving_)
      return false;
  }
  // Comes first, so that the round trip time and the sender report read below already include this
  // packet.
  rtp_rtcp_->IncomingRtcpPacket(packet, length);
  int64_t rtt = 0;
  rtp_rtcp_->RTT(rtp_receiver_->SSRC(), &rtt, nullptr, nullptr, nullptr);
  if (rtt == 0)
    return true;  // no valid RTT yet
  uint32_t ntp_secs = 0;
  uint32_t ntp_frac = 0;
  uint32_t rtp_timestamp = 0;
  if (rtp_rtcp_->RemoteNTP(&ntp_secs, &ntp_frac, nullptr, nullptr,
                           &rtp_timestamp) != 0) {
    return true;
  }
  // The estimator needs all three together: the sender's NTP time, the RTP timestamp that belongs
  // to it, and the round trip time to allow for the report's travel.
  ntp_estimator_->UpdateRtcpTimestamp(rtt, ntp_secs, ntp_frac, rtp_timestamp);
  return true;
}

std::optional<int64_t> RtpVideoStreamReceiver::LastReceivedPacketMs() const {
  return packet_buffer_->LastReceivedPacketMs();
}

std::optional<int64_t> RtpVideoStreamReceiver::LastReceivedKeyframePacketMs()
    const {
  return packet_buffer_->LastReceivedKeyframePacketMs();
}

bool RtpVideoStreamReceiver::GetRecvPacketStatistics(
    RecvPacketStatis::Result* result) {
  // Turns the 0 that stands for success into true.
  return recv_packet_statis_.GetStatistics(result) == 0;
}

void RtpVideoStreamReceiver::SetVideoExtensionObserver(
    MediaExtensionDataObserver* observer) {
  if (rtp_receiver_)
    rtp_receiver_->SetMediaExtensionDataObserver(observer);
}

std::optional<RtpVideoStreamReceiver::StoredPacket>
RtpVideoStreamReceiver::StoredPacketForTesting(uint16_t seq) {
  // The lock is held for the lookup and the copy, because the pointer leads into the buffer's own
  // storage, which another thread could clear. The returned copy stays valid afterwards.
  rtc::CritScope lock(&packet_buffer_->lock());
  VCMPacket* stored = packet_buffer_->GetPacket(seq);
  if (!stored)
    return std::nullopt;
  StoredPacket out;
  out.payload.assign(stored->dataPtr, stored->dataPtr + stored->sizeBytes);
  out.times_nacked = stored->timesNacked;
  return out;
}

// Shows whether FrameDecoded keeps the map small: OnCompleteFrame adds pictures and only a decoded
// one removes them.
size_t RtpVideoStreamReceiver::PictureMapSizeForTesting() const {
  rtc::CritScope lock(&last_seq_num_cs_);
  return last_seq_num_for_pic_id_.size();
}

void RtpVideoStreamReceiver::UpdateHistograms() {
  // Only duv mode 3 reports these, and in that mode the ULPFEC receiver is
  // never fed, so its counter stays empty and nothing is reported.
  if (duv_mode() != 3)
    return;
  const FecPacketCounter counter = ulpfec_receiver_->GetPacketCounter();
  if (counter.first_packet_time_ms == -1 ||
      clock_->TimeInMilliseconds() - counter.first_packet_time_ms <
          rtp_video_receiver_internal::kHistogramMinRunMs) {
    return;
  }
  if (counter.num_packets > 0) {
    RTC_HISTOGRAM_PERCENTAGE(
        "WebRTC.Video.ReceivedFecPacketsInPercent",
        static_cast<int>(counter.num_fec_packets * 100 / counter.num_packets));
  }
  if (counter.num_fec_packets > 0) {
    RTC_HISTOGRAM_PERCENTAGE("WebRTC.Video.RecoveredMediaPacketsInPercentOfFec",
                             static_cast<int>(counter.num_recovered_packets *
                                              100 / counter.num_fec_packets));
  }
}

}  // namespace webrtc_qos
