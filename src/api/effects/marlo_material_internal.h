// What the material downloads share with their tests.
#ifndef API_EFFECTS_MARLO_MATERIAL_INTERNAL_H_
#define API_EFFECTS_MARLO_MATERIAL_INTERNAL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "api/effects/marlo_material.h"

// The path of `type`'s default pack under the content-delivery host; for
// the model pack by the edition in `version`. "" when there is none.
std::string MarloMaterialDefaultPath(uint64_t type, const std::string& version);

// The folder of the recorded model pack that the algorithms of kind `biz`
// read (what setAlgModelPath points them at); "" when no pack is recorded
// or the edition's pack has no folder for the kind.
std::string MarloMaterialModelFolder(int biz);

// An instance of its own for each test: the shared one keeps its addresses
// and its first-request mark for the process.
struct MarloMaterialTesting {
  static std::shared_ptr<MarloMaterial> Make() {
    return std::shared_ptr<MarloMaterial>(new MarloMaterial());
  }
};

#endif  // API_EFFECTS_MARLO_MATERIAL_INTERNAL_H_
