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

#include <algorithm>
#include <functional>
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

// "it needs the model M, not found in F" or "... M in F, which does not
// load: ...", with the hint of the option that names a model folder.
inline std::string MissingModelText(const MEModelMissingData& missing,
                                    const std::string& models_option) {
  const std::string where =
      missing.reason == "not found"
          ? ", not found in " + missing.folder
          : " in " + missing.folder + ", which " + missing.reason;
  return "it needs the model " + missing.model + where +
         " (no models ship with the SDK; " + models_option +
         " DIR names a folder holding a model pack)";
}

// The first reason the list cannot be drawn as asked, "" when it can:
// a file that is not a picture the engine can draw (checked from its
// header before it is read), a look-up table the filter cannot read, an
// entry that draws nothing alone, or an effect whose model is not in the
// folders `config` names or does not load. `models_option` is the option
// that gives a model folder.
// `covered`, when given, names the effects whose model a stand-in
// replaces (marlo-snap's scripted doubles): their models are not checked.
using ModelCovered = std::function<bool(int64_t type)>;
inline std::string CheckEffects(
    const std::vector<Effect>& effects,
    const std::shared_ptr<MarloEngineConfigInfo>& config,
    const std::string& models_option,
    const ModelCovered& covered = nullptr) {
  auto has = [&](const char* name) {
    return std::any_of(effects.begin(), effects.end(),
                       [&](const Effect& e) { return e.name == name; });
  };
  for (const Effect& e : effects) {
    if (e.name == "blue" && e.value != 0.f && !has("green"))
      return "blue=1 refused: it keys a blue screen for green=FILE, which "
             "the list does not hold";
    if (e.name == "lut") {
      const std::string problem = MarloEngine::checkLutImage(e.file);
      if (!problem.empty()) {
        return "lut=" + e.file + " refused: " +
               (problem.rfind("the ", 0) == 0 ? "" : "the file ") + problem;
      }
    } else if (!e.file.empty() &&
               !(e.name == "background" && e.file == "blur")) {
      // Mouth, brow and the eye makeups with a layout of 3 or more are read
      // as a folder: the engine reads its layers from "<picture>/config".
      const bool layered = e.makeup_type == 3 || e.makeup_type == 5 ||
                           (e.makeup_type >= 7 && e.makeup_type <= 9);
      if (layered && MakeupLayoutOf(e.file) >= 3) {
        struct stat st;
        if (stat((e.file + "/config").c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode)) {
          return e.name + "=" + e.file +
                 " refused: a layout of 3 or more names a folder whose "
                 "\"config\" file lists the layers, and " +
                 e.file + " has none";
        }
      } else if (const std::string problem =
                     MarloEngine::checkImagePath(e.file);
                 !problem.empty()) {
        return e.name + "=" + e.file + " refused: the file " + problem;
      }
    }
    // The face warp has no parameter for these three: they draw nothing.
    const int shape = FaceShapeTypeOf(e.name);
    if (shape == 5 || shape == 17 || shape == 19) {
      return e.name +
             " refused: the face warp has no parameter for it, so "
             "it draws nothing";
    }
    // Eye shadow, liner and lash are drawn only as layers, which a picture
    // names by its layout number.
    if ((e.makeup_type == 7 || e.makeup_type == 8 || e.makeup_type == 9) &&
        MakeupLayoutOf(e.file) < 2) {
      return e.name + "=" + e.file +
             " refused: this makeup is drawn as a layer, and the picture's "
             "name gives no layout of 2 or more (NAME.2.BLEND.png)";
    }
    const int64_t type = ModelEffectOf(e);
    if (type == kNoModelEffect || (covered && covered(type)))
      continue;
    if (auto missing = MarloEngine::missingModelForBeautyType(type, config))
      return e.name + " refused: " + MissingModelText(*missing, models_option);
  }
  return "";
}

// The first reason the material package in `folder` cannot be drawn: what
// is wrong with it, or a model that it needs (stickers following faces or
// hands, makeup) that is missing or does not load; "" when it can.
inline std::string CheckMaterial(
    const std::string& folder,
    const std::shared_ptr<MarloEngineConfigInfo>& config,
    const std::string& models_option,
    const ModelCovered& covered = nullptr) {
  const std::string problem = MarloEngine::checkMaterialPath(folder);
  if (!problem.empty())
    return problem;
  const std::vector<int64_t> types =
      MarloEngine::beautyTypesOfMaterialPath(folder);
  for (int64_t type : types) {
    if (covered && covered(type))
      continue;
    if (auto missing = MarloEngine::missingModelForBeautyType(type, config))
      return MissingModelText(*missing, models_option);
  }
  return "";
}

#endif  // TOOLS_EFFECTS_LIST_EFFECTS_CHECK_H_
