/*
 * Divides one bitrate estimate among the audio and video streams a caller describes and keeps the
 * outcome for later queries. qos_bandwidth_allocator_run picks one of two schemes by a gray
 * switch, which fills the allocator's results, and then Summary logs the pass if a type's media
 * started or stopped. The newer scheme takes audio off first and shares the remainder among video
 * in rounds; the classic one splits video once, in proportion to the streams' maxima. The get
 * functions copy from the same results, so they return the last pass or, before one has run, the
 * presets. The helpers take no lock and rely on their caller holding the allocator's mutex.
 */
#include "rqse/components/congestion_control/qos_bandwidth_allocator.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iomanip>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/gray_config.h"

struct QosBandwidthAllocator {
  // Guards the fields below. It is held for a whole pass, so a query sees the results before or
  // after it, not a half-filled set.
  std::recursive_mutex mutex;
  // After a pass, entry i answers demand i of that pass; the creation presets have their own
  // order.
  std::vector<qos_bw_alloc_result> results;
  // Stream type -> the out_alloc_media last seen by the summary.
  std::map<int32_t, uint32_t> logged_media;
  int64_t last_summary_ms = 0;
};

namespace {

// The two floors win over the estimate: with a total of 15000 and both kinds pushed, audio still
// gets 20000 and video 10000.
constexpr uint32_t kAudioFloorBps = 20000;
constexpr int32_t kVideoFloorBps = 10000;
constexpr double kMaxRedundancyShare = 0.55;

// A range test, so it depends on the numeric order of the QOS_BW_ALLOC constants: a value added
// between SMALL and SCREEN counts as video.
bool IsVideo(int32_t type) {
  return type >= QOS_BW_ALLOC_SMALL && type <= QOS_BW_ALLOC_SCREEN;
}

double Ratio(uint32_t part, uint32_t total) {
  // A zero estimate gives zero ratios rather than inf/NaN in the report.
  return total == 0 ? 0.0 : static_cast<double>(part) / total;
}

// The redundancy share of a stream's recent sent mix, at most 55 %; -1 when
// nothing was sent.
double RedundancyShare(const qos_bw_alloc_stream& d) {
  // The cast of the first term makes the whole sum 64-bit, so three large 32-bit counters cannot
  // wrap.
  const uint64_t sent =
      static_cast<uint64_t>(d.in_sent_media) + d.in_sent_red + d.in_sent_arq;
  if (sent == 0)
    return -1.0;
  const double r = static_cast<double>(static_cast<uint64_t>(d.in_sent_red) +
                                       d.in_sent_arq) /
                   static_cast<double>(sent);
  // Sent media 300, red 600 and arq 100 give 0.7, which is cut to 0.55, so media keeps at least 45
  // % of the stream.
  return std::min(r, kMaxRedundancyShare);
}

void ResetResults(QosBandwidthAllocator* a,
                  const qos_bw_alloc_stream* demands,
                  int n) {
  // Drops everything from the previous pass, including is_max_bitrate, and gives one entry per
  // demand in the same order. The schemes and Summary index demands and results with the same i
  // because of this.
  a->results.assign(n, qos_bw_alloc_result());
  for (int i = 0; i < n; ++i) {
    a->results[i].type = demands[i].type;
    a->results[i].carried = demands[i].carried;
  }
}

// Pass-wide figures of the newer scheme, returned only so that Summary can log them.
struct NewFigures {
  bool has_enough = false;
  int32_t remain = 0;
  uint32_t max_sum = 0;
  uint32_t audio_total = 0;
  int32_t video_target = 0;
};

// Works in three steps: audio gets an equal split, video is shared out in rounds until the budget
// is spent or each stream is capped, and each video total is then divided into media and
// redundancy.
NewFigures NewBandwidthAlloc(QosBandwidthAllocator* a,
                             const qos_bw_alloc_stream* d,
                             int n,
                             uint32_t total) {
  ResetResults(a, d, n);
  std::vector<qos_bw_alloc_result>& res = a->results;
  NewFigures f;

  int video_count = 0;
  int audio_count = 0;
  uint32_t audio_max_sum = 0;
  for (int i = 0; i < n; ++i) {
    // A stream with no push reason takes no part in the pass and keeps the blank entry made by
    // ResetResults.
    if (d[i].in_push_reason == 0)
      continue;
    if (IsVideo(d[i].type)) {
      ++video_count;
      f.max_sum += d[i].master_max_bps;
    } else if (d[i].type == QOS_BW_ALLOC_AUDIO) {
      ++audio_count;
      audio_max_sum += d[i].master_max_bps;
    }
  }

  if (audio_count > 0) {
    // With video present, audio may take at most 70 % of the estimate. For a total of 100000 and
    // audio maxima of 80000, audio gets 70000 and video 30000.
    const uint32_t limit =
        video_count > 0 ? static_cast<uint32_t>(0.7 * total) : total;
    f.audio_total = std::max(std::min(audio_max_sum, limit), kAudioFloorBps);
    // An equal integer split whatever the single maxima are; the division cannot be by zero
    // because audio_count was checked above.
    const uint32_t share = f.audio_total / audio_count;
    for (int i = 0; i < n; ++i) {
      if (d[i].in_push_reason == 0 || d[i].type != QOS_BW_ALLOC_AUDIO)
        continue;
      res[i].out_stream_bps = share;
      res[i].out_alloc_media = share;
      res[i].out_steam_ratio = Ratio(share, total);
      res[i].out_media_ratio = 1.0;
    }
  }

  if (video_count > 0) {
    // Signed: an estimate below the audio floor still leaves the video floor.
    const int64_t target = static_cast<int64_t>(total) - f.audio_total;
    f.video_target = static_cast<int32_t>(std::min<int64_t>(
        std::max<int64_t>(target, kVideoFloorBps), INT32_MAX));
  }
  // Enough means that video could give every pushed stream its maximum at once. Both sides are
  // compared as 64-bit values, so the signed target is not converted to unsigned.
  f.has_enough =
      video_count > 0 && static_cast<int64_t>(f.video_target) >= f.max_sum;
  // With enough bitrate a stream may grow to twice its maximum, otherwise just to the maximum
  // itself.
  const uint32_t max_count = f.has_enough ? 2 : 1;
  RTC_LOG(LS_VERBOSE)
      << "<RQSE> bw_alloc: start  : target_all_video_allocate_bitrate "
      << f.video_target;

  // Wider than the 32 bits the figures have, so that no sum can overflow;
  // the values stay those of 32-bit arithmetic for any real estimate.
  int64_t remain = f.video_target;
  // Weight of the streams not yet capped; it shrinks as they reach a limit, while f.max_sum keeps
  // the full sum until the end.
  uint32_t max_sum = f.max_sum;
  bool stop = false;
  // What the floor added to each stream beyond what it was charged: a
  // stream capped later hands back only what it was charged, or the floor
  // would be spent once on it and once more on the others.
  std::vector<int64_t> floor_bonus(static_cast<size_t>(std::max(n, 0)), 0);
  // Each round offers what is left to the uncapped streams. Whatever a capped stream hands back
  // goes into remain and is offered again in the next round.
  while (!stop && remain > 0 && n > 0) {
    int active_stream_num = 0;
    for (int i = 0; i < n; ++i) {
      if (d[i].in_push_reason != 0 && IsVideo(d[i].type) &&
          !res[i].is_max_bitrate)
        ++active_stream_num;
    }
    if (active_stream_num == 0)
      break;
    // Fixed for the round, since remain changes after each stream and later shares would otherwise
    // be taken of a smaller amount.
    const int64_t bitrate_for_allocate = remain;
    // Shares are taken of the weight the round started with. Taken of the
    // weight left after streams capped earlier in the same round, the
    // shares of one round would add up to more than the round's budget, and
    // video would be given more than the estimate (a stream held at its
    // down_limit, then the next one taking the whole budget).
    const uint32_t round_max_sum = max_sum;
    for (int i = 0; i < n; ++i) {
      if (d[i].in_push_reason == 0 || !IsVideo(d[i].type) ||
          res[i].is_max_bitrate)
        continue;
      if (max_sum == 0) {
        // No weight left: the rest keep what earlier rounds gave them.
        stop = true;
        break;
      }
      double share;
      // Enough bitrate is shared by maximum, scarce bitrate evenly. With maxima of 600000 and
      // 200000 and a budget of 1000000, the shares are 0.75 and 0.25; with a budget of 30000 both
      // are 0.5.
      if (f.has_enough) {
        // A remaining weight under 1000 would divide by zero: that round
        // gives this stream nothing but the +1, and the floor and the cap
        // end the rounds.
        const uint32_t max_k = round_max_sum / 1000;
        share = max_k == 0 ? 0.0
                           : static_cast<double>(d[i].master_max_bps / 1000) /
                                 static_cast<double>(max_k);
      } else {
        share = 1.0 / active_stream_num;
      }
      // The added 1 makes each step at least 1, so rounds keep making progress when the share
      // rounds to nothing. It can also push remain slightly below zero: 30000 split in two is
      // 15001 each and leaves -2.
      const int64_t inc = static_cast<int64_t>(
          share * static_cast<double>(bitrate_for_allocate) + 1.0);
      remain -= inc;
      qos_bw_alloc_result& r = res[i];
      // Takes off the floor top-up of the previous round, so that out is again only what was
      // charged to remain.
      int64_t out =
          static_cast<int64_t>(r.out_stream_bps) - floor_bonus[i] + inc;

      // Set when the down_limit check has already removed this stream's weight. Both checks can
      // fire in one step, and subtracting twice would wrap the unsigned max_sum.
      bool left_weight = false;
      if (d[i].down_limit != 0 && d[i].down_limit < out) {
        RTC_LOG(LS_VERBOSE)
            << "<RQSE> bw_alloc: stream_type " << d[i].type << " stream_bps "
            << inc << " total_stream_bps " << out << " subscribe_limit_bps "
            << d[i].down_limit;
        r.is_max_bitrate = 1;
        // Only the excess goes back: an out of 750001 with a down_limit of 100000 returns 650001
        // for the other streams.
        remain += out - d[i].down_limit;
        out = d[i].down_limit;
        max_sum -= d[i].master_max_bps;
        left_weight = true;
      }
      // Checked after down_limit, so the lower of the two limits holds. The product is 64-bit
      // because twice a large maximum may not fit in 32 bits.
      const int64_t cap = static_cast<int64_t>(d[i].master_max_bps) * max_count;
      if (out >= cap) {
        r.is_max_bitrate = 1;
        remain += out - cap;
        out = cap;
        if (!left_weight)
          max_sum -= d[i].master_max_bps;
      }
      // The floor is applied last and so beats both limits: a stream held at a down_limit of 3000
      // gets a bonus of 7000 and is reported at 10000. The bonus is not taken from remain.
      floor_bonus[i] = std::max<int64_t>(kVideoFloorBps - out, 0);
      out += floor_bonus[i];
      r.out_stream_bps =
          static_cast<uint32_t>(std::min<int64_t>(out, UINT32_MAX));
      RTC_LOG(LS_VERBOSE) << "<RQSE> bw_alloc: "
                          << " stream_type " << d[i].stream_type
                          << " total_stream_bps " << r.out_stream_bps
                          << " stream_bps " << inc << " is_max_bitrate "
                          << int{r.is_max_bitrate} << " max_count " << max_count
                          << " has_enough_bitrate " << f.has_enough
                          << " active_stream_num " << active_stream_num
                          << " remain_video_bitrate " << remain
                          << " bitrate_for_allocate " << bitrate_for_allocate;
    }
  }
  RTC_LOG(LS_VERBOSE) << "<RQSE> bw_alloc: end: remain_video_bitrate" << remain;

  // Runs after the rounds, because the media and redundancy parts are fractions of the final
  // stream total.
  for (int i = 0; i < n; ++i) {
    if (d[i].in_push_reason == 0 || !IsVideo(d[i].type))
      continue;
    qos_bw_alloc_result& r = res[i];
    r.out_steam_ratio = Ratio(r.out_stream_bps, total);
    const double red = RedundancyShare(d[i]);
    if (red < 0) {
      r.out_media_ratio = 1.0;
      r.out_alloc_media = r.out_stream_bps;
    } else {
      r.out_media_ratio = 1.0 - red;
      r.out_alloc_media = static_cast<uint32_t>((1.0 - red) * r.out_stream_bps);
      r.out_alloc_red = static_cast<uint32_t>(red * r.out_stream_bps);
    }
    // Resent traffic is already counted in RedundancyShare, so its part of the bitrate sits in
    // out_alloc_red.
    r.out_alloc_arq = 0;
  }
  f.remain =
      static_cast<int32_t>(std::clamp<int64_t>(remain, INT32_MIN, INT32_MAX));
  // From here on the field holds the weight of the streams that were never capped, not the sum of
  // all maxima; this is the value Summary logs.
  f.max_sum = max_sum;
  return f;
}

// A single pass without rounds: what a down_limit cuts from one video stream is not offered to the
// others.
void ClassicBandwidthAlloc(QosBandwidthAllocator* a,
                           const qos_bw_alloc_stream* d,
                           int n,
                           uint32_t total) {
  ResetResults(a, d, n);
  std::vector<qos_bw_alloc_result>& res = a->results;
  uint32_t audio_max_sum = 0;
  uint32_t audio_red_sum = 0;
  uint32_t video_max_sum = 0;
  for (int i = 0; i < n; ++i) {
    if (d[i].type == QOS_BW_ALLOC_AUDIO) {
      audio_max_sum += d[i].master_max_bps;
      audio_red_sum += d[i].in_red_br;
    } else if (IsVideo(d[i].type) && d[i].in_push_reason != 0) {
      video_max_sum += d[i].master_max_bps;
    }
  }
  const uint32_t limit =
      video_max_sum != 0 ? static_cast<uint32_t>(0.7 * total) : total;
  const uint32_t audio_total =
      std::max(std::min(audio_max_sum, limit), kAudioFloorBps);
  // Computed signed, so a redundancy sum above the estimate gives the video floor instead of a
  // huge unsigned value: 15000 less 20000 becomes 10000.
  const int64_t budget = std::max<int64_t>(
      static_cast<int64_t>(total) - audio_red_sum, kVideoFloorBps);

  int64_t surplus = 0;
  for (int i = 0; i < n; ++i) {
    qos_bw_alloc_result& r = res[i];
    if (d[i].in_push_reason == 0)
      continue;
    if (d[i].type == QOS_BW_ALLOC_AUDIO) {
      r.out_alloc_media = audio_total;
      r.out_stream_bps = audio_red_sum;
      continue;
    }
    // The zero test also protects the division below, as pushed video streams can all have a
    // maximum of 0.
    if (!IsVideo(d[i].type) || video_max_sum == 0)
      continue;
    // Maxima of 300000 and 100000 with a budget of 200000 give 150000 and 50000. Nothing here
    // holds g to the stream's own maximum.
    const uint32_t g = static_cast<uint32_t>(
        static_cast<double>(d[i].master_max_bps) / video_max_sum * budget);
    const uint32_t s = d[i].down_limit != 0 ? std::min(g, d[i].down_limit) : g;
    const double red = RedundancyShare(d[i]);
    if (red < 0) {
      r.out_alloc_media = s;
    } else {
      r.out_alloc_media = static_cast<uint32_t>((1.0 - red) * s);
      r.out_alloc_red = static_cast<uint32_t>(red * s);
    }
    r.out_stream_bps = s;
    if (d[i].stream_type == QOS_BW_ALLOC_SCREEN &&
        r.out_alloc_red > d[i].in_sent_red &&
        r.out_alloc_media > d[i].prfile_bps) {
      surplus += (static_cast<int64_t>(r.out_alloc_red) + r.out_alloc_media) -
                 (static_cast<int64_t>(d[i].in_sent_red) + d[i].prfile_bps);
    }
  }
  // Hands the surplus out in demand order, filling each stream's media up to its maximum before
  // moving on, so earlier streams are served first.
  if (surplus > 0) {
    for (int i = 0; i < n && surplus > 0; ++i) {
      qos_bw_alloc_result& r = res[i];
      if (d[i].in_push_reason == 0 || d[i].type < QOS_BW_ALLOC_SMALL ||
          d[i].type > QOS_BW_ALLOC_SUPER ||
          r.out_alloc_media >= d[i].master_max_bps)
        continue;
      const int64_t room =
          static_cast<int64_t>(d[i].master_max_bps) - r.out_alloc_media;
      r.out_alloc_media += static_cast<uint32_t>(std::min(surplus, room));
      // May go below zero, which ends the loop. A surplus of 50000 with rooms of 30000 and 40000
      // adds 30000, then 20000, and stops at -20000.
      surplus -= room;
    }
  }
}

// Logs the pass when some type's media changed between zero and non-zero.
void Summary(QosBandwidthAllocator* a,
             const qos_bw_alloc_stream* d,
             uint32_t total,
             const NewFigures* fig) {
  const int64_t now = rtc::TimeMillis();
  bool changed = false;
  for (int32_t type = QOS_BW_ALLOC_AUDIO; type <= QOS_BW_ALLOC_SCREEN; ++type) {
    // Stays 0 when the pass had no stream of this type, so a stream that disappears counts as a
    // change. With several streams of one type, the first one decides.
    uint32_t media = 0;
    for (const qos_bw_alloc_result& r : a->results) {
      if (r.type == type) {
        media = r.out_alloc_media;
        break;
      }
    }
    uint32_t& logged = a->logged_media[type];
    if ((logged == 0) != (media == 0))
      changed = true;
    // Stored whether or not anything is logged, so the next pass is compared with this one.
    logged = media;
  }
  if (!changed)
    return;
  std::ostringstream os;
  os << std::fixed << std::setprecision(3);
  const std::vector<qos_bw_alloc_result>& res = a->results;
  // A null fig marks a classic pass, which has no figures beyond the total.
  if (fig) {
    os << "bw_alloc: total_bps:" << total << ", has_enough_bitrate "
       << fig->has_enough << ", remain_video_bitrate " << fig->remain
       << ", max_video_profile_bitrate " << fig->max_sum
       << ", targt_ab:" << fig->audio_total
       << ", target_vb:" << fig->video_target << "\r";
    for (size_t i = 0; i < res.size(); ++i) {
      // Pairing res[i] with d[i] holds only for the demands that produced these results, so this
      // must run under the same lock as the pass.
      const qos_bw_alloc_result& r = res[i];
      if (r.out_alloc_media == 0)
        continue;
      os << "bw_alloc: type " << d[i].stream_type
         << ", prfile_bps:" << d[i].master_max_bps
         << ", down_limit:" << d[i].down_limit
         << ", out_stream_bps:" << r.out_stream_bps
         << ", out_steam_ratio:" << r.out_steam_ratio
         << ", out_media_ratio:" << r.out_media_ratio
         << ", out_alloc_media:" << r.out_alloc_media
         << ", out_alloc_red:" << r.out_alloc_red
         << ", out_alloc_arq:" << r.out_alloc_arq
         << ", is_max_bitrate: " << int{r.is_max_bitrate}
         << ", in_sent_media:" << d[i].in_sent_media
         << ", in_sent_red:" << d[i].in_sent_red
         << ", in_sent_arq:" << d[i].in_sent_arq
         << ", in_red_cnt:" << d[i].in_red_cnt
         << ", in_red_br:" << d[i].in_red_br
         << ", in_push_reason:" << d[i].in_push_reason << "\r";
    }
  } else {
    os << "bw_alloc: total_bps:" << total;
    for (size_t i = 0; i < res.size(); ++i) {
      const qos_bw_alloc_result& r = res[i];
      if (r.out_alloc_media == 0)
        continue;
      os << ", type:" << d[i].stream_type << ", down_limit:" << d[i].down_limit
         << ", alloc_stream:"
         << (static_cast<uint64_t>(r.out_alloc_media) + r.out_alloc_red +
             r.out_alloc_arq)
         << ", alloc_media:" << r.out_alloc_media
         << ", alloc_red:" << r.out_alloc_red
         << ", alloc_arq:" << r.out_alloc_arq
         << ", sent_media:" << d[i].in_sent_media
         << ", sent_red:" << d[i].in_sent_red
         << ", sent_arq:" << d[i].in_sent_arq << ", red_cnt:" << d[i].in_red_cnt
         << ", red_br:" << d[i].in_red_br
         << ", push_reason:" << d[i].in_push_reason;
    }
  }
  os << "\n";
  RTC_LOG(LS_INFO) << "<RQSE> " << os.str();
  a->last_summary_ms = now;
}

}  // namespace

QosBandwidthAllocator* qos_bandwidth_allocator_create() {
  auto* a = new QosBandwidthAllocator();
  // Values handed out by the get functions until the first pass, which replaces the whole list.
  const struct {
    int32_t type;
    uint32_t media;
  } kPresets[] = {{QOS_BW_ALLOC_AUDIO, 80000},
                  {QOS_BW_ALLOC_LARGE, 250000},
                  {QOS_BW_ALLOC_SMALL, 100000},
                  {QOS_BW_ALLOC_SUPER, 400000},
                  {QOS_BW_ALLOC_SCREEN, 400000}};
  for (const auto& p : kPresets) {
    qos_bw_alloc_result r;
    r.type = p.type;
    r.out_alloc_media = p.media;
    a->results.push_back(r);
  }
  // Starts at zero rather than at the presets, so the first pass that gives a type any media is
  // logged.
  for (int32_t type = QOS_BW_ALLOC_AUDIO; type <= QOS_BW_ALLOC_SCREEN; ++type)
    a->logged_media[type] = 0;
  return a;
}

// The lock sits in its own scope because the mutex must be released before the delete destroys it.
// The caller must make sure that no other call starts on this allocator from here on.
void qos_bandwidth_allocator_destroy(QosBandwidthAllocator* allocator) {
  if (!allocator)
    return;
  {
    // Waits for a pass or query still running on another thread.
    std::lock_guard<std::recursive_mutex> lock(allocator->mutex);
  }
  delete allocator;
}

void qos_bandwidth_allocator_run(QosBandwidthAllocator* allocator,
                                 const qos_bw_alloc_stream* demands,
                                 int count,
                                 uint32_t bitrate_bps,
                                 float /*loss*/,
                                 int64_t /*rtt_ms*/) {
  // An empty or invalid request leaves the results of the previous pass in place rather than
  // clearing them.
  if (!allocator || count <= 0 || !demands)
    return;
  std::lock_guard<std::recursive_mutex> lock(allocator->mutex);
  // Read on every pass, so a changed switch takes effect at the next run without a new allocator.
  if (webrtc_qos::gray_switches.enable_new_bandwidth_allocator) {
    const NewFigures fig =
        NewBandwidthAlloc(allocator, demands, count, bitrate_bps);
    Summary(allocator, demands, bitrate_bps, &fig);
  } else {
    ClassicBandwidthAlloc(allocator, demands, count, bitrate_bps);
    Summary(allocator, demands, bitrate_bps, nullptr);
  }
}

// On entry *count is the room in destination, on return the number of entries written: room for 3
// with 5 results copies the first 3.
void qos_bandwidth_allocator_get_all(QosBandwidthAllocator* allocator,
                                     qos_bw_alloc_result* destination,
                                     int* count) {
  if (!count)
    return;
  if (!allocator || *count <= 0 || !destination) {
    *count = 0;
    // Reports 0, so the caller does not take its own capacity for a number of filled entries.
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(allocator->mutex);
  const int n = std::min(*count, static_cast<int>(allocator->results.size()));
  std::copy_n(allocator->results.begin(), n, destination);
  *count = n;
}

// Copies the first entry of the given type. If there is none, *result is left untouched, so the
// caller should set it beforehand to be able to tell.
void qos_bandwidth_allocator_get(QosBandwidthAllocator* allocator,
                                 qos_bw_alloc_result* result,
                                 int32_t type) {
  if (!allocator || !result)
    return;
  std::lock_guard<std::recursive_mutex> lock(allocator->mutex);
  for (const qos_bw_alloc_result& r : allocator->results) {
    if (r.type == type) {
      *result = r;
      return;
    }
  }
}
