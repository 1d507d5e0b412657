/*
 * Turns the JSON description of an animated sticker into a DynamicAdonConfig, all or nothing. Both
 * entry points parse into a rapidjson document and pass it to FromDocument, which reads the head
 * keys, the frames and the time segments, then derives the picture paths. The small readers log a
 * missing or mistyped key, leave their output unchanged and return false, and that failure travels
 * up as a null result.
 */
#include "render/dynamic_adon_config.h"

#include <rapidjson/document.h>
#include <rapidjson/filereadstream.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/duv_log.h"

namespace avcore {
namespace {

constexpr char kDynamicAdonConfigTag[] = "DynamicAdon";

using Value = rapidjson::Value;

// Every key is looked up and its JSON type checked before it is read:
// rapidjson asserts (or reads garbage) on a getter of the wrong type.
const Value* Member(const Value& object, const char* key) {
  // FindMember needs a JSON object, so callers check IsObject first. The pointer returned points
  // into the document and is valid only as long as that lives.
  auto it = object.FindMember(key);
  if (it == object.MemberEnd()) {
    DUV_LOGW(kDynamicAdonConfigTag, "adon config key %s missing", key);
    return nullptr;
  }
  return &it->value;
}

bool ReadInt(const Value& object, const char* key, int32_t* out) {
  const Value* v = Member(object, key);
  if (!v)
    return false;
  // IsInt accepts only numbers written as integers that fit in 32 bits: 2.0 and 3000000000 are
  // both refused.
  if (!v->IsInt()) {
    DUV_LOGW(kDynamicAdonConfigTag, "adon config key %s is not an integer",
             key);
    return false;
  }
  *out = v->GetInt();
  return true;
}

bool ReadFloat(const Value& object, const char* key, float* out) {
  const Value* v = Member(object, key);
  if (!v)
    return false;
  if (!v->IsNumber()) {
    DUV_LOGW(kDynamicAdonConfigTag, "adon config key %s is not a number", key);
    return false;
  }
  *out = static_cast<float>(v->GetDouble());
  return true;
}

// Seconds to µs through the 32-bit float, truncated. Values whose µs do
// not fit in 64 bits (or are not finite) are refused: the conversion
// would be undefined.
bool ReadMicros(const Value& object, const char* key, int64_t* out) {
  float seconds = 0;
  if (!ReadFloat(object, key, &seconds))
    return false;
  // 1.5 becomes 1500000. A float holds 24 significant bits, so beyond 16777216 µs, about 16.8
  // seconds, not every whole microsecond can be represented.
  const float us = seconds * 1000.0f * 1000.0f;
  // The bound lies just below 2^63, about 9.22e18. Negative times pass.
  if (!std::isfinite(us) || std::fabs(us) >= 9.0e18f) {
    DUV_LOGW(kDynamicAdonConfigTag, "adon config key %s out of range", key);
    return false;
  }
  *out = static_cast<int64_t>(us);
  return true;
}

bool ReadString(const Value& object, const char* key, std::string* out) {
  const Value* v = Member(object, key);
  if (!v)
    return false;
  if (!v->IsString()) {
    DUV_LOGW(kDynamicAdonConfigTag, "adon config key %s is not a string", key);
    return false;
  }
  // Taking the length along keeps strings that contain a null character whole.
  out->assign(v->GetString(), v->GetStringLength());
  return true;
}

const Value* ReadArray(const Value& object, const char* key) {
  const Value* v = Member(object, key);
  if (v && !v->IsArray()) {
    DUV_LOGW(kDynamicAdonConfigTag, "adon config key %s is not an array", key);
    return nullptr;
  }
  return v;
}

std::unique_ptr<DynamicAdonConfig> FromDocument(const std::string& folder,
                                                const rapidjson::Document& d) {
  // Syntax errors end here too: after a failed parse the document remains a JSON null, which is
  // not an object.
  if (!d.IsObject()) {
    DUV_LOGW(kDynamicAdonConfigTag, "adon config %s is not a JSON object",
             folder.c_str());
    return nullptr;
  }
  auto c = std::make_unique<DynamicAdonConfig>();
  // Every key is required, despite the defaults in the struct. The chain stops at the first bad
  // key, so only that one is logged.
  const bool head_ok =
      ReadInt(d, "pid", &c->pid) && ReadInt(d, "fid", &c->fid) &&
      ReadMicros(d, "du", &c->du) && ReadInt(d, "type", &c->type) &&
      ReadFloat(d, "x", &c->x) && ReadFloat(d, "y", &c->y) &&
      ReadFloat(d, "w", &c->w) && ReadFloat(d, "h", &c->h) &&
      ReadFloat(d, "a", &c->a) && ReadFloat(d, "fx", &c->fx) &&
      ReadFloat(d, "fy", &c->fy) && ReadFloat(d, "fw", &c->fw) &&
      ReadFloat(d, "fh", &c->fh) && ReadString(d, "n", &c->n) &&
      ReadFloat(d, "c", &c->c) && ReadInt(d, "pExtend", &c->p_extend) &&
      ReadInt(d, "extendSection", &c->extend_section);
  if (!head_ok)
    return nullptr;

  const Value* frames = ReadArray(d, "frameArry");
  if (!frames)
    return nullptr;
  for (const Value& f : frames->GetArray()) {
    int64_t time = 0;
    int32_t pic = 0;
    // IsObject must come first because the readers look up members. An empty frame array is
    // accepted and yields no pictures.
    if (!f.IsObject() || !ReadMicros(f, "time", &time) ||
        !ReadInt(f, "pic", &pic)) {
      DUV_LOGW(kDynamicAdonConfigTag, "adon config frame %zu unreadable",
               c->frame_times.size());
      return nullptr;
    }
    // Both lists grow together, so index i describes the same frame in each.
    c->frame_times.push_back(time);
    c->picture_numbers.push_back(pic);
  }

  const Value* times = ReadArray(d, "timeArry");
  if (!times)
    return nullptr;
  for (const Value& t : times->GetArray()) {
    TimeSegment s;
    // The flag is written as a number, and anything but 0 means true. A JSON true would be refused
    // by ReadInt.
    int32_t shrink = 0;
    if (!t.IsObject() || !ReadMicros(t, "beginTime", &s.begin_time) ||
        !ReadMicros(t, "endTime", &s.end_time) ||
        !ReadInt(t, "shrink", &shrink) ||
        !ReadMicros(t, "minTime", &s.min_time) ||
        !ReadMicros(t, "maxTime", &s.max_time)) {
      DUV_LOGW(kDynamicAdonConfigTag, "adon config time segment %zu unreadable",
               c->time_segments.size());
      return nullptr;
    }
    s.shrink = shrink != 0;
    c->time_segments.push_back(s);
  }
  // Without a cycle length of its own the description's timeline ends with
  // its last segment: take that segment's end.
  if (c->du <= 0 && !c->time_segments.empty())
    c->du = c->time_segments.back().end_time;

  // Works on a copy because picture_numbers must keep the frame order. Frames 7, 5, 7 give the
  // paths for 5 and 7, so a path's index is the rank of its picture number, not the number itself.
  std::vector<int32_t> pics = c->picture_numbers;
  std::sort(pics.begin(), pics.end());
  pics.erase(std::unique(pics.begin(), pics.end()), pics.end());
  for (int32_t p : pics)
    c->image_paths.push_back(folder + "/" + c->n + std::to_string(p) + ".png");
  return c;
}

}  // namespace

std::unique_ptr<DynamicAdonConfig> LoadDynamicAdonConfig(
    const std::string& folder) {
  const std::string path = folder + "/config.json";
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    DUV_LOGW(kDynamicAdonConfigTag, "adon config %s does not open",
             path.c_str());
    return nullptr;
  }
  // The description streams through a fixed buffer.
  std::vector<char> buffer(64 * 1024);
  rapidjson::FileReadStream stream(file, buffer.data(), buffer.size());
  rapidjson::Document d;
  // Iterative: a deeply nested text must not exhaust the stack.
  d.ParseStream<rapidjson::kParseIterativeFlag>(stream);
  // The stream reads from the file during the parse, so closing has to wait until here. The
  // document keeps its own copy of the strings and needs neither file nor buffer afterwards.
  fclose(file);
  return FromDocument(folder, d);
}

std::unique_ptr<DynamicAdonConfig> ParseDynamicAdonConfig(
    const std::string& folder,
    std::string_view text) {
  rapidjson::Document d;
  // The length is passed along, so the text need not end in a null character. The folder serves
  // only for the picture paths and the log; nothing is read from disk.
  d.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
  return FromDocument(folder, d);
}

}  // namespace avcore
