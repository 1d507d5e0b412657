// Material packages: a folder holding "material.json" and the images it
// names. The loader reads the document and builds what the engine front
// installs: a colour filter (a lookup picture and its intensity), makeup
// entries (an image sequence per makeup slot) and one sprite node per
// sticker under a root node, with its timed actions, follow rule and
// trigger.
//
//   MaterialInfo info;
//   if (MediaAISticker::LoadMaterial(context, alg_engine, "packs/cat", &info,
//                                    anchor_frame))
//     material_node->AddChild(info.root);
//
// Packages come from downloads, so the document is untrusted: it is read
// with a size cap, parsed without recursion, every member's JSON type is
// checked before it is read, and no path in it may leave the package
// folder. A bad key, module or action gives one line and is skipped; the
// rest of the package still loads.
#ifndef MARLO_ENGINE_MEDIA_AI_STICKER_H_
#define MARLO_ENGINE_MEDIA_AI_STICKER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "marlo/engine/ref.h"

namespace marlo {

class AnchorFrame;
class CommonEntry;
class FiniteTimeComponent;
class GifComponent;
class Node;

namespace algorithm {
class AlgEngine;
}  // namespace algorithm

struct MaterialMakeupEntry {
  int32_t makeupType = 0;
  // Set only when the module lists at least one image.
  SharedRef<GifComponent> component;
  int32_t blendType = 0;
  float womanAlpha = 0.0f;
  float manAlpha = 0.0f;
};

// What a package needs the vision algorithms for (bits of
// MaterialInfo::needs): faces (stickers following a face, face triggers,
// makeup), hands (stickers following a hand, gesture triggers) and the
// person mask (segmented stickers).
inline constexpr uint32_t kMaterialNeedsFaces = 1;
inline constexpr uint32_t kMaterialNeedsHands = 2;
inline constexpr uint32_t kMaterialNeedsPersonMask = 4;

// The caller's record; the loader writes only what the document gives.
// Without a "type" the kind stays unknown (-1), and a lookup picture
// without an "intensity" applies fully.
struct MaterialInfo {
  int32_t type = -1;
  std::string filterPath;
  float filterIntensity = 1.0f;
  SharedRef<Node> root;
  std::vector<MaterialMakeupEntry> makeups;
  uint32_t needs = 0;  // kMaterialNeeds* bits
};

// What one action document built (for tests and the fuzzer).
struct ActionBuildStats {
  int32_t actions = 0;    // action objects that became components
  int32_t max_depth = 0;  // deepest action object reached, the top is 1
};

class MediaAISticker {
 public:
  // Caps on what one package may make the engine read or build.
  static constexpr size_t kMaxDocumentBytes = 1 << 20;
  static constexpr size_t kMaxModules = 256;
  static constexpr size_t kMaxStickers = 64;
  static constexpr size_t kMaxMakeupModules = 32;
  static constexpr size_t kMaxFramesPerSequence = 512;
  static constexpr int32_t kMaxActionDepth = 64;
  // Action objects per tree: combinators nest their children, so this
  // also bounds how deep a running action recurses.
  static constexpr int32_t kMaxActionsPerTree = 256;

  // Reads `folder`/material.json through the context's file utility and
  // fills `info`; false (with a line) when the package is refused, and then
  // `info`'s root and makeup list are untouched. `anchor_frame` places the
  // screen-anchored stickers.
  static bool LoadMaterial(CommonEntry* context,
                           const SharedRef<algorithm::AlgEngine>& alg_engine,
                           std::string folder,
                           MaterialInfo* info,
                           const SharedRef<AnchorFrame>& anchor_frame);

  // Why `text` cannot be a package's document: the parser's message with
  // its offset, or that it is not a JSON object; "" when it parses.
  static std::string DocumentProblem(const std::string& text);

  // Why the package in `folder` would draw nothing or not as written, the
  // first problem found: material.json not a regular file (looked at before
  // it is opened), over kMaxDocumentBytes, not parsing (with the byte
  // offset), no modules, a module that is not an object, has no name or no
  // id, a member of the wrong JSON type, no usable module, or a picture it
  // names that is missing, leaves the package (by its path or through a
  // link), is not a picture or is over the picture size limit (judged from
  // its header); "" when it can be drawn. `needs` receives the package's
  // kMaterialNeeds* bits.
  static std::string PackageProblem(const std::string& folder,
                                    uint32_t* needs = nullptr);

  // One action object given as JSON text; empty (with a line) when it
  // builds nothing.
  static SharedRef<FiniteTimeComponent> CreateActionFromText(
      const std::string& text,
      CommonEntry* context,
      ActionBuildStats* stats = nullptr);

  // The trigger id of a (type, name) pair; 37 when there is none. Logs
  // "face animation add success!" for every "face" type.
  static int32_t GetTriggerId(const std::string& type, const std::string& name);

  // False for a value that could name a file outside the package: an
  // absolute path, or one with a ".." segment (either separator).
  static bool IsPackagePath(const std::string& value);
  // False when `path` exists and, with every link resolved, lies outside
  // `folder` (also resolved).
  static bool StaysInPackage(const std::string& folder,
                             const std::string& path);
};

}  // namespace marlo

#endif  // MARLO_ENGINE_MEDIA_AI_STICKER_H_
