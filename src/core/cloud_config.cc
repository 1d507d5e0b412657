/*
 * Fetches a JSON configuration from a web service, keeps a cached copy on disk and answers typed
 * lookups from the document in force. Init picks the URL and loads the cache; Fetch then starts a
 * worker thread that posts the request and passes a new answer to Parse, which swaps in the
 * document and rewrites the cache. Lookups, Init and the worker share their state under mutex_,
 * which is released before parsing, disk writes and waiting. Endpoints have to be set before Init,
 * and Init has to run before Fetch, because each step reads what the one before stored.
 */
#include "core/cloud_config.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/core_log.h"
#include "core/event_report.h"
#include "core/json_value.h"
#include "core/pusher_utils.h"
#include "platform/foundation/user_dirs.h"

namespace avcore {

namespace {

struct JsonFree {
  void operator()(avbase::JsonValue* value) const {
    avbase::JsonValueFree(value);
  }
};
using JsonPtr = std::unique_ptr<avbase::JsonValue, JsonFree>;

// Init and ResetForTesting take this lock while holding mutex_, so code that holds it must not go
// on to take mutex_.
std::mutex g_endpoint_mutex;
std::string g_production_endpoint;  // guarded by g_endpoint_mutex
std::string g_prerelease_endpoint;  // guarded by g_endpoint_mutex

// One request per process, whatever the number of engines.
std::atomic<bool> g_fetch_started{false};

// libcurl calls this once per received piece, so it appends. Returning any other count than the
// bytes offered would abort the transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::once_flag g_curl_once;

}  // namespace

// The module pointers point into root's tree and are valid only as long as root lives, so both are
// kept and replaced together.
struct CloudConfigManager::Document {
  JsonPtr root;
  std::map<std::string, const avbase::JsonObject*> modules;
};

// Shared by Fetch and its worker, so a Fetch that stopped waiting and a
// reset in a test never pull the result away from a running worker.
struct CloudConfigManager::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;  // guarded by mutex

  void Set() {
    // The flag changes under the mutex so that a waiter that has just seen it false cannot miss
    // the notification before it sleeps.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cv.notify_all();
  }
  // True when done within `ms` (negative: wait for ever).
  bool Wait(int64_t ms) {
    std::unique_lock<std::mutex> lock(mutex);
    if (ms < 0) {
      cv.wait(lock, [this] { return done; });
      return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(ms),
                       [this] { return done; });
  }
};

// Builds the POST body. The table holds pointers to the caller's strings, so nothing is copied
// before the JSON object takes the values. The result is empty if no JSON object can be made or
// serialised.
std::string CloudConfigRequestBody(const CloudConfigRequestParams& p) {
  JsonPtr root(avbase::JsonValueInitObject());
  if (!root)
    return std::string();
  avbase::JsonObject* object = avbase::JsonValueGetObject(root.get());
  const std::pair<const char*, const std::string*> items[] = {
      {"host", &p.host},
      {"client_appid", &p.client_appid},
      {"device_id", &p.device_id},
      {"session", &p.session},
      {"sdk_version", &p.sdk_version},
      {"os_name", &p.os_name},
      {"url", &p.url},
      {"os_version", &p.os_version},
      {"device_name", &p.device_name},
      {"brand_name", &p.brand_name},
  };
  for (const auto& [key, value] : items) {
    // Text that is not UTF-8 cannot go into JSON; send it empty instead of
    // dropping the key, so the service always sees all ten.
    if (avbase::JsonObjectSetString(object, key, value->c_str()) != 0)
      avbase::JsonObjectSetString(object, key, "");
  }
  char* text = avbase::JsonSerialize(root.get());
  std::string body = text ? text : "";
  avbase::JsonFreeString(text);
  return body;
}

// Makes 40 hex digits with a multiplicative generator seeded from the random device. Each step
// multiplies the state modulo 2^31-1 and emits its low four bits: state 1 becomes 48271, whose low
// bits are 15, giving 'f', then 182605794, giving '2'.
std::string MakeCloudConfigSession() {
  constexpr uint64_t kModulus = 2147483647;
  std::random_device device;
  uint64_t state = static_cast<uint64_t>(device()) % kModulus;
  // Zero would stay zero under multiplication and yield forty '0' digits. From any other start the
  // state never reaches zero, as the modulus is prime.
  if (state == 0)
    state = 1;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string session;
  session.reserve(40);
  for (int i = 0; i < 40; ++i) {
    state = state * 48271 % kModulus;
    session.push_back(kDigits[state & 0xf]);
  }
  return session;
}

// Sends one blocking request; method 1 is a POST and any other value a GET. Failures on this side
// are reported as status 400 with a short text. A server's answer keeps its own status, and its
// body is handed on only for 200.
HttpResult CloudConfigHttpRequest(
    const std::string& url,
    int method,
    const std::map<std::string, std::string>& headers,
    const std::string& body,
    int64_t timeout_ms) {
  std::string lower = url;
  // Only the copy is lowered, so a scheme in capitals is accepted while libcurl still gets the URL
  // as written. The unsigned char parameter matters because tolower is undefined for negative
  // values.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lower.find("http://") == std::string::npos &&
      lower.find("https://") == std::string::npos)
    return {400, "bad request, invalid url"};

  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl)
    return {400, "callfailed, error != nil"};
  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : headers)
    header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  std::string response;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Requests run on a worker thread, and without this option libcurl may use signals for its
  // timeouts, which do not mix with threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // libcurl takes 0 as no time limit, so zero and negative timeouts become 1 ms.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(timeout_ms, 1)));
  if (method == 1) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the bytes, so body must stay unchanged until
    // the transfer ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  if (header_list)
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);

  HttpResult result;
  if (curl_easy_perform(curl) != CURLE_OK) {
    result = {400, "callfailed, error != nil"};
  } else {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    result.status = static_cast<int>(status);
    if (status == 200)
      result.text = std::move(response);
  }
  // The handle refers to the header list during the transfer, so the list can be freed only after
  // curl_easy_perform has returned.
  curl_slist_free_all(header_list);
  curl_easy_cleanup(curl);
  return result;
}

CloudConfigManager::CloudConfigManager() = default;

CloudConfigManager* CloudConfigManager::Instance() {
  // The object is never deleted, so a detached worker that is still running at process exit does
  // not lose the manager it points to.
  static CloudConfigManager* const instance = new CloudConfigManager();
  return instance;
}

void CloudConfigManager::SetServiceEndpoints(const std::string& production,
                                             const std::string& prerelease) {
  std::lock_guard<std::mutex> lock(g_endpoint_mutex);
  g_production_endpoint = production;
  g_prerelease_endpoint = prerelease;
}

// Fills in only what the device itself can tell, plus a new session string on each call. The host,
// app id, device id, SDK version and URL are not set here.
CloudConfigRequestParams CloudConfigManager::MakeDefaultRequestParams() {
  CloudConfigRequestParams params;
  params.brand_name = "apple";
  params.os_name = "ios";
  char buffer[256];
  avbase::GetMachineName(buffer, sizeof(buffer));
  params.device_name = buffer;
  avbase::GetSystemVersion(buffer, sizeof(buffer));
  params.os_version = buffer;
  params.session = MakeCloudConfigSession();
  return params;
}

// Only the first completed call has an effect; later ones return true and ignore their arguments.
// A missing or unusable cache file is no error either and merely leaves cache_loaded_ false.
bool CloudConfigManager::Init(int environment, const std::string& cache_dir) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (is_inited_)
      return true;
    std::string endpoint;
    {
      std::lock_guard<std::mutex> endpoints(g_endpoint_mutex);
      if (environment == 0)
        endpoint = g_production_endpoint;
      else if (environment == 1)
        endpoint = g_prerelease_endpoint;
    }
    // An environment other than 0 or 1, or an endpoint that was not set, leaves the URL empty, and
    // Fetch then sends nothing.
    url_ = endpoint.empty() ? std::string() : endpoint + kCloudConfigPath;
    cache_dir_ = cache_dir;
  }
  // The whole file: a cached answer may well hold blanks.
  std::ifstream in(cache_dir + kCloudConfigCacheFile, std::ios::binary);
  bool loaded = false;
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    // mutex_ must not be held here, because Parse locks it to publish the document. The text has
    // just come from the cache file, so it is not written back.
    loaded = Parse(text.str(), /*write_cache=*/false);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  cache_loaded_ = loaded;
  is_inited_ = true;
  return true;
}

// Checks the text and builds a complete document before touching shared state, so any failure
// returns false and leaves the previous configuration in force. An accepted answer needs a numeric
// code of 0, a msg and a config object.
bool CloudConfigManager::Parse(const std::string& text, bool write_cache) {
  auto doc = std::make_shared<Document>();
  doc->root.reset(avbase::JsonParseString(text.c_str()));
  // The parser receives a C string and would see only the part before an embedded zero byte, so
  // such text is refused as a whole.
  if (!doc->root || text.find('\0') != std::string::npos) {
    AVCORE_LOG(LS_ERROR) << "parse json failed, data=" << text;
    return false;
  }
  const avbase::JsonObject* root = avbase::JsonValueGetObject(doc->root.get());
  if (!root)
    return false;
  if (!avbase::JsonObjectHasValue(root, "code") ||
      !avbase::JsonObjectHasValue(root, "msg")) {
    AVCORE_LOG(LS_ERROR)
        << "invalid config, not found 'code' or 'msg' item, root data:" << text;
    return false;
  }
  const int code = static_cast<int>(avbase::JsonObjectGetNumber(root, "code"));
  if (avbase::JsonObjectHasValueOfType(root, "code", avbase::kJsonNumber) ==
          0 ||
      code != 0) {
    const char* msg = avbase::JsonObjectGetString(root, "msg");
    AVCORE_LOG(LS_ERROR) << "invalid config, code=" << code
                         << ", error=" << (msg ? msg : "even no msg item");
    return false;
  }
  const avbase::JsonObject* config =
      avbase::JsonObjectGetObject(root, "config");
  if (!config) {
    AVCORE_LOG(LS_ERROR) << "invalid config, can't find 'config' item";
    return false;
  }
  // A module that is absent or not an object is left out of the map without failing the parse;
  // lookups in it return their defaults.
  for (const char* module : {"device_config", "sdk_config", "network_config"}) {
    if (const avbase::JsonObject* m =
            avbase::JsonObjectGetObject(config, module))
      doc->modules[module] = m;
  }
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving the shared pointer leaves the Document where it is, so the module pointers stay
    // valid. The old document can be dropped here because lookups use it only under this mutex.
    document_ = std::move(doc);
    current_text_ = text;
    dir = cache_dir_;
  }
  // Written after the lock is released, so lookups do not wait for the disk.
  if (write_cache)
    WriteCache(text);
  return true;
}

void CloudConfigManager::WriteCache(const std::string& text) {
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dir = cache_dir_;
  }
  // A crash or a full disk half-way must not leave a torn cache behind.
  const std::string path = dir + kCloudConfigCacheFile;
  // A fresh name of this writer's own (O_EXCL, 0600): two processes
  // sharing the cache never write into one temporary file, and a link
  // planted at a name is never followed.
  std::string temp = path + ".XXXXXX";
  // mkostemp replaces the X's in place, so from here on temp holds the real name that rename and
  // unlink need.
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0)
    return;
  FILE* file = fdopen(fd, "wb");
  // On success the stream owns the descriptor and fclose closes it; on failure it is still ours to
  // close.
  if (!file) {
    close(fd);
    unlink(temp.c_str());
    return;
  }
  const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
  // Buffered bytes may reach the disk only now, so a full disk can show up here even when fwrite
  // succeeded. The separate statement also closes the file after a failed write.
  const bool closed = fclose(file) == 0;
  // The temporary file lies in the cache's own directory, so the rename stays within one file
  // system and replaces the old cache in a single step.
  if (!written || !closed || rename(temp.c_str(), path.c_str()) != 0)
    unlink(temp.c_str());
}

// Starts the request on the first call in the process; later calls only update wait_for_result_
// and return true. True therefore does not mean that a configuration arrived. A first call without
// a URL also uses up the one request.
bool CloudConfigManager::Fetch(const CloudConfigRequestParams& params,
                               bool detach,
                               int32_t timeout_ms,
                               bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  wait_for_result_ = wait;
  if (g_fetch_started.exchange(true))
    return true;
  params_ = params;
  AVCORE_LOG(LS_WARNING) << "cloud config request: session=" << params.session
                         << ", sdk_version=" << params.sdk_version;
  if (url_.empty()) {
    AVCORE_LOG(LS_INFO) << "no config service configured";
    return true;
  }
  auto state = std::make_shared<State>();
  // Kept so that ResetForTesting can wait for a worker that has been detached.
  worker_ = state;
  // The thread gets its own copies of the text, URL and parameters, so it needs no lock to read
  // them.
  std::thread worker(&CloudConfigManager::RunWorker, this, current_text_, url_,
                     params_, state);
  const bool cache_loaded = cache_loaded_;
  // The worker locks mutex_ in Parse, so joining or waiting with it held would block both threads.
  // cache_loaded_ is copied first for the same reason.
  lock.unlock();
  if (wait) {
    worker.detach();
    // With a cached configuration in force the caller goes on at once. Without one it waits up to
    // timeout_ms, or without limit if that is negative; after a timeout the worker carries on and
    // may still install its result.
    if (!cache_loaded) {
      const bool ready = state->Wait(timeout_ms);
      AVCORE_LOG(LS_INFO) << "wait for fetch config result: "
                          << (ready ? 0 : 1);
    }
  } else if (detach) {
    worker.detach();
  } else {
    // This waits for the whole request, including parsing and the cache write; timeout_ms plays no
    // part here.
    worker.join();
  }
  AVCORE_LOG(LS_INFO) << "fetch config return";
  return true;
}

void CloudConfigManager::RunWorker(CloudConfigManager* self,
                                   std::string known_text,
                                   std::string url,
                                   CloudConfigRequestParams params,
                                   std::shared_ptr<State> state) {
  const auto start = std::chrono::steady_clock::now();
  const HttpResult result =
      CloudConfigHttpRequest(url, 1, {}, CloudConfigRequestBody(params));
  // The conditional yields a temporary string, which the const reference keeps alive until the
  // function ends. Any status but 200 counts as an empty answer.
  const std::string& text = result.status == 200 ? result.text : std::string();
  ReportEvent(kReportKindUsage, kCloudConfigReport,
              {{"data", text}, {"config_url", url}});
  // A text of exactly the limit is already refused.
  if (static_cast<int64_t>(text.size()) >= kCloudConfigMaxSize) {
    AVCORE_LOG(LS_ERROR)
        << "config file size is so big, ignore this data, size="
        << static_cast<long long>(text.size());
  } else if (text.empty()) {
    // A failed request says nothing about the configuration: keep the one in
    // force and the cache file.
    AVCORE_LOG(LS_WARNING) << "config request failed, status=" << result.status;
  } else if (text != known_text) {
    // Reached only when the answer differs from the text in force at the start, so an unchanged
    // configuration costs neither a parse nor a disk write.
    self->Parse(text, /*write_cache=*/true);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  AVCORE_LOG(LS_INFO) << "fetch config takes "
                      << static_cast<long long>(elapsed.count()) << "ms";
  // Has to come last and on every path: waiters expect the new document to be in place by now, and
  // an unlimited wait would otherwise never end.
  state->Set();
}

// Common path of the typed lookups. It returns def when there is no document, no such module or
// the key fails the type check. The read callback runs under the lock, so the value cannot be
// freed by a document swap, and it must not call back into the manager.
template <typename T, typename Read>
T CloudConfigManager::Get(const std::string& module,
                          const std::string& key,
                          T def,
                          int json_type,
                          Read read) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!document_)
    return def;
  auto it = document_->modules.find(module);
  if (it == document_->modules.end() || !it->second)
    return def;
  if (!avbase::JsonObjectHasValueOfType(it->second, key.c_str(), json_type)) {
    AVCORE_LOG(LS_ERROR) << "invalid data type for module[" << module
                         << "] key[" << key << "]";
    return def;
  }
  return read(avbase::JsonObjectGetValue(it->second, key.c_str()));
}

bool CloudConfigManager::GetBool(const std::string& module,
                                 const std::string& key,
                                 bool def) {
  return Get<bool>(module, key, def, avbase::kJsonBoolean,
                   [](const avbase::JsonValue* v) {
                     return avbase::JsonValueGetBoolean(v) == 1;
                   });
}

int32_t CloudConfigManager::GetInt(const std::string& module,
                                   const std::string& key,
                                   int32_t def) {
  return Get<int32_t>(module, key, def, avbase::kJsonNumber,
                      [](const avbase::JsonValue* v) -> int32_t {
                        const double n = avbase::JsonValueGetNumber(v);
                        // Out of range or NaN would be undefined; clamp.
                        if (!(n == n))
                          return 0;
                        if (n >= 2147483647.0)
                          return INT32_MAX;
                        if (n <= -2147483648.0)
                          return INT32_MIN;
                        // The cast drops the fraction, so 2.9 gives 2 and -2.9 gives -2, while
                        // 3000000000 was already clamped to INT32_MAX above.
                        return static_cast<int32_t>(n);
                      });
}

bool CloudConfigManager::GetDeviceConfigBool(const std::string& key, bool def) {
  return GetBool("device_config", key, def);
}

int32_t CloudConfigManager::GetDeviceConfigInt(const std::string& key,
                                               int32_t def) {
  return GetInt("device_config", key, def);
}

bool CloudConfigManager::GetSdkConfigBool(const std::string& prefix,
                                          const std::string& key,
                                          bool def) {
  // Keys in this module are joined with an underscore: prefix "a" and key "b" look up "a_b".
  return GetBool("sdk_config", prefix + "_" + key, def);
}

std::string CloudConfigManager::url() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return url_;
}

bool CloudConfigManager::cache_loaded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cache_loaded_;
}

// Returns the manager to its state before Init so that another Init and Fetch can run. The worker
// must finish first, since a late Parse would put its document back after the reset.
void CloudConfigManager::ResetForTesting() {
  CloudConfigManager* self = Instance();
  std::shared_ptr<State> worker;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Only the pointer is taken under the lock; the worker may still need mutex_ to finish, so the
    // wait happens after it is released.
    worker = self->worker_;
  }
  if (worker)
    worker->Wait(-1);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->is_inited_ = false;
  self->wait_for_result_ = false;
  self->cache_loaded_ = false;
  self->url_.clear();
  self->cache_dir_.clear();
  self->document_.reset();
  self->current_text_.clear();
  self->params_ = CloudConfigRequestParams();
  self->worker_.reset();
  g_fetch_started = false;
  SetServiceEndpoints("", "");
}

}  // namespace avcore
