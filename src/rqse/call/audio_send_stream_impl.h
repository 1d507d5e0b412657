// The publishing end of one audio track: packetises the engine's encoded
// frames through its own RTP/RTCP module (served by the call's pacer and
// packet router), owns the track's audio dynamic control, keeps interval
// statistics, feeds the process-wide audio delay statistics and reports
// the first frame and packet it sent.
//
// The module's threads (RTCP delivery, pacer) write the counters through the
// two observer calls while the engine's threads read them in GetStats: both
// sides take `stats_lock_`.
#ifndef RQSE_CALL_AUDIO_SEND_STREAM_IMPL_H_
#define RQSE_CALL_AUDIO_SEND_STREAM_IMPL_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "rqse/call/audio_send_stream.h"
#include "rqse/rtp_rtcp/receive_statistics_impl.h"
#include "rqse/rtp_rtcp/rtcp_sender.h"

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

class AudioDynamicControlImpl;
class ModuleRtpRtcpImpl;

class AudioSendStreamImpl : public AudioSendStream,
                            public RtcpPacketTypeCounterObserver,
                            public StreamDataCountersCallback {
 public:
  // `config.transport_controller` must be set.
  explicit AudioSendStreamImpl(const AudioSendStreamConfig& config);
  ~AudioSendStreamImpl() override;

  // AudioSendStream.
  void Start() override;
  void SetSuspended(bool suspended) override;
  void GetStats(AudioSendStreamStats* stats, bool reset) override;
  AudioDynamicControl* dynamic_control() override;
  bool SendAudioData(const rqse_audio_frame& frame) override;
  // The first call reports the first frame sent.
  void OnSendTime(int64_t now_ms) override;
  int32_t IncomingRtcpPacket(const uint8_t* packet, size_t length) override;
  void OnPacketArrive(const std::vector<ReceivedMediaEntry>& packets) override;

  // RtcpPacketTypeCounterObserver.
  void RtcpPacketTypesCounterUpdated(
      uint32_t ssrc,
      const RtcpPacketTypeCounter& packet_counter) override;
  // StreamDataCountersCallback.
  void DataCountersUpdated(const StreamDataCounters& counters,
                           uint32_t ssrc) override;

  ModuleRtpRtcpImpl* rtp_rtcp() { return rtp_rtcp_.get(); }
  int32_t engine_mode() const { return engine_mode_; }

 private:
  const AudioSendStreamConfig config_;
  webrtc::Clock* const clock_;
  std::mutex stats_lock_;
  RtcpPacketTypeCounter rtcp_counter_;
  RtcpPacketTypeCounter rtcp_counter_at_reset_;
  StreamDataCounters data_counters_;
  StreamDataCounters data_counters_at_reset_;
  int32_t min_audio_level_ = -1;
  int64_t max_frame_value_ = 0;
  int64_t first_frame_sent_ms_ = 0;
  int64_t first_packet_sent_ms_ = 0;
  const int64_t start_ms_;
  bool suspended_ = false;
  std::unique_ptr<ModuleRtpRtcpImpl> rtp_rtcp_;
  std::unique_ptr<AudioDynamicControlImpl> dynamic_control_;
  int32_t engine_mode_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_CALL_AUDIO_SEND_STREAM_IMPL_H_
