// The RTP end of one subscribed video stream: parses each packet, keeps
// receive statistics, unwraps RED (with ULPFEC or Reed-Solomon FEC inside)
// and RTX, depacketizes through the video RTP receiver, checks H.264/HEVC
// payloads with the parameter-set tracker and feeds the NACK module, the
// packet buffer and the reference finder, whose complete frames go to the
// receive stream. Sends the stream's RTCP feedback (receiver reports, NACK,
// PLI, RPSI, VBCM) through its own RTP/RTCP module.
//
//   RtpVideoStreamReceiver receiver(&transport, &rtt, router, &config,
//                                   &stats, process_thread, &nack_sender,
//                                   &key_frame_sender, &frames, &timing);
//   receiver.AddReceiveCodec(codec, {{"sprop-parameter-sets", "..."}});
//   receiver.StartReceive();
//   receiver.OnRtpPacket(packet);            // the network thread
//   receiver.FrameDecoded(picture_id);       // the decode path
//
// Threads: packets on the delivering thread; recovered packets also on the
// RS-FEC worker when there is one; NACK, key-frame and RTT calls from the
// module process thread; FrameDecoded from the decode path. The receive
// lock is never held across ReceivePacket, so the parts below lock for
// themselves.
#ifndef RQSE_VIDEO_RTP_VIDEO_STREAM_RECEIVER_H_
#define RQSE_VIDEO_RTP_VIDEO_STREAM_RECEIVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/rtc_base/critical_section.h"
#include "base/rtc_base/scoped_refptr.h"
#include "rqse/call/rtp_packet_sink_interface.h"
#include "rqse/common_types.h"
#include "rqse/rtp_rtcp/receive_statistics_impl.h"
#include "rqse/rtp_rtcp/recv_packet_statis.h"
#include "rqse/rtp_rtcp/rtcp_sender.h"
#include "rqse/rtp_rtcp/rtp_receiver.h"
#include "rqse/rtp_rtcp/sequence_number_util.h"
#include "rqse/utility/call_stats_observer.h"
#include "rqse/video/recovered_packet_receiver.h"
#include "rqse/video_coding/h264_sps_pps_tracker.h"
#include "rqse/video_coding/packet_buffer.h"
#include "rqse/video_coding/rtp_frame_reference_finder.h"
#include "rqse/video_coding/video_receiver.h"

namespace webrtc {
class Clock;
}

namespace rqse_qos {
class StatEventCallback;
}

namespace rtc {
class Thread;
}

namespace webrtc_qos {

struct rqse_context;
class ModuleRtpRtcpImpl;
class NackModule;
class NackSender;
class KeyFrameRequestSender;
class PacketRouter;
class ProcessThread;
class RemoteNtpTimeEstimator;
class RtcpRttStats;
class RtpHeaderParser;
class RTPPayloadRegistry;
class RSFecReceiverImpl;
class Transport;
class UlpfecReceiver;
class VCMTiming;

// Where the receive statistics proxy hears the receiver's parts: the
// receive statistics' RTP and RTCP figures and the module's RTCP packet
// counts. The proxy implements all three (pass it three times); any may be
// null.
struct VideoReceiveStatisticsSinks {
  RtcpStatisticsCallback* rtcp_statistics = nullptr;
  StreamDataCountersCallback* rtp_counters = nullptr;
  RtcpPacketTypeCounterObserver* rtcp_packet_types = nullptr;
};

// What the receiver reads of its stream's configuration.
struct RtpVideoStreamReceiverConfig {
  uint32_t remote_ssrc = 0;
  int32_t mode = 4;  // the call's header mode
  // Borrowed; read for duv_mode. May be null (duv mode 0).
  rqse_context* context = nullptr;
  // Receive-side RS-FEC: media packets are also given to the RS-FEC receiver
  // so that it can rebuild lost ones (on `rsfec_worker` when set).
  bool rsfec_receive = false;
  rtc::Thread* rsfec_worker = nullptr;
  // First packet and first key-frame packet events; may be null.
  rqse_qos::StatEventCallback* video_packet_callback = nullptr;
  void* notify_context = nullptr;
  int32_t nack_history_ms = 1000;
  int32_t ulpfec_payload_type = -1;
  int32_t red_payload_type = -1;
  int32_t red_rtx_payload_types[2] = {-1, -1};
  int32_t rsfec_payload_type = -1;
  RtcpMode rtcp_mode = RtcpMode::kReducedSize;
  std::vector<std::pair<std::string, int32_t>> extensions;  // (uri, id)
  uint32_t rtx_ssrc = 0;
};

class RtpVideoStreamReceiver : public RtpData,
                               public RecoveredPacketReceiver,
                               public RtpFeedback,
                               public RtpPacketSinkInterface,
                               public video_coding::OnReceivedFrameCallback,
                               public video_coding::OnCompleteFrameCallback,
                               public CallStatsObserver,
                               public VCMFrameTypeCallback,
                               public VCMPacketRequestCallback {
 public:
  // Bytes an RTX packet may have: the restore buffer's size.
  static constexpr size_t kMaxRtxPacketSize = 1500;
  static constexpr int64_t kPacketLogIntervalMs = 60000;
  static constexpr int64_t kLongGapMs = 200;

  // Pointers are borrowed and must outlive the receiver; `packet_router`,
  // `process_thread`, `rtt_stats` and `timing` may be null.
  RtpVideoStreamReceiver(Transport* rtcp_send_transport,
                         RtcpRttStats* rtt_stats,
                         PacketRouter* packet_router,
                         const RtpVideoStreamReceiverConfig* config,
                         const VideoReceiveStatisticsSinks& stats,
                         ProcessThread* process_thread,
                         NackSender* nack_sender,
                         KeyFrameRequestSender* keyframe_request_sender,
                         video_coding::OnCompleteFrameCallback* complete_frame,
                         VCMTiming* timing);
  ~RtpVideoStreamReceiver() override;
  RtpVideoStreamReceiver(const RtpVideoStreamReceiver&) = delete;
  RtpVideoStreamReceiver& operator=(const RtpVideoStreamReceiver&) = delete;

  // Stores `codec_params` for the payload type unless some are stored, then
  // registers the codec.
  bool AddReceiveCodec(const VideoCodec& codec,
                       const std::map<std::string, std::string>& codec_params);
  bool AddReceiveCodec(const VideoCodec& codec);

  bool IsUlpfecEnabled() const;
  bool IsRetransmissionsEnabled() const;
  void StartReceive();
  void StopReceive();
  // 0: network up (the configured RTCP mode); anything else: RTCP off.
  void SignalNetworkState(int32_t state);
  bool DeliverRtcp(const uint8_t* packet, size_t length);
  void RequestPacketRetransmit(const std::vector<uint16_t>& sequence_numbers);
  void FrameDecoded(uint16_t picture_id);
  void ClearNackUpToPicture(uint16_t picture_id);
  std::optional<int64_t> LastReceivedPacketMs() const;
  std::optional<int64_t> LastReceivedKeyframePacketMs() const;
  bool GetRecvPacketStatistics(RecvPacketStatis::Result* result);
  void SetVideoExtensionObserver(MediaExtensionDataObserver* observer);

  // RtpData: one depacketized payload; always 0.
  int32_t OnReceivedPayloadData(const uint8_t* payload,
                                size_t payload_size,
                                const WebRtcRTPHeader* rtp_header) override;
  // RtpPacketSinkInterface.
  void OnRtpPacket(const RtpPacketReceived& packet) override;
  // RecoveredPacketReceiver: slot 1 packets taken out of RED (or received
  // plainly), slot 2 packets the RS-FEC receiver rebuilt (counted first).
  void OnRecoveredPacket(const uint8_t* packet, size_t length) override;
  void OnRsfecRecoveredPacket(const uint8_t* packet, size_t length) override;
  // RtpFeedback: nothing to do for video.
  int32_t OnInitializeDecoder(int8_t,
                              const char*,
                              int,
                              size_t,
                              uint32_t) override {
    return 0;
  }
  void OnIncomingSSRCChanged(uint32_t) override {}
  void OnIncomingCSRCChanged(uint32_t, bool) override {}

  // Frame-type requests, sent as RTCP.
  int32_t RequestKeyFrame() override;
  int32_t RequestReferencePictureSelection(uint64_t value);
  int32_t SendVideoBackChannelMessage(uint64_t message);
  int32_t ResendPackets(const uint16_t* sequence_numbers,
                        uint16_t length) override;

  // OnReceivedFrameCallback / OnCompleteFrameCallback.
  void OnReceivedFrame(
      std::unique_ptr<video_coding::RtpFrameObject> frame) override;
  void OnCompleteFrame(
      std::unique_ptr<video_coding::RtpFrameObject> frame) override;
  // CallStatsObserver: the NACK module works with the largest RTT.
  void OnRttUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) override;

  ModuleRtpRtcpImpl* rtp_rtcp() const { return rtp_rtcp_.get(); }
  RtpReceiver* rtp_receiver() const { return rtp_receiver_.get(); }
  ReceiveStatistics* receive_statistics() const {
    return rtp_receive_statistics_.get();
  }
  NackModule* nack_module() const { return nack_module_.get(); }
  // For tests: the packet buffer's copy of packet `seq`.
  struct StoredPacket {
    std::vector<uint8_t> payload;
    int32_t times_nacked = -1;
  };
  std::optional<StoredPacket> StoredPacketForTesting(uint16_t seq);
  RTPPayloadRegistry* payload_registry_for_testing() {
    return rtp_payload_registry_.get();
  }
  size_t PictureMapSizeForTesting() const;
  int64_t last_decoded_frame_ms() const { return last_decoded_frame_ms_; }
  // Recovered packets refused because they were RED again.
  uint32_t dropped_nested_red() const { return dropped_nested_red_.load(); }
  int64_t first_decoded_frame_ms() const { return first_decoded_frame_ms_; }

 private:
  // Wrap-aware order of 16-bit picture ids: a before b when b is newer.
  struct PictureIdOlderFirst {
    bool operator()(uint16_t a, uint16_t b) const {
      return IsNewerSequenceNumber(b, a);
    }
  };

  int32_t duv_mode() const;
  bool rsfec_configured() const { return config_.rsfec_payload_type != -1; }
  void EnableReceiveRtpHeaderExtension(const std::string& uri, int32_t id);
  void ReceivePacket(const uint8_t* packet,
                     size_t length,
                     const RTPHeader& header,
                     bool in_order);
  void ParseAndHandleEncapsulatingHeader(const uint8_t* packet,
                                         size_t length,
                                         const RTPHeader& header);
  void ReceiveRestoredPacket(const uint8_t* packet,
                             size_t length,
                             int64_t arrival_ms);
  void CountFecPacket(const RTPHeader& header, size_t length);
  void NotifyReceiverOfFecPacket(const RTPHeader& header);
  bool IsPacketRetransmitted(const RTPHeader& header, bool in_order) const;
  bool InOrder(const RTPHeader& header) const;
  void InsertSpsPpsIntoTracker(uint8_t payload_type);
  void UpdateHistograms();

  webrtc::Clock* const clock_;
  const RtpVideoStreamReceiverConfig config_;
  PacketRouter* const packet_router_;
  ProcessThread* const process_thread_;
  std::unique_ptr<RemoteNtpTimeEstimator> ntp_estimator_;
  std::unique_ptr<RTPPayloadRegistry> rtp_payload_registry_;
  std::unique_ptr<RtpHeaderParser> rtp_header_parser_;
  std::unique_ptr<RtpReceiver> rtp_receiver_;
  std::unique_ptr<ReceiveStatistics> rtp_receive_statistics_;
  std::unique_ptr<UlpfecReceiver> ulpfec_receiver_;
  std::unique_ptr<RSFecReceiverImpl> rsfec_receiver_;

  rtc::CriticalSection receive_cs_;
  bool receiving_ = false;
  uint8_t restored_packet_[kMaxRtxPacketSize];
  bool restored_packet_in_use_ = false;
  int64_t last_packet_log_ms_ = -1;
  int64_t last_arrival_ms_ = 0;
  uint32_t long_gap_count_ = 0;

  std::unique_ptr<ModuleRtpRtcpImpl> rtp_rtcp_;
  video_coding::OnCompleteFrameCallback* const complete_frame_callback_;
  KeyFrameRequestSender* const keyframe_request_sender_;
  VCMTiming* const timing_;
  std::unique_ptr<NackModule> nack_module_;
  rtc::scoped_refptr<video_coding::PacketBuffer> packet_buffer_;
  std::unique_ptr<video_coding::RtpFrameReferenceFinder> reference_finder_;

  rtc::CriticalSection last_seq_num_cs_;
  std::map<uint16_t, uint16_t, PictureIdOlderFirst> last_seq_num_for_pic_id_;

  // Payloads arrive on the delivering thread and, for packets the RS-FEC
  // worker rebuilt, on that worker: this lock keeps the tracker and the
  // first-packet bookkeeping whole (never held into the packet buffer).
  rtc::CriticalSection payload_cs_;
  video_coding::H264SpsPpsTracker tracker_;
  std::map<uint8_t, std::map<std::string, std::string>> pt_codec_params_;
  int16_t last_payload_type_ = -1;
  std::atomic<bool> has_received_frame_{false};

  // The decode path's.
  int64_t last_decoded_frame_ms_ = 0;
  int64_t first_decoded_frame_ms_ = 0;

  bool first_packet_pending_ = true;
  bool first_key_packet_pending_ = true;
  int64_t first_packet_ms_ = 0;
  int64_t first_key_packet_ms_ = 0;
  const int64_t creation_ms_;
  RecvPacketStatis recv_packet_statis_;
  int64_t last_rtcp_report_ms_ = 0;
  std::atomic<uint32_t> dropped_nested_red_{0};
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_RTP_VIDEO_STREAM_RECEIVER_H_
