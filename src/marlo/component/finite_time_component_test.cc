/*
 * Drives timed actions frame by frame on a node and checks what comes out. Combinators are tested
 * with probes that log each progress they receive, so the expected values are lists of frame, name
 * and progress; the actions that change a node are tested through its opacity, position, scale and
 * rotation. The table tests make a new node for each case, so that no earlier action is still
 * attached. The last test needs no node and compares the Euler angle conversions with SciPy.
 */
#include "marlo/component/finite_time_component.h"

#include <math.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/component/node_action_components.h"
#include "marlo/engine/node.h"
#include "marlo/engine/testing/test_entry.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"

namespace marlo {
namespace {

// Records every progress it is given, tagged with the frame it came in.
struct ProbeLog {
  // Raised before each tick, so the first frame is number 1. Probes that share a log also show
  // their order within a frame.
  int frame = 0;
  std::vector<std::string> lines;
};

// Leaves the node alone, so a case sees only the timing. The name and the log are borrowed
// pointers: the tests pass string literals and the fixture's own log, which stays in place when a
// case resets its contents.
class ProbeAction : public FiniteTimeComponent {
  MARLO_COMPONENT_TYPE(ProbeAction, FiniteTimeComponent)

 public:
  ProbeAction(float duration, const char* name, ProbeLog* log)
      : FiniteTimeComponent(duration), name_(name), log_(log) {}
  void Start() override {
    FiniteTimeComponent::Start();
    ++starts;
  }
  void ApplyProgress(float p) override {
    char line[64];
    // %g keeps six significant digits, which is why the tables spell 2/3 as 0.666667.
    snprintf(line, sizeof(line), "%d %s %g", log_->frame, name_, p);
    log_->lines.push_back(line);
  }
  int starts = 0;

 private:
  const char* name_;
  ProbeLog* log_;
};

class TimedActionTest : public ::testing::Test {
 public:
  SharedRef<ProbeAction> Probe(float duration, const char* name) {
    return CreateRef<ProbeAction>(&entry_, duration, name, &log_);
  }
  // One engine frame: tick, then update.
  void Frame(float dt) {
    ++log_.frame;
    node_->Tick(true, dt);
    node_->Update();
  }
  void Frames(int n, float dt) {
    for (int i = 0; i < n; ++i)
      Frame(dt);
  }

  // Declared before the node, which is created from its address; members are built in this order
  // and destroyed in reverse, so the entry outlives the node.
  TestEntry entry_;
  SharedRef<Node> node_ = Node::Create(&entry_);
  ProbeLog log_;
};

TEST_F(TimedActionTest, ProgressAndCombinatorsFollowTheFrameTime) {
  using Build = std::function<SharedRef<FiniteTimeComponent>(TimedActionTest*)>;
  struct Case {
    const char* name;
    Build build;
    float dt;
    int frames;
    // Left empty when the log is not to be compared.
    std::vector<std::string> applied;
    int done_after;  // frame that ends it; 0: never within `frames`
  };
  const Case kCases[] = {
      {"2 s at 0.5 s per tick",
       [](TimedActionTest* t) { return t->Probe(2, "a"); },
       0.5f,
       6,
       {"1 a 0", "2 a 0.25", "3 a 0.5", "4 a 0.75", "5 a 1"},
       5},
      {"duration 0",
       [](TimedActionTest* t) { return t->Probe(0, "a"); },
       0.5f,
       2,
       {"1 a 1"},
       1},
      {"sequence: B starts in the frame A ends, at 0",
       [](TimedActionTest* t) {
         // At frame 3 the sequence stands at 1 s: A reaches 1 and B begins at 1 - 1 = 0, which
         // puts two lines in one frame. The sequence ends when its own time reaches 1 + 1 = 2 s,
         // four ticks after the first update.
         return CreateRef<SequenceComponent>(&t->entry_, t->Probe(1, "a"),
                                             t->Probe(1, "b"));
       },
       0.5f,
       6,
       {"1 a 0", "2 a 0.5", "3 a 1", "3 b 0", "4 b 0.5", "5 b 1"},
       5},
      {"sequence of one action ends after it",
       [](TimedActionTest* t) {
         // The missing second action becomes a zero delay, so the total is 0.5 + 0 and the
         // sequence is done in the same frame as A.
         return CreateRef<SequenceComponent>(
             &t->entry_,
             std::vector<SharedRef<FiniteTimeComponent>>{t->Probe(0.5f, "a")});
       },
       0.5f,
       3,
       {"1 a 0", "2 a 1"},
       2},
      {"sequence of none is zero-length",
       [](TimedActionTest* t) {
         // Two zero delays give a total of 0, and an elapsed time of 0 already reaches it, so the
         // first update ends the sequence.
         return CreateRef<SequenceComponent>(
             &t->entry_, std::vector<SharedRef<FiniteTimeComponent>>{});
       },
       0.5f,
       2,
       {},
       1},
      {"sequence (A, B, C) nests to the right",
       [](TimedActionTest* t) {
         // The second child of the outer sequence is itself the sequence (B, C) and counts its own
         // time. At frame 3 the outer one stands at 1 s and the inner one at 0.5 s, so B ends and
         // C starts.
         return CreateRef<SequenceComponent>(
             &t->entry_, std::vector<SharedRef<FiniteTimeComponent>>{
                             t->Probe(0.5f, "a"), t->Probe(0.5f, "b"),
                             t->Probe(0.5f, "c")});
       },
       0.5f,
       5,
       {"1 a 0", "2 a 1", "2 b 0", "3 b 1", "3 c 0", "4 c 1"},
       4},
      {"spawn (1 s, 3 s) ends with B",
       [](TimedActionTest* t) {
         // The spawn does not drop its first tick, so it stands at 1, 2 and 3 s in the three
         // frames, while the children are at 0 in the first. A is missing from frame 3 because a
         // finished child is no longer updated.
         return CreateRef<SpawnComponent>(&t->entry_, t->Probe(1, "a"),
                                          t->Probe(3, "b"));
       },
       1.0f,
       5,
       {"1 a 0", "1 b 0", "2 a 1", "2 b 0.666667", "3 b 1"},
       3},
      {"repeat (1 s, 3) applies A three times",
       [](TimedActionTest* t) {
         // Rounds two and three show no progress of 0: the restart happens at the end of the frame
         // that finished the round, and the next tick already brings a full second.
         return CreateRef<RepeatComponent>(&t->entry_, t->Probe(1, "a"), 3);
       },
       1.0f,
       5,
       {"1 a 0", "2 a 1", "3 a 1", "4 a 1"},
       4},
      {"repeat count 0 wraps and never ends",
       [](TimedActionTest* t) {
         // The first completed round takes the count from 0 to 4294967295, and 200 frames cannot
         // bring that back to 0.
         return CreateRef<RepeatComponent>(&t->entry_, t->Probe(0.5f, "a"), 0);
       },
       0.5f,
       200,
       {},
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    node_ = Node::Create(&entry_);
    // Puts the frame counter back to 0 as well, so each case's expected lines start at frame 1.
    log_ = ProbeLog();
    SharedRef<FiniteTimeComponent> action = c.build(this);
    ASSERT_TRUE(action);
    EXPECT_EQ(600, action->GetUpdateOrder());
    node_->AddComponent(action);
    int done_at = 0;
    for (int f = 1; f <= c.frames; ++f) {
      Frame(c.dt);
      // Keeps the first frame that reports done, since the action stays done in the frames after
      // it.
      if (!done_at && action->IsDone())
        done_at = f;
    }
    EXPECT_EQ(c.done_after, done_at);
    if (!c.applied.empty())
      EXPECT_EQ(c.applied, log_.lines);
  }
}

TEST_F(TimedActionTest, RepeatDurations) {
  const struct {
    uint32_t count;
    float expected;
  } kCases[] = {{3, 3.0f}, {2147483647u, 2147483648.0f}, {0, 0.0f}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.count);
    // The largest signed count is not exact as a float and would round to 2^31 anyway. A count of
    // 0 gives 0 * 1 = 0 s, although such a repeat does not end by itself.
    auto repeat = CreateRef<RepeatComponent>(&entry_, Probe(1, "a"), c.count);
    EXPECT_EQ(c.expected, repeat->GetDuration());
  }
  // The null second action is replaced by a zero delay, so the total is 1 + 0 and second() can be
  // used without a check.
  auto seq = CreateRef<SequenceComponent>(&entry_, Probe(1, "a"), nullptr);
  EXPECT_EQ(1.0f, seq->GetDuration());
  ASSERT_TRUE(seq->second());
  EXPECT_STREQ("DelayComponent", seq->second()->GetTypeName());
  // The children share the combinator's context and node.
  EXPECT_EQ(&entry_, seq->second()->GetContext());
  node_->AddComponent(seq);
  EXPECT_EQ(node_.get(), seq->second()->GetOwner());
}

TEST_F(TimedActionTest, ActionOfAGoneNodeDoesNothing) {
  auto probe = Probe(1, "a");
  node_->AddComponent(probe);
  // This first update logs progress 0, the one line expected at the end.
  Frame(0.5f);
  node_.reset();
  // One second would complete the action if it still had its node. Update checks the owner first,
  // so it neither logs nor finishes.
  probe->SetElapsed(1.0f);
  probe->Update();
  EXPECT_EQ(1u, log_.lines.size());
  EXPECT_FALSE(probe->IsDone());
}

struct NodeState {
  uint8_t opacity = 255;
  Vec3 position;
  Vec3 scale{1, 1, 1};
  Vec3 euler;
};

// Lets a table row name just the values that matter to it; the others are full scale, the origin
// and no rotation.
NodeState At(uint8_t opacity,
             Vec3 position = Vec3{},
             Vec3 scale = Vec3{1, 1, 1}) {
  NodeState s;
  s.opacity = opacity;
  s.position = position;
  s.scale = scale;
  return s;
}

void Apply(const NodeState& s, Node* node) {
  node->SetOpacity(s.opacity);
  node->SetPosition(s.position);
  node->SetScale(s.scale);
  node->SetRotation(QuaternionFromEuler(s.euler));
}

TEST_F(TimedActionTest, NodeActionsReachTheirTargets) {
  using Build = std::function<SharedRef<FiniteTimeComponent>(CommonEntry*)>;
  struct Case {
    const char* name;
    Build build;
    NodeState before;
    int opacity_first;  // after the first frame, -1: not checked
    NodeState after;    // after the last frame
  };
  auto fade_to_0 = [](CommonEntry* e) {
    return SharedRef<FiniteTimeComponent>(CreateRef<FadeToComponent>(e, 1, 0));
  };
  const Case kCases[] = {
      {"fade to 0", fade_to_0, At(255), 255, At(0)},
      {"fade out",
       [](CommonEntry* e) { return CreateRef<FadeOutComponent>(e, 1); },
       At(200), 200, At(0)},
      {"fade in",
       [](CommonEntry* e) { return CreateRef<FadeInComponent>(e, 1); }, At(10),
       10, At(255)},
      {"fade from-to (100, 200)",
       [](CommonEntry* e) {
         // The first frame must show 100, not the node's 7, because this action brings its own
         // start value.
         return CreateRef<FadeFromToComponent>(e, 1, 100, 200);
       },
       At(7), 100, At(200)},
      {"move from-to ignores the node",
       [](CommonEntry* e) {
         // Position z ends at 0 although the node had 9, so the action sets all three coordinates.
         return CreateRef<MoveFromToComponent>(e, 1, 0, 0, 100, 50);
       },
       At(255, {9, 9, 9}), -1, At(255, {100, 50, 0})},
      {"move by keeps z",
       [](CommonEntry* e) { return CreateRef<MoveByComponent>(e, 1, 10, 0); },
       At(255, {5, 5, 3}), -1, At(255, {15, 5, 3})},
      {"move to",
       [](CommonEntry* e) { return CreateRef<MoveToComponent>(e, 1, 4, -4); },
       At(255, {1, 1, 1}), -1, At(255, {4, -4, 0})},
      {"scale by (2, 2, 1)",
       [](CommonEntry* e) {
         // The factors multiply the scale the node starts with: 0.5 * 2 = 1 in x and y, 1 * 1 = 1
         // in z.
         return CreateRef<ScaleByComponent>(e, 1, 2, 2, 1);
       },
       At(255, {}, {0.5f, 0.5f, 1}), -1, At(255)},
      {"scale to",
       [](CommonEntry* e) {
         return CreateRef<ScaleToComponent>(e, 1, 3, 2, 1);
       },
       At(255), -1, At(255, {}, {3, 2, 1})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    node_ = Node::Create(&entry_);
    Apply(c.before, node_.get());
    auto action = c.build(&entry_);
    node_->AddComponent(action);
    // The first update drops its tick, so the action stands at 0 here and the node must show the
    // start value. Four more frames of 0.25 s bring it to exactly 1 s.
    Frame(0.25f);
    if (c.opacity_first >= 0)
      EXPECT_EQ(c.opacity_first, node_->GetOpacity());
    Frames(4, 0.25f);
    EXPECT_TRUE(action->IsDone());
    EXPECT_EQ(c.after.opacity, node_->GetOpacity());
    EXPECT_TRUE(c.after.position.Equals(node_->GetPosition()));
    EXPECT_TRUE(c.after.scale.Equals(node_->GetScale()));
  }
}

TEST_F(TimedActionTest, FadeTruncatesEveryStep) {
  auto fade = CreateRef<FadeToComponent>(&entry_, 1, 0);
  node_->AddComponent(fade);
  Frame(0.3f);  // first update: the tick time is dropped
  EXPECT_EQ(255, node_->GetOpacity());
  for (float p : {0.3f, 0.6f, 0.9f}) {
    Frame(0.3f);
    // Computed from the action's own elapsed time because repeated sums of 0.3f need not equal the
    // literals, and truncation magnifies a tiny difference: near 0.6 the value is 102, right at a
    // step. At 0.3 it is 178.5, which must give 178, not 179.
    const float q = fade->GetElapsed() / 1.0f;
    EXPECT_EQ(static_cast<int>(truncf(255.0f - 255.0f * q)),
              node_->GetOpacity())
        << p;
  }
  // Elapsed time is now about 1.2 s and progress is clamped to 1, so the opacity stops at 0.
  Frame(0.3f);
  EXPECT_EQ(0, node_->GetOpacity());
}

TEST_F(TimedActionTest, RotateToTurnsByTheSpecifiedDelta) {
  const struct {
    // The expected delta is the difference without whole turns: 170 - -170 = 340 stays as it is
    // rather than becoming -20, 350 - -10 = 360 becomes 0, and 720.5 becomes 0.5.
    float from_z, to_z, delta_z;
  } kCases[] = {{-170, 170, 340}, {-10, 350, 0}, {0, 720.5f, 0.5f}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.to_z);
    node_ = Node::Create(&entry_);
    node_->SetRotation(QuaternionFromEuler(Vec3{0, 0, c.from_z}));
    auto rotate = CreateRef<RotateToComponent>(&entry_, 1, 0, 0, c.to_z);
    node_->AddComponent(rotate);
    // The start angles are known once the first update has run, so the delta can be read after
    // this frame, while the node has not turned yet.
    Frame(0.5f);
    EXPECT_NEAR(c.delta_z, rotate->delta_angles().z, 1e-3);
    Frame(0.5f);
    // Halfway the node has turned by half the delta: -170 -> 170 passes 0,
    // not 180.
    const Quaternion half =
        QuaternionFromEuler(Vec3{0, 0, fmodf(c.from_z, 360) + c.delta_z / 2});
    const Quaternion& now = node_->GetRotation();
    // A quaternion and its negative stand for the same rotation, so the signs are aligned before
    // comparing components.
    const float sign = now.w * half.w < 0 ? -1.0f : 1.0f;
    EXPECT_NEAR(half.z, sign * now.z, 1e-5);
    EXPECT_NEAR(half.w, sign * now.w, 1e-5);
  }
}

TEST_F(TimedActionTest, ReversesReturnToTheStart) {
  node_->SetOpacity(180);
  node_->SetScale(Vec3{2, 2, 1});
  auto fade = CreateRef<FadeOutComponent>(&entry_, 0.5f);
  auto scale = CreateRef<ScaleToComponent>(&entry_, 0.5f, 1, 1, 1);
  auto spawn = CreateRef<SpawnComponent>(&entry_, fade, scale);
  // The reverses are made before either action has a node, so neither 180 nor the scale of 2 can
  // be known yet; they have to be found when the actions run.
  auto back =
      CreateRef<SpawnComponent>(&entry_, fade->Reverse(), scale->Reverse());
  EXPECT_STREQ("FadeInComponent", back->first()->GetTypeName());
  node_->AddComponent(CreateRef<SequenceComponent>(&entry_, spawn, back));
  // The second frame ends the forward spawn and starts the reverse one at progress 0, so the node
  // still shows the forward targets. One more frame of 0.5 s completes the reverse.
  Frames(2, 0.5f);
  EXPECT_EQ(0, node_->GetOpacity());
  EXPECT_EQ(1.0f, node_->GetScale().x);
  Frame(0.5f);
  EXPECT_EQ(180, node_->GetOpacity());
  EXPECT_EQ(2.0f, node_->GetScale().x);
  // Without a context there is nothing to build the reverse with.
  SharedRef<FadeOutComponent> loose(new FadeOutComponent(1));
  EXPECT_FALSE(loose->Reverse());
}

TEST(EulerAnglesTest, AgreeWithScipyWithZNegated) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "scipy"}));
  std::vector<double> angles;
  // A fixed seed gives the same angles on every run. The product wraps modulo 2^32, and the upper
  // 24 bits divided by 2^24 give a fraction from 0 up to but not including 1.
  uint32_t seed = 140;
  auto next = [&seed](double lo, double hi) {
    seed = seed * 1664525u + 1013904223u;
    return lo + (hi - lo) * (seed >> 8) / 16777216.0;
  };
  const int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    angles.push_back(next(-179, 179));
    // At 90 degrees the x and z rotations share one axis and could not be told apart on the way
    // back.
    angles.push_back(next(-89, 89));  // away from gimbal lock
    angles.push_back(next(-179, 179));
  }
  test::PyOracle py;
  ASSERT_TRUE(py.Put("e", angles, {kCount, 3}));
  std::string err;
  // The script flips z before converting, since the two conventions differ in that sign. SciPy
  // returns x, y, z, w, which is the order of the indexes below.
  ASSERT_TRUE(
      py.Run("import numpy as np\n"
             "from scipy.spatial.transform import Rotation\n"
             "e = np.load('e.npy')\n"
             "e[:, 2] = -e[:, 2]\n"
             "np.save('q.npy', Rotation.from_euler('xyz', e, "
             "degrees=True).as_quat())\n",
             &err))
      << err;
  std::vector<double> q = py.GetAsDoubles("q");
  // Three angles become four components: 600 / 3 * 4 = 800.
  ASSERT_EQ(angles.size() / 3 * 4, q.size());
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const Vec3 e{static_cast<float>(angles[3 * i]),
                 static_cast<float>(angles[3 * i + 1]),
                 static_cast<float>(angles[3 * i + 2])};
    const Quaternion ours = QuaternionFromEuler(e);
    const double sign = (ours.w * q[4 * i + 3] < 0) ? -1 : 1;
    EXPECT_NEAR(q[4 * i + 0], sign * ours.x, 1e-5);
    EXPECT_NEAR(q[4 * i + 1], sign * ours.y, 1e-5);
    EXPECT_NEAR(q[4 * i + 2], sign * ours.z, 1e-5);
    EXPECT_NEAR(q[4 * i + 3], sign * ours.w, 1e-5);
    // Back to angles, compared in radians (degrees near 180 have no more
    // than float precision).
    Quaternion ref;
    // The way back starts from SciPy's quaternion instead of ours, so an error in one conversion
    // cannot hide a matching one in the other.
    ref.x = static_cast<float>(q[4 * i]);
    ref.y = static_cast<float>(q[4 * i + 1]);
    ref.z = static_cast<float>(q[4 * i + 2]);
    ref.w = static_cast<float>(q[4 * i + 3]);
    const Vec3 back = EulerFromQuaternion(ref);
    EXPECT_NEAR(e.x * M_PI / 180, back.x * M_PI / 180, 1e-5);
    EXPECT_NEAR(e.y * M_PI / 180, back.y * M_PI / 180, 1e-5);
    EXPECT_NEAR(e.z * M_PI / 180, back.z * M_PI / 180, 1e-5);
  }
}

}  // namespace
}  // namespace marlo
