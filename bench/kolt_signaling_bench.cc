// Signaling delivery over a seeded lossy link, on a simulated clock: the
// reliable layer (ACKs, SACK/NACK, back-off resends) beside the recorder's
// fixed 100 ms resends until an answer comes back. Per run: 300 messages,
// one every 50 ms, 20 ms one-way delay, loss 0, 10 or 30 % both ways.
// Counters: p50/p99 delivery latency (ms of simulated time) and resends
// per message. Signaling is a few packets a second, so the figures that
// matter are these, not the wall time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "netsdk/common/logger.h"
#include "netsdk/signaling/kolt/reliable_signaling.h"

namespace {

// Message ids run from 100 to 399, one for each of these. The stop tests in both runs and the
// resend figure depend on this count.
constexpr int kMessages = 300;
constexpr int64_t kIntervalMs = 50;
// A packet and its answer take 40 ms together, well inside the recorder's resend interval, so
// without loss nothing is sent twice.
constexpr int64_t kDelayMs = 20;
constexpr int64_t kRecorderResendMs = 100;

// Time moves only when a run loop increments now_ms; nothing sleeps. The start value of 1000 ms
// reads as 1000000000 ns.
class SimClock : public rtc::ClockInterface {
 public:
  int64_t TimeNanos() const override { return now_ms * 1000000; }
  int64_t now_ms = 1000;
};

// Datagrams in flight, each dropped with probability `loss`.
class LossyLink {
 public:
  // Both runs pass the same seed, so every repeat of a run drops the same packets. The two runs
  // still differ from each other, as each send draws one number and they send different traffic.
  LossyLink(double loss, uint32_t seed) : loss_(loss), rng_(seed) {}
  void Send(int64_t now, int to, std::vector<uint8_t> bytes) {
    // The draw lies in [0, 1), so a loss of 0 never drops and 0.3 drops about three in ten. The
    // sender is not told.
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < loss_)
      return;
    flight_.push_back({now + kDelayMs, to, std::move(bytes)});
  }
  template <typename Deliver>
  void DeliverDue(int64_t now, Deliver deliver) {
    // The packet is taken off the queue before deliver runs, because deliver may call Send and
    // append to the same queue. Such a reply is due 20 ms later, so it cannot be delivered within
    // this call and the loop ends.
    while (!flight_.empty() && flight_.front().due <= now) {
      auto d = std::move(flight_.front());
      flight_.pop_front();
      deliver(d.to, d.bytes);
    }
  }

 private:
  struct InFlight {
    int64_t due;
    int to;
    std::vector<uint8_t> bytes;
  };
  double loss_;
  std::mt19937 rng_;
  std::deque<InFlight> flight_;  // equal delays keep FIFO order
};

std::vector<uint8_t> KoltPacket(uint16_t msg_id, uint8_t version) {
  // A 20-byte RTCP APP packet. Bytes 2 and 3 hold the RTCP length in 32-bit words minus one, 4
  // here, so a change of size must change them too. The message id sits big-endian in bytes 14 and
  // 15: 300 becomes 1, 44.
  std::vector<uint8_t> p = {0x8B,
                            204,
                            0,
                            4,
                            1,
                            2,
                            3,
                            4,
                            'N',
                            'O',
                            'T',
                            'I',
                            version,
                            0,
                            static_cast<uint8_t>(msg_id >> 8),
                            static_cast<uint8_t>(msg_id),
                            19,
                            0,
                            1,
                            2};
  return p;
}

uint16_t MsgIdOf(const uint8_t* p, size_t n) {
  // Reads the id back from where KoltPacket puts it. A packet too short to hold one gives 0, which
  // is outside the range of ids in use.
  return n >= 16 ? static_cast<uint16_t>(p[14] << 8 | p[15]) : 0;
}

struct Figures {
  double p50 = 0, p99 = 0, resends = 0;
};

// Latencies come by value because they are sorted here. With 300 entries p50 is element 150 and
// p99 element 297; both indexes stay below the size for any non-empty list. If nothing was
// delivered the percentiles stay 0.
Figures Summarise(std::vector<int64_t> latencies, int64_t sends) {
  Figures f;
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    f.p50 = static_cast<double>(latencies[latencies.size() / 2]);
    f.p99 = static_cast<double>(latencies[latencies.size() * 99 / 100]);
  }
  // The first send of each message is not a resend: 360 sends for 300 messages give 0.2.
  f.resends = static_cast<double>(sends - kMessages) / kMessages;
  return f;
}

// One side of the reliable run: a layer whose packets go on the link.
class Side : public zephnet::RtcpAppSignalReliableCallback,
             public zephnet::ReliableSignalingTimeoutMsg::MsgHandler {
 public:
  // The layer keeps calling back into this object, so a Side must stay at its address for the
  // whole run. The id is 0 or 1 and is also the index into the sides array in RunReliable.
  Side(int id, SimClock* clock, LossyLink* link)
      : id_(id), clock_(clock), link_(link) {
    layer.SetCallback(this);
    layer.SetTimeoutHandler(this);
  }
  int SendDataForSignalReliable(const uint8_t* d,
                                size_t n,
                                int,
                                const std::string&,
                                uint16_t) override {
    // Packets whose low five bits are 30 still go on the link and can be lost, but they are left
    // out of the count behind the resend figure.
    if ((d[0] & 0x1F) != 30)
      ++data_sends;
    // 1 - id_ names the other side. The bytes are copied because the datagram stays in flight
    // after this call returns.
    link_->Send(clock_->now_ms, 1 - id_, std::vector<uint8_t>(d, d + n));
    return 0;
  }
  void RecvDataForSignalReliable(const uint8_t* d, size_t n) override {
    // Only the receiving side sets a handler, and calling an empty std::function would throw.
    if (on_message)
      on_message(MsgIdOf(d, n));
  }
  void OnMsgAcked(uint16_t) override {}
  void OnTransportSnAcked(uint16_t) override {}
  void SendMsgDelayedMs(
      const rtc::scoped_refptr<zephnet::ReliableSignalingTimeoutMsg>& m,
      int64_t delay) override {
    // No real timer is started. The message waits in timers, which holds a reference to it, until
    // FireDue finds its time reached on the simulated clock.
    m->due_time_ms = clock_->now_ms + delay;
    timers.push_back(m);
  }
  void RemoveMsg(zephnet::ReliableSignalingTimeoutMsg* m) override {
    timers.erase(std::remove_if(timers.begin(), timers.end(),
                                [m](const auto& t) { return t.get() == m; }),
                 timers.end());
  }
  void FireDue() {
    // Due messages are first moved to a list of their own, because TransactionTimeout can come
    // back into SendMsgDelayedMs or RemoveMsg and change timers, which would invalidate the
    // iterator. The list also keeps each message alive during its call. Removing a message already
    // moved here does not stop its timeout.
    std::vector<rtc::scoped_refptr<zephnet::ReliableSignalingTimeoutMsg>> due;
    for (auto it = timers.begin(); it != timers.end();) {
      if ((*it)->due_time_ms <= clock_->now_ms) {
        due.push_back(*it);
        it = timers.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& t : due)
      layer.TransactionTimeout(t->sn, t->msg_id);
  }

  zephnet::RtcpAppSignalReliable layer;
  std::vector<rtc::scoped_refptr<zephnet::ReliableSignalingTimeoutMsg>> timers;
  std::function<void(uint16_t)> on_message;
  int64_t data_sends = 0;

 private:
  int id_;
  SimClock* clock_;
  LossyLink* link_;
};

Figures RunReliable(double loss) {
  SimClock clock;
  // The layer takes its time from rtc's global clock, so the simulated one is installed before the
  // two sides are built.
  rtc::SetClockForTesting(&clock);
  LossyLink link(loss, 48);
  Side a(0, &clock, &link), b(1, &clock, &link);
  std::map<uint16_t, int64_t> sent_at;
  std::vector<int64_t> latencies;
  // Each message handed up adds one latency, and the stop test below compares their number with
  // kMessages.
  b.on_message = [&](uint16_t id) {
    latencies.push_back(clock.now_ms - sent_at[id]);
  };
  Side* sides[] = {&a, &b};
  // Sending takes 300 * 50 = 15000 ms, and another 60000 ms is left for late resends. This bounds
  // the run even when some message never gets through.
  const int64_t end = clock.now_ms + kMessages * kIntervalMs + 60000;
  int next = 0;
  int64_t next_send = clock.now_ms;
  // Each step is 1 ms: send what is due, deliver arrivals, then fire timers. Arrivals go first so
  // that an acknowledgement landing in this step is handled before a timeout due in the same step.
  for (; clock.now_ms < end; ++clock.now_ms) {
    if (next < kMessages && clock.now_ms >= next_send) {
      const uint16_t id = static_cast<uint16_t>(100 + next);
      const auto p = KoltPacket(id, 3);
      sent_at[id] = clock.now_ms;
      a.layer.SendMsgForReliable(p.data(), p.size(), true, 0, "", id, true);
      ++next;
      // The schedule advances from the planned time, so sends stay exactly 50 ms apart: 1000,
      // 1050, up to 15950.
      next_send += kIntervalMs;
    }
    link.DeliverDue(clock.now_ms, [&](int to, const std::vector<uint8_t>& d) {
      sides[to]->layer.OnReceiveData(d.data(), d.size());
    });
    a.FireDue();
    b.FireDue();
    // Delivery of everything is not enough to stop. The sender's window must be empty too, or
    // resends caused by lost acknowledgements would be missing from the count.
    if (next == kMessages && static_cast<int>(latencies.size()) == kMessages &&
        a.layer.window().size() == 0) {
      break;
    }
  }
  // The global clock points at a local variable, so it must be reset before this function returns.
  rtc::SetClockForTesting(nullptr);
  return Summarise(latencies, a.data_sends);
}

Figures RunRecorder(double loss) {
  SimClock clock;
  LossyLink link(loss, 48);
  std::map<uint16_t, int64_t> sent_at, last_send;
  std::map<uint16_t, bool> delivered, answered;
  std::vector<int64_t> latencies;
  int64_t sends = 0;
  const int64_t end = clock.now_ms + kMessages * kIntervalMs + 60000;
  int next = 0;
  int64_t next_send = clock.now_ms;
  // Counts and timestamps each copy of a message, first or repeated. Answers go straight to
  // link.Send, so they do not add to sends.
  auto send = [&](uint16_t id) {
    ++sends;
    last_send[id] = clock.now_ms;
    link.Send(clock.now_ms, 1, KoltPacket(id, 2));
  };
  for (; clock.now_ms < end; ++clock.now_ms) {
    if (next < kMessages && clock.now_ms >= next_send) {
      const uint16_t id = static_cast<uint16_t>(100 + next);
      sent_at[id] = clock.now_ms;
      send(id);
      ++next;
      next_send += kIntervalMs;
    }
    link.DeliverDue(clock.now_ms, [&](int to, const std::vector<uint8_t>& d) {
      const uint16_t id = MsgIdOf(d.data(), d.size());
      if (to == 1) {
        // Only the first copy to arrive sets the latency; later copies are answered but not
        // measured.
        if (!delivered[id]) {
          delivered[id] = true;
          latencies.push_back(clock.now_ms - sent_at[id]);
        }
        link.Send(clock.now_ms, 0, d);  // the server answers every copy
      } else {
        answered[id] = true;
      }
    });
    bool pending = false;
    // Goes through every message sent so far. Calling send inside the loop is fine, as it only
    // overwrites the time of a key already in the map, which leaves the iteration valid.
    for (auto& [id, t] : last_send) {
      if (answered[id])
        continue;
      pending = true;
      // The comparison is strict and a step is 1 ms, so an unanswered message goes out again 101
      // ms after its last copy.
      if (clock.now_ms - t > kRecorderResendMs)
        send(id);
    }
    if (next == kMessages && !pending)
      break;
  }
  return Summarise(latencies, sends);
}

void Report(benchmark::State& state, const Figures& f) {
  state.counters["p50_ms"] = f.p50;
  state.counters["p99_ms"] = f.p99;
  state.counters["resends_per_msg"] = f.resends;
}

void BM_KoltReliableLayer(benchmark::State& state) {
  zephnet::Logger::Instance().SetLogParam(nullptr, nullptr, -1, false);
  Figures f;
  // The argument is a loss percentage, so 30 becomes 0.3. The figures kept are those of the last
  // pass.
  for (auto _ : state)
    f = RunReliable(state.range(0) / 100.0);
  Report(state, f);
}

void BM_KoltRecorderResends(benchmark::State& state) {
  Figures f;
  for (auto _ : state)
    f = RunRecorder(state.range(0) / 100.0);
  Report(state, f);
}

}  // namespace

// One pass is enough: the counters come from simulated time and a fixed seed, so repeating would
// give the same figures.
BENCHMARK(BM_KoltReliableLayer)->Arg(0)->Arg(10)->Arg(30)->Iterations(1);
BENCHMARK(BM_KoltRecorderResends)->Arg(0)->Arg(10)->Arg(30)->Iterations(1);
