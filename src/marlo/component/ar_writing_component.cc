/*
 * Gathers pen positions from the AR-writing algorithm into strokes per track and draws them.
 * Enabling registers a function with the engine; its callback, OnArWritingData, stores points and
 * marks them dirty. Draw rebuilds the line and point drawers when dirty, renders them into an
 * offscreen target, gives that texture to the sprite and puts the current pen markers on top.
 * Callback, Draw and the locking getters share the state under mutex_.
 */
#include "marlo/component/ar_writing_component.h"

#include <math.h>

#include "marlo/algorithm/alg_ar_writing_data.h"
#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/component/draw_components.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/render_cache.h"
#include "marlo/rhi/rhi.h"
#include "marlo/rhi/rhi_draw.h"

namespace marlo {

namespace {

constexpr char kArWritingVertexShader[] = "TexturePositionMVP.vert.marlo";
constexpr char kArWritingFragmentShader[] = "ArWriting.frag.marlo";
constexpr uint32_t kStrokeColor = 0xffff0000;
constexpr int32_t kStrokeWidth = 4;
constexpr float kStrokePointSize = 2;
constexpr PixelFormat kArWritingTargetFormat = 2;
// The corner beyond which a pen-down erases everything.
constexpr float kEraseCorner = 0.8f;

// Reads the points as x, y, x, y, which holds only while Vec2 is exactly two floats.
const float* Floats(const std::vector<Vec2>& points) {
  return reinterpret_cast<const float*>(points.data());
}

}  // namespace

ArWritingComponent::ArWritingComponent(
    const SharedRef<algorithm::AlgEngine>& engine)
    : engine_(engine) {
  // Calls the base directly to start disabled; a later SetEnabled(true) is then a real change and
  // registers.
  Component::SetEnabled(false);
}

ArWritingComponent::~ArWritingComponent() {
  // The registered callback captures this, so it must be removed before the object goes.
  if (GetEnabledFlag() && engine_)
    engine_->UnRegisterFunc(this);
}

bool ArWritingComponent::Init() {
  SetShaders(kArWritingVertexShader, kArWritingFragmentShader);
  return SpriteComponent::Init();
}

void ArWritingComponent::SetEnabled(bool enabled) {
  if (enabled == GetEnabledFlag())
    return;
  if (!enabled) {
    Component::SetEnabled(false);
    if (engine_)
      engine_->UnRegisterFunc(this);
    return;
  }
  bool registered = false;
  if (engine_) {
    SharedRef<algorithm::AlgNexaArWritingDetectFunc> func(
        new algorithm::AlgNexaArWritingDetectFunc(
            this, [this](const SharedRef<algorithm::ArWritingData>& data) {
              OnArWritingData(data);
            }));
    func->InitWithContext(GetContext());
    registered = engine_->RegisterFunc(func);
  }
  // Without an engine, or when registration is refused, the flag stays false and a later call can
  // try again.
  Component::SetEnabled(registered);
}

void ArWritingComponent::SetRenderMode(int32_t mode) {
  render_mode_ = mode;
  SetUniform(UniformValue::FromInt("renderMode", mode));
}

void ArWritingComponent::Trim(std::vector<Stroke>* strokes, size_t* count) {
  if (*count <= kMaxPointsPerTrack)
    return;
  // Whole strokes go first, oldest first, but the last remaining one is never removed here.
  while (*count > kMaxPointsPerTrack && strokes->size() > 1) {
    const size_t n = strokes->front().size();
    strokes->erase(strokes->begin());
    *count -= n;
    dropped_points_ += n;
  }
  if (*count <= kMaxPointsPerTrack || strokes->empty())
    return;
  // One endless stroke: its oldest points go, an eighth of the cap at a time
  // so that trimming is not paid on every new point.
  Stroke& only = strokes->front();
  // With a cap of 800, a stroke of 801 points loses 101 and keeps 700, leaving room for 100 more
  // before the next trim.
  const size_t n = *count - kMaxPointsPerTrack + kMaxPointsPerTrack / 8;
  only.erase(only.begin(), only.begin() + static_cast<ptrdiff_t>(n));
  *count -= n;
  dropped_points_ += n;
}

void ArWritingComponent::AddPoint(int32_t track,
                                  const Vec2& p,
                                  bool stroke_start) {
  std::vector<Stroke>& strokes = strokes_[track];
  // A track's first point opens a stroke even without a start mark, since there is none to extend.
  if (stroke_start || strokes.empty())
    strokes.push_back(Stroke{p});
  else
    strokes.back().push_back(p);
  // Kept equal to the sum of the track's stroke sizes; Trim relies on that.
  size_t& count = point_counts_[track];
  ++count;
  Trim(&strokes, &count);
}

void ArWritingComponent::OnArWritingData(
    const SharedRef<algorithm::ArWritingData>& data) {
  if (!data)
    return;
  const std::vector<Vec2> pens = data->GetPenPoints(false, true, true);
  const std::vector<int32_t> starts = data->GetStrokeStarts();
  const std::vector<int32_t> downs = data->GetPenDowns();
  const std::vector<int32_t> tracks = data->GetTrackIds();
  // A record whose lists disagree is read only as far as all of them go.
  size_t n = pens.size();
  n = std::min(n,
               std::min(starts.size(), std::min(downs.size(), tracks.size())));
  const bool flip = engine_ && engine_->render_flip_y;

  std::lock_guard<std::mutex> lock(mutex_);
  // Markers show the latest record only, while strokes accumulate.
  pen_points_.clear();
  for (size_t i = 0; i < n; ++i) {
    const Vec2& p = pens[i];
    if (!isfinite(p.x) || !isfinite(p.y)) {
      ++rejected_entries_;
      continue;
    }
    // 1 is a stroke start, 2 a pen held down, 0 a raised pen. A start wins over down, but only a
    // down pen adds a point.
    const int32_t state = starts[i] == 1 ? 1 : (downs[i] == 1 ? 2 : 0);
    pen_points_[state].push_back(p);
    if (downs[i] != 1)
      continue;
    AddPoint(tracks[i], p, starts[i] == 1);
    // Without flip (-0.9, -0.9) erases, with flip (-0.9, 0.9). The point was added just before, so
    // it vanishes too, along with the strokes of all tracks. The drawers must go as well, since
    // Draw walks them and not strokes_.
    if (p.x < -kEraseCorner &&
        (flip ? p.y > kEraseCorner : p.y < -kEraseCorner)) {
      strokes_.clear();
      point_counts_.clear();
      lines_.clear();
      points_.clear();
    }
    dirty_ = true;
  }
}

void ArWritingComponent::Draw(const Mat4& mvp) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dirty_) {
    for (const auto& [track, strokes] : strokes_) {
      SharedRef<DrawLinesComponent>& lines = lines_[track];
      if (!lines)
        lines = DrawLinesComponent::Create(GetContext());
      SharedRef<DrawPointsComponent>& points = points_[track];
      if (!points)
        points = DrawPointsComponent::Create(GetContext());
      if (!lines || !points)
        continue;
      // Refilled from scratch because trimming may have removed old points.
      lines->ClearLines();
      points->ClearPoints();
      for (const Stroke& s : strokes) {
        const int count = static_cast<int>(s.size());
        lines->AddLines(Floats(s), count, false, kStrokeColor);
        lines->SetLineWidth(kStrokeWidth);
        points->AddPoints(Floats(s), count, kStrokeColor, kStrokePointSize);
      }
    }
    dirty_ = false;
  }
  if (!pen_overlay_)
    pen_overlay_ = DrawPointsComponent::Create(GetContext());
  if (pen_overlay_) {
    // Refilled on every draw, outside the dirty check, because a record with only raised pens
    // changes the markers without setting dirty_.
    pen_overlay_->ClearPoints();
    for (const auto& [state, pts] : pen_points_) {
      const int count = static_cast<int>(pts.size());
      if (state == 2)
        pen_overlay_->AddPoints(Floats(pts), count, 0xff00ff00, 8);
      else if (state == 1)
        pen_overlay_->AddPoints(Floats(pts), count, 0xff00ffff, 16);
      else
        pen_overlay_->AddPoints(Floats(pts), count, 0xff0000ff, 8);
    }
  }
  if (!stroke_target_) {
    if (auto* engine = dynamic_cast<Engine*>(GetContext())) {
      const SSize& size = GetSize();
      // Half the sprite's size at the time of the first successful acquire, for example 360 by 640
      // for 720 by 1280; the target is then kept.
      stroke_target_ = engine->GetRenderTargetCache()->Acquire(
          SSize{size.width / 2, size.height / 2, 0}, "",
          kArWritingTargetFormat);
    }
  }
  if (stroke_target_) {
    // Each pass redraws all strokes, so clearing is what makes erased and trimmed ones disappear.
    stroke_target_->SetClearEveryPass(true);
    stroke_target_->SetClearColor(Color4{});
    stroke_target_->Begin();
    // The strokes are in -1..1 of the target itself: the sprite's matrix
    // places the sprite on screen and has no meaning inside the target.
    for (auto& [track, lines] : lines_)
      lines->Draw(Mat4::Identity());
    for (auto& [track, points] : points_)
      points->Draw(Mat4::Identity());
    stroke_target_->End();
    // Must be set before the sprite draws below, which is when the texture is used.
    SetTextureAt(stroke_target_->GetTexture(), 1);
  }
  SpriteComponent::Draw(mvp);
  if (pen_overlay_)
    pen_overlay_->Draw(mvp);
}

std::vector<ArWritingComponent::Stroke> ArWritingComponent::GetStrokes(
    int32_t track) const {
  // The copy is made under the lock, so the caller can read it while new points arrive.
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = strokes_.find(track);
  return it == strokes_.end() ? std::vector<Stroke>() : it->second;
}

std::vector<Vec2> ArWritingComponent::GetPenPoints(int32_t state) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pen_points_.find(state);
  return it == pen_points_.end() ? std::vector<Vec2>() : it->second;
}

size_t ArWritingComponent::TrackCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return strokes_.size();
}

SSize ArWritingComponent::StrokeTargetSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty size until a draw has acquired the target.
  return stroke_target_ && stroke_target_->GetTexture()
             ? stroke_target_->GetTexture()->GetSize()
             : SSize();
}

uint64_t ArWritingComponent::dropped_points() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_points_;
}

uint64_t ArWritingComponent::rejected_entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rejected_entries_;
}

}  // namespace marlo
