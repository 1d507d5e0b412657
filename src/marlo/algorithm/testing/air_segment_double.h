// A stand-in for the segmentation runtime's three calls: it records what it
// was asked and writes a known asymmetric mask, an L (255 in the left
// quarter of the columns and in the bottom quarter of the rows, 0
// elsewhere), into the upright frame's mask. It can fail on request.
//
//   AirSegmentDouble::Reset();
//   engine->SetBizFactoryForTesting(10, [](AlgEngine* e) {
//     return std::make_shared<AlgAISegment>(e, AirSegmentDouble::Api());
//   });
//
// One double per process (the calls are plain functions); tests reset it.
#ifndef MARLO_ALGORITHM_TESTING_AIR_SEGMENT_DOUBLE_H_
#define MARLO_ALGORITHM_TESTING_AIR_SEGMENT_DOUBLE_H_

#include <string.h>

#include <atomic>
#include <string>

#include "marlo/algorithm/alg_ai_segment.h"

namespace marlo {
namespace algorithm {

struct AirSegmentDouble {
  struct State {
    int created = 0;
    int destroyed = 0;
    int type = -1;
    std::string folder;
    bool skip = false;
    int feeds = 0;
    int width = 0, height = 0, rotation = -1;
    int preset_width = 0, preset_height = 0;
    int fail_code = 0;  // answered by the next feeds when not 0
    bool write_mask = true;
  };
  static State& state() {
    static State s;
    return s;
  }
  static void Reset() { state() = State(); }

  // Whether the L mask of a wr × hr frame holds the person at (x, y).
  static bool InL(int x, int y, int wr, int hr) {
    return x < wr / 4 || y >= hr - hr / 4;
  }

  static void* Create(int type, const char* folder, bool flag) {
    State& s = state();
    ++s.created;
    s.type = type;
    s.folder = folder ? folder : "";
    s.skip = flag;
    return &s;
  }
  static int Destroy(void* context) {
    ++state().destroyed;
    return context ? 0 : 1;
  }
  static int Feed(void* context,
                  const unsigned char* frame,
                  int width,
                  int height,
                  int rotation,
                  bool full,
                  int& out_width,
                  int& out_height,
                  unsigned char* mask,
                  int mode) {
    State& s = state();
    ++s.feeds;
    s.width = width;
    s.height = height;
    s.rotation = rotation;
    s.preset_width = out_width;
    s.preset_height = out_height;
    if (s.fail_code != 0)
      return s.fail_code;
    const bool sideways = rotation == 90 || rotation == 270;
    const int wr = sideways ? height : width;
    const int hr = sideways ? width : height;
    if (s.write_mask) {
      for (int y = 0; y < hr; ++y) {
        for (int x = 0; x < wr; ++x)
          mask[y * wr + x] = InL(x, y, wr, hr) ? 255 : 0;
      }
    }
    out_width = wr;
    out_height = hr;
    return 0;
  }
  static const AirSegmentApi& Api() {
    static const AirSegmentApi api = {Create, Destroy, Feed};
    return api;
  }
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_TESTING_AIR_SEGMENT_DOUBLE_H_
