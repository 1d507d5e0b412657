// The face detection interface end to end: a configuration record of random
// field values and weight-file paths (intact, for the other network,
// truncated, missing, null), then a few frames of random sizes, formats and
// row lengths through create / run / destroy, with the options switched
// between runs. Each frame's pixels sit in a block of exactly the size its
// layout needs, so ASan sees any read past it. Every call must return null,
// a code or faces.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "nexa/face/nexa_face.h"
#include "nexa/image/nexa_image.h"
#include "nexa/testing/face_recipes.h"
#include "nexa/testing/model_writer.h"

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  int Range(int lo, int hi) { return lo + Byte() % (hi - lo + 1); }
  template <typename T, size_t N>
  T Pick(const T (&table)[N]) {
    return table[Byte() % N];
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Weight files written once: the designed networks (faces everywhere;
// landmarks accepted or not) and damaged ones.
struct Files {
  std::string dir;
  std::vector<std::string> paths;
};

const Files& WeightFiles() {
  static const Files files = [] {
    Files f;
    char tmpl[] = "/tmp/nexa_face_fuzzer.XXXXXX";
    f.dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    const std::vector<float> face = nexa_test::DetectorFacesEverywhere();
    const std::vector<float> landmarks = nexa_test::LandmarksOnAGrid(21);
    struct File {
      const char* name;
      const std::vector<float>* values;
      nexa_test::Corruption damage;
    } made[] = {
        {"face.model", &face, nexa_test::Corruption::kNone},
        {"landmark.model", &landmarks, nexa_test::Corruption::kNone},
        {"face_short.model", &face, nexa_test::Corruption::kOneFloatShort},
        {"landmark_digest.model", &landmarks,
         nexa_test::Corruption::kFlipDigestByte},
    };
    for (const File& m : made) {
      f.paths.push_back(f.dir + "/" + m.name);
      nexa_test::WriteModel(f.paths.back(), *m.values, {m.damage});
    }
    f.paths.push_back(f.dir + "/missing.model");
    return f;
  }();
  return files;
}

// Mostly the intact file (0 detector, 1 landmarks); else the other
// network's file, a damaged one, a missing one or null.
const char* PathFor(Input& in, int intact) {
  const Files& f = WeightFiles();
  switch (in.Byte() % 16) {
    case 12:
      return f.paths[1 - intact].c_str();
    case 13:
      return f.paths[2 + intact].c_str();
    case 14:
      return f.paths[4].c_str();
    case 15:
      return nullptr;
    default:
      return f.paths[intact].c_str();
  }
}

// A frame lent exactly the bytes its layout needs, rows padded by `extra`.
struct Frame {
  nexa_image image = {};
  std::vector<uint8_t> block;
};

constexpr int kFormats[] = {0, 1, 4, 5, 2, 6, 3};

void MakeFrame(Input& in, Frame* out) {
  const int w = in.Range(1, 8) * in.Range(1, 40);
  const int h = in.Range(1, 8) * in.Range(1, 40);
  const int format = in.Pick(kFormats);
  const int extra = in.Range(0, 7);
  const int code = nexa_image_format_code(format);
  nexa_image& im = out->image;
  nexa_matrix_init(&im, h, w, 1, static_cast<uint32_t>(code));
  im.kind = NEXA_KIND_IMAGE;
  im.format = format;
  int64_t total;
  if (format == 5) {
    const int64_t cw = (w + 1) / 2 + extra, ch = (h + 1) / 2;
    im.row_length0 = w + extra;
    im.row_length1 = im.row_length2 = cw;
    total = im.row_length0 * h + 2 * cw * ch;
  } else if (format == 6) {
    im.row_length0 = im.row_length1 = im.row_length2 = w + extra;
    im.channels = -1;
    total = 3 * im.row_length0 * h;
  } else {
    im.row_length0 = int64_t{nexa_code_bytes[code]} * w + extra;
    total = im.row_length0 * h;
  }
  // Sometimes rows shorter than the width claims.
  if (in.Byte() % 16 == 0 && im.row_length0 > 1)
    im.row_length0 /= 2;
  out->block.resize(static_cast<size_t>(total));
  // Pixels from a short seed: the frames are large next to the input.
  uint32_t x = in.Byte() * 2654435761u + 1;
  for (auto& b : out->block) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  im.data = out->block.data();
  if (format == 5) {
    im.plane1 = im.data + im.row_length0 * h;
    im.plane2 = im.plane1 + im.row_length1 * ((h + 1) / 2);
  } else if (format == 6) {
    im.plane1 = im.data + im.row_length0 * h;
    im.plane2 = im.plane1 + im.row_length1 * h;
  }
}

constexpr float kFloats[] = {0.0f, 0.5f,  0.8f, 0.9f,     1.0f,
                             3.0f, -0.5f, NAN,  INFINITY, 3e9f};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* quiet = freopen("/dev/null", "w", stdout);
  (void)quiet;
  Input in(data, size);
  nexa_face_config c = {};
  c.mode = in.Range(0, 2);
  c.size_index = in.Range(-1, 3);
  c.score_threshold = in.Pick(kFloats);
  c.detection_interval = in.Range(-1, 31);
  // The interface takes up to 256; a landmark run per face makes large
  // counts only slow here.
  c.max_faces = in.Range(-1, 5);
  c.min_face_size = in.Range(-1, 80);
  c.option_a = in.Range(0, 1);
  c.option_b = in.Range(0, 1);
  c.portrait = in.Range(-1, 2);
  c.smoothing_moving = in.Pick(kFloats);
  c.smoothing_still = in.Pick(kFloats);
  c.angle_rate = in.Pick(kFloats);
  c.min_hits = in.Pick(kFloats);
  c.max_age = in.Pick(kFloats);
  c.face_model_path = PathFor(in, 0);
  c.landmark_model_path = PathFor(in, 1);
  nexa_face_detector_context* ctx = nexa_face_create_detector_context(&c);
  nexa_face_info* info = nexa_face_create_info();
  const int runs = in.Range(1, 4);
  for (int r = 0; r < runs && ctx && info; ++r) {
    const int toggle = in.Byte();
    if (toggle & 1)
      nexa_face_set_option_a(toggle & 2, ctx);
    if (toggle & 4)
      nexa_face_set_option_b(toggle & 8, ctx);
    if (toggle & 16)
      ctx->frame_counter = 65535;
    Frame frame;
    MakeFrame(in, &frame);
    const int count = info->count;
    const int ret = nexa_face_detect_run(info, &frame.image, ctx);
    if (ret != 0 && info->count != count)
      abort();  // a failed run must leave the faces as they were
    if (info->count < 0 || info->count > info->capacity)
      abort();
  }
  nexa_face_destroy_info(&info);
  nexa_face_destroy_detector_context(&ctx);
  return 0;
}
