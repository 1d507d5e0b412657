/*
 * Holds RTP packets in one queue per SSRC, in arrival order. Add trims by count before it appends,
 * Take hands a queue over and forgets it, and RemoveAgeing trims by age. The caller passes the
 * time in, so the times of one cache must come from one clock.
 */
#include "netsdk/qos/zephrtc_qos/rtp_cache.h"

#include <utility>

#include "netsdk/common/logger.h"

namespace zephnet {

void RtpCache::Add(uint32_t ssrc,
                   int64_t now_ms,
                   rtc::scoped_refptr<RtpPacket> packet) {
  if (!packet)
    return;
  std::deque<Entry>& list = lists_[ssrc];
  // The trim comes before the append: with size 2000, a list of 2001 drops to 2000 and ends at
  // 2001.
  while (static_cast<int64_t>(list.size()) > size_)
    list.pop_front();
  if (list.empty()) {
    ZLOGI(
        "[first_frame] cache rtp, packet ssrc %d seq number %u payload "
        "type %d",
        static_cast<int>(ssrc),
        static_cast<unsigned>(packet->header().sequence_number),
        static_cast<int>(packet->header().payload_type));
  }
  list.push_back({now_ms, std::move(packet)});
}

std::vector<rtc::scoped_refptr<RtpPacket>> RtpCache::Take(uint32_t ssrc,
                                                          int64_t now_ms) {
  std::vector<rtc::scoped_refptr<RtpPacket>> out;
  auto it = lists_.find(ssrc);
  if (it == lists_.end())
    return out;
  for (Entry& e : it->second) {
    if (now_ms - e.arrival_ms <= time_ms_)
      out.push_back(std::move(e.packet));
  }
  lists_.erase(it);
  return out;
}

void RtpCache::RemoveAgeing(int64_t now_ms) {
  for (auto it = lists_.begin(); it != lists_.end();) {
    std::deque<Entry>& list = it->second;
    // The front is the oldest entry, so the scan can stop at the first young one.
    while (!list.empty() && now_ms - list.front().arrival_ms > time_ms_)
      list.pop_front();
    if (list.empty()) {
      ZLOGI("remove ageing rtp buffer, ssrc=%u", it->first);
      it = lists_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t RtpCache::packets(uint32_t ssrc) const {
  auto it = lists_.find(ssrc);
  return it == lists_.end() ? 0 : it->second.size();
}

std::vector<uint32_t> RtpCache::ssrcs() const {
  std::vector<uint32_t> out;
  for (const auto& [ssrc, list] : lists_)
    out.push_back(ssrc);
  return out;
}

}  // namespace zephnet
