/*
 * Formats the warnings for a duplicate id and an erased id, so object_map.h needs no logging
 * header itself.
 */
#include "render/object_map.h"

#include "core/duv_log.h"

namespace avcore {
namespace {

constexpr char kObjectMapTag[] = "VideoRender";

}  // namespace

void LogObjectMapDuplicate(int32_t id) {
  DUV_LOGW(kObjectMapTag, "video render vid has id %d", id);
}

void LogObjectMapErase(int32_t id) {
  DUV_LOGW(kObjectMapTag, "video render vid erase id %d", id);
}

}  // namespace avcore
