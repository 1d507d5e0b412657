/*
 * Records what the send path tells its neighbours, so that a test can check it afterwards. Calls
 * append to vectors under a mutex, and the getters return copies taken under the same mutex, so a
 * test may read while another thread sends. The answers given back are preset by the test or
 * fixed, and do not depend on what was recorded.
 */
#include "rqse/testing/send_path_fakes.h"

#include "base/rtc_base/time_utils.h"
#include "testing/pcap_writer.h"

namespace webrtc_qos::testing {

// The bytes are copied, so the caller may reuse its buffer as soon as this returns.
bool CaptureTransport::SendRtp(const uint8_t* packet,
                               size_t length,
                               const PacketOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.push_back({std::vector<uint8_t>(packet, packet + length), options,
                   false, rtc::TimeMicros()});
  return result_;
}

bool CaptureTransport::SendRtcp(const uint8_t* packet, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.push_back({std::vector<uint8_t>(packet, packet + length),
                   PacketOptions(), true, rtc::TimeMicros()});
  return result_;
}

std::vector<CaptureTransport::Sent> CaptureTransport::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

bool CaptureTransport::WritePcap(const std::string& path) const {
  ::test::PcapWriter pcap(path);
  if (!pcap.ok())
    return false;
  // sent() hands over a snapshot, so the mutex is not held during file writes and sends can go on;
  // packets added after this point are not in the file. Each record keeps the time of its send,
  // not of the writing.
  for (const Sent& s : sent()) {
    const uint16_t port = s.rtcp ? kRtcpPort : kRtpPort;
    if (!pcap.WriteUdp(s.bytes.data(), s.bytes.size(), s.time_us, 40000,
                       port)) {
      return false;
    }
  }
  pcap.Close();
  return true;
}

void RecordingPacer::InsertPacket(int32_t priority,
                                  uint32_t ssrc,
                                  uint16_t sequence_number,
                                  int64_t capture_time_ms,
                                  uint64_t bytes,
                                  bool retransmission) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The values are positional and must follow the field order of Inserted. The first false sets
  // `extended`, which tells a test that this shorter overload was called and that the remaining
  // fields are just defaults.
  inserted_.push_back({priority, ssrc, sequence_number, capture_time_ms, bytes,
                       retransmission, false, 0, 0, PacedPacketLayer(), false,
                       false});
}

void RecordingPacer::InsertPacket(int32_t priority,
                                  uint32_t ssrc,
                                  uint16_t sequence_number,
                                  int64_t capture_time_ms,
                                  uint64_t bytes,
                                  bool retransmission,
                                  int64_t resend_no,
                                  int32_t frame_type,
                                  const PacedPacketLayer* layer,
                                  bool is_screen,
                                  bool marker) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The layer is copied by value, so the record does not depend on the caller's object living on.
  // A null layer is recorded as a default one and cannot be told apart from it later.
  inserted_.push_back({priority, ssrc, sequence_number, capture_time_ms, bytes,
                       retransmission, true, resend_no, frame_type,
                       layer ? *layer : PacedPacketLayer(), is_screen, marker});
}

void RecordingPacer::SetDropTemporalLayer(bool is_screen, int32_t tid) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_requests_.emplace_back(is_screen, tid);
}

std::vector<RecordingPacer::Inserted> RecordingPacer::inserted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inserted_;
}

std::vector<std::pair<bool, int32_t>> RecordingPacer::drop_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return drop_requests_;
}

void RecordingFeedbackObserver::AddPacket(uint32_t ssrc,
                                          uint16_t sequence_number,
                                          uint64_t length,
                                          const PacingInfo&) {
  std::lock_guard<std::mutex> lock(mutex_);
  added_.push_back({ssrc, sequence_number, length});
}

// Answers from `params` whatever was recorded. No output pointer may be null, as each is written
// without a check. The mutex does not cover `params`, so set it before another thread can call
// this.
void RecordingFeedbackObserver::GetNetworkParameters(
    uint32_t* bitrate_bps,
    uint8_t* congestion_loss_rate,
    uint8_t* background_loss_rate,
    uint8_t* more_like_congestion,
    int64_t* rtt_ms,
    uint8_t* downlink_loss_rate,
    uint64_t* carried_value) {
  *bitrate_bps = params.bitrate_bps;
  *congestion_loss_rate = params.congestion_loss_rate;
  *background_loss_rate = params.background_loss_rate;
  *more_like_congestion = params.more_like_congestion;
  *rtt_ms = params.rtt_ms;
  *downlink_loss_rate = params.downlink_loss_rate;
  *carried_value = params.carried_value;
}

// Stays empty even after feedback has arrived, since OnTransportFeedback keeps nothing.
std::vector<PacketFeedback>
RecordingFeedbackObserver::GetTransportFeedbackVector() const {
  return {};
}

std::vector<RecordingFeedbackObserver::Added> RecordingFeedbackObserver::added()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  return added_;
}

}  // namespace webrtc_qos::testing
