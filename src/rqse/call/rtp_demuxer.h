// Routes received RTP packets to the sinks registered for their SSRC. The
// call owns one for audio and one for video.
//
// Sinks are called with the demuxer's lock held, on the delivering thread:
// a sink must not add or remove sinks of the same demuxer from OnRtpPacket.
#ifndef RQSE_CALL_RTP_DEMUXER_H_
#define RQSE_CALL_RTP_DEMUXER_H_

#include <cstdint>
#include <map>
#include <mutex>

#include "rqse/call/rtp_packet_sink_interface.h"

namespace webrtc_qos {

class RtpDemuxer {
 public:
  RtpDemuxer();
  ~RtpDemuxer();
  RtpDemuxer(const RtpDemuxer&) = delete;
  RtpDemuxer& operator=(const RtpDemuxer&) = delete;

  // One (SSRC, sink) pair is kept at most once; one sink may serve several
  // SSRCs and one SSRC several sinks.
  void AddSink(uint32_t ssrc, RtpPacketSinkInterface* sink);
  // Removes the sink under every SSRC; true when anything was removed.
  bool RemoveSink(const RtpPacketSinkInterface* sink);
  // Hands the packet to each sink of its SSRC in insertion order; false
  // when there was none.
  bool OnRtpPacket(const RtpPacketReceived& packet);

 private:
  std::mutex lock_;
  std::multimap<uint32_t, RtpPacketSinkInterface*> sinks_;
};

}  // namespace webrtc_qos

#endif  // RQSE_CALL_RTP_DEMUXER_H_
