/*
 * Checks the expression codes in two ways. The first test feeds hand-made landmark sequences
 * straight into the algorithm and compares its records both with a short expectation and with a
 * Python model that receives the same frames. The second runs a scripted face detector through the
 * engine, to show that faces arrive before the expressions are computed and that unregistering
 * cleans up. The landmark helpers start from one neutral face and change just the distances that a
 * given test measures.
 */
#include "marlo/algorithm/alg_face_expression.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_nexa_face_detect.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/testing/fake_face_infos.h"
#include "marlo/algorithm/testing/scripted_nexa_face.h"
#include "marlo/engine/engine.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace marlo {
namespace algorithm {
namespace {

using Landmarks = std::array<Vec2, 106>;

// A face whose measured distances can be changed one test at a time.
Landmarks Neutral() {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> coord(100.f, 300.f);
  Landmarks p;
  for (Vec2& v : p)
    v = Vec2{coord(rng), coord(rng)};
  // Test 4 stays quiet: d(98, 102) is a tenth of d(47, 51).
  const float d = Vec2::Distance(p[47], p[51]);
  p[102] = Vec2{p[98].x + 0.1f * d, p[98].y};
  return p;
}

// Scales the distance of a pair about its midpoint.
void Squeeze(Landmarks* p, int i, int j, float f) {
  const Vec2 m{((*p)[i].x + (*p)[j].x) / 2, ((*p)[i].y + (*p)[j].y) / 2};
  for (int k : {i, j})
    (*p)[k] = Vec2{m.x + ((*p)[k].x - m.x) * f, m.y + ((*p)[k].y - m.y) * f};
}

// Moves point i away from (f > 1) or towards point `from`.
void Stretch(Landmarks* p, int i, int from, float f) {
  const Vec2 o = (*p)[from];
  (*p)[i] = Vec2{o.x + ((*p)[i].x - o.x) * f, o.y + ((*p)[i].y - o.y) * f};
}

Landmarks Eyes(float f) {  // test 1
  Landmarks p = Neutral();
  // These pairs form the numerators of test 1's two ratios. The widths they are divided by use
  // other points, so both ratios scale by exactly f.
  for (auto [i, j] : {std::pair{54, 56}, {53, 57}, {60, 62}, {59, 63}})
    Squeeze(&p, i, j, f);
  return p;
}

Landmarks Brows(float f) {  // test 3
  Landmarks p = Neutral();
  // Points 65 and 66 are both measured from 72, and 69 and 70 from 75, so moving them away from
  // there scales both of test 3's values by f.
  for (int i : {65, 66})
    Stretch(&p, i, 72, f);
  for (int i : {69, 70})
    Stretch(&p, i, 75, f);
  return p;
}

Landmarks Mouth(float ratio) {  // test 4
  Landmarks p = Neutral();
  p[102] = Vec2{p[98].x + ratio * Vec2::Distance(p[47], p[51]), p[98].y};
  return p;
}

// For f = 1.3, two of the distances change by 0.3 and the third stays. The doubled one gives 0.6,
// so the sum is about 0.9, above the limit of 0.6.
Landmarks Lips(float f) {  // test 5: a and c change together
  Landmarks p = Neutral();
  Stretch(&p, 93, 98, f);
  Stretch(&p, 94, 97, f);
  return p;
}

struct Step {
  Landmarks face;
  float pitch = 0.f;
  int faces = 1;  // 0: no face; 2: a second, firing face after it
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
  // Per step: -1 no record, else whether `code` is in the record.
  std::vector<int> expect;
  int code;
};

std::vector<Step> Repeat(const Landmarks& face, int n, float pitch = 0.f) {
  return std::vector<Step>(n, Step{face, pitch});
}

std::vector<Step> Join(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(AlgFaceExpressionTest, SequencesMatchTheModel) {
  // In the first sequence the ratio drops from 1 to 0.6 of neutral. Against an average of 1 the
  // drop is 40 % and is reported. Next the average is (7 + 0.6) / 8 = 0.95 and the drop 37 %,
  // which fires but is the streak's second frame. Then the average is 0.9 and the drop 33 %, under
  // the 35 % limit, so the streak ends.
  const std::vector<Sequence> kSequences = {
      {"a drop: the 1st frame, not the 2nd; the streak ends on the 3rd",
       Join(Repeat(Neutral(), 8), Repeat(Eyes(0.6f), 3)),
       {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
       1},
      {"a 20 % rise",
       Join(Repeat(Neutral(), 3), Repeat(Brows(1.2f), 1)),
       {0, 0, 0, 1},
       3},
      {"a rise at pose -0.6 is counted, not reported",
       Join(Join(Repeat(Neutral(), 3), Repeat(Brows(1.6f), 1, -0.6f)),
            Repeat(Brows(1.6f), 1)),
       {0, 0, 0, 0, 0},
       3},
      {"no history", Repeat(Mouth(0.5f), 1), {1}, 4},
      {"the formula",
       Join(Repeat(Neutral(), 3), Repeat(Lips(1.3f), 1)),
       {0, 0, 0, 1},
       5},
      {"several faces: only the first", {Step{Neutral(), 0.f, 2}}, {0}, 4},
      {"no face, then a face without firing",
       {Step{Neutral(), 0.f, 0}, Step{Neutral()}},
       {-1, 0},
       4},
  };
  auto engine = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
  auto alg = CreateRef<AlgEngine>(engine.get());
  std::ostringstream commands;
  // Nine significant digits are enough to carry a float through text unchanged, so the model works
  // on the same values.
  commands.precision(9);
  std::vector<std::vector<std::vector<int32_t>>> ours;
  for (const Sequence& s : kSequences) {
    SCOPED_TRACE(s.name);
    // A new object per sequence starts with empty histories; expression_reset makes the model do
    // the same.
    AlgFaceExpression expr(alg.get());
    std::vector<SharedRef<FaceExpressionData>> records;
    auto func = CreateRef<AlgNexaFaceExpressionFunc>(
        engine.get(), this,
        [&](const SharedRef<FaceExpressionData>& r) { records.push_back(r); });
    // Calling the base class version skips the override that would register a face-info observer,
    // so the faces come from this loop alone.
    expr.AlgBizBase::RegisterFunc(func);
    commands << "expression_reset\n";
    std::vector<std::vector<int32_t>> codes;
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const Step& step = s.steps[i];
      FakeFaceInfos infos(alg.get());
      for (int f = 0; f < step.faces; ++f) {
        FakeFaceInfos::Face& face = infos.AddFace();
        std::copy(step.face.begin(), step.face.end(), face.landmarks.begin());
        // Test 3 needs this value above -0.5. The step at -0.6 fires unreported and raises the
        // count to 1; the next step still fires, 1.6 against an average of 1.2, but reports only
        // at a multiple of 3.
        face.pose = Vec3{0.f, step.pitch, 0.f};
        // The second face has a ratio of 0.9, over test 4's limit of 0.4, so code 4 would show up
        // if anything but the first face were measured.
        if (f == 1) {
          const Landmarks open = Mouth(0.9f);
          std::copy(open.begin(), open.end(), face.landmarks.begin());
        }
      }
      const size_t before = records.size();
      expr.UpdateFaceInfo(&infos);
      expr.DoRun(nullptr, false);
      // A step without a face is not sent to the model either, since it leaves the algorithm's
      // histories untouched.
      if (s.expect[i] < 0) {
        EXPECT_EQ(before, records.size()) << i;
        continue;
      }
      ASSERT_EQ(before + 1, records.size()) << i;
      const std::vector<int32_t>& got = records.back()->expressions;
      EXPECT_EQ(s.expect[i] == 1,
                std::find(got.begin(), got.end(), s.code) != got.end())
          << "step " << i;
      codes.push_back(got);
      commands << "expression " << step.pitch;
      for (const Vec2& v : step.face)
        commands << ' ' << v.x << ' ' << v.y;
      commands << '\n';
    }
    ours.push_back(codes);
  }

  // The numpy model of the five tests, over the same frames.
  char dir_template[] = "/tmp/expr_oracle_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  ASSERT_TRUE(dir);
  const std::string file = std::string(dir) + "/commands";
  std::ofstream(file) << commands.str();
  int code = -1;
  std::string error;
  const std::string out =
      test::RunProgram({"/usr/bin/python3",
                        TAVO_MARLO_SHADER_SOURCES
                        "/../algorithm/testing/face_geometry_oracle.py",
                        file},
                       &code, &error);
  std::remove(file.c_str());
  rmdir(dir);
  TAVO_REQUIRE_PEERS(code == 0 ? "" : "python3 with numpy: " + error);
  std::istringstream lines(out);
  for (size_t s = 0; s < ours.size(); ++s) {
    // The whole record is compared, including the order of its codes, not just the one code the
    // sequence is about.
    for (size_t i = 0; i < ours[s].size(); ++i) {
      std::string line;
      ASSERT_TRUE(std::getline(lines, line));
      std::vector<int32_t> want;
      std::istringstream words(line);
      int32_t c;
      while (words >> c)
        want.push_back(c);
      EXPECT_EQ(want, ours[s][i]) << kSequences[s].name << ", step " << i;
    }
  }
}

// Through the algorithm engine: the expression observer brings in the face
// detector, whose faces reach the expression tests in the same frame.
TEST(AlgFaceExpressionTest, EngineRunsDetectorThenExpressions) {
  auto engine = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
  auto alg = CreateRef<AlgEngine>(engine.get());
  auto library = std::make_shared<ScriptedNexaFace>();
  const float box[4] = {10, 10, 60, 60};
  nexa_face_entry face = ScriptedNexaFace::MakeFace(box, 1.f, 0, 0, 0);
  // A ratio of 0.6 exceeds the 0.4 limit. Code 4 needs no history, so a single frame with a face
  // is enough, while the other tests stay quiet on their first frame.
  const Landmarks mouth = Mouth(0.6f);
  for (int k = 0; k < 106; ++k) {
    face.landmarks[2 * k] = mouth[k].x;
    face.landmarks[2 * k + 1] = mouth[k].y;
  }
  library->AddFrame({0, {face}});
  library->AddFrame({0, {}});
  alg->SetBizFactoryForTesting(0, [library](AlgEngine* e) {
    return std::shared_ptr<AlgBizBase>(
        std::make_shared<AlgNexaFaceDetect>(e, library));
  });
  std::vector<std::vector<int32_t>> records;
  auto func = CreateRef<AlgNexaFaceExpressionFunc>(
      engine.get(), &records, [&](const SharedRef<FaceExpressionData>& r) {
        records.push_back(r->expressions);
      });
  alg->SetTextureSize(AlgSize{64, 64, 0});  // landmarks mapped 1:1
  ASSERT_TRUE(alg->RegisterFunc(func));
  ASSERT_TRUE(alg->GetAlgorithm(0));
  ASSERT_TRUE(alg->GetAlgorithm(20));
  std::vector<uint8_t> pixels(64 * 64 * 3);
  auto frame = [&] {
    alg->SetInputData(CreateRef<AlgInputData>(engine.get(), pixels.data(),
                                              AlgSize{64, 64, 0}, kAlgImageRGB,
                                              0, 0, 0.f, 0, 0, 4));
    alg->ProcessFrame(false);
  };
  for (int i = 0; i < 3; ++i)
    frame();
  // The face frame reports code 4; later frames without a face report
  // nothing.
  EXPECT_EQ((std::vector<std::vector<int32_t>>{{4}}), records);

  // The last expression observer going releases the algorithm, which
  // withdraws its face observer once the frame's run list lets it go.
  alg->UnRegisterFunc(&records);
  EXPECT_FALSE(alg->GetAlgorithm(20));
  frame();
  EXPECT_TRUE(alg->GetAlgorithm(0)->GetFuncs().empty());
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
