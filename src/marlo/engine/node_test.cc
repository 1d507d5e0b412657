// The scene tree: ticking, sorting, visiting and drawing, with recording
// components standing in for real drawing.
#include "marlo/engine/node.h"

#include <math.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/component/follow_component.h"
#include "marlo/component/render_component.h"
#include "marlo/component/render_to_component.h"
#include "marlo/engine/scene.h"
#include "marlo/engine/testing/test_entry.h"
#include "marlo/testing/gl_fixture.h"

namespace marlo {
namespace {

// Log shared by the recorders of one test, in call order. `matrices` gets one entry per render
// draw, so its indexes count draws and not events.
struct NodeEvents {
  std::vector<std::string> events;
  std::vector<Mat4> matrices;
  RHIViewport viewport_seen;
};

// Writes its calls to the log instead of drawing. It holds a raw pointer, so the log must outlive
// each node that keeps the component.
class NodeRecordingRender : public RenderComponent {
 public:
  NodeRecordingRender(NodeEvents* log, std::string name)
      : log_(log), name_(std::move(name)) {}
  void Tick(float seconds) override {
    // The base call keeps elapsed time going, which the tests read through GetElapsed.
    RenderComponent::Tick(seconds);
    log_->events.push_back("tick " + name_);
  }
  void Update() override { log_->events.push_back("update " + name_); }
  void Draw(const Mat4& mvp) override {
    log_->events.push_back("draw " + name_);
    log_->matrices.push_back(mvp);
    // Read during the draw, because a viewport pushed for the visit is gone again once the visit
    // returns.
    if (GLDevice* device = viewport_device) {
      log_->viewport_seen = device->GetStateManager().GetCurrentViewport();
    }
  }
  GLDevice* viewport_device = nullptr;

 private:
  NodeEvents* log_;
  std::string name_;
};

// A timed action's order key.
class NodeRecordingAction : public Component {
 public:
  NodeRecordingAction(NodeEvents* log, std::string name)
      : log_(log), name_(std::move(name)) {}
  // Must stay below the render component's order: the sorting test expects this component to move
  // ahead of the renderers.
  int GetUpdateOrder() const override { return 600; }
  void Tick(float seconds) override {
    Component::Tick(seconds);
    log_->events.push_back("tick " + name_);
  }
  void Update() override { log_->events.push_back("update " + name_); }

 private:
  NodeEvents* log_;
  std::string name_;
};

// Logs Begin and End so that a test can see which draws fall between them; it has no texture to
// give.
class NodeRecordingTarget : public RHIRenderTarget {
 public:
  explicit NodeRecordingTarget(NodeEvents* log) : log_(log) {}
  void SetTexture(const SharedRef<RHITexture2D>&) override {}
  SharedRef<RHITexture2D> GetTexture() override { return nullptr; }
  void Begin() override { log_->events.push_back("begin"); }
  void End() override { log_->events.push_back("end"); }
  void Resize(int32_t, int32_t) override {}

 private:
  NodeEvents* log_;
};

class NodeTest : public ::testing::Test {
 protected:
  // The render component carries the node's name, so a "draw" line in the log identifies the node.
  SharedRef<Node> MakeNode(const std::string& name) {
    SharedRef<Node> node = Node::Create(&entry_);
    node->SetName(name);
    node->AddComponent(Render(name));
    return node;
  }
  SharedRef<NodeRecordingRender> Render(const std::string& name) {
    return CreateRef<NodeRecordingRender>(&entry_, &log_, name);
  }
  // Empties both lists, so a test that needs the matrices copies them before calling this.
  // `viewport_seen` stays as it was.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(log_.events);
    log_.matrices.clear();
    return out;
  }
  static bool SameMatrix(const Mat4& a, const Mat4& b) {
    for (int i = 0; i < 16; ++i) {
      if (fabsf(a.m[i] - b.m[i]) > 1e-5f)
        return false;
    }
    return true;
  }

  // Declared first, so the capture is in place before `entry_` is built and until after it is
  // destroyed.
  MarloLogCapture capture_;
  TestEntry entry_;
  NodeEvents log_;
};

TEST_F(NodeTest, InvisibleSubtreeStillTicksAndUpdates) {
  SharedRef<Node> root = MakeNode("root");
  SharedRef<Node> hidden = MakeNode("hidden");
  SharedRef<Node> below = MakeNode("below");
  root->AddChild(hidden);
  hidden->AddChild(below);
  hidden->SetVisible(false);
  // Hiding the node and disabling its component are separate switches. Both are off here, and
  // "tick hidden" and "update hidden" are still expected.
  hidden->GetComponents()[0]->SetEnabled(false);
  root->Tick(true, 0.5f);
  root->Update();
  root->VisitRoot();
  // Only the root draws: Visit returns at the hidden node and so does not reach the visible one
  // below it.
  EXPECT_EQ((std::vector<std::string>{"tick root", "tick hidden", "tick below",
                                      "update root", "update hidden",
                                      "update below", "draw root"}),
            Take());
  EXPECT_EQ(0.5f, below->GetComponents()[0]->GetElapsed());
  // A disabled component accumulates time too.
  EXPECT_EQ(0.5f, hidden->GetComponents()[0]->GetElapsed());
  // SetElapsed overwrites rather than adds: 0.5 becomes 2, not 2.5.
  root->SetElapsed(true, 2.f);
  EXPECT_EQ(2.f, below->GetComponents()[0]->GetElapsed());
}

TEST_F(NodeTest, FollowTransformsRepeatTheNode) {
  struct FollowCase {
    const char* name;
    int transforms;
    bool enabled;
    int draws;  // of the node and of its child each
  };
  // The last two cases differ: an enabled component with an empty list draws nothing, while a
  // disabled one leaves the plain single draw.
  const FollowCase kCases[] = {
      {"three", 3, true, 3}, {"none", 0, true, 0}, {"disabled", 3, false, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SharedRef<Node> node = MakeNode("n");
    SharedRef<Node> child = MakeNode("c");
    node->AddChild(child);
    SharedRef<FollowComponent> follow = CreateRef<FollowComponent>(&entry_);
    for (int i = 0; i < c.transforms; ++i)
      follow->GetFollowTransforms().push_back(
          Mat4::MakeTranslation({float(i + 1), 0, 0}));
    follow->SetEnabled(c.enabled);
    node->AddComponent(follow);
    Take();
    node->VisitRoot();
    std::vector<Mat4> matrices = log_.matrices;
    std::vector<std::string> expected;
    for (int i = 0; i < c.draws; ++i) {
      expected.push_back("draw n");
      expected.push_back("draw c");
    }
    EXPECT_EQ(expected, Take());
    // Node and child draws alternate, so the node's copy i, counted from 0, is at index 2 × i.
    // Index 4 is the third copy, moved by x = 3.
    if (c.draws == 3) {
      EXPECT_FALSE(SameMatrix(matrices[0], matrices[2]));
      EXPECT_TRUE(SameMatrix(Mat4::MakeTranslation({3, 0, 0}), matrices[4]));
    }
  }
}

TEST_F(NodeTest, SortsChildrenAndComponentsAtTheNextUpdate) {
  SharedRef<Node> root = Node::Create(&entry_);
  // Sorting 5, 1, 1 gives z1, z2, z0: the two equal children keep the order they were added in.
  const int kZ[] = {5, 1, 1};
  for (int i = 0; i < 3; ++i) {
    SharedRef<Node> child = MakeNode("z" + std::to_string(i));
    child->SetZOrder(kZ[i]);
    root->AddChild(child);
  }
  // No update has run yet, so the children still draw in insertion order.
  root->VisitRoot();
  EXPECT_EQ((std::vector<std::string>{"draw z0", "draw z1", "draw z2"}),
            Take());
  root->Update();
  Take();
  root->VisitRoot();
  EXPECT_EQ((std::vector<std::string>{"draw z1", "draw z2", "draw z0"}),
            Take());
  // A later order change waits for the next update.
  root->GetFirstChild()->SetZOrder(9);
  // z1 now has 9 but stays first until Update, which gives z2 (1), z0 (5), z1 (9).
  root->VisitRoot();
  EXPECT_EQ("draw z1", Take()[0]);
  root->Update();
  Take();
  root->VisitRoot();
  EXPECT_EQ("draw z2", Take()[0]);

  SharedRef<Node> node = Node::Create(&entry_);
  node->AddComponent(Render("r1"));
  node->AddComponent(CreateRef<NodeRecordingAction>(&entry_, &log_, "a"));
  node->AddComponent(Render("r2"));
  // The first tick runs in insertion order. Update then sorts before it runs the components, so
  // the action leads both in that update and in the next tick.
  node->Tick(false, 0.f);
  node->Update();
  node->Tick(false, 0.f);
  EXPECT_EQ((std::vector<std::string>{"tick r1", "tick a", "tick r2",
                                      "update a", "update r1", "update r2",
                                      "tick a", "tick r1", "tick r2"}),
            Take());
}

TEST_F(NodeTest, NamesOpacityAndLinks) {
  SharedRef<Node> root = Node::Create(&entry_);
  SharedRef<Node> first = MakeNode("first");
  SharedRef<Node> grandchild = MakeNode("x");
  SharedRef<Node> third = MakeNode("x");
  root->AddChild(first);
  first->AddChild(grandchild);
  root->AddChild(MakeNode("second"));
  root->AddChild(third);
  // A plain depth-first search would meet the grandchild first; the direct child wins because it
  // is checked before any subtree.
  EXPECT_EQ(third.get(), root->GetChildByName("x", true).get());
  EXPECT_EQ(grandchild.get(), first->GetChildByName("x", false).get());
  EXPECT_FALSE(root->GetChildByName("", true));
  EXPECT_EQ(1, capture_.Count(5, "GetChildByName:empty name"));
  // The not-found line has level 4, so the threshold is lowered for this call and then put back.
  const int level = SetMinLogLevelForTesting(4);
  root->removeChildByName("absent");
  SetMinLogLevelForTesting(level);
  EXPECT_EQ(1, capture_.Count(
                   4, "removeChildByName(name = absent): child not found!"));
  root->removeChildByName("second");
  EXPECT_EQ(2u, root->GetChildCount());

  // Opacity multiplies up the live parents.
  first->SetOpacity(128);
  grandchild->SetOpacity(128);
  // 128 / 255 is about 0.502, and its square about 0.252; the root's 255 contributes a factor of
  // 1.
  EXPECT_NEAR((128 / 255.f) * (128 / 255.f), grandchild->GetDisplayedOpacity(),
              1e-6);
  first->RemoveFromParent();
  // This drops the last reference to `first`. The grandchild lives on through its own reference,
  // and with no parent only its own 0.502 remains.
  first = nullptr;
  EXPECT_NEAR(128 / 255.f, grandchild->GetDisplayedOpacity(), 1e-6);
  EXPECT_FALSE(grandchild->GetParent());

  // A second render component takes the render link.
  SharedRef<Node> node = Node::Create(&entry_);
  SharedRef<NodeRecordingRender> one = Render("one");
  SharedRef<NodeRecordingRender> two = Render("two");
  node->AddComponent(one);
  node->AddComponent(two);
  EXPECT_EQ(node.get(), one->GetOwner());
  node->VisitRoot();
  EXPECT_EQ((std::vector<std::string>{"draw two"}), Take());
  node->RemoveComponent(two);
  // The link does not fall back to `one`, although that component is still in the list.
  EXPECT_FALSE(node->GetRenderComponent());
  EXPECT_EQ(nullptr, two->GetOwner());
  EXPECT_EQ(1u, node->GetComponents().size());
  node = nullptr;
  // The owner link does not keep the node.
  EXPECT_EQ(nullptr, one->GetOwner());
}

TEST_F(NodeTest, MatrixOrderIsCameraParentFollowLocal) {
  SharedRef<Node> parent = Node::Create(&entry_);
  parent->SetPosition({10, 0, 0});
  SharedRef<Node> node = MakeNode("n");
  parent->AddChild(node);
  node->SetPosition({1, 2, 3});
  node->SetRotationAxisAngle({0, 0, 1}, 0.5f);
  node->SetScale({2, 3, 1});
  SharedRef<Camera> camera(new Camera());
  // The scale on the left halves the parent's offset of 10 to 5; with the two swapped it would
  // stay 10, so the comparison notices the order.
  camera->SetMatrix(Mat4::MakeScale({0.5f, 0.25f, 1}));
  node->SetCamera(camera);
  SharedRef<FollowComponent> follow = CreateRef<FollowComponent>(&entry_);
  follow->GetFollowTransforms().push_back(Mat4::MakeRotationX(0.3f));
  node->AddComponent(follow);
  parent->VisitRoot();
  // The parent has no render component, and one follow transform gives one draw.
  ASSERT_EQ(1u, log_.matrices.size());

  Mat4 expected = camera->GetMatrix();
  expected.Multiply(Mat4::MakeTranslation({10, 0, 0}));
  expected.Multiply(Mat4::MakeRotationX(0.3f));
  expected.Multiply(Mat4::MakeTranslation({1, 2, 3}));
  Transform rotation;
  rotation.SetRotationAxisAngle({0, 0, 1}, 0.5f);
  expected.Multiply(rotation.GetMatrix());
  expected.Multiply(Mat4::MakeScale({2, 3, 1}));
  EXPECT_TRUE(SameMatrix(expected, log_.matrices[0]));
}

TEST_F(NodeTest, RefusesNullsAndCycles) {
  SharedRef<Node> root = MakeNode("root");
  SharedRef<Node> child = MakeNode("child");
  SharedRef<Node> grandchild = MakeNode("grandchild");
  root->AddChild(child);
  child->AddChild(grandchild);
  root->AddChild(nullptr);
  root->AddComponent(nullptr);
  // The walk from the grandchild goes up through the child and finds its match at the root. The
  // next two calls match at the first step.
  grandchild->AddChild(root);
  grandchild->AddChild(grandchild);
  child->AddChild(child);
  EXPECT_EQ(1, capture_.Count(5, "Assert failed: AddChild is nullptr"));
  EXPECT_EQ(1, capture_.Count(5, "Assert failed: AddComponent is NULL"));
  EXPECT_EQ(3, capture_.Count(5,
                              "Assert failed: AddChild of the node itself "
                              "or of its ancestor"));
  EXPECT_EQ(0u, grandchild->GetChildCount());
  EXPECT_EQ(1u, child->GetChildCount());
  // These calls would recurse without end if a refused link had been made after all.
  root->Tick(true, 0.f);
  root->Update();
  Take();
  root->VisitRoot();
  EXPECT_EQ(
      (std::vector<std::string>{"draw root", "draw child", "draw grandchild"}),
      Take());
}

TEST_F(NodeTest, AChildMovesFromItsFormerParent) {
  SharedRef<Node> first = MakeNode("first");
  SharedRef<Node> second = MakeNode("second");
  SharedRef<Node> child = MakeNode("child");
  first->AddChild(child);
  second->AddChild(child);
  EXPECT_EQ(0u, first->GetChildCount());
  EXPECT_EQ(1u, second->GetChildCount());
  EXPECT_EQ(second, child->GetParent());
  // Again under the same parent: still once, now last.
  second->AddChild(MakeNode("other"));
  second->AddChild(child);
  ASSERT_EQ(2u, second->GetChildCount());
  EXPECT_EQ(child, second->GetLastChild());
  Take();
  first->VisitRoot();
  second->VisitRoot();
  // No Update runs here, so the draws follow the order of the lists.
  EXPECT_EQ((std::vector<std::string>{"draw first", "draw second", "draw other",
                                      "draw child"}),
            Take());
}

TEST_F(NodeTest, RenderToRedirectsTheSubtree) {
  SharedRef<Node> node = MakeNode("n");
  node->AddChild(MakeNode("c"));
  node->SetPosition({4, 0, 0});
  SharedRef<RenderToComponent> to = CreateRef<RenderToComponent>(&entry_);
  node->AddComponent(to);
  // Without a target the subtree is visited in place.
  node->VisitRoot();
  EXPECT_EQ((std::vector<std::string>{"draw n", "draw c"}), Take());

  to->SetTarget(SharedRef<RHIRenderTarget>(new NodeRecordingTarget(&log_)));
  node->VisitRoot();
  std::vector<Mat4> matrices = log_.matrices;
  // The child is drawn between begin and end and the node after them, so the node's own draw falls
  // outside the target.
  EXPECT_EQ((std::vector<std::string>{"begin", "draw c", "end", "draw n"}),
            Take());
  // Index 0 is the child, which started from identity and so lacks the node's x = 4; index 1 is
  // the node.
  EXPECT_TRUE(SameMatrix(Mat4::Identity(), matrices[0]));
  EXPECT_TRUE(SameMatrix(Mat4::MakeTranslation({4, 0, 0}), matrices[1]));
}

// Adds nothing to the GL fixture; it gives the scene test a suite name of its own.
class MarloGlSceneTest : public MarloGlTest {};

TEST_F(MarloGlSceneTest, ViewportPushedOnlyWhenSet) {
  NodeEvents log;
  SharedRef<Scene> scene = CreateRef<Scene>(&entry());
  SharedRef<NodeRecordingRender> render =
      CreateRef<NodeRecordingRender>(&entry(), &log, "s");
  render->viewport_device = device();
  scene->AddComponent(render);
  GLStateManager& state = device()->GetStateManager();
  // A known viewport beneath the scene's own: the first visit, with none set on the scene, must
  // leave it current.
  state.PushViewport({0, 0, 64, 32}, true);
  scene->VisitRoot();
  EXPECT_EQ((RHIViewport{0, 0, 64, 32}), log.viewport_seen);
  scene->SetViewport({0, 0, 720, 1280});
  scene->VisitRoot();
  EXPECT_EQ((RHIViewport{0, 0, 720, 1280}), log.viewport_seen);
  // The visit must take its own viewport off again, leaving the one pushed by the test for the
  // final pop.
  EXPECT_EQ((RHIViewport{0, 0, 64, 32}), state.GetCurrentViewport());
  state.PopViewport(1);
}

}  // namespace
}  // namespace marlo
