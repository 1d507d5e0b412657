// Id registry of a canvas: render-object id to a weak reference. Entries do
// not keep their objects alive; ids are chosen by the callers and unique
// within one map. Used on the render thread only (no lock).
#ifndef RENDER_OBJECT_MAP_H_
#define RENDER_OBJECT_MAP_H_

#include <cstdint>
#include <map>
#include <memory>

namespace avcore {

// Logs the registry's warnings (kept out of the template).
void LogObjectMapDuplicate(int32_t id);
void LogObjectMapErase(int32_t id);

template <typename T>
class ObjectMap {
 public:
  // A duplicate id of a live object keeps the first entry (logs, false).
  // An entry whose object is gone is replaced.
  bool Insert(int32_t id, const std::shared_ptr<T>& object) {
    auto it = map_.find(id);
    if (it != map_.end() && !it->second.expired()) {
      LogObjectMapDuplicate(id);
      return false;
    }
    map_[id] = object;
    return true;
  }
  void Erase(int32_t id) {
    auto it = map_.find(id);
    if (it == map_.end())
      return;
    map_.erase(it);
    LogObjectMapErase(id);
  }
  // Empty when absent; the caller locks it.
  std::weak_ptr<T> Find(int32_t id) const {
    auto it = map_.find(id);
    return it == map_.end() ? std::weak_ptr<T>() : it->second;
  }
  void Clear() { map_.clear(); }
  size_t size() const { return map_.size(); }

 private:
  std::map<int32_t, std::weak_ptr<T>> map_;
};

}  // namespace avcore

#endif  // RENDER_OBJECT_MAP_H_
