// The effects list of the tools (tavo-push --effects, marlo-snap --set):
// "smooth=0.7,white=0.5,red=0.2,lut=FILE:0.8,auto", each strength 0 to 1.
// Face effects (they need faces): pouch, folds, teeth, eye, lipstick,
// blush, neck, forehead, highlight (face buffing), mosaic (the faces
// pixelated) and points (the face-point overlay, no value). Makeup (it needs
// faces too): makeup.TYPE=FILE[:ALPHA[:BLEND]], TYPE a makeup type's name
// (whole, highlight, eyeBall, mouth, wocan, brow, blush, eyeShadow, eyeLiner,
// eyeLash, wholeHighlight), ALPHA 0 to 1 (default 1), BLEND a blend mode id
// (default 0); FILE may carry the layout and blend numbers in its name.
// Keying: green=FILE replaces a green screen by the picture FILE (blue=1 with
// it keys a blue screen instead); pure=FILE:TYPE replaces a plain backdrop
// of the colour type TYPE (0 green, 1 blue, 2 cyan, 3 magenta, 4 yellow,
// 5 red) by FILE.
// Background (it needs a person mask, see marlo-snap --segment):
// background=FILE puts the picture FILE behind the person, background=blur
// blurs what is behind the person.
// Hand effects (they need hands): hands (the hand-point overlay) and
// writing (AR writing), no value.
// Shapes, each −1 to 1:
// faceshape.NAME (NAME one of kFaceShapeNames, e.g. faceshape.BigEye=0.6)
// and bodyshape.NAME (kBodyShapeNames, e.g. bodyshape.ThinWaist=1; bodies
// come from a pose record, see marlo-snap --poses).
#ifndef TOOLS_EFFECTS_LIST_EFFECTS_LIST_H_
#define TOOLS_EFFECTS_LIST_EFFECTS_LIST_H_

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "api/effects/marlo_engine.h"

// One effect of --effects.
struct Effect {
  std::string name;  // smooth, white, red, lut, auto
  float value = 1.f;
  std::string file;          // absolute, or "blur" for the background
  int64_t makeup_type = -1;  // makeup only
  int64_t blend = 0;
};

// `name` against the working directory: the engine would read a relative
// name from its resource folder instead.
inline std::string AbsoluteFile(const std::string& name) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(name, error);
  return error ? name : absolute.string();
}

// The makeup type of "makeup.NAME"; -1 for anything else.
inline int64_t MakeupTypeOf(const std::string& name) {
  static const char* const kNames[] = {
      "whole", "highlight", "eyeBall",  "mouth",   "wocan",         "brow",
      "blush", "eyeShadow", "eyeLiner", "eyeLash", "wholeHighlight"};
  const std::string prefix = "makeup.";
  if (name.rfind(prefix, 0) != 0)
    return -1;
  for (int64_t t = 0; t < 11; ++t) {
    if (name.substr(prefix.size()) == kNames[t])
      return t;
  }
  return -1;
}

// "FILE[:ALPHA[:BLEND]]" of a makeup effect into `e`; false when malformed.
inline bool ParseMakeupValue(const std::string& value, Effect* e) {
  std::string rest = value;
  std::vector<std::string> numbers;
  for (int i = 0; i < 2; ++i) {
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos)
      break;
    const std::string tail = rest.substr(colon + 1);
    char* end = nullptr;
    strtod(tail.c_str(), &end);
    if (tail.empty() || *end)
      break;
    numbers.insert(numbers.begin(), tail);
    rest = rest.substr(0, colon);
  }
  if (rest.empty())
    return false;
  e->file = AbsoluteFile(rest);
  if (!numbers.empty()) {
    e->value = strtof(numbers[0].c_str(), nullptr);
    if (!(e->value >= 0.f && e->value <= 1.f))
      return false;
  }
  if (numbers.size() > 1) {
    // A whole decimal number, read as it was validated: "1.9", "1e1" and
    // "0x1f" are not blends.
    const std::string& blend = numbers[1];
    if (blend.find_first_not_of("0123456789") != std::string::npos ||
        blend.size() > 2)
      return false;
    e->blend = strtol(blend.c_str(), nullptr, 10);
    if (e->blend < 0 || e->blend > 31)
      return false;
  }
  return true;
}

// The layout number a makeup picture's name carries
// (NAME.LAYOUT.BLEND.png), as the engine reads it; 1 when it has none.
inline int MakeupLayoutOf(const std::string& path) {
  const std::string name = path.substr(path.find_last_of("/\\") + 1);
  const size_t last = name.rfind('.');
  if (last == std::string::npos || last == 0)
    return 1;
  const size_t blend = name.rfind('.', last - 1);
  if (blend == std::string::npos || blend == 0)
    return 1;
  const size_t layout = name.rfind('.', blend - 1);
  if (layout == std::string::npos)
    return 1;
  return atoi(name.substr(layout + 1, blend - layout - 1).c_str());
}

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
      // Brighten face: also the strength of the highlight over the face.
      {"highlight", kMarloBeautyParamBrightenFace},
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
    } else if (MakeupTypeOf(e.name) >= 0) {
      e.makeup_type = MakeupTypeOf(e.name);
      if (!ParseMakeupValue(value, &e))
        return false;
    } else if (e.name == "smooth" || e.name == "white" || e.name == "red" ||
               e.name == "lut" || FaceBuffingParamOf(e.name) ||
               e.name == "mosaic") {
      if (e.name == "lut") {
        const size_t colon = value.rfind(':');
        if (colon == std::string::npos || colon == 0)
          return false;
        e.file = AbsoluteFile(value.substr(0, colon));
        value = value.substr(colon + 1);
      }
      char* end = nullptr;
      e.value = strtof(value.c_str(), &end);
      if (value.empty() || *end || !(e.value >= 0.f && e.value <= 1.f))
        return false;
    } else if (e.name == "green") {
      if (value.empty())
        return false;
      e.file = AbsoluteFile(value);
    } else if (e.name == "background") {
      if (value.empty())
        return false;
      e.file = value == "blur" ? value : AbsoluteFile(value);
    } else if (e.name == "blue") {
      if (value != "0" && value != "1")
        return false;
      e.value = value == "1" ? 1.f : 0.f;
    } else if (e.name == "pure") {
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0 ||
          colon + 2 != value.size() || value[colon + 1] < '0' ||
          value[colon + 1] > '5') {
        return false;
      }
      e.file = AbsoluteFile(value.substr(0, colon));
      e.value = static_cast<float>(value[colon + 1] - '0');
    } else if (e.name == "hands" || e.name == "writing") {
      if (eq != std::string::npos)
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
      // The rosiness is drawn by the whitening pass: alone, it switches
      // the pass on without whitening.
      const bool white =
          std::any_of(effects.begin(), effects.end(),
                      [](const Effect& w) { return w.name == "white"; });
      if (!white) {
        engine.setMarloBeautyType(kMarloBeautyTypeSkinWhiting, true);
        engine.setMarloBeautyParams(kMarloBeautyParamSkinWhiting, 0.f);
      }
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
    } else if (e.makeup_type >= 0) {
      engine.setMarloBeautyType(kMarloBeautyTypeMakeup, true);
      engine.setMakeupWithType(e.makeup_type, std::vector<std::string>{e.file},
                               e.blend);
      engine.setMakeupAlphaWithType(e.makeup_type, true, e.value);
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
    } else if (e.name == "green") {
      const bool blue = std::any_of(
          effects.begin(), effects.end(),
          [](const Effect& b) { return b.name == "blue" && b.value != 0.f; });
      engine.setGreenScreen(e.file, blue, 1.f, true, 2);
    } else if (e.name == "background") {
      if (e.file == "blur") {
        engine.setMarloBeautyType(kMarloBeautyTypeBackgroundProcess, true);
        engine.setSegmentBackgroundProcessType(0);
      } else {
        engine.setSegmentBackground(e.file, false, false);
      }
    } else if (e.name == "pure") {
      engine.setPureColorToBackground(e.file, static_cast<int64_t>(e.value),
                                      0.f);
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
