// A scripted stand-in for the Nexa hand and AR-writing calls: it records
// the detectors' configurations and returns hands frame by frame from a
// small JSON script (the last frame repeats), as 75-value hand entries to
// the gesture detector and as 68-value entries to the AR-writing detector.
// Each detector walks the script on its own. No trained hand weights exist
// here, so tests and the developer tools use it wherever a hand must be
// found.
//
//   {"frames": [{"result": 0,
//                "hands": [{"box": [x1, y1, x2, y2],
//                           "keypoints": [x0, y0, ... 42 numbers],
//                           "gesture": 3, "action": -1, "distance": 0.4,
//                           "hand_type": 1, "track": 0,
//                           "pen": [x, y], "down": 1, "start": 0}]}]}
//
// Everything but "box" may be left out: the key points are then laid out
// as an open hand inside the box, the pen lies between the thumb tip and
// the index tip, the track is the hand's place in the frame, the rest 0
// (action -1). A null number stands for NaN (JSON has none).
#ifndef MARLO_ALGORITHM_TESTING_SCRIPTED_NEXA_HAND_H_
#define MARLO_ALGORITHM_TESTING_SCRIPTED_NEXA_HAND_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "marlo/algorithm/alg_nexa_ar_writing.h"
#include "marlo/algorithm/alg_nexa_gesture_detect.h"
#include "nexa/hand/nexa_ar_writing.h"
#include "nexa/hand/nexa_hand.h"

namespace marlo {
namespace algorithm {

class ScriptedNexaHand : public NexaHandLibrary, public NexaArWritingLibrary {
 public:
  struct Hand {
    nexa_hand_entry entry{};
    float pen[2] = {0, 0};
    int32_t down = 0;
    int32_t start = 0;
  };
  struct Frame {
    int result = 0;
    std::vector<Hand> hands;
  };

  ScriptedNexaHand();
  ~ScriptedNexaHand() override;

  // Replaces the script; false (script unchanged) with `error` set when the
  // text is not a valid script.
  bool LoadScript(const std::string& json, std::string* error);
  void AddFrame(Frame frame) { frames_.push_back(std::move(frame)); }
  // An open hand inside `box`: wrist at the bottom middle, five fingers
  // fanned upwards; the pen between the thumb tip and the index tip.
  static Hand MakeHand(const float box[4], int32_t track = -1);

  // The gesture detector's calls.
  nexa_hand_info* CreateInfo(int count) override;
  int DestroyInfo(nexa_hand_info** info) override;
  nexa_hand_context* CreateDetectorContext(
      const nexa_hand_config* config) override;
  int DestroyDetectorContext(nexa_hand_context** context) override;
  int DetectRun(nexa_hand_info* info,
                const nexa_image* image,
                nexa_hand_context* context) override;

  // The AR-writing detector's calls.
  nexa_ar_writing_info* CreateWritingInfo(int count) override;
  int DestroyWritingInfo(nexa_ar_writing_info** info) override;
  nexa_ar_writing_context* CreateContext(
      const nexa_ar_writing_config* config) override;
  int DestroyContext(nexa_ar_writing_context** context) override;
  int Run(nexa_ar_writing_info* info,
          const nexa_image* image,
          nexa_ar_writing_context* context) override;

  // What the detectors handed over.
  bool fail_context = false;  // both context calls return null
  bool fail_info = false;     // both info calls return null
  int hand_context_attempts = 0;
  int ar_context_attempts = 0;
  int hand_runs = 0;
  int ar_runs = 0;
  int info_capacity_asked = 0;
  int ar_info_capacity_asked = 0;
  nexa_hand_config hand_config{};
  nexa_ar_writing_config ar_config{};
  std::string hand_model_path, keypoint_model_path, metal_library_path;
  std::string ar_hand_model_path, ar_writing_model_path, ar_metal_path;
  int64_t last_data_size = -1;  // bytes the last image was given (0: none)
  // Run after each successful run: lets a caller damage the record.
  std::function<void(nexa_hand_info*)> after_hand_run;
  std::function<void(nexa_ar_writing_info*)> after_ar_run;

 private:
  const Frame* NextFrame(size_t* cursor);

  std::vector<Frame> frames_;
  size_t hand_next_ = 0;
  size_t ar_next_ = 0;
  nexa_hand_context hand_context_{};
  nexa_ar_writing_context ar_context_{};
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_TESTING_SCRIPTED_NEXA_HAND_H_
