/*
 * Builds a grid of square cells covering -1 to 1 in x and y and draws it as two triangles per
 * cell. An indexed mesh shares its (n + 1) x (n + 1) corners through 16-bit indices, while a plain
 * one writes six vertices per cell. Build recomputes the counts and refills only the attribute
 * arrays that already have content, so an array comes into use through its own build method first.
 * Draw issues just the draw call and leaves program and attributes to the caller.
 */
#include "render/grid_mesh.h"

#include "core/duv_log.h"
#include "render/gl_headers.h"

namespace avcore {
namespace {

// Far beyond any mesh a view draws; keeps the counts and the arrays'
// sizes well inside 32 bits for nonsense sizes.
constexpr int64_t kMaxElements = int64_t{1} << 22;

}  // namespace

GridMesh::GridMesh() = default;

// Sets the counts only; the arrays stay empty until they are built.
GridMesh::GridMesh(int32_t cells, bool indexed, int32_t layers, float z)
    : z_(z), cells_(cells), indexed_(indexed), layers_(layers) {
  element_count_ = draw_count_ = ElementCount();
}

int32_t GridMesh::ElementCount() const {
  if (cells_ < 1 || layers_ < 1)
    return 0;
  // Two triangles per cell make 6 elements: 10 cells and 2 layers give 10 * 10 * 2 * 6 = 1200. The
  // product is taken in 64 bits because 20000 cells would already exceed 32. With one layer, 836
  // cells (4193376) is the largest size under the limit; 837 yields 0.
  const int64_t count = int64_t{cells_} * cells_ * layers_ * 6;
  return count > kMaxElements ? 0 : static_cast<int32_t>(count);
}

// The cast to uint16_t in BuildIndices relies on this. The last index is (n + 1) * (n + 1) - 1,
// which reaches 65535 at 255 cells.
bool GridMesh::IndexedFits() const {
  return cells_ >= 1 && cells_ <= kMaxIndexedCells;
}

// Layers do not add vertices to an indexed mesh: 4 cells need 25, against 96 per layer without
// indices.
int32_t GridMesh::vertex_count() const {
  if (indexed_)
    return IndexedFits() ? (cells_ + 1) * (cells_ + 1) : 0;
  return ElementCount();
}

void GridMesh::Build() {
  // Any narrower draw range is reset to the whole mesh.
  first_vertex_ = 0;
  element_count_ = draw_count_ = ElementCount();
  if (indexed_ && !IndexedFits()) {
    // 16-bit indices cannot reach the grid: draw nothing rather than a
    // scrambled mesh.
    DUV_LOGE("View", "grid of %d cells too large for 16-bit indices", cells_);
    element_count_ = draw_count_ = 0;
  }
  if (!positions_.empty())
    BuildPositions();
  if (!tex_coords_.empty())
    BuildTexCoords();
  if (!colours_.empty())
    BuildColours();
  if (indexed_)
    BuildIndices();
}

void GridMesh::BuildPositions() {
  positions_.clear();
  const int32_t n = cells_;
  const int32_t count = ElementCount();
  if (count == 0)
    return;
  const float a = 2.0f / n;
  if (indexed_) {
    if (!IndexedFits())
      return;
    positions_.reserve(static_cast<size_t>(n + 1) * (n + 1) * 3);
    // n cells have n + 1 grid lines, hence <=. BuildIndices counts on this order, with corner (j,
    // k) at j * (n + 1) + k.
    for (int32_t j = 0; j <= n; ++j) {
      for (int32_t k = 0; k <= n; ++k) {
        positions_.push_back(k * a - 1.0f);
        positions_.push_back(-1.0f + j * a);
        positions_.push_back(z_);
      }
    }
    return;
  }
  positions_.reserve(static_cast<size_t>(count) * 3);
  // Every layer repeats the same positions, z included.
  for (int32_t layer = 0; layer < layers_; ++layer) {
    for (int32_t j = 0; j < n; ++j) {
      const float f = -1.0f + j * a;
      const float g = f + a;
      for (int32_t k = 0; k < n; ++k) {
        const float h = -1.0f + k * a;
        const float l = h + a;
        // Bottom-left, top-left, bottom-right, top-left, top-right,
        // bottom-right.
        const float cell[6][2] = {{h, f}, {h, g}, {l, f},
                                  {h, g}, {l, g}, {l, f}};
        for (const auto& v : cell) {
          positions_.push_back(v[0]);
          positions_.push_back(v[1]);
          positions_.push_back(z_);
        }
      }
    }
  }
}

// Has to emit vertices in the same order as BuildPositions, since GL pairs attributes by vertex
// number. Coordinates run from 0 to 1, with 0 at the bottom left.
void GridMesh::BuildTexCoords() {
  tex_coords_.clear();
  const int32_t n = cells_;
  const int32_t count = ElementCount();
  if (count == 0)
    return;
  const float a = 1.0f / n;
  if (indexed_) {
    if (!IndexedFits())
      return;
    tex_coords_.reserve(static_cast<size_t>(n + 1) * (n + 1) * 2);
    for (int32_t j = 0; j <= n; ++j) {
      for (int32_t k = 0; k <= n; ++k) {
        tex_coords_.push_back(k * a);
        tex_coords_.push_back(j * a);
      }
    }
    return;
  }
  tex_coords_.reserve(static_cast<size_t>(count) * 2);
  for (int32_t layer = 0; layer < layers_; ++layer) {
    for (int32_t j = 0; j < n; ++j) {
      const float bottom = j * a;
      const float top = (j + 1) * a;
      for (int32_t k = 0; k < n; ++k) {
        const float left = k * a;
        const float right = (k + 1) * a;
        const float cell[6][2] = {{left, bottom},  {left, top},
                                  {right, bottom}, {left, top},
                                  {right, top},    {right, bottom}};
        for (const auto& v : cell) {
          tex_coords_.push_back(v[0]);
          tex_coords_.push_back(v[1]);
        }
      }
    }
  }
}

void GridMesh::BuildColours() {
  // Four components of 1.0 per vertex, opaque white; a refused size has no vertices and leaves the
  // array empty.
  colours_.assign(static_cast<size_t>(vertex_count()) * 4, 1.0f);
}

void GridMesh::BuildIndices() {
  indices_.clear();
  const int32_t count = ElementCount();
  if (!indexed_ || !IndexedFits() || count == 0)
    return;
  const int32_t n = cells_;
  indices_.reserve(static_cast<size_t>(count));
  for (int32_t layer = 0; layer < layers_; ++layer) {
    for (int32_t j = 0; j < n; ++j) {
      for (int32_t k = 0; k < n; ++k) {
        // Bottom-left corner of the cell. With n = 2, j = 1, k = 0 it is 3, giving the triangles
        // 3, 6, 4 and 6, 7, 4.
        const int32_t d = j * (n + 1) + k;
        const int32_t cell[6] = {d,         d + n + 1, d + 1,
                                 d + n + 1, d + n + 2, d + 1};
        for (int32_t index : cell)
          indices_.push_back(static_cast<uint16_t>(index));
      }
    }
  }
}

void GridMesh::Draw() const {
  if (draw_count_ <= 0)
    return;
  if (indexed_) {
    // The constructor sets the draw count before any indices exist; without this check GL would
    // read past the array.
    if (indices_.size() < static_cast<size_t>(draw_count_))
      return;
    // The indices come from client memory. With an element array buffer bound, GL would take this
    // pointer as an offset into it.
    glDrawElements(GL_TRIANGLES, draw_count_, GL_UNSIGNED_SHORT,
                   indices_.data());
  } else {
    glDrawArrays(GL_TRIANGLES, first_vertex_, draw_count_);
  }
}

}  // namespace avcore
