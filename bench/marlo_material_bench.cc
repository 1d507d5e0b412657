// Loading a material package of 20 stickers (3 frames of 128 × 128 each,
// with actions, follow rules and a trigger), then decoding every frame the
// way the stickers do before upload, beside the same work done directly:
// rapidjson parsing the document and libpng decoding the same files.
// Target: ours within 1.3× of the reference.
#include <png.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/component/image_components.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/image.h"
#include "marlo/engine/media_ai_sticker.h"
#include "marlo/engine/node.h"
#include "rapidjson/document.h"

namespace {

// A fixture, built on the first call to Pack(), writes PNG files and a JSON document into a
// temporary folder, and both benchmarks then read that folder: one through the engine's loader,
// the other through rapidjson and libpng directly. Each timed iteration repeats the whole load,
// file reads included, and keeps no decoded frame for the next. A load or decode that is seen to
// fail ends the benchmark with an error instead of a time. Both count items as stickers, so their
// rates compare directly.
constexpr int kStickers = 20;
constexpr int kFrames = 3;
constexpr int kSide = 128;

struct MaterialPack {
  MaterialPack() {
    // The process id keeps two runs at the same time from writing into, or deleting, each other's
    // folder.
    folder = (std::filesystem::temp_directory_path() /
              ("marlo_material_bench_" + std::to_string(getpid())))
                 .string();
    std::filesystem::create_directories(folder);
    std::string doc = R"({"type": "sticker", "modules": [)";
    for (int s = 0; s < kStickers; ++s) {
      std::string images;
      for (int f = 0; f < kFrames; ++f) {
        const std::string name =
            "s" + std::to_string(s) + "_" + std::to_string(f) + ".png";
        // The seed numbers the files 0 to 59 without a repeat: sticker 2, frame 1 gets 2 * 3 + 1 =
        // 7.
        WritePng(folder + "/" + name, s * kFrames + f);
        images += (f ? ", \"" : "\"") + name + "\"";
        // Besides feeding the libpng loop, the length of this list is the frame count the engine's
        // load is checked against.
        files.push_back(folder + "/" + name);
      }
      // The modulos spread the values: sticker 12 gets zorder 2, x position 240 and part 3.
      doc += (s ? ", " : "") +
             std::string(R"({"module": "Sticker", "id": "s)") +
             std::to_string(s) + R"(", "images": [)" + images +
             R"(], "fps": 12, "zorder": )" + std::to_string(s % 5) +
             R"(, "position": [)" + std::to_string(s * 20) +
             R"(, 40], "follow": {"type": "fixed_anchor", "part": )" +
             std::to_string(s % 9) +
             R"(}, "animation": {"action": "Sequene", "actionList": [)"
             R"({"action": "FadeIn", "duration": 0.5}, {"action": "Repeat", )"
             R"("repeatNum": 3, "actionList": [{"action": "ScaleBy", )"
             R"("duration": 0.2, "scale": [1.1, 1.1, 1]}]}]}, )"
             R"("trigger": {"triggerType": "face", "triggerName": )"
             R"("FACE_APPEAR"}})";
    }
    // The filter names the first sticker's first frame, so it needs no file of its own; the
    // document then holds 21 modules.
    doc += R"(, {"module": "ColorFilter", "id": "f", "path": "s0_0.png", )"
           R"("intensity": 0.5}]})";
    // The temporary stream closes at the end of this statement, so the document is on disk before
    // a benchmark opens it.
    std::ofstream(folder + "/material.json") << doc;
    engine = marlo::SharedRef<marlo::Engine>(new marlo::Engine(false));
    alg = marlo::CreateRef<marlo::algorithm::AlgEngine>(engine.get());
  }
  ~MaterialPack() {
    // The AlgEngine was made from the engine's raw pointer, so it is let go first.
    alg = nullptr;
    engine = nullptr;
    // With an error_code, remove_all reports failure through it rather than throwing, and a throw
    // leaving a destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  static void WritePng(const std::string& path, int seed) {
    std::vector<uint8_t> rgba(kSide * kSide * 4);
    // The seed shifts the start of one scrambled sequence by 7919 places. With seed 0, byte 1 is
    // 2654435761 >> 26 = 39, and byte 7 is 276, which the cast wraps to 20.
    for (size_t i = 0; i < rgba.size(); ++i)
      rgba[i] = static_cast<uint8_t>(((i + seed * 7919) * 2654435761u) >> 26);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = kSide;
    image.height = kSide;
    image.format = PNG_FORMAT_RGBA;
    // A row stride of 0 tells libpng that the rows are tightly packed, as they are in rgba.
    png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr);
  }

  std::string folder;
  std::vector<std::string> files;
  marlo::SharedRef<marlo::Engine> engine;
  marlo::SharedRef<marlo::algorithm::AlgEngine> alg;
};

MaterialPack& Pack() {
  // Destroyed at normal exit, which is when the folder is removed.
  static MaterialPack pack;
  return pack;
}

void BM_MarloMaterialLoad(benchmark::State& state) {
  MaterialPack& pack = Pack();
  marlo::FileUtil* files = pack.engine->GetFileUtil().get();
  for (auto _ : state) {
    // Declared inside the loop, so destroying the loaded node tree is timed as well.
    marlo::MaterialInfo info;
    if (!marlo::MediaAISticker::LoadMaterial(pack.engine.get(), pack.alg,
                                             pack.folder, &info, nullptr)) {
      state.SkipWithError("package refused");
      return;
    }
    size_t decoded = 0;
    for (const auto& sticker : info.root->GetChildren()) {
      for (const auto& c : sticker->GetComponents()) {
        // The static_cast below is valid only for components that pass this test.
        if (!marlo::Component::IsKindOf(c.get(), marlo::GifComponent::TypeId()))
          continue;
        for (const std::string& path :
             static_cast<marlo::GifComponent*>(c.get())->GetFramePaths()) {
          marlo::SharedRef<marlo::Image> image =
              marlo::Image::CreateFromFile(files, path);
          if (image->EnsureLoaded(false) && image->GetData())
            ++decoded;
        }
      }
    }
    // 20 stickers of 3 frames must give 60. A load that dropped frames would otherwise just look
    // faster.
    if (decoded != pack.files.size()) {
      state.SkipWithError("frames did not decode");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kStickers);
}
BENCHMARK(BM_MarloMaterialLoad)->Unit(benchmark::kMillisecond);

void BM_MarloMaterialRapidjsonLibpng(benchmark::State& state) {
  MaterialPack& pack = Pack();
  std::vector<uint8_t> pixels;
  for (auto _ : state) {
    std::ifstream in(pack.folder + "/material.json", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)),
                           std::istreambuf_iterator<char>());
    rapidjson::Document doc;
    // The iterative parser keeps its nesting state on the heap instead of recursing for each
    // level.
    doc.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    // Indexing by name below needs an object at the root.
    if (doc.HasParseError() || !doc.IsObject()) {
      state.SkipWithError("document does not parse");
      return;
    }
    benchmark::DoNotOptimize(doc["modules"].Size());
    for (const std::string& path : pack.files) {
      png_image image{};
      image.version = PNG_IMAGE_VERSION;
      if (!png_image_begin_read_from_file(&image, path.c_str())) {
        state.SkipWithError("png does not decode");
        return;
      }
      image.format = PNG_FORMAT_RGBA;
      // The size macro needs the width and height from the header and the format set just above.
      // Here it gives 128 * 128 * 4 = 65536 bytes, and later resizes to that size allocate
      // nothing.
      pixels.resize(PNG_IMAGE_SIZE(image));
      png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
      benchmark::DoNotOptimize(pixels.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kStickers);
}
BENCHMARK(BM_MarloMaterialRapidjsonLibpng)->Unit(benchmark::kMillisecond);

}  // namespace
