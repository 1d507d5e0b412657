// Readers of the engine's own small formats: mesh text files (a count line,
// then one "x y z" vertex or "a b c" triangle per line), the blend-mode
// names the shader generators use, and the check of 4:2:0 image records.
#ifndef MARLO_ENGINE_COMMON_H_
#define MARLO_ENGINE_COMMON_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "marlo/engine/math_types.h"

namespace marlo {

class FileUtil;

// Appends up to the announced number of vertices (w = 1), stopping early at
// the end of the file; a line that does not scan repeats the previous
// values. Returns the list's size, or 0 when the file cannot be opened.
size_t LoadFloat3List(FileUtil* file_util,
                      const std::string& name,
                      std::vector<Vec4>* list);
// The same for triangles: three values per line; returns the list's size.
size_t LoadInt3List(FileUtil* file_util,
                    const std::string& name,
                    std::vector<uint16_t>* list);
// The same without narrowing, for callers that check the indices first.
size_t LoadInt3List(FileUtil* file_util,
                    const std::string& name,
                    std::vector<int32_t>* list);

// "BlendNormal" for 0 ... "BlendLabMix" for 31, "BlendMax" for 999, else "".
const char* BlendModeName(int code);

// The record the YUV-to-RGB component hands over.
struct PlanarImage {
  uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t format = 0;
};

inline constexpr uint8_t kPlanarI420 = 28;
inline constexpr uint8_t kPlanarNV21 = 29;
inline constexpr uint8_t kPlanarNV12 = 30;

// False for null or empty records and for odd sizes of 4:2:0 formats; fills
// in missing chroma pointers of contiguous 4:2:0 buffers.
bool CheckYUV420Buffer(PlanarImage* image);

}  // namespace marlo

#endif  // MARLO_ENGINE_COMMON_H_
