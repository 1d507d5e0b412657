/*
 * Caches usage events in memory and posts those still owed to one process-wide host. Each accepted
 * event triggers a scan under mutex_ that marks entries kSending, builds the JSON group and then,
 * with the lock released, hands the compressed body to the URL session. The answer returns through
 * OnPosted, which marks the same keys kSent or kSendFailed for the next scan to erase or take
 * again. No timer drives retries, so a failed event waits until another event arrives.
 */
#include "api/effects/biz_stat_helper_apple_class.h"

#include <lz4.h>
#include <sys/utsname.h>

#include <cstdio>

#include "base/rtc_base/time_utils.h"
#include "platform/foundation/app_info.h"
#include "platform/foundation/device_info.h"
#include "platform/foundation/host_facts.h"
#include "platform/foundation/url_session.h"
#include "platform/foundation/user_defaults.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {

// Names the stored id that getUUID reads back; under another key, existing installations would get
// a new id.
constexpr char kDeviceIdKey[] = "MarloStatDeviceId";

// Allocated once and never destroyed, so a thread still running at process exit can lock it.
std::mutex& HostMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Callers must hold HostMutex for as long as they use the returned reference.
std::string& HostLocked() {
  static std::string* host = new std::string;
  return *host;
}

// Wall-clock milliseconds since the Unix epoch, used for both event stamps and session ids.
int64_t NowMs() {
  return rtc::TimeUTCMicros() / 1000;
}

// Passes the length explicitly, so a value with an embedded NUL is not cut short.
void Put(rapidjson::Writer<rapidjson::StringBuffer>& w,
         const char* key,
         const std::string& value) {
  w.Key(key);
  w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

}  // namespace

// The instance has to live in a shared_ptr, because statWithEvent calls weak_from_this. The
// pointer is never freed, so it lasts until the process ends.
const std::shared_ptr<BizStatHelperAppleClass>&
BizStatHelperAppleClass::shared() {
  static const auto* instance = new std::shared_ptr<BizStatHelperAppleClass>(
      std::make_shared<BizStatHelperAppleClass>());
  return *instance;
}

BizStatHelperAppleClass::BizStatHelperAppleClass()
    : session_id_(std::to_string(NowMs())) {}

// The lock also covers the sink change, so concurrent calls cannot leave the host of one and the
// sink of the other. The track paths begin with a slash and are appended as is, so the URL should
// not end in one.
void BizStatHelperAppleClass::SetHost(const std::string& base_url) {
  std::lock_guard<std::mutex> lock(HostMutex());
  HostLocked() = base_url;
  // With a host the engines' events are uploaded rather than only recorded.
  marlo::SetDefaultBizStatSink(base_url.empty() ? nullptr : shared());
}

// Returns a copy, which the caller can use after the lock is gone.
std::string BizStatHelperAppleClass::Host() {
  std::lock_guard<std::mutex> lock(HostMutex());
  return HostLocked();
}

void BizStatHelperAppleClass::Stat(const std::string& event,
                                   const std::string& args,
                                   bool debug) {
  statWithEvent(event, args, debug);
}

std::string BizStatHelperAppleClass::getLz4CompressDataWithSrcData(
    const std::string& data) {
  // Checked before the cast below: LZ4 takes int sizes, and its limit fits in one.
  if (data.empty() || data.size() > LZ4_MAX_INPUT_SIZE)
    return std::string();
  const int src_size = static_cast<int>(data.size());
  // The bound is n + n/255 + 16, so 65536 bytes of input reserve 65809.
  std::string out(static_cast<size_t>(LZ4_compressBound(src_size)), '\0');
  const int n = LZ4_compress_default(data.data(), out.data(), src_size,
                                     static_cast<int>(out.size()));
  if (n <= 0)
    return std::string();
  out.resize(static_cast<size_t>(n));
  return out;
}

// The static initializer runs once, even with concurrent first callers; later calls only copy the
// string.
std::string BizStatHelperAppleClass::getUUID() {
  static const std::string* id = [] {
    auto& store = platform::UserDefaults::Standard();
    std::optional<platform::UserDefaults::Value> kept =
        store.ObjectForKey(kDeviceIdKey);
    // A stored value of another type or length is ignored and overwritten by a new id.
    if (kept && std::holds_alternative<std::string>(*kept) &&
        std::get<std::string>(*kept).size() == 32)
      return new std::string(std::get<std::string>(*kept));
    uint8_t bytes[16];
    platform::GetRandomBytes(bytes, sizeof(bytes));
    // Keeps the low four bits and sets the high ones to 4: 0xAB becomes 0x4B.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    // Keeps the low six bits and sets the top two to binary 10: 0xFF becomes 0xBF.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // variant
    // Two digits for each of 16 bytes plus the final NUL; each snprintf overwrites the NUL of the
    // one before.
    char text[33];
    for (int i = 0; i < 16; ++i)
      snprintf(text + 2 * i, 3, "%02X", bytes[i]);
    store.SetObject(kDeviceIdKey, std::string(text));
    store.Synchronize();
    return new std::string(text);
  }();
  return *id;
}

// Returns a finished JSON object as text, which statWithEvent embeds unquoted. Every value is a
// string, and a missing bundle entry becomes an empty one.
std::string BizStatHelperAppleClass::Tags() const {
  const platform::MainBundle bundle = platform::GetMainBundle();
  auto info = [&bundle](const char* key) {
    auto it = bundle.info.find(key);
    return it == bundle.info.end() ? std::string() : it->second;
  };
  // Zeroed first, so sysname reads as empty if uname fails.
  struct utsname names = {};
  uname(&names);
  const platform::OperatingSystemVersion v =
      platform::ProcessInfoOperatingSystemVersion();
  const std::string osv = std::to_string(v.major) + "." +
                          std::to_string(v.minor) + "." +
                          std::to_string(v.patch);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  Put(w, "appid", bundle.identifier.value_or(""));
  Put(w, "appname", info("CFBundleDisplayName"));
  Put(w, "br", platform::UIDeviceMakerName());
  Put(w, "mo", platform::UIDeviceModelName());
  Put(w, "logv", "v1.0");
  Put(w, "os", names.sysname);
  Put(w, "osv", osv);
  Put(w, "sdkv", kSdkVersion);
  Put(w, "sid", session_id_);
  Put(w, "uid", getUUID());
  Put(w, "per", "1");
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void BizStatHelperAppleClass::statWithEvent(const std::string& event,
                                            const std::string& args,
                                            bool debug) {
  if (event.empty() || args.empty())
    return;
  const std::string host = Host();
  if (host.empty())
    return;
  const std::string stm = std::to_string(NowMs());
  std::vector<std::string> keys;
  std::string json;
  {
    // Insertion, scan and marking share one critical section; otherwise two threads could both
    // pick up the same waiting event.
    std::lock_guard<std::mutex> lock(mutex_);
    // One name in one millisecond is one event: the later replaces it.
    logs_cache_[event + stm] = Item{kNew, event, args, stm};
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    Put(w, "__topic__", "topic");
    Put(w, "__source__", "source");
    w.Key("__logs__");
    w.StartArray();
    // Entries go out in key order, by name and then stamp, not strictly by time. The group holds
    // at least the event just inserted, which is kNew.
    for (auto it = logs_cache_.begin(); it != logs_cache_.end();) {
      Item& item = it->second;
      if (item.uploadStatus == kSending) {  // in flight: never twice
        ++it;
        continue;
      }
      // Delivered entries are dropped here, not in OnPosted; erase returns the next iterator, so
      // this branch must not advance it.
      if (item.uploadStatus == kSent) {
        it = logs_cache_.erase(it);
        continue;
      }
      item.uploadStatus = kSending;
      // Copied because OnPosted looks the entries up again later, when other calls may have
      // changed the map.
      keys.push_back(it->first);
      w.StartObject();
      Put(w, "event", item.event);
      Put(w, "args", item.args);
      Put(w, "stm", item.stm);
      w.EndObject();
      ++it;
    }
    w.EndArray();
    w.Key("__tags__");
    const std::string tags = Tags();
    // RawValue inserts the tags as an object; String would escape them into a quoted string.
    w.RawValue(tags.c_str(), tags.size(), rapidjson::kObjectType);
    w.EndObject();
    json.assign(buffer.GetString(), buffer.GetSize());
  }
  // A raw LZ4 block does not record its decoded size, so the header carries the JSON's length
  // before compression.
  platform::UrlSession::Headers headers = {
      {"x-log-apiversion", "0.6.0"},
      {"x-log-bodyrawsize", std::to_string(json.size())},
      {"x-log-compresstype", "lz4"},
  };
  // A pending upload does not keep the object alive; if it is gone when the answer comes, the
  // result is dropped.
  std::weak_ptr<BizStatHelperAppleClass> weak = weak_from_this();
  // The post runs on the session thread: this thread only hands it over.
  platform::UrlSession::Shared().Upload(
      host + (debug ? kDebugTrackPath : kTrackPath), headers,
      getLz4CompressDataWithSrcData(json),
      [weak, keys](const platform::UrlResponse& response) {
        // Only a 2xx answer is a delivery: a refusal keeps the events.
        if (auto self = weak.lock())
          self->OnPosted(keys, !response.failed && response.status >= 200 &&
                                   response.status < 300);
      },
      platform::UrlSession::kUploadTimeoutSeconds,
      /*max_body_bytes=*/0);  // only the status counts
}

// Takes mutex_ itself, so it must not be called with that lock held. Keys no longer in the cache
// are skipped.
void BizStatHelperAppleClass::OnPosted(const std::vector<std::string>& keys,
                                       bool delivered) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& key : keys) {
    auto it = logs_cache_.find(key);
    if (it != logs_cache_.end())
      it->second.uploadStatus = delivered ? kSent : kSendFailed;
  }
}

// Copies the statuses under the lock, so a test can walk them while uploads finish.
std::map<std::string, int> BizStatHelperAppleClass::StatusesForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::string, int> statuses;
  for (const auto& [key, item] : logs_cache_)
    statuses[key] = item.uploadStatus;
  return statuses;
}
