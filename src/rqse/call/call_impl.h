// The root of the media layer of one engine handle: owns the media threads
// (module process, pacer, FEC, worker queue), the call statistics, the two
// demuxers and the remote estimator proxy; shares the send transport
// controller with the engine; keeps the streams in SSRC-keyed registries
// that route packets to them; observes the send-side congestion controller.
//
// Locking: the receive lock guards the receive streams, the sync mapping and
// the receive RTP configurations; the send lock guards the send streams.
// Both are read-write locks, taken shared by delivery and exclusively by
// stream creation and destruction, and never held together. Demuxer sinks
// run under the shared receive lock, so destroying a receive stream waits
// for deliveries in flight; a sink must never create or destroy streams.
#ifndef RQSE_CALL_CALL_IMPL_H_
#define RQSE_CALL_CALL_IMPL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rqse/call/call.h"
#include "rqse/call/rtp_demuxer.h"
#include "rqse/congestion_controller/send_side_congestion_controller_interface.h"
#include "rqse/rtp_rtcp/rtp_header_extension_map.h"
#include "rqse/video/recovered_packet_receiver.h"

namespace rtc {
class Thread;
}  // namespace rtc

namespace webrtc {
class Clock;
class RWLockWrapper;
}  // namespace webrtc

namespace webrtc_qos {

class AudioDecoderFactory;
class CallStats;
class PacketRouter;
class ProcessThread;
class RemoteEstimatorProxy;
class RtpPacketReceived;
class RtpTransportControllerSend;
class SendSideCongestionControllerBbr;

// Builds the streams the call does not build itself yet (the video receive
// stream), given what the call hands them, or stands in for the ones it
// does build (tests).
class CallStreamFactory {
 public:
  virtual ~CallStreamFactory() = default;
  // Null: the call builds its own audio send stream.
  virtual std::unique_ptr<AudioSendStream> CreateAudioSendStream(
      const AudioSendStreamConfig& config) = 0;
  // The stream adds itself to `demuxer` for its SSRC, and removes itself
  // when destroyed. Null: the call builds its own.
  virtual std::unique_ptr<AudioReceiveStream> CreateAudioReceiveStream(
      RtpDemuxer* demuxer,
      PacketRouter* packet_router,
      const AudioReceiveStreamConfig& config) = 0;
  virtual std::unique_ptr<VideoSendStream> CreateVideoSendStream(
      const VideoSendStreamConfig& config,
      rtc::Thread* fec_thread,
      RtpTransportControllerSend* transport) = 0;
  // Null: the call builds its own video receive stream.
  virtual std::unique_ptr<VideoReceiveStream> CreateVideoReceiveStream(
      RtpDemuxer* demuxer,
      int32_t num_cpu_cores,
      PacketRouter* packet_router,
      VideoReceiveStreamConfig config,
      ProcessThread* module_thread,
      CallStats* call_stats) = 0;
};

class CallImpl : public Call,
                 public RecoveredPacketReceiver,
                 public SendSideCongestionController::Observer,
                 public SendSideCongestionController::PacketArrivedObserver {
 public:
  // What the call is built from besides its creation record; the defaults
  // are the production ones.
  struct Dependencies {
    std::shared_ptr<RtpTransportControllerSend> transport;
    std::shared_ptr<NetworkEstimateObserver> network_observer;
    CallStreamFactory* stream_factory = nullptr;  // not owned
    // Decodes the audio the call's own audio receive streams take in; null:
    // their payloads fail to decode (the jitter buffer conceals).
    std::shared_ptr<AudioDecoderFactory> audio_decoder_factory;
    std::function<std::unique_ptr<ProcessThread>(const char* name)>
        make_process_thread;
    std::function<webrtc::RWLockWrapper*()> make_rw_lock;
  };

  // Null when a lock cannot be made.
  static std::unique_ptr<CallImpl> Create(const CallConfig& config,
                                          Dependencies deps);
  ~CallImpl() override;

  // Call.
  rtc::TaskQueue* worker_queue() override { return worker_queue_.get(); }
  bool started() const override { return running_.load(); }
  void OnSentPacket(uint16_t sequence_number,
                    uint32_t ssrc,
                    int32_t packet_id,
                    int64_t send_time_ms) override;
  void Start() override;
  void Stop() override;
  void Reset() override;
  AudioSendStream* CreateAudioSendStream(
      const AudioSendStreamConfig& config) override;
  void DestroyAudioSendStream(AudioSendStream* stream) override;
  VideoSendStream* CreateVideoSendStream(
      const VideoSendStreamConfig& config) override;
  void DestroyVideoSendStream(VideoSendStream* stream) override;
  AudioReceiveStream* CreateAudioReceiveStream(
      const AudioReceiveStreamConfig& config) override;
  void DestroyAudioReceiveStream(AudioReceiveStream* stream) override;
  VideoReceiveStream* CreateVideoReceiveStream(
      const VideoReceiveStreamConfig& config) override;
  void DestroyVideoReceiveStream(VideoReceiveStream* stream) override;
  void SignalChannelNetworkState(int32_t media, int32_t state) override;
  void SetSendBitrateLimits(uint32_t min_total_bps,
                            uint32_t max_sum_bps) override;
  void GetStats(Stats* stats) override;
  bool IsNetworkOk() override;
  int32_t DeliverRtp(int32_t media_type,
                     const uint8_t* packet,
                     size_t length,
                     int64_t packet_time_us,
                     bool for_bwe,
                     bool just_media) override;
  int32_t DeliverRtcp(int32_t media_type,
                      const uint8_t* packet,
                      size_t length) override;

  // RecoveredPacketReceiver.
  void OnRecoveredPacket(const uint8_t* packet, size_t length) override;
  // SendSideCongestionController::Observer.
  void OnNetworkChanged(uint32_t target_bitrate_bps,
                        uint8_t fraction_loss,
                        uint8_t second_fraction_loss,
                        bool flag,
                        int64_t rtt_ms,
                        int64_t further) override;
  // SendSideCongestionController::PacketArrivedObserver.
  void OnPacketsArrived(
      const std::map<uint32_t, std::vector<ReceivedMediaEntry>>& arrived)
      override;

  // The aggregate network state last handed to the controller: 0 up, 1
  // down.
  int32_t aggregate_network_state() const { return aggregate_state_.load(); }
  RemoteEstimatorProxy* remote_estimator_proxy() { return proxy_.get(); }
  webrtc_qos::CallStats* call_stats() { return call_stats_.get(); }
  // The synchronisation pairing, for tests: group to its audio stream.
  std::map<std::string, AudioReceiveStream*> sync_mapping();

 private:
  struct ReceiveRtpConfig {
    RtpHeaderExtensionMap extensions;
    bool use_send_side_bwe = false;
  };
  struct AudioReceiveInfo {
    uint32_t remote_ssrc = 0;
    uint32_t rtx_ssrc = 0;
    std::string sync_group;
  };
  struct VideoReceiveInfo {
    uint32_t remote_ssrc = 0;
    uint32_t rtx_ssrc = 0;
    std::string sync_group;
    std::string track_name;
    int32_t track_kind = 0;
  };

  CallImpl(const CallConfig& config,
           Dependencies deps,
           std::unique_ptr<webrtc::RWLockWrapper> receive_lock,
           std::unique_ptr<webrtc::RWLockWrapper> send_lock);

  SendSideCongestionControllerBbr* controller();
  void UpdateAggregateNetworkState();
  // Called with the receive lock held exclusively.
  void ConfigureSync(const std::string& sync_group);
  static ReceiveRtpConfig MakeReceiveRtpConfig(
      const std::vector<std::pair<std::string, int32_t>>& extensions);
  bool ParsePacket(const uint8_t* packet,
                   size_t length,
                   bool keep_padding,
                   RtpPacketReceived* parsed) const;
  void NotifyBweOfReceivedPacket(const RtpPacketReceived& packet,
                                 int32_t media_type);
  void RefreshTwccState();

  // Set at construction and again at Start.
  std::atomic<rqse_context*> context_;
  std::atomic<int32_t> header_mode_{4};
  std::atomic<bool> running_{false};
  std::atomic<int64_t> last_twcc_rtt_ms_{-1};
  std::atomic<int64_t> max_twcc_rtt_ms_{0};
  std::atomic<uint8_t> twcc_loss_rate_{255};
  std::atomic<int64_t> last_lost_packets_{0};
  std::atomic<int64_t> last_expected_packets_{0};
  webrtc::Clock* const clock_;
  const int32_t num_cpu_cores_;
  std::unique_ptr<ProcessThread> module_process_thread_;
  std::unique_ptr<ProcessThread> pacer_thread_;
  std::unique_ptr<webrtc_qos::CallStats> call_stats_;
  const CallConfig config_;
  std::atomic<int32_t> audio_network_state_{1};
  std::atomic<int32_t> video_network_state_{1};
  std::atomic<int32_t> aggregate_state_{1};

  std::unique_ptr<webrtc::RWLockWrapper> receive_lock_;
  std::set<AudioReceiveStream*> audio_receive_streams_;
  std::set<VideoReceiveStream*> video_receive_streams_;
  std::map<AudioReceiveStream*, AudioReceiveInfo> audio_receive_info_;
  std::map<VideoReceiveStream*, VideoReceiveInfo> video_receive_info_;
  std::map<std::string, AudioReceiveStream*> sync_stream_mapping_;
  RtpDemuxer audio_demuxer_;
  RtpDemuxer video_demuxer_;
  std::map<uint32_t, ReceiveRtpConfig> receive_rtp_config_;

  std::unique_ptr<webrtc::RWLockWrapper> send_lock_;
  std::map<uint32_t, AudioSendStream*> audio_send_ssrcs_;
  std::map<uint32_t, VideoSendStream*> video_send_ssrcs_;
  std::set<VideoSendStream*> video_send_streams_;

  std::shared_ptr<RtpTransportControllerSend> transport_send_;
  std::unique_ptr<RemoteEstimatorProxy> proxy_;
  const int64_t creation_time_ms_;
  std::unique_ptr<rtc::TaskQueue> worker_queue_;
  std::shared_ptr<NetworkEstimateObserver> network_observer_;
  std::unique_ptr<rtc::Thread> fec_thread_;
  CallStreamFactory* const stream_factory_;
  const std::shared_ptr<AudioDecoderFactory> audio_decoder_factory_;
  // Only GetStats touches these (the engine's status thread).
  int64_t last_padding_total_ = 0;
  int64_t last_padding_time_ms_ = 0;
  // Whether this call took a reference on the process-wide RS-FEC tables:
  // only that reference is given back, whatever the duv mode is by then.
  bool holds_gf_tables_ = false;
};

}  // namespace webrtc_qos

#endif  // RQSE_CALL_CALL_IMPL_H_
