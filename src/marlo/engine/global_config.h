// Process-wide state of the effects engines: the live engines and the
// resource folder paths that components and algorithms ask for.
#ifndef MARLO_ENGINE_GLOBAL_CONFIG_H_
#define MARLO_ENGINE_GLOBAL_CONFIG_H_

#include <mutex>
#include <string>
#include <vector>

namespace marlo {

class Engine;

class GlobalConfig {
 public:
  static GlobalConfig& Instance();

  // Any thread.
  void AddEngine(Engine* engine);
  // Removes the first occurrence; an engine not listed changes nothing.
  void RemoveEngine(Engine* engine);
  std::vector<Engine*> Engines() const;

  // Under the resource root; bare relative paths (which the file utility
  // resolves) while no root is set.
  std::string LookupsDir() const;
  std::string FaceBuffingDir() const;
  // "" when the root is empty: callers fall back to their own path.
  std::string MakeupDir() const;
  // The platform's root cache folder unless a model folder was set; any
  // thread.
  std::string ModelDir();

  // The folder holding "marlo_res/"; a "/" is appended when missing, and ""
  // clears it. Any thread.
  void SetResourceRoot(const std::string& root);
  std::string resource_root() const;
  // "" goes back to the platform's cache folder.
  void SetModelDir(const std::string& folder);

 private:
  GlobalConfig() = default;

  mutable std::mutex engines_lock_;
  std::vector<Engine*> engines_;
  // Guards the two folders: engines on several threads ask for them.
  mutable std::mutex paths_lock_;
  std::string resource_root_;
  std::string model_dir_;
};

}  // namespace marlo

#endif  // MARLO_ENGINE_GLOBAL_CONFIG_H_
