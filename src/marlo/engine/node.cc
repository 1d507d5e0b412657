#include "marlo/engine/node.h"

namespace marlo {

void Node::Tick(bool, float) {}

void Node::SetElapsed(bool, float) {}

void Node::Update() {}

void Node::Visit(const Mat4&) {}

bool Node::Draw(const Mat4&) {
  return false;
}

void Node::VisitRoot() {
  Visit(Mat4::Identity());
}

}  // namespace marlo
