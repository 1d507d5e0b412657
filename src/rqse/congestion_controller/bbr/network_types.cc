/*
 * Implements the saturating arithmetic behind the value types and the lists derived from a
 * feedback report. Integer operations form their result in 128 bits and narrow it through
 * Clamp128, while double factors go through RoundToInt64, which clamps as well and turns NaN into
 * 0. The report methods filter the packet vector afresh on each call and return copies, leaving
 * the report unchanged.
 */
#include "rqse/congestion_controller/bbr/network_types.h"

#include <cmath>

namespace webrtc_qos {
namespace {

int64_t Clamp128(__int128 v) {
  if (v > kPlusInfinity)
    return kPlusInfinity;
  if (v < kMinusInfinity)
    return kMinusInfinity;
  return static_cast<int64_t>(v);
}

// 2^63 as a double: the first value that no longer fits.
constexpr double kTwo63 = 9223372036854775808.0;

}  // namespace

int64_t UsToMs(int64_t us) {
  // Widened before the addition, since 500 more than a value near the int64 maximum would
  // overflow.
  const __int128 shifted = static_cast<__int128>(us) + 500;
  const int64_t ms = static_cast<int64_t>(shifted / 1000);
  return us >= 0 ? ms : ms - 1;
}

int64_t TruncToInt64(double x) {
  if (std::isnan(x))
    return 0;
  if (x >= kTwo63)
    return kPlusInfinity;
  // Strictly less: -2^63 itself fits in int64 and goes through the cast, whereas +2^63 does not
  // fit and is clamped above.
  if (x < -kTwo63)
    return kMinusInfinity;
  return static_cast<int64_t>(x);
}

int64_t RoundToInt64(double x) {
  return TruncToInt64(std::round(x));
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  return Clamp128(static_cast<__int128>(a) + b);
}

int64_t SaturatingSub(int64_t a, int64_t b) {
  return Clamp128(static_cast<__int128>(a) - b);
}

Duration operator*(Duration d, double x) {
  return Duration(RoundToInt64(x * static_cast<double>(d.value)));
}

ByteCount operator*(ByteCount b, double x) {
  return ByteCount(RoundToInt64(x * static_cast<double>(b.value)));
}

BitRate operator*(BitRate r, double x) {
  const int64_t bytes = RoundToInt64(x * static_cast<double>(r.value / 8));
  return BitRate(Clamp128(static_cast<__int128>(bytes) * 8));
}

BitRate operator/(ByteCount b, Duration d) {
  if (d.value == 0)
    return BitRate(0);
  const __int128 per_second =
      static_cast<__int128>(b.value) * 1000000 / d.value;
  return BitRate(Clamp128(per_second * 8));
}

ByteCount operator*(BitRate r, Duration d) {
  // The magnitude is at most 2^123, so neither the product nor the rounding term can overflow 128
  // bits.
  const __int128 a = static_cast<__int128>(r.value / 8) * d.value;
  __int128 bytes = (a + 500000) / 1000000;
  if (a < 0)
    bytes -= 1;
  return ByteCount(Clamp128(bytes));
}

std::vector<PacketOutcome> FeedbackReport::PacketsWithFeedback() const {
  return packets;
}

std::vector<PacketOutcome> FeedbackReport::LostWithSendInfo() const {
  std::vector<PacketOutcome> lost;
  for (const PacketOutcome& p : packets) {
    if (p.receive_time.IsPlusInfinity())
      lost.push_back(p);
  }
  return lost;
}

std::vector<PacketOutcome> FeedbackReport::ReceivedWithSendInfo() const {
  std::vector<PacketOutcome> received;
  for (const PacketOutcome& p : packets) {
    // -1 marks a packet the adapter could not place; it is in neither list.
    if (!p.receive_time.IsPlusInfinity() && p.receive_time.value != -1)
      received.push_back(p);
  }
  return received;
}

std::map<uint32_t, std::vector<ReceivedMediaEntry>>
FeedbackReport::ReceivedByMediaKey() const {
  std::map<uint32_t, std::vector<ReceivedMediaEntry>> out;
  for (const PacketOutcome& p : ReceivedWithSendInfo()) {
    const SentPacketInfo& s = p.sent_packet;
    // The transport number is cut to 16 bits, so 0x10003 is listed as 3. Entries under one key
    // keep feedback order.
    out[s.media_key].push_back({s.sequence_number & 0xFFFF,
                                static_cast<int64_t>(s.media_sequence),
                                s.media_key});
  }
  return out;
}

}  // namespace webrtc_qos
