/*
 * Drives the triggers and the follow components with results made by hand, so no detector or
 * worker thread takes part. Deliver calls the registered observers at once on the test's own
 * thread, and their effects can be checked right after it. In the trigger tests the order matters:
 * a trigger gets its observer only when a frame's Update starts it, so Frames(1) has to come
 * before the first DeliverFaces. Frames also moves the timeline on, while DeliverFaces changes
 * only what the observers have seen.
 */
#include "marlo/component/trigger_component.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/hand_skeleton.h"
#include "marlo/algorithm/testing/fake_algorithm.h"
#include "marlo/algorithm/testing/fake_face_infos.h"
#include "marlo/component/gif_animation_component.h"
#include "marlo/component/image_components.h"
#include "marlo/component/node_action_components.h"
#include "marlo/component/render_component.h"
#include "marlo/component/rig_follow_components.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/node.h"
#include "marlo/engine/testing/test_entry.h"

namespace marlo {
namespace {

using algorithm::AlgBizFunc;
using algorithm::AlgEngine;
using algorithm::AlgFaceInfoFunc;
using algorithm::AlgFaceRigFunc;
using algorithm::FakeAlgorithm;
using algorithm::FakeFaceInfos;

// An effects engine without threads and an algorithm engine whose face
// kind (0) is a fake, so that tests hand face results to the observers.
class FaceObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
    alg_ = CreateRef<AlgEngine>(engine_.get());
    alg_->SetBizFactoryForTesting(0, FakeAlgorithm::Maker({0, 0x8007}));
  }
  void TearDown() override { alg_.reset(); }

  // Picks observers by their GetFuncType and then casts without a check, so F must be the class
  // that belongs to `type`. The arguments go on as lvalues because several observers may be called
  // with the same ones. With no algorithm for kind 0 nothing is delivered and nothing fails, so a
  // test that needs a delivery has to check its effect.
  template <class F, class... Args>
  void Deliver(int32_t type, Args&&... args) {
    auto alg = alg_->GetAlgorithm(0);
    if (!alg)
      return;
    alg->ForEachFunc([&](const SharedRef<AlgBizFunc>& f) {
      if (f->GetFuncType() == type)
        static_cast<F*>(f.get())->Call(args...);
    });
  }
  // A count of 0 still delivers a result, one without faces; that is how a trigger learns that a
  // face has gone.
  void DeliverFaces(int count) {
    FakeFaceInfos infos(alg_.get());
    for (int i = 0; i < count; ++i)
      infos.AddFace();
    Deliver<AlgFaceInfoFunc>(algorithm::FaceInfo, &infos);
  }
  // Zero means either no algorithm or one without observers; the tests need not tell these apart.
  size_t ObserverCount() {
    auto alg = alg_->GetAlgorithm(0);
    return alg ? alg->GetFuncs().size() : 0;
  }

  MarloLogCapture log_;
  SharedRef<Engine> engine_;
  SharedRef<AlgEngine> alg_;
};

// A sticker node: 10 frames at 10 fps for 1 s, a 0.5 s move entrance, and
// its trigger component.
class TriggerTest : public FaceObserverTest {
 protected:
  // Ten frames at 10 fps fill the 1.0 s duration exactly, and the entrance puts 0.5 s in front, so
  // one play takes at least 1.5 s.
  void SetUp() override {
    FaceObserverTest::SetUp();
    node_ = Node::Create(engine_.get());
    auto gif = CreateRef<GifComponent>(engine_.get());
    gif->SetFrameRate(10);
    std::vector<std::string> frames;
    for (int i = 0; i < 10; ++i)
      frames.push_back("f" + std::to_string(i) + ".png");
    gif->SetFrames(frames);
    gif->SetDuration(1.0f);
    anim_ = CreateRef<GifAnimationComponent>(engine_.get());
    anim_->SetEntranceAction(
        CreateRef<MoveByComponent>(engine_.get(), 0.5f, 100, 0));
    triggers_ = CreateRef<TriggerComponent>(engine_.get());
    node_->AddComponent(gif);
    node_->AddComponent(anim_);
    node_->AddComponent(triggers_);
  }
  // Undoes SetUp in reverse: the node and the component go first, while the algorithm engine their
  // triggers were registered with is still held by the fixture.
  void TearDown() override {
    node_.reset();
    triggers_.reset();
    FaceObserverTest::TearDown();
  }
  // Only adds the trigger; it starts, and gets its observer, in the next Frames call.
  SharedRef<ActionTrigger> Add(int32_t id) {
    auto t = CreateRef<ActionTrigger>(engine_.get(), alg_, id);
    triggers_->AddTrigger(t);
    return t;
  }
  // One frame is a Tick, which advances the timeline, and then an Update, which starts waiting
  // triggers. At the default 0.25 s the entrance takes two frames, and PlayOut's eight make 2 s,
  // enough for the 1.5 s of entrance and sequence.
  void Frames(int n, float dt = 0.25f) {
    for (int i = 0; i < n; ++i) {
      node_->Tick(true, dt);
      node_->Update();
    }
  }
  // Runs the timeline out (entrance, sequence, tail).
  void PlayOut() { Frames(8); }

  SharedRef<Node> node_;
  SharedRef<GifAnimationComponent> anim_;
  SharedRef<TriggerComponent> triggers_;
};

TEST_F(TriggerTest, AppearFiresOncePerEntrance) {
  Add(kTriggerFaceAppear);
  Frames(1);
  EXPECT_EQ(1u, ObserverCount());
  // Registering is not firing: the sticker stays hidden until the condition turns true.
  EXPECT_FALSE(node_->IsVisible());
  DeliverFaces(0);
  EXPECT_TRUE(anim_->IsIdle());
  DeliverFaces(1);
  EXPECT_FALSE(anim_->IsIdle());
  PlayOut();
  ASSERT_TRUE(anim_->IsIdle());
  DeliverFaces(2);  // the face stays: no new firing
  EXPECT_TRUE(anim_->IsIdle());
  // An empty result ends the presence, so the next face counts as a new entrance.
  DeliverFaces(0);
  DeliverFaces(1);
  EXPECT_FALSE(anim_->IsIdle());
}

// The condition is a change from present to absent. No face has been seen at the start, so three
// empty results in a row are no disappearance.
TEST_F(TriggerTest, DisappearNeedsAFaceFirst) {
  Add(kTriggerFaceDisappear);
  Frames(1);
  for (int i = 0; i < 3; ++i)
    DeliverFaces(0);
  EXPECT_TRUE(anim_->IsIdle());
  DeliverFaces(1);
  EXPECT_TRUE(anim_->IsIdle());
  DeliverFaces(0);
  EXPECT_FALSE(anim_->IsIdle());
}

TEST_F(TriggerTest, RunningAnimationIsNotInterruptedButPresenceIsTracked) {
  Add(kTriggerFaceAppear);
  Frames(1);
  DeliverFaces(1);
  Frames(1);
  // Taken 0.25 s into the 0.5 s entrance, so there is still way to go. A restart would put the
  // node back at its start, and one more frame would bring it no further than this x; the strict
  // comparison below would then fail.
  const float x = node_->GetPosition().x;
  DeliverFaces(0);
  DeliverFaces(1);  // fires while playing: ignored
  Frames(1);
  EXPECT_GT(node_->GetPosition().x, x);  // the entrance went on
  PlayOut();
  ASSERT_TRUE(anim_->IsIdle());
  DeliverFaces(1);  // present since the ignored firing: nothing
  EXPECT_TRUE(anim_->IsIdle());
}

TEST_F(TriggerTest, SecondFiringRestoresTheFirstState) {
  Add(kTriggerFaceAppear);
  node_->SetPosition(Vec3{5, 6, 7});
  node_->SetOpacity(200);
  node_->SetScale(Vec3{2, 2, 2});
  Frames(1);
  DeliverFaces(1);
  PlayOut();
  // The start at 5 plus the entrance's 100.
  EXPECT_FLOAT_EQ(105, node_->GetPosition().x);  // moved by the entrance
  // Changes everything the trigger saved, so that each value checked below can only come from the
  // restore.
  node_->SetOpacity(10);
  node_->SetScale(Vec3{3, 3, 3});
  node_->SetRotation(QuaternionFromEuler(Vec3{0, 0, 45}));
  DeliverFaces(0);
  DeliverFaces(1);
  // No frame has run since the firing, so the node is exactly at the saved place and the new
  // entrance has not moved it yet.
  EXPECT_TRUE(node_->GetPosition().Equals(Vec3{5, 6, 7}));
  EXPECT_EQ(200, node_->GetOpacity());
  EXPECT_TRUE(node_->GetScale().Equals(Vec3{2, 2, 2}));
  // No rotation was set before the first firing, so the saved one is the identity.
  EXPECT_TRUE(node_->GetRotation().IsIdentity());
}

TEST_F(TriggerTest, GestureIdsNeverStartAndFailuresAreLogged) {
  // HAND_APPEAR opens the gesture ids at 7, so HAND_OK is 8.
  auto gesture = Add(TriggerIdFor("gesture", "HAND_OK"));
  EXPECT_EQ(8, gesture->id());
  // Update tries an unstarted trigger again each frame; three frames show that repeating does not
  // help a gesture id.
  Frames(3);
  EXPECT_FALSE(gesture->IsStarted());
  EXPECT_EQ(0u, ObserverCount());
  EXPECT_FALSE(node_->IsVisible());
  // Without an algorithm engine: a line per attempt, and one when ending.
  auto orphan = CreateRef<ActionTrigger>(engine_.get(), nullptr, 0);
  // The gesture trigger took key 0, so this one gets key 1. The number in the log lines below is
  // this key, not the trigger's own id, which is 0 here.
  EXPECT_EQ(1, triggers_->AddTrigger(orphan));
  Frames(2);
  EXPECT_EQ(2, log_.Count(5, "AlgEngine is Null!"));
  // The node and the fixture both hold the component, so both references must go before it is
  // destroyed and ends its triggers.
  node_.reset();
  triggers_.reset();
  EXPECT_EQ(1,
            log_.Count(5, "TriggerComponent mEndFunc failed! TriggerId = 1"));
  EXPECT_EQ(0,
            log_.Count(5, "TriggerComponent mEndFunc failed! TriggerId = 0"));
}

TEST_F(TriggerTest, KeysRunInOrderAndStartSucceedsWhenTheEngineRefuses) {
  // Takes away the factory that SetUp installed. This must happen before the first frame, when the
  // triggers ask for the face algorithm.
  alg_->SetBizFactoryForTesting(0, nullptr);
  std::vector<SharedRef<ActionTrigger>> added;
  for (int32_t key = 0; key < 3; ++key) {
    added.push_back(
        CreateRef<ActionTrigger>(engine_.get(), alg_, kTriggerFaceAppear));
    EXPECT_EQ(key, triggers_->AddTrigger(added.back()));
  }
  Frames(1);
  EXPECT_EQ(0u, ObserverCount());
  for (const auto& t : added)
    EXPECT_TRUE(t->IsStarted());
}

TEST(TriggerIdTest, LoaderPairs) {
  // Covers the ends of both id ranges, names paired with the wrong type, an unknown type and a
  // null one. A name counts only together with its own type: HAND_OK under "face" gives 37.
  const struct {
    const char* type;
    const char* name;
    int32_t id;
  } kCases[] = {
      {"face", "FACE_APPEAR", 0},    {"face", "MOBILE_BROW_JUMP", 6},
      {"gesture", "HAND_APPEAR", 7}, {"gesture", "HAND_MOTION_SWIPE_DOWN", 36},
      {"face", "HAND_OK", 37},       {"gesture", "FACE_APPEAR", 37},
      {"hand", "HAND_OK", 37},       {nullptr, "FACE_APPEAR", 37},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.id, TriggerIdFor(c.type, c.name));
  }
}

// Counts the draws the node's visit asks of it.
class CountingRender : public RenderComponent {
 public:
  // Only counts and leaves out the base class's drawing, so the test needs no shader or texture.
  void Draw(const Mat4&) override { ++draws; }
  int draws = 0;
};

using FaceRigFollowTest = FaceObserverTest;

TEST_F(FaceRigFollowTest, FollowsEveryFaceWithItsScale) {
  auto follow = CreateRef<FaceRigFollowComponent>(engine_.get(), alg_);
  follow->SetAnchor(FaceRigFollowComponent::kNoRig, 1.5f);
  EXPECT_FALSE(follow->observer());  // kind 7 first: only the scale
  EXPECT_EQ(0u, ObserverCount());

  auto node = Node::Create(engine_.get());
  auto render = CreateRef<CountingRender>(engine_.get());
  node->AddComponent(follow);
  node->AddComponent(render);

  // One translation matrix per face. An empty list still delivers, with an allocation of size 0,
  // which stands for no faces.
  auto deliver = [&](std::vector<float> xs) {
    UniqueDataPtr<Mat4> m;
    m.Allocate(xs.size());
    for (size_t i = 0; i < xs.size(); ++i)
      m.data()[i] = Mat4::MakeTranslation(Vec3{xs[i], 0, 0});
    Deliver<AlgFaceRigFunc>(algorithm::FaceRig, m);
  };
  // A scale very close to 1 is taken as 1: 1.005 is dropped while 1.02 is applied.
  const struct {
    float scale;
    float expected_scale;
  } kCases[] = {{1.005f, 1.0f}, {1.02f, 1.02f}, {0.5f, 0.5f}};
  int kind = 2;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.scale);
    follow->SetAnchor(kind++, c.scale);
    EXPECT_TRUE(follow->IsRegistered());
    EXPECT_EQ(1u, ObserverCount());  // registered once, retargeted
    EXPECT_EQ(kind - 1, follow->observer()->rig_kind);
    deliver({10, 20});
    ASSERT_EQ(2u, follow->GetFollowTransforms().size());
    // The second face's matrix. Element 12 is the x translation and must stay 20 while the
    // diagonal carries the scale; scaling the translation too would give 10 for the 0.5 case.
    const Mat4& m = follow->GetFollowTransforms()[1];
    EXPECT_FLOAT_EQ(20, m.m[12]);
    EXPECT_FLOAT_EQ(c.expected_scale, m.m[0]);
    EXPECT_FLOAT_EQ(c.expected_scale, m.m[10]);
  }
  // Two faces: drawn twice; none: not drawn.
  render->draws = 0;
  node->VisitRoot();
  EXPECT_EQ(2, render->draws);
  deliver({});
  node->VisitRoot();
  // The count was not reset after the first visit, so an unchanged 2 means that the second visit
  // drew nothing.
  EXPECT_EQ(2, render->draws);
  // The node still holds the component after this; only when the node goes too is the observer
  // taken off.
  follow.reset();
  node.reset();
  EXPECT_EQ(0u, ObserverCount());
}

// Hands as the gesture detector gives them: 21 key points each, in output
// pixels.
class FakeGestureData : public algorithm::GestureData {
 public:
  FakeGestureData(std::vector<Vec2> points, const AlgEngine* engine)
      : points_(std::move(points)), engine_(engine) {}
  int GetHandCount() const override {
    // Whole hands only: 42 points make 2 hands.
    return static_cast<int>(points_.size()) / algorithm::kHandKeyPointCount;
  }
  std::vector<int32_t> GetGestures() const override { return {}; }
  std::vector<int32_t> GetActions() const override { return {}; }
  std::vector<float> GetDistances() const override { return {}; }
  std::vector<Vec2> GetKeyPoints(bool, bool, bool) const override {
    return points_;
  }
  std::vector<Mat4> GetHandRig(int32_t type) const override {
    return algorithm::BuildHandRigMatrices(type, points_, engine_);
  }

 private:
  std::vector<Vec2> points_;
  const AlgEngine* engine_;
};

using HandRigFollowTest = FaceObserverTest;

TEST_F(HandRigFollowTest, FollowsHandsUntilSwitchedOff) {
  alg_->SetBizFactoryForTesting(14, FakeAlgorithm::Maker({14, 0x4000}));
  alg_->face_info_flip_y = true;
  auto follow = CreateRef<HandRigFollowComponent>(engine_.get(), alg_);
  auto deliver = [&](int hands) {
    std::vector<Vec2> points;
    // The x value tells hand and key point apart: point 8 of hand 1 lies at 108. The expected 106
    // below is the middle of points 4 and 8 of that hand, (104 + 108) / 2.
    for (int h = 0; h < hands; ++h) {
      for (int k = 0; k < algorithm::kHandKeyPointCount; ++k)
        points.push_back(Vec2{100.0f * h + k, 50.0f});
    }
    SharedRef<algorithm::GestureData> data(
        new FakeGestureData(points, alg_.get()));
    auto alg = alg_->GetAlgorithm(14);
    ASSERT_TRUE(alg);
    alg->ForEachFunc([&](const SharedRef<AlgBizFunc>& f) {
      if (f->GetFuncType() == algorithm::GestureDetect)
        static_cast<algorithm::AlgNexaGestureDetectFunc*>(f.get())->Call(data);
    });
  };
  follow->SetRigType(5);
  ASSERT_TRUE(follow->IsRegistered());
  EXPECT_EQ(0x4000, follow->observer()->GetFuncType());
  deliver(2);
  ASSERT_EQ(2u, follow->GetFollowTransforms().size());
  EXPECT_FLOAT_EQ(106, follow->GetFollowTransforms()[1].m[12]);  // (4+8)/2
  // A result without hands must clear the transforms, or the sticker would stay at the last place
  // seen.
  deliver(0);
  EXPECT_TRUE(follow->GetFollowTransforms().empty());
  follow->SetRigType(HandRigFollowComponent::kNoRig);
  EXPECT_FALSE(follow->IsRegistered());
  // The detector had no other observer: it is gone or has none left.
  auto detector = alg_->GetAlgorithm(14);
  EXPECT_TRUE(!detector || detector->GetFuncs().empty());
}

}  // namespace
}  // namespace marlo
