// Decides how much Reed-Solomon protection to add and when: gathers media
// packets into groups per temporal layer (video) or per pipeline stage
// (audio), codes them and hands the FEC packets back RED-wrapped (video) or
// plain (audio).
#ifndef RQSE_RTP_RTCP_RS_FEC_RSFEC_GENERATOR_H_
#define RQSE_RTP_RTCP_RS_FEC_RSFEC_GENERATOR_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "base/rtc_base/messagehandler.h"
#include "rqse/rtp_rtcp/rs_fec/rs_forward_error_correction.h"
#include "rqse/video_coding/histogram.h"

namespace rtc {
class Thread;
}

namespace webrtc_qos {

struct rqse_context;

// Codec numbers of the RTP video header.
enum RsfecVideoCodec {
  kRsfecCodecGeneric = 1,
  kRsfecCodecVp8 = 2,
  kRsfecCodecVp9 = 3,
  kRsfecCodecH264 = 4,
  kRsfecCodecHevc = 5,
};

struct RsfecVideoHeader {
  int codec = 0;
  int16_t temporal_id = 0;
  uint8_t vp8_temporal_idx = 0xFF;
  uint8_t vp9_temporal_idx = 0xFF;
  int16_t ref_pic_delta = -1;
  uint8_t frame_tag = 0;
};

struct RsfecNetworkParams {
  uint32_t bitrate_bps = 0;
  uint8_t congestion_loss = 0;  // 1/256
  uint8_t background_loss = 0;  // 1/256
  int64_t rtt_ms = 0;
  uint8_t downlink_loss = 0;  // 1/256
  int64_t downlink_rtt_ms = 0;
};

inline constexpr int kRsfecKeyFrame = 3;
inline constexpr int kRsfecDeltaFrame = 4;
inline constexpr int kRsfecMaxAudioStages = 8;

class RsfecGenerator : public rtc::MessageHandler {
 public:
  using Packet = RsForwardErrorCorrection::Packet;
  using Bytes = std::vector<uint8_t>;

  // With `own_thread` a worker of its own; otherwise `shared_thread` (may be
  // null: no worker, only the audio entry and the inline video path work).
  RsfecGenerator(bool own_thread,
                 rtc::Thread* shared_thread,
                 int picture_id_mode,
                 rqse_context* context);
  ~RsfecGenerator() override;

  void SetPayloadTypes(int red_pt, int fec_pt);
  bool RegisterRtpHeaderExtension(int type, int id);
  int32_t DeregisterRtpHeaderExtension(int type);
  static constexpr size_t MaxPacketOverhead() {
    return RsForwardErrorCorrection::MaxPacketOverhead();
  }
  void SetFecParamters(int fec_rate, int max_fec_frames, int fec_mask_type);

  std::vector<Bytes> GenerateFecAsyncMaybeWithEncoded(
      const uint8_t* packet,
      size_t payload_size,
      size_t header_size,
      const RsfecVideoHeader& video_header,
      float factor,
      uint64_t packets_of_frame,
      const RsfecNetworkParams& network,
      int frame_type);

  // `outputs` has kRsfecMaxAudioStages vectors; `k` and `m` may be null.
  void GenerateAudioFecMaybeWithEncoded(std::vector<Bytes>* outputs,
                                        const int* k,
                                        const int* m,
                                        int stages,
                                        const uint8_t* packet,
                                        size_t length,
                                        int payload_type);

  void OnMessage(rtc::Message* msg) override;
  void DeletePackets();

  // The FEC ratio still needed after NACK retransmissions.
  static float GetNackRsfecRedRate(int64_t rtt_ms, float loss_rate);
  // The ratio by the smoothed loss alone.
  static float FecRatioForLoss(float loss);
  // Process-wide: long-term references are on for the video stream.
  static void SetLongTermReferenceEnabled(bool enabled);
  static bool LongTermReferenceEnabled();

  float smoothed_loss() const { return smoothed_loss_; }

 private:
  struct VideoRequest;
  struct AudioRequest;

  void RunVideoPath(const VideoRequest& request);
  void RunAudioPath(const AudioRequest& request);
  void CollectAudio(std::vector<Bytes>* outputs, int payload_type);
  std::vector<Bytes> TakeReady(float factor);

  RsForwardErrorCorrection codec_;
  std::unique_ptr<rtc::Thread> own_thread_;
  rtc::Thread* worker_ = nullptr;
  rqse_context* const context_;
  int red_pt_ = 0;
  int fec_pt_ = 0;
  int fec_rate_ = 0;
  int max_fec_frames_ = 0;
  int fec_mask_type_ = 0;

  RsForwardErrorCorrection::PacketList layers_[4];
  uint64_t protected_in_frame_ = 0;
  float smoothed_loss_ = 0.0f;
  video_coding::ValueHistogram bitrate_histogram_{10, 100};
  std::list<std::unique_ptr<Packet>> output_queue_;
  std::mutex ready_lock_;
  std::list<std::unique_ptr<Packet>> ready_;

  RsForwardErrorCorrection::PacketList audio_stages_[kRsfecMaxAudioStages];
  std::list<std::unique_ptr<Packet>> audio_outputs_[kRsfecMaxAudioStages];
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RS_FEC_RSFEC_GENERATOR_H_
