/*
 * Drives the engine through its public calls with small model files whose output maps are known in
 * advance, and checks the integer records, the engine's internal state and the shared model slots.
 * The people come from the maps and not from the pixels, so flat single-value frames are enough.
 * Records are filled with 77 beforehand to show which ints a call wrote. Because the slots outlive
 * an engine, the fixture empties them around each test, and a test that needs other maps rewrites
 * the model file before it creates its engine.
 */
#include "pose/pose_engine.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pose/pose_engine_internal.h"
#include "pose/pose_model_slot.h"
#include "pose/testing/pose_maps.h"
#include "testing/temp_dir.h"

namespace {

using pose_testing::Body;

// Portrait model: 160 x 256 in, 20 x 32 maps out, one person; its
// landscape twin (256 x 160 in, 32 x 20 out) sees two.
class PoseEngineTest : public testing::Test {
 protected:
  // The slots must be empty before an engine is created: pose_engine_init loads nothing when both
  // already hold a model, and the test would then run on the maps of an earlier one.
  void SetUp() override {
    pose_slot_reset(pose_vertical_slot());
    pose_slot_reset(pose_horizontal_slot());
    vertical_ = dir_.path() + "/pose_v.ulmo";
    horizontal_ = dir_.path() + "/pose_h.ulmo";
    person_ = pose_testing::Standing(10, 4);
    ASSERT_TRUE(pose_testing::WriteFile(
        vertical_,
        pose_testing::ConstantMapModel(
            160, 256, pose_testing::MakeMaps({person_}, 20, 32), 20, 32)));
    Body left = pose_testing::Standing(8, 4), right = left;
    // Moves the second person 14 map pixels to the right, which is 112 pixels in a 256-wide frame
    // (256 / 32 = 8 per map pixel).
    for (float& x : right.x)
      x += 14;
    ASSERT_TRUE(pose_testing::WriteFile(
        horizontal_,
        pose_testing::ConstantMapModel(
            256, 160, pose_testing::MakeMaps({left, right}, 32, 20), 32, 20)));
  }
  // Resetting joins a worker that may still be loading, and this happens before dir_ goes away
  // with the fixture.
  void TearDown() override {
    pose_slot_reset(pose_vertical_slot());
    pose_slot_reset(pose_horizontal_slot());
  }

  // Creates an engine with actions enabled, so its records end in posture and count. What creation
  // printed is kept in stdout_, replacing the text of an earlier call.
  void* Create(int fullFrame = 0, int skip = 0) {
    testing::internal::CaptureStdout();
    void* engine = pose_create_context(vertical_.c_str(), horizontal_.c_str(),
                                       dir_.path().c_str(), 1, fullFrame, skip);
    stdout_ = testing::internal::GetCapturedStdout();
    return engine;
  }

  test::ScopedTempDir dir_;
  std::string vertical_, horizontal_, stdout_;
  Body person_;
};

// Spoils one argument at a time, so a refusal can be put down to that argument alone. The models
// are loaded, which rules out the other cause of a 1.
TEST_F(PoseEngineTest, RejectsBadCalls) {
  EXPECT_EQ(nullptr,
            pose_create_context(nullptr, horizontal_.c_str(), "", 1, 0, 1));
  void* engine = Create();
  ASSERT_NE(nullptr, engine);
  std::vector<uint8_t> frame(160 * 256 * 3, 50);
  // 77 can't be a person count, which is at most 8, so finding it in record[0] later proves that
  // nothing was written there.
  std::vector<int32_t> record(kPoseRecordMaxInts, 77);
  struct Case {
    const char* name;
    void* engine;
    const uint8_t* pixels;
    int width, height, angle;
  } cases[] = {
      {"null engine", nullptr, frame.data(), 160, 256, 0},
      {"null pixels", engine, nullptr, 160, 256, 0},
      {"zero width", engine, frame.data(), 0, 256, 0},
      {"negative height", engine, frame.data(), 160, -1, 0},
      {"45 degrees", engine, frame.data(), 160, 256, 45},
      {"-90 degrees", engine, frame.data(), 160, 256, -90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(1, pose_feed_frame(c.engine, c.pixels, c.width, c.height, c.angle,
                                 record.data(), 0, 0, 0));
    EXPECT_EQ(77, record[0]);
  }
  EXPECT_EQ(0, pose_destroy_context(engine));
  EXPECT_EQ(1, pose_destroy_context(nullptr));
}

// A path that is present but names no file passes creation, since the load results are not checked
// there; the empty slots then make the frame return 1.
TEST_F(PoseEngineTest, MissingModelsFailFramesNotCreation) {
  testing::internal::CaptureStdout();
  void* engine =
      pose_create_context("/nonexistent/v.ulmo", "/nonexistent/h", "", 1, 0, 0);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(nullptr, engine);
  std::vector<uint8_t> frame(160 * 256 * 3, 50);
  std::vector<int32_t> record(kPoseRecordMaxInts, 77);
  EXPECT_EQ(1, pose_feed_frame(engine, frame.data(), 160, 256, 0, record.data(),
                               0, 0, 0));
  EXPECT_EQ(77, record[0]);
  pose_destroy_context(engine);
  // A later engine tries the slots again.
  void* second = Create();
  EXPECT_EQ(0, pose_feed_frame(second, frame.data(), 160, 256, 0, record.data(),
                               0, 0, 0));
  // One person, from the portrait map the fixture wrote: the failed loads of the first engine did
  // not block the slots.
  EXPECT_EQ(1, record[0]);
  pose_destroy_context(second);
}

// Files that are no model: the slots stay empty, frames are refused with
// the record untouched, and a good file later loads.
TEST_F(PoseEngineTest, BrokenModelFilesLeaveTheSlotsEmpty) {
  std::vector<uint8_t> good = pose_testing::ConstantMapModel(
      160, 256, pose_testing::MakeMaps({person_}, 20, 32), 20, 32);
  std::vector<uint8_t> garbage(good.size());
  // A fixed pattern keeps the run repeatable: the bytes start 7, 138, 13 (2 x 131 + 7 = 269, less
  // 256).
  for (size_t i = 0; i < garbage.size(); ++i)
    garbage[i] = static_cast<uint8_t>(i * 131 + 7);
  std::vector<uint8_t> scrambled = good;
  // The first four bytes stay as they were and bytes 4, 9, 14 and so on are flipped. XOR with a
  // non-zero value changes each byte it touches, so the damage is certain.
  for (size_t i = 4; i < scrambled.size(); i += 5)
    scrambled[i] ^= 0xA5;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 8)},
      {"first half",
       std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)},
      {"three quarters",
       std::vector<uint8_t>(good.begin(), good.begin() + good.size() * 3 / 4)},
      {"garbage", garbage},
      {"scrambled", scrambled},
  };
  std::vector<uint8_t> frame(160 * 256 * 3, 50);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied per case, so a file that did load by mistake would fail its own case and not the
    // ones after it.
    pose_slot_reset(pose_vertical_slot());
    pose_slot_reset(pose_horizontal_slot());
    ASSERT_TRUE(pose_testing::WriteFile(vertical_, c.bytes));
    ASSERT_TRUE(pose_testing::WriteFile(horizontal_, c.bytes));
    void* engine = Create();
    // Creation fails only on a missing path; file errors show in frames.
    ASSERT_NE(nullptr, engine);
    // Checked directly on the slots as well, because a refused frame alone would not show that
    // both of them stayed empty.
    EXPECT_EQ(-1, pose_slot_switch(pose_vertical_slot()));
    EXPECT_EQ(-1, pose_slot_switch(pose_horizontal_slot()));
    std::vector<int32_t> record(kPoseRecordMaxInts, 77);
    EXPECT_EQ(1, pose_feed_frame(engine, frame.data(), 160, 256, 0,
                                 record.data(), 0, 0, 0));
    EXPECT_EQ(77, record[0]);
    pose_destroy_context(engine);
  }
}

// Skipping: the tracker allows it after the third identical result and on
// every second still frame after that; a change of size or angle always
// runs the network (with a new tracker).
TEST_F(PoseEngineTest, SkipsStillFramesUntilTheGeometryChanges) {
  void* engine = Create(/*fullFrame=*/0, /*skip=*/1);
  ASSERT_NE(nullptr, engine);
  auto* e = static_cast<PoseEngine*>(engine);
  // The sequence follows the tracker's rule. Steps 0 to 2 run, 3 skips, 4 runs, 5 skips and 6
  // runs. The turn to 180 at step 7 starts over, so three runs are needed before step 10 may skip.
  // Step 11 changes size and angle together and runs again.
  struct Step {
    int width, height, angle;
    bool ranModel;
  } steps[] = {
      {160, 256, 0, true},   {160, 256, 0, true},    {160, 256, 0, true},
      {160, 256, 0, false},  {160, 256, 0, true},    {160, 256, 0, false},
      {160, 256, 0, true},   {160, 256, 180, true},  {160, 256, 180, true},
      {160, 256, 180, true}, {160, 256, 180, false}, {256, 160, 90, true},
      {256, 160, 90, true},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    std::vector<uint8_t> frame(s.width * s.height * 3, 90);
    std::vector<int32_t> record(kPoseRecordMaxInts, 77);
    ASSERT_EQ(0, pose_feed_frame(engine, frame.data(), s.width, s.height,
                                 s.angle, record.data(), 0, 0, 0));
    // Read from the engine's state, because a skipped frame also writes a full record and looks
    // like a normal one to the caller.
    EXPECT_EQ(s.ranModel, e->ranModel);
    // Each step is 160 x 256 once upright, 256 x 160 at angle 90 included, so the portrait model
    // with its one person serves them all.
    EXPECT_EQ(1, record[0]);
    EXPECT_EQ(0, record[1]);  // one track throughout
  }
  pose_destroy_context(engine);
}

// The region of interest narrows to an upper body after the first frame,
// so the joints of later frames are mapped from a crop; a new angle starts
// over on the whole frame with a new tracker, giving the first frame's
// joints exactly again.
TEST_F(PoseEngineTest, AngleChangeResetsRegionAndTracker) {
  // Hiding these eight joints leaves an upper body, whose region is smaller than the frame.
  // Without that the second frame might not be mapped from a crop.
  Body upper = pose_testing::Standing(10, 4);
  for (int j : {4, 7, 8, 9, 10, 11, 12, 13})
    upper.visible[j] = false;
  // Replaces the fixture's file before Create; the slots are still empty, so the engine loads this
  // version.
  ASSERT_TRUE(pose_testing::WriteFile(
      vertical_,
      pose_testing::ConstantMapModel(
          160, 256, pose_testing::MakeMaps({upper}, 20, 32), 20, 32)));
  void* engine = Create();
  ASSERT_NE(nullptr, engine);
  auto* e = static_cast<PoseEngine*>(engine);
  std::vector<uint8_t> frame(160 * 256 * 3, 90);
  auto feed = [&](int angle) {
    std::vector<int32_t> record(kPoseRecordMaxInts, 77);
    EXPECT_EQ(0, pose_feed_frame(engine, frame.data(), 160, 256, angle,
                                 record.data(), 0, 0, 0));
    EXPECT_EQ(1, record[0]);
    // The first 56 ints are the person count, one id and 18 x 3 joint values; posture and count
    // are left out of the comparisons.
    return std::vector<int32_t>(record.begin(), record.begin() + 56);
  };
  const std::vector<int32_t> whole = feed(0);
  // Feeding a frame already stores the region for the next one, so the narrowing shows after a
  // single call.
  EXPECT_LT(e->roi.w, 160);
  EXPECT_LT(e->roi.h, 256);
  const PoseTracker* tracker = e->tracker.get();
  const std::vector<int32_t> cropped = feed(0);
  // The network gives the same maps for both frames, so the joints differ purely through the
  // region they are mapped from.
  EXPECT_NE(whole, cropped);
  EXPECT_EQ(tracker, e->tracker.get());
  EXPECT_EQ(whole, feed(180));
  // The engine builds the new tracker before the old one is freed, so the two can't share an
  // address and comparing pointers is reliable.
  EXPECT_NE(tracker, e->tracker.get());
  EXPECT_EQ(cropped, feed(180));
  // Returning to an angle used before is a change too: the comparison is with the previous frame,
  // not with earlier ones.
  EXPECT_EQ(whole, feed(0));
  pose_destroy_context(engine);
}

// Three people: tracking mode takes ids from the tracker, full-frame mode
// numbers them; either way the record holds 1 + 3 x 55 + 2 ints.
TEST_F(PoseEngineTest, ThreePeople) {
  ASSERT_TRUE(pose_testing::WriteFile(
      vertical_, pose_testing::ConstantMapModel(
                     160, 256,
                     pose_testing::MakeMaps({pose_testing::Standing(4, 2),
                                             pose_testing::Standing(10, 6),
                                             pose_testing::Standing(16, 4)},
                                            20, 32),
                     20, 32)));
  // Both engines live at once on the same slots: the first loads the new portrait file and the
  // second finds it loaded.
  void* tracking = Create();
  void* full = Create(/*fullFrame=*/1);
  ASSERT_NE(nullptr, tracking);
  ASSERT_NE(nullptr, full);
  std::vector<uint8_t> frame(160 * 256 * 3, 90);
  for (void* engine : {tracking, full}) {
    // Three frames, so that ids have to stay the same once tracks exist and not merely start out
    // right.
    for (int f = 0; f < 3; ++f) {
      SCOPED_TRACE(f);
      std::vector<int32_t> record(kPoseRecordMaxInts, 77);
      ASSERT_EQ(0, pose_feed_frame(engine, frame.data(), 160, 256, 0,
                                   record.data(), 1, 1, 0));
      EXPECT_EQ(3, record[0]);
      // A person takes 55 ints after the leading count, so the ids sit at 1, 56 and 111.
      std::vector<int32_t> ids = {record[1], record[56], record[111]};
      // Sorted because the test fixes which ids are handed out, not which person gets which.
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ((std::vector<int32_t>{0, 1, 2}), ids);
      EXPECT_EQ(-1, record[166]);  // sport mode
      EXPECT_EQ(0, record[167]);
      // The record is 1 + 3 x 55 + 2 = 168 ints long, so index 168 is the first one that must keep
      // its filler.
      EXPECT_EQ(77, record[168]);
    }
  }
  pose_destroy_context(tracking);
  pose_destroy_context(full);
}

// One engine takes the cases in turn, and each differs from the one before in size or angle. That
// restarts the region and the tracker, so whole-frame coordinates and ids from 0 can be expected
// every time. The person count tells which model ran: one for portrait, two for landscape.
TEST_F(PoseEngineTest, RecordsAndOrientation) {
  void* engine = Create();
  ASSERT_NE(nullptr, engine);
  struct Case {
    const char* name;
    int width, height, angle;
    int persons;
  } cases[] = {
      {"portrait", 160, 256, 0, 1},
      {"landscape", 256, 160, 0, 2},
      {"landscape turned upright", 256, 160, 90, 1},
      {"square uses the portrait model", 200, 200, 0, 1},
      {"portrait again", 160, 256, 180, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> frame(c.width * c.height * 3, 90);
    std::vector<int32_t> record(kPoseRecordMaxInts, 77);
    ASSERT_EQ(0, pose_feed_frame(engine, frame.data(), c.width, c.height,
                                 c.angle, record.data(), 0, 0, 0));
    EXPECT_EQ(c.persons, record[0]);
    // One person gives 58 ints and two give 113; the int after them must be untouched.
    const size_t used = 1 + c.persons * 55 + 2;
    EXPECT_EQ(77, record[used]);
    for (int p = 0; p < c.persons; ++p)
      EXPECT_EQ(p, record[1 + p * 55]);
    if (c.width == 160) {
      // Whole 160 x 256 frame: map pixel x -> (x + 0.5) * 8.
      for (int j = 0; j < 18; ++j) {
        // The factor 8 is 160 / 20 across and 256 / 32 down. A joint at map x = 10 lands on 10.5 x
        // 8 = 84.
        EXPECT_EQ(static_cast<int>((person_.x[j] + 0.5f) * 8),
                  record[2 + j * 3])
            << j;
        EXPECT_EQ(static_cast<int>((person_.y[j] + 0.5f) * 8),
                  record[3 + j * 3])
            << j;
        // A score of 1.0 is written as 100.
        EXPECT_EQ(100, record[4 + j * 3]) << j;
      }
    }
  }
  pose_destroy_context(engine);
}

// The loaded message marks a creation that reused the slots, so it must be missing for the first
// engine and present for the second.
TEST_F(PoseEngineTest, SecondEngineSharesTheModels) {
  void* first = Create();
  EXPECT_THAT(stdout_, testing::Not(testing::HasSubstr("static model")));
  void* second = Create(/*fullFrame=*/1);
  // Possibly after the slots' switch messages; no line end of its own.
  EXPECT_THAT(stdout_, testing::EndsWith("[pose]: static model existed"));
  std::vector<uint8_t> frame(256 * 160 * 3, 90);
  std::vector<int32_t> record(kPoseRecordMaxInts, 77);
  // A 256 x 160 frame goes to the landscape model, where two people put the second id at 56 and
  // the posture at 1 + 2 x 55 = 111.
  ASSERT_EQ(0, pose_feed_frame(second, frame.data(), 256, 160, 0, record.data(),
                               1, 2, 0));
  EXPECT_EQ(2, record[0]);
  EXPECT_EQ(0, record[1]);
  EXPECT_EQ(1, record[56]);
  EXPECT_EQ(-1, record[111]);  // sport mode: no posture
  pose_destroy_context(first);
  pose_destroy_context(second);
}

// All 56 planes are zero, so no peak reaches the 0.2 threshold. The record shrinks to three ints:
// count 0, posture -1, repetitions 0. The fourth value compared is the filler after it, and both
// action modes must cope with an empty joint list.
TEST_F(PoseEngineTest, NoPerson) {
  ASSERT_TRUE(pose_testing::WriteFile(
      vertical_,
      pose_testing::ConstantMapModel(
          160, 256, std::vector<float>(56 * 20 * 32, 0.0f), 20, 32)));
  void* engine = Create();
  std::vector<uint8_t> frame(160 * 256 * 3, 90);
  std::vector<int32_t> record(kPoseRecordMaxInts, 77);
  ASSERT_EQ(0, pose_feed_frame(engine, frame.data(), 160, 256, 0, record.data(),
                               0, 0, 0));
  EXPECT_EQ((std::vector<int32_t>{0, -1, 0, 77}),
            std::vector<int32_t>(record.begin(), record.begin() + 4));
  ASSERT_EQ(0, pose_feed_frame(engine, frame.data(), 160, 256, 0, record.data(),
                               1, 3, 0));
  EXPECT_EQ((std::vector<int32_t>{0, -1, 0, 77}),
            std::vector<int32_t>(record.begin(), record.begin() + 4));
  pose_destroy_context(engine);
}

// Slot states: -1 before a load, 0 while the worker builds the second
// instance, 1 from the first switch after it is done.
TEST_F(PoseEngineTest, ModelSlotLifecycle) {
  PoseModelSlot* slot = pose_vertical_slot();
  // The nines show that an empty slot leaves the caller's array alone, which is why the engine
  // zeroes its arrays before asking.
  int shape[4] = {9, 9, 9, 9};
  pose_slot_input_shape(slot, shape);
  EXPECT_EQ(9, shape[0]);
  EXPECT_EQ(nullptr, pose_slot_output_data(slot));
  EXPECT_EQ(-1, pose_slot_switch(slot));

  testing::internal::CaptureStdout();
  // A load that fails returns 0 and leaves the slot as empty as before, so the next load can start
  // afresh.
  EXPECT_EQ(
      0, pose_slot_load(slot, "/nonexistent/v.ulmo", nullptr, 0, "", 0, 0, 4));
  EXPECT_EQ(-1, pose_slot_switch(slot));
  {
    // The worker waits for slotMutex, so the switch sees only the first.
    // Another thread holds it: this one takes the slot lock in the loads,
    // and the lock order is slot lock, then slotMutex.
    std::promise<void> held, release;
    std::thread holder([&] {
      std::lock_guard<std::mutex> hold(slot->slotMutex);
      held.set_value();
      release.get_future().wait();
    });
    // Waits until the other thread really holds slotMutex; otherwise the worker could finish first
    // and the switch below would return 1.
    held.get_future().wait();
    EXPECT_EQ(1,
              pose_slot_load(slot, vertical_.c_str(), nullptr, 0, "", 0, 0, 4));
    EXPECT_EQ(0, pose_slot_switch(slot));
    PoseModelInstance* first = slot->first.get();
    // Loading into a filled slot reports success but keeps the instance it has: the pointer stays
    // the same, and the shape read below is still the portrait one.
    EXPECT_EQ(
        1, pose_slot_load(slot, horizontal_.c_str(), nullptr, 0, "", 7, 7, 1));
    EXPECT_EQ(first, slot->first.get());
    release.set_value();
    holder.join();
  }
  pose_slot_input_shape(slot, shape);
  EXPECT_EQ((std::vector<int>{1, 3, 256, 160}),
            std::vector<int>(shape, shape + 4));
  // The wait is bounded, so a stuck worker fails the assertion below instead of hanging the run. A
  // steady clock is not affected by changes to the system time.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!slot->secondLoaded.load() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(slot->secondLoaded.load());
  EXPECT_EQ(1, pose_slot_switch(slot));
  EXPECT_EQ(1, pose_slot_switch(slot));
  const std::string out = testing::internal::GetCapturedStdout();
  // Equal first and last positions mean the message was printed at most once, despite two
  // switches. Both are npos when it is absent, so the next check is needed as well.
  EXPECT_EQ(out.find("switch to gpu ulmo compute!\n"),
            out.rfind("switch to gpu ulmo compute!\n"));
  EXPECT_NE(std::string::npos, out.find("switch to gpu ulmo compute!\n"));
  EXPECT_NE(nullptr, pose_slot_output_data(slot));

  pose_slot_reset(slot);
  // Reset takes the worker away along with the instances, and the slot answers as it did before
  // its first load.
  EXPECT_EQ(nullptr, slot->worker);
  EXPECT_EQ(-1, pose_slot_switch(slot));
  EXPECT_EQ(nullptr, pose_slot_output_data(slot));

  // Reset with the worker still loading: it is joined, nothing is left.
  testing::internal::CaptureStdout();
  EXPECT_EQ(1,
            pose_slot_load(slot, vertical_.c_str(), nullptr, 0, "", 0, 0, 4));
  // Called straight after the load, so the worker may be at any stage; whichever it is,
  // secondLoaded must be false and the state -1 afterwards.
  pose_slot_reset(slot);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(slot->secondLoaded.load());
  EXPECT_EQ(-1, pose_slot_switch(slot));
}

}  // namespace
