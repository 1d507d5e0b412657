// marlo-test-models: writes the test kit's face and segmentation models as
// a model pack folder (no trained weights exist here), for the end-to-end
// effects checks.
//
//   marlo-test-models DIR   # DIR/nexa/{face,landmark}.model,
//                           # DIR/bokeh/bokeh_{b,l}.ulmo
//
// The detector finds faces all over any picture and the landmarks lie on
// a grid inside each; the segmenter marks pixels whose third byte is high.
#include <cstdio>
#include <filesystem>
#include <string>

#include "nexa/testing/face_recipes.h"
#include "nexa/testing/model_writer.h"
#include "pose/testing/segment_models.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: marlo-test-models DIR\n");
    return 2;
  }
  const std::string root = argv[1];
  std::error_code error;
  std::filesystem::create_directories(root + "/nexa", error);
  std::filesystem::create_directories(root + "/bokeh", error);
  // 21 landmark scores above the tracker's bar keep each face followed.
  const bool ok =
      nexa_test::WriteModel(root + "/nexa/face.model",
                            nexa_test::DetectorFacesEverywhere()) &&
      nexa_test::WriteModel(root + "/nexa/landmark.model",
                            nexa_test::LandmarksOnAGrid(21)) &&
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
