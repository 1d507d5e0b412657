// Start-up checks of an effects list (tavo-push --effects): every file it
// names is there and usable, and every effect that needs a vision model
// finds one, so that a push never runs with an effect that silently draws
// nothing.
//
//   std::string problem = CheckEffects(list, config);
//   if (!problem.empty()) { fprintf(stderr, "%s\n", problem.c_str()); ... }
#ifndef TOOLS_EFFECTS_LIST_EFFECTS_CHECK_H_
#define TOOLS_EFFECTS_LIST_EFFECTS_CHECK_H_

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "api/effects/marlo_engine.h"
#include "effects_list/effects_list.h"

// The effect (a MarloBeautyType, or kMarloEffectArWriting) whose models an
// entry of the list needs; kNoModelEffect for entries that need none.
inline constexpr int64_t kNoModelEffect = -100;
inline int64_t ModelEffectOf(const Effect& e) {
  if (e.name == "mosaic")
    return kMarloBeautyTypeEffectMosaicing;
  if (FaceBuffingParamOf(e.name))
    return kMarloBeautyTypeFaceBuffing;
  if (e.makeup_type >= 0)
    return kMarloBeautyTypeMakeup;
  if (FaceShapeTypeOf(e.name) >= 0)
    return kMarloBeautyTypeFaceShape;
  if (BodyShapeTypeOf(e.name) >= 0)
    return kMarloBeautyTypeBodyShape;
  if (e.name == "points")
    return kMarloBeautyTypeFaceDetect;
  if (e.name == "background")
    return kMarloBeautyTypeBackgroundProcess;
  if (e.name == "hands")
    return kMarloBeautyTypeHandGestureDetect;
  if (e.name == "writing")
    return kMarloEffectArWriting;
  return kNoModelEffect;
}

// True for entries whose algorithms analyse the picture on the CPU: keying
// and every effect that needs a model.
inline bool NeedsCpuFrames(const Effect& e) {
  return e.name == "green" || e.name == "pure" ||
         ModelEffectOf(e) != kNoModelEffect;
}

// True for entries that need faces (their results reach the delegate when
// face detection is on).
inline bool NeedsFaces(const Effect& e) {
  const int64_t t = ModelEffectOf(e);
  return t == kMarloBeautyTypeEffectMosaicing ||
         t == kMarloBeautyTypeFaceBuffing || t == kMarloBeautyTypeMakeup ||
         t == kMarloBeautyTypeFaceShape || t == kMarloBeautyTypeFaceDetect;
}

// The first reason the list cannot be drawn as asked, "" when it can:
// a file that is not a readable regular file, a look-up table the filter
// cannot read, or an effect whose model is not in the folders `config`
// names. `models_option` is the option that gives a model folder.
inline std::string CheckEffects(
    const std::vector<Effect>& effects,
    const std::shared_ptr<MarloEngineConfigInfo>& config,
    const std::string& models_option) {
  for (const Effect& e : effects) {
    const bool has_file =
        !e.file.empty() && !(e.name == "background" && e.file == "blur");
    if (has_file) {
      struct stat st;
      if (stat(e.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return e.name + "=" + e.file + " refused: the file cannot be read";
    }
    if (e.name == "lut") {
      const std::string problem = MarloEngine::checkLutImage(e.file);
      if (!problem.empty())
        return "lut=" + e.file + " refused: " + problem;
    }
    const int64_t type = ModelEffectOf(e);
    if (type == kNoModelEffect)
      continue;
    if (auto missing = MarloEngine::missingModelForBeautyType(type, config)) {
      return e.name + " refused: it needs the model " + missing->model +
             ", not found in " + missing->folder +
             " (no models ship with the SDK; " + models_option +
             " DIR names a folder holding a model pack)";
    }
  }
  return "";
}

#endif  // TOOLS_EFFECTS_LIST_EFFECTS_CHECK_H_
