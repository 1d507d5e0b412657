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

std::vector<Engine*> GlobalConfig::Engines() const {
  std::lock_guard<std::mutex> lock(engines_lock_);
  return engines_;
}

std::string GlobalConfig::LookupsDir() const {
  return resource_root_ + "marlo_res/lookups/";
}

std::string GlobalConfig::FaceBuffingDir() const {
  return resource_root_ + "marlo_res/facebuffing/";
}

std::string GlobalConfig::MakeupDir() const {
  if (resource_root_.empty())
    return std::string();
  return resource_root_ + "marlo_res/makeup";
}

const std::string& GlobalConfig::ModelDir() {
  if (model_dir_.empty())
    model_dir_ = GetRootCacheDirectory();
  return model_dir_;
}

}  // namespace marlo
