// A node of the effects scene tree. Nodes draw nothing themselves: each
// frame the engine ticks the scene, updates it (sorting what changed) and
// visits it, and the visit hands each node's world matrix to its render
// component, repeats the node once per follow transform, and redirects a
// subtree into an off-screen target under a render-to component.
//
//   SharedRef<Node> node = Node::Create(engine);
//   node->AddComponent(sprite);
//   scene->AddChild(node);
//
// World matrix: camera × parent × follow × translation × rotation × scale.
// Only the engine's GL thread touches the tree.
#ifndef MARLO_ENGINE_NODE_H_
#define MARLO_ENGINE_NODE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "marlo/engine/math_types.h"
#include "marlo/engine/ref.h"

namespace marlo {

class CommonEntry;
class Component;
class FollowComponent;
class RenderComponent;
class RenderToComponent;

// A view matrix applied last (left-most) to everything a node draws.
class Camera : public Ref {
 public:
  void SetMatrix(const Mat4& matrix) { matrix_ = matrix; }
  const Mat4& GetMatrix() const { return matrix_; }

 private:
  Mat4 matrix_;
};

class Node : public Ref {
 public:
  static SharedRef<Node> Create(CommonEntry* context);

  Node();
  ~Node() override;

  virtual void Tick(bool recursive, float seconds);
  virtual void SetElapsed(bool recursive, float seconds);
  virtual void Update();
  virtual void Visit(const Mat4& parent);
  // Hands the matrix to the live render component; always true.
  virtual bool Draw(const Mat4& world);
  // Visit with the identity matrix.
  void VisitRoot();

  void SetName(const std::string& name);
  const std::string& GetName() const { return name_; }
  void SetVisible(bool visible) { visible_ = visible; }
  bool IsVisible() const { return visible_; }
  // Takes effect at the parent's next Update.
  void SetZOrder(int32_t z);
  int32_t GetZOrder() const { return z_order_; }
  void SetOpacity(uint8_t opacity) { opacity_ = opacity; }
  uint8_t GetOpacity() const { return opacity_; }
  // Own opacity times the live ancestors', in 0..1.
  float GetDisplayedOpacity() const;
  void SetCamera(const SharedRef<Camera>& camera) { camera_ = camera; }

  void SetPosition(const Vec3& p) { transform_.SetPosition(p); }
  const Vec3& GetPosition() const { return transform_.GetPosition(); }
  void SetScale(const Vec3& s) { transform_.SetScale(s); }
  const Vec3& GetScale() const { return transform_.GetScale(); }
  void SetRotation(const Quaternion& q) { transform_.SetRotation(q); }
  const Quaternion& GetRotation() const { return transform_.GetRotation(); }
  void SetRotationAxisAngle(const Vec3& axis, float angle) {
    transform_.SetRotationAxisAngle(axis, angle);
  }

  // Refuses (one line) an empty child, the node itself and its ancestors:
  // the tree would become a cycle. A child that has a parent leaves it first.
  void AddChild(const SharedRef<Node>& child);
  void RemoveChild(const SharedRef<Node>& child);
  void RemoveFromParent();
  // Direct children first, then each child's subtree in order.
  SharedRef<Node> GetChildByName(const std::string& name, bool recursive);
  void removeChildByName(const std::string& name);
  SharedRef<Node> GetFirstChild() const;
  SharedRef<Node> GetLastChild() const;
  size_t GetChildCount() const { return children_.size(); }
  const std::vector<SharedRef<Node>>& GetChildren() const { return children_; }
  SharedRef<Node> GetParent() const { return parent_.lock(); }

  void AddComponent(const SharedRef<Component>& component);
  void RemoveComponent(const SharedRef<Component>& component);
  const std::vector<SharedRef<Component>>& GetComponents() const {
    return components_;
  }
  SharedRef<RenderComponent> GetRenderComponent() const;

 private:
  // Draw, then the children with `world` unless a render-to link is alive.
  void DrawWithChildren(const Mat4& world, bool render_to);

  SharedRef<Camera> camera_;
  uint8_t opacity_ = 255;
  Transform transform_;
  int32_t z_order_ = 0;
  std::vector<SharedRef<Node>> children_;
  WeakRef<Node> parent_;
  std::vector<SharedRef<Component>> components_;
  WeakRef<RenderComponent> render_component_;
  WeakRef<RenderToComponent> render_to_component_;
  WeakRef<FollowComponent> follow_component_;
  std::string name_;
  size_t name_hash_ = 0;
  bool children_dirty_ = true;
  bool components_dirty_ = false;
  bool visible_ = true;
};

}  // namespace marlo

#endif  // MARLO_ENGINE_NODE_H_
