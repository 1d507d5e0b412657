#include "pusher/engine_plugins.h"

#include <map>
#include <mutex>

namespace engine {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<int, PluginCreator> creators;
  PluginBindings bindings;
};

// Never destroyed: plugins may be created from threads still running at
// process exit.
Registry& registry() {
  static Registry* const r = new Registry();
  return *r;
}

}  // namespace

void RegisterPluginCreator(int type_id, PluginCreator creator) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  if (creator)
    registry().creators[type_id] = std::move(creator);
  else
    registry().creators.erase(type_id);
}

std::shared_ptr<avcore::PluginInterface> CreatePlugin(
    int type_id,
    avcore::MicroCoreHandler* core) {
  PluginCreator creator;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto it = registry().creators.find(type_id);
    if (it == registry().creators.end())
      return nullptr;
    creator = it->second;
  }
  // Outside the lock: a plugin's constructor starts threads and may take
  // its time.
  return creator(core, type_id);
}

void SetPluginBindings(const PluginBindings& bindings) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().bindings = bindings;
}

PluginBindings GetPluginBindings() {
  std::lock_guard<std::mutex> lock(registry().mutex);
  return registry().bindings;
}

}  // namespace engine
