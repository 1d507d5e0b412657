#include "marlo/engine/render_cache.h"

#include <tuple>

#include <string>
#include "marlo/component/render_component.h"
#include "marlo/component/sprite_component.h"
#include "marlo/engine/common_entry.h"
#include "marlo/engine/component.h"
#include "marlo/engine/engine.h"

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

int RenderTargetCache::CountWithTag(const std::string& tag) const {
  int n = 0;
  for (const auto& [key, list] : targets_) {
    if (key.tag == tag)
      n += static_cast<int>(list.size());
  }
  return n;
}

void RenderResultCache::ClearResults() {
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
  if (it == results_.end() || size.width <= 0 || size.height <= 0)
    return nullptr;
  for (const auto& target : it->second) {
    SharedRef<RHITexture2D> texture = target->GetTexture();
    if (!texture)
      continue;
    const SSize have = texture->GetSize();
    const double sx = static_cast<double>(have.width) / size.width;
    const double sy = static_cast<double>(have.height) / size.height;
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
  results_[name].push_back(target);
}

SharedRef<RHIRenderTarget> RenderResultCache::RenderToTarget(
    const SharedRef<Component>& component,
    const SSize& size,
    bool clear,
    PixelFormat format) {
  auto* engine = dynamic_cast<Engine*>(GetContext());
  if (!engine ||
      !Component::IsKindOf(component.get(), RenderComponent::TypeId())) {
    return nullptr;
  }
  const std::string key =
      std::string("RenderResultCache - ") + component->GetTypeName() + " - " +
      std::to_string(size.width) + "x" + std::to_string(size.height);
  SharedRef<RHIRenderTarget> target =
      engine->GetRenderTargetCache()->Acquire(size, key, format);
  if (!target)
    return nullptr;
  if (clear) {
    target->SetClearColor({0, 0, 0, 0});
  } else {
    target->SetClearEveryPass(false);
    target->SetClearOnce(false);
  }
  target->Begin();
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
  if (Component::IsKindOf(component.get(), SpriteComponent::TypeId())) {
    auto* sprite = static_cast<SpriteComponent*>(component.get());
    sprite->SetTexture(input);
    sprite->SetSize(size);
  }
  SharedRef<RHIRenderTarget> target =
      RenderToTarget(component, size, clear, format);
  if (target)
    AddResult(name, target);
  return target;
}

}  // namespace marlo
