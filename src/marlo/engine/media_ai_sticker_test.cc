/*
 * Runs the material loader on packages on disk and checks what it builds (node tree, components,
 * makeup, filter) together with the exact log lines. The fixture tests share one temporary folder
 * filled by a Python script before the first of them, while each test gets a fresh engine and log
 * capture. The later tests write their own small packages, because links, FIFOs and oversized
 * image headers have to be set up by hand, or call the static helpers without files. Log counts
 * add up over a whole test, so loading a package twice or adding a sticker to a package can change
 * the expected numbers.
 */
#include "marlo/engine/media_ai_sticker.h"

#include <math.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/component/anchor_follow_component.h"
#include "marlo/component/finite_time_component.h"
#include "marlo/component/gif_animation_component.h"
#include "marlo/component/image_components.h"
#include "marlo/component/node_action_components.h"
#include "marlo/component/rig_follow_components.h"
#include "marlo/component/trigger_component.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/node.h"
#include "marlo/engine/testing/test_entry.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace marlo {
namespace {

// Gives the node's first component that is of kind T, or null when it has none. The match is by
// kind, so asking for the base FiniteTimeComponent answers whether the node has a timed action of
// whatever sort. The node keeps ownership; the pointer must not outlive it.
template <class T>
T* Find(Node* node) {
  for (const SharedRef<Component>& c : node->GetComponents()) {
    if (Component::IsKindOf(c.get(), T::TypeId()))
      return static_cast<T*>(c.get());
  }
  return nullptr;
}

// The packages come from write_material_packages.py, once per suite.
class MaterialLoaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScopedTempDir();
    // Starts as a failure, so a program that never reports an exit code is not mistaken for a
    // successful run.
    int code = -1;
    std::string err;
    test::RunProgram(
        {"/usr/bin/python3",
         TAVO_MARLO_SOURCE_DIR "/engine/testing/write_material_packages.py",
         dir_->path()},
        &code, &err);
    // The outcome is only remembered here; SetUp asserts it, so every test fails visibly when the
    // packages were not written.
    written_ = code == 0;
    if (!written_)
      fprintf(stderr, "package writer failed: %s\n", err.c_str());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    // This comes before the assertion on the writer, so a missing python3 is dealt with before the
    // writer's result is looked at.
    TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"python3"}));
    ASSERT_TRUE(written_);
    // Some tests count lines of levels 3 and 4, which the minimum must let through. The call
    // returns the previous minimum, kept for TearDown.
    level_ = SetMinLogLevelForTesting(2);
    engine_ = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
    // Folders given to Load are relative to this path, which is why node names, frame paths and
    // log lines below start with "packs/" and not with the temporary folder.
    engine_->GetFileUtil()->SetSearchPath(dir_->path());
    alg_ = CreateRef<algorithm::AlgEngine>(engine_.get());
    frame_ = SharedRef<AnchorFrame>(new AnchorFrame());
  }
  void TearDown() override {
    // The algorithm engine was created with a bare pointer to the engine, so it is let go first.
    // The MaterialInfo records are locals of the test bodies and are gone by now.
    alg_.reset();
    engine_.reset();
    SetMinLogLevelForTesting(level_);
  }

  bool Load(const std::string& folder, MaterialInfo* info) {
    return MediaAISticker::LoadMaterial(engine_.get(), alg_, folder, info,
                                        frame_);
  }
  // Looks a sticker up by name among the root's direct children. A missing one is a non-fatal
  // failure and yields an empty stand-by node instead of null, so a caller can still call through
  // the result and the test goes on to its other checks.
  static Node* Child(const MaterialInfo& info, const std::string& name) {
    for (const SharedRef<Node>& child : info.root->GetChildren()) {
      if (child->GetName() == name)
        return child.get();
    }
    ADD_FAILURE() << "no sticker " << name;
    // Static, so the bare pointer returned stays valid after the function ends.
    static SharedRef<Node> none = Node::Create(nullptr);
    return none.get();
  }

  static test::ScopedTempDir* dir_;
  static bool written_;
  // The framework makes a new fixture object for each test, so lines from one test are not counted
  // in another.
  MarloLogCapture log_;
  // TearDown runs even when SetUp stops early, and then sets this value because no earlier level
  // was saved.
  int level_ = 5;
  SharedRef<Engine> engine_;
  SharedRef<algorithm::AlgEngine> alg_;
  SharedRef<AnchorFrame> frame_;
};

test::ScopedTempDir* MaterialLoaderTest::dir_ = nullptr;
bool MaterialLoaderTest::written_ = false;

// Each row loads one folder and compares the result, the root and the log. The root's name is the
// folder with exactly one slash at the end, whether or not the caller wrote it. "packs/empty"
// shows that a refusal may still leave the document's type in the record: only the root and the
// makeup list are promised to stay untouched.
TEST_F(MaterialLoaderTest, AcceptsOrRefusesDocuments) {
  const struct {
    const char* folder;
    bool accepted;
    const char* root;  // null: the caller's root stays
    int32_t type;
    int level;
    const char* line;  // null: none expected
  } kCases[] = {
      {"packs/cat", true, "packs/cat/", 1, 0, nullptr},
      {"packs/cat/", true, "packs/cat/", 1, 0, nullptr},
      {"packs/empty", false, nullptr, 1, 5, "MediaAI sticker is empty!"},
      {"packs/capital", true, "packs/capital/", -1, 0, nullptr},
      {"packs/others", true, "packs/others/", 1, 0, nullptr},
      {"packs/missing", false, nullptr, -1, 5,
       "MediaAISticker file empty:packs/missing/material.json"},
      {"packs/broken", false, nullptr, -1, 5,
       "MediaAISticker parser error:packs/broken/material.json"},
      {"packs/array", false, nullptr, -1, 5,
       "MediaAISticker parser error:packs/array/material.json"},
      {"packs/big", false, nullptr, -1, 5,
       "MediaAISticker file larger than 1048576 bytes:"
       "packs/big/material.json"},
      {"", false, nullptr, -1, 0, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.folder);
    MaterialInfo info;
    // A root of the caller's own, so that a refused load which cleared the root would be told
    // apart from one that left it alone.
    SharedRef<Node> before = Node::Create(engine_.get());
    info.root = before;
    // The capture is not emptied between rows, so silence is judged against the count before this
    // load.
    const size_t lines = log_.size();
    EXPECT_EQ(c.accepted, Load(c.folder, &info));
    EXPECT_EQ(c.type, info.type);
    if (c.root) {
      ASSERT_TRUE(info.root);
      EXPECT_NE(before, info.root);
      EXPECT_EQ(c.root, info.root->GetName());
    } else {
      EXPECT_EQ(before, info.root);
    }
    if (c.line)
      EXPECT_EQ(1, log_.Count(c.level, c.line));
    // Silence is demanded only of a refusal that names no line; an accepted row with a null line
    // says nothing about the log.
    if (!c.accepted && !c.line)
      EXPECT_EQ(lines, log_.size());
  }
  // A package can be accepted and still build nothing: the root has no children and the filter
  // keeps its defaults, including the full intensity of 1.
  MaterialInfo others;
  ASSERT_TRUE(Load("packs/others", &others));
  EXPECT_EQ(0u, others.root->GetChildCount());
  EXPECT_TRUE(others.makeups.empty());
  EXPECT_TRUE(others.filterPath.empty());
  EXPECT_EQ(1.0f, others.filterIntensity);
}

TEST_F(MaterialLoaderTest, MakeupModulesBecomeEntries) {
  MaterialInfo info;
  ASSERT_TRUE(Load("packs/makeup", &info));
  EXPECT_EQ(2, info.type);
  // "BeautyMakeup" without an index and "BeautyMakeup.11".
  EXPECT_EQ(
      2, log_.Count(6, "MediaAI Resource Error: can't find makeup submodule!"));
  // Asserted rather than expected, because the indexing below would run past a shorter list.
  ASSERT_EQ(3u, info.makeups.size());
  const MaterialMakeupEntry& eye = info.makeups[0];
  EXPECT_EQ(3, eye.makeupType);
  ASSERT_TRUE(eye.component);
  EXPECT_EQ((std::vector<std::string>{"packs/makeup/eye/0.png",
                                      "packs/makeup/eye/1.png"}),
            eye.component->GetFramePaths());
  EXPECT_EQ(0, eye.blendType);
  EXPECT_FLOAT_EQ(0.8f, eye.womanAlpha);
  EXPECT_EQ(0.0f, eye.manAlpha);
  EXPECT_EQ(4, info.makeups[1].makeupType);
  EXPECT_FALSE(info.makeups[1].component);  // an empty "images"
  const MaterialMakeupEntry& third = info.makeups[2];
  EXPECT_EQ(5, third.makeupType);  // "5b" reads as 5
  ASSERT_TRUE(third.component);
  // The rate wraps and is not clamped: 300 - 256 = 44, where a clamp would give 255.
  EXPECT_EQ(44, third.component->GetFrameRate());  // 300, low 8 bits
  EXPECT_EQ(12, third.blendType);
  EXPECT_FLOAT_EQ(0.25f, third.manAlpha);
}

// The filter path comes back joined to the package folder, ready to open. A type of 0 is a real
// value here, since a kind that was never written would read -1.
TEST_F(MaterialLoaderTest, KindsTakeTheirSuffixAndTheFilterItsPath) {
  MaterialInfo info;
  ASSERT_TRUE(Load("packs/kinds", &info));
  EXPECT_EQ(0, info.type);
  EXPECT_EQ("packs/kinds/lut/warm.png", info.filterPath);
  EXPECT_FLOAT_EQ(0.6f, info.filterIntensity);
  ASSERT_EQ(1u, info.root->GetChildCount());
  EXPECT_EQ("seven", info.root->GetFirstChild()->GetName());
}

// One package in which each sticker exercises one option, so its checks are independent except for
// the log counts, which cover all of its stickers together.
TEST_F(MaterialLoaderTest, StickerEntries) {
  MaterialInfo info;
  ASSERT_TRUE(Load("packs/stickers", &info));

  Node* plain = Child(info, "plain");
  auto* gif = Find<GifComponent>(plain);
  ASSERT_TRUE(gif);
  EXPECT_EQ((std::vector<std::string>{"packs/stickers/a/0.png",
                                      "packs/stickers/a/1.png"}),
            gif->GetFramePaths());
  EXPECT_EQ(15, gif->GetFrameRate());
  ASSERT_TRUE(Find<GifAnimationComponent>(plain));
  // With no trigger to wait for, the animation is already running when the load returns.
  EXPECT_FALSE(Find<GifAnimationComponent>(plain)->IsIdle());  // restarted
  EXPECT_EQ(0.0f, plain->GetPosition().x + plain->GetPosition().y +
                      plain->GetPosition().z);
  // What a sticker gets when nothing overrides it: scale 1 on all axes, opacity 255 and z-order 0.
  EXPECT_EQ(1.0f, plain->GetScale().x);
  EXPECT_EQ(1.0f, plain->GetScale().y);
  EXPECT_EQ(1.0f, plain->GetScale().z);
  EXPECT_EQ(255, plain->GetOpacity());
  EXPECT_EQ(0, plain->GetZOrder());
  EXPECT_FALSE(Find<FiniteTimeComponent>(plain));
  EXPECT_FALSE(Find<TriggerComponent>(plain));

  // The remainder keeps the sign: 450 → 90°, −450 → −90°, about z.
  const float h = sqrtf(0.5f);
  // A turn by a about z is the quaternion (0, 0, sin(a/2), cos(a/2)), so 90° gives z = w = 0.7071
  // and -90° only flips z. Without the remainder, 450° would halve to 225° and give -0.7071 for
  // both: the same rotation, but not the values expected here.
  for (const auto& [name, sign] :
       {std::pair<const char*, float>{"rot450", 1.0f}, {"rotm450", -1.0f}}) {
    SCOPED_TRACE(name);
    const Quaternion& q = Child(info, name)->GetRotation();
    EXPECT_NEAR(0.0f, q.x, 1e-6);
    EXPECT_NEAR(0.0f, q.y, 1e-6);
    EXPECT_NEAR(sign * h, q.z, 1e-6);
    EXPECT_NEAR(h, q.w, 1e-6);
  }
  const Vec3& scale = Child(info, "scaled")->GetScale();
  EXPECT_EQ(2.0f, scale.x);
  EXPECT_EQ(3.0f, scale.y);
  // Once a scale is applied z is 0, unlike the 1 that "plain" keeps.
  EXPECT_EQ(0.0f, scale.z);
  Node* wrapped = Child(info, "wrapped");
  EXPECT_EQ(0, wrapped->GetOpacity());
  EXPECT_EQ(44, Find<GifComponent>(wrapped)->GetFrameRate());

  // "anchor261" must land where "anchor5" does, as 261 - 256 = 5 in the low 8 bits, yet it carries
  // a different scale type.
  const struct {
    const char* name;
    float x, y;
    int32_t scale_type;
  } kAnchors[] = {{"anchor5", 1.0f, 0.5f, 5},
                  {"anchor9", 0.0f, 0.0f, 5},
                  {"anchor261", 1.0f, 0.5f, 2}};
  for (const auto& a : kAnchors) {
    SCOPED_TRACE(a.name);
    auto* anchor = Find<AnchorFollowComponent>(Child(info, a.name));
    ASSERT_TRUE(anchor);
    EXPECT_EQ(a.x, anchor->anchor_offset().x);
    EXPECT_EQ(a.y, anchor->anchor_offset().y);
    EXPECT_EQ(a.scale_type, anchor->scale_type());
  }
  Node* hand = Child(info, "hand");
  ASSERT_TRUE(Find<HandRigFollowComponent>(hand));
  EXPECT_EQ(5, Find<HandRigFollowComponent>(hand)->rig_type());  // not 3
  // Following a hand replaces the screen anchor; the two are not combined on this node.
  EXPECT_FALSE(Find<AnchorFollowComponent>(hand));
  ASSERT_TRUE(Find<FaceRigFollowComponent>(Child(info, "face")));
  EXPECT_EQ(2, Find<FaceRigFollowComponent>(Child(info, "face"))->rig_kind());

  // Triggers: a gesture waits; an unknown pair plays at once; "start" adds
  // none beside "trigger" but still gives the entrance.
  for (const char* name : {"gesture", "both"}) {
    SCOPED_TRACE(name);
    Node* node = Child(info, name);
    auto* triggers = Find<TriggerComponent>(node);
    ASSERT_TRUE(triggers);
    // Asserted, so that fetching trigger 0 below is valid.
    ASSERT_EQ(1u, triggers->TriggerCount());
    // 8 is the id GetTriggerId gives for "gesture" with "HAND_OK". The cast is unchecked and
    // relies on the loader adding an ActionTrigger.
    EXPECT_EQ(8,
              static_cast<ActionTrigger*>(triggers->GetTrigger(0).get())->id());
    EXPECT_TRUE(Find<GifAnimationComponent>(node)->IsIdle());
  }
  // Find stops at the first match, so only a count over all components can show that "start" did
  // not add a second trigger component.
  int triggers = 0;
  for (const SharedRef<Component>& c : Child(info, "both")->GetComponents())
    triggers += Component::IsKindOf(c.get(), TriggerComponent::TypeId());
  EXPECT_EQ(1, triggers);
  EXPECT_TRUE(
      Component::IsKindOf(Find<GifAnimationComponent>(Child(info, "both"))
                              ->GetEntranceAction()
                              .get(),
                          FadeInComponent::TypeId()));
  Node* faceok = Child(info, "faceok");
  EXPECT_FALSE(Find<TriggerComponent>(faceok));
  EXPECT_FALSE(Find<GifAnimationComponent>(faceok)->IsIdle());
  // "faceok"'s trigger and "both"'s start are of type "face".
  EXPECT_EQ(2, log_.Count(4, "face animation add success!"));
  EXPECT_EQ(2, log_.Count(3,
                          "Add Trigger triggerType:gesture "
                          "triggerName:HAND_OK"));
  // The "face" start of "both" was looked up but not added, so no line may announce it.
  EXPECT_EQ(0, log_.Count(3,
                          "Add Trigger actionType:face "
                          "action:FACE_APPEAR"));

  // Timed actions.
  EXPECT_FALSE(Find<FiniteTimeComponent>(Child(info, "repeat2")));
  // Repeat takes exactly one action. Given two it builds nothing, so the sticker is there but has
  // no timed action.
  EXPECT_EQ(1, log_.Count(6, "Repeat: actionNum not equal 1 actionNum:2"));
  auto* repeat = Find<RepeatComponent>(Child(info, "repeatinf"));
  ASSERT_TRUE(repeat);
  // 2147483647 is the largest signed 32-bit value; an endless repeat is a count that large, not a
  // separate mode.
  EXPECT_EQ(2147483647u, repeat->remaining());
  EXPECT_FALSE(Find<FiniteTimeComponent>(Child(info, "movefromto")));
  EXPECT_EQ(1, log_.Count(6, "MoveFromTo: dstPosition do not exit!"));
  // A child that fails is left out and its neighbours are joined: the FadeTo without an opacity at
  // index 1 goes, leaving FadeIn followed directly by MoveBy.
  auto* seq = Find<SequenceComponent>(Child(info, "seq"));
  ASSERT_TRUE(seq);
  EXPECT_TRUE(Component::IsKindOf(seq->first(), FadeInComponent::TypeId()));
  EXPECT_TRUE(Component::IsKindOf(seq->second(), MoveByComponent::TypeId()));
  EXPECT_EQ(1, log_.Count(6, "FadeTo: opacity do not exit!"));
  // "Sequene" is the spelling the logged line carries, and the count matches on it.
  EXPECT_EQ(1, log_.Count(6, "action is null! actionName:Sequene index:1"));
  EXPECT_FALSE(Find<FiniteTimeComponent>(Child(info, "sequence")));

  // "play" comes after the module's "fps" and the frames: 4 frames twice at
  // 20 fps.
  auto* played = Find<GifComponent>(Child(info, "playfps"));
  EXPECT_EQ(20, played->GetFrameRate());
  EXPECT_TRUE(played->IsLoopMode());
  // 4 frames x 2 rounds / 20 per second = 0.4 s. A duration worked out before the frames or the
  // rate were in place would differ.
  EXPECT_FLOAT_EQ(0.4f, played->GetDuration());

  // Document order, then drawn by zorder (stable).
  std::vector<std::string> order;
  for (const SharedRef<Node>& child : info.root->GetChildren())
    order.push_back(child->GetName());
  EXPECT_EQ("plain", order.front());
  EXPECT_EQ("low", order.back());
  // Update does the sorting; until then the children stand as loaded. "plain" then moves to index
  // 1, just behind "low", which shows that children of equal z-order keep their order.
  info.root->Update();
  EXPECT_EQ("low", info.root->GetFirstChild()->GetName());
  EXPECT_EQ("wrapped", info.root->GetLastChild()->GetName());
  EXPECT_EQ("plain", info.root->GetChildren()[1]->GetName());
}

// Every bad value must cost only itself: one log line, with the rest of the sticker and the
// package still built.
TEST_F(MaterialLoaderTest, UntrustedPackagesAreConfinedAndSkippedNotFatal) {
  MaterialInfo info;
  ASSERT_TRUE(Load("packs/hostile", &info));
  // The lookup picture "../x.png" lies outside the package.
  EXPECT_TRUE(info.filterPath.empty());
  EXPECT_EQ(1, log_.Count(5,
                          "MediaAISticker: lookup ../x.png leaves the "
                          "package, skipped"));
  // The good picture survives although the same list holds four refused ones.
  EXPECT_EQ((std::vector<std::string>{"packs/hostile/ok.png"}),
            Find<GifComponent>(Child(info, "escape"))->GetFramePaths());
  // Backslashes count as separators too, so the last value is refused even where the file system
  // would take it as one plain name.
  for (const char* value :
       {"../x.png", "/etc/passwd", "a/../../x.png", "a\\..\\x.png"}) {
    EXPECT_EQ(1, log_.Count(5, std::string("MediaAISticker: image ") + value +
                                   " leaves the package, skipped"))
        << value;
  }
  // Wrong JSON types: a line each, the key skipped, the sticker built.
  Node* types = Child(info, "types");
  // A key of the wrong type leaves the default in place, just as if it were absent.
  EXPECT_EQ(0, types->GetZOrder());
  EXPECT_EQ(255, types->GetOpacity());
  // The image component exists even though its list was refused; it simply has no frames.
  EXPECT_TRUE(Find<GifComponent>(types)->GetFramePaths().empty());
  for (const char* line :
       {"MediaAISticker Sticker: \"zorder\" is not an integer, skipped",
        "MediaAISticker Sticker: \"opacity\" is not an integer, skipped",
        "MediaAISticker Sticker: \"images\" is not an array, skipped",
        "MediaAISticker Sticker: \"position\" is not an array of numbers, "
        "skipped",
        "MediaAISticker Sticker: \"follow\" is not an object, skipped"}) {
    EXPECT_EQ(1, log_.Count(5, line)) << line;
  }
  // 100 000 nested arrays parse without recursion and are refused as an
  // action; an action grammar deeper than 64 loses its innermost part.
  EXPECT_FALSE(Find<FiniteTimeComponent>(Child(info, "deep")));
  EXPECT_EQ(1, log_.Count(5,
                          "MediaAISticker Sticker: \"animation\" is not "
                          "an object, skipped"));
  EXPECT_EQ(1, log_.Count(6, "action nested deeper than 64, skipped"));
  // The outer sequence is kept when only its innermost part goes beyond the depth limit.
  EXPECT_TRUE(Find<SequenceComponent>(Child(info, "shallow")));
  EXPECT_EQ(1, log_.Count(5,
                          "MediaAISticker: module 7 is not an object, "
                          "skipped"));
  EXPECT_EQ(1, log_.Count(5,
                          "MediaAISticker module: \"module\" is not a "
                          "string, skipped"));
  EXPECT_EQ((std::vector<std::string>{"packs/hostile/ok.png"}),
            Find<GifComponent>(Child(info, "fine"))->GetFramePaths());
  // The lookups by name cannot show that a skipped module left a stray node behind; the total can.
  EXPECT_EQ(6u, info.root->GetChildCount());
}

// A 4 x 4 RGBA PNG, or one whose header announces `side` x `side`.
std::string SmallPng(uint32_t side = 4) {
  // Builds one PNG chunk: a big-endian length that counts the data alone, the type, the data, and
  // a CRC that covers type and data but not the length.
  auto chunk = [](const std::string& type, const std::string& data) {
    std::string out;
    for (uint32_t v : {static_cast<uint32_t>(data.size())}) {
      for (int shift : {24, 16, 8, 0})
        out += static_cast<char>(v >> shift);
    }
    const std::string body = type + data;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
    out += body;
    for (int shift : {24, 16, 8, 0})
      out += static_cast<char>(crc >> shift);
    return out;
  };
  std::string ihdr;
  // Width, then height. Only these two follow `side`; the pixel data below is always 4 x 4.
  for (uint32_t v : {side, side}) {
    for (int shift : {24, 16, 8, 0})
      ihdr += static_cast<char>(v >> shift);
  }
  // 8 bits per channel, colour type 6 (RGBA), then the default compression, filter and no
  // interlacing. The length is spelled out because the string would otherwise end at the first
  // zero byte.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  std::string raw;
  // Each row is a filter byte of 0 and 4 pixels x 4 bytes, so 17 bytes a row and 68 in all.
  for (int y = 0; y < 4; ++y)
    raw += std::string(1, '\0') + std::string(16, '\x80');
  // The bound is only a worst case; compress writes the real length back into `size`, and the
  // buffer is cut to it so no padding gets into the chunk.
  uLongf size = compressBound(raw.size());
  std::string idat(size, '\0');
  compress(reinterpret_cast<Bytef*>(idat.data()), &size,
           reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  idat.resize(size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
         chunk("IDAT", idat) + chunk("IEND", "");
}

// A package that parses but would draw nothing, or not as written, is
// refused with its first problem, before anything is built: the picture
// files are judged from their headers, links leaving the package count as
// leaving it, and a FIFO as the document never blocks. What a drawable
// package needs the detectors for is told.
TEST(MaterialPackageCheckTest, FirstProblemOrNeeds) {
  test::ScopedTempDir dir;
  const std::string d = dir.path() + "/";
  // A valid picture next to the packages, so the escaping path and the link both lead to something
  // readable and can only be refused for leaving the package.
  ASSERT_TRUE(test::WriteStringToFile(d + "outside.png", SmallPng()));
  struct Case {
    // Also the package's folder name, so it must be unique: mkdir fails on a repeated one.
    const char* name;
    const char* document;
    // Compared as a part of the message, so a row need not spell out the path in front.
    const char* problem;  // "" when drawable
    uint32_t needs;
  } const kCases[] = {
      {"nothing", "{}", "no \"modules\" list", 0},
      {"modules_object", R"({"modules": {}})", "\"modules\" is not an array",
       0},
      {"modules_empty", R"({"modules": []})", "\"modules\" is empty", 0},
      {"module_number", R"({"modules": [1]})", "module 0 is not an object", 0},
      {"no_name", R"({"modules": [{"id": "a", "images": ["a.png"]}]})",
       "module 0 has no \"module\" name", 0},
      {"unknown_kind", R"({"modules": [{"module": "Foo"}]})",
       "\"Foo\" is not a module this engine draws", 0},
      {"no_id", R"({"modules": [{"module": "Sticker", "images": ["a.png"]}]})",
       "module 0 (Sticker) has no \"id\"", 0},
      {"wrong_type",
       R"({"modules": [{"module": "Sticker", "id": "a", "zorder": "top",
           "images": ["a.png"]}]})",
       "\"zorder\" is not an integer", 0},
      {"wrong_follow",
       R"({"modules": [{"module": "Sticker", "id": "a",
           "follow": {"type": 3}, "images": ["a.png"]}]})",
       "follow: \"type\" is not a string", 0},
      {"images_missing_key",
       R"({"modules": [{"module": "Sticker", "id": "a"}]})",
       "has no \"images\"", 0},
      {"image_missing",
       R"({"modules": [{"module": "Sticker", "id": "a",
           "images": ["none.png"]}]})",
       "the picture none.png cannot be read", 0},
      {"image_escaping",
       R"({"modules": [{"module": "Sticker", "id": "a",
           "images": ["../outside.png"]}]})",
       "the picture ../outside.png leaves the package", 0},
      {"image_link",
       R"({"modules": [{"module": "Sticker", "id": "a",
           "images": ["link.png"]}]})",
       "the picture link.png is a link leading out of the package", 0},
      {"image_huge",
       R"({"modules": [{"module": "Sticker", "id": "a",
           "images": ["huge.png"]}]})",
       "the picture huge.png has an image size 8000x8000 outside", 0},
      {"makeup_slot", R"({"modules": [{"module": "BeautyMakeup.12",
           "images": ["a.png"]}]})",
       "the makeup slot after the dot must be 0 to 10", 0},
      {"filter_size", R"({"modules": [{"module": "ColorFilter", "id": "f",
           "path": "a.png"}]})",
       "the look-up picture a.png: the picture is 4x4, a look-up table is "
       "512x512",
       0},
      {"plain", R"({"modules": [{"module": "Sticker", "id": "a",
           "images": ["a.png"]}, {"module": "Other"}]})",
       "", 0},
      {"face_sticker", R"({"modules": [{"module": "Sticker", "id": "a",
           "follow": {"type": "face_rig", "part": 1}, "images": ["a.png"]}]})",
       "", kMaterialNeedsFaces},
      {"hand_makeup_mask", R"({"modules": [{"module": "Sticker", "id": "a",
           "follow": {"type": "hand_rig"}, "segment": 1,
           "images": ["a.png"]}, {"module": "BeautyMakeup.5b",
           "images": ["a.png"]}]})",
       "",
       kMaterialNeedsFaces | kMaterialNeedsHands | kMaterialNeedsPersonMask},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = d + c.name;
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    ASSERT_TRUE(test::WriteStringToFile(folder + "/material.json", c.document));
    // Every package gets the same pictures whether its document names them or not, so the rows
    // differ only in the document. "none.png" is deliberately never written.
    ASSERT_TRUE(test::WriteStringToFile(folder + "/a.png", SmallPng()));
    ASSERT_TRUE(test::WriteStringToFile(folder + "/huge.png", SmallPng(8000)));
    ASSERT_EQ(0, symlink((d + "outside.png").c_str(),
                         (folder + "/link.png").c_str()));
    // A value no set of needs can have, so an expected 0 proves that the call wrote it.
    uint32_t needs = 99;
    const std::string problem = MediaAISticker::PackageProblem(folder, &needs);
    if (*c.problem) {
      EXPECT_NE(std::string::npos, problem.find(c.problem)) << problem;
      // The message must also say which document it is about.
      EXPECT_NE(std::string::npos, problem.find("material.json: ")) << problem;
    } else {
      EXPECT_EQ("", problem);
      EXPECT_EQ(c.needs, needs);
    }
  }
  // Not a regular file: refused without opening it (a FIFO's open would
  // wait for a writer).
  ASSERT_EQ(0, mkdir((d + "fifo").c_str(), 0700));
  ASSERT_EQ(0, mkfifo((d + "fifo/material.json").c_str(), 0600));
  EXPECT_NE(std::string::npos,
            MediaAISticker::PackageProblem(d + "fifo")
                .find("material.json is not a regular file"));
  // This folder was never created, so a missing package is reported as a problem too.
  EXPECT_NE(std::string::npos,
            MediaAISticker::PackageProblem(d + "none").find("cannot be read"));
  // The parser's message keeps its byte offset.
  ASSERT_EQ(0, mkdir((d + "broken").c_str(), 0700));
  // The text is 21 bytes long: the opening brace is byte 0, "type" fills bytes 14 to 19 and a
  // space is byte 20. The missing colon is therefore noticed at offset 21, the very end.
  ASSERT_TRUE(test::WriteStringToFile(d + "broken/material.json",
                                      "{\"material\": {\"type\" "));
  EXPECT_EQ(d + "broken/material.json: Missing a colon after a name of "
                "object member. (at byte 21)",
            MediaAISticker::PackageProblem(d + "broken"));
}

// The loader itself skips a picture reached through a link leaving the
// package, whatever its name says, and never opens a FIFO.
TEST(MaterialPackageCheckTest, LoaderSkipsLinksLeavingThePackage) {
  test::ScopedTempDir dir;
  const std::string d = dir.path() + "/";
  ASSERT_TRUE(test::WriteStringToFile(d + "outside.png", SmallPng()));
  ASSERT_EQ(0, mkdir((d + "pack").c_str(), 0700));
  ASSERT_TRUE(test::WriteStringToFile(d + "pack/in.png", SmallPng()));
  ASSERT_EQ(
      0, symlink((d + "outside.png").c_str(), (d + "pack/link.png").c_str()));
  // A link is not refused for being a link: this one resolves to a file inside the package and
  // must be kept.
  ASSERT_EQ(
      0, symlink((d + "pack/in.png").c_str(), (d + "pack/inner.png").c_str()));
  ASSERT_TRUE(
      test::WriteStringToFile(d + "pack/material.json",
                              R"({"modules": [{"module": "Sticker", "id": "a",
          "images": ["link.png", "in.png", "inner.png"]},
          {"module": "ColorFilter", "id": "f", "path": "link.png"}]})"));
  MarloLogCapture log;
  auto engine = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
  engine->GetFileUtil()->SetSearchPath(dir.path());
  // Declared after the engine it points to, so it is destroyed before it.
  auto alg = CreateRef<algorithm::AlgEngine>(engine.get());
  MaterialInfo info;
  ASSERT_TRUE(
      MediaAISticker::LoadMaterial(engine.get(), alg, "pack", &info,
                                   SharedRef<AnchorFrame>(new AnchorFrame())));
  ASSERT_EQ(1u, info.root->GetChildCount());
  // The frames keep the document's order and names: "inner.png" is not replaced by the file it
  // links to.
  EXPECT_EQ(
      (std::vector<std::string>{"pack/in.png", "pack/inner.png"}),
      Find<GifComponent>(info.root->GetFirstChild().get())->GetFramePaths());
  EXPECT_TRUE(info.filterPath.empty());
  // The same link is refused once as a sticker image and once as the filter's picture, each with
  // its own wording.
  EXPECT_EQ(1, log.Count(5,
                         "MediaAISticker: image link.png leaves the package, "
                         "skipped"));
  EXPECT_EQ(1, log.Count(5,
                         "MediaAISticker: lookup link.png leaves the package, "
                         "skipped"));
  // A FIFO as the document is refused unopened (its open would block).
  ASSERT_EQ(0, mkdir((d + "fifo").c_str(), 0700));
  ASSERT_EQ(0, mkfifo((d + "fifo/material.json").c_str(), 0600));
  EXPECT_FALSE(
      MediaAISticker::LoadMaterial(engine.get(), alg, "fifo", &info,
                                   SharedRef<AnchorFrame>(new AnchorFrame())));
  EXPECT_EQ(1, log.Count(5,
                         "MediaAISticker file not a regular file:"
                         "fifo/material.json"));
}

// The check looks at the text alone, so none of these files need exist. Only a whole segment of
// ".." counts, which lets "a..b/x.png" and "..x.png" pass, while "a/.." is refused although it
// would resolve to the package folder itself.
TEST(MaterialPathTest, ValuesThatCouldLeaveThePackage) {
  const struct {
    const char* value;
    bool inside;
  } kCases[] = {
      {"a.png", true},      {"eye/0.png", true}, {"a..b/x.png", true},
      {"..x.png", true},    {"", true},          {"../x.png", false},
      {"a/..", false},      {"..", false},       {"/abs.png", false},
      {"\\abs.png", false}, {"a\\..\\b", false}, {"a/./../b", false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.inside, MediaAISticker::IsPackagePath(c.value)) << c.value;
}

// The first five rows touch the ends of the two id ranges, 0 to 6 for "face" and 7 to 36 for
// "gesture". The others give 37: a name under the wrong type, a type in the wrong case, and a name
// that only begins like a known one.
TEST(MaterialTriggerTest, PairsGiveTableIds) {
  MarloLogCapture log;
  const int level = SetMinLogLevelForTesting(2);
  const struct {
    const char* type;
    // A std::string, so that the last row can hold a zero byte: 7 letters, the zero and "x" make
    // 9. A comparison that stopped at the zero would see "HAND_OK" and give 8.
    std::string name;
    int32_t id;
  } kCases[] = {
      {"face", "FACE_APPEAR", 0},
      {"face", "MOBILE_BROW_JUMP", 6},
      {"gesture", "HAND_APPEAR", 7},
      {"gesture", "HAND_OK", 8},
      {"gesture", "HAND_MOTION_SWIPE_DOWN", 36},
      {"gesture", "FACE_APPEAR", 37},
      {"face", "HAND_OK", 37},
      {"Face", "FACE_APPEAR", 37},
      {"gesture", std::string("HAND_OK\0x", 9), 37},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.id, MediaAISticker::GetTriggerId(c.type, c.name)) << c.name;
  // Three rows have the type "face", one of them without an id; "Face" is not counted because the
  // match is case-sensitive.
  EXPECT_EQ(3, log.Count(4, "face animation add success!"));
  // The minimum level outlives this test, so it is put back for whatever runs next.
  SetMinLogLevelForTesting(level);
}

}  // namespace
}  // namespace marlo
