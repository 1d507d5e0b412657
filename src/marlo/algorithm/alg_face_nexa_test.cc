// The face-shape algorithm: the type → parameter table and the calls it
// makes on the warp (recorded), the meshes it hands on for each face with
// the real warp, and the automatic mode's statuses with a scripted search.
#include "marlo/algorithm/alg_face_nexa.h"

#include <math.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/testing/fake_face_infos.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/logger.h"

namespace marlo {
namespace algorithm {
namespace {

// What the recording warp saw, in call order.
struct FnCall {
  std::string what;  // "float", "switch", "params", "run"
  int index = -1;
  float value = 0.f;
  std::vector<float> values;  // params: the 21 values, then the switches
  float pose[3] = {};
};
// The warp table holds plain function pointers, so its lambdas cannot capture anything and record
// through this global. The fixture points it at its own list, and it must be set before a recorded
// call is made.
std::vector<FnCall>* g_fn_calls = nullptr;

FnCall FnRecord(const char* what, int index = -1, float value = 0.f) {
  FnCall call;
  call.what = what;
  call.index = index;
  call.value = value;
  return call;
}
// Only its address is used, as a non-null context that makes Init succeed.
int g_fn_context = 0;
// Four (x, y) corners of a square, cut into two triangles by the indices below. Both arrays are
// global because run hands out pointers to them that are read after it returns.
float g_fn_mesh[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
uint16_t g_fn_indices[6] = {0, 1, 2, 1, 3, 2};

FaceShapeWarpCalls FnRecordingWarp() {
  FaceShapeWarpCalls calls;
  calls.create = [](int, int) {
    return reinterpret_cast<nexa_face_shape_beauty_context*>(&g_fn_context);
  };
  calls.destroy = [](nexa_face_shape_beauty_context** c) {
    *c = nullptr;
    return 0;
  };
  calls.set_params = [](nexa_face_shape_beauty_context*, const float* v,
                        const uint8_t* s) {
    FnCall call = FnRecord("params");
    call.values.assign(v, v + AlgFaceNexa::kParamCount);
    // The switches are converted to float and appended, so values[0..20] are parameters and
    // values[21..41] are switches.
    call.values.insert(call.values.end(), s, s + AlgFaceNexa::kParamCount);
    g_fn_calls->push_back(call);
    return 0;
  };
  calls.set_float_param = [](int k, nexa_face_shape_beauty_context*, float v) {
    g_fn_calls->push_back(FnRecord("float", k, v));
    return 0;
  };
  calls.set_int_param = [](int k, int on, nexa_face_shape_beauty_context*) {
    g_fn_calls->push_back(FnRecord("switch", k, static_cast<float>(on)));
    return 0;
  };
  calls.run = [](float** positions, float** coords, uint16_t** indices,
                 int* vertices, int* triangles, const float*, float* pose, int,
                 int, nexa_face_shape_beauty_context*) {
    FnCall call = FnRecord("run");
    // Copied, because the pointer refers to a local array of DoRun.
    std::copy(pose, pose + 3, call.pose);
    g_fn_calls->push_back(call);
    *positions = g_fn_mesh;
    *coords = g_fn_mesh;
    *indices = g_fn_indices;
    *vertices = 4;
    *triangles = 2;
    return 0;
  };
  return calls;
}

// A frontal face in pixels of a 640 × 480 frame.
void FnFace(FakeFaceInfos::Face* face, float dx) {
  // Every point starts at the face centre, so the indices not set below still hold a usable
  // position.
  for (int i = 0; i < kFaceLandmarkCount; ++i)
    face->landmarks[i] = Vec2{320.f + dx, 240.f};
  // Points 0..32 trace the lower half of an ellipse, y pointing down: with dx = 0, point 0 is
  // (200, 200), point 16 is (320, 330) and point 32 is (440, 200).
  for (int i = 0; i <= 32; ++i) {
    const float a = 3.14159265f * i / 32;
    face->landmarks[i] =
        Vec2{320.f + dx - 120.f * cosf(a), 200.f + 130.f * sinf(a)};
  }
  // Ten points in a row at y = 170, from x = 230 to 410 when dx is 0.
  for (int i = 33; i <= 42; ++i)
    face->landmarks[i] = Vec2{230.f + dx + 20.f * (i - 33), 170.f};
  for (int i = 43; i <= 46; ++i)
    face->landmarks[i] = Vec2{320.f + dx, 200.f + 15.f * (i - 43)};
  // Two rows of six at y = 200: points 52..57 span x = 260..300 and points 58..63 span 360..400
  // when dx is 0.
  for (int k = 0; k < 6; ++k) {
    face->landmarks[52 + k] = Vec2{260.f + dx + 8.f * k, 200.f};
    face->landmarks[58 + k] = Vec2{360.f + dx + 8.f * k, 200.f};
  }
  for (int k = 0; k < 12; ++k)
    face->landmarks[84 + k] = Vec2{290.f + dx + 5.f * k, 300.f};
}

class AlgFaceNexaTest : public ::testing::Test {
 protected:
  AlgFaceNexaTest()
      : engine_(new Engine(/*with_worker_thread=*/false)),
        alg_(CreateRef<AlgEngine>(engine_.get())) {
    g_fn_calls = &calls_;
    // The rectangle needs an area, since the landmark helper returns an empty list without one and
    // DoRun would then make no mesh.
    alg_->SetOutRect(Rect(0, 0, 640, 480), 0);
  }
  ~AlgFaceNexaTest() override { g_fn_calls = nullptr; }

  // Faces with poses; the observer of type 8 records (count, meshes).
  void Deliver(AlgFaceNexa* nexa, int faces) {
    FakeFaceInfos infos(alg_.get());
    infos.GetSizeRecord()->width = 640;
    infos.GetSizeRecord()->height = 480;
    for (int f = 0; f < faces; ++f) {
      FakeFaceInfos::Face& face = infos.AddFace();
      FnFace(&face, 0.f);
      // The yaw differs per face (0.1, 0.2, ...), so a test can tell which face a recorded run
      // belongs to.
      face.pose = Vec3{0.1f * (f + 1), 0.2f, 0.3f};  // yaw, pitch, roll
    }
    // The delivery has to come first, as DoRun works from what OnFaceInfo cached. The null input
    // is passed on only to a search object.
    nexa->OnFaceInfo(&infos);
    nexa->DoRun(nullptr, false);
  }
  // Returns the calls so far and leaves the list empty, so each check sees only what happened
  // since the last one.
  std::vector<FnCall> Take() { return std::exchange(calls_, {}); }

  std::vector<FnCall> calls_;
  SharedRef<Engine> engine_;
  SharedRef<AlgEngine> alg_;
};

TEST_F(AlgFaceNexaTest, TypesMapToWarpParameters) {
  AlgFaceNexa nexa(alg_.get(), FnRecordingWarp());
  ASSERT_TRUE(nexa.Init());
  // Written out separately from the table under test, so a change to either one shows up here. The
  // 25th entry is for type 24, just past the valid range.
  const int kParamOf[25] = {0,  1,  2,  3,  4,  -1, 5,  6,  7,  8,  10, 19, 9,
                            20, 11, 12, 13, -1, 14, -1, 16, 15, 17, 18, -1};
  for (int type = -1; type <= 24; ++type) {
    nexa.SetFaceShapeParam(type, 0.5f);
    const std::vector<FnCall> got = Take();
    const int k = type < 0 ? -1 : kParamOf[type];
    if (k < 0) {
      EXPECT_TRUE(got.empty()) << "type " << type;
      continue;
    }
    // Order matters: the value is written first and its switch is turned on after it, both on the
    // same parameter.
    ASSERT_EQ(2u, got.size()) << "type " << type;
    EXPECT_EQ("float", got[0].what);
    EXPECT_EQ(k, got[0].index) << "type " << type;
    EXPECT_FLOAT_EQ(50.f, got[0].value);
    EXPECT_EQ("switch", got[1].what);
    EXPECT_EQ(k, got[1].index);
    EXPECT_EQ(1.f, got[1].value);
  }
}

TEST_F(AlgFaceNexaTest, OneMeshPerFaceUpToFour) {
  AlgFaceNexa nexa(alg_.get(), FnRecordingWarp());
  ASSERT_TRUE(nexa.Init());
  std::vector<int> counts;
  std::vector<size_t> vertex_floats;
  auto func = CreateRef<AlgFace3DFunc>(
      engine_.get(), this, [&](Face3dData* records, int count) {
        counts.push_back(count);
        for (int i = 0; i < count; ++i) {
          vertex_floats.push_back(records[i].vertices.size());
        }
      });
  // The qualified call skips AlgFaceNexa::RegisterFunc, so no face-information observer is
  // registered with the engine and the faces come from Deliver alone.
  nexa.AlgBizBase::RegisterFunc(func);

  struct Case {
    const char* name;
    int faces;
    bool flip;
    int count;
    size_t records;  // the list grows, and empties only without a face
  } const kCases[] = {
      {"six faces", 6, false, 4, 4},
      {"one face, flipped render", 1, true, 1, 4},
      {"faces gone", 0, false, 0, 0},
  };
  // The cases share one object and depend on their order: the second still finds the 4 records
  // that the first one left, and the third empties them.
  for (const Case& k : kCases) {
    alg_->render_flip_y = k.flip;
    counts.clear();
    vertex_floats.clear();
    Deliver(&nexa, k.faces);
    const std::vector<FnCall> got = Take();
    ASSERT_EQ(1u, counts.size()) << k.name;
    EXPECT_EQ(k.count, counts[0]) << k.name;
    // With no automatic search and no parameter set, the warp is called once per face and not
    // otherwise.
    EXPECT_EQ(static_cast<size_t>(k.count), got.size()) << k.name;
    // The recorded mesh has 4 vertices of 2 floats, hence 8 for each face handed on.
    EXPECT_EQ(std::vector<size_t>(k.count, 8u), vertex_floats) << k.name;
    EXPECT_EQ(k.records, nexa.GetFacesForTesting().size()) << k.name;
    // (pitch, yaw, roll); yaw and roll change sign under a flipped render.
    const float sign = k.flip ? -1.f : 1.f;
    for (size_t f = 0; f < got.size(); ++f) {
      EXPECT_FLOAT_EQ(0.2f, got[f].pose[0]) << k.name;
      EXPECT_FLOAT_EQ(sign * 0.1f * (f + 1), got[f].pose[1]) << k.name;
      EXPECT_FLOAT_EQ(sign * 0.3f, got[f].pose[2]) << k.name;
    }
  }
  // The timing keeps a window of the latest samples.
  const int level = SetMinLogLevelForTesting(4);
  // The cases above made 4 + 1 + 0 runs, so these 40 bring the total to 45, more than the 30
  // samples that may be kept.
  for (int i = 0; i < 40; ++i)
    Deliver(&nexa, 1);
  SetMinLogLevelForTesting(level);
  EXPECT_GT(nexa.TimingSampleCountForTesting(), 0u);
  EXPECT_LE(nexa.TimingSampleCountForTesting(), 30u);
}

TEST_F(AlgFaceNexaTest, RealWarpGivesAMeshPerFace) {
  // The default argument selects the library's own functions, so nothing is recorded in this test.
  AlgFaceNexa nexa(alg_.get());
  ASSERT_TRUE(nexa.Init());
  // Type 8 sets parameter 7 to 60, and type 11 below sets parameter 19 to 50.
  nexa.SetFaceShapeParam(8, 0.6f);  // "BigEye"
  nexa.SetFaceShapeParam(11, 0.5f);
  int count = -1;
  std::vector<Face3dData> meshes;
  auto func = CreateRef<AlgFace3DFunc>(engine_.get(), this,
                                       [&](Face3dData* records, int n) {
                                         count = n;
                                         // The records belong to the algorithm, so they are copied
                                         // for the checks made after the run.
                                         meshes.assign(records, records + n);
                                       });
  nexa.AlgBizBase::RegisterFunc(func);
  Deliver(&nexa, 6);
  ASSERT_EQ(4, count);
  for (const Face3dData& m : meshes) {
    // The library chooses the mesh size, so only its shape is checked: as many texture floats as
    // vertex floats, and whole triangles.
    ASSERT_FALSE(m.indices.empty());
    EXPECT_EQ(m.vertices.size(), m.tex_coords.size());
    EXPECT_EQ(0u, m.indices.size() % 3);
    EXPECT_EQ(640, m.size_record.width);
    for (float v : m.vertices)
      ASSERT_TRUE(isfinite(v));
  }
}

// A search whose runs and deliveries the test drives.
class FnSearch : public AutoFaceShapeSearch {
 public:
  bool Init(ResultCallback callback) override {
    callback_ = std::move(callback);
    return true;
  }
  bool IsEnabled() const override { return enabled_; }
  void SetEnabled(bool enabled) override { enabled_ = enabled; }
  bool NeedRun(const SharedRef<AlgInputData>&, bool) override {
    // Asks for a run on every DoRun while enabled, which makes the run count and the status rhythm
    // predictable.
    return enabled_;
  }
  void DoRun(const SharedRef<AlgInputData>&, bool) override { ++runs; }
  void OnFaceInfo(TFaceInfos*) override {}
  Vec3 GetPose() const override { return Vec3{0.01f, 0.02f, 0.03f}; }
  // Delivers on a thread of its own, as the worker would.
  void Deliver(float value) {
    float params[AlgFaceNexa::kParamCount];
    int8_t switches[AlgFaceNexa::kParamCount];
    for (int i = 0; i < AlgFaceNexa::kParamCount; ++i) {
      // Consecutive values show up any shift in the copy: a delivery of 3 carries 3, 4, ... 23.
      params[i] = value + i;
      switches[i] = 1;
    }
    // The join means the callback has returned before Deliver does, so the local arrays outlive
    // their use and the test can check the outcome at once.
    std::thread([&] { callback_(params, switches); }).join();
  }

  int runs = 0;

 private:
  ResultCallback callback_;
  bool enabled_ = false;
};

TEST_F(AlgFaceNexaTest, AutomaticModeStatuses) {
  AlgFaceNexa nexa(alg_.get(), FnRecordingWarp());
  ASSERT_TRUE(nexa.Init());
  std::vector<int32_t> statuses;
  auto func = CreateRef<AlgAutoFaceShapeFunc>(
      engine_.get(), this, [&](const SharedRef<AutoFaceShapeData>& d) {
        statuses.push_back(d->status);
        // Checked on each status: the fake search's pose is (0.01, 0.02, 0.03), so 0.02 proves
        // that its second component ends up as the pitch.
        EXPECT_FLOAT_EQ(0.02f, d->pitch);
      });
  nexa.AlgBizBase::RegisterFunc(func);
  // Stays null until the factory runs, which shows when the search is created. The algorithm owns
  // the object; this pointer is only for driving it.
  FnSearch* search = nullptr;
  nexa.SetSearchFactory([&](AlgEngine*) {
    auto made = std::make_shared<FnSearch>();
    search = made.get();
    return made;
  });
  // 21 parameters plus 21 switches, the layout in which the recorder stores a set_params call.
  const std::vector<float> zeros(2 * AlgFaceNexa::kParamCount, 0.f);

  // Off before it was ever on: nothing at all.
  nexa.SetAutoFaceShapeEnabled(false);
  EXPECT_EQ(nullptr, search);
  EXPECT_TRUE(Take().empty());

  // Gives the warp a manual value that the switch to automatic mode then has to reset.
  nexa.SetFaceShapeParam(8, 0.5f);
  Take();
  nexa.SetAutoFaceShapeEnabled(true);
  ASSERT_NE(nullptr, search);
  EXPECT_TRUE(nexa.IsAutoFaceShapeEnabled());
  EXPECT_EQ(std::vector<int32_t>{0}, statuses);
  std::vector<FnCall> got = Take();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(zeros, got[0].values);
  // Manual values are ignored while the search owns them.
  nexa.SetFaceShapeParam(8, 0.5f);
  EXPECT_TRUE(Take().empty());

  // Status 1 on the first run and every tenth after it.
  statuses.clear();
  // Run 1 finds the counter at 0, and so do runs 11 and 21, which gives three statuses for 21
  // runs. With no faces, the warp's run is not called.
  for (int i = 0; i < 21; ++i)
    Deliver(&nexa, 0);
  EXPECT_EQ(21, search->runs);
  EXPECT_EQ((std::vector<int32_t>{1, 1, 1}), statuses);

  // A delivery: status 2 at once, the values applied at the next run.
  statuses.clear();
  Take();
  search->Deliver(3.f);
  EXPECT_EQ(std::vector<int32_t>{2}, statuses);
  // The worker only stores the result; the warp is not touched until DoRun.
  EXPECT_TRUE(Take().empty());
  Deliver(&nexa, 0);
  got = Take();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("params", got[0].what);
  EXPECT_EQ(3.f, got[0].values[0]);
  // The last parameter is 3 + 20 = 23, and the next entry, 21, is the first switch.
  EXPECT_EQ(23.f, got[0].values[20]);
  EXPECT_EQ(1.f, got[0].values[21]);

  // Off: status 3, everything zeroed, manual values taken again.
  statuses.clear();
  nexa.SetAutoFaceShapeEnabled(false);
  EXPECT_EQ(std::vector<int32_t>{3}, statuses);
  got = Take();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(zeros, got[0].values);
  nexa.SetFaceShapeParam(8, 0.5f);
  // One call for the value and one for its switch.
  EXPECT_EQ(2u, Take().size());
}

TEST_F(AlgFaceNexaTest, WithoutASearchTheModeSwitchesButNeverSearches) {
  AlgFaceNexa nexa(alg_.get(), FnRecordingWarp());
  ASSERT_TRUE(nexa.Init());
  nexa.SetAutoFaceShapeEnabled(true);
  EXPECT_TRUE(nexa.IsAutoFaceShapeEnabled());
  int notified = 0;
  auto func = CreateRef<AlgAutoFaceShapeFunc>(
      engine_.get(), this,
      [&](const SharedRef<AutoFaceShapeData>&) { ++notified; });
  // Registered after the mode was switched on, so the switched-on status is not counted. The
  // notify counter is still 0, so a search run in the delivery below would send a status at once.
  nexa.AlgBizBase::RegisterFunc(func);
  Deliver(&nexa, 1);
  EXPECT_EQ(0, notified);  // no "searching" status: nothing runs
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
