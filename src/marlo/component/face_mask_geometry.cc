/*
 * Supplies indices and points for three masks over a 106-point face, enlarges face boxes and reads
 * the face mask's texture coordinates. Each base list numbers the points of one face, and
 * GrowMaskIndexTable repeats it with an offset per face, to match a vector that holds the faces
 * one after another. The neck and forehead functions write their added points into that vector and
 * both use slots 104 and 105, so each mask needs its own copy of the landmarks. The loader reads
 * the file and leaves the checking to the parser, which delivers a full table or none.
 */
#include "marlo/component/face_mask_geometry.h"

#include <cmath>
#include <cstdlib>

#include "marlo/engine/fileutil.h"
#include "marlo/engine/logger.h"

namespace marlo {

// The list is built on the first call and kept until the program ends, so a caller may hold the
// reference. It also uses points 103 to 105, which would be displaced in a vector that the
// functions below have changed.
const std::vector<uint16_t>& FaceMeshBaseIndices() {
  static const std::vector<uint16_t> kList = {
      52,  0,   33,  0,  52,  1,   28,  76,  62,  76,  28,  83,  1,  52,  2,
      10,  84,  11,  84, 10,  9,   4,   2,   3,   3,   2,   57,  82, 7,   6,
      7,   82,  84,  4,  3,   57,  49,  46,  50,  46,  49,  48,  5,  4,   82,
      7,   84,  8,   7,  5,   6,   6,   5,   82,  17,  93,  92,  93, 17,  16,
      86,  47,  48,  47, 86,  85,  94,  102, 93,  102, 94,  103, 9,  8,   84,
      93,  16,  15,  99, 88,  89,  88,  99,  87,  86,  49,  87,  49, 86,  48,
      12,  11,  95,  47, 85,  82,  13,  12,  95,  91,  19,  92,  19, 91,  20,
      14,  13,  94,  83, 27,  26,  27,  83,  28,  15,  14,  94,  18, 17,  92,
      37,  43,  67,  43, 37,  38,  19,  18,  92,  82,  73,  80,  73, 82,  4,
      21,  20,  91,  74, 57,  53,  57,  74,  73,  22,  21,  90,  78, 67,  43,
      67,  78,  55,  23, 22,  90,  73,  4,   57,  24,  23,  90,  50, 81,  83,
      81,  50,  46,  26, 24,  25,  25,  24,  90,  52,  33,  64,  26, 25,  83,
      52,  64,  53,  35, 64,  34,  64,  35,  65,  44,  55,  78,  55, 44,  80,
      29,  28,  62,  2,  52,  57,  30,  29,  62,  31,  30,  61,  32, 31,  61,
      81,  58,  63,  58, 81,  44,  33,  0,   34,  44,  81,  45,  33, 34,  64,
      39,  36,  35,  36, 39,  37,  39,  35,  40,  60,  62,  77,  62, 60,  61,
      35,  36,  65,  38, 37,  39,  43,  68,  79,  68,  43,  38,  36, 37,  66,
      79,  68,  58,  68, 69,  59,  69,  68,  38,  38,  39,  69,  40, 35,  41,
      60,  71,  61,  71, 60,  70,  39,  40,  70,  40,  41,  70,  42, 61,  71,
      61,  42,  32,  41, 42,  71,  81,  46,  45,  46,  80,  45,  80, 46,  48,
      43,  44,  78,  44, 43,  79,  90,  83,  25,  83,  90,  89,  84, 82,  85,
      44,  45,  80,  91, 101, 100, 101, 91,  92,  13,  95,  94,  86, 97,  85,
      97,  86,  87,  15, 94,  93,  80,  48,  82,  88,  49,  50,  49, 88,  87,
      48,  47,  82,  51, 89,  88,  89,  51,  83,  50,  51,  88,  51, 50,  83,
      64,  65,  53,  54, 56,  104, 56,  54,  55,  66,  37,  67,  52, 53,  57,
      65,  72,  53,  72, 65,  66,  104, 72,  54,  72,  104, 74,  66, 67,  54,
      55,  54,  67,  55, 80,  56,  80,  73,  56,  104, 73,  74,  73, 104, 56,
      77,  62,  76,  58, 44,  79,  70,  41,  71,  58,  59,  63,  59, 58,  68,
      39,  70,  69,  63, 105, 76,  105, 63,  59,  61,  30,  62,  76, 83,  81,
      76,  105, 77,  76, 81,  63,  65,  36,  66,  66,  54,  72,  59, 69,  75,
      75,  70,  60,  70, 75,  69,  53,  72,  74,  75,  60,  77,  59, 75,  105,
      75,  77,  105, 95, 11,  84,  84,  85,  96,  87,  99,  98,  21, 91,  90,
      89,  90,  100, 90, 91,  100, 101, 99,  100, 89,  100, 99,  98, 101, 102,
      101, 98,  99,  92, 93,  101, 97,  96,  85,  96,  97,  103, 96, 103, 95,
      94,  95,  103, 95, 84,  96,  97,  87,  98,  102, 101, 93,  97, 98,  103,
      98,  102, 103,
  };
  return kList;
}

// Points 5 to 16 fan around 104 and points 16 to 27 around 105; the triangle 16, 105, 104 joins
// the two fans. AddNeckPoints has to fill both slots first.
const std::vector<uint16_t>& NeckBaseIndices() {
  static const std::vector<uint16_t> kList = {
      5,   7,  104, 7,   10, 104, 10,  13, 104, 13,  16, 104, 16,  105,
      104, 16, 19,  105, 19, 22,  105, 22, 25,  105, 25, 27,  105,
  };
  return kList;
}

// Two triangles fan around 103, five around 104 and two around 105, along the brow points 33 to
// 42. The triangles 103-104-35 and 104-105-40 join the fans.
const std::vector<uint16_t>& ForeheadBaseIndices() {
  static const std::vector<uint16_t> kList = {
      103, 34,  33,  103, 35,  34,  103, 104, 35,  104, 36,
      35,  104, 37,  36,  104, 38,  37,  104, 39,  38,  104,
      40,  39,  104, 105, 40,  105, 41,  40,  105, 42,  41,
  };
  return kList;
}

bool GrowMaskIndexTable(const std::vector<uint16_t>& base,
                        int faces,
                        std::vector<uint16_t>* table) {
  // With one copy present and three faces wanted, have is 1 and the loop appends the copies offset
  // by 106 and 212.
  const size_t have = base.empty() ? 0 : table->size() / base.size();
  if (faces <= 0 || static_cast<size_t>(faces) <= have)
    return false;
  for (size_t f = have; f < static_cast<size_t>(faces); ++f) {
    for (uint16_t i : base)
      table->push_back(static_cast<uint16_t>(i + kMaskPointsPerFace * f));
  }
  return true;
}

void AddNeckPoints(std::vector<Vec2>* points) {
  for (size_t at = 0; at + kMaskPointsPerFace <= points->size();
       at += kMaskPointsPerFace) {
    Vec2* p = points->data() + at;
    // Mirrors P32 through P10: y values of −0.5 for P10 and −0.2 for P32 give −1 + 0.2 = −0.8.
    p[104] = Vec2{2 * p[10].x - p[32].x, 2 * p[10].y - p[32].y};
    p[105] = Vec2{2 * p[22].x - p[0].x, 2 * p[22].y - p[0].y};
  }
}

void AddForeheadPoints(std::vector<Vec2>* points) {
  for (size_t at = 0; at + kMaskPointsPerFace <= points->size();
       at += kMaskPointsPerFace) {
    Vec2* p = points->data() + at;
    // 13a − 12b equals a + 12(a − b), so the step from P2 to P0 is repeated twelve times beyond
    // P0.
    p[103] = Vec2{13 * p[0].x - 12 * p[2].x, 13 * p[0].y - 12 * p[2].y};
    p[105] = Vec2{13 * p[32].x - 12 * p[30].x, 13 * p[32].y - 12 * p[30].y};
    // Reads both points just written, so it must come after them.
    p[104] = Vec2{(p[103].x + p[105].x) / 2, (p[103].y + p[105].y) / 2};
    // Each brow point ends up 20 % farther from P74 or P77, which the loop itself never moves. The
    // change is made in place, so a second call on the same vector would push the brows out again.
    for (int j = 0; j < 5; ++j) {
      Vec2& l = p[33 + j];
      l = Vec2{1.2f * l.x - 0.2f * p[74].x, 1.2f * l.y - 0.2f * p[74].y};
      Vec2& r = p[38 + j];
      r = Vec2{1.2f * r.x - 0.2f * p[77].x, 1.2f * r.y - 0.2f * p[77].y};
    }
  }
}

// A box {100, 200, 60, 100} becomes {90, 170, 80, 160}: y drops by 30, half of the 60 added to the
// height. With the flip y stays 200, and all 60 go to the side of larger y.
Rect EnlargeFaceBox(const Rect& box, bool render_flip_y) {
  Rect r = box;
  r.x = box.x - box.width / 6;
  if (!render_flip_y)
    r.y = box.y - 1.5f * (box.height / 5);
  r.width = box.width + 2 * (box.width / 6);
  r.height = box.height + 3 * (box.height / 5);
  return r;
}

bool ParseFaceTexCoords(const std::string& text,
                        const std::string& file_name,
                        std::vector<Vec2>* out,
                        std::string* error) {
  out->clear();
  std::vector<float> numbers;
  int line = 1;
  // Zero also means that the first number has not been read yet, since lines count from 1.
  int header_line = 0;
  long header = -1;
  const char* s = text.c_str();
  auto fail = [&](const std::string& why) {
    if (error)
      *error = file_name + ":" + std::to_string(line) + ": " + why;
    out->clear();
    return false;
  };
  while (*s) {
    // Newlines are consumed here because strtol and strtof would skip them uncounted, and the line
    // in the message would then be too low.
    if (*s == '\n') {
      ++line;
      ++s;
      continue;
    }
    if (*s == ' ' || *s == '\t' || *s == '\r') {
      ++s;
      continue;
    }
    char* end = nullptr;
    if (header_line == 0) {
      header = std::strtol(s, &end, 10);
      if (end == s)
        return fail("not a number");
      header_line = line;
      if (header != 240)
        return fail("the first number is " + std::to_string(header) +
                    ", not 240");
    } else {
      const float v = std::strtof(s, &end);
      if (end == s)
        return fail("not a number");
      // strtof accepts "nan" and "inf" and turns a number too large for a float into infinity, so
      // the result itself is tested.
      if (!std::isfinite(v))
        return fail("not a finite number");
      // Tested before the push, so the 213th number is refused at once and the list never exceeds
      // 212.
      if (numbers.size() == 2 * kMaskPointsPerFace)
        return fail("more than 106 texture coordinates");
      numbers.push_back(v);
    }
    s = end;
  }
  if (header_line == 0)
    return fail("empty");
  if (numbers.size() != 2 * kMaskPointsPerFace) {
    return fail("expected 106 texture coordinates, found " +
                std::to_string(numbers.size() / 2) +
                (numbers.size() % 2 ? " and a half" : ""));
  }
  // out is filled only after the last check, so a refused text never leaves part of a table
  // behind.
  for (int i = 0; i < kMaskPointsPerFace; ++i)
    out->push_back(Vec2{numbers[2 * i], numbers[2 * i + 1]});
  return true;
}

bool LoadFaceTexCoords(FileUtil* files,
                       const std::string& dir,
                       std::vector<Vec2>* out) {
  constexpr char kName[] = "lucet_texcoord_240.txt";
  out->clear();
  // The name is appended without a separator, so dir must end in one.
  const std::string path = files ? files->GetFullPath(dir + kName) : "";
  if (!files || !files->Exists(path)) {
    MARLO_ASSERT_FAILED("can not get lucet_texcoord_240.txt!");
    return false;
  }
  const std::string text = files->ReadText(path);
  std::string error;
  if (ParseFaceTexCoords(text, path, out, &error))
    return true;
  // Parsed again only to choose the message. A text with no leading number yields 0 and is logged
  // as a wrong file; after a correct 240 the parser's own message, with file and line, is logged.
  const long first = std::strtol(text.c_str(), nullptr, 10);
  if (first != 240)
    MARLO_ASSERT_FAILED("error lucet_texcoord_240.txt!");
  else
    MARLO_LOG(6, "%s", error.c_str());
  return false;
}

}  // namespace marlo
