// The three-point pose (random, identical and collinear points, odd
// cameras), the quartic, the Jacobi SVD (random shapes, strides and
// completion counts), the hand networks on frames of random sizes and
// formats, and the hand interface and AR writing: random configuration
// records through create / run / destroy, frames of random sizes, formats
// and row lengths. Calls return codes or finite results; anything else
// traps.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "nexa/hand/nexa_ar_writing.h"
#include "nexa/hand/nexa_hand.h"
#include "nexa/hand/nexa_hand_networks.h"
#include "nexa/hand/nexa_three_point_pose.h"
#include "nexa/image/nexa_image.h"
#include "nexa/matrix/nexa_jacobi_svd.h"
#include "nexa/nexa_base.h"

namespace {

// Deals the input out one byte at a time. Past the end it keeps giving 0, so a short input can
// still fill large arrays.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Takes three bytes, a kind and a 16-bit fraction. Kind 0 gives NaN, 1 gives 1e30 with its sign
  // from bit 4 (17 is positive, 1 negative), 2 gives zero, and the other 13 give a number in
  // -scale..scale: fraction 0 is -scale, 65535 is +scale. Once the input has run out the kind
  // reads as 0, so the value is NaN.
  float Value(float scale) {
    const uint8_t kind = Next();
    const float t = (Next() * 256 + Next()) / 65535.0f;
    switch (kind % 16) {
      case 0:
        return std::numeric_limits<float>::quiet_NaN();
      case 1:
        return (kind & 16) ? 1e30f : -1e30f;
      case 2:
        return 0.0f;
      default:
        return (2.0f * t - 1.0f) * scale;
    }
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The abort turns a broken expectation into a crash, which is how libFuzzer notices it and keeps
// the input.
void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "hand fuzzer: %s\n", what);
    abort();
  }
}

// Every weight 1 (so variances are positive) with a valid digest: enough
// to run the networks' code paths on any frame.
std::string WriteOnesModel(const char* name, int64_t values) {
  char dir[] = "/tmp/nexa_hand_fuzz_XXXXXX";
  // Set on the first call only, so later models land in the same folder. If mkdtemp fails, the
  // files go straight into /tmp.
  static std::string folder = mkdtemp(dir) ? dir : "/tmp";
  std::vector<float> w(values, 0.0f);
  for (float& v : w)
    v = 1.0f;
  uint8_t digest[16];
  // The digest covers the weights alone and follows them as the last 16 bytes of the file.
  nexa_md5(digest, w.data(), static_cast<int32_t>(values * 4));
  const std::string path = folder + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f) {
    fwrite(w.data(), 4, w.size(), f);
    fwrite(digest, 1, 16, f);
    fclose(f);
  }
  return path;
}

// The paths are members because FuzzInterface passes their c_str() to later configurations. The
// file at k2 is only written here; it serves the AR writing context.
struct Networks {
  nexa_hand_detector* detector = nullptr;
  nexa_hand_keypoint_net* keypoint = nullptr;
  std::string d, k, k2;
  Networks() {
    d = WriteOnesModel("hand.model", NEXA_HAND_DETECTOR_WEIGHTS);
    k = WriteOnesModel("kp0.model", NEXA_HAND_KEYPOINT_V0_WEIGHTS);
    k2 = WriteOnesModel("kp2.model", NEXA_HAND_KEYPOINT_V2_WEIGHTS);
    nexa_hand_detector_config dc = {1, 0.5f,      10,      0,
                                    0, d.c_str(), nullptr, nullptr};
    detector = nexa_hand_detector_create(&dc);
    nexa_hand_keypoint_config kc = {1, k.c_str(), nullptr, nullptr};
    keypoint = nexa_hand_keypoint_create(&kc, 0);
    Check(detector && keypoint, "networks not built");
  }
};

void FuzzPose(Bytes& in) {
  float world[9], image[6], camera[9];
  // Three independent bits, so the degenerate cases combine: with bits 0 and 1 both set, the
  // second pixel equals the first and the third, extrapolated from them, lands there too.
  const uint8_t shape = in.Next();
  for (float& v : world)
    v = in.Value(100);
  for (float& v : image)
    v = in.Value(1000);
  for (float& v : camera)
    v = in.Value(2000);
  if (shape & 1) {  // identical points
    image[2] = image[0];
    image[3] = image[1];
  }
  if (shape & 2) {  // collinear pixels
    image[4] = 2 * image[2] - image[0];
    image[5] = 2 * image[3] - image[1];
  }
  if (shape & 4) {  // coincident model points
    for (int k = 0; k < 3; ++k)
      world[6 + k] = world[k];
  }
  // Room for the four poses the check below allows, at 9 numbers per rotation and 3 per
  // translation.
  double r[36], t[12];
  // Starts out of range, so a solver that returns 0 without setting the count fails the check.
  int count = -1;
  // Code 0 is expected even for NaN, huge or degenerate points; having no solution has to show as
  // a count of 0.
  Check(nexa_three_point_pose(r, t, world, image, camera, nullptr, &count) == 0,
        "pose code");
  Check(count >= 0 && count <= 4, "pose count");
  for (int i = 0; i < 9 * count; ++i)
    Check(isfinite(r[i]), "rotation not finite");
  for (int i = 0; i < 3 * count; ++i)
    Check(isfinite(t[i]), "translation not finite");
  double c[5], roots[4];
  for (double& v : c)
    v = in.Value(10);
  // The roots are not checked, since the coefficients may be NaN or 1e30; this call only has to
  // return without trapping.
  nexa_solve_quartic(c, roots);
}

void FuzzSvd(Bytes& in) {
  // n is 1..9 and m is 0..9, so wide, tall and empty shapes occur. nu can reach n + 2, past the
  // number of values, to ask for completion rows.
  const int n = 1 + in.Next() % 9, m = in.Next() % 10;
  const int nu = in.Next() % (n + 3);
  const int rows = n > nu ? n : nu;
  const int stride = m + in.Next() % 3;
  // With m = 0 the stride can be 0; counting one element per row then keeps the buffer from being
  // empty.
  std::vector<double> b(static_cast<size_t>(rows) * (stride ? stride : 1));
  for (double& v : b)
    v = in.Value(10);
  // Finite input only: the decomposition is not asked to survive NaN.
  for (double& v : b)
    v = isfinite(v) ? v : 0.0;
  std::vector<double> w(n), vt(static_cast<size_t>(n) * n);
  const bool with_vt = in.Next() & 1;
  // Strides are in bytes, hence 8 per double here and 4 per float below.
  jacobi_svd_dec_real64(b.data(), stride * 8, w.data(),
                        with_vt ? vt.data() : nullptr, n * 8, m, n, nu,
                        in.Value(1) * 1e-3, 1e-12);
  // Stated as >= so that a NaN next to another value fails too, as comparisons with NaN are false.
  for (int i = 0; i + 1 < n; ++i)
    Check(w[i] >= w[i + 1], "values not descending");
  std::vector<float> bf(b.begin(), b.end()), wf(n), vf(vt.size());
  jacobi_svd_dec_real32(bf.data(), stride * 4, wf.data(),
                        with_vt ? vf.data() : nullptr, n * 4, m, n, nu, 1e-6,
                        1.1920929e-7f);
  for (int i = 0; i + 1 < n; ++i)
    Check(wf[i] >= wf[i + 1], "float values not descending");
}

// Built on the first call, so inputs for the pose and SVD targets never write or load a model, and
// reused by later inputs.
Networks& Nets() {
  static Networks nets;
  return nets;
}

// A frame of random size and format; interleaved ones sometimes with rows
// longer than their pixels (a view into a wider record).
nexa_image* RandomFrame(Bytes& in) {
  const int width = 1 + in.Next() % 200, height = 1 + in.Next() % 200;
  const int formats[5] = {0, 1, 2, 4, 5};
  const int format = formats[in.Next() % 5];
  // Format 5 is planar I420 (the keypoint code converts it as such), so its rows are not
  // lengthened like those of an interleaved frame.
  const int extra = format == 5 ? 0 : in.Next() % 4;
  nexa_image* image = nexa_image_create(width + extra, height, format);
  if (!image)
    return nullptr;
  // Narrowing after creation leaves the wider row length: width 100 with extra 3 keeps rows of 103
  // pixels.
  image->width = width;
  const int64_t bytes = nexa_matrix_data_length(image);
  for (int64_t i = 0; i < bytes; ++i)
    image->data[i] = in.Next();
  return image;
}

void CheckEntries(const nexa_hand_info* info) {
  Check(info->count >= 0 && info->count <= info->capacity, "hand count");
  for (int i = 0; i < info->count; ++i) {
    const nexa_hand_entry& e = info->entries[i];
    Check(e.hand_type >= 0 && e.hand_type <= 2, "hand type");
    Check(e.gesture >= 0 && e.gesture <= 25, "gesture");
    Check(e.dynamic_gesture >= -1 && e.dynamic_gesture <= 9, "dynamic");
  }
}

void FuzzInterface(Bytes& in) {
  Networks& nets = Nets();
  const uint8_t what = in.Next();
  nexa_hand_config c = {};
  c.mode = what & 1 ? 0 : (what & 2 ? 1 : 7);
  c.input_size_index = static_cast<int8_t>(in.Next());
  c.score_threshold = in.Value(2);
  c.detect_interval = static_cast<int8_t>(in.Next());
  // The remainder keeps its sign, so this is -39..39.
  c.min_hand_size = static_cast<int8_t>(in.Next()) % 40;
  c.hand_threshold = in.Value(1);
  c.swap_orientation = in.Next() % 3;
  c.smoothing = in.Value(20);
  c.smooth_scores = in.Next() & 1;
  c.score_blend = in.Value(2);
  c.tracker_min_hits = in.Value(4);
  c.tracker_max_age = in.Value(8);
  c.motion_analysis = in.Next() & 1;
  c.field_of_view = in.Value(400);
  // About one time in five the variant is 3, outside the 0..2 that nexa_hand_keypoint_create
  // accepts.
  c.keypoint_variant = in.Next() % 5 == 0 ? 3 : 0;
  c.detector_model_path = nets.d.c_str();
  c.keypoint_model_path = nets.k.c_str();
  nexa_hand_context* ctx = nexa_hand_create_detector_context(&c);
  // The capacity can come out zero or negative; a record is expected even then.
  nexa_hand_info* info = nexa_hand_create_info(static_cast<int8_t>(in.Next()));
  Check(info != nullptr, "info");
  const int runs = ctx ? 1 + in.Next() % 4 : 0;
  // Context and info are kept over up to four frames, so state carries from one frame size and
  // format to the next.
  for (int r = 0; r < runs; ++r) {
    nexa_image* frame = RandomFrame(in);
    if (frame && nexa_hand_detect_run(info, frame, ctx) == 0)
      CheckEntries(info);
    nexa_matrix_destroy_quiet(&frame);
  }
  nexa_hand_destroy_info(&info);
  nexa_hand_destroy_detector_context(&ctx);
  // Destroying must leave null in the caller's pointer, also when no context was created.
  Check(ctx == nullptr && info == nullptr, "handles cleared");

  if (!(what & 4))
    return;
  nexa_ar_writing_config ac = {0,
                               static_cast<int8_t>(in.Next()),
                               static_cast<int8_t>(in.Next()),
                               nets.d.c_str(),
                               nets.k2.c_str(),
                               nullptr};
  nexa_ar_writing_context* ar = nexa_create_ar_writing_context(&ac);
  nexa_ar_writing_info* ai =
      nexa_create_ar_writing_info(static_cast<int8_t>(in.Next()));
  for (int r = 0; ar && ai && r < 2; ++r) {
    nexa_image* frame = RandomFrame(in);
    if (frame && nexa_ar_writing_run(ai, frame, ar) == 0)
      Check(ai->count >= 0 && ai->count <= ai->capacity, "writing count");
    nexa_matrix_destroy_quiet(&frame);
  }
  nexa_destroy_ar_writing_info(&ai);
  nexa_destroy_ar_writing_context(&ar);
}

void FuzzNetworks(Bytes& in) {
  Networks& nets = Nets();
  const int width = 1 + in.Next() % 200, height = 1 + in.Next() % 200;
  const int formats[5] = {0, 1, 2, 4, 5};
  const int format = formats[in.Next() % 5];
  nexa_image* image = nexa_image_create(width, height, format);
  if (!image)
    return;
  const int64_t bytes = nexa_matrix_data_length(image);
  for (int64_t i = 0; i < bytes; ++i)
    image->data[i] = in.Next();
  nexa_hand_box boxes[32];
  int count = -1;
  const int max_boxes = in.Next() % 34;
  const int ret =
      nexa_hand_detector_run(boxes, &count, max_boxes, image, nets.detector);
  if (ret == 0)
    Check(count >= 0 && count <= max_boxes, "box count");
  nexa_hand_frame frame;
  // The code is ignored: the keypoint network refuses formats 2 and 4, and the frame is not read
  // afterwards.
  nexa_hand_keypoint_run(&frame, image, nets.keypoint, 0);
  nexa_matrix_destroy_quiet(&image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  // The first byte picks the target, which reads on from the second. Remainder 2 falls to the
  // default, the networks.
  switch (in.Next() % 4) {
    case 0:
      FuzzPose(in);
      break;
    case 1:
      FuzzSvd(in);
      break;
    case 3:
      FuzzInterface(in);
      break;
    default:
      FuzzNetworks(in);
      break;
  }
  return 0;
}
