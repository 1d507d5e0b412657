// Material packs of the effects engine: the material types and their names,
// the folder where unpacked packs are recorded, and the model folders the
// vision algorithms read, pointed at the unpacked model pack.
//
//   std::string models = MarloMaterial::sharedInstance()->getMaterialPath(
//       kMarloMaterialTypeModel);   // "" until a pack was unpacked
#ifndef API_EFFECTS_MARLO_MATERIAL_H_
#define API_EFFECTS_MARLO_MATERIAL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/tavo_export.h"

enum MarloMaterialType : uint64_t {
  kMarloMaterialTypeModel = 0,
  kMarloMaterialTypeSticker = 1,
  kMarloMaterialTypeLUT = 2,
  kMarloMaterialTypeMakeup = 3,
  kMarloMaterialTypeBackground = 4,
};

class TAVO_EXPORT MarloMaterial {
 public:
  // The value materialType gives an unknown name.
  static constexpr uint64_t kUnknownType = UINT64_MAX;

  static const std::shared_ptr<MarloMaterial>& sharedInstance();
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

 private:
  MarloMaterial() = default;
};

#endif  // API_EFFECTS_MARLO_MATERIAL_H_
