// Motion analysis of one tracked hand: per-record motion, motion segments
// per keypoint over the records the ring still holds, the voted static
// gesture and the dynamic-gesture rules.
#include <math.h>
#include <string.h>

#include <algorithm>

#include "nexa/hand/nexa_hand_internal.h"

namespace {

// Added to palm sizes and squared lengths so that a zero never becomes a divisor.
constexpr float kHmEps = 1.1920929e-7f;
// Keeps a time step above zero. With equal times and no movement, HmSegments would otherwise
// compare 0 > 0 and take a resting point for a moving one.
constexpr double kHmFirstStep = 1.1920928955078125e-7;
constexpr int kHmRing = NEXA_HAND_HISTORY;

// First and last record number of a stroke, and its net displacement in palm sizes.
struct HmSegment {
  int s, e;
  float dx, dy;
};

// Record numbers count up without wrapping; only the slot wraps. j must not be negative and must
// still be in the ring, otherwise the slot holds another record.
const nexa_hand_frame& HmRecord(const nexa_hand_history* h, int j) {
  return h->ring[j % kHmRing];
}

// Cosine of the angle between two movements. If either is zero the result is about 0 rather than
// NaN, which HmSegments reads as a sharp turn.
float HmCosine(float ax, float ay, float bx, float by) {
  return (ax * bx + ay * by) /
         sqrtf((ax * ax + ay * ay + kHmEps) * (bx * bx + by * by + kHmEps));
}

// Splits keypoint k's path over records n+1..w into segments of movement,
// scaled by the palm size; keeps those that moved more than half a palm.
void HmSegments(nexa_hand_history* h,
                nexa_hand_frame* cur,
                int k,
                int n,
                int w) {
  // The current palm size scales the whole path, so older records are measured by today's hand
  // size.
  const float e = 1.0f / (cur->palm_size + kHmEps);
  int count = 0;
  float sx = HmRecord(h, n).keypoints[k][0];
  float sy = HmRecord(h, n).keypoints[k][1];
  int start = n;
  bool open = false;
  // Drops a stroke whose net displacement is half a palm or less on both axes, however long its
  // path was, and ignores strokes beyond the array's room.
  auto close = [&](int end) {
    const float* p = HmRecord(h, end).keypoints[k];
    const float dx = (p[0] - sx) * e, dy = (p[1] - sy) * e;
    if (count < kHmRing && (fabsf(dx) > 0.5f || fabsf(dy) > 0.5f)) {
      cur->segments[k][count][0] = dx;
      cur->segments[k][count][1] = dy;
      cur->segment_starts[k][count] = start;
      cur->segment_ends[k][count] = end;
      ++count;
    }
  };
  for (int r = n + 1; r <= w; ++r) {
    const nexa_hand_frame& rec = HmRecord(h, r);
    // time_step is in seconds, so a point is still when it moves slower than one palm per second
    // on both axes. With a palm of 100 pixels and a step of 33 ms, that is under 3.3 pixels on
    // each.
    const bool still = rec.time_step > fabsf(rec.keypoint_motion[k][0]) * e &&
                       rec.time_step > fabsf(rec.keypoint_motion[k][1]) * e;
    if (!still) {
      if (!open) {
        // A cosine of 0.5 or less means the direction changed by 60 degrees or more. The two
        // strokes share record r - 1.
        open = true;
      } else if (!(rec.keypoint_turn[k] > 0.5f)) {
        // A sharp turn ends one stroke and starts the next where it turned.
        close(r - 1);
        const float* p = HmRecord(h, r - 1).keypoints[k];
        sx = p[0];
        sy = p[1];
        start = r - 1;
      }
      continue;
    }
    if (open) {
      close(r - 1);
      open = false;
    }
    // While the point rests, the start moves along with it, so a stroke begins at the last still
    // record.
    sx = rec.keypoints[k][0];
    sy = rec.keypoints[k][1];
    start = r;
  }
  // A stroke still under way is kept too, ending at the current record.
  if (open)
    close(w);
  cur->segment_counts[k] = count;
}

// Counts gestures 1..25 over up to 32 records, leaving out record 0. The >= lets the higher code
// win a tie: three votes each for 5 and 13 give 13, and no votes at all give 25.
int HmVote(const nexa_hand_history* h, int w) {
  int votes[26] = {};
  if (w > 0) {
    for (int j = std::max(1, w - 31); j <= w; ++j) {
      const int g = HmRecord(h, j).gesture;
      if (g > 0 && g <= 25)
        ++votes[g];
    }
  }
  int best = 0;
  for (int c = 1; c <= 25; ++c) {
    if (votes[c] >= votes[best])
      best = c;
  }
  return best;
}

// Returns false and leaves seg as it was when no stroke was kept.
bool HmLastSegment(const nexa_hand_frame* cur, int k, HmSegment* seg) {
  const int c = cur->segment_counts[k];
  if (c <= 0)
    return false;
  *seg = {cur->segment_starts[k][c - 1], cur->segment_ends[k][c - 1],
          cur->segments[k][c - 1][0], cur->segments[k][c - 1][1]};
  return true;
}

// Displacement per second; no speed when no time passed.
float HmSpeed(const nexa_hand_history* h, const HmSegment& s, float d) {
  const double dt = HmRecord(h, s.e).time - HmRecord(h, s.s).time;
  return dt > 0 ? static_cast<float>(fabsf(d) * 1000 / dt) : 0.0f;
}

// Keeps one stroke from being reported again on the following frames. The current record is left
// out because its result is not known yet.
bool HmNotRepeated(const nexa_hand_history* h, int s, int w, int code) {
  for (int j = s; j <= w - 1; ++j) {
    if (HmRecord(h, j).dynamic_gesture == code)
      return false;
  }
  return true;
}

// Brings an angle at most one turn off into -180..180, so 200 becomes -160 and the signs can be
// compared.
float HmWrapSpread(float x) {
  if (!(x < 180))
    x -= 360;
  if (!(x > -180))
    x += 360;
  return x;
}

// Folds an angle onto -90..90 so that a line reads the same from both ends: 170 becomes 10 and
// -170 becomes -10.
float HmFold(float x) {
  if (x > 90)
    x = 180 - x;
  if (x < -90)
    x = -180 - x;
  return x;
}

// Position relative to keypoint 0, so that moving the whole hand cancels out.
float HmRel(const nexa_hand_frame& r, int axis) {
  return r.keypoints[16][axis] - r.keypoints[0][axis];
}

// Rule A: gesture 13 held while the palm sweeps sideways, the hand's edge
// pointing against the sweep.
int HmRuleA(const nexa_hand_history* h, const nexa_hand_frame* cur, int voted) {
  HmSegment s = {};
  // Both the vote and the current record must be 13, so neither a single misread frame nor an old
  // pose is enough.
  if (voted != 13 || cur->gesture != 13 || !HmLastSegment(cur, 9, &s))
    return -1;
  auto all = [&](auto pred) {
    for (int j = s.s; j <= s.e; ++j) {
      if (!pred(HmRecord(h, j).angles[13]))
        return false;
    }
    return true;
  };
  // The angle must hold on each record of the stroke. Leftward gives 1 with angles near 0,
  // rightward gives 0 with angles near 180 on either side.
  if (s.dx < -0.2f && s.s <= s.e && fabsf(s.dx) > -s.dy &&
      all([](float a) { return a > -30 && a < 30; }))
    return 1;
  if (s.dx > 0.2f && s.s <= s.e && fabsf(s.dx) > s.dy &&
      all([](float a) { return a > 150 || a < -150; }))
    return 0;
  return -1;
}

// Rule B: the ring finger's tip crosses the wrist sideways while the
// spread changes sign.
int HmRuleB(const nexa_hand_history* h, const nexa_hand_frame* cur, int w) {
  HmSegment s = {};
  if (!HmLastSegment(cur, 16, &s))
    return -1;
  int pos = 0, rest = 0;
  for (int j = s.s; j <= s.e; ++j)
    (HmRel(HmRecord(h, j), 0) > 0 ? pos : rest)++;
  // The tip must have been on both sides of keypoint 0 during the stroke.
  if (pos == 0 || rest == 0)
    return -1;
  const nexa_hand_frame& rs = HmRecord(h, s.s);
  const nexa_hand_frame& re = HmRecord(h, s.e);
  if (!(HmWrapSpread(rs.spread) * HmWrapSpread(re.spread) < 0))
    return -1;
  // Relative x going from 120 to -100 with a palm of 80 gives -2.75; over 200 ms that is 13.75 per
  // second, which passes both limits and yields 4. The opposite direction yields 3.
  const float v = (HmRel(re, 0) - HmRel(rs, 0)) / (cur->palm_size + kHmEps);
  const float speed = HmSpeed(h, s, v);
  if (v < -1.5f && speed > 10 && -v > fabsf(s.dy) * 0.5f)
    return HmNotRepeated(h, s.s, w, 4) ? 4 : -1;
  if (v > 1.5f && speed > 10 && v > fabsf(s.dy) * 0.5f)
    return HmNotRepeated(h, s.s, w, 3) ? 3 : -1;
  return -1;
}

// Rule C: the ring finger's tip moves up or down past the wrist with the
// knuckle line level.
int HmRuleC(const nexa_hand_history* h, const nexa_hand_frame* cur, int w) {
  const float folded = HmFold(cur->angles[13]);
  HmSegment s = {};
  if (!(folded > -30 && folded < 30) || !HmLastSegment(cur, 16, &s))
    return -1;
  int p = 0, n = 0;
  for (int j = s.s; j <= s.e; ++j) {
    const nexa_hand_frame& r = HmRecord(h, j);
    const float a = HmFold(r.angles[13]);
    // Counting stops at the first record that is not level or shows gesture 10, so p and n
    // describe only the start of the stroke.
    if (!(a >= -30 && a <= 30) || r.gesture == 10)
      break;
    (HmRel(r, 1) > 0 ? p : n)++;
  }
  // Fires only on the record right after the stroke's end, when the tip has stopped or turned.
  if (s.e + 1 != w)
    return -1;
  const nexa_hand_frame& rs = HmRecord(h, s.s);
  const nexa_hand_frame& re = HmRecord(h, s.e);
  const float q = (HmRel(re, 1) - HmRel(rs, 1)) / (cur->palm_size + kHmEps);
  const float speed = HmSpeed(h, s, q);
  // Image y grows downward, so a negative change is an upward move (5) and needs a counted record
  // with the tip not below keypoint 0; the downward move (6) needs one below it.
  if (q < -1.5f && n > 0 && speed > 10 && -q > fabsf(s.dx) * 0.25f)
    return HmNotRepeated(h, s.s, w, 5) ? 5 : -1;
  if (q > 1.5f && p > 0 && speed > 10 && q > fabsf(s.dx) * 0.25f)
    return HmNotRepeated(h, s.s, w, 6) ? 6 : -1;
  return -1;
}

// Rule D: an upright open palm moving left and right, more than twice.
int HmRuleD(const nexa_hand_history* h, const nexa_hand_frame* cur, int voted) {
  if ((cur->hand_type == 2 && cur->spread > 0) ||
      (cur->hand_type == 1 && cur->spread < 0))
    return -1;
  if ((voted != 25 && voted != 5) || cur->segment_counts[9] <= 0)
    return -1;
  int left = 0, right = 0;
  // Looks at the strokes of keypoint 9 still in the ring, not just the last. A stroke counts only
  // if the hand stayed upright throughout and the move was mainly sideways.
  for (int i = 0; i < cur->segment_counts[9]; ++i) {
    bool upright = true;
    for (int j = cur->segment_starts[9][i];
         upright && j <= cur->segment_ends[9][i]; ++j) {
      const float a2 = HmRecord(h, j).angles[1];
      const float a14 = HmRecord(h, j).angles[13];
      upright = a2 > -135 && a2 < -45 &&
                ((a14 > -45 && a14 < 45) || a14 > 135 || a14 < -135);
    }
    if (!upright)
      continue;
    const float dx = cur->segments[9][i][0], dy = cur->segments[9][i][1];
    if (dx < -0.3f && -dx > fabsf(dy))
      ++left;
    else if (dx > 0.3f && dx > fabsf(dy))
      ++right;
  }
  // Left, right, left is enough; three strokes to the same side are not.
  return left > 0 && right > 0 && left + right > 2 ? 2 : -1;
}

// Rule E: gestures 13 and 10 alternating twice.
int HmRuleE(const nexa_hand_history* h, const nexa_hand_frame* cur, int w) {
  if (cur->gesture != 13 || w <= 0)
    return -1;
  int thirteens = 0;
  bool seen = false;
  // Reads back from the previous record and stops at a gesture other than 13 or 10. It needs two
  // 13s and then two records of 10, which may be adjacent: 13, 13, 10, 10 with the newest first
  // gives 7.
  for (int j = w - 1; j >= std::max(0, w - 31); --j) {
    const int g = HmRecord(h, j).gesture;
    if (g != 13 && g != 10)
      break;
    if (g == 13) {
      ++thirteens;
    } else if (thirteens >= 2) {
      if (seen)
        return 7;
      seen = true;
    }
  }
  return -1;
}

// Rules G and H: `now` shown right after `before` (within 50 ms).
int HmRuleAfter(const nexa_hand_history* h,
                const nexa_hand_frame* cur,
                int w,
                int now,
                int before,
                int code) {
  if (cur->gesture != now || w <= 0)
    return -1;
  for (int j = w - 1; j >= std::max(0, w - 31); --j) {
    const nexa_hand_frame& r = HmRecord(h, j);
    // The gesture is tested before the age, so the first record older than 50 ms is still
    // considered. At 100 ms between frames the previous record can therefore match.
    if (r.gesture == before && r.gesture_score > 0)
      return code;
    if (cur->time - r.time > 50)
      break;
  }
  return -1;
}

// The first rule that gives a code wins, so the order sets their priority. The result is 0..9, or
// -1 for none.
int HmRules(const nexa_hand_history* h,
            const nexa_hand_frame* cur,
            int w,
            int voted) {
  int code = HmRuleA(h, cur, voted);
  if (code < 0)
    code = HmRuleB(h, cur, w);
  if (code < 0)
    code = HmRuleC(h, cur, w);
  if (code < 0)
    code = HmRuleD(h, cur, voted);
  if (code < 0)
    code = HmRuleE(h, cur, w);
  if (code >= 0)
    return code;
  // The two quick-change rules are skipped while the spread is within 50 degrees of zero on the
  // side that depends on the hand type.
  if ((cur->hand_type == 1 && cur->spread > -50 && cur->spread < 0) ||
      (cur->hand_type == 2 && cur->spread > 0 && cur->spread < 50))
    return -1;
  code = HmRuleAfter(h, cur, w, 5, 10, 8);
  if (code < 0)
    code = HmRuleAfter(h, cur, w, 10, 5, 9);
  return code;
}

}  // namespace

void nexa_hand_motion_analysis(nexa_hand_history* h) {
  if (!h)
    return;
  const int w = std::max(h->record_count, 0);
  // Results are written to this ring slot; h->current keeps its own values.
  nexa_hand_frame* cur = &h->ring[w % kHmRing];
  *cur = h->current;
  cur->dynamic_gesture = -1;
  h->record_count = w + 1;
  // The ring holds records w-31..w; older ones are gone.
  int n = 0;
  // The first record has nothing to be compared with, so its motion is zero.
  if (w == 0) {
    memset(cur->palm_motion, 0, sizeof(cur->palm_motion));
    cur->palm_turn = 0;
    memset(cur->keypoint_motion, 0, sizeof(cur->keypoint_motion));
    memset(cur->keypoint_turn, 0, sizeof(cur->keypoint_turn));
    cur->time_step = kHmFirstStep;
  } else {
    const nexa_hand_frame& p = HmRecord(h, w - 1);
    cur->palm_motion[0] = cur->palm_anchor[0] - p.palm_anchor[0];
    cur->palm_motion[1] = cur->palm_anchor[1] - p.palm_anchor[1];
    // At record 1 the previous motion is the zero of record 0, and its cosine would look like a
    // sharp turn; 1 stands for straight on.
    cur->palm_turn = w == 1 ? 1.0f
                            : HmCosine(cur->palm_motion[0], cur->palm_motion[1],
                                       p.palm_motion[0], p.palm_motion[1]);
    for (int k = 0; k < NEXA_HAND_KEYPOINTS; ++k) {
      float* m = cur->keypoint_motion[k];
      m[0] = cur->keypoints[k][0] - p.keypoints[k][0];
      m[1] = cur->keypoints[k][1] - p.keypoints[k][1];
      cur->keypoint_turn[k] =
          w == 1 ? 1.0f
                 : HmCosine(m[0], m[1], p.keypoint_motion[k][0],
                            p.keypoint_motion[k][1]);
    }
    cur->time_step = (cur->time - p.time) * 0.001 + kHmFirstStep;
    // The oldest record held serves only as a starting position; its own motion is not examined.
    n = std::max(0, w - 31);
  }
  // Must follow the motion fields above, which it reads for record w too, and precede the rules,
  // which read the segments.
  for (int k = 0; k < NEXA_HAND_KEYPOINTS; ++k)
    HmSegments(h, cur, k, n, w);
  const int code = HmRules(h, cur, w, HmVote(h, w));
  cur->dynamic_gesture = code;
  h->last_dynamic_gesture = code;
}
