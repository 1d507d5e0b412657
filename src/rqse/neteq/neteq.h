// The audio jitter buffer as the audio receive stream drives it: received
// RTP packets in, one 10 ms block of decoded, concealed or time-stretched
// audio out per pull.
#ifndef RQSE_NETEQ_NETEQ_H_
#define RQSE_NETEQ_NETEQ_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rqse/common_types.h"
#include "rqse/neteq/jitter_buffer_rtcp_stats.h"
#include "rqse/neteq/statistics_calculator.h"
#include "rqse/relaxed_atomic.h"

namespace webrtc_qos {

class AudioDecoder;
class AudioDecoderFactory;
struct AudioFrame;

// The legacy codec description of a payload type.
struct CodecRecord {
  int32_t pltype = 0;
  char plname[32] = {};
  int32_t plfreq = 0;
  int32_t pacsize = 0;
  size_t channels = 0;
  int32_t rate = 0;
};

// What the receive stream knows of a packet beyond its RTP header.
struct NetEqPacketInfo {
  // Set on plain media packets that carry the ranking extension.
  bool ranking_gap = false;
  // Arrival in ms, 0 when unknown.
  int64_t arrival_time_ms = 0;
  // The sequence number of the packet that brought this one: its own, or
  // that of the redundancy payload it was taken out of. -1 when unknown.
  int32_t carrier_sequence_number = -1;
};

class NetEq {
 public:
  struct Config {
    int sample_rate_hz = 16000;
    bool enable_post_decode_vad = true;
    size_t max_packets_in_buffer = 50;
    int max_delay_ms = 2000;
    int background_noise_mode = 2;  // off
    int playout_mode = 0;           // kPlayoutOn
    bool enable_fast_accelerate = false;
    bool enable_muted_state = true;
    int channel_count = 1;
    // The engine's stream-mode flag, non-zero for streaming (not owned; may
    // be null). Read on every pull.
    const RelaxedAtomic<int32_t>* stream_mode = nullptr;

    std::string ToText() const;
  };

  static std::unique_ptr<NetEq> Create(
      const Config& config,
      std::shared_ptr<AudioDecoderFactory> decoder_factory);

  virtual ~NetEq() = default;

  virtual int InsertPacket(const RTPHeader& header,
                           const uint8_t* payload,
                           size_t length,
                           uint32_t receive_timestamp,
                           const NetEqPacketInfo& info = {}) = 0;
  virtual void NoteEmptyPacket(const RTPHeader& header) = 0;
  // 0, or -1 (no output). `muted` set: the block is silence.
  virtual int GetAudio(AudioFrame* frame, bool* muted) = 0;
  virtual void SetCodecs(const std::map<int, SdpAudioFormat>& codecs) = 0;
  virtual int RegisterPayloadType(int decoder_type,
                                  const std::string& name,
                                  uint8_t payload_type) = 0;
  virtual int RegisterExternalDecoder(AudioDecoder* decoder,
                                      int decoder_type,
                                      const std::string& name,
                                      uint8_t payload_type) = 0;
  virtual bool RegisterPayloadType(int payload_type,
                                   const SdpAudioFormat& format) = 0;
  virtual int RemovePayloadType(uint8_t payload_type) = 0;
  virtual void RemoveAllPayloadTypes() = 0;
  virtual bool SetMinimumDelay(int delay_ms) = 0;
  virtual bool AcceptDelayMs(int delay_ms) = 0;
  virtual bool SetMaximumDelay(int delay_ms) = 0;
  virtual int RequiredDelayMs() const = 0;
  virtual int SetTargetDelayStub() = 0;
  virtual int TargetBufferDelayMs() const = 0;
  virtual int CurrentDelayMs() const = 0;
  virtual int FilteredCurrentDelayMs() const = 0;
  virtual void SetPlayoutMode(int mode) = 0;
  virtual int GetPlayoutMode() const = 0;
  virtual int GetNetworkStatistics(NetworkStatistics* stats) = 0;
  virtual void GetRtcpStatistics(NetEqRtcpStatistics* stats) = 0;
  virtual void GetRtcpStatisticsNoReset(NetEqRtcpStatistics* stats) = 0;
  virtual void EnableVad() = 0;
  virtual void DisableVad() = 0;
  virtual std::optional<uint32_t> GetPlayoutTimestamp() const = 0;
  virtual int LastOutputSampleRateHz() const = 0;
  virtual std::optional<CodecRecord> GetDecoderCodec(
      uint8_t payload_type) const = 0;
  virtual std::optional<SdpAudioFormat> GetDecoderFormat(
      int payload_type) const = 0;
  virtual int SetTargetChannelsStub() = 0;
  virtual int SetTargetSampleRateStub() = 0;
  virtual void FlushBuffers() = 0;
  virtual void PacketBufferStatistics(int* current_num_packets,
                                      int* max_num_packets) const = 0;
  virtual void EnableNack(size_t max_nack_list_size) = 0;
  virtual void DisableNack() = 0;
  virtual std::vector<uint16_t> GetNackList(int64_t round_trip_time_ms) = 0;
  virtual std::vector<uint32_t> LastDecodedTimestamps() const = 0;
  virtual int SyncBufferSizeMs() const = 0;
  // Lock-free: called on the delivery thread while a pull may run.
  virtual void NoteNewestPacket(uint16_t sequence_number,
                                uint32_t rtp_timestamp) = 0;
  virtual int TakeMaxGapMs() = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_NETEQ_H_
