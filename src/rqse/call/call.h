// The call behind an engine handle. Declared here with the operations the
// QoS engine calls; the call completes it (tests install recording fakes).
#ifndef RQSE_CALL_CALL_H_
#define RQSE_CALL_CALL_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rtc {
class TaskQueue;
}  // namespace rtc

namespace webrtc_qos {

struct rqse_context;
class CalulateNetWorkIsOK;
class AudioSendStream;
class AudioReceiveStream;
class VideoSendStream;
class VideoReceiveStream;
struct AudioSendStreamConfig;
struct AudioReceiveStreamConfig;
struct VideoSendStreamConfig;
struct VideoReceiveStreamConfig;

// Where the congestion controller reports a changed estimate.
class NetworkEstimateObserver {
 public:
  virtual ~NetworkEstimateObserver() = default;
  // The controller's six values, passed on unchanged by the call. Loss
  // figures in 1/256; `flag` and `further` are not read by the engine.
  virtual void OnNetworkChanged(uint32_t target_bitrate_bps,
                                uint8_t fraction_loss,
                                uint8_t second_fraction_loss,
                                bool flag,
                                int64_t rtt_ms,
                                int64_t further) = 0;
};

struct CallConfig {
  int32_t min_bitrate_bps = 50000;
  int32_t start_bitrate_bps = 1000000;
  int32_t max_bitrate_bps = 5000000;
  void* event_log = nullptr;
  // Handed to the RTP receiver of every receive stream (not owned).
  void* receive_path_observer = nullptr;
  int32_t mode = 4;
  rqse_context* context = nullptr;
  // 2: the pacer is neither registered on its thread nor is that thread
  // started.
  int32_t pacer_mode = 0;
  NetworkEstimateObserver* network_observer = nullptr;
};

class Call {
 public:
  // What GetStats reads; the first block is what rqse_status prints.
  struct Stats {
    uint32_t bandwidth_estimate_bps = 0;  // the controller's last estimate
    uint32_t max_rtt_ms = 0;         // largest TWCC RTT since the last read
    uint32_t send_packets_lost = 0;  // TWCC
    uint32_t send_packets = 0;       // TWCC expected
    uint8_t send_loss_rate = 0;      // TWCC; 255 before any feedback
    uint32_t recv_packets_lost = 0;  // remote estimator proxy, since last read
    uint32_t recv_packets = 0;
    uint8_t recv_loss_rate = 0;
    uint32_t recv_packets_fec_decoded = 0;
    uint32_t audio_buffer_ms = 0;  // oldest packet in the pacer's audio queue
    uint32_t video_buffer_ms = 0;  // and in its video queue
    uint32_t padding_bps = 0;
    int64_t pacer_delay_ms = 0;
    int64_t rtt_ms = -1;  // call statistics' smoothed RTT
    int64_t recv_counter_delta = 0;
  };

  virtual ~Call() = default;
  // "rqse_call_worker_queue": where notifications, QoS events and video
  // strategies are delivered.
  virtual rtc::TaskQueue* worker_queue() = 0;
  // Set by the call's start, cleared at construction and by stop.
  virtual bool started() const = 0;
  // The sent-packet report the transport controller's estimate is built
  // from.
  virtual void OnSentPacket(uint16_t sequence_number,
                            uint32_t ssrc,
                            int32_t packet_id,
                            int64_t send_time_ms) = 0;

  virtual void Start() = 0;
  virtual void Stop() = 0;
  // When no send stream remains: the send-side estimator starts over.
  virtual void Reset() = 0;

  // Created streams are owned by the call until destroyed through it.
  virtual AudioSendStream* CreateAudioSendStream(
      const AudioSendStreamConfig& config) = 0;
  virtual void DestroyAudioSendStream(AudioSendStream* stream) = 0;
  virtual VideoSendStream* CreateVideoSendStream(
      const VideoSendStreamConfig& config) = 0;
  virtual void DestroyVideoSendStream(VideoSendStream* stream) = 0;
  virtual AudioReceiveStream* CreateAudioReceiveStream(
      const AudioReceiveStreamConfig& config) = 0;
  virtual void DestroyAudioReceiveStream(AudioReceiveStream* stream) = 0;
  virtual VideoReceiveStream* CreateVideoReceiveStream(
      const VideoReceiveStreamConfig& config) = 0;
  virtual void DestroyVideoReceiveStream(VideoReceiveStream* stream) = 0;

  // Media kind 1 audio, 2 video; state 0 up.
  virtual void SignalChannelNetworkState(int32_t media, int32_t state) = 0;
  // Sum of the minimum and of the default bitrates of the pushed streams.
  virtual void SetSendBitrateLimits(uint32_t min_total_bps,
                                    uint32_t max_sum_bps) = 0;
  virtual void GetStats(Stats* stats) = 0;
  // All six network-ok flags of the engine context.
  virtual bool IsNetworkOk() = 0;

  // The call as packet receiver. Media type 0 unknown, 1 audio, 2 video;
  // `packet_time_us` -1 unknown; `just_media` skips the bandwidth estimate
  // (replayed packets). Returns the delivery status, 0 delivered.
  virtual int32_t DeliverRtp(int32_t media_type,
                             const uint8_t* packet,
                             size_t length,
                             int64_t packet_time_us,
                             bool for_bwe,
                             bool just_media) = 0;
  virtual int32_t DeliverRtcp(int32_t media_type,
                              const uint8_t* packet,
                              size_t length) = 0;
};

// Makes the call of a new engine handle (with its transport controller).
// The engine has no call of its own: the process installs a factory
// (rqse_set_call_factory), tests a recording one.
class CallFactory {
 public:
  virtual ~CallFactory() = default;
  virtual std::unique_ptr<Call> Create(const CallConfig& config) = 0;
  // The constructor of a network-quality profile: (name, RTT ms, loss,
  // bandwidth kbps).
  virtual std::unique_ptr<CalulateNetWorkIsOK> CreateNetworkProfile(
      const char* name,
      int32_t rtt_threshold,
      int32_t loss_threshold,
      int32_t bandwidth_threshold) = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_CALL_CALL_H_
