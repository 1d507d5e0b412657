// The multi-target box tracker and the One Euro step.
#include <math.h>
#include <string.h>

#include "nexa/nexa_base.h"
#include "nexa/tracking/nexa_tracking.h"

namespace {

// Path handed to nexa_report with each message from here. The tests compare the printed report
// with this same text, so the two must change together.
constexpr const char kNexaTrackerFile[] =
    "face-beauty/src/tracking/nexa_tracking";
// Element code for 32-bit float matrices. Values() casts matrix data to float*, so matrices
// reached through it have to be created with this code.
constexpr uint32_t kTrackerF32 = 6;
constexpr int kInitialCapacity = 128;

// Views the matrix bytes as floats without checking the element code; the caller must pass a float
// matrix.
float* Values(nexa_image* m) {
  return reinterpret_cast<float*>(m->data);
}

// (x1, y1, x2, y2) -> (cx, cy, area, aspect).
void BoxToMeasurement(const float* box, float* z) {
  // The sides are clamped to at least 1e-7 so that an empty or inverted box still gives a positive
  // area and a finite aspect. For (10, 10, 20, 30) the sides are 10 and 20, and z becomes (15, 20,
  // 200, 0.5).
  const float d1 = box[2] - box[0], d2 = box[3] - box[1];
  const float w = d1 > 1e-7f ? d1 : 1e-7f;
  const float h = d2 > 1e-7f ? d2 : 1e-7f;
  z[0] = box[0] + w / 2.0f;
  z[1] = box[1] + h / 2.0f;
  z[2] = w * h;
  z[3] = w / h;
}

// Inverse of BoxToMeasurement for the first four state values. Area times aspect is w * h * w / h,
// that is w squared, so the root gives the width and area / width the height. With (15, 20, 200,
// 0.5) the root of 100 is 10, the height is 20, and the box is (10, 10, 20, 30).
void StateToBox(const float* x, float* box) {
  const float root = sqrtf(x[2] * x[3]);
  // A negative product makes sqrtf return NaN, and NaN > 1e-7f is false, so that case also takes
  // the floor and the division below never sees zero or NaN as divisor.
  const float w = root > 1e-7f ? root : 1e-7f;
  const float h = x[2] / w;
  box[0] = x[0] - w / 2.0f;
  box[1] = x[1] - h / 2.0f;
  box[2] = box[0] + w;
  box[3] = box[1] + h;
}

// Turns `m` into a diagonal matrix from m->height values. Elements are addressed with rows exactly
// m->width floats apart, so the matrix must have no row padding.
void SetDiagonal(nexa_image* m, const float* values) {
  float* d = Values(m);
  // The noise matrices start as identity, and all old entries have to go before the new diagonal
  // is written.
  memset(d, 0, static_cast<size_t>(m->height * m->row_length0));
  for (int i = 0; i < m->height; ++i)
    d[i * m->width + i] = values[i];
}

// Measures `track` with `detection` and corrects its filter.
int Measure(nexa_track* track, const float* detection) {
  // Returning to 0 marks the track as seen in this frame: RemoveStale keeps it and
  // nexa_tracker_get_tracks may list it. The counters are changed before the filter runs, so they
  // stay changed when the correction fails.
  track->time_since_update = 0;
  track->hits += 1;
  track->hit_streak += 1;
  BoxToMeasurement(detection, Values(track->measurement));
  return nexa_kalman_correct(track->measurement, track->filter)
             ? NEXA_RET_OK
             : NEXA_RET_ERR_UNKNOWN;
}

// Doubles the track array and the user-data buffer, keeping both.
int Grow(nexa_tracker* t) {
  // Having room for one more track is enough, since AddTrack calls this before each single append.
  if (t->count < t->capacity)
    return NEXA_RET_OK;
  // The doubling is done in 64 bits so that it can be compared with INT32_MAX before it is
  // narrowed back to the int32_t capacity.
  const int64_t capacity = int64_t{t->capacity} * 2;
  if (capacity > INT32_MAX)
    return NEXA_RET_ERR_MEM;
  // Both new blocks are obtained before either old one is released. If one cannot be had, the
  // tracker keeps its old arrays and capacity and stays usable.
  auto* tracks = static_cast<nexa_track**>(
      nexa_calloc_array(capacity, sizeof(nexa_track*)));
  uint8_t* data = nullptr;
  if (tracks && t->user_length > 0) {
    data = static_cast<uint8_t*>(nexa_calloc_array(capacity, t->user_length));
    if (!data) {
      nexa_free(tracks);
      tracks = nullptr;
    }
  }
  if (!tracks)
    return NEXA_RET_ERR_MEM;
  memcpy(tracks, t->tracks, sizeof(nexa_track*) * t->count);
  nexa_free(t->tracks);
  t->tracks = tracks;
  if (data) {
    memcpy(data, t->user_data, static_cast<size_t>(t->count * t->user_length));
    nexa_free(t->user_data);
    t->user_data = data;
  }
  t->capacity = static_cast<int32_t>(capacity);
  return NEXA_RET_OK;
}

// Address of slot i, or null when the tracker carries no user data. Pointers from here go stale
// when Grow replaces the buffer.
uint8_t* Slot(nexa_tracker* t, int64_t i) {
  return t->user_data ? t->user_data + i * t->user_length : nullptr;
}

// Appends a track for `detection` with `id`; its user-data slot gets
// `user` when both exist.
int AddTrack(nexa_tracker* t,
             const float* detection,
             int32_t id,
             const uint8_t* user) {
  // Growing comes first because slot t->count, written below, exists only while count is less than
  // capacity.
  if (Grow(t) != NEXA_RET_OK)
    return NEXA_RET_ERR_MEM;
  nexa_track* track = nexa_track_create(detection, id);
  if (!track)
    return NEXA_RET_ERR_MEM;
  // The slot index is the count before the increment, which is the index the new track gets.
  // `user` must point to at least user_length bytes.
  if (user && Slot(t, t->count))
    memcpy(Slot(t, t->count), user, static_cast<size_t>(t->user_length));
  t->tracks[t->count++] = track;
  return NEXA_RET_OK;
}

// Removes every track unmeasured for longer than the maximum age; the
// others keep their order and their user-data slots move with them.
void RemoveStale(nexa_tracker* t) {
  int32_t kept = 0;
  for (int32_t i = 0; i < t->count; ++i) {
    nexa_track* track = t->tracks[i];
    // The comparison is strict, so max_age is the number of missed frames a track survives. With
    // max_age 2, a track missed three times in a row has time_since_update 3 and is removed; with
    // 0, a single miss is enough.
    if (track->time_since_update > t->config.max_age) {
      nexa_track_destroy(&track);
      continue;
    }
    // Slots move down to a lower index only, and `kept` never passes `i`, so no slot still to be
    // read is overwritten.
    if (kept != i && t->user_data)
      memmove(Slot(t, kept), Slot(t, i), static_cast<size_t>(t->user_length));
    t->tracks[kept++] = track;
  }
  t->count = kept;
}

}  // namespace

// Builds a track whose filter starts at the detection's centre, area and aspect, with one hit
// already counted. time_since_update and age are not set here and rely on the zeroed allocation,
// so a new track counts as just measured. The caller owns the result.
nexa_track* nexa_track_create(const float* detection, int32_t id) {
  if (!detection) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaTrackerFile, 986);
    return nullptr;
  }
  auto* track =
      static_cast<nexa_track*>(nexa_calloc_array(1, sizeof(nexa_track)));
  const nexa_kalman_params kp = {7, 4, 0, kTrackerF32};
  if (track) {
    track->filter = nexa_kalman_create(&kp);
    track->measurement = nexa_matrix_create(4, 1, 1, kTrackerF32);
  }
  if (!track || !track->filter || !track->measurement) {
    // The destroy call accepts a null track as well as one that was only partly built, so a single
    // path covers each failed allocation.
    nexa_track_destroy(&track);
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaTrackerFile, 986);
    return nullptr;
  }
  nexa_kalman* f = track->filter;
  float* F = Values(f->transition);
  // On top of the identity transition, states 4 and 5 are added to the centre x and y at each
  // prediction. A centre x of 100 with state 4 at 1.5 is predicted at 101.5.
  F[0 * 7 + 4] = 1.0f;
  F[1 * 7 + 5] = 1.0f;
  float* H = Values(f->measurement_matrix);
  for (int i = 0; i < 4; ++i)
    H[i * 7 + i] = 1.0f;
  const float r[4] = {0.01f, 0.01f, 0.01f, 0.01f};
  // The starting uncertainty of the last three states is 10000 against 10 for the measured ones,
  // so the first corrections can move those states quickly away from their starting values.
  const float p[7] = {10, 10, 10, 10, 10000, 10000, 10000};
  const float q[7] = {1, 1, 1, 1, 0.01f, 0.01f, 0.0001f};
  SetDiagonal(f->measurement_noise, r);
  SetDiagonal(f->error_post, p);
  SetDiagonal(f->process_noise, q);
  // Fills only the first four of the seven states; the other three keep what nexa_kalman_create
  // left in them.
  BoxToMeasurement(detection, Values(f->state_post));
  track->id = id;
  track->hits = 1;
  track->hit_streak = 1;
  return track;
}

// Releases the filter, the measurement and the track, then clears the caller's pointer, so a
// second call through the same pointer does nothing.
void nexa_track_destroy(nexa_track** track) {
  if (!track || !*track)
    return;
  nexa_kalman_destroy(&(*track)->filter);
  if ((*track)->measurement)
    nexa_matrix_destroy_quiet(&(*track)->measurement);
  nexa_free(*track);
  *track = nullptr;
}

// Advances one track by a frame and writes its predicted box, four floats, to `box`. It ages the
// track as well, so it should run once per frame and before any measurement of that frame.
int nexa_track_predict(float* box, nexa_track* track) {
  if (!box || !track)
    return NEXA_RET_ERR_PARA;
  float* post = Values(track->filter->state_post);
  if (post[2] + post[6] <= 0.0f)
    post[6] = 0.0f;
  // The counters below are touched only after this succeeds, so a failed prediction does not age
  // the track.
  nexa_image* pre = nexa_kalman_predict(nullptr, track->filter);
  if (!pre)
    return NEXA_RET_ERR_UNKNOWN;
  track->age += 1;
  // time_since_update still holds the value from before this frame, so a positive value means the
  // previous frame brought no measurement. A single miss therefore leaves the streak alone until
  // the next prediction: that one finds 1 here and resets the streak to 0.
  if (track->time_since_update > 0)
    track->hit_streak = 0;
  track->time_since_update += 1;
  float* x = Values(pre);
  float b[4];
  // The predicted state goes to a box and back, in place, so that its first four values carry the
  // clamped, positive width and height. The reported box is then computed from the adjusted state,
  // which keeps the two in agreement.
  StateToBox(x, b);
  BoxToMeasurement(b, x);
  StateToBox(x, box);
  return NEXA_RET_OK;
}

nexa_tracker* nexa_tracker_create(const nexa_tracker_config* config) {
  // The float checks are written as negated ranges so that NaN, for which each comparison is
  // false, is refused too. The upper bound on user_data_length also keeps the conversion to
  // int64_t below within range.
  if (!config || config->max_age < 0 || config->min_hits < 1 ||
      !(config->iou_threshold >= 0.0f && config->iou_threshold < 1.0f) ||
      !(config->user_data_length >= 0.0f &&
        config->user_data_length < 1073741824.0f)) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaTrackerFile, 1034);
    return nullptr;
  }
  auto* t =
      static_cast<nexa_tracker*>(nexa_calloc_array(1, sizeof(nexa_tracker)));
  // The fraction is dropped: 4.9 gives 4 bytes per track, and 0.5 gives 0, which means no
  // user-data buffer at all.
  const int64_t length = static_cast<int64_t>(config->user_data_length);
  if (t) {
    t->config = *config;
    t->capacity = kInitialCapacity;
    t->user_length = length;
    t->tracks = static_cast<nexa_track**>(
        nexa_calloc_array(kInitialCapacity, sizeof(nexa_track*)));
    if (length > 0)
      t->user_data =
          static_cast<uint8_t*>(nexa_calloc_array(kInitialCapacity, length));
  }
  // A null user_data is an error only when a length was asked for; with length 0 it is the normal
  // state that Slot tests for.
  if (!t || !t->tracks || (length > 0 && !t->user_data)) {
    nexa_tracker_destroy(&t);
    nexa_report(nexa_message(NEXA_RET_ERR_MEM), kNexaTrackerFile, 1067);
    return nullptr;
  }
  return t;
}

// Also cleans up after a failed nexa_tracker_create, which is why the loop checks that t->tracks
// exists. Lists and associations handed out earlier are separate blocks that their holders must
// free.
int nexa_tracker_destroy(nexa_tracker** tracker) {
  if (!tracker || !*tracker)
    return NEXA_RET_ERR_PARA;
  nexa_tracker* t = *tracker;
  for (int32_t i = 0; t->tracks && i < t->count; ++i)
    nexa_track_destroy(&t->tracks[i]);
  nexa_free(t->tracks);
  nexa_free(t->user_data);
  nexa_free(t);
  *tracker = nullptr;
  return NEXA_RET_OK;
}

nexa_track_list* nexa_track_list_create(int32_t count, int64_t user_length) {
  if (count < 0 || user_length < 0)
    return nullptr;
  auto* l = static_cast<nexa_track_list*>(
      nexa_calloc_array(1, sizeof(nexa_track_list)));
  if (!l)
    return nullptr;
  l->count = count;
  l->user_length = user_length;
  // An empty list still gets room for one entry, so that count 0 yields valid arrays and a null
  // array can only mean a failed allocation.
  const int64_t n = count > 0 ? count : 1;
  l->boxes = static_cast<float*>(nexa_calloc_array(n * 4, sizeof(float)));
  l->ids = static_cast<int32_t*>(nexa_calloc_array(n, sizeof(int32_t)));
  l->time_since_update =
      static_cast<int32_t*>(nexa_calloc_array(n, sizeof(int32_t)));
  if (user_length > 0)
    l->user_data = static_cast<uint8_t*>(nexa_calloc_array(n, user_length));
  if (!l->boxes || !l->ids || !l->time_since_update ||
      (user_length > 0 && !l->user_data)) {
    nexa_track_list_destroy(&l);
    return nullptr;
  }
  return l;
}

int nexa_track_list_destroy(nexa_track_list** list) {
  if (!list || !*list)
    return NEXA_RET_ERR_PARA;
  nexa_free((*list)->boxes);
  nexa_free((*list)->ids);
  nexa_free((*list)->time_since_update);
  nexa_free((*list)->user_data);
  nexa_free(*list);
  *list = nullptr;
  return NEXA_RET_OK;
}

// Predicts each track and returns boxes, ids, ages and copies of the user data in track order.
// That order matters: entry i is t->tracks[i], and nexa_tracker_update takes the track half of a
// match as such an index. The caller owns the list.
nexa_track_list* nexa_tracker_predict(nexa_tracker* t) {
  if (!t)
    return nullptr;
  nexa_track_list* l = nexa_track_list_create(t->count, t->user_length);
  if (!l)
    return nullptr;
  for (int32_t i = 0; i < t->count; ++i) {
    nexa_track* track = t->tracks[i];
    // A box takes four floats here, while nexa_tracker_associate steps through records of five, so
    // the caller has to repack them in between.
    if (nexa_track_predict(l->boxes + 4 * i, track) != NEXA_RET_OK) {
      nexa_track_list_destroy(&l);
      return nullptr;
    }
    l->ids[i] = track->id;
    l->time_since_update[i] = track->time_since_update;
    if (l->user_data)
      memcpy(l->user_data + i * t->user_length, Slot(t, i),
             static_cast<size_t>(t->user_length));
  }
  // Counted only after all tracks were predicted, and also when there are none.
  // nexa_tracker_get_tracks compares this count with the hit streaks.
  t->frame_count += 1;
  return l;
}

// Allocates the arrays for the given counts but does not choose their contents; the caller has to
// write the indices before passing the result to nexa_tracker_update.
nexa_association* nexa_association_create(int32_t match_count,
                                          int32_t unmatched_count) {
  if (match_count < 0 || unmatched_count < 0)
    return nullptr;
  auto* a = static_cast<nexa_association*>(
      nexa_calloc_array(1, sizeof(nexa_association)));
  if (!a)
    return nullptr;
  a->match_count = match_count;
  a->unmatched_count = unmatched_count;
  // Two values per match, multiplied in 64 bits so that a large count does not overflow. Zero
  // counts still allocate, so null always signals failure.
  a->matches = static_cast<int32_t*>(
      nexa_calloc_array(2 * int64_t{match_count > 0 ? match_count : 1}, 4));
  a->unmatched = static_cast<int32_t*>(
      nexa_calloc_array(unmatched_count > 0 ? unmatched_count : 1, 4));
  if (!a->matches || !a->unmatched) {
    nexa_association_destroy(&a);
    return nullptr;
  }
  return a;
}

int nexa_association_destroy(nexa_association** a) {
  if (!a || !*a)
    return NEXA_RET_ERR_PARA;
  nexa_free((*a)->matches);
  nexa_free((*a)->unmatched);
  nexa_free(*a);
  *a = nullptr;
  return NEXA_RET_OK;
}

namespace {

// Edges of an enlarged box. Enlarge returns them by position, so the order of the fields has to
// match its return statement.
struct Enlarged {
  float l, r, t, b;
};

// Scales a box to five times its width and height about its centre. For (10, 10, 20, 20) the
// centre is 15 and the half side 25, so both axes run from -10 to 40. Only the first four floats
// of the record are read.
Enlarged Enlarge(const float* box) {
  const float cx = (box[0] + box[2]) * 0.5f;
  const float hx = ((box[2] - box[0]) * 5.0f) * 0.5f;
  const float cy = (box[1] + box[3]) * 0.5f;
  const float hy = ((box[3] - box[1]) * 5.0f) * 0.5f;
  return {cx - hx, cx + hx, cy - hy, cy + hy};
}

}  // namespace

// Pairs detections with tracks so that the total overlap is greatest, then drops pairs whose
// overlap does not exceed `threshold`. The overlap is measured on enlarged boxes, so small, fast
// boxes can match without touching. It reads no tracker state, and the caller frees the result.
// Zero detections or zero tracks are refused; callers build that association themselves.
nexa_association* nexa_tracker_associate(const float* detections,
                                         int detection_count,
                                         const float* tracks,
                                         int track_count,
                                         float threshold) {
  if (!detections || !tracks || detection_count < 1 || track_count < 1) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaTrackerFile, 1196);
    return nullptr;
  }
  nexa_image* cost =
      nexa_matrix_create(detection_count, track_count, 1, kTrackerF32);
  if (!cost) {
    nexa_report(nexa_message(NEXA_RET_ERR_MEM), kNexaTrackerFile, 1202);
    return nullptr;
  }
  float* c = Values(cost);
  for (int d = 0; d < detection_count; ++d) {
    const Enlarged a = Enlarge(detections + 5 * d);
    const float area_a = (a.r - a.l) * (a.b - a.t);
    for (int k = 0; k < track_count; ++k) {
      const Enlarged b = Enlarge(tracks + 5 * k);
      const float area_b = (b.r - b.l) * (b.b - b.t);
      // Width of the intersection: the smaller right edge minus the larger left edge, negative
      // when the boxes are apart. Clamping both factors in `inter` matters, since two negative
      // values would otherwise multiply to a positive area.
      const float w = (a.r < b.r ? a.r : b.r) - (a.l > b.l ? a.l : b.l);
      const float h = (a.b < b.b ? a.b : b.b) - (a.t > b.t ? a.t : b.t);
      const float inter = (w > 0.0f ? w : 0.0f) * (h > 0.0f ? h : 0.0f);
      // Intersection over union. Boxes with x from 10 to 20 and 20 to 30 and equal y from 10 to 20
      // only touch, yet enlarged they share 40 * 50 = 2000 of 2500 + 2500 - 2000 = 3000, about
      // 0.67. The small constant makes two zero-area boxes score 0 instead of dividing 0 by 0.
      c[int64_t{d} * track_count + k] =
          inter / (area_a + area_b - inter + 0.00001f);
    }
  }
  // The matrix holds overlaps, where more is better, so the solver is asked to maximize. The
  // threshold plays no part in its choice: a detection whose pair is dropped later becomes
  // unmatched and is not offered another track.
  nexa_assignment* pairs = nexa_linear_assignment(cost, 1);
  if (!pairs) {
    nexa_matrix_destroy_quiet(&cost);
    nexa_report(nexa_message(NEXA_RET_ERR_UNKNOWN), kNexaTrackerFile, 1222);
    return nullptr;
  }
  int32_t matches = 0;
  // This pass only counts, so that the result can be allocated at its exact size. The loop that
  // fills it must apply the same test, or it would write past the arrays.
  for (int32_t p = 0; p < pairs->count; ++p) {
    const int32_t d = pairs->pairs[2 * p], k = pairs->pairs[2 * p + 1];
    matches += c[int64_t{d} * track_count + k] > threshold;
  }
  // A detection occurs in at most one pair, so those left over number exactly detection_count -
  // matches.
  nexa_association* a =
      nexa_association_create(matches, detection_count - matches);
  if (!a) {
    nexa_free(pairs);
    nexa_matrix_destroy_quiet(&cost);
    nexa_report(nexa_message(NEXA_RET_ERR_MEM), kNexaTrackerFile, 1232);
    return nullptr;
  }
  auto* matched = static_cast<uint8_t*>(nexa_calloc_array(detection_count, 1));
  if (!matched) {
    nexa_association_destroy(&a);
    nexa_free(pairs);
    nexa_matrix_destroy_quiet(&cost);
    nexa_report(nexa_message(NEXA_RET_ERR_MEM), kNexaTrackerFile, 1239);
    return nullptr;
  }
  int32_t m = 0;
  for (int32_t p = 0; p < pairs->count; ++p) {
    const int32_t d = pairs->pairs[2 * p], k = pairs->pairs[2 * p + 1];
    if (c[int64_t{d} * track_count + k] > threshold) {
      a->matches[2 * m] = d;
      a->matches[2 * m + 1] = k;
      matched[d] = 1;
      ++m;
    }
  }
  int32_t u = 0;
  // Collects detections without an accepted pair, both those the solver left out and those the
  // threshold rejected.
  for (int d = 0; d < detection_count; ++d)
    if (!matched[d])
      a->unmatched[u++] = d;
  nexa_free(matched);
  nexa_free(pairs);
  nexa_matrix_destroy_quiet(&cost);
  return a;
}

// Applies one frame's association: starts tracks for unmatched detections, corrects matched ones,
// then drops stale tracks. ids[d] receives the track id, or stays -1 when detection d got none.
// The association must come from the current track order, so nothing may add or remove tracks
// between nexa_tracker_predict and this call.
int nexa_tracker_update(const float* detections,
                        int32_t* ids,
                        const int32_t* flags,
                        int detection_count,
                        const nexa_association* a,
                        nexa_tracker* t) {
  if (!detections || !a || !t || !ids || detection_count < 0)
    return NEXA_RET_ERR_PARA;
  for (int d = 0; d < detection_count; ++d)
    ids[d] = -1;
  // Indices outside this frame's detections or tracks are refused before
  // anything changes.
  const int32_t tracks_before = t->count;
  // `unmatched` indexes the detections, while the second half of each match indexes the tracks,
  // hence the two different limits.
  for (int32_t k = 0; k < a->unmatched_count; ++k)
    if (a->unmatched[k] < 0 || a->unmatched[k] >= detection_count)
      return NEXA_RET_ERR_PARA;
  for (int32_t k = 0; k < a->match_count; ++k)
    if (a->matches[2 * k] < 0 || a->matches[2 * k] >= detection_count ||
        a->matches[2 * k + 1] < 0 || a->matches[2 * k + 1] >= tracks_before)
      return NEXA_RET_ERR_PARA;
  // New tracks are appended behind the existing ones, so the track indices in the matches stay
  // valid for the next loop.
  for (int32_t k = 0; k < a->unmatched_count; ++k) {
    const int32_t d = a->unmatched[k];
    if (flags && !flags[d])
      continue;
    const int32_t id = static_cast<int32_t>(t->next_id);
    if (AddTrack(t, detections + 5 * d, id, nullptr) != NEXA_RET_OK)
      return NEXA_RET_ERR_MEM;
    ids[d] = id;
    t->next_id += 1;
  }
  for (int32_t k = 0; k < a->match_count; ++k) {
    const int32_t d = a->matches[2 * k], i = a->matches[2 * k + 1];
    nexa_track* track = t->tracks[i];
    // A match whose flag is not 1 still reports its track's id, but the track is not measured and
    // goes on ageing.
    if ((!flags || flags[d] == 1) &&
        Measure(track, detections + 5 * d) != NEXA_RET_OK)
      return NEXA_RET_ERR_UNKNOWN;
    ids[d] = track->id;
  }
  // Has to come last: it closes gaps in the array, which would shift the indices the matches refer
  // to, and it must see the counters Measure has just reset.
  RemoveStale(t);
  return NEXA_RET_OK;
}

// Updates by known ids instead of an association. A negative id starts a new track, and any other
// id must name a current one. The new ids are not written back, as `ids` is const. `user_data`,
// when given, holds one pointer per detection, and a null entry leaves an existing track's bytes
// as they are.
int nexa_tracker_update_by_id(const float* detections,
                              const int32_t* ids,
                              const int32_t* flags,
                              int detection_count,
                              const uint8_t* const* user_data,
                              nexa_tracker* t) {
  if (!detections || !ids || !t || detection_count < 0)
    return NEXA_RET_ERR_PARA;
  for (int j = 0; j < detection_count; ++j) {
    const bool active = !flags || flags[j] == 1;
    const uint8_t* user = user_data ? user_data[j] : nullptr;
    if (ids[j] < 0) {
      if (!active)
        continue;
      const int32_t id = static_cast<int32_t>(t->next_id);
      if (AddTrack(t, detections + 5 * j, id, user) != NEXA_RET_OK) {
        nexa_report(nexa_message(NEXA_RET_ERR_MEM), kNexaTrackerFile, 1524);
        return NEXA_RET_ERR_MEM;
      }
      // After 2147483647 the numbering starts again at 0, so ids never turn negative, which here
      // would mean a request for a new track.
      t->next_id = t->next_id == 2147483647 ? 0 : t->next_id + 1;
      continue;
    }
    bool found = false;
    for (int32_t i = 0; i < t->count; ++i) {
      if (t->tracks[i]->id != ids[j])
        continue;
      // Set before the flag is looked at, so an inactive detection with a known id is no error;
      // its track is simply not measured.
      found = true;
      if (!active)
        continue;
      if (Measure(t->tracks[i], detections + 5 * j) != NEXA_RET_OK) {
        nexa_report(nexa_message(NEXA_RET_ERR_UNKNOWN), kNexaTrackerFile, 1483);
        return NEXA_RET_ERR_UNKNOWN;
      }
      if (user && Slot(t, i))
        memcpy(Slot(t, i), user, static_cast<size_t>(t->user_length));
    }
    // An unknown id ends the call at once. Detections handled before it keep their effect, and
    // RemoveStale does not run.
    if (!found) {
      nexa_report(nexa_message(NEXA_RET_ERR_UNKNOWN), kNexaTrackerFile, 1483);
      return NEXA_RET_ERR_UNKNOWN;
    }
  }
  RemoveStale(t);
  return NEXA_RET_OK;
}

// Lists tracks with their corrected boxes, so it belongs after the update. Between predict and
// update the list is empty, because each prediction raises time_since_update to at least 1.
nexa_track_list* nexa_tracker_get_tracks(nexa_tracker* t) {
  if (!t) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kNexaTrackerFile, 1551);
    return nullptr;
  }
  // Listed when just measured and either confirmed by its hit streak or
  // while the frame count has not passed the streak.
  int32_t listed = 0;
  for (int32_t i = 0; i < t->count; ++i) {
    const nexa_track* k = t->tracks[i];
    listed +=
        k->time_since_update == 0 && (k->hit_streak >= t->config.min_hits ||
                                      t->frame_count >= k->hit_streak);
  }
  nexa_track_list* l = nexa_track_list_create(listed, t->user_length);
  if (!l)
    return nullptr;
  int32_t n = 0;
  for (int32_t i = 0; i < t->count; ++i) {
    const nexa_track* k = t->tracks[i];
    // Must stay the same condition as in the counting loop above, since the list has room for
    // exactly that many entries.
    if (!(k->time_since_update == 0 && (k->hit_streak >= t->config.min_hits ||
                                        t->frame_count >= k->hit_streak)))
      continue;
    StateToBox(Values(k->filter->state_post), l->boxes + 4 * n);
    l->ids[n] = k->id;
    if (l->user_data)
      memcpy(l->user_data + n * t->user_length, Slot(t, i),
             static_cast<size_t>(t->user_length));
    ++n;
  }
  return l;
}

// -1 stands for a null tracker, as a real count starts at 0 and only grows.
int64_t nexa_tracker_frame_count(const nexa_tracker* t) {
  return t ? t->frame_count : -1;
}

// One smoothing step; the caller keeps the state, passing the last output as `previous` and the
// last derivative back in. A faster change raises the cutoff and so the weight of the new value:
// less lag in motion, more smoothing at rest. A null `p` returns the value unfiltered. p->te is a
// divisor and must not be zero.
float nexa_one_euro_filter(const nexa_one_euro_params* p,
                           float* derivative,
                           float value,
                           float previous,
                           float previous_derivative) {
  if (!p)
    return value;
  // 6.2831852 is 2 pi. The product is formed in double and then narrowed to float, a rounding
  // order the numpy test reproduces. With te 1/30 and cutoff 1, rd is about 0.209 and ad about
  // 0.173.
  const float rd = static_cast<float>(
      double(p->te) * (double(p->derivative_cutoff) * 6.2831852));
  const float ad = rd / (rd + 1.0f);
  const float dx = (value - previous) / p->te;
  const float dxh = ad * dx + (1.0f - ad) * previous_derivative;
  // previous_derivative was passed by value, so the caller may use one variable for both input and
  // output.
  if (derivative)
    *derivative = dxh;
  const float cutoff = static_cast<float>(double(p->min_cutoff) +
                                          double(p->beta) * fabs(double(dxh)));
  const float r =
      static_cast<float>(double(p->te) * (double(cutoff) * 6.2831852));
  const float a = r / (r + 1.0f);
  return a * value + (1.0f - a) * previous;
}
