// Long-term references with receiver feedback: the marking cycle as the
// slice headers carry it (read back by ffmpeg's header tracer), the
// feedback and recovery options, and a receiver that loses pictures and
// recovers from a confirmed long-term picture, checked by a decoder we did
// not write.
#include <cstdint>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_frame.h"
#include "codec/h264/encoder/encoder_runtime.h"
#include "codec/h264/encoder/inter_pred.h"
#include "codec/h264/encoder/intra_coder.h"
#include "codec/h264/encoder/long_term_refs.h"
#include "codec/h264/encoder/reference_strategy.h"
#include "codec/h264/encoder/testing/encoder_rig.h"
#include "testing/h264_check.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace h264_testing::ltr_test {

using WelsEnc::SEncParamExt;
using WelsEnc::SFrameBSInfo;

// A textured picture moving one sample a frame.
void LtrScene(int w,
              int h,
              int t,
              std::vector<uint8_t>* y,
              std::vector<uint8_t>* u,
              std::vector<uint8_t>* v) {
  // Luma comes to (((i + t) * 7) ^ (j * 5)) cut to eight bits, halved and raised by 40, so it
  // stays within 40 to 167. Only i + t enters it: the sample at column 1 of picture 0 (row 1: 7 ^
  // 5 = 2, giving 41) is at column 0 in picture 1, a plain one-sample move that inter prediction
  // can follow.
  y->resize(static_cast<size_t>(w) * h);
  // Both chroma planes have half the width and height, which suits even sizes only. The V plane
  // takes its size from the U plane, so U must be sized first.
  u->assign(static_cast<size_t>(w / 2) * (h / 2), 0);
  v->assign(u->size(), 0);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i)
      (*y)[static_cast<size_t>(j) * w + i] =
          static_cast<uint8_t>(((i + t) * 7) ^ (j * 5)) / 2 + 40;
  // U runs through 110 to 139 and shifts with t, while V runs down from 140 to 121 and stands
  // still.
  for (size_t k = 0; k < u->size(); ++k) {
    (*u)[k] = static_cast<uint8_t>(110 + (k + static_cast<size_t>(t)) % 30);
    (*v)[k] = static_cast<uint8_t>(140 - k % 20);
  }
}

// One encoder with long-term references, its stream per frame and its
// reconstruction dump.
class LtrEncoder {
 public:
  // What one Encode call produced: the bytes of its layers joined together, and the numbers a
  // receiver would quote back in feedback.
  struct Frame {
    std::string bytes;
    int type = 0;
    int frame_num = 0;
    int idr_id = 0;
  };

  // Settings that make the marking cycle predictable. With one temporal layer and no intra period,
  // tests can name frame numbers outright: the first marking after the IDR falls on frame 4, and
  // once that is confirmed the next falls on frame 7. The reconstruction dump must stay on,
  // because DecodedEqualsTail reads it.
  static SEncParamExt Params(int w = 64, int h = 48) {
    SEncParamExt p = EncoderRig::Camera(w, h);
    p.uiIntraPeriod = 0;
    p.iTemporalLayerNum = 1;
    p.iEntropyCodingModeFlag = 0;
    p.sSpatialLayers[0].iDLayerQp = 30;
    p.bEnableLongTermReference = true;
    p.iLtrMarkPeriod = 2;
    p.bEnableReconDump = true;
    return p;
  }

  // "" or why not.
  std::string Init(const SEncParamExt& param, const std::string& dir) {
    // Kept because Encode sizes its input pictures from it.
    p_ = param;
    if (rig_.encoder().InitializeExt(&p_) != 0)
      return "init failed: " + rig_.All();
    // The layer state is reached through the context, so the name is set after initialisation. It
    // must also be in place before the first Encode, since DecodedEqualsTail wants one
    // reconstructed picture for each coded one. snprintf cuts a path longer than 255 characters
    // without reporting it.
    std::snprintf(ctx()->pSvcParam->sLayerStates[0].szReconFileName, 256, "%s",
                  (dir + "/rec.yuv").c_str());
    return "";
  }

  // Codes input picture `t`; "" or why not.
  std::string Encode(int t) {
    // These planes need to live only until EncodeFrame returns, as each call builds its own
    // picture.
    std::vector<uint8_t> y, u, v;
    LtrScene(p_.iPicWidth, p_.iPicHeight, t, &y, &u, &v);
    WelsEnc::SSourcePicture s{};
    s.iColorFormat = WelsEnc::videoFormatI420;
    s.iPicWidth = p_.iPicWidth;
    s.iPicHeight = p_.iPicHeight;
    s.iStride[0] = p_.iPicWidth;
    s.iStride[1] = s.iStride[2] = p_.iPicWidth / 2;
    s.pData[0] = y.data();
    s.pData[1] = u.data();
    s.pData[2] = v.data();
    s.uiTimeStamp = t * 33;
    SFrameBSInfo info{};
    const int rc = rig_.encoder().EncodeFrame(&s, &info);
    if (rc != 0)
      return "frame " + std::to_string(t) + ": " + std::to_string(rc);
    Frame f;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const auto& layer = info.sLayerInfo[l];
      // The NAL units of a layer lie one after another from pBsBuf, so the sum of their lengths is
      // the layer's size and one append copies them all.
      int size = 0;
      for (int n = 0; n < layer.iNalCount; ++n)
        size += layer.pNalLengthInByte[n];
      f.bytes.append(reinterpret_cast<const char*>(layer.pBsBuf), size);
    }
    f.type = info.eFrameType;
    f.frame_num = info.iFrameNumber;
    // P pictures report the id of the IDR they follow, which a receiver
    // names in its answers.
    if (f.type == WelsEnc::videoFrameTypeIDR)
      last_idr_id_ = info.iIdrPicId;
    else if (info.iIdrPicId != last_idr_id_)
      return "frame " + std::to_string(t) + " reports IDR id " +
             std::to_string(info.iIdrPicId);
    f.idr_id = info.iIdrPicId;
    // Only a picture that was coded without complaint is stored. Tests that encode t = 0, 1, 2 and
    // so on can therefore use t as the index into frames() and Stream().
    frames_.push_back(f);
    return "";
  }

  // Plays the receiver's answer to a marking. The SetOption result is dropped, so tests judge the
  // effect by the log, the LTR state and the lists. The lists change only after a further
  // temporal-layer-0 P picture has been coded.
  void Feedback(uint32_t type, int frame_num, int idr_id) {
    WelsEnc::SLTRMarkingFeedback fb{static_cast<uint32_t>(type),
                                    static_cast<uint32_t>(idr_id), frame_num,
                                    0};
    rig_.encoder().SetOption(WelsEnc::ENCODER_LTR_MARKING_FEEDBACK, &fb);
  }
  // Plays the receiver's call for help. Both frame numbers and the IDR id are sent as given, which
  // lets a test send a request that does not fit the stream. As with Feedback, the SetOption
  // result is dropped.
  void Recovery(int last_correct,
                int current,
                bool idr_allowed,
                int idr_id,
                uint32_t pps = 0) {
    WelsEnc::SLTRRecoverRequest r{WelsEnc::LTR_RECOVERY_REQUEST,
                                  static_cast<uint32_t>(idr_id),
                                  pps,
                                  last_correct,
                                  current,
                                  0,
                                  idr_allowed};
    rig_.encoder().SetOption(WelsEnc::ENCODER_LTR_RECOVERY_REQUEST, &r);
  }

  WelsEnc::EncoderContext* ctx() { return rig_.ctx(); }
  // A reference to the live state, not a copy: a test may write to it between pictures to set up a
  // situation.
  WelsEnc::SLTRState& ltr() { return ctx()->sLtr[0]; }
  EncoderRig& rig() { return rig_; }
  const std::vector<Frame>& frames() const { return frames_; }
  std::vector<WelsEnc::LongTermRefInfo> Longs() {
    return WelsEnc::LongTermRefsForTesting(ctx(), 0);
  }
  // Joins the chosen pictures in the order given, which is how a lossy link is imitated. An empty
  // list means the whole stream, not an empty one.
  std::string Stream(const std::vector<int>& which = {}) const {
    std::string s;
    if (which.empty()) {
      for (const Frame& f : frames_)
        s += f.bytes;
    }
    for (int i : which)
      s += frames_[static_cast<size_t>(i)].bytes;
    return s;
  }

 private:
  EncoderRig rig_;
  SEncParamExt p_{};
  std::vector<Frame> frames_;
  int last_idr_id_ = 0;
};

using Longs = std::vector<WelsEnc::LongTermRefInfo>;
// Writes each picture as (frame number, long-term number, confirmed), newest first.
// "(4,1,0)(0,0,1)" is frame 4 on number 1, still unanswered, followed by the confirmed IDR on
// number 0.
std::string Describe(const Longs& l) {
  std::string s;
  for (const auto& r : l)
    s += "(" + std::to_string(r.iFrameNum) + "," +
         std::to_string(r.iLongTermPicNum) + "," +
         std::to_string(r.uiConfirmed) + ")";
  return s;
}

TEST(LongTermRefsTest, FrameNumbersCompareModuloTheirRange) {
  struct Case {
    int32_t a, b;
    WelsEnc::FrameNumOrder order;
  };
  // With 15 bits M is 32768, and the shorter way round the circle decides. From 20000 forward to
  // 3000 is 32768 - 17000 = 15768 steps, less than the 17000 back, so 20000 is the older. At
  // exactly half the range, 16384 against 0, the larger number counts as newer. M itself equals 0,
  // but 32769 is out of range, and -1, the reset value of iLtrMarkFbFrameNum, sorts before 0.
  const Case kCases[] = {
      {32768, 0, WelsEnc::kFrameNumEqual},
      {0, 32768, WelsEnc::kFrameNumEqual},
      {20000, 3000, WelsEnc::kFrameNumSmaller},
      {3000, 20000, WelsEnc::kFrameNumBigger},
      {16384, 0, WelsEnc::kFrameNumBigger},
      {0, 16384, WelsEnc::kFrameNumSmaller},
      {32769, 0, WelsEnc::kFrameNumInvalid},
      {5, 5, WelsEnc::kFrameNumEqual},
      {-1, 0, WelsEnc::kFrameNumSmaller},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.a) + " vs " + std::to_string(c.b));
    EXPECT_EQ(c.order, WelsEnc::CompareFrameNum(c.a, c.b, 15));
  }
}

TEST(LongTermRefsTest, IdrStartsTheCycleWithIndexZeroConfirmed) {
  // First the reset by itself. The delay and the scene count get values that must survive, the
  // index and the pending flag get values that must not.
  WelsEnc::SLTRState s{};
  s.iLtrMarkFbDelay = 9;
  s.iSceneLtrCount = 3;
  s.iCurLtrIdx = 1;
  s.bLtrRecoveryPending = true;
  WelsEnc::ResetLtrState(&s);
  EXPECT_EQ(9, s.iLtrMarkFbDelay);
  EXPECT_EQ(3, s.iSceneLtrCount);
  EXPECT_EQ(0, s.iCurLtrIdx);
  EXPECT_EQ(3u, s.uiLtrMarkState);
  EXPECT_EQ(-1, s.iLtrMarkFbFrameNum);
  EXPECT_FALSE(s.bLtrRecoveryPending);

  test::ScopedTempDir dir;
  LtrEncoder e;
  ASSERT_EQ("", e.Init(LtrEncoder::Params(), dir.path()));
  // Six pictures take the stream past the marking at frame 4, so the long-term list has something
  // for the IDR to empty.
  for (int t = 0; t < 6; ++t)
    ASSERT_EQ("", e.Encode(t));
  ASSERT_FALSE(e.Longs().empty());
  // An IDR in the middle empties the lists; its reconstruction is index 0,
  // confirmed, and joins the long-term list with the next picture.
  e.ltr().iLtrMarkFbDelay = 9;
  // The IDR is expected to leave a delay of 15. The reset keeps the 9, as shown above, so the new
  // value comes from another step of coding the IDR. The IDR itself holds index 0 and counts as
  // one confirmed marking, which is why the next index is 1 and the success count is 1.
  e.rig().encoder().ForceIntraFrame(true);
  ASSERT_EQ("", e.Encode(6));
  EXPECT_EQ(WelsEnc::videoFrameTypeIDR, e.frames().back().type);
  EXPECT_TRUE(e.Longs().empty());
  EXPECT_EQ(15, e.ltr().iLtrMarkFbDelay);
  EXPECT_EQ(1, e.ltr().iCurLtrIdx);
  EXPECT_EQ(1, e.ltr().iLTRMarkSuccessNum);
  EXPECT_TRUE(e.ltr().bLtrMarkAllowed);
  ASSERT_EQ("", e.Encode(7));
  EXPECT_EQ("(0,0,1)", Describe(e.Longs()));
}

// "name = value" lines of ffmpeg's header trace, one list per slice.
std::vector<std::vector<std::pair<std::string, int>>> TraceSlices(
    const std::string& path) {
  const std::string trace = test::TraceHeaders(path);
  std::vector<std::vector<std::pair<std::string, int>>> slices;
  // Takes lines of the form "] position name bits = value". Names may contain square brackets for
  // subscripts, and values may be negative. Lines of another shape are passed over.
  const std::regex field(R"(\]\s+\d+\s+([\w\[\]]+)\s+[01]+ = (-?\d+)\s*$)");
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Slice Header") != std::string::npos)
      slices.emplace_back();
    // Fields met before the first slice header, such as those of the leading parameter sets, are
    // dropped because there is no list to hold them. Matching fields of a later parameter set
    // would land in the list of the slice before it.
    std::smatch m;
    if (!slices.empty() && std::regex_search(line, m, field))
      slices.back().emplace_back(m[1], std::stoi(m[2]));
  }
  return slices;
}

// The values of the fields whose names start with `prefix`, in order.
std::vector<int> Fields(const std::vector<std::pair<std::string, int>>& s,
                        const std::string& prefix) {
  // A prefix is compared so that a subscript after the name does not matter. The match is tied to
  // the start of the name: "long_term_frame_idx" does not pick up "max_long_term_frame_idx_plus1".
  std::vector<int> v;
  for (const auto& [name, value] : s)
    if (name.compare(0, prefix.size(), prefix) == 0)
      v.push_back(value);
  return v;
}

// Decodes the stream with ffmpeg and compares its last pictures with the last ones of our
// reconstruction; returns "" or the reason they differ. Only the tail is compared because a stream
// with pictures left out does not line up with the dump from the start. tail_frames must not
// exceed total_frames, or the offset into the dump would wrap below zero.
std::string DecodedEqualsTail(const std::string& dir,
                              const std::string& stream,
                              int w,
                              int h,
                              int tail_frames,
                              int total_frames) {
  const std::string in = dir + "/in.h264", out = dir + "/dec.yuv";
  if (!test::WriteStringToFile(in, stream))
    return "cannot write";
  const std::string why = test::DecodeH264WithFfmpeg(in, out);
  if (!why.empty())
    return why;
  // The last `tail_frames` of both files.
  const size_t frame = static_cast<size_t>(w) * h * 3 / 2;
  // The dump must hold exactly total_frames pictures, since the encoder reconstructs the lost ones
  // too. The decoder's output is only required to reach the tail. At 64x48 a picture takes 4608
  // bytes, so a tail of three is 13824.
  const std::string rec = test::ReadFileToString(dir + "/rec.yuv");
  const std::string dec = test::ReadFileToString(out);
  if (rec.size() != frame * static_cast<size_t>(total_frames))
    return "reconstruction holds " + std::to_string(rec.size() / frame);
  const size_t n = frame * static_cast<size_t>(tail_frames);
  // Without this check dec.size() - n would wrap around and substr would throw.
  if (dec.size() < n)
    return "decoded only " + std::to_string(dec.size() / frame);
  if (!test::WriteStringToFile(dir + "/a.yuv", rec.substr(rec.size() - n)) ||
      !test::WriteStringToFile(dir + "/b.yuv", dec.substr(dec.size() - n)))
    return "cannot write";
  const test::I420Difference d =
      test::CompareI420(dir + "/a.yuv", dir + "/b.yuv", w, h);
  return d.same ? "" : d.text;
}

TEST(LongTermRefsStreamTest, MarkingCycleAsTheDecoderReadsIt) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  test::ScopedTempDir dir;
  LtrEncoder e;
  ASSERT_EQ("", e.Init(LtrEncoder::Params(), dir.path()));
  const int kFrames = 9;
  // Every picture here is a reference, so frame numbers run along with t, and t can serve as the
  // index of a picture's slice header.
  for (int t = 0; t < kFrames; ++t) {
    ASSERT_EQ("", e.Encode(t));
    // The receiver confirms the first marked picture at once.
    if (t == 4)
      e.Feedback(WelsEnc::LTR_MARKING_SUCCESS, e.frames().back().frame_num,
                 e.frames().back().idr_id);
  }
  ASSERT_TRUE(test::WriteStringToFile(dir.path() + "/out.h264", e.Stream()));
  const auto slices = TraceSlices(dir.path() + "/out.h264");
  // One slice a picture is what lets slices[n] stand for frame n below.
  ASSERT_EQ(static_cast<size_t>(kFrames), slices.size());
  EXPECT_EQ(std::vector<int>{1}, Fields(slices[0], "long_term_reference_flag"));
  // Frame 1 refers to the IDR by its long-term number 0.
  EXPECT_EQ((std::vector<int>{2, 3}),
            Fields(slices[1], "modification_of_pic_nums_idc"));
  // In the list modification syntax, 2 announces a long-term picture number and 3 ends the list.
  EXPECT_EQ(std::vector<int>{0}, Fields(slices[1], "long_term_pic_num"));
  // Frame 4 is marked: indices 0 and 1 allowed, the picture before it
  // leaves the short list, the picture itself takes index 1.
  EXPECT_EQ(std::vector<int>{1},
            Fields(slices[4], "adaptive_ref_pic_marking_mode_flag"));
  // Operation 4 sets the highest long-term index, 1 drops a short-term picture, 6 makes the
  // current picture long-term and 0 ends the list. The values checked next are coded with offsets:
  // a highest index of 1 is written as 2, and a distance of 1 to the previous picture as 0.
  EXPECT_EQ((std::vector<int>{4, 1, 6, 0}),
            Fields(slices[4], "memory_management_control_operation"));
  EXPECT_EQ(std::vector<int>{2},
            Fields(slices[4], "max_long_term_frame_idx_plus1"));
  EXPECT_EQ(std::vector<int>{0},
            Fields(slices[4], "difference_of_pic_nums_minus1"));
  EXPECT_EQ(std::vector<int>{1}, Fields(slices[4], "long_term_frame_idx"));
  // Frame 5 refers to frame 4 by its long-term number. It does so before the answer sent after
  // frame 4 has been applied to the list.
  EXPECT_EQ(std::vector<int>{1}, Fields(slices[5], "long_term_pic_num"));
  // Confirmed, the next marking (frame 7) takes index 0.
  EXPECT_EQ((std::vector<int>{4, 1, 6, 0}),
            Fields(slices[7], "memory_management_control_operation"));
  EXPECT_EQ(std::vector<int>{0}, Fields(slices[7], "long_term_frame_idx"));
  for (int f : {2, 3, 5, 6})
    EXPECT_EQ(std::vector<int>{0}, Fields(slices[static_cast<size_t>(f)],
                                          "adaptive_ref_pic_marking_mode_flag"))
        << f;
  EXPECT_EQ(
      "", DecodedEqualsTail(dir.path(), e.Stream(), 64, 48, kFrames, kFrames));
}

// Temporal layers put non-reference and higher-layer pictures between the
// marked ones; confirmed or not, every picture decodes as coded.
TEST(LongTermRefsStreamTest, TemporalLayersDecodeWithMarkingAndFeedback) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  for (const bool confirm : {true, false}) {
    SCOPED_TRACE(confirm ? "confirmed" : "never confirmed");
    test::ScopedTempDir dir;
    LtrEncoder e;
    SEncParamExt p = LtrEncoder::Params();
    p.iTemporalLayerNum = 3;
    p.iLtrMarkPeriod = 1;
    ASSERT_EQ("", e.Init(p, dir.path()));
    const int kFrames = 24;
    for (int t = 0; t < kFrames; ++t) {
      // The log is never cleared in this loop, so the count only grows. A rise across one Encode
      // call shows that this very picture was marked, and just such a picture gets an answer.
      const int marks = e.rig().CountPrefix("Info:mmco 6:");
      ASSERT_EQ("", e.Encode(t));
      if (confirm && e.rig().CountPrefix("Info:mmco 6:") > marks)
        e.Feedback(WelsEnc::LTR_MARKING_SUCCESS, e.frames().back().frame_num,
                   e.frames().back().idr_id);
    }
    // A confirmation opens the way to the next marking, so at least two are expected. Without any
    // answer only the first is certain.
    EXPECT_GE(e.rig().CountPrefix("Info:mmco 6:"), confirm ? 2 : 1);
    EXPECT_EQ("", DecodedEqualsTail(dir.path(), e.Stream(), 64, 48, kFrames,
                                    kFrames));
  }
}

TEST(LongTermRefsTest, FeedbackConfirmsDropsOrIsOnlyLogged) {
  struct Case {
    const char* name;
    uint32_t type;
    int idr_offset;  // added to the stream's IDR id
    const char* longs_after;
    bool logged_as_ignored;
  };
  // Each case starts from "(4,1,0)(0,0,1)". A confirmation of frame 4 drops the IDR, a failure
  // drops frame 4 itself, and an answer that names another IDR or has an unknown type leaves both
  // in place.
  const Case kCases[] = {
      // The confirmed picture stays alone; the next marking uses index 0.
      {"confirmed", WelsEnc::LTR_MARKING_SUCCESS, 0, "(4,1,1)", false},
      {"failed", WelsEnc::LTR_MARKING_FAILED, 0, "(0,0,1)", false},
      {"other IDR", WelsEnc::LTR_MARKING_SUCCESS, 1, "(4,1,0)(0,0,1)", true},
      {"other type", 3, 0, "(4,1,0)(0,0,1)", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    LtrEncoder e;
    ASSERT_EQ("", e.Init(LtrEncoder::Params(), dir.path()));
    for (int t = 0; t < 5; ++t)
      ASSERT_EQ("", e.Encode(t));
    // The log is emptied so that the count of ignored answers covers this one answer only.
    e.rig().Clear();
    e.Feedback(c.type, 4, e.frames().back().idr_id + c.idr_offset);
    EXPECT_EQ(c.logged_as_ignored,
              e.rig().CountPrefix("Info:Receive LTR marking feedback") == 1)
        << e.rig().All();
    // An answer is applied to the lists after the next temporal-layer-0 P picture, hence one more
    // picture before they are read.
    ASSERT_EQ("", e.Encode(5));
    EXPECT_EQ(c.longs_after, Describe(e.Longs()));
    // Only a valid confirmation moves the next marking from index 1 to index 0. After a failure
    // index 1 is free again, and after an ignored answer it is still waiting, so in both cases it
    // stays.
    EXPECT_EQ(
        c.type == WelsEnc::LTR_MARKING_SUCCESS && c.idr_offset == 0 ? 0 : 1,
        e.ltr().iCurLtrIdx);
  }
}

// A failure answer for the IDR allows the next marking before the picture
// marked last was answered; the new picture takes the same index, and the
// older one must leave our list as it leaves the decoder's.
TEST(LongTermRefsTest, ANewMarkingReplacesThePictureHoldingItsIndex) {
  test::ScopedTempDir dir;
  LtrEncoder e;
  ASSERT_EQ("", e.Init(LtrEncoder::Params(), dir.path()));
  for (int t = 0; t < 5; ++t)
    ASSERT_EQ("", e.Encode(t));
  // This answer names frame 0, not the unanswered frame 4. The IDR leaves the list, and frame 7 is
  // then marked with index 1, which frame 4 still held. Only "(7,1,0)" remains.
  e.Feedback(WelsEnc::LTR_MARKING_FAILED, 0, e.frames().back().idr_id);
  for (int t = 5; t < 9; ++t)
    ASSERT_EQ("", e.Encode(t));
  EXPECT_EQ("(7,1,0)", Describe(e.Longs()));
  // A late confirmation of the replaced picture confirms nothing.
  e.Feedback(WelsEnc::LTR_MARKING_SUCCESS, 4, e.frames().back().idr_id);
  ASSERT_EQ("", e.Encode(9));
  EXPECT_EQ("(7,1,0)", Describe(e.Longs()));
}

TEST(LongTermRefsTest, InitiativeConfirmsWithoutFeedback) {
  test::ScopedTempDir dir;
  LtrEncoder e;
  SEncParamExt p = LtrEncoder::Params();
  p.bEncInitiativeLTR = true;
  ASSERT_EQ("", e.Init(p, dir.path()));
  for (int t = 0; t < 6; ++t)
    ASSERT_EQ("", e.Encode(t));
  // Feedback is never called here, yet frame 4 is confirmed and alone in the list, just as after a
  // receiver's confirmation.
  EXPECT_EQ("(4,1,1)", Describe(e.Longs()));
  EXPECT_EQ(0, e.rig().CountPrefix("Warning:iLtrMarkFbFrameNum="))
      << e.rig().All();
  // The marked picture itself was coded from the confirmed IDR.
  EXPECT_EQ(1, e.rig().CountPrefix("Info:WelsBuildRefList pRef is LTR!"));
}

TEST(LongTermRefsTest, StaleDeletionExaminesTwoPositionsAPicture) {
  // The state is built by hand and no encoder runs. The layer's log stays null and
  // log2_max_frame_num keeps its default of 15, so none of these small numbers wrap.
  WelsEnc::SWelsSvcCodingParam p{};
  p.bEnableLongTermReference = true;
  p.iLTRRefNum = 4;
  p.uiGopSize = 1;
  p.iLtrMarkPeriod = 30;
  WelsEnc::SDependencyLayerState st{};
  WelsEnc::SLTRState s{};
  WelsEnc::ResetLtrState(&s);
  s.iLtrMarkFbDelay = 100;
  // The decoder is past frames 5..8 without having decoded them.
  s.iLastCorFrameNumDec = 4;
  s.iCurFrameNumInDec = 9;
  std::vector<WelsEnc::RefPicture> shorts(1), longs(4);
  shorts[0].iFrameNum = 10;
  // Newest first, as the lists are kept: frames 8, 7, 6 and 5, each lying between the last correct
  // frame 4 and the decoder's current frame 9.
  for (int i = 0; i < 4; ++i) {
    longs[i].bIsLongRef = true;
    longs[i].iFrameNum = 8 - i;
    longs[i].iMarkFrameNum = 8 - i;
    longs[i].iLongTermPicNum = i;
  }
  WelsEnc::LtrLayer l;
  l.param = &p;
  l.state = &st;
  l.ltr = &s;
  l.shorts = &shorts;
  l.longs = &longs;
  l.frame_num = 10;
  // The first call removes frames 8 and 7. Frames 6 and 5 remain as possible recovery points, so
  // no IDR is requested yet and a new marking is allowed.
  WelsEnc::LtrAfterReferenceCoded(&l, 0, false);
  ASSERT_EQ(2u, longs.size());
  EXPECT_EQ(6, longs[0].iFrameNum);
  EXPECT_TRUE(s.bLtrMarkAllowed);
  EXPECT_FALSE(st.bEncCurFrmAsIdrFlag);
  l.frame_num = 11;
  WelsEnc::LtrAfterReferenceCoded(&l, 0, false);
  EXPECT_TRUE(longs.empty());
  // Nothing left to recover from: the next picture is an IDR.
  EXPECT_TRUE(st.bEncCurFrmAsIdrFlag);
}

TEST(LongTermRefsTest, RecoveryRequestsServedIgnoredOrAskingForThePps) {
  struct Case {
    const char* name;
    int last_correct, current;
    bool rcc;
    uint32_t pps;
    bool pending;
    int pps_state;
    const char* log;
  };
  // All cases allow an IDR, yet a P picture is expected each time: a served request is answered
  // from a long-term picture, and an ignored one changes nothing.
  const Case kCases[] = {
      {"served", 1, 0, false, 0, true, 0,
       "Info:Receive valid LTR recovery pRequest"},
      {"(2, 0) ignored", 2, 0, false, 0, false, 0,
       "Error:Receive invalid LTR recovery pRequest, "
       "pRequest->iLastCorrectFrameNum=2, pRequest->iCurrentFrameNum=0, "
       "ignored! "},
      // 57 wraps to 0, the PPS the encoder uses now.
      {"PPS 56 lost", 1, 0, true, 56, true, 2,
       "Warning:pCtx->iCurPpsId == (pRequest->uiPPSId + 1)%MAX_PPS_COUNT, "
       "pRequest->uiPPSId=56, pCtx->iCurPpsId=0, insert pps!"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    LtrEncoder e;
    SEncParamExt p = LtrEncoder::Params();
    p.bEnableRCC = c.rcc;
    ASSERT_EQ("", e.Init(p, dir.path()));
    for (int t = 0; t < 3; ++t)
      ASSERT_EQ("", e.Encode(t));
    // The wrap case depends on this: (56 + 1) % 57 is 0, which matches only while the encoder uses
    // PPS 0.
    ASSERT_EQ(0, e.ctx()->iCurPpsId);
    e.rig().Clear();
    e.Recovery(c.last_correct, c.current, true, e.frames().back().idr_id,
               c.pps);
    EXPECT_EQ(c.pending, e.ltr().bLtrRecoveryPending);
    EXPECT_EQ(c.pps_state, e.ctx()->iResolutionChangeState);
    EXPECT_EQ(1, e.rig().CountPrefix(c.log)) << e.rig().All();
    if (!c.pending) {
      EXPECT_TRUE(e.rig().Has(
          "Info:Receive LTR recovery pRequest,feedback_type = 1 ,uiIdrPicId = "
          "0 , current_frame_num = 0 , last correct frame num = 2"))
          << e.rig().All();
    }
    ASSERT_EQ("", e.Encode(3));
    EXPECT_EQ(WelsEnc::videoFrameTypeP, e.frames().back().type);
    // Three pictures have been coded and the first marking comes at frame 4, so the confirmed IDR
    // is the one long-term picture a recovery can refer to.
    EXPECT_EQ(c.pending ? 1 : 0,
              e.rig().CountPrefix("Info:WelsBuildRefList pRef is LTR!"));
    // A request is good for one picture; the pending flag is down again once that picture is
    // coded.
    EXPECT_FALSE(e.ltr().bLtrRecoveryPending);
    // The asked-for PPS travels with the picture (NAL type 8).
    const std::string& b = e.frames().back().bytes;
    // The picture's bytes open with a four-byte start code, so b[4] is the first NAL header and
    // its low five bits are the type. The size check keeps the index in bounds.
    EXPECT_EQ(c.pps_state == 2, b.size() > 4 && (b[4] & 0x1f) == 8);
  }
}

TEST(LongTermRefsTest, RecoveryNeverWithdrawsAPendingIdr) {
  struct Case {
    const char* name;
    bool ltr;
    int idr_offset;  // a request naming another IDR asks for an IDR
    bool force_first;
  };
  // In each case an IDR is already due, either because nothing has been coded or because
  // ForceIntraFrame was called. The request forbids an IDR, which must not cancel the one that is
  // due.
  const Case kCases[] = {
      {"first frame, LTR off", false, 0, false},
      {"first frame, other IDR", true, 1, false},
      {"forced intra frame, LTR off", false, 0, true},
      {"forced intra frame, other IDR", true, 1, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    LtrEncoder e;
    SEncParamExt p = LtrEncoder::Params();
    p.bEnableLongTermReference = c.ltr;
    ASSERT_EQ("", e.Init(p, dir.path()));
    int t = 0;
    if (c.force_first) {
      for (; t < 3; ++t)
        ASSERT_EQ("", e.Encode(t));
      e.rig().encoder().ForceIntraFrame(true);
    }
    // Before the first picture frames() is empty and back() must not be called, so id 0 stands in.
    const int idr_id = c.force_first ? e.frames().back().idr_id : 0;
    e.Recovery(1, 0, /*idr_allowed=*/false, idr_id + c.idr_offset);
    ASSERT_EQ("", e.Encode(t));
    EXPECT_EQ(WelsEnc::videoFrameTypeIDR, e.frames().back().type);
  }
}

TEST(LongTermRefsTest, LtrOptionRaisesTheReferenceCounts) {
  struct Case {
    const char* name;
    int usage;
    bool lossless;
    int temporal_layers;
    bool on;
    int ltr_num, need;
  };
  // The need is the long-term count plus the short-term references. Camera with T=4 takes 2 + 2 =
  // 4, T=1 takes 1 + 2 = 3, and lossless screen with T=4 takes 2 + 4 = 6. T is the GOP size, so
  // three temporal layers give T=4.
  const Case kCases[] = {
      {"camera T=4 on", 0, false, 3, true, 2, 4},
      {"camera T=1 on", 0, false, 1, true, 2, 3},
      {"camera T=1 off", 0, false, 1, false, 0, 1},
      {"screen T=4 off", 1, false, 3, false, 0, 2},
      {"screen T=1 lossy", 1, false, 1, true, 2, 3},
      {"screen T=4 lossless", 1, true, 3, true, 4, 6},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WelsEnc::SWelsSvcCodingParam p{};
    p.iUsageType = static_cast<WelsEnc::EUsageType>(c.usage);
    p.bIsLosslessLink = c.lossless;
    p.iTemporalLayerNum = c.temporal_layers;
    p.iNumRefFrame = 1;
    p.iMaxNumRefFrame = 1;
    // The 7 asked for is deliberately a number no case ends up with: the usage and the link decide
    // the count, and switching off makes it 0. Both reference counts start at 1, so any rise comes
    // from this call.
    WelsEnc::SetLtrOption(nullptr, &p, WelsEnc::SLTRConfig{c.on, 7});
    EXPECT_EQ(c.on, p.bEnableLongTermReference);
    EXPECT_EQ(c.ltr_num, p.iLTRRefNum);
    EXPECT_EQ(c.need, p.iNumRefFrame);
    EXPECT_EQ(c.need, p.iMaxNumRefFrame);
  }

  // Through the option on a running camera encoder with three temporal
  // layers and one reference.
  test::ScopedTempDir dir;
  LtrEncoder e;
  SEncParamExt p = LtrEncoder::Params();
  p.bEnableLongTermReference = false;
  p.iTemporalLayerNum = 3;
  p.iNumRefFrame = 1;
  ASSERT_EQ("", e.Init(p, dir.path()));
  // Validation already keeps two for the temporal layers.
  ASSERT_EQ(2, e.ctx()->pSvcParam->iNumRefFrame);
  // The option is set after a picture has been coded. The next picture must then be an IDR
  // although no test line forces one.
  ASSERT_EQ("", e.Encode(0));
  WelsEnc::SLTRConfig on{true, 2};
  e.rig().Clear();
  EXPECT_EQ(0, e.rig().encoder().SetOption(WelsEnc::ENCODER_OPTION_LTR, &on));
  EXPECT_TRUE(e.ctx()->pSvcParam->bEnableLongTermReference);
  EXPECT_EQ(2, e.ctx()->pSvcParam->iLTRRefNum);
  EXPECT_EQ(4, e.ctx()->pSvcParam->iNumRefFrame);
  EXPECT_EQ(1, e.rig().CountPrefix(
                   "Warning: CWelsH264SVCEncoder::SetOption LTR flag = 1 and "
                   "number = 2, Required number of reference increased from "
                   "Old = 2 to New = 4 because of LTR setting"))
      << e.rig().All();
  ASSERT_EQ("", e.Encode(1));
  EXPECT_EQ(WelsEnc::videoFrameTypeIDR, e.frames().back().type);
}

// A receiver that confirms the marked pictures, then loses every picture
// after a confirmed one for a while and asks to recover: ffmpeg gets only
// what the receiver has, and decodes the recovery picture and those after
// it into our reconstruction.
TEST(LongTermRefsStreamTest, ReceiverRecoversFromAConfirmedLongTermPicture) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"ffmpeg"}));
  test::ScopedTempDir dir;
  LtrEncoder e;
  ASSERT_EQ("", e.Init(LtrEncoder::Params(), dir.path()));
  // Indices of the pictures that reach the receiver. Frame 4 is the first marked, so cut becomes
  // 6: frames 0 to 5 arrive, 6 to 12 are lost, and 13 to 15 arrive again.
  std::vector<int> received;
  int cut = -1;
  for (int t = 0; t < 16; ++t) {
    const int marks = e.rig().CountPrefix("Info:mmco 6:");
    ASSERT_EQ("", e.Encode(t));
    const auto& f = e.frames().back();
    if (cut < 0 || t < cut || t >= 13)
      received.push_back(t);
    // Only the first marking is answered. Pictures marked during the loss stay unconfirmed, so the
    // recovery has to refer to frame 4, which the receiver does hold.
    if (e.rig().CountPrefix("Info:mmco 6:") > marks && cut < 0) {
      e.Feedback(WelsEnc::LTR_MARKING_SUCCESS, f.frame_num, f.idr_id);
      cut = t + 2;  // one more picture arrives, then the link drops
    }
    if (t == 12)  // the receiver notices and asks for recovery
      e.Recovery(1, 0, true, f.idr_id);
  }
  // If no picture had been marked, cut would still be -1 and nothing would have been lost, and the
  // comparison below would prove nothing about recovery.
  ASSERT_GT(cut, 0);
  EXPECT_EQ(1, e.rig().CountPrefix("Info:WelsBuildRefList pRef is LTR!"))
      << e.rig().All();
  EXPECT_EQ(WelsEnc::videoFrameTypeP, e.frames()[13].type);
  EXPECT_EQ("", DecodedEqualsTail(dir.path(), e.Stream(received), 64, 48,
                                  /*tail_frames=*/3, 16));
}

// The layer's reference keeping follows the usage and the link; the ranked
// choice of the lossless link needs the screen analysis, and without one
// keeps the newest usable picture as the camera strategy does.
TEST(LongTermRefsTest, ReferenceStrategyByUsageAndLink) {
  using WelsEnc::ERefStrategyKind;
  using WelsEnc::IWelsReferenceStrategy;
  // The link matters only for screen content: camera usage gives the same strategy whether
  // lossless or not.
  const struct {
    WelsEnc::EUsageType usage;
    bool lossless;
    ERefStrategyKind kind;
  } cases[] = {
      {WelsEnc::CAMERA_VIDEO_REAL_TIME, false,
       ERefStrategyKind::kTemporalLayer},
      {WelsEnc::CAMERA_VIDEO_REAL_TIME, true, ERefStrategyKind::kTemporalLayer},
      {WelsEnc::SCREEN_CONTENT_REAL_TIME, false, ERefStrategyKind::kScreen},
      {WelsEnc::SCREEN_CONTENT_REAL_TIME, true,
       ERefStrategyKind::kLosslessWithLtr},
  };
  for (const auto& c : cases) {
    const auto s = IWelsReferenceStrategy::Create(c.usage, c.lossless);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(c.kind, s->Kind()) << c.usage << " " << c.lossless;
  }

  // The settings are left at zero, so long-term references are off and the choice is made from the
  // short list alone.
  WelsEnc::SWelsSvcCodingParam param{};
  WelsEnc::SLTRState ltr{};
  std::vector<WelsEnc::RefPicture> shorts(2), longs;
  shorts[0].iPoc = 4;
  shorts[0].iTemporalId = 1;
  shorts[1].iPoc = 2;
  shorts[1].iTemporalId = 0;
  WelsEnc::LtrLayer l;
  l.param = &param;
  l.ltr = &ltr;
  l.shorts = &shorts;
  l.longs = &longs;
  const WelsEnc::IntraPlanes src;
  const auto lossless =
      IWelsReferenceStrategy::Create(WelsEnc::SCREEN_CONTENT_REAL_TIME, true);
  // For layer 0 the newest picture is passed over because it belongs to layer 1, and shorts[1] is
  // chosen; for layer 1 the newest is usable. Comparing addresses also checks that the result
  // points into the caller's list, so it holds only while that list is unchanged.
  EXPECT_EQ(&shorts[1], lossless->BuildRefList(&l, 0, nullptr, src));
  EXPECT_EQ(&shorts[0], lossless->BuildRefList(&l, 1, nullptr, src));
}

}  // namespace h264_testing::ltr_test
