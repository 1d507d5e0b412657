// The publishing end of one video track: sends the engine's encoded H.264 or
// HEVC frames (Annex B) through its own RTP/RTCP module by way of the
// payload router, owns the track's dynamic control, and keeps interval
// statistics from the module's counter callbacks.
//
// The module's threads write the counters through the observer calls while
// the engine's thread reads them in GetStats: both take `stats_lock_`.
#ifndef RQSE_VIDEO_VIDEO_SEND_STREAM_IMPL_H_
#define RQSE_VIDEO_VIDEO_SEND_STREAM_IMPL_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "rqse/rtp_rtcp/receive_statistics_impl.h"
#include "rqse/rtp_rtcp/rtcp_sender.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/video/nalu_fragmentation.h"
#include "rqse/video/stats_counter.h"
#include "rqse/video/video_send_stream.h"

namespace rtc {
class Thread;
}  // namespace rtc

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

class ModuleRtpRtcpImpl;
class PayloadRouter;
class RtpTransportControllerSendInterface;
class VideoDynamicControlImpl;

class VideoSendStreamImpl : public VideoSendStream,
                            public StreamDataCountersCallback,
                            public RtcpPacketTypeCounterObserver,
                            public FrameCountObserver {
 public:
  // `transport` must be set; `fec_thread` may be null.
  VideoSendStreamImpl(const VideoSendStreamConfig& config,
                      rtc::Thread* fec_thread,
                      RtpTransportControllerSendInterface* transport);
  ~VideoSendStreamImpl() override;

  // VideoSendStream.
  void Start() override;
  void SetSuspended(bool suspended) override;
  void Reconfigure(const rqse_pub_stream& record) override;
  void GetStats(VideoSendStreamStats* stats, bool reset) override;
  bool onEncodedFrame(const EncodedImage& image,
                      const CodecSpecificHeader& header,
                      const void* fragmentation,
                      const void* frame_extra) override;
  void ClearStarted() override;
  bool DeliverRtcp(const uint8_t* packet, size_t length) override;
  void OnPacketArrive(const std::vector<ReceivedMediaEntry>& packets) override;

  // Width, height, frame rate and bitrates of the encoder's profile.
  void UpdateProfile(uint16_t width,
                     uint16_t height,
                     uint16_t fps,
                     uint32_t def_bw,
                     uint32_t min_bw);
  bool suspended() const { return suspended_; }
  ModuleRtpRtcpImpl* rtp_rtcp() { return rtp_rtcp_.get(); }
  VideoDynamicControlImpl* dynamic_control_impl() {
    return dynamic_control_impl_.get();
  }

  // StreamDataCountersCallback.
  void DataCountersUpdated(const StreamDataCounters& counters,
                           uint32_t ssrc) override;
  // RtcpPacketTypeCounterObserver.
  void RtcpPacketTypesCounterUpdated(
      uint32_t ssrc,
      const RtcpPacketTypeCounter& packet_counter) override;
  // FrameCountObserver.
  void FrameCountUpdated(const FrameCounts& frame_counts,
                         uint32_t ssrc) override;

 private:
  const VideoSendStreamConfig config_;
  RtpTransportControllerSendInterface* const transport_;
  webrtc::Clock* const clock_;
  const int64_t creation_ms_;
  const uint8_t track_kind_byte_;
  bool started_ = false;
  bool suspended_ = false;
  NaluFragmentation fragmentation_;

  std::mutex stats_lock_;
  StreamDataCounters counters_;
  StreamDataCounters counters_at_reset_;
  RtcpPacketTypeCounter rtcp_counter_;
  RtcpPacketTypeCounter rtcp_counter_at_reset_;
  FrameCounts frame_counts_;
  FrameCounts frame_counts_at_reset_;
  uint32_t key_frames_in_ = 0;
  uint32_t delta_frames_in_ = 0;
  uint32_t key_frames_in_at_reset_ = 0;
  uint32_t delta_frames_in_at_reset_ = 0;
  uint64_t qp_sum_ = 0;
  uint64_t byte_sum_ = 0;
  uint32_t avg_qp_ = 0;
  uint32_t refused_frames_ = 0;
  SampleInterval frame_interval_;
  SampleInterval frame_count_interval_;
  int64_t last_frame_ms_ = 0;
  int64_t last_frame_count_ms_ = 0;
  int64_t first_frame_sent_ms_ = 0;
  int64_t first_packet_sent_ms_ = 0;

  std::shared_ptr<VideoDynamicControlImpl> dynamic_control_impl_;
  std::unique_ptr<ModuleRtpRtcpImpl> rtp_rtcp_;
  std::unique_ptr<PayloadRouter> router_;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_VIDEO_SEND_STREAM_IMPL_H_
