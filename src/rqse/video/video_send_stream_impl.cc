/*
 * Carries encoded frames from the engine to an RTP module and turns the module's running counters
 * into interval figures. The constructor builds the dynamic control, then the RTP module that
 * calls back into it, then the router that feeds the module; the destructor takes them down in
 * reverse. Frames are dropped until Start() has run. After that, onEncodedFrame() finds the NAL
 * units if the caller did not, counts the frame and passes it to the router. The counter callbacks
 * store the latest totals under `stats_lock_`, and GetStats() subtracts the totals saved at the
 * last reset.
 */
#include "rqse/video/video_send_stream_impl.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "base/system_wrappers/field_trial.h"
#include "rqse/call/rtp_transport_controller_send.h"
#include "rqse/call/stat_event_callback.h"
#include "rqse/congestion_controller/bbr/network_types.h"
#include "rqse/rqse.h"
#include "rqse/rqse_context.h"
#include "rqse/rqse_stream_types.h"
#include "rqse/rtp_rtcp/rtp_rtcp_impl.h"
#include "rqse/rtp_rtcp/rtp_utility.h"
#include "rqse/video/payload_router.h"
#include "rqse/video_coding/encoded_image.h"
#include "rqse/video_dynamic_control/video_dynamic_control_impl.h"

namespace webrtc_qos {

namespace video_send_stream_internal {
constexpr size_t kVideoMaxPacketSize = 1200;
constexpr uint16_t kPacketHistory = 600;
constexpr uint16_t kLargePacketHistory = 1000;
// Lowest minimum bitrate given to the encoder, unless def_bw itself is lower.
constexpr uint32_t kMinBitrateBps = 20000;

// Shared by the constructor and UpdateProfile(), so a changed profile goes through the same limits
// as the first one.
VideoDynamicControl::EncoderConfig EncoderConfigOf(
    const VideoSendStreamConfig& c) {
  VideoDynamicControl::EncoderConfig e;
  e.ssrc = c.ssrc;
  e.stream_label = c.track_name;
  e.track_kind = c.stream_type;
  e.is_screen = c.stream_type == 4 ? 1 : 0;
  e.codec = c.hevc ? 3 : 2;
  e.max_bitrate = static_cast<int32_t>(c.def_bw);
  // The floor is applied first and the def_bw cap last, so the minimum never exceeds the maximum.
  // With def_bw 500000, a min_bw of 0 gives 20000 and one of 600000 gives 500000; with def_bw
  // 15000 the result is 15000, below the floor.
  e.min_bitrate = static_cast<int32_t>(
      std::min(std::max(c.min_bw, kMinBitrateBps), c.def_bw));
  e.max_framerate = c.fps;
  e.max_width = c.width;
  e.max_height = c.height;
  e.max_pixel_count = int32_t{c.width} * c.height;
  e.framerate_floor = 0;
  return e;
}

// The subtraction is modulo 2^32, so a counter that wrapped since the reset still gives the right
// difference: now 5 and at_reset 4294967290 give 11.
int32_t Delta(uint32_t now, uint32_t at_reset) {
  return static_cast<int32_t>(now - at_reset);
}
}  // namespace video_send_stream_internal

namespace vssi = video_send_stream_internal;

// The order matters: the module's configuration takes a pointer to the dynamic control, and the
// router takes a pointer to the module. The module joins the transport's packet router last, once
// its payload types, history and extensions are set.
VideoSendStreamImpl::VideoSendStreamImpl(
    const VideoSendStreamConfig& config,
    rtc::Thread* fec_thread,
    RtpTransportControllerSendInterface* transport)
    : config_(config),
      transport_(transport),
      clock_(webrtc::Clock::GetRealTimeClock()),
      creation_ms_(clock_->TimeInMilliseconds()),
      track_kind_byte_(config.stream_type >= 4
                           ? 0
                           : static_cast<uint8_t>(config.stream_type)) {
  // The transport is dereferenced without further tests from here on, so a null one has to stop
  // here.
  RTC_CHECK(transport_ != nullptr);
  ssrc = config_.ssrc;
  track_label = config_.track_name;
  dynamic_control_impl_ = std::make_shared<VideoDynamicControlImpl>(
      vssi::EncoderConfigOf(config_), config_.mode, config_.context);
  // The base class exposes a plain pointer to the object owned by `dynamic_control_impl_`; the
  // destructor clears it before letting the object go.
  dynamic_control = dynamic_control_impl_.get();

  SendSideCongestionControllerBbr* controller =
      transport_->GetCongestionController();
  RtpRtcp::Configuration rtp;
  rtp.audio = false;
  rtp.receiver_only = false;
  rtp.screen_share = config_.stream_type == 4;
  rtp.clock = clock_;
  rtp.outgoing_transport = config_.transport;
  rtp.notify_context = config_.notify;
  rtp.intra_frame_callback = dynamic_control_impl_.get();
  rtp.transport_feedback_callback = transport_->GetTransportFeedbackObserver();
  rtp.paced_sender = transport_->GetPacketSender();
  rtp.transport_sequence_number_allocator = transport_->GetPacketRouter();
  // Without a congestion controller the module gets no rate limiter.
  rtp.retransmission_rate_limiter =
      controller ? controller->GetRetransmissionRateLimiter() : nullptr;
  rtp.rtcp_packet_type_counter_observer = this;
  rtp.send_frame_count_observer = this;
  rtp.fec_worker = fec_thread;
  rtp.mode = static_cast<uint32_t>(config_.mode);
  rtp.link_status = config_.context;
  std::strncpy(rtp.stream_label, config_.track_name.c_str(),
               sizeof(rtp.stream_label) - 1);
  rtp_rtcp_ = CreateRtpRtcp(rtp);

  // Sending and media sending both start switched off; Start() activates the router later.
  rtp_rtcp_->SetSendingStatus(false);
  rtp_rtcp_->SetSendingMediaStatus(false);
  rtp_rtcp_->SetRTCPStatus(RtcpMode::kCompound);
  rtp_rtcp_->SetSSRC(config_.ssrc);
  rtp_rtcp_->SetCNAME(config_.cname.c_str());
  rtp_rtcp_->SetMaxRtpPacketSize(vssi::kVideoMaxPacketSize);
  // The name follows the `hevc` flag; `config_.payload_name` is not consulted here.
  const char* payload_name = config_.hevc ? "HEVC" : "H264";
  rtp_rtcp_->RegisterVideoSendPayload(config_.pt, payload_name);
  // The bridge marks the Reed-Solomon kind with fec_type 2; 0 and 1 keep
  // the FEC payload type as ULPFEC's.
  if (config_.fec_type >= 2)
    rtp_rtcp_->SetRsfecConfig(config_.red_pt, config_.fec_pt);
  else
    rtp_rtcp_->SetUlpfecConfig(config_.red_pt, config_.fec_pt);
  // Without a context the history has the smaller size, 600 packets instead of 1000.
  const bool large_history =
      config_.context && config_.context->large_packet_history;
  rtp_rtcp_->SetStorePacketsStatus(
      true, large_history ? vssi::kLargePacketHistory : vssi::kPacketHistory);
  rtp_rtcp_->RegisterSendChannelRtpStatisticsCallback(this);

  // Tests for a prefix, so any trial value that begins with "Enabled" counts, and an empty or
  // absent one does not.
  const bool content_type_enabled =
      webrtc::field_trial::FindFullName("WebRTC-VideoContentTypeExtension")
          .rfind("Enabled", 0) == 0;
  for (const auto& [uri, id] : config_.extensions) {
    const RTPExtensionType type = StringToRtpExtensionType(uri);
    if (type == kRtpExtensionVideoContentType && !content_type_enabled)
      continue;
    const uint8_t ext_id = static_cast<uint8_t>(id & 0xff);
    // The engine configures only extensions the module knows: a refusal is
    // a broken invariant, reported with the check the engine's logs expect.
    if (rtp_rtcp_->RegisterSendRtpHeaderExtension(type, ext_id) != 0) {
      // The temporary FatalMessage ends the process when it is destroyed at the end of this
      // statement, so the loop does not go on after a refusal.
      rtc::FatalMessage(__FILE__, __LINE__).stream()
          << "Check failed: 0 == rtp_rtcp_module_->"
             "RegisterSendRtpHeaderExtension( "
             "StringToRtpExtensionType(extension), id)"
          << std::endl
          << "# uri " << uri << " id " << id;
    }
  }
  // The router gets a plain pointer and does not own the module, so it must be destroyed first.
  router_ = std::make_unique<PayloadRouter>(
      std::vector<ModuleRtpRtcpImpl*>{rtp_rtcp_.get()}, config_.pt);
  transport_->GetPacketRouter()->AddSendRtpModule(rtp_rtcp_.get());
}

VideoSendStreamImpl::~VideoSendStreamImpl() {
  // A stream that was sending says goodbye (RTCP BYE) while its transport
  // is still there, so a receiver need not wait for its time-out.
  router_->SetActive(false);
  // The packet router belongs to the transport and outlives this stream, so it has to drop its
  // pointer before the module is freed.
  transport_->GetPacketRouter()->RemoveSendRtpModule(rtp_rtcp_.get());
  // The router points to the module and the module points to the dynamic control, so they are
  // released in that order. Swapping the steps would leave one of them with a dangling pointer.
  router_.reset();
  rtp_rtcp_.reset();
  dynamic_control = nullptr;
  dynamic_control_impl_.reset();
}

void VideoSendStreamImpl::Start() {
  started_ = true;
  router_->SetActive(true);
}

// Closes only the gate in onEncodedFrame(). The router stays active until the destructor
// deactivates it.
void VideoSendStreamImpl::ClearStarted() {
  started_ = false;
}

// Records the state for suspended(); the gate in onEncodedFrame() is `started_`, not this flag.
void VideoSendStreamImpl::SetSuspended(bool is_suspended) {
  suspended_ = is_suspended;
  RTC_LOG(LS_INFO) << "SetSuspended is_suspended_ " << is_suspended
                   << " ,ssrc:" << config_.ssrc
                   << " ,track_id_:" << config_.track_name;
}

void VideoSendStreamImpl::Reconfigure(const rqse_pub_stream& record) {
  UpdateProfile(record.W, record.H, record.fps, record.def_bw, record.min_bw);
}

void VideoSendStreamImpl::UpdateProfile(uint16_t width,
                                        uint16_t height,
                                        uint16_t fps,
                                        uint32_t def_bw,
                                        uint32_t min_bw) {
  // `config_` is const and keeps the values from construction, so the change is made on a copy.
  // All five profile values are replaced on each call, so nothing from an earlier call needs to be
  // remembered.
  VideoSendStreamConfig updated = config_;
  updated.width = width;
  updated.height = height;
  updated.fps = fps;
  updated.def_bw = def_bw;
  updated.min_bw = min_bw;
  dynamic_control_impl_->ConfigureEncoder(vssi::EncoderConfigOf(updated));
}

// Returns false when no start code is found or the router reports an error. A frame that arrives
// while the stream is not started is dropped and uncounted but still returns true, so the caller
// sees no failure.
bool VideoSendStreamImpl::onEncodedFrame(const EncodedImage& image,
                                         const CodecSpecificHeader& header,
                                         const void* fragmentation,
                                         const void* frame_extra) {
  if (!started_)
    return true;
  const NaluFragmentation* frag =
      static_cast<const NaluFragmentation*>(fragmentation);
  if (!frag) {
    // Only a table built here gets the track kind; one passed in by the caller is used as it is.
    // Stream types from 4 up are stored as 0, so 2 stays 2 and 4 becomes 0.
    fragmentation_.track_kind = track_kind_byte_;
    // A refused frame leaves before the counters below, so it shows up in `refused_frames_` but
    // not in the frame, QP, byte or interval figures.
    if (!ScanAnnexB(image.buffer, image.length, &fragmentation_)) {
      RTC_LOG(LS_ERROR) << "Start code is not found!";
      std::lock_guard<std::mutex> hold(stats_lock_);
      ++refused_frames_;
      return false;
    }
    // Points at the member, which the next scanned frame overwrites.
    frag = &fragmentation_;
  }
  const int64_t now_ms = clock_->TimeInMilliseconds();
  // A frame without the engine's record counts with QP 0 and so lowers the average.
  const uint8_t qp =
      frame_extra
          ? static_cast<const rqse_video_frame*>(frame_extra)->frame_byte
          : 0;
  {
    // The lock is released before the router is called. The module's callbacks take the same
    // non-recursive mutex, so one arriving on this thread during the send would deadlock if it
    // were still held.
    std::lock_guard<std::mutex> hold(stats_lock_);
    // Counted before sending, so a frame that the router then fails to send is still part of
    // `frames_encoded`.
    if (image.frame_type == EncodedImage::kKey)
      ++key_frames_in_;
    else
      ++delta_frames_in_;
    // The first frame has no interval (it would count from time 0).
    if (last_frame_ms_ != 0)
      frame_interval_.Add(static_cast<int32_t>(now_ms - last_frame_ms_));
    last_frame_ms_ = now_ms;
    qp_sum_ += qp;
    byte_sum_ += image.length;
  }
  if (image.frame_type == EncodedImage::kKey) {
    RTC_LOG(LS_INFO) << "[first_frame] v_key_frame ssrc:" << config_.ssrc
                     << " tm:" << image.timestamp << " pid:" << header.pic_id
                     << " cap->in:" << now_ms - image.capture_time_ms;
  }
  const EncodedImageCallback::Result result =
      router_->OnEncodedImage(image, header, *frag);
  if (result.error != EncodedImageCallback::Result::OK) {
    RTC_LOG(LS_ERROR)
        << "VideoSendStream::onEncodedFrame(), send frame failed: "
        << result.error;
    return false;
  }
  return true;
}

bool VideoSendStreamImpl::DeliverRtcp(const uint8_t* packet, size_t length) {
  // The module reports success as 0, which becomes true here.
  return rtp_rtcp_->IncomingRtcpPacket(packet, length) == 0;
}

void VideoSendStreamImpl::OnPacketArrive(
    const std::vector<ReceivedMediaEntry>& packets) {
  std::vector<PacketArrival> arrivals;
  arrivals.reserve(packets.size());
  for (const ReceivedMediaEntry& e : packets) {
    PacketArrival a;
    a.sequence_number = static_cast<uint64_t>(e.media_sequence);
    a.ssrc = e.media_key;
    arrivals.push_back(a);
  }
  rtp_rtcp_->OnPacketArrive(arrivals);
}

// Each call brings totals, not increments, so the stored copy is simply replaced. The rest runs
// for the first packet only.
void VideoSendStreamImpl::DataCountersUpdated(
    const StreamDataCounters& counters,
    uint32_t counters_ssrc) {
  int64_t first_packet_ms;
  {
    std::lock_guard<std::mutex> hold(stats_lock_);
    counters_ = counters;
    RTC_LOG(LS_VERBOSE) << "video rtp_counter rtp count is "
                        << counters.transmitted.packets
                        << " ssrc = " << counters_ssrc << " last count is "
                        << counters_at_reset_.transmitted.packets;
    // Zero means that no first packet has been recorded yet; later updates end here.
    if (first_packet_sent_ms_ != 0)
      return;
    first_packet_sent_ms_ = counters.first_packet_time_ms;
    first_packet_ms = first_packet_sent_ms_;
  }
  RTC_LOG(LS_INFO) << "[first_frame] is_first packet video send "
                   << first_packet_ms << " ssrc " << config_.ssrc;
  // Called after the lock is released, so the callback can ask for statistics without deadlocking.
  // The figure is relative to construction: created at 1000 ms with a first packet at 1250 ms
  // gives 250.
  if (config_.stat_event) {
    config_.stat_event->OnFirstPacketPubVideo(
        static_cast<uint32_t>(first_packet_ms - creation_ms_), config_.ssrc);
  }
}

void VideoSendStreamImpl::RtcpPacketTypesCounterUpdated(
    uint32_t counter_ssrc,
    const RtcpPacketTypeCounter& packet_counter) {
  // An update without NACK packets is ignored, so it cannot replace counts already stored.
  if (packet_counter.nack_packets == 0)
    return;
  std::lock_guard<std::mutex> hold(stats_lock_);
  rtcp_counter_ = packet_counter;
}

void VideoSendStreamImpl::FrameCountUpdated(const FrameCounts& frame_counts,
                                            uint32_t counts_ssrc) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(stats_lock_);
    frame_counts_ = frame_counts;
    if (first_frame_sent_ms_ == 0) {
      first_frame_sent_ms_ = now_ms;
      first = true;
    }
    // The first update has no predecessor and only sets the starting time. These intervals are
    // measured between the module's frame-count updates, whereas `frame_interval_` is measured
    // between frames handed in.
    if (last_frame_count_ms_ != 0) {
      frame_count_interval_.Add(
          static_cast<int32_t>(now_ms - last_frame_count_ms_));
    }
    last_frame_count_ms_ = now_ms;
  }
  if (first) {
    RTC_LOG(LS_INFO) << "[first_frame] is_first frame video send " << now_ms
                     << " ssrc " << config_.ssrc;
    if (config_.stat_event) {
      config_.stat_event->OnFirstFramePubVideo(
          static_cast<uint32_t>(now_ms - creation_ms_), config_.ssrc);
    }
  }
}

// Counts cover the time since the last call with `reset` set: 900 packets now and 700 at the reset
// give 200. Calls without `reset` leave the baseline alone, so their figures keep growing.
void VideoSendStreamImpl::GetStats(VideoSendStreamStats* stats, bool reset) {
  uint32_t total = 0, video = 0, fec = 0, nack = 0, padding = 0;
  rtp_rtcp_->BitrateSent(&total, &video, &fec, &nack, &padding);
  VideoSendStreamStats s;
  s.src_bw = video;
  s.retr_bw = nack;
  s.fec_bw = fec;
  s.pad_bw = padding;
  // Summed from the four parts; the module's own total goes only to the log line below.
  s.all_bw = video + nack + fec + padding;
  {
    std::lock_guard<std::mutex> hold(stats_lock_);
    s.nack_ct = vssi::Delta(rtcp_counter_.nack_packets,
                            rtcp_counter_at_reset_.nack_packets);
    s.rtp_ct = static_cast<uint32_t>(counters_.transmitted.packets -
                                     counters_at_reset_.transmitted.packets);
    s.fec_packets = static_cast<uint32_t>(counters_.fec.packets -
                                          counters_at_reset_.fec.packets);
    s.retransmitted_packets =
        static_cast<uint32_t>(counters_.retransmitted.packets -
                              counters_at_reset_.retransmitted.packets);
    s.padding_packets = static_cast<uint32_t>(
        counters_.padding.packets - counters_at_reset_.padding.packets);
    s.nack_requests = vssi::Delta(rtcp_counter_.nack_requests,
                                  rtcp_counter_at_reset_.nack_requests);
    s.unique_nack_requests =
        vssi::Delta(rtcp_counter_.unique_nack_requests,
                    rtcp_counter_at_reset_.unique_nack_requests);
    s.key_frames = frame_counts_.key_frames - frame_counts_at_reset_.key_frames;
    s.delta_frames =
        frame_counts_.delta_frames - frame_counts_at_reset_.delta_frames;
    s.frames_encoded = (key_frames_in_ - key_frames_in_at_reset_) +
                       (delta_frames_in_ - delta_frames_in_at_reset_);
    // With no new frames the previous average is kept, which also avoids dividing by zero. A QP
    // sum of 2700 over 100 frames gives 27.
    if (s.frames_encoded > 0)
      avg_qp_ = static_cast<uint32_t>(qp_sum_ / s.frames_encoded);
    s.avg_qp = avg_qp_;
    // Bytes times 8 over 1000 is bytes over 125, so 250000 bytes are 2000 kbits.
    s.encoded_kbits = static_cast<uint32_t>(byte_sum_ / 125);
    const SampleInterval::Result frames = frame_interval_.Get();
    s.frame_interval_max_ms = frames.max;
    s.frame_interval_min_ms = frames.min;
    // Clamped because the field is unsigned: -1 would turn into 4294967295. The signed field above
    // keeps the raw value.
    s.sfimax = static_cast<uint32_t>(std::max(frames.max, 0));
    const SampleInterval::Result counts = frame_count_interval_.Get();
    s.frame_count_interval_max_ms = std::max(counts.max, 0);
    s.frame_count_interval_min_ms = std::max(counts.min, 0);
    // A running total since construction; the reset below does not touch it.
    s.refused_frames = refused_frames_;
    // The baselines move under the same lock that covered the reading, so no update can fall
    // between two intervals. The QP sum has to be cleared together with the frame baselines, or
    // the average would mix intervals. `last_frame_ms_` stays, so the first interval after a reset
    // is measured from the last frame before it.
    if (reset) {
      counters_at_reset_ = counters_;
      rtcp_counter_at_reset_ = rtcp_counter_;
      frame_counts_at_reset_ = frame_counts_;
      key_frames_in_at_reset_ = key_frames_in_;
      delta_frames_in_at_reset_ = delta_frames_in_;
      qp_sum_ = 0;
      byte_sum_ = 0;
      frame_interval_.Reset();
      frame_count_interval_.Reset();
    }
  }
  RTC_LOG(LS_VERBOSE) << "VideoSendStream stat: total rate:" << total
                      << ", video rate:" << video << ", nack rate:" << nack
                      << ", fec rate:" << fec << ", padding rate:" << padding;
  *stats = s;
}

}  // namespace webrtc_qos
