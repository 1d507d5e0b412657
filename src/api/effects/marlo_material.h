// Material packs of the effects engine: the material types and their names,
// the folder where unpacked packs are recorded, the model folders the vision
// algorithms read, pointed at the unpacked model pack, and the downloads
// that fetch and unpack packs, reported to a delegate on the main queue.
//
//   MarloMaterial::SetHost("https://cdn.example");  // default addresses
//   auto material = MarloMaterial::sharedInstance();
//   material->setDelegate(my_delegate);
//   material->requestMaterial(kMarloMaterialTypeSticker);
//   std::string models = material->getMaterialPath(
//       kMarloMaterialTypeModel);   // "" until a pack was unpacked
#ifndef API_EFFECTS_MARLO_MATERIAL_H_
#define API_EFFECTS_MARLO_MATERIAL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/tavo_export.h"

namespace resin {
class ResinCallback;
}

enum MarloMaterialType : uint64_t {
  kMarloMaterialTypeModel = 0,
  kMarloMaterialTypeSticker = 1,
  kMarloMaterialTypeLUT = 2,
  kMarloMaterialTypeMakeup = 3,
  kMarloMaterialTypeBackground = 4,
};

// Told about downloads, always on the main queue. Each method does nothing
// unless overridden.
class TAVO_EXPORT MarloMaterialDelegate {
 public:
  virtual ~MarloMaterialDelegate() = default;
  virtual void marloMaterialOnReady(uint64_t type) {}
  // `progess` is current / total, 0 while the total is unknown.
  virtual void marloMaterialOnProgress(uint64_t type,
                                       uint32_t currentSize,
                                       uint32_t totalSize,
                                       float progess) {}
  virtual void marloMaterialOnError(uint64_t type) {}
};

class TAVO_EXPORT MarloMaterial {
 public:
  // The value materialType gives an unknown name.
  static constexpr uint64_t kUnknownType = UINT64_MAX;
  static constexpr char kLateUrlMessage[] =
      "You must call setMaterialUrl(MaterialType, String) before "
      "requestMaterial(MaterialType)";

  // The content-delivery base ("https://host[:port]") that the default
  // addresses of the types lie under. Empty (the default): no type has a
  // default address, only the ones set with setMaterialURL.
  static void SetHost(const std::string& base_url);
  static std::string Host();

  // Never destroyed: download threads may report while the process exits.
  static const std::shared_ptr<MarloMaterial>& sharedInstance();
  ~MarloMaterial();
  // "marlo_material" in the application's documents folder, made when
  // missing.
  static std::string downloadRecordPath();
  // Makes the folder with its parents when nothing (or no folder) is
  // there; the error text, or nothing.
  static std::optional<std::string> makeDirExist(const std::string& path);
  static std::string materialTypeStr(uint64_t type);
  static uint64_t materialType(const std::string& name);

  // The record folder followed by the path recorded for `type`; "" when
  // none is recorded. The disk is not looked at.
  std::string getMaterialPath(uint64_t type);
  // Points the algorithm model folders of `engine` (a
  // marlo::BeautyMediaEngine) at the recorded model pack, by the edition of
  // MarloEngine::getVersion(). With no pack recorded nothing is set, and the
  // algorithms keep their folders under the resource root.
  void setAlgModelPath(void* engine);

  // The address of `type`'s pack. Ignored when empty. Meant to be called
  // before the first request: a later call logs an error and is stored all
  // the same.
  void setMaterialURL(uint64_t type, const std::string& url);
  // The address set for `type`, else its default under the host (which is
  // then kept); nullopt when there is neither.
  std::optional<std::string> getMaterialURL(uint64_t type);
  // The type whose address is `url`; kUnknownType for "" or an address no
  // type has.
  uint64_t getMaterialType(const std::string& url);
  // Starts downloading and unpacking `type`'s pack. False when the pack is
  // already recorded or the type has no address; true when a download
  // started or one for the same address is under way.
  bool requestMaterial(uint64_t type);
  // Receives the download manager's reports; lives as long as this object.
  resin::ResinCallback* getResinCallback();

  void setDelegate(const std::shared_ptr<MarloMaterialDelegate>& delegate);
  std::shared_ptr<MarloMaterialDelegate> delegate();
  std::map<std::string, std::string> materialDict();
  bool hasRequest();
  std::vector<std::string> downloadingUrls();

 private:
  class ResinCallbackImpl;
  friend class ResinCallbackImpl;
  friend struct MarloMaterialTesting;
  MarloMaterial();
  void OnComplete(const std::string& url,
                  const std::string& target_folder,
                  const std::vector<std::string>& files);
  void OnProgress(const std::string& url, uint32_t current, uint32_t total);
  void OnFailed(const std::string& url);
  void RemoveDownloading(const std::string& url);

  // Guards every member below; callbacks arrive on download threads.
  std::recursive_mutex mutex_;
  std::unique_ptr<ResinCallbackImpl> resin_callback_;
  std::weak_ptr<MarloMaterialDelegate> delegate_;
  std::map<std::string, std::string> material_dict_;
  std::vector<std::string> downloading_urls_;
  bool has_request_ = false;
};

#endif  // API_EFFECTS_MARLO_MATERIAL_H_
