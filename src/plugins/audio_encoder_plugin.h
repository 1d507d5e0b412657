// The audio encoder plugin: the pipeline stage between the audio process
// plugin and the output plugin. Raw audio arrives as duv::DUVAudioFrame items
// on the plugin's own queue, is encoded (AAC in the push pipeline), and
// every encoded frame goes out on the outgoing link as an AudioPacket.
// Congestion and failures are reported to the engine as
// AudioEncoderStateRsp messages.
//
// Everything runs on the plugin's queue thread: data tasks, and the engine's
// InitEnc, UnInitEnc and getAudioEncoderInfo, which wait for their result.
#ifndef PLUGINS_AUDIO_ENCODER_PLUGIN_H_
#define PLUGINS_AUDIO_ENCODER_PLUGIN_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "core/plugin_interface.h"
#include "encoders/audio_encoder.h"
#include "plugins/audio_encoder_control.h"

namespace avcore {

// State codes of the plugin.
inline constexpr int kAudioEncoderQueueDrained = 0x10003001;
inline constexpr int kAudioEncoderQueueFull = 0x10003002;
inline constexpr int kAudioEncoderNotInitialised = 0x10003204;
inline constexpr int kAudioEncoderInvalidData = 0x10003205;
inline constexpr int kAudioEncoderNoEncoder = 0x10003208;

// Message type 13 to the engine.
class AudioEncoderStateRsp : public PluginMsg {
 public:
  explicit AudioEncoderStateRsp(int32_t code);
  ~AudioEncoderStateRsp() override;

  int32_t code;
};

// Makes the audio packets and sends them; keeps the packet rate and the
// bitrate of what was encoded.
class AudioEncoderCallback : public avbase::AudioEncoderHandler {
 public:
  // `core` (may be null) is not owned.
  explicit AudioEncoderCallback(MicroCoreHandler* core);
  ~AudioEncoderCallback() override;

  // -1 when the packet was not sent (no link, or the link refused it).
  int OnEncodedFrame(std::shared_ptr<avbase::EncodedAudioFrame> frame) override;
  int OnEncoderState(int code) override;

  // Tells a run of packets the link refused, if one is open.
  void ReportRefused();
  // Packets the link refused, reported or not.
  int64_t refused() const { return refused_total_; }

  void ResetStatistics();
  void set_config(const avbase::AudioEncoderConfig& config) {
    config_ = config;
  }
  void set_link(std::shared_ptr<PluginLinkInfo> link) {
    link_ = std::move(link);
  }
  // Packets counted in the last completed one-second window.
  int32_t packets_per_second() const { return packets_per_second_; }
  // Bits per second of media time of the access units in the last second of
  // their time stamps; 0 until two have been encoded.
  int64_t bits_per_second() const { return bits_per_second_; }

 private:
  void CountBytes(int64_t pts_us, int64_t bytes);

  int64_t window_start_ms_ = 0;  // wall clock; 0 = not started
  int32_t window_count_ = 0;
  int32_t packets_per_second_ = 0;
  // (pts in us, size in bytes) of the access units in the bitrate window,
  // oldest first; media time, so the figure is the stream's own rate, not
  // how fast the encoder happened to be fed.
  std::deque<std::pair<int64_t, int64_t>> sizes_;
  int64_t window_bytes_ = 0;  // sum of sizes_ but the oldest
  int64_t bits_per_second_ = 0;
  int64_t dropped_ = 0;
  // The output's queue refusing packets is lost audio: told once per run
  // (the run ends at the next packet it takes, or at UnInitEnc), and during
  // a long run every kRefusedPerReport packets (about a second).
  static constexpr int64_t kRefusedPerReport = 47;
  int64_t refused_run_ = 0;
  int64_t refused_run_us_ = 0;
  int64_t refused_total_ = 0;
  avbase::AudioEncoderConfig config_;
  MicroCoreHandler* const core_;
  std::shared_ptr<PluginLinkInfo> link_;
};

class AudioEncoderPlugin : public PluginInterface, public AudioEncoderControl {
 public:
  static constexpr int kStateInitialised = 0;
  static constexpr int kStateReset = 1;
  // Pending data tasks above which the queue counts as congested.
  static constexpr int kQueueLimit = 100;

  // Named "a_encode" (short name "ae"), with a queue thread of its own.
  AudioEncoderPlugin(MicroCoreHandler* core, int id);
  // Releases an encoder that UnInitEnc did not.
  ~AudioEncoderPlugin() override;

  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo> link) override;
  int MsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int LinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;

  // The engine's calls; each runs on the plugin's queue and waits.
  // `config` is adjusted in place (AdjustAacConfig) before the encoder is
  // made. A previous encoder is closed first. 0, the encoder's Init result
  // (the encoder is then released), or kAudioEncoderNoEncoder.
  int InitEnc(avbase::AudioEncoderConfig* config);
  int InitEncoder(const AudioEncoderParams& params) override;
  // Samples still inside the encoder are dropped.
  int UnInitEnc() override;
  // Kind 0: the bitrate × 1000; kind 1: packets per second; others 0.
  int64_t getAudioEncoderInfo(int32_t kind) override;
  // Encoded packets the outgoing link refused since the plugin was made.
  int64_t RefusedPacketsForTesting();

  // The HE-AAC bitrate ranges; mono HE-AAC v2 becomes HE-AAC. The
  // transport is left as asked.
  static void AdjustAacConfig(avbase::AudioEncoderConfig* config);

 private:
  int DoInitEnc(avbase::AudioEncoderConfig* config);
  int DoUnInitEnc();
  void CheckQueue();
  void SendState(int code);
  void ReleaseEncoder();

  std::shared_ptr<PluginLinkInfo> link_;
  std::unique_ptr<avbase::AudioEncoder> encoder_;
  std::shared_ptr<avbase::AudioEncoderFactory> factory_;
  std::unique_ptr<AudioEncoderCallback> callback_;
  bool congested_ = false;
  uint8_t state_ = kStateReset;
  int32_t pending_ = 0;
};

}  // namespace avcore

#endif  // PLUGINS_AUDIO_ENCODER_PLUGIN_H_
