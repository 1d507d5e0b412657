// The engine's two caches of render targets.
//
// RenderTargetCache hands out reusable targets: a target is busy while any
// caller holds it and returns to the pool when the last caller drops it.
//
//   SharedRef<RHIRenderTarget> t = cache->Acquire({w, h, 1}, "", format);
//   ...draw into t...
//   t = nullptr;  // free again; the next Acquire of that key reuses it
//
// RenderResultCache keeps, per name, the components that render a shared
// result and the results rendered in the current frame.
#ifndef MARLO_ENGINE_RENDER_CACHE_H_
#define MARLO_ENGINE_RENDER_CACHE_H_

#include <map>
#include <string>
#include <vector>

#include "marlo/engine/ref.h"
#include "marlo/rhi/rhi.h"

namespace marlo {

class Component;

struct RenderTargetKey {
  PixelFormat format = 0;
  SSize size;
  std::string tag;

  // By format, width, height, then tag; the depth takes no part, so keys
  // that differ only in depth share one entry.
  bool operator<(const RenderTargetKey& other) const;
};

class RenderTargetCache : public Ref {
 public:
  // A target of that size and format that no one else holds, made through
  // the context's device when none is free; null when the device refuses it
  // (nothing is entered then). A reused target clears once on its next pass.
  SharedRef<RHIRenderTarget> Acquire(const SSize& size,
                                     const std::string& tag,
                                     PixelFormat format);
  // Drops the cache's references to every target.
  void Clear();

  // Targets the cache has made since construction (tests, benchmarks).
  size_t created_count() const { return created_count_; }
  size_t size() const;

 private:
  std::map<RenderTargetKey, std::vector<SharedRef<RHIRenderTarget>>> targets_;
  size_t created_count_ = 0;
};

class RenderResultCache : public Ref {
 public:
  // Empties the results of the current frame; the producers stay.
  void ResetFrame();
  // The frame reset, then drops every producer.
  void Clear();

  std::map<std::string, SharedRef<Component>>& producers() {
    return producers_;
  }
  std::map<std::string, std::vector<SharedRef<RHIRenderTarget>>>& results() {
    return results_;
  }

 private:
  std::map<std::string, SharedRef<Component>> producers_;
  std::map<std::string, std::vector<SharedRef<RHIRenderTarget>>> results_;
};

}  // namespace marlo

#endif  // MARLO_ENGINE_RENDER_CACHE_H_
