/*
 * Carries landmarks and pose angles from one frame to the next by track id, so that a new frame
 * can be smoothed against the old one. Matching and ids come from the box tracker held in boxes;
 * the history array adds the points, the angles and their last changes. nexa_face_tracker_smooth
 * only reads that history, while nexa_face_tracker_update replaces it through
 * nexa_face_tracker_store once the ids are known. A frame therefore has to be smoothed before its
 * update, or it would be compared with itself.
 */
#include "nexa/face/nexa_face_tracking.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "nexa/nexa_base.h"

namespace {

constexpr char kFaceTrackingFile[] = "face-beauty/src/face/nexa_face_tracking";
constexpr float kTrkTiny = 1.1920929e-7f;
constexpr float kTrkPi = 3.14159265358979f;
constexpr float kTrkDegrees = 57.29578f;

float TrkRate(float s) {
  return std::min(100.0f, 0.01f * powf(10000.0f, 2.0f * s - 1.0f));
}

const nexa_face_history_entry* TrkEntry(const nexa_face_tracker* t,
                                        int32_t id) {
  for (int32_t j = 0; j < t->history_count; ++j) {
    if (t->history_ids[j] == id)
      return &t->history[j];
  }
  return nullptr;
}

// One One Euro step on values already divided by the face's size.
float TrkFilter(float previous,
                float current,
                float delta,
                float te,
                float ad,
                float beta,
                float min_cutoff) {
  // The speed blends the previous change with the current one, ad being the weight of the current.
  // A higher speed brings a nearer to 1, so fast points follow the input and slow ones stay near
  // the previous value. With rate 2.51 and no earlier change, a move of 12 px on a width of 80
  // gives dx 0.27, g 33.7 and a 0.97, so about 11.7 px get through.
  const float dx = fabsf((1.0f - ad) * delta + ad * (current - previous) / te);
  const float g = (dx * beta + min_cutoff) * 2.0f * kTrkPi * te;
  const float a = g / (g + 1.0f);
  return previous * (1.0f - a) + current * a;
}

}  // namespace

nexa_face_tracker* nexa_face_tracker_create(const nexa_face_tracker_config* c) {
  if (!c)
    return nullptr;
  auto* t = static_cast<nexa_face_tracker*>(
      nexa_calloc_array(1, sizeof(nexa_face_tracker)));
  if (!t) {
    nexa_report(nexa_message(NEXA_RET_ERR_MEM), kFaceTrackingFile, __LINE__);
    return nullptr;
  }
  // Zero or a negative max_faces means 64, and 300 becomes 256. Both history arrays have this
  // length, and smooth, store and update refuse a larger count.
  t->capacity = c->max_faces > 0 ? std::min(c->max_faces, 256) : 64;
  t->history = static_cast<nexa_face_history_entry*>(
      nexa_calloc_array(t->capacity, sizeof(nexa_face_history_entry)));
  t->history_ids = static_cast<int32_t*>(nexa_malloc(int64_t{t->capacity} * 4));
  // The initializer is positional: max_age comes before min_hits, the reverse of their order in
  // nexa_face_tracker_config.
  const nexa_tracker_config tc = {c->max_age, c->min_hits, 0.1f, 0.0f};
  t->boxes = nexa_tracker_create(&tc);
  if (!t->history || !t->history_ids || !t->boxes) {
    nexa_report(nexa_message(NEXA_RET_ERR_MEM), kFaceTrackingFile, __LINE__);
    nexa_face_tracker_destroy(&t);
    return nullptr;
  }
  for (int32_t i = 0; i < t->capacity; ++i)
    t->history_ids[i] = -1;
  // Caps how many leading points give the face size in smoothing, so points added by an option do
  // not change the scale.
  t->landmark_count = NEXA_FACE_LANDMARKS;
  t->option_a_count = c->option_a_count;
  t->option_b_count = c->option_b_count;
  t->dead_zone = 1.5f;
  t->derivative_cutoff_moving = t->derivative_cutoff_still = 1.0f;
  t->beta_moving = t->beta_still = 50.0f;
  t->min_cutoff_moving = t->min_cutoff_still = 0.0001f;
  t->rate_moving = TrkRate(c->smoothing_moving);
  t->rate_still = TrkRate(c->smoothing_still);
  t->angle_rate = c->angle_rate;
  return t;
}

int nexa_face_tracker_destroy(nexa_face_tracker** tracker) {
  if (!tracker || !*tracker)
    return NEXA_RET_ERR_PARA;
  nexa_face_tracker* t = *tracker;
  nexa_free(t->history);
  nexa_free(t->history_ids);
  if (t->boxes)
    nexa_tracker_destroy(&t->boxes);
  nexa_free(t);
  *tracker = nullptr;
  return NEXA_RET_OK;
}

// The caller owns the returned list and frees it with nexa_track_list_destroy.
nexa_track_list* nexa_face_tracker_predict(nexa_face_tracker* t) {
  return t ? nexa_tracker_predict(t->boxes) : nullptr;
}

int nexa_face_tracker_new_faces(nexa_face_box* out,
                                int* out_count,
                                const nexa_face_box* detections,
                                int detection_count,
                                const nexa_face_box* predicted,
                                int predicted_count,
                                nexa_face_tracker* t) {
  if (!t || !out || !out_count || (detection_count > 0 && !detections))
    return NEXA_RET_ERR_PARA;
  if (detection_count <= 0 || predicted_count <= 0 || !predicted) {
    const int n = std::max(detection_count, 0);
    if (n > 0)
      memmove(out, detections, sizeof(nexa_face_box) * n);
    *out_count = n;
    return NEXA_RET_OK;
  }
  // The boxes are passed as one flat run of floats starting at x1, so nexa_face_box must stay a
  // plain record of five floats.
  nexa_association* a =
      nexa_tracker_associate(&detections[0].x1, detection_count,
                             &predicted[0].x1, predicted_count, 0.1f);
  if (!a) {
    nexa_report(nexa_message(NEXA_RET_ERR_MEM), kFaceTrackingFile, __LINE__);
    return NEXA_RET_ERR_MEM;
  }
  int n = 0;
  for (int32_t k = 0; k < a->unmatched_count; ++k)
    out[n++] = detections[a->unmatched[k]];
  *out_count = n;
  nexa_association_destroy(&a);
  return NEXA_RET_OK;
}

int nexa_face_landmarks_copy(nexa_face_landmarks* dst,
                             const nexa_face_landmarks* src,
                             int count) {
  if (!dst || !src || count < 0)
    return NEXA_RET_ERR_PARA;
  for (int i = 0; i < count; ++i) {
    nexa_face_landmarks* d = &dst[i];
    const nexa_face_landmarks* s = &src[i];
    const int n = std::clamp(s->count, 0, NEXA_FACE_MAX_POINTS);
    // Skipped when both slots share a buffer, as memcpy must not be given overlapping regions;
    // count, angles and confidence are copied even then.
    if (d->points != s->points && d->points && s->points)
      memcpy(d->points, s->points, sizeof(float) * 2 * n);
    // Option-B scores sit at 146..279 whatever the point count.
    if (d->scores != s->scores && d->scores && s->scores)
      memcpy(d->scores, s->scores, sizeof(float) * NEXA_FACE_MAX_POINTS);
    d->count = s->count;
    memcpy(d->angles, s->angles, sizeof(d->angles));
    d->confidence = s->confidence;
  }
  return NEXA_RET_OK;
}

int nexa_face_boxes_from_landmarks(nexa_face_box* boxes,
                                   const nexa_face_landmarks* slots,
                                   int count) {
  if (!boxes || !slots || count > 256)
    return NEXA_RET_ERR_PARA;
  for (int i = 0; i < count; ++i) {
    const nexa_face_landmarks* s = &slots[i];
    const int n = std::clamp(s->count, 0, NEXA_FACE_MAX_POINTS);
    // A slot without points leaves its box as it was.
    if (n == 0 || !s->points)
      continue;
    float x1 = s->points[0], y1 = s->points[1], x2 = x1, y2 = y1;
    for (int k = 1; k < n; ++k) {
      x1 = std::min(x1, s->points[2 * k]);
      x2 = std::max(x2, s->points[2 * k]);
      y1 = std::min(y1, s->points[2 * k + 1]);
      y2 = std::max(y2, s->points[2 * k + 1]);
    }
    boxes[i].x1 = x1;
    boxes[i].y1 = y1;
    boxes[i].x2 = x2;
    boxes[i].y2 = y2;
  }
  return NEXA_RET_OK;
}

int nexa_face_tracker_smooth(nexa_face_landmarks* out,
                             const nexa_face_landmarks* in,
                             const int32_t* ids,
                             int count,
                             nexa_face_tracker* t) {
  if (!out || !in || !ids || !t || count < 0 || count > t->capacity)
    return NEXA_RET_ERR_PARA;
  if (out != in)
    nexa_face_landmarks_copy(out, in, count);
  for (int i = 0; i < count; ++i) {
    const nexa_face_history_entry* e = TrkEntry(t, ids[i]);
    nexa_face_landmarks* s = &out[i];
    if (!e || !s->points)
      continue;
    const float d0 = s->angles[0] - e->angles[0];
    const float d1 = s->angles[1] - e->angles[1];
    const float d2 = s->angles[2] - e->angles[2];
    // Angles are in radians and the limits in degrees, tighter for angles[0]. A turn of 5 degrees
    // in angles[2] selects the moving settings, one of 2 degrees the still ones if the other
    // angles hold.
    const bool still = fabsf(d2) * kTrkDegrees < 4.0f &&
                       fabsf(d1) * kTrkDegrees < 4.0f &&
                       fabsf(d0) * kTrkDegrees < 3.0f;
    const int n = std::clamp(s->count, 0, NEXA_FACE_MAX_POINTS);
    const int sized = std::min(n, t->landmark_count);
    // The size has to come from the raw points, before the loop below overwrites them.
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (int k = 0; k < sized; ++k) {
      const float x = s->points[2 * k], y = s->points[2 * k + 1];
      x1 = k ? std::min(x1, x) : x;
      x2 = k ? std::max(x2, x) : x;
      y1 = k ? std::min(y1, y) : y;
      y2 = k ? std::max(y2, y) : y;
    }
    // Degenerate landmarks (all on one line) must not divide by zero.
    const float scale[2] = {std::max(x2 - x1, kTrkTiny),
                            std::max(y2 - y1, kTrkTiny)};
    const float rate = still ? t->rate_still : t->rate_moving;
    const float dcut =
        still ? t->derivative_cutoff_still : t->derivative_cutoff_moving;
    const float beta = still ? t->beta_still : t->beta_moving;
    const float min_cutoff = still ? t->min_cutoff_still : t->min_cutoff_moving;
    // Rate 2.51 gives te 0.398 and ad 2.50 / 3.50 = 0.71. The lower bound on the rate keeps te
    // finite.
    float te = 1.0f / std::max(rate, kTrkTiny);
    float ad = (2 * kTrkPi * dcut * te) / (1 + 2 * kTrkPi * dcut * te);
    // Points past the previous frame's count have no history to smooth
    // against (the options changed): they pass unchanged.
    const int smoothed =
        std::min(n, std::clamp(e->count, 0, NEXA_FACE_MAX_POINTS));
    for (int k = 0; k < smoothed; ++k) {
      float* c = &s->points[2 * k];
      const float* p = &e->points[2 * k];
      // The distance is in the units of the points, not relative to the face. With a dead zone of
      // 1.5, a point that moved 1 px returns to its previous place, while one that moved 2 px goes
      // through the filter.
      if (hypotf(c[0] - p[0], c[1] - p[1]) <= t->dead_zone) {
        c[0] = p[0];
        c[1] = p[1];
        continue;
      }
      for (int axis = 0; axis < 2; ++axis) {
        const float sc = scale[axis];
        // A track stored for the first time has points but no deltas, so its earlier change counts
        // as zero.
        const float d = e->has_previous ? e->deltas[2 * k + axis] / sc : 0.0f;
        c[axis] =
            TrkFilter(p[axis] / sc, c[axis] / sc, d, te, ad, beta, min_cutoff) *
            sc;
      }
    }
    // Angles have their own time step, no dead zone and no division by size, but share the cutoffs
    // and beta chosen above. An angle_rate of 1 gives te 0.1, and with dcut 1 an ad of 0.39.
    te = 0.1f / std::max(t->angle_rate, kTrkTiny);
    ad = (2 * kTrkPi * dcut * te) / (1 + 2 * kTrkPi * dcut * te);
    for (int m = 0; m < 3; ++m) {
      const float d = e->has_previous ? e->angle_deltas[m] : 0.0f;
      s->angles[m] =
          TrkFilter(e->angles[m], s->angles[m], d, te, ad, beta, min_cutoff);
    }
  }
  return NEXA_RET_OK;
}

// Slot i goes to entry i, while its previous values are looked up by id, because a face may change
// position between frames. The entry read and the entry written can thus belong to different
// faces.
int nexa_face_tracker_store(const nexa_face_landmarks* slots,
                            const int32_t* ids,
                            int count,
                            nexa_face_tracker* t) {
  if (!slots || !ids || !t || count < 0 || count > t->capacity)
    return NEXA_RET_ERR_PARA;
  // Lookups read the entries as they were: this pass writes only deltas
  // and flags, which no lookup reads.
  for (int i = 0; i < count; ++i) {
    nexa_face_history_entry* dst = &t->history[i];
    const nexa_face_history_entry* e = TrkEntry(t, ids[i]);
    const nexa_face_landmarks* s = &slots[i];
    if (!e || !s->points) {
      dst->has_previous = 0;
      continue;
    }
    const int n = std::clamp(s->count, 0, NEXA_FACE_MAX_POINTS);
    float deltas[2 * NEXA_FACE_MAX_POINTS];
    for (int k = 0; k < 2 * n; ++k)
      deltas[k] = s->points[k] - e->points[k];
    float angle_deltas[3];
    for (int m = 0; m < 3; ++m)
      angle_deltas[m] = s->angles[m] - e->angles[m];
    memcpy(dst->deltas, deltas, sizeof(float) * 2 * n);
    memcpy(dst->angle_deltas, angle_deltas, sizeof(angle_deltas));
    dst->has_previous = 1;
  }
  // Points are replaced only after every delta has been taken. If ids 7 and 9 swap places, writing
  // slot 0 in the first pass would destroy the points of 7 that slot 1 still needs.
  for (int i = 0; i < count; ++i) {
    nexa_face_history_entry* dst = &t->history[i];
    const nexa_face_landmarks* s = &slots[i];
    const int n = std::clamp(s->count, 0, NEXA_FACE_MAX_POINTS);
    dst->count = n;
    if (s->points)
      memcpy(dst->points, s->points, sizeof(float) * 2 * n);
    memcpy(dst->angles, s->angles, sizeof(dst->angles));
  }
  // The ids change last, as TrkEntry searches them during the first pass. A track absent from this
  // frame loses its history at once and passes unsmoothed when it returns.
  t->history_count = count;
  memcpy(t->history_ids, ids, sizeof(int32_t) * count);
  return NEXA_RET_OK;
}

// The box tracker fills ids, the store files the landmarks under them, and only then is valid
// rewritten from the confirmed tracks. On entry valid tells the box tracker which candidates were
// accepted; on normal return it marks the confirmed ones.
int nexa_face_tracker_update(const nexa_face_box* boxes,
                             const nexa_face_landmarks* slots,
                             int count,
                             const nexa_association* association,
                             int32_t* ids,
                             int32_t* valid,
                             nexa_face_tracker* t) {
  if (!t || count < 0 || count > t->capacity || !ids || !valid ||
      !association || (count > 0 && (!boxes || !slots)))
    return NEXA_RET_ERR_PARA;
  // With no candidates the tracks still age.
  const float none[5] = {};
  const int ret = nexa_tracker_update(count > 0 ? &boxes[0].x1 : none, ids,
                                      valid, count, association, t->boxes);
  if (ret != NEXA_RET_OK) {
    nexa_report(nexa_message(ret), kFaceTrackingFile, __LINE__);
    return ret;
  }
  if (nexa_face_tracker_store(slots, ids, count, t) != NEXA_RET_OK) {
    nexa_report(nexa_message(NEXA_RET_ERR_PARA), kFaceTrackingFile, __LINE__);
    return NEXA_RET_ERR_PARA;
  }
  nexa_track_list* confirmed = nexa_tracker_get_tracks(t->boxes);
  // The ids and the history are already updated, so this still reports success; valid keeps what
  // it held after nexa_tracker_update.
  if (!confirmed) {
    nexa_report(nexa_message(NEXA_RET_ERR_MEM), kFaceTrackingFile, __LINE__);
    return NEXA_RET_OK;
  }
  for (int i = 0; i < count; ++i) {
    valid[i] = 0;
    for (int32_t k = 0; k < confirmed->count && !valid[i]; ++k)
      valid[i] = confirmed->ids[k] == ids[i];
  }
  nexa_track_list_destroy(&confirmed);
  return NEXA_RET_OK;
}
