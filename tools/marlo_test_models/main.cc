// marlo-test-models: writes the test kit's face and segmentation models as
// a model pack folder (no trained weights exist here), for the end-to-end
// effects checks.
//
//   marlo-test-models DIR   # DIR/nexa/{face,landmark}.model,
//                           # DIR/bokeh/bokeh_{b,l}.ulmo
//   marlo-test-models --one-face DIR
//
// The detector finds faces all over any picture and the landmarks lie on
// a grid inside each; the segmenter marks pixels whose third byte is high.
// With --one-face, the detector finds one face on a patch of skin colour
// (redder than blue), its box 72 pixels of the detector's 240 x 320 input
// across (a 544 x 960 picture: 216 pixels), and the landmarks are the
// standard face of the makeup folder.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nexa/testing/face_recipes.h"
#include "nexa/testing/model_writer.h"
#include "pose/testing/segment_models.h"

int main(int argc, char** argv) {
  const bool one_face = argc == 3 && strcmp(argv[1], "--one-face") == 0;
  // A lone option is no folder name.
  if ((argc != 2 && !one_face) || (argc == 2 && argv[1][0] == '-')) {
    fprintf(stderr, "usage: marlo-test-models [--one-face] DIR\n");
    return 2;
  }
  const std::string root = argv[argc - 1];
  std::vector<float> unit;
  if (one_face) {
    const std::string path =
        std::string(TAVO_MARLO_RESOURCES) +
        "/marlo_res/makeup/mask/stdface_normalized_280.txt";
    std::ifstream table(path);
    int n = 0;
    table >> n;
    unit.resize(n == 280 ? 560 : 0);
    for (float& v : unit)
      table >> v;
    if (!table || unit.empty()) {
      fprintf(stderr, "marlo-test-models: cannot read %s\n", path.c_str());
      return 1;
    }
  }
  std::error_code error;
  std::filesystem::create_directories(root + "/nexa", error);
  std::filesystem::create_directories(root + "/bokeh", error);
  // 21 landmark scores above the tracker's bar keep each face followed.
  const bool ok =
      nexa_test::WriteModel(root + "/nexa/face.model",
                            one_face ? nexa_test::DetectorOneFace(72)
                                     : nexa_test::DetectorFacesEverywhere()) &&
      nexa_test::WriteModel(root + "/nexa/landmark.model",
                            one_face ? nexa_test::LandmarksLikeAFace(unit)
                                     : nexa_test::LandmarksOnAGrid(21)) &&
      pose_testing::WriteModel(root + "/bokeh", 0,
                               pose_testing::TinySegmenter(32, 24)) &&
      pose_testing::WriteModel(root + "/bokeh", 1,
                               pose_testing::TinySegmenter(32, 24));
  if (!ok) {
    fprintf(stderr, "marlo-test-models: cannot write into %s\n", root.c_str());
    return 1;
  }
  return 0;
}
