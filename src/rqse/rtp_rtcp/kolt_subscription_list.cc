/*
 * Keeps, for streams published with push-by-subscription, whether they count as pushed now. A
 * publish update decides which labels have an entry; subscriber notifications and intra-frame
 * requests then switch those entries but do not create any, so the publish update has to come
 * first. The queries read the same map, and one mutex covers it throughout.
 */
#include "rqse/rtp_rtcp/kolt_subscription_list.h"

#include <algorithm>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"

namespace webrtc_qos {

namespace {
// How long a stream still counts as pushing after its last subscriber left.
constexpr int64_t kPushingTailMs = 500;
}  // namespace

void KoltSubscriptionList::OnPublishUpdate(
    const std::vector<PublishedStream>& streams) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
    const bool listed = std::any_of(
        streams.begin(), streams.end(),
        [&](const PublishedStream& s) { return s.label == it->first; });
    // erase returns the following iterator, so the loop has no increment of its own. A label that
    // is still listed keeps its entry whatever its flag says now.
    it = listed ? std::next(it) : subscriptions_.erase(it);
  }
  std::string text;
  for (const PublishedStream& s : streams) {
    if (s.push_by_subscription == 0)
      continue;
    // operator[] adds a missing label in the default state, not pushing, and leaves an existing
    // one as it was.
    const SubscriptionState& state = subscriptions_[s.label];
    text += s.label + ":" + (state.pushing ? "1" : "0") + " ";
  }
  RTC_LOG(LS_INFO) << "<RQSE> KoltSubscriptionList::OnPublishUpdate, " << text;
}

bool KoltSubscriptionList::OnSubscriptionNotify(
    const std::vector<std::string>& labels) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool changed = false;
  std::string text;
  for (auto& [label, state] : subscriptions_) {
    const bool found =
        std::find(labels.begin(), labels.end(), label) != labels.end();
    // The time is stamped on a real change, so repeated notifications without the label do not
    // prolong the tail that IsPushing grants.
    if (state.pushing != found) {
      state.pushing_changed_ms = rtc::TimeMillis();
      changed = true;
    }
    state.pushing = found;
    state.no_subscriber = !found;
    text += label + ":" + (found ? "1" : "0") + "  ";
  }
  if (changed)
    RTC_LOG(LS_INFO) << "<RQSE> noti push_by_sub chg: " << text;
  return changed;
}

bool KoltSubscriptionList::OnFirReceived(const std::string& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = subscriptions_.find(label);
  if (it == subscriptions_.end())
    return false;
  const bool started = !it->second.pushing;
  if (started)
    RTC_LOG(LS_ERROR) << "<RQSE> kolt push_by_sub: start pushing by fir "
                      << label;
  it->second.pushing = true;
  it->second.no_subscriber = false;
  RTC_LOG(LS_INFO) << "<RQSE> fir push_by_sub: " << label;
  return started;
}

bool KoltSubscriptionList::IsPushing(const std::string& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = rtc::TimeMillis();
  auto it = subscriptions_.find(label);
  if (it == subscriptions_.end())
    return false;
  if (it->second.pushing)
    return true;
  // A stream stopped at 13000 still counts at 13499 and no longer at 13500.
  return now < it->second.pushing_changed_ms + kPushingTailMs;
}

bool KoltSubscriptionList::HasNoSubscriber(const std::string& label) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = subscriptions_.find(label);
  return it == subscriptions_.end() || it->second.no_subscriber;
}

}  // namespace webrtc_qos
