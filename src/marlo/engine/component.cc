/*
 * Gives components their run-time identity: TypeId draws a number from one shared counter on first
 * use, the static record links it to the parent's record, and IsKindOf follows those links up to
 * the root. Also keeps a component's weak link to its node.
 */
#include "marlo/engine/component.h"

#include <atomic>

#include "marlo/engine/node.h"

namespace marlo {

namespace {
std::atomic<int32_t> g_next_type_id{0};
}  // namespace

const TypeInfo& Object::RootTypeInfo() {
  static const TypeInfo root{nullptr, 0, ""};
  return root;
}

int32_t Component::NextTypeId() {
  // Relaxed order is enough: ids need only be distinct, and the static locals that store them take
  // care of handing the value to other threads.
  return g_next_type_id.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t Component::TypeId() {
  static const int32_t id = NextTypeId();
  return id;
}

const TypeInfo& Component::StaticTypeInfo() {
  static const TypeInfo info{&Object::RootTypeInfo(), TypeId(), "Component"};
  return info;
}

int32_t Component::GetTypeId() const {
  return TypeId();
}

const TypeInfo& Component::GetTypeInfo() const {
  return StaticTypeInfo();
}

Component::Component() = default;
Component::~Component() = default;

void Component::SetOwner(const SharedRef<Node>& node) {
  SetOwner(node.get());
}

void Component::SetOwner(Node* node) {
  owner_ = node;
}

Node* Component::GetOwner() const {
  // A node being destroyed locks to empty; its handle is dropped at once,
  // the caller's holders keep it alive.
  return owner_.lock().get();
}

bool Component::IsKindOf(const Component* component, int32_t id) {
  if (!component)
    return false;
  if (component->GetTypeId() == id)
    return true;
  for (const TypeInfo* info = &component->GetTypeInfo(); info;
       info = info->parent) {
    if (info->id == id)
      return true;
  }
  return false;
}

}  // namespace marlo
