/*
 * Finds, downloads and records material packs, and tells the algorithms where the unpacked models
 * lie. requestMaterial resolves a type to a URL and starts the download manager; its reports come
 * back through ResinCallbackImpl, are mapped from URL to type again, and end in a path stored in
 * the user defaults. getMaterialPath reads that record, and the model folders are built from it
 * and the engine's edition. The URL table and download list are guarded by one recursive mutex,
 * the host by another, and the delegate is called on the main queue. Hosts and URLs should be set
 * before the first request.
 */
#include "api/effects/marlo_material.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>
#include <vector>

#include "api/effects/marlo_engine.h"
#include "api/effects/marlo_material_internal.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/engine/logger.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/user_dirs.h"
#include "resin/resin_manager.h"

namespace {

// Indexed by MarloMaterialType. The names are also the keys of the URL table and of the user
// defaults, so renaming one loses the pack already recorded under it.
constexpr const char* kTypeNames[] = {
    "MarloMaterialTypeModel", "MarloMaterialTypeSticker",
    "MarloMaterialTypeLUT", "MarloMaterialTypeMakeup",
    "MarloMaterialTypeBackground"};
constexpr char kDefaultTypeName[] = "MarloMaterialTypeDefault";

// Indexed by MarloMaterialType as well. Entry 0 is null and must not be turned into a string, so
// MarloMaterialDefaultPath handles the model type before it reads this table.
constexpr const char* kDefaultPaths[] = {
    nullptr,  // the model pack: by edition
    "/sdk-resource-marlo/resource/sticker.zip",
    "/sdk-resource-marlo/resource/lookups.zip",
    "/sdk-resource-marlo/resource/makeup.zip",
    "/sdk-resource-marlo/resource/background.zip"};

// The folder starts with a slash and is appended directly to the root of the unpacked pack.
struct ModelFolder {
  int biz;
  const char* folder;
};
struct Edition {
  const char* suffix;
  const char* model_pack;
  std::vector<ModelFolder> folders;
};

// Searched in this order; the first suffix found in the version wins.
const std::vector<Edition>& Editions() {
  static const std::vector<Edition> kEditions = {
      {"-pro", "/sdk-resource-marlo/model/v020300/ios_pro.zip", {{0, "/nexa"}}},
      {"-ultimate",
       "/sdk-resource-marlo/model/v020300/ios_ultimate.zip",
       {{0, "/nexa"}}},
      {"-full",
       "/sdk-resource-marlo/model/v020300/ios_full.zip",
       {{0, "/nexa"},
        {10, "/bokeh"},
        {13, "/pose"},
        {23, "/autofaceshape"},
        {14, "/nexa_hand"},
        {21, "/nexa_hand"},
        {22, "/hair_segment"}}},
      {"-segment",
       "/sdk-resource-marlo/model/v020300/ios_segment.zip",
       {{10, "/bokeh"}}},
      {"-recognition",
       "/sdk-resource-marlo/model/v020300/ios_recognition.zip",
       {{14, "/nexa_hand"}, {21, "/nexa_hand"}}},
  };
  return kEditions;
}

// Matches the suffix anywhere in the version, so "1.0-pro-full" gives the "-pro" entry, which
// comes first. The pointer leads into a static table and stays valid; null means no edition
// matches.
const Edition* FindEdition(const std::string& version) {
  for (const Edition& edition : Editions()) {
    if (version.find(edition.suffix) != std::string::npos)
      return &edition;
  }
  return nullptr;
}

// Allocated once and not freed, so threads still running while the process exits find it usable.
std::mutex& MaterialHostMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// The caller must hold MaterialHostMutex for as long as it uses the reference.
std::string& MaterialHostLocked() {
  static std::string* host = new std::string;
  return *host;
}

// Removes each occurrence of `what`. An empty `what` would match without shortening the text and
// loop forever, hence the early return. The search resumes where text was erased, so with "ab" the
// text "ababx" becomes "abx" and then "x".
void ReplaceAll(std::string& text, const std::string& what) {
  if (what.empty())
    return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at))
    text.erase(at, what.size());
}

}  // namespace

// Gives the part of the address after the host, or "" for a type outside the table or a model pack
// whose version names no edition.
std::string MarloMaterialDefaultPath(uint64_t type,
                                     const std::string& version) {
  if (type == kMarloMaterialTypeModel) {
    const Edition* edition = FindEdition(version);
    return edition ? edition->model_pack : "";
  }
  return type < std::size(kDefaultPaths) ? kDefaultPaths[type] : "";
}

// Reports of the download manager, passed on to the material object, which
// outlives it.
class MarloMaterial::ResinCallbackImpl : public resin::ResinCallback {
 public:
  explicit ResinCallbackImpl(MarloMaterial* material) : material_(material) {}
  void OnComplete(int32_t code,
                  const std::string& url,
                  const std::string& file_name,
                  const std::string& target_folder,
                  std::vector<std::string> files) override {
    // `files` is copied here rather than moved, because the material object needs it next.
    resin::ResinCallback::OnComplete(code, url, file_name, target_folder,
                                     files);
    material_->OnComplete(url, target_folder, files);
  }
  void OnProgress(int32_t code,
                  const std::string& url,
                  const std::string& file_name,
                  const std::string& target_folder,
                  uint32_t downloaded,
                  uint32_t total) override {
    resin::ResinCallback::OnProgress(code, url, file_name, target_folder,
                                     downloaded, total);
    material_->OnProgress(url, downloaded, total);
  }
  void OnFailed(int32_t code,
                const std::string& url,
                const std::string& file_name,
                const std::string& target_folder,
                const std::string& message) override {
    resin::ResinCallback::OnFailed(code, url, file_name, target_folder,
                                   message);
    // The code and message stop here: the delegate learns the type that failed, not the reason.
    material_->OnFailed(url);
  }

 private:
  MarloMaterial* const material_;
};

const std::shared_ptr<MarloMaterial>& MarloMaterial::sharedInstance() {
  // The constructor is private, so make_shared could not call it.
  static const auto* instance =
      new std::shared_ptr<MarloMaterial>(new MarloMaterial());
  return *instance;
}

MarloMaterial::MarloMaterial() = default;
MarloMaterial::~MarloMaterial() = default;

void MarloMaterial::SetHost(const std::string& base_url) {
  std::lock_guard<std::mutex> lock(MaterialHostMutex());
  // The default paths begin with a slash, so the base should not end with one. Types whose default
  // address was already looked up keep the address under the former host.
  MaterialHostLocked() = base_url;
}

std::string MarloMaterial::Host() {
  std::lock_guard<std::mutex> lock(MaterialHostMutex());
  return MaterialHostLocked();
}

std::string MarloMaterial::downloadRecordPath() {
  // Joined without a separator, so the documents path has to bring its own trailing slash.
  std::string path = platform::UserDocumentsDir() + "marlo_material";
  makeDirExist(path);
  return path;
}

std::optional<std::string> MarloMaterial::makeDirExist(
    const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a folder counts as one. A folder that already exists keeps
  // its permissions.
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return std::nullopt;
  // Each new folder 0700: the materials show which effects the user
  // applies.
  if (!platform::MakePrivateDirs(path))
    return std::string("cannot make folder ") + path;
  return std::nullopt;
}

std::string MarloMaterial::materialTypeStr(uint64_t type) {
  return type < std::size(kTypeNames) ? kTypeNames[type] : kDefaultTypeName;
}

// Reverses materialTypeStr for names in the table. The default name is not there, so it gives
// kUnknownType.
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
  // A stored value that is not a string is treated as if nothing were recorded.
  const std::string* relative =
      stored ? std::get_if<std::string>(&*stored) : nullptr;
  if (!relative || relative->empty())
    return "";
  // The stored part is relative and begins with a slash. Because the record folder is put in front
  // at each call, a pack is still found if the documents folder moves.
  return downloadRecordPath() + *relative;
}

std::string MarloMaterialModelFolder(int biz) {
  const std::string root =
      MarloMaterial::sharedInstance()->getMaterialPath(kMarloMaterialTypeModel);
  const Edition* edition = FindEdition(MarloEngine::getVersion());
  if (root.empty() || !edition)
    return "";
  // With "-full", biz 13 gives the root plus "/pose"; with "-segment" the same number is not
  // listed and gives "".
  for (const ModelFolder& f : edition->folders) {
    if (f.biz == biz)
      return root + f.folder;
  }
  return "";
}

void MarloMaterial::setAlgModelPath(void* engine) {
  // The cast checks nothing, so `engine` must really point to a marlo::BeautyMediaEngine or be
  // null.
  auto* fx = static_cast<marlo::BeautyMediaEngine*>(engine);
  if (!fx || !fx->GetAlgEngine())
    return;
  const std::string root = getMaterialPath(kMarloMaterialTypeModel);
  // Bare sub-folder names would point at the file-system root: without a
  // recorded pack the algorithms keep their folders under the resource root.
  if (root.empty())
    return;
  const Edition* edition = FindEdition(MarloEngine::getVersion());
  if (!edition)
    return;
  for (const ModelFolder& f : edition->folders)
    fx->GetAlgEngine()->SetAlgModelPath(f.biz, root + f.folder);
}

void MarloMaterial::setMaterialURL(uint64_t type, const std::string& url) {
  if (url.empty())
    return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (has_request_)
    MARLO_LOG(6, "%s", kLateUrlMessage);
  // Types outside the name table share the default name as their key, so setting a URL for one
  // replaces that of another.
  material_dict_[materialTypeStr(type)] = url;
}

std::optional<std::string> MarloMaterial::getMaterialURL(uint64_t type) {
  const std::string name = materialTypeStr(type);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = material_dict_.find(name);
  if (it == material_dict_.end()) {
    // Takes the host mutex while mutex_ is held. The host functions never take mutex_, so the two
    // cannot deadlock.
    const std::string host = Host();
    const std::string path =
        MarloMaterialDefaultPath(type, MarloEngine::getVersion());
    // Without a configured host there is no default address at all.
    if (host.empty() || path.empty())
      return std::nullopt;
    // The default has to be kept: getMaterialType searches this table to turn the URL in a
    // download report back into its type.
    it = material_dict_.emplace(name, host + path).first;
  }
  return it->second;
}

uint64_t MarloMaterial::getMaterialType(const std::string& url) {
  if (url.empty())
    return kUnknownType;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // If two types share an address, the first in the order of their names wins, for example
  // Background before Sticker.
  for (const auto& [name, address] : material_dict_) {
    if (address == url)
      return materialType(name);
  }
  return kUnknownType;
}

bool MarloMaterial::requestMaterial(uint64_t type) {
  if (!getMaterialPath(type).empty())
    return false;
  const std::optional<std::string> url = getMaterialURL(type);
  if (!url || url->empty())
    return false;
  {
    // Looking for the URL and adding it happen under one lock, so two threads asking for the same
    // pack cannot both start a download.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const std::string& u : downloading_urls_) {
      if (u == *url)
        return true;
    }
    downloading_urls_.push_back(*url);
  }
  // Configured on the first download rather than at creation: engines that
  // only read the records start no download threads.
  static std::once_flag configured;
  std::call_once(configured, [] {
    resin::ResinManager::GetInstance().Init(
        {"", "", "", "", "", downloadRecordPath()});
  });
  resin::ResinManager& manager = resin::ResinManager::GetInstance();
  // Set before the download starts, so that its first report already has a receiver.
  manager.SetCallback(getResinCallback());
  // Called without mutex_ held, so download threads can take it for their reports while this call
  // is still running.
  manager.DownloadResourceByUrl(*url, true, "", "");
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  has_request_ = true;
  return true;
}

// Creates the receiver on first use and returns the same pointer afterwards. This object owns it,
// so callers must not delete it.
resin::ResinCallback* MarloMaterial::getResinCallback() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!resin_callback_)
    resin_callback_ = std::make_unique<ResinCallbackImpl>(this);
  return resin_callback_.get();
}

void MarloMaterial::setDelegate(
    const std::shared_ptr<MarloMaterialDelegate>& delegate) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Held weakly: the caller has to keep the delegate alive, and once it is gone reports are
  // dropped.
  delegate_ = delegate;
}

std::shared_ptr<MarloMaterialDelegate> MarloMaterial::delegate() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return delegate_.lock();
}

std::map<std::string, std::string> MarloMaterial::materialDict() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return material_dict_;
}

bool MarloMaterial::hasRequest() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return has_request_;
}

std::vector<std::string> MarloMaterial::downloadingUrls() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return downloading_urls_;
}

void MarloMaterial::RemoveDownloading(const std::string& url) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::erase(downloading_urls_, url);
}

// The record is written before the delegate is told, so getMaterialPath already finds the pack
// inside marloMaterialOnReady. With an unknown URL or an empty file list nothing is recorded, yet
// the delegate is still called.
void MarloMaterial::OnComplete(const std::string& url,
                               const std::string& target_folder,
                               const std::vector<std::string>& files) {
  RemoveDownloading(url);
  const uint64_t type = getMaterialType(url);
  if (type != kUnknownType && !files.empty()) {
    // Just the first file is recorded, without the record folder: "/docs/marlo_material/a" and
    // "model" become "/a/model".
    std::string path = target_folder + "/" + files.front();
    ReplaceAll(path, downloadRecordPath());
    platform::UserDefaults::Standard().SetObject(materialTypeStr(type), path);
  }
  if (std::shared_ptr<MarloMaterialDelegate> d = delegate()) {
    // The block holds a strong reference, so the delegate lives until the main queue has run it.
    platform::dispatch_async(platform::dispatch_get_main_queue(),
                             [d, type] { d->marloMaterialOnReady(type); });
  }
}

// Both sizes are converted to float before dividing, so 512 of 2048 gives 0.25 where integer
// division would give 0.
void MarloMaterial::OnProgress(const std::string& url,
                               uint32_t current,
                               uint32_t total) {
  const uint64_t type = getMaterialType(url);
  std::shared_ptr<MarloMaterialDelegate> d = delegate();
  if (!d)
    return;
  // Not a number would reach the delegate while the total is unknown.
  const float progress =
      total == 0 ? 0.0f
                 : static_cast<float>(current) / static_cast<float>(total);
  platform::dispatch_async(
      platform::dispatch_get_main_queue(), [d, type, current, total, progress] {
        d->marloMaterialOnProgress(type, current, total, progress);
      });
}

void MarloMaterial::OnFailed(const std::string& url) {
  // Done before the delegate hears of the failure, so a new requestMaterial from
  // marloMaterialOnError starts a download instead of being taken for one under way.
  RemoveDownloading(url);
  const uint64_t type = getMaterialType(url);
  if (std::shared_ptr<MarloMaterialDelegate> d = delegate()) {
    platform::dispatch_async(platform::dispatch_get_main_queue(),
                             [d, type] { d->marloMaterialOnError(type); });
  }
}
