/*
 * Checks the counts and array layout of the grid in its flat and indexed forms, then draws both
 * into a render target. The tests ask for vertex arrays by name first, because Build() refreshes
 * just the ones that exist; it then settles the counts and, for an indexed mesh, fills the
 * indices. The layout tests read the arrays back directly, while the drawing test runs on the GL
 * fixture and compares pixels.
 */
#include "render/grid_mesh.h"

#include <algorithm>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "render/glxx_target.h"
#include "render/glxx_utils.h"
#include "render/shader_program.h"
#include "render/testing/gl_test.h"

namespace avcore {
namespace {

using ::testing::ElementsAre;

TEST(GridMeshTest, CountsOfBothForms) {
  GridMesh flat(2, /*indexed=*/false);
  flat.BuildPositions();
  flat.BuildTexCoords();
  flat.Build();
  // 2 x 2 cells at six vertices each make 24, with three floats per position and two per texture
  // coordinate.
  EXPECT_EQ(24, flat.element_count());
  EXPECT_EQ(24, flat.draw_count());
  EXPECT_EQ(24u * 3, flat.positions().size());
  EXPECT_EQ(24u * 2, flat.tex_coords().size());

  GridMesh indexed(2, /*indexed=*/true);
  indexed.BuildPositions();
  indexed.Build();
  EXPECT_EQ(9u * 3, indexed.positions().size());
  ASSERT_EQ(24u, indexed.indices().size());
  EXPECT_EQ(24, indexed.draw_count());
  // First cell (bottom-left vertex 0), then the last (vertex 4).
  EXPECT_THAT(std::vector<uint16_t>(indexed.indices().begin(),
                                    indexed.indices().begin() + 6),
              ElementsAre(0, 3, 1, 3, 4, 1));
  // The last cell is at row 1, column 1 of a grid three vertices wide, so its bottom-left vertex
  // is 1 * 3 + 1 = 4 and the one above it 4 + 3 = 7.
  EXPECT_THAT(std::vector<uint16_t>(indexed.indices().end() - 6,
                                    indexed.indices().end()),
              ElementsAre(4, 7, 5, 7, 8, 5));
  // Grid vertices row by row from the bottom.
  EXPECT_THAT(std::vector<float>(indexed.positions().begin(),
                                 indexed.positions().begin() + 6),
              ElementsAre(-1, -1, 0, 0, -1, 0));
}

TEST(GridMeshTest, OneCellOrderAndDepth) {
  GridMesh mesh(1, false, 1, 0.5f);
  mesh.BuildPositions();
  mesh.BuildTexCoords();
  // The pairs run bottom-left, top-left, bottom-right, then top-left, top-right, bottom-right.
  EXPECT_THAT(mesh.tex_coords(),
              ElementsAre(0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0));
  EXPECT_THAT(mesh.positions(),
              ElementsAre(-1, -1, 0.5f, -1, 1, 0.5f, 1, -1, 0.5f, -1, 1, 0.5f,
                          1, 1, 0.5f, 1, -1, 0.5f));
  // Right-hand u values sit at 4, 8 and 10 (cropped by the YUV textures).
  EXPECT_EQ(1, mesh.tex_coords()[4]);
  EXPECT_EQ(1, mesh.tex_coords()[8]);
  EXPECT_EQ(1, mesh.tex_coords()[10]);
}

TEST(GridMeshTest, BuildRebuildsOnlyWhatExists) {
  GridMesh mesh(1, false);
  mesh.BuildPositions();
  // Depth and layer count change after the positions were built, so Build() must redo them, giving
  // 1 x 1 x 3 x 6 = 18 vertices.
  mesh.set_z(-2.0f);
  mesh.set_layers(3);
  mesh.Build();
  EXPECT_EQ(18, mesh.draw_count());
  EXPECT_TRUE(mesh.colours().empty());
  EXPECT_TRUE(mesh.tex_coords().empty());
  ASSERT_EQ(18u * 3, mesh.positions().size());
  // Layers repeat the grid.
  EXPECT_EQ(std::vector<float>(mesh.positions().begin(),
                               mesh.positions().begin() + 18),
            std::vector<float>(mesh.positions().begin() + 36,
                               mesh.positions().end()));
  EXPECT_EQ(-2.0f, mesh.positions()[2]);
  mesh.BuildColours();
  EXPECT_EQ(std::vector<float>(18 * 4, 1.0f), mesh.colours());
}

TEST(GridMeshTest, IndexedGridPastSixteenBitsDrawsNothing) {
  GridMesh fits(GridMesh::kMaxIndexedCells, true);
  fits.BuildPositions();
  fits.Build();
  // 255 cells need 256 vertices a side, 65536 in all, so the highest index is 65535, the last a
  // uint16_t holds.
  EXPECT_EQ(256 * 256, fits.vertex_count());
  EXPECT_EQ(65535,
            *std::max_element(fits.indices().begin(), fits.indices().end()));

  // One more cell gives 257 * 257 = 66049 vertices, too many for 16-bit indices; the mesh stays
  // empty, even the positions asked for by name.
  GridMesh too_big(GridMesh::kMaxIndexedCells + 1, true);
  too_big.BuildPositions();
  too_big.Build();
  EXPECT_EQ(0, too_big.draw_count());
  EXPECT_TRUE(too_big.indices().empty());
  EXPECT_TRUE(too_big.positions().empty());
}

using GridMeshDrawTest = testing::GlTest;

// Both forms cover the whole target when drawn with a copy program.
TEST_F(GridMeshDrawTest, BothFormsCoverTheTarget) {
  ShaderRegistry registry;
  ShaderProgram* program = registry.GetProgram("pRGBA");
  ASSERT_NE(nullptr, program);
  const uint8_t white[4] = {255, 255, 255, 255};
  uint32_t texture = 0;
  GlUtil::CreateTexture(&texture, white, GL_RGBA, 1, 1, 0);
  RenderTarget target;
  ASSERT_EQ(0, target.Init(8, 8));
  // Positions already span clip space from -1 to 1, so identity matrices let the grid fill the
  // target.
  static const float kIdentity[] = {1, 0, 0, 0, 0, 1, 0, 0,
                                    0, 0, 1, 0, 0, 0, 0, 1};
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed);
    // Three cells over eight pixels put the inner edges at 8/3 and 16/3, inside pixels, where a
    // gap between triangles could show.
    GridMesh mesh(3, indexed);
    mesh.BuildPositions();
    mesh.BuildTexCoords();
    mesh.Build();
    target.BindSelf(true);
    glBindTexture(GL_TEXTURE_2D, texture);
    program->Use();
    program->SetUniformInt("uSrc", 0);
    program->SetUniformMatrix4("uProjMat", kIdentity, false, 1);
    program->SetUniformMatrix4("uTxtMat", kIdentity, false, 1);
    program->SetAttrib("aVtx", mesh.positions().data(), 3);
    program->SetAttrib("aPos", mesh.tex_coords().data(), 2);
    mesh.Draw();
    std::vector<uint8_t> out(target.GetBufferSize());
    target.FetchABGR(out.data());
    target.Restore();
    EXPECT_EQ(std::vector<uint8_t>(out.size(), 255), out);
  }
  GlUtil::DeleteTextures(&texture, 1);
  registry.DeleteAll();
}

}  // namespace
}  // namespace avcore
