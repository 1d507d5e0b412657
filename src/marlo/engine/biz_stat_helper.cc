/*
 * Turns engine activity into named statistics events whose arguments are key=value text. Setting
 * changes pass through ReportChange, which drops repeats, while init, destroy and frame timings go
 * straight to the two-argument stat(). That joins the arguments and calls the three-argument
 * stat(), which in BizStatHelperApple hands them to its own sink, the process default or the
 * recording sink, in that order. Algorithm samples and render times meet under state_lock_ until
 * OnEngineRender closes a minute. OnEngineInit has to run first, because later events measure
 * their duration from the time it stores.
 */
#include "marlo/engine/biz_stat_helper.h"

#include <random>
#include <utility>

#include "base/rtc_base/time_utils.h"
#include "marlo/engine/base_types.h"
#include "marlo/engine/common_entry.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/profiler.h"
#include "marlo/rhi/rhi.h"

namespace marlo {
namespace {

// Both pointers refer to string literals, so a NameType can be copied and kept freely without
// owning anything.
struct NameType {
  const char* name;
  const char* type;
};

// Numbers without a case end at the blank pair, so callers can always build a std::string from the
// result; null is never returned.
NameType BeautyTypeNames(int type) {
  switch (type) {
    case 0:
      return {"kBTSkinBuffing", "beauty"};
    case 1:
      return {"kBTFaceBuffing", "beauty"};
    case 2:
      return {"kBTMakeup", "makeup"};
    case 3:
      return {"kBTFaceShape", "faceShape"};
    case 4:
      return {"kBTSkinWhiting", "beauty"};
    case 5:
      return {"kBTHSV", "hsv"};
    case 6:
      return {"kBTLUT", "lut"};
    case 7:
      return {"kBTBackgroundProcess", "backgroundProgress"};
    case 8:
      return {"kBTBodyShape", "bodyShape"};
    case 9:
      return {"kBTHairRecolor", "hairRecolor"};
    case 20:
      return {"kBTRoiBilateral", "roiBilateral"};
    case 21:
      return {"kBTAutoFiltering", "auto"};
    case 22:
      return {"kBTBodySegment", "bodySegment"};
    case 23:
      return {"kBTAutoFaceShape", "autoFaceShape"};
    case 24:
      return {"kBTEffectMosaicing", "effect_mosaicing"};
    case 999:
      MARLO_ASSERT_FAILED("Unsupported beauty type!");
      break;
  }
  return {"", ""};
}

NameType BeautyParamNames(int param) {
  // Indexed directly by parameter number. The blank entry 0 keeps numbering at 1, so a new
  // parameter needs its name at the matching index and the upper bound below raised with it.
  static const char* const kNames[] = {"",
                                       "kBTSkinBuffing",
                                       "kBTSkinSharpen",
                                       "kBTSkinWhiting",
                                       "kBPPouch",
                                       "kBPNasolabialFolds",
                                       "kBTLUT",
                                       "kBPWhiteTeeth",
                                       "kBPLipstick",
                                       "kBPBlush",
                                       "kBPLipstickColorParam",
                                       "kBPLipstickGlossParam",
                                       "kBPLipstickBrightnessParam",
                                       "kBPBrighenEye",
                                       "kBTSkinRed",
                                       "kBPWrinkles",
                                       "kBPBrightenFace",
                                       "kBTAutoLRate",
                                       "kBTAutoARate",
                                       "kBTAutoBRate",
                                       "kBPNeck",
                                       "kBPForehead",
                                       "kBTHSV",
                                       "kBTHSV",
                                       "kBTEffectMosaicing"};
  if (param < 1 || param > 24)
    return {"", ""};
  // Parameters outside the special ranges count as beauty. For example, 18 gives kBTAutoARate with
  // type auto, while 20 gives kBPNeck with type beauty.
  const char* type = "beauty";
  if (param == 6)
    type = "lut";
  else if (param >= 17 && param <= 19)
    type = "auto";
  else if (param == 22 || param == 23)
    type = "hsv";
  else if (param == 24)
    type = "effect_mosaicing";
  return {kNames[param], type};
}

// N is deduced from the table, so the bound follows when a table grows. kFaceShapeNames has 24
// entries: index 23 gives Smile, and 24 or a negative index gives an empty name.
template <size_t N>
const char* NameAt(const char* const (&names)[N], int index) {
  return index >= 0 && index < static_cast<int>(N) ? names[index] : "";
}

// The position in each of these tables is the numeric type that callers pass in, so entries may be
// appended but not reordered.
constexpr const char* kFaceShapeNames[] = {
    "CutCheek",  "CutFace",     "ThinFace",      "LongFace",   "LowerJaw",
    "HigherJaw", "ThinJaw",     "ThinMandible",  "BigEye",     "EyeAngle1",
    "Canthus",   "Canthus1",    "EyeAngle2",     "EyeTDAngle", "ThinNose",
    "Nosewing",  "NasalHeight", "NoseTipHeight", "MouthWidth", "MouthSize",
    "MouthHigh", "Philtrum",    "HairLine",      "Smile"};
constexpr const char* kBodyShapeNames[] = {
    "FullBody", "LongLag",   "SmallHead",     "ThinLag",
    "LongNeck", "ThinWaist", "EnhanceBreast", "ThinArm"};
constexpr const char* kMakeupImageNames[] = {
    "whold", "highlight", "eyeBall",  "mouth",   "wocan",         "brow",
    "blush", "eyeShadow", "eyeLiner", "eyeLash", "wholeHighlight"};
constexpr const char* kMakeupAlphaNames[] = {
    "whole", "highlight", "eyeBall",  "mouth",   "wocan",         "brow",
    "blush", "eyeShadow", "eyeLiner", "eyeLash", "wholeHighlight"};

// Always six decimals, so 0.5 becomes 0.500000. The change checks compare this text, which means
// differences too small to show in it count as no change.
std::string Fixed6(double value) {
  return StringFormat("%f", value);
}

// '%', '&' and '=' inside a value would break the key=value&... text.
std::string EncodeValue(const std::string& value) {
  // Escaping the percent sign as well keeps the result reversible: a=b&c becomes a%3Db%26c, and a
  // literal %26 becomes %2526 instead of reading as an ampersand.
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '%')
      out += "%25";
    else if (c == '&')
      out += "%26";
    else if (c == '=')
      out += "%3D";
    else
      out += c;
  }
  return out;
}

// The process-wide render timer, shared by every engine.
void AddRenderTime(int64_t microseconds) {
  // Allocated once and never freed, so a frame that ends during process exit still finds a live
  // mutex and profiler.
  static std::mutex* lock = new std::mutex();
  static CostTimeProfiler* profiler =
      new CostTimeProfiler("EngineRender_Time", false);
  std::lock_guard<std::mutex> hold(*lock);
  // The times come from the UTC clock, which can be set back between two readings, so a negative
  // span is recorded as zero.
  profiler->AddSample(microseconds > 0 ? microseconds : 0);
  profiler->Report(false, 30);
}

double Mean(const std::vector<double>& values) {
  // A minute may pass without any algorithm sample. Returning 0 avoids dividing zero by zero,
  // which would put nan into the report.
  if (values.empty())
    return 0;
  double sum = 0;
  for (double v : values)
    sum += v;
  return sum / values.size();
}

}  // namespace

const std::string& GetBizSource() {
  static const std::string* source = new std::string();
  return *source;
}

const char* AlgBizTypeName(int kind) {
  static const char* const kNames[] = {"FaceDetection",
                                       "Unknown",
                                       "FaceShape",
                                       "FaceMakeup",
                                       "Unknown",
                                       "LucetHand",
                                       "LucetSegment",
                                       "LucetRoi",
                                       "ImageRecognition",
                                       "GreenScreen",
                                       "AiSegment",
                                       "ColorRangeCutout",
                                       "AutoFilter",
                                       "BodyDetect",
                                       "GestureDetect",
                                       "FaceAttribDetection",
                                       "BodyShape",
                                       "BodySegment",
                                       "Unknown",
                                       "EyeBrowDeform",
                                       "FaceExpression",
                                       "NexaArWritingDetect",
                                       "HairRecolor",
                                       "AutoFaceShape",
                                       "MarloAIImageAngle",
                                       "MarloAIBodySportDetect",
                                       "Error"};
  // The bounds must match the table, whose 27 entries cover 0 to 26. Anything outside shares the
  // name Unknown with the unnamed kinds 1, 4 and 18.
  if (kind < 0 || kind > 26)
    return "Unknown";
  return kNames[kind];
}

BizStatHelper::BizStatHelper() = default;
BizStatHelper::~BizStatHelper() = default;

// Joins the arguments with ampersands, adds bizsrc at the end and passes the text on to the
// three-argument overload.
void BizStatHelper::stat(const std::string& event, const Args& args) {
  // The switch is tested only in this overload; a direct call to the three-argument one goes
  // through regardless.
  if (!enabled_) {
    MARLO_LOG(4, "BizStatHelper::stat is DISABLE");
    return;
  }
  std::string text;
  for (const auto& [key, value] : args) {
    if (!text.empty())
      text += '&';
    // Keys are written as they are and only values are escaped, so a key must not contain a
    // percent sign, an ampersand or an equals sign.
    text += key;
    text += '=';
    text += EncodeValue(value);
  }
  text += "&bizsrc=";
  text += EncodeValue(GetBizSource());
  stat(event, text, false);
}

// Sends event 20004 only when the value differs from the last one stored under the key. A key seen
// for the first time is always a change, even if the value is 0 or empty.
void BizStatHelper::ReportChange(const std::string& key,
                                 const std::string& value,
                                 const std::string& name,
                                 const std::string& type,
                                 const std::string& para) {
  auto it = last_values_.find(key);
  if (it != last_values_.end() && it->second == value)
    return;
  stat("20004",
       {{"fu_name", name}, {"type", type}, {"re", "succ"}, {"para", para}});
  // Stored even when stat() returned early because statistics are disabled. Enabling them later
  // therefore does not replay the current settings; the next real change is the first one sent.
  last_values_[key] = value;
}

void BizStatHelper::OnBeautyTypeSwitch(int type, bool enabled) {
  // The number is part of the key, so types that share a blank name still keep separate last
  // values.
  const std::string key = "beautyType_" + std::to_string(type);
  const std::string value = enabled ? "1" : "0";
  auto it = last_values_.find(key);
  // ReportChange makes the same test, but leaving here also skips the name lookup and the log
  // line. The other change handlers follow the same pattern.
  if (it != last_values_.end() && it->second == value)
    return;
  NameType names = BeautyTypeNames(type);
  ReportChange(key, value, names.name, names.type,
               std::string("{\"enable\":") + value + "}");
  // OnEngineRender lists the entries that are on in its minute report. They last until switched
  // off, unlike the algorithm marks, which are cleared each minute.
  feature_states_[names.name] = enabled;
  MARLO_LOG(4,
            "BizStatHelper::OnBeautyTypeSwitch, beautyType: %d, isEnabled: %d",
            type, enabled ? 1 : 0);
}

void BizStatHelper::OnBeautyParamChanged(int param, float value) {
  const std::string key = "beautyParam_" + std::to_string(param);
  const std::string text = Fixed6(value);
  auto it = last_values_.find(key);
  if (it != last_values_.end() && it->second == text)
    return;
  NameType names = BeautyParamNames(param);
  // The number goes into the JSON unquoted, so a value of 0.5 gives {"value":0.500000}.
  ReportChange(key, text, names.name, names.type, "{\"value\":" + text + "}");
  MARLO_LOG(
      4, "BizStatHelper::OnBeautyParamChanged, beautyParams: %d, value: %.2f",
      param, value);
}

void BizStatHelper::OnFaceShapeParamChanged(int type, float value) {
  const std::string key = "faceShapeType_" + std::to_string(type);
  const std::string text = Fixed6(value);
  auto it = last_values_.find(key);
  if (it != last_values_.end() && it->second == text)
    return;
  ReportChange(key, text, NameAt(kFaceShapeNames, type), "faceShape",
               "{\"value\":" + text + "}");
  MARLO_LOG(
      4,
      "BizStatHelper::OnFaceShapeParamChanged, faceShapeType: %d, value: %.2f",
      type, value);
}

void BizStatHelper::OnBodyShapeParamChanged(int type, float value) {
  const std::string key = "bodyShapeType_" + std::to_string(type);
  const std::string text = Fixed6(value);
  auto it = last_values_.find(key);
  if (it != last_values_.end() && it->second == text)
    return;
  ReportChange(key, text, NameAt(kBodyShapeNames, type), "bodyShape",
               "{\"value\":" + text + "}");
  MARLO_LOG(
      4,
      "BizStatHelper::OnBodyShapeParamChanged, bodyShapeType: %d, value: %.2f",
      type, value);
}

void BizStatHelper::OnMakeupImageChanged(int type,
                                         const std::vector<std::string>& paths,
                                         int blend_type) {
  const std::string key = "makeupTypeImage_" + std::to_string(type);
  const std::string first = paths.empty() ? std::string() : paths.front();
  // Blend type and first path together decide whether something changed: type 1 with /a.png is
  // stored as 1/a.png. Later paths in the list do not affect the comparison, and an empty list
  // compares as the blend type alone.
  const std::string value = std::to_string(blend_type) + first;
  auto it = last_values_.find(key);
  if (it != last_values_.end() && it->second == value)
    return;
  ReportChange(key, value, NameAt(kMakeupImageNames, type), "makeup",
               std::string("{\"useNewMaterial\":") +
                   (paths.empty() ? "0" : "1") +
                   ",\"blendType\":" + std::to_string(blend_type) + "}");
  MARLO_LOG(4,
            "BizStatHelper::OnMakeupImageChanged, makeupType: %d, path: %s, "
            "blendType: %d",
            type, first.c_str(), blend_type);
}

// The male flag is part of the key, so the two alphas of one makeup type are tracked apart: type 3
// uses makeupTypeAlpha_3_1 for male and makeupTypeAlpha_3_0 otherwise. It also picks the JSON
// field name.
void BizStatHelper::OnMakeupAlphaChanged(int type, bool male, float alpha) {
  const std::string key =
      "makeupTypeAlpha_" + std::to_string(type) + "_" + (male ? "1" : "0");
  const std::string text = Fixed6(alpha);
  auto it = last_values_.find(key);
  if (it != last_values_.end() && it->second == text)
    return;
  ReportChange(
      key, text, NameAt(kMakeupAlphaNames, type), "makeup",
      std::string("{\"") + (male ? "maleAlpha" : "alpha") + "\":" + text + "}");
  MARLO_LOG(4,
            "BizStatHelper::OnMakeupAlphaChanged, makeupType: %d, alpha: %.2f",
            type, alpha);
}

// The path serves for comparison and the local log only; the event itself says just that new
// material is in use.
void BizStatHelper::OnLutPathChanged(const std::string& path) {
  auto it = last_values_.find("lut");
  if (it != last_values_.end() && it->second == path)
    return;
  ReportChange("lut", path, "kBTLUT", "lut", "{\"useNewMaterial\":1}");
  MARLO_LOG(4, "BizStatHelper::OnLutPathChanged, lutPath: %s", path.c_str());
}

// All stickers share one key, so only the latest is remembered. Adding A twice reports once, while
// A, B, A reports three times.
void BizStatHelper::OnStickerAdd(const std::string& path) {
  auto it = last_values_.find("sticker");
  if (it != last_values_.end() && it->second == path)
    return;
  ReportChange("sticker", path, "sticker", "sticker", "{\"useNewMaterial\":1}");
  MARLO_LOG(4, "BizStatHelper::OnStickerAdd, stickerPath: %s", path.c_str());
}

void BizStatHelper::OnEngineInit(int64_t start_us, bool success) {
  const int64_t now = rtc::TimeUTCMicros();
  // Set on failure too. It is the zero point for the durations in events 20002, 40003 and 40004.
  init_time_us_ = now;
  // Both versions stay 0 when there is no context or device, as can happen after a failed init, so
  // the event is still sent.
  int glv = 0, slv = 0;
  CommonEntry* context = GetContext();
  if (context && context->GetDevice()) {
    glv = context->GetDevice()->GetGLVersion();
    slv = context->GetDevice()->GetShaderVersion();
  }
  const long long duration = (now - start_us) / 1000;
  stat("20001", {{"dur", std::to_string(duration)},
                 {"re", success ? "succ" : "fail"},
                 {"glv", std::to_string(glv)},
                 {"slv", std::to_string(slv)}});
  MARLO_LOG(4, "BizStatHelper::OnEngineInit isSuccess: %d, duration: %lld",
            success ? 1 : 0, duration);
}

void BizStatHelper::OnEngineDestroy() {
  const long long duration = (rtc::TimeUTCMicros() - init_time_us_) / 1000;
  stat("20002", {{"dur", std::to_string(duration)}});
  MARLO_LOG(4, "BizStatHelper::OnEngineDestroy duration: %lld", duration);
}

// Returns draw_'s result if one is set, otherwise a uniform number from 1 to 10. The generator is
// created on first use and then kept, so the random device is read once per helper.
int BizStatHelper::Draw() {
  if (draw_)
    return draw_();
  if (!engine_random_) {
    std::random_device device;
    // The remainder lies between 0 and 2147483646, below the generator's modulus. Zero is replaced
    // by 1 because a multiplicative generator cannot leave a zero state.
    uint32_t seed = device() % 2147483647u;
    engine_random_ = std::make_unique<std::minstd_rand>(seed ? seed : 1);
  }
  return std::uniform_int_distribution<int>(1, 10)(*engine_random_);
}

// The caller must hold state_lock_. frames_this_second_ is left alone on purpose of the count: the
// second in progress carries over into the next minute.
void BizStatHelper::ResetMinuteLocked() {
  frames_this_minute_ = 0;
  alg_durations_.clear();
  render_durations_.clear();
  algorithms_used_.fill(false);
}

void BizStatHelper::MarkAlgUsed(int kind) {
  // The kind indexes a fixed-size array, so out-of-range values are ignored before the lock is
  // taken.
  if (kind < 0 || kind >= kAlgKinds)
    return;
  std::lock_guard<std::mutex> lock(state_lock_);
  algorithms_used_[kind] = true;
}

void BizStatHelper::AddAlgDuration(int64_t start_us) {
  // The integer division drops the fraction before the conversion, so 1999 microseconds count as 1
  // ms. Render durations are rounded the same way, which keeps the two averages comparable.
  const double ms =
      static_cast<double>((rtc::TimeUTCMicros() - start_us) / 1000);
  std::lock_guard<std::mutex> lock(state_lock_);
  alg_durations_.push_back(ms);
}

// Called once per finished frame. It first feeds the second and minute counters under state_lock_,
// then the jank statistics after releasing it, so calls for one helper must not overlap.
void BizStatHelper::OnEngineRender(int64_t start_us,
                                   int32_t width,
                                   int32_t height) {
  const int64_t now = rtc::TimeUTCMicros();
  AddRenderTime(now - start_us);
  std::unique_lock<std::mutex> lock(state_lock_);
  render_durations_.push_back(static_cast<double>((now - start_us) / 1000));

  // The first frame, or one arriving 60.001 seconds or more after the current second began, starts
  // afresh. The unfinished minute is dropped unreported, since a long pause would distort its
  // average.
  if (second_start_ == 0 || now - second_start_ >= 60001000) {
    minute_start_ = second_start_ = now;
    frames_this_second_ = 1;
    ResetMinuteLocked();
  } else {
    const int64_t second_elapsed = now - second_start_;
    if (now - minute_start_ >= 60000000) {
      // With the built-in draw about two minutes in ten are reported. The others are still cleared
      // below, so each report covers a single minute.
      if (int draw = Draw(); draw == 1 || draw == 2) {
        // Only completed seconds have been added by now; the one still open counts towards the
        // next minute. For example, 1800 collected frames give 30 fps.
        const double fps = frames_this_minute_ / 60.0;
        const double adur = Mean(alg_durations_);
        const double rdur = Mean(render_durations_);
        std::string para;
        // Builds the inside of a JSON object, features first and then algorithms, such as
        // "kBTHSV":"on","FaceDetection":"on". The emptiness test places commas only between
        // entries.
        for (const auto& [name, on] : feature_states_) {
          if (on)
            para += (para.empty() ? "\"" : ",\"") + name + "\":\"on\"";
        }
        for (int kind = 0; kind < kAlgKinds; ++kind) {
          if (algorithms_used_[kind]) {
            para += (para.empty() ? "\"" : ",\"") +
                    std::string(AlgBizTypeName(kind)) + "\":\"on\"";
          }
        }
        // Everything the event needs is copied here while the lock is still held, so nothing
        // guarded is read once it is released.
        Args args{{"fps", Fixed6(fps)},
                  {"dur", std::to_string((now - init_time_us_) / 1000000)},
                  {"adur", Fixed6(adur)},
                  {"rdur", Fixed6(rdur)},
                  {"rs", std::to_string(width) + "x" + std::to_string(height)},
                  {"para", "{" + para + "}"}};
        // The sink may take its time: not under the lock the algorithm
        // workers wait on.
        lock.unlock();
        stat("40003", args);
        MARLO_LOG(4,
                  "BizStatHelper::OnEngineRender average fps %.2f, average alg "
                  "time %.2f ms, average render time %.2f ms",
                  fps, adur, rdur);
        lock.lock();
      }
      // Also discards samples that workers added while the lock was released for stat().
      ResetMinuteLocked();
      // Advanced by a fixed minute instead of being set to now, so a late frame does not shift the
      // later windows.
      minute_start_ += 60000000;
    }
    if (second_elapsed < 1000000) {
      ++frames_this_second_;
    } else {
      // This frame belongs to the next second: the finished count is added to the minute and
      // counting restarts at 1. The start moves by one second only, so after a longer gap the
      // following frames each advance it until it has caught up.
      frames_this_minute_ += frames_this_second_;
      frames_this_second_ = 1;
      second_start_ += 1000000;
    }
  }
  lock.unlock();

  // The first frame, or one more than 20 minutes into the window, only sets the baseline. It has
  // no usable previous frame, so no interval is judged.
  if (jank_start_ == 0 || now - jank_start_ >= 1200001000) {
    last_frame_time_ = jank_start_ = now;
    interval1_ = interval2_ = interval3_ = 0;
    intervals_known_ = 0;
    jank_count_ = big_jank_count_ = 0;
    return;
  }
  // The ten-minute report goes out before this frame's interval is judged, so a jank on this very
  // frame counts in the new window.
  if (now - jank_start_ >= 600000000) {
    stat("40004", {{"jan", std::to_string(jank_count_)},
                   {"bj", std::to_string(big_jank_count_)},
                   {"dur", std::to_string((now - init_time_us_) / 1000000)}});
    MARLO_LOG(4,
              "BizStatHelper::OnEngineRender last 10 minutes jank count %d, "
              "big jank count %d",
              jank_count_, big_jank_count_);
    jank_count_ = big_jank_count_ = 0;
    jank_start_ += 600000000;
  }
  const int64_t d = now - last_frame_time_;
  const int64_t m = d / 1000;
  // Twice the mean of the last three intervals; with fewer known the sums
  // are short and a steady slow stream would count janks.
  if (intervals_known_ == 3 && interval3_ > 0 &&
      static_cast<double>(m) > interval3_ / 3.0 * 2 && d >= 85000) {
    // For example, earlier intervals of 33, 33 and 34 ms sum to 100, so the limit is 66.7 ms: a 90
    // ms frame is a jank, and a 130 ms frame is a big one too. The 85 ms floor keeps a 30 ms frame
    // in a 10 ms stream from counting.
    ++jank_count_;
    if (d >= 126000)
      ++big_jank_count_;
  }
  last_frame_time_ = now;
  if (intervals_known_ < 3)
    ++intervals_known_;
  // interval1_ is the last interval, interval2_ the sum of the last two and interval3_ of the last
  // three. Each is built from the previous value of the next shorter one, so the order must stay
  // 3, 2, 1. After 10, 20 and 30 ms they hold 30, 50 and 60.
  interval3_ = interval2_ + m;
  interval2_ = interval1_ + m;
  interval1_ = m;
}

// This base version only writes to the log; delivery to a sink happens in BizStatHelperApple.
void BizStatHelper::stat(const std::string& event,
                         const std::string& args,
                         bool) {
  MARLO_LOG(4, "BizStatHelper::stat event: %s, argsStr: %s", event.c_str(),
            args.c_str());
}

const std::shared_ptr<RecordingBizStatSink>& RecordingBizStatSink::Shared() {
  static const auto* sink = new std::shared_ptr<RecordingBizStatSink>(
      std::make_shared<RecordingBizStatSink>());
  return *sink;
}

void RecordingBizStatSink::Stat(const std::string& event,
                                const std::string& args,
                                bool) {
  // Events with an empty name or empty arguments are ignored and take no place in the list.
  if (event.empty() || args.empty())
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  records_.push_back({event, args, rtc::TimeUTCMicros() / 1000});
  // The new record is added first and the oldest then dropped, so the list settles at kMaxRecords
  // or fewer with the latest event kept.
  if (records_.size() > kMaxRecords)
    records_.pop_front();
}

std::vector<RecordingBizStatSink::Record> RecordingBizStatSink::Records()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock, so the caller can walk through it while other threads keep
  // reporting.
  return {records_.begin(), records_.end()};
}

void RecordingBizStatSink::ClearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

namespace {

// Created on first use and never destroyed, so the default sink can be set or read during static
// initialisation and at process exit.
std::mutex& DefaultSinkMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Returns a reference to the shared pointer itself, so hold DefaultSinkMutex() for as long as it
// is used.
std::shared_ptr<BizStatSink>& DefaultSinkLocked() {
  static auto* sink = new std::shared_ptr<BizStatSink>;
  return *sink;
}

}  // namespace

// Passing null brings back the recording sink as the default. The previous sink may be destroyed
// here with the mutex held, so its destructor must not call back into these two functions.
void SetDefaultBizStatSink(std::shared_ptr<BizStatSink> sink) {
  std::lock_guard<std::mutex> lock(DefaultSinkMutex());
  DefaultSinkLocked() = std::move(sink);
}

std::shared_ptr<BizStatSink> DefaultBizStatSink() {
  {
    std::lock_guard<std::mutex> lock(DefaultSinkMutex());
    // The pointer is copied under the lock, giving the caller its own reference even if the
    // default is replaced straight afterwards.
    if (DefaultSinkLocked())
      return DefaultSinkLocked();
  }
  return RecordingBizStatSink::Shared();
}

// A null sink is allowed and means that the default is looked up at each event.
SharedRef<BizStatHelper> BizStatHelperApple::Create(
    std::shared_ptr<BizStatSink> sink) {
  return SharedRef<BizStatHelper>(new BizStatHelperApple(std::move(sink)));
}

BizStatHelperApple::BizStatHelperApple(std::shared_ptr<BizStatSink> sink)
    : sink_(std::move(sink)) {}

void BizStatHelperApple::stat(const std::string& event,
                              const std::string& args,
                              bool debug) {
  // An engine made before the host was set uploads once it is.
  std::shared_ptr<BizStatSink> sink = sink_ ? sink_ : DefaultBizStatSink();
  // Called without the default sink's mutex held, and the local pointer keeps the sink alive until
  // the call returns, even if another thread replaces the default meanwhile.
  sink->Stat(event, args, debug);
}

}  // namespace marlo
