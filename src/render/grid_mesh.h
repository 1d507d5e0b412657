// A square grid of N x N cells over the normalised square (-1..1, texture
// coordinates 0..1), drawn as triangles: either six vertices per cell or
// shared grid vertices with 16-bit indices. The arrays may hold several
// copies (layers) of the grid. Built once per change and reused per draw.
#ifndef RENDER_GRID_MESH_H_
#define RENDER_GRID_MESH_H_

#include <cstdint>
#include <vector>

namespace avcore {

class GridMesh {
 public:
  // The largest N whose (N + 1)^2 grid vertices 16-bit indices can reach.
  static constexpr int32_t kMaxIndexedCells = 255;

  GridMesh();
  GridMesh(int32_t cells, bool indexed, int32_t layers = 1, float z = 0.0f);

  // Counts and draw call for the current N, layers and form; re-builds the
  // arrays that exist (absent ones stay absent).
  void Build();
  void BuildPositions();
  void BuildTexCoords();
  void BuildColours();
  // Indexed meshes only; nothing for an N past kMaxIndexedCells.
  void BuildIndices();
  // Draws with the program and attribute arrays the caller has bound.
  void Draw() const;

  void set_z(float z) { z_ = z; }
  void set_cells(int32_t cells) { cells_ = cells; }
  void set_layers(int32_t layers) { layers_ = layers; }
  void set_indexed(bool indexed) { indexed_ = indexed; }
  float z() const { return z_; }
  int32_t cells() const { return cells_; }
  int32_t layers() const { return layers_; }
  bool indexed() const { return indexed_; }
  int32_t first_vertex() const { return first_vertex_; }
  int32_t element_count() const { return element_count_; }
  int32_t draw_count() const { return draw_count_; }

  // Empty until built. Callers may adjust texture coordinates in place
  // (for example to crop texels past the visible width).
  std::vector<float>& positions() { return positions_; }
  std::vector<float>& tex_coords() { return tex_coords_; }
  std::vector<float>& colours() { return colours_; }
  const std::vector<uint16_t>& indices() const { return indices_; }
  // Vertices the arrays describe ((N + 1)^2 when indexed, else the element
  // count).
  int32_t vertex_count() const;

 private:
  // N x N x layers x 6, or 0 when that is not a drawable count.
  int32_t ElementCount() const;
  // Whether N suits the indexed form.
  bool IndexedFits() const;

  float z_ = 0.0f;
  int32_t cells_ = 1;
  std::vector<float> positions_;
  std::vector<float> tex_coords_;
  std::vector<float> colours_;
  bool indexed_ = false;
  int32_t first_vertex_ = 0;
  int32_t element_count_ = 6;
  int32_t layers_ = 1;
  int32_t draw_count_ = 6;
  std::vector<uint16_t> indices_;
};

}  // namespace avcore

#endif  // RENDER_GRID_MESH_H_
