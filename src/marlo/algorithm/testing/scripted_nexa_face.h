// A scripted stand-in for the Nexa face calls: it records the detector's
// configuration and option switches and returns face records frame by
// frame from a small JSON script (the last frame repeats). No trained
// weights exist here, so tests and the developer tools use it wherever a
// face must be found.
//
//   {"frames": [{"result": 0,
//                "faces": [{"box": [x1, y1, x2, y2],
//                           "landmarks": [x0, y0, ... 212 numbers],
//                           "score": 0.9,            // or "scores": [106]
//                           "extra": [268 numbers],  // dense points 106-239
//                           "eyes": [80 numbers],    // dense points 240-279
//                           "pose": [pitch, yaw, roll]}]}]}
//
// "landmarks" may be left out: the 106 points are then laid on an ellipse
// inside the box. Without "extra" and "eyes" the dense points (the lid,
// lip, brow and iris contours that makeup is fitted to) all lie at the
// box's centre. A null number stands for NaN (JSON has none).
#ifndef MARLO_ALGORITHM_TESTING_SCRIPTED_NEXA_FACE_H_
#define MARLO_ALGORITHM_TESTING_SCRIPTED_NEXA_FACE_H_

#include <functional>
#include <string>
#include <vector>

#include "marlo/algorithm/alg_nexa_face_detect.h"
#include "nexa/face/nexa_face.h"

namespace marlo {
namespace algorithm {

class ScriptedNexaFace : public NexaFaceLibrary {
 public:
  struct Frame {
    int result = 0;
    std::vector<nexa_face_entry> faces;
  };

  ScriptedNexaFace();
  ~ScriptedNexaFace() override;

  // Replaces the script; false (script unchanged) with `error` set when the
  // text is not a valid script.
  bool LoadScript(const std::string& json, std::string* error);
  void AddFrame(Frame frame) { frames_.push_back(std::move(frame)); }
  // A face whose 106 landmarks lie on an ellipse inside `box`, every score
  // `score`.
  static nexa_face_entry MakeFace(const float box[4],
                                  float score,
                                  float pitch,
                                  float yaw,
                                  float roll);

  nexa_face_info* CreateInfo() override;
  int DestroyInfo(nexa_face_info** info) override;
  nexa_face_detector_context* CreateDetectorContext(
      const nexa_face_config* config) override;
  int DestroyDetectorContext(nexa_face_detector_context** context) override;
  int DetectRun(nexa_face_info* info,
                const nexa_image* image,
                nexa_face_detector_context* context) override;
  int SetOptionA(int on, nexa_face_detector_context* context) override;
  int SetOptionB(int on, nexa_face_detector_context* context) override;

  // What the detector handed over.
  bool fail_context = false;  // CreateDetectorContext returns null
  int context_attempts = 0;
  int runs = 0;
  nexa_face_config config{};
  std::string face_model_path, landmark_model_path, metal_library_path;
  std::vector<int> option_a_calls, option_b_calls;
  int64_t last_data_size = -1;  // bytes the last image was given (0: none)
  // Runs after each successful run: lets a caller damage the record.
  std::function<void(nexa_face_info*)> after_run;

 private:
  std::vector<Frame> frames_;
  size_t next_ = 0;
  bool option_a_ = false, option_b_ = false;
  nexa_face_detector_context context_{};
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_TESTING_SCRIPTED_NEXA_FACE_H_
