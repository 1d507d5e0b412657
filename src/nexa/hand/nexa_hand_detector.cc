/*
 * Finds hands in one image with a convolutional network that scores and places boxes at four
 * scales. Creation fixes the input size and orientation and builds the matching prior boxes and
 * graph. A run pads and resizes the image into the input tensor, runs the graph, gathers its
 * outputs into one buffer, decodes them against the priors, drops weak and overlapping boxes and
 * maps the rest back to the caller's pixels. Runs on one detector share its tensor and graph, so
 * they must not overlap.
 */
#include <string.h>

#include <algorithm>

#include "nexa/cg/cpu/nexa_conv_kernels.h"
#include "nexa/cg/cpu/nexa_detector_post.h"
#include "nexa/hand/nexa_hand_net_build.h"
#include "nexa/hand/nexa_hand_networks.h"
#include "nexa/image/nexa_image.h"
#include "nexa/nexa_base.h"

namespace {

using nexa_hand_internal::LayerBuilder;

// Each block size follows from its layer in HdLayers and must change with it. The first
// convolution takes 3 * 16 * 9 = 432 kernel values plus four per output channel, 496; a biased one
// such as node 30 takes 64 * 9 + 9 = 585.
constexpr int kHdConstants = 42;

// Values of weight nodes 1..42 (the file's order).
constexpr int32_t kHdBlockSizes[kHdConstants] = {
    496,   208,   640,   416,   1152, 416,   1152, 416,   2304, 832,   4352,
    832,   4352,  832,   4352,  832,  8704,  1664, 16896, 1664, 16896, 1664,
    33792, 3328,  66560, 16448, 640,  16640, 640,  585,   1280, 774,   2560,
    1542,  20745, 640,   780,   1280, 1032,  2560, 2056,  27660};
constexpr int32_t kHdBlockNodes[kHdConstants] = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
    29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42};

// Scores of levels 1..4, then boxes of levels 1..4.
constexpr int kHdOutputs[8] = {72, 76, 80, 83, 74, 78, 82, 84};

struct HdPair {
  int in, out, stride;
};
constexpr HdPair kHdPairs[12] = {
    {16, 32, 1},   {32, 32, 2},   {32, 32, 1},   {32, 64, 2},
    {64, 64, 1},   {64, 64, 1},   {64, 64, 1},   {64, 128, 2},
    {128, 128, 1}, {128, 128, 1}, {128, 256, 2}, {256, 256, 1},
};

// Node 0 is the input, 1 to 42 are constants and 43 to 84 are layers. Score heads give three
// values per anchor and box heads four, so 9 and 12 channels mean three anchors per cell, 6 and 8
// mean two.
void HdLayers(LayerBuilder* b) {
  using C = LayerBuilder::Conv;
  const int kBn = NEXA_OP_CONV_BN, kAct = NEXA_OP_CONV_ACT;
  b->Layer(kBn, 43, 0, 1, C{3, 16, 3, 2, 1, 1, 0}, NEXA_ACT_RELU);
  int last = 43;
  // Pair k takes nodes 44 + 2k and 45 + 2k and constants 2 + 2k and 3 + 2k, so the last pair ends
  // at node 67 with constant 25. The heads tap nodes 57, 63 and 67, at strides 8, 16 and 32.
  for (int k = 0; k < 12; ++k) {
    const HdPair& p = kHdPairs[k];
    const int node = 44 + 2 * k;
    b->Layer(kBn, node, last, 2 + 2 * k, C{p.in, p.in, 3, p.stride, 1, p.in, 0},
             NEXA_ACT_RELU);
    b->Layer(kBn, node + 1, node, 3 + 2 * k, C{p.in, p.out, 1, 1, 0, 1, 0},
             NEXA_ACT_RELU);
    last = node + 1;
  }
  b->Layer(kAct, 68, 67, 26, C{256, 64, 1, 1, 0, 1, 1}, NEXA_ACT_RELU);
  b->Layer(kAct, 69, 68, 27, C{64, 64, 3, 2, 1, 64, 1}, NEXA_ACT_RELU);
  b->Layer(kAct, 70, 69, 28, C{64, 256, 1, 1, 0, 1, 1}, NEXA_ACT_RELU);
  // Heads: depthwise node, feature node, its constants, channels, outputs.
  struct Head {
    int node, from, dw, pw, channels, outputs;
  };
  constexpr Head kHeads[6] = {
      {71, 57, 29, 30, 64, 9},  {73, 57, 36, 37, 64, 12},
      {75, 63, 31, 32, 128, 6}, {77, 63, 38, 39, 128, 8},
      {79, 67, 33, 34, 256, 6}, {81, 67, 40, 41, 256, 8},
  };
  for (const Head& h : kHeads) {
    b->Layer(kAct, h.node, h.from, h.dw,
             C{h.channels, h.channels, 3, 1, 1, h.channels, 1}, NEXA_ACT_RELU);
    b->Layer(NEXA_OP_CONV1X1, h.node + 1, h.node, h.pw,
             C{h.channels, h.outputs, 1, 1, 0, 1, 1});
  }
  // Level 4, at stride 64, uses plain 3x3 convolutions in place of the depthwise and 1x1 pair of
  // the other levels.
  b->Layer(NEXA_OP_CONV, 83, 70, 35, C{256, 9, 3, 1, 1, 1, 1});
  b->Layer(NEXA_OP_CONV, 84, 70, 42, C{256, 12, 3, 1, 1, 1, 1});
}

struct HdSize {
  int width, height;
};
// The index is unsigned, so a negative setting becomes a huge one and lands on the last size.
HdSize HdInputSize(uint32_t index, int portrait) {
  static constexpr HdSize kSizes[4] = {
      {128, 96}, {160, 120}, {240, 180}, {320, 240}};
  HdSize s = kSizes[std::min(index, 3u)];
  if (portrait)
    std::swap(s.width, s.height);
  return s;
}

// Also runs on a half-made detector from a failed create, where the zeroed allocation leaves the
// fields not yet set null.
void HdRelease(nexa_hand_detector* d) {
  nexa_hand_internal::NetParts parts;
  parts.graph = d->graph;
  parts.weights = d->weights;
  parts.views = d->views;
  parts.input = d->input;
  nexa_hand_internal::ReleaseNet(&parts);
  if (d->priors)
    nexa_tensor_free(&d->priors);
  nexa_free(d);
}

// Three-byte pixels as planes R, G, B of (v - 127.5) / 128.
int HdFillInput(nexa_hand_detector* d, const nexa_image* image) {
  if (image->format == 5) {
    nexa_image* bgr = nexa_image_create(image->width, image->height, 0);
    if (!bgr)
      return NEXA_RET_ERR_MEM;
    int ret = nexa_image_convert_color(bgr, image, NEXA_CVT_I4202BGR);
    if (ret == NEXA_RET_OK)
      ret = nexa_image_rgb_to_planar_float(d->input, bgr);
    nexa_matrix_destroy_quiet(&bgr);
    return ret;
  }
  return image->format == 0 ? nexa_image_rgb_to_planar_float(d->input, image)
                            : nexa_image_bgr_to_planar_float(d->input, image);
}

// The eight outputs, channels interleaved per cell, scores of every level
// then boxes of every level, into one new buffer; null on failure with
// `ret` set.
float* HdGather(nexa_hand_detector* d, int64_t* anchors, int* ret) {
  nexa_metal_state* metal = nexa_cg_get_metal_context(d->graph);
  nexa_tensor* outs[8];
  int64_t score_values = 0, total = 0;
  for (int i = 0; i < 8; ++i) {
    outs[i] = nexa_cg_get_output(d->graph, kHdOutputs[i]);
    if (!outs[i] || !outs[i]->data) {
      *ret = NEXA_RET_ERR_MEM;
      return nullptr;
    }
    total += outs[i]->count;
    if (i < 4)
      score_values += outs[i]->count;
  }
  // With Metal the results must be read back before the CPU copies below.
  if (metal) {
    *ret = nexa_metal_outputs_read(8, outs, metal);
    if (*ret != NEXA_RET_OK)
      return nullptr;
  }
  *anchors = score_values / 3;
  // The heads and the priors must describe the same anchors; a mismatch
  // would decode past the prior table.
  if (score_values % 3 != 0 || total != 7 * *anchors ||
      d->priors->count != 4 * *anchors) {
    *ret = NEXA_RET_ERR_PARA;
    return nullptr;
  }
  // Three scores and four box values per anchor. A 320x240 input has 3600 + 600 + 160 + 60 = 4420
  // anchors, so 30940 floats.
  auto* gather = static_cast<float*>(nexa_malloc(total * 4));
  if (!gather) {
    *ret = NEXA_RET_ERR_MEM;
    return nullptr;
  }
  float* at = gather;
  *ret = NEXA_RET_OK;
  for (int i = 0; i < 8 && *ret == NEXA_RET_OK; ++i) {
    nexa_tensor view;
    *ret = nexa_tensor_init(&view, outs[i]->dims, outs[i]->extents, 6);
    if (*ret == NEXA_RET_OK)
      *ret = nexa_tensor_set_data(&view, at, outs[i]->count * 4);
    if (*ret == NEXA_RET_OK) {
      *ret = outs[i]->layout == NEXA_LAYOUT_BLOCKED
                 ? nexa_output_copy_packed(&view, outs[i])
                 : nexa_output_copy_plain(&view, outs[i]);
    }
    at += outs[i]->count;
  }
  if (*ret == NEXA_RET_OK) {
    // Softmax runs in place over the scores alone; the box values behind them stay raw.
    nexa_tensor scores;
    const int32_t e[2] = {3, static_cast<int32_t>(*anchors)};
    *ret = nexa_tensor_init(&scores, 2, e, 6);
    if (*ret == NEXA_RET_OK)
      *ret = nexa_tensor_set_data(&scores, gather, *anchors * 3 * 4);
    if (*ret == NEXA_RET_OK)
      *ret = nexa_softmax_rows(&scores, &scores, 3);
  }
  if (*ret != NEXA_RET_OK) {
    nexa_free(gather);
    return nullptr;
  }
  // The caller owns the buffer and frees it with nexa_free.
  return gather;
}

}  // namespace

// Out-of-range settings are adjusted, not refused: the threshold ends up in 0.5 to 1 and the
// minimum size at 10 or more.
nexa_hand_detector* nexa_hand_detector_create(
    const nexa_hand_detector_config* config) {
  if (!config)
    return nullptr;
  auto* d = static_cast<nexa_hand_detector*>(
      nexa_calloc_array(1, sizeof(nexa_hand_detector)));
  if (!d)
    return nullptr;
  d->size_index = static_cast<int32_t>(
      std::min(static_cast<uint32_t>(config->size_index), 3u));
  d->portrait = config->portrait != 0;
  const HdSize size = HdInputSize(d->size_index, d->portrait);
  d->input_width = size.width;
  d->input_height = size.height;
  d->score_threshold = std::clamp(config->score_threshold, 0.5f, 1.0f);
  // NaN would pass the clamp unchanged and accept nothing.
  if (!(d->score_threshold >= 0.5f))
    d->score_threshold = 0.5f;
  d->min_size = std::max(config->min_size, 10);
  // The prior maker gets the landscape size and the orientation flag, while the graph gets the
  // size already swapped. HdGather checks that both describe the same number of anchors.
  const HdSize landscape = HdInputSize(d->size_index, 0);
  d->priors =
      nexa_detector_make_priors(landscape.height, landscape.width, d->portrait);
  nexa_hand_internal::NetPlan plan = {};
  plan.nodes = NEXA_HAND_DETECTOR_NODES;
  plan.values = NEXA_HAND_DETECTOR_WEIGHTS;
  plan.block_sizes = kHdBlockSizes;
  plan.block_nodes = kHdBlockNodes;
  plan.blocks = kHdConstants;
  plan.input_width = d->input_width;
  plan.input_height = d->input_height;
  plan.layers = HdLayers;
  plan.outputs = kHdOutputs;
  plan.output_count = 8;
  plan.metal_context = config->metal_context;
  plan.threads = config->threads;
  plan.model_path = config->model_path;
  nexa_hand_internal::NetParts parts;
  if (!d->priors || !nexa_hand_internal::BuildNet(plan, &parts)) {
    HdRelease(d);
    return nullptr;
  }
  d->graph = parts.graph;
  d->weights = parts.weights;
  d->views = parts.views;
  d->input = parts.input;
  return d;
}

int nexa_hand_detector_destroy(nexa_hand_detector** detector) {
  if (!detector || !*detector)
    return NEXA_RET_ERR_PARA;
  HdRelease(*detector);
  *detector = nullptr;
  return NEXA_RET_OK;
}

int nexa_hand_detector_run(nexa_hand_box* boxes,
                           int* count,
                           int max_boxes,
                           const nexa_image* image,
                           nexa_hand_detector* d) {
  if (max_boxes < 1 || max_boxes > 32 || !boxes || !count || !image || !d ||
      (image->format != 0 && image->format != 1 && image->format != 5) ||
      image->width < 1 || image->height < 1 || !image->data)
    return NEXA_RET_ERR_PARA;
  // Height over width that the input needs. A 640x480 frame already fits in landscape; 1280x720
  // would need 960 rows and gets padded, which keeps the resize from distorting hands.
  const float r = d->portrait ? 4.0f / 3.0f : 3.0f / 4.0f;
  int top = 0, bottom = 0, left = 0, right = 0;
  nexa_image* padded = nullptr;
  const nexa_image* src = image;
  if (static_cast<float>(image->width) * r !=
      static_cast<float>(image->height)) {
    padded = nexa_image_pad_to_ratio(&top, &bottom, &left, &right, image, r);
    if (!padded)
      return NEXA_RET_ERR_MEM;
    src = padded;
  }
  nexa_image* resized = nullptr;
  int ret = NEXA_RET_OK;
  if (src->width != d->input_width || src->height != d->input_height) {
    resized = nexa_image_create(d->input_width, d->input_height, src->format);
    ret = resized ? nexa_image_resize(resized, src, 1) : NEXA_RET_ERR_MEM;
    src = resized;
  }
  if (ret == NEXA_RET_OK)
    ret = HdFillInput(d, src);
  // src may point at either copy, so both live until the input tensor is filled; they are freed on
  // failure too.
  nexa_matrix_destroy_quiet(&resized);
  nexa_matrix_destroy_quiet(&padded);
  nexa_metal_state* metal = nexa_cg_get_metal_context(d->graph);
  if (ret == NEXA_RET_OK && metal)
    ret = nexa_metal_input_write(d->input, metal);
  if (ret == NEXA_RET_OK)
    ret = nexa_cg_inference(d->graph);
  if (ret != NEXA_RET_OK)
    return ret;
  int64_t anchors = 0;
  float* gather = HdGather(d, &anchors, &ret);
  if (!gather)
    return ret;
  float* decoded = gather + 3 * anchors;
  // Both steps rewrite the boxes in place. Corners are needed before the overlap test and the
  // mapping to pixels.
  nexa_detector_decode_boxes(decoded, decoded,
                             static_cast<const float*>(d->priors->data),
                             static_cast<int>(anchors), 0.1f, 0.2f);
  nexa_boxes_center_to_corner(decoded, static_cast<int>(anchors));
  // Candidates (x1, y1, x2, y2, score) in anchor order.
  float candidates[NEXA_HAND_DETECTOR_CANDIDATES * 5];
  int n = 0;
  for (int64_t a = 0; a < anchors && n < NEXA_HAND_DETECTOR_CANDIDATES; ++a) {
    // Entry 0 is not read: an anchor counts when entry 1 or 2 passes. After softmax the three add
    // up to 1 and the threshold is at least 0.5, so both cannot pass and the test order does not
    // matter.
    const float s1 = gather[3 * a + 1], s2 = gather[3 * a + 2];
    float score;
    if (s1 > d->score_threshold)
      score = s1;
    else if (s2 > d->score_threshold)
      score = s2;
    else
      continue;
    memcpy(candidates + 5 * n, decoded + 4 * a, 4 * sizeof(float));
    candidates[5 * n + 4] = score;
    ++n;
  }
  // decoded points into this buffer, so it is freed once the candidates are copied out.
  nexa_free(gather);
  float kept_boxes[NEXA_HAND_DETECTOR_CANDIDATES * 5];
  const int kept = nexa_nms(kept_boxes, candidates, n, 0.3f);
  // Boxes are fractions of the padded image, so they scale by its size and then lose the padding
  // offset. With 120 rows above and below a 720-row image, y = 0.5 gives 480 - 120 = 360, its
  // middle. Nothing clamps the result to the image.
  const float span_x = static_cast<float>(image->width + left + right);
  const float span_y = static_cast<float>(image->height + top + bottom);
  const int64_t min_area = int64_t{d->min_size} * d->min_size;
  int written = 0;
  for (int i = 0; i < kept && written < max_boxes; ++i) {
    const float* s = kept_boxes + 5 * i;
    const float x1 = s[0] * span_x - left, x2 = s[2] * span_x - left;
    const float y1 = s[1] * span_y - top, y2 = s[3] * span_y - top;
    // Sides count inclusively. With a minimum of 10, a box spanning 9 by 9 has area 100 and is
    // dropped; it takes 101. The 9e18 bound keeps the integer cast in range.
    const float area = (x2 - x1 + 1.0f) * (y2 - y1 + 1.0f);
    // NaN or a negative area is no hand; the integer part is compared.
    if (!(area >= 0.0f) ||
        (area < 9e18f && static_cast<int64_t>(area) <= min_area))
      continue;
    boxes[written++] = {x1, y1, x2, y2, s[4]};
  }
  *count = written;
  // Count and boxes are written only on this path; finding no hand is still success.
  return NEXA_RET_OK;
}
