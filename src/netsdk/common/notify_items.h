// The items of a server notification that the signaling layer hands to the
// engine (signaling callbacks 7 to 10): one per track, naming its SSRC. The
// engine fills in each item's text with the URL of the stream that owns the
// SSRC before it passes the list on, so the list is shared by counted
// reference and never changed once it has left the engine thread.
#ifndef NETSDK_COMMON_NOTIFY_ITEMS_H_
#define NETSDK_COMMON_NOTIFY_ITEMS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/rtc_base/scoped_refptr.h"
#include "core/buffer.h"

namespace zephnet {

class NotifyItemList : public avbase::ReferCountInterface {
 public:
  struct Item {
    uint32_t ssrc = 0;
    std::string text;
  };

  static rtc::scoped_refptr<NotifyItemList> Create() {
    return rtc::scoped_refptr<NotifyItemList>(
        new avbase::ReferCountedObject<NotifyItemList>());
  }

  std::vector<Item> items;

 protected:
  NotifyItemList() = default;
  ~NotifyItemList() override = default;
};

}  // namespace zephnet

#endif  // NETSDK_COMMON_NOTIFY_ITEMS_H_
