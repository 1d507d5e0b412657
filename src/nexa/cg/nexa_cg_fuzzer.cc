// Random sequences of graph calls on small capacities: edges, ordering,
// binding (data nodes and a test operator whose create, prepare, forward and
// destroy can fail), options, prepare, inference, outputs and destroy. Every
// call must return a code; LSan checks nothing leaks.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "nexa/cg/nexa_cg.h"
#include "nexa/nexa_base.h"

namespace {

// Record of the test operator. The two flags are copied from the input bytes at create and decide
// later whether forward and destroy report an error.
struct FuzzNode {
  int32_t op;
  int32_t fail_forward;
  int32_t fail_destroy;
  nexa_tensor* output;
};

int g_create_mode = 0;  // 0 ok, 1 fail before the record, 2 fail after it

int Forward(void* node) {
  return static_cast<FuzzNode*>(node)->fail_forward ? 5 : 0;
}

// The failure modes cover both sides of the allocation. In mode 2 the record is already stored in
// the graph when the error is returned, so the graph has to cope with a node whose create failed.
int Create(nexa_cg* g, int index, const void* params) {
  if (!params)
    return 1;
  if (g_create_mode == 1)
    return 2;
  auto* node = static_cast<FuzzNode*>(nexa_malloc(sizeof(FuzzNode)));
  if (!node)
    return 2;
  // Bit 0 makes forward fail and bit 1 makes destroy fail.
  const uint8_t flags = *static_cast<const uint8_t*>(params);
  *node = {NEXA_OP_CONV, flags & 1, (flags >> 1) & 1, nullptr};
  g->nodes[index] = node;
  g->forwards[index] = Forward;
  return g_create_mode == 2 ? 2 : 0;
}

// Keeps an output from an earlier prepare, since creating another would leak the first.
int Prepare(nexa_cg* g, int index) {
  auto* node = static_cast<FuzzNode*>(g->nodes[index]);
  if (node->output)
    return 0;
  const int32_t extents[1] = {2};
  node->output = nexa_tensor_create(1, extents, 6);
  return node->output ? 0 : 2;
}

// The error is returned only after the output and record are freed, so a failing destroy does not
// itself show up as a leak.
int Destroy(void** record) {
  if (!record || !*record)
    return 1;
  auto* node = static_cast<FuzzNode*>(*record);
  int ret = node->fail_destroy ? 3 : 0;
  if (node->output)
    nexa_tensor_free(&node->output);
  nexa_free(node);
  *record = nullptr;
  return ret;
}

nexa_tensor* Output(nexa_cg* g, int index) {
  return static_cast<FuzzNode*>(g->nodes[index])->output;
}

// One byte gives the whole configuration. 0xC5 is 197, so the first field is 197 % 12 = 5, and
// bits 6 and 7 set the two flags to 1.
nexa_cg* Make(uint8_t capacity) {
  const nexa_cg_config config = {capacity % 12, 1, capacity & 0x40 ? 1 : 0,
                                 nullptr, capacity >> 7};
  nexa_cg* g = nexa_cg_create(&config);
  if (g)
    g->ops[NEXA_OP_CONV] = {Create, Prepare, Destroy, Output, nullptr};
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  // The graph prints its info lines; keep the fuzzer's output readable.
  static FILE* quiet = freopen("/dev/null", "w", stdout);
  (void)quiet;
  nexa_cg* g = Make(data[0]);
  const int32_t tensor_extent[1] = {3};
  nexa_tensor* input = nexa_tensor_create(1, tensor_extent, 6);
  // The first byte configures the graph and each following group of three is one command. A
  // shorter remainder is ignored: with 8 bytes, commands start at 1 and 4 and byte 7 is unused.
  for (size_t i = 1; i + 2 < size; i += 3) {
    const uint8_t cmd = data[i], a = data[i + 1], b = data[i + 2];
    // The signed cast gives indices from -13 to 13, so negative ones and ones beyond the capacity
    // of at most 11 are tried too.
    const int ia = static_cast<int8_t>(a) % 14,
              ib = static_cast<int8_t>(b) % 14;
    switch (cmd % 10) {
      case 0:
      case 1:
        nexa_cg_add_edge(g, ia, ib);
        break;
      case 2:
        nexa_cg_top_order(g);
        break;
      case 3: {
        // Values 0 to 2 are used directly as op codes, and 3 selects the test operator.
        const nexa_cg_node_desc desc = {b % 4 == 3 ? NEXA_OP_CONV : b % 4,
                                        input, 1, 0};
        g_create_mode = (b >> 2) % 3;
        // Bits 4 and 5 of b become the two failure flags, while bit 7 passes null instead. The
        // flags are a local, which Create reads but does not keep.
        const uint8_t flags = b >> 4;
        nexa_cg_add_node(g, ia, &desc, (b & 0x80) ? nullptr : &flags);
        break;
      }
      case 4:
        nexa_prepare_inference_computation(g);
        break;
      case 5:
        nexa_cg_inference(g);
        break;
      case 6:
        nexa_cg_get_output(g, ia);
        break;
      case 7:
        nexa_cg_set_mode(g, ia);
        break;
      case 8: {
        auto* options =
            static_cast<int32_t*>(nexa_calloc_array(16, sizeof(int32_t)));
        // The array passes to the graph only when the call succeeds; after a refusal it still
        // belongs to this code and is freed here.
        if (nexa_cg_set_node_options(g, options) != 0)
          nexa_free(options);
        break;
      }
      case 9:
        // Replaces the graph in mid-sequence, so destroy runs on whatever state the earlier
        // commands left behind.
        nexa_cg_destroy(&g);
        g = Make(a);
        break;
    }
  }
  // The graph goes before the tensor because its data nodes may still point to it.
  nexa_cg_destroy(&g);
  nexa_tensor_free(&input);
  return 0;
}
