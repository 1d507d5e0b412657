/*
 * Reads mesh lists from text files, names blend modes and completes the plane pointers of YUV
 * 4:2:0 images. The mesh loaders share one path: OpenMesh opens the file and takes the count from
 * its first line, then the loader reads up to that many lines of three numbers and stops early
 * when the file ends. They append to the caller's list and return its whole size, earlier entries
 * included, but 0 when the file cannot be opened. The blend and image functions stand alone and
 * keep no state.
 */
#include "marlo/engine/common.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <memory>

#include "marlo/engine/fileutil.h"
#include "marlo/engine/logger.h"

namespace marlo {

namespace {

// Includes the terminating zero. A line of more than 255 characters makes getline fail, which ends
// the load at that point.
constexpr int kLineSize = 256;

// Leading decimal number of `line` (0 when none), clamped to int.
int LeadingInt(const char* line) {
  // strtol limits itself to the range of long, which can be wider than int, hence the clamping.
  const long v = strtol(line, nullptr, 10);
  if (v > INT_MAX)
    return INT_MAX;
  if (v < INT_MIN)
    return INT_MIN;
  return static_cast<int>(v);
}

// Scans up to three integers as "%d%d%d" does, without its undefined
// behaviour on out-of-range numbers (clamped instead). Returns how many were
// read; the others are left as they were.
int ScanInt3(const char* line, int out[3]) {
  const char* p = line;
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    const long v = strtol(p, &end, 10);
    // No number was found at this position. For "12 34" the third pass ends here: 2 is returned
    // and out[2] is untouched.
    if (end == p)
      return i;
    out[i] = v > INT_MAX   ? INT_MAX
             : v < INT_MIN ? INT_MIN
                           : static_cast<int>(v);
    p = end;
  }
  return 3;
}

// Count line first; null when the file cannot be opened.
std::unique_ptr<std::ifstream> OpenMesh(FileUtil* file_util,
                                        const std::string& name,
                                        int* count) {
  if (!file_util)
    return nullptr;
  auto in = file_util->OpenInputStream(name, std::ios::in);
  if (!in)
    return nullptr;
  char line[kLineSize] = "";
  // An empty file gives count 0 but still a stream, so callers tell it apart from a file that
  // cannot be opened. On return the stream stands at the first data line.
  in->getline(line, kLineSize);
  *count = in->fail() ? 0 : LeadingInt(line);
  return in;
}

}  // namespace

size_t LoadFloat3List(FileUtil* file_util,
                      const std::string& name,
                      std::vector<Vec4>* list) {
  int count = 0;
  auto in = OpenMesh(file_util, name, &count);
  if (!in)
    return 0;
  // Only x, y and z are read from the file; w stays 1 for each entry.
  Vec4 v{0, 0, 0, 1};
  char line[kLineSize];
  for (int i = 0; i < count; ++i) {
    if (!in->getline(line, kLineSize))
      break;
    sscanf(line, "%f%f%f", &v.x, &v.y, &v.z);
    list->push_back(v);
  }
  return list->size();
}

namespace {

template <class T>
size_t LoadInt3ListOf(FileUtil* file_util,
                      const std::string& name,
                      std::vector<T>* list) {
  int count = 0;
  auto in = OpenMesh(file_util, name, &count);
  if (!in)
    return 0;
  int t[3] = {0, 0, 0};
  char line[kLineSize];
  for (int i = 0; i < count; ++i) {
    if (!in->getline(line, kLineSize))
      break;
    ScanInt3(line, t);
    // The cast to uint16_t keeps the low 16 bits, so 70000 would become 4464. Meshes with indices
    // above 65535 need the int32_t overload.
    list->push_back(static_cast<T>(t[0]));
    list->push_back(static_cast<T>(t[1]));
    list->push_back(static_cast<T>(t[2]));
  }
  return list->size();
}

}  // namespace

size_t LoadInt3List(FileUtil* file_util,
                    const std::string& name,
                    std::vector<uint16_t>* list) {
  return LoadInt3ListOf(file_util, name, list);
}

size_t LoadInt3List(FileUtil* file_util,
                    const std::string& name,
                    std::vector<int32_t>* list) {
  return LoadInt3ListOf(file_util, name, list);
}

// The code is the position in the table, 0 for BlendNormal to 31 for BlendLabMix, so the order
// must not change. Code 999 lies outside it; unknown codes give an empty string, never null.
const char* BlendModeName(int code) {
  static const char* const kNames[] = {
      "BlendNormal",     "BlendLighten",     "BlendDarken",
      "BlendMultiply",   "BlendDivide",      "BlendAverage",
      "BlendAdd",        "BlendSubtract",    "BlendDifference",
      "BlendNegation",   "BlendExclusion",   "BlendScreen",
      "BlendOverlay",    "BlendSoftLight",   "BlendHardLight",
      "BlendColorDodge", "BlendColorBurn",   "BlendLinearDodge",
      "BlendLinearBurn", "BlendLinearLight", "BlendVividLight",
      "BlendPinLight",   "BlendHardMix",     "BlendReflect",
      "BlendGlow",       "BlendPhoenix",     "BlendHue",
      "BlendSaturation", "BlendLuminosity",  "BlendColor",
      "BlendCurve",      "BlendLabMix"};
  if (code >= 0 && code < static_cast<int>(sizeof(kNames) / sizeof(kNames[0])))
    return kNames[code];
  if (code == 999)
    return "BlendMax";
  return "";
}

bool CheckYUV420Buffer(PlanarImage* image) {
  if (!image || image->width * image->height == 0)
    return false;
  if (image->format != kPlanarI420 && image->format != kPlanarNV12 &&
      image->format != kPlanarNV21) {
    // Other formats have no chroma layout to check here and pass unchanged.
    return true;
  }
  if (image->width % 2 || image->height % 2) {
    MARLO_ASSERT_FAILED("error YUV420 buffer");
    return false;
  }
  if (image->planes[1])
    return true;
  // Nothing to place the chroma planes after.
  if (!image->planes[0])
    return false;
  // Chroma is taken to follow the luma without padding. A 4x2 I420 image has 8 luma bytes, so
  // planes[1] starts at 8 and planes[2] at 8 * 5 / 4 = 10. Even sides make luma a multiple of 4,
  // so the division is exact. The interleaved formats need planes[1] only.
  const size_t luma = static_cast<size_t>(image->width) * image->height;
  image->planes[1] = image->planes[0] + luma;
  if (image->format == kPlanarI420)
    image->planes[2] = image->planes[0] + luma * 5 / 4;
  return true;
}

}  // namespace marlo
