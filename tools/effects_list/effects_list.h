// The effects list of the tools (tavo-push --effects, marlo-snap --set):
// "smooth=0.7,white=0.5,red=0.2,lut=FILE:0.8,auto", each strength 0 to 1.
// Face effects (they need faces): pouch, folds, teeth, eye, lipstick,
// blush, neck, forehead (face buffing), mosaic (the faces pixelated) and
// points (the face-point overlay, no value). Hand effects (they need
// hands): hands (the hand-point overlay) and writing (AR writing), no
// value.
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
    } else if (e.name == "hands" || e.name == "writing") {
      if (eq != std::string::npos)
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
    } else if (e.name == "points") {
      // The detector runs only for an observer: face detection gives one.
      engine.setMarloBeautyType(kMarloBeautyTypeFaceDetect, true);
      engine.showFaceDetectPoint(true);
    } else if (e.name == "hands") {
      // The hand points and skeletons; gesture reports make the detector run.
      engine.setMarloBeautyType(kMarloBeautyTypeHandGestureDetect, true);
      engine.showHandDetectPoint(true);
    } else if (e.name == "writing") {
      // Mode 0: the strokes over the picture (1 shows them alone on black).
      engine.setARWriting(true, 0);
    }
  }
}

#endif  // TOOLS_EFFECTS_LIST_EFFECTS_LIST_H_
