/*
 * Turns one frame at a time into a list of faces with landmarks, held in a result record that
 * grows on demand. Detector boxes are cropped and passed through the landmark network, which also
 * tightens each box around its points; the faces that pass the score test are then written out. In
 * tracking mode, predicted boxes stand in for the detector between its runs, and the tracker takes
 * part in deciding which faces are output. Both modes work in buffers owned by the context, so two
 * runs on the same context must not overlap. Those buffers are laid out from the context's mode
 * and face limit, which must be set before allocation.
 */
#include "nexa/face/nexa_face.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "nexa/image/nexa_image.h"
#include "nexa/nexa_base.h"

namespace {

constexpr char kFaceFile[] = "face-beauty/src/face/nexa_face";

// Callers pass __LINE__ themselves, because using it in here would report this helper's line
// instead of the failing one.
void FaceReport(int code, int line) {
  nexa_report(nexa_message(code), kFaceFile, line);
}

// Nulling each pointer matters as much as freeing it: the run functions take a null boxes pointer
// to mean the buffers still have to be allocated, and this may be called again on the same
// context.
void FaceFreeBuffers(nexa_face_detector_context* c) {
  nexa_free(c->boxes);
  nexa_free(c->slots);
  nexa_free(c->slot_points);
  nexa_free(c->slot_scores);
  nexa_free(c->valid);
  nexa_free(c->track_ids);
  nexa_free(c->flags);
  c->boxes = nullptr;
  c->slots = nullptr;
  c->slot_points = c->slot_scores = nullptr;
  c->valid = nullptr;
  c->track_ids = nullptr;
  c->flags = nullptr;
}

// Accepted: large enough (tracking mode) and more than 20 of the 106
// landmark scores above 0.8.
bool FaceAccepted(const nexa_face_box& b,
                  const nexa_face_landmarks& s,
                  bool sized,
                  int min_size) {
  // The comparisons are negated so that a NaN width or height, which fails every comparison,
  // rejects the face instead of letting it through.
  if (sized && (!(min_size <= b.x2 - b.x1) || !(min_size <= b.y2 - b.y1)))
    return false;
  int above = 0;
  // The comparison is done in double, so a score stored as 0.8f, which is slightly more than 0.8,
  // counts as above. At least 21 such scores are needed.
  for (int k = 0; k < NEXA_FACE_LANDMARKS; ++k)
    above += static_cast<double>(s.scores[k]) > 0.8;
  return above > 20;
}

// Makes room for n faces by doubling the capacity: 32 entries asked to hold 70 become 128. The new
// block is filled before the old one is freed, so running out of memory leaves the existing faces
// intact.
int FaceGrow(nexa_face_info* info, int n) {
  // A capacity of zero would stay zero when doubled and the loop below would never end.
  if (info->capacity <= 0)
    return NEXA_RET_ERR_PARA;
  // Doubling in 64 bits cannot overflow on the way to any int value of n.
  int64_t capacity = info->capacity;
  while (capacity < n)
    capacity *= 2;
  if (capacity == info->capacity)
    return NEXA_RET_OK;
  auto* faces = static_cast<nexa_face_entry*>(
      nexa_calloc_array(capacity, sizeof(nexa_face_entry)));
  if (!faces)
    return NEXA_RET_ERR_MEM;
  memcpy(faces, info->faces, sizeof(nexa_face_entry) * info->capacity);
  nexa_free(info->faces);
  info->faces = faces;
  info->capacity = static_cast<int32_t>(capacity);
  return NEXA_RET_OK;
}

// Copies one face into its entry. Entries are reused from frame to frame and a switched-off option
// is not cleared, so a reader must check the info's option counts before using the option fields.
void FaceWrite(nexa_face_entry* e,
               const nexa_face_box& b,
               const nexa_face_landmarks& s,
               int a_count,
               int b_count) {
  e->box[0] = b.x1;
  e->box[1] = b.y1;
  e->box[2] = b.x2;
  e->box[3] = b.y2;
  memcpy(e->landmarks, s.points, sizeof(e->landmarks));
  // The points are packed: landmarks first, then option a if it is on, then option b. With option
  // a off, option b starts right after the landmarks, which is why the cursor moves only inside
  // the branch below.
  const float* next = s.points + 2 * NEXA_FACE_LANDMARKS;
  if (a_count > 0) {
    memcpy(e->option_a, next, sizeof(e->option_a));
    next += 2 * NEXA_FACE_OPTION_A_POINTS;
  }
  if (b_count > 0)
    memcpy(e->option_b, next, sizeof(e->option_b));
  memcpy(e->landmark_scores, s.scores, sizeof(e->landmark_scores));
  // Scores are read from fixed offsets, so unlike the points, option b's scores do not move when
  // option a is off.
  if (a_count > 0)
    memcpy(e->option_a_scores, s.scores + NEXA_FACE_OPTION_A_SCORES,
           sizeof(e->option_a_scores));
  if (b_count > 0)
    memcpy(e->option_b_scores, s.scores + NEXA_FACE_OPTION_B_SCORES,
           sizeof(e->option_b_scores));
  memcpy(e->angles, s.angles, sizeof(e->angles));
}

// Writes `n` faces (boxes and slots) into the info, growing it first.
int FaceOutput(nexa_face_info* info,
               const nexa_face_detector_context* c,
               const nexa_face_box* boxes,
               const nexa_face_landmarks* slots,
               const int32_t* accept,
               int n) {
  // These three counts are set before growing, so they change even if growth fails; the face count
  // changes only on success.
  info->landmark_count = c->landmark_count;
  info->option_a_count = c->option_a_count;
  info->option_b_count = c->option_b_count;
  int ret = FaceGrow(info, n);
  if (ret != NEXA_RET_OK)
    return ret;
  int k = 0;
  for (int i = 0; i < n; ++i) {
    // A null accept array takes every face. Otherwise rejected faces are skipped and the rest
    // close up, so flags 1, 0, 1 fill entries 0 and 1 and give a count of 2.
    if (accept && !accept[i])
      continue;
    FaceWrite(&info->faces[k++], boxes[i], slots[i], c->option_a_count,
              c->option_b_count);
  }
  info->count = k;
  return NEXA_RET_OK;
}

int FaceDetect(nexa_face_detector_context* c,
               nexa_face_box* boxes,
               int* count,
               const nexa_image* image) {
  // Counted before the call, so a failed detector run is included.
  ++c->detector_runs;
  return nexa_face_detector_run(boxes, count, c->max_faces, image, c->detector);
}

// Per-frame mode: detect, find landmarks, filter, write. No state about faces passes from one
// frame to the next. With no detections the landmark step succeeds at once and the info ends with
// a count of 0.
int FaceFullRun(nexa_face_info* info,
                const nexa_image* image,
                nexa_face_detector_context* c) {
  if (!info || !image || !c || info->capacity <= 0)
    return NEXA_RET_ERR_PARA;
  int ret = c->boxes ? NEXA_RET_OK : nexa_face_alloc_buffers(c);
  int n = 0;
  if (ret == NEXA_RET_OK)
    ret = FaceDetect(c, c->boxes, &n, image);
  if (ret == NEXA_RET_OK)
    ret = nexa_face_landmarks_for_boxes(c->slots, c->boxes, n, image,
                                        c->landmarks);
  if (ret != NEXA_RET_OK)
    return ret;
  // The size test is off here; only the landmark scores decide.
  for (int i = 0; i < n; ++i)
    c->flags[i] = FaceAccepted(c->boxes[i], c->slots[i], false, 0);
  return FaceOutput(info, c, c->boxes, c->slots, c->flags, n);
}

// Tracking mode. Predicted boxes come first and new detections after them, and this order holds
// through the candidates, track ids, flags and association handed to the tracker. An early error
// return leaves the info's faces and count untouched, but the tracker's prediction and usually the
// frame counter have already moved on.
int FaceTrackRun(nexa_face_info* info,
                 const nexa_image* image,
                 nexa_face_detector_context* c) {
  if (!info || !image || !c) {
    FaceReport(NEXA_RET_ERR_PARA, __LINE__);
    return NEXA_RET_ERR_PARA;
  }
  int ret = c->boxes ? NEXA_RET_OK : nexa_face_alloc_buffers(c);
  if (ret != NEXA_RET_OK)
    return ret;
  // The box buffer is split into five sections of mf boxes and the slot buffer into four of mf
  // slots. These offsets must match the sizes in nexa_face_alloc_buffers. A section holds at most
  // mf items, so both n and m are limited below.
  const int mf = c->max_faces;
  nexa_face_box* detections = c->boxes;
  nexa_face_box* fresh = c->boxes + mf;
  nexa_face_box* followed = c->boxes + 2 * mf;
  nexa_face_box* candidates = c->boxes + 3 * mf;
  nexa_face_box* output = c->boxes + 4 * mf;
  nexa_face_landmarks* followed_slots = c->slots;
  nexa_face_landmarks* fresh_slots = c->slots + mf;
  nexa_face_landmarks* candidate_slots = c->slots + 2 * mf;
  nexa_face_landmarks* output_slots = c->slots + 3 * mf;

  nexa_track_list* predicted = nexa_face_tracker_predict(c->tracker);
  if (!predicted) {
    FaceReport(NEXA_RET_ERR_MEM, __LINE__);
    return NEXA_RET_ERR_MEM;
  }
  const int n = std::min(predicted->count, mf);
  for (int i = 0; i < n; ++i) {
    followed[i] = {predicted->boxes[4 * i], predicted->boxes[4 * i + 1],
                   predicted->boxes[4 * i + 2], predicted->boxes[4 * i + 3],
                   1.0f};
    c->track_ids[i] = predicted->ids[i];
  }
  // The boxes and ids have been copied into the context's own buffers, so the list can go before
  // any of the later error returns.
  nexa_track_list_destroy(&predicted);

  const uint32_t counter = c->frame_counter;
  // The counter wraps to 0 after 65535, which can shorten one gap: with an interval of 30 the last
  // detection before the wrap is at 65520 and the next comes 16 frames later, at 0.
  c->frame_counter = counter == 65535 ? 0 : counter + 1;
  // An interval of 0 (or 1) detects on every frame.
  const uint32_t interval =
      static_cast<uint32_t>(std::max(c->detection_interval, 1));
  int m = 0;
  // With nobody to follow, the detector runs on every frame whatever the interval, so a new face
  // need not wait for the next scheduled run.
  if (n == 0 || counter % interval == 0) {
    int d = 0;
    ret = FaceDetect(c, detections, &d, image);
    if (ret == NEXA_RET_OK && d > 0)
      ret = nexa_face_tracker_new_faces(fresh, &m, detections, d, followed, n,
                                        c->tracker);
    if (ret != NEXA_RET_OK) {
      FaceReport(ret, __LINE__);
      return ret;
    }
  }
  // Keeps n + m within mf, the size of the candidate and output sections. With mf 64 and 60
  // followed faces, 10 new ones are cut to 4. Since n is at most mf, the upper bound is never
  // below the lower one.
  m = std::clamp(m, 0, mf - n);
  ret = nexa_face_landmarks_for_boxes(followed_slots, followed, n, image,
                                      c->landmarks);
  if (ret == NEXA_RET_OK)
    ret = nexa_face_landmarks_for_boxes(fresh_slots, fresh, m, image,
                                        c->landmarks);
  // Only followed faces are smoothed, in place, as new ones have no track id yet. This has to come
  // before the boxes are rebuilt below, so that they fit the smoothed points.
  if (ret == NEXA_RET_OK && n > 0)
    ret = nexa_face_tracker_smooth(followed_slots, followed_slots, c->track_ids,
                                   n, c->tracker);
  if (ret == NEXA_RET_OK)
    ret = nexa_face_boxes_from_landmarks(followed, followed_slots, n);
  if (ret == NEXA_RET_OK)
    ret = nexa_face_boxes_from_landmarks(fresh, fresh_slots, m);
  if (ret != NEXA_RET_OK) {
    FaceReport(ret, __LINE__);
    return ret;
  }
  const int total = n + m;
  for (int i = 0; i < total; ++i) {
    const bool old = i < n;
    const nexa_face_box& b = old ? followed[i] : fresh[i - n];
    const nexa_face_landmarks& s = old ? followed_slots[i] : fresh_slots[i - n];
    // This is the starting verdict, given to the tracker update; the flags are read again after it
    // to choose the output.
    c->flags[i] = FaceAccepted(b, s, true, c->min_face_size);
    candidates[i] = b;
    // A slot holds pointers into shared blocks, so a plain assignment would make two slots use the
    // same storage. The copy function must be used instead.
    nexa_face_landmarks_copy(&candidate_slots[i], &s, 1);
  }
  nexa_association* a = nexa_association_create(n, m);
  if (!a) {
    FaceReport(NEXA_RET_ERR_MEM, __LINE__);
    return NEXA_RET_ERR_MEM;
  }
  // The pairing is already known, so the association is filled in directly: followed face j
  // matches track j, and the new faces are listed as unmatched by candidate index. With n = 2 and
  // m = 1 the matches are (0,0) and (1,1), and the unmatched entry is 2.
  for (int j = 0; j < n; ++j) {
    a->matches[2 * j] = j;
    a->matches[2 * j + 1] = j;
  }
  for (int k = 0; k < m; ++k)
    a->unmatched[k] = n + k;
  ret = nexa_face_tracker_update(candidates, candidate_slots, total, a,
                                 c->track_ids, c->flags, c->tracker);
  nexa_association_destroy(&a);
  if (ret != NEXA_RET_OK) {
    FaceReport(ret, __LINE__);
    return ret;
  }
  int k = 0;
  for (int i = 0; i < total; ++i) {
    // Only a flag of exactly 1 after the update puts a face in the output; any other value holds
    // it back for this frame.
    c->valid[i] = c->flags[i] == 1;
    if (!c->valid[i])
      continue;
    output[k] = candidates[i];
    nexa_face_landmarks_copy(&output_slots[k], &candidate_slots[i], 1);
    ++k;
  }
  ret = FaceOutput(info, c, output, output_slots, nullptr, k);
  if (ret != NEXA_RET_OK)
    FaceReport(ret, __LINE__);
  return ret;
}

// The 4-byte frame as a 3-byte one, row by row at its own row length so a
// padded frame is not sheared.
nexa_image* FaceDropAlpha(const nexa_image* image) {
  // The row length is compared in 64 bits so that four times the width cannot overflow. Shorter
  // rows would make the conversion read past their end.
  if (!image->data || image->width < 1 || image->height < 1 ||
      image->row_length0 < int64_t{4} * image->width)
    return nullptr;
  nexa_image* rgb = nexa_image_create(image->width, image->height, 1);
  if (!rgb)
    return nullptr;
  for (int y = 0; y < image->height; ++y)
    nexa_image_rgba_to_rgb(rgb->data + y * rgb->row_length0,
                           image->data + y * image->row_length0, image->width,
                           1);
  return rgb;
}

}  // namespace

// The starting capacity must be positive, since FaceGrow can only double it. The caller owns the
// record and releases it with nexa_face_destroy_info.
nexa_face_info* nexa_face_create_info(void) {
  auto* info = static_cast<nexa_face_info*>(
      nexa_calloc_array(1, sizeof(nexa_face_info)));
  if (info)
    info->faces = static_cast<nexa_face_entry*>(
        nexa_calloc_array(32, sizeof(nexa_face_entry)));
  if (!info || !info->faces) {
    nexa_free(info);
    nexa_report("Allocating memory failure! ", kFaceFile, __LINE__);
    return nullptr;
  }
  info->capacity = 32;
  info->landmark_count = NEXA_FACE_LANDMARKS;
  return info;
}

int nexa_face_destroy_info(nexa_face_info** info) {
  if (!info || !*info)
    return NEXA_RET_ERR_PARA;
  if ((*info)->capacity > 0)
    nexa_free((*info)->faces);
  nexa_free(*info);
  *info = nullptr;
  return NEXA_RET_OK;
}

// Replaces all work buffers, so pointers into the old ones become invalid. On failure everything
// is freed and boxes is null again, which makes the next run retry the allocation.
int nexa_face_alloc_buffers(nexa_face_detector_context* c) {
  if (!c)
    return NEXA_RET_ERR_PARA;
  FaceFreeBuffers(c);
  const bool tracking = c->mode == 0;
  const int64_t mf = c->max_faces;
  // Tracking needs slots for followed, new, candidate and output faces; the boxes need a fifth
  // section for raw detections, which have no landmarks yet.
  const int64_t slots = tracking ? 4 * mf : mf;
  c->boxes = static_cast<nexa_face_box*>(
      nexa_calloc_array(tracking ? 5 * mf : mf, sizeof(nexa_face_box)));
  c->slots = static_cast<nexa_face_landmarks*>(
      nexa_calloc_array(slots, sizeof(nexa_face_landmarks)));
  c->slot_points = static_cast<float*>(
      nexa_calloc_array(slots * 2 * NEXA_FACE_MAX_POINTS, sizeof(float)));
  c->slot_scores = static_cast<float*>(
      nexa_calloc_array(slots * NEXA_FACE_MAX_POINTS, sizeof(float)));
  c->flags = static_cast<int32_t*>(nexa_calloc_array(2 * mf, sizeof(int32_t)));
  if (tracking) {
    c->valid = static_cast<uint8_t*>(nexa_calloc_array(2 * mf, 1));
    c->track_ids =
        static_cast<int32_t*>(nexa_calloc_array(2 * mf, sizeof(int32_t)));
  }
  if (!c->boxes || !c->slots || !c->slot_points || !c->slot_scores ||
      !c->flags || (tracking && (!c->valid || !c->track_ids))) {
    FaceFreeBuffers(c);
    nexa_report("Allocating memory failure! ", kFaceFile, __LINE__);
    return NEXA_RET_ERR_MEM;
  }
  // Each slot gets its own stretch of the two shared blocks, with two floats per point and one per
  // score. The slots own nothing, so freeing the blocks releases their storage.
  for (int64_t i = 0; i < slots; ++i) {
    c->slots[i].points = c->slot_points + i * 2 * NEXA_FACE_MAX_POINTS;
    c->slots[i].scores = c->slot_scores + i * NEXA_FACE_MAX_POINTS;
    c->slots[i].capacity = NEXA_FACE_MAX_POINTS;
  }
  return NEXA_RET_OK;
}

nexa_face_detector_context* nexa_face_create_detector_context(
    const nexa_face_config* cfg) {
  // The float checks are written as negated comparisons so that NaN fails them too. The limits
  // below 2e9 keep the later casts of min_hits and max_age within the range of int32_t.
  if (!cfg || cfg->max_faces <= 0 || cfg->detection_interval < 0 ||
      cfg->min_face_size < 0 || !(cfg->smoothing_moving >= 0) ||
      !(cfg->smoothing_still >= 0) || !(cfg->angle_rate >= 0) ||
      !(cfg->min_hits >= 0) || !(cfg->max_age >= 1) ||
      (cfg->portrait != 0 && cfg->portrait != 1) || !cfg->face_model_path ||
      !cfg->landmark_model_path || !(cfg->min_hits < 2e9f) ||
      !(cfg->max_age < 2e9f))
    return nullptr;
  // The zeroed record lets the destroy function handle a half-built context, as parts not yet
  // created are null.
  auto* c = static_cast<nexa_face_detector_context*>(
      nexa_calloc_array(1, sizeof(nexa_face_detector_context)));
  if (!c)
    return nullptr;
  c->mode = cfg->mode == 1 ? 1 : 0;
  c->landmark_count = NEXA_FACE_LANDMARKS;
  c->option_a_count = cfg->option_a ? NEXA_FACE_OPTION_A_POINTS : 0;
  c->option_b_count = cfg->option_b ? NEXA_FACE_OPTION_B_POINTS : 0;
  c->max_faces = std::clamp(cfg->max_faces, 1, 256);
  c->detection_interval = cfg->detection_interval;
  c->min_face_size = c->mode == 0 ? cfg->min_face_size : 0;
  c->metal = nexa_metal_context_create(cfg->metal_library_path);
  nexa_face_detector_config dc = {};
  dc.threads = 1;
  dc.score_threshold = cfg->score_threshold;
  dc.min_size = cfg->min_face_size;
  dc.size_index = cfg->size_index;
  dc.portrait = cfg->portrait;
  dc.model_path = cfg->face_model_path;
  dc.metal_library_path = cfg->metal_library_path;
  dc.metal_context = c->metal;
  dc.use_metal = cfg->use_metal;
  c->detector = nexa_face_detector_create(&dc);
  nexa_face_landmark_config lc = {};
  lc.threads = 1;
  lc.option_a = cfg->option_a;
  lc.option_b = cfg->option_b;
  lc.model_path = cfg->landmark_model_path;
  lc.metal_library_path = cfg->metal_library_path;
  lc.metal_context = c->metal;
  lc.use_metal = cfg->use_metal;
  if (c->detector)
    c->landmarks = nexa_face_landmark_create(&lc);
  // The Metal context is not part of this check, so a null one does not by itself fail the
  // creation.
  bool ok = c->detector && c->landmarks;
  if (ok && c->mode == 0) {
    nexa_face_tracker_config tc = {};
    tc.min_face_size = cfg->min_face_size;
    tc.landmark_count = NEXA_FACE_LANDMARKS;
    tc.option_a_count = c->option_a_count;
    tc.option_b_count = c->option_b_count;
    // The tracker is configured with the detector's input size, so the detector has to exist
    // first.
    nexa_face_detector_input_size(&tc.input_width, &tc.input_height,
                                  c->detector);
    tc.min_hits = static_cast<int32_t>(cfg->min_hits);
    tc.max_age = static_cast<int32_t>(cfg->max_age);
    tc.smoothing_moving = cfg->smoothing_moving;
    tc.smoothing_still = cfg->smoothing_still;
    tc.angle_rate = cfg->angle_rate;
    tc.max_faces = c->max_faces;
    c->tracker = nexa_face_tracker_create(&tc);
    ok = c->tracker != nullptr;
  }
  if (!ok || nexa_face_alloc_buffers(c) != NEXA_RET_OK) {
    nexa_face_destroy_detector_context(&c);
    return nullptr;
  }
  return c;
}

// The networks go before the Metal context they were created with. Parts that are null are
// skipped, which lets a failed creation use this for its cleanup.
int nexa_face_destroy_detector_context(nexa_face_detector_context** context) {
  if (!context || !*context)
    return NEXA_RET_ERR_PARA;
  nexa_face_detector_context* c = *context;
  if (c->detector)
    nexa_face_detector_destroy(&c->detector);
  if (c->landmarks)
    nexa_face_landmark_destroy(&c->landmarks);
  if (c->tracker)
    nexa_face_tracker_destroy(&c->tracker);
  if (c->metal)
    nexa_metal_context_release(c->metal);
  FaceFreeBuffers(c);
  nexa_free(c);
  *context = nullptr;
  return NEXA_RET_OK;
}

// The count here and the network's setting must change together, because FaceWrite uses the count
// to work out where option b's points begin.
int nexa_face_set_option_a(int flag, nexa_face_detector_context* c) {
  if (!c)
    return NEXA_RET_ERR_PARA;
  c->option_a_count = flag ? NEXA_FACE_OPTION_A_POINTS : 0;
  return nexa_face_landmark_set_option_a(flag, c->landmarks);
}

int nexa_face_set_option_b(int flag, nexa_face_detector_context* c) {
  if (!c)
    return NEXA_RET_ERR_PARA;
  c->option_b_count = flag ? NEXA_FACE_OPTION_B_POINTS : 0;
  return nexa_face_landmark_set_option_b(flag, c->landmarks);
}

// Crops a square around each box, runs the network on it, moves the points back to frame
// coordinates and replaces the box with the points' bounds. An error stops at that face, with the
// earlier boxes and slots already updated.
int nexa_face_landmarks_for_boxes(nexa_face_landmarks* slots,
                                  nexa_face_box* boxes,
                                  int count,
                                  const nexa_image* image,
                                  nexa_face_landmark_net* net) {
  if (count <= 0)
    return NEXA_RET_OK;
  if (!slots || !boxes || !image || !net)
    return NEXA_RET_ERR_PARA;
  const int iw = image->width, ih = image->height;
  for (int i = 0; i < count; ++i) {
    nexa_face_box& b = boxes[i];
    // Corners far outside any frame (or NaN) make no crop.
    if (!(fabsf(b.x1) < 1e6f && fabsf(b.y1) < 1e6f && fabsf(b.x2) < 1e6f &&
          fabsf(b.y2) < 1e6f))
      return NEXA_RET_ERR_PARA;
    const int x1 = static_cast<int>(b.x1), y1 = static_cast<int>(b.y1);
    const int x2 = static_cast<int>(b.x2), y2 = static_cast<int>(b.y2);
    const int w = x2 - x1 + 1, h = y2 - y1 + 1;
    // The square is 1.2 times the longer side and shares the box's centre. A box from (100,100) to
    // (199,149) has w = 100 and h = 50, so side is 120, left is 90 and top is 65.
    const int side = static_cast<int>(
        std::max(1.2f * static_cast<float>(w), 1.2f * static_cast<float>(h)));
    if (side < 1 || side > 16384)
      return NEXA_RET_ERR_PARA;
    const int left = x1 + w / 2 - side / 2, top = y1 + h / 2 - side / 2;
    const int right = left + side, bottom = top + side;
    const int l2 = std::max(left, 0), t2 = std::max(top, 0);
    const int r2 = std::min(right, iw - 1), b2 = std::min(bottom, ih - 1);
    const int ww = r2 - l2 + 1, wh = b2 - t2 + 1;
    // Padding on the left and top is how far the square sticks out there: left = -20 gives 20. On
    // the right and bottom the value is negative while the square is inside the frame.
    const int pad_l = left <= 0 ? -left : 0, pad_t = top <= 0 ? -top : 0;
    const int pad_r = right - iw, pad_b = bottom - ih;
    nexa_image* crop = nullptr;
    int ret = NEXA_RET_OK;
    if (bottom <= ih && pad_l <= 0 && pad_t <= 0 && pad_r <= 0 && ww > 0 &&
        wh > 0) {
      crop = nexa_image_create(ww, wh, image->format);
      const nexa_point at = {l2, t2};
      const nexa_size size = {ww, wh};
      ret = crop ? nexa_image_crop(crop, image, &at, &size) : NEXA_RET_ERR_MEM;
    } else {
      const int cw = std::max(ww, 0) + pad_l + std::max(pad_r, 0);
      const int ch = std::max(wh, 0) + pad_t + std::max(pad_b, 0);
      crop =
          cw > 0 && ch > 0 ? nexa_image_create(cw, ch, image->format) : nullptr;
      if (!crop) {
        ret = NEXA_RET_ERR_MEM;
      } else if (ww > 0 && wh > 0) {
        // The visible part is placed at (pad_l, pad_t), so the crop's origin still stands for
        // (left, top) in the frame. The unpadded crop has the same origin, so one offset maps the
        // points back in both cases.
        ret = nexa_image_crop_to_tensor(crop, {pad_l, pad_t}, image, {l2, t2},
                                        {ww, wh});
      } else {
        // An empty window: the crop stays black (neutral chroma).
        const int64_t length = nexa_matrix_data_length(crop);
        memset(crop->data, 0, length);
        if (crop->format == 5 && crop->plane1)
          memset(crop->plane1, 128, length - (crop->plane1 - crop->data));
      }
    }
    if (ret == NEXA_RET_OK)
      ret = nexa_face_landmark_run(&slots[i], crop, net);
    // Released before the result is checked, so a failed run does not leak the crop.
    nexa_matrix_destroy_quiet(&crop);
    if (ret != NEXA_RET_OK) {
      FaceReport(ret, __LINE__);
      return ret;
    }
    nexa_face_landmarks& s = slots[i];
    float mx = 0, my = 0, Mx = 0, My = 0;
    for (int k = 0; k < s.count; ++k) {
      float* p = &s.points[2 * k];
      p[0] += static_cast<float>(left);
      p[1] += static_cast<float>(top);
      mx = k ? std::min(mx, p[0]) : p[0];
      my = k ? std::min(my, p[1]) : p[1];
      Mx = k ? std::max(Mx, p[0]) : p[0];
      My = k ? std::max(My, p[1]) : p[1];
    }
    // Each corner is limited on one side only, so a face partly outside keeps its extent: points
    // from x = -12 to 80 give x1 = -12 and x2 = 80.
    b.x1 = std::min(static_cast<float>(iw - 1), mx);
    b.y1 = std::min(static_cast<float>(ih - 1), my);
    b.x2 = std::max(0.0f, Mx);
    b.y2 = std::max(0.0f, My);
  }
  return NEXA_RET_OK;
}

int nexa_face_detect_run(nexa_face_info* info,
                         const nexa_image* image,
                         nexa_face_detector_context* c) {
  if (!c) {
    FaceReport(NEXA_RET_ERR_PARA, __LINE__);
    return NEXA_RET_ERR_PARA;
  }
  if (!image)
    return NEXA_RET_ERR_PARA;
  nexa_image* rgb = nullptr;
  // Format 4 frames are converted first, so both modes work on the 3-byte copy. It is owned here
  // and must live until the run has returned.
  if (image->format == 4) {
    rgb = FaceDropAlpha(image);
    if (!rgb)
      return NEXA_RET_ERR_PARA;
    image = rgb;
  }
  const int ret =
      c->mode == 0 ? FaceTrackRun(info, image, c) : FaceFullRun(info, image, c);
  nexa_matrix_destroy_quiet(&rgb);
  return ret;
}
