/*
 * Builds a model around a single operator, runs it through a real session and brings the results
 * back as plain bytes. Builder and runner share nothing but tensor names: "in0", "in1" and so on
 * for inputs, "y", "y1", "y2" for outputs, so both sides must spell them alike. The thread-count
 * check repeats the whole run and compares the bytes with those of the single-threaded one.
 */
#include "ulmo/testing/session_runner.h"

#include <memory>

#include "ulmo/core/interpreter.h"
#include "ulmo/core/session.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace testkit {

std::vector<uint8_t> oneOpModel(OpType type,
                                const std::vector<Operand>& operands,
                                OpParameterUnion param,
                                int outputs) {
  // Inputs are added in operand order, so operand i is both the tensor "in<i>" and the op's i-th
  // input.
  ModelBuilder b;
  std::vector<int> inputs;
  for (size_t i = 0; i < operands.size(); ++i) {
    inputs.push_back(b.addInput("in" + std::to_string(i), operands[i].dims,
                                operands[i].dataType, operands[i].dataFormat));
  }
  // "y" is declared whatever `outputs` says, so a value below 1 still gives one output; 3 gives
  // "y", "y1" and "y2".
  std::vector<int> outs = {b.addTensor("y")};
  for (int i = 1; i < outputs; ++i)
    outs.push_back(b.addTensor("y" + std::to_string(i)));
  b.addOp(type, "op", inputs, outs, std::move(param));
  return b.finish();
}

Outcome runModel(const std::vector<uint8_t>& model,
                 const std::vector<Operand>& operands,
                 int threads) {
  // Outcome starts as NotResized with no bytes, so each early return before the session runs
  // reports exactly that.
  Outcome out;
  // Interpreter and session are made anew on each call, so no state carries over from one thread
  // count to the next.
  std::unique_ptr<Interpreter> net(
      Interpreter::createFromBuffer(model.data(), model.size()));
  if (!net)
    return out;
  SessionConfig config;
  config.numThread = threads;
  Session* session = net->createSession(config);
  if (!session)
    return out;
  for (size_t i = 0; i < operands.size(); ++i) {
    Tensor* x =
        net->getSessionInput(session, ("in" + std::to_string(i)).c_str());
    if (!x)
      return out;
    // Must come before the copy: an input without a backend got no memory to copy into. The flag
    // keeps this skip to operands whose test expects it.
    if (operands[i].mayBeUnread && !TensorUtils::describe(x)->backend)
      continue;
    // A host tensor shaped like x but in channel-first order; copyFromHostTensor then converts to
    // whatever layout the session chose.
    Tensor host(x, Tensor::CAFFE, true);
    // Sizes are in bytes: a float operand of dims {1, 3, 4, 4} needs 48 * 4 = 192. The check keeps
    // the memcpy below within both buffers.
    if (host.size() != static_cast<int>(operands[i].bytes.size()))
      return out;
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!operands[i].bytes.empty()) {
      std::memcpy(host.buffer(), operands[i].bytes.data(),
                  operands[i].bytes.size());
    }
    if (!x->copyFromHostTensor(&host))
      return out;
  }
  out.code = net->runSession(session);
  Tensor* y = net->getSessionOutput(session, "y");
  if (out.code != Success || !y)
    return out;
  Tensor host(y, Tensor::CAFFE, true);
  if (!y->copyToHostTensor(&host))
    return out;
  out.shape = y->shape();
  out.bytes.assign(host.buffer(), host.buffer() + host.size());
  // The extra outputs the model names (asking for a missing one prints).
  int extra = 0;
  // Reads the names straight from the model bytes, without unpacking them into objects.
  const Net* parsed = flatbuffers::GetRoot<Net>(model.data());
  if (parsed->tensorNames()) {
    for (const auto* name : *parsed->tensorNames()) {
      // One pass in list order: "y2" counts only once "y1" has been seen. With "in0", "y", "y1",
      // "y2" the count goes 0, 0, 1, 2.
      if (name && name->str() == "y" + std::to_string(extra + 1))
        ++extra;
    }
  }
  for (int i = 1; i <= extra; ++i) {
    Tensor* more =
        net->getSessionOutput(session, ("y" + std::to_string(i)).c_str());
    if (!more) {
      // Replaces the Success of the run, so a caller that checks the code does not take a partial
      // set of outputs for a full one.
      out.code = NotResized;
      return out;
    }
    Tensor moreHost(more, Tensor::CAFFE, true);
    if (!more->copyToHostTensor(&moreHost)) {
      out.code = NotResized;
      return out;
    }
    // Shape and bytes are pushed together, so index i - 1 in both lists belongs to output "y<i>".
    out.moreShapes.push_back(more->shape());
    out.moreBytes.emplace_back(moreHost.buffer(),
                               moreHost.buffer() + moreHost.size());
  }
  return out;
}

// The single-threaded run is the reference and is stored in *first even when it fails. *why is
// written only on failure.
bool sameAtEveryThreadCount(const std::vector<uint8_t>& model,
                            const std::vector<Operand>& operands,
                            Outcome* first,
                            std::string* why) {
  *first = runModel(model, operands, 1);
  if (first->code != Success) {
    *why = "code " + std::to_string(first->code) + " at 1 thread";
    return false;
  }
  for (int threads : {2, 3, 4, 8}) {
    const Outcome again = runModel(model, operands, threads);
    // Compares raw bytes, not float values: +0 and -0 count as different, while a NaN with the
    // same bits counts as equal.
    if (again.code != Success || again.bytes != first->bytes ||
        again.shape != first->shape || again.moreBytes != first->moreBytes) {
      *why = "code " + std::to_string(again.code) + " or other bits at " +
             std::to_string(threads) + " threads";
      return false;
    }
  }
  return true;
}

}  // namespace testkit
}  // namespace Ulmo
