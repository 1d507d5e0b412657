#include "rqse/rtp_rtcp/tmmbr_help.h"

#include <algorithm>
#include <limits>

#include "base/rtc_base/checks.h"

namespace webrtc_qos {

std::vector<rtcp::TmmbItem> TMMBRHelp::FindBoundingSet(
    std::vector<rtcp::TmmbItem> candidates) {
  // A candidate is taken out of play by setting its bitrate to 0.
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [](const rtcp::TmmbItem& item) {
                                    return item.bitrate_bps() == 0;
                                  }),
                   candidates.end());
  if (candidates.size() <= 1)
    return candidates;
  size_t num_candidates = candidates.size();

  // 1. By packet overhead, ascending.
  std::sort(candidates.begin(), candidates.end(),
            [](const rtcp::TmmbItem& a, const rtcp::TmmbItem& b) {
              return a.packet_overhead() < b.packet_overhead();
            });

  // 2. Of neighbours with the same overhead keep the lowest bitrate (on a
  // tie, the earlier).
  for (auto it = candidates.begin(); it != candidates.end();) {
    auto current_min = it;
    auto next_it = it + 1;
    for (; next_it != candidates.end() &&
           next_it->packet_overhead() == current_min->packet_overhead();
         ++next_it) {
      if (next_it->bitrate_bps() < current_min->bitrate_bps()) {
        current_min->set_bitrate_bps(0);
        current_min = next_it;
      } else {
        next_it->set_bitrate_bps(0);
      }
      --num_candidates;
    }
    it = next_it;
  }

  // 3. The lowest bitrate starts the set; on ties the last in order (the
  // highest overhead).
  auto min_bitrate_it = candidates.end();
  for (auto it = candidates.begin(); it != candidates.end(); ++it) {
    if (it->bitrate_bps()) {
      min_bitrate_it = it;
      break;
    }
  }
  for (auto it = min_bitrate_it; it != candidates.end(); ++it) {
    if (it->bitrate_bps() &&
        it->bitrate_bps() <= min_bitrate_it->bitrate_bps()) {
      min_bitrate_it = it;
    }
  }
  std::vector<rtcp::TmmbItem> bounding_set;
  bounding_set.reserve(num_candidates);
  std::vector<float> intersection(num_candidates);
  std::vector<float> max_packet_rate(num_candidates);
  bounding_set.push_back(*min_bitrate_it);
  intersection[0] = 0;
  // Where its line crosses x = 0.
  const uint16_t first_overhead = bounding_set.back().packet_overhead();
  max_packet_rate[0] = first_overhead == 0
                           ? std::numeric_limits<float>::max()
                           : bounding_set.back().bitrate_bps() /
                                 static_cast<float>(first_overhead);
  min_bitrate_it->set_bitrate_bps(0);
  --num_candidates;

  // 4. Lower overheads are out: the next line must be steeper.
  for (auto& candidate : candidates) {
    if (candidate.bitrate_bps() &&
        candidate.packet_overhead() < bounding_set.front().packet_overhead()) {
      candidate.set_bitrate_bps(0);
      --num_candidates;
    }
  }

  bool get_new_candidate = true;
  rtcp::TmmbItem cur_candidate;
  while (num_candidates > 0) {
    if (get_new_candidate) {
      // 5. The first candidate still in play.
      for (auto& candidate : candidates) {
        if (candidate.bitrate_bps()) {
          cur_candidate = candidate;
          candidate.set_bitrate_bps(0);
          break;
        }
      }
    }
    // 6. Where its line meets the last one's (signed: a lower bitrate than
    // the last's gives a negative rate).
    const rtcp::TmmbItem& last = bounding_set.back();
    const int overhead_difference =
        cur_candidate.packet_overhead() - last.packet_overhead();
    RTC_DCHECK_GT(overhead_difference, 0);
    // The difference is formed unsigned: a bitrate of 2^63 or more (a
    // peer's TMMBR can carry one) must not turn negative and empty the set.
    const uint64_t cur_bps = cur_candidate.bitrate_bps();
    const uint64_t last_bps = last.bitrate_bps();
    const float bitrate_difference =
        cur_bps >= last_bps ? static_cast<float>(cur_bps - last_bps)
                            : -static_cast<float>(last_bps - cur_bps);
    const float packet_rate = bitrate_difference / overhead_difference;
    // 7. At or below the last one's intersection: the last is dropped and
    // the same candidate is tried again.
    if (packet_rate <= intersection[bounding_set.size() - 1]) {
      bounding_set.pop_back();
      get_new_candidate = false;
    } else {
      // 8. Below the last one's maximum packet rate: the candidate joins.
      if (packet_rate < max_packet_rate[bounding_set.size() - 1]) {
        bounding_set.push_back(cur_candidate);
        intersection[bounding_set.size() - 1] = packet_rate;
        const uint16_t overhead = bounding_set.back().packet_overhead();
        RTC_DCHECK_NE(overhead, 0);
        max_packet_rate[bounding_set.size() - 1] =
            bounding_set.back().bitrate_bps() / static_cast<float>(overhead);
      }
      --num_candidates;
      get_new_candidate = true;
    }
    // The first item's intersection is 0 and every later candidate has a
    // higher bitrate, so the set never empties.
    RTC_DCHECK(!bounding_set.empty());
  }
  return bounding_set;
}

bool TMMBRHelp::IsOwner(const std::vector<rtcp::TmmbItem>& bounding,
                        uint32_t ssrc) {
  for (const rtcp::TmmbItem& item : bounding) {
    if (item.ssrc() == ssrc)
      return true;
  }
  return false;
}

uint64_t TMMBRHelp::CalcMinBitrateBps(
    const std::vector<rtcp::TmmbItem>& candidates) {
  uint64_t min_bitrate_bps = std::numeric_limits<uint64_t>::max();
  for (const rtcp::TmmbItem& item : candidates)
    min_bitrate_bps = std::min(min_bitrate_bps, item.bitrate_bps());
  return min_bitrate_bps;
}

}  // namespace webrtc_qos
