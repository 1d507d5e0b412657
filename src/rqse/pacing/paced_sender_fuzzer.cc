// libFuzzer target for the paced sender: the input is a script of inserts
// (both forms, arbitrary sizes, priorities, kinds, layers and times), rate,
// window and in-flight changes, probe clusters, layer drops and clean-ups,
// switch flips, a router that refuses at times, and passes on a simulated
// clock. No crash, no undefined behaviour, no pass that calls the router
// without end, and once the queues are drained every queued-byte figure is
// back to 0.
#include <stdint.h>
#include <stdlib.h>

#include "base/rtc_base/logging.h"
#include "base/system_wrappers/clock.h"
#include "rqse/gray_config.h"
#include "rqse/pacing/paced_sender.h"
#include "rqse/rqse_context.h"

namespace {

using namespace webrtc_qos;

// Turns the input bytes into numbers. Reading past the end yields zeros instead of failing, so a
// script cut off in the middle of a step still completes it.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  // Big-endian: bytes 0x01 0x02 read with Bits(2) give 258. With one byte 0x01 left, the same call
  // gives 256, and pos_ stops at size_.
  uint64_t Bits(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
      v = (v << 8) | (pos_ < size_ ? data_[pos_++] : 0);
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Packets and padding share one call counter, so a pass that alternates between the two still hits
// the limit.
class FuzzRouter : public PacedSender::PacketSender {
 public:
  bool TimeToSendPacket(uint32_t,
                        uint16_t,
                        int64_t,
                        bool,
                        const PacingInfo&) override {
    if (++calls_in_pass > 1000000)
      abort();  // a pass that never ends
    return accept;
  }
  uint64_t TimeToSendPadding(uint64_t bytes, const PacingInfo&) override {
    if (++calls_in_pass > 1000000)
      abort();
    // Accepting only half of the padding asked for exercises a partial answer; a request for 1
    // byte gets 0.
    return accept ? bytes / 2 : 0;
  }
  bool accept = true;
  int64_t calls_in_pass = 0;
};

// Every pass goes through here, because the counter must restart for the limit to apply to one
// pass and not to the whole script.
void Pass(PacedSender* pacer, FuzzRouter* router) {
  router->calls_in_pass = 0;
  pacer->Process();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A script can raise errors at will, for instance a bitrate of 0, and logging them would slow
  // each run.
  rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
  // The switches are global and outlive this call. Without the snapshot, one input's flips would
  // change how the next one runs.
  const GraySwitchValues saved = gray_switches.Snapshot();
  {
    // The start is in microseconds, so the clock reads 1000000 ms and capture times up to 1000 ms
    // in the past stay positive.
    webrtc::SimulatedClock clock(int64_t{1000000000});
    rqse_context context;
    FuzzRouter router;
    // Declared after the clock, context and router it points to, so it is destroyed before them.
    PacedSender pacer(&clock, &router, nullptr, &context);
    pacer.SetEstimatedBitrate(300000);
    Reader in(data, size);
    // Each step consumes at least its opcode byte, so the loop ends.
    while (!in.empty()) {
      switch (in.Bits(1) % 11) {
        case 0: {
          PacedPacketLayer layer{static_cast<int32_t>(in.Bits(1) % 5) - 1,
                                 (in.Bits(1) & 1) != 0};
          const uint64_t flags = in.Bits(1);
          // Priority runs from -1 to 4 and frame type from -1 to 5, so both go beyond the valid
          // values. Capture time runs from 1000 ms before now to 64535 ms after it, and size from
          // 0 to 16777215 bytes.
          pacer.InsertPacket(static_cast<int32_t>(in.Bits(1) % 6) - 1,
                             static_cast<uint32_t>(in.Bits(1) % 4),
                             static_cast<uint16_t>(in.Bits(2)),
                             static_cast<int64_t>(in.Bits(2)) - 1000 +
                                 clock.TimeInMilliseconds(),
                             in.Bits(3), flags & 1,
                             static_cast<int64_t>(in.Bits(1)),
                             static_cast<int32_t>(in.Bits(1) % 7) - 1,
                             (flags & 2) ? nullptr : &layer, (flags & 4) != 0,
                             (flags & 8) != 0);
          break;
        }
        case 1:
          // Capture time is not offset by the clock here: it runs from -1000 to 64535, which
          // covers negative and very old times.
          pacer.InsertPacket(static_cast<int32_t>(in.Bits(1) % 4),
                             static_cast<uint32_t>(in.Bits(1) % 4),
                             static_cast<uint16_t>(in.Bits(2)),
                             static_cast<int64_t>(in.Bits(2)) - 1000,
                             in.Bits(3), in.Bits(1) & 1);
          break;
        case 2: {
          clock.AdvanceTimeMicroseconds(static_cast<int64_t>(in.Bits(2)) * 10);
          // The extra byte is read only when no pass is due; an odd value then forces a pass ahead
          // of time.
          if (pacer.TimeUntilNextProcess() <= 0 || (in.Bits(1) & 1))
            Pass(&pacer, &router);
          break;
        }
        case 3:
          pacer.SetPacingRates(static_cast<uint32_t>(in.Bits(4)),
                               static_cast<uint32_t>(in.Bits(3)));
          break;
        case 4:
          pacer.SetEstimatedBitrate(static_cast<uint32_t>(in.Bits(4)));
          break;
        case 5:
          // A raw 0 becomes -1, which means no window. The in-flight figure can start as low as
          // -100000.
          pacer.SetCongestionWindow(static_cast<int64_t>(in.Bits(3)) - 1);
          pacer.SetOutstandingBytes(static_cast<int64_t>(in.Bits(3)) - 100000);
          pacer.SetInFlightDrainRate(static_cast<uint32_t>(in.Bits(3)));
          break;
        case 6: {
          // One byte drives both requests: 0xC2 (194) asks for a clean, then passes true with
          // layer 194 % 5 - 1 = 3.
          const uint64_t v = in.Bits(1);
          if (v & 0x80)
            pacer.CleanPacedAllVideoBuffer();
          pacer.SetDropTemporalLayer((v & 0x40) != 0,
                                     static_cast<int32_t>(v % 5) - 1);
          break;
        }
        case 7:
          pacer.AddProbeCluster(static_cast<int32_t>(in.Bits(4)));
          break;
        case 8: {
          const uint64_t v = in.Bits(1);
          gray_switches.enable_bbr = v & 1;
          gray_switches.enable_pace_sender_no_dup = (v & 2) != 0;
          gray_switches.enable_pace_sender_drop_t = (v & 4) != 0;
          gray_switches.enable_audio_bw_adpt = (v >> 3) & 1;
          gray_switches.enable_low_bw_for_min_pacing = (v & 16) != 0;
          gray_switches.enable_dropframebpsx2_when_net_ok = (v & 32) != 0;
          context.g_is_network_ok = (v & 64) != 0;
          context.g_rqse_is_pub_stream_have_screen = (v & 128) != 0;
          break;
        }
        case 9:
          // Refuses when the low two bits are both 0, and the answer holds until the next such
          // step. The gain runs from 0 to just under 4, with 64 giving 1.0.
          router.accept = (in.Bits(1) & 3) != 0;
          pacer.SetPaceGain(static_cast<double>(in.Bits(1)) / 64.0);
          break;
        default:
          PacedSender::FormatPacerStats(pacer.GetPacerStats());
          pacer.ExpectedQueueTimeMs();
          pacer.OldestQueueWaitMs();
          break;
      }
    }
    // Drain: every queue is served in BBR mode.
    gray_switches.enable_bbr = 1;
    // The script may have left the router refusing or the window full, and either could keep
    // packets queued through the drain.
    router.accept = true;
    pacer.SetCongestionWindow(-1);
    pacer.SetPacingRates(4000000000u, 0);
    // The bound turns a packet that never leaves into an abort below instead of a hang.
    for (int i = 0; i < 100000 && pacer.QueuedPacketCount() > 0; ++i) {
      clock.AdvanceTimeMilliseconds(100);
      Pass(&pacer, &router);
    }
    if (pacer.QueuedPacketCount() != 0)
      abort();
    // An empty queue does not prove the byte counts right: a wrong size subtracted on removal
    // would show up only here.
    const PacerStats s = pacer.GetPacerStats();
    if (s.audio_queued || s.audio_retrans_queued || s.video_queued ||
        s.video_retrans_queued || s.screen_queued || s.screen_retrans_queued)
      abort();
  }
  // Runs after the block has destroyed the pacer, so it never sees the switches change back.
  gray_switches.Restore(saved);
  return 0;
}
