/*
 * Pools GPU render targets by format, width, height and tag, and keeps the pictures rendered from
 * shared components for reuse by name. The pool has no release call: a target's reference count
 * alone tells whether someone still uses it, so a caller gives it back by dropping its handle.
 * Requests for shared pictures search the stored results first, and on a miss draw a component
 * into a pooled target and store that too. A stored result counts as a user, so its target cannot
 * be reused or evicted until ClearResults drops it. OnFrame drives the ageing of free targets,
 * while the byte cap is applied only when a new target is about to be made.
 */
#include "marlo/engine/render_cache.h"

#include <iterator>
#include <string>
#include <tuple>

#include "marlo/component/render_component.h"
#include "marlo/component/sprite_component.h"
#include "marlo/engine/common_entry.h"
#include "marlo/engine/component.h"
#include "marlo/engine/engine.h"

namespace marlo {

bool RenderTargetKey::operator<(const RenderTargetKey& other) const {
  // std::map treats two keys as the same when neither is less than the other, so a field added to
  // the key must be added to both ties or targets that differ in it will be mixed up.
  return std::tie(format, size.width, size.height, tag) <
         std::tie(other.format, other.size.width, other.size.height, other.tag);
}

namespace {

// Four bytes a texel: the widest colour format a target takes (RGBA8,
// R32F); narrower ones are counted high, which keeps the cap safe.
size_t TargetBytes(const SSize& size) {
  // A negative side counts as 0, because casting it straight to size_t would give a huge number.
  // Casting before the multiplication keeps the product in size_t. A 1920x1080 target counts as
  // 8,294,400 bytes, so 32 of them fit under the default cap.
  return static_cast<size_t>(size.width > 0 ? size.width : 0) *
         static_cast<size_t>(size.height > 0 ? size.height : 0) * 4;
}

// Only the cache's own reference: nobody uses it.
bool IsFree(const SharedRef<RHIRenderTarget>& target) {
  // The one reference is the Entry's own. Code that tests entries must therefore look at them by
  // reference: a copied handle would raise the count to 2 and make a free target look busy.
  return target->RefCount() == 1;
}

}  // namespace

// Tries the pool first and makes a target only when each one under the key is busy or the key is
// new. The returned handle is what marks the target as busy.
SharedRef<RHIRenderTarget> RenderTargetCache::Acquire(const SSize& size,
                                                      const std::string& tag,
                                                      PixelFormat format) {
  RenderTargetKey key{format, size, tag};
  auto it = targets_.find(key);
  if (it != targets_.end()) {
    for (auto& entry : it->second) {
      if (IsFree(entry.target)) {
        // Restarts the idle clock and moves the target to the young end of the eviction order.
        entry.last_acquired = frame_;
        // The last holder may have left other clear settings on the target, so both flags are set
        // again before it is handed out.
        entry.target->SetClearEveryPass(false);
        entry.target->SetClearOnce(true);
        return entry.target;
      }
    }
  }
  // The context and its device are needed only on a miss; a free match is returned above without
  // them.
  CommonEntry* context = GetContext();
  if (!context || !context->GetDevice())
    return nullptr;
  const size_t bytes = TargetBytes(size);
  // Room is made before the device is asked, so old targets are dropped before the new one takes
  // memory. If the device then refuses, the evicted targets stay gone, but the counters below are
  // not touched.
  MakeRoom(bytes);
  SharedRef<RHIRenderTarget> target =
      context->GetDevice()->NewRenderTarget(size, format);
  if (!target)
    return nullptr;
  ++created_count_;
  held_bytes_ += bytes;
  // The Entry stores the same byte count that was added to held_bytes_, so that removal subtracts
  // exactly what was added.
  targets_[key].push_back(Entry{target, frame_, bytes});
  return target;
}

// Removes one entry and, with the last one, its key, so no empty lists stay in the map. Both `it`
// and `index` may be invalid afterwards, so callers must search again.
void RenderTargetCache::Erase(
    std::map<RenderTargetKey, std::vector<Entry>>::iterator it,
    size_t index) {
  // Must come before the erase, which destroys the entry that holds the byte count.
  held_bytes_ -= it->second[index].bytes;
  it->second.erase(it->second.begin() + index);
  if (it->second.empty())
    targets_.erase(it);
}

// Each round scans the whole pool and evicts one free target. With a cap of 100, 90 held and 30
// incoming, evicting a 40-byte target leaves 50 + 30 = 80, and the loop ends. An incoming size
// above the cap by itself evicts all free targets.
void RenderTargetCache::MakeRoom(size_t incoming) {
  while (held_bytes_ + incoming > byte_cap_) {
    auto oldest_it = targets_.end();
    size_t oldest_index = 0;
    for (auto it = targets_.begin(); it != targets_.end(); ++it) {
      for (size_t i = 0; i < it->second.size(); ++i) {
        const Entry& entry = it->second[i];
        if (!IsFree(entry.target))
          continue;
        // Age counts from the last hand-out, not from the moment the target was dropped. Stamps
        // are frame numbers, so ties are common; the strict comparison then keeps the first one in
        // map order.
        if (oldest_it == targets_.end() ||
            entry.last_acquired <
                oldest_it->second[oldest_index].last_acquired) {
          oldest_it = it;
          oldest_index = i;
        }
      }
    }
    // What remains is in use, so the caller goes on and exceeds the cap.
    if (oldest_it == targets_.end())
      return;
    Erase(oldest_it, oldest_index);
  }
}

// The frame number advances before ages are checked. With 60 idle frames, a target acquired in
// frame 10 is released by the call that moves to frame 70, or, if still held then, by the first
// call after it is dropped.
void RenderTargetCache::OnFrame() {
  ++frame_;
  for (auto it = targets_.begin(); it != targets_.end();) {
    std::vector<Entry>& list = it->second;
    // Runs backwards so that an erase shifts only entries already checked. The test compares
    // before it decrements, which ends the loop after index 0 although `i` is unsigned.
    for (size_t i = list.size(); i-- > 0;) {
      const Entry& entry = list[i];
      if (IsFree(entry.target) &&
          frame_ - entry.last_acquired >= static_cast<uint64_t>(idle_frames_)) {
        // Erase() is not used here because it could remove the map node while `list` still refers
        // to it. The bytes are read first, since `entry` dangles after the erase.
        held_bytes_ -= entry.bytes;
        list.erase(list.begin() + i);
      }
    }
    // Empty keys go only now, when the inner loop is done with the list; map erase returns the
    // next valid position.
    it = list.empty() ? targets_.erase(it) : std::next(it);
  }
}

// Targets still held by callers live on, but they no longer count in held_bytes_ and do not return
// to the pool when dropped. The frame number and created_count_ carry on.
void RenderTargetCache::Clear() {
  targets_.clear();
  held_bytes_ = 0;
}

size_t RenderTargetCache::size() const {
  size_t n = 0;
  for (const auto& [key, list] : targets_)
    n += list.size();
  return n;
}

int RenderTargetCache::CountWithTag(const std::string& tag) const {
  int n = 0;
  for (const auto& [key, list] : targets_) {
    // The tag is the last part of the key order, so it cannot be looked up by itself and each key
    // is checked.
    if (key.tag == tag)
      n += static_cast<int>(list.size());
  }
  return n;
}

void RenderResultCache::ClearResults() {
  // Dropping these references is what lets the pool reuse the targets, once no caller holds them
  // either.
  results_.clear();
}

void RenderResultCache::ClearAll() {
  ClearResults();
  components_.clear();
}

SharedRef<Component> RenderResultCache::FindComponent(
    const std::string& name) const {
  auto it = components_.find(name);
  return it == components_.end() ? nullptr : it->second;
}

void RenderResultCache::StoreComponent(const std::string& name,
                                       const SharedRef<Component>& component) {
  components_[name] = component;
}

SharedRef<RHIRenderTarget> RenderResultCache::FindResult(
    const std::string& name,
    const SSize& size,
    PixelFormat format) const {
  auto it = results_.find(name);
  // The size check also guards the ratios below: for a 0x0 request both would be infinite, compare
  // equal and match a result of any shape.
  if (it == results_.end() || size.width <= 0 || size.height <= 0)
    return nullptr;
  for (const auto& target : it->second) {
    SharedRef<RHITexture2D> texture = target->GetTexture();
    if (!texture)
      continue;
    const SSize have = texture->GetSize();
    const double sx = static_cast<double>(have.width) / size.width;
    const double sy = static_cast<double>(have.height) / size.height;
    // A 1280x720 result serves a 640x360 request (2.0 and 2.0) but not 640x480 (2.0 and 1.5).
    // Exact comparison works because equal fractions of whole numbers round to the same double.
    if (have.width >= size.width && have.height >= size.height && sx == sy &&
        texture->GetDescriptor() &&
        texture->GetDescriptor()->format == format) {
      return target;
    }
  }
  return nullptr;
}

void RenderResultCache::AddResult(const std::string& name,
                                  const SharedRef<RHIRenderTarget>& target) {
  // Appends without looking for duplicates; FindResult returns the earliest entry that fits.
  results_[name].push_back(target);
}

SharedRef<RHIRenderTarget> RenderResultCache::RenderToTarget(
    const SharedRef<Component>& component,
    const SSize& size,
    bool clear,
    PixelFormat format) {
  // The pool is reached through Engine, so under any other kind of context, or none, the result is
  // null.
  auto* engine = dynamic_cast<Engine*>(GetContext());
  if (!engine ||
      !Component::IsKindOf(component.get(), RenderComponent::TypeId())) {
    return nullptr;
  }
  // This string becomes the pool tag, so these targets are not shared with callers that use other
  // tags.
  const std::string key =
      std::string("RenderResultCache - ") + component->GetTypeName() + " - " +
      std::to_string(size.width) + "x" + std::to_string(size.height);
  SharedRef<RHIRenderTarget> target =
      engine->GetRenderTargetCache()->Acquire(size, key, format);
  if (!target)
    return nullptr;
  // Must follow Acquire, which asks a reused target to clear once. Without `clear` that request is
  // withdrawn here, so that the earlier contents stay under the new drawing; with it, only the
  // colour is set.
  if (clear) {
    target->SetClearColor({0, 0, 0, 0});
  } else {
    target->SetClearEveryPass(false);
    target->SetClearOnce(false);
  }
  target->Begin();
  // The cast relies on the RenderComponent check at the top.
  static_cast<RenderComponent*>(component.get())->Draw(Mat4::Identity());
  target->End();
  return target;
}

SharedRef<RHIRenderTarget> RenderResultCache::RenderShared(
    const std::string& name,
    const SharedRef<Component>& component,
    const SharedRef<RHITexture2D>& input,
    const SSize& size,
    bool clear,
    PixelFormat format) {
  // The component is shared between requests, so a sprite gets its input and size anew before each
  // draw. Other kinds of component draw with the state they already have, and `input` is not used
  // for them.
  if (Component::IsKindOf(component.get(), SpriteComponent::TypeId())) {
    auto* sprite = static_cast<SpriteComponent*>(component.get());
    sprite->SetTexture(input);
    sprite->SetSize(size);
  }
  SharedRef<RHIRenderTarget> target =
      RenderToTarget(component, size, clear, format);
  // A failure stores nothing, so the next request tries to render again.
  if (target)
    AddResult(name, target);
  return target;
}

}  // namespace marlo
