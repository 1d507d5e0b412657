/*
 * Turns the hand keypoints of each image into a pen position and a pen-down flag per tracked hand.
 * nexa_ar_writing_run detects the hands, then nexa_ar_writing_step matches them by track id to the
 * states in the context, refreshes these through nexa_ar_writing_update, drops long-unseen ones
 * and writes out the hands seen in this run. The states carry time, position and pen flag between
 * runs, so a context must be given its images in order.
 */
#include "nexa/hand/nexa_ar_writing.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "nexa/nexa_base.h"

namespace {

constexpr float kArEps = 1.1920929e-7f;
constexpr int kArMissedLimit = 5;

static_assert(sizeof(nexa_ar_writing_entry) == 68 * 4);

float ArDistance(const float* a, const float* b) {
  return hypotf(a[0] - b[0], a[1] - b[1]);
}

float ArDegrees(const float* from, const float* to) {
  return static_cast<float>(atan2f(to[1] - from[1], to[0] - from[0]) *
                            57.29577951308232);
}

}  // namespace

void nexa_ar_writing_update(nexa_ar_writing_state* s,
                            const nexa_hand_entry* e,
                            double t) {
  const auto* k = e->keypoints;
  // The longer of two spans serves as the hand's size, and scale makes it 100 units, so the limits
  // below do not depend on how large the hand appears. With a palm of 200 px the scale is 0.5, and
  // a gap of 50 px between k[4] and k[8] counts as 25, within the limit of 30. kArEps avoids a
  // division by zero.
  const float palm =
      std::max(ArDistance(k[0], k[9]), ArDistance(k[5], k[17])) + kArEps;
  const float scale = 100.0f / palm;
  const float px = (k[4][0] + k[8][0]) / 2, py = (k[4][1] + k[8][1]) / 2;
  float speed = 0;
  if (s->has_pen && s->track_id == e->track_id) {
    const float dt = static_cast<float>(t - s->time_ms);
    // Two runs within the same instant give no measurable speed.
    if (dt > 0)
      speed = hypotf(px - s->pen_x, py - s->pen_y) * scale / dt;
  }
  s->pen_x = px;
  s->pen_y = py;
  s->has_pen = 1;
  s->missed_frames = 0;
  const int was_down = s->pen_down;
  if (ArDistance(k[4], k[8]) * scale > 30) {
    s->pen_down = 0;
    s->stroke_start = 0;
  } else {
    float a = ArDegrees(k[0], k[17]) - ArDegrees(k[0], k[5]);
    // Brings the difference of two angles back into -180..180: 170 - (-170) = 340 becomes -20.
    // Only the sign is used below, and it is flipped for hand_type 2.
    if (a > 180)
      a -= 360;
    if (a < -180)
      a += 360;
    if (e->hand_type == 2)
      a = -a;
    const float v = powf(std::max(speed, 0.0f), 1.5f);
    // Speed makes a stroke harder to start and easier to keep. At rest both thresholds are 0.2; at
    // speed 0.25, v is 0.125, so starting needs a score above 0.7 and continuing only one above
    // 0.075.
    const float threshold = was_down ? 0.2f - v : 4 * v + 0.2f;
    s->pen_down = a > 0 && e->extra_score > threshold;
    s->stroke_start = s->pen_down && !was_down;
  }
  s->track_id = e->track_id;
  s->time_ms = t;
  memcpy(s->keypoints, k, sizeof(s->keypoints));
}

void nexa_ar_writing_step(nexa_ar_writing_info* info,
                          const nexa_hand_info* hands,
                          nexa_ar_writing_context* c,
                          double t) {
  for (int i = 0; i < hands->count; ++i) {
    const nexa_hand_entry& e = hands->entries[i];
    bool matched = false;
    for (int j = 0; j < c->state_count; ++j) {
      if (c->states[j].track_id == e.track_id) {
        nexa_ar_writing_update(&c->states[j], &e, t);
        matched = true;
      }
    }
    // When the table is full, a new hand is ignored until a state is dropped.
    if (!matched && c->state_count < NEXA_AR_WRITING_STATES) {
      nexa_ar_writing_state* s = &c->states[c->state_count++];
      // The slot may still hold a dropped hand's state; has_pen must be 0 so that no speed is
      // measured from it.
      memset(s, 0, sizeof(*s));
      s->track_id = e.track_id;
      nexa_ar_writing_update(s, &e, t);
    }
  }
  int kept = 0;
  for (int j = 0; j < c->state_count; ++j) {
    nexa_ar_writing_state& s = c->states[j];
    // A hand just seen goes from 0 to 1 here, so with the limit of 5 it survives four missed runs
    // and is dropped on the fifth.
    if (++s.missed_frames > c->missed_limit)
      continue;
    if (kept != j)
      c->states[kept] = s;
    ++kept;
  }
  c->state_count = kept;
  info->count = 0;
  for (int j = 0; j < c->state_count && info->count < info->capacity; ++j) {
    const nexa_ar_writing_state& s = c->states[j];
    // Above 1 means not seen in this run: the state is kept for the hand's return but not
    // reported.
    if (s.missed_frames > 1)
      continue;
    nexa_ar_writing_entry& out = info->entries[info->count++];
    memcpy(out.keypoints, s.keypoints, sizeof(out.keypoints));
    out.pen_x = s.pen_x;
    out.pen_y = s.pen_y;
    out.pen_down = s.pen_down;
    out.stroke_start = s.stroke_start;
    out.track_id = s.track_id;
  }
}

nexa_ar_writing_info* nexa_create_ar_writing_info(int count) {
  auto* info = static_cast<nexa_ar_writing_info*>(
      nexa_malloc(sizeof(nexa_ar_writing_info)));
  if (!info) {
    nexa_print("NEXA_ERROR: %s\n", "Allocating memory failure! ");
    return nullptr;
  }
  const int n = std::min(count, NEXA_AR_WRITING_STATES);
  info->entries = n > 0 ? static_cast<nexa_ar_writing_entry*>(nexa_malloc(
                              int64_t{n} * sizeof(nexa_ar_writing_entry)))
                        : nullptr;
  // A count of zero or less ends here too, just like a failed allocation.
  if (!info->entries) {
    nexa_free(info);
    return nullptr;
  }
  info->count = 0;
  info->capacity = n;
  return info;
}

int nexa_destroy_ar_writing_info(nexa_ar_writing_info** info) {
  if (!info || !*info)
    return NEXA_RET_ERR_PARA;
  nexa_free((*info)->entries);
  nexa_free(*info);
  *info = nullptr;
  return NEXA_RET_OK;
}

nexa_ar_writing_context* nexa_create_ar_writing_context(
    const nexa_ar_writing_config* config) {
  if (!config)
    return nullptr;
  auto* c = static_cast<nexa_ar_writing_context*>(
      nexa_calloc_array(1, sizeof(nexa_ar_writing_context)));
  if (!c)
    return nullptr;
  nexa_hand_config h = {};
  h.mode = 0;
  h.input_size_index = config->input_size_index;
  h.score_threshold = 0.5f;
  h.detect_interval = config->detect_interval;
  h.reserved = 8;
  h.min_hand_size = 20;
  h.hand_threshold = 0.7f;
  h.swap_orientation = 0;
  h.smoothing = 0.5f;
  h.smooth_scores = 1;
  h.score_blend = 0.8f;
  h.tracker_min_hits = 1.0f;
  h.tracker_max_age = 5.0f;
  h.motion_analysis = 0;
  h.field_of_view = 60;
  h.keypoint_variant = 2;
  h.detector_model_path = config->detector_model_path;
  h.keypoint_model_path = config->keypoint_model_path;
  h.metal_library_path = config->metal_library_path;
  c->hand = nexa_hand_create_detector_context(&h);
  if (c->hand)
    c->hands = nexa_hand_create_info(NEXA_AR_WRITING_HANDS);
  // Either failure goes through the destroy function, which skips a part that is still null.
  if (!c->hand || !c->hands) {
    nexa_destroy_ar_writing_context(&c);
    return nullptr;
  }
  c->state_count = 0;
  c->missed_limit = kArMissedLimit;
  return c;
}

int nexa_destroy_ar_writing_context(nexa_ar_writing_context** context) {
  if (!context || !*context)
    return NEXA_RET_ERR_PARA;
  nexa_ar_writing_context* c = *context;
  if (c->hand)
    nexa_hand_destroy_detector_context(&c->hand);
  if (c->hands)
    nexa_hand_destroy_info(&c->hands);
  nexa_free(c);
  *context = nullptr;
  return NEXA_RET_OK;
}

int nexa_ar_writing_run(nexa_ar_writing_info* info,
                        const nexa_image* image,
                        nexa_ar_writing_context* context) {
  if (!info || !image || !context || !info->entries)
    return NEXA_RET_ERR_PARA;
  // Read before detection, so the detection's own duration does not shift the time used for the
  // speed.
  const double t = nexa_time_ms();
  const int ret = nexa_hand_detect_run(context->hands, image, context->hand);
  // On failure info still holds the previous result, and the states do not age.
  if (ret != NEXA_RET_OK)
    return ret;
  nexa_ar_writing_step(info, context->hands, context, t);
  return NEXA_RET_OK;
}
