/*
 * Checks the mask geometry against values worked out by hand, and the texture-coordinate reader
 * against good and damaged texts. The index and point tests work on vectors in memory. The parser
 * test feeds generated text straight to ParseFaceTexCoords, while the loader test writes the same
 * kind of text to a temporary directory and checks the captured log lines as well.
 */
#include "marlo/component/face_mask_geometry.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/testing/test_entry.h"

namespace marlo {
namespace {

TEST(FaceMaskGeometryTest, IndexTablesGrowPerFace) {
  struct Case {
    const char* name;
    // A reference is enough, because the base lists are function-local statics that outlive the
    // test.
    const std::vector<uint16_t>& base;
    size_t per_face;
  };
  const Case kCases[] = {{"face", FaceMeshBaseIndices(), 528},
                         {"neck", NeckBaseIndices(), 27},
                         {"forehead", ForeheadBaseIndices(), 33}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.per_face, c.base.size());
    for (uint16_t i : c.base)
      EXPECT_LT(i, 106);
    std::vector<uint16_t> table;
    EXPECT_TRUE(GrowMaskIndexTable(c.base, 1, &table));
    EXPECT_EQ(c.per_face, table.size());
    // Faces going 1, 3, 2: built for 3, and 2 faces draw the first copies.
    EXPECT_TRUE(GrowMaskIndexTable(c.base, 3, &table));
    EXPECT_FALSE(GrowMaskIndexTable(c.base, 2, &table));
    ASSERT_EQ(3 * c.per_face, table.size());
    // Copies two and three must repeat the base shifted by 106 and 212, the first point numbers of
    // the second and third face.
    for (size_t k = 0; k < c.per_face; ++k) {
      EXPECT_EQ(c.base[k] + 106, table[c.per_face + k]);
      EXPECT_EQ(c.base[k] + 212, table[2 * c.per_face + k]);
    }
    EXPECT_FALSE(GrowMaskIndexTable(c.base, 0, &table));
  }
  // No triangle of the face mesh is listed twice.
  std::set<std::vector<uint16_t>> triangles;
  const std::vector<uint16_t>& face = FaceMeshBaseIndices();
  for (size_t t = 0; t < face.size(); t += 3)
    triangles.insert({face[t], face[t + 1], face[t + 2]});
  // The set compares three indices in their listed order, so the same corners in another order
  // would count as a different triangle.
  EXPECT_EQ(176u, triangles.size());
}

TEST(FaceMaskGeometryTest, SynthesisedPointsAndFaceBox) {
  // Two faces of 106 points: P104 is checked on the first and P105 on the second, which also shows
  // that the offset per face is applied.
  std::vector<Vec2> neck(212);
  neck[10] = {0.f, -0.5f};
  neck[32] = {0.3f, -0.2f};
  neck[106 + 22] = {1.f, 1.f};
  neck[106 + 0] = {0.5f, 0.25f};
  AddNeckPoints(&neck);
  EXPECT_FLOAT_EQ(-0.3f, neck[104].x);
  EXPECT_FLOAT_EQ(-0.8f, neck[104].y);
  EXPECT_FLOAT_EQ(1.5f, neck[106 + 105].x);  // 2·P22 − P0 of face 2
  EXPECT_FLOAT_EQ(1.75f, neck[106 + 105].y);

  std::vector<Vec2> head(106);
  head[0] = {0.f, 0.f};
  head[2] = {0.f, -0.1f};
  head[32] = {1.f, 0.f};
  head[30] = {1.f, -0.1f};
  head[33] = {0.2f, 0.5f};
  head[74] = {0.2f, 0.f};
  AddForeheadPoints(&head);
  EXPECT_FLOAT_EQ(1.2f, head[103].y);  // 13·0 − 12·(−0.1)
  EXPECT_FLOAT_EQ(0.5f, head[104].x);
  EXPECT_FLOAT_EQ(1.2f, head[104].y);
  EXPECT_FLOAT_EQ(0.6f, head[33].y);  // 1.2·0.5 − 0.2·0

  struct BoxCase {
    bool flip;
    Rect want;
  };
  for (const BoxCase& c : {BoxCase{false, {90, 170, 80, 160}},
                           BoxCase{true, {90, 200, 80, 160}}}) {
    // A sixth of the width is 10 and a fifth of the height is 20, so both cases give 80 by 160.
    // They differ only in y: 200 − 1.5 · 20 = 170 without the flip, 200 with it.
    const Rect r = EnlargeFaceBox(Rect{100, 200, 60, 100}, c.flip);
    EXPECT_TRUE(c.want.Equals(r)) << c.flip << ": " << r.x << " " << r.y << " "
                                  << r.width << " " << r.height;
  }
}

std::string TexCoordText(int header, int pairs, const char* extra = "") {
  std::ostringstream s;
  s << header << "\n";
  for (int i = 0; i < pairs; ++i)
    s << i / 106.f << " " << 1 - i / 106.f << "\n";
  s << extra;
  return s.str();
}

// Partial or damaged files are refused as a whole, naming file and line.
TEST(FaceMaskGeometryTest, TexCoordFileIsAllOrNothing) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // "" when accepted
  };
  const Case kCases[] = {
      {"valid", TexCoordText(240, 106), ""},
      {"239", TexCoordText(239, 106), "f.txt:1: the first number is 239"},
      {"short", TexCoordText(240, 105),
       "f.txt:107: expected 106 texture coordinates, found 105"},
      {"half a pair", TexCoordText(240, 105, "0.5"),
       "f.txt:107: expected 106 texture coordinates, found 105 and a half"},
      {"long", TexCoordText(240, 107), "f.txt:108: more than 106"},
      {"word", TexCoordText(240, 3, "u v"), "f.txt:5: not a number"},
      {"nan", TexCoordText(240, 3, "nan 0"), "f.txt:5: not a finite number"},
      {"empty", "", "f.txt:1: empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts with a stale entry, so a refusal must clear it and a success must replace it instead
    // of appending.
    std::vector<Vec2> out = {{9, 9}};
    std::string error;
    const bool ok = ParseFaceTexCoords(c.text, "f.txt", &out, &error);
    EXPECT_EQ(*c.error == 0, ok);
    if (ok) {
      ASSERT_EQ(106u, out.size());
      // The stream prints six significant digits, so 1/106 comes back as 0.00943396. That is about
      // 2.3e-9 off, within the four float steps that EXPECT_FLOAT_EQ tolerates.
      EXPECT_FLOAT_EQ(1 / 106.f, out[1].x);
    } else {
      EXPECT_TRUE(out.empty());
      // Only the start of the message has to match, so the table may leave off its tail.
      EXPECT_EQ(0u, error.find(c.error)) << error;
    }
  }
}

TEST(FaceMaskGeometryTest, LoaderLogsMissingAndWrongFiles) {
  MarloLogCapture log;
  // The process id keeps test processes running at the same time out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("face_texcoord_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  SharedRef<FileUtil> files(new FileUtil());
  std::vector<Vec2> out;
  const std::string folder = dir.string() + "/";
  EXPECT_FALSE(LoadFaceTexCoords(files.get(), folder, &out));
  EXPECT_EQ(1, log.Count(5,
                         "Assert failed: can not get "
                         "lucet_texcoord_240.txt!"));
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // loader reads it.
  std::ofstream(dir / "lucet_texcoord_240.txt") << TexCoordText(239, 106);
  EXPECT_FALSE(LoadFaceTexCoords(files.get(), folder, &out));
  EXPECT_EQ(1, log.Count(5, "Assert failed: error lucet_texcoord_240.txt!"));
  std::ofstream(dir / "lucet_texcoord_240.txt") << TexCoordText(240, 100);
  EXPECT_FALSE(LoadFaceTexCoords(files.get(), folder, &out));
  EXPECT_EQ(1, log.Count(6, (dir / "lucet_texcoord_240.txt").string() +
                                ":102: expected 106 texture coordinates, "
                                "found 100"));
  std::ofstream(dir / "lucet_texcoord_240.txt") << TexCoordText(240, 106);
  // The same call succeeds once the file is complete, so earlier failures leave nothing behind
  // that blocks a retry.
  EXPECT_TRUE(LoadFaceTexCoords(files.get(), folder, &out));
  EXPECT_EQ(106u, out.size());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace marlo
