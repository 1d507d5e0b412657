// RTP of SSRCs that signaling has not announced yet, kept until the stream
// is added: bounded by count (size + 1 per SSRC, the oldest go first) and by
// age. Used on the QoS plugin's thread only.
#ifndef NETSDK_QOS_ZEPHRTC_QOS_RTP_CACHE_H_
#define NETSDK_QOS_ZEPHRTC_QOS_RTP_CACHE_H_

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "base/rtc_base/scoped_refptr.h"
#include "netsdk/common/rtp.h"

namespace zephnet {

class RtpCache {
 public:
  // The QoS configuration's rtp cache size and time (ms).
  void SetLimits(int32_t size, int32_t time_ms) {
    size_ = size;
    time_ms_ = time_ms;
  }

  // Appends a packet of an unannounced SSRC, first dropping the oldest while
  // the list holds more than `size` packets.
  void Add(uint32_t ssrc, int64_t now_ms, rtc::scoped_refptr<RtpPacket> packet);
  // Erases the SSRC's list and returns its packets at most `time` ms old,
  // in arrival order.
  std::vector<rtc::scoped_refptr<RtpPacket>> Take(uint32_t ssrc,
                                                  int64_t now_ms);
  // Drops packets older than `time` from the front of every list; an
  // emptied list goes.
  void RemoveAgeing(int64_t now_ms);
  void Drop(uint32_t ssrc) { lists_.erase(ssrc); }
  void Clear() { lists_.clear(); }

  bool empty() const { return lists_.empty(); }
  size_t size() const { return lists_.size(); }
  size_t packets(uint32_t ssrc) const;
  std::vector<uint32_t> ssrcs() const;

 private:
  struct Entry {
    int64_t arrival_ms;
    rtc::scoped_refptr<RtpPacket> packet;
  };

  int32_t size_ = 2000;
  int32_t time_ms_ = 1000;
  std::map<uint32_t, std::deque<Entry>> lists_;
};

}  // namespace zephnet

#endif  // NETSDK_QOS_ZEPHRTC_QOS_RTP_CACHE_H_
