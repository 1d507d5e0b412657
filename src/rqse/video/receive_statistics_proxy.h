// Everything known about one received video stream, gathered into one
// statistics record for the engine's status report: RTP and RTCP counters,
// frame-buffer timings, decode and render figures, the audio/video sync
// offset. Per-interval figures (the interval block and the counter deltas)
// are reset by each GetStats. The histograms of the stream's whole life are
// reported when the proxy is destroyed.
//
// Threads: callbacks come from the network thread, the module process
// thread, the frame buffer's callers and the decode/render paths; one lock
// guards all state.
#ifndef RQSE_VIDEO_RECEIVE_STATISTICS_PROXY_H_
#define RQSE_VIDEO_RECEIVE_STATISTICS_PROXY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/rtc_base/critical_section.h"
#include "base/rtc_base/rate_statistics.h"
#include "base/rtc_base/rate_tracker.h"
#include "base/rtc_base/scoped_refptr.h"
#include "base/video/video_frame_buffer.h"
#include "rqse/rtp_rtcp/receive_statistics_impl.h"
#include "rqse/rtp_rtcp/recv_packet_statis.h"
#include "rqse/rtp_rtcp/rtcp_sender.h"
#include "rqse/rtp_rtcp/rtp_sender.h"
#include "rqse/utility/call_stats_observer.h"
#include "rqse/video/stats_counter.h"
#include "rqse/video_coding/frame_buffer.h"

namespace webrtc {
class Clock;
}

namespace webrtc_qos {

struct CodecSpecificInfo;
struct EncodedImage;
struct VideoReceiveStreamConfig;

// The statistics record of one video receive stream.
struct VideoReceiveStreamStats {
  int network_frame_rate = 0;
  int decode_frame_rate = 0;
  int render_frame_rate = 0;
  uint32_t frames_rendered = 0;
  std::string decoder_implementation_name = "unknown";
  FrameCounts frame_counts;
  int decode_ms = 0;
  int max_decode_ms = 0;
  int current_delay_ms = 0;
  int target_delay_ms = 0;
  int jitter_buffer_ms = 0;
  int min_playout_delay_ms = 0;
  int render_delay_ms = 50;
  uint32_t frames_decoded = 0;
  std::optional<uint64_t> qp_sum;
  int current_payload_type = -1;
  int total_bitrate_bps = 0;
  int discarded_packets = 0;
  int width = 0;
  int height = 0;
  int sync_offset_ms = INT32_MAX;
  // The synchronizer's last values.
  int target_audio_delay_ms = 0;
  int sync_offset_value_ms = 0;
  int audio_current_delay_ms = 0;
  int relative_delay_ms = 0;
  int no_frame_flag = 0;
  uint32_t ssrc = 0;
  std::string c_name;
  StreamDataCounters rtp_stats;
  RtcpPacketTypeCounter rtcp_packet_type_counts;
  RtcpStatistics rtcp_stats;
  // The RTP receiver's packet-kind and loss figures since the previous
  // GetStats; empty while it has nothing settled to report.
  std::optional<RecvPacketStatis::Result> recv_packet_stats;

  // Since the previous GetStats.
  struct Interval {
    int avg_receive_to_decode_ms = 0;
    int min_complete_interval_ms = -1;
    int max_complete_interval_ms = -1;
    int min_decoded_interval_ms = -1;
    int max_decoded_interval_ms = -1;
    int min_render_interval_ms = -1;
    int max_render_interval_ms = -1;
    int avg_complete_frame_delay_ms = 0;
    int max_decode_pull_interval_ms = -1;
  } interval;
  int64_t decode_errors_since_last = 0;
  int64_t decode_errors_total = 0;

  // Increase since the previous GetStats.
  struct Deltas {
    int rtp_packets = 0;
    int rtp_payload_bytes = 0;  // low 32 bits
    int fec_packets = 0;
    int fec_payload_bytes = 0;
    int retransmitted_packets = 0;
    int retransmitted_payload_bytes = 0;
    int nack_requests = 0;
    int nack_packets = 0;
    int frames_out = 0;
    int frames_received = 0;
  } deltas;
};

// What the render path knows of a frame it showed. The size is the stored
// one when `has_stored_size` is set or there is no buffer, else the buffer's.
struct RenderedVideoFrame {
  int width = 0;
  int height = 0;
  bool has_stored_size = false;
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
  int64_t ntp_time_ms = 0;  // sender's capture time; 0 when unknown
};

class ReceiveStatisticsProxy : public VCMReceiveStatisticsCallback,
                               public RtcpStatisticsCallback,
                               public RtcpPacketTypeCounterObserver,
                               public StreamDataCountersCallback,
                               public CallStatsObserver {
 public:
  // `config` is borrowed and must outlive the proxy.
  ReceiveStatisticsProxy(const VideoReceiveStreamConfig* config,
                         webrtc::Clock* clock);
  ~ReceiveStatisticsProxy() override;

  // Copies the record and resets the interval block, the decode errors
  // since the last call and the counter deltas.
  VideoReceiveStreamStats GetStats();
  // The record without touching any per-interval state.
  VideoReceiveStreamStats PeekStats();

  void OnPreDecode(const EncodedImage& encoded_image,
                   const CodecSpecificInfo* codec_specific_info);
  void OnReceiveToDecodeDelay(int64_t delay_ms);
  void OnDecodePull();
  void OnIncomingPayloadType(int payload_type);
  void OnDecoderImplementationName(const std::string& name);
  void OnDecodedFrame(std::optional<uint8_t> qp, int content_type);
  void OnDecodeError();
  void OnRenderedFrame(const RenderedVideoFrame& frame);
  void OnSyncOffsetUpdated(int64_t sync_offset_ms,
                           int target_audio_delay_ms,
                           int sync_offset_value_ms,
                           int audio_current_delay_ms,
                           int relative_delay_ms,
                           double estimated_freq_khz);
  void SetNoFrameFlag(int flag);

  // VCMReceiveStatisticsCallback.
  void OnCompleteFrame(bool is_keyframe,
                       size_t size_bytes,
                       int64_t arrival_ms) override;
  void OnDiscardedPacketsUpdated(int discarded_packets) override;
  void OnFrameCountsUpdated(const FrameCounts& frame_counts) override;
  void OnFrameBufferOutputUpdated(int64_t frames_out,
                                  int64_t frames_received) override;
  void OnFrameBufferTimingsUpdated(int decode_ms,
                                   int max_decode_ms,
                                   int current_delay_ms,
                                   int target_delay_ms,
                                   int jitter_buffer_ms,
                                   int min_playout_delay_ms,
                                   int render_delay_ms) override;

  // RtcpStatisticsCallback.
  void StatisticsUpdated(const RtcpStatistics& statistics,
                         uint32_t ssrc) override;
  void CNameChanged(const char* cname, uint32_t ssrc) override;
  // RtcpPacketTypeCounterObserver.
  void RtcpPacketTypesCounterUpdated(
      uint32_t ssrc,
      const RtcpPacketTypeCounter& packet_counter) override;
  // StreamDataCountersCallback.
  void DataCountersUpdated(const StreamDataCounters& counters,
                           uint32_t ssrc) override;
  // CallStatsObserver.
  void OnRttUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) override;

 private:
  struct SampleCounter {
    void Add(int64_t sample) {
      sum += sample;
      ++count;
    }
    // -1 until `min_required_samples` were added.
    int Avg(int64_t min_required_samples) const;
    int64_t sum = 0;
    int64_t count = 0;
  };
  // Loss over the receiver reports of each source.
  class ReportBlockStats {
   public:
    void Store(const RtcpStatistics& report, uint32_t source_ssrc);
    // -1 without sequence numbers.
    int FractionLostInPercent() const;

   private:
    uint32_t num_sequence_numbers_ = 0;
    uint32_t num_lost_sequence_numbers_ = 0;
    std::map<uint32_t, RtcpStatistics> last_reports_;
  };

  void UpdateHistograms();
  void UpdateFramerate(int64_t now_ms);
  void FillStatsLocked(int64_t now_ms);
  void TraceStat(const char* name, const char* arg, int64_t value) const;

  webrtc::Clock* const clock_;
  const VideoReceiveStreamConfig& config_;
  const int64_t start_ms_;

  rtc::CriticalSection crit_;
  VideoReceiveStreamStats stats_;
  SampleCounter qp_sample_;
  std::map<int64_t, size_t> frame_window_;
  webrtc::RateStatistics decode_fps_estimator_;
  webrtc::RateStatistics renders_fps_estimator_;
  rtc::RateTracker render_fps_tracker_;
  rtc::RateTracker render_pixel_tracker_;
  rtc::RateTracker total_byte_tracker_;
  SampleCounter render_width_counter_;
  SampleCounter render_height_counter_;
  SampleCounter sync_offset_counter_;
  SampleCounter decode_time_counter_;
  SampleCounter jitter_buffer_delay_counter_;
  SampleCounter target_delay_counter_;
  SampleCounter current_delay_counter_;
  SampleCounter oneway_delay_counter_;
  SampleCounter e2e_delay_counter_;
  SampleCounter e2e_delay_counter_screenshare_;
  SampleCounter interframe_delay_counter_;
  SampleCounter interframe_delay_counter_screenshare_;
  int64_t e2e_delay_max_ms_ = -1;
  int64_t e2e_delay_max_ms_screenshare_ = -1;
  int64_t interframe_delay_max_ms_ = -1;
  int64_t interframe_delay_max_ms_screenshare_ = -1;
  MaxCounter freq_offset_counter_;
  int64_t first_report_block_time_ms_ = -1;
  ReportBlockStats report_block_stats_;
  SampleCounter vp8_qp_counter_;
  std::map<uint32_t, StreamDataCounters> rtx_stats_;
  int64_t avg_rtt_ms_ = 0;
  int last_content_type_ = 0;
  std::optional<int64_t> last_decoded_frame_time_ms_;
  std::optional<int64_t> last_complete_frame_time_ms_;
  std::optional<int64_t> last_render_time_ms_;
  SampleInterval receive_to_decode_;
  SampleInterval complete_interval_;
  SampleInterval decoded_interval_;
  SampleInterval render_interval_;
  SampleInterval complete_frame_delay_;
  SampleInterval decode_pull_interval_;
  int64_t last_decode_pull_ms_ = 0;
  int64_t frames_out_ = 0;
  int64_t frames_received_ = 0;
  // The ten counters behind the delta block at the previous GetStats.
  int64_t previous_totals_[10] = {};
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_RECEIVE_STATISTICS_PROXY_H_
