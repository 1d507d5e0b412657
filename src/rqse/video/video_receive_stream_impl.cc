/*
 * Runs one received video stream from complete RTP frames to decode feedback. The RTP receiver
 * hands finished frames to OnCompleteFrame, which stores them in the frame buffer. The caller
 * pulls them with Decode, decodes them itself and reports back through OnDecodeResult, which
 * updates timing, statistics and the frame numbers kept in video_receiver_. Those numbers, with
 * the arrival times of packets, decide which recovery request goes out when no frame can be
 * pulled. Packets can be routed here once the constructor has run, but codecs and callbacks are
 * set up by Start.
 */
#include "rqse/video/video_receive_stream_impl.h"

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/location.h"
#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/call/audio_receive_stream.h"
#include "rqse/call/notify_callback.h"
#include "rqse/call/rtp_demuxer.h"
#include "rqse/call/stat_event_callback.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtp_rtcp_impl.h"
#include "rqse/utility/process_thread.h"
#include "rqse/video/call_stats.h"
#include "rqse/video_coding/frame_buffer.h"
#include "rqse/video_coding/frame_object.h"
#include "rqse/video_coding/jitter_estimator.h"
#include "rqse/video_coding/video_frame_render_tools.h"

namespace webrtc_qos {
namespace video_receive_stream_impl_internal {

constexpr char kScreenShareTrack[] = "halden_video_screen_share";
// Inclusive: a stream 3000 ms old that has seen no packet still asks for a key frame on a timeout,
// one 3001 ms old no longer does.
constexpr int64_t kNoPacketKeyFrameWindowMs = 3000;
// Compared with "greater than", so a silence of 4999 ms still counts as active and 5000 ms is the
// first that does not.
constexpr int64_t kInactiveAfterMs = 4999;
// A key-frame packet younger than this suppresses recovery requests: its frame may still be
// completing, and another request would only add load.
constexpr int64_t kRecentKeyFramePacketMs = 500;
// Used for a warning in the log only; it does not change what Decode returns.
constexpr int64_t kLongPullGapMs = 200;

// The stream's config marks an unused payload type with 0, the receiver's with -1. The wider
// signed result keeps -1 apart from any 16-bit type. Start relies on this when it tests for
// ULPFEC.
int32_t PayloadTypeOrNone(uint16_t payload_type) {
  return payload_type == 0 ? -1 : payload_type;
}

// Translates the stream's config into the receiver's. fec_type is not carried over: the receiver
// sees only the payload types, where 0 has become -1.
RtpVideoStreamReceiverConfig MakeRtpConfig(const VideoReceiveStreamConfig& c) {
  RtpVideoStreamReceiverConfig r;
  r.remote_ssrc = c.ssrc;
  r.mode = c.mode;
  r.context = c.context;
  r.rsfec_receive = c.rsfec_receive;
  r.rsfec_worker = c.rsfec_worker;
  r.video_packet_callback = c.stat_event_callback;
  r.notify_context = c.notify;
  r.nack_history_ms = c.nack_history_ms;
  r.ulpfec_payload_type = PayloadTypeOrNone(c.ulpfec_pt);
  r.red_payload_type = PayloadTypeOrNone(c.red_pt);
  r.rsfec_payload_type = PayloadTypeOrNone(c.rsfec_pt);
  // Reduced-size RTCP lets feedback such as a NACK go out without a full compound packet around
  // it.
  r.rtcp_mode = RtcpMode::kReducedSize;
  r.extensions = c.extensions;
  r.rtx_ssrc = c.rtx_ssrc;
  return r;
}

// Builds the codec record that Start registers with the receiver. A payload name that maps to no
// known codec becomes the generic type instead of failing.
VideoCodec CodecOf(const VideoReceiveStreamConfig::Decoder& decoder) {
  VideoCodec codec;
  codec.codecType = PayloadStringToCodecType(decoder.payload_name)
                        .value_or(kVideoCodecGeneric);
  // At most sizeof - 1 characters are copied, so a longer name is cut and the last byte stays as
  // VideoCodec initialised it.
  std::strncpy(codec.plName, decoder.payload_name.c_str(),
               sizeof(codec.plName) - 1);
  codec.plType = static_cast<uint8_t>(decoder.payload_type);
  if (codec.codecType == kVideoCodecH264) {
    VideoCodecH264* h264 = codec.H264();
    h264->frame_dropping_on = true;
    // When the parameters yield no H.264 profile, the profile keeps the default it already has in
    // the codec record.
    if (auto profile = H264ProfileFromSdp(decoder.codec_params))
      h264->profile = static_cast<int32_t>(profile->profile);
  } else if (codec.codecType == kVideoCodecVP8) {
    codec.VP8()->frame_dropping_on = true;
    codec.VP8()->automatic_resize_on = false;
  } else if (codec.codecType == kVideoCodecVP9) {
    codec.VP9()->frame_dropping_on = true;
  }
  // Fixed for each decoder: neither the size nor the rates are taken from the config or the
  // stream.
  codec.width = 320;
  codec.height = 180;
  codec.startBitrate = 300;
  codec.maxBitrate = 300;
  codec.minBitrate = 300;
  return codec;
}

}  // namespace video_receive_stream_impl_internal

namespace vrsi = video_receive_stream_impl_internal;

// Later initialisers use clock_, config_, rtp_config_, timing_ and stats_proxy_, some by address.
// Members are initialised in the order the class declares them, so these must stay declared ahead
// of their users. `this` is also handed out before frame_buffer_ exists, so a frame must not be
// delivered until the body has made it. The demuxer, process thread and call statistics may be
// null.
VideoReceiveStreamImpl::VideoReceiveStreamImpl(RtpDemuxer* demuxer,
                                               int32_t num_cpu_cores,
                                               PacketRouter* packet_router,
                                               VideoReceiveStreamConfig config,
                                               ProcessThread* process_thread,
                                               CallStats* call_stats)
    : clock_(webrtc::Clock::GetRealTimeClock()),
      config_(std::move(config)),
      rtp_config_(vrsi::MakeRtpConfig(config_)),
      demuxer_(demuxer),
      num_cpu_cores_(num_cpu_cores),
      process_thread_(process_thread),
      call_stats_(call_stats),
      timing_(clock_),
      video_receiver_(clock_, &timing_, this, config_.track_name),
      stats_proxy_(&config_, clock_),
      render_tools_(std::make_unique<VideoFrameRenderTools>(config_.mode)),
      rtp_video_stream_receiver_(
          config_.rtcp_send_transport,
          call_stats ? call_stats->rtcp_rtt_stats() : nullptr,
          packet_router,
          &rtp_config_,
          VideoReceiveStatisticsSinks{&stats_proxy_, &stats_proxy_,
                                      &stats_proxy_},
          process_thread,
          this,
          this,
          this,
          &timing_),
      rtp_stream_sync_(this),
      creation_ms_(clock_->TimeInMilliseconds()) {
  RTC_LOG(LS_INFO) << "<RQSE> VideoReceiveStream: ssrc " << config_.ssrc
                   << " track " << config_.track_name << " kind "
                   << config_.stream_type;
  render_tools_->set_track_name(config_.track_name);
  render_tools_->set_remote_ssrc(config_.ssrc);
  render_tools_->set_track_kind(config_.stream_type);

  // Payload types must be unique among the decoders, since the type is what tells them apart. Two
  // entries with 96 stop the process at the second one.
  std::set<int> decoder_payload_types;
  for (const VideoReceiveStreamConfig::Decoder& decoder : config_.decoders) {
    RTC_CHECK(decoder_payload_types.find(decoder.payload_type) ==
              decoder_payload_types.end())
        << "Duplicate payload type (" << decoder.payload_type
        << ") for different decoders.";
    decoder_payload_types.insert(decoder.payload_type);
  }

  timing_.SetRenderDelay(0);
  // Made before the frame buffer, which is given a raw pointer to it.
  jitter_estimator_ = std::make_unique<VCMJitterEstimator>(clock_);
  frame_buffer_ = std::make_unique<video_coding::FrameBuffer>(
      config_.ssrc, clock_, jitter_estimator_.get(), &timing_, &stats_proxy_);

  if (process_thread_) {
    // Stays registered until the destructor, unlike video_receiver_, which Start and Stop add and
    // remove.
    process_thread_->RegisterModule(&rtp_stream_sync_, RTC_FROM_HERE);
    // The receiver's RTP/RTCP module sends receiver reports on its own
    // schedule; the receiver removes it again when it goes.
    process_thread_->RegisterModule(rtp_video_stream_receiver_.rtp_rtcp(),
                                    RTC_FROM_HERE);
  }
  // Done last: once the sink is known, a packet may complete a frame, and OnCompleteFrame
  // dereferences frame_buffer_.
  if (demuxer_) {
    demuxer_->AddSink(config_.ssrc, &rtp_video_stream_receiver_);
    // Retransmissions come on their own SSRC; the receiver restores them.
    if (config_.rtx_ssrc != 0)
      demuxer_->AddSink(config_.rtx_ssrc, &rtp_video_stream_receiver_);
  }
}

// Undoes the set-up while the members are still alive. The sink goes first so that the demuxer
// routes no more packets to a receiver that is being shut down, then the stream stops, then the
// synchroniser leaves the process thread.
VideoReceiveStreamImpl::~VideoReceiveStreamImpl() {
  RTC_LOG(LS_INFO) << "<RQSE> ~VideoReceiveStream: ssrc " << config_.ssrc;
  if (demuxer_)
    demuxer_->RemoveSink(&rtp_video_stream_receiver_);
  // Does nothing if the stream was never started or has already been stopped.
  Stop();
  if (process_thread_)
    process_thread_->DeRegisterModule(&rtp_stream_sync_);
}

// Connects the codecs, callbacks and observers, then opens the receiver. A second call while
// running returns at once, so nothing is registered twice.
void VideoReceiveStreamImpl::Start() {
  if (started_)
    return;
  started_ = true;
  frame_buffer_->Start();
  if (call_stats_)
    call_stats_->RegisterStatsObserver(&rtp_video_stream_receiver_);
  const bool protected_by_fec = rtp_config_.ulpfec_payload_type != -1;
  // Needs both ULPFEC and retransmissions. With ulpfec_pt 127 and NACK on, the mode is set; with
  // ulpfec_pt 0 the type is -1 and the buffer keeps its default. An RS-FEC payload type does not
  // count here.
  if (protected_by_fec && rtp_video_stream_receiver_.IsRetransmissionsEnabled())
    frame_buffer_->SetProtectionMode(3);

  for (const VideoReceiveStreamConfig::Decoder& decoder : config_.decoders) {
    const VideoCodec codec = vrsi::CodecOf(decoder);
    // A codec the receiver refuses stops the process rather than leaving a stream that cannot be
    // received.
    RTC_CHECK(rtp_video_stream_receiver_.AddReceiveCodec(codec,
                                                         decoder.codec_params));
  }
  video_receiver_.SetFrameTypeCallback(&rtp_video_stream_receiver_);
  video_receiver_.SetReceiveStatisticsCallback(&stats_proxy_);
  if (rtp_video_stream_receiver_.IsRetransmissionsEnabled())
    video_receiver_.SetPacketRequestCallback(&rtp_video_stream_receiver_);
  if (process_thread_)
    process_thread_->RegisterModule(&video_receiver_, RTC_FROM_HERE);
  // Last, so that the first packet let in finds its codec and the callbacks in place.
  rtp_video_stream_receiver_.StartReceive();
}

// Closes the receiver before the frame buffer, so that input ends before the buffer does. A Decode
// call that finds the buffer stopped returns false and requests nothing.
void VideoReceiveStreamImpl::Stop() {
  if (!started_)
    return;
  started_ = false;
  rtp_video_stream_receiver_.StopReceive();
  frame_buffer_->Stop();
  if (call_stats_)
    call_stats_->DeregisterStatsObserver(&rtp_video_stream_receiver_);
  video_receiver_.SetFrameTypeCallback(nullptr);
  video_receiver_.SetReceiveStatisticsCallback(nullptr);
  video_receiver_.SetPacketRequestCallback(nullptr);
  if (process_thread_)
    process_thread_->DeRegisterModule(&video_receiver_);
}

// Asks the frame buffer for the next frame and moves it into `out`. On false, `out` has not been
// touched. Of the false results, only a wait that ran out leads to HandleFrameTimeout and so
// perhaps to a recovery request.
bool VideoReceiveStreamImpl::Decode(PulledVideoFrame* out) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  // 0 means no earlier call. The time is updated even when no frame comes out, so the gap logged
  // below is between calls, not between frames.
  if (last_pull_ms_ == 0) {
    RTC_LOG(LS_INFO) << "first v pulled wait:" << now_ms - creation_ms_
                     << " ssrc " << config_.ssrc;
  } else if (now_ms - last_pull_ms_ > vrsi::kLongPullGapMs) {
    RTC_LOG(LS_WARNING) << "video pulled gap too long: "
                        << now_ms - last_pull_ms_ << " ssrc " << config_.ssrc;
  }
  last_pull_ms_ = now_ms;

  // The first-decode limit applies until a frame decodes without error, not until one is pulled:
  // if the first frames all fail, it stays in force.
  const int64_t max_wait_ms =
      waiting_for_first_decode_ ? kMaxWaitForFirstDecodeMs : kMaxWaitMs;
  std::unique_ptr<video_coding::FrameObject> frame;
  const video_coding::FrameBuffer::ReturnReason reason =
      frame_buffer_->NextFrame(max_wait_ms, &frame);
  RTC_LOG(LS_VERBOSE) << "VideoReceiveStream::Decode "
                      << " maxwait " << max_wait_ms << " return_reason "
                      << reason << " ssrc " << config_.ssrc;
  if (reason == video_coding::FrameBuffer::kNotYet)
    return false;
  if (reason == video_coding::FrameBuffer::kBufferStopped) {
    RTC_LOG(LS_WARNING) << "Decoder is stopped,"
                        << " ssrc " << config_.ssrc;
    return false;
  }
  // Neither "not yet" nor "stopped", and still no frame: the wait ran out.
  if (!frame) {
    HandleFrameTimeout(max_wait_ms);
    return false;
  }

  const int64_t render_ms = frame->RenderTimeMs();
  // 0 means no frame yet, so the callback fires once per stream. The elapsed time counts from
  // construction, not from Start.
  if (first_frame_ms_ == 0) {
    first_frame_ms_ = now_ms;
    RTC_LOG(LS_INFO) << "[first_frame] is_first_frame rcv_tm:" << now_ms
                     << " elapsed:" << now_ms - creation_ms_
                     << " pid:" << frame->picture_id
                     << " ts:" << frame->rtp_timestamp
                     << " rend_tm:" << render_ms << " ssrc:" << config_.ssrc;
    if (config_.stat_event_callback) {
      config_.stat_event_callback->OnFirstFrameSubVideo(
          static_cast<uint32_t>(now_ms - creation_ms_), config_.ssrc);
    }
  }
  // Kept apart from the first frame, which need not be a key frame.
  if (first_keyframe_ms_ == 0 && frame->is_keyframe()) {
    first_keyframe_ms_ = now_ms;
    RTC_LOG(LS_INFO) << "[first_frame] is_first_keyframe rcv_tm:" << now_ms
                     << " elapsed:" << now_ms - creation_ms_
                     << " pid:" << frame->picture_id
                     << " ts:" << frame->rtp_timestamp
                     << " rend_tm:" << render_ms << " ssrc:" << config_.ssrc;
  }
  render_tools_->OnFrameOut(now_ms, render_ms, frame->picture_id);
  stats_proxy_.OnDecodePull();
  stats_proxy_.OnIncomingPayloadType(frame->PayloadType());
  stats_proxy_.OnDecoderImplementationName(
      frame->codec() == kVideoCodecH264 ? "H264" : "unknow");
  // Anything that reads the frame has to run before TakeBuffer below, which takes the bitstream
  // away from it.
  video_receiver_.OnFramePulled(*frame);

  // Copies only the EncodedImage part; its buffer pointer still refers to the frame's memory until
  // it is set again below.
  out->image = *frame;
  out->payload_type = frame->PayloadType();
  out->codec_type = frame->codec();
  out->codec_specific = *frame->CodecSpecific();
  out->render_time_ms = render_ms;
  out->picture_id = frame->picture_id;
  // Ownership passes to the record here, so the bitstream outlives `frame`, which is destroyed on
  // return.
  out->bitstream.reset(frame->TakeBuffer());
  out->image.buffer = out->bitstream.get();
  return true;
}

// Chooses what to do when a wait ended without a frame: ask for a key frame, ask for recovery from
// a long-term reference, or stay quiet. `wait_ms` only goes into the log text.
void VideoReceiveStreamImpl::HandleFrameTimeout(int64_t wait_ms) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  const std::optional<int64_t> last_packet_ms =
      rtp_video_stream_receiver_.LastReceivedPacketMs();
  const std::optional<int64_t> last_keyframe_packet_ms =
      rtp_video_stream_receiver_.LastReceivedKeyframePacketMs();

  const int64_t age_ms = now_ms - creation_ms_;
  // With no packet yet, a stream 2500 ms old asks for a key frame on each timeout. At 3200 ms it
  // falls through, is flagged inactive below and asks for nothing.
  if (age_ms <= vrsi::kNoPacketKeyFrameWindowMs && !last_packet_ms) {
    RTC_LOG(LS_INFO) << "no pkt, requesting keyframe, ssrc:" << config_.ssrc
                     << ", wait:" << age_ms;
    RequestKeyFrame();
    return;
  }
  const bool inactive =
      !last_packet_ms || now_ms - *last_packet_ms > vrsi::kInactiveAfterMs;
  stats_proxy_.SetNoFrameFlag(inactive ? 1 : 0);
  // No request goes to a sender that has fallen silent, nor while a key frame seems to be
  // arriving. With the last packet 100 ms old, a key-frame packet 400 ms old suppresses the
  // request and one 500 ms old does not.
  if (inactive ||
      (last_keyframe_packet_ms &&
       now_ms - *last_keyframe_packet_ms < vrsi::kRecentKeyFramePacketMs)) {
    return;
  }

  std::ostringstream text;
  text << "No decodable frame in " << wait_ms << " ms, "
       << " ssrc " << config_.ssrc << ",requesting keyframe.";
  // Recovery from a reference needs a frame that has already decoded; before that, even an LTR
  // stream must have a key frame.
  if (!config_.ltr || waiting_for_first_decode_) {
    RequestKeyFrame();
  } else {
    RTC_LOG(LS_INFO) << "lastCorFn()="
                     << video_receiver_.last_correctly_decoded_frame_number();
    text << ", send ltr_recovery_request: idr_nr="
         << video_receiver_.last_idr_number();
    RequestReferencePictureSelection(LtrRecoveryRequest());
  }
  RTC_LOG(LS_INFO) << text.str();
}

// Bit 47 is set, bits 16 to 31 hold the last IDR number, and the low 16 bits are 1, or 0xFFFF when
// no frame has decoded correctly. IDR number 5 gives 0x800000050001 in the first case and
// 0x80000005FFFF in the second.
uint64_t VideoReceiveStreamImpl::LtrRecoveryRequest() const {
  // Narrowing first keeps a negative or large number from spilling into bit 47 and above.
  const uint64_t idr = static_cast<uint16_t>(video_receiver_.last_idr_number());
  const uint64_t low =
      video_receiver_.last_correctly_decoded_frame_number() == -1 ? 0xFFFF : 1;
  return (uint64_t{1} << 47) | (idr << 16) | low;
}

// Feeds the outcome of the last pulled frame back. SetDecodeState must come first: OnDecodeSuccess
// and SendLtrAckIfNeeded read the frame number and reference value back from video_receiver_.
void VideoReceiveStreamImpl::OnDecodeResult(const VideoDecodeResult& r) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  video_receiver_.SetDecodeState(r.idr_nr, r.cur_fn, r.rpsi, r.send_rpsi);
  video_receiver_.HandleDecodeResult(r.result, r.complete != 0);
  timing_.OnFrameDecoded(r.decode_cost_ms, now_ms, r.render_time_ms);
  frame_buffer_->OnFrameDecoded();

  if ((r.non_stand_scc || r.non_stand_rcc) && r.hardware_decoding)
    RequestStandardStream(r.non_stand_scc != 0, r.non_stand_rcc != 0, now_ms);

  if (r.result != 0) {
    stats_proxy_.OnDecodeError();
    RTC_LOG(LS_INFO) << "decode error code " << r.result << " idr " << r.idr_nr
                     << " fn " << r.cur_fn << " need "
                     << static_cast<int>(r.send_rpsi) << " rpsi " << r.rpsi
                     << " pid " << r.picture_id << " ssrc " << config_.ssrc;
    // The receiver is told of a failed frame too, but the last correct frame number and the
    // first-decode wait stay as they were.
    rtp_video_stream_receiver_.FrameDecoded(r.picture_id);
  } else {
    // A decoder that knows no QP says -1: that is no QP, not 255.
    std::optional<uint8_t> qp;
    // The range is checked before narrowing, as 300 would otherwise be stored as 44.
    if (r.qp >= 0 && r.qp <= 255)
      qp = static_cast<uint8_t>(r.qp);
    stats_proxy_.OnDecodedFrame(qp, r.further);
    OnDecodeSuccess(r.non_stand_scc != 0, r.picture_id);
  }
  // Runs after success and failure alike, and after OnDecodeSuccess, so that a request carrying
  // the last correct frame number can include this frame.
  SendLtrAckIfNeeded();
}

// Records the frame as correctly decoded, ends the first-decode wait and, for a non-standard
// screen stream, watches whether decoding keeps up with arrival.
void VideoReceiveStreamImpl::OnDecodeSuccess(bool non_standard_screen,
                                             uint16_t picture_id) {
  video_receiver_.SetLastCorrectlyDecodedFrameNumber(
      video_receiver_.current_frame_number());
  waiting_for_first_decode_ = false;
  rtp_video_stream_receiver_.FrameDecoded(picture_id);
  if (!non_standard_screen)
    return;

  const VideoReceiveStreamStats stats = stats_proxy_.PeekStats();
  // At 20 frames arriving per second, decoding 15 counts as slow (160 > 150), while 16 does not
  // (160 > 160 fails) and resets the count.
  const int network_fps = stats.network_frame_rate;
  const int decode_fps = stats.decode_frame_rate;
  RTC_LOG(LS_VERBOSE) << "Decode(): network_fps=" << network_fps
                      << ", decode_fps=" << decode_fps
                      << ", render_fps=" << stats.render_frame_rate;
  // Decoding below 80 % of the arrival rate.
  if (network_fps * 8 > decode_fps * 10)
    ++slow_decode_count_;
  else
    slow_decode_count_ = 0;

  const int64_t now_ms = clock_->TimeInMilliseconds();
  // The count must exceed ten seconds' worth of arriving frames: at 20 per second, the 201st slow
  // frame in a row. The count is not cleared by a request; the interval check spaces out repeats.
  if (slow_decode_count_ > network_fps * 10 &&
      StandardStreamRequestDue(now_ms)) {
    RTC_LOG(LS_WARNING) << "VideoReceiveStream::Decode(): non_stand_scc "
                           "stream decoding too slow! request standard "
                           "stream! network_fps="
                        << network_fps << ", decode_fps=" << decode_fps;
    RequestVbcm(kRemoveScreenStreamVbcm);
    last_standard_request_ms_ = now_ms;
  }
}

// One time stamp is shared by the slow-decoding, screen and camera requests, so any of them holds
// back the others for the interval. 0 means none has been sent.
bool VideoReceiveStreamImpl::StandardStreamRequestDue(int64_t now_ms) const {
  return last_standard_request_ms_ == 0 ||
         now_ms - last_standard_request_ms_ > kStandardStreamRequestIntervalMs;
}

// Asks the sender to drop a non-standard stream that is on a hardware decoder. Each kind goes
// through its call table entry or as RTCP, and the time is recorded either way.
void VideoReceiveStreamImpl::RequestStandardStream(bool screen,
                                                   bool camera,
                                                   int64_t now_ms) {
  // In the extended header mode the call table carries the request; without
  // its entry the request still goes, as RTCP.
  const bool table = IsExtendedHeaderMode(config_.mode) && config_.context;
  if (screen && StandardStreamRequestDue(now_ms)) {
    RTC_LOG(LS_WARNING)
        << "VideoReceiveStream::Decode() received non_stand_scc_stream but "
           "used hardware decoder, request to remove ns-scc stream!";
    if (table && config_.context->kolt_notify_scc) {
      config_.context->kolt_notify_scc(config_.track_name, 0, config_.ssrc,
                                       config_.notify);
    } else {
      RequestVbcm(kRemoveScreenStreamVbcm);
    }
    last_standard_request_ms_ = now_ms;
  }
  if (camera && StandardStreamRequestDue(now_ms)) {
    RTC_LOG(LS_WARNING)
        << "VideoReceiveStream::Decode() received non_stand_rcc_stream but "
           "used hardware decoder, request to remove ns-rcc stream!";
    if (table && config_.context->kolt_notify_rcc) {
      config_.context->kolt_notify_rcc(config_.track_name, 0, config_.ssrc,
                                       config_.notify);
    } else {
      RequestVbcm(kRemoveCameraStreamVbcm);
    }
    last_standard_request_ms_ = now_ms;
  }
}

// Sends the reference value from the last decode report when that report asked for it, and
// otherwise does nothing.
void VideoReceiveStreamImpl::SendLtrAckIfNeeded() {
  const int64_t rpsi = video_receiver_.rpsi_value();
  const uint8_t send = video_receiver_.send_rpsi();
  RTC_LOG(LS_VERBOSE) << "current frame number="
                      << video_receiver_.current_frame_number()
                      << ", need to send rpsi_nat_str="
                      << static_cast<int>(send) << ", rpsi_nat_str=" << rpsi
                      << ", markedFn=" << ((rpsi >> 32) & 0x7FFF);
  if (!send)
    return;
  uint64_t value = static_cast<uint64_t>(rpsi);
  // Values from this threshold up get the last correct frame number added. The cast limits the
  // addend to 16 bits: 12 adds 12, and -1, meaning none, adds 65535.
  if (rpsi >= vcm::VideoReceiver::kLtrRecoveryRpsi) {
    value += static_cast<uint16_t>(
        video_receiver_.last_correctly_decoded_frame_number());
  }
  RequestReferencePictureSelection(value);
}

bool VideoReceiveStreamImpl::GetStats(Stats* stats) {
  *stats = stats_proxy_.GetStats();
  // Copied only when the receiver has packet statistics; otherwise the field stays as the proxy
  // returned it.
  RecvPacketStatis::Result recv;
  if (rtp_video_stream_receiver_.GetRecvPacketStatistics(&recv))
    stats->recv_packet_stats = recv;
  return true;
}

void VideoReceiveStreamImpl::SetSyncChannel(AudioReceiveStream* audio) {
  // An audio stream that cannot be synchronised leaves the video alone.
  rtp_stream_sync_.ConfigureSync(dynamic_cast<Syncable*>(audio));
}

void VideoReceiveStreamImpl::SignalNetworkState(int32_t state) {
  rtp_video_stream_receiver_.SignalNetworkState(state);
}

bool VideoReceiveStreamImpl::DeliverRtcp(const uint8_t* packet, size_t length) {
  return rtp_video_stream_receiver_.DeliverRtcp(packet, length);
}

void VideoReceiveStreamImpl::SetRtt(int64_t avg_rtt_ms, int64_t max_rtt_ms) {
  rtp_video_stream_receiver_.OnRttUpdate(avg_rtt_ms, max_rtt_ms);
}

void VideoReceiveStreamImpl::SetVideoExtensionObserver(
    MediaExtensionDataObserver* observer) {
  rtp_video_stream_receiver_.SetVideoExtensionObserver(observer);
}

// Updates the audio/video offset, where there is one, and then the rendered-frame statistics,
// which screen shares get as well.
void VideoReceiveStreamImpl::OnRenderedVideoFrame(
    const DecodedVideoFrame& frame) {
  // A shared screen plays without its audio: its offset means nothing.
  if (config_.track_name != vrsi::kScreenShareTrack) {
    int64_t offset_ms = 0;
    double freq_khz = 0.0;
    RtpStreamsSynchronizer::LastSyncValues last;
    // The synchroniser takes milliseconds, so 1234567 us is passed as 1234. On false the offset
    // statistics keep their earlier values.
    if (rtp_stream_sync_.GetStreamSyncOffsetInMs(
            frame.rtp_timestamp, frame.timestamp_us / 1000, &offset_ms,
            &freq_khz, &last)) {
      stats_proxy_.OnSyncOffsetUpdated(
          offset_ms, last.target_audio_delay_ms, last.sync_offset_ms,
          last.audio_current_delay_ms, last.relative_delay_ms, freq_khz);
    }
  }
  stats_proxy_.OnRenderedFrame(frame.shown);
}

void VideoReceiveStreamImpl::OnPulledImage(
    const EncodedImage& image,
    const CodecSpecificInfo* codec_specific_info) {
  stats_proxy_.OnPreDecode(image, codec_specific_info);
  // Time from arrival to this call: an image that arrived at 1000 ms and is pulled at 1060 ms
  // counts as 60 ms.
  stats_proxy_.OnReceiveToDecodeDelay(clock_->TimeInMilliseconds() -
                                      image.arrival_time_ms);
}

void VideoReceiveStreamImpl::SendNack(
    const std::vector<uint16_t>& sequence_numbers) {
  rtp_video_stream_receiver_.RequestPacketRetransmit(sequence_numbers);
}

// Sets no limit on the rate itself; HandleFrameTimeout does its own holding back before it calls
// this.
void VideoReceiveStreamImpl::RequestKeyFrame() {
  rtp_video_stream_receiver_.RequestKeyFrame();
}

void VideoReceiveStreamImpl::RequestReferencePictureSelection(uint64_t value) {
  rtp_video_stream_receiver_.RequestReferencePictureSelection(value);
}

void VideoReceiveStreamImpl::RequestVbcm(uint64_t value) {
  rtp_video_stream_receiver_.SendVideoBackChannelMessage(value);
}

// The current frame number follows each decode report, failed ones included, while the last
// correct one moves only on success. A difference between them shows that the latest decode
// failed.
void VideoReceiveStreamImpl::GetLtrRecoveryInfo(LtrRecoveryInfo* info) {
  info->idr_number = video_receiver_.last_idr_number();
  info->frame_number = video_receiver_.current_frame_number();
  info->last_correct_frame_number =
      video_receiver_.last_correctly_decoded_frame_number();
}

// Takes ownership of the frame and passes it to the buffer, which answers with the last continuous
// picture id, or -1 for none. NACKs up to that picture are then dropped, since nothing before it
// is still needed.
void VideoReceiveStreamImpl::OnCompleteFrame(
    std::unique_ptr<video_coding::RtpFrameObject> frame) {
  const int last_continuous_pid = frame_buffer_->InsertFrame(std::move(frame));
  // With the optimisation on, continuity is reported as frames decode.
  if (!gray_switches.enable_down_nack_optimize_ && last_continuous_pid != -1) {
    // -1 has been ruled out by now; cast to 16 bits it would look like the valid picture id 65535.
    rtp_video_stream_receiver_.ClearNackUpToPicture(
        static_cast<uint16_t>(last_continuous_pid));
  }
}

// Gives the synchroniser this stream's timing, or nothing until a packet has supplied both an RTP
// timestamp and a receive time.
std::optional<Syncable::Info> VideoReceiveStreamImpl::GetInfo() const {
  Syncable::Info info;
  RtpReceiver* receiver = rtp_video_stream_receiver_.rtp_receiver();
  if (!receiver->Timestamp(&info.latest_received_capture_timestamp) ||
      !receiver->LastReceivedTimeMs(&info.latest_receive_time_ms)) {
    return std::nullopt;
  }
  // Non-zero means there is no remote NTP time. That ends the query unless enable_avsync_opt is
  // set, in which case the info is returned without a confirmed capture time.
  if (rtp_video_stream_receiver_.rtp_rtcp()->RemoteNTP(
          &info.capture_time_ntp_secs, &info.capture_time_ntp_frac, nullptr,
          nullptr, &info.capture_time_source_clock) != 0 &&
      !gray_switches.enable_avsync_opt) {
    return std::nullopt;
  }
  info.current_delay_ms = timing_.TargetDelay();
  return info;
}

void VideoReceiveStreamImpl::SetMinimumPlayoutDelay(int delay_ms) {
  video_receiver_.SetMinimumPlayoutDelay(delay_ms);
}

}  // namespace webrtc_qos
