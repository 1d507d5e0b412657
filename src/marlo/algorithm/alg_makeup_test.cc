// The 3D makeup algorithm through the algorithm engine: mesh contexts
// shared per makeup type and released with the type's last observer,
// refused types and missing files, records per observer, the flipped
// render, and the eyeball type's eye mask.
#include "marlo/algorithm/alg_makeup.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/face_mesh_fitting.h"
#include "marlo/algorithm/testing/fake_algorithm.h"
#include "marlo/algorithm/testing/fake_face_infos.h"
#include "marlo/algorithm/testing/makeup_fixture.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/testing/test_entry.h"

namespace marlo {
namespace algorithm {
namespace {

// Drives the algorithm without a real face detector. A test adds observers, delivers faces by
// calling OnFaceInfos directly and then calls DoRun, so it controls the order of the two itself.
class AlgMakeupTest : public ::testing::Test {
 protected:
  // The copies keep what each frame delivered, since the algorithm overwrites its records. The
  // last pointer leads to the live record, through which a test can change state that the next
  // frame sees.
  struct Observer {
    SharedRef<AlgMakeupFunc> func;
    std::vector<Face3dData> records;  // copies of what it was given
    Face3dData* last = nullptr;
  };

  void SetUp() override {
    // The create and destroy lines are info lines.
    log_level_ = SetMinLogLevelForTesting(4);
    engine_ = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
    engine_->GetFileUtil()->SetDefaultRoot(TAVO_MARLO_RESOURCES);
    alg_ = CreateRef<AlgEngine>(engine_.get());
    // The face detector's place: it takes the face-info observers.
    alg_->SetBizFactoryForTesting(0, FakeAlgorithm::Maker({0, 0x8007}));
    // Its area is far above the limit of 10 in DoRun, so record sizes come from this rectangle and
    // not from the face infos.
    alg_->SetOutRect(Rect(0, 0, 640, 480), 0);
  }

  // The log level outlives the fixture, so the saved value goes back for the tests that follow.
  void TearDown() override { SetMinLogLevelForTesting(log_level_); }

  // Without ok, a refused registration fails the test; with ok, the caller judges the outcome.
  Observer* Add(int type, bool* ok = nullptr) {
    observers_.push_back(std::make_unique<Observer>());
    // The observer's address serves as the owner key and is captured by the callback. Holding it
    // through a unique_ptr keeps it fixed while the vector grows.
    Observer* o = observers_.back().get();
    o->func = CreateRef<AlgMakeupFunc>(engine_.get(), o, [o](Face3dData* r) {
      o->records.push_back(*r);
      o->last = r;
    });
    o->func->makeup_type = type;
    const bool taken = alg_->RegisterFunc(o->func);
    if (ok)
      *ok = taken;
    else
      EXPECT_TRUE(taken) << "type " << type;
    return o;
  }
  // Removal goes by owner, the same pointer that Add passed when it created the func.
  void Remove(Observer* o) { alg_->UnRegisterFunc(o); }
  AlgMakeup* Makeup() {
    return static_cast<AlgMakeup*>(
        alg_->GetAlgorithm(AlgMakeup::kBizType).get());
  }
  // Faces from the standard face, delivered as the detector would.
  void Faces(int count, float roll, float size = 200.f) {
    FakeFaceInfos infos(alg_.get());
    // The fixed seed makes every call with the same arguments lay out the same faces.
    std::mt19937 rng(3);
    for (int f = 0; f < count; ++f) {
      // Face centres are 300 apart, at x 150 and 450 for two faces, which keeps both centres
      // inside the 640 by 480 picture.
      const std::vector<Vec3> lm = testing_makeup::LaidOutFace(
          &rng, size, roll, 150.f + 300.f * f, 240.f, 1.f);
      FakeFaceInfos::Face& face = infos.AddFace();
      // The 280 landmarks are split the way the detector reports them: 106 with scores, then 134
      // contour points from index 106, then 40 eye points from index 240.
      for (int k = 0; k < 106; ++k) {
        face.landmarks[k] = {lm[k].x, lm[k].y};
        face.scores[k] = lm[k].z;
      }
      for (int k = 0; k < 134; ++k)
        face.contour[k] = {lm[106 + k].x, lm[106 + k].y};
      for (int k = 0; k < 40; ++k)
        face.eyes[k] = {lm[240 + k].x, lm[240 + k].y};
      face.pose = Vec3{0.1f, 0.2f, roll};
    }
    infos.GetSizeRecord()->width = 640;
    infos.GetSizeRecord()->height = 480;
    Makeup()->OnFaceInfos(&infos);
  }
  // The buffer is a member, so it outlives the returned input; each call refills it. It holds
  // three bytes per pixel whatever format is named.
  SharedRef<AlgInputData> Frame(int w, int h, uint8_t format, int grey = 0) {
    pixels_.assign(static_cast<size_t>(w) * h * 3, grey);
    return CreateRef<AlgInputData>(engine_.get(), pixels_.data(),
                                   AlgSize{w, h, 0}, format, 0, 0, 0.f, 0, 0,
                                   4);
  }
  void RunFrame(const SharedRef<AlgInputData>& input) {
    Makeup()->DoRun(input, false);
  }

  MarloLogCapture log_;
  int log_level_ = 5;
  SharedRef<Engine> engine_;
  SharedRef<AlgEngine> alg_;
  std::vector<std::unique_ptr<Observer>> observers_;
  std::vector<uint8_t> pixels_;
};

// Both observers ask for the mouth type, so the second must find the first one's context and load
// nothing.
TEST_F(AlgMakeupTest, MeshContextsFollowTheirTypesObservers) {
  Observer* a = Add(3);
  Observer* b = Add(3);
  ASSERT_NE(nullptr, Makeup());
  EXPECT_TRUE(alg_->IsBizResident(AlgMakeup::kBizType));
  const FaceMeshContext* mouth = Makeup()->MeshContextForTesting(3);
  ASSERT_NE(nullptr, mouth);
  EXPECT_EQ(kFaceElementMouth, mouth->element_index);
  // One line for two registrations proves that the mesh was loaded once.
  EXPECT_EQ(1, log_.Count(4, "lucet_dl_face3DFaceMakeup_create success"));
  EXPECT_TRUE(Makeup()->RegisteredForFacesForTesting());

  Remove(a);
  // The same pointer shows that the context was kept, not released and loaded again.
  EXPECT_EQ(mouth, Makeup()->MeshContextForTesting(3));
  EXPECT_EQ(0, log_.Count(4, "lucet_dl_faceMakeup_destroy success"));
  Remove(b);
  EXPECT_EQ(nullptr, Makeup()->MeshContextForTesting(3));
  EXPECT_EQ(1, log_.Count(4, "lucet_dl_faceMakeup_destroy success"));
  // The last observer took the face-info observer with it; the algorithm
  // itself stays (resident).
  ASSERT_NE(nullptr, Makeup());
  EXPECT_FALSE(Makeup()->RegisteredForFacesForTesting());
  EXPECT_EQ(nullptr, alg_->GetAlgorithm(0));  // released with it
}

TEST_F(AlgMakeupTest, TypesAndTheirElements) {
  struct Case {
    int type;
    int element;  // -1: refused
  };
  // Types 1, 4 and 6 share element 1 yet have a context each. The values -1 and 11 lie just
  // outside the valid range of 0 to 10.
  const Case kCases[] = {{0, 0},  {1, 1},   {2, 2},   {3, 3},    {4, 1},
                         {5, 4},  {6, 1},   {10, 0},  {7, -1},   {8, -1},
                         {9, -1}, {11, -1}, {-1, -1}, {1000, -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    // Passing the flag keeps an expected refusal from counting as a failure inside Add.
    bool ok = false;
    Add(c.type, &ok);
    EXPECT_EQ(c.element >= 0, ok);
    if (c.element >= 0) {
      ASSERT_NE(nullptr, Makeup()->MeshContextForTesting(c.type));
      EXPECT_EQ(c.element,
                Makeup()->MeshContextForTesting(c.type)->element_index);
    }
  }
}

TEST_F(AlgMakeupTest, MissingFilesRefuseTheObserverAndNameTheRoot) {
  // Has to precede Add, because the files are opened during registration.
  alg_->SetAlgModelPath(AlgMakeup::kBizType, "/nonexistent/makeup");
  bool ok = true;
  Add(0, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(1, log_.Count(5,
                          "lucet_dl_face3DFaceMakeup_setup run "
                          "error:/nonexistent/makeup"));
  ASSERT_NE(nullptr, Makeup());
  EXPECT_EQ(nullptr, Makeup()->MeshContextForTesting(0));
  // Loading fails before the base class is asked to take the observer, so the list stays empty.
  EXPECT_TRUE(Makeup()->HasNoFunc());
}

TEST_F(AlgMakeupTest, RecordsPerObserverAndFrame) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  // The cases share one engine and run in order, so each has to leave it as it found it.
  const Case kCases[] = {
      {"no face: empty lists, count 0",
       [&] {
         Observer* o = Add(0);
         // A delivery without faces still sets the count to 0, and DoRun still calls the observer
         // once.
         Faces(0, 0.f);
         RunFrame(Frame(640, 480, kAlgImageRGB));
         ASSERT_EQ(1u, o->records.size());
         EXPECT_EQ(0, o->records[0].face_count);
         EXPECT_TRUE(o->records[0].vertices.empty());
         EXPECT_TRUE(o->records[0].indices.empty());
       }},
      {"records follow the observer list",
       [&] {
         Observer* whole = Add(0);
         Observer* mouth = Add(3);
         Faces(2, 0.f);
         RunFrame(Frame(640, 480, kAlgImageRGB));
         const size_t whole_tris =
             Makeup()->MeshContextForTesting(0)->mesh.triangle_indices.size();
         const size_t mouth_tris =
             Makeup()->MeshContextForTesting(3)->mesh.triangle_indices.size();
         // The indices of all faces go into one list, so two faces give twice the mesh's own index
         // count.
         EXPECT_EQ(2 * whole_tris, whole->last->indices.size());
         EXPECT_EQ(2 * mouth_tris, mouth->last->indices.size());
         EXPECT_EQ(640, mouth->last->size_record.width);
         EXPECT_EQ(2, mouth->last->face_count);
         // The mouth observer now moves from position 1 to 0 and gets the record that held the
         // whole-face mesh. The count below would be off if old indices remained in it.
         Remove(whole);
         RunFrame(Frame(640, 480, kAlgImageRGB));
         EXPECT_EQ(2 * mouth_tris, mouth->last->indices.size());
       }},
      {"flipped render: rolls negated, fitted flipped",
       [&] {
         Observer* o = Add(1);
         // Set before the faces arrive, because OnFaceInfos negates the rolls, and left on through
         // the frame, because DoRun hands the same flag to the fit.
         alg_->render_flip_y = true;
         Faces(2, 0.3f);
         RunFrame(Frame(640, 480, kAlgImageRGB));
         const Face3dData& r = o->records.back();
         ASSERT_EQ(2u, r.poses.size());
         for (const auto& pose : r.poses)
           EXPECT_FLOAT_EQ(-0.3f, pose[2]);
         std::vector<float> v, t;
         std::vector<int16_t> i;
         // Repeats the fit with the poses already negated. Type 1 does not touch the landmarks in
         // DoRun, so the inputs are identical and the vertices can be compared exactly.
         FitFaceMaskMesh(*Makeup()->MeshContextForTesting(1),
                         Makeup()->LandmarksForTesting(), r.poses, &v, &t, &i,
                         2, /*flipped=*/true);
         EXPECT_EQ(v, r.vertices);
         alg_->render_flip_y = false;
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.run();
    // A failed ASSERT inside a case only leaves its lambda, so this cleanup still runs and the
    // next case starts without observers.
    for (auto& o : observers_)
      Remove(o.get());
    observers_.clear();
  }
}

// The mask info stays attached to the reused record, so one pointer to it can be followed through
// all the frames below.
TEST_F(AlgMakeupTest, EyeballTypeCarriesTheEyeMask) {
  Observer* o = Add(AlgMakeup::kEyeballType);
  Faces(1, 0.f, /*size=*/400.f);  // irises of radius 8.8: 8 samples each
  RunFrame(Frame(640, 480, kAlgImageRGB, /*grey=*/0));
  auto* mask = dynamic_cast<Face3dMaskInfo*>(o->last->mask_info.get());
  ASSERT_NE(nullptr, mask);
  EXPECT_EQ(Makeup()->EyeMaskForTesting(), mask->pixels);
  EXPECT_EQ(640, mask->size.width);
  EXPECT_EQ(480, mask->size.height);
  // A black frame: the iris band reads 0, thresholds clamp to 20 / 80.
  EXPECT_EQ(20, mask->iris_low);
  EXPECT_EQ(80, mask->iris_high);
  const uint8_t* first_mask = mask->pixels;
  // Counts pixels marked 255 to show that the eye area was really filled, since a new mask starts
  // as all zeros.
  int inside = 0;
  for (int i = 0; i < 640 * 480; ++i)
    inside += first_mask[i] == 255;
  EXPECT_GT(inside, 100);

  // The same size keeps the mask; a new size replaces it and asks for a
  // new texture.
  mask->recreate = false;
  // The algorithm never lowers the flag itself, so the test does it first, in place of the mask's
  // user.
  RunFrame(Frame(640, 480, kAlgImageRGB));
  EXPECT_FALSE(mask->recreate);
  EXPECT_EQ(first_mask, Makeup()->EyeMaskForTesting());
  RunFrame(Frame(320, 240, kAlgImageRGB));
  EXPECT_TRUE(mask->recreate);
  EXPECT_EQ(320, mask->size.width);
  EXPECT_EQ(Makeup()->EyeMaskForTesting(), mask->pixels);

  // Pixels that are not three bytes each are not read: the default
  // thresholds.
  RunFrame(Frame(640, 480, kAlgImageNV12));
  // Each frame starts again from the defaults, so the 20 and 80 of the black frame do not linger.
  EXPECT_EQ(30, mask->iris_low);
  EXPECT_EQ(90, mask->iris_high);
  // Nor are absent pixels.
  RunFrame(CreateRef<AlgInputData>(engine_.get(), nullptr, AlgSize{640, 480, 0},
                                   kAlgImageRGB, 0, 0, 0.f, 0, 0, 4));
  EXPECT_EQ(30, mask->iris_low);
  EXPECT_EQ(90, mask->iris_high);
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
