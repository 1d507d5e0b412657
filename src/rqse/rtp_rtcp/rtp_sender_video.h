// Turns one encoded video frame into RTP packets for the RTP sender: plain,
// as RED, or as RED followed by Reed-Solomon FEC packets; drops whole frames
// when the pacer's queues are too deep and writes the picture-id extension
// the receivers assemble frames and recover packets with.
//
// SendVideo runs on the frame thread; network parameters arrive from the
// thread that reports sent packets (usually the pacer's) and are copied
// under their own lock. No lock of this class is held while a packet is
// handed to the RTP sender.
#ifndef RQSE_RTP_RTCP_RTP_SENDER_VIDEO_H_
#define RQSE_RTP_RTCP_RTP_SENDER_VIDEO_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/rtc_base/critical_section.h"
#include "base/rtc_base/rate_statistics.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_header_extension_map.h"
#include "rqse/rtp_rtcp/rtp_rtcp_defines.h"
#include "rqse/rtp_rtcp/ulpfec/ulpfec_generator.h"

namespace rtc {
class Thread;
}  // namespace rtc

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

class RTPSender;
class RsfecGenerator;
class RtpPacketToSend;
struct rqse_context;

struct FecProtectionParams {
  int32_t fec_rate = 0;
  int32_t max_fec_frames = 1;
  int32_t fec_mask_type = 0;
};

class RTPSenderVideo {
 public:
  // Frames of more packets carry no packet index in mode 4.
  static constexpr size_t kMaxIndexedPackets = 254;

  RTPSenderVideo(webrtc::Clock* clock,
                 RTPSender* rtp_sender,
                 rtc::Thread* fec_worker,
                 rqse_context* link_status);
  virtual ~RTPSenderVideo();
  RTPSenderVideo(const RTPSenderVideo&) = delete;
  RTPSenderVideo& operator=(const RTPSenderVideo&) = delete;

  void SetVideoCodecType(RtpVideoCodecTypes type) { video_type_ = type; }
  virtual RtpVideoCodecTypes VideoCodecType() const { return video_type_; }

  void SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type);
  void GetUlpfecConfig(int* red_payload_type, int* ulpfec_payload_type) const;
  void SetRsfecConfig(int red_payload_type, int rsfec_payload_type);
  void GetRsfecConfig(int* red_payload_type, int* rsfec_payload_type) const;
  void SetFecParameters(const FecProtectionParams& delta_params,
                        const FecProtectionParams& key_params);
  int32_t RegisterRtpHeaderExtension(RTPExtensionType type, uint8_t id);
  int32_t DeregisterRtpHeaderExtension(RTPExtensionType type);
  void SetSelectiveRetransmissions(int32_t settings);
  int32_t SelectiveRetransmissions() const;
  uint32_t VideoBitrateSent() const;
  uint32_t FecOverheadRate() const;
  void OnChangedNetworkParameters(const NetworkParameters& params);
  size_t CalculateFecPacketOverhead() const;

  // False, nothing sent, for an empty frame, a frame the queue-depth rules
  // drop, a codec without a packetizer (VP8, VP9) or no room for a payload.
  bool SendVideo(RtpVideoCodecTypes video_type,
                 int32_t frame_type,
                 int8_t payload_type,
                 uint32_t rtp_timestamp,
                 int64_t capture_time_ms,
                 const uint8_t* payload_data,
                 size_t payload_size,
                 const RTPFragmentationHeader* fragmentation,
                 const RTPVideoHeader* video_header);

  // Per temporal layer (0..3): media packets on the RS-FEC path, RS-FEC
  // packets built, frames packetized.
  struct LayerCounters {
    uint32_t media_packets[4] = {};
    uint32_t fec_packets[4] = {};
    uint32_t frames[4] = {};
  };
  LayerCounters CountersForTesting() const;

 private:
  bool FecAllowed() const;
  bool PlainMode() const;
  bool UlpfecEnabled() const;  // under crit_
  void SendVideoPacket(std::unique_ptr<RtpPacketToSend> packet,
                       int32_t storage);
  void SendVideoPacketWithFrameInfo(std::unique_ptr<RtpPacketToSend> packet,
                                    int32_t storage,
                                    int32_t frame_type,
                                    const RTPVideoHeader& video_header);
  void SendVideoPacketAsRed(std::unique_ptr<RtpPacketToSend> packet,
                            int32_t storage);
  void SendFecPkt(std::unique_ptr<RtpPacketToSend> packet,
                  int32_t storage,
                  int32_t frame_type,
                  const RTPVideoHeader& video_header,
                  size_t packets_of_frame);
  std::unique_ptr<RtpPacketToSend> BuildRedPacket(
      const RtpPacketToSend& media_packet,
      int red_payload_type) const;
  // Feeds the media packet to the ULPFEC generator and sends what it makes,
  // after `packet` itself has gone as RED.
  void SendVideoPacketAsRedWithUlpfec(std::unique_ptr<RtpPacketToSend> packet,
                                      int32_t storage,
                                      int32_t frame_type,
                                      bool is_screen);
  bool SendPacket(std::unique_ptr<RtpPacketToSend> packet,
                  int32_t storage,
                  int32_t frame_type,
                  bool is_screen);

  RTPSender* const rtp_sender_;
  webrtc::Clock* const clock_;
  rqse_context* const link_status_;

  mutable rtc::CriticalSection crit_;
  std::atomic<RtpVideoCodecTypes> video_type_{kRtpVideoGeneric};
  // Guarded by crit_:
  int32_t retransmission_settings_ = 0xFF;
  int32_t last_rotation_ = 0;
  int red_payload_type_ = -1;
  int ulpfec_payload_type_ = -1;
  UlpfecGenerator ulpfec_generator_;
  std::unique_ptr<RsfecGenerator> rsfec_generator_;
  int rsfec_payload_type_ = -1;
  FecProtectionParams delta_fec_params_;
  FecProtectionParams key_fec_params_;
  RtpHeaderExtensionMap rsfec_extension_map_;
  LayerCounters counters_;

  mutable rtc::CriticalSection stats_crit_;
  webrtc::RateStatistics fec_bitrate_;
  webrtc::RateStatistics video_bitrate_;
  std::atomic<bool> first_frame_sent_{false};

  mutable rtc::CriticalSection network_params_crit_;
  NetworkParameters network_params_;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTP_SENDER_VIDEO_H_
