#include "api/effects/marlo_material.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "api/effects/marlo_engine.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/engine/beauty_media_engine.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/user_dirs.h"

namespace {

constexpr const char* kTypeNames[] = {
    "MarloMaterialTypeModel", "MarloMaterialTypeSticker",
    "MarloMaterialTypeLUT", "MarloMaterialTypeMakeup",
    "MarloMaterialTypeBackground"};
constexpr char kDefaultTypeName[] = "MarloMaterialTypeDefault";

struct ModelFolder {
  int biz;
  const char* folder;
};
struct Edition {
  const char* suffix;
  std::vector<ModelFolder> folders;
};

// Searched in this order; the first suffix found in the version wins.
const std::vector<Edition>& Editions() {
  static const std::vector<Edition> kEditions = {
      {"-pro", {{0, "/nexa"}}},
      {"-ultimate", {{0, "/nexa"}}},
      {"-full",
       {{0, "/nexa"},
        {10, "/bokeh"},
        {13, "/pose"},
        {23, "/autofaceshape"},
        {14, "/nexa_hand"},
        {21, "/nexa_hand"},
        {22, "/hair_segment"}}},
      {"-segment", {{10, "/bokeh"}}},
      {"-recognition", {{14, "/nexa_hand"}, {21, "/nexa_hand"}}},
  };
  return kEditions;
}

}  // namespace

const std::shared_ptr<MarloMaterial>& MarloMaterial::sharedInstance() {
  static const std::shared_ptr<MarloMaterial> instance(new MarloMaterial());
  return instance;
}

std::string MarloMaterial::downloadRecordPath() {
  std::string path = platform::UserDocumentsDir() + "marlo_material";
  makeDirExist(path);
  return path;
}

std::optional<std::string> MarloMaterial::makeDirExist(
    const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return std::nullopt;
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error)
    return error.message();
  return std::nullopt;
}

std::string MarloMaterial::materialTypeStr(uint64_t type) {
  return type < std::size(kTypeNames) ? kTypeNames[type] : kDefaultTypeName;
}

uint64_t MarloMaterial::materialType(const std::string& name) {
  for (uint64_t t = 0; t < std::size(kTypeNames); ++t) {
    if (name == kTypeNames[t])
      return t;
  }
  return kUnknownType;
}

std::string MarloMaterial::getMaterialPath(uint64_t type) {
  std::optional<platform::UserDefaults::Value> stored =
      platform::UserDefaults::Standard().ObjectForKey(materialTypeStr(type));
  const std::string* relative =
      stored ? std::get_if<std::string>(&*stored) : nullptr;
  if (!relative || relative->empty())
    return "";
  return downloadRecordPath() + *relative;
}

void MarloMaterial::setAlgModelPath(void* engine) {
  auto* fx = static_cast<marlo::BeautyMediaEngine*>(engine);
  if (!fx || !fx->GetAlgEngine())
    return;
  const std::string root = getMaterialPath(kMarloMaterialTypeModel);
  // Bare sub-folder names would point at the file-system root: without a
  // recorded pack the algorithms keep their folders under the resource root.
  if (root.empty())
    return;
  const std::string version = MarloEngine::getVersion();
  for (const Edition& edition : Editions()) {
    if (version.find(edition.suffix) == std::string::npos)
      continue;
    for (const ModelFolder& f : edition.folders)
      fx->GetAlgEngine()->SetAlgModelPath(f.biz, root + f.folder);
    return;
  }
}
