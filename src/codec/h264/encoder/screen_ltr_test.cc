// The long-term index choice and list 0 of screen content over a lossless
// link, on hand-made long-term tables.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/screen_ltr.h"
#include "codec/h264/encoder/testing/log_capture.h"

namespace h264_testing::screen_ltr_test {

using WelsEnc::ScreenLtrPic;
using WelsEnc::ScreenLtrTable;

ScreenLtrPic LongPic(int idx, int frame_num, int tid, bool scene = false) {
  ScreenLtrPic p;
  p.iFrameNum = frame_num;
  p.iLongTermPicNum = idx;
  p.uiTemporalId = static_cast<uint8_t>(tid);
  p.bUsedAsRef = p.bIsLongRef = true;
  p.bIsSceneLTR = scene;
  return p;
}

ScreenLtrTable TableOf(const std::vector<ScreenLtrPic>& pics) {
  ScreenLtrTable t{};
  for (const ScreenLtrPic& p : pics) {
    t.entries[p.iLongTermPicNum] = &p;
    ++t.uiLongRefCount;
  }
  return t;
}

TEST(ScreenLtrTest, SceneChangesCycleThroughTheirIndices) {
  WelsEnc::SLTRState s{};
  WelsEnc::ResetLtrState(&s);
  std::vector<WelsEnc::SRefPicMarking> marks(2);
  const ScreenLtrTable empty{};
  // Four references at GOP 1: three for scenes, cycling 0, 1, 0, 1.
  WelsEnc::ScreenMarkArgs a;
  a.iNumRefFrame = 4;
  a.uiGopSize = 1;
  a.bSceneLtrMarked = true;
  std::vector<int> indices;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(WelsEnc::WelsMarkPicScreen(nullptr, a, &s, empty, &marks));
    EXPECT_TRUE(s.bLtrMarkCurFrame);
    indices.push_back(s.iCurLtrIdx);
  }
  EXPECT_EQ((std::vector<int>{0, 1, 0, 1}), indices);
  EXPECT_EQ(4, s.iSceneLtrCount);
  // Every slice: maximum index 2, then the current picture as the index.
  for (const auto& m : marks) {
    ASSERT_EQ(2, m.iCount);
    EXPECT_EQ(4, m.sOps[0].iType);
    EXPECT_EQ(2, m.sOps[0].iMaxLongTermFrameIdx);
    EXPECT_EQ(6, m.sOps[1].iType);
    EXPECT_EQ(1, m.sOps[1].iLongTermFrameIdx);
  }

  // Two references: one scene slot (A = 1) is no cycle; the scene change
  // takes the first free index like any picture.
  s = WelsEnc::SLTRState{};
  WelsEnc::ResetLtrState(&s);
  s.iCurLtrIdx = 1;
  a.iNumRefFrame = 2;
  ASSERT_TRUE(WelsEnc::WelsMarkPicScreen(nullptr, a, &s, empty, &marks));
  EXPECT_FALSE(s.bLtrMarkCurFrame);
  EXPECT_EQ(0, s.iSceneLtrCount);
  EXPECT_EQ(0, s.iCurLtrIdx);
}

TEST(ScreenLtrTest, AFullTableReplacesTheOldestOfTheBusiestLayer) {
  WelsEnc::SLTRState s{};
  WelsEnc::ResetLtrState(&s);
  std::vector<WelsEnc::SRefPicMarking> marks(1);
  WelsEnc::ScreenMarkArgs a;
  a.iNumRefFrame = 4;
  a.uiGopSize = 2;
  a.iTemporalId = 1;
  a.iFrameNum = 2;
  // Temporal layer 0 holds two pictures; the older (frame 32760, across
  // the wrap) goes.
  const std::vector<ScreenLtrPic> pics = {LongPic(0, 32760, 0),
                                          LongPic(1, 1, 0), LongPic(2, 0, 1)};
  ASSERT_TRUE(
      WelsEnc::WelsMarkPicScreen(nullptr, a, &s, TableOf(pics), &marks));
  EXPECT_EQ(0, s.iCurLtrIdx);
  // Temporal id 1 sets the entries of layers 2 and 3 only.
  EXPECT_EQ(0, s.iLastLtrIdxOfTid[1]);
  EXPECT_EQ(0, s.iLastLtrIdxOfTid[3]);

  // A frame number no picture can have stops the choice; the marking
  // records stay as they were.
  const std::vector<ScreenLtrPic> bad = {LongPic(0, 1 << 30, 0),
                                         LongPic(1, 1, 0), LongPic(2, 0, 1)};
  marks[0].iCount = 3;
  s.iCurLtrIdx = 2;
  LogCapture logs;
  EXPECT_FALSE(
      WelsEnc::WelsMarkPicScreen(logs.log(), a, &s, TableOf(bad), &marks));
  EXPECT_TRUE(logs.Has("Error:WelsMarkPicScreen, Invalid Frame Number"))
      << logs.All();
  EXPECT_EQ(3, marks[0].iCount);
  EXPECT_EQ(2, s.iCurLtrIdx);
}

TEST(ScreenLtrTest, CandidatesOutsideTheLongTermRangeTakeTheNewestUsable) {
  struct Case {
    const char* name;
    std::vector<int> candidates;
    int tid;
    bool scene;
    std::vector<int> frames;  // of list 0
  };
  const std::vector<ScreenLtrPic> pics = {LongPic(0, 10, 0, true),
                                          LongPic(1, 11, 1), LongPic(3, 13, 0),
                                          LongPic(5, 15, 2)};
  const Case kCases[] = {
      {"own pictures", {1, 0}, 1, false, {11, 10}},
      {"a higher layer is not usable", {1}, 0, false, {}},
      // Index 5 lies above the 4 long-term indices: the scan from index 4
      // down finds index 3 (layer 0).
      {"above the range", {5}, 2, false, {13}},
      {"negative", {-1}, 0, false, {13}},
      {"scene only", {1, 0}, 1, true, {10}},
  };
  const ScreenLtrTable table = TableOf(pics);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WelsEnc::ScreenListArgs a;
    a.iLTRRefNum = 4;
    a.iNumRefFrame = 4;
    a.iTemporalId = c.tid;
    a.bSceneLtrMarked = c.scene;
    const ScreenLtrPic* list0[16] = {};
    const int n =
        WelsEnc::BuildScreenRefList(nullptr, a, table, c.candidates, list0);
    std::vector<int> frames;
    for (int i = 0; i < n; ++i)
      frames.push_back(list0[i]->iFrameNum);
    EXPECT_EQ(c.frames, frames);
  }
  // More candidates than list places: 16 at most, then cut to the count.
  WelsEnc::ScreenListArgs a;
  a.iNumRefFrame = 8;
  const ScreenLtrPic* list0[16] = {};
  EXPECT_EQ(8, WelsEnc::BuildScreenRefList(nullptr, a, table,
                                           std::vector<int>(40, 3), list0));
}

}  // namespace h264_testing::screen_ltr_test
