/*
 * Keeps four bitmaps per block of 64 sequence numbers: received, covered (received or explained by
 * a ranking gap), ranking flags and decoded. Track fills them as packets arrive, MarkDecoded sets
 * the decoded bits and starts a report at intervals, and Report evaluates and erases blocks from
 * the oldest on. The maps and counters are shared under lock_. Track creates entries in the
 * received, covered and flag maps for the same blocks, which lets Report treat their first entries
 * as one block.
 */
#include "rqse/neteq/audio_packet_tracking.h"

#include <stdio.h>

#include <bit>

#include "base/rtc_base/logging.h"
#include "rqse/common_types.h"
#include "rqse/neteq/packet.h"

namespace webrtc_qos {
namespace packet_tracking_internal {

// Clears the low six bits, which number the bit within the block: 700 belongs to block 640, at bit
// 60.
constexpr uint16_t kTrackingBlockMask = 0xFFC0;

uint16_t TrackingBlockOf(uint16_t seq) {
  return static_cast<uint16_t>(seq & kTrackingBlockMask);
}

uint64_t TrackingBitOf(uint16_t seq) {
  return uint64_t{1} << (seq & 63);
}

// The total must not be zero; Report checks that before calling. 3 of 64 gives 0.046875.
std::string TrackingRatio(uint32_t part, uint32_t total) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%f",
           static_cast<double>(static_cast<float>(part) /
                               static_cast<float>(total)));
  return buf;
}

}  // namespace packet_tracking_internal

using packet_tracking_internal::TrackingBitOf;
using packet_tracking_internal::TrackingBlockOf;

AudioPacketTracking::AudioPacketTracking(uint32_t ssrc) : ssrc_(ssrc) {}

AudioPacketTracking::~AudioPacketTracking() {
  Report(0);
}

void AudioPacketTracking::SetBit(BitMap* map, uint16_t seq) {
  (*map)[TrackingBlockOf(seq)] |= TrackingBitOf(seq);
}

void AudioPacketTracking::Track(const RTPHeader& header, bool ranking_gap) {
  const uint16_t s = header.sequenceNumber;
  const uint16_t base = TrackingBlockOf(s);
  std::lock_guard<std::mutex> lock(lock_);
  if (!received_.empty()) {
    // Blocks that lost every packet still get entries, so they are
    // evaluated.
    uint16_t next = static_cast<uint16_t>(received_.rbegin()->first + 64);
    // If the newest block is 128 and a packet of block 256 arrives, block 192 gets empty entries
    // here. No decoded entry is made, and Report takes its absence as nothing decoded.
    while (IsNewerSeq(base, next)) {
      received_[next];
      covered_[next];
      rank_flags_[next];
      next = static_cast<uint16_t>(next + 64);
    }
  }
  if (waiting_first_) {
    // What came before the first packet is neither lost nor discarded.
    for (uint16_t q = base; q != s; ++q) {
      SetBit(&received_, q);
      SetBit(&covered_, q);
      // Set along with the received bit, or these numbers would count as discarded.
      SetBit(&decoded_, q);
      rank_flags_[base];
    }
    waiting_first_ = false;
    RTC_LOG(LS_INFO) << "AudioPacketTracking recv first packet [" << ssrc_
                     << "], seq:" << s << ", base:" << base;
  }
  SetBit(&received_, s);
  SetBit(&covered_, s);
  // The decode side only sets bits, so the pull path never allocates; an
  // empty mask reads the same as no entry.
  decoded_[base];
  uint64_t& flags = rank_flags_[base];
  if (header.extension.hasAudioRankingLevel &&
      header.extension.audioRankingFlag) {
    flags |= TrackingBitOf(s);
  }
  // Walks back from the packet and covers numbers until it meets one already covered. If 658 ends
  // a gap after 654, bits 17 to 15 are set, which are 657 to 655.
  if (ranking_gap) {
    uint64_t& mask = covered_[base];
    bool met = false;
    for (int bit = (s & 63) - 1; bit >= 0; --bit) {
      const uint64_t b = uint64_t{1} << bit;
      if (mask & b) {
        met = true;
        break;
      }
      mask |= b;
    }
    // The gap reaches the start of the block, so it goes on from the top of the block before, and
    // no further back. With 256 as the packet and nothing of block 192 received, all 64 numbers
    // there become covered.
    if (!met) {
      auto prev = covered_.find(static_cast<uint16_t>(base - 64));
      if (prev != covered_.end()) {
        for (int bit = 63; bit >= 0; --bit) {
          const uint64_t b = uint64_t{1} << bit;
          if (prev->second & b)
            break;
          prev->second |= b;
        }
      }
    }
  }
}

void AudioPacketTracking::MarkDecoded(uint16_t sequence_number,
                                      int64_t now_ms) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    SetBit(&decoded_, sequence_number);
    last_decoded_seq_ = sequence_number;
  }
  // Zero stands for no time yet: the first call only starts the interval. Report is called after
  // the lock is released because it takes the same non-recursive mutex.
  if (last_report_ms_ == 0)
    last_report_ms_ = now_ms;
  if (now_ms - last_report_ms_ > kReportIntervalMs) {
    Report(kReportLag);
    last_report_ms_ = now_ms;
  }
}

void AudioPacketTracking::Evaluate(uint16_t block,
                                   uint64_t received,
                                   uint64_t covered,
                                   uint64_t flags,
                                   uint64_t decoded,
                                   std::string* text) {
  // Track sets every received bit in covered as well, so received ^ covered leaves just the
  // numbers explained by a gap. Numbers in neither map are lost.
  const uint32_t lost = 64 - static_cast<uint32_t>(std::popcount(covered));
  const uint32_t ranked =
      static_cast<uint32_t>(std::popcount(received ^ covered));
  const uint32_t discarded =
      static_cast<uint32_t>(std::popcount(received ^ decoded));
  total_ += 64;
  lost_ += lost;
  ranked_ += ranked;
  discarded_ += discarded;
  if (lost != 0 || ranked != 0 || discarded != 0) {
    *text += ", " + std::to_string(block) + ":" + std::to_string(lost) + ":" +
             std::to_string(ranked) + ":" + std::to_string(discarded) + ":" +
             std::to_string(std::popcount(flags));
  }
}

void AudioPacketTracking::Report(uint16_t lag) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(lock_);
    BlockOrder before;
    // A block is ready once the last decoded number is past its start plus the lag. With lag 128,
    // block 640 waits until something newer than 768 is decoded, which leaves late packets time to
    // arrive.
    while (!decoded_.empty() && !received_.empty() &&
           IsNewerSeq(last_decoded_seq_,
                      static_cast<uint16_t>(decoded_.begin()->first + lag))) {
      const uint16_t a = received_.begin()->first;
      const uint16_t c = decoded_.begin()->first;
      const uint64_t covered = covered_.empty() ? 0 : covered_.begin()->second;
      const uint64_t flags =
          rank_flags_.empty() ? 0 : rank_flags_.begin()->second;
      // Received blocks older than the first decoded one had nothing decoded, hence the zero mask.
      // A decoded block without a received entry is dropped and not counted.
      if (before(a, c)) {
        Evaluate(a, received_.begin()->second, covered, flags, 0, &text);
      } else if (a == c) {
        Evaluate(a, received_.begin()->second, covered, flags,
                 decoded_.begin()->second, &text);
        decoded_.erase(decoded_.begin());
      } else {
        decoded_.erase(decoded_.begin());
        continue;
      }
      received_.erase(received_.begin());
      if (!covered_.empty())
        covered_.erase(covered_.begin());
      if (!rank_flags_.empty())
        rank_flags_.erase(rank_flags_.begin());
    }
    if (total_ != 0 && (lost_ != 0 || ranked_ != 0 || discarded_ != 0)) {
      text +=
          ", loss " + packet_tracking_internal::TrackingRatio(lost_, total_) +
          ", rank " + packet_tracking_internal::TrackingRatio(ranked_, total_) +
          ", discard " +
          packet_tracking_internal::TrackingRatio(discarded_, total_);
    }
    // Each report starts from zero, so the ratios cover only the blocks evaluated in this call.
    total_ = lost_ = ranked_ = discarded_ = 0;
  }
  if (!text.empty())
    RTC_LOG(LS_INFO) << "AudioPacketTracking [" << ssrc_ << "]" << text;
}

}  // namespace webrtc_qos
