/*
 * Checks AR writing from a detector result through to strokes, pen points and pixels. Tests
 * describe a frame as plain PenEntry values; Deliver wraps them in a FakeArWritingData and calls
 * the functions registered on the algorithm, so enabling the component is part of what is
 * exercised. Shape then reads the strokes back as point counts. Three tests call SetUp again
 * inside their body to start over with an empty component. The pixel test at the end has its own
 * engine and calls the component's handler directly.
 */
#include "marlo/component/ar_writing_component.h"

#include <math.h>

#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_ar_writing_data.h"
#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/testing/fake_algorithm.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/image.h"
#include "marlo/engine/testing/test_entry.h"
#include "marlo/rhi/rhi.h"
#include "marlo/testing/gl_fixture.h"

namespace marlo {
namespace {

using algorithm::AlgBizFunc;
using algorithm::AlgEngine;
using algorithm::AlgNexaArWritingDetectFunc;
using algorithm::ArWritingData;
using algorithm::FakeAlgorithm;

// start and down together give the pen state the component sorts by: neither is 0 (hovering), both
// is 1 (a stroke begins), down alone is 2 (a stroke goes on).
struct PenEntry {
  float x, y;  // already in -1..1
  int start, down, track;
};

// A detector result over plain entries.
class FakeArWritingData : public ArWritingData {
 public:
  explicit FakeArWritingData(std::vector<PenEntry> entries)
      : entries_(std::move(entries)) {}
  int GetCount() const override { return static_cast<int>(entries_.size()); }
  // The three flags are ignored, so coordinates reach the component exactly as a test wrote them,
  // whatever flip is set on the engine.
  std::vector<Vec2> GetPenPoints(bool, bool, bool) const override {
    std::vector<Vec2> out;
    for (const auto& e : entries_)
      out.push_back(Vec2{e.x, e.y});
    return out;
  }
  std::vector<Vec2> GetKeyPoints(bool, bool, bool) const override { return {}; }
  std::vector<int32_t> GetStrokeStarts() const override {
    return Field(&PenEntry::start);
  }
  std::vector<int32_t> GetPenDowns() const override {
    return Field(&PenEntry::down);
  }
  std::vector<int32_t> GetTrackIds() const override {
    return Field(&PenEntry::track);
  }
  // Drops the last track id: lists of different lengths.
  bool short_tracks = false;

 private:
  // Reads one int member of each entry through a member pointer, which keeps the lists in entry
  // order and lets index i mean the same pen point in each of them.
  std::vector<int32_t> Field(int PenEntry::*field) const {
    std::vector<int32_t> out;
    for (const auto& e : entries_)
      out.push_back(e.*field);
    // Two entries then give two points, starts and downs but only one track id.
    if (short_tracks && field == &PenEntry::track && !out.empty())
      out.pop_back();
    return out;
  }
  std::vector<PenEntry> entries_;
};

class ArWritingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
    alg_ = CreateRef<AlgEngine>(engine_.get());
    // The factory has to be in place before SetEnabled: with a null one the engine refuses the
    // observer and the component stays disabled, as the registration test shows.
    alg_->SetBizFactoryForTesting(21, FakeAlgorithm::Maker({21, 0x200000}));
    writing_ = CreateRef<ArWritingComponent>(engine_.get(), alg_);
    writing_->SetEnabled(true);
  }
  // The component goes before the algorithm engine it is registered with, and both before engine_,
  // whose raw pointer they were created with.
  void TearDown() override {
    writing_.reset();
    alg_.reset();
  }
  void Deliver(std::vector<PenEntry> entries, bool short_tracks = false) {
    SharedRef<FakeArWritingData> data(
        new FakeArWritingData(std::move(entries)));
    data->short_tracks = short_tracks;
    // Both references hold the same object: short_tracks is set through the derived type, while
    // the observer takes the base type.
    SharedRef<ArWritingData> base(data.get());
    auto alg = alg_->GetAlgorithm(21);
    // A failed ASSERT returns from Deliver only; the calling test carries on.
    ASSERT_TRUE(alg);
    // The cast below is unchecked, so the function type is compared first.
    alg->ForEachFunc([&](const SharedRef<AlgBizFunc>& f) {
      if (f->GetFuncType() == algorithm::ArWritingDetect)
        static_cast<AlgNexaArWritingDetectFunc*>(f.get())->Call(base);
    });
  }
  // Point counts of a track's strokes.
  std::vector<size_t> Shape(int32_t track) {
    // A track that was never written gives an empty list; {2, 1} is an older stroke of two points
    // followed by a newer one of one.
    std::vector<size_t> out;
    for (const auto& s : writing_->GetStrokes(track))
      out.push_back(s.size());
    return out;
  }

  MarloLogCapture log_;
  SharedRef<Engine> engine_;
  SharedRef<AlgEngine> alg_;
  SharedRef<ArWritingComponent> writing_;
};

// Each case plays its frames in order and compares the stroke shapes of both tracks. With two
// hands, track 2 starts, hovers and starts again, which gives two strokes of one point, while
// track 1 collects three points in a single stroke.
TEST_F(ArWritingTest, StrokesFollowPenStatePerTrack) {
  struct Case {
    const char* name;
    std::vector<std::vector<PenEntry>> frames;
    std::vector<size_t> track1, track2;
  };
  const Case kCases[] = {
      {"a first pen-down starts a stroke, later ones continue it",
       {{{0, 0, 0, 1, 1}}, {{0.1f, 0, 0, 1, 1}}, {{0.2f, 0, 0, 1, 1}}},
       {3},
       {}},
      {"a start opens a new stroke",
       {{{0, 0, 1, 1, 1}}, {{0.1f, 0, 0, 1, 1}}, {{0.2f, 0, 1, 1, 1}}},
       {2, 1},
       {}},
      {"hovering adds nothing",
       {{{0, 0, 0, 0, 1}}, {{0.1f, 0, 0, 1, 1}}, {{0.2f, 0, 0, 0, 1}}},
       {1},
       {}},
      {"two hands write independently",
       {{{0, 0, 1, 1, 1}, {0.5f, 0.5f, 1, 1, 2}},
        {{0.1f, 0, 0, 1, 1}, {0.6f, 0.5f, 0, 0, 2}},
        {{0.2f, 0, 0, 1, 1}, {0.7f, 0.5f, 1, 1, 2}}},
       {3},
       {1, 1}},
      {"no entries keep the strokes", {{{0, 0, 0, 1, 1}}, {}}, {1}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh component for each case, so strokes of the previous one are not counted.
    SetUp();
    for (const auto& f : c.frames)
      Deliver(f);
    EXPECT_EQ(c.track1, Shape(1));
    EXPECT_EQ(c.track2, Shape(2));
  }
}

TEST_F(ArWritingTest, PenPointsAreSortedByState) {
  Deliver(
      {{0.1f, 0.1f, 0, 0, 1}, {0.2f, 0.2f, 1, 1, 2}, {0.3f, 0.3f, 0, 1, 3}});
  for (int state : {0, 1, 2}) {
    SCOPED_TRACE(state);
    ASSERT_EQ(1u, writing_->GetPenPoints(state).size());
    EXPECT_FLOAT_EQ(0.1f * (state + 1), writing_->GetPenPoints(state)[0].x);
  }
  // A frame without entries clears the pen points, although the strokes of earlier frames stay.
  Deliver({});
  EXPECT_TRUE(writing_->GetPenPoints(2).empty());
}

TEST_F(ArWritingTest, EraseCornerDependsOnTheFlip) {
  const struct {
    bool flip;
    float x, y;
    bool erases;
  } kCases[] = {
      {false, -0.9f, -0.9f, true},  {false, -0.9f, 0.9f, false},
      {true, -0.9f, 0.9f, true},    {true, -0.9f, -0.9f, false},
      {false, -0.7f, -0.9f, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.flip << " " << c.x << " " << c.y);
    SetUp();
    alg_->render_flip_y = c.flip;
    // Two tracks are written first, so a count of 0 shows that erasing covers the other hand too.
    Deliver({{0, 0, 1, 1, 1}, {0.5f, 0, 1, 1, 2}});
    // The corner point is itself pen-down on track 1. Erasing must therefore also keep it from
    // being added, or the count would be 1.
    Deliver({{c.x, c.y, 0, 1, 1}});
    EXPECT_EQ(c.erases ? 0u : 2u, writing_->TrackCount());
  }
}

TEST_F(ArWritingTest, BadEntriesAreSkipped) {
  // The first two entries have a coordinate that is not finite and count as rejected; the third
  // opens the only stroke.
  Deliver({{NAN, 0, 1, 1, 1}, {0, INFINITY, 0, 1, 1}, {0.1f, 0.1f, 1, 1, 1}});
  EXPECT_EQ(std::vector<size_t>{1}, Shape(1));
  EXPECT_EQ(2u, writing_->rejected_entries());
  // More entries than track ids: only the entries all lists cover.
  Deliver({{0.2f, 0, 0, 1, 1}, {0.3f, 0, 0, 1, 9}}, /*short_tracks=*/true);
  // Only the first entry has a track id, so track 1 grows from one point to two and track 9 is
  // never created.
  EXPECT_EQ(std::vector<size_t>{2}, Shape(1));
  EXPECT_TRUE(Shape(9).empty());
}

TEST_F(ArWritingTest, LongSessionsStayWithinTheCap) {
  const size_t kCap = ArWritingComponent::kMaxPointsPerTrack;
  // Strokes of 1000 points, then one endless stroke, on one track: a
  // long session in simulated frames.
  // Many entries of one track in a frame append in order, so each
  // delivery carries a whole stroke.
  size_t delivered = 0;
  // 100 strokes of 1000 points make 100000, well over the cap of 65536. Dropping whole strokes
  // leaves 65 of them, 65000 points, hence the lower bound of the cap less one stroke.
  for (int stroke = 0; stroke < 100; ++stroke) {
    std::vector<PenEntry> entries;
    for (int i = 0; i < 1000; ++i)
      entries.push_back({i / 1000.0f, 0, i == 0, 1, 1});
    Deliver(entries);
    delivered += entries.size();
  }
  size_t kept = 0;
  for (size_t n : Shape(1))
    kept += n;
  EXPECT_LE(kept, kCap);
  EXPECT_GE(kept, kCap - 1000);
  // Points are either kept or counted as dropped, so the two add up to what was delivered.
  EXPECT_EQ(delivered, kept + writing_->dropped_points());
  // The newest stroke is whole: only the oldest went.
  EXPECT_EQ(1000u, Shape(1).back());

  SetUp();
  delivered = 0;
  // 24 chunks of 4096 points are 98304. Only the very first entry is a start, so all of them
  // belong to one stroke and the cap has to cut into that stroke.
  for (size_t chunk = 0; chunk < 24; ++chunk) {
    std::vector<PenEntry> entries(4096, PenEntry{0, 0, 0, 1, 1});
    entries[0].start = chunk == 0;
    Deliver(entries);
    delivered += entries.size();
  }
  ASSERT_EQ(1u, Shape(1).size());
  EXPECT_LE(Shape(1)[0], kCap);
  EXPECT_EQ(delivered, Shape(1)[0] + writing_->dropped_points());
}

TEST_F(ArWritingTest, RegistrationFollowsTheEnabledState) {
  EXPECT_TRUE(writing_->IsEnabled());
  auto alg = alg_->GetAlgorithm(21);
  ASSERT_TRUE(alg);
  EXPECT_EQ(1u, alg->GetFuncs().size());
  Deliver({{0, 0, 1, 1, 1}});
  writing_->SetEnabled(false);
  EXPECT_EQ(0u, alg->GetFuncs().size());
  EXPECT_EQ(1u, writing_->TrackCount());  // strokes kept
  // An engine that takes no AR-writing observer leaves it disabled.
  auto refusing = CreateRef<AlgEngine>(engine_.get());
  refusing->SetBizFactoryForTesting(21, nullptr);
  auto other = CreateRef<ArWritingComponent>(engine_.get(), refusing);
  other->SetEnabled(true);
  EXPECT_FALSE(other->IsEnabled());
}

class MarloGlArWritingTest : public MarloGlEngineTest {};

TEST_F(MarloGlArWritingTest, StrokesOverTheFrameAndPenPointsOnTop) {
  constexpr int kSide = 64;
  auto alg = CreateRef<AlgEngine>(engine());
  alg->SetBizFactoryForTesting(21, FakeAlgorithm::Maker({21, 0x200000}));
  auto writing = CreateRef<ArWritingComponent>(engine(), alg);
  writing->SetEnabled(true);
  ASSERT_TRUE(writing->IsEnabled());
  std::vector<uint8_t> gray(kSide * kSide * 4, 128);
  writing->SetTexture(engine()->GetDevice()->NewTexture(
      RHITextureDescriptor::Create(kPixelFormatRGBA8888, {kSide, kSide, 1}),
      gray.data()));
  writing->SetRenderMode(0);
  // A horizontal stroke through the middle, and a hovering pen up right.
  std::vector<PenEntry> stroke;
  // Eleven points from x = -0.75 to 0.75 at y = 0, with a start on the first only.
  for (int i = 0; i <= 10; ++i)
    stroke.push_back({-0.75f + 0.15f * i, 0, i == 0, 1, 1});
  SharedRef<ArWritingData> first(new FakeArWritingData(stroke));
  writing->OnArWritingData(first);
  SharedRef<ArWritingData> hover(
      new FakeArWritingData({{0.5f, 0.75f, 0, 0, 2}}));
  // The second result replaces the pen points and, being a hover, adds no stroke: the first stroke
  // stays while only the hovering pen is left to draw on top.
  writing->OnArWritingData(hover);

  SharedRef<RHIRenderTarget> out =
      engine()->GetDevice()->NewRenderTarget({kSide, kSide, 1}, 2);
  out->Begin();
  writing->Draw(Mat4::Identity());
  // Read before End, while out is still the target being drawn to.
  std::vector<uint8_t> pixels = ReadRgba(kSide, kSide);
  out->End();
  EXPECT_EQ(kSide / 2, writing->StrokeTargetSize().width);
  EXPECT_EQ(kSide / 2, writing->StrokeTargetSize().height);
  auto at = [&](int x, int y) { return &pixels[(y * kSide + x) * 4]; };
  // The frame where nothing is written.
  EXPECT_NEAR(128, at(8, 8)[0], 2);
  EXPECT_NEAR(128, at(8, 8)[2], 2);
  // The stroke, drawn with the identity into the half-size target, lies
  // on the middle row across the frame.
  for (int x : {16, 32, 48}) {
    SCOPED_TRACE(x);
    const uint8_t* p = at(x, kSide / 2);
    const uint8_t* q = at(x, kSide / 2 - 1);
    // y = 0 falls on the border between rows 31 and 32, so the redder of the two is taken.
    const uint8_t* s = p[0] > q[0] ? p : q;
    EXPECT_GT(s[0], 200);
    EXPECT_LT(s[1], 60);
  }
  // The hovering pen: a point other than the frame and the stroke.
  const uint8_t* pen = at(48, 56);
  // The pen at (0.5, 0.75) maps to x = 1.5 / 2 * 64 = 48 and y = 1.75 / 2 * 64 = 56.
  EXPECT_FALSE(pen[0] == 128 && pen[1] == 128 && pen[2] == 128);
  EXPECT_LT(pen[1], 60);
}

}  // namespace
}  // namespace marlo
