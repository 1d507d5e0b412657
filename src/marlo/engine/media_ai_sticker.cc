/*
 * Turns a package's "material.json" into a node tree, makeup entries, a filter and a set of needs.
 * LoadMaterial reads the text and LoadDocument walks its modules, handing each to the sprite,
 * makeup or filter parser; a module it cannot use is skipped with a log line. PackageProblem walks
 * the same document strictly, builds no nodes and returns the first problem as text. Both share
 * the path tests, the sticker number rules and the needs scan, so a change to one of those changes
 * both.
 */
#include "marlo/engine/media_ai_sticker.h"

#include <errno.h>
#include <fcntl.h>
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "marlo/algorithm/alg_engine.h"
#include "marlo/component/anchor_follow_component.h"
#include "marlo/component/background_process_component.h"
#include "marlo/component/beauty_filter_component.h"
#include "marlo/component/finite_time_component.h"
#include "marlo/component/gif_animation_component.h"
#include "marlo/component/image_components.h"
#include "marlo/component/makeup_gif_component.h"
#include "marlo/component/node_action_components.h"
#include "marlo/component/rig_follow_components.h"
#include "marlo/component/trigger_component.h"
#include "marlo/engine/common_entry.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/image.h"
#include "marlo/engine/image_decoder.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/node.h"

namespace marlo {
namespace {

// A failed rapidjson check must never end the process: it is turned into
// an exception that the two entry points below catch. Every member is
// type-checked before it is read, so this is the last line of defence.
struct JsonAccessError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reached through RAPIDJSON_ASSERT with the text of the failed condition, which then appears in
// the log line or the problem text of whichever entry point catches it.
[[noreturn]] void JsonAssertFailed(const char* what) {
  throw JsonAccessError(what);
}

}  // namespace
}  // namespace marlo

// rapidjson is compiled here in its own namespace, so that this file's
// throwing assertion never meets another file's instantiations.
#define RAPIDJSON_NAMESPACE marlo_rapidjson
#define RAPIDJSON_NAMESPACE_BEGIN namespace marlo_rapidjson {
#define RAPIDJSON_NAMESPACE_END }
// Must be defined before the rapidjson headers are included, since they supply their own assertion
// otherwise. It is an expression of type void, so it fits wherever a statement is expected.
// JsonAssertFailed has to be declared above, as the headers expand this macro.
#define RAPIDJSON_ASSERT(x) \
  ((x) ? static_cast<void>(0) : ::marlo::JsonAssertFailed(#x))
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace marlo {
namespace {

using JsonValue = marlo_rapidjson::Value;
using JsonDocument = marlo_rapidjson::Document;

// ApplyTrigger attaches no trigger for this id and plays the sticker's animation instead.
constexpr int32_t kTriggerNoneId = 37;
constexpr double kRadiansPerDegree = 0.017453292519943295;

// Anchor points of "fixed_anchor", as fractions of the camera rectangle.
constexpr float kAnchors[9][2] = {{0.5f, 0.5f}, {0.0f, 1.0f}, {0.0f, 0.0f},
                                  {1.0f, 1.0f}, {1.0f, 0.0f}, {1.0f, 0.5f},
                                  {0.0f, 0.5f}, {0.5f, 0.0f}, {0.5f, 1.0f}};

// JSON numbers past the float range would be undefined to convert.
float ToFloat(double v) {
  // Clamps instead of converting: 1e300 becomes FLT_MAX and -1e300 becomes -FLT_MAX.
  if (v > FLT_MAX)
    return FLT_MAX;
  if (v < -FLT_MAX)
    return -FLT_MAX;
  return static_cast<float>(v);
}

// Member look-ups that check the JSON type first. Absent: false, no line.
// Present with another type: false and one line naming `where` and the key.
class Reader {
 public:
  // Keeps a reference and a bare pointer, so the JSON value and the label must outlive the reader.
  // Readers here are locals over a document that is still alive.
  Reader(const JsonValue& object, const char* where)
      : object_(object), where_(where) {}

  // Testing for an object first matters, because FindMember on another type would fail rapidjson's
  // assertion and throw.
  const JsonValue* Find(const char* key) const {
    if (!object_.IsObject())
      return nullptr;
    auto it = object_.FindMember(key);
    return it == object_.MemberEnd() ? nullptr : &it->value;
  }
  bool Has(const char* key) const { return Find(key) != nullptr; }

  // *out is written only on success, so callers store the default there beforehand and may ignore
  // the result. A number written as 1.0, or one past 32 bits such as 2147483648, is no Int and is
  // reported as a wrong type.
  bool Int(const char* key, int32_t* out) const {
    const JsonValue* v = Find(key);
    if (!v)
      return false;
    if (!v->IsInt())
      return WrongType(key, "an integer");
    *out = v->GetInt();
    return true;
  }
  bool Number(const char* key, float* out) const {
    const JsonValue* v = Find(key);
    if (!v)
      return false;
    // Integers count as numbers as well, so both 2 and 2.0 are accepted.
    if (!v->IsNumber())
      return WrongType(key, "a number");
    *out = ToFloat(v->GetDouble());
    return true;
  }
  bool String(const char* key, std::string* out) const {
    const JsonValue* v = Find(key);
    if (!v)
      return false;
    if (!v->IsString())
      return WrongType(key, "a string");
    // The length is passed on so that a NUL inside the JSON string survives; GetTriggerId looks
    // for one.
    out->assign(v->GetString(), v->GetStringLength());
    return true;
  }
  // The caller sees null both for an absent member and for one of another type; the second case
  // has been logged by then. Use Has to tell them apart.
  const JsonValue* Object(const char* key) const {
    const JsonValue* v = Find(key);
    if (v && !v->IsObject()) {
      WrongType(key, "an object");
      return nullptr;
    }
    return v;
  }
  const JsonValue* Array(const char* key) const {
    const JsonValue* v = Find(key);
    if (v && !v->IsArray()) {
      WrongType(key, "an array");
      return nullptr;
    }
    return v;
  }
  // At least `n` numbers.
  bool Numbers(const char* key, size_t n, float* out) const {
    const JsonValue* v = Find(key);
    if (!v)
      return false;
    // Further elements are ignored, so a three-number scale serves a request for two. A bad
    // element can leave earlier ones already written to out, so out may be used only when the call
    // returns true.
    if (!v->IsArray() || v->Size() < n)
      return WrongType(key, "an array of numbers");
    for (size_t i = 0; i < n; ++i) {
      const JsonValue& e = (*v)[static_cast<marlo_rapidjson::SizeType>(i)];
      if (!e.IsNumber())
        return WrongType(key, "an array of numbers");
      out[i] = ToFloat(e.GetDouble());
    }
    return true;
  }
  // Returns false every time, so that a getter can log and fail in one return statement.
  bool WrongType(const char* key, const char* expected) const {
    MARLO_LOG(5, "MediaAISticker %s: \"%s\" is not %s, skipped", where_, key,
              expected);
    return false;
  }

 private:
  const JsonValue& object_;
  const char* where_;
};

// The string member `key` of `object`, "" when absent or not a string.
std::string StringMember(const JsonValue& object, const char* key) {
  if (!object.IsObject())
    return "";
  auto it = object.FindMember(key);
  if (it == object.MemberEnd() || !it->value.IsString())
    return "";
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

// The silent counterpart of Reader::Find. The package checks use it because they word their own
// problems and must not log.
const JsonValue* Member(const JsonValue& object, const char* key) {
  if (!object.IsObject())
    return nullptr;
  auto it = object.FindMember(key);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

// Sticker numbers the engine cannot draw with: a play count or time below
// 0 (the sticker would be over before it shows), a scale of 0 or past
// ±kMaxStickerScale (nothing left to see, or past what the draw's
// arithmetic holds). "" when the numbers draw; wrong types are told
// elsewhere.
constexpr double kMaxStickerScale = 10000;
// Used by both the loader, which skips such a sticker, and the package check, which reports it.
// The first problem found is returned.
std::string StickerNumbersProblem(const JsonValue& module) {
  const JsonValue* scale = Member(module, "scale");
  if (scale && scale->IsArray() && scale->Size() >= 2) {
    for (marlo_rapidjson::SizeType i = 0; i < 2; ++i) {
      const JsonValue& v = (*scale)[i];
      if (!v.IsNumber())
        continue;
      // The sign is dropped, so -1 passes while 0 and 10001 do not. Writing the test as a negated
      // range also refuses a NaN, for which both comparisons are false.
      const double x = fabs(v.GetDouble());
      if (!(x > 0 && x <= kMaxStickerScale)) {
        return "\"scale\" " + std::to_string(v.GetDouble()) +
               " draws nothing (0 < |scale| <= 10000)";
      }
    }
  }
  const JsonValue* play = Member(module, "play");
  if (!play || !play->IsObject())
    return "";
  const std::string type = StringMember(*play, "type");
  // The count matters only when the play type is "times", and the duration only when it is
  // "duration". A negative value under the other type is unused by the loader and is let through.
  // 0 passes for both.
  const JsonValue* times = Member(*play, "times");
  if (type == "times" && times && times->IsInt() && times->GetInt() < 0) {
    return "\"play\" \"times\" " + std::to_string(times->GetInt()) +
           " draws nothing (0 or more)";
  }
  const JsonValue* duration = Member(*play, "duration");
  if (type == "duration" && duration && duration->IsNumber() &&
      !(duration->GetDouble() >= 0)) {
    return "\"play\" \"duration\" " + std::to_string(duration->GetDouble()) +
           " draws nothing (0 or more seconds)";
  }
  return "";
}

// What a module of `kind` needs the vision algorithms for.
uint32_t ModuleNeeds(const std::string& kind, const JsonValue& module) {
  // Makeup needs faces whatever else the module says; a sticker's needs are gathered from its
  // follow, trigger, start and segment members. Other kinds need nothing. The result is a bit set
  // that callers OR together over the modules.
  if (kind == "BeautyMakeup")
    return kMaterialNeedsFaces;
  if (kind != "Sticker")
    return 0;
  uint32_t needs = 0;
  if (const JsonValue* follow = Member(module, "follow")) {
    const std::string type = StringMember(*follow, "type");
    if (type == "face_rig")
      needs |= kMaterialNeedsFaces;
    else if (type == "hand_rig")
      needs |= kMaterialNeedsHands;
  }
  // The two objects name their type under different keys, so each is paired with its own. A
  // sticker following a face and started by a gesture ends up with both bits.
  const std::pair<const char*, const char*> kTriggers[] = {
      {"trigger", "triggerType"}, {"start", "actionType"}};
  for (const auto& [object, key] : kTriggers) {
    if (const JsonValue* trigger = Member(module, object)) {
      const std::string type = StringMember(*trigger, key);
      if (type == "face")
        needs |= kMaterialNeedsFaces;
      else if (type == "gesture")
        needs |= kMaterialNeedsHands;
    }
  }
  if (const JsonValue* segment = Member(module, "segment")) {
    if (segment->IsInt() && segment->GetInt() == 1)
      needs |= kMaterialNeedsPersonMask;
  }
  return needs;
}

// folder + each string of "images", at most kMaxFramesPerSequence, with
// every value that could leave the package dropped (one line each).
// Where `folder` is on disk: through the file utility's search path.
std::string OnDisk(CommonEntry* context, const std::string& folder) {
  // Without a file utility the folder is used as given. The result is for checking against the
  // disk; the frame paths handed to components keep the original folder prefix.
  SharedRef<FileUtil>& files = context->GetFileUtil();
  return files ? files->GetFullPath(folder) : folder;
}

// Opens a package's frame only while it stays in the package, as it did
// when the package was loaded.
void CheckFramesOnOpen(GifComponent* gif,
                       CommonEntry* context,
                       const std::string& folder) {
  // The callback outlives this call, so it holds copies of the resolved folder and of the file
  // utility's reference. The folder is resolved once here, while each frame's path is resolved
  // when the check runs.
  gif->SetFrameCheck([disk = OnDisk(context, folder),
                      files = context->GetFileUtil()](const std::string& path) {
    return MediaAISticker::StaysInPackage(
        disk, files ? files->GetFullPath(path) : path);
  });
}

std::vector<std::string> ImagePaths(CommonEntry* context,
                                    const Reader& r,
                                    const std::string& folder,
                                    bool* present) {
  // Returns folder + name for each accepted image, in document order. *present tells an absent
  // list from one whose entries were all dropped, which the sprite code treats differently.
  std::vector<std::string> paths;
  const std::string disk = OnDisk(context, folder);
  const JsonValue* images = r.Array("images");
  *present = images != nullptr;
  if (!images)
    return paths;
  for (const JsonValue& e : images->GetArray()) {
    // Compares accepted frames, so dropped entries do not use up the cap.
    if (paths.size() == MediaAISticker::kMaxFramesPerSequence) {
      MARLO_LOG(5, "MediaAISticker: more than %zu frames, the rest skipped",
                MediaAISticker::kMaxFramesPerSequence);
      break;
    }
    if (!e.IsString()) {
      r.WrongType("images", "an array of strings");
      continue;
    }
    const std::string value(e.GetString(), e.GetStringLength());
    // The text test runs first, so a name with ".." or a leading slash is refused without touching
    // the disk. The second test follows links, which the text cannot show.
    if (!MediaAISticker::IsPackagePath(value) ||
        !MediaAISticker::StaysInPackage(disk, disk + value)) {
      MARLO_LOG(5, "MediaAISticker: image %s leaves the package, skipped",
                value.c_str());
      continue;
    }
    paths.push_back(folder + value);
  }
  return paths;
}

template <class T>
SharedRef<T> FindComponent(Node* node) {
  // Returns the first component that IsKindOf accepts, or null. That test is what makes the
  // static_cast valid.
  for (const SharedRef<Component>& c : node->GetComponents()) {
    if (Component::IsKindOf(c.get(), T::TypeId()))
      return SharedRef<T>(static_cast<T*>(c.get()));
  }
  return nullptr;
}

template <class T>
void RemoveComponentOf(Node* node) {
  // Removes at most one component, the first match. The local reference keeps it alive through the
  // removal.
  if (SharedRef<T> c = FindComponent<T>(node))
    node->RemoveComponent(c);
}

// Builds action trees with the depth and size caps.
class ActionBuilder {
 public:
  // The counters are never reset, so one builder stands for one tree. Building a second tree with
  // it would charge both against the same cap.
  explicit ActionBuilder(CommonEntry* context) : context_(context) {}

  // The outermost action has depth 1, so an action at depth kMaxActionDepth is still built and the
  // next level is refused.
  SharedRef<FiniteTimeComponent> Build(const JsonValue& object) {
    return Create(object, 1);
  }
  const ActionBuildStats& stats() const { return stats_; }

 private:
  SharedRef<FiniteTimeComponent> Create(const JsonValue& object, int32_t depth);
  SharedRef<FiniteTimeComponent> CreateList(const std::string& name,
                                            const Reader& r,
                                            int32_t depth);
  SharedRef<FiniteTimeComponent> CreateRepeat(const Reader& r, int32_t depth);
  SharedRef<FiniteTimeComponent> CreateTimed(const std::string& name,
                                             const Reader& r);

  template <class T, class... Args>
  SharedRef<FiniteTimeComponent> Make(Args&&... args) {
    return CreateRef<T>(context_, std::forward<Args>(args)...);
  }

  CommonEntry* context_;
  ActionBuildStats stats_;
  // Once the cap is reached, each further action comes back here; this keeps the log to a single
  // line for the tree.
  bool too_many_logged_ = false;
};

// Builds one action and, through CreateList and CreateRepeat, its children one level deeper. Null
// means the action was skipped: a list drops it and goes on, while a Repeat fails with it. The
// depth limit bounds this recursion, because the iterative parser accepts deeper nesting than the
// stack could follow.
SharedRef<FiniteTimeComponent> ActionBuilder::Create(const JsonValue& object,
                                                     int32_t depth) {
  if (depth > MediaAISticker::kMaxActionDepth) {
    MARLO_LOG(6, "action nested deeper than %d, skipped",
              MediaAISticker::kMaxActionDepth);
    return nullptr;
  }
  // Tested before counting, so exactly kMaxActionsPerTree actions get through. Those that fail
  // further down have been counted too.
  if (stats_.actions >= MediaAISticker::kMaxActionsPerTree) {
    if (!too_many_logged_)
      MARLO_LOG(6, "more than %d actions, the rest skipped",
                MediaAISticker::kMaxActionsPerTree);
    too_many_logged_ = true;
    return nullptr;
  }
  // Counted on entry, so that open combinators count against the cap too.
  ++stats_.actions;
  if (depth > stats_.max_depth)
    stats_.max_depth = depth;
  if (!object.IsObject()) {
    MARLO_LOG(6, "action is not an object, skipped");
    return nullptr;
  }
  const Reader r(object, "action");
  std::string name;
  // The reader has already logged a name of the wrong type, so only a missing one gets a line
  // here.
  if (!r.String("action", &name)) {
    if (!r.Has("action"))
      MARLO_LOG(6, "action do not exit!");
    return nullptr;
  }
  // Names are matched exactly as spelled here. One that matches neither combinator nor Repeat goes
  // to CreateTimed, which returns null when it does not know it.
  if (name == "Sequene" || name == "Spawn")
    return CreateList(name, r, depth);
  if (name == "Repeat")
    return CreateRepeat(r, depth);
  return CreateTimed(name, r);
}

// Children that cannot be built are left out and the rest keep their order. The index in the log
// is the position in the JSON array, so it also counts skipped entries. An empty list, or one with
// no usable child, still yields a combinator without children.
SharedRef<FiniteTimeComponent> ActionBuilder::CreateList(
    const std::string& name,
    const Reader& r,
    int32_t depth) {
  const JsonValue* list = r.Array("actionList");
  if (!list) {
    if (!r.Has("actionList"))
      MARLO_LOG(6, "%s: %s do not exit!", name.c_str(), "actionList");
    return nullptr;
  }
  std::vector<SharedRef<FiniteTimeComponent>> children;
  int index = 0;
  for (const JsonValue& e : list->GetArray()) {
    SharedRef<FiniteTimeComponent> child = Create(e, depth + 1);
    if (child)
      children.push_back(child);
    else if (name == "Sequene")
      MARLO_LOG(6, "action is null! actionName:Sequene index:%d", index);
    else
      MARLO_LOG(6, "action is null! actionName:Spawn index:%d", index);
    ++index;
  }
  if (name == "Sequene")
    return Make<SequenceComponent>(children);
  return Make<SpawnComponent>(children);
}

SharedRef<FiniteTimeComponent> ActionBuilder::CreateRepeat(const Reader& r,
                                                           int32_t depth) {
  // The largest 32-bit integer stands in when "repeatNum" is absent or not an integer.
  int32_t count = 2147483647;
  r.Int("repeatNum", &count);
  const JsonValue* list = r.Array("actionList");
  if (!list) {
    if (!r.Has("actionList"))
      MARLO_LOG(6, "%s: %s do not exit!", "Repeat", "actionList");
    return nullptr;
  }
  // A Repeat wraps exactly one action. To repeat several, the document has to nest them in a
  // Sequene or Spawn.
  if (list->Size() != 1) {
    MARLO_LOG(6, "Repeat: actionNum not equal 1 actionNum:%d",
              static_cast<int>(list->Size()));
    return nullptr;
  }
  SharedRef<FiniteTimeComponent> child = Create((*list)[0], depth + 1);
  if (!child) {
    MARLO_LOG(6, "Repeat: subaction is null! ");
    return nullptr;
  }
  return Make<RepeatComponent>(child, static_cast<uint32_t>(count));
}

// Reads parameters by table and constructs by name: kKinds lists what each action requires, one
// loop fills v or opacity, and the chain at the end picks the component. "duration" is required
// for each of them.
SharedRef<FiniteTimeComponent> ActionBuilder::CreateTimed(
    const std::string& name,
    const Reader& r) {
  // Each action's parameters, in the order they are checked after
  // "duration"; the count of numbers a position, scale or angle needs.
  struct Param {
    const char* key;
    size_t numbers;  // 0: one integer opacity
  };
  struct Kind {
    const char* name;
    Param params[2];
    int count;
  };
  static const Kind kKinds[] = {
      {"Delay", {}, 0},
      {"MoveBy", {{"deltaPosition", 2}}, 1},
      {"MoveTo", {{"dstPosition", 2}}, 1},
      {"MoveFromTo", {{"startPosition", 2}, {"dstPosition", 2}}, 2},
      {"FadeTo", {{"opacity", 0}}, 1},
      {"FadeFromTo", {{"fromOpacity", 0}, {"toOpacity", 0}}, 2},
      {"FadeIn", {}, 0},
      {"FadeOut", {}, 0},
      {"ScaleTo", {{"scale", 3}}, 1},
      {"ScaleBy", {{"scale", 3}}, 1},
      {"RotateTo", {{"eulerAngle", 3}}, 1},
      {"RotateBy", {{"eulerAngle", 3}}, 1},
  };
  // An unknown name returns null without a line of its own; a surrounding list or Repeat logs the
  // null child.
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds) {
    if (name == k.name)
      kind = &k;
  }
  if (!kind)
    return nullptr;
  auto missing = [&name](const char* key) {
    MARLO_LOG(6, "%s: %s do not exit!", name.c_str(), key);
    return SharedRef<FiniteTimeComponent>();
  };
  float duration = 0;
  // Present but of the wrong type has been logged by the reader, so it returns quietly. Only an
  // absent key gets the missing line. The parameters below follow the same pattern.
  if (!r.Number("duration", &duration))
    return r.Has("duration") ? nullptr : missing("duration");
  // Row i belongs to parameter i. MoveFromTo puts its start in v[0] and its destination in v[1];
  // parameters of two numbers leave the third at 0.
  float v[2][3] = {};
  uint8_t opacity[2] = {};
  for (int i = 0; i < kind->count; ++i) {
    const Param& p = kind->params[i];
    if (p.numbers == 0) {
      int32_t value = 0;
      if (!r.Int(p.key, &value))
        return r.Has(p.key) ? nullptr : missing(p.key);
      // Keeps the low eight bits instead of clamping: 255 stays 255, 256 becomes 0 and -1 becomes
      // 255.
      opacity[i] = static_cast<uint8_t>(value & 0xff);
    } else if (!r.Numbers(p.key, p.numbers, v[i])) {
      return r.Has(p.key) ? nullptr : missing(p.key);
    }
  }
  // This chain must cover each name in kKinds. The last return takes whatever is left, so an entry
  // added to the table without a branch here would be built as a RotateBy.
  if (name == "Delay")
    return Make<DelayComponent>(duration);
  if (name == "MoveBy")
    return Make<MoveByComponent>(duration, v[0][0], v[0][1]);
  if (name == "MoveTo")
    return Make<MoveToComponent>(duration, v[0][0], v[0][1]);
  if (name == "MoveFromTo")
    return Make<MoveFromToComponent>(duration, v[0][0], v[0][1], v[1][0],
                                     v[1][1]);
  if (name == "FadeTo")
    return Make<FadeToComponent>(duration, opacity[0]);
  if (name == "FadeFromTo")
    return Make<FadeFromToComponent>(duration, opacity[0], opacity[1]);
  if (name == "FadeIn")
    return Make<FadeInComponent>(duration);
  if (name == "FadeOut")
    return Make<FadeOutComponent>(duration);
  if (name == "ScaleTo")
    return Make<ScaleToComponent>(duration, v[0][0], v[0][1], v[0][2]);
  if (name == "ScaleBy")
    return Make<ScaleByComponent>(duration, v[0][0], v[0][1], v[0][2]);
  if (name == "RotateTo")
    return Make<RotateToComponent>(duration, v[0][0], v[0][1], v[0][2]);
  return Make<RotateByComponent>(duration, v[0][0], v[0][1], v[0][2]);
}

SharedRef<FiniteTimeComponent> CreateAction(const JsonValue& object,
                                            CommonEntry* context) {
  // A new builder for each call, so the depth and size caps apply separately to a sticker's own,
  // entrance and exit animations.
  ActionBuilder builder(context);
  return builder.Build(object);
}

// Adds a trigger of `id` to the node, or restarts its animation for 37.
void ApplyTrigger(CommonEntry* context,
                  const SharedRef<algorithm::AlgEngine>& alg_engine,
                  Node* node,
                  int32_t id,
                  bool from_start,
                  const std::string& type,
                  const std::string& name) {
  if (id == kTriggerNoneId) {
    if (SharedRef<GifAnimationComponent> anim =
            FindComponent<GifAnimationComponent>(node))
      anim->Play();
    return;
  }
  // "start" adds none beside a trigger that "trigger" added.
  if (from_start && FindComponent<TriggerComponent>(node))
    return;
  auto trigger = CreateRef<ActionTrigger>(context, alg_engine, id);
  auto triggers = CreateRef<TriggerComponent>(context);
  // Creation can yield null; the node then simply gets no trigger.
  if (!trigger || !triggers)
    return;
  triggers->AddTrigger(trigger);
  node->AddComponent(triggers);
  if (from_start)
    MARLO_LOG(3, "Add Trigger actionType:%s action:%s", type.c_str(),
              name.c_str());
  else
    MARLO_LOG(3, "Add Trigger triggerType:%s triggerName:%s", type.c_str(),
              name.c_str());
}

// Gives the node one kind of follow component. Each branch removes the other two kinds and reuses
// its own if the node has one already. An unknown or missing type leaves the node's components
// alone.
void ApplyFollow(CommonEntry* context,
                 const SharedRef<algorithm::AlgEngine>& alg_engine,
                 Node* node,
                 const JsonValue& follow,
                 const SharedRef<AnchorFrame>& anchor_frame) {
  const Reader r(follow, "follow");
  int32_t part = 0;
  r.Int("part", &part);
  int32_t fit_mode = 0;
  const bool has_fit_mode = r.Int("fitMode", &fit_mode);
  std::string type;
  r.String("type", &type);
  // Just the low byte counts, so 256 is treated as 0.
  const uint8_t part_byte = static_cast<uint8_t>(part & 0xff);
  if (type == "face_rig") {
    RemoveComponentOf<AnchorFollowComponent>(node);
    RemoveComponentOf<HandRigFollowComponent>(node);
    SharedRef<FaceRigFollowComponent> face =
        FindComponent<FaceRigFollowComponent>(node);
    if (!face) {
      face = CreateRef<FaceRigFollowComponent>(context, alg_engine);
      if (!face)
        return;
      node->AddComponent(face);
    }
    face->SetAnchor(part_byte, 1.0f);
  } else if (type == "hand_rig") {
    RemoveComponentOf<AnchorFollowComponent>(node);
    RemoveComponentOf<FaceRigFollowComponent>(node);
    SharedRef<HandRigFollowComponent> hand =
        FindComponent<HandRigFollowComponent>(node);
    if (!hand) {
      hand = CreateRef<HandRigFollowComponent>(context, alg_engine);
      if (!hand)
        return;
      node->AddComponent(hand);
    }
    // Stickers follow the point between thumb and index tip, whatever
    // "part" says.
    hand->SetRigType(5);
  } else if (type == "fixed_anchor") {
    // The table has nine entries, 0 to 8; larger parts use entry 2, the (0, 0) corner. A missing
    // "part" is 0, which is the centre (0.5, 0.5).
    const float* anchor = part_byte <= 8 ? kAnchors[part_byte] : kAnchors[2];
    RemoveComponentOf<FaceRigFollowComponent>(node);
    RemoveComponentOf<HandRigFollowComponent>(node);
    SharedRef<AnchorFollowComponent> fixed =
        FindComponent<AnchorFollowComponent>(node);
    if (!fixed) {
      fixed = CreateRef<AnchorFollowComponent>(context);
      if (!fixed)
        return;
      node->AddComponent(fixed);
    }
    fixed->SetAnchorFrame(anchor_frame);
    fixed->SetAnchorOffset(anchor[0], anchor[1]);
    // Set only when the document names it, so the component otherwise keeps its own default.
    if (has_fit_mode)
      fixed->SetScaleType(fit_mode);
  }
}

// Builds one sticker: a node named after the id, its picture and animation components, then the
// optional members in a fixed order. Later steps look at what earlier ones attached: "start"
// yields to a trigger from "trigger", and the last test asks whether either added one. If a basic
// component cannot be created, the caller gets the named node without any of this.
SharedRef<Node> CreateSpriteNode(
    CommonEntry* context,
    const SharedRef<algorithm::AlgEngine>& alg_engine,
    const JsonValue& module,
    const std::string& id,
    const std::string& folder,
    const SharedRef<AnchorFrame>& anchor_frame) {
  const Reader r(module, "Sticker");
  SharedRef<Node> node = Node::Create(context);
  node->SetName(id);
  auto gif = CreateRef<GifComponent>(context);
  auto anim = CreateRef<GifAnimationComponent>(context);
  if (!gif || !anim)
    return node;
  // A sticker is drawn at its picture's size around its anchor, not over
  // the whole frame.
  gif->SetFullFrame(false);
  node->AddComponent(gif);
  node->AddComponent(anim);

  float xy[2];
  if (r.Numbers("position", 2, xy))
    node->SetPosition(Vec3{xy[0], xy[1], 0.0f});
  int32_t value = 0;
  if (r.Int("opacity", &value))
    node->SetOpacity(static_cast<uint8_t>(value & 0xff));
  // The angle is in whole degrees. The remainder keeps its sign, so -450 becomes -90 and then
  // about -1.57 radians about z.
  if (r.Int("rotation", &value)) {
    node->SetRotationAxisAngle(
        Vec3{0.0f, 0.0f, 1.0f},
        static_cast<float>((value % 360) * kRadiansPerDegree));
  }
  if (const JsonValue* animation = r.Object("animation")) {
    if (SharedRef<FiniteTimeComponent> action =
            CreateAction(*animation, context)) {
      RemoveComponentOf<FiniteTimeComponent>(node.get());
      node->AddComponent(action);
    }
  }
  if (r.Numbers("scale", 2, xy))
    node->SetScale(Vec3{xy[0], xy[1], 0.0f});
  if (r.Int("zorder", &value))
    node->SetZOrder(value);
  if (r.Int("fps", &value))
    gif->SetFrameRate(static_cast<uint8_t>(value & 0xff));
  if (r.Int("blendtype", &value))
    gif->SetBlendMode(value, false);
  if (r.Int("segment", &value)) {
    // Only 1 turns the mask on. Another value takes away a mask the node may already have,
    // disabling it before it is removed.
    if (value == 1) {
      if (auto mask = CreateRef<SegmentMaskComponent>(context, alg_engine))
        node->AddComponent(mask);
    } else if (SharedRef<SegmentMaskComponent> mask =
                   FindComponent<SegmentMaskComponent>(node.get())) {
      mask->SetEnabled(false);
      node->RemoveComponent(mask);
    }
  }
  bool has_images = false;
  std::vector<std::string> frames = ImagePaths(context, r, folder, &has_images);
  // Installed ahead of SetFrames, so the check is in place before the component has any path to
  // open.
  CheckFramesOnOpen(gif.get(), context, folder);
  // When "images" is present the list is set even if each entry was dropped, and the sticker then
  // has no frames.
  if (has_images)
    gif->SetFrames(frames);
  if (const JsonValue* play = r.Object("play")) {
    const Reader p(*play, "play");
    // Read after the module's own "fps", so the value inside "play" wins when both are given.
    if (p.Int("fps", &value))
      gif->SetFrameRate(static_cast<uint8_t>(value & 0xff));
    std::string type;
    p.String("type", &type);
    // The type selects a single limit, a loop count or a duration. With another type, or none, the
    // component keeps its defaults.
    if (type == "times") {
      if (p.Int("times", &value))
        gif->SetLoopCount(value);
    } else if (type == "duration") {
      float seconds = 0;
      if (p.Number("duration", &seconds))
        gif->SetDuration(seconds);
    }
  }
  if (const JsonValue* follow = r.Object("follow"))
    ApplyFollow(context, alg_engine, node.get(), *follow, anchor_frame);
  if (const JsonValue* trigger = r.Object("trigger")) {
    const Reader t(*trigger, "trigger");
    std::string type, name;
    t.String("triggerType", &type);
    t.String("triggerName", &name);
    // Both names are needed to look up an id; with one missing, the sticker gets no trigger from
    // this object.
    if (!type.empty() && !name.empty()) {
      ApplyTrigger(context, alg_engine, node.get(),
                   MediaAISticker::GetTriggerId(type, name),
                   /*from_start=*/false, type, name);
    }
  }
  // Must come after "trigger", because ApplyTrigger with from_start looks for a trigger that is
  // already attached and then leaves it alone.
  if (const JsonValue* start = r.Object("start")) {
    const Reader s(*start, "start");
    std::string type, name;
    s.String("actionType", &type);
    s.String("action", &name);
    if (!type.empty() && !name.empty()) {
      ApplyTrigger(context, alg_engine, node.get(),
                   MediaAISticker::GetTriggerId(type, name),
                   /*from_start=*/true, type, name);
    }
    if (const JsonValue* animation = s.Object("animation")) {
      SharedRef<FiniteTimeComponent> action = CreateAction(*animation, context);
      // An animation that cannot be built costs only the entrance; the sticker itself is kept. The
      // exit below is treated the same way.
      if (action)
        anim->SetEntranceAction(action);
      else
        MARLO_LOG(5, "EntranceAction add failed!");
    }
  }
  if (const JsonValue* end = r.Object("end")) {
    const Reader e(*end, "end");
    if (const JsonValue* animation = e.Object("animation")) {
      SharedRef<FiniteTimeComponent> action = CreateAction(*animation, context);
      if (action)
        anim->SetExitAction(action);
      else
        MARLO_LOG(5, "ExitAction add failed!");
    }
  }
  // A sticker without a trigger starts at once; one with a trigger waits.
  if (!FindComponent<TriggerComponent>(node.get()))
    anim->Play();
  return node;
}

// Fills the entry from the module. The component is stored only when at least one image was
// accepted, yet the caller keeps the entry either way, so users of the list must expect an entry
// without a component.
void ParseMakeup(CommonEntry* context,
                 const JsonValue& module,
                 MaterialMakeupEntry* entry,
                 const std::string& folder) {
  const Reader r(module, "BeautyMakeup");
  SharedRef<GifComponent> component = MakeupGifComponent::Create(context);
  if (!component)
    return;
  int32_t value = 0;
  if (r.Int("fps", &value))
    component->SetFrameRate(static_cast<uint8_t>(value & 0xff));
  bool has_images = false;
  std::vector<std::string> frames = ImagePaths(context, r, folder, &has_images);
  if (!frames.empty()) {
    CheckFramesOnOpen(component.get(), context, folder);
    component->SetFrames(frames);
    entry->component = component;
  }
  // Each field keeps the entry's default when its key is absent or has another type.
  r.Int("blendType", &entry->blendType);
  r.Number("womanMakeupAlpha", &entry->womanAlpha);
  r.Number("manMakeupAlpha", &entry->manAlpha);
}

// False (with a line) when the module has no "id".
bool ParseColorFilter(const JsonValue& module,
                      float* intensity,
                      std::string* path) {
  const Reader r(module, "ColorFilter");
  std::string id;
  if (!r.String("id", &id)) {
    if (!r.Has("id"))
      MARLO_LOG(5, "MediaAISticker ColorFilter: no \"id\", skipped");
    return false;
  }
  std::string value;
  if (r.String("path", &value)) {
    // Tests the text only, as this function does not know the folder. LoadDocument follows the
    // links afterwards.
    if (MediaAISticker::IsPackagePath(value)) {
      *path = value;
    } else {
      MARLO_LOG(5, "MediaAISticker: lookup %s leaves the package, skipped",
                value.c_str());
      return false;
    }
  }
  // Absent or of the wrong type, "intensity" leaves the value the caller put there.
  r.Number("intensity", intensity);
  return true;
}

// "BeautyMakeup.3" → ("BeautyMakeup", 3); no "." → -1. A suffix that is
// not a decimal number fitting 32 bits gives -1 too.
void SplitModuleName(const std::string& module,
                     std::string* kind,
                     int64_t* index) {
  // Splits at the first dot, so "BeautyMakeup.3.4" has the suffix "3.4", which reads as 3.
  const size_t dot = module.find('.');
  *index = -1;
  if (dot == std::string::npos) {
    *kind = module;
    return;
  }
  *kind = module.substr(0, dot);
  const std::string suffix = module.substr(dot + 1);
  const char* text = suffix.c_str();
  char* end = nullptr;
  // Reads leading digits and ignores what follows, so "5b" gives 5, while "x" moves end nowhere
  // and gives -1. A number too long for long long comes back as its limit and fails the range
  // test.
  const long long v = strtoll(text, &end, 10);
  if (end != text && v >= INT32_MIN && v <= INT32_MAX)
    *index = v;
}

// Reads at most kMaxDocumentBytes; empty for a missing, empty or
// oversized document (each with its line).
std::string ReadDocument(CommonEntry* context, const std::string& path) {
  SharedRef<FileUtil>& files = context->GetFileUtil();
  // Only a regular file is opened: a FIFO's open would wait for a writer.
  struct stat st;
  // The test is made on the resolved path, whereas the stream below is opened with the path as
  // given, which the file utility handles itself.
  const bool there = files && stat(files->GetFullPath(path).c_str(), &st) == 0;
  if (there && !S_ISREG(st.st_mode)) {
    MARLO_LOG(5, "MediaAISticker file not a regular file:%s", path.c_str());
    return std::string();
  }
  std::unique_ptr<std::ifstream> in =
      there ? files->OpenInputStream(path, std::ios::binary) : nullptr;
  std::string text;
  if (in) {
    // Sized from the file where it can be: the buffer is then no larger
    // than the document (one byte past the cap tells an oversized one).
    size_t want = MediaAISticker::kMaxDocumentBytes + 1;
    in->seekg(0, std::ios::end);
    const std::streamoff size = in->tellg();
    in->seekg(0, std::ios::beg);
    // A document within the cap gets a buffer of its own size. A larger one gets the cap plus one
    // byte, and filling that extra byte is what marks it as oversized below.
    if (size >= 0 && static_cast<uint64_t>(size) < want)
      want = static_cast<size_t>(size);
    // If seeking failed, the error state would also stop the read, so it is cleared and the full
    // buffer is used.
    if (!*in) {
      in->clear();
      in->seekg(0, std::ios::beg);
      want = MediaAISticker::kMaxDocumentBytes + 1;
    }
    text.resize(want);
    in->read(text.data(), static_cast<std::streamsize>(text.size()));
    // A read that comes up short is normal here; gcount says how much text there really is.
    text.resize(static_cast<size_t>(in->gcount()));
  }
  if (text.size() > MediaAISticker::kMaxDocumentBytes) {
    MARLO_LOG(5, "MediaAISticker file larger than %zu bytes:%s",
              MediaAISticker::kMaxDocumentBytes, path.c_str());
    return std::string();
  }
  // A missing or unreadable file ends here too, since its text stayed empty.
  if (text.empty())
    MARLO_LOG(5, "MediaAISticker file empty:%s", path.c_str());
  return text;
}

// Parses the text and fills info. Syntax errors and a missing or empty "modules" return false
// before the root is set. After that the result is true, even if each module was skipped, so
// success means a readable package and not a complete one.
bool LoadDocument(CommonEntry* context,
                  const SharedRef<algorithm::AlgEngine>& alg_engine,
                  const std::string& folder,
                  const std::string& document_path,
                  const std::string& text,
                  MaterialInfo* info,
                  const SharedRef<AnchorFrame>& anchor_frame) {
  // Owns the JSON for the length of this call. Readers and values passed to the parsers point into
  // it, so whatever must last is copied into strings, numbers and components.
  JsonDocument doc;
  // Iterative: no nesting depth can exhaust the stack.
  doc.Parse<marlo_rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) {
    MARLO_LOG(5, "MediaAISticker parser error:%s", document_path.c_str());
    // Parses the text a second time to word the error, which happens only on this failing path.
    MARLO_LOG(5, "MediaAISticker %s",
              MediaAISticker::DocumentProblem(text).c_str());
    return false;
  }
  const Reader top(doc, "material");
  std::string type;
  // An unknown type name leaves info->type as the caller had it.
  if (top.String("type", &type)) {
    if (type == "filter")
      info->type = 0;
    else if (type == "sticker")
      info->type = 1;
    else if (type == "effect")
      info->type = 2;
  }
  const JsonValue* modules = top.Array("modules");
  if (!modules) {
    if (!top.Has("modules"))
      MARLO_LOG(5, "MediaAI sticker is empty!");
    return false;
  }
  if (modules->Empty()) {
    MARLO_LOG(5, "MediaAI sticker is empty!");
    return false;
  }

  // Stored in info before the modules are read. If a later step throws, LoadMaterial puts the
  // caller's old root back.
  SharedRef<Node> root = Node::Create(context);
  root->SetName(folder);
  info->root = root;
  size_t seen = 0, stickers = 0, makeups = 0;
  for (const JsonValue& module : modules->GetArray()) {
    // Each entry counts, usable or not. seen is one ahead of the array position, which is why the
    // lines below print seen - 1.
    if (++seen > MediaAISticker::kMaxModules) {
      MARLO_LOG(5, "MediaAISticker: more than %zu modules, the rest skipped",
                MediaAISticker::kMaxModules);
      break;
    }
    if (!module.IsObject()) {
      MARLO_LOG(5, "MediaAISticker: module %zu is not an object, skipped",
                seen - 1);
      continue;
    }
    const Reader r(module, "module");
    std::string full_name;
    if (!r.String("module", &full_name)) {
      if (!r.Has("module"))
        MARLO_LOG(5, "MediaAISticker: module %zu has no name, skipped",
                  seen - 1);
      continue;
    }
    std::string kind;
    int64_t index = -1;
    SplitModuleName(full_name, &kind, &index);
    info->needs |= ModuleNeeds(kind, module);
    if (kind == "BeautyMakeup") {
      // -1, the result for a name without a usable number, is refused here along with slots above
      // 10.
      if (index < 0 || index > 10) {
        MARLO_LOG(6, "MediaAI Resource Error: can't find makeup submodule!");
        continue;
      }
      // Counted before parsing, so a makeup module that ends up without a component still takes a
      // place.
      if (++makeups > MediaAISticker::kMaxMakeupModules) {
        MARLO_LOG(5, "MediaAISticker: more than %zu makeup modules, skipped",
                  MediaAISticker::kMaxMakeupModules);
        continue;
      }
      MaterialMakeupEntry entry;
      entry.makeupType = static_cast<int32_t>(index);
      ParseMakeup(context, module, &entry, folder);
      info->makeups.push_back(entry);
    } else if (kind == "ColorFilter") {
      std::string path;
      // Starts from the current value, so a filter without an intensity keeps it. Path and
      // intensity are replaced together, and with several accepted filters the last one wins.
      float intensity = info->filterIntensity;
      if (ParseColorFilter(module, &intensity, &path)) {
        const std::string disk = OnDisk(context, folder);
        if (MediaAISticker::StaysInPackage(disk, disk + path)) {
          info->filterPath = folder + path;
          info->filterIntensity = intensity;
        } else {
          MARLO_LOG(5, "MediaAISticker: lookup %s leaves the package, skipped",
                    path.c_str());
        }
      }
    } else if (kind == "Sticker") {
      std::string id;
      if (!r.String("id", &id)) {
        if (!r.Has("id"))
          MARLO_LOG(5, "MediaAISticker Sticker: no \"id\", skipped");
        continue;
      }
      // Comes before the count, so a sticker refused for its numbers does not use one of the
      // kMaxStickers places.
      if (const std::string problem = StickerNumbersProblem(module);
          !problem.empty()) {
        MARLO_LOG(5, "MediaAISticker Sticker %s: %s, skipped", id.c_str(),
                  problem.c_str());
        continue;
      }
      if (++stickers > MediaAISticker::kMaxStickers) {
        MARLO_LOG(5, "MediaAISticker: more than %zu stickers, skipped",
                  MediaAISticker::kMaxStickers);
        continue;
      }
      // Children are added in document order.
      root->AddChild(CreateSpriteNode(context, alg_engine, module, id, folder,
                                      anchor_frame));
    }
  }
  return true;
}

}  // namespace

// Judges the text alone, without looking at the disk. Both slash kinds separate parts, and a part
// equal to ".." fails wherever it stands: "a/../b" and "a/.." are refused, while "a..b" is an
// ordinary name. An empty value passes, so callers that need a name must test for that themselves.
bool MediaAISticker::IsPackagePath(const std::string& value) {
  if (value.empty())
    return true;
  if (value[0] == '/' || value[0] == '\\')
    return false;
  size_t start = 0;
  // The condition includes value.size(), so the empty part after a trailing slash is looked at as
  // well; the next step then moves past the end and stops.
  while (start <= value.size()) {
    size_t end = value.find_first_of("/\\", start);
    if (end == std::string::npos)
      end = value.size();
    if (value.compare(start, end - start, "..") == 0)
      return false;
    start = end + 1;
  }
  return true;
}

// Resolves links in both paths and asks whether the file lies below the folder. A path that leads
// to no existing file passes, because there is nothing to open; a folder that cannot be resolved
// fails.
bool MediaAISticker::StaysInPackage(const std::string& folder,
                                    const std::string& path) {
  std::error_code error;
  const std::filesystem::path file =
      std::filesystem::weakly_canonical(path, error);
  if (error || !std::filesystem::exists(file, error))
    return true;  // nothing there to leave by
  const std::filesystem::path root =
      std::filesystem::weakly_canonical(folder, error);
  if (error)
    return false;
  const std::string r = root.string();
  const std::string f = file.string();
  // The character after the prefix must be a separator. Without that, a file in "/p/pack2" would
  // count as inside "/p/pack". The size test comes first, so the folder itself does not count and
  // f[r.size()] is a valid index.
  return f.size() > r.size() && f.compare(0, r.size(), r) == 0 &&
         (r.back() == '/' || f[r.size()] == '/');
}

namespace {

// The first problem of a package, found without building anything.
class PackageChecker {
 public:
  // The slash is added because picture names are appended to folder_ directly.
  explicit PackageChecker(std::string folder) : folder_(std::move(folder)) {
    if (folder_.empty() || folder_.back() != '/')
      folder_ += '/';
  }

  // Returns "" for a usable package and otherwise the first problem. Where the loader would skip a
  // broken module, this stops and names it. Modules of an unknown kind are passed over, and the
  // first of them is reported only if nothing usable turns up. *needs gathers bits from modules
  // that passed, and the caller must have set it to 0.
  std::string Check(const JsonValue& top, uint32_t* needs) {
    std::string problem;
    if (!Type(top, "type", kString, "material", &problem))
      return problem;
    const JsonValue* modules = Member(top, "modules");
    if (!modules)
      return "it has no \"modules\" list: nothing to draw";
    if (!modules->IsArray())
      return "\"modules\" is not an array";
    if (modules->Empty())
      return "\"modules\" is empty: nothing to draw";
    size_t usable = 0;
    std::string skipped;
    size_t i = 0;
    for (const JsonValue& module : modules->GetArray()) {
      // The label uses the position from 0, after which i holds the number of modules seen. The
      // limit below therefore stops at the same module as the loader.
      const std::string where = "module " + std::to_string(i++);
      if (i > MediaAISticker::kMaxModules)
        break;
      if (!module.IsObject())
        return where + " is not an object";
      const JsonValue* name = Member(module, "module");
      if (!name || !name->IsString())
        return where + " has no \"module\" name (a string)";
      std::string kind(name->GetString(), name->GetStringLength());
      const size_t dot = kind.find('.');
      const std::string suffix =
          dot == std::string::npos ? "" : kind.substr(dot + 1);
      kind = kind.substr(0, dot);
      const std::string at = where + " (" + kind + ")";
      if (kind == "Sticker") {
        problem = Sticker(module, at);
      } else if (kind == "BeautyMakeup") {
        char* end = nullptr;
        const long index = strtol(suffix.c_str(), &end, 10);
        // As the loader reads it: the leading digits ("5b" is slot 5).
        if (end == suffix.c_str() || index < 0 || index > 10)
          return at + ": the makeup slot after the dot must be 0 to 10";
        problem = Makeup(module, at);
      } else if (kind == "ColorFilter") {
        problem = Filter(module, at);
      } else {
        if (skipped.empty()) {
          skipped = where + ": \"" + kind +
                    "\" is not a module this engine draws (Sticker, "
                    "ColorFilter, BeautyMakeup.N)";
        }
        continue;
      }
      if (!problem.empty())
        return problem;
      ++usable;
      if (needs)
        *needs |= ModuleNeeds(kind, module);
    }
    if (usable == 0)
      return skipped.empty() ? "no module it holds can be drawn" : skipped;
    return "";
  }

 private:
  enum JsonType { kString, kInt, kNumber, kObject, kArray };

  // False (with the problem) when `key` is present with another type.
  static bool Type(const JsonValue& object,
                   const char* key,
                   JsonType type,
                   const std::string& where,
                   std::string* problem) {
    const JsonValue* v = Member(object, key);
    // Absent members pass: this checks types only, and members that are required are tested by the
    // callers.
    if (!v)
      return true;
    // Indexed by JsonType, so the names must stay in the order of the enumerators.
    static const char* const kNames[] = {"a string", "an integer", "a number",
                                         "an object", "an array"};
    const bool ok =
        (type == kString && v->IsString()) || (type == kInt && v->IsInt()) ||
        (type == kNumber && v->IsNumber()) ||
        (type == kObject && v->IsObject()) || (type == kArray && v->IsArray());
    if (!ok) {
      *problem = where + ": \"" + key + "\" is not " + kNames[type];
    }
    return ok;
  }

  static std::string Types(
      const JsonValue& object,
      std::initializer_list<std::pair<const char*, JsonType>> keys,
      const std::string& where) {
    std::string problem;
    // Stops at the first mismatch, so the order of the list decides which problem is reported.
    for (const auto& [key, type] : keys) {
      if (!Type(object, key, type, where, &problem))
        return problem;
    }
    return "";
  }

  // A picture the package names: inside the package by its path and its
  // links, a regular file, and a picture within the size limit.
  std::string Picture(const std::string& value,
                      const std::string& where,
                      ImageHeader* header = nullptr) {
    if (value.empty())
      return where + ": an empty picture name";
    if (!MediaAISticker::IsPackagePath(value))
      return where + ": the picture " + value + " leaves the package";
    const std::string path = folder_ + value;
    if (!MediaAISticker::StaysInPackage(folder_, path)) {
      return where + ": the picture " + value +
             " is a link leading out of the package";
    }
    // Decoded whole, as the engine will: a header can pass where the data
    // is cut short or costs too much to decode. Each file once.
    auto [judged, first] = judged_.try_emplace(path);
    if (first) {
      std::string problem = ImageFileProblem(path);
      DecodedImage image;
      if (problem.empty() && !DecodeImageFile(path, &image, &problem))
        problem = "does not decode (" + problem + ")";
      judged->second.problem = problem;
      judged->second.header = {image.width, image.height,
                               image.pixel_format != kPixelFormatLuminance};
    }
    // Tested before the header is handed out, because after a failed decode the stored sizes
    // describe no picture.
    if (!judged->second.problem.empty())
      return where + ": the picture " + value + " " + judged->second.problem;
    if (header)
      *header = judged->second.header;
    return "";
  }

  // At least one image is required, and one bad entry fails the list. Entries past
  // kMaxFramesPerSequence are not examined; the loader would have reached its cap by then, since
  // each entry before them was good.
  std::string Images(const JsonValue& module, const std::string& where) {
    const JsonValue* images = Member(module, "images");
    if (!images)
      return where + " has no \"images\": nothing to draw";
    if (!images->IsArray())
      return where + ": \"images\" is not an array";
    if (images->Empty())
      return where + ": \"images\" is empty: nothing to draw";
    size_t n = 0;
    for (const JsonValue& e : images->GetArray()) {
      if (++n > MediaAISticker::kMaxFramesPerSequence)
        break;
      if (!e.IsString())
        return where + ": \"images\" is not an array of strings";
      const std::string problem =
          Picture(std::string(e.GetString(), e.GetStringLength()), where);
      if (!problem.empty())
        return problem;
    }
    return "";
  }

  // Checks the sticker's own members first, then the nested objects, the number rules and finally
  // the pictures, so the costly decoding comes last. Each step runs only while no problem has been
  // found. The contents of the animation trees are not examined.
  std::string Sticker(const JsonValue& m, const std::string& where) {
    const JsonValue* id = Member(m, "id");
    if (!id || !id->IsString())
      return where + " has no \"id\" (a string)";
    std::string problem = Types(m,
                                {{"position", kArray},
                                 {"opacity", kInt},
                                 {"rotation", kInt},
                                 {"animation", kObject},
                                 {"scale", kArray},
                                 {"zorder", kInt},
                                 {"fps", kInt},
                                 {"blendtype", kInt},
                                 {"segment", kInt},
                                 {"play", kObject},
                                 {"follow", kObject},
                                 {"trigger", kObject},
                                 {"start", kObject},
                                 {"end", kObject}},
                                where);
    // The dereference is sound because Member was just tested, and the type check above has
    // already established that it is an object.
    if (problem.empty() && Member(m, "follow")) {
      problem = Types(*Member(m, "follow"),
                      {{"type", kString}, {"part", kInt}, {"fitMode", kInt}},
                      where + " follow");
    }
    if (problem.empty() && Member(m, "play")) {
      problem = Types(*Member(m, "play"),
                      {{"fps", kInt},
                       {"type", kString},
                       {"times", kInt},
                       {"duration", kNumber}},
                      where + " play");
    }
    if (problem.empty() && Member(m, "trigger")) {
      problem = Types(*Member(m, "trigger"),
                      {{"triggerType", kString}, {"triggerName", kString}},
                      where + " trigger");
    }
    if (problem.empty() && Member(m, "start")) {
      problem = Types(*Member(m, "start"),
                      {{"actionType", kString},
                       {"action", kString},
                       {"animation", kObject}},
                      where + " start");
    }
    if (problem.empty()) {
      problem = StickerNumbersProblem(m);
      if (!problem.empty())
        problem = where + ": " + problem;
    }
    if (problem.empty())
      problem = Images(m, where);
    return problem;
  }

  std::string Makeup(const JsonValue& m, const std::string& where) {
    std::string problem = Types(m,
                                {{"fps", kInt},
                                 {"blendType", kInt},
                                 {"womanMakeupAlpha", kNumber},
                                 {"manMakeupAlpha", kNumber}},
                                where);
    if (problem.empty())
      problem = Images(m, where);
    return problem;
  }

  // Demands an "id" and a non-empty "path". The picture is judged by LutFileProblem rather than by
  // Picture, since a look-up table has rules of its own.
  std::string Filter(const JsonValue& m, const std::string& where) {
    const JsonValue* id = Member(m, "id");
    if (!id || !id->IsString())
      return where + " has no \"id\" (a string)";
    std::string problem = Types(m, {{"intensity", kNumber}}, where);
    if (!problem.empty())
      return problem;
    const JsonValue* path = Member(m, "path");
    if (!path || !path->IsString())
      return where + " has no \"path\" (a string) to its look-up picture";
    const std::string value(path->GetString(), path->GetStringLength());
    if (value.empty())
      return where + ": an empty picture name";
    if (!MediaAISticker::IsPackagePath(value))
      return where + ": the picture " + value + " leaves the package";
    if (!MediaAISticker::StaysInPackage(folder_, folder_ + value)) {
      return where + ": the picture " + value +
             " is a link leading out of the package";
    }
    // The rule the filter applies when it loads the table.
    problem = LutFileProblem(folder_ + value);
    if (!problem.empty())
      return where + ": the look-up picture " + value + ": " + problem;
    return "";
  }

  struct Judged {
    std::string problem;
    ImageHeader header;
  };
  std::string folder_;
  std::map<std::string, Judged> judged_;
};

}  // namespace

// Reads the document straight from disk, without the file utility, so folder must be a real path;
// a missing slash is supplied. The returned text is "" for a good package and otherwise starts
// with the document's path.
std::string MediaAISticker::PackageProblem(const std::string& folder,
                                           uint32_t* needs) {
  // Cleared first, so a failed check leaves 0 and no partial set.
  if (needs)
    *needs = 0;
  const std::string path =
      folder + (!folder.empty() && folder.back() == '/' ? "" : "/") +
      "material.json";
  // The type first, without opening: a FIFO's open would wait for a writer.
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return path + " cannot be read (" + strerror(errno) + ")";
  if (!S_ISREG(st.st_mode))
    return path + " is not a regular file";
  if (static_cast<uint64_t>(st.st_size) > kMaxDocumentBytes) {
    return path + " is larger than " + std::to_string(kMaxDocumentBytes) +
           " bytes";
  }
  // O_NONBLOCK keeps the open from waiting should the path have become a FIFO since the stat
  // above.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return path + " cannot be read (" + strerror(errno) + ")";
  // One byte more than the cap, so that a file which has grown since the stat still shows as too
  // large after reading.
  std::string text(kMaxDocumentBytes + 1, '\0');
  size_t done = 0;
  // read may deliver less than asked, so it repeats until the buffer is full or the file ends. An
  // interrupted call is tried again; other errors end the loop with what has arrived.
  while (done < text.size()) {
    const ssize_t n = read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done > kMaxDocumentBytes) {
    return path + " is larger than " + std::to_string(kMaxDocumentBytes) +
           " bytes";
  }
  text.resize(done);
  // Settles syntax errors and a non-object document, so the parse that follows can be used without
  // testing it again.
  const std::string problem = DocumentProblem(text);
  if (!problem.empty())
    return path + ": " + problem;
  JsonDocument doc;
  doc.Parse<marlo_rapidjson::kParseIterativeFlag>(text.data(), text.size());
  try {
    uint32_t found = 0;
    const std::string why = PackageChecker(folder).Check(doc, &found);
    if (!why.empty())
      return path + ": " + why;
    // Stored only for a package without problems.
    if (needs)
      *needs = found;
    return "";
  } catch (const JsonAccessError& e) {
    return path + ": " + e.what();
  }
}

// TriggerIdFor receives C strings, which end at the first NUL. Without the test below, a longer
// name with a NUL inside would be cut short and could match a table entry.
int32_t MediaAISticker::GetTriggerId(const std::string& type,
                                     const std::string& name) {
  if (type == "face")
    MARLO_LOG(4, "face animation add success!");
  // A name with a NUL inside never equals a table name.
  if (type.find('\0') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return kTriggerNoneId;
  return TriggerIdFor(type.c_str(), name.c_str());
}

// Reads the document, hands it to LoadDocument and turns a rapidjson assertion into a plain
// refusal. folder is taken by value so that the slash can be added; the result becomes the root's
// name and the prefix of the stored paths. info may already hold a root and makeup entries: new
// entries are appended, while a successful load replaces the root.
bool MediaAISticker::LoadMaterial(
    CommonEntry* context,
    const SharedRef<algorithm::AlgEngine>& alg_engine,
    std::string folder,
    MaterialInfo* info,
    const SharedRef<AnchorFrame>& anchor_frame) {
  if (folder.empty() || !context || !info)
    return false;
  if (folder.back() != '/')
    folder += '/';
  const std::string document_path = folder + "material.json";
  const std::string text = ReadDocument(context, document_path);
  if (text.empty())
    return false;
  // A refused package leaves the caller's root and makeup list as they were.
  SharedRef<Node> old_root = info->root;
  const size_t old_makeups = info->makeups.size();
  try {
    return LoadDocument(context, alg_engine, folder, document_path, text, info,
                        anchor_frame);
  } catch (const JsonAccessError& e) {
    MARLO_LOG(6, "MediaAISticker json access error (%s):%s", e.what(),
              document_path.c_str());
    info->root = old_root;
    // Entries were only appended during the load, so cutting back to the old size removes exactly
    // the new ones.
    info->makeups.resize(old_makeups);
    return false;
  }
}

// Returns "" when the text parses to an object. Otherwise it gives rapidjson's message with the
// byte offset, or says that the top level is something else.
std::string MediaAISticker::DocumentProblem(const std::string& text) {
  JsonDocument doc;
  doc.Parse<marlo_rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (doc.HasParseError()) {
    return std::string(marlo_rapidjson::GetParseError_En(doc.GetParseError())) +
           " (at byte " + std::to_string(doc.GetErrorOffset()) + ")";
  }
  if (!doc.IsObject())
    return "the document is not a JSON object";
  return "";
}

// Builds a single action tree from its own JSON text. A document that is not an object needs no
// test here, because the builder refuses it with a log line.
SharedRef<FiniteTimeComponent> MediaAISticker::CreateActionFromText(
    const std::string& text,
    CommonEntry* context,
    ActionBuildStats* stats) {
  JsonDocument doc;
  doc.Parse<marlo_rapidjson::kParseIterativeFlag>(text.data(), text.size());
  if (doc.HasParseError()) {
    MARLO_LOG(6, "action parser error at %zu: %s", doc.GetErrorOffset(),
              marlo_rapidjson::GetParseError_En(doc.GetParseError()));
    return nullptr;
  }
  try {
    ActionBuilder builder(context);
    SharedRef<FiniteTimeComponent> action = builder.Build(doc);
    // Filled in even when the build returned null, which lets a caller see how far it got. After a
    // parse error or an exception, *stats is not written.
    if (stats)
      *stats = builder.stats();
    return action;
  } catch (const JsonAccessError& e) {
    MARLO_LOG(6, "action json access error (%s)", e.what());
    return nullptr;
  }
}

}  // namespace marlo
