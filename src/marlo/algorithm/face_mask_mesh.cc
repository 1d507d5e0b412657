#include "marlo/algorithm/face_mask_mesh.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <ios>
#include <limits>
#include <utility>

#include "marlo/engine/logger.h"

namespace marlo {
namespace algorithm {
namespace {

struct ElementFiles {
  const char* triangles;
  const char* regions;
};
constexpr ElementFiles kElementFiles[kFaceElementCount] = {
    {"/mask/stdface_element_whole.txt", "/res/resource_std/whole.txt"},
    {"/mask/stdface_element_highlight.txt", "/res/resource_std/highlight.txt"},
    {"/mask/stdface_element_eyeball.txt", "/res/resource_std/eyeball.txt"},
    {"/mask/stdface_element_mouth.txt", "/res/resource_std/mouth.txt"},
    {"/mask/stdface_element_eye_brow.txt", "/res/resource_std/eye_brow.txt"},
};

// A line holds at most 255 characters; a longer one is not a mesh file.
constexpr size_t kMaxLineLength = 255;
// More items on one region line than any mesh has: a larger count is a
// damaged file, not a request for millions of lists.
constexpr int kMaxRegionItems = 4096;

// Reads lines of one file and reports refusals with its name and the line.
class LineReader {
 public:
  LineReader(std::istream* in, const std::string& path)
      : in_(in), path_(path) {}

  bool AtEnd() const { return in_->eof(); }
  // False (with a warning) when the line is longer than the limit or the
  // stream fails; a read that meets the end gives an empty line.
  bool Next(std::string* line) {
    line->clear();
    ++line_number_;
    std::getline(*in_, *line);
    if (in_->bad())
      return Refuse("read error");
    if (line->size() > kMaxLineLength)
      return Refuse("line longer than 255 characters");
    return true;
  }
  bool Refuse(const char* why) const { return Refuse(why, line_number_); }
  bool Refuse(const char* why, int line) const {
    MARLO_LOG(5, "face mask file %s line %d: %s", path_.c_str(), line, why);
    return false;
  }
  int line_number() const { return line_number_; }

 private:
  std::istream* in_;
  const std::string& path_;
  int line_number_ = 0;
};

// C library conversions: leading space skipped, stop at the first
// character that cannot continue the number, 0 when there is none.
double ToDouble(const std::string& text) {
  return strtod(text.c_str(), nullptr);
}
// Wide, so that a value is checked before it is narrowed.
long long ToLong(const std::string& text) {
  return strtoll(text.c_str(), nullptr, 10);
}

// Splits at every single space; empty pieces are kept.
std::vector<std::string> SplitSpaces(const std::string& line) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t space = line.find(' ', start);
    pieces.push_back(line.substr(start, space - start));
    if (space == std::string::npos)
      break;
    start = space + 1;
  }
  return pieces;
}

// The count line, then up to that many data lines (stopping at the end of
// the file), each piece passed to `take` with its line number.
template <class Take>
bool ReadCountedFile(LineReader& reader, Take take) {
  std::string line;
  if (!reader.Next(&line))
    return false;
  const long long count = ToLong(line);
  for (long long i = 0; i < count && !reader.AtEnd(); ++i) {
    if (!reader.Next(&line))
      return false;
    for (const std::string& piece : SplitSpaces(line)) {
      if (!take(piece, reader.line_number()))
        return false;
    }
  }
  return true;
}

// The items of one region line: the count before the first ':', then that
// many items, the last one repeated when the line runs out.
bool SplitRegionLine(LineReader& reader,
                     std::string line,
                     std::vector<std::string>* items,
                     int* count) {
  size_t colon = line.find(':');
  const long long n = ToLong(line.substr(0, colon));
  line = colon == std::string::npos ? std::string() : line.substr(colon + 1);
  if (n > kMaxRegionItems)
    return reader.Refuse("count beyond the items a mesh can have");
  *count =
      static_cast<int>(std::max<long long>(n, std::numeric_limits<int>::min()));
  for (long long i = 0; i < n; ++i) {
    colon = line.find(':');
    items->push_back(line.substr(0, colon));
    if (colon != std::string::npos)
      line = line.substr(colon + 1);
  }
  return true;
}

std::vector<std::string> SplitCommas(const std::string& item) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t comma = item.find(',', start);
    fields.push_back(item.substr(start, comma - start));
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  return fields;
}

Vec2 PairItem(const std::string& item) {
  const std::vector<std::string> f = SplitCommas(item);
  const float x = static_cast<float>(ToDouble(f[0]));
  return Vec2{x, f.size() > 1 ? static_cast<float>(ToDouble(f[1])) : x};
}

// Landmark index pairs within the standard face, start <= end; the values
// are checked as read, before they are narrowed.
bool RangeItem(LineReader& reader,
               const std::string& item,
               int line,
               std::vector<int32_t>* out) {
  const std::vector<std::string> f = SplitCommas(item);
  std::vector<long long> values;
  for (const std::string& s : f)
    values.push_back(ToLong(s));
  for (size_t i = 0; i + 1 < values.size(); i += 2) {
    if (values[i] < 0 || values[i] > values[i + 1] ||
        values[i + 1] > kStdFacePointCount) {
      return reader.Refuse("landmark range outside 0..279 or reversed", line);
    }
  }
  for (long long v : values) {
    // An odd last value is ignored by the fitting; keep it in range anyway.
    out->push_back(
        static_cast<int32_t>(std::clamp<long long>(v, -1, kStdFacePointCount)));
  }
  return true;
}

std::vector<float> FloatListItem(const std::string& item) {
  std::vector<float> out;
  for (const std::string& s : SplitCommas(item))
    out.push_back(static_cast<float>(ToDouble(s)));
  return out;
}

bool ReadRegionFile(LineReader& reader, FaceMeshData& mesh) {
  mesh.region_extents.clear();
  mesh.region_origins.clear();
  mesh.region_ranges.clear();
  mesh.box_ranges.clear();
  mesh.box_tex_rects.clear();
  for (int l = 1; l <= 5; ++l) {
    std::string line;
    if (!reader.AtEnd() && !reader.Next(&line))
      return false;
    std::vector<std::string> items;
    int count = 0;
    if (!SplitRegionLine(reader, line, &items, &count))
      return false;
    for (const std::string& item : items) {
      switch (l) {
        case 1:
          mesh.region_extents.push_back(PairItem(item));
          break;
        case 2:
          mesh.region_ranges.emplace_back();
          if (!RangeItem(reader, item, l, &mesh.region_ranges.back()))
            return false;
          break;
        case 3:
          mesh.box_ranges.emplace_back();
          if (!RangeItem(reader, item, l, &mesh.box_ranges.back()))
            return false;
          break;
        case 4:
          mesh.box_tex_rects.push_back(FloatListItem(item));
          break;
        case 5:
          mesh.region_origins.push_back(PairItem(item));
          break;
      }
    }
    if (l == 2)
      mesh.region_count = count;
    if (l == 3)
      mesh.box_count = count;
  }
  // Every region and box used has what the fitting reads for it; an empty
  // extent would divide the texture plane by zero.
  const size_t regions = static_cast<size_t>(std::max(mesh.region_count, 0));
  const size_t boxes = static_cast<size_t>(std::max(mesh.box_count, 0));
  if (mesh.region_extents.size() < regions)
    return reader.Refuse("fewer extents than regions", 1);
  for (size_t e = 0; e < regions; ++e) {
    const Vec2& x = mesh.region_extents[e];
    if (!std::isfinite(x.x) || !std::isfinite(x.y) || x.x == 0.f ||
        x.y == 0.f) {
      return reader.Refuse("region extent empty or not finite", 1);
    }
  }
  if (mesh.region_origins.size() < regions)
    return reader.Refuse("fewer origins than regions", 5);
  if (mesh.box_tex_rects.size() < boxes)
    return reader.Refuse("fewer texture rectangles than boxes", 4);
  for (size_t b = 0; b < boxes; ++b) {
    if (mesh.box_tex_rects[b].size() < 4)
      return reader.Refuse("texture rectangle without four values", 4);
  }
  return true;
}

std::unique_ptr<std::istream> Open(const FaceMeshContext& context,
                                   const std::string& path) {
  if (!context.open_file)
    return nullptr;
  return context.open_file(path, static_cast<uint32_t>(std::ios_base::in));
}

// Reads the three files as element `element` and checks them together.
bool ParseElement(FaceMeshContext& context,
                  const std::string& point_file,
                  const std::string& triangle_file,
                  const std::string& region_file,
                  int element) {
  FaceMeshData& mesh = context.mesh;
  if (!point_file.empty()) {
    std::unique_ptr<std::istream> in = Open(context, point_file);
    if (!in)
      return false;
    LineReader reader(in.get(), point_file);
    mesh.std_points.clear();
    if (!ReadCountedFile(reader, [&](const std::string& s, int) {
          mesh.std_points.push_back(static_cast<float>(ToDouble(s)));
          return true;
        })) {
      return false;
    }
    if (mesh.std_points.size() < 2u * kStdFacePointCount)
      return reader.Refuse("fewer than 280 points", 1);
  }
  // Line of each triangle value, to name it when the count of vertices is
  // known (after the region file).
  std::vector<int> triangle_lines;
  std::vector<long long> triangle_values;
  if (!triangle_file.empty()) {
    std::unique_ptr<std::istream> in = Open(context, triangle_file);
    if (!in)
      return false;
    LineReader reader(in.get(), triangle_file);
    mesh.triangle_indices.clear();
    if (!ReadCountedFile(reader, [&](const std::string& s, int line) {
          triangle_values.push_back(ToLong(s));
          triangle_lines.push_back(line);
          return true;
        })) {
      return false;
    }
  }
  if (!region_file.empty()) {
    std::unique_ptr<std::istream> in = Open(context, region_file);
    if (!in)
      return false;
    LineReader reader(in.get(), region_file);
    if (!ReadRegionFile(reader, mesh))
      return false;
  }
  const int vertices = FaceMeshVertexCount(mesh, element);
  if (element == kFaceElementMouth && vertices < kMouthAlphaVertexCount) {
    MARLO_LOG(5, "face mask file %s: mouth with %d vertices, fewer than %d",
              region_file.c_str(), vertices, kMouthAlphaVertexCount);
    return false;
  }
  if (!triangle_file.empty()) {
    for (size_t i = 0; i < triangle_values.size(); ++i) {
      if (triangle_values[i] < 0 || triangle_values[i] >= vertices) {
        MARLO_LOG(5,
                  "face mask file %s line %d: triangle index %lld outside "
                  "the %d vertices of a face",
                  triangle_file.c_str(), triangle_lines[i], triangle_values[i],
                  vertices);
        return false;
      }
    }
    for (long long v : triangle_values)
      mesh.triangle_indices.push_back(static_cast<int16_t>(v));
  }
  return true;
}

}  // namespace

void FaceMeshContext::Release() {
  element_meshes.clear();
  mesh = FaceMeshData();
  open_file = nullptr;
}

std::string FaceElementTriangleFile(int element) {
  return element >= 0 && element < kFaceElementCount
             ? kElementFiles[element].triangles
             : "";
}

std::string FaceElementRegionFile(int element) {
  return element >= 0 && element < kFaceElementCount
             ? kElementFiles[element].regions
             : "";
}

int FaceMeshVertexCount(const FaceMeshData& mesh, int element) {
  long long count = 0;
  const int regions =
      std::min<int>(mesh.region_count, mesh.region_ranges.size());
  for (int e = 0; e < regions; ++e) {
    const std::vector<int32_t>& r = mesh.region_ranges[e];
    for (size_t i = 0; i + 1 < r.size(); i += 2)
      count += std::max(r[i + 1] - r[i], 0);
    if ((element == kFaceElementWhole || element == kFaceElementEyebrow) &&
        e < 2) {
      count += kRingVertexCount;
    }
  }
  if (element != kFaceElementEyeball)
    count += kBoxVertexCount * std::max<long long>(mesh.box_count, 0);
  return static_cast<int>(
      std::min<long long>(count, std::numeric_limits<int>::max()));
}

bool ParseFaceMaskMesh(FaceMeshContext& context,
                       const std::string& point_file,
                       const std::string& triangle_file,
                       const std::string& region_file) {
  return ParseElement(context, point_file, triangle_file, region_file,
                      context.element_index);
}

bool LoadFaceMaskMeshes(FaceMeshContext& context,
                        int32_t element,
                        const std::string& root,
                        const FaceMeshOpener& opener) {
  if (element < 0 || element >= kFaceElementCount) {
    MARLO_LOG(5, "face mask element %d outside 0..4", element);
    return false;
  }
  if (!opener) {
    MARLO_LOG(5, "face mask load without a file opener");
    return false;
  }
  const std::string base = root.empty() ? kDefaultMakeupRoot : root;
  context.open_file = opener;
  context.element_index = element;
  context.element_meshes.clear();
  for (int e = 0; e < kFaceElementCount; ++e) {
    // A refused element fails the load; the others need not be read.
    if (!ParseElement(context, base + kStdFacePointFile,
                      base + kElementFiles[e].triangles,
                      base + kElementFiles[e].regions, e)) {
      return false;
    }
    context.element_meshes.push_back(context.mesh);
  }
  context.mesh = context.element_meshes[element];
  return true;
}

}  // namespace algorithm
}  // namespace marlo
