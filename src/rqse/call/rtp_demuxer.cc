/*
 * Keeps a multimap from SSRC to sink pointers and fans each packet out to the matching entries.
 * One mutex covers registration and delivery, so a sink being removed is not in the middle of a
 * call from here once RemoveSink returns.
 */
#include "rqse/call/rtp_demuxer.h"

#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/rtp_packet.h"

namespace webrtc_qos {

RtpDemuxer::RtpDemuxer() = default;
RtpDemuxer::~RtpDemuxer() = default;

void RtpDemuxer::AddSink(uint32_t ssrc, RtpPacketSinkInterface* sink) {
  std::lock_guard<std::mutex> lock(lock_);
  auto range = sinks_.equal_range(ssrc);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == sink)
      return;
  }
  // A multimap places a new entry after those with an equal key, which gives delivery its
  // insertion order.
  sinks_.emplace(ssrc, sink);
}

bool RtpDemuxer::RemoveSink(const RtpPacketSinkInterface* sink) {
  std::lock_guard<std::mutex> lock(lock_);
  bool removed = false;
  for (auto it = sinks_.begin(); it != sinks_.end();) {
    if (it->second == sink) {
      // Erasing invalidates the iterator, so the loop continues from the one erase returns.
      it = sinks_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

bool RtpDemuxer::OnRtpPacket(const RtpPacketReceived& packet) {
  std::lock_guard<std::mutex> lock(lock_);
  // The received packet model carries no capture NTP time, so the line ends
  // at the marker bit.
  RTC_LOG(LS_VERBOSE) << "rqse rtp.demuxer"
                      << ", ssrc=" << packet.Ssrc()
                      << ", seq_num=" << packet.SequenceNumber()
                      << ", payload_t="
                      << static_cast<char>(packet.PayloadType())
                      << ", mb=" << packet.Marker();
  auto range = sinks_.equal_range(packet.Ssrc());
  for (auto it = range.first; it != range.second; ++it)
    it->second->OnRtpPacket(packet);
  return range.first != range.second;
}

}  // namespace webrtc_qos
