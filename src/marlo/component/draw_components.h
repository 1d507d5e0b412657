// Debug drawing: coloured line segments and points, positioned by the
// matrix handed to Draw. Callers clear and refill the vertices each frame;
// the vertex buffer is made once and rewritten only after a change.
//
// Colours are 0xAARRGGBB values: 0xffff0000 shows opaque red. The value is
// copied into each vertex as is, so its bytes reach "a_color0" in memory
// order (B, G, R, A on a little-endian machine); the shaders swizzle them
// back to RGBA.
#ifndef MARLO_COMPONENT_DRAW_COMPONENTS_H_
#define MARLO_COMPONENT_DRAW_COMPONENTS_H_

#include <stdint.h>

#include <vector>

#include "marlo/component/render_component.h"

namespace marlo {

struct LineVertex {
  float x, y;
  uint32_t color;
};

struct PointVertex {
  float x, y;
  uint32_t color;
  float size;
  float zero;
};

class DrawLinesComponent : public RenderComponent {
  MARLO_COMPONENT_TYPE(DrawLinesComponent, RenderComponent)

 public:
  static SharedRef<DrawLinesComponent> Create(CommonEntry* context);

  // `count` points as (x, y) pairs: a segment from each to the next, and
  // with `closed` one from the last back to the first.
  void AddLines(const float* points, int count, bool closed, uint32_t color);
  void SetLineWidth(int32_t width) { line_width_ = width; }
  // Keeps the buffer for later frames.
  void ClearLines() { vertices_.clear(); }
  const std::vector<LineVertex>& GetVertices() const { return vertices_; }
  void Draw(const Mat4& mvp) override;

 protected:
  bool Init() override;

 private:
  std::vector<LineVertex> vertices_;
  int32_t line_width_ = 2;
  bool dirty_ = true;
};

class DrawPointsComponent : public RenderComponent {
  MARLO_COMPONENT_TYPE(DrawPointsComponent, RenderComponent)

 public:
  static SharedRef<DrawPointsComponent> Create(CommonEntry* context);

  void AddPoints(const float* points, int count, uint32_t color, float size);
  void ClearPoints() { vertices_.clear(); }
  const std::vector<PointVertex>& GetVertices() const { return vertices_; }
  void Draw(const Mat4& mvp) override;

 protected:
  bool Init() override;

 private:
  std::vector<PointVertex> vertices_;
  bool dirty_ = true;
};

}  // namespace marlo

#endif  // MARLO_COMPONENT_DRAW_COMPONENTS_H_
