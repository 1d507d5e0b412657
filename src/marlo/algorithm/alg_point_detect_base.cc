/*
 * Shared base for point detectors: it turns a frame's key points upright, maps them into the
 * output frame and draws them as points and polylines on the engine's debug nodes. The geometry is
 * decided here, while subclass hooks supply the counts and coordinates and change single points in
 * place. Drawing records the node names it used, and clearing works from those names, so it
 * reaches only nodes this detector has drawn to.
 */
#include "marlo/algorithm/alg_point_detect_base.h"

#include "marlo/component/draw_components.h"
#include "marlo/engine/component.h"
#include "marlo/engine/node.h"

namespace marlo {
namespace algorithm {
namespace {

constexpr float kHalfTurnPi = 3.1415927f;

// Gives the first component in list order that is of type T or a kind of it, or null for a null
// node, so callers can pass a failed node lookup straight in. The kind check is what makes the
// static_cast valid.
template <class T>
SharedRef<T> FindComponent(Node* node) {
  if (!node)
    return nullptr;
  for (const SharedRef<Component>& c : node->GetComponents()) {
    if (Component::IsKindOf(c.get(), T::TypeId()))
      return SharedRef<T>(static_cast<T*>(c.get()));
  }
  return nullptr;
}

}  // namespace

AlgPointDetectBase::AlgPointDetectBase(AlgEngine* engine)
    : AlgBizBase(engine) {}

AlgPointDetectBase::~AlgPointDetectBase() {
  // The call is qualified because the subclass part is already destroyed here. Without it the last
  // overlay would stay on the engine's nodes.
  AlgPointDetectBase::ClearResult();
}

bool AlgPointDetectBase::Process(const SharedRef<AlgInputData>& input,
                                 bool flag) {
  const bool ran = AlgBizBase::Process(input, flag);
  // A skipped frame wipes the overlay only when no observer is left; while one remains, the
  // previous drawing stays up.
  if (!ran && HasNoFunc())
    ClearResult();
  return ran;
}

// Empties the drawings but keeps nodes, components and recorded names, so a later frame can refill
// them.
void AlgPointDetectBase::ClearResult() {
  AlgEngine* engine = GetEngine();
  if (!engine)
    return;
  if (!point_node_name_.empty()) {
    SharedRef<Node> node = engine->GetDebugNode(point_node_name_, false);
    if (SharedRef<DrawPointsComponent> points =
            FindDrawPointsComponent(node.get())) {
      points->ClearPoints();
    }
  }
  for (const std::string& name : line_node_names_) {
    if (name.empty())
      continue;
    SharedRef<Node> node = engine->GetDebugNode(name, false);
    if (SharedRef<DrawLinesComponent> lines =
            FindDrawLinesComponent(node.get())) {
      lines->ClearLines();
    }
  }
}

void AlgPointDetectBase::TransformResults(
    const SharedRef<AlgInputData>& input) {
  const int64_t a = input ? input->GetOutputAngle() : 0;
  const AlgSize size = input ? input->GetAlgSize() : AlgSize{};
  const std::vector<int> groups = GetPointGroupSizes();
  const int objects = GetObjectCount();
  if (a != 0) {
    const Vec2 centre{size.width * 0.5f, size.height * 0.5f};
    // The points are turned back by the output angle, brought into 0..359 even when it is
    // negative: 90 gives 270, and -90 gives (450 % 360 + 360) % 360 = 90.
    const int64_t r = ((360 - a) % 360 + 360) % 360;
    const float angle = static_cast<float>(r) / 180.f * kHalfTurnPi;
    // A quarter turn swaps width and height, so the centre needs a shift of half their difference.
    // For 640 x 480 and r = 270 that is (480 - 640) / 2 = -80; a half turn needs none.
    float shift = 0.f;
    if (r == 270)
      shift = (size.height - size.width) * 0.5f;
    else if (r == 90)
      shift = (size.width - size.height) * 0.5f;
    const Vec2 offset{shift, shift};
    for (int i = 0; i < objects; ++i) {
      for (size_t j = 0; j < groups.size(); ++j) {
        for (int k = 0; k < groups[j]; ++k)
          RotatePoint(i, static_cast<int>(j), k, centre, offset, angle);
      }
    }
  }
  AlgEngine* engine = GetEngine();
  const AlgRenderInfo mapping =
      engine ? *engine->GetRenderInfo() : AlgRenderInfo{};
  // Without a valid mapping the points stay in detection-image pixels. The default record used
  // when there is no engine must also count as invalid, because the engine is dereferenced below.
  if (!mapping.mapping_valid) {
    result_size_ = size;
    return;
  }
  // Fractions are cut off: 1.5 * 101 gives 151.
  result_size_ =
      AlgSize{static_cast<int32_t>(mapping.x_scale * size.width),
              static_cast<int32_t>(mapping.y_scale * size.height), 0};
  const bool flip = engine->render_flip_y;
  for (int i = 0; i < objects; ++i) {
    for (size_t j = 0; j < groups.size(); ++j) {
      for (int k = 0; k < groups[j]; ++k)
        MapPoint(i, static_cast<int>(j), k, flip, mapping, result_size_);
    }
  }
}

void AlgPointDetectBase::ShowDebugPoints(const std::string& node_name,
                                         int point_size,
                                         uint32_t color) {
  AlgEngine* engine = GetEngine();
  if (!engine)
    return;
  SharedRef<Node> node = engine->GetDebugNode(node_name, true);
  // Recorded even if nothing gets drawn, so ClearResult can find the node later.
  point_node_name_ = node_name;
  SharedRef<DrawPointsComponent> component =
      FindDrawPointsComponent(node.get());
  // Clearing comes before the empty check, so a frame without points removes the previous frame's.
  if (component)
    component->ClearPoints();
  const std::vector<float> points = GetDebugPoints(true);
  if (points.empty() || !node)
    return;
  if (!component) {
    component = DrawPointsComponent::Create(engine->GetContext());
    if (!component)
      return;
    node->AddComponent(component);
  }
  // The list is flat x, y pairs, so 84 floats make 42 points.
  component->AddPoints(points.data(), static_cast<int>(points.size() / 2),
                       color, static_cast<float>(point_size));
}

void AlgPointDetectBase::ShowDebugLines(const std::string& base_name,
                                        int unused,
                                        uint32_t color) {
  AlgEngine* engine = GetEngine();
  if (!engine)
    return;
  const std::vector<std::vector<float>> lines = GetDebugLines(true);
  const size_t n = lines.size();
  // The list never shrinks: nodes of vanished polylines are emptied below.
  if (line_node_names_.size() < n)
    line_node_names_.resize(n);
  for (size_t i = 0; i < line_node_names_.size(); ++i) {
    const std::string name = base_name + "_" + std::to_string(i);
    line_node_names_[i] = name;
    SharedRef<Node> node = engine->GetDebugNode(name, true);
    SharedRef<DrawLinesComponent> component =
        FindDrawLinesComponent(node.get());
    if (component)
      component->ClearLines();
    // The index test must come first, since i can run past the current polylines. With 2 hands
    // before and 1 now, node 1 has just been cleared and is skipped here.
    if (i >= n || lines[i].size() < 2 || !node)
      continue;
    if (!component) {
      component = DrawLinesComponent::Create(engine->GetContext());
      if (!component)
        continue;
      node->AddComponent(component);
    }
    component->AddLines(lines[i].data(), static_cast<int>(lines[i].size() / 2),
                        false, color);
  }
}

SharedRef<DrawPointsComponent> AlgPointDetectBase::FindDrawPointsComponent(
    Node* node) {
  return FindComponent<DrawPointsComponent>(node);
}

SharedRef<DrawLinesComponent> AlgPointDetectBase::FindDrawLinesComponent(
    Node* node) {
  return FindComponent<DrawLinesComponent>(node);
}

}  // namespace algorithm
}  // namespace marlo
