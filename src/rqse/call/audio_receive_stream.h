// A subscribed audio stream of the call. Declared here with what the QoS
// engine hands it; the call's audio receive stream completes it.
#ifndef RQSE_CALL_AUDIO_RECEIVE_STREAM_H_
#define RQSE_CALL_AUDIO_RECEIVE_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace webrtc {
class AudioFrame;
}  // namespace webrtc

namespace rqse_qos {
class StatEventCallback;
}  // namespace rqse_qos

namespace webrtc_qos {

struct rqse_context;
class Module;
class NotifyCallback;
class Syncable;
class Transport;

struct AudioReceiveStreamConfig {
  uint32_t ssrc = 0;
  std::string track_name;
  int32_t stream_type = 0;
  std::string cname;
  int32_t rtcp_report_interval_ms = 1000;
  int32_t mode = 4;
  rqse_context* context = nullptr;
  std::vector<std::pair<std::string, int32_t>> extensions;  // (url, id)
  uint16_t pt = 0;
  uint32_t spl_rt = 0;
  uint8_t chn_cnt = 0;
  // The one decoder entry: pt to (codec name, spl_rt, chn_cnt).
  std::string decoder_name;
  // Streams of one group are played in sync; empty: none.
  std::string sync_group;
  // 0: NACK off; otherwise the jitter buffer asks for up to history / 20
  // packets. The engine sets none.
  int32_t nack_history_ms = 0;
  // Where the stream's RTCP (receiver reports, NACKs) goes; null: nowhere.
  Transport* rtcp_send_transport = nullptr;
  rqse_qos::StatEventCallback* stat_event = nullptr;
  NotifyCallback* notify = nullptr;
  // The SSRC this side's reports are sent under; report blocks about it
  // give the stream its round-trip time.
  uint32_t local_ssrc = 0;
  // Retransmissions: their SSRC (0: none) and each RTX payload type with
  // the media payload type it repairs.
  uint32_t rtx_ssrc = 0;
  std::map<int, int> rtx_payload_types;
};

class AudioReceiveStream {
 public:
  virtual ~AudioReceiveStream() = default;
  // One 10 ms block at the stream's own rate: 0 normal, -1 error; a muted
  // block sets `muted` and leaves the samples alone.
  virtual int GetAudioFrameWithInfo(webrtc::AudioFrame* frame, bool* muted) = 0;

  // What the call does with the stream. The stream registers itself as a
  // sink of the call's audio demuxer when it is made and removes itself when
  // it goes.
  // Run on the call's module process thread; null: nothing to run.
  virtual Module* module() { return nullptr; }
  // 0 up, anything else down.
  virtual void SignalNetworkState(int32_t state) {}
  // True when the stream took the packet.
  virtual bool DeliverRtcp(const uint8_t* packet, size_t length) {
    return false;
  }
  // What audio/video synchronisation reads of the stream; null: the stream
  // takes no part.
  virtual Syncable* syncable() { return nullptr; }
};

}  // namespace webrtc_qos

#endif  // RQSE_CALL_AUDIO_RECEIVE_STREAM_H_
