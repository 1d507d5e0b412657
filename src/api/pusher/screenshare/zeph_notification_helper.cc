/*
 * Carries small messages between processes that share a group folder. The sender stores the
 * encoded message in the group's defaults under its name and then posts a notification of that
 * name; the receiver answers by reloading the defaults, decoding the text and handing it to the
 * listener on the main queue. The notification itself carries no content, so storing has to come
 * before posting, and a listener gets what is stored when the notification is handled. The
 * helper's mutex guards its two maps and is released before the bus or a listener is called.
 */
#include "api/pusher/screenshare/zeph_notification_helper.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/rtc_base/logging.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/foundation/notify_bus.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/user_dirs.h"

namespace {

std::mutex g_root_mutex;
// Empty means that the default root applies.
std::string g_root;

// Unit and record separators: message keys and values never hold them.
constexpr char kUnit = '\x1f';
constexpr char kRecord = '\x1e';

// ZephEncodeMessage() depends on this: a separator inside a key or value would move the borders
// that ZephDecodeMessage() looks for.
bool Clean(const std::string& s) {
  return s.find(kUnit) == std::string::npos &&
         s.find(kRecord) == std::string::npos;
}

}  // namespace

// Affects groups opened later; an existing group keeps the folder path fixed in its constructor.
void ZephAppGroup::setRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  g_root = root;
}

std::string ZephAppGroup::root() {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  if (!g_root.empty())
    return g_root;
  const std::string base = platform::UserAppGroupDir();
  // Joined without a slash, so base has to end in one.
  return base.empty() ? std::string() : base + "tavo-groups";
}

// The id is checked before it becomes part of a path, since ".." or a slash would lead out of the
// root. The root is then made and checked before the group's own folder inside it. `error` is
// written only on failure.
std::shared_ptr<ZephAppGroup> ZephAppGroup::Open(const std::string& identifier,
                                                 std::string* error) {
  std::string why;
  std::shared_ptr<ZephAppGroup> group;
  const std::string base = root();
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string::npos) {
    why = "app group id \"" + identifier + "\" refused: not one folder name";
  } else if (base.empty()) {
    why = "no folder for app groups: neither XDG_RUNTIME_DIR nor HOME is set";
  } else if (!platform::MakePrivateDirs(base) ||
             !platform::IsPrivateDir(base, &why)) {
    // Another user's folder could feed frames into the push, stop it, or
    // read the screen: the group is not opened.
    why = "app group root refused: " +
          (why.empty() ? "folder " + base + " cannot be made" : why);
  } else {
    auto made = std::make_shared<ZephAppGroup>(identifier);
    // The result is ignored because the call also fails when the folder already exists;
    // IsPrivateDir() judges whatever stands at the path.
    mkdir(made->folder().c_str(), 0700);
    if (platform::IsPrivateDir(made->folder(), &why))
      group = std::move(made);
    else
      why = "app group folder refused: " + why;
  }
  if (!group) {
    RTC_LOG(LS_ERROR) << why;
    if (error)
      *error = why;
  }
  return group;
}

// folder_ is declared first and so is initialized first, which the other two members need for
// their paths. With root "/r" and id "g" they get "/r/g/g.defaults" and "/r/g/notify".
ZephAppGroup::ZephAppGroup(const std::string& identifier)
    : folder_(root() + "/" + identifier),
      defaults_(std::make_unique<platform::UserDefaults>(
          folder_ + "/" + identifier + ".defaults")),
      bus_(std::make_unique<platform::NotifyBus>(folder_ + "/notify")) {}

// Defined here because the header only forward-declares the two classes, and unique_ptr needs
// their full types to delete them.
ZephAppGroup::~ZephAppGroup() = default;

// Writes each entry as a type letter, the key, kUnit, the value as text and kRecord. The integer 5
// under "n" becomes "in", kUnit, "5", kRecord.
std::string ZephEncodeMessage(const ZephMessage& message) {
  std::string out;
  for (const auto& [key, value] : message) {
    std::string text;
    char type;
    if (const auto* b = std::get_if<bool>(&value)) {
      type = 'b';
      text = *b ? "1" : "0";
    } else if (const auto* i = std::get_if<int64_t>(&value)) {
      type = 'i';
      text = std::to_string(*i);
    } else if (const auto* d = std::get_if<double>(&value)) {
      type = 'd';
      text = std::to_string(*d);
    } else {
      type = 's';
      text = std::get<std::string>(value);
    }
    // Only the offending entry is dropped; the rest of the message is still encoded.
    if (!Clean(key) || !Clean(text)) {
      RTC_LOG(LS_ERROR) << "message entry " << key << " skipped: separator "
                        << "characters";
      continue;
    }
    out += type;
    out += key;
    out += kUnit;
    out += text;
    out += kRecord;
  }
  return out;
}

// Reads one record per pass, with `at` on its type letter. For "in", kUnit, "5", kRecord, unit is
// 2 and end is 4, so the key is "n", the value is "5" and `at` moves to 5. Empty text gives an
// empty message, not nullopt, and a repeated key keeps its last value.
std::optional<ZephMessage> ZephDecodeMessage(const std::string& text) {
  ZephMessage m;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find(kRecord, at);
    const size_t unit = text.find(kUnit, at);
    // unit > end means this record has no kUnit and the search ran on into a later one; unit == at
    // means the type letter is missing.
    if (end == std::string::npos || unit == std::string::npos || unit > end ||
        unit == at) {
      RTC_LOG(LS_ERROR) << "malformed stored message refused";
      return std::nullopt;
    }
    const char type = text[at];
    const std::string key = text.substr(at + 1, unit - at - 1);
    const std::string value = text.substr(unit + 1, end - unit - 1);
    switch (type) {
      case 'b':
        m[key] = value == "1";
        break;
      case 'i':
        // The cast selects the int64_t alternative, as long long can be a different type. Text
        // without digits gives 0.
        m[key] = static_cast<int64_t>(std::strtoll(value.c_str(), nullptr, 10));
        break;
      case 'd':
        m[key] = std::strtod(value.c_str(), nullptr);
        break;
      case 's':
        m[key] = value;
        break;
      // One unknown type letter refuses the whole message, including entries already decoded.
      default:
        RTC_LOG(LS_ERROR) << "malformed stored message refused";
        return std::nullopt;
    }
    at = end + 1;
  }
  return m;
}

std::shared_ptr<ZephNotificationHelper> ZephNotificationHelper::init(
    std::shared_ptr<ZephAppGroup> group) {
  if (!group)
    return nullptr;
  // Must be owned by a shared_ptr: otherwise weak_from_this() yields an empty pointer and every
  // notification would be dropped.
  return std::make_shared<ZephNotificationHelper>(std::move(group));
}

ZephNotificationHelper::ZephNotificationHelper(
    std::shared_ptr<ZephAppGroup> group)
    : group_(std::move(group)) {}

ZephNotificationHelper::~ZephNotificationHelper() {
  std::map<std::string, int> tokens;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock so that the bus is called without it. group_ is still valid here,
    // as members are destroyed after this body.
    tokens.swap(tokens_);
  }
  for (const auto& [name, token] : tokens)
    group_->bus().RemoveObserver(token);
}

void ZephNotificationHelper::sendNotificationForMessage(
    const std::optional<ZephMessage>& message,
    const std::string& identifier) {
  if (!identifier.empty() && message && !message->empty()) {
    RTC_LOG(LS_INFO) << "sendNotificationForMessage: " << identifier;
    // Picks up what other processes have stored before this entry is added and the defaults are
    // written out.
    group_->defaults().Reload();
    group_->defaults().SetObject(identifier, ZephEncodeMessage(*message));
    // Has to finish before the post below, because the receiver reloads the defaults as soon as it
    // is notified.
    group_->defaults().Synchronize();
  }
  group_->bus().Post(identifier);
}

void ZephNotificationHelper::sendMessage(
    const std::optional<ZephMessage>& message,
    const std::string& identifier) {
  sendNotificationForMessage(message, identifier);
}

void ZephNotificationHelper::sendEmptyMessageWithIdentifier(
    const std::string& identifier) {
  sendNotificationForMessage(std::nullopt, identifier);
}

void ZephNotificationHelper::listenForMessageWithIdentifier(
    const std::string& identifier,
    Listener listener) {
  if (identifier.empty())
    return;
  // 0 stands for "no observer", matching the failure value of AddObserver() below.
  int old_token = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the observer is added, so a notification that arrives at once already finds
    // its listener.
    listeners_[identifier] = std::move(listener);
    auto it = tokens_.find(identifier);
    if (it != tokens_.end()) {
      old_token = it->second;
      tokens_.erase(it);
    }
  }
  // The old observer goes first, so that one post reaches one listener.
  if (old_token)
    group_->bus().RemoveObserver(old_token);
  // A weak pointer keeps the bus from holding the helper alive; a notification after its end does
  // nothing.
  std::weak_ptr<ZephNotificationHelper> weak = weak_from_this();
  const int token = group_->bus().AddObserver(identifier, [weak, identifier] {
    if (auto self = weak.lock())
      self->DidReceive(identifier);
  });
  if (token == 0) {
    RTC_LOG(LS_ERROR) << "cannot observe " << identifier;
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_[identifier] = token;
}

void ZephNotificationHelper::stopListeningForMessageWithIdentifier(
    const std::string& identifier) {
  int token = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also silences deliveries already waiting on the main queue, since they look the listener up
    // only when they run.
    listeners_.erase(identifier);
    auto it = tokens_.find(identifier);
    if (it != tokens_.end()) {
      token = it->second;
      tokens_.erase(it);
    }
  }
  if (token)
    group_->bus().RemoveObserver(token);
}

void ZephNotificationHelper::DidReceive(const std::string& identifier) {
  // Another process wrote the message: read the newest file.
  group_->defaults().Reload();
  // Stays nullopt when nothing is stored, when the stored value is not a string or when its text
  // is malformed; the listener is called in these cases too.
  std::optional<ZephMessage> message;
  if (auto v = group_->defaults().ObjectForKey(identifier)) {
    if (const auto* s = std::get_if<std::string>(&*v))
      message = ZephDecodeMessage(*s);
  }
  // The helper may be destroyed before the main queue gets to the block, so the block checks
  // again.
  std::weak_ptr<ZephNotificationHelper> weak = weak_from_this();
  platform::dispatch_async(platform::dispatch_get_main_queue(),
                           [weak, identifier, message] {
                             auto self = weak.lock();
                             if (!self)
                               return;
                             Listener listener;
                             {
                               std::lock_guard<std::mutex> lock(self->mutex_);
                               auto it = self->listeners_.find(identifier);
                               if (it == self->listeners_.end())
                                 return;
                               // Copied so that it can be called after the lock is released. A
                               // listener may then call listen or stop on this helper, which would
                               // deadlock on the non-recursive mutex otherwise.
                               listener = it->second;
                             }
                             listener(message);
                           });
}
