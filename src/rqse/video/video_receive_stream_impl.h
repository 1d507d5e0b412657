// The receiving end of one subscribed video stream. Owns the RTP receiver,
// the frame buffer with its jitter estimator and timing, the decoder-side
// state, the stall detector, the statistics and the A/V synchronizer. It
// decodes nothing: the QoS bridge pulls each decodable frame with Decode,
// decodes it itself and reports the outcome with OnDecodeResult; from pulls
// and outcomes the stream derives key-frame, LTR-recovery (RPSI) and
// standard-stream (VBCM or call-table) requests.
//
//   VideoReceiveStreamImpl stream(&demuxer, cores, router, std::move(config),
//                                 process_thread, call_stats);
//   stream.Start();
//   PulledVideoFrame frame;
//   if (stream.Decode(&frame)) { ...decode...; stream.OnDecodeResult(r); }
//
// Threads: Decode and OnDecodeResult on the bridge's thread (never
// overlapping); OnCompleteFrame on the packet-delivering thread (the frame
// buffer locks); timers and sync on the module process thread.
#ifndef RQSE_VIDEO_VIDEO_RECEIVE_STREAM_IMPL_H_
#define RQSE_VIDEO_VIDEO_RECEIVE_STREAM_IMPL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "rqse/video/receive_statistics_proxy.h"
#include "rqse/video/rtp_streams_synchronizer.h"
#include "rqse/video/rtp_video_stream_receiver.h"
#include "rqse/video/syncable.h"
#include "rqse/video/video_receive_stream.h"
#include "rqse/video_coding/nack_module.h"
#include "rqse/video_coding/timing.h"
#include "rqse/video_coding/video_receiver.h"

namespace webrtc {
class Clock;
}

namespace webrtc_qos {

class CallStats;
class MediaExtensionDataObserver;
class PacketRouter;
class ProcessThread;
class RtpDemuxer;
class VCMJitterEstimator;
class VideoFrameRenderTools;

namespace video_coding {
class FrameBuffer;
}

// A frame the bridge decoded and showed: what sync and statistics read.
struct DecodedVideoFrame {
  RenderedVideoFrame shown;
  uint32_t rtp_timestamp = 0;
  int64_t timestamp_us = 0;  // render time
};

class VideoReceiveStreamImpl : public VideoReceiveStream,
                               public PulledImageSink,
                               public NackSender,
                               public KeyFrameRequestSender,
                               public video_coding::OnCompleteFrameCallback,
                               public Syncable {
 public:
  // Remove-non-standard-stream requests (VBCM: payload type 5, length 1).
  static constexpr uint64_t kRemoveScreenStreamVbcm = 0x0005000100000000ULL;
  static constexpr uint64_t kRemoveCameraStreamVbcm = 0x0005000101000000ULL;
  static constexpr int64_t kMaxWaitForFirstDecodeMs = 500;
  static constexpr int64_t kMaxWaitMs = 1500;
  static constexpr int64_t kStandardStreamRequestIntervalMs = 300;

  // `demuxer`, `packet_router`, `process_thread` and `call_stats` are
  // borrowed and may be null; they must outlive the stream.
  VideoReceiveStreamImpl(RtpDemuxer* demuxer,
                         int32_t num_cpu_cores,
                         PacketRouter* packet_router,
                         VideoReceiveStreamConfig config,
                         ProcessThread* process_thread,
                         CallStats* call_stats);
  ~VideoReceiveStreamImpl() override;
  VideoReceiveStreamImpl(const VideoReceiveStreamImpl&) = delete;
  VideoReceiveStreamImpl& operator=(const VideoReceiveStreamImpl&) = delete;

  // VideoReceiveStream.
  void Start() override;
  void Stop();
  bool Decode(PulledVideoFrame* out) override;
  void OnDecodeResult(const VideoDecodeResult& result) override;
  bool GetStats(Stats* stats) override;
  void SetSyncChannel(AudioReceiveStream* audio) override;
  void SignalNetworkState(int32_t state) override;
  bool DeliverRtcp(const uint8_t* packet, size_t length) override;
  void SetRtt(int64_t avg_rtt_ms, int64_t max_rtt_ms) override;

  void SetVideoExtensionObserver(MediaExtensionDataObserver* observer);
  // The bridge's render path: feeds sync-offset and render statistics.
  void OnRenderedVideoFrame(const DecodedVideoFrame& frame);
  void OnFrameDiscarded() {}

  // PulledImageSink.
  void OnPulledImage(const EncodedImage& image,
                     const CodecSpecificInfo* codec_specific_info) override;
  // NackSender.
  void SendNack(const std::vector<uint16_t>& sequence_numbers) override;
  // KeyFrameRequestSender.
  void RequestKeyFrame() override;
  void RequestReferencePictureSelection(uint64_t value) override;
  void RequestVbcm(uint64_t value) override;
  bool LtrEnabled() override { return config_.ltr; }
  void GetLtrRecoveryInfo(LtrRecoveryInfo* info) override;
  // OnCompleteFrameCallback.
  void OnCompleteFrame(
      std::unique_ptr<video_coding::RtpFrameObject> frame) override;
  // Syncable.
  int id() const override { return static_cast<int>(config_.ssrc); }
  std::optional<Syncable::Info> GetInfo() const override;
  uint32_t GetPlayoutTimestamp() const override { return 0; }
  void SetMinimumPlayoutDelay(int delay_ms) override;

  RtpVideoStreamReceiver* rtp_video_stream_receiver() {
    return &rtp_video_stream_receiver_;
  }
  ReceiveStatisticsProxy* stats_proxy() { return &stats_proxy_; }
  const vcm::VideoReceiver& video_receiver() const { return video_receiver_; }

 private:
  void HandleFrameTimeout(int64_t wait_ms);
  void OnDecodeSuccess(bool non_standard_screen, uint16_t picture_id);
  void RequestStandardStream(bool screen, bool camera, int64_t now_ms);
  void SendLtrAckIfNeeded();
  bool StandardStreamRequestDue(int64_t now_ms) const;
  uint64_t LtrRecoveryRequest() const;

  webrtc::Clock* const clock_;
  const VideoReceiveStreamConfig config_;
  RtpVideoStreamReceiverConfig rtp_config_;
  RtpDemuxer* const demuxer_;
  const int32_t num_cpu_cores_;
  ProcessThread* const process_thread_;
  CallStats* const call_stats_;

  VCMTiming timing_;
  vcm::VideoReceiver video_receiver_;
  ReceiveStatisticsProxy stats_proxy_;
  // Made after the receiver but declared before it: frames a late RS-FEC
  // repair completes still find the buffer while the receiver goes.
  std::unique_ptr<VCMJitterEstimator> jitter_estimator_;
  std::unique_ptr<video_coding::FrameBuffer> frame_buffer_;
  std::unique_ptr<VideoFrameRenderTools> render_tools_;
  RtpVideoStreamReceiver rtp_video_stream_receiver_;
  RtpStreamsSynchronizer rtp_stream_sync_;

  bool started_ = false;
  const int64_t creation_ms_;
  // The bridge's thread only.
  bool waiting_for_first_decode_ = true;
  int64_t first_frame_ms_ = 0;
  int64_t first_keyframe_ms_ = 0;
  int64_t last_pull_ms_ = 0;
  int64_t last_standard_request_ms_ = 0;
  int32_t slow_decode_count_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_VIDEO_RECEIVE_STREAM_IMPL_H_
