// The receive side of one RTP stream: follows the remote SSRC, the CSRCs
// and the payload type, tells the stream about changes (RtpFeedback) and
// hands each payload to an audio or video strategy, which parses it and
// delivers the result (RtpData).
//
// Runs on the thread that delivers the stream's RTP. The receiver lock is
// released before every feedback and data call, so a callback may call back
// into the receiver (SSRC(), CSRCs()).
#ifndef RQSE_RTP_RTCP_RTP_RECEIVER_H_
#define RQSE_RTP_RTCP_RTP_RECEIVER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "rqse/common_types.h"
#include "rqse/rtp_rtcp/rtp_format.h"
#include "rqse/rtp_rtcp/rtp_payload_registry.h"

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

struct RTPAudioHeader {
  uint8_t numEnergy = 0;
  uint8_t arrOfEnergy[kRtpCsrcSize] = {};
  bool isCNG = false;
  size_t channel = 0;
};

// The video part of a received packet's record.
struct RTPReceivedVideoHeader {
  RtpVideoCodecTypes codec = kRtpVideoNone;
  bool is_first_packet_in_frame = false;
  int32_t rotation = 0;
  uint8_t content_type = 0;
  PlayoutDelay playout_delay;
  bool has_video_timing = false;
  VideoSendTiming video_timing;
  // What the depacketizer found.
  RTPVideoHeader depacketized;
};

// One received packet as the strategies hand it to the stream: the parsed
// header and what the strategy learnt of the payload.
struct WebRtcRTPHeader {
  RTPHeader header;
  int32_t frameType = 0;
  RTPAudioHeader audio;
  RTPReceivedVideoHeader video;
  int16_t picture_id = 0;
  int16_t tid = 0;
  int16_t ref_picid_delta = 0;
  uint8_t first_mark = 0;
  uint8_t non_stand_scc = 0;
  uint8_t non_stand_rcc = 0;
  uint8_t keyframe = 0;
  uint8_t last_mark = 0;
  uint8_t has_packet_index = 0;
  uint8_t packet_index = 0;
  uint8_t remaining_packets = 0;
};

class RtpData {
 public:
  virtual ~RtpData() = default;
  // 0 on success.
  virtual int32_t OnReceivedPayloadData(const uint8_t* payload_data,
                                        size_t payload_size,
                                        const WebRtcRTPHeader* rtp_header) = 0;
};

class RtpFeedback {
 public:
  virtual ~RtpFeedback() = default;
  // -1 on failure.
  virtual int32_t OnInitializeDecoder(int8_t payload_type,
                                      const char* payload_name,
                                      int frequency,
                                      size_t channels,
                                      uint32_t rate) = 0;
  virtual void OnIncomingSSRCChanged(uint32_t ssrc) = 0;
  virtual void OnIncomingCSRCChanged(uint32_t csrc, bool added) = 0;
};

// Does nothing; the feedback of a receiver made without one.
class NullRtpFeedback : public RtpFeedback {
 public:
  int32_t OnInitializeDecoder(int8_t,
                              const char*,
                              int,
                              size_t,
                              uint32_t) override {
    return 0;
  }
  void OnIncomingSSRCChanged(uint32_t) override {}
  void OnIncomingCSRCChanged(uint32_t, bool) override {}
};

// The process-wide do-nothing feedback.
RtpFeedback* NullObjectRtpFeedback();

class MediaExtensionDataObserver {
 public:
  virtual ~MediaExtensionDataObserver() = default;
  virtual void OnMediaExtensionData(const uint8_t data[8],
                                    int extension_type,
                                    size_t length,
                                    uint32_t ssrc) = 0;
};

class TelephoneEventHandler {
 public:
  virtual ~TelephoneEventHandler() = default;
  virtual void SetTelephoneEventForwardToDecoder(bool forward) = 0;
  virtual bool TelephoneEventForwardToDecoder() const = 0;
  virtual bool TelephoneEventPayloadType(int8_t payload_type) const = 0;
};

// What a stream that has gone quiet is taken for.
enum RTPAliveType { kRtpDead = 0, kRtpNoRtp = 1, kRtpAlive = 2 };

class RtpReceiver {
 public:
  static std::unique_ptr<RtpReceiver> CreateVideoReceiver(
      webrtc::Clock* clock,
      RtpData* incoming_payload_callback,
      RtpFeedback* incoming_messages_callback,
      RTPPayloadRegistry* rtp_payload_registry);
  static std::unique_ptr<RtpReceiver> CreateAudioReceiver(
      webrtc::Clock* clock,
      RtpData* incoming_payload_callback,
      RtpFeedback* incoming_messages_callback,
      RTPPayloadRegistry* rtp_payload_registry);

  virtual ~RtpReceiver() = default;

  virtual TelephoneEventHandler* GetTelephoneEventHandler() = 0;
  virtual int32_t RegisterReceivePayload(const CodecInst& audio_codec) = 0;
  virtual int32_t RegisterReceivePayload(const VideoCodec& video_codec) = 0;
  virtual int32_t DeRegisterReceivePayload(int8_t payload_type) = 0;
  // False for a packet of an unknown payload type (an empty one is a
  // keep-alive and accepted) or one its strategy cannot parse.
  virtual bool IncomingRtpPacket(const RTPHeader& rtp_header,
                                 const uint8_t* payload,
                                 size_t payload_length,
                                 RtpUtility::PayloadUnion payload_specific,
                                 bool in_order) = 0;
  virtual bool Timestamp(uint32_t* timestamp) const = 0;
  virtual bool LastReceivedTimeMs(int64_t* receive_time_ms) const = 0;
  virtual uint32_t SSRC() const = 0;
  virtual int32_t CSRCs(uint32_t array_of_csrc[kRtpCsrcSize]) const = 0;
  virtual int32_t Energy(uint8_t array_of_energy[kRtpCsrcSize]) const = 0;
  virtual void SetMediaExtensionDataObserver(
      MediaExtensionDataObserver* observer) = 0;

  // The media strategy's verdict on the last payload received (its length
  // without padding), were the stream to go quiet now.
  virtual RTPAliveType DeadOrAliveForTesting() const = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTP_RECEIVER_H_
