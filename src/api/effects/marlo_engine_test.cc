// MarloEngine without pictures: configuration, the settings queue as
// queued, the material records and model folders, the camera rotation from
// gravity, and the delegate's delivery rules.
#include "api/effects/marlo_engine.h"

#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/effects/marlo_engine_impl.h"
#include "api/effects/marlo_material.h"
#include "base/rtc_base/event.h"
#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/hand_skeleton.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/engine/engine.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/foundation/user_defaults.h"
#include "platform/motion/motion_manager.h"

namespace {

using marlo_fx::Setting;
using marlo_fx::SettingValue;

// Returns a copy made while settingLock is held, so a test can go through the records after the
// lock is released and then call more setters, which add to the same list.
std::vector<Setting> Pending(MarloEngine& fx) {
  std::lock_guard<std::mutex> hold(fx.impl().settingLock);
  return fx.impl().settingList;
}

// Waits until every block queued on the main queue before this call has run, because that queue
// runs its blocks one at a time and in order. Calling it from the main queue itself would wait
// forever.
void FlushMainQueue() {
  platform::dispatch_sync(platform::dispatch_get_main_queue(), [] {});
}

TEST(MarloEngineConfigTest, DefaultsAndVersion) {
  EXPECT_EQ("2.4.0-kavi-full", MarloEngine::getVersion());
  const MarloEngineConfigInfo c;
  EXPECT_FALSE(c.resRootPath.has_value());
  EXPECT_TRUE(c.withContext);
  EXPECT_FALSE(c.createContextSync);
  EXPECT_FALSE(c.toScreen);
  EXPECT_FALSE(c.autoSettingImgAngle);
  EXPECT_EQ(0, c.algInputMode);
  EXPECT_TRUE(c.runOnCustomThread);
  EXPECT_TRUE(c.enableStats);
}

// The held configuration is the caller's own object, shared by pointer, and the first non-null one
// wins for the life of the engine. A null one, at creation or in an update, leaves the place open.
TEST(MarloEngineConfigTest, FirstConfigurationIsHeldAndLaterOnesIgnored) {
  auto fx = MarloEngine::initWithConfigInfo(nullptr);
  ASSERT_TRUE(fx);
  EXPECT_FALSE(fx->configInfo());
  fx->updateConfigInfo(nullptr);
  EXPECT_FALSE(fx->configInfo());
  // No configuration yet: frames say so and the queue waits.
  fx->setMarloBeautyType(kMarloBeautyTypeSkinWhiting, true);
  MEPixelBufferData frame;
  // A frame without a configuration is turned away before the queue is drained, so the record made
  // above must still be there for the first configured frame.
  EXPECT_EQ(kMarloResultNotConfigured, fx->processPixelBuffer(&frame));
  EXPECT_EQ(1u, Pending(*fx).size());

  auto first = std::make_shared<MarloEngineConfigInfo>();
  auto second = std::make_shared<MarloEngineConfigInfo>();
  second->runOnCustomThread = false;
  fx->updateConfigInfo(first);
  fx->updateConfigInfo(second);
  EXPECT_EQ(first, fx->configInfo());
  // The second configuration has runOnCustomThread false and withContext true by default, the one
  // combination that starts a pixel process thread. No thread here therefore shows that the second
  // one was ignored in its effects as well as in configInfo().
  EXPECT_FALSE(fx->pixelProcessThreadActived());
  first->toScreen = true;  // held, not copied
  EXPECT_TRUE(fx->configInfo()->toScreen);
  EXPECT_FALSE(fx->impl().beautyMediaEngine);  // made lazily
}

TEST(MarloEngineConfigTest, PixelProcessThreadOnlyForOwnContextOffCaller) {
  struct Case {
    bool run_on_custom_thread;
    bool with_context;
    // Expected answer: a thread of the engine's own exists only when withContext is true and
    // runOnCustomThread is false, which is the last of the four rows.
    bool thread;
  };
  const Case kCases[] = {{true, true, false},
                         {true, false, false},
                         {false, false, false},
                         {false, true, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.run_on_custom_thread << "/" << c.with_context);
    auto config = std::make_shared<MarloEngineConfigInfo>();
    config->runOnCustomThread = c.run_on_custom_thread;
    config->withContext = c.with_context;
    auto fx = MarloEngine::initWithConfigInfo(config);
    EXPECT_EQ(c.thread, fx->pixelProcessThreadActived());
    // The public answer and the thread object have to agree, both with and without a thread.
    EXPECT_EQ(c.thread, fx->impl().pixelProcessThread != nullptr);
    fx->destroyEngine();
    // Holds for all four rows: destroyEngine drops the thread where there was one and must also
    // cope with there being none, as the second call then does for every row.
    EXPECT_FALSE(fx->impl().pixelProcessThread);
    fx->destroyEngine();  // harmless
  }
}

// Every setter queues its action code with its keys, capped and defaulted
// as queued; nothing reaches an effects engine.
TEST(MarloEngineSettingsTest, EverySetterQueuesItsActionAndKeys) {
  // One setter call with the action code and the complete key map it must queue. The maps are
  // compared whole, so an extra key fails just as a missing one does.
  struct Case {
    int64_t action;
    std::function<void(MarloEngine&)> call;
    std::map<std::string, SettingValue> values;
  };
  using Paths = std::vector<std::string>;
  // Row order matters: the makeup rows expect showFaceLine 0 because they run before
  // showMakeupLine(true), whose switch stays on for later makeup. The cap shows at the top end
  // only: 1.7 becomes 1.0 while -0.5 passes unchanged. Fractions such as 0.25 and 0.5 are exact in
  // binary, so the float arguments equal the double values; 0.1f would not equal 0.1.
  const Case kCases[] = {
      {0,
       [](MarloEngine& e) { e.setMarloBeautyType(4, true); },
       {{"type", int64_t{4}}, {"enable", true}}},
      {0,
       [](MarloEngine& e) { e.setMarloBeautyType(0, false, 2); },
       {{"type", int64_t{0}}, {"enable", false}, {"mode", int64_t{2}}}},
      {1,
       [](MarloEngine& e) { e.setMarloBeautyParams(3, 1.7f); },
       {{"param", int64_t{3}}, {"value", 1.0}}},
      {1,
       [](MarloEngine& e) { e.setMarloBeautyParams(6, -0.5f); },
       {{"param", int64_t{6}}, {"value", -0.5}}},
      {2,
       [](MarloEngine& e) { e.setLutImagePath(std::nullopt); },
       {{"path", std::string()}}},
      {3,
       [](MarloEngine& e) { e.setFaceShape(8, 0.25f); },
       {{"type", int64_t{8}}, {"value", 0.25}}},
      {4,
       [](MarloEngine& e) { e.setMakeupWithType(1, std::nullopt, 3); },
       {{"type", int64_t{1}},
        {"path", Paths()},
        {"blend", int64_t{3}},
        {"fps", int64_t{20}},
        {"showFaceLine", int64_t{0}}}},
      {4,
       [](MarloEngine& e) { e.setMakeupWithType(2, Paths{"a"}, 0, 15); },
       // A relative name is read from the working directory at the call
       // (there is no resource folder here).
       {{"type", int64_t{2}},
        {"path", Paths{(std::filesystem::current_path() / "a").string()}},
        {"blend", int64_t{0}},
        {"fps", int64_t{15}},
        {"showFaceLine", int64_t{0}}}},
      {4,
       [](MarloEngine& e) { e.resetAllMakeupType(); },
       {{"reset", int64_t{1}}}},
      {5,
       [](MarloEngine& e) { e.setMakeupAlphaWithType(3, true, 0.5f); },
       {{"type", int64_t{3}}, {"female", true}, {"value", 0.5}}},
      {6,
       [](MarloEngine& e) { e.addMaterialWithPath(std::nullopt); },
       {{"path", std::string()}}},
      {7,
       [](MarloEngine& e) { e.removeMaterialWithPath("/m"); },
       {{"path", std::string("/m")}}},
      {8,
       [](MarloEngine& e) { e.showFaceDetectPoint(true); },
       {{"show", int64_t{1}}}},
      {9,
       [](MarloEngine& e) { e.showMakeupLine(true); },
       {{"show", int64_t{1}}}},
      {10,
       [](MarloEngine& e) { e.setMakeupBlendWithType(2, 11); },
       {{"type", int64_t{2}}, {"blend", int64_t{11}}}},
      {11, [](MarloEngine& e) { e.setInputFlip(3); }, {{"flip", int64_t{3}}}},
      {12,
       [](MarloEngine& e) {
         // The absent picture path is queued as an empty string, and the two switches as int64_t 1
         // and 0 where other actions, such as 0 and 14, keep a bool.
         e.setGreenScreen(std::nullopt, true, 0.5f, false, 2);
       },
       {{"bgImgPath", std::string()},
        {"blueEnabled", int64_t{1}},
        {"threshold", 0.5},
        {"autoThreshold", int64_t{0}},
        {"backgroundProcessType", int64_t{2}}}},
      {13,
       [](MarloEngine& e) { e.setAISegmentForegroundPadding(7); },
       {{"foregroundPadding", int64_t{7}}}},
      {14,
       [](MarloEngine& e) { e.powerSavingEnabled(true); },
       {{"enable", true}}},
      {15,
       [](MarloEngine& e) { e.setScreenViewportWithOriginX(1, 2, 3, 4); },
       {{"originX", int64_t{1}},
        {"originY", int64_t{2}},
        {"width", int64_t{3}},
        {"height", int64_t{4}}}},
      {16,
       [](MarloEngine& e) { e.setOutputRectWithOriginX(5, 6, 7, 8); },
       {{"originX", int64_t{5}},
        {"originY", int64_t{6}},
        {"width", int64_t{7}},
        {"height", int64_t{8}}}},
      {17,
       [](MarloEngine& e) { e.setPureColorToBackground("/bg", 1, 0.25f); },
       {{"bgImgPath", std::string("/bg")},
        {"colorType", int64_t{1}},
        {"threshold", 0.25}}},
      {18,
       [](MarloEngine& e) { e.setFaceRenderFlipY(true, false); },
       {{"renderFlipY", int64_t{1}}, {"faceInfoFlipY", int64_t{0}}}},
      {19,
       [](MarloEngine& e) { e.showBodyDetectPoint(false); },
       {{"show", int64_t{0}}}},
      {20,
       [](MarloEngine& e) { e.showHandDetectPoint(true); },
       {{"show", int64_t{1}}}},
      {21,
       [](MarloEngine& e) { e.setSegmentBackgroundProcessType(2); },
       {{"backgroundProcessType", int64_t{2}}}},
      {22,
       [](MarloEngine& e) { e.setSegmentPerformanceMode(1); },
       {{"performanceMode", int64_t{1}}}},
      {23,
       [](MarloEngine& e) { e.setBodyShape(1, 0.75f); },
       {{"type", int64_t{1}}, {"value", 0.75}}},
      {24,
       [](MarloEngine& e) { e.setARWriting(true, 3); },
       {{"enable", true}, {"mode", int64_t{3}}}},
      {25,
       [](MarloEngine& e) { e.showARWritingDetectPoint(true); },
       {{"show", int64_t{1}}}},
      {26,
       [](MarloEngine& e) { e.setHairColorWithRed(0.5f, 0.25f, 1.f); },
       {{"red", 0.5}, {"green", 0.25}, {"blue", 1.0}}},
      {27,
       [](MarloEngine& e) { e.setSegmentBackground(std::nullopt, true, 0); },
       {{"bgImgPath", std::string()}, {"flipX", true}, {"flipY", false}}},
      {28,
       [](MarloEngine& e) { e.setBodyDetectSportType(4); },
       {{"bodyDetectSportType", int64_t{4}}}},
      {28,
       [](MarloEngine& e) { e.clearBodySportCount(); },
       {{"clearSportCount", int64_t{1}}}},
  };
  // One engine serves all the rows. It has no configuration and is given no frame, so nothing
  // drains the queue and the newest record is always the last.
  auto fx = MarloEngine::init();
  std::set<int64_t> seen;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.action);
    const size_t before = Pending(*fx).size();
    c.call(*fx);
    const std::vector<Setting> pending = Pending(*fx);
    // Each call adds exactly one record, even when the action repeats: the two rows for action 0
    // leave two records, the later one not replacing the earlier.
    ASSERT_EQ(before + 1, pending.size());
    EXPECT_EQ(c.action, pending.back().action);
    EXPECT_EQ(c.values, pending.back().values);
    seen.insert(c.action);
  }
  // The codes run from 0 to 28 without a gap. Actions 0, 1, 4 and 28 have two or more rows, but
  // the set counts each code once, so losing the only row of any other code fails here.
  EXPECT_EQ(29u, seen.size());
  EXPECT_FALSE(fx->impl().beautyMediaEngine);
  // The face-line switch is kept at once and travels with later makeup.
  EXPECT_TRUE(fx->impl().showFaceLine);
}

// Gravity to camera rotation, delivered on the motion queue. Without
// injected samples observation still counts as started.
TEST(MarloEngineMotionTest, GravityGivesTheCameraRotation) {
  auto config = std::make_shared<MarloEngineConfigInfo>();
  config->autoSettingImgAngle = true;
  {
    // Runs before motion is made available, so this engine never gets a sample. destroyEngine must
    // still take the started state back.
    auto unavailable = MarloEngine::initWithConfigInfo(config);
    EXPECT_TRUE(unavailable->motionObserveActived());
    unavailable->destroyEngine();
    EXPECT_FALSE(unavailable->motionObserveActived());
  }
  // This switch belongs to the whole process, not to one engine, so the test turns it off again at
  // the end for the tests that follow.
  platform::SetDeviceMotionAvailable(true);
  auto fx = MarloEngine::initWithConfigInfo(config);
  struct Case {
    double gx, gy;
    // Where a change is expected, before differs from after, so a sample that was never handled
    // cannot pass. The last two rows use equal values because the rotation must stay as it was.
    int32_t before, after;
  };
  // The noted angles match atan2(gx, gy) in degrees: 0.2 and -1 give 180 - 11.3, about 169. Both
  // 45 and -45 belong to the 180 result, so those bounds are inclusive. Exactly 180 falls in no
  // range, and neither does NaN, since every ordered comparison with it is false.
  const Case kCases[] = {
      {1, 0, 0, 90},      // a = 90
      {0, 1, 0, 180},     // a = 0
      {1, 1, 0, 180},     // a = 45
      {-1, 1, 0, 180},    // a = -45
      {-1, 0, 0, 270},    // a = -90
      {0.2, -1, 90, 0},   // a ≈ 169
      {-0.2, -1, 90, 0},  // a ≈ -169
      {0, -1, 270, 270},  // a = 180 exactly: unchanged
      {NAN, 0, 90, 90},   // not a number: unchanged
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.gx << "," << c.gy);
    // Written directly, without going through a queue. The previous round waited for its sample to
    // be handled, so no callback can overwrite this starting value.
    fx->impl().cameraRotate = c.before;
    platform::InjectDeviceMotion({c.gx, c.gy, 0});
    // The empty block runs behind the callback on the motion queue, so the rotation is read only
    // after the sample has been handled.
    platform::dispatch_sync(fx->impl().motionObserveQueue, [] {});
    EXPECT_EQ(c.after, fx->cameraRotate());
  }
  fx->destroyEngine();
  platform::SetDeviceMotionAvailable(false);
}

// A reference a motion callback takes is let go on the main queue: had it
// been the last one, the engine would have been torn down on the motion
// queue beneath the callback, releasing that very queue.
TEST(MarloEngineMotionTest, CallbackReferencesAreLetGoOnTheMainQueue) {
  auto config = std::make_shared<MarloEngineConfigInfo>();
  config->autoSettingImgAngle = true;
  platform::SetDeviceMotionAvailable(true);
  auto fx = MarloEngine::initWithConfigInfo(config);
  // Watches the engine's lifetime without extending it, so that expired() tells when the last
  // strong reference has gone.
  std::weak_ptr<MarloEngine> weak = fx;
  rtc::Event main_held(false, false), main_free(false, false);
  // Parks the main queue, so that a reference handed to it stays there until main_free is set.
  // Without this the release could run before the check that the engine is still alive.
  platform::dispatch_async(platform::dispatch_get_main_queue(), [&] {
    main_held.Set();
    main_free.Wait(rtc::Event::kForever);
  });
  // Goes on only once the main queue is really inside the parked block.
  main_held.Wait(rtc::Event::kForever);
  platform::InjectDeviceMotion({1, 0, 0});
  // Lets the callback finish and pass its reference on before the test gives up its own. This has
  // to come before fx.reset(), because the queue is reached through fx.
  platform::dispatch_sync(fx->impl().motionObserveQueue, [] {});
  fx.reset();
  EXPECT_FALSE(weak.expired());  // the main queue holds it
  main_free.Set();
  // The release was queued behind the parked block, so it has run when this returns. The wait also
  // keeps the two events, captured by reference, alive until that block is done with them.
  platform::dispatch_sync(platform::dispatch_get_main_queue(), [] {});
  EXPECT_TRUE(weak.expired());
  platform::SetDeviceMotionAvailable(false);
}

// The thread that owns the effects engine may be ended by one of its own
// tasks (the engine's last reference let go there): it finishes the task
// and ends by itself instead of joining itself.
TEST(MarloTaskThreadTest, DestroyedByItsOwnTask) {
  auto thread = std::make_unique<marlo_fx::TaskThread>("fx_self_end");
  // The task empties the unique_ptr while Perform is still under way, so the call is made through
  // a plain pointer. It dangles afterwards and must not be used again.
  marlo_fx::TaskThread* raw = thread.get();
  bool finished = false;
  raw->Perform([&] {
    // Runs the destructor on the very thread it is ending. A join there would wait for itself, and
    // the next line would never be reached.
    thread.reset();
    finished = true;
  });
  // Reading the flag right away relies on Perform returning only after the task has run to its
  // end.
  EXPECT_TRUE(finished);
  EXPECT_FALSE(thread);
}

TEST(MarloMaterialTest, TypeNamesMapBothWays) {
  const struct {
    uint64_t type;
    const char* name;
  } kCases[] = {{0, "MarloMaterialTypeModel"},
                {1, "MarloMaterialTypeSticker"},
                {2, "MarloMaterialTypeLUT"},
                {3, "MarloMaterialTypeMakeup"},
                {4, "MarloMaterialTypeBackground"}};
  for (const auto& c : kCases) {
    EXPECT_EQ(c.name, MarloMaterial::materialTypeStr(c.type));
    EXPECT_EQ(c.type, MarloMaterial::materialType(c.name));
  }
  // The mapping is not symmetric for unknown values: 5 gets the default name, but that name does
  // not lead back to a number and gives kUnknownType, as an empty name does.
  EXPECT_EQ("MarloMaterialTypeDefault", MarloMaterial::materialTypeStr(5));
  EXPECT_EQ(MarloMaterial::kUnknownType,
            MarloMaterial::materialType("MarloMaterialTypeDefault"));
  EXPECT_EQ(MarloMaterial::kUnknownType, MarloMaterial::materialType(""));
}

// Points the data folder and the user defaults at a temporary folder for each test, so that the
// user's own records are neither read nor changed.
class MarloMaterialFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Ids are reused, so SetUp
    // clears whatever an earlier run left under the same name.
    dir_ = std::filesystem::temp_directory_path() /
           ("marlo_material_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    // Copied into a string because the setenv below may invalidate the pointer getenv returned. An
    // unset variable is kept as an empty string.
    old_data_ = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    platform::SetStandardUserDefaultsPath((dir_ / "defaults").string());
  }
  void TearDown() override {
    // Must come before the defaults path is reset, or the removal would be applied to the standard
    // defaults instead of the temporary ones.
    platform::UserDefaults::Standard().RemoveObject("MarloMaterialTypeModel");
    platform::SetStandardUserDefaultsPath("");
    // Empty stands for unset here. A variable that was set but empty ends up unset, which the XDG
    // rules treat alike.
    if (old_data_.empty())
      unsetenv("XDG_DATA_HOME");
    else
      setenv("XDG_DATA_HOME", old_data_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string old_data_;
};

TEST_F(MarloMaterialFolderTest, ModelFoldersFollowTheRecordedPack) {
  const std::string record = MarloMaterial::downloadRecordPath();
  EXPECT_EQ((dir_ / "data" / "marlo_material").string(), record);
  // SetUp removed the whole temporary folder, so the folder exists only because downloadRecordPath
  // creates it.
  EXPECT_TRUE(std::filesystem::is_directory(record));
  // The instance is shared by the whole process, so a pack recorded here would be visible to later
  // tests if TearDown did not remove it.
  auto& material = *MarloMaterial::sharedInstance();
  EXPECT_EQ("", material.getMaterialPath(kMarloMaterialTypeModel));

  marlo::BeautyMediaEngine fx(/*with_worker_thread=*/false);
  marlo::algorithm::AlgEngine& alg = *fx.GetAlgEngine();
  // Runs parallel to kFolders below, entry by entry: 0 goes with /nexa, 10 with /bokeh, 22 with
  // /hair_segment. Ids 14 and 21 share /nexa_hand. A change to one list needs the same change in
  // the other.
  const int kBiz[] = {0, 10, 13, 23, 14, 21, 22};
  // Nothing recorded: nothing set, the algorithms keep their own folders.
  material.setAlgModelPath(&fx);
  for (int biz : kBiz)
    EXPECT_EQ("", alg.GetAlgModelPath(biz)) << biz;

  // A recorded pack, even one deleted since, gives the seven folders.
  platform::UserDefaults::Standard().SetObject("MarloMaterialTypeModel",
                                               std::string("/models_v1"));
  // The recorded name is appended as it stands, so its leading slash is what separates it from the
  // record folder.
  const std::string root = record + "/models_v1";
  EXPECT_EQ(root, material.getMaterialPath(kMarloMaterialTypeModel));
  material.setAlgModelPath(&fx);
  const char* kFolders[] = {"/nexa",          "/bokeh",     "/pose",
                            "/autofaceshape", "/nexa_hand", "/nexa_hand",
                            "/hair_segment"};
  for (size_t i = 0; i < std::size(kBiz); ++i)
    EXPECT_EQ(root + kFolders[i], alg.GetAlgModelPath(kBiz[i])) << kBiz[i];
}

// Results reach the delegate on the main queue, in order, only when there
// is something to say and someone to say it to.
class RecordingDelegate : public MarloEngineDelegate {
 public:
  void marloEngineDidDetectFaceExpression(
      MarloEngine&,
      const MEFaceExpressionData& e) override {
    calls.push_back("expression " + std::to_string(e.expression));
  }
  void marloEngineDidChangeAutoFaceShapingStatus(
      MarloEngine&,
      const MEAutoFaceShapeData& s) override {
    // Yaw is written in tenths, cut to a whole number, so the expected text needs no decimals: 0.5
    // becomes 5.
    calls.push_back("shape " + std::to_string(s.status) + " " +
                    std::to_string(static_cast<int>(s.yaw * 10)));
  }
  void marloEngineDidDetectFaceInfo(MarloEngine&,
                                    const MEFaceInfoData& f) override {
    std::string line = "faces " + std::to_string(f.faceCount);
    // Unset items add nothing to the line, so a result without faces reads just "faces 0", whereas
    // each item present adds one bracket.
    if (f.faceInfoItems) {
      for (const MEFaceInfoItem& i : *f.faceInfoItems) {
        // Left edge, width, then roll in tenths: a rectangle {1, 2, 30, 40} with roll 0.1 gives [1
        // 30 1].
        line += " [" + std::to_string(static_cast<int>(i.faceRect.x)) + " " +
                std::to_string(static_cast<int>(i.faceRect.width)) + " " +
                std::to_string(static_cast<int>(i.faceYPR.roll * 10)) + "]";
      }
    }
    calls.push_back(line);
  }
  void marloEngineDidDetectBodyInfo(MarloEngine&,
                                    const MEBodyInfoData& b) override {
    calls.push_back("body " + std::to_string(b.bodySportType) + " " +
                    std::to_string(b.bodyPoseType) + " " +
                    std::to_string(b.sportCount));
  }
  void marloEngineDidDetectGesture(MarloEngine&,
                                   const MEGestureData& g) override {
    calls.push_back("gesture " + std::to_string(g.gesture) + " " +
                    std::to_string(g.action));
  }
  // Has no lock: the callbacks write on the main queue, and the tests read only after
  // FlushMainQueue has let them finish.
  std::vector<std::string> calls;  // main queue only
};

// Per-hand codes as the gesture detector reports them.
class FakeGestures : public marlo::algorithm::GestureData {
 public:
  FakeGestures(std::vector<int32_t> gestures, std::vector<int32_t> actions)
      : gestures_(std::move(gestures)), actions_(std::move(actions)) {}
  // Follows the gesture list alone, so a fake with only actions reports no hand while still
  // carrying an action code.
  int GetHandCount() const override {
    return static_cast<int>(gestures_.size());
  }
  std::vector<int32_t> GetGestures() const override { return gestures_; }
  std::vector<int32_t> GetActions() const override { return actions_; }
  std::vector<float> GetDistances() const override { return {}; }
  std::vector<marlo::Vec2> GetKeyPoints(bool, bool, bool) const override {
    return {};
  }
  std::vector<marlo::Mat4> GetHandRig(int32_t) const override { return {}; }

 private:
  std::vector<int32_t> gestures_, actions_;
};

// Gestures: the first hand's gesture and action; no hand, no call; a code
// list that is empty leaves its value 0.
TEST(MarloEngineResultsTest, GestureOfTheFirstHand) {
  auto fx = MarloEngine::init();
  fx->didDetectGesture(FakeGestures({3}, {1}));  // no delegate: nothing
  // Drains the queue while no delegate is set, so the result above cannot turn up in the record of
  // the delegate set next.
  FlushMainQueue();
  auto delegate = std::make_shared<RecordingDelegate>();
  fx->setDelegate(delegate);
  fx->didDetectGesture(FakeGestures({}, {}));
  fx->didDetectGesture(FakeGestures({7, 2}, {4, 5}));
  fx->didDetectGesture(FakeGestures({9}, {}));
  // Zero hands, yet this one is delivered as "gesture 0 6", while the call with both lists empty
  // is not. One non-empty list is enough for a call.
  fx->didDetectGesture(FakeGestures({}, {6}));
  FlushMainQueue();
  EXPECT_EQ(
      (std::vector<std::string>{"gesture 7 4", "gesture 9 0", "gesture 0 6"}),
      delegate->calls);
}

// Body results: sport type, posture and count; every result posts, also
// one without a body.
TEST(MarloEngineResultsTest, BodyInfoFromDetectResults) {
  auto fx = MarloEngine::init();
  marlo::algorithm::BodyDetectData none;
  fx->didDetectBody(none);  // no delegate: nothing
  FlushMainQueue();
  auto delegate = std::make_shared<RecordingDelegate>();
  fx->setDelegate(delegate);
  // Fields left alone stay 0, so this result reads "body 4 0 12": sport type, posture, count. The
  // body count is not passed on, which is why 1, 2 and 0 bodies leave no mark in the expected
  // lines.
  marlo::algorithm::BodyDetectData sport;
  sport.body_count = 1;
  sport.sport_type = 4;
  sport.sport_count = 12;
  marlo::algorithm::BodyDetectData posture;
  posture.body_count = 2;
  posture.posture = 7;
  fx->didDetectBody(sport);
  fx->didDetectBody(posture);
  fx->didDetectBody(none);
  FlushMainQueue();
  EXPECT_EQ(
      (std::vector<std::string>{"body 4 0 12", "body 0 7 0", "body 0 0 0"}),
      delegate->calls);
}

// Face results: every result posts; a face without a rectangle keeps a
// zero one and its own angles; no face leaves the items unset.
TEST(MarloEngineResultsTest, FaceItemsFromDetectResults) {
  auto fx = MarloEngine::init();
  auto delegate = std::make_shared<RecordingDelegate>();
  fx->setDelegate(delegate);
  marlo::algorithm::FaceDetectData none;
  marlo::algorithm::FaceDetectData three;
  three.face_count = 3;
  // Two rectangles for three faces: the items follow face_count, not the length of this list, and
  // the third face comes out as [0 0 3] with its own roll of 0.3.
  three.rects = {{1, 2, 30, 40}, {5, 6, 70, 80}};
  three.poses = {{0, 0, 0.1f}, {0, 0, 0.2f}, {0, 0, 0.3f}};
  fx->didDetectFace(none);
  fx->didDetectFace(three);
  FlushMainQueue();
  EXPECT_EQ((std::vector<std::string>{"faces 0",
                                      "faces 3 [1 30 1] [5 70 2] [0 0 3]"}),
            delegate->calls);
}

TEST(MarloEngineResultsTest, PostingRulesAndOrder) {
  auto fx = MarloEngine::init();
  marlo::algorithm::FaceExpressionData none;
  // Two expressions in one result still make a single call, carrying the first of them, 3.
  marlo::algorithm::FaceExpressionData two;
  two.AddExpression(3);
  two.AddExpression(5);
  marlo::algorithm::AutoFaceShapeData shape;
  shape.status = 2;
  shape.yaw = 0.5f;

  // No delegate: nothing is posted.
  fx->didDetectFaceExpression(two);
  FlushMainQueue();

  auto delegate = std::make_shared<RecordingDelegate>();
  fx->setDelegate(delegate);
  fx->didDetectFaceExpression(none);  // empty list: no call
  fx->didDetectFaceExpression(two);
  fx->didAutoFaceShape(shape);
  // Status and yaw are left at their defaults and still arrive as "shape 0 0", unlike the empty
  // expression list, which is dropped.
  marlo::algorithm::AutoFaceShapeData off;  // every result posts
  fx->didAutoFaceShape(off);
  FlushMainQueue();
  EXPECT_EQ(
      (std::vector<std::string>{"expression 3", "shape 2 5", "shape 0 0"}),
      delegate->calls);

  // Cleared before the main queue runs the call: nothing arrives.
  rtc::Event hold_main(false, false);
  // Holds the main queue so that the result posted next waits behind this block while the delegate
  // is cleared. There is no need to wait for the block to start, since order on the queue is
  // enough.
  platform::dispatch_async(platform::dispatch_get_main_queue(),
                           [&] { hold_main.Wait(rtc::Event::kForever); });
  fx->didDetectFaceExpression(two);
  // The delegate was still set when the result was posted, so the call has to look it up again
  // when it runs.
  fx->setDelegate(nullptr);
  hold_main.Set();
  // Also makes sure the holding block has returned before hold_main, captured by reference, goes
  // out of scope.
  FlushMainQueue();
  EXPECT_EQ(3u, delegate->calls.size());
}

}  // namespace
