/*
 * Builds a fixed 85-node network from static tables, loads its weights from one file and turns
 * image frames into scored boxes. Creation goes from the weight buffer and prior table to the
 * graph and input tensor, then wires the nodes and prepares inference. A run fits the frame to the
 * input size, fills the tensor, infers, gathers eight outputs, then decodes, suppresses and maps
 * boxes back to frame pixels. Runs on one detector share its input tensor and graph outputs, so
 * they must not overlap.
 */
#include "nexa/face/nexa_face_detector.h"

#include <string.h>

#include <algorithm>

#include "nexa/cg/cpu/nexa_detector_post.h"
#include "nexa/cg/nexa_cg_blocks.h"
#include "nexa/image/nexa_image.h"
#include "nexa/nexa_base.h"
#include "nexa/nexa_model.h"

namespace {

// Values of constant nodes 1..42, in node order (the file's order).
constexpr int32_t kDetBlockSizes[NEXA_FACE_DETECTOR_CONSTANTS] = {
    496,  208,  320,   208,  320, 208,  320,  208,  640,  416,  1152,
    416,  1152, 416,   1152, 416, 2304, 832,  4352, 832,  4352, 832,
    8704, 1664, 16896, 4128, 320, 4224, 320,  198,  640,  260,  1280,
    516,  6918, 320,   396,  640, 520,  1280, 1032, 13836};

// Node 0 is the input and nodes 1..42 are constants, so the operators take 43..84. A different
// number of constants has to move this value and the node numbers in the tables below together.
constexpr int kDetFirstOp = 43;

// (operator node, data input, constant node) of every operator: these are
// the graph's 84 edges, data edge first.
struct DetEdge {
  // {44, 43, 2} makes node 44 read node 43 and constant 2. The chain branches at nodes 57, 63, 67
  // and 70, which feed the heads of levels 0..3. Head constants do not follow node order: the
  // score heads take 29..35 and the box heads 36..42, so node 73 uses constant 36.
  int node, input, constant;
};
constexpr DetEdge kDetEdges[] = {
    {43, 0, 1},   {44, 43, 2},  {45, 44, 3},  {46, 45, 4},  {47, 46, 5},
    {48, 47, 6},  {49, 48, 7},  {50, 49, 8},  {51, 50, 9},  {52, 51, 10},
    {53, 52, 11}, {54, 53, 12}, {55, 54, 13}, {56, 55, 14}, {57, 56, 15},
    {58, 57, 16}, {59, 58, 17}, {60, 59, 18}, {61, 60, 19}, {62, 61, 20},
    {63, 62, 21}, {64, 63, 22}, {65, 64, 23}, {66, 65, 24}, {67, 66, 25},
    {68, 67, 26}, {69, 68, 27}, {70, 69, 28}, {71, 57, 29}, {72, 71, 30},
    {73, 57, 36}, {74, 73, 37}, {75, 63, 31}, {76, 75, 32}, {77, 63, 38},
    {78, 77, 39}, {79, 67, 33}, {80, 79, 34}, {81, 67, 40}, {82, 81, 41},
    {83, 70, 35}, {84, 70, 42},
};

// Scores of levels 0..3, then boxes of levels 0..3.
constexpr int kDetOutputs[8] = {72, 76, 80, 83, 74, 78, 82, 84};

// Separable pairs: first node, input channels, output channels, stride.
struct DetSeparable {
  // An entry covers two nodes, `node` and `node + 1`: {50, 16, 32, 2} stands for 50 and 51. With
  // the stride 2 of node 43 the strides multiply to 4 after node 47, 8 after 51, 16 after 59 and
  // 32 after 65.
  int node, in, out, stride;
};
constexpr DetSeparable kDetSeparables[] = {
    {44, 16, 16, 1}, {46, 16, 16, 2}, {48, 16, 16, 1},  {50, 16, 32, 2},
    {52, 32, 32, 1}, {54, 32, 32, 1}, {56, 32, 32, 1},  {58, 32, 64, 2},
    {60, 64, 64, 1}, {62, 64, 64, 1}, {64, 64, 128, 2}, {66, 128, 128, 1},
};
// Heads: first node, channels, outputs.
constexpr DetSeparable kDetHeads[] = {
    {71, 32, 6, 1}, {73, 32, 12, 1}, {75, 64, 4, 1},
    {77, 64, 8, 1}, {79, 128, 4, 1}, {81, 128, 8, 1},
};

struct DetSize {
  int width, height;
};
// An index other than 0 or 1 gives the largest size. Portrait exchanges the sides, so index 1
// becomes 240x320.
DetSize DetInputSize(int index, int portrait) {
  DetSize s = index == 0   ? DetSize{240, 180}
              : index == 1 ? DetSize{320, 240}
                           : DetSize{480, 360};
  if (portrait)
    std::swap(s.width, s.height);
  return s;
}

// Also called on a partly built detector: the record comes zeroed from its allocation, so members
// not reached yet are null here. The graph goes first because its nodes were given the input
// tensor and the views, and the views point into `weights`.
void DetRelease(nexa_face_detector* d) {
  nexa_cg_destroy(&d->graph);
  nexa_tensor_free(&d->input);
  nexa_tensor_free(&d->priors);
  nexa_free(d->views);
  nexa_free(d->weights);
  nexa_free(d);
}

// Adds the operators in rising node order, 43 to 84, over edges that must already be in the graph.
// After the first failure the remaining steps are skipped and that code is returned.
int DetAddOp(nexa_cg* g) {
  int ret = nexa_cg_add_conv3x3_block(3, 16, 2, 43, g);
  for (const DetSeparable& s : kDetSeparables) {
    if (ret == NEXA_RET_OK)
      ret = nexa_cg_add_separable_block(s.in, s.out, s.stride, s.node, g);
  }
  if (ret == NEXA_RET_OK)
    ret = nexa_cg_add_bottleneck_block(8, 2, 68, g);
  // Head outputs are anchors per cell times 2 scores or 4 box values: 6 and 12 mean 3 anchors per
  // cell at level 0, while 4 and 8 mean 2 at levels 1 and 2.
  for (const DetSeparable& h : kDetHeads) {
    if (ret == NEXA_RET_OK)
      ret = nexa_cg_add_separable_head(h.in, h.out, 1, h.node, g);
  }
  if (ret == NEXA_RET_OK)
    ret = nexa_cg_add_conv3x3_head(128, 6, 1, 83, g);
  if (ret == NEXA_RET_OK)
    ret = nexa_cg_add_conv3x3_head(128, 12, 1, 84, g);
  return ret;
}

// The frame's pixels, three bytes each, as the input tensor's planes R, G, B
// scaled to (v - 127.5) / 128.
int DetFillInput(nexa_face_detector* d, const nexa_image* image) {
  if (image->format == 5) {
    // The temporary is made as format 0, so it goes through the same planar conversion as a
    // caller's format 0 frame. It is released whether or not the conversion succeeds.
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

}  // namespace

int nexa_face_detector_add_network(nexa_cg* g,
                                   nexa_tensor* input,
                                   float* weights,
                                   nexa_tensor* views,
                                   const int32_t* bits) {
  if (!g || !input || !weights || !views)
    return NEXA_RET_ERR_PARA;
  int ret = NEXA_RET_OK;
  // Each table row gives two edges, the data edge before the constant's, so an operator's first
  // predecessor is its data input.
  for (const DetEdge& e : kDetEdges) {
    if (ret == NEXA_RET_OK)
      ret = nexa_cg_add_edge(g, e.input, e.node);
    if (ret == NEXA_RET_OK)
      ret = nexa_cg_add_edge(g, e.constant, e.node);
  }
  if (ret == NEXA_RET_OK)
    ret = nexa_cg_top_order(g);
  if (ret == NEXA_RET_OK) {
    const nexa_cg_node_desc in = {NEXA_OP_INPUT, input, 1, 0};
    ret = nexa_cg_add_node(g, 0, &in, nullptr);
  }
  // `offset` counts floats, not bytes. The slices follow each other without gaps: views[1] starts
  // at 0, views[2] at 496 and views[3] at 496 + 208 = 704. The sizes must therefore add up to
  // NEXA_FACE_DETECTOR_WEIGHTS.
  int64_t offset = 0;
  for (int i = 1; i <= NEXA_FACE_DETECTOR_CONSTANTS && ret == NEXA_RET_OK;
       ++i) {
    nexa_tensor* v = &views[i];
    const int32_t n = kDetBlockSizes[i - 1];
    ret = nexa_tensor_init(v, 1, &n, 6);
    // The view borrows its slice, so `weights` has to outlive the graph. The size is in bytes,
    // four per float.
    if (ret == NEXA_RET_OK)
      ret = nexa_tensor_set_data(v, weights + offset, int64_t{n} * 4);
    if (ret == NEXA_RET_OK) {
      const nexa_cg_node_desc c = {NEXA_OP_CONST, v, 0, 0};
      ret = nexa_cg_add_node(g, i, &c, nullptr);
    }
    offset += n;
  }
  if (ret == NEXA_RET_OK) {
    // The options go into a fresh array, so the caller's `bits` need not outlive the call. Without
    // `bits`, node 0 gets 7, the constants 0 and the operators 9.
    auto* options = static_cast<int32_t*>(
        nexa_malloc(NEXA_FACE_DETECTOR_NODES * sizeof(int32_t)));
    if (!options) {
      ret = NEXA_RET_ERR_MEM;
    } else {
      for (int i = 0; i < NEXA_FACE_DETECTOR_NODES; ++i)
        options[i] = bits ? bits[i] : i == 0 ? 7 : i >= kDetFirstOp ? 9 : 0;
      ret = nexa_cg_set_node_options(g, options);
    }
  }
  if (ret == NEXA_RET_OK)
    ret = DetAddOp(g);
  return ret;
}

int nexa_face_detector_output_node(int i) {
  return i >= 0 && i < 8 ? kDetOutputs[i] : -1;
}

int nexa_face_detector_input_size(int* width,
                                  int* height,
                                  const nexa_face_detector* d) {
  if (!width || !height || !d)
    return NEXA_RET_ERR_PARA;
  *width = d->input_width;
  *height = d->input_height;
  return NEXA_RET_OK;
}

nexa_face_detector* nexa_face_detector_create(
    const nexa_face_detector_config* config) {
  if (!config)
    return nullptr;
  // The zeroed record is what lets DetRelease run from any later failure.
  auto* d = static_cast<nexa_face_detector*>(
      nexa_calloc_array(1, sizeof(nexa_face_detector)));
  if (!d)
    return nullptr;
  d->weights = static_cast<float*>(
      nexa_malloc(int64_t{NEXA_FACE_DETECTOR_WEIGHTS} * sizeof(float)));
  d->views = static_cast<nexa_tensor*>(
      nexa_calloc_array(NEXA_FACE_DETECTOR_CONSTANTS + 1, sizeof(nexa_tensor)));
  // The allocations are tested before the read, so the file is never read into a null buffer.
  if (!d->weights || !d->views ||
      nexa_model_read(d->weights, NEXA_FACE_DETECTOR_WEIGHTS,
                      config->model_path) != NEXA_RET_OK) {
    DetRelease(d);
    return nullptr;
  }
  // A bad index becomes 2 and is stored that way, so the later size lookups agree with it.
  d->size_index =
      config->size_index < 0 || config->size_index > 2 ? 2 : config->size_index;
  d->portrait = config->portrait;
  const DetSize size = DetInputSize(d->size_index, d->portrait);
  d->input_width = size.width;
  d->input_height = size.height;
  d->score_threshold = std::clamp(config->score_threshold, 0.5f, 1.0f);
  // NaN would pass the clamp unchanged and accept nothing.
  if (!(d->score_threshold >= 0.5f))
    d->score_threshold = 0.5f;
  // There is no upper bound: a large value simply makes the run drop more boxes.
  d->min_size = std::max(config->min_size, 10);
  // The priors are made from the landscape size plus a flag, even for a portrait detector. Passing
  // the swapped size as well would state the orientation twice.
  const DetSize landscape = DetInputSize(d->size_index, 0);
  d->priors = nexa_detector_make_priors(landscape.height, landscape.width,
                                        d->portrait ? 1 : 0);

  nexa_cg_config gc = {};
  gc.capacity = NEXA_FACE_DETECTOR_NODES;
  gc.threads = std::clamp(config->threads, 1, 16);
  gc.use_metal = config->use_metal;
  gc.metal_context = config->metal_context;
  // No graph is made without priors, so the single null test on the graph below covers both
  // failures.
  d->graph = d->priors ? nexa_cg_create(&gc) : nullptr;
  if (!d->graph || nexa_cg_set_mode(d->graph, nexa_cg_network_mode(d->graph)) !=
                       NEXA_RET_OK) {
    DetRelease(d);
    return nullptr;
  }
  nexa_cg* g = d->graph;
  const int32_t extents[3] = {d->input_width, d->input_height, 3};
  // The extents are the swapped size, the same one plan_fit and the run use, so a portrait frame
  // meets a portrait tensor.
  d->input = nexa_tensor_create(3, extents, 6);
  int ret = d->input ? nexa_tensor_set_layout(d->input, NEXA_LAYOUT_PLAIN)
                     : NEXA_RET_ERR_MEM;
  if (ret == NEXA_RET_OK) {
    // No Metal state on the CPU backends: the bind answers 1 and is not an
    // error there.
    if (nexa_cg_get_metal_context(g))
      ret = nexa_metal_input_bind(d->input, nexa_cg_get_metal_context(g));
  }
  // Wiring needs the input tensor, the loaded weights and the views, and has to come before the
  // preparation, which works on the finished graph.
  if (ret == NEXA_RET_OK)
    ret = nexa_face_detector_add_network(g, d->input, d->weights, d->views,
                                         nullptr);
  if (ret == NEXA_RET_OK)
    ret = nexa_prepare_inference_computation(g);
  // The outputs are fetched only after the preparation has succeeded, and bound only when there is
  // a Metal state.
  if (ret == NEXA_RET_OK && nexa_cg_get_metal_context(g)) {
    nexa_tensor* outs[8];
    for (int i = 0; i < 8; ++i)
      outs[i] = nexa_cg_get_output(g, kDetOutputs[i]);
    ret = nexa_metal_outputs_bind(8, outs, nexa_cg_get_metal_context(g));
  }
  if (ret != NEXA_RET_OK) {
    DetRelease(d);
    return nullptr;
  }
  return d;
}

int nexa_face_detector_destroy(nexa_face_detector** detector) {
  if (!detector || !*detector)
    return NEXA_RET_ERR_PARA;
  DetRelease(*detector);
  *detector = nullptr;
  return NEXA_RET_OK;
}

// Computes the fit without touching pixels. A 720x1280 frame on a 240x320 input becomes 180x320
// with borders of 30 on the left and right.
int nexa_face_detector_plan_fit(nexa_face_detector_fit* fit,
                                int width,
                                int height,
                                const nexa_face_detector* d) {
  if (!fit || !d || width < 1 || height < 1)
    return NEXA_RET_ERR_PARA;
  *fit = {};
  const int iw = d->input_width, ih = d->input_height;
  const double r = static_cast<double>(ih) / iw;
  int fw = width, fh = height;
  // A frame already at the input size keeps its own size and then passes the aspect test below, so
  // neither flag is set.
  if (width != iw || height != ih) {
    fit->resized = 1;
    // The side that is relatively longer fills the input and the other follows, rounded to
    // nearest. For 1280x720 on 320x240, 720 is not above 0.75 * 1280 = 960, so the width becomes
    // 320 and the height 180.
    if (height > r * width) {
      fh = ih;
      fw = static_cast<int>(static_cast<double>(width) * ih / height + 0.5);
    } else {
      fw = iw;
      fh = static_cast<int>(static_cast<double>(iw) * height / width + 0.5);
    }
    // A sliver of a frame still keeps one pixel across.
    fw = std::max(fw, 1);
    fh = std::max(fh, 1);
  }
  fit->width = fw;
  fit->height = fh;
  // Padding is decided on the rounded size: 320 * 0.75 gives 240, so a fitted height of 180 needs
  // borders and one of 240 does not.
  if (static_cast<int>(fw * r + 0.5) != fh) {
    fit->padded = 1;
    // The borders that centre the fitted image in one of aspect r.
    const float ratio = static_cast<float>(r);
    // The surplus is usually positive in one direction only. For 180x320 at ratio 4/3, `wide` is
    // 240 - 180 = 60 and `tall` is 240 - 320, which the max below turns into 0.
    const int wide =
        static_cast<int>(static_cast<float>(fh) / ratio + 0.5f) - fw;
    const int tall =
        static_cast<int>(static_cast<float>(fw) * ratio + 0.5f) - fh;
    const int b = std::max(wide, 0), c = std::max(tall, 0);
    // An odd border puts its extra pixel at the bottom or right: 5 splits into 2 and 3.
    fit->top = static_cast<int>(0.5 * c);
    fit->bottom = c - fit->top;
    fit->left = static_cast<int>(0.5 * b);
    fit->right = b - fit->left;
  }
  return NEXA_RET_OK;
}

int nexa_face_detector_run(nexa_face_box* boxes,
                           int* count,
                           int limit,
                           const nexa_image* image,
                           nexa_face_detector* d) {
  if (limit < 1 || limit > 256 || !boxes || !count || !image || !d ||
      (image->format != 0 && image->format != 1 && image->format != 5) ||
      image->width < 1 || image->height < 1 || !image->data)
    return NEXA_RET_ERR_PARA;
  nexa_face_detector_fit fit;
  // The result needs no test, since the checks above already cover what plan_fit refuses.
  nexa_face_detector_plan_fit(&fit, image->width, image->height, d);
  nexa_image* fitted = nullptr;
  nexa_image* padded = nullptr;
  const nexa_image* src = image;
  int ret = NEXA_RET_OK;
  if (fit.resized) {
    // Nothing else is allocated yet, so a failure here can return directly. Later failures go
    // through `ret` to reach the shared release below.
    fitted = nexa_image_create(fit.width, fit.height, image->format);
    if (!fitted)
      return NEXA_RET_ERR_MEM;
    ret = nexa_image_resize(fitted, image, 1);
    src = fitted;
  }
  // Borders in pixels of the caller's frame.
  float top = 0, bottom = 0, left = 0, right = 0;
  if (ret == NEXA_RET_OK && fit.padded) {
    int t = 0, b = 0, l = 0, r = 0;
    // The borders used from here on are the ones this call reports, not those in `fit`, so they
    // match the pixels actually added.
    padded = nexa_image_pad_to_ratio(
        &t, &b, &l, &r, src,
        static_cast<float>(d->input_height) / d->input_width);
    if (!padded) {
      ret = NEXA_RET_ERR_MEM;
    } else {
      // Frame pixels per fitted pixel: 720 / 180 = 4 turns a border of 30 into 120. The one factor
      // serves both axes, and the results are cut to whole pixels.
      const double scale = static_cast<double>(image->width) / src->width;
      top = static_cast<float>(static_cast<int>(t * scale));
      bottom = static_cast<float>(static_cast<int>(b * scale));
      left = static_cast<float>(static_cast<int>(l * scale));
      right = static_cast<float>(static_cast<int>(r * scale));
      src = padded;
    }
  }
  // The padding rounds in float: an image a pixel off the input size is
  // brought to it, never read into the tensor with the wrong row length.
  nexa_image* exact = nullptr;
  if (ret == NEXA_RET_OK &&
      (src->width != d->input_width || src->height != d->input_height)) {
    // When the image cannot be made, `src` becomes null too, but `ret` then holds an error and
    // DetFillInput is skipped.
    exact = nexa_image_create(d->input_width, d->input_height, src->format);
    ret = exact ? nexa_image_resize(exact, src, 1) : NEXA_RET_ERR_MEM;
    src = exact;
  }
  if (ret == NEXA_RET_OK)
    ret = DetFillInput(d, src);
  // The pixels are in the tensor by now, so the temporaries can go on success and failure alike.
  nexa_matrix_destroy_quiet(&exact);
  nexa_matrix_destroy_quiet(&padded);
  nexa_matrix_destroy_quiet(&fitted);
  nexa_metal_state* metal = nexa_cg_get_metal_context(d->graph);
  // With a Metal state, the filled tensor has to be written across before inference, and the
  // outputs read back after it.
  if (ret == NEXA_RET_OK && metal)
    ret = nexa_metal_input_write(d->input, metal);
  if (ret == NEXA_RET_OK)
    ret = nexa_cg_inference(d->graph);
  if (ret != NEXA_RET_OK)
    return ret;
  nexa_tensor* outs[8];
  int64_t score_values = 0, total = 0;
  for (int i = 0; i < 8; ++i) {
    outs[i] = nexa_cg_get_output(d->graph, kDetOutputs[i]);
    if (!outs[i] || !outs[i]->data)
      return NEXA_RET_ERR_MEM;
    total += outs[i]->count;
    if (i < 4)
      score_values += outs[i]->count;
  }
  if (metal) {
    ret = nexa_metal_outputs_read(8, outs, metal);
    if (ret != NEXA_RET_OK)
      return ret;
  }
  // An anchor has 2 scores and 4 box values, so the outputs hold 6 values per anchor and the
  // priors 4. With 1000 anchors that is 2000 scores, 6000 values in total and 4000 prior values.
  const int64_t anchors = score_values / 2;
  // The heads and the priors must describe the same anchors; a mismatch
  // would decode past the prior table.
  if (score_values % 2 != 0 || total != 6 * anchors ||
      d->priors->count != 4 * anchors)
    return NEXA_RET_ERR_PARA;
  // Three times the scores is room for everything: 2 score values and 4 box values per anchor. The
  // factor 4 is the size of a float.
  auto* gather =
      static_cast<float*>(nexa_malloc(int64_t{3} * score_values * 4));
  if (!gather)
    return NEXA_RET_ERR_MEM;
  // Follows the order of kDetOutputs, so the scores of levels 0..3 end up in front and the boxes
  // of levels 0..3 behind them. That lines both up with one anchor index `a`.
  float* at = gather;
  for (int i = 0; i < 8 && ret == NEXA_RET_OK; ++i) {
    nexa_tensor view;
    ret = nexa_tensor_init(&view, outs[i]->dims, outs[i]->extents, 6);
    if (ret == NEXA_RET_OK)
      ret = nexa_tensor_set_data(&view, at, outs[i]->count * 4);
    if (ret == NEXA_RET_OK) {
      // A blocked output needs its own copy routine, so that `gather` is in plain order whichever
      // backend ran.
      ret = outs[i]->layout == NEXA_LAYOUT_BLOCKED
                ? nexa_output_copy_packed(&view, outs[i])
                : nexa_output_copy_plain(&view, outs[i]);
    }
    at += outs[i]->count;
  }
  if (ret == NEXA_RET_OK) {
    // The view spans only the score part of `gather`, so the softmax works in place and leaves the
    // box values alone.
    nexa_tensor scores;
    const int32_t e[2] = {2, static_cast<int32_t>(anchors)};
    ret = nexa_tensor_init(&scores, 2, e, 6);
    if (ret == NEXA_RET_OK)
      ret = nexa_tensor_set_data(&scores, gather, score_values * 4);
    if (ret == NEXA_RET_OK)
      ret = nexa_softmax_rows(&scores, &scores, 2);
  }
  if (ret != NEXA_RET_OK) {
    nexa_free(gather);
    return ret;
  }
  // The box values start right behind the scores. They are decoded in place against the priors and
  // then turned from centre form into corners.
  float* decoded = gather + score_values;
  nexa_detector_decode_boxes(decoded, decoded,
                             static_cast<const float*>(d->priors->data),
                             static_cast<int>(anchors), 0.1f, 0.2f);
  nexa_boxes_center_to_corner(decoded, static_cast<int>(anchors));
  // Candidates (x1, y1, x2, y2, score) in anchor order.
  float candidates[NEXA_FACE_DETECTOR_CANDIDATES * 5];
  int n = 0;
  // Stopping at the capacity keeps the writes inside `candidates`. The first 256 anchors over the
  // threshold are taken, in anchor order and not by strength.
  for (int64_t a = 0; a < anchors && n < NEXA_FACE_DETECTOR_CANDIDATES; ++a) {
    // Each pair is (background, face), so the odd entry is the face probability.
    const float p = gather[2 * a + 1];
    if (p > d->score_threshold) {
      memcpy(candidates + 5 * n, decoded + 4 * a, 4 * sizeof(float));
      candidates[5 * n + 4] = p;
      ++n;
    }
  }
  // The candidates hold copies of the boxes and scores, so the buffer is no longer needed.
  nexa_free(gather);
  float survivors[NEXA_FACE_DETECTOR_CANDIDATES * 5];
  const int kept = nexa_nms(survivors, candidates, n, 0.3f);
  // Boxes are fractions of the padded image, so they are scaled by its size in frame pixels and
  // shifted by the border. With a width of 720 and borders of 120 the span is 960, and 0.5 maps to
  // 480 - 120 = 360, the middle of the frame.
  const float span_x = static_cast<float>(image->width) + left + right;
  const float span_y = static_cast<float>(image->height) + top + bottom;
  // Computed in 64 bits because the square can exceed 32: a min_size of 50000 gives 2.5e9.
  const int64_t min_area = int64_t{d->min_size} * d->min_size;
  int written = 0;
  // Only written boxes count towards `limit`; one dropped for its size does not use up a place.
  for (int i = 0; i < kept && written < limit; ++i) {
    const float* s = survivors + 5 * i;
    // Nothing is clipped to the frame, so a box reaching into the border has coordinates below 0
    // or beyond the frame's size.
    const float x1 = s[0] * span_x - left, x2 = s[2] * span_x - left;
    const float y1 = s[1] * span_y - top, y2 = s[3] * span_y - top;
    // Both end pixels count, hence the + 1. With min_size 10 an area of 100.9 is dropped as 100
    // and one of 101 is kept. The 9e18 bound keeps the conversion to int64_t in range.
    const float area = (x2 - x1 + 1.0f) * (y2 - y1 + 1.0f);
    // NaN or a negative area is no face; the integer part is compared.
    if (!(area >= 0.0f) ||
        (area < 9e18f && static_cast<int64_t>(area) <= min_area))
      continue;
    boxes[written++] = {x1, y1, x2, y2, s[4]};
  }
  *count = written;
  return NEXA_RET_OK;
}
