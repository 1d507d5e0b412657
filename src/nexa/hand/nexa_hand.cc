/*
 * Finds hands in an image, locates the keypoints of each and classifies gestures, either frame by
 * frame or by following hands over time. nexa_hand_detect_run is the entry: it strips a fourth
 * channel if there is one, then the context's mode picks HandFullRun or HandTrackRun. Both crop a
 * window around each box for the keypoint network; the tracking path also merges predicted boxes
 * with occasional detections and smooths each hand against its stored history. The context owns
 * the networks, the tracker and the scratch arrays that a run overwrites, so two runs must not
 * share one context at the same time. A context and a result record have to exist before the first
 * run.
 */
#include "nexa/hand/nexa_hand.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "nexa/hand/nexa_hand_classify.h"
#include "nexa/hand/nexa_hand_internal.h"
#include "nexa/image/nexa_image.h"
#include "nexa/nexa_base.h"

namespace {

constexpr char kHandFile[] = "face-beauty/src/hand/nexa_hand";
constexpr char kHandNoMemory[] = "Allocating memory failure! ";
// Lower bound for the box size that coordinates are divided by in nexa_hand_track_frames, so a
// history with a zero size cannot cause a division by zero.
constexpr float kHandEps = 1.1920929e-7f;
constexpr int kHandMax = NEXA_HAND_MAX_HANDS;

// The entry is 4 box values, 63 keypoint values and 8 single fields, all of 4 bytes and without
// padding.
static_assert(sizeof(nexa_hand_entry) == 75 * 4);

// Returns the code it reports, so callers can report and return in one statement. The line comes
// from the caller because __LINE__ in here would name this helper instead.
int HandReport(int code, int line) {
  nexa_report(nexa_message(code), kHandFile, line);
  return code;
}

// The upper bound protects the arrays of kHandMax elements that runs fill up to this count,
// whatever capacity a caller's record claims.
int HandCapacity(const nexa_hand_info* info) {
  return std::clamp(info->capacity, 1, kHandMax);
}

// A float setting clamped to [lo, hi]; NaN takes `fallback`.
float HandClamp(float v, float lo, float hi, float fallback) {
  return v == v ? std::clamp(v, lo, hi) : fallback;
}

// A float count truncated to an integer without overflowing the cast.
int32_t HandTruncate(float v) {
  // The negated comparison catches NaN as well as large negative values: NaN gives 0, and -3e9
  // gives -1073741824.
  if (!(v > -2e9f))
    return v == v ? INT32_MIN / 2 : 0;
  // 2e9 lies below the int32 maximum of 2147483647, so the cast stays in range.
  return static_cast<int32_t>(std::min(v, 2e9f));
}

// Sets the four corners to the extremes of the x and y coordinates and leaves the box's score as
// it was. Keypoint depth plays no part.
void HandKeypointBox(nexa_hand_box* b, const nexa_hand_frame& f) {
  float x1 = f.keypoints[0][0], x2 = x1;
  float y1 = f.keypoints[0][1], y2 = y1;
  for (int k = 1; k < NEXA_HAND_KEYPOINTS; ++k) {
    x1 = std::min(x1, f.keypoints[k][0]);
    x2 = std::max(x2, f.keypoints[k][0]);
    y1 = std::min(y1, f.keypoints[k][1]);
    y2 = std::max(y2, f.keypoints[k][1]);
  }
  b->x1 = x1;
  b->y1 = y1;
  b->x2 = x2;
  b->y2 = y2;
}

// One of the type scores 1 and 2 reaching the threshold is enough, and equality counts. With a
// threshold of 0.7, scores of 0.1 and 0.7 pass, while 0.6 and 0.6 do not.
bool HandTypeAccepted(const nexa_hand_frame& f, float threshold) {
  return !(threshold > f.type_scores[1] && threshold > f.type_scores[2]);
}

// Copies one hand into the public record for both run modes. The box comes separately from the
// frame because tracking reports the tracker's box, not the one measured from the keypoints.
void HandWriteEntry(nexa_hand_entry* e,
                    const nexa_hand_box& b,
                    const nexa_hand_frame& f,
                    int dynamic_gesture,
                    int id) {
  e->box[0] = b.x1;
  e->box[1] = b.y1;
  e->box[2] = b.x2;
  e->box[3] = b.y2;
  memcpy(e->keypoints, f.keypoints, sizeof(e->keypoints));
  e->hand_type = f.hand_type;
  e->hand_type_score = f.hand_type_score;
  e->gesture = f.gesture;
  e->gesture_score = f.gesture_score;
  e->dynamic_gesture = dynamic_gesture;
  e->distance = f.distance;
  e->extra_score = f.extra_score;
  e->track_id = id;
}

// Intersection over union. Two 10 by 10 boxes shifted by 5 in x share 50 of 150, about 0.33.
// Negative extents count as 0, so disjoint boxes give 0, and the small addend keeps two empty
// boxes from dividing by 0.
float HandOverlap(const nexa_hand_box& a, const nexa_hand_box& b) {
  const float w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
  const float h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
  const float inter = std::max(w, 0.0f) * std::max(h, 0.0f);
  const float area_a = (a.x2 - a.x1) * (a.y2 - a.y1);
  const float area_b = (b.x2 - b.x1) * (b.y2 - b.y1);
  return inter / (area_a + area_b - inter + 0.00001f);
}

// Integer corner as the crop arithmetic wants it; false for a value no
// frame could hold (or NaN).
bool HandCorner(float v, int* out) {
  // The bound also keeps the integer cast in range. A corner of 12.7 becomes 12; -3.7 is cut to
  // -3, raised to -2.5 and cut again to -2.
  if (!(fabsf(v) < 1e6f))
    return false;
  *out = static_cast<int>(static_cast<float>(static_cast<int>(v)) + 0.5f);
  return true;
}

// Runs the keypoint network on a square window centred on the box, with twice the box's longer
// side, and shifts the result back to frame coordinates. Window parts outside the frame become
// padding, so the hand keeps its scale and central place at the frame's edge.
int HandCropKeypoints(nexa_hand_frame* frame,
                      const nexa_hand_box& b,
                      const nexa_image* image,
                      nexa_hand_keypoint_net* net,
                      int variant) {
  int x1, y1, x2, y2;
  if (!HandCorner(b.x1, &x1) || !HandCorner(b.y1, &y1) ||
      !HandCorner(b.x2, &x2) || !HandCorner(b.y2, &y2))
    return NEXA_RET_ERR_PARA;
  // Corners are inclusive. A box from (100, 100) to (139, 119) has w = 40 and h = 20, so the side
  // is 80 and the window starts at (80, 70).
  const int w = x2 - x1 + 1, h = y2 - y1 + 1;
  const int side = static_cast<int>(
      std::max(2.0f * static_cast<float>(h), 2.0f * static_cast<float>(w)));
  // A crop of a box turned inside out, or larger than any camera frame.
  if (side < 1 || side > 16384)
    return NEXA_RET_ERR_PARA;
  const int left = x1 + w / 2 - side / 2, top = y1 + h / 2 - side / 2;
  const int right = left + side, bottom = top + side;
  const int iw = image->width, ih = image->height;
  const int sx = std::max(left, 0), sy = std::max(top, 0);
  // cw and ch are the visible part of the window and drop to 0 or below when it misses the frame.
  // For left = -100 and right = -20, cw is -19 and pad_l is 100, so the padded width still comes
  // out at 81.
  const int cw = std::min(right, iw - 1) - sx + 1;
  const int ch = std::min(bottom, ih - 1) - sy + 1;
  const int pad_l = left <= 0 ? -left : 0, pad_t = top <= 0 ? -top : 0;
  const int pad_r = std::max(right - iw, 0), pad_b = std::max(bottom - ih, 0);
  nexa_image* crop = nullptr;
  int ret = NEXA_RET_OK;
  if (pad_l == 0 && pad_t == 0 && pad_r == 0 && pad_b == 0 && cw > 0 &&
      ch > 0) {
    // The window lies wholly inside the frame, so a plain crop needs no padding.
    crop = nexa_image_create(cw, ch, image->format);
    const nexa_point at = {sx, sy};
    const nexa_size size = {cw, ch};
    ret = crop ? nexa_image_crop(crop, image, &at, &size) : NEXA_RET_ERR_MEM;
  } else {
    const int tw = pad_l + cw + pad_r, th = pad_t + ch + pad_b;
    crop =
        tw > 0 && th > 0 ? nexa_image_create(tw, th, image->format) : nullptr;
    if (!crop) {
      ret = tw > 0 && th > 0 ? NEXA_RET_ERR_MEM : NEXA_RET_ERR_PARA;
    } else if (cw > 0 && ch > 0) {
      // The visible part goes in at the padding offset, so each pixel keeps its place relative to
      // the window's corner.
      ret = nexa_image_crop_to_tensor(crop, {pad_l, pad_t}, image, {sx, sy},
                                      {cw, ch});
    } else {
      // Nothing of the frame in the window: black (neutral chroma).
      const int64_t length = nexa_matrix_data_length(crop);
      // The whole buffer is cleared first; for format 5 the bytes from the second plane to the end
      // are then set to 128, since 0 there would be a strong colour and not neutral.
      memset(crop->data, 0, static_cast<size_t>(length));
      if (crop->format == 5 && crop->plane1)
        memset(crop->plane1, 128,
               static_cast<size_t>(length - (crop->plane1 - crop->data)));
    }
  }
  if (ret == NEXA_RET_OK) {
    ret = nexa_hand_keypoint_run(frame, crop, net, variant);
    if (ret != NEXA_RET_OK)
      nexa_print("NEXA_ERROR: %s\n", nexa_message(ret));
  }
  // Runs on failure too, and crop can still be null here when it could not be made.
  nexa_matrix_destroy_quiet(&crop);
  if (ret != NEXA_RET_OK)
    return ret;
  // Crop pixel (0, 0) is frame pixel (sx - pad_l, sy - pad_t). With left = -10, sx is 0 and pad_l
  // is 10, so x values move by -10. Depth is not shifted.
  for (int k = 0; k < NEXA_HAND_KEYPOINTS; ++k) {
    frame->keypoints[k][0] += static_cast<float>(sx - pad_l);
    frame->keypoints[k][1] += static_cast<float>(sy - pad_t);
  }
  return NEXA_RET_OK;
}

// Treats each frame on its own: no smoothing, and entries carry -1 for both dynamic gesture and
// track id. The count is reset only after both networks succeed, so a failing run leaves the
// record unchanged.
int HandFullRun(nexa_hand_info* info,
                const nexa_image* image,
                nexa_hand_context* c) {
  c->time_ms = -1;
  int n = 0;
  int ret = nexa_hand_detector_run(c->boxes, &n, HandCapacity(info), image,
                                   c->detector);
  if (ret != NEXA_RET_OK)
    return HandReport(ret, __LINE__);
  ret = nexa_hand_keypoints_for_boxes(c->frames, c->boxes, n, image,
                                      c->keypoints, c->keypoint_variant);
  if (ret != NEXA_RET_OK)
    return HandReport(ret, __LINE__);
  info->count = 0;
  for (int i = 0; i < n && info->count < HandCapacity(info); ++i) {
    const nexa_hand_box& d = c->boxes[i];
    nexa_hand_frame& f = c->frames[i];
    // The detector's own box decides the size here.
    if (c->min_hand_size > d.x2 - d.x1 || c->min_hand_size > d.y2 - d.y1 ||
        !HandTypeAccepted(f, c->hand_threshold))
      continue;
    // A copy keeps the detector's result in the context intact while the reported box is tightened
    // to the keypoints.
    nexa_hand_box b = d;
    HandKeypointBox(&b, f);
    nexa_hand_classify(&f, 0, image->width, image->height, c->field_of_view,
                       c->time_ms);
    HandWriteEntry(&info->entries[info->count++], b, f, -1, -1);
  }
  return NEXA_RET_OK;
}

// Advances the tracker, collects predicted boxes, adds detections when they are due, then finds
// keypoints and updates the tracks. A failing step skips the later ones through ret, but the
// prediction is still freed at the end.
int HandTrackRun(nexa_hand_info* info,
                 const nexa_image* image,
                 nexa_hand_context* c) {
  // Creation makes the tracker and the slots for mode 0 only, while every mode other than 1 is
  // sent here.
  if (!c->tracker || !c->slots)
    return HandReport(NEXA_RET_ERR_MEM, __LINE__);
  c->time_ms = nexa_time_ms();
  nexa_track_list* predicted = nexa_tracker_predict(c->tracker);
  if (!predicted) {
    nexa_report(kHandNoMemory, kHandFile, __LINE__);
    return NEXA_RET_ERR_MEM;
  }
  const int64_t frame = nexa_tracker_frame_count(c->tracker);
  const int cap = HandCapacity(info);
  nexa_hand_candidate candidates[kHandMax];
  int nc = 0;
  for (int i = 0; i < std::min(predicted->count, cap); ++i) {
    const float* p = predicted->boxes + 4 * i;
    // Drops predictions that have drifted off the frame, as there would be no hand pixels to crop.
    // A box with NaN corners fails these comparisons as well.
    if (!(p[2] > 0 && p[3] > 0 && p[0] < image->width && p[1] <= image->height))
      continue;
    candidates[nc++] = {{p[0], p[1], p[2], p[3], 1.0f},
                        predicted->ids[i],
                        predicted->time_since_update[i],
                        reinterpret_cast<const nexa_hand_history*>(
                            predicted->user_data + i * predicted->user_length)};
  }
  int nd = 0;
  int ret = NEXA_RET_OK;
  // The detector runs at a fixed interval, for example at counts 1, 11 and 21 for an interval of
  // 10. After a hand was lost it also runs at each count 2 to 9 past the drop, so the hand can be
  // picked up again without waiting for the next interval.
  const int64_t since_drop = frame - c->last_drop_frame;
  if ((frame - 1) % c->detect_interval == 0 ||
      (since_drop >= 2 && since_drop <= 9))
    ret = nexa_hand_detector_run(c->boxes, &nd, cap, image, c->detector);
  nexa_hand_candidate list[kHandMax];
  int n = 0;
  if (ret == NEXA_RET_OK)
    ret = nexa_hand_merge_boxes(list, &n, candidates, nc, c->boxes, nd);
  nexa_hand_box boxes[kHandMax];
  for (int i = 0; i < n; ++i)
    boxes[i] = list[i].box;
  if (ret == NEXA_RET_OK)
    ret = nexa_hand_keypoints_for_boxes(c->frames, boxes, n, image,
                                        c->keypoints, c->keypoint_variant);
  if (ret == NEXA_RET_OK)
    ret = nexa_hand_track_frames(info, list, c->frames, n, image->width,
                                 image->height, c);
  // The histories the list points to live in the prediction.
  nexa_track_list_destroy(&predicted);
  if (ret != NEXA_RET_OK)
    return HandReport(ret, __LINE__);
  return NEXA_RET_OK;
}

// The 4-byte frame as a 3-byte one, row by row at its own row length so a
// padded frame is not sheared.
int HandDropAlpha(nexa_image** out, const nexa_image* image) {
  // The row length is compared in 64 bits so that four times the width cannot overflow. Rows
  // shorter than their pixels would make the copy read past the row.
  if (!image->data || image->width < 1 || image->height < 1 ||
      image->row_length0 < int64_t{4} * image->width)
    return NEXA_RET_ERR_PARA;
  nexa_image* rgb = nexa_image_create(image->width, image->height, 1);
  if (!rgb)
    return NEXA_RET_ERR_MEM;
  for (int y = 0; y < image->height; ++y)
    nexa_image_rgba_to_rgb(rgb->data + y * rgb->row_length0,
                           image->data + y * image->row_length0, image->width,
                           1);
  *out = rgb;
  return NEXA_RET_OK;
}

// Takes a partly built context, so creation can use it on failure. The networks were given the
// shared metal context and go before it is released. The context record itself is left for the
// caller to free.
void HandRelease(nexa_hand_context* c) {
  if (c->detector)
    nexa_hand_detector_destroy(&c->detector);
  if (c->keypoints)
    nexa_hand_keypoint_destroy(&c->keypoints, c->keypoint_variant);
  if (c->tracker)
    nexa_tracker_destroy(&c->tracker);
  if (c->metal)
    nexa_metal_context_release(c->metal);
  c->metal = nullptr;
  nexa_free(c->slots);
  nexa_free(c->boxes);
  nexa_free(c->frames);
  c->slots = nullptr;
  c->boxes = nullptr;
  c->frames = nullptr;
}

}  // namespace

nexa_hand_context* nexa_hand_create_detector_context(
    const nexa_hand_config* config) {
  nexa_hand_config cfg = {};
  if (config) {
    cfg = *config;
  } else {
    cfg.mode = 1;
    cfg.input_size_index = 1;
    cfg.score_threshold = 0.6f;
    cfg.detect_interval = 5;
    cfg.min_hand_size = 10;
    cfg.hand_threshold = 0.7f;
    cfg.smoothing = 0.5f;
    cfg.smooth_scores = 1;
    cfg.tracker_min_hits = 1;
    cfg.tracker_max_age = 1;
    cfg.field_of_view = 60;
  }
  if (cfg.min_hand_size <= 0 || !cfg.detector_model_path ||
      !cfg.keypoint_model_path || cfg.keypoint_variant < 0 ||
      cfg.keypoint_variant > 2)
    return nullptr;
  // The record has to start zeroed: HandRelease tells from null pointers what was never created.
  auto* c = static_cast<nexa_hand_context*>(
      nexa_calloc_array(1, sizeof(nexa_hand_context)));
  if (!c)
    return nullptr;
  c->mode = cfg.mode;
  c->hand_threshold = HandClamp(cfg.hand_threshold, 0, 1, 0);
  // At least 1, because HandTrackRun takes a remainder by this value.
  c->detect_interval = std::max(cfg.detect_interval, 1);
  c->match_threshold = 0.1f;
  c->min_hand_size = cfg.min_hand_size;
  // The lower limit keeps the reciprocal below finite: 0.5 gives 2, and 0 or NaN gives about
  // 10000.
  const float smoothing = HandClamp(cfg.smoothing, 0.0001f, 10, 0.0001f);
  c->filter = {1.0f, 1.0f, 0.001f, 1.0f / smoothing};
  c->smooth_scores = cfg.smooth_scores;
  c->score_blend = HandClamp(cfg.score_blend, 0, 1, 0);
  c->motion_analysis = cfg.motion_analysis;
  // 180 degrees or more would put the camera's focal length at or below 0.
  c->field_of_view = cfg.field_of_view > 0 && cfg.field_of_view < 180
                         ? cfg.field_of_view
                         : 60.0f;
  // Far enough back that the extra detections after a lost hand do not start in a new context.
  c->last_drop_frame = -1000;
  c->keypoint_variant = cfg.keypoint_variant;
  c->metal = nexa_metal_context_create(cfg.metal_library_path);
  nexa_hand_detector_config dc = {};
  dc.threads = 1;
  dc.score_threshold = HandClamp(cfg.score_threshold, 0, 1, 0);
  dc.min_size = cfg.min_hand_size;
  dc.size_index = cfg.input_size_index;
  dc.portrait = cfg.swap_orientation == 1;
  dc.model_path = cfg.detector_model_path;
  dc.metal_library_path = cfg.metal_library_path;
  dc.metal_context = c->metal;
  c->detector = nexa_hand_detector_create(&dc);
  nexa_hand_keypoint_config kc = {};
  kc.threads = 1;
  kc.model_path = cfg.keypoint_model_path;
  kc.metal_library_path = cfg.metal_library_path;
  kc.metal_context = c->metal;
  if (c->detector)
    c->keypoints = nexa_hand_keypoint_create(&kc, cfg.keypoint_variant);
  c->boxes = static_cast<nexa_hand_box*>(
      nexa_calloc_array(kHandMax, sizeof(nexa_hand_box)));
  c->frames = static_cast<nexa_hand_frame*>(
      nexa_calloc_array(kHandMax, sizeof(nexa_hand_frame)));
  bool ok = c->detector && c->keypoints && c->boxes && c->frames;
  if (ok && c->mode == 0) {
    nexa_tracker_config tc = {};
    tc.max_age = HandTruncate(cfg.tracker_max_age);
    tc.min_hits = HandTruncate(cfg.tracker_min_hits);
    tc.iou_threshold = 0.1f;
    // Each track carries a whole nexa_hand_history, which HandTrackRun and nexa_hand_track_frames
    // cast back from the tracker's user data.
    tc.user_data_length = static_cast<float>(sizeof(nexa_hand_history));
    c->tracker = nexa_tracker_create(&tc);
    c->slots = static_cast<nexa_hand_history*>(
        nexa_calloc_array(kHandMax, sizeof(nexa_hand_history)));
    ok = c->tracker && c->slots;
  }
  if (!ok) {
    HandRelease(c);
    nexa_free(c);
    return nullptr;
  }
  return c;
}

int nexa_hand_destroy_detector_context(nexa_hand_context** context) {
  if (!context || !*context)
    return NEXA_RET_ERR_PARA;
  HandRelease(*context);
  nexa_free(*context);
  *context = nullptr;
  return NEXA_RET_OK;
}

// A count of 0 or less still gives room for one entry, and larger counts stop at kHandMax. Null is
// returned only when memory runs out.
nexa_hand_info* nexa_hand_create_info(int count) {
  const int n = std::clamp(count, 1, kHandMax);
  auto* info = static_cast<nexa_hand_info*>(
      nexa_calloc_array(1, sizeof(nexa_hand_info)));
  if (!info)
    return nullptr;
  info->entries = static_cast<nexa_hand_entry*>(
      nexa_calloc_array(n, sizeof(nexa_hand_entry)));
  if (!info->entries) {
    nexa_free(info);
    return nullptr;
  }
  info->capacity = n;
  return info;
}

int nexa_hand_destroy_info(nexa_hand_info** info) {
  if (!info || !*info)
    return NEXA_RET_ERR_PARA;
  nexa_free((*info)->entries);
  nexa_free(*info);
  *info = nullptr;
  return NEXA_RET_OK;
}

// Returns a parameter error for a null argument or a record without entries, else the code of the
// chosen run. Only format 4 is converted; the temporary image lives until the run is over and is
// freed whether or not it succeeded.
int nexa_hand_detect_run(nexa_hand_info* info,
                         const nexa_image* image,
                         nexa_hand_context* context) {
  if (!info || !image || !context || !info->entries)
    return NEXA_RET_ERR_PARA;
  nexa_image* rgb = nullptr;
  if (image->format == 4) {
    const int ret = HandDropAlpha(&rgb, image);
    if (ret != NEXA_RET_OK)
      return HandReport(ret, __LINE__);
    image = rgb;
  }
  int ret;
  if (context->mode == 1)
    ret = HandFullRun(info, image, context);
  else
    ret = HandTrackRun(info, image, context);
  nexa_matrix_destroy_quiet(&rgb);
  return ret;
}

// Fills frames[i] from boxes[i] and stops at the first box that fails, so frames past it keep old
// contents. A count of 0 succeeds before the pointers are looked at.
int nexa_hand_keypoints_for_boxes(nexa_hand_frame* frames,
                                  const nexa_hand_box* boxes,
                                  int count,
                                  const nexa_image* image,
                                  nexa_hand_keypoint_net* net,
                                  int variant) {
  if (count <= 0)
    return NEXA_RET_OK;
  if (!frames || !boxes || !image || !net)
    return HandReport(NEXA_RET_ERR_PARA, __LINE__);
  for (int i = 0; i < count; ++i) {
    const int ret =
        HandCropKeypoints(&frames[i], boxes[i], image, net, variant);
    if (ret != NEXA_RET_OK)
      return HandReport(ret, __LINE__);
  }
  return NEXA_RET_OK;
}

// Builds the list of boxes to look at: tracked hands first, then detections that match none of
// them, with id -1 and no history. The list needs room for kHandMax elements, and its history
// pointers stay valid only as long as those of the candidates.
int nexa_hand_merge_boxes(nexa_hand_candidate* list,
                          int* list_count,
                          const nexa_hand_candidate* candidates,
                          int candidate_count,
                          const nexa_hand_box* detections,
                          int detection_count) {
  int n = 0;
  for (int i = 0; i < candidate_count && n < kHandMax; ++i)
    list[n++] = candidates[i];
  if (detection_count > 0 && candidate_count == 0) {
    for (int d = 0; d < detection_count && n < kHandMax; ++d)
      list[n++] = {detections[d], -1, 0, nullptr};
  } else if (detection_count > 0) {
    // A candidate holds more than its box, so the boxes are packed into rows of five floats for
    // the association.
    float tracks[5 * kHandMax];
    for (int i = 0; i < n; ++i)
      memcpy(&tracks[5 * i], &candidates[i].box, sizeof(nexa_hand_box));
    static_assert(sizeof(nexa_hand_box) == 5 * sizeof(float));
    nexa_association* a =
        nexa_tracker_associate(reinterpret_cast<const float*>(detections),
                               detection_count, tracks, n, 0.1f);
    if (!a) {
      nexa_report(kHandNoMemory, kHandFile, __LINE__);
      return NEXA_RET_ERR_MEM;
    }
    // New hands go behind the tracked ones, so the track indices in the matches still point at the
    // right list elements.
    for (int u = 0; u < a->unmatched_count && n < kHandMax; ++u)
      list[n++] = {detections[a->unmatched[u]], -1, 0, nullptr};
    const int pairs = std::min(a->match_count, kHandMax - n);
    for (int m = 0; m < pairs; ++m) {
      nexa_hand_candidate& t = list[a->matches[2 * m + 1]];
      // A target unseen for a frame or more follows its detection.
      if (t.time_since_update >= 2)
        t.box = detections[a->matches[2 * m]];
    }
    nexa_association_destroy(&a);
  }
  *list_count = n;
  return NEXA_RET_OK;
}

// Bounds the keypoints and also a square around the middle of the palm, so a hand seen edge-on
// does not shrink to a sliver. With keypoint 0 at (100, 200) and 9 at (100, 100), and 5 and 17
// closer together than that, half is 30 and the box covers at least x 70 to 130 and y 120 to 180.
void nexa_hand_track_box(nexa_hand_box* box, const nexa_hand_frame* f) {
  HandKeypointBox(box, *f);
  const float* k0 = f->keypoints[0];
  const float* k9 = f->keypoints[9];
  const float* k5 = f->keypoints[5];
  const float* k17 = f->keypoints[17];
  const float half = 0.3f * std::max(hypotf(k0[0] - k9[0], k0[1] - k9[1]),
                                     hypotf(k5[0] - k17[0], k5[1] - k17[1]));
  const float cx = (k0[0] + k9[0]) / 2, cy = (k0[1] + k9[1]) / 2;
  box->x1 = std::min(box->x1, cx - half);
  box->y1 = std::min(box->y1, cy - half);
  box->x2 = std::max(box->x2, cx + half);
  box->y2 = std::max(box->y2, cy + half);
}

// Checks and smooths each hand, stores it in the slot of the same index, updates the tracker and
// writes the surviving tracks to the record. The boxes in list are rewritten on the way, and
// c->time_ms must already hold this run's time.
int nexa_hand_track_frames(nexa_hand_info* info,
                           nexa_hand_candidate* list,
                           nexa_hand_frame* frames,
                           int count,
                           int width,
                           int height,
                           nexa_hand_context* c) {
  if (!info || !c || !c->tracker || !c->slots || count < 0 ||
      count > kHandMax || (count > 0 && (!list || !frames)))
    return NEXA_RET_ERR_PARA;
  int32_t ids[kHandMax];
  int32_t valid[kHandMax];
  const uint8_t* user[kHandMax];
  float dets[5 * kHandMax];
  for (int i = 0; i < count; ++i) {
    nexa_hand_box& b = list[i].box;
    nexa_hand_frame& f = frames[i];
    // The size check uses the tight box of the raw keypoints, before smoothing and before
    // nexa_hand_track_box widens it.
    HandKeypointBox(&b, f);
    ids[i] = list[i].id;
    valid[i] =
        !(c->min_hand_size > b.x2 - b.x1 || c->min_hand_size > b.y2 - b.y1) &&
        HandTypeAccepted(f, c->hand_threshold);
    user[i] = nullptr;
    if (valid[i]) {
      nexa_hand_history& s = c->slots[i];
      const nexa_hand_history* h = list[i].history;
      // A hand without a past has nothing to be smoothed against, so its raw values are kept and
      // the filter's derivatives start at 0.
      if (list[i].id < 0 || !h) {
        s.current = f;
        nexa_hand_classify(&s.current, c->motion_analysis, width, height,
                           c->field_of_view, c->time_ms);
        s.last_dynamic_gesture = -1;
        s.record_count = 0;
        memset(s.filter_state, 0, sizeof(s.filter_state));
      } else {
        if (&s != h) {
          memcpy(s.ring, h->ring, sizeof(s.ring));
          s.record_count = h->record_count;
        }
        s.current = f;
        // The filter works in units of the previous box size, so it acts alike on near and far
        // hands: 10 pixels on a 200 pixel hand and 20 on a 400 pixel hand are both 0.05. Both
        // coordinates use the same size, and the result is scaled back. Only x and y are filtered.
        const float size = std::max(h->box_size, kHandEps);
        for (int k = 0; k < NEXA_HAND_KEYPOINTS; ++k) {
          for (int a = 0; a < 2; ++a) {
            float* v = &s.current.keypoints[k][a];
            float derivative = 0;
            *v = nexa_one_euro_filter(&c->filter, &derivative, *v / size,
                                      h->current.keypoints[k][a] / size,
                                      h->filter_state[k][a]) *
                 size;
            s.filter_state[k][a] = derivative;
          }
        }
        // Blending comes before classification so that the gesture is judged on the steadied
        // scores. With a blend of 0.8, a score jumping from 0 to 1 reads 0.2 in the first frame.
        if (c->smooth_scores) {
          for (int g = 0; g < NEXA_HAND_GESTURE_SCORES; ++g)
            s.current.gesture_scores[g] =
                (1 - c->score_blend) * s.current.gesture_scores[g] +
                c->score_blend * h->current.gesture_scores[g];
        }
        nexa_hand_classify(&s.current, c->motion_analysis, width, height,
                           c->field_of_view, c->time_ms);
        if (c->motion_analysis)
          nexa_hand_motion_analysis(&s);
        else
          s.last_dynamic_gesture = -1;
      }
      nexa_hand_track_box(&b, &s.current);
      // Kept for the next frame, where it becomes the unit for smoothing.
      s.box_size = std::max(b.x2 - b.x1, b.y2 - b.y1);
      // Of two hands overlapping by more than half, the earlier one stays. nexa_hand_merge_boxes
      // lists tracked hands first, so a new detection of the same hand loses to its track. Box j
      // already has its widened form, as it was rewritten in its own pass.
      for (int j = 0; j < i && valid[i]; ++j) {
        if (valid[j] && HandOverlap(b, list[j].box) > 0.5f)
          valid[i] = 0;
      }
      if (valid[i])
        user[i] = reinterpret_cast<const uint8_t*>(&s);
    }
    // Rejected hands are passed on too, marked invalid, so boxes, ids and user pointers keep the
    // same index.
    memcpy(&dets[5 * i], &b, sizeof(b));
  }
  int ret =
      nexa_tracker_update_by_id(dets, ids, valid, count, user, c->tracker);
  if (ret != NEXA_RET_OK)
    return HandReport(ret, __LINE__);
  // Results are read back from the tracker and not from the list, because the tracker assigns the
  // ids and decides which tracks to report.
  nexa_track_list* tracks = nexa_tracker_get_tracks(c->tracker);
  if (!tracks) {
    nexa_report(kHandNoMemory, kHandFile, __LINE__);
    return NEXA_RET_ERR_MEM;
  }
  const int reported = tracks->count;
  const int written = std::min(reported, HandCapacity(info));
  for (int k = 0; k < written; ++k) {
    const auto* h = reinterpret_cast<const nexa_hand_history*>(
        tracks->user_data + k * tracks->user_length);
    const float* tb = tracks->boxes + 4 * k;
    HandWriteEntry(&info->entries[k], {tb[0], tb[1], tb[2], tb[3], 1.0f},
                   h->current, h->last_dynamic_gesture, tracks->ids[k]);
  }
  info->count = written;
  nexa_track_list_destroy(&tracks);
  const int64_t frame = nexa_tracker_frame_count(c->tracker);
  // Compares the tracker's own counts, so a small record does not look like a lost hand. If the
  // count falls from 2 to 1 at frame 40, HandTrackRun runs the detector at counts 42 to 49.
  if (c->previous_count > reported)
    c->last_drop_frame = frame;
  c->previous_count = reported;
  return NEXA_RET_OK;
}
