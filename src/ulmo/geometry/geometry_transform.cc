/*
 * Turns a list of operators into a flat list of backend commands, computing constant operators at
 * plan time. Constness is marked on shared tensor descriptions and on each operator's flag, and
 * planning then reads those marks, so marking has to come first. Planning sizes the operators in
 * list order and folds the constant ones on the CPU backend as it goes. A second walk lowers the
 * remaining operators through their geometry computers, and the resulting commands are appended
 * with virtual tensors made real where their content is needed.
 */
#include "ulmo/geometry/geometry_transform.h"

#include <cstdio>
#include <memory>
#include <set>

#include "ulmo/core/backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"
#include "ulmo/shape/size_computer.h"

namespace Ulmo {

namespace {

int typeOf(const Op* op) {
  // A null operator maps to -1, so callers can look up a type without checking first.
  return op ? static_cast<int>(op->type()) : -1;
}

const char* nameOf(const Op* op) {
  // Falls back to an empty string so that the result can go straight to a %s format.
  return op && op->name() ? op->name()->c_str() : "";
}

bool isConstant(const Tensor* t) {
  return TensorUtils::describe(t)->usage == TensorDescription::CONSTANT;
}

// Every tensor of the operator has a byte size a buffer can hold.
bool addressable(const OpInfo& info) {
  for (const auto* list : {&info.inputs, &info.outputs}) {
    for (const Tensor* t : *list) {
      if (t->size() < 0)
        return false;
    }
  }
  return true;
}

void markConstant(Tensor* t) {
  TensorUtils::describe(t)->usage = TensorDescription::CONSTANT;
}

// Folds one constant operator. Every static buffer given to an ordinary
// (usage 0) output here goes back before returning, on success and on
// every failure, so a failed resize holds no memory of its own.
int foldOperator(const OpInfo& info,
                 GeometryContext& local,
                 const std::shared_ptr<Backend>& cpu) {
  // The context is shared by all folds of one run, so what the previous operator left in it is
  // dropped first.
  local.clear();
  CommandList a, b;
  const GeometryComputer* computer =
      GeometryComputer::search(typeOf(info.op), 2);
  if (!GeometryComputer::compute(*computer, info.op, info.inputs, info.outputs,
                                 local, a)) {
    UlmoPrint("Const Folder Error in geometry for %s\n", nameOf(info.op));
    return Unsupported;
  }
  // Copies the commands from a to b, realizing virtual tensors on the way; only b is executed.
  GeometryTransform::appendCommands(a, b, local);

  std::vector<Tensor*> acquired;
  auto releaseOrdinary = [&] {
    for (Tensor* t : acquired) {
      TensorDescription* des = TensorUtils::describe(t);
      // Tensors marked constant keep their buffer and backend, because later operators read the
      // folded result from them.
      if (des->usage != TensorDescription::NORMAL)
        continue;
      cpu->onReleaseBuffer(t, Static);
      t->setBuffer(nullptr);
      des->backend = nullptr;
    }
  };
  const ResourceBudget* budget = cpu->budget();
  for (const Command& command : b.body) {
    // Folding runs at plan time: a constant sub-graph that asks for more
    // work than the session allows is refused before it runs.
    if (budget && budget->foldMillionOps > 0.0) {
      const float ops = SizeComputer::computeFlops(command.op, command.inputs,
                                                   command.outputs);
      if (ops > budget->foldMillionOps) {
        UlmoPrint(
            "Can't fold %s at plan time: %.1f million operations, over the "
            "session's budget of %.1f\n",
            nameOf(info.op), ops, budget->foldMillionOps);
        releaseOrdinary();
        return OutOfMemory;
      }
    }
    std::unique_ptr<Execution> execution(
        cpu->onCreate(command.inputs, command.outputs, command.op));
    if (!execution) {
      UlmoPrint("Const Folder Error for %s\n", nameOf(info.op));
      releaseOrdinary();
      return NotImplemented;
    }
    for (Tensor* output : command.outputs) {
      TensorDescription* des = TensorUtils::describe(output);
      // A backend already set means the output has storage, for example when an earlier command of
      // this operator wrote to the same tensor.
      if (des->backend)
        continue;
      TensorUtils::setLinearLayout(output);
      if (output->size() > cpu->memoryLeft()) {
        UlmoPrint(
            "Can't fold %s at plan time: an output of %d bytes is over the "
            "session's memory budget\n",
            nameOf(info.op), output->size());
        releaseOrdinary();
        return OutOfMemory;
      }
      if (!cpu->onAcquireBuffer(output, Static)) {
        releaseOrdinary();
        return OutOfMemory;
      }
      des->backend = cpu.get();
      acquired.push_back(output);
    }
    // Each command runs before the next is created, so later commands can read its results. A
    // failed resize skips the execution.
    if (execution->onResize(command.inputs, command.outputs) != Success ||
        execution->onExecute(command.inputs, command.outputs) != Success) {
      releaseOrdinary();
      return Unsupported;
    }
  }
  releaseOrdinary();
  return Success;
}

}  // namespace

// One dimension below 1 in one output is enough: a 2x0x3 output counts as empty. An output with no
// dimensions does not, nor does an operator without outputs.
bool GeometryTransform::hasEmptyOutput(const OpInfo& info) {
  for (const Tensor* output : info.outputs) {
    for (int i = 0; i < output->dimensions(); ++i) {
      if (output->length(i) < 1)
        return true;
    }
  }
  return false;
}

// Works in two directions: forward from constant inputs, then backward from inputs whose content
// is needed. The constants list is appended to, not cleared.
void GeometryTransform::markConstants(std::vector<OpInfo>& infos,
                                      bool includeWhere,
                                      std::vector<Tensor*>& constants) {
  const int kConst = static_cast<int>(OpType::Const);
  const int kWhere = static_cast<int>(OpType::Where);
  for (OpInfo& info : infos) {
    const int type = typeOf(info.op);
    if (type == kConst)
      continue;
    bool constant = true;
    // Only inputs whose content the operator reads can block it; an operator with no such inputs
    // is constant whatever feeds it. The scan follows list order, so outputs marked here count as
    // constant for operators further on.
    for (size_t i = 0; i < info.inputs.size() && constant; ++i) {
      if (!isConstant(info.inputs[i]) &&
          SizeComputer::inputContentRequired(type, static_cast<int>(i))) {
        constant = false;
      }
    }
    if (constant) {
      for (Tensor* output : info.outputs)
        markConstant(output);
      info.isConstant = 1;
    }
  }
  bool changed = false;
  for (OpInfo& info : infos) {
    const int type = typeOf(info.op);
    if (type == kConst || (!includeWhere && type == kWhere))
      continue;
    const int count = static_cast<int>(info.inputs.size());
    for (int index : SizeComputer::needInputContent(info.op, count)) {
      // Indices outside the actual inputs are skipped: with 2 inputs, index 2 is ignored.
      if (index < 0 || index >= count || isConstant(info.inputs[index]))
        continue;
      markConstant(info.inputs[index]);
      changed = true;
    }
  }
  // Whatever produces a constant tensor must be constant too, and so must its inputs. For a chain
  // A, B, C where C needs B's content, the first sweep passes A, then marks B and B's input; the
  // second catches A; the third changes nothing and ends the loop. Each operator is flagged at
  // most once, so the loop terminates.
  while (changed) {
    changed = false;
    for (OpInfo& info : infos) {
      if (info.isConstant == 1 || info.outputs.empty())
        continue;
      bool any = false;
      for (const Tensor* output : info.outputs)
        any = any || isConstant(output);
      if (!any)
        continue;
      for (Tensor* output : info.outputs)
        markConstant(output);
      for (Tensor* input : info.inputs)
        markConstant(input);
      info.isConstant = 1;
      changed = true;
    }
  }
  // Also covers operators whose flag was already 1 on entry.
  for (OpInfo& info : infos) {
    if (info.isConstant != 1)
      continue;
    for (Tensor* output : info.outputs) {
      markConstant(output);
      constants.push_back(output);
    }
  }
}

// Returns at the first failure. Commands are gathered in a local list and handed over at the end,
// so a failed run adds nothing to the caller's list.
int GeometryTransform::run(std::vector<OpInfo>& infos,
                           CommandList& commands,
                           GeometryContext& context,
                           const std::shared_ptr<Backend>& cpu,
                           int level) {
  GeometryContext local(cpu, /*permitsVirtualOutputs=*/false, 0);
  for (OpInfo& info : infos) {
    if (!SizeComputer::computeOutputSize(info.op, info.inputs, info.outputs)) {
      UlmoPrint("Compute Shape Error for %s\n", nameOf(info.op));
      return NotResized;
    }
    for (Tensor* output : info.outputs)
      TensorUtils::padDimsToFour(output);
    if (!addressable(info)) {
      // Regions and buffers address at most INT32_MAX bytes: such a shape
      // can never be run, so the resize stops here.
      UlmoPrint("Compute Shape Error for %s\n", nameOf(info.op));
      return NotResized;
    }
    // Folding happens inside the shape loop because a later operator's shape may depend on this
    // one's computed content. A constant operator with an empty output is neither folded here nor
    // planned below.
    if (info.isConstant == 1 && !hasEmptyOutput(info)) {
      const int code = foldOperator(info, local, cpu);
      if (code != Success)
        return code;
    }
  }
  CommandList list;
  for (OpInfo& info : infos) {
    if (info.isConstant == 1 || hasEmptyOutput(info))
      continue;
    const GeometryComputer* computer =
        GeometryComputer::search(typeOf(info.op), level);
    if (!GeometryComputer::compute(*computer, info.op, info.inputs,
                                   info.outputs, context, list)) {
      // Whatever the computer printed, the refusal names its operator.
      UlmoPrint(
          "Can't plan operator %s [%s]: its parameters do not fit its "
          "inputs, or what it needs was refused\n",
          nameOf(info.op), opTypeName(typeOf(info.op)));
      return Unsupported;
    }
  }
  appendCommands(list, commands, context);
  return Success;
}

// Appends to dest without clearing it, and leaves the source list unchanged.
void GeometryTransform::appendCommands(const CommandList& source,
                                       CommandList& dest,
                                       GeometryContext& context) {
  dest.temporaries.insert(dest.temporaries.end(), source.temporaries.begin(),
                          source.temporaries.end());
  for (const Command& command : source.body) {
    Command copy = command;
    const int type = typeOf(copy.op);
    for (size_t i = 0; i < copy.inputs.size(); ++i) {
      Tensor* input = copy.inputs[i];
      // A virtual tensor has no memory of its own to read, so it is realized before the command
      // that reads its content is pushed.
      if (SizeComputer::inputContentRequired(type, static_cast<int>(i)) &&
          TensorUtils::describe(input)->memoryType ==
              TensorDescription::MEMORY_VIRTUAL) {
        context.realizeVirtual(input, dest);
      }
    }
    dest.body.push_back(std::move(copy));
  }
  // Comes last, after the commands that produce the data these outputs refer to.
  for (Tensor* output : context.virtualOutputs())
    context.realizeVirtual(output, dest);
}

}  // namespace Ulmo
