/*
 * Runs a scene tree through ticking, updating and visiting, with strong links down to children and
 * weak links up to parents. AddChild, SetZOrder and AddComponent only mark a list dirty; Update
 * sorts the marked lists, so a visit made before it still uses the old order. Visit builds the
 * world matrix and passes it to the render component through Draw and to the children through
 * DrawWithChildren. Visit and Draw find special components through weak typed links that
 * AddComponent sets and RemoveComponent clears, not by searching the list.
 */
#include "marlo/engine/node.h"

#include <algorithm>
#include <functional>

#include "marlo/component/follow_component.h"
#include "marlo/component/render_component.h"
#include "marlo/component/render_to_component.h"
#include "marlo/engine/component.h"
#include "marlo/engine/logger.h"

namespace marlo {

SharedRef<Node> Node::Create(CommonEntry* context) {
  return CreateRef<Node>(context);
}

Node::Node() = default;

Node::~Node() {
  // A child held elsewhere can outlive this node, so its parent link is cleared before the list
  // lets go.
  for (auto& child : children_)
    child->parent_.reset();
  children_.clear();
  // Each pass goes through RemoveComponent so that a component held elsewhere loses its owner;
  // `last` keeps the component alive while its entry is erased.
  while (!components_.empty()) {
    SharedRef<Component> last = components_.back();
    RemoveComponent(last);
  }
}

void Node::SetName(const std::string& name) {
  name_ = name;
  name_hash_ = std::hash<std::string>()(name_);
}

// The flag belongs to the parent, whose list is sorted by this value. Without a parent nothing
// needs marking, since AddChild marks the list itself.
void Node::SetZOrder(int32_t z) {
  z_order_ = z;
  if (SharedRef<Node> parent = parent_.lock())
    parent->children_dirty_ = true;
}

float Node::GetDisplayedOpacity() const {
  float opacity = opacity_ / 255.f;
  if (SharedRef<Node> parent = parent_.lock())
    opacity *= parent->GetDisplayedOpacity();
  return opacity;
}

void Node::AddChild(const SharedRef<Node>& child) {
  if (!child) {
    MARLO_ASSERT_FAILED("AddChild is nullptr");
    return;
  }
  // The node itself or one of its ancestors would make the tree a cycle:
  // every later tick, update and visit would recurse without end.
  for (SharedRef<Node> up(this); up; up = up->parent_.lock()) {
    if (up == child) {
      MARLO_ASSERT_FAILED("AddChild of the node itself or of its ancestor");
      return;
    }
  }
  // A node has one parent: left under the first, it would be ticked, updated
  // and drawn twice, and the first parent's list would outlive the link.
  if (child->parent_.lock())
    child->RemoveFromParent();
  child->parent_ = this;
  // A child re-added under the same parent was taken out above, so it appears once and moves to
  // the end.
  children_.push_back(child);
  children_dirty_ = true;
}

// A node that is not a direct child is left alone, parent link included.
void Node::RemoveChild(const SharedRef<Node>& child) {
  auto it = std::find(children_.begin(), children_.end(), child);
  if (it == children_.end())
    return;
  // Done before the erase, which may release the last reference to the child or end the entry that
  // `child` itself refers to.
  child->parent_.reset();
  children_.erase(it);
}

void Node::RemoveFromParent() {
  if (SharedRef<Node> parent = parent_.lock())
    parent->RemoveChild(SharedRef<Node>(this));
}

SharedRef<Node> Node::GetChildByName(const std::string& name, bool recursive) {
  if (name.empty()) {
    MARLO_LOG(5, "GetChildByName:empty name");
    return nullptr;
  }
  const size_t hash = std::hash<std::string>()(name);
  for (const auto& child : children_) {
    if (child->name_hash_ == hash && child->name_ == name)
      return child;
  }
  if (recursive) {
    for (const auto& child : children_) {
      if (SharedRef<Node> found = child->GetChildByName(name, true))
        return found;
    }
  }
  return nullptr;
}

void Node::removeChildByName(const std::string& name) {
  SharedRef<Node> child = GetChildByName(name, false);
  if (child)
    RemoveChild(child);
  else
    MARLO_LOG(4, "removeChildByName(name = %s): child not found!",
              name.c_str());
}

SharedRef<Node> Node::GetFirstChild() const {
  return children_.empty() ? nullptr : children_.front();
}

SharedRef<Node> Node::GetLastChild() const {
  return children_.empty() ? nullptr : children_.back();
}

void Node::AddComponent(const SharedRef<Component>& component) {
  if (!component) {
    MARLO_ASSERT_FAILED("AddComponent is NULL");
    return;
  }
  component->SetOwner(this);
  components_.push_back(component);
  Component* c = component.get();
  // The last component added of a kind takes the link. An earlier render component stays in the
  // list and is still ticked and updated, but Draw no longer reaches it.
  if (Component::IsKindOf(c, RenderComponent::TypeId()))
    render_component_ = static_cast<RenderComponent*>(c);
  else if (Component::IsKindOf(c, RenderToComponent::TypeId()))
    render_to_component_ = static_cast<RenderToComponent*>(c);
  else if (Component::IsKindOf(c, FollowComponent::TypeId()))
    follow_component_ = static_cast<FollowComponent*>(c);
  components_dirty_ = true;
}

void Node::RemoveComponent(const SharedRef<Component>& component) {
  if (component) {
    component->SetOwner(nullptr);
    Component* c = component.get();
    if (Component::IsKindOf(c, RenderComponent::TypeId()))
      render_component_.reset();
    else if (Component::IsKindOf(c, RenderToComponent::TypeId()))
      render_to_component_.reset();
    else if (Component::IsKindOf(c, FollowComponent::TypeId()))
      follow_component_.reset();
  }
  auto it = std::find(components_.begin(), components_.end(), component);
  if (it != components_.end())
    components_.erase(it);
}

SharedRef<RenderComponent> Node::GetRenderComponent() const {
  return render_component_.lock();
}

// Index loops with a held reference: a component or child may change the
// lists while it runs.
void Node::Tick(bool recursive, float seconds) {
  // Visibility is not checked, so hidden nodes keep counting time.
  for (size_t i = 0; i < components_.size(); ++i) {
    SharedRef<Component> component = components_[i];
    component->Tick(seconds);
  }
  if (!recursive)
    return;
  for (size_t i = 0; i < children_.size(); ++i) {
    SharedRef<Node> child = children_[i];
    child->Tick(true, seconds);
  }
}

void Node::SetElapsed(bool recursive, float seconds) {
  // Unlike Tick, this loop uses iterators, so a component's SetElapsed must not add or remove
  // components of this node.
  for (auto& component : components_)
    component->SetElapsed(seconds);
  if (!recursive)
    return;
  for (size_t i = 0; i < children_.size(); ++i) {
    SharedRef<Node> child = children_[i];
    child->SetElapsed(true, seconds);
  }
}

void Node::Update() {
  if (components_dirty_) {
    std::stable_sort(
        components_.begin(), components_.end(),
        [](const SharedRef<Component>& a, const SharedRef<Component>& b) {
          return a->GetUpdateOrder() < b->GetUpdateOrder();
        });
    // Cleared before the loop below, so a component added by another one's Update marks the list
    // for the next sort.
    components_dirty_ = false;
  }
  for (size_t i = 0; i < components_.size(); ++i) {
    SharedRef<Component> component = components_[i];
    component->Update();
  }
  // Sorted after the components ran, so children they added or z orders they changed take effect
  // in this same pass.
  if (children_dirty_) {
    std::stable_sort(children_.begin(), children_.end(),
                     [](const SharedRef<Node>& a, const SharedRef<Node>& b) {
                       return a->z_order_ < b->z_order_;
                     });
    children_dirty_ = false;
  }
  for (size_t i = 0; i < children_.size(); ++i) {
    SharedRef<Node> child = children_[i];
    child->Update();
  }
}

void Node::DrawWithChildren(const Mat4& world, bool render_to) {
  Draw(world);
  if (render_to)
    return;
  for (size_t i = 0; i < children_.size(); ++i) {
    SharedRef<Node> child = children_[i];
    child->Visit(world);
  }
}

void Node::Visit(const Mat4& parent) {
  if (!visible_)
    return;
  // A render-to component without a target leaves the subtree in place.
  bool render_to = false;
  if (SharedRef<RenderToComponent> to = render_to_component_.lock()) {
    SharedRef<RHIRenderTarget> target = to->GetTarget();
    if (target) {
      render_to = true;
      // The children go into the target first, so it is filled when the node itself draws. They
      // start from identity: a node at x = 4 does not shift its child inside the target.
      target->Begin();
      for (size_t i = 0; i < children_.size(); ++i) {
        SharedRef<Node> child = children_[i];
        child->Visit(Mat4::Identity());
      }
      target->End();
    }
  }
  const Mat4& local = transform_.GetMatrix();
  SharedRef<FollowComponent> follow = follow_component_.lock();
  if (follow && follow->IsEnabled()) {
    const std::vector<Mat4>& transforms = follow->GetFollowTransforms();
    // An enabled follow component replaces the plain draw: three transforms draw the node three
    // times, an empty list not at all.
    for (size_t i = 0; i < transforms.size(); ++i) {
      Mat4 world;
      Mat4::Product(parent, transforms[i], &world);
      world.Multiply(local);
      // Product writes into its own right operand here, so it must allow that. The children
      // receive a matrix that already holds this camera.
      if (camera_)
        Mat4::Product(camera_->GetMatrix(), world, &world);
      DrawWithChildren(world, render_to);
    }
    return;
  }
  Mat4 world;
  Mat4::Product(parent, local, &world);
  if (camera_)
    Mat4::Product(camera_->GetMatrix(), world, &world);
  DrawWithChildren(world, render_to);
}

bool Node::Draw(const Mat4& world) {
  if (SharedRef<RenderComponent> render = render_component_.lock())
    render->Draw(world);
  return true;
}

void Node::VisitRoot() {
  Visit(Mat4::Identity());
}

}  // namespace marlo
