/*
 * Detects writing hands in each frame through the nexa library and gives observers the pen points,
 * hand key points, stroke and pen flags and track ids. The library fills one info buffer that is
 * reused from frame to frame. DoRun cuts it down to finite entries, has it transformed in place
 * and then copies it into a result object, so observers hold data that the next frame cannot
 * change. The library's context and buffer are created on the first run, not in Init.
 */
#include "marlo/algorithm/alg_nexa_ar_writing.h"

#include <cmath>
#include <utility>

#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_nexa_gesture_detect.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/logger.h"
#include "nexa/hand/nexa_ar_writing.h"
#include "nexa/image/nexa_image.h"

namespace marlo {
namespace algorithm {
namespace {

// Stops the build if the library's entry is not 272 bytes, a sign that its layout differs from the
// one expected here.
static_assert(sizeof(nexa_ar_writing_entry) == 68 * 4);

// Bounds every read of the entry array: a count of 12 with a capacity of 10 gives 10, and a null
// info, null entries or a count below 1 gives 0.
int ClampedCount(const nexa_ar_writing_info* info) {
  if (!info || !info->entries || info->count <= 0 || info->capacity <= 0)
    return 0;
  return info->count < info->capacity ? info->count : info->capacity;
}

// Looks only at the pen position and key point coordinates, the values that later go through
// rotation and scaling.
bool EntryFinite(const nexa_ar_writing_entry& e) {
  if (!std::isfinite(e.pen_x) || !std::isfinite(e.pen_y))
    return false;
  for (const auto& p : e.keypoints) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]))
      return false;
  }
  return true;
}

}  // namespace

nexa_ar_writing_info* NexaArWritingLibrary::CreateWritingInfo(int count) {
  return nexa_create_ar_writing_info(count);
}
int NexaArWritingLibrary::DestroyWritingInfo(nexa_ar_writing_info** info) {
  return nexa_destroy_ar_writing_info(info);
}
nexa_ar_writing_context* NexaArWritingLibrary::CreateContext(
    const nexa_ar_writing_config* config) {
  return nexa_create_ar_writing_context(config);
}
int NexaArWritingLibrary::DestroyContext(nexa_ar_writing_context** context) {
  return nexa_destroy_ar_writing_context(context);
}
int NexaArWritingLibrary::Run(nexa_ar_writing_info* info,
                              const nexa_image* image,
                              nexa_ar_writing_context* context) {
  return nexa_ar_writing_run(info, image, context);
}

// ---- the result ----

NexaArWritingData::NexaArWritingData(const nexa_ar_writing_info* info,
                                     const AlgEngine* engine)
    : engine_(engine) {
  // Copying the entries detaches the result from the library's buffer. A null info gives two null
  // pointers, which form an empty range. The engine is kept as a plain pointer and must outlive
  // the result.
  const int n = ClampedCount(info);
  entries_.assign(info ? info->entries : nullptr,
                  info ? info->entries + n : nullptr);
}

NexaArWritingData::~NexaArWritingData() = default;

int NexaArWritingData::GetCount() const {
  return static_cast<int>(entries_.size());
}

std::vector<Vec2> NexaArWritingData::GetPenPoints(bool subtract_origin,
                                                  bool divide_by_size,
                                                  bool to_ndc) const {
  std::vector<Vec2> points;
  points.reserve(entries_.size());
  for (const nexa_ar_writing_entry& e : entries_)
    points.push_back(Vec2{e.pen_x, e.pen_y});
  // The output rectangle is read at the time of the call, so the same result can give other values
  // after the rectangle changes.
  const Rect out = engine_ ? engine_->GetOutRect() : Rect{};
  return NormaliseOutputPoints(std::move(points), out, subtract_origin,
                               divide_by_size, to_ndc);
}

// The points of all hands form one flat list: key point k of entry e is at e * kHandKeyPointCount
// + k. GetDebugLines relies on this layout.
std::vector<Vec2> NexaArWritingData::GetKeyPoints(bool subtract_origin,
                                                  bool divide_by_size,
                                                  bool to_ndc) const {
  std::vector<Vec2> points;
  points.reserve(entries_.size() * kHandKeyPointCount);
  for (const nexa_ar_writing_entry& e : entries_) {
    for (const auto& p : e.keypoints)
      points.push_back(Vec2{p[0], p[1]});
  }
  const Rect out = engine_ ? engine_->GetOutRect() : Rect{};
  return NormaliseOutputPoints(std::move(points), out, subtract_origin,
                               divide_by_size, to_ndc);
}

// Gives one value per entry in entry order, as do the two getters below, so the same index refers
// to the same hand in all of them and in GetPenPoints.
std::vector<int32_t> NexaArWritingData::GetStrokeStarts() const {
  std::vector<int32_t> out;
  for (const nexa_ar_writing_entry& e : entries_)
    out.push_back(e.stroke_start);
  return out;
}

std::vector<int32_t> NexaArWritingData::GetPenDowns() const {
  std::vector<int32_t> out;
  for (const nexa_ar_writing_entry& e : entries_)
    out.push_back(e.pen_down);
  return out;
}

std::vector<int32_t> NexaArWritingData::GetTrackIds() const {
  std::vector<int32_t> out;
  for (const nexa_ar_writing_entry& e : entries_)
    out.push_back(e.track_id);
  return out;
}

// ---- the detector ----

AlgNexaArWriting::AlgNexaArWriting(
    AlgEngine* engine,
    std::shared_ptr<NexaArWritingLibrary> library)
    : AlgPointDetectBase(engine),
      library_(library ? std::move(library)
                       : std::make_shared<NexaArWritingLibrary>()),
      image_(std::make_unique<nexa_image>()) {
  // The name is also the directory prefix of the model files in InitNexa, so a name set before the
  // context is created changes where they are looked for.
  SetName(kModelName);
  MARLO_LOG(4, "AlgNexaArWriting::AlgNexaArWriting End");
}

// Either handle may be null, when no frame ever ran or creation failed. Both are destroyed through
// the same library object that made them.
AlgNexaArWriting::~AlgNexaArWriting() {
  if (info_)
    library_->DestroyWritingInfo(&info_);
  if (context_)
    library_->DestroyContext(&context_);
  MARLO_LOG(4, "AlgNexaArWriting::~AlgNexaArWriting End");
}

bool AlgNexaArWriting::Init() {
  MARLO_LOG(4, "AlgNexaArWriting::Init");
  return AlgPointDetectBase::Init();
}

bool AlgNexaArWriting::IsSupported(int32_t type) {
  // Type 0 is accepted too; any other value needs at least one bit in common with ArWritingDetect.
  return type == 0 || (type & ArWritingDetect) != 0;
}

// Called at the start of every run. Each handle is created only while it is null, so a failed
// creation is tried again on the next frame.
void AlgNexaArWriting::InitNexa() {
  MARLO_LOG(4, "AlgNexaArWriting::InitNexa BEGIN");
  if (!context_) {
    AlgEngine* alg = GetEngine();
    Engine* engine = alg ? dynamic_cast<Engine*>(alg->GetContext()) : nullptr;
    // Without an engine or a file util the joined name is used as it is.
    auto full = [&](const char* file) {
      const std::string n = GetName() + file;
      return engine && engine->GetFileUtil()
                 ? engine->GetFileUtil()->GetFullPath(n)
                 : n;
    };
    // The config takes bare character pointers, so the paths are stored in members that outlive
    // the call; a temporary string would leave them dangling.
    hand_model_path_ = full("/hand.model");
    writing_model_path_ = full("/ar_writing.model");
    nexa_ar_writing_config config = {};
    config.reserved = 0;
    config.input_size_index = 1;
    config.detect_interval = 10;
    config.detector_model_path = hand_model_path_.c_str();
    config.keypoint_model_path = writing_model_path_.c_str();
    config.metal_library_path = "";
    context_ = library_->CreateContext(&config);
    // A failure is only logged; the function goes on to create the info buffer.
    if (!context_) {
      MARLO_LOG(5, "Assert failed: %s",
                "nexa_create_ar_writing_context create failed!!!");
    }
  }
  MARLO_LOG(4, "AlgNexaArWriting::InitNexa BEGIN...");
  if (!info_) {
    info_ = library_->CreateWritingInfo(kEntryCapacity);
    if (!info_) {
      MARLO_LOG(5, "Assert failed: %s",
                "nexa_create_ar_writing_info create failed!!!");
    }
  }
  MARLO_LOG(4, "AlgNexaArWriting::InitNexa END");
}

// Drops bad entries by moving the later good ones forward in place, which keeps their order. With
// three entries and the second not finite, entry 2 moves to slot 1 and the count becomes 2.
void AlgNexaArWriting::CheckEntries() {
  if (!info_)
    return;
  const int count = ClampedCount(info_);
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    const nexa_ar_writing_entry& e = info_->entries[i];
    if (!EntryFinite(e)) {
      MARLO_LOG(5, "AlgNexaArWriting::DoRun entry %d dropped: not finite", i);
      continue;
    }
    if (kept != i)
      info_->entries[kept] = e;
    ++kept;
  }
  // Written even when nothing was dropped, so a count above the capacity is corrected here as
  // well.
  info_->count = kept;
}

void AlgNexaArWriting::DoRun(const SharedRef<AlgInputData>& input, bool flag) {
  MARLO_LOG(4, "AlgNexaArWriting::DoRun");
  InitNexa();
  AdaptHandInput(input, image_.get(), "AlgNexaArWriting::");
  profiler_.Begin();
  // A missing info buffer counts as a failed run without calling the library.
  const int ret = info_ ? library_->Run(info_, image_.get(), context_) : 1;
  profiler_.End();
  if (profiler_.SampleCount() >= 30)
    profiler_.Report(true, 0);
  // After a failure the buffer may still hold the last frame's entries; a count of 0 keeps them
  // from being reported again. Observers are still called, with an empty result.
  if (info_ && ret != 0)
    info_->count = 0;
  // Comes before the transform, so that only finite coordinates are rotated and mapped.
  CheckEntries();
  TransformResults(input);
  AlgEngine* engine = GetEngine();
  if (engine && engine->show_ar_writing_detect_points) {
    ShowDebugPoints(kPointNodeName, kPointSize, kPointColor);
    ShowDebugLines(kLineNodeName, 0, kLineColor);
  } else {
    ClearResult();
  }
  // Runs last, because the result copies the entries as they are at that moment, already
  // transformed.
  CallbackObserver();
}

void AlgNexaArWriting::CallbackObserver() {
  MARLO_LOG(4, "AlgNexaArWriting::CallbackObserver");
  AlgEngine* engine = GetEngine();
  if (!engine)
    return;
  // All observers of the frame share this one result. Without an engine nobody is called.
  const SharedRef<ArWritingData> result =
      CreateRef<NexaArWritingData>(engine->GetContext(), info_, engine);
  ForEachFunc([&](const SharedRef<AlgBizFunc>& func) {
    // The type must match exactly, unlike the bit test in IsSupported, because the cast below is
    // not checked at run time.
    if (func->GetFuncType() == ArWritingDetect)
      static_cast<const AlgNexaArWritingDetectFunc*>(func.get())->Call(result);
  });
}

std::vector<float> AlgNexaArWriting::GetDebugPoints(bool to_ndc) {
  // A temporary result copies the current entries so that the debug drawing uses the same
  // conversion as the observers. The points are divided by the size but the origin is not
  // subtracted.
  NexaArWritingData view(info_, GetEngine());
  const std::vector<Vec2> points = view.GetKeyPoints(false, true, to_ndc);
  std::vector<float> out;
  out.reserve(points.size() * 2);
  for (const Vec2& p : points) {
    out.push_back(p.x);
    out.push_back(p.y);
  }
  return out;
}

std::vector<std::vector<float>> AlgNexaArWriting::GetDebugLines(bool to_ndc) {
  NexaArWritingData view(info_, GetEngine());
  const std::vector<Vec2> points = view.GetKeyPoints(false, true, to_ndc);
  std::vector<std::vector<float>> lines;
  // Every hand adds the same number of key points, so this gives back the number of entries.
  const size_t entries = points.size() / kHandKeyPointCount;
  for (size_t e = 0; e < entries; ++e) {
    std::vector<float> line;
    line.reserve(2 * kHandPolylineLength);
    // The polyline lists key point indices in drawing order, so each hand becomes one connected
    // line of x, y pairs.
    for (int k : kHandPolyline) {
      const Vec2& p = points[e * kHandKeyPointCount + k];
      line.push_back(p.x);
      line.push_back(p.y);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

int AlgNexaArWriting::GetObjectCount() {
  // Gives 0 before the first run, when there is no buffer yet.
  return ClampedCount(info_);
}

// Handles one key point per call. Groups other than 0 and indices out of range are ignored, but
// entry is not checked and must be below GetObjectCount.
void AlgNexaArWriting::RotatePoint(int entry,
                                   int group,
                                   int index,
                                   const Vec2& centre,
                                   const Vec2& offset,
                                   float angle) {
  if (group != 0 || index < 0 || index >= kHandKeyPointCount)
    return;
  nexa_ar_writing_entry& e = info_->entries[entry];
  auto rotate = [&](float* x, float* y) {
    Vec2 p{*x, *y};
    // Turns about the centre first and shifts afterwards; the other order would rotate the offset
    // as well.
    p.Rotate(angle, centre);
    *x = p.x + offset.x;
    *y = p.y + offset.y;
  };
  rotate(&e.keypoints[index][0], &e.keypoints[index][1]);
  // The pen tip is not one of the key points, so it goes along with key point 0. That moves it
  // once per pass over a hand instead of once for each key point.
  if (index == 0)
    rotate(&e.pen_x, &e.pen_y);
}

void AlgNexaArWriting::MapPoint(int entry,
                                int group,
                                int index,
                                bool flip,
                                const AlgRenderInfo& m,
                                const AlgSize& result_size) {
  if (group != 0 || index < 0 || index >= kHandKeyPointCount)
    return;
  nexa_ar_writing_entry& e = info_->entries[entry];
  const float h = static_cast<float>(result_size.height);
  // Scales first, then flips, then subtracts the offset. With y 100, scale 2, height 480 and
  // offset 10, the result is 190 unflipped and 480 - 200 - 10 = 270 flipped.
  auto map = [&](float* x, float* y) {
    *x = *x * m.x_scale - m.x_offset;
    *y = (flip ? h - *y * m.y_scale : *y * m.y_scale) - m.y_offset;
  };
  map(&e.keypoints[index][0], &e.keypoints[index][1]);
  // As in RotatePoint, the pen tip is tied to key point 0 so that it is mapped exactly once.
  if (index == 0)
    map(&e.pen_x, &e.pen_y);
}

}  // namespace algorithm
}  // namespace marlo
