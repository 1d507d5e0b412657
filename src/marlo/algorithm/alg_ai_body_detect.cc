/*
 * Runs a pose engine on RGB frames and publishes the bodies it finds. For each frame, DoRun feeds
 * the pixels, has the engine's flat integer record unpacked into joints, scores and labels, lets
 * the base class transform the joints, refreshes the debug drawing and calls the registered body
 * functions. Joints and scores share one index, body * kJointCount + joint, which the drawing and
 * mapping methods rely on too. Init creates the engine context that DoRun passes on, so it has to
 * run first.
 */
#include "marlo/algorithm/alg_ai_body_detect.h"

#include <algorithm>

#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/global_config.h"
#include "marlo/engine/logger.h"
#include "pose/pose_engine.h"

namespace marlo {
namespace algorithm {
namespace {

static_assert(kPoseRecordInts >= kPoseRecordMaxInts,
              "the pose record must hold every body the engine reports");

// One body takes a label followed by x, y and score for each joint, so joint j starts at offset 1
// + 3 * j.
constexpr int kBodyRecordStride = 1 + 3 * AlgAiBodyDetect::kJointCount;
// Serves as the detector's name and as its model directory: Init appends the file names to
// GetName(), so a different name also changes where the models are looked up.
constexpr char kBodyModelName[] = "marlo_res/models/pose";
constexpr char kBodyPointNode[] = "debugDetectPointNode_body";
constexpr char kBodyLineNode[] = "debugDetectLineNode_body";
constexpr int kBodyPointSize = 12;
constexpr uint32_t kBodyPointColor = 0xff0000ff;
constexpr uint32_t kBodyLineColor = 0xff00ffff;

// The skeleton: six limb chains, each from the neck.
constexpr int kBodyChains[6][4] = {{1, 0, 14, 16}, {1, 0, 15, 17},
                                   {1, 2, 3, 4},   {1, 5, 6, 7},
                                   {1, 8, 9, 10},  {1, 11, 12, 13}};

}  // namespace

// Forwards to the C pose engine. The detector reaches the engine only through a PoseLibrary
// object, which can be handed to its constructor.
void* PoseLibrary::CreateContext(const char* portrait_model,
                                 const char* landscape_model,
                                 const char* folder,
                                 int action_enabled,
                                 int full_frame_mode,
                                 int skip_enabled) {
  return pose_create_context(portrait_model, landscape_model, folder,
                             action_enabled, full_frame_mode, skip_enabled);
}

int PoseLibrary::FeedFrame(void* engine,
                           const uint8_t* pixels,
                           int width,
                           int height,
                           int angle,
                           int32_t* record,
                           int sport_mode,
                           int sport_type,
                           int clear_count) {
  return pose_feed_frame(engine, pixels, width, height, angle, record,
                         sport_mode, sport_type, clear_count);
}

int PoseLibrary::DestroyContext(void* engine) {
  return pose_destroy_context(engine);
}

// A null library is replaced by a default one, so library_ can be used without checks. The record
// starts zeroed, which reads as no bodies until the engine has written to it.
AlgAiBodyDetect::AlgAiBodyDetect(AlgEngine* engine,
                                 std::shared_ptr<PoseLibrary> library)
    : AlgPointDetectBase(engine),
      library_(library ? std::move(library) : std::make_shared<PoseLibrary>()),
      record_(kPoseRecordInts, 0) {
  SetName(kBodyModelName);
  MARLO_LOG(4, "AlgAiBodyDetect");
}

AlgAiBodyDetect::~AlgAiBodyDetect() {
  if (pose_)
    library_->DestroyContext(pose_);
  MARLO_LOG(4, "~AlgAiBodyDetect destroy");
}

// May be called again: the old context is destroyed before a new one is made. Without an engine or
// its file utility, the model names are used as relative paths.
bool AlgAiBodyDetect::Init() {
  MARLO_LOG(4, "AlgAiBodyDetect::init Begin");
  Engine* engine =
      GetEngine() ? dynamic_cast<Engine*>(GetEngine()->GetContext()) : nullptr;
  auto full = [&](const char* file) {
    const std::string n = GetName() + file;
    return engine && engine->GetFileUtil()
               ? engine->GetFileUtil()->GetFullPath(n)
               : n;
  };
  const std::string portrait = full("/pose_w192_h320_v_220530.ulmo");
  const std::string landscape = full("/pose_w320_h192_h_220530.ulmo");
  const std::string folder = Engine::GetGlobalConfig().ModelDir();
  if (pose_)
    library_->DestroyContext(pose_);
  // The three flags turn action detection on, full frame mode off and skipping on.
  pose_ = library_->CreateContext(portrait.c_str(), landscape.c_str(),
                                  folder.c_str(), 1, 0, 1);
  MARLO_LOG(4, "AlgAiBodyDetect::init End");
  return AlgPointDetectBase::Init();
}

// Types are bit masks, so the body bit may be set along with others. Type 0 is accepted as well.
bool AlgAiBodyDetect::IsSupported(int32_t type) {
  return type == 0 || (type & AiBodyDetect) != 0;
}

void AlgAiBodyDetect::DoRun(const SharedRef<AlgInputData>& input, bool flag) {
  MARLO_LOG(4, "AlgAiBodyDetect::DoRun");
  AlgEngine* engine = GetEngine();
  if (!input || !engine)
    return;
  // The pose engine reads packed RGB rows; anything else would be misread
  // (and a smaller format read past its end).
  const int width = input->GetSize()->width;
  const int height = input->GetSize()->height;
  const int stride = input->GetStride();
  // A stride of 0 is taken to mean packed rows. Otherwise it must be exactly three bytes per
  // pixel, 960 for a width of 320; padded rows are skipped.
  if (input->GetImgFormat() != kAlgImageRGB ||
      (stride != 0 && stride != width * 3)) {
    MARLO_LOG(5, "AlgAiBodyDetect::DoRun skipped: format %d, stride %d",
              input->GetImgFormat(), stride);
    return;
  }
  profiler_.Begin();
  const int sport_type = engine->body_detect_sport_type;
  // A sport type above 0 turns on sport mode, which also decides which part of the record's tail
  // ReadRecord uses.
  library_->FeedFrame(pose_, input->GetData(), width, height,
                      static_cast<int>(input->GetInputAngle()), record_.data(),
                      sport_type > 0 ? 1 : 0, sport_type,
                      engine->clear_sport_count ? 1 : 0);
  // The request to clear the count works once. It is reset only after a frame was fed, so a
  // skipped frame leaves it pending for the next.
  engine->clear_sport_count = false;
  profiler_.End();
  if (profiler_.SampleCount() >= 30)
    profiler_.Report(true, 0);

  // Has to come before the drawing and the callbacks, which read the members it fills.
  TransformResults(input);
  if (engine->show_body_detect_points) {
    ShowDebugPoints(kBodyPointNode, kBodyPointSize, kBodyPointColor);
    ShowDebugLines(kBodyLineNode, 0, kBodyLineColor);
  } else {
    ClearResult();
  }

  auto data = CreateRef<BodyDetectData>(engine->GetContext());
  data->body_count = body_count_;
  data->joints = joints_;
  data->joint_scores = scores_;
  data->body_labels = labels_;
  data->sport_type = sport_type;
  data->posture = posture_;
  data->sport_count = sport_count_;
  ForEachFunc([&](const SharedRef<AlgBizFunc>& func) {
    // The cast below is unchecked and relies on this comparison of the function type.
    if (func->GetFuncType() == AiBodyDetect)
      static_cast<const AlgAiBodyDetectFunc*>(func.get())->Call(data);
  });
}

// The record holds the body count, then the bodies one after another, then a tail with posture and
// sport count.
void AlgAiBodyDetect::ReadRecord() {
  const int32_t reported = record_[0];
  // Bodies the record really holds, then the ones kept.
  const int held = std::clamp(reported, 0, kPoseRecordBodies);
  // Two limits apply: `held` is what the record can contain, with a negative count read as 0, and
  // `count` is what this class keeps.
  const int count = std::min(held, kMaxBodies);
  if (reported > kMaxBodies) {
    MARLO_LOG(5, "AlgAiBodyDetect: %d bodies reported, %d kept", reported,
              count);
  }
  body_count_ = count;
  joints_.resize(static_cast<size_t>(kJointCount) * count);
  scores_.resize(static_cast<size_t>(kJointCount) * count);
  labels_.resize(count);
  for (int i = 0; i < count; ++i) {
    const int32_t* body = record_.data() + 1 + i * kBodyRecordStride;
    labels_[i] = body[0];
    for (int j = 0; j < kJointCount; ++j) {
      const int32_t* joint = body + 1 + 3 * j;
      joints_[i * kJointCount + j] =
          Vec2{static_cast<float>(joint[0]), static_cast<float>(joint[1])};
      scores_[i * kJointCount + j] = joint[2];
    }
  }
  // With no body in the frame, posture and sport count keep their last values.
  if (count > 0) {
    // Posture and count follow the last body the record holds.
    const int32_t* tail = record_.data() + 1 + held * kBodyRecordStride;
    // The tail was located with `held`, not `count`, because the engine writes it after all the
    // bodies in the record, including those dropped here. One of its two values is used in each
    // mode and the other is set to 0.
    AlgEngine* engine = GetEngine();
    if (engine && engine->body_detect_sport_type > 0) {
      posture_ = 0;
      sport_count_ = tail[1];
    } else {
      posture_ = tail[0];
      sport_count_ = 0;
    }
  }
}

void AlgAiBodyDetect::TransformResults(const SharedRef<AlgInputData>& input) {
  // Unpacking comes first so that the base class works on this frame's joints and not on those
  // already transformed for the last one.
  ReadRecord();
  AlgPointDetectBase::TransformResults(input);
}

// Returns u, v pairs for joints with a score of at least 1. With an output area at x = 100 and 200
// wide, a joint at x = 150 gives u = 0.25, or -0.5 when normalised to the range -1 to 1.
std::vector<float> AlgAiBodyDetect::GetDebugPoints(bool normalised) {
  std::vector<float> out;
  AlgEngine* engine = GetEngine();
  const Rect rect = engine ? engine->GetOutRect() : Rect();
  // Without an output area no point has a place on it.
  if (!(rect.width > 0) || !(rect.height > 0))
    return out;
  for (size_t k = 0; k < joints_.size(); ++k) {
    if (scores_[k] < 1)
      continue;
    float u = (joints_[k].x - rect.x) / rect.width;
    float v = (joints_[k].y - rect.y) / rect.height;
    if (normalised) {
      u = 2 * u - 1;
      v = 2 * v - 1;
    }
    out.push_back(u);
    out.push_back(v);
  }
  return out;
}

// Builds one line strip per body. Each limb is drawn out from the neck and back again, so the
// strip can go on to the next limb without a stray segment between them.
std::vector<std::vector<float>> AlgAiBodyDetect::GetDebugLines(
    bool normalised) {
  std::vector<std::vector<float>> lines;
  AlgEngine* engine = GetEngine();
  const Rect rect = engine ? engine->GetOutRect() : Rect();
  // Written as a negated comparison so that a NaN size is turned away along with zero and negative
  // ones.
  if (!(rect.width > 0) || !(rect.height > 0))
    return lines;
  for (int b = 0; b < body_count_; ++b) {
    std::vector<float> line;
    const size_t base = static_cast<size_t>(b) * kJointCount;
    for (const auto& chain : kBodyChains) {
      int taken[4];
      int n = 0;
      for (int j : chain) {
        // A limb ends at its first missing joint: if 3 is missing in 1, 2, 3, 4, the strip uses 1
        // and 2 and leaves out 4 even if it was seen.
        if (scores_[base + j] <= 0)
          break;
        taken[n++] = j;
      }
      if (n <= 1) {
        // A limb with just the neck adds that single point. Without the neck nothing is added.
        if (n == 1) {
          const Vec2& p = joints_[base + taken[0]];
          line.push_back(2 * (p.x - rect.x) / rect.width - 1);
          line.push_back(2 * (p.y - rect.y) / rect.height - 1);
        }
        continue;
      }
      for (int i = 0; i < 2 * n; ++i) {
        // The second half runs backwards: for three joints a, b, c the order is a, b, c, c, b, a.
        const int j = i < n ? taken[i] : taken[2 * n - 1 - i];
        const Vec2& p = joints_[base + j];
        line.push_back(2 * (p.x - rect.x) / rect.width - 1);
        line.push_back(2 * (p.y - rect.y) / rect.height - 1);
      }
    }
    // Added even when empty, so that the index of a line is the index of its body.
    lines.push_back(std::move(line));
  }
  return lines;
}

void AlgAiBodyDetect::RotatePoint(int body,
                                  int group,
                                  int index,
                                  const Vec2& centre,
                                  const Vec2& offset,
                                  float angle) {
  const size_t k = static_cast<size_t>(body) * kJointCount + index;
  // All joints belong to group 0; other groups and indices beyond the current bodies are ignored.
  if (group != 0 || k >= joints_.size())
    return;
  Vec2 p = joints_[k];
  // Rotation about the centre comes first and the offset is added to the result, so the offset
  // itself is not rotated.
  p.Rotate(angle, centre);
  joints_[k] = Vec2{p.x + offset.x, p.y + offset.y};
}

void AlgAiBodyDetect::MapPoint(int body,
                               int group,
                               int index,
                               bool flip,
                               const AlgRenderInfo& m,
                               const AlgSize& result_size) {
  const size_t k = static_cast<size_t>(body) * kJointCount + index;
  if (group != 0 || k >= joints_.size())
    return;
  const float h = static_cast<float>(result_size.height);
  Vec2& p = joints_[k];
  p.x = p.x * m.x_scale - m.x_offset;
  // The flip mirrors the scaled value, and the offset is taken off last. With h = 720, y = 100,
  // scale 2 and offset 10, the result is 720 - 200 - 10 = 510 flipped and 200 - 10 = 190
  // otherwise.
  p.y = (flip ? h - p.y * m.y_scale : p.y * m.y_scale) - m.y_offset;
}

}  // namespace algorithm
}  // namespace marlo
