#include "netsdk/signaling/rtp_extension_types.h"

#include <set>

namespace zephnet {

namespace {

// Built once, on first use; read-only afterwards.
const std::set<int32_t>& AudioTypes() {
  static const std::set<int32_t>* const types = new std::set<int32_t>{1, 4, 9};
  return *types;
}

const std::set<int32_t>& VideoTypes() {
  static const std::set<int32_t>* const types =
      new std::set<int32_t>{1, 5, 7, 10};
  return *types;
}

}  // namespace

bool IsAudioExtensionType(int32_t type) {
  return AudioTypes().count(type) != 0;
}

bool IsVideoExtensionType(int32_t type) {
  return VideoTypes().count(type) != 0;
}

}  // namespace zephnet
