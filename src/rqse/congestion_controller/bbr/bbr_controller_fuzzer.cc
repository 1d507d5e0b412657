// libFuzzer target for the BBR controller: the input is a script of sent
// packets, feedback reports (reordered, duplicated, empty, all lost, with
// absurd times), process ticks, constraints, resets, route changes and
// switch words, run on a simulated clock. No crash and no undefined
// behaviour, and after every message the pacing rate (once set) stays in
// [50000, 6000000] bit/s and the window in [200, 1250000] bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/congestion_controller/bbr/bbr_network_controller.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"

namespace {

using namespace webrtc_qos;

// Time moves only through AdvanceUs, so a given input replays with the same timestamps. The start
// value makes us() begin at 1000000, one second, not at zero.
class FuzzClock : public rtc::ClockInterface {
 public:
  int64_t TimeNanos() const override { return ns_; }
  void AdvanceUs(int64_t us) { ns_ += us * 1000; }
  int64_t us() const { return ns_ / 1000; }

 private:
  int64_t ns_ = int64_t{1000} * 1000 * 1000;
};

// Holds a plain pointer into the input, which must outlive the reader. Reading past the end yields
// zero bytes, so an operation cut short by the end of the input still runs to completion.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint64_t Bits(int bytes) {
    uint64_t v = 0;
    // The first byte read is the most significant: bytes 1 and 2 give 258 from Bits(2), and a lone
    // last byte 1 gives 256.
    for (int i = 0; i < bytes; ++i)
      v = (v << 8) | (pos_ < size_ ? data_[pos_++] : 0);
    return v;
  }
  uint8_t U8() { return static_cast<uint8_t>(Bits(1)); }
  // Mostly small, now and then any 64-bit value.
  int64_t Time(int64_t base) {
    const uint8_t kind = U8();
    if (kind < 8)
      return static_cast<int64_t>(Bits(8));
    if (kind < 16)
      return kPlusInfinity;
    if (kind < 24)
      return -1;
    // Lands between 255 ms before base and 6.5535 s after it, so times can run backwards slightly.
    return base + static_cast<int64_t>(Bits(2)) * 100 -
           static_cast<int64_t>(Bits(1)) * 1000;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void Check(const bbr::BbrNetworkController& c, const ControlUpdate& u) {
  const int64_t pacing = c.pacing_rate().value;
  // Zero means no rate has been set yet. The bounds repeat kMinPacingRate and kMaxPacingRate of
  // the controller and must change with them.
  if (pacing != 0 && (pacing < 50000 || pacing > 6000000)) {
    fprintf(stderr, "pacing %lld bit/s in mode %d\n",
            static_cast<long long>(pacing), c.mode());
    abort();
  }
  const int64_t window = c.congestion_window().value;
  if (window < 200 || window > 1250000)
    abort();
  // An update may carry no window, but one that does must agree with the controller's own state.
  if (u.congestion_window && *u.congestion_window != c.congestion_window())
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return true;
  }();
  (void)quiet;
  // The switches are global and libFuzzer runs many inputs in one process, so what case 8 sets
  // must not reach the next input.
  const GraySwitchValues saved = gray_switches.Snapshot();
  FuzzClock clock;
  rtc::ClockInterface* previous = rtc::SetClockForTesting(&clock);
  {
    // Declared before the controller, which keeps a pointer to it, so it is destroyed after it.
    // The inner block also ends the controller's life while the simulated clock is still
    // installed.
    rqse_context context;
    Reader in(data, size);
    ControllerConfig config;
    config.engine_record = &context;
    if (in.U8() & 1)
      config.constraints.max_rate = BitRate(static_cast<int64_t>(in.Bits(3)));
    auto controller = std::make_unique<bbr::BbrNetworkController>(config);
    std::vector<SentPacketInfo> sent;
    int64_t seq = 0;
    int64_t in_flight = 0;
    uint8_t feedback_seq = 0;
    while (!in.empty()) {
      const uint8_t op = in.U8();
      // Steps of 16 us, from no time at all up to about 1.05 s.
      clock.AdvanceUs(static_cast<int64_t>(in.Bits(2)) * 16);
      ControlUpdate u;
      switch (op % 9) {
        case 0:
        case 1:
        case 2: {  // a sent packet, sometimes out of order or far ahead
          SentPacketInfo p;
          const uint8_t step = in.U8();
          // Bytes 250 to 255 jump by anything from -65536 to 4294901759; the rest advance by one.
          seq += step < 250 ? 1 : static_cast<int64_t>(in.Bits(4)) - (1 << 16);
          p.sequence_number = seq;
          p.send_time =
              TimePoint(step == 249 ? in.Time(clock.us()) : clock.us());
          p.size = ByteCount(static_cast<int64_t>(in.Bits(2)) & 0x7FF);
          in_flight += p.size.value;
          p.data_in_flight = ByteCount(in_flight);
          sent.push_back(p);
          // Bounds memory on long inputs: at 4097 packets the oldest 2048 go and 2049 stay.
          if (sent.size() > 4096)
            sent.erase(sent.begin(), sent.begin() + 2048);
          u = controller->OnPacketSent(p);
          break;
        }
        case 3:
        case 4: {  // a feedback over some of the sent packets
          FeedbackReport f;
          f.feedback_time =
              TimePoint(in.U8() == 0 ? in.Time(clock.us()) : clock.us());
          // One value in eight repeats the previous number; before any feedback that wraps to 255.
          f.feedback_sequence = in.U8() < 32
                                    ? static_cast<uint8_t>(feedback_seq - 1)
                                    : feedback_seq++;
          f.prior_in_flight = ByteCount(in_flight);
          const size_t n = in.U8() % 80;
          for (size_t i = 0; i < n && !sent.empty(); ++i) {
            PacketOutcome o;
            // Packets are drawn with replacement and never removed, so a report can repeat a
            // packet, list packets in any order or cover ones already reported.
            o.sent_packet = sent[in.Bits(2) % sent.size()];
            const uint8_t r = in.U8();
            // The usual case is the midpoint of sending and now: sent at 1000000, reported at
            // 1200000, received at 1100000. Halving before adding keeps extreme send times from
            // overflowing.
            o.receive_time = r < 40   ? TimePoint::PlusInfinity()
                             : r < 48 ? TimePoint(-1)
                             : r < 56
                                 ? TimePoint(in.Time(clock.us()))
                                 : TimePoint(o.sent_packet.send_time.value / 2 +
                                             clock.us() / 2);
            f.packets.push_back(o);
          }
          // Halved whatever the report acknowledged, so the in-flight figure need not match the
          // packets listed.
          in_flight = in_flight / 2;
          f.data_in_flight = ByteCount(in_flight);
          u = controller->OnFeedbackReport(f);
          break;
        }
        case 5:
          u = controller->OnProcessInterval({TimePoint(clock.us())});
          break;
        case 6: {
          RateConstraints c;
          c.issued_at = TimePoint(clock.us());
          if (in.U8() & 1)
            c.max_rate = BitRate(static_cast<int64_t>(in.Bits(3)));
          // Drawn independently of the maximum, so the minimum may exceed it. A maximum below 21
          // puts the controller in audio mode.
          if (in.U8() & 1)
            c.min_rate = BitRate(static_cast<int64_t>(in.Bits(3)));
          controller->SetAudioMaxBitrate(
              BitRate(static_cast<int64_t>(in.Bits(2))));
          u = controller->OnRateConstraints(c);
          break;
        }
        case 7:
          if (in.U8() & 1) {
            u = controller->OnNetworkReset({TimePoint(clock.us())});
          } else {
            RouteChangeReport r;
            r.issued_at = TimePoint(clock.us());
            r.constraints.starting_rate =
                BitRate(static_cast<int64_t>(in.Bits(3)));
            u = controller->OnNetworkRouteChange(r);
          }
          break;
        case 8: {  // new switch words
          // Words other than 9 and 10 stay zero. No controller method is called here, so u stays
          // empty and Check sees only the existing state.
          rqse_gray_config words{};
          words.words[9] = static_cast<uint32_t>(in.Bits(4));
          words.words[10] = static_cast<uint32_t>(in.Bits(4));
          DecodeGrayConfig(nullptr, words);
          context.g_is_network_ok = (in.U8() & 1) != 0;
          break;
        }
      }
      Check(*controller, u);
    }
  }
  // The clock lives on this stack frame, so it must be uninstalled before returning.
  rtc::SetClockForTesting(previous);
  gray_switches.Restore(saved);
  return 0;
}
