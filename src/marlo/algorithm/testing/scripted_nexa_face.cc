/*
 * Replays face-detection results written in JSON, so that consumers of the detector interface can
 * be driven with known faces. LoadScript parses the text into frames through ReadFace, which
 * builds a complete face with MakeFace and then overrides the parts the script gives. Each
 * DetectRun that gets all its arguments takes the next loaded frame and copies it into the
 * caller's info block, which comes from CreateInfo and goes back through DestroyInfo. Call counts,
 * the last configuration and the option switches are kept in the object itself, not per context,
 * so contexts created from one object share them.
 */
#include "marlo/algorithm/testing/scripted_nexa_face.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/json_value.h"

namespace marlo {
namespace algorithm {
namespace {

using avbase::JsonArray;
using avbase::JsonObject;
using avbase::JsonValue;

// Numbers of an array, NaN for null; false when an item is neither.
bool ReadNumbers(const JsonValue* v, std::vector<float>* out) {
  const JsonArray* a = avbase::JsonValueGetArray(v);
  if (!a)
    return false;
  for (size_t i = 0; i < avbase::JsonArrayGetCount(a); ++i) {
    const JsonValue* item = avbase::JsonArrayGetValue(a, i);
    const int32_t t = avbase::JsonValueGetType(item);
    // A null keeps its place as NaN, so it counts towards the lengths the callers check. In a box
    // it passes the check for four numbers and then spreads into the points computed from that
    // coordinate.
    if (t == avbase::kJsonNull)
      out->push_back(std::numeric_limits<float>::quiet_NaN());
    else if (t == avbase::kJsonNumber)
      out->push_back(static_cast<float>(avbase::JsonValueGetNumber(item)));
    else
      return false;
  }
  return true;
}

// On false the caller must drop the face: a bad box or pose leaves it unwritten, a later error
// leaves it partly overridden.
bool ReadFace(const JsonObject* o, nexa_face_entry* face, std::string* error) {
  std::vector<float> box, pose, landmarks, scores;
  if (!ReadNumbers(avbase::JsonObjectGetValue(o, "box"), &box) ||
      box.size() != 4) {
    *error = "a face needs \"box\": [x1, y1, x2, y2]";
    return false;
  }
  if (avbase::JsonObjectHasValue(o, "pose") &&
      (!ReadNumbers(avbase::JsonObjectGetValue(o, "pose"), &pose) ||
       pose.size() != 3)) {
    *error = "\"pose\" is [pitch, yaw, roll]";
    return false;
  }
  // Without a pose the vector is still empty here, and this fills it with three zeros; a given
  // pose already has three values.
  pose.resize(3, 0.f);
  // This one score becomes the score of every point in MakeFace. MakeFace replaces the whole
  // entry, so it has to run before the optional arrays below are copied in.
  const float score =
      avbase::JsonObjectHasValue(o, "score")
          ? static_cast<float>(avbase::JsonObjectGetNumber(o, "score"))
          : 1.f;
  *face =
      ScriptedNexaFace::MakeFace(box.data(), score, pose[0], pose[1], pose[2]);
  if (avbase::JsonObjectHasValue(o, "landmarks")) {
    if (!ReadNumbers(avbase::JsonObjectGetValue(o, "landmarks"), &landmarks) ||
        landmarks.size() != 2 * NEXA_FACE_LANDMARKS) {
      *error = "\"landmarks\" holds 212 numbers";
      return false;
    }
    std::memcpy(face->landmarks, landmarks.data(), sizeof(face->landmarks));
  }
  // The dense points of the two optional groups, when given.
  const struct {
    const char* name;
    float* points;
    size_t count;
  } kDense[] = {{"extra", face->option_b, NEXA_FACE_OPTION_B_POINTS},
                {"eyes", face->option_a, NEXA_FACE_OPTION_A_POINTS}};
  // Only the points are replaced; their scores stay at the face's own score. The size check must
  // come before the copy, which takes its length from the script's array.
  for (const auto& group : kDense) {
    if (!avbase::JsonObjectHasValue(o, group.name))
      continue;
    std::vector<float> numbers;
    if (!ReadNumbers(avbase::JsonObjectGetValue(o, group.name), &numbers) ||
        numbers.size() != 2 * group.count) {
      *error = std::string("\"") + group.name + "\" holds " +
               std::to_string(2 * group.count) + " numbers";
      return false;
    }
    std::memcpy(group.points, numbers.data(), numbers.size() * sizeof(float));
  }
  if (avbase::JsonObjectHasValue(o, "scores")) {
    if (!ReadNumbers(avbase::JsonObjectGetValue(o, "scores"), &scores) ||
        scores.size() != NEXA_FACE_LANDMARKS) {
      *error = "\"scores\" holds 106 numbers";
      return false;
    }
    std::memcpy(face->landmark_scores, scores.data(),
                sizeof(face->landmark_scores));
  }
  return true;
}

}  // namespace

ScriptedNexaFace::ScriptedNexaFace() = default;
ScriptedNexaFace::~ScriptedNexaFace() = default;

// Spreads the landmarks over an ellipse inside the box, with half-axes of 0.4 of its sides, and
// puts all the dense points on the centre. Box {0, 0, 100, 200} gives centre (50, 100) and
// half-axes 40 and 80, so landmark 0 lies at (90, 100) and landmark 53, half a turn on, at about
// (10, 100).
nexa_face_entry ScriptedNexaFace::MakeFace(const float box[4],
                                           float score,
                                           float pitch,
                                           float yaw,
                                           float roll) {
  nexa_face_entry f{};
  std::memcpy(f.box, box, sizeof(f.box));
  const float cx = (box[0] + box[2]) * 0.5f, cy = (box[1] + box[3]) * 0.5f;
  const float rx = (box[2] - box[0]) * 0.4f, ry = (box[3] - box[1]) * 0.4f;
  for (int k = 0; k < NEXA_FACE_LANDMARKS; ++k) {
    const float t = 2.f * 3.1415927f * k / NEXA_FACE_LANDMARKS;
    f.landmarks[2 * k] = cx + rx * std::cos(t);
    f.landmarks[2 * k + 1] = cy + ry * std::sin(t);
    f.landmark_scores[k] = score;
  }
  for (int k = 0; k < NEXA_FACE_OPTION_B_POINTS; ++k) {
    f.option_b[2 * k] = cx;
    f.option_b[2 * k + 1] = cy;
    f.option_b_scores[k] = score;
  }
  for (int k = 0; k < NEXA_FACE_OPTION_A_POINTS; ++k) {
    f.option_a[2 * k] = cx;
    f.option_a[2 * k + 1] = cy;
    f.option_a_scores[k] = score;
  }
  f.angles[0] = pitch;
  f.angles[1] = yaw;
  f.angles[2] = roll;
  return f;
}

// All or nothing: frames are gathered in a local list, and a failure leaves the earlier script and
// its position as they were.
bool ScriptedNexaFace::LoadScript(const std::string& json, std::string* error) {
  JsonValue* root = avbase::JsonParseString(json.c_str());
  std::string why;
  std::vector<Frame> frames;
  const JsonArray* list = avbase::JsonValueGetArray(
      avbase::JsonObjectGetValue(avbase::JsonValueGetObject(root), "frames"));
  if (!list)
    why = "the script needs \"frames\": [...]";
  for (size_t i = 0; list && why.empty() && i < avbase::JsonArrayGetCount(list);
       ++i) {
    const JsonObject* fo =
        avbase::JsonValueGetObject(avbase::JsonArrayGetValue(list, i));
    if (!fo) {
      why = "a frame is an object";
      break;
    }
    Frame frame;
    frame.result = static_cast<int>(avbase::JsonObjectGetNumber(fo, "result"));
    const JsonArray* faces =
        avbase::JsonValueGetArray(avbase::JsonObjectGetValue(fo, "faces"));
    // A frame without "faces" is kept as one with no faces. An error leaves this loop with `why`
    // set, which also ends the outer loop.
    for (size_t j = 0; faces && j < avbase::JsonArrayGetCount(faces); ++j) {
      nexa_face_entry face;
      const JsonObject* o =
          avbase::JsonValueGetObject(avbase::JsonArrayGetValue(faces, j));
      if (!o || !ReadFace(o, &face, &why)) {
        // ReadFace has its own message for a bad member; this one covers an entry that is no
        // object.
        if (why.empty())
          why = "a face is an object";
        break;
      }
      frame.faces.push_back(face);
    }
    frames.push_back(std::move(frame));
  }
  avbase::JsonValueFree(root);
  if (!why.empty()) {
    if (error)
      *error = why;
    return false;
  }
  frames_ = std::move(frames);
  // A new script plays from its first frame.
  next_ = 0;
  return true;
}

nexa_face_info* ScriptedNexaFace::CreateInfo() {
  auto* info = new nexa_face_info{};
  info->capacity = 32;
  info->faces = new nexa_face_entry[info->capacity]();
  info->landmark_count = NEXA_FACE_LANDMARKS;
  return info;
}

int ScriptedNexaFace::DestroyInfo(nexa_face_info** info) {
  // The pointer is cleared below, so a second call through the same variable ends here with 1.
  if (!info || !*info)
    return 1;
  delete[](*info)->faces;
  delete *info;
  *info = nullptr;
  return 0;
}

nexa_face_detector_context* ScriptedNexaFace::CreateDetectorContext(
    const nexa_face_config* c) {
  ++context_attempts;
  config = *c;
  face_model_path = c->face_model_path ? c->face_model_path : "";
  landmark_model_path = c->landmark_model_path ? c->landmark_model_path : "";
  metal_library_path = c->metal_library_path ? c->metal_library_path : "";
  // The copied struct still points at the caller's strings; redirecting it to the copies held here
  // keeps `config` readable after the caller releases them.
  config.face_model_path = face_model_path.c_str();
  config.landmark_model_path = landmark_model_path.c_str();
  config.metal_library_path = metal_library_path.c_str();
  option_a_ = c->option_a;
  option_b_ = c->option_b;
  // The configuration is recorded even when creation is made to fail. The context is a member of
  // this object, which is why destroying it frees nothing and just clears the pointer.
  return fail_context ? nullptr : &context_;
}

int ScriptedNexaFace::DestroyDetectorContext(
    nexa_face_detector_context** context) {
  if (context)
    *context = nullptr;
  return 0;
}

int ScriptedNexaFace::DetectRun(nexa_face_info* info,
                                const nexa_image* image,
                                nexa_face_detector_context* context) {
  ++runs;
  if (!info || !image || !context)
    return 1;
  last_data_size = image->data ? image->row_length0 * image->height : 0;
  if (frames_.empty()) {
    info->count = 0;
    return 0;
  }
  // Past the end the last frame repeats: with three frames, runs use 0, 1, 2, 2, 2.
  const Frame& frame =
      frames_[next_ < frames_.size() ? next_ : frames_.size() - 1];
  ++next_;
  // A failing frame uses up its turn but leaves `info` untouched, so the previous faces and count
  // stay in it.
  if (frame.result != 0)
    return frame.result;
  const int n = static_cast<int>(frame.faces.size());
  // Doubles until the faces fit: 70 faces take 32 to 64 to 128. The old entries need no copying as
  // the first n are overwritten below, but pointers into the old array become invalid.
  if (n > info->capacity) {
    int cap = info->capacity;
    while (cap < n)
      cap *= 2;
    delete[] info->faces;
    info->faces = new nexa_face_entry[cap]();
    info->capacity = cap;
  }
  for (int i = 0; i < n; ++i)
    info->faces[i] = frame.faces[i];
  info->count = n;
  info->landmark_count = NEXA_FACE_LANDMARKS;
  // The dense points are copied either way; a switched-off group is reported through a count of 0.
  info->option_b_count = option_b_ ? NEXA_FACE_OPTION_B_POINTS : 0;
  info->option_a_count = option_a_ ? NEXA_FACE_OPTION_A_POINTS : 0;
  // Runs last, so the hook sees the finished result and can still change it.
  if (after_run)
    after_run(info);
  return 0;
}

int ScriptedNexaFace::SetOptionA(int on, nexa_face_detector_context* context) {
  // Logged before the context check, so refused calls appear too, with the value as passed.
  option_a_calls.push_back(on);
  if (!context)
    return 1;
  option_a_ = on != 0;
  return 0;
}

int ScriptedNexaFace::SetOptionB(int on, nexa_face_detector_context* context) {
  option_b_calls.push_back(on);
  if (!context)
    return 1;
  option_b_ = on != 0;
  return 0;
}

}  // namespace algorithm
}  // namespace marlo
