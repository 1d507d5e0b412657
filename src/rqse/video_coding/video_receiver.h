// The decoder-side state of a video receive stream whose frames are decoded
// by the QoS bridge: the long-term-reference state of the latest decode
// result, the key-frame request a bad decode result schedules (sent on the
// next 500 ms tick of the module process thread, again on the following
// tick when it fails), the hand-over of each pulled frame to the stream,
// and the playout-delay settings of the timing.
//
// Threads: Process and TimeUntilNextProcess on the module process thread;
// HandleDecodeResult, OnFramePulled and the state setters on the bridge's
// pulling thread. The process lock guards the callbacks and the LTR state.
#ifndef RQSE_VIDEO_CODING_VIDEO_RECEIVER_H_
#define RQSE_VIDEO_CODING_VIDEO_RECEIVER_H_

#include <cstdint>
#include <string>

#include "base/rtc_base/critical_section.h"
#include "rqse/utility/process_thread.h"

namespace webrtc {
class Clock;
}

namespace webrtc_qos {

struct CodecSpecificInfo;
struct EncodedImage;
class VCMReceiveStatisticsCallback;
class VCMTiming;

namespace video_coding {
class FrameObject;
}

// Asks the sender for a key frame (the RTP receiver implements it).
class VCMFrameTypeCallback {
 public:
  virtual ~VCMFrameTypeCallback() = default;
  // 0 or more when the request went out.
  virtual int32_t RequestKeyFrame() = 0;
};

// Asks the sender for lost packets again.
class VCMPacketRequestCallback {
 public:
  virtual ~VCMPacketRequestCallback() = default;
  virtual int32_t ResendPackets(const uint16_t* sequence_numbers,
                                uint16_t length) = 0;
};

// Takes each frame the bridge pulled (the receive stream's OnPulledImage).
class PulledImageSink {
 public:
  virtual ~PulledImageSink() = default;
  virtual void OnPulledImage(const EncodedImage& image,
                             const CodecSpecificInfo* codec_specific_info) = 0;
};

namespace vcm {

// A period and when it last ran.
class VCMProcessTimer {
 public:
  VCMProcessTimer(int64_t period_ms, webrtc::Clock* clock);
  int64_t Period() const { return period_ms_; }
  // Never negative.
  int64_t TimeUntilProcess() const;
  void Processed();

 private:
  const int64_t period_ms_;
  webrtc::Clock* const clock_;
  int64_t latest_ms_;
};

class VideoReceiver : public Module {
 public:
  // A recovery frame for a long-term reference carries an RPSI value with
  // this bit or above: its acknowledgement is pending, no key frame needed.
  static constexpr int64_t kLtrRecoveryRpsi = int64_t{1} << 47;

  // `timing` and `sink` are borrowed (`sink` may be null).
  VideoReceiver(webrtc::Clock* clock,
                VCMTiming* timing,
                PulledImageSink* sink,
                const std::string& track_name);
  ~VideoReceiver() override;

  int32_t SetReceiveStatisticsCallback(
      VCMReceiveStatisticsCallback* receive_stats);
  int32_t SetFrameTypeCallback(VCMFrameTypeCallback* frame_type_callback);
  int32_t SetPacketRequestCallback(VCMPacketRequestCallback* callback);

  int64_t TimeUntilNextProcess() override;
  void Process() override;

  // Asks the frame-type callback for a key frame now; a request that went
  // out clears the scheduled one.
  int32_t RequestKeyFrame();

  // The LTR state reported with the latest decode result.
  void SetDecodeState(int32_t last_idr_number,
                      int32_t current_frame_number,
                      int64_t rpsi_value,
                      uint8_t send_rpsi);
  void SetLastCorrectlyDecodedFrameNumber(int32_t frame_number);
  int32_t last_idr_number() const;
  int32_t current_frame_number() const;
  int32_t last_correctly_decoded_frame_number() const;
  int64_t rpsi_value() const;
  uint8_t send_rpsi() const;

  // Schedules a key-frame request for an error or an incomplete frame,
  // unless an LTR recovery is being acknowledged. Returns the error for a
  // complete frame, 0 for an incomplete one, `result` when it decoded.
  int32_t HandleDecodeResult(int32_t result, bool complete);
  bool key_request_scheduled() const;

  // Hands the frame's image to the sink.
  void OnFramePulled(const video_coding::FrameObject& frame);

  void SetMinimumPlayoutDelay(int min_playout_delay_ms);
  void SetRenderDelay(int render_delay_ms);
  int CurrentDelay() const;

 private:
  int32_t last_idr_number_ = -1;
  int32_t current_frame_number_ = 0;
  int32_t last_correctly_decoded_frame_number_ = -1;
  int64_t rpsi_value_ = 0;
  uint8_t send_rpsi_ = 0;

  webrtc::Clock* const clock_;
  rtc::CriticalSection process_crit_;
  VCMTiming* const timing_;
  VCMFrameTypeCallback* frame_type_callback_ = nullptr;
  VCMReceiveStatisticsCallback* receive_stats_callback_ = nullptr;
  VCMPacketRequestCallback* packet_request_callback_ = nullptr;
  bool schedule_key_request_ = false;
  PulledImageSink* const sink_;
  VCMProcessTimer receive_stats_timer_;
  VCMProcessTimer retransmission_timer_;
  VCMProcessTimer key_request_timer_;
  const std::string track_name_;
};

}  // namespace vcm
}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_CODING_VIDEO_RECEIVER_H_
