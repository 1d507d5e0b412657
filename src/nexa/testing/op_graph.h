// A compute graph for operator tests: edges first, then data nodes with
// their float tensors (owned here) and operator nodes, prepare and run.
//
//   nexa_test::OpGraph g({{0, 1}});
//   g.Data(0, NEXA_OP_INPUT, {3, 1, 1}, {-1, 0.5, 7});
//   ASSERT_EQ(0, g.Op(1, NEXA_OP_RELU6));
//   ASSERT_EQ(0, g.Prepare());
//   ASSERT_EQ(0, g.Run());
//   g.Values(1);   // {0, 0.5, 6}
#ifndef NEXA_TESTING_OP_GRAPH_H_
#define NEXA_TESTING_OP_GRAPH_H_

#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "nexa/cg/nexa_cg.h"
#include "nexa/nexa_base.h"
#include "nexa/testing/stdout_capture.h"

namespace nexa_test {

class OpGraph {
 public:
  explicit OpGraph(const std::vector<std::pair<int, int>>& edges,
                   const nexa_cg_config* config = nullptr) {
    StdoutCapture quiet;
    g_ = nexa_cg_create(config);
    nexa_cg_set_mode(g_, 0);
    for (const auto& e : edges)
      nexa_cg_add_edge(g_, e.first, e.second);
    nexa_cg_top_order(g_);
  }
  ~OpGraph() {
    StdoutCapture quiet;
    nexa_cg_destroy(&g_);
    for (nexa_tensor* t : tensors_)
      nexa_tensor_free(&t);
  }
  OpGraph(const OpGraph&) = delete;
  OpGraph& operator=(const OpGraph&) = delete;

  // Binds node `index` as a data node (op 0, 1 or 2) over a new tensor.
  nexa_tensor* Data(int index,
                    int op,
                    const std::vector<int32_t>& extents,
                    const std::vector<float>& values) {
    nexa_tensor* t = nexa_tensor_create(static_cast<int32_t>(extents.size()),
                                        extents.data(), 6);
    tensors_.push_back(t);
    if (t && !values.empty())
      memcpy(t->data, values.data(),
             sizeof(float) * std::min<size_t>(values.size(), t->count));
    nexa_cg_node_desc desc = {op, t, op == 0, 0};
    nexa_cg_add_node(g_, index, &desc, nullptr);
    return t;
  }
  // The same over a 16-bit tensor (the fixed-point backend's data).
  nexa_tensor* Data16(int index,
                      int op,
                      const std::vector<int32_t>& extents,
                      const std::vector<int16_t>& values) {
    nexa_tensor* t = nexa_tensor_create(static_cast<int32_t>(extents.size()),
                                        extents.data(), 3);
    tensors_.push_back(t);
    if (t) {
      memset(t->data, 0, t->byte_size);
      memcpy(t->data, values.data(),
             sizeof(int16_t) * std::min<size_t>(values.size(), t->count));
    }
    nexa_cg_node_desc desc = {op, t, op == 0, 0};
    nexa_cg_add_node(g_, index, &desc, nullptr);
    return t;
  }
  // Fixed point: the fraction bits of each node (the graph keeps a copy it
  // owns and writes the bits operators compute into it).
  void Bits(const std::vector<int32_t>& bits) {
    auto* options =
        static_cast<int32_t*>(nexa_malloc(sizeof(int32_t) * bits.size()));
    memcpy(options, bits.data(), sizeof(int32_t) * bits.size());
    nexa_cg_set_node_options(g_, options);
  }
  int32_t BitsOf(int index) const { return g_->node_options[index]; }
  int Op(int index, int op, const void* params = nullptr) {
    StdoutCapture quiet;
    nexa_cg_node_desc desc = {op, nullptr, 0, 0};
    return nexa_cg_add_node(g_, index, &desc, params);
  }
  int Prepare() {
    StdoutCapture quiet;
    return nexa_prepare_inference_computation(g_);
  }
  int Run() {
    StdoutCapture quiet;
    return nexa_cg_inference(g_);
  }
  nexa_tensor* Output(int index) { return nexa_cg_node_tensor(g_, index); }
  std::vector<float> Values(int index) {
    nexa_tensor* t = Output(index);
    if (!t || !t->data)
      return {};
    const auto* v = static_cast<const float*>(t->data);
    return std::vector<float>(v, v + t->count);
  }
  std::vector<int16_t> Values16(int index) {
    nexa_tensor* t = Output(index);
    if (!t || !t->data || t->code != 3)
      return {};
    const auto* v = static_cast<const int16_t*>(t->data);
    return std::vector<int16_t>(v, v + t->count);
  }
  template <typename R>
  R* Record(int index) {
    return static_cast<R*>(g_->nodes[index]);
  }
  nexa_cg* graph() { return g_; }

 private:
  nexa_cg* g_ = nullptr;
  std::vector<nexa_tensor*> tensors_;
};

}  // namespace nexa_test

#endif  // NEXA_TESTING_OP_GRAPH_H_
