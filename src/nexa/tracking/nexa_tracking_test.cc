/*
 * Checks the Kalman filter, the assignment solver, the box tracker and the One Euro step, partly
 * on small cases worked by hand and partly beside OpenCV, scipy and numpy. The comparisons use
 * seeded random input, and those with Python write arrays, run one script and read its results
 * back. Tracker tests go through a fixture that runs predict, associate and update in the order
 * the tracker needs. Error cases capture standard output and compare the printed report, including
 * its path and number.
 */
#include "nexa/tracking/nexa_tracking.h"

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <opencv2/video/tracking.hpp>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nexa/nexa_base.h"
#include "nexa/testing/stdout_capture.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"

namespace {

using nexa_test::Report;
using nexa_test::StdoutCapture;
using ::testing::ElementsAre;

// Must equal the path the library passes to nexa_report, as the expected reports are built from
// it.
constexpr char kTrackingFile[] = "face-beauty/src/tracking/nexa_tracking";

// Typed view of a matrix's data. T has to fit the element code: double for 7, float for 6.
template <typename T>
T* KalmanAt(nexa_image* m) {
  return reinterpret_cast<T*>(m->data);
}

// ---- Kalman ----

TEST(NexaKalmanTest, ScalarExample) {
  // One state, one measurement, doubles. Transition and both noises keep their initial 1, which
  // gives the numbers below.
  const nexa_kalman_params p = {1, 1, 0, 7};
  nexa_kalman* f = nexa_kalman_create(&p);
  ASSERT_NE(nullptr, f);
  // Set by hand because the measurement matrix, unlike the transition and the noises, does not
  // start as identity.
  KalmanAt<double>(f->measurement_matrix)[0] = 1;
  KalmanAt<double>(f->error_post)[0] = 1;
  ASSERT_NE(nullptr, nexa_kalman_predict(nullptr, f));
  // Predicted variance is the old variance 1 plus process noise 1.
  EXPECT_DOUBLE_EQ(2.0, KalmanAt<double>(f->error_pre)[0]);
  nexa_image* z = nexa_matrix_create(1, 1, 1, 7);
  KalmanAt<double>(z)[0] = 1;
  nexa_image* x = nexa_kalman_correct(z, f);
  ASSERT_NE(nullptr, x);
  // Gain is 2 / (2 + 1). The state then moves from 0 to 2/3 * (1 - 0), and the variance becomes (1
  // - 2/3) * 2, so all three expectations come to 2/3.
  EXPECT_DOUBLE_EQ(2.0 / 3, KalmanAt<double>(f->gain)[0]);
  EXPECT_DOUBLE_EQ(2.0 / 3, KalmanAt<double>(x)[0]);
  EXPECT_DOUBLE_EQ(2.0 / 3, KalmanAt<double>(f->error_post)[0]);
  nexa_matrix_destroy_quiet(&z);
  EXPECT_EQ(0, nexa_kalman_destroy(&f));
  EXPECT_EQ(nullptr, f);
}

TEST(NexaKalmanTest, RefusesBadParameters) {
  // One fault per entry: an element code that is neither 6 nor 7, no measurements, and no states.
  const nexa_kalman_params kBad[] = {{1, 1, 0, 5}, {1, 0, 0, 6}, {0, 1, 0, 6}};
  for (const auto& p : kBad) {
    StdoutCapture out;
    EXPECT_EQ(nullptr, nexa_kalman_create(&p));
    EXPECT_EQ(Report("Your input params are wrong!", kTrackingFile, 42),
              out.Text());
  }
}

// A product that cannot have its work buffer fails the step with the
// out-of-memory message; a filter this large takes the blocked product.
TEST(NexaKalmanTest, RefusedWorkBufferFailsTheStep) {
  const nexa_kalman_params p = {301, 1, 0, 6};
  nexa_kalman* f = nexa_kalman_create(&p);
  ASSERT_NE(nullptr, f);
  StdoutCapture out;
  // Armed only after the filter exists, so that the allocation refused is the first one inside the
  // prediction. The setting goes back to 0 right after the call, before it can affect the destroy
  // or a later test.
  nexa_fail_nth_allocation(1);
  EXPECT_EQ(nullptr, nexa_kalman_predict(nullptr, f));
  nexa_fail_nth_allocation(0);
  EXPECT_EQ(Report("Allocating memory failure! ", kTrackingFile, 300),
            out.Text());
  nexa_kalman_destroy(&f);
}

// The tracker's 7-state constant-velocity model beside OpenCV's filter over
// 100 noisy frames.
TEST(NexaKalmanTest, AgreesWithOpenCv) {
  const nexa_kalman_params p = {7, 4, 0, 7};
  nexa_kalman* f = nexa_kalman_create(&p);
  cv::KalmanFilter cvf(7, 4, 0, CV_64F);
  cv::setIdentity(cvf.transitionMatrix);
  cvf.transitionMatrix.at<double>(0, 4) = 1;
  cvf.transitionMatrix.at<double>(1, 5) = 1;
  cvf.measurementMatrix = cv::Mat::zeros(4, 7, CV_64F);
  const double q[7] = {1, 1, 1, 1, 0.01, 0.01, 0.0001};
  const double pp[7] = {10, 10, 10, 10, 10000, 10000, 10000};
  cvf.processNoiseCov = cv::Mat::zeros(7, 7, CV_64F);
  cvf.errorCovPost = cv::Mat::zeros(7, 7, CV_64F);
  cvf.measurementNoiseCov = cv::Mat::eye(4, 4, CV_64F) * 0.01;
  // Both matrices start as identity here, so they are zeroed before the diagonals are written; 49
  // * 8 is a 7 x 7 matrix of doubles.
  memset(f->error_post->data, 0, 49 * 8);
  memset(f->process_noise->data, 0, 49 * 8);
  for (int i = 0; i < 7; ++i) {
    cvf.processNoiseCov.at<double>(i, i) = q[i];
    cvf.errorCovPost.at<double>(i, i) = pp[i];
    KalmanAt<double>(f->process_noise)[i * 7 + i] = q[i];
    KalmanAt<double>(f->error_post)[i * 7 + i] = pp[i];
  }
  // Both sides hold 7 x 7 doubles in row order, so the transition can be copied as one block.
  memcpy(f->transition->data, cvf.transitionMatrix.data, 49 * 8);
  for (int i = 0; i < 4; ++i) {
    cvf.measurementMatrix.at<double>(i, i) = 1;
    KalmanAt<double>(f->measurement_matrix)[i * 7 + i] = 1;
    KalmanAt<double>(f->measurement_noise)[i * 4 + i] = 0.01;
  }
  // Centre (100, 80), area 400, aspect 1: a 20 x 20 box. The other three states start at zero on
  // both sides.
  const double start[4] = {100, 80, 400, 1};
  for (int i = 0; i < 4; ++i)
    cvf.statePost.at<double>(i) = KalmanAt<double>(f->state_post)[i] = start[i];
  // The fixed seed repeats the same noise in each run.
  std::mt19937 rng(4);
  std::normal_distribution<double> noise(0, 2);
  nexa_image* z = nexa_matrix_create(4, 1, 1, 7);
  cv::Mat cz(4, 1, CV_64F);
  for (int frame = 0; frame < 100; ++frame) {
    ASSERT_NE(nullptr, nexa_kalman_predict(nullptr, f));
    cvf.predict();
    // The chained assignment gives both filters the same noisy value from a single draw. The
    // centre moves by 1.5 per frame, so x is near 115 at frame 10, while area and aspect stay
    // level. Aspect noise is scaled by 0.01, since its true value is only 1.
    for (int i = 0; i < 4; ++i)
      cz.at<double>(i) = KalmanAt<double>(z)[i] =
          start[i] + (i < 2 ? 1.5 * frame : 0) +
          noise(rng) * (i == 3 ? 0.01 : 1);
    nexa_image* x = nexa_kalman_correct(z, f);
    ASSERT_NE(nullptr, x);
    cvf.correct(cz);
    // The tolerance grows with the state: near 400 it is about 0.004, near 0 it is 0.00001.
    for (int i = 0; i < 7; ++i)
      ASSERT_NEAR(cvf.statePost.at<double>(i), KalmanAt<double>(x)[i],
                  1e-5 * (1 + fabs(KalmanAt<double>(x)[i])))
          << "frame " << frame << " state " << i;
  }
  nexa_matrix_destroy_quiet(&z);
  nexa_kalman_destroy(&f);
}

// ---- assignment ----

std::vector<int32_t> AssignmentPairs(const nexa_assignment* a) {
  return std::vector<int32_t>(a->pairs, a->pairs + 2 * a->count);
}

// Float matrix filled row by row from `v`, which must hold h * w values. The caller destroys it.
nexa_image* CostOf(int h, int w, const std::vector<float>& v) {
  nexa_image* m = nexa_matrix_create(h, w, 1, 6);
  memcpy(m->data, v.data(), v.size() * sizeof(float));
  return m;
}

TEST(NexaAssignmentTest, TiesAndShapes) {
  // All-equal costs settle on the diagonal, and with a single column the tie goes to row 0. The
  // maximizing case picks 9 + 8 + 7 = 24. In the 3 x 2 case column 0 takes row 1 at cost 0 and
  // column 1 takes row 0 at cost 1, leaving row 2 out.
  struct Case {
    int h, w;
    std::vector<float> cost;
    int maximize;
    std::vector<int32_t> pairs;
  } kCases[] = {
      {3, 3, std::vector<float>(9, 1.0f), 0, {0, 0, 1, 1, 2, 2}},
      {2, 1, {5, 5}, 1, {0, 0}},
      {3, 3, {1, 9, 2, 8, 1, 2, 1, 2, 7}, 1, {0, 1, 1, 0, 2, 2}},
      // Transposed work: pairs come in the input's column order.
      {3, 2, {5, 1, 0, 9, 2, 3}, 0, {1, 0, 0, 1}},
  };
  for (const auto& c : kCases) {
    nexa_image* m = CostOf(c.h, c.w, c.cost);
    nexa_assignment* a = nexa_linear_assignment(m, c.maximize);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(c.pairs, AssignmentPairs(a));
    nexa_free(a);
    nexa_matrix_destroy_quiet(&m);
  }
}

TEST(NexaAssignmentTest, InfeasibleOnlyWhenEveryReducedCostIsInfinite) {
  const float inf = INFINITY;
  {
    // Each row and column still has one finite entry, so the pairs costing 1 and 2 form a complete
    // assignment and nothing is printed.
    nexa_image* m = CostOf(2, 2, {inf, 1, 2, inf});
    StdoutCapture out;
    nexa_assignment* a = nexa_linear_assignment(m, 0);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ((std::vector<int32_t>{0, 1, 1, 0}), AssignmentPairs(a));
    EXPECT_EQ("", out.Text());
    nexa_free(a);
    nexa_matrix_destroy_quiet(&m);
  }
  // Column 1 is infinite throughout, so one of the two rows could only be given an infinite cost.
  nexa_image* m = CostOf(2, 2, {1, inf, 2, inf});
  StdoutCapture out;
  EXPECT_EQ(nullptr, nexa_linear_assignment(m, 0));
  EXPECT_EQ("infeasible cost matrix\n", out.Text());
  nexa_matrix_destroy_quiet(&m);
}

TEST(NexaAssignmentTest, AgreesWithScipy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "scipy"}));
  std::mt19937 rng(8);
  // Continuous random costs make ties unlikely, so the pairs themselves can be compared and not
  // just their total cost.
  std::uniform_real_distribution<float> d(0, 100);
  const int kShapes[][2] = {{5, 5}, {4, 9}, {9, 4}, {12, 12}};
  test::PyOracle py;
  std::string script =
      "import numpy as np\nfrom scipy.optimize import linear_sum_assignment\n";
  std::vector<std::vector<int32_t>> ours;
  int idx = 0;
  for (const auto& s : kShapes)
    for (int maximize : {0, 1}) {
      std::vector<float> v(s[0] * s[1]);
      for (auto& x : v)
        x = d(rng);
      nexa_image* m = CostOf(s[0], s[1], v);
      nexa_assignment* a = nexa_linear_assignment(m, maximize);
      ASSERT_NE(nullptr, a);
      // Ours in the input's row order, as scipy gives them.
      std::vector<std::pair<int32_t, int32_t>> p;
      for (int k = 0; k < a->count; ++k)
        p.push_back({a->pairs[2 * k], a->pairs[2 * k + 1]});
      // For matrices with more rows than columns our pairs come in column order, so they are
      // sorted by row before the comparison.
      std::sort(p.begin(), p.end());
      std::vector<int32_t> flat;
      for (auto& q : p) {
        flat.push_back(q.first);
        flat.push_back(q.second);
      }
      ours.push_back(flat);
      nexa_free(a);
      nexa_matrix_destroy_quiet(&m);
      const std::string n = std::to_string(idx++);
      ASSERT_TRUE(py.PutFloat32("c" + n, v, {s[0], s[1]}));
      // Each case adds its own lines to one script, which runs once after the loop, so Python
      // starts a single time for all eight cases.
      script += "r, c = linear_sum_assignment(np.load('c" + n +
                ".npy'), maximize=" + (maximize ? "True" : "False") +
                ")\nnp.save('p" + n + ".npy', np.stack([r, c], 1).ravel())\n";
    }
  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  for (int i = 0; i < idx; ++i) {
    const auto want = py.GetAsDoubles("p" + std::to_string(i));
    // The results come back as doubles and are converted to int32_t to compare as indices.
    EXPECT_EQ(std::vector<int32_t>(want.begin(), want.end()), ours[i]) << i;
  }
}

// ---- tracker ----

class TrackerFixture {
 public:
  // Owns a tracker for the length of a test. `user` is the number of user-data bytes per track,
  // passed as a float as the config expects.
  explicit TrackerFixture(int max_age, int min_hits = 3, float user = 0) {
    const nexa_tracker_config c = {max_age, min_hits, 0.1f, user};
    t = nexa_tracker_create(&c);
  }
  ~TrackerFixture() { nexa_tracker_destroy(&t); }
  // One frame: predict, associate, update; the ids given to the detections.
  std::vector<int32_t> Frame(const std::vector<float>& dets) {
    // A detection is a record of five floats, so the vector's length divided by 5 is the number of
    // detections.
    const int n = int(dets.size() / 5);
    nexa_track_list* l = nexa_tracker_predict(t);
    EXPECT_NE(nullptr, l);
    std::vector<float> boxes;
    // Predicted boxes have four floats, while the association steps by five, so each one gets a
    // score of 1 appended.
    for (int i = 0; i < l->count; ++i) {
      boxes.insert(boxes.end(), l->boxes + 4 * i, l->boxes + 4 * i + 4);
      boxes.push_back(1);
    }
    nexa_association* a = nullptr;
    if (n > 0 && l->count > 0) {
      a = nexa_tracker_associate(dets.data(), n, boxes.data(), l->count, 0.1f);
    } else {
      // The association refuses zero detections or zero tracks, so those frames get one built by
      // hand, in which all detections are unmatched.
      a = nexa_association_create(0, n);
      for (int i = 0; i < n; ++i)
        a->unmatched[i] = i;
    }
    std::vector<int32_t> ids(n);
    EXPECT_EQ(0,
              nexa_tracker_update(dets.data(), ids.data(), nullptr, n, a, t));
    nexa_association_destroy(&a);
    nexa_track_list_destroy(&l);
    return ids;
  }
  // Ids in array order, including tracks that were missed but are not yet stale.
  std::vector<int32_t> Ids() const {
    std::vector<int32_t> v;
    for (int i = 0; i < t->count; ++i)
      v.push_back(t->tracks[i]->id);
    return v;
  }
  nexa_tracker* t;
};

// The three boxes lie so far apart that even their fivefold enlargements do not overlap: in x, A
// reaches from -10 to 40, B from 160 to 260 and C from 380 to 430. A detection of one can
// therefore not match a track of another.
const std::vector<float> kBoxA = {10, 10, 20, 20, 1};
const std::vector<float> kBoxB = {200, 200, 220, 230, 1};
const std::vector<float> kBoxC = {400, 50, 410, 70, 1};

std::vector<float> JoinBoxes(std::initializer_list<std::vector<float>> boxes) {
  std::vector<float> v;
  for (const auto& b : boxes)
    v.insert(v.end(), b.begin(), b.end());
  return v;
}

TEST(NexaTrackerTest, NewTracksAndMatches) {
  TrackerFixture f(1);
  // A tracker without tracks returns an empty list, not null, and still counts the frame.
  nexa_track_list* l = nexa_tracker_predict(f.t);
  ASSERT_NE(nullptr, l);
  EXPECT_EQ(0, l->count);
  EXPECT_EQ(1, nexa_tracker_frame_count(f.t));
  nexa_track_list_destroy(&l);
  EXPECT_THAT(f.Frame(JoinBoxes({kBoxA, kBoxB, kBoxC})), ElementsAre(0, 1, 2));
  // Same boxes again: every detection keeps its track.
  EXPECT_THAT(f.Frame(JoinBoxes({kBoxC, kBoxA, kBoxB})), ElementsAre(2, 0, 1));
  // Two detections of one box: detection 0 keeps the track, 1 starts one.
  TrackerFixture g(1);
  // The first frame creates track 0. In the next, both detections overlap it equally, but one
  // track can be paired only once, so the other detection starts track 1.
  g.Frame(kBoxA);
  EXPECT_THAT(g.Frame(JoinBoxes({kBoxA, kBoxA})), ElementsAre(0, 1));

  StdoutCapture out;
  EXPECT_EQ(nullptr,
            nexa_tracker_associate(kBoxA.data(), 1, kBoxA.data(), 0, 0.1f));
  EXPECT_EQ(Report("Your input params are wrong!", kTrackingFile, 1196),
            out.Text());
}

TEST(NexaTrackerTest, MissedTracksLiveForTheMaximumAge) {
  {
    TrackerFixture f(0);
    // With maximum age 0 the next prediction raises both ages to 1. Only A is measured and returns
    // to 0, so B is removed in the same frame.
    f.Frame(JoinBoxes({kBoxA, kBoxB}));
    f.Frame(kBoxA);
    EXPECT_THAT(f.Ids(), ElementsAre(0));
  }
  TrackerFixture f(2);
  // B and C are then missed twice, which brings their age to 2, not above the maximum. The third
  // miss makes it 3, and they go.
  f.Frame(JoinBoxes({kBoxA, kBoxB, kBoxC}));
  f.Frame(kBoxA);
  f.Frame(kBoxA);
  EXPECT_THAT(f.Ids(), ElementsAre(0, 1, 2));
  f.Frame(kBoxA);
  EXPECT_THAT(f.Ids(), ElementsAre(0));
}

// The confirmation rule as built: a just-measured track is listed when its
// streak reaches the minimum hits, or while the frame count is not below
// its streak; after the first frame the second clause admits new tracks
// at once, so minimum hits has no effect then.
TEST(NexaTrackerTest, ConfirmationRuleAsBuilt) {
  TrackerFixture f(1, 3);
  // Before any prediction (frame count 0) a new track is not listed.
  std::vector<int32_t> ids(1);
  // Built by hand because Frame() predicts first, and this part needs the frame count to stay 0.
  // The new track's streak of 1 then reaches neither the minimum of 3 nor the frame count.
  nexa_association* a = nexa_association_create(0, 1);
  a->unmatched[0] = 0;
  ASSERT_EQ(0,
            nexa_tracker_update(kBoxA.data(), ids.data(), nullptr, 1, a, f.t));
  nexa_association_destroy(&a);
  nexa_track_list* l = nexa_tracker_get_tracks(f.t);
  EXPECT_EQ(0, l->count);
  nexa_track_list_destroy(&l);
  // After one prediction a track born now (streak 1 <= frame count 1) is.
  f.Frame(kBoxB);
  // Track 0 is still held after one miss at maximum age 1, but it was not measured in this frame,
  // so only the new track with id 1 is listed.
  l = nexa_tracker_get_tracks(f.t);
  ASSERT_EQ(1, l->count);
  EXPECT_EQ(1, l->ids[0]);
  nexa_track_list_destroy(&l);
}

TEST(NexaTrackerTest, CapacityDoublesKeepingUserData) {
  // Maximum age 0 lets one prediction without a measurement remove a track, and 4 bytes of user
  // data per track show whether the slots move correctly.
  TrackerFixture f(0, 1, 4);
  std::vector<float> dets;
  // Negative ids ask for new tracks, which get 0 to 129 in order. 130 is just past the initial
  // capacity of 128, so the arrays double once.
  std::vector<int32_t> ids(130, -1);
  std::vector<std::vector<uint8_t>> data(130);
  std::vector<const uint8_t*> user(130);
  for (int i = 0; i < 130; ++i) {
    const float x = 30.0f * i;
    dets.insert(dets.end(), {x, 0, x + 10, 10, 1});
    // Four bytes that differ for each i, so a slot that ended up with the wrong track would show.
    data[i] = {uint8_t(i), uint8_t(i + 1), uint8_t(i + 2), uint8_t(i + 3)};
    user[i] = data[i].data();
  }
  ASSERT_EQ(0, nexa_tracker_update_by_id(dets.data(), ids.data(), nullptr, 130,
                                         user.data(), f.t));
  EXPECT_EQ(256, f.t->capacity);
  ASSERT_EQ(130, f.t->count);
  for (int i = 0; i < 130; ++i)
    ASSERT_EQ(0, memcmp(f.t->user_data + 4 * i, data[i].data(), 4)) << i;
  // Keep only the odd ids: slots follow their tracks as the array closes up.
  nexa_track_list* l = nexa_tracker_predict(f.t);
  // Only the ageing done by the prediction is wanted: each track now stands at 1 and is removed
  // unless it is measured next.
  nexa_track_list_destroy(&l);
  std::vector<float> odd;
  std::vector<int32_t> odd_ids;
  for (int i = 1; i < 130; i += 2) {
    odd.insert(odd.end(), dets.begin() + 5 * i, dets.begin() + 5 * i + 5);
    odd_ids.push_back(i);
  }
  // Passing no user data leaves the slots' bytes as they were, so what is checked below is what
  // was moved.
  ASSERT_EQ(0, nexa_tracker_update_by_id(odd.data(), odd_ids.data(), nullptr,
                                         65, nullptr, f.t));
  ASSERT_EQ(65, f.t->count);
  for (int k = 0; k < 65; ++k) {
    // Surviving track k was track 2k + 1 before, for example 64 was 129, and its bytes must have
    // come along.
    EXPECT_EQ(2 * k + 1, f.t->tracks[k]->id);
    ASSERT_EQ(0, memcmp(f.t->user_data + 4 * k, data[2 * k + 1].data(), 4));
  }
  // An id that names no track.
  const int32_t missing = 1000;
  StdoutCapture out;
  // 32 is the value of NEXA_RET_ERR_UNKNOWN, which the update returns for an id it cannot find.
  // The capture takes up the report printed with it.
  EXPECT_EQ(32, nexa_tracker_update_by_id(kBoxA.data(), &missing, nullptr, 1,
                                          nullptr, f.t));
}

TEST(NexaTrackerTest, OneEuroStep) {
  const nexa_one_euro_params p = {1.0f / 30, 1.0f, 1.0f, 0.007f};
  // Starts away from zero, so that the check for 0 proves the derivative was written.
  float d = 5;
  EXPECT_EQ(0.0f, nexa_one_euro_filter(&p, &d, 0, 0, 0));
  EXPECT_EQ(0.0f, d);
  // The formula in double precision for a moving value.
  const double te = 1.0 / 30, rd = te * 6.2831852, ad = rd / (rd + 1);
  // Here ad is about 0.173 and dx about 5.61, so the cutoff rises from 1 to about 1.039 and the
  // filtered value is about 1.179. As dx is positive, the formula below can leave out the absolute
  // value.
  const double dx = ad * ((2.0 - 1.0) / te) + (1 - ad) * 0.5;
  const double r = te * ((1.0 + 0.007 * dx) * 6.2831852), a = r / (r + 1);
  EXPECT_NEAR(a * 2.0 + (1 - a) * 1.0, nexa_one_euro_filter(&p, &d, 2, 1, 0.5f),
              1e-6);
  EXPECT_NEAR(dx, d, 1e-4);
}

}  // namespace

namespace {

// A smoothed sequence, state carried from step to step, beside numpy's
// float32 evaluation of the same formula.
TEST(NexaTrackerTest, OneEuroSequenceAgreesWithNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  std::mt19937 rng(12);
  std::normal_distribution<float> d(0, 3);
  std::vector<float> values(50), ours;
  float prev = 0, deriv = 0, x = 0;
  // A larger beta than in the single step, so that the cutoff depends more strongly on the
  // derivative as the values climb.
  const nexa_one_euro_params p = {1.0f / 30, 1.0f, 0.5f, 0.05f};
  for (auto& v : values) {
    x += 1.0f;
    v = x + d(rng);
    // Output and derivative are fed back as the next step's state, so a difference in one step
    // would carry into those after it.
    prev = nexa_one_euro_filter(&p, &deriv, v, prev, deriv);
    ours.push_back(prev);
  }
  test::PyOracle py;
  ASSERT_TRUE(py.PutFloat32("v", values, {50}));
  std::string error;
  // The script keeps its state in float32 and widens to float64 only where the C++ does, so the
  // rounding follows the same path. The constants must match the parameters above.
  ASSERT_TRUE(py.Run(
      "import numpy as np\n"
      "f = np.float32\n"
      "te, dc, mc, beta = f(1/30), f(1.0), f(0.5), f(0.05)\n"
      "prev, der, out = f(0), f(0), []\n"
      "for v in np.load('v.npy'):\n"
      "  rd = f(np.float64(te) * (np.float64(dc) * 6.2831852))\n"
      "  ad = rd / (rd + f(1))\n"
      "  der = ad * ((v - prev) / te) + (f(1) - ad) * der\n"
      "  c = f(np.float64(mc) + np.float64(beta) * abs(np.float64(der)))\n"
      "  r = f(np.float64(te) * (np.float64(c) * 6.2831852))\n"
      "  a = r / (r + f(1))\n"
      "  prev = a * v + (f(1) - a) * prev\n"
      "  out.append(prev)\n"
      "np.save('y.npy', np.array(out, dtype=np.float32))\n",
      &error))
      << error;
  const auto want = py.GetAsDoubles("y");
  ASSERT_EQ(want.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i)
    EXPECT_NEAR(want[i], ours[i], 1e-4 * (1 + fabs(want[i]))) << i;
}

}  // namespace
