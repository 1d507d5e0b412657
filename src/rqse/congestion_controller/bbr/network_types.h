// The vocabulary the BBR controller shares with its owner and the feedback
// adapter: 64-bit value types for rates, sizes, durations and instants with
// their exact arithmetic, the records that go into and out of the
// controller, and the controller's fixed configuration.
//
// Arithmetic saturates at the 64-bit limits instead of overflowing: the
// times come from the network and a report with an absurd time must not be
// undefined behaviour. Within range every result is exactly as documented.
#ifndef RQSE_CONGESTION_CONTROLLER_BBR_NETWORK_TYPES_H_
#define RQSE_CONGESTION_CONTROLLER_BBR_NETWORK_TYPES_H_

#include <compare>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace webrtc_qos {

inline constexpr int64_t kPlusInfinity = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kMinusInfinity = std::numeric_limits<int64_t>::min();

// Millisecond value of a microsecond quantity: (v + 500) / 1000 for v >= 0
// and (v + 500) / 1000 - 1 below 0, truncating.
int64_t UsToMs(int64_t us);

// round(x), halves away from zero, clamped into int64 (NaN gives 0).
int64_t RoundToInt64(double x);
// Truncation toward zero, clamped into int64 (NaN gives 0).
int64_t TruncToInt64(double x);

int64_t SaturatingAdd(int64_t a, int64_t b);
int64_t SaturatingSub(int64_t a, int64_t b);

// One signed 64-bit quantity; `Tag` keeps the four kinds apart.
template <typename Tag>
struct Quantity {
  int64_t value = 0;

  constexpr Quantity() = default;
  constexpr explicit Quantity(int64_t v) : value(v) {}
  static constexpr Quantity PlusInfinity() { return Quantity(kPlusInfinity); }
  static constexpr Quantity Zero() { return Quantity(0); }

  constexpr bool IsPlusInfinity() const { return value == kPlusInfinity; }
  constexpr bool IsFinite() const {
    return value != kPlusInfinity && value != kMinusInfinity;
  }
  constexpr auto operator<=>(const Quantity&) const = default;
};

struct BitRateTag {};
struct ByteCountTag {};
struct DurationTag {};
struct TimePointTag {};

using BitRate = Quantity<BitRateTag>;      // bits per second
using ByteCount = Quantity<ByteCountTag>;  // bytes
using Duration = Quantity<DurationTag>;    // microseconds
using TimePoint = Quantity<TimePointTag>;  // microseconds

// Millisecond value of a duration or an instant (see UsToMs).
inline int64_t ToMs(Duration d) {
  return UsToMs(d.value);
}
inline int64_t ToMs(TimePoint t) {
  return UsToMs(t.value);
}
inline Duration Ms(int64_t ms) {
  return Duration(ms * 1000);
}

inline Duration operator-(TimePoint a, TimePoint b) {
  return Duration(SaturatingSub(a.value, b.value));
}
inline TimePoint operator+(TimePoint a, Duration d) {
  return TimePoint(SaturatingAdd(a.value, d.value));
}
inline TimePoint operator-(TimePoint a, Duration d) {
  return TimePoint(SaturatingSub(a.value, d.value));
}
inline Duration operator+(Duration a, Duration b) {
  return Duration(SaturatingAdd(a.value, b.value));
}
inline Duration operator-(Duration a, Duration b) {
  return Duration(SaturatingSub(a.value, b.value));
}
inline ByteCount operator+(ByteCount a, ByteCount b) {
  return ByteCount(SaturatingAdd(a.value, b.value));
}
inline ByteCount operator-(ByteCount a, ByteCount b) {
  return ByteCount(SaturatingSub(a.value, b.value));
}
inline Duration& operator+=(Duration& a, Duration b) {
  return a = a + b;
}
inline ByteCount& operator+=(ByteCount& a, ByteCount b) {
  return a = a + b;
}

// round(x * d), halves away from zero.
Duration operator*(Duration d, double x);
// round(x * b).
ByteCount operator*(ByteCount b, double x);
// round(x * (r / 8)) * 8: the product is formed in whole bytes per second.
BitRate operator*(BitRate r, double x);
inline Duration operator*(double x, Duration d) {
  return d * x;
}
inline ByteCount operator*(double x, ByteCount b) {
  return b * x;
}
inline BitRate operator*(double x, BitRate r) {
  return r * x;
}
// (b * 1000000 / d) * 8, truncating; 0 for a zero duration.
BitRate operator/(ByteCount b, Duration d);
// a = (r / 8) * d; (a + 500000) / 1000000, minus 1 when a is negative.
ByteCount operator*(BitRate r, Duration d);
inline ByteCount operator*(Duration d, BitRate r) {
  return r * d;
}

struct RateConstraints {
  TimePoint issued_at = TimePoint::PlusInfinity();
  std::optional<BitRate> min_rate;
  std::optional<BitRate> max_rate;
  std::optional<BitRate> starting_rate;
};

struct rqse_context;

// Given to the factory. The carried words are the owner's business; the
// controller reads the engine record only.
struct ControllerConfig {
  RateConstraints constraints;
  int64_t owner_word0 = 0;
  rqse_context* engine_record = nullptr;
  int64_t owner_word2 = 0;
  int64_t owner_word3 = 0;
};

struct RouteChangeReport {
  TimePoint issued_at = TimePoint::PlusInfinity();
  RateConstraints constraints;
};
struct ProcessTick {
  TimePoint issued_at = TimePoint::PlusInfinity();
};
struct ResetReport {
  TimePoint issued_at = TimePoint::PlusInfinity();
};

struct SentPacketInfo {
  TimePoint send_time = TimePoint::PlusInfinity();
  ByteCount size;
  int64_t extra = 0;
  // Probe-cluster data of the pacer; not read by the controller.
  int32_t pacing_info[4] = {-1, -1, -1, -1};
  int64_t sequence_number = 0;
  ByteCount data_in_flight;
  uint16_t media_sequence = 0;
  uint32_t media_key = 0;
};

struct PacketOutcome {
  SentPacketInfo sent_packet;
  TimePoint receive_time = TimePoint::PlusInfinity();
};

// One entry of the owner's per-stream view of the received packets.
struct ReceivedMediaEntry {
  int64_t transport_sequence_low16 = 0;
  int64_t media_sequence = 0;
  uint32_t media_key = 0;
};

struct FeedbackReport {
  TimePoint feedback_time = TimePoint::PlusInfinity();
  int64_t owner_word = 0;
  ByteCount data_in_flight;
  ByteCount prior_in_flight;
  // In feedback order: ascending transport sequence number.
  std::vector<PacketOutcome> packets;
  uint8_t feedback_sequence = 0;
  std::vector<int64_t> owner_list;

  std::vector<PacketOutcome> PacketsWithFeedback() const;
  // Receive time exactly plus infinity.
  std::vector<PacketOutcome> LostWithSendInfo() const;
  // Receive time neither plus infinity nor -1.
  std::vector<PacketOutcome> ReceivedWithSendInfo() const;
  std::map<uint32_t, std::vector<ReceivedMediaEntry>> ReceivedByMediaKey()
      const;
};

struct PacerWindows {
  TimePoint issued_at = TimePoint::PlusInfinity();
  ByteCount data_budget;
  Duration budget_interval;
  ByteCount padding_budget;

  BitRate pacing_rate() const { return data_budget / budget_interval; }
  BitRate padding_rate() const { return padding_budget / budget_interval; }
};

struct ProbeRequest {
  uint8_t bytes[32] = {};
};

struct LinkEstimate {
  TimePoint issued_at = TimePoint::PlusInfinity();
  BitRate bandwidth;
  Duration rtt;
  Duration estimate_period;
  uint8_t always_255 = 255;
  float loss_ratio_255 = 0;
  int32_t ori_rtt_ms = 0;
  bool valid = true;
};

struct TargetRateReport {
  TimePoint issued_at = TimePoint::PlusInfinity();
  LinkEstimate estimate;
  BitRate target_rate;
  int64_t trailing = 0;
};

struct ControlUpdate {
  std::optional<ByteCount> congestion_window;
  std::optional<PacerWindows> pacer_windows;
  std::vector<ProbeRequest> probe_clusters;  // always empty from BBR
  std::optional<TargetRateReport> target;
  std::optional<BitRate> raw_estimate;
  double pacing_gain = 1.0;
};

// Fixed at construction; nothing changes it afterwards.
struct BbrConfig {
  double probe_gain_offset = 0.25;
  double encoder_rate_gain = 1.0;
  double encoder_rate_gain_in_probe_rtt = 1.0;
  Duration startup_rtt_rise_limit = Duration::PlusInfinity();
  ByteCount initial_congestion_window{4300};
  ByteCount min_window{200};
  ByteCount max_window{1250000};
  bool target_from_pacing_rate = false;
  bool exit_startup_on_loss = false;
  int64_t startup_rounds = 3;
  bool recovery_limits_rate = true;
  bool slow_startup_after_loss = false;
  bool startup_without_recovery_window = false;
  bool hold_drain_until_drained = true;
  int32_t startup_recovery_phase = 1;
};

}  // namespace webrtc_qos

#endif  // RQSE_CONGESTION_CONTROLLER_BBR_NETWORK_TYPES_H_
