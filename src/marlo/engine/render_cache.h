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

#include "marlo/engine/component.h"
#include "marlo/engine/ref.h"
#include "marlo/rhi/rhi.h"

namespace marlo {

struct RenderTargetKey {
  PixelFormat format = 0;
  SSize size;
  std::string tag;

  // By format, width, height, then tag; the depth takes no part, so keys
  // that differ only in depth share one entry.
  bool operator<(const RenderTargetKey& other) const;
};

// Bounded: a target not handed out for `idle_frames` frames (counted by
// OnFrame, once per engine tick) is released, and before a new target is
// made, free targets are released least recently used first until the new
// one fits under the byte cap. Targets in use are never taken back, so the
// cap only holds while what callers hold at once fits under it.
class RenderTargetCache : public Ref {
 public:
  static constexpr int kDefaultIdleFrames = 60;
  static constexpr size_t kDefaultByteCap = size_t{256} << 20;

  // A target of that size and format that no one else holds, made through
  // the context's device when none is free; null when the device refuses it
  // (nothing is entered then). A reused target clears once on its next pass.
  SharedRef<RHIRenderTarget> Acquire(const SSize& size,
                                     const std::string& tag,
                                     PixelFormat format);
  // Drops the cache's references to every target.
  void Clear();
  // One rendered frame: releases the free targets idle for too long.
  void OnFrame();

  void SetIdleFrames(int frames) { idle_frames_ = frames; }
  void SetByteCap(size_t bytes) { byte_cap_ = bytes; }
  // Bytes of the textures the cache holds, in use or free.
  size_t held_bytes() const { return held_bytes_; }
  // Targets the cache has made since construction (tests, benchmarks).
  size_t created_count() const { return created_count_; }
  size_t size() const;
  // Targets held under `tag`, of any size and format (tests).
  int CountWithTag(const std::string& tag) const;

 private:
  struct Entry {
    SharedRef<RHIRenderTarget> target;
    uint64_t last_acquired = 0;
    size_t bytes = 0;
  };
  // Releases free targets, least recently acquired first, until `incoming`
  // more bytes fit under the cap or no free target is left.
  void MakeRoom(size_t incoming);
  void Erase(std::map<RenderTargetKey, std::vector<Entry>>::iterator it,
             size_t index);

  std::map<RenderTargetKey, std::vector<Entry>> targets_;
  size_t created_count_ = 0;
  size_t held_bytes_ = 0;
  uint64_t frame_ = 0;
  int idle_frames_ = kDefaultIdleFrames;
  size_t byte_cap_ = kDefaultByteCap;
};

// Renders a shared intermediate picture (a skin mask, say) once per frame:
// one component per class, kept across frames, and the targets it rendered
// this frame, handed to every later request of that frame that fits.
//
//   SharedRef<RHIRenderTarget> mask =
//       cache->requestRenderResult<SkinDetectionComponent>(input, size,
//                                                          true, 2);
//
// GL thread only; no lock.
class RenderResultCache : public Ref {
 public:
  // A target holding `C` drawn over `input` at `size` in `format`: this
  // frame's result when one fits, else rendered now with the class's shared
  // component (made on first use). Null when no target can be had.
  template <class C>
  SharedRef<RHIRenderTarget> requestRenderResult(
      const SharedRef<RHITexture2D>& input,
      const SSize& size,
      bool clear,
      PixelFormat format) {
    const std::string name = C::StaticTypeInfo().name;
    if (SharedRef<RHIRenderTarget> found = FindResult(name, size, format))
      return found;
    SharedRef<Component> component = FindComponent(name);
    if (!component) {
      component = CreateRef<C>(GetContext());
      if (!component)
        return nullptr;
      StoreComponent(name, component);
    }
    return RenderShared(name, component, input, size, clear, format);
  }

  // Empties the results of the current frame; the components stay.
  void ClearResults();
  // ClearResults, then drops every shared component.
  void ClearAll();

  SharedRef<Component> FindComponent(const std::string& name) const;
  void StoreComponent(const std::string& name,
                      const SharedRef<Component>& component);
  // The first result of `name` this frame at least `size` large, of the
  // same proportions (w/W equal to h/H) and format; empty when none.
  SharedRef<RHIRenderTarget> FindResult(const std::string& name,
                                        const SSize& size,
                                        PixelFormat format) const;
  void AddResult(const std::string& name,
                 const SharedRef<RHIRenderTarget>& target);
  // Draws `component` with the identity matrix into a target of the
  // engine's render-target cache keyed
  // "RenderResultCache - <type> - <W>x<H>"; with `clear`, onto transparent
  // black, else over what the target held.
  SharedRef<RHIRenderTarget> RenderToTarget(
      const SharedRef<Component>& component,
      const SSize& size,
      bool clear,
      PixelFormat format);

  const std::map<std::string, SharedRef<Component>>& components() const {
    return components_;
  }
  const std::map<std::string, std::vector<SharedRef<RHIRenderTarget>>>&
  results() const {
    return results_;
  }

 private:
  SharedRef<RHIRenderTarget> RenderShared(const std::string& name,
                                          const SharedRef<Component>& component,
                                          const SharedRef<RHITexture2D>& input,
                                          const SSize& size,
                                          bool clear,
                                          PixelFormat format);

  std::map<std::string, SharedRef<Component>> components_;
  std::map<std::string, std::vector<SharedRef<RHIRenderTarget>>> results_;
};

}  // namespace marlo

#endif  // MARLO_ENGINE_RENDER_CACHE_H_
