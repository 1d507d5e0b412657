// The effects list of the tools (tavo-push --effects, marlo-snap --set):
// "smooth=0.7,white=0.5,red=0.2,lut=FILE:0.8,auto", each strength 0 to 1.
// Face effects (they need faces): pouch, folds, teeth, eye, lipstick,
// blush, neck, forehead (face buffing), mosaic (the faces pixelated) and
// points (the face-point overlay, no value). Shapes, each −1 to 1:
// faceshape.NAME (NAME one of kFaceShapeNames, e.g. faceshape.BigEye=0.6)
// and bodyshape.NAME (kBodyShapeNames, e.g. bodyshape.ThinWaist=1; bodies
// come from a pose record, see marlo-snap --poses).
#ifndef TOOLS_EFFECTS_LIST_EFFECTS_LIST_H_
#define TOOLS_EFFECTS_LIST_EFFECTS_LIST_H_

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "api/effects/marlo_engine.h"

// One effect of --effects.
struct Effect {
  std::string name;  // smooth, white, red, lut, auto
  float value = 1.f;
  std::string file;  // lut only
};

// The face-buffing parameter an effect name sets; 0 for other names.
inline int64_t FaceBuffingParamOf(const std::string& name) {
  static const std::pair<const char*, int64_t> kNames[] = {
      {"pouch", kMarloBeautyParamPouch},
      {"folds", kMarloBeautyParamNasolabialFolds},
      {"teeth", kMarloBeautyParamWhiteTeeth},
      {"eye", kMarloBeautyParamBrightenEye},
      {"lipstick", kMarloBeautyParamLipstick},
      {"blush", kMarloBeautyParamBlush},
      {"neck", kMarloBeautyParamNeck},
      {"forehead", kMarloBeautyParamForehead},
  };
  for (const auto& [n, param] : kNames) {
    if (name == n)
      return param;
  }
  return 0;
}

// The shape types by name, in type order.
inline constexpr const char* kFaceShapeNames[] = {
    "CutCheek",  "CutFace",     "ThinFace",      "LongFace",   "LowerJaw",
    "HigherJaw", "ThinJaw",     "ThinMandible",  "BigEye",     "EyeAngle1",
    "Canthus",   "Canthus1",    "EyeAngle2",     "EyeTDAngle", "ThinNose",
    "Nosewing",  "NasalHeight", "NoseTipHeight", "MouthWidth", "MouthSize",
    "MouthHigh", "Philtrum",    "HairLine",      "Smile"};
inline constexpr const char* kBodyShapeNames[] = {
    "FullBody", "LongLag",   "SmallHead",     "ThinLag",
    "LongNeck", "ThinWaist", "EnhanceBreast", "ThinArm"};

// The type of "faceshape.NAME" or "bodyshape.NAME" in `table`; −1 when
// `name` is not of that kind.
template <size_t N>
int ShapeTypeOf(const std::string& name,
                const char* prefix,
                const char* const (&table)[N]) {
  const std::string p = prefix;
  if (name.compare(0, p.size(), p) != 0)
    return -1;
  for (size_t i = 0; i < N; ++i) {
    if (name.compare(p.size(), std::string::npos, table[i]) == 0)
      return static_cast<int>(i);
  }
  return -1;
}
inline int FaceShapeTypeOf(const std::string& name) {
  return ShapeTypeOf(name, "faceshape.", kFaceShapeNames);
}
inline int BodyShapeTypeOf(const std::string& name) {
  return ShapeTypeOf(name, "bodyshape.", kBodyShapeNames);
}

// "smooth=0.7,white=0.5,red=0.2,lut=FILE:0.8,auto"; false for anything
// else. Fills `out` when given.
inline bool ParseEffects(const std::string& list, std::vector<Effect>* out) {
  std::vector<Effect> effects;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string item = list.substr(start, comma - start);
    start = comma + 1;
    Effect e;
    const size_t eq = item.find('=');
    e.name = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (e.name == "auto" || e.name == "points") {
      if (eq != std::string::npos)
        return false;
    } else if (e.name == "smooth" || e.name == "white" || e.name == "red" ||
               e.name == "lut" || FaceBuffingParamOf(e.name) ||
               e.name == "mosaic") {
      if (e.name == "lut") {
        const size_t colon = value.rfind(':');
        if (colon == std::string::npos || colon == 0)
          return false;
        e.file = value.substr(0, colon);
        value = value.substr(colon + 1);
      }
      char* end = nullptr;
      e.value = strtof(value.c_str(), &end);
      if (value.empty() || *end || !(e.value >= 0.f && e.value <= 1.f))
        return false;
    } else if (FaceShapeTypeOf(e.name) >= 0 || BodyShapeTypeOf(e.name) >= 0) {
      char* end = nullptr;
      e.value = strtof(value.c_str(), &end);
      if (value.empty() || *end || !(e.value >= -1.f && e.value <= 1.f))
        return false;
    } else {
      return false;
    }
    effects.push_back(e);
    if (comma == list.size())
      break;
  }
  if (effects.empty())
    return false;
  if (out)
    *out = std::move(effects);
  return true;
}

// Queues the list's settings on `engine`.
inline void ApplyEffects(const std::vector<Effect>& effects,
                         MarloEngine& engine) {
  for (const Effect& e : effects) {
    if (e.name == "smooth") {
      engine.setMarloBeautyType(kMarloBeautyTypeSkinBuffing, true);
      engine.setMarloBeautyParams(kMarloBeautyParamSkinBuffing, e.value);
    } else if (e.name == "white") {
      engine.setMarloBeautyType(kMarloBeautyTypeSkinWhiting, true);
      engine.setMarloBeautyParams(kMarloBeautyParamSkinWhiting, e.value);
    } else if (e.name == "red") {
      engine.setMarloBeautyParams(kMarloBeautyParamSkinRed, e.value);
    } else if (e.name == "lut") {
      engine.setMarloBeautyType(kMarloBeautyTypeLUT, true);
      engine.setLutImagePath(e.file);
      engine.setMarloBeautyParams(kMarloBeautyParamLUT, e.value);
    } else if (e.name == "auto") {
      engine.setMarloBeautyType(kMarloBeautyTypeAutoFiltering, true);
    } else if (const int64_t param = FaceBuffingParamOf(e.name)) {
      engine.setMarloBeautyType(kMarloBeautyTypeFaceBuffing, true);
      engine.setMarloBeautyParams(param, e.value);
    } else if (e.name == "mosaic") {
      engine.setMarloBeautyType(kMarloBeautyTypeEffectMosaicing, true);
      engine.setMarloBeautyParams(kMarloBeautyParamEffectMosaicing, e.value);
    } else if (const int face = FaceShapeTypeOf(e.name); face >= 0) {
      engine.setMarloBeautyType(kMarloBeautyTypeFaceShape, true);
      engine.setFaceShape(face, e.value);
    } else if (const int body = BodyShapeTypeOf(e.name); body >= 0) {
      engine.setMarloBeautyType(kMarloBeautyTypeBodyShape, true);
      engine.setBodyShape(body, e.value);
    } else if (e.name == "points") {
      // The detector runs only for an observer: face detection gives one.
      engine.setMarloBeautyType(kMarloBeautyTypeFaceDetect, true);
      engine.showFaceDetectPoint(true);
    }
  }
}

#endif  // TOOLS_EFFECTS_LIST_EFFECTS_LIST_H_
