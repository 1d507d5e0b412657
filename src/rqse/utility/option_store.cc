/*
 * Keeps named string options in one process-wide map, built on first use; every read or write
 * holds its lock throughout.
 */
#include "rqse/utility/option_store.h"

#include <map>
#include <mutex>

namespace webrtc_qos {
namespace {

struct Store {
  std::mutex lock;
  // The transparent std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> options;
};

Store& GetStore() {
  static Store* store = new Store();  // never destroyed: read at any exit
  return *store;
}

}  // namespace

bool IsOptionEqual(std::string_view name, std::string_view value) {
  Store& store = GetStore();
  std::lock_guard<std::mutex> guard(store.lock);
  auto it = store.options.find(name);
  // A name never set matches nothing, not even an empty value.
  return it != store.options.end() && it->second == value;
}

void SetOptionForTesting(const std::string& name, const std::string& value) {
  Store& store = GetStore();
  std::lock_guard<std::mutex> guard(store.lock);
  store.options[name] = value;
}

void ClearOptionsForTesting() {
  Store& store = GetStore();
  std::lock_guard<std::mutex> guard(store.lock);
  store.options.clear();
}

}  // namespace webrtc_qos
