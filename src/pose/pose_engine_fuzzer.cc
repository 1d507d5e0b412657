// Feeds random frames to pose engines of every mode: sizes 0, 1, odd and
// large, angles valid and not (45, -90), posture and sport modes with any
// sport type, with the model slots loaded and, now and then, emptied and
// loaded again. The answer is 0 or 1, a record never longer than
// kPoseRecordMaxInts (the buffer is exactly that long and a canary past it
// must survive), and a refused frame leaves the record untouched.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pose/pose_engine.h"
#include "pose/pose_model_slot.h"
#include "pose/testing/pose_maps.h"

namespace {

struct Models {
  std::string vertical, horizontal, folder;
};

const Models& ModelFiles() {
  static const Models models = [] {
    char folder[] = "/tmp/pose_engine_fuzzer_XXXXXX";
    if (!mkdtemp(folder))
      std::abort();
    Models m{std::string(folder) + "/v.ulmo", std::string(folder) + "/h.ulmo",
             folder};
    // Three people on the portrait maps, two (and a stray joint) on the
    // landscape ones, so that tracking, skipping and actions all run.
    std::vector<pose_testing::Body> three = {pose_testing::Standing(4, 2),
                                             pose_testing::Standing(10, 6),
                                             pose_testing::Standing(16, 4)};
    pose_testing::Body left = pose_testing::Standing(8, 4), right = left;
    for (float& x : right.x)
      x += 14;
    right.visible[4] = right.visible[7] = false;
    if (!pose_testing::WriteFile(
            m.vertical,
            pose_testing::ConstantMapModel(
                160, 256, pose_testing::MakeMaps(three, 20, 32), 20, 32)) ||
        !pose_testing::WriteFile(
            m.horizontal,
            pose_testing::ConstantMapModel(
                256, 160, pose_testing::MakeMaps({left, right}, 32, 20), 32,
                20))) {
      std::abort();
    }
    return m;
  }();
  return models;
}

std::vector<void*>& Engines() {
  static std::vector<void*> engines;
  // Destroyed and the slots emptied at exit, so the leak check sees nothing.
  static struct Owner {
    ~Owner() {
      for (void* engine : engines)
        pose_destroy_context(engine);
      pose_slot_reset(pose_vertical_slot());
      pose_slot_reset(pose_horizontal_slot());
    }
  } owner;
  return engines;
}

void MakeEngines() {
  const Models& m = ModelFiles();
  std::vector<void*>& engines = Engines();
  for (void* engine : engines)
    pose_destroy_context(engine);
  engines.clear();
  for (int action : {0, 1})
    for (int full : {0, 1})
      for (int skip : {0, 1}) {
        engines.push_back(
            pose_create_context(m.vertical.c_str(), m.horizontal.c_str(),
                                m.folder.c_str(), action, full, skip));
      }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 10)
    return 0;
  static const int kAngles[] = {0, 90, 180, 270, 45, -90, 360, 0};
  static const int kSizes[] = {0, 1, 2, 3, 7, 160, 256, 333, -1};
  static const int kSports[] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 99};
  if (Engines().empty())
    MakeEngines();
  // Rarely: empty the slots (frames must then be refused), or empty them
  // and make new engines, which load the models again.
  if (data[0] == 0xFE) {
    pose_slot_reset(pose_vertical_slot());
    pose_slot_reset(pose_horizontal_slot());
  } else if (data[0] == 0xFF) {
    pose_slot_reset(pose_vertical_slot());
    pose_slot_reset(pose_horizontal_slot());
    MakeEngines();
  }
  std::vector<void*>& engines = Engines();
  void* engine = engines[data[1] % engines.size()];
  if (!engine)
    std::abort();
  const int w = data[2] < 200 ? kSizes[data[2] % 9] : data[2] - 190;
  const int h = data[3] < 200 ? kSizes[data[3] % 9] : data[3] - 190;
  const int angle = kAngles[data[4] % 8];
  const int actionMode = data[5] % 3 == 2 ? -1 : data[5] % 3;
  const int sport = kSports[data[6] % 13];
  const int reset = data[7] & 1;
  // The same frame fed 1-4 times, so that still frames are skipped.
  const int repeats = 1 + (data[8] & 3);
  const size_t pixels = w > 0 && h > 0 ? static_cast<size_t>(w) * h : 0;
  std::vector<uint8_t> frame(pixels * 3 + 1);
  for (size_t i = 0; i < frame.size(); ++i)
    frame[i] = data[9 + i % (size - 9)];
  constexpr int32_t kCanary = 0x5a5a5a5a;
  std::vector<int32_t> record(kPoseRecordMaxInts + 1, kCanary);
  for (int r = 0; r < repeats; ++r) {
    record[0] = kCanary;
    const int code = pose_feed_frame(engine, frame.data(), w, h, angle,
                                     record.data(), actionMode, sport, reset);
    if (code != 0 && code != 1)
      std::abort();
    if (code == 1 && record[0] != kCanary)
      std::abort();
    if (code == 0 && (record[0] < 0 || record[0] > kPoseMaxPersons ||
                      record[kPoseRecordMaxInts] != kCanary)) {
      std::abort();
    }
  }
  return 0;
}
