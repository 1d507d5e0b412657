// What of a capped link's capacity carries media after start-up, and what
// padding takes (padding-only packets, and copies of packets the link
// already took sent on RTX as padding) and resends of packets it lost, on
// the simulated loop: a figure to compare across changes to padding and
// probing, printed, not asserted.
// Opt-in, as it runs each cell for a while:
//
//   TAVO_LINK_SHARE_SECONDS=30 tavo_rqse_tests
//       --gtest_filter='CappedLinkShareTest.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "base/rtc_base/logging.h"
#include "rqse/testing/send_side_loop.h"

namespace webrtc_qos::testing {
namespace {

// Bytes the link's queue took of each kind after start-up.
struct LinkShares {
  int64_t media = 0;
  int64_t padding = 0;  // no payload, on either stream
  int64_t copies = 0;   // RTX of a packet the link took: history as padding
  int64_t resends = 0;  // RTX of a packet the link lost or dropped
  int64_t dropped = 0;  // lost or refused by the full queue
};

// The header's length (CSRCs and extension included) and the payload's
// (padding excluded) of an RTP packet; false if it does not parse.
bool RtpLayout(const uint8_t* p, size_t size, size_t* header, size_t* payload) {
  if (size < 12)
    return false;
  *header = 12 + 4 * (p[0] & 0x0F);
  if ((p[0] & 0x10) != 0) {
    if (size < *header + 4)
      return false;
    *header += 4 + 4 * ((p[*header + 2] << 8) | p[*header + 3]);
  }
  const size_t padding = (p[0] & 0x20) != 0 ? p[size - 1] : 0;
  if (size < *header + padding)
    return false;
  *payload = size - *header - padding;
  return true;
}

uint32_t RtpSsrc(const uint8_t* p) {
  return (uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) |
         (uint32_t{p[10]} << 8) | p[11];
}

TEST(CappedLinkShareTest, MediaShareAfterStartUp) {
  const char* seconds_env = std::getenv("TAVO_LINK_SHARE_SECONDS");
  if (!seconds_env)
    GTEST_SKIP() << "opt-in: TAVO_LINK_SHARE_SECONDS=<seconds per cell>";
  const int64_t run_ms = std::max(5, std::atoi(seconds_env)) * 1000;
  const int64_t from_ms = 2000;  // start-up
  rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
  std::printf(
      "cap kbit/s  one-way ms  loss %%  | media  padding  copies  resends  "
      "dropped  "
      "(per mille of the cap, from %lld s of %lld s)\n",
      static_cast<long long>(from_ms / 1000),
      static_cast<long long>(run_ms / 1000));
  struct Cell {
    int64_t capacity_bps;
    int64_t one_way_ms;
    double loss;
  };
  const Cell kCells[] = {
      {300000, 20, 0},   {500000, 20, 0},     {1000000, 20, 0},
      {2000000, 20, 0},  {500000, 150, 0},    {1000000, 150, 0},
      {2000000, 150, 0}, {1000000, 50, 0.02}, {1000000, 50, 0.05},
  };
  for (const Cell& cell : kCells) {
    LinkConfig config;
    config.capacity_bps = cell.capacity_bps;
    config.one_way_ms = cell.one_way_ms;
    config.loss = cell.loss;
    SendSideLoop loop(config);
    LinkShares shares;
    std::set<uint16_t> lost;  // media numbers the link did not deliver
    loop.forward().set_tap([&](const uint8_t* p, size_t size, bool queued) {
      size_t header = 0;
      size_t payload = 0;
      if (!RtpLayout(p, size, &header, &payload))
        return;
      const bool rtx = RtpSsrc(p) == kLoopRtxSsrc;
      const uint16_t seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
      if (!rtx && payload > 0) {
        if (queued)
          lost.erase(seq);
        else
          lost.insert(seq);
      }
      if (loop.clock()->TimeInMilliseconds() - loop.start_ms() < from_ms)
        return;
      const int64_t bytes = static_cast<int64_t>(size);
      if (!queued)
        shares.dropped += bytes;
      else if (payload == 0)
        shares.padding += bytes;
      else if (!rtx)
        shares.media += bytes;
      else if (payload >= 2 && lost.erase(static_cast<uint16_t>(
                                   (p[header] << 8) | p[header + 1])) > 0)
        shares.resends += bytes;
      else
        shares.copies += bytes;
    });
    loop.RunForMs(run_ms);
    const double cap_bytes = static_cast<double>(cell.capacity_bps) / 8 *
                             static_cast<double>(run_ms - from_ms) / 1000;
    auto per_mille = [&](int64_t bytes) {
      return static_cast<int>(static_cast<double>(bytes) * 1000 / cap_bytes);
    };
    std::printf("%10lld  %10lld  %6.0f  | %5d  %7d  %6d  %7d  %7d\n",
                static_cast<long long>(cell.capacity_bps / 1000),
                static_cast<long long>(cell.one_way_ms), cell.loss * 100,
                per_mille(shares.media), per_mille(shares.padding),
                per_mille(shares.copies), per_mille(shares.resends),
                per_mille(shares.dropped));
    const std::string key = std::to_string(cell.capacity_bps / 1000) + "k_" +
                            std::to_string(cell.one_way_ms) + "ms_" +
                            std::to_string(static_cast<int>(cell.loss * 100)) +
                            "pct";
    RecordProperty("media_per_mille_" + key, per_mille(shares.media));
  }
}

}  // namespace
}  // namespace webrtc_qos::testing
