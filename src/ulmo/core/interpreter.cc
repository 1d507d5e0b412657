/*
 * Turns model bytes into an interpreter and manages its sessions. Both factories copy the bytes
 * into an InterpreterContent and pass it to createFromModelBuffer, which checks the model before
 * anything else uses it. Creating a session picks runtimes, schedules the net, tries the cache and
 * sizes the tensors. Set the cache file first and create sessions before releaseModel, since both
 * need the model bytes. A tensor must be fetched through getSessionInput or getSessionOutput
 * before resizeTensor can tell its session about a new shape.
 */
#include "ulmo/core/interpreter.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "ulmo/core/file_loader.h"
#include "ulmo/core/model.h"
#include "ulmo/core/session.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {

struct InterpreterContent {
  // Shared with every session: executions may read op tables while they
  // run, after releaseModel.
  std::shared_ptr<AlignedByteBuffer> modelBuffer =
      std::make_shared<AlignedByteBuffer>();
  // Points into modelBuffer, so releaseModel clears the two together.
  const Net* net = nullptr;
  // Owns the sessions; callers only get raw pointers, which end with releaseSession or the
  // interpreter.
  std::vector<std::unique_ptr<Session>> sessions;
  // Maps a tensor handed out to the session it came from, which is how resizeTensor finds whom to
  // notify.
  std::map<const Tensor*, const Session*> tensorMap;
  int32_t callBackMode = 0;
  // With 2 a new session is resized at creation where the schedule allows it; 3 is passed to the
  // schedule as a flag.
  int32_t inputMode = 2;
  AlignedByteBuffer cacheBuffer;
  // Number of leading model bytes that form the key at the head of the cache file. The cache
  // itself starts right after them.
  size_t cacheOffset = 0;
  std::string cacheFile;
  std::mutex lock;
  // Size of the cache last loaded or written, without the key.
  size_t lastCacheSize = 0;
};

namespace {

// True after releaseModel dropped the pointer, and also for a buffer that holds no bytes.
bool modelReleased(const InterpreterContent* content) {
  return !content->modelBuffer || !content->modelBuffer->get();
}

const char* forwardTypeName(int32_t type) {
  switch (type) {
    case 0:
      return "CPU";
    case 1:
      return "METAL";
    case 3:
      return "OPENCL";
    case 6:
      return "OPENGLES";
    case 7:
      return "VULKAN";
    default:
      return "";
  }
}

}  // namespace

// Takes over `content`, which the destructor deletes.
Interpreter::Interpreter(InterpreterContent* content) : content_(content) {}

Interpreter* Interpreter::createFromFile(const char* file) {
  if (!file) {
    UlmoPrint("NULL file for create interpreter\n");
    return nullptr;
  }
  FileLoader loader(file);
  if (!loader.valid()) {
    UlmoPrint("Create interpreter failed, open %s error\n", file);
    return nullptr;
  }
  if (!loader.read()) {
    UlmoPrint("Read file error\n");
    return nullptr;
  }
  if (loader.totalSize() == 0) {
    UlmoPrint("Create interpreter failed, %s is empty\n", file);
    return nullptr;
  }
  // The buffer length is an int32_t. INT32_MAX itself is refused too, the same bound as in
  // createFromBuffer.
  if (loader.totalSize() >= static_cast<size_t>(INT32_MAX)) {
    UlmoPrint("Invalidate buffer to create interpreter\n");
    return nullptr;
  }
  auto* content = new InterpreterContent;
  if (!loader.merge(*content->modelBuffer)) {
    delete content;
    return nullptr;
  }
  // From here on the callee owns `content` and deletes it on failure.
  return createFromModelBuffer(content);
}

Interpreter* Interpreter::createFromBuffer(const void* buffer, size_t size) {
  if (!buffer || size == 0) {
    UlmoPrint("Buffer is null for create interpreter\n");
    return nullptr;
  }
  if (size >= static_cast<size_t>(INT32_MAX)) {
    UlmoPrint("Invalidate buffer to create interpreter\n");
    return nullptr;
  }
  auto* content = new InterpreterContent;
  content->modelBuffer->reset(static_cast<int32_t>(size));
  if (!content->modelBuffer->get()) {
    UlmoPrint("Memory not enought!\n");
    delete content;
    return nullptr;
  }
  // The model is copied, so the caller may free its own buffer after this call.
  std::memcpy(content->modelBuffer->get(), buffer, size);
  return createFromModelBuffer(content);
}

// Takes ownership of `content` whether or not it succeeds. The order of the checks matters: each
// one reads fields whose presence the earlier ones have established.
Interpreter* Interpreter::createFromModelBuffer(InterpreterContent* content) {
  if (!content) {
    UlmoPrint("Buffer is null for create interpreter\n");
    return nullptr;
  }
  const AlignedByteBuffer& bytes = *content->modelBuffer;
  std::string why;
  // Flatbuffer accessors follow the offsets in the bytes without checking them, so the buffer is
  // verified before GetNet reads anything.
  if (!verifyNetBuffer(bytes.get(), static_cast<size_t>(bytes.size()), &why)) {
    UlmoPrint("Invalidate buffer to create interpreter\n");
    UlmoPrint("The model does not verify: %s\n", why.c_str());
    delete content;
    return nullptr;
  }
  content->net = GetNet(bytes.get());
  if (!content->net->ops()) {
    UlmoPrint("Model has no oplist\n");
    delete content;
    return nullptr;
  }
  for (uint32_t i = 0; i < content->net->ops()->size(); ++i) {
    if (!content->net->ops()->Get(i)->outputIndexes()) {
      UlmoPrint("Invalid Model, the %u op is empty\n", i);
      delete content;
      return nullptr;
    }
  }
  // The indexes, counts and extents the schedule and the operators trust.
  if (!checkNetSanity(content->net)) {
    delete content;
    return nullptr;
  }
  return new Interpreter(content);
}

Interpreter::~Interpreter() {
  {
    // The inner scope releases the lock before `content_` is deleted, because the mutex lives
    // inside it. Sessions are destroyed newest first.
    std::lock_guard<std::mutex> guard(content_->lock);
    while (!content_->sessions.empty())
      content_->sessions.pop_back();
    content_->tensorMap.clear();
  }
  delete content_;
}

void Interpreter::setCacheFile(const char* cacheFile, size_t keySize) {
  if (!cacheFile || modelReleased(content_)) {
    UlmoPrint("Empty cacheFile or the interpreter invalid\n");
    return;
  }
  // The path and offset are kept even if loading fails below. A first run without a file can then
  // still write one when a session is created.
  content_->cacheFile = cacheFile;
  // A key cannot be longer than the model: a keySize of 1000 with a model of 600 bytes gives 600.
  content_->cacheOffset =
      std::min(keySize, static_cast<size_t>(content_->modelBuffer->size()));
  FileLoader loader(cacheFile);
  if (!loader.valid() || !loader.read() || loader.totalSize() == 0) {
    UlmoPrint("Load Cache file error.\n");
    return;
  }
  if (loader.totalSize() >= static_cast<size_t>(INT32_MAX) ||
      !loader.merge(content_->cacheBuffer) || !content_->cacheBuffer.get()) {
    UlmoPrint("Alloc memory for Cache error.\n");
    // An empty buffer makes createSessionWithRuntime skip loading and go on without a cache.
    content_->cacheBuffer.reset(0);
  }
}

// Writes the key, then the cache, in the layout that createSessionWithRuntime expects on loading.
// It needs the model bytes, so it must run before they are released.
bool Interpreter::writeCacheFile(const void* buffer, size_t size) const {
  FileLoader writer(content_->cacheFile.c_str());
  if (!writer.write(content_->modelBuffer->get(), content_->cacheOffset, buffer,
                    size)) {
    UlmoPrint("Write Cache File error!\n");
    return false;
  }
  return true;
}

RuntimeInfo Interpreter::createRuntime(
    const std::vector<SessionConfig>& configs) {
  registerEngineOnce();
  RuntimeInfo info;
  for (const SessionConfig& config : configs) {
    BackendInfo backend;
    backend.type = Schedule::chooseForwardType(config);
    backend.numThread = config.numThread;
    // A config of type 4 that was resolved to type 1 or 3 gets 16 here, whatever numThread it
    // asked for.
    if (config.type == 4 && (backend.type == 1 || backend.type == 3))
      backend.numThread = 16;
    backend.user = config.backendConfig;
    backend.mode = 0;
    backend.budget = config.budget;
    // There is one runtime per type, and the first config that creates it decides its settings.
    // Later configs of that type share it.
    if (info.runtimes.count(backend.type))
      continue;
    std::shared_ptr<Runtime> runtime(RuntimeFactory::create(backend));
    if (runtime)
      info.runtimes[backend.type] = runtime;
    else
      UlmoPrint("Can't create Runtime: %s\n", forwardTypeName(backend.type));
  }
  // The default runtime is the type 0 one when a config asked for it, so both share one object.
  // Otherwise a separate one is made with a single thread.
  auto cpu = info.runtimes.find(0);
  if (cpu != info.runtimes.end()) {
    info.defaultRuntime = cpu->second;
  } else {
    BackendInfo backend;
    backend.numThread = 1;
    info.defaultRuntime.reset(RuntimeFactory::create(backend));
  }
  return info;
}

Session* Interpreter::createSession(const SessionConfig& config) {
  return createMultiPathSession({config});
}

Session* Interpreter::createMultiPathSession(
    const std::vector<SessionConfig>& configs) {
  RuntimeInfo runtime = createRuntime(configs);
  if (runtime.runtimes.empty()) {
    UlmoPrint("Runtime not valid for create session\n");
    return nullptr;
  }
  return createSessionWithRuntime(configs, runtime);
}

// The caller may pass the same runtimes to several sessions, since the session keeps its own copy
// of the shared pointers. On failure nothing is added to the interpreter and null is returned.
Session* Interpreter::createSessionWithRuntime(
    const std::vector<SessionConfig>& configs,
    const RuntimeInfo& runtime) {
  if (modelReleased(content_)) {
    UlmoPrint("The model buffer has been released. Can't create session\n");
    return nullptr;
  }
  if (runtime.runtimes.empty() || !runtime.defaultRuntime) {
    UlmoPrint("Runtime not valid for create session\n");
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(content_->lock);
  ScheduleInfo info;
  if (!Schedule::schedule(info, content_->net, configs, runtime,
                          content_->inputMode == 3))
    return nullptr;
  // Read now, because `info` is moved into the session below.
  const bool validForResize = info.validForResize;
  RuntimeInfo copy = runtime;
  auto session = std::make_unique<Session>(
      std::move(info), content_->callBackMode, content_->inputMode,
      std::move(copy), content_->modelBuffer);
  if (!session->valid()) {
    UlmoPrint("Invalide Session!!\n");
    return nullptr;
  }
  bool cacheValid = false;
  const size_t cacheLength =
      content_->cacheBuffer.get() ? content_->cacheBuffer.size() : 0;
  // A cache file shorter than its key holds no cache.
  if (cacheLength > content_->cacheOffset) {
    // The test above also keeps this subtraction from wrapping around. A file of 1128 bytes with a
    // key of 128 leaves 1000 bytes of cache.
    const size_t size = cacheLength - content_->cacheOffset;
    cacheValid = session->loadCache(
        content_->cacheBuffer.get() + content_->cacheOffset, size);
    if (!cacheValid) {
      // Takes the refused cache away again before the session is resized.
      session->loadCache(nullptr, 0);
      UlmoPrint("Cache invalid, will be reset\n");
    }
    content_->lastCacheSize = size;
  }
  // Only a missing execution ends creation. After other resize errors the session is kept, so the
  // caller can still give its inputs different shapes and resize again.
  if (validForResize && content_->inputMode == 2 &&
      session->resize(content_->net->usage() == 2) != Success &&
      session->lacksExecution()) {
    // An operator no backend runs fails whatever the input shapes.
    UlmoPrint("Can't create session: an operator has no execution\n");
    return nullptr;
  }
  // Runs after the resize, so the cache saved includes what that step added. A cache that loaded
  // well is not written again.
  if (!cacheValid && !content_->cacheFile.empty()) {
    auto cache = session->getCache();
    if (cache.first && cache.second > 0) {
      UlmoPrint("Write cache to %s, size = %zu\n", content_->cacheFile.c_str(),
                cache.second);
      writeCacheFile(cache.first, cache.second);
      content_->lastCacheSize = cache.second;
    }
  }
  // Detaches the session from cacheBuffer, which releaseModel empties while sessions live on.
  session->loadCache(nullptr, 0);
  content_->sessions.push_back(std::move(session));
  return content_->sessions.back().get();
}

bool Interpreter::releaseSession(Session* session) {
  std::lock_guard<std::mutex> guard(content_->lock);
  // Entries go before the session does, so no tensor still maps to a deleted owner. A session that
  // is not in the list changes nothing and returns false.
  std::erase_if(content_->tensorMap,
                [&](const auto& entry) { return entry.second == session; });
  for (auto it = content_->sessions.begin(); it != content_->sessions.end();
       ++it) {
    if (it->get() == session) {
      content_->sessions.erase(it);
      return true;
    }
  }
  return false;
}

void Interpreter::releaseModel() {
  std::lock_guard<std::mutex> guard(content_->lock);
  // A net of usage 2 keeps its model. After a first release `net` is null, so calling this again
  // is allowed.
  if (content_->net && content_->net->usage() != 2) {
    // Drops only this reference; the bytes stay alive as long as a session still shares them.
    content_->modelBuffer.reset();
    content_->net = nullptr;
  }
  content_->cacheBuffer.reset(0);
}

ErrorCode Interpreter::runSession(Session* session) const {
  if (!session)
    return InvalidValue;
  // Runs without the interpreter's lock, so a long run does not block calls on other sessions.
  return session->run();
}

void Interpreter::resizeSession(Session* session) {
  std::lock_guard<std::mutex> guard(content_->lock);
  if (modelReleased(content_)) {
    UlmoPrint("The model buffer has been released. Can't resize session\n");
    return;
  }
  if (session)
    session->resize(false);
}

Tensor* Interpreter::getSessionInput(const Session* session, const char* name) {
  if (!session)
    return nullptr;
  std::lock_guard<std::mutex> guard(content_->lock);
  Tensor* tensor = session->getInput(name);
  // emplace leaves an existing entry alone, so asking for the same tensor twice is harmless.
  content_->tensorMap.emplace(tensor, session);
  return tensor;
}

Tensor* Interpreter::getSessionOutput(const Session* session,
                                      const char* name) {
  if (!session)
    return nullptr;
  std::lock_guard<std::mutex> guard(content_->lock);
  Tensor* tensor = session->getOutput(name);
  content_->tensorMap.emplace(tensor, session);
  return tensor;
}

// All checks come before the first change, so a refused shape leaves the tensor as it was. Success
// only marks the session; the actual work waits for resizeSession.
void Interpreter::resizeTensor(Tensor* tensor, const std::vector<int>& dims) {
  if (!tensor)
    return;
  std::lock_guard<std::mutex> guard(content_->lock);
  auto found = content_->tensorMap.find(tensor);
  // A tensor that was not fetched through this interpreter has no owner. Its shape still changes,
  // but no session is told.
  Session* owner = found != content_->tensorMap.end()
                       ? const_cast<Session*>(found->second)
                       : nullptr;
  // A shape the tensor cannot take is refused; its session then refuses to
  // resize and run until it gets one it can, rather than running on the
  // old shape as if the new one had been taken.
  auto refuse = [&] {
    if (owner)
      owner->refuseResize();
  };
  if (dims.size() > static_cast<size_t>(TensorDescription::kMaxDimensions)) {
    UlmoPrint("Can't resize tensor to %zu dimensions, at most %d\n",
              dims.size(), TensorDescription::kMaxDimensions);
    return refuse();
  }
  int64_t elements = 1;
  for (int extent : dims) {
    if (extent < 0) {
      UlmoPrint("Can't resize tensor to the negative extent %d\n", extent);
      return refuse();
    }
    // Testing after each factor keeps the 64-bit product from overflowing. For 4-byte elements {1,
    // 3, 30000, 30000} is refused at the last factor, where 2.7 billion elements would need 10.8
    // billion bytes. An extent of 0 is accepted.
    elements *= extent;
    if (elements * tensor->getType().bytes() > INT32_MAX) {
      UlmoPrint("Can't resize tensor beyond %d bytes\n", INT32_MAX);
      return refuse();
    }
  }
  // The number of dimensions is compared first, so length() is only asked for axes the tensor has.
  bool same = tensor->dimensions() == static_cast<int>(dims.size());
  for (size_t i = 0; same && i < dims.size(); ++i)
    same = tensor->length(static_cast<int>(i)) == dims[i];
  if (same) {
    // The current shape is a valid request too: it lifts a refusal.
    if (owner)
      owner->acceptShape();
    return;
  }
  // The dimension count is set first, then each extent within it.
  tensor->setDimensions(static_cast<int>(dims.size()));
  for (size_t i = 0; i < dims.size(); ++i)
    tensor->setLength(static_cast<int>(i), dims[i]);
  if (owner)
    owner->setNeedResize();
}

void Interpreter::resizeTensor(Tensor* tensor,
                               int batch,
                               int channel,
                               int height,
                               int width) {
  if (!tensor)
    return;
  // Type 0 keeps channels last: batch 1, channel 3, height 224 and width 200 become {1, 224, 200,
  // 3} there and {1, 3, 224, 200} otherwise.
  if (tensor->dimensionType() == 0)
    resizeTensor(tensor, {batch, height, width, channel});
  else
    resizeTensor(tensor, {batch, channel, height, width});
}

}  // namespace Ulmo
