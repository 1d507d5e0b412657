/*
 * Plays a JSON script of hands back to two detectors. LoadScript parses the text through ReadHand,
 * which starts from MakeHand's open hand and overwrites what the script names. DetectRun and Run
 * then each fetch a frame through NextFrame with a cursor of their own, so a call to one does not
 * advance the other. Both write into a record made beforehand by CreateInfo or CreateWritingInfo,
 * whose capacity limits how many hands are copied.
 */
#include "marlo/algorithm/testing/scripted_nexa_hand.h"

#include <cmath>
#include <cstring>
#include <limits>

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
  // On a bad item out keeps the numbers read before it, so a caller must drop the list when this
  // returns false.
  for (size_t i = 0; i < avbase::JsonArrayGetCount(a); ++i) {
    const JsonValue* item = avbase::JsonArrayGetValue(a, i);
    const int32_t t = avbase::JsonValueGetType(item);
    if (t == avbase::kJsonNull)
      out->push_back(std::numeric_limits<float>::quiet_NaN());
    else if (t == avbase::kJsonNumber)
      out->push_back(static_cast<float>(avbase::JsonValueGetNumber(item)));
    else
      return false;
  }
  return true;
}

// The fallback covers only a missing key. A fraction is cut towards zero, so 2.9 reads as 2.
int32_t IntOr(const JsonObject* o, const char* key, int32_t fallback) {
  return avbase::JsonObjectHasValue(o, key)
             ? static_cast<int32_t>(avbase::JsonObjectGetNumber(o, key))
             : fallback;
}

bool ReadHand(const JsonObject* o,
              int32_t place,
              ScriptedNexaHand::Hand* hand,
              std::string* error) {
  // The box comes first because MakeHand derives the default key points and pen from it; the
  // optional keys then overwrite those defaults. Each failing return sets error, which must not be
  // null.
  std::vector<float> box, keypoints, pen;
  if (!ReadNumbers(avbase::JsonObjectGetValue(o, "box"), &box) ||
      box.size() != 4) {
    *error = "a hand needs \"box\": [x1, y1, x2, y2]";
    return false;
  }
  *hand = ScriptedNexaHand::MakeHand(box.data(), IntOr(o, "track", place));
  nexa_hand_entry& e = hand->entry;
  if (avbase::JsonObjectHasValue(o, "keypoints")) {
    if (!ReadNumbers(avbase::JsonObjectGetValue(o, "keypoints"), &keypoints) ||
        keypoints.size() != 2 * NEXA_HAND_KEYPOINTS) {
      *error = "\"keypoints\" holds 42 numbers";
      return false;
    }
    // The flat list holds x, y pairs: key point 8 takes numbers 16 and 17. The third value keeps
    // the 1 that MakeHand gave it.
    for (int k = 0; k < NEXA_HAND_KEYPOINTS; ++k) {
      e.keypoints[k][0] = keypoints[2 * k];
      e.keypoints[k][1] = keypoints[2 * k + 1];
    }
    // MakeHand placed the pen between its own finger tips, so it has to move to the scripted tips
    // 4 and 8: x values 100 and 140 give 120. This must stay ahead of the "pen" key, which
    // overrides it.
    hand->pen[0] = (e.keypoints[4][0] + e.keypoints[8][0]) * 0.5f;
    hand->pen[1] = (e.keypoints[4][1] + e.keypoints[8][1]) * 0.5f;
  }
  if (avbase::JsonObjectHasValue(o, "pen")) {
    if (!ReadNumbers(avbase::JsonObjectGetValue(o, "pen"), &pen) ||
        pen.size() != 2) {
      *error = "\"pen\" is [x, y]";
      return false;
    }
    hand->pen[0] = pen[0];
    hand->pen[1] = pen[1];
  }
  e.gesture = IntOr(o, "gesture", 0);
  e.dynamic_gesture = IntOr(o, "action", -1);
  // Replaces the 1 set by MakeHand, so a scripted hand without this key has type 0 while one made
  // directly by MakeHand has type 1.
  e.hand_type = IntOr(o, "hand_type", 0);
  if (avbase::JsonObjectHasValue(o, "distance"))
    e.distance = static_cast<float>(avbase::JsonObjectGetNumber(o, "distance"));
  hand->down = IntOr(o, "down", 0);
  hand->start = IntOr(o, "start", 0);
  return true;
}

}  // namespace

ScriptedNexaHand::ScriptedNexaHand() = default;
ScriptedNexaHand::~ScriptedNexaHand() = default;

ScriptedNexaHand::Hand ScriptedNexaHand::MakeHand(const float box[4],
                                                  int32_t track) {
  Hand hand;
  nexa_hand_entry& e = hand.entry;
  std::memcpy(e.box, box, sizeof(e.box));
  const float w = box[2] - box[0], h = box[3] - box[1];
  const float wrist_x = box[0] + w * 0.5f, wrist_y = box[3];
  e.keypoints[0][0] = wrist_x;
  e.keypoints[0][1] = wrist_y;
  e.keypoints[0][2] = 1.f;
  // Fingers fan from the thumb (to the left) to the little finger; each
  // joint a quarter further out.
  for (int f = 0; f < 5; ++f) {
    // The thumb points at 0.9 of a half turn (162 degrees); the others go from 0.65 (117 degrees)
    // for f = 1 down to 0.35 (63 degrees) for f = 4.
    const float angle = 3.1415927f * (f == 0 ? 0.9f : 0.75f - 0.1f * f);
    const float reach = (f == 0 ? 0.55f : 0.9f) * h;
    const float base_x = wrist_x + (f - 2) * w * 0.08f;
    for (int j = 0; j < 4; ++j) {
      const float t = (j + 1) / 4.f;
      // Key point 0 is the wrist, so finger f owns 1 + 4f to 4 + 4f: the thumb tip is 4 and the
      // index tip 8.
      float* p = e.keypoints[1 + 4 * f + j];
      p[0] = base_x + std::cos(angle) * t * w * 0.35f;
      // Image y grows downwards, hence the minus. In a box 100 high the index tip ends about 80
      // above the wrist.
      p[1] = wrist_y - std::sin(angle) * t * reach;
      p[2] = 1.f;
    }
  }
  e.hand_type = 1;
  e.hand_type_score = 1.f;
  e.gesture_score = 1.f;
  e.dynamic_gesture = -1;
  e.extra_score = -1.f;
  e.track_id = track;
  hand.pen[0] = (e.keypoints[4][0] + e.keypoints[8][0]) * 0.5f;
  hand.pen[1] = (e.keypoints[4][1] + e.keypoints[8][1]) * 0.5f;
  return hand;
}

bool ScriptedNexaHand::LoadScript(const std::string& json, std::string* error) {
  JsonValue* root = avbase::JsonParseString(json.c_str());
  std::string why;
  // Filled on the side and moved into frames_ only after the whole text has been read, so an error
  // in a late frame leaves the current script and both cursors as they were.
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
    frame.result = IntOr(fo, "result", 0);
    // A frame whose "hands" is missing or not an array is accepted as a frame without hands.
    const JsonArray* hands =
        avbase::JsonValueGetArray(avbase::JsonObjectGetValue(fo, "hands"));
    for (size_t j = 0; hands && j < avbase::JsonArrayGetCount(hands); ++j) {
      Hand hand;
      const JsonObject* o =
          avbase::JsonValueGetObject(avbase::JsonArrayGetValue(hands, j));
      if (!o || !ReadHand(o, static_cast<int32_t>(j), &hand, &why)) {
        // ReadHand has already given its reason when it fails, so an empty text here means the
        // item was no object.
        if (why.empty())
          why = "a hand is an object";
        break;
      }
      frame.hands.push_back(hand);
    }
    frames.push_back(std::move(frame));
  }
  // Freed after the loop because list and the objects read in it belong to this tree.
  avbase::JsonValueFree(root);
  if (!why.empty()) {
    if (error)
      *error = why;
    return false;
  }
  frames_ = std::move(frames);
  hand_next_ = ar_next_ = 0;
  return true;
}

const ScriptedNexaHand::Frame* ScriptedNexaHand::NextFrame(size_t* cursor) {
  if (frames_.empty())
    return nullptr;
  // The index is held at the last frame while the cursor keeps counting: three frames play as 0,
  // 1, 2, 2, 2. The pointer refers into frames_ and must not be kept across AddFrame or
  // LoadScript.
  const Frame* frame =
      &frames_[*cursor < frames_.size() ? *cursor : frames_.size() - 1];
  ++*cursor;
  return frame;
}

// ---- the gesture detector's calls ----

nexa_hand_info* ScriptedNexaHand::CreateInfo(int count) {
  info_capacity_asked = count;
  if (fail_info)
    return nullptr;
  auto* info = new nexa_hand_info{};
  // Held to 1..32: asking for 0 gives 1 and asking for 40 gives 32.
  info->capacity = count < 1 ? 1 : (count > 32 ? 32 : count);
  info->entries = new nexa_hand_entry[info->capacity]();
  return info;
}

// Clearing the caller's pointer makes a second call return 1 instead of freeing twice.
int ScriptedNexaHand::DestroyInfo(nexa_hand_info** info) {
  if (!info || !*info)
    return 1;
  delete[](*info)->entries;
  delete *info;
  *info = nullptr;
  return 0;
}

nexa_hand_context* ScriptedNexaHand::CreateDetectorContext(
    const nexa_hand_config* c) {
  ++hand_context_attempts;
  hand_config = *c;
  // The copied config still points at the caller's path texts. They are copied into members and
  // the pointers redirected, so the record stays readable after the caller's strings are gone; a
  // null path becomes "".
  hand_model_path = c->detector_model_path ? c->detector_model_path : "";
  keypoint_model_path = c->keypoint_model_path ? c->keypoint_model_path : "";
  metal_library_path = c->metal_library_path ? c->metal_library_path : "";
  hand_config.detector_model_path = hand_model_path.c_str();
  hand_config.keypoint_model_path = keypoint_model_path.c_str();
  hand_config.metal_library_path = metal_library_path.c_str();
  return fail_context ? nullptr : &hand_context_;
}

// The context is a member of this object, so there is nothing to free.
int ScriptedNexaHand::DestroyDetectorContext(nexa_hand_context** context) {
  if (context)
    *context = nullptr;
  return 0;
}

int ScriptedNexaHand::DetectRun(nexa_hand_info* info,
                                const nexa_image* image,
                                nexa_hand_context* context) {
  ++hand_runs;
  if (!info || !image || !context)
    return 1;
  last_data_size = image->data ? image->row_length0 * image->height : 0;
  const Frame* frame = NextFrame(&hand_next_);
  if (!frame) {
    info->count = 0;
    return 0;
  }
  // A scripted failure uses up its frame, leaves info as it was and skips after_hand_run.
  if (frame->result != 0)
    return frame->result;
  int n = 0;
  for (const Hand& h : frame->hands) {
    // Hands past the capacity are dropped: three hands in a record for two give the first two.
    if (n >= info->capacity)
      break;
    info->entries[n++] = h.entry;
  }
  info->count = n;
  if (after_hand_run)
    after_hand_run(info);
  return 0;
}

// ---- the AR-writing detector's calls ----

nexa_ar_writing_info* ScriptedNexaHand::CreateWritingInfo(int count) {
  ar_info_capacity_asked = count;
  // Unlike CreateInfo, a count of 0 or less is refused here rather than raised to 1.
  if (fail_info || count <= 0)
    return nullptr;
  auto* info = new nexa_ar_writing_info{};
  info->capacity = count > 32 ? 32 : count;
  info->entries = new nexa_ar_writing_entry[info->capacity]();
  return info;
}

int ScriptedNexaHand::DestroyWritingInfo(nexa_ar_writing_info** info) {
  if (!info || !*info)
    return 1;
  delete[](*info)->entries;
  delete *info;
  *info = nullptr;
  return 0;
}

nexa_ar_writing_context* ScriptedNexaHand::CreateContext(
    const nexa_ar_writing_config* c) {
  ++ar_context_attempts;
  ar_config = *c;
  ar_hand_model_path = c->detector_model_path ? c->detector_model_path : "";
  ar_writing_model_path = c->keypoint_model_path ? c->keypoint_model_path : "";
  ar_metal_path = c->metal_library_path ? c->metal_library_path : "";
  ar_config.detector_model_path = ar_hand_model_path.c_str();
  ar_config.keypoint_model_path = ar_writing_model_path.c_str();
  ar_config.metal_library_path = ar_metal_path.c_str();
  return fail_context ? nullptr : &ar_context_;
}

int ScriptedNexaHand::DestroyContext(nexa_ar_writing_context** context) {
  if (context)
    *context = nullptr;
  return 0;
}

int ScriptedNexaHand::Run(nexa_ar_writing_info* info,
                          const nexa_image* image,
                          nexa_ar_writing_context* context) {
  ++ar_runs;
  if (!info || !image || !context)
    return 1;
  last_data_size = image->data ? image->row_length0 * image->height : 0;
  const Frame* frame = NextFrame(&ar_next_);
  if (!frame) {
    info->count = 0;
    return 0;
  }
  if (frame->result != 0)
    return frame->result;
  int n = 0;
  for (const Hand& h : frame->hands) {
    if (n >= info->capacity)
      break;
    nexa_ar_writing_entry& e = info->entries[n++];
    // Records are reused between runs, so the entry is reset before the fields below are filled.
    e = nexa_ar_writing_entry{};
    for (int k = 0; k < NEXA_HAND_KEYPOINTS; ++k) {
      for (int c = 0; c < 3; ++c)
        e.keypoints[k][c] = h.entry.keypoints[k][c];
    }
    e.pen_x = h.pen[0];
    e.pen_y = h.pen[1];
    e.pen_down = h.down;
    e.stroke_start = h.start;
    e.track_id = h.entry.track_id;
  }
  info->count = n;
  if (after_ar_run)
    after_ar_run(info);
  return 0;
}

}  // namespace algorithm
}  // namespace marlo
