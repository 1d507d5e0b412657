// The shared base of the detectors whose results are point sets (faces,
// hands, bodies, AR writing): it turns every result point from the
// converted algorithm image into the frame's orientation and render target,
// and draws the points and polylines into named debug nodes of the scene.
//
// A detector supplies its points through GetObjectCount,
// GetPointGroupSizes, RotatePoint and MapPoint; TransformResults walks them
// (object, group, point) in order. Runs on the engine's GL thread.
#ifndef MARLO_ALGORITHM_ALG_POINT_DETECT_BASE_H_
#define MARLO_ALGORITHM_ALG_POINT_DETECT_BASE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/engine/math_types.h"

namespace marlo {

class DrawLinesComponent;
class DrawPointsComponent;
class Node;

namespace algorithm {

class AlgPointDetectBase : public AlgBizBase {
 public:
  explicit AlgPointDetectBase(AlgEngine* engine);
  // Empties the overlay this detector filled.
  ~AlgPointDetectBase() override;

  // The base's; a frame that did not run with nobody listening also clears
  // the overlay.
  bool Process(const SharedRef<AlgInputData>& input, bool flag) override;
  // Empties the overlay nodes this detector drew; the nodes stay.
  void ClearResult() override;

  // Rotates every point by the output angle, then maps it into the render
  // target when the engine's mapping is valid.
  virtual void TransformResults(const SharedRef<AlgInputData>& input);
  // Interleaved (x, y) of every point to show.
  virtual std::vector<float> GetDebugPoints(bool normalised) = 0;
  // Polylines, each interleaved (x, y).
  virtual std::vector<std::vector<float>> GetDebugLines(bool normalised) {
    return {};
  }
  virtual int GetObjectCount() = 0;
  virtual std::vector<int> GetPointGroupSizes() = 0;
  virtual void RotatePoint(int object,
                           int group,
                           int index,
                           const Vec2& centre,
                           const Vec2& offset,
                           float angle) = 0;
  virtual void MapPoint(int object,
                        int group,
                        int index,
                        bool flip,
                        const AlgRenderInfo& mapping,
                        const AlgSize& result_size) = 0;

  void ShowDebugPoints(const std::string& node_name,
                       int point_size,
                       uint32_t color);
  // `unused` is carried for the callers; the drawing does not read it.
  void ShowDebugLines(const std::string& base_name, int unused, uint32_t color);
  static SharedRef<DrawPointsComponent> FindDrawPointsComponent(Node* node);
  static SharedRef<DrawLinesComponent> FindDrawLinesComponent(Node* node);

  // The space the transformed points live in.
  const AlgSize& GetResultSize() const { return result_size_; }
  const std::string& GetPointNodeName() const { return point_node_name_; }
  const std::vector<std::string>& GetLineNodeNames() const {
    return line_node_names_;
  }

 protected:
  AlgSize result_size_;

 private:
  std::string point_node_name_;
  std::vector<std::string> line_node_names_;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_POINT_DETECT_BASE_H_
