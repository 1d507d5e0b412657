// Body and face shaping seen through MarloEngine, on a synthetic figure
// found by the scripted pose double and a synthetic face found by the
// scripted face double: what the warp does to the picture, measured with
// OpenCV, and (with TAVO_EFFECT_SNAPSHOTS set) the pictures for a person to
// look at.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/effects/marlo_engine.h"
#include "api/pusher/tavo_sample_buffer.h"
#include "gtest/gtest.h"
#include "marlo/algorithm/alg_ai_body_detect.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_nexa_face_detect.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/testing/scripted_nexa_face.h"
#include "marlo/algorithm/testing/scripted_pose.h"
#include "marlo/component/render_chain_component.h"
#include "marlo/component/shape_components.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/engine/logger.h"
#include "marlo/testing/gl_fixture.h"
#include "marlo/testing/pixel_compare.h"
#include "opencv2/imgproc.hpp"
#include "platform/dispatch/dispatch_block.h"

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

// Type 14 registers the body-detect observer with the pose detector; each
// detection reaches the delegate on the main queue: the posture while no
// sport is set, the sport count once one is, and a frame without a body
// keeps the last posture and count. Switched off, nothing more arrives.
TEST_F(MarloGlShapesSeenTest, BodyDetectionReachesTheDelegate) {
  const std::array<Vec2, 18> joints = FigureJoints();
  using algorithm::ScriptedPose;
  auto pose = std::make_shared<ScriptedPose>();
  pose->AddFrame(ScriptedPose::Record({ScriptedPose::Body(1, joints)}, 3, 7));
  pose->AddFrame(ScriptedPose::Record({ScriptedPose::Body(1, joints)}, 3, 9));
  pose->AddFrame(ScriptedPose::Record({}, 5, 5));
  alg_->SetBizFactoryForTesting(
      algorithm::AlgAiBodyDetect::kBizType,
      [pose](algorithm::AlgEngine* engine) {
        return std::shared_ptr<algorithm::AlgBizBase>(
            std::make_shared<algorithm::AlgAiBodyDetect>(engine, pose));
      });
  struct Delegate : MarloEngineDelegate {
    void marloEngineDidDetectBodyInfo(MarloEngine&,
                                      const MEBodyInfoData& b) override {
      bodies.push_back({b.bodySportType, b.bodyPoseType, b.sportCount});
      threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::array<int64_t, 3>> bodies;
    std::vector<std::thread::id> threads;
  };
  std::thread::id main_thread;
  platform::dispatch_sync(platform::dispatch_get_main_queue(),
                          [&] { main_thread = std::this_thread::get_id(); });
  auto delegate = std::make_shared<Delegate>();
  fx_->setDelegate(delegate);
  fx_->setMarloBeautyType(kMarloBeautyTypeBodyDetect, true);
  const cv::Mat picture = DrawFigure(joints);
  // Frames until the detector has seen `feeds` of them (the first frame
  // applies the switch).
  auto run_until = [&](size_t feeds) {
    for (int i = 0; i < 3 && pose->feeds.size() < feeds; ++i)
      Frame(picture);
    ASSERT_EQ(feeds, pose->feeds.size());
  };
  run_until(1);
  EXPECT_TRUE(fx_->openBodyDetect());
  fx_->setBodyDetectSportType(4);
  run_until(2);
  EXPECT_EQ(4, pose->feeds[1].sport_type);
  run_until(3);
  platform::dispatch_sync(platform::dispatch_get_main_queue(), [] {});
  EXPECT_EQ(
      (std::vector<std::array<int64_t, 3>>{{0, 3, 0}, {4, 0, 9}, {4, 0, 9}}),
      delegate->bodies);
  for (const std::thread::id& t : delegate->threads)
    EXPECT_EQ(main_thread, t);

  fx_->setMarloBeautyType(kMarloBeautyTypeBodyDetect, false);
  Frame(picture);
  Frame(picture);
  platform::dispatch_sync(platform::dispatch_get_main_queue(), [] {});
  EXPECT_FALSE(fx_->openBodyDetect());
  EXPECT_EQ(3u, delegate->bodies.size());
}

// Face.

constexpr int kFaceSide = 256;

// The canonical 106-point face of the face-buffing resources, 150 pixels
// wide about the picture's centre, in picture pixels.
std::vector<cv::Point2f> FaceLandmarks() {
  std::ifstream in(std::string(TAVO_MARLO_RESOURCES) +
                   "/marlo_res/facebuffing/lucet_texcoord_240.txt");
  int count = 0;
  in >> count;
  std::vector<cv::Point2f> points;
  for (int i = 0; i < 106 && in; ++i) {
    float u = 0, v = 0;
    in >> u >> v;
    points.emplace_back(kFaceSide / 2.f + (u - 0.5f) * 150.f,
                        kFaceSide / 2.f + (v - 0.5f) * 150.f);
  }
  return points;
}

// Skin inside the jaw and brows, dark eyes with pupils, brows, a red mouth.
cv::Mat DrawFace(const std::vector<cv::Point2f>& p) {
  cv::Mat picture(kFaceSide, kFaceSide, CV_8UC4, cv::Scalar(60, 90, 120, 255));
  auto poly = [&](std::initializer_list<int> ids) {
    std::vector<cv::Point> out;
    for (int i : ids)
      out.emplace_back(cvRound(p[i].x), cvRound(p[i].y));
    return out;
  };
  std::vector<cv::Point> skin;
  for (int i = 0; i <= 32; ++i)
    skin.emplace_back(cvRound(p[i].x), cvRound(p[i].y));
  for (int i = 42; i >= 33; --i)
    skin.emplace_back(cvRound(p[i].x), cvRound(p[i].y) - 6);
  cv::fillPoly(picture, std::vector<std::vector<cv::Point>>{skin},
               cv::Scalar(230, 190, 160, 255), cv::LINE_AA);
  const cv::Scalar dark(40, 30, 30, 255);
  cv::fillPoly(picture,
               std::vector<std::vector<cv::Point>>{
                   poly({52, 53, 72, 54, 55, 56, 73, 57}),
                   poly({58, 59, 75, 60, 61, 62, 76, 63})},
               dark, cv::LINE_AA);
  cv::polylines(picture,
                std::vector<std::vector<cv::Point>>{poly({33, 34, 35, 36, 37}),
                                                    poly({38, 39, 40, 41, 42})},
                false, dark, 3, cv::LINE_AA);
  cv::fillPoly(picture,
               std::vector<std::vector<cv::Point>>{
                   poly({84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95})},
               cv::Scalar(190, 40, 60, 255), cv::LINE_AA);
  return picture;
}

// {"frames": [one frame with that face]} for the scripted double.
std::string FaceScript(const std::vector<cv::Point2f>& p) {
  float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
  std::string landmarks;
  for (const cv::Point2f& q : p) {
    x0 = std::min(x0, q.x);
    y0 = std::min(y0, q.y);
    x1 = std::max(x1, q.x);
    y1 = std::max(y1, q.y);
    landmarks += (landmarks.empty() ? "" : ", ") + std::to_string(q.x) + ", " +
                 std::to_string(q.y);
  }
  return "{\"frames\": [{\"faces\": [{\"box\": [" + std::to_string(x0) + ", " +
         std::to_string(y0) + ", " + std::to_string(x1) + ", " +
         std::to_string(y1) + "], \"landmarks\": [" + landmarks +
         "], \"score\": 0.95, \"pose\": [0, 0, 0]}]}]}";
}

// Where a mesh says the picture goes, on the CPU: every pixel centre
// inside a triangle of positions samples the picture where the same
// barycentric weights put it among the triangle's sample positions
// (bilinear, cv::remap); a pixel no triangle covers keeps its place.
cv::Mat RemapByMesh(const cv::Mat& rgba,
                    const algorithm::TriangleShapeData& mesh) {
  const int w = rgba.cols, h = rgba.rows;
  cv::Mat map_x(h, w, CV_32F), map_y(h, w, CV_32F);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      map_x.at<float>(y, x) = static_cast<float>(x);
      map_y.at<float>(y, x) = static_cast<float>(y);
    }
  }
  const std::vector<float>& pos = mesh.vertices;
  const std::vector<float>& uv = mesh.tex_coords;
  for (size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
    int v[3];
    float px[3], py[3];
    for (int c = 0; c < 3; ++c) {
      v[c] = mesh.indices[t + c];
      px[c] = (pos[2 * v[c]] + 1.f) * 0.5f * w;
      py[c] = (pos[2 * v[c] + 1] + 1.f) * 0.5f * h;
    }
    const float det =
        (py[1] - py[2]) * (px[0] - px[2]) + (px[2] - px[1]) * (py[0] - py[2]);
    if (fabsf(det) < 1e-6f)
      continue;
    const int x0 = std::max(0, cvFloor(std::min({px[0], px[1], px[2]})));
    const int x1 = std::min(w - 1, cvCeil(std::max({px[0], px[1], px[2]})));
    const int y0 = std::max(0, cvFloor(std::min({py[0], py[1], py[2]})));
    const int y1 = std::min(h - 1, cvCeil(std::max({py[0], py[1], py[2]})));
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        const float qx = x + 0.5f, qy = y + 0.5f;
        const float a =
            ((py[1] - py[2]) * (qx - px[2]) + (px[2] - px[1]) * (qy - py[2])) /
            det;
        const float b =
            ((py[2] - py[0]) * (qx - px[2]) + (px[0] - px[2]) * (qy - py[2])) /
            det;
        const float c = 1.f - a - b;
        if (a < 0 || b < 0 || c < 0)
          continue;
        map_x.at<float>(y, x) =
            (a * uv[2 * v[0]] + b * uv[2 * v[1]] + c * uv[2 * v[2]]) * w - 0.5f;
        map_y.at<float>(y, x) = (a * uv[2 * v[0] + 1] + b * uv[2 * v[1] + 1] +
                                 c * uv[2 * v[2] + 1]) *
                                    h -
                                0.5f;
      }
    }
  }
  cv::Mat out;
  cv::remap(rgba, out, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return out;
}

// Pixels whose largest channel difference is above 8.
int Differing(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  int n = 0;
  for (int y = 0; y < d.rows; ++y) {
    for (int x = 0; x < d.cols; ++x) {
      const cv::Vec4b v = d.at<cv::Vec4b>(y, x);
      n += std::max({v[0], v[1], v[2]}) > 8;
    }
  }
  return n;
}

// faceshape.* on the scripted face: with every parameter 0 the picture is
// unchanged; with BigEye and ThinFace the output is the picture moved as
// the delivered mesh says (a CPU remap of the same mesh), the face and not
// the border has moved, and the cheeks are narrower. Written for a person
// to look at.
TEST_F(MarloGlShapesSeenTest, FaceShapeOnTheScriptedFace) {
  const std::vector<cv::Point2f> p = FaceLandmarks();
  ASSERT_EQ(106u, p.size());
  auto library = std::make_shared<algorithm::ScriptedNexaFace>();
  std::string error;
  ASSERT_TRUE(library->LoadScript(FaceScript(p), &error)) << error;
  alg_->SetBizFactoryForTesting(0, [library](algorithm::AlgEngine* engine) {
    return std::shared_ptr<algorithm::AlgBizBase>(
        std::make_shared<algorithm::AlgNexaFaceDetect>(engine, library));
  });
  const cv::Mat picture = DrawFace(p);

  fx_->setMarloBeautyType(kMarloBeautyTypeFaceShape, true);
  Frame(picture);
  EXPECT_LE(cv::norm(Frame(picture), picture, cv::NORM_INF), 1);

  fx_->setFaceShape(8, 1.f);  // BigEye
  fx_->setFaceShape(2, 1.f);  // ThinFace
  Frame(picture);
  const cv::Mat shaped = Frame(picture);
  SharedRef<FaceShapeComponent> shape = fx_->beautyMediaEngine()
                                            ->GetRenderChain()
                                            ->FindStep<FaceShapeComponent>();
  ASSERT_TRUE(shape);
  const std::vector<algorithm::TriangleShapeData> meshes = shape->GetMeshes();
  ASSERT_EQ(1u, meshes.size());
  const cv::Mat expected = RemapByMesh(picture, meshes[0]);
  // The warp moved the face ...
  EXPECT_GT(Differing(shaped, picture), 300);
  // ... as its mesh says (rasterisation and filtering differ only at a
  // few triangle edges) ...
  EXPECT_LT(Differing(shaped, expected), 40);
  // ... and left the border alone.
  const cv::Rect corner(0, 0, 40, 40);
  EXPECT_EQ(0, cv::norm(shaped(corner), picture(corner), cv::NORM_INF));
  // The skin's width across the cheeks (landmark 8's row) narrows.
  auto skin_width = [](const cv::Mat& rgba, int row) {
    int lo = -1, hi = -1;
    for (int x = 0; x < rgba.cols; ++x) {
      if (rgba.at<cv::Vec4b>(row, x)[0] > 200) {
        if (lo < 0)
          lo = x;
        hi = x;
      }
    }
    return lo < 0 ? 0 : hi - lo + 1;
  };
  const int row = cvRound(p[8].y);
  EXPECT_LT(skin_width(shaped, row), skin_width(picture, row) - 2)
      << "row " << row;
  Snapshot("face_shape_big_eye_thin_face", picture, shaped);
}

}  // namespace
}  // namespace marlo
