// Ulmo's uint8 quantised operators, one thread, each beside a reference in
// the same run: QuantizedAdd on 4 million bytes beside memcpy of the same
// three streams; the uint8 convolution (3x3, 64 -> 64 on 56x56) beside
// oneDNN's u8 x s8 convolution; the uint8 softmax and logistic beside the
// engine's float Softmax and sigmoid on the same shapes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <oneapi/dnnl/dnnl.hpp>
#include <random>
#include <vector>

#include "ulmo/core/interpreter.h"
#include "ulmo/core/model.h"
#include "ulmo/core/session.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"

// Times four uint8 operators against references doing comparable work and reports throughput
// through Google Benchmark. On the Ulmo side a parameter object is wrapped in a one-op model held
// by OneOp, and Run times repeated session runs, turning the byte count it is given into a rate.
// Model building, input filling and layout changes happen before the timed loops. Random inputs
// come from Bytes with fixed seeds, so two benchmarks that share a seed start from the same bytes.
// The convolution pair reports arithmetic operations per second through Ops instead.
extern "C" void omp_set_num_threads(int);

namespace ulmo_quantised_bench {

using Ulmo::testkit::Operand;

constexpr int kAddBytes = 4 << 20;
constexpr int kConvChannels = 64, kConvSize = 56;
constexpr int kRows = 1024, kRowWidth = 128;

// Keeps the low 8 bits of each mt19937 draw. The generator's sequence is fixed by the C++
// standard, so a given seed and length yield the same bytes on every run, which is what lets two
// benchmarks share inputs by repeating a seed.
std::vector<uint8_t> Bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v)
    b = static_cast<uint8_t>(rng());
  return v;
}

// Describes the mapping real = scale * (byte - zero). With Quant(128, 0.05f), byte 0 stands for
// -6.4 and byte 255 for 6.35.
std::unique_ptr<Ulmo::QuantizedParamT> Quant(int zero, float scale) {
  auto q = std::make_unique<Ulmo::QuantizedParamT>();
  q->zeroPoint = zero;
  q->scale = scale;
  return q;
}

// One op in a one-thread session, inputs filled once.
class OneOp {
 public:
  // Builds the model, the interpreter and the session, then fills the inputs. If the interpreter
  // or the session comes back null, the fill loop is skipped and session_ stays null, so the
  // failure surfaces later as Run() returning false.
  OneOp(Ulmo::OpType type,
        const std::vector<Operand>& ops,
        Ulmo::OpParameterUnion param) {
    model_ = Ulmo::testkit::oneOpModel(type, ops, std::move(param));
    net_.reset(
        Ulmo::Interpreter::createFromBuffer(model_.data(), model_.size()));
    Ulmo::SessionConfig config;
    config.numThread = 1;
    session_ = net_ ? net_->createSession(config) : nullptr;
    for (size_t i = 0; session_ && i < ops.size(); ++i) {
      // Inputs are looked up by position as "in0", "in1" and so on, so the order of ops must
      // follow the operator's input order.
      Ulmo::Tensor* x =
          net_->getSessionInput(session_, ("in" + std::to_string(i)).c_str());
      Ulmo::Tensor host(x, Ulmo::Tensor::CAFFE, true);
      // The copy length is the smaller of the two buffers, so neither is overrun if the tensor and
      // the operand differ in size.
      std::memcpy(host.buffer(), ops[i].bytes.data(),
                  std::min<size_t>(host.size(), ops[i].bytes.size()));
      x->copyFromHostTensor(&host);
    }
  }
  bool Run() { return session_ && net_->runSession(session_) == 0; }

 private:
  // Declared before net_ so that it is destroyed after it: the interpreter was created from these
  // bytes and goes first.
  std::vector<uint8_t> model_;
  std::unique_ptr<Ulmo::Interpreter> net_;
  Ulmo::Session* session_ = nullptr;
};

// Shared timed loop for the Ulmo benchmarks. The caller constructs op beforehand, so setup is not
// timed. bytes is the amount counted per iteration, and callers choose it to match the unit of
// their reference.
void Run(benchmark::State& state, OneOp& op, int64_t bytes) {
  for (auto _ : state) {
    if (!op.Run()) {
      state.SkipWithError("the session did not run");
      // A range-for benchmark loop has to be left explicitly after SkipWithError; returning here
      // also leaves the byte rate unset for a failed run.
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_UlmoQuantizedAdd(benchmark::State& state) {
  auto* p = new Ulmo::QuantizedAddParamsT();
  // The two inputs cover -2.4 to 2.7 and -3.9 to 3.75, so sums span -6.3 to 6.45, while the output
  // type covers -5 to 7.75. The lowest sums therefore lie outside the output range, and the three
  // differing scales mean the bytes cannot simply be added.
  p->input1Quant = Quant(120, 0.02f);
  p->input2Quant = Quant(130, 0.03f);
  p->outputQuant = Quant(100, 0.05f);
  Ulmo::OpParameterUnion param;
  param.type = Ulmo::OpParameter::QuantizedAddParams;
  param.value = p;
  // 4096 channels of 32 x 32 make exactly kAddBytes elements (4096 * 1024 = 4194304); the product
  // must stay equal to kAddBytes if either changes.
  const std::vector<int> dims = {1, kAddBytes / 1024, 32, 32};
  OneOp op(Ulmo::OpType::QuantizedAdd,
           {Ulmo::testkit::operand(dims, Bytes(kAddBytes, 1)),
            Ulmo::testkit::operand(dims, Bytes(kAddBytes, 2))},
           std::move(param));
  Run(state, op, kAddBytes);
}

void BM_UlmoQuantizedAdd_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t> a = Bytes(kAddBytes, 1), b = Bytes(kAddBytes, 2);
  std::vector<uint8_t> out(kAddBytes);
  // Two streams read, one written (twice: once per input).
  for (auto _ : state) {
    std::memcpy(out.data(), a.data(), kAddBytes);
    // The second copy overwrites everything the first one wrote, so this barrier marks the first
    // result as observed before it is replaced.
    benchmark::ClobberMemory();
    std::memcpy(out.data(), b.data(), kAddBytes);
    benchmark::ClobberMemory();
  }
  // Counts kAddBytes per iteration although two copies of that size are made, because the add
  // benchmark also counts output bytes. The two rates can then be compared directly.
  state.SetBytesProcessed(state.iterations() * int64_t{kAddBytes});
}

void Ops(benchmark::State& state) {
  // A multiply and an add count as two operations. For 64 x 64 channels, 9 kernel taps and 56 x 56
  // positions this gives 231211008 per iteration, so an iteration of 1 ms would show about 231
  // GOPS.
  const double ops =
      2.0 * kConvChannels * kConvChannels * 9 * kConvSize * kConvSize;
  state.counters["GOPS"] =
      benchmark::Counter(ops * state.iterations(), benchmark::Counter::kIsRate,
                         benchmark::Counter::kIs1000);
}

void BM_UlmoTfQuantizedConv2D_3x3(benchmark::State& state) {
  auto* p = new Ulmo::QuantizedConvolutionT();
  p->common = std::make_unique<Ulmo::ConvolutionParamsT>();
  p->common->kernelX = p->common->kernelY = 3;
  p->common->outputCount = kConvChannels;
  p->common->padMode = 2;
  // One byte per tap and channel pair, 36864 in total. Seed 3 here and seed 4 for the input are
  // repeated in the oneDNN benchmark.
  p->weight = Bytes(size_t{9} * kConvChannels * kConvChannels, 3);
  p->bias.assign(kConvChannels, 100);
  p->inputQuant = Quant(128, 0.05f);
  p->filterQuant = Quant(120, 0.01f);
  p->outputQuant = Quant(100, 0.2f);
  Ulmo::OpParameterUnion param;
  param.type = Ulmo::OpParameter::QuantizedConvolution;
  param.value = p;
  OneOp op(Ulmo::OpType::TfQuantizedConv2D,
           {Ulmo::testkit::operand(
               {1, kConvChannels, kConvSize, kConvSize},
               Bytes(size_t{kConvChannels} * kConvSize * kConvSize, 4))},
           std::move(param));
  // Zero bytes, because throughput for the convolution is reported by Ops.
  Run(state, op, 0);
  Ops(state);
}

void BM_UlmoTfQuantizedConv2D_3x3_OneDnn(benchmark::State& state) {
  using namespace dnnl;
  // A oneDNN build on OpenMP takes its thread count from the OpenMP runtime, so this is set before
  // any primitive is created. The setting outlasts this function.
  omp_set_num_threads(1);
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  const memory::dims src_dims = {1, kConvChannels, kConvSize, kConvSize};
  const memory::dims w_dims = {kConvChannels, kConvChannels, 3, 3};
  const auto u8 = memory::data_type::u8;
  const auto s8 = memory::data_type::s8;
  // format_tag::any lets oneDNN choose its preferred layouts when the primitive descriptor is
  // made; the actual layouts are then read back from pd. The destination reuses src_dims because
  // 64 channels go to 64 and padding 1 with a 3 x 3 kernel keeps 56 x 56.
  memory::desc src_any(src_dims, u8, memory::format_tag::any);
  memory::desc dst_any(src_dims, u8, memory::format_tag::any);
  memory::desc w_any(w_dims, s8, memory::format_tag::any);
  memory::desc bias({kConvChannels}, memory::data_type::s32,
                    memory::format_tag::x);
  convolution_forward::desc d(prop_kind::forward_inference,
                              algorithm::convolution_direct, src_any, w_any,
                              bias, dst_any, {1, 1}, {1, 1}, {1, 1});
  primitive_attr attr;
  // Mask 0 applies one scale to the whole output. The value is input scale * filter scale / output
  // scale from the Ulmo benchmark: 0.05 * 0.01 / 0.2 = 0.0025.
  attr.set_output_scales(0, {0.0025f});
  convolution_forward::primitive_desc pd(d, attr, eng);
  std::vector<uint8_t> in =
      Bytes(size_t{kConvChannels} * kConvSize * kConvSize, 4);
  std::vector<uint8_t> w = Bytes(size_t{9} * kConvChannels * kConvChannels, 3);
  std::vector<int32_t> b(kConvChannels, 100);
  // These memory objects wrap the vectors without copying, so in, w and b must outlive them. The
  // weight bytes are reinterpreted as signed, so 200 is read as -56: both engines get the same
  // bits but not the same numeric weights, and the results are not meant to be compared.
  memory plain_src({src_dims, u8, memory::format_tag::nchw}, eng, in.data());
  memory plain_w({w_dims, s8, memory::format_tag::oihw}, eng, w.data());
  memory bias_mem(bias, eng, b.data());
  memory src(pd.src_desc(), eng), wts(pd.weights_desc(), eng),
      dst(pd.dst_desc(), eng);
  // Converting to the chosen layouts happens once, and the wait makes sure it has finished before
  // timing starts. The bias needs no reorder because its descriptor fixed the plain x layout.
  reorder(plain_src, src).execute(strm, plain_src, src);
  reorder(plain_w, wts).execute(strm, plain_w, wts);
  strm.wait();
  convolution_forward conv(pd);
  for (auto _ : state) {
    conv.execute(strm, {{DNNL_ARG_SRC, src},
                        {DNNL_ARG_WEIGHTS, wts},
                        {DNNL_ARG_BIAS, bias_mem},
                        {DNNL_ARG_DST, dst}});
    strm.wait();
  }
  Ops(state);
}

void BM_UlmoQuantizedSoftmax(benchmark::State& state) {
  auto* p = new Ulmo::QuantizedSoftmaxParamsT();
  p->beta = 1.0f;
  // A scale is enough here without a zero point: adding a constant to a whole row does not change
  // its softmax.
  p->inputScale = 0.05f;
  Ulmo::OpParameterUnion param;
  param.type = Ulmo::OpParameter::QuantizedSoftmaxParams;
  param.value = p;
  OneOp op(Ulmo::OpType::QuantizedSoftmax,
           {Ulmo::testkit::operand({kRows, kRowWidth},
                                   Bytes(size_t{kRows} * kRowWidth, 5), 1)},
           std::move(param));
  Run(state, op, int64_t{kRows} * kRowWidth);
}

void BM_UlmoQuantizedSoftmax_Float(benchmark::State& state) {
  auto* p = new Ulmo::AxisParamsT();
  p->axis = 1;
  Ulmo::OpParameterUnion param;
  param.type = Ulmo::OpParameter::AxisParams;
  param.value = p;
  std::vector<float> x(size_t{kRows} * kRowWidth);
  // Steps of 0.05 match the quantised input scale. The period 251 does not divide the row width of
  // 128, so successive rows start at different points: row 1 at 128, row 2 at 5.
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = 0.05f * static_cast<float>(i % 251);
  OneOp op(Ulmo::OpType::Softmax,
           {Ulmo::testkit::operand({kRows, kRowWidth}, x, 0)},
           std::move(param));
  // Passes the element count, not the float byte size, so the rate means elements per second in
  // both softmax benchmarks.
  Run(state, op, int64_t{kRows} * kRowWidth);
}

void BM_UlmoQuantizedLogistic(benchmark::State& state) {
  auto* p = new Ulmo::QuantizedLogisticParamsT();
  p->inputQuant = Quant(128, 0.05f);
  Ulmo::OpParameterUnion param;
  param.type = Ulmo::OpParameter::QuantizedLogisticParams;
  param.value = p;
  OneOp op(Ulmo::OpType::QuantizedLogistic,
           {Ulmo::testkit::operand({kRows, kRowWidth},
                                   Bytes(size_t{kRows} * kRowWidth, 6), 1)},
           std::move(param));
  Run(state, op, int64_t{kRows} * kRowWidth);
}

void BM_UlmoQuantizedLogistic_FloatSigmoid(benchmark::State& state) {
  auto* p = new Ulmo::UnaryOpParamsT();
  p->opType = 30;  // sigmoid
  p->dataType = 1;
  Ulmo::OpParameterUnion param;
  param.type = Ulmo::OpParameter::UnaryOpParams;
  param.value = p;
  std::vector<float> x(size_t{kRows} * kRowWidth);
  // Walks through the 256 values that the quantised input can represent with zero point 128 and
  // scale 0.05, from -6.4 to 6.35.
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = 0.05f * (static_cast<float>(i % 256) - 128.0f);
  OneOp op(Ulmo::OpType::UnaryOp,
           {Ulmo::testkit::operand({kRows, kRowWidth}, x, 0)},
           std::move(param));
  Run(state, op, int64_t{kRows} * kRowWidth);
}

}  // namespace ulmo_quantised_bench

// The macro builds the reported name from its argument text, so names carry the namespace prefix.
// Registration order places each reference right after the operator it belongs to.
BENCHMARK(ulmo_quantised_bench::BM_UlmoQuantizedAdd);
BENCHMARK(ulmo_quantised_bench::BM_UlmoQuantizedAdd_Memcpy);
BENCHMARK(ulmo_quantised_bench::BM_UlmoTfQuantizedConv2D_3x3);
BENCHMARK(ulmo_quantised_bench::BM_UlmoTfQuantizedConv2D_3x3_OneDnn);
BENCHMARK(ulmo_quantised_bench::BM_UlmoQuantizedSoftmax);
BENCHMARK(ulmo_quantised_bench::BM_UlmoQuantizedSoftmax_Float);
BENCHMARK(ulmo_quantised_bench::BM_UlmoQuantizedLogistic);
BENCHMARK(ulmo_quantised_bench::BM_UlmoQuantizedLogistic_FloatSigmoid);
