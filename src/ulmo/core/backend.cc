/*
 * Keeps the process-wide table from forward type to runtime creator, and the steps shared across
 * backends: creating an execution, acquiring a list of tensors, deciding whether an input must be
 * copied. A creator lookup runs the one-time registration before it reads the table, so
 * RuntimeFactory::create needs no set-up call. Insertion does not start registration itself; from
 * inside the registration that would wait on its own once flag.
 */
#include "ulmo/core/backend.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "ulmo/core/model.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {

// Defined by the CPU backend, which registers itself at start-up.
void registerCPURuntime();
// The shape and geometry registries (shape/, geometry/).
void initSizeComputerRegistry();
void initGeometryRegistry();

namespace {

using RuntimeMap = std::map<int32_t, std::pair<const RuntimeCreator*, bool>>;

RuntimeMap& runtimeMap() {
  // Allocated on first use and never freed: creators are looked up for the
  // whole life of the process.
  static auto* map = new RuntimeMap();
  return *map;
}

void registerEngine() {
  registerCPURuntime();
  initSizeComputerRegistry();
  initGeometryRegistry();
}

}  // namespace

ElementType Backend::onSelectRunType(const Op* op,
                                     ElementType quantized,
                                     ElementType output) {
  return output;
}

void registerEngineOnce() {
  static std::once_flag once;
  std::call_once(once, registerEngine);
}

bool insertRuntimeCreator(int32_t type,
                          const RuntimeCreator* creator,
                          bool needCheck) {
  // emplace leaves an existing entry alone, so the first creator for a type stays.
  return runtimeMap().emplace(type, std::make_pair(creator, needCheck)).second;
}

const RuntimeCreator* getRuntimeCreator(int32_t type) {
  registerEngineOnce();
  auto& map = runtimeMap();
  auto it = map.find(type);
  if (it == map.end())
    return nullptr;
  if (!it->second.second)
    return it->second.first;
  BackendInfo info;
  info.type = type;
  info.numThread = 4;
  // The probe is destroyed on return, so each lookup of a flagged type makes one extra runtime,
  // with default settings rather than the caller's.
  std::shared_ptr<Runtime> probe(it->second.first->onCreate(info));
  return probe ? it->second.first : nullptr;
}

Runtime* RuntimeFactory::create(const BackendInfo& info) {
  const RuntimeCreator* creator = getRuntimeCreator(info.type);
  if (!creator) {
    UlmoPrint("Create Runtime Failed because no creator for %d\n", info.type);
    return nullptr;
  }
  Runtime* runtime = creator->onCreate(info);
  if (!runtime) {
    UlmoPrint("Create Runtime failed, the creator return nullptr, type = %d\n",
              info.type);
  }
  return runtime;
}

bool opNeedsExecution(const Op* op) {
  // A null op counts as needing an execution, and testing it first keeps it from reaching
  // opNeedsComputing.
  return !op || opNeedsComputing(op);
}

std::unique_ptr<Execution> createExecution(Backend* backend,
                                           const std::vector<Tensor*>& inputs,
                                           const std::vector<Tensor*>& outputs,
                                           const Op* op,
                                           ErrorCode* code) {
  std::unique_ptr<Execution> execution(
      backend ? backend->onCreate(inputs, outputs, op) : nullptr);
  if (!execution) {
    UlmoPrint("Create exection error : %d\n",
              op ? static_cast<int>(op->type()) : -1);
    *code = Unsupported;
    return nullptr;
  }
  if (!execution->valid()) {
    *code = OutOfMemory;
    return nullptr;
  }
  *code = Success;
  return execution;
}

bool acquireBuffers(Backend* backend,
                    const std::vector<Tensor*>& tensors,
                    StorageType storage) {
  for (size_t i = 0; i < tensors.size(); ++i) {
    if (!backend->onAcquireBuffer(tensors[i], storage)) {
      // Tensor i was refused, so only 0 to i - 1 are released.
      for (size_t j = 0; j < i; ++j)
        backend->onReleaseBuffer(tensors[j], storage);
      return false;
    }
  }
  return true;
}

bool needsWrap(const Tensor* tensor, const Backend* backend) {
  if (backend->type() == 5)
    return false;
  const Backend* owner = tensor->description()->backend;
  const int32_t ownerType = owner ? owner->type() : 0;
  const int32_t ownType = backend->type();
  if (ownerType == ownType)
    return false;
  // Types that differ can share memory only when one is 0 and the other 13; past this test exactly
  // that pair is left.
  if ((ownerType != 0 && ownerType != 13) || (ownType != 0 && ownType != 13))
    return true;
  // A CPU side (or no backend) counts as width 4, pack 4.
  const int32_t ownerBytes = ownerType == 13 ? owner->floatBytes() : 4;
  const int32_t ownerPack = ownerType == 13 ? owner->packUnit() : 4;
  const int32_t ownBytes = ownType == 13 ? backend->floatBytes() : 4;
  const int32_t ownPack = ownType == 13 ? backend->packUnit() : 4;
  // An owner of type 13 with 2-byte floats feeding type 0 gives 2 against 4, so the tensor is
  // copied.
  if (ownerBytes != ownBytes)
    return true;
  // At equal width the pack matters only in NC4HW4: packs 8 and 4 force a copy there, while
  // another layout is used in place.
  return ownerPack != ownPack &&
         tensor->description()->layout == DataFormat::NC4HW4;
}

}  // namespace Ulmo
