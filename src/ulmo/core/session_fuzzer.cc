// Whole models from arbitrary bytes through the interpreter: load, create a
// session, resize its input to extents taken from the tail of the input,
// resize and run. Every input ends in a message and a null, false or an
// error code; never a crash, a leak or a sanitizer report. Run with
// -close_fd_mask=1 to keep the messages off the terminal.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ulmo/core/interpreter.h"
#include "ulmo/core/pipeline.h"
#include "ulmo/core/session.h"
#include "ulmo/core/tensor.h"
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/testing/test_ops.h"

namespace {

// Sound models can ask for any amount of arithmetic: under the sanitizer
// a few hundred million operations already take seconds. Those are planned
// (resize is what is fuzzed) but not run. A string element is a heap
// allocation and a formatting call, which the sanitizer's allocator makes
// about a hundred times dearer than an arithmetic operation. An
// operator's count follows its output, yet it reads all of its inputs and
// the value check scans them again: an ArgMin to a few elements over a
// 40 MB input counted as nothing, and eight of them over one input ran for
// 8 s here. So every input element of every command counts too, at the
// cost of a few operations under the fuzzer's instrumentation.
bool cheapToRun(const Ulmo::Session* session) {
  constexpr double kMaxMillionOps = 100.0;
  constexpr double kStringElementCost = 100.0;
  constexpr double kInputElementCost = 4.0;
  double total = 0.0;
  for (const auto& pipeline : session->pipelines()) {
    for (const Ulmo::OperatorInfo& info : pipeline->operatorInfo()) {
      const bool strings = info.type.find("String") != std::string::npos ||
                           info.type.find("Join") != std::string::npos;
      total += strings ? info.flops * kStringElementCost : info.flops;
    }
    for (const Ulmo::Command& command : pipeline->commands().body) {
      for (const Ulmo::Tensor* input : command.inputs) {
        double elements = input ? kInputElementCost * 1e-6 : 0.0;
        for (int i = 0; input && i < input->dimensions(); ++i)
          elements *= input->length(i);
        total += elements;
      }
    }
  }
  return total <= kMaxMillionOps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Ulmo::testkit::registerTestOps();
  std::unique_ptr<Ulmo::Interpreter> net(
      Ulmo::Interpreter::createFromBuffer(data, size));
  if (!net)
    return 0;
  Ulmo::SessionConfig config;
  config.numThread = 2;
  // Odd lengths run with the value check (flags word 1), so NaN and
  // infinite data take its path too.
  Ulmo::BackendSettings settings;
  settings.flags = size % 2;
  config.backendConfig = &settings;
  // Tighter than the defaults, so that every input stays within the
  // fuzzer's memory and time limits (2 GiB, 10 s) under the sanitizer;
  // larger plans end in the budget's refusal, which is what is fuzzed.
  // With the value check every operator's inputs and outputs are scanned
  // and layouts converted beside the arithmetic the plan counts: at
  // 256 MiB a plan could take 12 s of CPU that way.
  config.budget.memoryBytes = int64_t{64} << 20;
  config.budget.loopWork = int64_t{1} << 26;
  config.budget.foldMillionOps = 64.0;
  Ulmo::Session* session = net->createSession(config);
  if (!session)
    return 0;
  if (cheapToRun(session))
    net->runSession(session);
  Ulmo::Tensor* input = net->getSessionInput(session, nullptr);
  if (input && size >= 4) {
    // The last four bytes pick a small new shape.
    std::vector<int> dims;
    for (size_t i = size - 4; i < size; ++i)
      dims.push_back(static_cast<int8_t>(data[i]) % 9);
    net->resizeTensor(input, dims);
    net->resizeSession(session);
    if (cheapToRun(session))
      net->runSession(session);
  }
  net->releaseModel();
  if (cheapToRun(session))
    net->runSession(session);
  net->releaseSession(session);
  return 0;
}
