// The face-mask files: how lines read, how the five elements load, and the
// files the loader refuses (indices past the vertices, ranges past the
// standard face, missing sizes, oversized lines and counts), with the file
// and line it names.
#include "marlo/algorithm/face_mask_mesh.h"

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/testing/makeup_fixture.h"
#include "marlo/engine/testing/test_entry.h"

namespace marlo {
namespace algorithm {
namespace {

using testing_makeup::MeshFiles;

// The generated point file with its count line and first data line
// replaced, and the trailing newline optional.
std::string MmPointFile(const std::string& count,
                        const std::string& first_line,
                        int lines,
                        bool trailing_newline) {
  std::vector<Vec2> face = testing_makeup::StdFace();
  std::string text = count + "\n" + first_line;
  // first_line stands for point 0, so this adds lines - 1 more, wrapping round the generated face.
  // Newlines go before each line, which lets the last one end without a newline when the caller
  // asks for that.
  for (int i = 1; i < lines; ++i) {
    text += "\n" + std::to_string(face[i % face.size()].x) + " " +
            std::to_string(face[i % face.size()].y);
  }
  return trailing_newline ? text + "\n" : text;
}

// Searches the captured messages at every level, so a case names only the part of a warning that
// matters to it.
bool MmLogHas(const MarloLogCapture& log, const std::string& text) {
  for (const auto& [level, message] : log.Messages()) {
    if (message.find(text) != std::string::npos)
      return true;
  }
  return false;
}

// Empty triangle and region paths skip those files, so the point file alone decides the result.
// Sizes count floats, two per point: 280 points give 560.
TEST(FaceMaskMeshTest, ReadsPointFileLines) {
  struct Case {
    const char* name;
    std::string text;
    size_t values;  // 0: refused
    std::vector<float> first;
  };
  // The same 300 characters form a single number, so the line is refused although it has no
  // separator or odd character in it.
  const std::string kLong(300, '1');
  // Each single space ends a field, so a second space yields an empty field that reads as 0 and
  // shifts the rest: "0.5  0.25" gives 0.5, 0, 0.25 and 561 values in all. A count of 400 over 280
  // lines stops at the end of the file; a final newline then adds one empty line, read as a single
  // 0, which makes 561 instead of 560.
  const Case kCases[] = {
      {"plain", MmPointFile("280", "0.5 0.25", 280, true), 560, {0.5f, 0.25f}},
      {"two spaces",
       MmPointFile("280", "0.5  0.25", 280, true),
       561,
       {0.5f, 0.f, 0.25f}},
      {"count past the end, newline",
       MmPointFile("400", "1 2", 280, true),
       561,
       {1.f, 2.f}},
      {"count past the end, no newline",
       MmPointFile("400", "1 2", 280, false),
       560,
       {1.f, 2.f}},
      {"text reads as 0",
       MmPointFile("280", "a 3x", 280, true),
       560,
       {0.f, 3.f}},
      {"239 points", MmPointFile("239", "1 2", 239, true), 0, {}},
      {"line of 300 characters", MmPointFile("280", kLong, 280, true), 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MeshFiles files;
    // The fixture is keyed by the path below the root, while the parser is handed the path with
    // "root" in front.
    files.Set("/p", c.text);
    FaceMeshContext context;
    context.open_file = files.Opener();
    MarloLogCapture log;
    const bool ok = ParseFaceMaskMesh(context, "root/p", "", "");
    EXPECT_EQ(c.values != 0, ok);
    if (!ok) {
      EXPECT_TRUE(MmLogHas(log, "face mask file root/p line"));
      continue;
    }
    // Fatal on a mismatch, since the loop below indexes the vector.
    ASSERT_EQ(c.values, context.mesh.std_points.size());
    for (size_t i = 0; i < c.first.size(); ++i)
      EXPECT_FLOAT_EQ(c.first[i], context.mesh.std_points[i]) << i;
    // Two cases expect 561 values. Only the one with the trailing newline lists two leading
    // values, and its extra 0 has to be the last one.
    if (c.values == 561 && c.first.size() == 2)
      EXPECT_EQ(0.f, context.mesh.std_points.back());
  }
}

// The five lines of a region file are, in order, extents, region ranges, box ranges, box
// rectangles and origins. Each starts with its own count, and items are split by colons. The
// region count comes from the ranges line, so three extents over one region are accepted but one
// extent for two regions is not.
TEST(FaceMaskMeshTest, ReadsOrRefusesRegionFiles) {
  struct Case {
    const char* name;
    std::string text;
    int refused_line;  // 0: accepted
    std::function<void(const FaceMeshData&)> check;
  };
  const Case kCases[] = {
      {"count 2, one range item", "2:1,1\n2:1,2\n0\n0\n2:0,0\n", 0,
       [](const FaceMeshData& m) {
         EXPECT_EQ(2, m.region_count);
         EXPECT_EQ((std::vector<std::vector<int32_t>>{{1, 2}, {1, 2}}),
                   m.region_ranges);
       }},
      {"count 3 over two pairs", "3:4,5:6\n1:0,3\n0\n0\n1:0,0\n", 0,
       [](const FaceMeshData& m) {
         ASSERT_EQ(3u, m.region_extents.size());
         // "4,5" fills the first pair, the lone 6 fills both coordinates of the second, and the
         // third repeats it.
         const float kWant[3][2] = {{4, 5}, {6, 6}, {6, 6}};
         for (int i = 0; i < 3; ++i) {
           EXPECT_EQ(kWant[i][0], m.region_extents[i].x);
           EXPECT_EQ(kWant[i][1], m.region_extents[i].y);
         }
       }},
      {"boxes and rectangles",
       "1:1\n1:0,3\n2:0,3:3,6,7,9\n2:1,2,3,4:5,6,7,8\n1:1", 0,
       [](const FaceMeshData& m) {
         EXPECT_EQ(2, m.box_count);
         // One box may hold several ranges: here landmarks 3 to 5 and 7 to 8.
         EXPECT_EQ((std::vector<int32_t>{3, 6, 7, 9}), m.box_ranges[1]);
         EXPECT_EQ((std::vector<float>{5, 6, 7, 8}), m.box_tex_rects[1]);
         EXPECT_EQ(1.f, m.region_origins[0].x);
         EXPECT_EQ(1.f, m.region_origins[0].y);
       }},
      {"short file: no regions", "", 0,
       [](const FaceMeshData& m) {
         EXPECT_EQ(0, m.region_count);
         EXPECT_EQ(0, m.box_count);
       }},
      {"range past the face", "1:1\n1:270,281\n0\n0\n1:0\n", 2, nullptr},
      {"range reversed", "1:1\n1:9,3\n0\n0\n1:0\n", 2, nullptr},
      {"range negative", "1:1\n1:-4,3\n0\n0\n1:0\n", 2, nullptr},
      {"box range past the face", "0\n0\n1:0,300\n1:0,0,1,1\n0\n", 3, nullptr},
      {"fewer extents than regions", "1:1\n2:0,3:3,4\n0\n0\n2:0\n", 1, nullptr},
      {"zero extent", "1:0,1\n1:0,3\n0\n0\n1:0\n", 1, nullptr},
      {"fewer origins than regions", "2:1\n2:0,3:3,4\n0\n0\n1:0\n", 5, nullptr},
      {"rectangle of three values", "0\n0\n1:0,3\n1:0,0,1\n0\n", 4, nullptr},
      {"fewer rectangles than boxes", "0\n0\n2:0,3:3,6\n1:0,0,1,1\n0\n", 4,
       nullptr},
      {"count beyond any mesh", "100000:1\n0\n0\n0\n0\n", 1, nullptr},
      {"line of 300 characters", "1:1\n1:0,3" + std::string(295, ' ') + "\n", 2,
       nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MeshFiles files;
    files.Set("/r", c.text);
    FaceMeshContext context;
    // Highlight adds no eye rings and has no 64-vertex minimum as the mouth does, so these tiny
    // region lists can load.
    context.element_index = kFaceElementHighlight;
    context.open_file = files.Opener();
    MarloLogCapture log;
    const bool ok = ParseFaceMaskMesh(context, "", "", "root/r");
    EXPECT_EQ(c.refused_line == 0, ok);
    if (ok && c.check)
      c.check(context.mesh);
    if (!ok) {
      EXPECT_TRUE(MmLogHas(log, "face mask file root/r line " +
                                    std::to_string(c.refused_line) + ":"));
    }
  }
}

TEST(FaceMaskMeshTest, LoadsAllFiveElementsOrNone) {
  const MeshFiles generated = MeshFiles::Generated();
  // An undamaged load gives the real vertex count, so the index limits below follow the fixture
  // instead of a fixed number.
  FaceMeshContext probe;
  ASSERT_TRUE(
      LoadFaceMaskMeshes(probe, kFaceElementWhole, "root", generated.Opener()));
  const int whole_vertices = FaceMeshVertexCount(
      probe.element_meshes[kFaceElementWhole], kFaceElementWhole);
  const std::string triangles = FaceElementTriangleFile(kFaceElementWhole);

  struct Case {
    const char* name;
    std::function<void(MeshFiles*)> damage;
    int element;
    std::string root;
    bool ok;
    std::string log;  // a part of the refusal line
  };
  // Several cases damage the whole-face triangles while selecting element 1, since one bad element
  // fails the entire load. With N vertices, N - 1 is accepted and N refused. 65538 is 65536 + 2
  // and would become a valid 2 in 16 bits, so the check has to come before narrowing. The short
  // mouth has 24 vertices, from range 176 to 200 and no boxes.
  const Case kCases[] = {
      {"eyebrow selected", nullptr, 4, "root", true, ""},
      {"mouth selected", nullptr, 3, "root", true, ""},
      {"empty root", nullptr, 0, "", false, ""},
      {"element 5", nullptr, 5, "root", false, "face mask element 5"},
      {"element -1", nullptr, -1, "root", false, "face mask element -1"},
      {"missing mouth regions",
       [](MeshFiles* f) { f->Remove("/res/resource_std/mouth.txt"); }, 0,
       "root", false, ""},
      {"missing standard face",
       [](MeshFiles* f) { f->Remove(kStdFacePointFile); }, 2, "root", false,
       ""},
      {"triangle index at the vertex count",
       [&](MeshFiles* f) {
         f->Set(triangles,
                "2\n0 1 2\n0 1 " + std::to_string(whole_vertices) + "\n");
       },
       1, "root", false, "root" + triangles + " line 3: triangle index"},
      {"triangle index wrapping through 16 bits",
       [&](MeshFiles* f) { f->Set(triangles, "1\n0 1 65538\n"); }, 1, "root",
       false, "index 65538 outside"},
      {"last vertex is a valid index",
       [&](MeshFiles* f) {
         f->Set(triangles,
                "1\n0 1 " + std::to_string(whole_vertices - 1) + "\n");
       },
       1, "root", true, ""},
      {"negative triangle index",
       [&](MeshFiles* f) { f->Set(triangles, "1\n0 -1 2\n"); }, 1, "root",
       false, "index -1 outside"},
      {"mouth of fewer than 64 vertices",
       [](MeshFiles* f) {
         f->Set("/res/resource_std/mouth.txt", "1:1,1\n1:176,200\n0\n0\n1:0\n");
       },
       3, "root", false, "fewer than 64"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one case's damage out of the next.
    MeshFiles files = MeshFiles::Generated();
    if (c.damage)
      c.damage(&files);
    FaceMeshContext context;
    MarloLogCapture log;
    EXPECT_EQ(c.ok,
              LoadFaceMaskMeshes(context, c.element, c.root, files.Opener()));
    if (!c.log.empty())
      EXPECT_TRUE(MmLogHas(log, c.log));
    if (c.ok) {
      // Fatal, because the selected element indexes this list next.
      ASSERT_EQ(5u, context.element_meshes.size());
      EXPECT_EQ(c.element, context.element_index);
      EXPECT_EQ(context.element_meshes[c.element].triangle_indices,
                context.mesh.triangle_indices);
      EXPECT_EQ(context.element_meshes[c.element].region_ranges,
                context.mesh.region_ranges);
      EXPECT_TRUE(context.open_file);
    }
  }

  // Which files a load asks for: the default root, and nothing after a
  // missing standard face.
  MeshFiles files = MeshFiles::Generated();
  FaceMeshContext context;
  EXPECT_FALSE(LoadFaceMaskMeshes(context, 0, "", files.Opener()));
  ASSERT_FALSE(files.Opened().empty());
  EXPECT_EQ("marlo_res/makeup/mask/stdface_normalized_280.txt",
            files.Opened()[0]);
  files.Remove(kStdFacePointFile);
  FaceMeshContext no_face;
  // The fixture's list of opened paths keeps growing, so the next check looks only at entries
  // added after this point.
  const size_t before = files.Opened().size();
  EXPECT_FALSE(LoadFaceMaskMeshes(no_face, 3, "root", files.Opener()));
  EXPECT_EQ(std::vector<std::string>{"root/mask/stdface_normalized_280.txt"},
            std::vector<std::string>(files.Opened().begin() + before,
                                     files.Opened().end()));
  // An element outside 0..4 opens nothing.
  const size_t at = files.Opened().size();
  EXPECT_FALSE(LoadFaceMaskMeshes(no_face, 7, "root", files.Opener()));
  EXPECT_EQ(at, files.Opened().size());

  FaceMeshContext released;
  ASSERT_TRUE(LoadFaceMaskMeshes(released, 0, "root", generated.Opener()));
  released.Release();
  EXPECT_TRUE(released.element_meshes.empty());
  EXPECT_TRUE(released.mesh.std_points.empty());
  EXPECT_FALSE(released.open_file);
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
