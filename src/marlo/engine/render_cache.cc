#include "marlo/engine/render_cache.h"

#include <tuple>

#include "marlo/engine/common_entry.h"
#include "marlo/engine/component.h"

namespace marlo {

bool RenderTargetKey::operator<(const RenderTargetKey& other) const {
  return std::tie(format, size.width, size.height, tag) <
         std::tie(other.format, other.size.width, other.size.height, other.tag);
}

SharedRef<RHIRenderTarget> RenderTargetCache::Acquire(const SSize& size,
                                                      const std::string& tag,
                                                      PixelFormat format) {
  RenderTargetKey key{format, size, tag};
  auto it = targets_.find(key);
  if (it != targets_.end()) {
    for (auto& target : it->second) {
      // Only the cache's own reference: nobody uses it.
      if (target->RefCount() == 1) {
        target->SetClearEveryPass(false);
        target->SetClearOnce(true);
        return target;
      }
    }
  }
  CommonEntry* context = GetContext();
  if (!context || !context->GetDevice())
    return nullptr;
  SharedRef<RHIRenderTarget> target =
      context->GetDevice()->NewRenderTarget(size, format);
  if (!target)
    return nullptr;
  ++created_count_;
  targets_[key].push_back(target);
  return target;
}

void RenderTargetCache::Clear() {
  targets_.clear();
}

size_t RenderTargetCache::size() const {
  size_t n = 0;
  for (const auto& [key, list] : targets_)
    n += list.size();
  return n;
}

void RenderResultCache::ResetFrame() {
  results_.clear();
}

void RenderResultCache::Clear() {
  ResetFrame();
  producers_.clear();
}

}  // namespace marlo
