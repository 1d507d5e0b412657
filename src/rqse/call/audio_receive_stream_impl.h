// The receiving end of one subscribed audio track: takes the track's RTP
// packets from the call's audio demuxer, splits audio redundancy, keeps
// receive statistics and feeds every media packet through the
// payload registry and the audio RTP receiver into its jitter buffer, which
// the engine pulls in 10 ms blocks.
//
// Threads: packets arrive on the thread that delivered them, pulls come from
// the engine's audio thread; the jitter-buffer side (`AcmReceiver`) holds
// the frame lock between the two. The receive path's own state is touched by
// the delivering thread only.
#ifndef RQSE_CALL_AUDIO_RECEIVE_STREAM_IMPL_H_
#define RQSE_CALL_AUDIO_RECEIVE_STREAM_IMPL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "rqse/call/acm_receiver.h"
#include "rqse/call/audio_receive_stream.h"
#include "rqse/call/rtp_packet_sink_interface.h"
#include "rqse/call/windowed_filter.h"
#include "rqse/neteq/neteq_audio_frame.h"
#include "rqse/rtp_rtcp/rtcp_sender.h"
#include "rqse/rtp_rtcp/rtp_receiver.h"

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

class AudioDecoderFactory;
class AudioRedReceiver;
class RTPPayloadRegistry;
class ReceiveStatistics;
class RtpDemuxer;
class RtpHeaderParser;

// What the engine's status query reads of one audio receive stream.
struct AudioReceiveStreamStats {
  uint32_t remote_ssrc = 0;
  int64_t bitrate_bps = 0;
  // Since the previous read; a counter that went backwards counts as 0.
  int64_t nack_packets_sent = 0;
  int64_t nack_requests_sent = 0;
  int64_t bytes_rcvd = 0;
  uint32_t pkrcv = 0;
  uint32_t pkloss = 0;
  float fraction_lost = 0.0f;
  uint32_t cur = 0;  // current buffer, ms
  uint32_t tar = 0;  // preferred buffer, ms
  uint32_t delayms = 0;
  int32_t max_gap_ms = 0;  // reset by the read
  float exp = 0.0f;
  float speech_exp = 0.0f;
  float preemptive = 0.0f;
  float accelerate = 0.0f;
  float secondary = 0.0f;
  float pktloss = 0.0f;
  float discard = 0.0f;
  bool jitter_peaks_found = false;
  int32_t waitms = -1;
  int32_t median_waitms = -1;
  int32_t min_waitms = -1;
  int32_t max_waitms = -1;
  DecodeCallStatistics decode;
  int32_t alldelay = 0;
  // The largest expand rate of the last 5 s, percent.
  int32_t audioQ = 0;
  uint32_t pkrcv_since_last = 0;
};

class AudioReceiveStreamImpl : public AudioReceiveStream,
                               public RtpPacketSinkInterface,
                               public RtpData,
                               public RtpFeedback,
                               public RtcpPacketTypeCounterObserver {
 public:
  // Registers itself with `demuxer` (may be null in tests) for the remote
  // SSRC. The decoder map is the config's one entry.
  AudioReceiveStreamImpl(RtpDemuxer* demuxer,
                         const AudioReceiveStreamConfig& config,
                         std::shared_ptr<AudioDecoderFactory> decoder_factory);
  ~AudioReceiveStreamImpl() override;
  AudioReceiveStreamImpl(const AudioReceiveStreamImpl&) = delete;
  AudioReceiveStreamImpl& operator=(const AudioReceiveStreamImpl&) = delete;

  // AudioReceiveStream. A muted block sets the frame's own muted flag too,
  // so a reader of the frame alone sees silence.
  int GetAudioFrameWithInfo(webrtc::AudioFrame* frame, bool* muted) override;
  // RTCP is not handled yet; the packet counts as taken.
  bool DeliverRtcp(const uint8_t* packet, size_t length) override;

  // RtpPacketSinkInterface.
  void OnRtpPacket(const RtpPacketReceived& packet) override;

  // RtpData: the audio RTP receiver hands each media payload here.
  int32_t OnReceivedPayloadData(const uint8_t* payload,
                                size_t length,
                                const WebRtcRTPHeader* header) override;

  // RtpFeedback.
  int32_t OnInitializeDecoder(int8_t,
                              const char*,
                              int,
                              size_t,
                              uint32_t) override {
    return 0;
  }
  void OnIncomingSSRCChanged(uint32_t) override {}
  void OnIncomingCSRCChanged(uint32_t, bool) override {}

  // Read from one status thread only: the bitrate, NACK and packet
  // baselines and the audio quality filter are its own.
  AudioReceiveStreamStats GetStats();
  void ResetAudioQuality();

  // RtcpPacketTypeCounterObserver: the NACKs this stream's RTCP sent.
  void RtcpPacketTypesCounterUpdated(
      uint32_t ssrc,
      const RtcpPacketTypeCounter& packet_counter) override;

  uint32_t remote_ssrc() const { return config_.ssrc; }
  AcmReceiver* acm_receiver() { return acm_.get(); }
  ReceiveStatistics* receive_statistics() { return receive_statistics_.get(); }
  uint32_t unknown_payload_type_count() const { return unknown_pt_count_; }

 private:
  // One complete RTP packet, parsed into `header`; `rebuilt` when it came
  // out of a redundancy payload under another sequence number.
  void ReceivePacket(const uint8_t* packet,
                     size_t length,
                     RTPHeader header,
                     bool rebuilt);

  const AudioReceiveStreamConfig config_;
  webrtc::Clock* const clock_;
  RtpDemuxer* const demuxer_;
  std::unique_ptr<RTPPayloadRegistry> payload_registry_;
  std::unique_ptr<RtpHeaderParser> header_parser_;
  std::unique_ptr<ReceiveStatistics> receive_statistics_;
  std::unique_ptr<RtpReceiver> rtp_receiver_;
  std::unique_ptr<AudioRedReceiver> red_receiver_;
  std::unique_ptr<AcmReceiver> acm_;
  uint32_t unknown_pt_count_ = 0;
  const int64_t creation_ms_;

  // Statistics baselines (status thread only).
  int64_t last_bitrate_bps_ = 0;
  int64_t bitrate_bytes_ = 0;
  int64_t bitrate_time_ms_ = 0;
  int64_t prev_nack_packets_ = 0;
  int64_t prev_nack_requests_ = 0;
  uint32_t prev_pkrcv_ = 0;
  WindowedFilter<int32_t, MaxFilterOrder<int32_t>> audio_quality_;
  std::atomic<int64_t> nack_packets_{0};
  std::atomic<int64_t> nack_requests_{0};
  // Pulled into first so the 10 ms path allocates nothing.
  AudioFrame pull_frame_;
};

}  // namespace webrtc_qos

#endif  // RQSE_CALL_AUDIO_RECEIVE_STREAM_IMPL_H_
