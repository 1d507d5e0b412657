// Control messages between the broadcast extension and its host: a small
// dictionary stored in the group's shared defaults under the message name,
// announced with a notification of that name on the group's notify bus.
// Listeners run on the main queue with the stored message (nullopt when
// none is stored).
//
//   auto group = ZephAppGroup::Open("group.example");
//   auto helper = ZephNotificationHelper::init(group);
//   helper->listenForMessageWithIdentifier(name, [](auto& message) { ... });
//   helper->sendMessage(message, name);
#ifndef API_PUSHER_SCREENSHARE_ZEPH_NOTIFICATION_HELPER_H_
#define API_PUSHER_SCREENSHARE_ZEPH_NOTIFICATION_HELPER_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/pusher/screenshare/zeph_app_config.h"
#include "api/tavo_export.h"

namespace platform {
class NotifyBus;
class UserDefaults;
}  // namespace platform

// An application group: a folder under a configurable root holding the
// shared defaults and the notify bus of the processes that share it. Like
// the mobile OS's group container, it is private to the user: the root and
// the group's folder must be the user's own folders (not links) closed to
// everyone else, since what they hold is fed into the push and steers it.
class TAVO_EXPORT ZephAppGroup {
 public:
  // The root of every group folder: by default "tavo-groups" under
  // $XDG_RUNTIME_DIR, else under the user's cache folder (empty when
  // neither is known). setRoot("") restores the default.
  static void setRoot(const std::string& root);
  static std::string root();
  // The group, its folders made (0700) when missing; nullptr, with the
  // reason logged and put in `error`, for an id that is not one folder name
  // ("", ".", "..", or with "/"), or a root or group folder that is a link,
  // belongs to another user or is open to others.
  static std::shared_ptr<ZephAppGroup> Open(const std::string& identifier,
                                            std::string* error = nullptr);

  const std::string& folder() const { return folder_; }
  platform::UserDefaults& defaults() { return *defaults_; }
  platform::NotifyBus& bus() { return *bus_; }

  explicit ZephAppGroup(const std::string& identifier);
  ~ZephAppGroup();

 private:
  std::string folder_;
  std::unique_ptr<platform::UserDefaults> defaults_;
  std::unique_ptr<platform::NotifyBus> bus_;
};

// A message as stored in the defaults (one string value); nullopt for text
// that is not a message.
std::string ZephEncodeMessage(const ZephMessage& message);
std::optional<ZephMessage> ZephDecodeMessage(const std::string& text);

class TAVO_EXPORT ZephNotificationHelper
    : public std::enable_shared_from_this<ZephNotificationHelper> {
 public:
  using Listener = std::function<void(const std::optional<ZephMessage>&)>;

  static std::shared_ptr<ZephNotificationHelper> init(
      std::shared_ptr<ZephAppGroup> group);
  explicit ZephNotificationHelper(std::shared_ptr<ZephAppGroup> group);
  ~ZephNotificationHelper();

  // A present message is stored first; an absent or empty one leaves the
  // stored one in place. The notification is posted in every case.
  void sendNotificationForMessage(const std::optional<ZephMessage>& message,
                                  const std::string& identifier);
  void sendMessage(const std::optional<ZephMessage>& message,
                   const std::string& identifier);
  void sendEmptyMessageWithIdentifier(const std::string& identifier);
  // One listener per name: a second call replaces the first, and each
  // notification reaches it once.
  void listenForMessageWithIdentifier(const std::string& identifier,
                                      Listener listener);
  void stopListeningForMessageWithIdentifier(const std::string& identifier);

  ZephAppGroup& group() { return *group_; }

 private:
  void DidReceive(const std::string& identifier);

  std::shared_ptr<ZephAppGroup> group_;
  std::mutex mutex_;
  std::map<std::string, Listener> listeners_;
  std::map<std::string, int> tokens_;
};

#endif  // API_PUSHER_SCREENSHARE_ZEPH_NOTIFICATION_HELPER_H_
