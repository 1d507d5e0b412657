/*
 * Turns the network's float planes into keypoint lists and derives the crop window from them.
 * decodePafHeat runs the peak search into a flat buffer, then lets the limb assembly read that
 * same buffer, so both must agree on its layout and on maxPeaks. mergeDecode adds the arg-max as a
 * fallback for one person. The functions keep no state between calls: the crop and the empty-frame
 * counter belong to the caller and are passed by reference. mappingPoints reads the crop that
 * uopdateMaxArea overwrites, so a frame's points have to be mapped before the next crop is
 * computed.
 */
#include "pose/pose_decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int kPoseParts = 18;
constexpr int kPoseLimbs = 19;
constexpr int kWholeFrame = 10000;

// Part A, part B and the affinity planes (x, y) of each limb, in the order
// the assembly visits them: the trunk and limbs first, the head last, and
// the two ear-to-shoulder links (17, 18) only complete people.
constexpr int kLimbTable[kPoseLimbs][4] = {
    {1, 2, 30, 31},   {1, 5, 38, 39},  {2, 3, 32, 33},   {3, 4, 34, 35},
    {5, 6, 40, 41},   {6, 7, 42, 43},  {1, 8, 18, 19},   {8, 9, 20, 21},
    {9, 10, 22, 23},  {1, 11, 24, 25}, {11, 12, 26, 27}, {12, 13, 28, 29},
    {1, 0, 46, 47},   {0, 14, 48, 49}, {14, 16, 52, 53}, {0, 15, 50, 51},
    {15, 17, 54, 55}, {2, 16, 36, 37}, {5, 17, 44, 45},
};

// A person under assembly. Two people may share a peak number only through the last two limbs,
// since the earlier ones give a peak to one person at most.
struct Person {
  int part[kPoseParts] = {};  // 1-based peak number, 0 for none
  // Parts gained through limbs 0 to 16 or as a lone peak; a part filled in by limb 17 or 18 is not
  // counted.
  int count = 0;
  // Sum of the counted parts' peak values and of the connection scores that joined them, so the
  // average per part can exceed 1.
  double score = 0.0;
};

// A scored pairing of peak a of a limb's part A with peak b of its part B, both 1-based like the
// numbers in Person.
struct Connection {
  int a;
  int b;
  float score;
};

}  // namespace

// Scans each plane in raster order and stops at maxPeaks, so when a plane has more peaks the lower
// ones are dropped, however strong they are. The outermost pixels are not tested, because the
// comparison reads all eight neighbours.
void findHeatmapPeaks(const float* maps,
                      float* peaks,
                      int W,
                      int H,
                      int numParts,
                      float threshold,
                      int maxPeaks) {
  if (!maps || !peaks || numParts <= 0 || maxPeaks < 0)
    return;
  // Planes too small to have an inner pixel, or a maxPeaks of 0, skip only the search; each part's
  // header triple is still written, so a reader finds a count of 0.
  const bool searchable = maxPeaks > 0 && H > 2 && W > 2;
  for (int part = 0; part < numParts; ++part) {
    const float* plane = maps + static_cast<size_t>(part) * W * H;
    float* block = peaks + static_cast<size_t>(part) * (maxPeaks + 1) * 3;
    int count = 0;
    for (int y = 1; searchable && y < H - 1 && count < maxPeaks; ++y) {
      for (int x = 1; x < W - 1 && count < maxPeaks; ++x) {
        const float* p = plane + y * W + x;
        const float v = *p;
        // Earlier neighbours may equal the peak, later ones may not: a
        // plateau gives one peak, its last pixel in raster order.
        if (!(v > threshold && v >= p[-W - 1] && v >= p[-W] && v >= p[-W + 1] &&
              v >= p[-1] && v > p[1] && v > p[W - 1] && v > p[W] &&
              v > p[W + 1])) {
          continue;
        }
        // Refines the peak to sub-pixel precision with the weighted centroid of a 5x5 window cut
        // off at the plane's edges. With 0.9 at column 5 and 0.3 at column 6 of one row, x becomes
        // (4.5 + 1.8) / 1.2 = 5.25.
        double s = 0.0, sx = 0.0, sy = 0.0;
        for (int wy = std::max(0, y - 2); wy <= std::min(H - 1, y + 2); ++wy) {
          for (int wx = std::max(0, x - 2); wx <= std::min(W - 1, x + 2);
               ++wx) {
            const double w = plane[wy * W + wx];
            if (w > 0.1) {
              s += w;
              sx += w * wx;
              sy += w * wy;
            }
          }
        }
        // Raised before the write because triple 0 is the header and peaks start at triple 1.
        ++count;
        float* triple = block + count * 3;
        // A peak under the window's floor (a threshold below 0.1) has no
        // weights to average: it stays on its own pixel.
        triple[0] = s > 0.0 ? static_cast<float>(sx / s) : x;
        triple[1] = s > 0.0 ? static_cast<float>(sy / s) : y;
        triple[2] = v;
      }
    }
    block[0] = static_cast<float>(count);
    block[1] = 0.0f;
    block[2] = 0.0f;
  }
}

// Works greedily limb by limb: score all peak pairs, accept the best ones that do not share a
// peak, then attach them to people or start new ones. Weak people are filtered out only at the
// end, once all limbs had a chance to extend them.
void connectBodyParts(std::vector<float>& keypoints,
                      const float* maps,
                      const float* peaks,
                      int W,
                      int H,
                      int minAboveCount,
                      float interThreshold,
                      int minSubsetCount,
                      float minSubsetScore,
                      int maxPeaks) {
  // Cleared ahead of the checks, so rejected input leaves an empty list and not the previous
  // frame's people.
  keypoints.clear();
  if (!maps || !peaks || W <= 0 || H <= 0 || maxPeaks <= 0)
    return;
  const size_t plane = static_cast<size_t>(W) * H;
  auto block = [&](int part) { return peaks + part * (maxPeaks + 1) * 3; };
  auto peakCount = [&](int part) {
    // The count is a float in the buffer; anything outside 0..maxPeaks
    // would index past the block.
    const float n = block(part)[0];
    return n >= 0.0f && n <= maxPeaks ? static_cast<int>(n) : 0;
  };
  auto peak = [&](int part, int p) { return block(part) + p * 3; };

  std::vector<Person> people;
  std::vector<Connection> candidates;
  std::vector<Connection> accepted;
  for (int k = 0; k < kPoseLimbs; ++k) {
    const int partA = kLimbTable[k][0];
    const int partB = kLimbTable[k][1];
    const float* fx = maps + kLimbTable[k][2] * plane;
    const float* fy = maps + kLimbTable[k][3] * plane;
    const int nA = peakCount(partA);
    const int nB = peakCount(partB);
    if (nA > 0 && nB > 0) {
      candidates.clear();
      for (int i = 1; i <= nA; ++i) {
        const float* a = peak(partA, i);
        for (int j = 1; j <= nB; ++j) {
          const float* b = peak(partB, j);
          const float dx = b[0] - a[0];
          const float dy = b[1] - a[1];
          const float n = std::sqrt(dx * dx + dy * dy);
          // Coincident peaks have no direction to compare with the field, and dividing by their
          // distance would fail. The negated test also rejects a NaN distance.
          if (!(n > 1e-6f))
            continue;
          const float ux = dx / n;
          const float uy = dy / n;
          int above = 0;
          float sum = 0.0f;
          // Samples lie at 0, 1/5, 2/5, 3/5 and 4/5 of the way from A, so B itself is not sampled.
          // Adding 0.5 before the cast rounds to the nearest pixel.
          for (int s = 0; s < 5; ++s) {
            const float px = a[0] + s * dx / 5 + 0.5f;
            const float py = a[1] + s * dy / 5 + 0.5f;
            // Peaks from the caller may lie anywhere: samples stay on the
            // plane.
            const int sx =
                std::clamp(static_cast<int>(std::max(px, 0.0f)), 0, W - 1);
            const int sy =
                std::clamp(static_cast<int>(std::max(py, 0.0f)), 0, H - 1);
            // Each component's absolute value is taken, so a field pointing from B to A scores the
            // same as one pointing from A to B.
            const float value = std::fabs(fx[sy * W + sx] * ux) +
                                std::fabs(fy[sy * W + sx] * uy);
            if (value > interThreshold) {
              ++above;
              sum += value;
            }
          }
          // The sum holds only samples above the threshold but is divided by all five, so gaps
          // lower the score: three samples of 0.9 give 2.7 / 5 = 0.54. The count test is strict,
          // so a minAboveCount of 2 demands three samples.
          if (above > minAboveCount)
            candidates.push_back({i, j, sum / 5});
        }
      }
      // Best score first, since the loop below accepts greedily. Breaking ties on both peak
      // numbers makes the order total, which keeps the result independent of how std::sort treats
      // equal elements.
      std::sort(candidates.begin(), candidates.end(),
                [](const Connection& l, const Connection& r) {
                  if (l.score != r.score)
                    return l.score > r.score;
                  if (l.a != r.a)
                    return l.a > r.a;
                  return l.b > r.b;
                });
      accepted.clear();
      // Indexed by the 1-based peak numbers, hence the extra element.
      std::vector<bool> usedA(nA + 1, false), usedB(nB + 1, false);
      const size_t most = static_cast<size_t>(std::min(nA, nB));
      for (const Connection& c : candidates) {
        if (usedA[c.a] || usedB[c.b])
          continue;
        accepted.push_back(c);
        // Once the part with fewer peaks is used up no further pair can be accepted, so leaving
        // before the marks are set loses nothing.
        if (accepted.size() >= most)
          break;
        usedA[c.a] = usedB[c.b] = true;
      }
      for (const Connection& c : accepted) {
        const double scoreA = peak(partA, c.a)[2];
        const double scoreB = peak(partB, c.b)[2];
        // These links only fill a missing end of a person who already holds the other end. They
        // neither create people nor change count or score, so they have no influence on the
        // selection below.
        if (k == 17 || k == 18) {
          for (Person& p : people) {
            if (p.part[partA] == c.a && p.part[partB] == 0)
              p.part[partB] = c.b;
            else if (p.part[partA] == 0 && p.part[partB] == c.b)
              p.part[partA] = c.a;
          }
          continue;
        }
        bool joined = false;
        // The list is still empty at limb 0. In limbs 0 to 16 each part except 1 is part B exactly
        // once, and before it serves as part A, so setting part B here does not overwrite an
        // earlier peak. Reordering the table could break this.
        if (k != 0) {
          for (Person& p : people) {
            if (p.part[partA] != c.a)
              continue;
            p.part[partB] = c.b;
            p.count += 1;
            // Part A's peak value was added when the person gained that part, so only part B's
            // value and the connection are new.
            p.score += scoreB + c.score;
            joined = true;
          }
        }
        // Nobody holds this part A, so a new person starts with both ends. This happens when a
        // peak found no partner in the limb leading to it, and one body can then end up as two
        // people.
        if (!joined) {
          Person p;
          p.part[partA] = c.a;
          p.part[partB] = c.b;
          p.count = 2;
          p.score = c.score + scoreA + scoreB;
          people.push_back(p);
        }
      }
    } else if (nA > 0 || nB > 0) {
      // Only one end of the limb has peaks, so no pair can form. Each peak that nobody holds
      // becomes a one-part person, which a later limb can extend when this part is its part A.
      const int part = nA > 0 ? partA : partB;
      const int n = nA > 0 ? nA : nB;
      for (int i = 1; i <= n; ++i) {
        const bool held =
            std::any_of(people.begin(), people.end(),
                        [&](const Person& p) { return p.part[part] == i; });
        if (held)
          continue;
        Person p;
        p.part[part] = i;
        p.count = 1;
        p.score = peak(part, i)[2];
        people.push_back(p);
      }
    }
  }

  int kept = 0;
  for (const Person& p : people) {
    // People are kept in the order they were started, not by score, so the cap drops the latest
    // ones.
    if (kept >= maxPeaks)
      break;
    // Both limits apply, and the average must be strictly above its limit. Four parts of 0.03
    // joined by three connections of 0.5 average (0.12 + 1.5) / 4 = 0.405 and pass a limit of 0.4.
    // The count is at least 1 for everyone in the list, so the division is defined.
    if (p.count < minSubsetCount || !(p.score / p.count > minSubsetScore))
      continue;
    ++kept;
    for (int part = 0; part < kPoseParts; ++part) {
      if (p.part[part] > 0) {
        // Output follows the part number, not the order of assembly, so a part sits at the same
        // offset in each person's 18 triples.
        const float* t = peak(part, p.part[part]);
        keypoints.insert(keypoints.end(), {t[0], t[1], t[2]});
      } else {
        keypoints.insert(keypoints.end(), {0.0f, 0.0f, 0.0f});
      }
    }
  }
}

std::vector<float> decodePafHeat(const float* maps,
                                 int W,
                                 int H,
                                 int maxPeaks,
                                 int numParts,
                                 float threshold) {
  std::vector<float> keypoints;
  // The limb table names 18 parts and 56 planes: other part counts would
  // read past the peak buffer.
  if (!maps || W <= 0 || H <= 0 || maxPeaks <= 0 || numParts != kPoseParts)
    return keypoints;
  std::vector<float> peaks(static_cast<size_t>(numParts) * (maxPeaks + 1) * 3,
                           0.0f);
  findHeatmapPeaks(maps, peaks.data(), W, H, numParts, threshold, maxPeaks);
  // A connection needs at least three of its five samples above 0.4; a person needs at least four
  // counted parts and an average above 0.4. maxPeaks serves both as the peaks per part and as the
  // limit on people.
  connectBodyParts(keypoints, maps, peaks.data(), W, H, 2, 0.4f, 4, 0.4f,
                   maxPeaks);
  // The half pixel moves a position to its pixel's centre: column 7 of 20 becomes 7.5 / 20 =
  // 0.375. Missing parts are shifted too and end up at (0.5 / W, 0.5 / H), so test the score, not
  // the coordinates, to see whether a part was found.
  for (size_t i = 0; i + 2 < keypoints.size(); i += 3) {
    keypoints[i] = (keypoints[i] + 0.5f) / W;
    keypoints[i + 1] = (keypoints[i + 1] + 0.5f) / H;
  }
  return keypoints;
}

std::vector<float> decodeArgmax(const float* maps,
                                int numParts,
                                int W,
                                int H,
                                float threshold) {
  std::vector<float> result;
  if (!maps || numParts <= 0 || W <= 0 || H <= 0)
    return result;
  const size_t plane = static_cast<size_t>(W) * H;
  for (int part = 0; part < numParts; ++part) {
    const float* p = maps + part * plane;
    float best = -1.0f;
    size_t at = 0;
    for (size_t i = 0; i < plane; ++i) {
      // The strict comparison keeps the first of equal maxima, and the start value of -1 lets a
      // plane of zeros still report 0 as its maximum.
      if (p[i] > best) {
        best = p[i];
        at = i;
      }
    }
    if (best > threshold) {
      // The flat index splits into column and row: with W = 20 and H = 32, index 639 is column 19,
      // row 31, giving 0.95 and 0.96875.
      result.insert(result.end(), {static_cast<float>(at % W) / W,
                                   static_cast<float>(at / W) / H, best});
    } else {
      result.insert(result.end(), {0.0f, 0.0f, best});
    }
  }
  return result;
}

void mergeDecode(const float* maps,
                 std::vector<float>& keypoints,
                 int W,
                 int H,
                 int maxPeaks,
                 int numParts,
                 float threshold) {
  keypoints = decodePafHeat(maps, W, H, maxPeaks, numParts, threshold);
  // Filling is done only for exactly one person. The arg-max gives one position per part and
  // cannot tell which of several people it belongs to, so an empty or longer list is returned as
  // decoded.
  if (keypoints.size() != static_cast<size_t>(numParts) * 3)
    return;
  const std::vector<float> argmax =
      decodeArgmax(maps, numParts, W, H, threshold);
  for (int part = 0; part < numParts; ++part) {
    float* t = &keypoints[part * 3];
    if (t[2] > 0.0f)
      continue;
    const float* a = &argmax[part * 3];
    // Tested again because decodeArgmax reports the maximum even when it is below the threshold.
    // The zeroing in the other branch also removes the half-pixel offset that decodePafHeat left
    // on the missing part.
    if (a[2] > threshold) {
      t[0] = a[0];
      t[1] = a[1];
      t[2] = a[2];
    } else {
      t[0] = t[1] = t[2] = 0.0f;
    }
  }
}

int getMaxAreaIdx(std::vector<float> keypoints, int numParts) {
  if (numParts <= 0)
    return 0;
  const size_t stride = static_cast<size_t>(numParts) * 3;
  const size_t people = keypoints.size() / stride;
  // An empty list also gives 0, so the caller has to check for people before using the index.
  if (people <= 1)
    return 0;
  int best = 0;
  float bestArea = 0.0f;
  for (size_t j = 0; j < people; ++j) {
    float minX = 100, minY = 100, maxX = 0, maxY = 0;
    for (int part = 0; part < numParts; ++part) {
      const float* t = &keypoints[j * stride + part * 3];
      if (t[2] <= 0.0f)
        continue;
      minX = std::min(minX, t[0]);
      maxX = std::max(maxX, t[0]);
      minY = std::min(minY, t[1]);
      maxY = std::max(maxY, t[1]);
    }
    // Adding 1 to each side keeps the area positive when all visible parts share a row, a column
    // or a point. In normalised units it weighs heavily: a 0.2 by 0.5 box counts as 1.2 * 1.5 =
    // 1.8. On a tie the earlier person stays.
    const float area = (maxX - minX + 1) * (maxY - minY + 1);
    if (area > 0.0f && area > bestArea) {
      bestArea = area;
      best = static_cast<int>(j);
    }
  }
  return best;
}

void mappingPoints(std::vector<float>& keypoints,
                   int frameWidth,
                   int frameHeight,
                   int numParts,
                   myRect& crop) {
  (void)numParts;
  if (keypoints.empty()) {
    crop = {0, 0, kWholeFrame, kWholeFrame};
    return;
  }
  // The inner max keeps the upper bound from going below 0, because std::clamp requires ordered
  // bounds.
  const float maxX = static_cast<float>(std::max(frameWidth - 1, 0));
  const float maxY = static_cast<float>(std::max(frameHeight - 1, 0));
  for (size_t i = 0; i + 2 < keypoints.size(); i += 3) {
    if (keypoints[i + 2] <= 0.0f)
      continue;
    // The crop must be the one the network input was cut from. With crop.x = 10 and crop.w = 100,
    // 0.5 maps to 60, while 1.5 maps to 160 and is clamped to 99 in a frame 100 pixels wide.
    keypoints[i] = std::clamp(keypoints[i] * crop.w + crop.x, 0.0f, maxX);
    keypoints[i + 1] =
        std::clamp(keypoints[i + 1] * crop.h + crop.y, 0.0f, maxY);
  }
}

// The fewer joints are visible, the further the crop reaches beyond the box, mostly downwards.
// Both factors are box heights measured from the box's top, so a down of 1.3 ends 0.3 heights
// below its bottom. A box at y = 300 with height 100 and 10 visible joints gives rows 200 to 500.
myRect getCropRect_V(myRect box, int frameWidth, int frameHeight, int visible) {
  float up, down;
  if (visible <= 8) {
    // Few joints that already cover over 30% of the frame get the full frame. The products are
    // formed in double because box sides near 10000 come in from uopdateMaxArea.
    if (static_cast<double>(box.w) * box.h >
        0.3 * frameWidth * static_cast<double>(frameHeight)) {
      return {0, 0, frameWidth, frameHeight};
    }
    up = 2.0f;
    down = 4.0f;
  } else if (visible <= 13) {
    up = 1.0f;
    down = 2.0f;
  } else {
    up = 0.3f;
    down = 1.3f;
  }
  // The side margin is the box width, at least a tenth and at most half of the height; the upper
  // limit is applied last and wins.
  int margin = std::max(box.w, static_cast<int>(0.1 * box.h));
  margin = std::min(margin, static_cast<int>(0.5 * box.h));
  margin = std::max(margin, 0);
  const int left = std::clamp(box.x - margin, 0, frameWidth);
  const int right = std::clamp(box.x + box.w + margin, 0, frameWidth);
  const int top = static_cast<int>(
      std::clamp(box.y - up * box.h, 0.0f, static_cast<float>(frameHeight)));
  const int bottom = static_cast<int>(
      std::clamp(box.y + down * box.h, 0.0f, static_cast<float>(frameHeight)));
  return {left, top, right - left, bottom - top};
}

// Here the reach goes mainly sideways, counted in box widths from each edge, while the margin
// above and below is the box height or a fifth of the width, whichever is larger.
myRect getCropRect_H(myRect box, int frameWidth, int frameHeight, int visible) {
  float side;
  if (visible <= 7) {
    if (static_cast<double>(box.w) * box.h >
        0.3 * frameWidth * static_cast<double>(frameHeight)) {
      return {0, 0, frameWidth, frameHeight};
    }
    side = 1.0f;
  } else {
    side = 0.2f;
  }
  // A box taller than wide overrides the choice by joint count. Width 50 at x = 100 then reaches
  // from 0 to 100 + 50 + 100 = 250.
  if (box.w < box.h)
    side = 2.0f;
  const int margin = std::max(box.h, static_cast<int>(0.2 * box.w));
  const int left = static_cast<int>(
      std::clamp(box.x - side * box.w, 0.0f, static_cast<float>(frameWidth)));
  const int right = static_cast<int>(std::clamp(
      box.x + box.w + side * box.w, 0.0f, static_cast<float>(frameWidth)));
  const int top = std::clamp(box.y - margin, 0, frameHeight);
  const int bottom = std::clamp(box.y + box.h + margin, 0, frameHeight);
  return {left, top, right - left, bottom - top};
}

void uopdateMaxArea(std::vector<float>& keypoints,
                    int frameWidth,
                    int frameHeight,
                    int numParts,
                    myRect& crop,
                    int& emptyCount,
                    int& emptyLimit) {
  (void)numParts;
  if (keypoints.empty()) {
    emptyCount += 1;
    // The counter restarts here, so a long empty stretch repeats a cycle: with a limit of 3, two
    // whole-frame crops and then one centre crop.
    if (emptyCount == emptyLimit) {
      emptyCount = 0;
      crop = {static_cast<int>(0.25 * frameWidth),
              static_cast<int>(0.25 * frameHeight),
              static_cast<int>(0.5 * frameWidth),
              static_cast<int>(0.5 * frameHeight)};
    } else {
      crop = {0, 0, kWholeFrame, kWholeFrame};
    }
    return;
  }
  emptyCount = 0;
  // One box spans the visible joints of all people in the list, so the next crop follows the group
  // and not a single person.
  int minX = kWholeFrame, minY = kWholeFrame, maxX = 0, maxY = 0;
  int visible = 0;
  for (size_t i = 0; i + 2 < keypoints.size(); i += 3) {
    if (keypoints[i + 2] <= 0.0f)
      continue;
    const int x = static_cast<int>(keypoints[i]);
    const int y = static_cast<int>(keypoints[i + 1]);
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
    ++visible;
  }
  // A spread of at most 1% of the frame says too little about the size, so the far edge moves to
  // 10000 and the crop functions clamp it. In a frame 400 wide, joints from 200 to 203 give a box
  // width of 9801.
  if (maxX - minX <= 0.01 * frameWidth)
    maxX = kWholeFrame;
  if (maxY - minY <= 0.01 * frameHeight)
    maxY = kWholeFrame;
  const myRect box = {minX, minY, maxX - minX + 1, maxY - minY + 1};
  // A square frame takes the landscape branch.
  crop = frameWidth < frameHeight
             ? getCropRect_V(box, frameWidth, frameHeight, visible)
             : getCropRect_H(box, frameWidth, frameHeight, visible);
}

// The caller must keep the rectangle inside the source and provide (right - left) * (bottom - top)
// * 3 bytes in dst, not overlapping src. srcWidth counts pixels, and source rows are expected
// without padding.
void cropImage(unsigned char* src,
               unsigned char* dst,
               int srcWidth,
               int left,
               int top,
               int right,
               int bottom) {
  if (!src || !dst || right <= left || bottom <= top)
    return;
  const size_t row = static_cast<size_t>(right - left) * 3;
  for (int y = top; y < bottom; ++y) {
    std::memcpy(dst, src + (static_cast<size_t>(y) * srcWidth + left) * 3, row);
    dst += row;
  }
}

float calDistance(float x1, float y1, float x2, float y2) {
  return std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
}

bool find(std::vector<int> values, int value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}
