/*
 * Turns a list of operator units into a runnable plan and runs it. encode builds the command list
 * in buffer_ and empties the execution slots, allocMemory fills each slot and assigns tensor
 * memory command by command, and execute runs the slots in the same order, so the three are called
 * in that sequence. executions_ and, when collected, info_ are indexed in step with buffer_.body,
 * while cache_ keeps executions by operator across encodes. Tensor descriptors carry the shared
 * state between steps: the owning backend, the use count, and the quantisation attribute that
 * encode spreads through value-preserving operators.
 */
#include "ulmo/core/pipeline.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"
#include "ulmo/core/wrap_execution.h"
#include "ulmo/shape/size_computer.h"

namespace Ulmo {
namespace {

constexpr int kTypeBinaryOp = 19;
constexpr int kTypeRaster = 128;

bool isHandle(const Tensor* tensor) {
  return tensor->getType().code == ElementType::kHandle;
}

bool pipelineIsVirtual(const Tensor* tensor) {
  return TensorUtils::describe(tensor)->memoryType ==
         TensorDescription::MEMORY_VIRTUAL;
}

// The tensors whose memory a command really touches: a virtual tensor
// stands for the origins of its regions.
template <typename F>
void forEachMemory(const std::vector<Tensor*>& tensors, F&& f) {
  // An origin named by two regions is visited twice. Counting and releasing both walk this way, so
  // the use counts still balance.
  for (Tensor* tensor : tensors) {
    if (pipelineIsVirtual(tensor)) {
      for (const auto& region : TensorUtils::describe(tensor)->regions) {
        if (region.origin)
          f(region.origin);
      }
    } else {
      f(tensor);
    }
  }
}

// Operator types across which propagateQuant may share one attribute between sources and output.
// Adding a type here lets its output overwrite, or be overwritten by, the attribute of its inputs.
bool preservesValues(int type) {
  switch (type) {
    case 5:
    case 30:
    case 42:
    case 65:
    case 79:
    case 80:
    case 88:
    case 120:
    case 128:
      return true;
    default:
      return false;
  }
}

using TensorGraph = std::map<Tensor*, std::set<Tensor*>>;

// Hands T's attribute object on along `graph`, depth first; recursion goes
// on only where something changed, so a cycle ends.
bool propagateFrom(Tensor* tensor, const TensorGraph& graph) {
  auto attr = TensorUtils::describe(tensor)->quantAttr;
  auto found = graph.find(tensor);
  if (!attr || found == graph.end())
    return false;
  bool changed = false;
  for (Tensor* next : found->second) {
    // Must stay a reference, since the assignment below writes into the neighbour's descriptor. A
    // different attribute already there is replaced.
    auto& target = TensorUtils::describe(next)->quantAttr;
    if (target == attr)
      continue;
    target = attr;
    changed = true;
    propagateFrom(next, graph);
  }
  // Reports direct neighbours only, which is enough: nothing deeper can change unless a direct
  // neighbour changed first.
  return changed;
}

// Keys of `graph` that no set holds, after dropping the tensors that a
// joining entry of `other` names.
std::vector<Tensor*> rootsOf(TensorGraph& graph, const TensorGraph& other) {
  // With a and b both feeding c, backward[c] holds {a, b}, so a and b lose their forward entries.
  // Otherwise c would end up with the attribute of whichever source was walked last.
  for (const auto& entry : other) {
    if (entry.second.size() >= 2) {
      for (Tensor* t : entry.second)
        graph.erase(t);
    }
  }
  // Collected after the trimming, so a tensor whose predecessors were dropped becomes a root
  // itself. From a->c, b->c, c->d only c->d is left, and the walk starts at c.
  std::set<Tensor*> members;
  for (const auto& entry : graph)
    members.insert(entry.second.begin(), entry.second.end());
  std::vector<Tensor*> roots;
  for (const auto& entry : graph) {
    if (!members.count(entry.first))
      roots.push_back(entry.first);
  }
  return roots;
}

}  // namespace

// context_ is built from the members backend_ and cpu_, because the parameters have been moved
// from by then. Both must therefore be declared before context_ in the class.
Pipeline::Pipeline(std::vector<PipelineInfo>&& units,
                   std::shared_ptr<Backend> backend,
                   std::shared_ptr<Backend> cpuBackend,
                   std::shared_ptr<Backend> constBackend,
                   bool allocInputs,
                   int32_t geometryMode)
    : backend_(std::move(backend)),
      cpu_(std::move(cpuBackend)),
      const_(std::move(constBackend)),
      units_(std::move(units)),
      alloc_inputs_(allocInputs),
      context_(cpu_, true, backend_->type()),
      geometry_mode_(geometryMode) {
  GeometryTransform::markConstants(units_, !alloc_inputs_, constants_);
}

// Executions go before the constants they may read. Those that cache_ also holds live on until it
// is cleared at the end.
Pipeline::~Pipeline() {
  executions_.clear();
  if (planned_)
    releaseConstants();
  cache_.clear();
}

// Clearing the backend makes a repeated call harmless and lets a later plan acquire the constant
// again, as allocTensor skips any tensor that has a backend.
void Pipeline::releaseConstants() {
  for (Tensor* tensor : constants_) {
    auto* desc = TensorUtils::describe(tensor);
    if (tensor->elementSize() > 0 && desc->backend) {
      cpu_->onReleaseBuffer(tensor, Static);
      desc->backend = nullptr;
    }
  }
}

ErrorCode Pipeline::encode(bool isStatic, bool collectInfo) {
  if (isStatic) {
    // The static path copies the units one to one and only once; later calls reuse the commands
    // already in the buffer.
    if (buffer_.body.empty()) {
      for (const PipelineInfo& unit : units_) {
        Command command;
        command.op = unit.op;
        command.inputs = unit.inputs;
        command.outputs = unit.outputs;
        buffer_.body.push_back(std::move(command));
      }
    }
  } else {
    context_.clear();
    buffer_.body.clear();
    buffer_.temporaries.clear();
    // Nothing to release on the first geometry pass. The flag is set before the run, so a failed
    // run still has its constants released by the next encode or the destructor.
    if (planned_)
      releaseConstants();
    planned_ = true;
    const int code =
        GeometryTransform::run(units_, buffer_, context_, cpu_, geometry_mode_);
    if (code != 0)
      return static_cast<ErrorCode>(code);
  }
  // One output with an attribute is enough to start the propagation; without any, building the
  // graphs is skipped.
  bool quantised = false;
  for (Command& command : buffer_.body) {
    command.rebindOp();
    for (Tensor* output : command.outputs)
      quantised = quantised || TensorUtils::describe(output)->quantAttr;
  }
  if (quantised)
    propagateQuant();
  // Every slot starts null, and execute answers NotResized for a null slot until allocMemory has
  // filled it.
  executions_.assign(buffer_.body.size(), nullptr);
  if (collectInfo) {
    flops_ = 0.0f;
    info_.clear();
    info_.resize(buffer_.body.size());
    for (size_t i = 0; i < buffer_.body.size(); ++i) {
      makeOperatorInfo(&info_[i], buffer_.body[i], i);
      flops_ += info_[i].flops;
    }
  }
  return Success;
}

void Pipeline::makeOperatorInfo(OperatorInfo* info,
                                const Command& command,
                                size_t index) {
  const int type = command.op ? static_cast<int>(command.op->type()) : 0;
  info->type = opTypeName(type);
  // An unnamed operator gets its type name plus its position, so index 3 appends "3" and equal
  // types stay distinct.
  if (command.op && command.op->name())
    info->name = command.op->name()->str();
  else
    info->name = info->type + std::to_string(index);
  info->flops =
      SizeComputer::computeFlops(command.op, command.inputs, command.outputs);
}

// Builds source-to-output edges and their reverse over the value-preserving commands, then pushes
// attributes along both. Only a command's first output takes part.
void Pipeline::propagateQuant() {
  TensorGraph forward, backward;
  for (const Command& command : buffer_.body) {
    if (!command.op || command.outputs.empty() ||
        !preservesValues(static_cast<int>(command.op->type())))
      continue;
    Tensor* out = command.outputs[0];
    std::vector<Tensor*> sources;
    // A raster's data comes from the origins of its first input's regions, so the edges start
    // there and not at the input itself.
    if (static_cast<int>(command.op->type()) == kTypeRaster) {
      if (!command.inputs.empty()) {
        for (const auto& r : TensorUtils::describe(command.inputs[0])->regions)
          if (r.origin)
            sources.push_back(r.origin);
      }
    } else {
      sources = command.inputs;
    }
    for (Tensor* source : sources) {
      forward[source].insert(out);
      backward[out].insert(source);
    }
  }
  // rootsOf erases entries from its first argument, so it gets copies; each call needs the other
  // direction's graph untrimmed to see the joins.
  TensorGraph forwardTrimmed = forward;
  TensorGraph backwardTrimmed = backward;
  const std::vector<Tensor*> forwardRoots = rootsOf(forwardTrimmed, backward);
  const std::vector<Tensor*> backwardRoots = rootsOf(backwardTrimmed, forward);
  // Backward runs only in a round where forward changed nothing. If round 0 changes something
  // forward, round 1 can go backward, and round 2 carries what that found forward again. Three
  // rounds bound the work.
  for (int round = 0; round < 3; ++round) {
    bool changed = false;
    // The call stands left of the ||, so every root is walked even after one has reported a
    // change.
    for (Tensor* root : forwardRoots)
      changed = propagateFrom(root, forwardTrimmed) || changed;
    if (changed)
      continue;
    for (Tensor* root : backwardRoots)
      changed = propagateFrom(root, backwardTrimmed) || changed;
    if (!changed)
      break;
  }
}

bool Pipeline::allocTensor(Tensor* tensor,
                           Backend* backend,
                           const Command& command) {
  auto* desc = TensorUtils::describe(tensor);
  const int usage = desc->usage;
  const StorageType storage =
      (usage == TensorDescription::INPUT ||
       usage == TensorDescription::CONSTANT ||
       usage == TensorDescription::TRAINABLE || isHandle(tensor))
          ? DynamicSeparate
          : Dynamic;
  // Already placed, either by an earlier command of this plan or, for a constant, by an earlier
  // plan. This makes repeated calls for a shared tensor cheap and correct.
  if (desc->backend)
    return true;
  const int type = command.op ? static_cast<int>(command.op->type()) : 0;
  const char* opName =
      command.op && command.op->name() ? command.op->name()->c_str() : "";
  const std::string name = desc->name.empty() ? "(planned)" : desc->name;
  // Refused before the backend takes anything: a model whose shapes ask for
  // more than the session may hold ends here, not in the allocator.
  const int64_t left = backend->memoryLeft();
  // With 1000 bytes left, a tensor of 4096 is refused here and one of exactly 1000 passes. A
  // negative remainder is printed as 0.
  if (tensor->size() > left) {
    UlmoPrint(
        "Can't allocate tensor %s of %d bytes for %s [%s]: the session's "
        "memory budget has %lld bytes left\n",
        name.c_str(), tensor->size(), opName, opTypeName(type),
        static_cast<long long>(std::max<int64_t>(0, left)));
    return false;
  }
  TensorUtils::setLinearLayout(tensor);
  desc->backend = backend;
  if (!backend->onAcquireBuffer(tensor, storage)) {
    UlmoPrint("Can't allocate tensor %s of %d bytes for %s [%s]\n",
              name.c_str(), tensor->size(), opName, opTypeName(type));
    return false;
  }
  return true;
}

// Called once per read in allocMemory. A tensor read by two commands starts at 2, survives the
// first and is given back after the second; one that no command reads is never released here.
void Pipeline::releaseTensor(Tensor* tensor) {
  auto* desc = TensorUtils::describe(tensor);
  desc->useCount -= 1;
  if (desc->useCount != 0 ||
      desc->memoryType != TensorDescription::MEMORY_BACKEND)
    return;
  const int usage = desc->usage;
  // When the pipeline does not allocate inputs, only NORMAL tensors are given back. Otherwise
  // inputs go too, while outputs, constants, trainables and handles stay.
  const bool release = alloc_inputs_ ? (usage != TensorDescription::OUTPUT &&
                                        usage != TensorDescription::CONSTANT &&
                                        usage != TensorDescription::TRAINABLE &&
                                        !isHandle(tensor))
                                     : usage == TensorDescription::NORMAL;
  if (release && desc->backend)
    desc->backend->onReleaseBuffer(tensor, Dynamic);
}

ErrorCode Pipeline::allocMemory() {
  lacks_execution_ = false;
  auto& body = buffer_.body;
  // Zeroing needs its own pass over all commands: a tensor shared by several would lose earlier
  // counts if reset and increment were merged.
  for (Command& command : body)
    forEachMemory(command.inputs,
                  [](Tensor* t) { TensorUtils::describe(t)->useCount = 0; });
  for (Command& command : body)
    forEachMemory(command.inputs,
                  [](Tensor* t) { TensorUtils::describe(t)->useCount += 1; });
  backend_->onClearBuffer();
  cpu_->onClearBuffer();
  // Forgets the previous plan's placement so allocTensor acquires outputs afresh. Constants and
  // trainables keep theirs.
  for (Command& command : body) {
    for (Tensor* output : command.outputs) {
      auto* desc = TensorUtils::describe(output);
      if (desc->usage != TensorDescription::CONSTANT &&
          desc->usage != TensorDescription::TRAINABLE)
        desc->backend = nullptr;
    }
  }
  backend_->onResizeBegin();
  if (body.empty()) {
    backend_->onResizeEnd();
    return Success;
  }
  for (size_t i = 0; i < body.size(); ++i) {
    Command& command = body[i];
    // A reference into executions_, so each assignment or reset below changes what execute will
    // find.
    auto& execution = executions_[i];
    // A tensor the geometry turned into a view of others has no memory of
    // its own: a malformed model that also names it as an operator's
    // output would have that operator write through a null.
    for (Tensor* output : command.outputs) {
      if (pipelineIsVirtual(output)) {
        UlmoPrint("An operator's output is a view of other tensors\n");
        return InvalidValue;
      }
    }
    if (!execution) {
      auto cached = cache_.find(command.op);
      if (cached != cache_.end()) {
        execution = cached->second;
      } else {
        Execution* made =
            backend_->onCreate(command.inputs, command.outputs, command.op);
        // The CPU backend is the fallback for operators the main one declines, unless both are the
        // same object.
        if (!made && cpu_ != backend_)
          made = cpu_->onCreate(command.inputs, command.outputs, command.op);
        if (!made) {
          const int type =
              command.op ? static_cast<int>(command.op->type()) : 0;
          lacks_execution_ = true;
          UlmoPrint("Create exection error : %d\n", type);
          UlmoPrint("No backend runs operator %s [%s]\n",
                    command.op && command.op->name()
                        ? command.op->name()->c_str()
                        : "",
                    opTypeName(type));
          return Unsupported;
        }
        execution.reset(made);
        if (!execution->valid()) {
          const int type =
              command.op ? static_cast<int>(command.op->type()) : 0;
          UlmoPrint(
              "Can't create operator %s [%s]: its resources were refused\n",
              command.op && command.op->name() ? command.op->name()->c_str()
                                               : "",
              opTypeName(type));
          // Leaves the slot null, so it is neither cached nor run.
          execution.reset();
          return OutOfMemory;
        }
        const int type = command.op ? static_cast<int>(command.op->type()) : 0;
        // Binary and raster operators, commands with their own buffer and commands without an
        // operator get a new execution after each encode.
        if (command.buffer.empty() && command.op && type != kTypeBinaryOp &&
            type != kTypeRaster)
          cache_.emplace(command.op, execution);
      }
    }
    // Also covers executions taken from the cache or left from an earlier call, which skipped the
    // check above.
    if (!execution->valid()) {
      execution.reset();
      return OutOfMemory;
    }
    Backend* owner = execution->backend();
    bool ok = true;
    if (alloc_inputs_) {
      forEachMemory(command.inputs, [&](Tensor* t) {
        ok = ok && allocTensor(t, owner, command);
      });
      if (!ok)
        return OutOfMemory;
    }
    // Asked once the inputs have been given their backend, and against the backend that will run
    // the command, which may be the CPU fallback.
    bool wrap = false;
    forEachMemory(command.inputs, [&](Tensor* t) {
      wrap = wrap || WrapExecution::needsWrap(t, owner);
    });
    forEachMemory(command.outputs, [&](Tensor* t) {
      ok = ok && allocTensor(t, owner, command);
    });
    if (!ok)
      return OutOfMemory;
    // The cache keeps the bare execution; only this slot holds the wrapper, which shares ownership
    // of it.
    if (wrap)
      execution = std::make_shared<WrapExecution>(cpu_.get(), execution, true);
    const ErrorCode code = execution->onResize(command.inputs, command.outputs);
    if (code != Success) {
      // info_ is empty unless encode was asked to collect it, so the index is guarded.
      if (!info_.empty())
        UlmoPrint("Resize error for type = %s, name = %s \n",
                  info_[i].type.c_str(), info_[i].name.c_str());
      return code;
    }
    // Inputs are given back only after the outputs were acquired and the execution resized, so an
    // output cannot be placed over an input of its own command.
    forEachMemory(command.inputs, [&](Tensor* t) { releaseTensor(t); });
  }
  backend_->onResizeEnd();
  return Success;
}

// Stops at the first failing command and returns its code. onExecuteEnd is called on both paths to
// pair with the begin.
ErrorCode Pipeline::execute() {
  backend_->onExecuteBegin();
  for (size_t i = 0; i < buffer_.body.size(); ++i) {
    const Command& command = buffer_.body[i];
    // A failed plan leaves commands without executions.
    const ErrorCode code = executions_[i] ? executions_[i]->onExecute(
                                                command.inputs, command.outputs)
                                          : NotResized;
    if (code != Success) {
      backend_->onExecuteEnd();
      return code;
    }
  }
  backend_->onExecuteEnd();
  return Success;
}

}  // namespace Ulmo
