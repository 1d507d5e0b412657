/*
 * Checks the compute graph from the caller's side, from creation through edges, ordering, binding,
 * preparation and running to release, then the growable list and the null cases of the Metal entry
 * points. Binding comes after ordering and running after preparation, and a call made out of turn
 * is expected to be refused. Where a test needs an operator, InstallFake puts a small family on
 * one op code, and the g_ variables steer and record what it does. Those variables are
 * process-wide, so each test using the family installs it anew. Printed text counts too: captured
 * stdout is compared with the expected reports.
 */
#include "nexa/cg/nexa_cg.h"
#include "nexa/cg/nexa_metal_context.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nexa/nexa_base.h"
#include "nexa/testing/stdout_capture.h"

namespace {

using nexa_test::Report;
using nexa_test::StdoutCapture;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Reports carry this path and a number, and the tests compare both, so changing either on one side
// alone breaks the match.
constexpr char kCore[] = "face-beauty/src/cg/cpu/nexa_cg_core";

// Owns a graph for one test, so a failed ASSERT that returns early still releases it. The capture
// lives only inside the constructor: it swallows the backend line that creation prints and ends
// before the test starts a capture of its own.
struct Graph {
  explicit Graph(const nexa_cg_config* config = nullptr) {
    StdoutCapture quiet;
    g = nexa_cg_create(config);
  }
  ~Graph() {
    if (g)
      nexa_cg_destroy(&g);
  }
  nexa_cg* g;
};

// Copies table_size entries from the order array, which exists only after a successful
// nexa_cg_top_order on a graph with vertices.
std::vector<int32_t> Order(const nexa_cg* g) {
  return std::vector<int32_t>(g->order, g->order + g->table_size);
}

// A test operator family on op code 3: its record begins with the op code
// as every node record does; create can be told to fail before or after
// making its record, and destroy to fail.
struct FakeOp {
  int32_t op;
  int32_t index;
  // Owned by the record: FakeCreate makes it and FakeDestroy frees it.
  nexa_tensor* output;
};
// Knobs and log of the fake family. InstallFake puts them back to success, so a test must set a
// failure after installing, not before.
int g_create_result = 0;
bool g_create_makes_record = true;
int g_destroy_result = 0;
std::vector<int> g_forward_calls;

// Logs the index before deciding the result, so a failing call is counted as well. Only index 99
// fails, with code 5.
int FakeForward(void* node) {
  g_forward_calls.push_back(static_cast<FakeOp*>(node)->index);
  return static_cast<FakeOp*>(node)->index == 99 ? 5 : 0;
}
// With g_create_makes_record false the node slot stays untouched. Otherwise the record and its
// forward function are stored first and g_create_result is returned afterwards, so a failure code
// can also come with a record in place.
int FakeCreate(nexa_cg* g, int index, const void*) {
  if (!g_create_makes_record)
    return g_create_result;
  auto* node = static_cast<FakeOp*>(nexa_malloc(sizeof(FakeOp)));
  const int32_t extents[1] = {4};
  *node = {NEXA_OP_CONV, index, nexa_tensor_create(1, extents, 6)};
  g->nodes[index] = node;
  g->forwards[index] = FakeForward;
  return g_create_result;
}
// Frees the output tensor before the record that holds its pointer, then clears the caller's slot.
// g_destroy_result is returned only after all that, so a simulated failure leaks nothing.
int FakeDestroy(void** node) {
  if (!node || !*node)
    return 1;
  auto* op = static_cast<FakeOp*>(*node);
  nexa_tensor_free(&op->output);
  nexa_free(op);
  *node = nullptr;
  return g_destroy_result;
}
// Reads the record without a null check, so it may be called only for an index whose create made a
// record.
nexa_tensor* FakeOutput(nexa_cg* g, int index) {
  return static_cast<FakeOp*>(g->nodes[index])->output;
}

// Must run before a NEXA_OP_CONV node is bound, since binding is what calls FakeCreate. Two of the
// five table entries stay null, and BindingRules still expects prepare and inference to return 0.
void InstallFake(nexa_cg* g) {
  g->ops[NEXA_OP_CONV] = {FakeCreate, nullptr, FakeDestroy, FakeOutput,
                          nullptr};
  g_create_result = 0;
  g_create_makes_record = true;
  g_destroy_result = 0;
  g_forward_calls.clear();
}

// These descriptors carry no tensor, which is enough for tests of binding and order. BindingRules
// builds its own input descriptor where the tensor's address is checked.
const nexa_cg_node_desc kInput = {NEXA_OP_INPUT, nullptr, 1, 0};
const nexa_cg_node_desc kConst = {NEXA_OP_CONST, nullptr, 0, 0};
const nexa_cg_node_desc kConv = {NEXA_OP_CONV, nullptr, 0, 0};

TEST(NexaCgTest, DefaultsWithoutConfiguration) {
  StdoutCapture out;
  nexa_cg* g = nexa_cg_create(nullptr);
  EXPECT_EQ("NEXA_INFO: nexa go to cpu backend!\n", out.Text());
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(256, g->capacity);
  EXPECT_EQ(1, g->threads);
  EXPECT_EQ(2, g->run_mode);
  EXPECT_EQ(NEXA_BACKEND_CPU, nexa_cg_get_backend(g));
  EXPECT_EQ(0, g->fixed_point);
  EXPECT_EQ(nullptr, nexa_cg_get_context(g));
  EXPECT_EQ(nullptr, nexa_cg_get_metal_context(g));
  EXPECT_EQ(0, nexa_cg_destroy(&g));
  EXPECT_EQ(nullptr, g);
  // The first destroy cleared g, so this call sees a null graph and answers 2, the same as for a
  // null handle address.
  EXPECT_EQ(2, nexa_cg_destroy(&g));
  EXPECT_EQ(2, nexa_cg_destroy(nullptr));
  EXPECT_EQ(0, nexa_cg_get_backend(nullptr));
}

// The first two fields must arrive as capacity 16 and 4 threads. The last two cases ask for
// another backend through the third field, yet both end on the CPU, where the fifth field alone
// decides between the plain and the fixed-point line.
TEST(NexaCgTest, ConfigurationSelectsTheBackend) {
  const struct {
    nexa_cg_config config;
    const char* line;
    int fixed;
  } kCases[] = {
      {{16, 4, 0, nullptr, 1},
       "NEXA_INFO: nexa go to fixed point cpu backend!\n",
       1},
      // No Metal context can be made: the CPU backend its flag selects.
      {{16, 4, 1, nullptr, 0}, "NEXA_INFO: nexa go to cpu backend!\n", 0},
      {{16, 4, 1, nullptr, 1},
       "NEXA_INFO: nexa go to fixed point cpu backend!\n",
       1},
  };
  for (const auto& c : kCases) {
    StdoutCapture out;
    nexa_cg* g = nexa_cg_create(&c.config);
    EXPECT_EQ(c.line, out.Text());
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(16, g->capacity);
    EXPECT_EQ(4, g->threads);
    EXPECT_EQ(c.fixed, g->fixed_point);
    EXPECT_EQ(NEXA_BACKEND_CPU, nexa_cg_get_backend(g));
    nexa_cg_destroy(&g);
  }
}

// A capacity of 0 is not replaced by the default of 256. Creation returns null, and the allocation
// report is the whole output, so no backend line may be printed on this path.
TEST(NexaCgTest, CapacityZeroFailsAtTheSuccessorArray) {
  const nexa_cg_config config = {0, 1, 0, nullptr, 0};
  StdoutCapture out;
  EXPECT_EQ(nullptr, nexa_cg_create(&config));
  EXPECT_EQ(Report("Allocating memory failure! ", kCore, 224), out.Text());
}

TEST(NexaCgTest, SetModeAcceptsZeroToTwo) {
  Graph graph;
  // Refused values must not touch the stored mode: after 3 and -1 it still reads 2, the default.
  EXPECT_EQ(1, nexa_cg_set_mode(graph.g, 3));
  EXPECT_EQ(1, nexa_cg_set_mode(graph.g, -1));
  EXPECT_EQ(2, graph.g->run_mode);
  EXPECT_EQ(0, nexa_cg_set_mode(graph.g, 0));
  EXPECT_EQ(0, graph.g->run_mode);
  EXPECT_EQ(1, nexa_cg_set_mode(nullptr, 0));
}

// Nodes released by the same predecessor follow the order their edges were added. With edges 0 to
// 2 and then 0 to 1, taking 0 releases 2 before 1, which gives 0, 2, 1 and not index order. With
// the edge 0 to 1 added twice, node 1 starts at in-degree 2, and taking 0 lowers it twice, so it
// is queued once.
TEST(NexaCgTest, TopologicalOrder) {
  const struct {
    std::vector<std::pair<int, int>> edges;
    std::vector<int32_t> order;
  } kCases[] = {
      {{{0, 2}, {1, 2}, {2, 3}}, {0, 1, 2, 3}},
      {{{0, 2}, {0, 1}}, {0, 2, 1}},
      // Vertices listed in first-appearance order, ordered by index.
      {{{2, 3}, {1, 2}, {0, 1}}, {0, 1, 2, 3}},
      // A repeated edge counts twice on both sides.
      {{{0, 1}, {0, 1}, {1, 2}}, {0, 1, 2}},
  };
  for (const auto& c : kCases) {
    Graph graph;
    for (auto [from, to] : c.edges)
      ASSERT_EQ(0, nexa_cg_add_edge(graph.g, from, to));
    StdoutCapture out;
    ASSERT_EQ(0, nexa_cg_top_order(graph.g));
    EXPECT_EQ("", out.Text());
    EXPECT_THAT(Order(graph.g), ElementsAreArray(c.order));
  }
}

// The in-degrees start at 0, 2 and 1. Taking node 0 lowers node 1 to 1, where it stays because
// node 2 waits for node 1 in turn, so only one of three nodes is ordered.
TEST(NexaCgTest, CycleIsReported) {
  Graph graph;
  nexa_cg_add_edge(graph.g, 0, 1);
  nexa_cg_add_edge(graph.g, 1, 2);
  nexa_cg_add_edge(graph.g, 2, 1);
  StdoutCapture out;
  EXPECT_EQ(32, nexa_cg_top_order(graph.g));
  EXPECT_EQ(Report("There exists a cycle in the graph",
                   "face-beauty/src/cg/cpu/nexa_cg_top_order", 108),
            out.Text());
  // Nothing can be prepared from an incomplete order.
  EXPECT_EQ(1, nexa_prepare_inference_computation(graph.g));
}

// Indices at or past the capacity are refused before they are listed, and a
// graph whose indices are not dense is refused when ordered: the per-vertex
// tables have one entry per vertex and are indexed by node index.
TEST(NexaCgTest, RefusesIndicesOutsideTheTables) {
  const nexa_cg_config config = {4, 1, 0, nullptr, 0};
  Graph graph(&config);
  {
    StdoutCapture out;
    // Capacity 4 allows indices 0 to 3. The first call breaks the limit with its target and the
    // second with its source, and both are refused without output, while the negative index below
    // is reported.
    EXPECT_EQ(1, nexa_cg_add_edge(graph.g, 0, 4));
    EXPECT_EQ(1, nexa_cg_add_edge(graph.g, 7, 1));
    EXPECT_EQ("", out.Text());
  }
  {
    StdoutCapture out;
    EXPECT_EQ(1, nexa_cg_add_edge(graph.g, -1, 1));
    EXPECT_EQ(Report("Your input params are wrong!", kCore, 535), out.Text());
  }
  // A refused edge must not leave its valid end behind either: vertex 0 of the edge 0 to 4 would
  // make this count 1.
  EXPECT_EQ(0, nexa_cg_vertex_count(graph.g));

  ASSERT_EQ(0, nexa_cg_add_edge(graph.g, 0, 3));  // 2 vertices, index 3
  StdoutCapture out;
  EXPECT_EQ(1, nexa_cg_top_order(graph.g));
  // The refused ordering built no tables, so even index 0, which is listed, cannot be bound.
  EXPECT_EQ(1, nexa_cg_add_node(graph.g, 3, &kInput, nullptr));
  EXPECT_EQ(1, nexa_cg_add_node(graph.g, 0, &kInput, nullptr));
  EXPECT_THAT(out.Text(), HasSubstr("Params Error!\n"));
}

TEST(NexaCgTest, BindingRules) {
  Graph graph;
  InstallFake(graph.g);
  nexa_cg_add_edge(graph.g, 0, 2);
  nexa_cg_add_edge(graph.g, 1, 2);
  {
    // Binding needs the ordering's tables.
    StdoutCapture out;
    EXPECT_EQ(1, nexa_cg_add_node(graph.g, 0, &kInput, nullptr));
  }
  ASSERT_EQ(0, nexa_cg_top_order(graph.g));
  // Only the address of this tensor is compared later, so an empty one will do. It must not be
  // freed as a heap tensor, because it lives on the stack.
  nexa_tensor input_tensor = {};
  const nexa_cg_node_desc input = {NEXA_OP_INPUT, &input_tensor, 1, 0};
  ASSERT_EQ(0, nexa_cg_add_node(graph.g, 0, &input, nullptr));
  {
    StdoutCapture out;
    EXPECT_EQ(1, nexa_cg_add_node(graph.g, 0, &kInput, nullptr));
    EXPECT_EQ(Report("Params Error!", kCore, 684) +
                  "the 0 th node operator has been bound!\n",
              out.Text());
  }
  {
    StdoutCapture out;
    // Index 5 is within the capacity of 256 but past the three-entry tables, and it has its own
    // report. The null descriptor and the null graph share another one, and the expected text
    // follows the order of the calls.
    EXPECT_EQ(1, nexa_cg_add_node(graph.g, 5, &kInput, nullptr));
    EXPECT_EQ(1, nexa_cg_add_node(graph.g, 1, nullptr, nullptr));
    EXPECT_EQ(1, nexa_cg_add_node(nullptr, 1, &kInput, nullptr));
    EXPECT_EQ(Report("Params Error!\n", kCore, 680) +
                  Report("Params Error!\n", kCore, 675) +
                  Report("Params Error!\n", kCore, 675),
              out.Text());
  }
  {
    // An unbound node: output null silently, prepare 1 silently.
    StdoutCapture out;
    EXPECT_EQ(nullptr, nexa_cg_get_output(graph.g, 2));
    EXPECT_EQ(1, nexa_prepare_inference_computation(graph.g));
    EXPECT_EQ("", out.Text());
  }
  ASSERT_EQ(0, nexa_cg_add_node(graph.g, 1, &kConst, nullptr));
  ASSERT_EQ(0, nexa_cg_add_node(graph.g, 2, &kConv, nullptr));
  EXPECT_EQ(nullptr, nexa_cg_get_output(graph.g, 0));  // a data node
  EXPECT_NE(nullptr, nexa_cg_get_output(graph.g, 2));
  {
    StdoutCapture out;
    EXPECT_EQ(nullptr, nexa_cg_get_output(graph.g, 3));
    EXPECT_EQ(nullptr, nexa_cg_get_output(nullptr, 0));
    EXPECT_EQ(Report("Params Error!\n", kCore, 804) +
                  Report("Params Error!\n", kCore, 797),
              out.Text());
  }
  EXPECT_EQ(0, nexa_prepare_inference_computation(graph.g));
  EXPECT_EQ(0, nexa_cg_inference(graph.g));
  // Nodes 0 and 1 only supply data, so the log holds the one fake operator.
  EXPECT_THAT(g_forward_calls, ElementsAreArray({2}));

  // What an operator's prepare sees: its producers and their tensors.
  int count = -1;
  // Producers come back in the order their edges were added, here 0 and then 1.
  const int32_t* from = nexa_cg_predecessors(graph.g, 2, &count);
  ASSERT_EQ(2, count);
  EXPECT_EQ(0, from[0]);
  EXPECT_EQ(1, from[1]);
  EXPECT_EQ(&input_tensor, nexa_cg_node_tensor(graph.g, 0));
  EXPECT_EQ(nexa_cg_get_output(graph.g, 2), nexa_cg_node_tensor(graph.g, 2));
  // Index 256 is one past the last slot. The count still holds 2 from the call above and must be
  // reset to 0, so that a caller looping over it never reads through the null result.
  EXPECT_EQ(nullptr, nexa_cg_predecessors(graph.g, 256, &count));
  EXPECT_EQ(0, count);
}

// A create that fails still uses up the binding: node 1 cannot be bound a second time, has no
// output, and keeps prepare from succeeding, although nodes 0 and 2 are in order.
TEST(NexaCgTest, FailedCreateLeavesTheNodeBoundWithoutRecord) {
  Graph graph;
  InstallFake(graph.g);
  nexa_cg_add_edge(graph.g, 0, 1);
  nexa_cg_add_edge(graph.g, 1, 2);
  ASSERT_EQ(0, nexa_cg_top_order(graph.g));
  ASSERT_EQ(0, nexa_cg_add_node(graph.g, 0, &kInput, nullptr));
  g_create_makes_record = false;
  g_create_result = 2;
  EXPECT_EQ(2, nexa_cg_add_node(graph.g, 1, &kConv, nullptr));
  // The knobs go back to success before node 2 is bound, so that node 1 is the only one lacking a
  // record.
  g_create_makes_record = true;
  g_create_result = 0;
  ASSERT_EQ(0, nexa_cg_add_node(graph.g, 2, &kConv, nullptr));
  StdoutCapture out;
  EXPECT_EQ(1, nexa_cg_add_node(graph.g, 1, &kConv, nullptr));
  EXPECT_EQ(nullptr, nexa_cg_get_output(graph.g, 1));
  EXPECT_EQ(1, nexa_prepare_inference_computation(graph.g));
  EXPECT_THAT(out.Text(), HasSubstr(Report("Params Error!\n", kCore, 810)));
  // Destroy skips the empty slot and frees node 2 (LSan would see a leak).
}

// A failing destroy entry does not stop the others; the first failure code
// is returned after everything is released.
TEST(NexaCgTest, DestroyCarriesOnAfterAFailure) {
  // Held as a plain pointer because the test needs the return value of destroy, which the Graph
  // destructor drops.
  nexa_cg* g;
  {
    StdoutCapture quiet;
    g = nexa_cg_create(nullptr);
  }
  InstallFake(g);
  nexa_cg_add_edge(g, 0, 1);
  nexa_cg_add_edge(g, 1, 2);
  nexa_cg_add_edge(g, 2, 3);
  ASSERT_EQ(0, nexa_cg_top_order(g));
  ASSERT_EQ(0, nexa_cg_add_node(g, 0, &kInput, nullptr));
  for (int i = 1; i <= 3; ++i)
    ASSERT_EQ(0, nexa_cg_add_node(g, i, &kConv, nullptr));
  // Set only after the nodes are bound. All three operators then fail with 7, and the handle must
  // still be cleared.
  g_destroy_result = 7;
  EXPECT_EQ(7, nexa_cg_destroy(&g));
  EXPECT_EQ(nullptr, g);
}

TEST(NexaCgTest, InferenceStopsAtTheFirstFailure) {
  const nexa_cg_config config = {128, 1, 0, nullptr, 0};
  Graph graph(&config);
  InstallFake(graph.g);
  // 100 nodes in a chain; node 99 fails its forward.
  for (int i = 0; i < 99; ++i)
    nexa_cg_add_edge(graph.g, i, i + 1);
  ASSERT_EQ(0, nexa_cg_top_order(graph.g));
  ASSERT_EQ(0, nexa_cg_add_node(graph.g, 0, &kInput, nullptr));
  for (int i = 1; i < 100; ++i)
    ASSERT_EQ(0, nexa_cg_add_node(graph.g, i, &kConv, nullptr));
  ASSERT_EQ(0, nexa_prepare_inference_computation(graph.g));
  StdoutCapture out;
  EXPECT_EQ(5, nexa_cg_inference(graph.g));
  EXPECT_EQ("NEXA_ERROR: failed to inference: 99!!!\n", out.Text());
  // The input node has no fake forward, so the log holds nodes 1 to 99. The failing node is
  // included because it logs itself before returning 5.
  EXPECT_EQ(99u, g_forward_calls.size());
}

TEST(NexaCgTest, NodeOptionsBelongToTheGraph) {
  Graph graph;
  // Allocated with nexa_malloc because the graph takes the array over and frees it. The test must
  // not free it after a successful call.
  auto* options = static_cast<int32_t*>(nexa_malloc(4 * sizeof(int32_t)));
  EXPECT_EQ(0, nexa_cg_set_node_options(graph.g, options));
  // Replacing frees the first array (LSan checks).
  auto* again = static_cast<int32_t*>(nexa_malloc(4 * sizeof(int32_t)));
  EXPECT_EQ(0, nexa_cg_set_node_options(graph.g, again));
  // Refused calls leave ownership alone: the second array still belongs to the first graph, which
  // releases it at the end of the test.
  EXPECT_EQ(1, nexa_cg_set_node_options(graph.g, nullptr));
  EXPECT_EQ(1, nexa_cg_set_node_options(nullptr, again));
}

// The first push allocates 8 slots, the 9th doubles them to 16 and the 17th to 32. Each push gets
// the address of the loop variable, so reading 16 back after the loop shows that the value was
// copied.
TEST(NexaListTest, GrowsByDoubling) {
  const nexa_list_template t = {sizeof(int32_t), nullptr, nullptr};
  nexa_list* list = nexa_list_create(&t);
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(0, list->capacity);
  std::vector<int64_t> capacities;
  for (int32_t i = 0; i < 17; ++i) {
    ASSERT_EQ(0, nexa_list_push(list, &i));
    capacities.push_back(list->capacity);
  }
  EXPECT_EQ(8, capacities[0]);
  EXPECT_EQ(8, capacities[7]);
  EXPECT_EQ(16, capacities[8]);
  EXPECT_EQ(32, capacities[16]);
  EXPECT_EQ(16, static_cast<int32_t*>(list->data)[16]);
  EXPECT_EQ(0, nexa_list_destroy(&list));
  EXPECT_EQ(nullptr, list);
  EXPECT_EQ(1, nexa_list_destroy(&list));
}

// A global, because the element destructor is a plain function pointer and its lambda cannot
// capture a local counter.
int g_destroyed = 0;
TEST(NexaListTest, DestroysItsElements) {
  const nexa_list_template t = {sizeof(int64_t), nullptr,
                                [](void*) { ++g_destroyed; }};
  nexa_list* list = nexa_list_create(&t);
  for (int64_t i = 0; i < 3; ++i)
    nexa_list_push(list, &i);
  // Cleared just before the destroy, so that only the calls made by nexa_list_destroy are counted,
  // one for each of the three elements.
  g_destroyed = 0;
  nexa_list_destroy(&list);
  EXPECT_EQ(3, g_destroyed);
}

// With a kernel library the entry points work on the soft device
// (nexa_metal_test.cc); without a context, state or layer they answer
// these.
TEST(NexaMetalTest, EntryPointsAnswerTheirNullCases) {
  // One small tensor serves as every operand. Its shape need not suit the operators, because the
  // missing state or layer decides the answer: null from the create calls and 1 from the forward
  // calls.
  const int32_t e[1] = {2};
  nexa_tensor* t = nexa_tensor_create(1, e, 6);
  nexa_tensor* list[1] = {t};
  // The library loads once per process: this failed load must not stay.
  nexa_metal::ResetLibraryForTesting();
  EXPECT_EQ(nullptr, nexa_metal_context_create("/nowhere/nexa.metallib"));
  nexa_metal::ResetLibraryForTesting();
  EXPECT_EQ(0, nexa_metal_context_release(nullptr));
  EXPECT_EQ(nullptr, nexa_metal_state_create(nullptr));
  nexa_metal_state* state = nullptr;
  EXPECT_EQ(1, nexa_metal_state_destroy(&state));
  EXPECT_EQ(1, nexa_metal_state_destroy(nullptr));
  EXPECT_EQ(1, nexa_metal_input_bind(t, nullptr));
  EXPECT_EQ(1, nexa_metal_input_write(t, nullptr));
  EXPECT_EQ(1, nexa_metal_outputs_bind(1, list, nullptr));
  EXPECT_EQ(1, nexa_metal_outputs_read(1, list, nullptr));
  EXPECT_EQ(1, nexa_metal_tensor_alloc(t, nullptr));
  // The allocation just above was refused, so the tensor holds nothing from Metal, and releasing
  // it still counts as success.
  EXPECT_EQ(0, nexa_metal_tensor_release(t));
  EXPECT_EQ(nullptr, nexa_metal_conv_create(t, t, t, nullptr, 0, nullptr));
  EXPECT_EQ(nullptr, nexa_metal_unary_create(t, t, 16, nullptr));
  EXPECT_EQ(nullptr, nexa_metal_binary_create(t, t, t, 27, nullptr));
  EXPECT_EQ(nullptr, nexa_metal_matmul_create(t, t, t, 25, nullptr));
  EXPECT_EQ(nullptr, nexa_metal_pool_create(t, t, 22, nullptr, nullptr));
  EXPECT_EQ(nullptr, nexa_metal_concat_create(t, list, 33, 1, 0, nullptr));
  EXPECT_EQ(nullptr, nexa_metal_affine_create(t, t, t, 31, nullptr));
  EXPECT_EQ(nullptr, nexa_metal_bn1d_create(t, t, t, 10, nullptr));
  EXPECT_EQ(nullptr, nexa_metal_copy_create(nullptr, 0, 4));
  EXPECT_EQ(1, nexa_metal_conv_forward(t, t, t, nullptr));
  EXPECT_EQ(1, nexa_metal_unary_forward(t, t, nullptr));
  EXPECT_EQ(1, nexa_metal_binary_forward(t, t, t, nullptr));
  EXPECT_EQ(1, nexa_metal_matmul_forward(t, t, t, nullptr));
  EXPECT_EQ(1, nexa_metal_pool_forward(t, t, nullptr));
  EXPECT_EQ(1, nexa_metal_concat_forward(t, list, nullptr));
  EXPECT_EQ(1, nexa_metal_affine_forward(t, t, t, nullptr));
  EXPECT_EQ(1, nexa_metal_bn1d_forward(t, t, t, nullptr));
  EXPECT_EQ(1, nexa_metal_copy_forward(t, t, nullptr));
  EXPECT_EQ(1, nexa_metal_layer_release(nullptr));
  EXPECT_EQ(nullptr, nexa_metal_reshape_create(t, t, 32, nullptr));
  EXPECT_EQ(1, nexa_metal_reshape_forward(t, t, nullptr));
  EXPECT_EQ(1, nexa_metal_reshape_free(nullptr));
  nexa_tensor_free(&t);
}

}  // namespace
