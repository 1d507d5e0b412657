// libFuzzer target for RTCPReceiver::IncomingPacket over arbitrary compound
// packets. The receiver has a main and a registered SSRC and every observer,
// so each handler and callback is reached; the first bytes pick the SSRCs
// the packet talks about and the link figures, so the blocks can match.
// Inputs are exact-size copies (ASan sees any over-read).
#include <stdint.h>
#include <string.h>

#include <list>
#include <vector>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/receive_statistics_impl.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "rqse/rtp_rtcp/rtcp_receiver.h"
#include "rqse/rtp_rtcp/rtp_rtcp_defines.h"

namespace {

using namespace webrtc_qos;

// One object plays every observer role the receiver takes, so the callbacks of a parsed packet all
// end up in the counter n. Handlers fold their arguments into n, which forces the passed values to
// be read, and some answers the receiver asks for are drawn from n, so they vary with what the
// input has triggered so far.
class Sink : public RTCPReceiver::ModuleRtpRtcp,
             public RtcpIntraFrameObserver,
             public RtcpBandwidthObserver,
             public TransportFeedbackObserver,
             public RtcpStatisticsCallback,
             public RtcpPacketTypeCounterObserver {
 public:
  explicit Sink(RTCPReceiver** receiver) : receiver_(receiver) {}
  void SetTmmbn(std::vector<rtcp::TmmbItem> set) override { n += set.size(); }
  void OnRequestSendReport() override { ++n; }
  // Bumps n, then answers from its lowest bit: from n = 0 the first call gives true, and a second
  // call with nothing in between gives false.
  bool TakeVideoDroppedFlag() override { return (++n & 1) != 0; }
  bool IsHardwareEncoder() override { return (n & 2) != 0; }
  void OnReceivedNack(const std::vector<uint16_t>& l) override {
    n += l.size();
  }
  void OnReceivedRtcpReportBlocks(
      const std::list<RTCPReportBlock>& b) override {
    n += b.size();
  }
  void OnReceivedIntraFrameRequest(uint32_t, bool) override { ++n; }
  void OnReceivedRPSI(uint32_t, uint64_t id, bool) override { n += id & 1; }
  void OnReceivedVBCM(uint32_t, uint8_t r) override { n += r; }
  void OnReceivedEstimatedBitrate(uint32_t b) override { n += b & 1; }
  void OnReceivedRtcpReceiverReport(const std::list<RTCPReportBlock>& b,
                                    int64_t rtt,
                                    int64_t) override {
    n += b.size() + (rtt & 1);
  }
  void AddPacket(uint32_t, uint16_t, uint64_t, const PacingInfo&) override {}
  void OnTransportFeedback(const rtcp::TransportFeedback& f) override {
    n += f.GetReceivedPackets().size();
  }
  void GetNetworkParameters(uint32_t*,
                            uint8_t*,
                            uint8_t*,
                            uint8_t*,
                            int64_t*,
                            uint8_t*,
                            uint64_t*) override {}
  std::vector<PacketFeedback> GetTransportFeedbackVector() const override {
    return {};
  }
  // Calls back into the receiver from inside the callback, which is allowed because lock_ is not
  // held at that point.
  void StatisticsUpdated(const RtcpStatistics& s, uint32_t) override {
    std::vector<RTCPReportBlock> blocks;
    (*receiver_)->StatisticsReceived(&blocks);
    n += s.jitter & 1;
  }
  void CNameChanged(const char* cname, uint32_t ssrc) override {
    // 256 bytes is the size CNAME requires of its caller.
    char buffer[256];
    (*receiver_)->CNAME(ssrc, buffer);
    // Walks the name up to its terminator, so a missing one shows up as an over-read.
    n += strlen(cname);
  }
  void RtcpPacketTypesCounterUpdated(uint32_t,
                                     const RtcpPacketTypeCounter& c) override {
    n += c.nack_packets & 1;
  }
  uint64_t n = 0;

 private:
  // Points to the caller's pointer because the sink must exist before the receiver is constructed;
  // it has to be filled in before a callback dereferences it.
  RTCPReceiver** receiver_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
  if (size < 4)
    return 0;
  // The switches are global and outlive one input, so they are saved here and restored at the end;
  // otherwise a result would depend on the inputs run earlier.
  const GraySwitchValues saved = gray_switches.Snapshot();
  {
    // Time starts at a fixed value and moves only in the loop, so an input replays identically.
    webrtc::SimulatedClock clock(int64_t{1000000000});
    rqse_context context;
    // Flags 0x05, for example, turn on video_ltr_enabled and receiver-only mode and leave the
    // other two options off.
    const uint8_t flags = data[0];
    gray_switches.video_ltr_enabled = flags & 1;
    gray_switches.enable_period_ltr_for_large_lossrate = (flags & 2) != 0;
    // Keeps the loss rate within 0 to 100.
    context.twcc_loss_rate = data[1] % 101;
    context.twcc_rtt = data[2] * 4;
    RTCPReceiver* receiver_ptr = nullptr;
    Sink sink(&receiver_ptr);
    RTCPReceiver receiver(&clock, (flags & 4) != 0, &sink, &sink, &sink, &sink,
                          &sink, &context);
    receiver_ptr = &receiver;
    receiver.RegisterRtcpStatisticsCallback(&sink);
    // Small SSRCs, so that arbitrary bytes name them often.
    receiver.SetSsrcs(1, {1, 2});
    receiver.SetRemoteSSRC(3);
    receiver.SetRtcpXrRrtrStatus((flags & 8) != 0);
    // The rest is a sequence of packets, each led by a 2-byte length.
    size_t pos = 3;
    while (pos + 2 <= size) {
      // Lengths stay below 1500: bytes 06 00 give 1536, which becomes 36.
      size_t len = (size_t{data[pos]} << 8 | data[pos + 1]) % 1500;
      pos += 2;
      // The loop condition keeps pos at or below size here, so the subtraction cannot wrap; a
      // final packet is cut to what remains.
      len = std::min(len, size - pos);
      const std::vector<uint8_t> packet(data + pos, data + pos + len);
      receiver.IncomingPacket(packet.data(), packet.size());
      pos += len;
      // Steps 0 to 10200 ms, using a byte already consumed; a few large steps pass the 25000 ms
      // TMMBR timeout.
      clock.AdvanceTimeMilliseconds(data[pos - (len ? 1 : 0) - 1] * 40);
      receiver.UpdateTmmbrTimers();
      int64_t rtt = 0;
      receiver.RTT(3, &rtt, &rtt, &rtt, &rtt);
      receiver.GetAndResetXrRrRtt(&rtt);
      bool owner = false;
      receiver.BoundingSet(&owner);
      rtcp::ReceiveTimeInfo info;
      receiver.LastReceivedXrReferenceTimeInfo(&info);
      receiver.RtcpRrTimeout(1000);
      receiver.RtcpRrSequenceNumberTimeout(1000);
    }
    receiver.RegisterRtcpStatisticsCallback(nullptr);
  }
  // Runs after the inner block, so the receiver is destroyed while this input's switches still
  // apply.
  gray_switches.Restore(saved);
  return 0;
}
