// libFuzzer target for material packages: the input is "material.json",
// written into a temporary package folder beside a picture that lies
// outside it, and loaded. An accepted package stays within the loader's
// caps, names no file outside its folder, and its stickers run a few
// frames.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "marlo/algorithm/alg_engine.h"
#include "marlo/component/finite_time_component.h"
#include "marlo/component/image_components.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/media_ai_sticker.h"
#include "marlo/engine/node.h"
#include "marlo/engine/testing/action_tree.h"

using marlo::MediaAISticker;

namespace {

// The prefix test comes first because substr throws when the path is shorter than the folder. What
// follows the folder is then judged as text: "a/../b" fails, and an empty rest passes.
bool Inside(const std::string& path, const std::string& folder) {
  return path.compare(0, folder.size(), folder) == 0 &&
         MediaAISticker::IsPackagePath(path.substr(folder.size()));
}

}  // namespace

// Each run overwrites the same document, loads it, and turns a broken promise into abort(), which
// libFuzzer reports as a crash. A refused package is a normal outcome and returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept until the process exits, so the engine is made once. The
  // process id in the path keeps parallel fuzzing processes out of each other's folders.
  static const struct Scratch {
    Scratch()
        : root(std::filesystem::temp_directory_path() /
               ("marlo_material_fuzz_" + std::to_string(getpid()))),
          folder((root / "pack").string() + "/") {
      std::filesystem::create_directories(root / "pack");
      marlo::SetLogConsole(fopen("/dev/null", "w"));
      engine = marlo::SharedRef<marlo::Engine>(new marlo::Engine(false));
      alg = marlo::CreateRef<marlo::algorithm::AlgEngine>(engine.get());
    }
    ~Scratch() {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    }
    // folder is derived from root, so root must stay declared above it. Destruction runs in
    // reverse, so alg goes before the engine it was created with.
    std::filesystem::path root;
    std::string folder;
    marlo::SharedRef<marlo::Engine> engine;
    marlo::SharedRef<marlo::algorithm::AlgEngine> alg;
  } scratch;
  // The stream is a temporary that closes at the end of this statement, so the whole document is
  // on disk before it is loaded. Opening truncates, so a short input keeps no tail of a longer
  // one.
  std::ofstream(scratch.folder + "material.json", std::ios::binary)
      .write(reinterpret_cast<const char*>(data), size);

  marlo::MaterialInfo info;
  if (!MediaAISticker::LoadMaterial(scratch.engine.get(), scratch.alg,
                                    scratch.folder, &info, nullptr)) {
    // info was fresh, so a refusal must leave it without a root or makeup entries.
    if (info.root || !info.makeups.empty())
      abort();
    return 0;
  }
  // The scratch folder already ends in '/', so the loader appends nothing and the root's name must
  // match it exactly.
  if (!info.root || info.root->GetName() != scratch.folder ||
      info.root->GetChildCount() > MediaAISticker::kMaxStickers ||
      info.makeups.size() > MediaAISticker::kMaxMakeupModules)
    abort();
  if (!info.filterPath.empty() && !Inside(info.filterPath, scratch.folder))
    abort();
  for (const marlo::MaterialMakeupEntry& entry : info.makeups) {
    if (entry.makeupType < 0 || entry.makeupType > 10)
      abort();
    if (!entry.component)
      continue;
    for (const std::string& path : entry.component->GetFramePaths()) {
      if (!Inside(path, scratch.folder))
        abort();
    }
  }
  for (const marlo::SharedRef<marlo::Node>& sticker :
       info.root->GetChildren()) {
    for (const auto& c : sticker->GetComponents()) {
      if (marlo::Component::IsKindOf(c.get(), marlo::GifComponent::TypeId())) {
        auto* gif = static_cast<marlo::GifComponent*>(c.get());
        if (gif->GetFramePaths().size() > MediaAISticker::kMaxFramesPerSequence)
          abort();
        for (const std::string& path : gif->GetFramePaths()) {
          if (!Inside(path, scratch.folder))
            abort();
        }
      } else if (marlo::Component::IsKindOf(
                     c.get(), marlo::FiniteTimeComponent::TypeId())) {
        const marlo::ActionTreeSize tree = marlo::MeasureActionTree(
            static_cast<marlo::FiniteTimeComponent*>(c.get()));
        if (tree.components > 3u * MediaAISticker::kMaxActionsPerTree + 2)
          abort();
      }
    }
  }
  for (int frame = 0; frame < 3; ++frame) {
    info.root->Tick(true, 0.2f);
    info.root->Update();
  }
  return 0;
}
