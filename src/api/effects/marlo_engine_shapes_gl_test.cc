// Body shaping seen through MarloEngine, on a synthetic figure found by the
// scripted pose double: what the warp does to the picture, measured with
// OpenCV, and (with TAVO_EFFECT_SNAPSHOTS set) the pictures for a person to
// look at.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "api/effects/marlo_engine.h"
#include "api/pusher/tavo_sample_buffer.h"
#include "gtest/gtest.h"
#include "marlo/algorithm/alg_ai_body_detect.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/testing/scripted_pose.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/engine/logger.h"
#include "marlo/testing/gl_fixture.h"
#include "marlo/testing/pixel_compare.h"
#include "opencv2/imgproc.hpp"

namespace marlo {
namespace {

class MarloGlShapesSeenTest : public MarloGlTest {
 protected:
  void SetUp() override {
    MarloGlTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    old_level_ = SetMinLogLevelForTesting(4);
    auto config = std::make_shared<MarloEngineConfigInfo>();
    config->resRootPath = TAVO_MARLO_RESOURCES;
    config->withContext = false;
    config->runOnCustomThread = true;
    fx_ = MarloEngine::initWithConfigInfo(config);
    ASSERT_TRUE(fx_);
    alg_ = fx_->beautyMediaEngine()->GetAlgEngine().get();
  }
  void TearDown() override {
    if (fx_)
      fx_->destroyEngine();
    fx_.reset();
    SetMinLogLevelForTesting(old_level_);
    MarloGlTest::TearDown();
  }
  // One frame of `rgba` through the engine; the result as RGBA.
  cv::Mat Frame(const cv::Mat& rgba) {
    auto picture =
        TavoPixelBuffer::create(rgba.cols, rgba.rows, TavoPixelBuffer::kBGRA);
    for (int y = 0; y < rgba.rows; ++y) {
      cv::Mat row(1, rgba.cols, CV_8UC4,
                  picture->baseAddress() + y * picture->bytesPerRow());
      cv::cvtColor(rgba.row(y), row, cv::COLOR_RGBA2BGRA);
    }
    MEPixelBufferData frame;
    frame.bufferIn = frame.bufferOut = picture;
    const int code = fx_->processPixelBuffer(&frame);
    EXPECT_TRUE(code == kMarloResultOk || code == kMarloResultNothingRendered)
        << code;
    cv::Mat out(rgba.rows, rgba.cols, CV_8UC4);
    for (int y = 0; y < rgba.rows; ++y) {
      cv::Mat row(1, rgba.cols, CV_8UC4,
                  picture->baseAddress() + y * picture->bytesPerRow());
      cv::Mat dst = out.row(y);
      cv::cvtColor(row, dst, cv::COLOR_BGRA2RGBA);
    }
    return out;
  }
  static void Snapshot(const std::string& name,
                       const cv::Mat& in,
                       const cv::Mat& out) {
    cv::Mat both;
    cv::hconcat(in, out, both);
    cv::flip(both, both, 0);  // the writer takes rows bottom-up
    WriteEffectSnapshot(name,
                        std::vector<uint8_t>(both.datastart, both.dataend),
                        both.cols, both.rows);
  }

  std::shared_ptr<MarloEngine> fx_;
  algorithm::AlgEngine* alg_ = nullptr;
  int old_level_ = 5;
};

// Body.

constexpr int kFigureW = 360;
constexpr int kFigureH = 640;

// A person facing the camera (joints of the body tests' 1080 x 1920
// figure, a third of the size).
std::array<Vec2, 18> FigureJoints() {
  const float full[18][2] = {{540, 300},  {540, 420},  {420, 430},  {380, 620},
                             {370, 800},  {660, 430},  {700, 620},  {710, 800},
                             {470, 900},  {465, 1250}, {460, 1600}, {610, 900},
                             {615, 1250}, {620, 1600}, {515, 280},  {565, 280},
                             {490, 295},  {590, 295}};
  std::array<Vec2, 18> j;
  for (int i = 0; i < 18; ++i)
    j[i] = {full[i][0] / 3, full[i][1] / 3};
  return j;
}

cv::Mat DrawFigure(const std::array<Vec2, 18>& j) {
  cv::Mat picture(kFigureH, kFigureW, CV_8UC4, cv::Scalar(60, 90, 120, 255));
  const cv::Scalar body(230, 200, 170, 255);
  auto at = [&](int i) { return cv::Point(cvRound(j[i].x), cvRound(j[i].y)); };
  cv::circle(picture, at(0) - cv::Point(0, 6), 24, body, cv::FILLED,
             cv::LINE_AA);
  cv::line(picture, at(0), at(1), body, 16, cv::LINE_AA);
  const std::vector<cv::Point> torso = {at(2), at(5), at(11) + cv::Point(4, 0),
                                        at(8) - cv::Point(4, 0)};
  cv::fillConvexPoly(picture, torso, body, cv::LINE_AA);
  using Bones = std::initializer_list<std::pair<int, int>>;
  for (auto [a, b] : Bones{{2, 3}, {3, 4}, {5, 6}, {6, 7}})
    cv::line(picture, at(a), at(b), body, 14, cv::LINE_AA);
  for (auto [a, b] : Bones{{8, 9}, {9, 10}, {11, 12}, {12, 13}})
    cv::line(picture, at(a), at(b), body, 20, cv::LINE_AA);
  return picture;
}

// The figure's silhouette: the largest contour of the body colour, filled.
cv::Mat Silhouette(const cv::Mat& rgba) {
  cv::Mat red;
  cv::extractChannel(rgba, red, 0);
  cv::Mat mask = red > 180;
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  cv::Mat out = cv::Mat::zeros(rgba.size(), CV_8U);
  size_t best = 0;
  for (size_t i = 1; i < contours.size(); ++i) {
    if (cv::contourArea(contours[i]) > cv::contourArea(contours[best]))
      best = i;
  }
  if (!contours.empty())
    cv::drawContours(out, contours, static_cast<int>(best), 255, cv::FILLED);
  return out;
}

// Leftmost and rightmost silhouette column of a row (-1, -1 when empty).
std::pair<int, int> Edges(const cv::Mat& mask, int row) {
  int lo = -1, hi = -1;
  for (int x = 0; x < mask.cols; ++x) {
    if (mask.at<uint8_t>(row, x)) {
      if (lo < 0)
        lo = x;
      hi = x;
    }
  }
  return {lo, hi};
}

// bodyshape.* on the scripted figure: with every parameter 0 the picture
// is unchanged; ThinWaist 1 narrows the waist and moves no edge by more
// than a pixel above the shoulders or below the knees. ThinWaist, LongLag
// and SmallHead together are written for a person to look at.
TEST_F(MarloGlShapesSeenTest, BodyShapeOnTheSyntheticFigure) {
  const std::array<Vec2, 18> joints = FigureJoints();
  auto pose = std::make_shared<algorithm::ScriptedPose>();
  pose->AddFrame(algorithm::ScriptedPose::Record(
      {algorithm::ScriptedPose::Body(1, joints)}));
  alg_->SetBizFactoryForTesting(
      algorithm::AlgAiBodyDetect::kBizType,
      [pose](algorithm::AlgEngine* engine) {
        return std::shared_ptr<algorithm::AlgBizBase>(
            std::make_shared<algorithm::AlgAiBodyDetect>(engine, pose));
      });
  const cv::Mat picture = DrawFigure(joints);

  fx_->setMarloBeautyType(kMarloBeautyTypeBodyShape, true);
  for (int type = 0; type < 8; ++type)
    fx_->setBodyShape(type, 0.f);
  Frame(picture);
  EXPECT_EQ(0, cv::norm(Frame(picture), picture, cv::NORM_INF));

  fx_->setBodyShape(5, 1.f);  // ThinWaist
  Frame(picture);
  const cv::Mat thin = Frame(picture);
  const cv::Mat before = Silhouette(picture), after = Silhouette(thin);
  const int waist = cvRound(joints[1].y + (joints[8].y - joints[1].y) * 0.7f);
  const auto [b0, b1] = Edges(before, waist);
  const auto [a0, a1] = Edges(after, waist);
  ASSERT_GE(b0, 0);
  ASSERT_GE(a0, 0);
  EXPECT_LT(a1 - a0, b1 - b0 - 2) << "waist row " << waist;
  const int shoulders = cvRound(joints[2].y) - 30;
  const int knees = cvRound(joints[9].y);
  int moved = 0;
  for (int y = 0; y < kFigureH; ++y) {
    if (y >= shoulders && y <= knees)
      continue;
    const auto [p0, p1] = Edges(before, y);
    const auto [q0, q1] = Edges(after, y);
    moved = std::max({moved, abs(p0 - q0), abs(p1 - q1)});
  }
  EXPECT_LE(moved, 1);
  Snapshot("body_shape_thin_waist", picture, thin);

  fx_->setBodyShape(1, 1.f);  // LongLag
  fx_->setBodyShape(2, 1.f);  // SmallHead
  Frame(picture);
  const cv::Mat all = Frame(picture);
  EXPECT_GT(cv::norm(all, thin, cv::NORM_L1), 0);
  Snapshot("body_shape_waist_legs_head", picture, all);
}

}  // namespace
}  // namespace marlo
