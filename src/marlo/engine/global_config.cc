/*
 * Keeps one process-wide record of the live engines and of the resource and model folders. One
 * mutex guards the engine list and another the paths, and the getters return copies, so no
 * reference into guarded data outlives a lock. The root is stored with its trailing slash, which
 * lets the folder getters append to it directly.
 */
#include "marlo/engine/global_config.h"

#include <algorithm>

#include "marlo/engine/fileutil_apple.h"

namespace marlo {

GlobalConfig& GlobalConfig::Instance() {
  static GlobalConfig instance;
  return instance;
}

void GlobalConfig::AddEngine(Engine* engine) {
  std::lock_guard<std::mutex> lock(engines_lock_);
  engines_.push_back(engine);
}

void GlobalConfig::RemoveEngine(Engine* engine) {
  std::lock_guard<std::mutex> lock(engines_lock_);
  auto it = std::find(engines_.begin(), engines_.end(), engine);
  if (it != engines_.end())
    engines_.erase(it);
}

// The copy lets a caller loop without holding the lock, but an engine removed meanwhile is still
// in it.
std::vector<Engine*> GlobalConfig::Engines() const {
  std::lock_guard<std::mutex> lock(engines_lock_);
  return engines_;
}

std::string GlobalConfig::LookupsDir() const {
  return resource_root() + "marlo_res/lookups/";
}

std::string GlobalConfig::FaceBuffingDir() const {
  return resource_root() + "marlo_res/facebuffing/";
}

std::string GlobalConfig::MakeupDir() const {
  // Read once, so the empty test and the joined path see the same root.
  const std::string root = resource_root();
  if (root.empty())
    return std::string();
  return root + "marlo_res/makeup";
}

std::string GlobalConfig::ModelDir() {
  std::lock_guard<std::mutex> lock(paths_lock_);
  if (model_dir_.empty())
    model_dir_ = GetRootCacheDirectory();
  return model_dir_;
}

void GlobalConfig::SetResourceRoot(const std::string& root) {
  std::lock_guard<std::mutex> lock(paths_lock_);
  resource_root_ = root;
  if (!resource_root_.empty() && resource_root_.back() != '/')
    resource_root_ += '/';
}

std::string GlobalConfig::resource_root() const {
  std::lock_guard<std::mutex> lock(paths_lock_);
  return resource_root_;
}

void GlobalConfig::SetModelDir(const std::string& folder) {
  std::lock_guard<std::mutex> lock(paths_lock_);
  model_dir_ = folder;
}

}  // namespace marlo
