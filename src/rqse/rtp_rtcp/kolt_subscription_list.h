// Per published stream: is it being pushed? A stream published for pushing
// by subscription is pushed only while somebody subscribes to it, or from
// the moment a receiver asks it for an intra frame.
#ifndef RQSE_RTP_RTCP_KOLT_SUBSCRIPTION_LIST_H_
#define RQSE_RTP_RTCP_KOLT_SUBSCRIPTION_LIST_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace webrtc_qos {

// One element of a publish update, built by the bridge.
struct PublishedStream {
  int32_t kind = 0;  // always 0, not read
  std::string label;
  int32_t push_by_subscription = 0;  // non-zero: pushed only when subscribed
};

class KoltSubscriptionList {
 public:
  KoltSubscriptionList() = default;
  KoltSubscriptionList(const KoltSubscriptionList&) = delete;
  KoltSubscriptionList& operator=(const KoltSubscriptionList&) = delete;

  // The currently published streams: unlisted labels go, flagged new ones
  // are added.
  void OnPublishUpdate(const std::vector<PublishedStream>& streams);
  // The labels that have subscribers now; true when any entry's pushing
  // state changed.
  bool OnSubscriptionNotify(const std::vector<std::string>& labels);
  // A receiver asked for an intra frame; true when this starts the push.
  bool OnFirReceived(const std::string& label);
  // Known and pushing, or stopped less than 500 ms ago.
  bool IsPushing(const std::string& label);
  // Unknown, or not listed by the last notification.
  bool HasNoSubscriber(const std::string& label);

 private:
  struct SubscriptionState {
    bool pushing = false;
    int64_t pushing_changed_ms = 0;
    bool no_subscriber = false;
  };

  std::mutex mutex_;
  std::map<std::string, SubscriptionState> subscriptions_;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_KOLT_SUBSCRIPTION_LIST_H_
