/*
 * Loads a model twice per slot and routes frames to whichever copy is active. pose_slot_load
 * builds the first instance on the calling thread and starts Worker, which builds the second from
 * the parameters kept in the slot. Only pose_slot_switch makes an instance active, so it has to
 * run after a load and before the shape, input, run and output calls. A frame then passes through
 * pose_slot_set_input, pose_slot_run and pose_slot_output_data. One lock shared by both slots
 * serializes these calls.
 */
#include "pose/pose_model_slot.h"

#include <cstdio>
#include <cstring>

#include "platform/foundation/autorelease_scope.h"
#include "pose/pose_log.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/tensor.h"
#include "ulmo/cv/image_process.h"

namespace {

// Guards the state, the loaded flags and the instance pointers of every
// slot.
std::mutex& SlotLock() {
  static std::mutex lock;
  return lock;
}

// The caller holds SlotLock. After a load the state is still -1, so this gives null until
// pose_slot_switch has run; while the state is 0 the first instance keeps serving, even if the
// worker has finished the second.
PoseModelInstance* Active(PoseModelSlot* slot) {
  if (!slot)
    return nullptr;
  if (slot->state == 1 && slot->secondLoaded.load(std::memory_order_acquire)) {
    return slot->second.get();
  }
  if (slot->state == 0 && slot->firstLoaded)
    return slot->first.get();
  return nullptr;
}

// Reports batch, channels, height, width whatever the tensor's layout: a TENSORFLOW tensor of
// 1x256x192x3 comes out as 1, 3, 256, 192. A missing tensor or one with fewer than four dimensions
// gives four zeros.
void Shape(const Ulmo::Tensor* tensor, int* out) {
  if (!out)
    return;
  out[0] = out[1] = out[2] = out[3] = 0;
  if (!tensor || tensor->dimensions() < 4)
    return;
  out[0] = tensor->length(0);
  if (tensor->dimensionType() == Ulmo::Tensor::TENSORFLOW) {
    out[1] = tensor->length(3);
    out[2] = tensor->length(1);
    out[3] = tensor->length(2);
  } else {
    out[1] = tensor->length(1);
    out[2] = tensor->length(2);
    out[3] = tensor->length(3);
  }
}

// Runs on the slot's own thread and must not take SlotLock: pose_slot_reset joins this thread
// while holding it, so both would wait forever. A failed load leaves secondLoaded false, and the
// slot then stays on its first instance.
void Worker(PoseModelSlot* slot) {
  std::lock_guard<std::mutex> hold(slot->slotMutex);
  if (slot->secondLoaded.load(std::memory_order_acquire))
    return;
  auto second = std::make_unique<PoseModelInstance>();
  if (!pose_model_load(second.get(), slot->path.c_str(), slot->buffer,
                       slot->bufferSize, slot->name.c_str(), true, slot->width,
                       slot->height, slot->threads)) {
    return;
  }
  // The pointer is stored before the flag; the release store pairs with the acquire loads, so a
  // thread that sees true also sees the complete instance.
  slot->second = std::move(second);
  slot->secondLoaded.store(true, std::memory_order_release);
}

// The two slots, and the owner that tears them down (joining any worker
// still loading) when the process exits.
struct Slots {
  PoseModelSlot vertical;
  PoseModelSlot horizontal;
  ~Slots() {
    pose_slot_reset(&vertical);
    pose_slot_reset(&horizontal);
  }
};

Slots& TheSlots() {
  static Slots slots;
  return slots;
}

}  // namespace

PoseModelInstance::PoseModelInstance() = default;

PoseModelInstance::~PoseModelInstance() {
  pose_instance_release(this);
}

// Exactly one source may be given: a path together with a buffer, or with a nonzero bufferSize,
// matches neither branch and fails. An empty path counts as none, which lets Worker pass the empty
// slot->path of a buffer load.
bool pose_model_load(PoseModelInstance* instance,
                     const char* path,
                     const void* buffer,
                     int64_t bufferSize,
                     const char* name,
                     bool accelerated,
                     int32_t width,
                     int32_t height,
                     int32_t threads) {
  if (!instance)
    return false;
  const bool hasPath = path && path[0] != '\0';
  const bool hasBuffer = buffer && bufferSize > 0;
  if (!hasPath && !hasBuffer)
    return false;
  instance->accelerated = accelerated;
  instance->name = name ? name : "";
  Ulmo::Interpreter* loaded = nullptr;
  if (hasPath && !buffer && bufferSize == 0)
    loaded = Ulmo::Interpreter::createFromFile(path);
  else if (!hasPath && hasBuffer)
    loaded = Ulmo::Interpreter::createFromBuffer(
        buffer, static_cast<size_t>(bufferSize));
  pose_instance_release(instance);
  instance->interpreter.reset(loaded);
  if (!loaded)
    return false;

  Ulmo::BackendSettings settings;  // memory, power, precision: normal
  Ulmo::SessionConfig config;
  config.type = 0;
  // A count of 0 becomes 4 for the first instance, which is loaded with accelerated false, but is
  // passed on as 0 for the worker's; a positive count is kept for both.
  config.numThread = threads > 0 || accelerated ? threads : 4;
  config.pathMode = 0;
  config.backendConfig = &settings;
  instance->session = loaded->createSession(config);
  if (!instance->session) {
    pose_instance_release(instance);
    return false;
  }
  instance->input = loaded->getSessionInput(instance->session, nullptr);
  if (!instance->input || instance->input->dimensions() < 4) {
    pose_instance_release(instance);
    return false;
  }
  int shape[4];
  Shape(instance->input, shape);
  instance->inputHeight = shape[2];
  instance->inputWidth = shape[3];
  // Both sizes must be nonzero to override the model's own. The resize comes before the host
  // tensors are made, since those are built from the session's input and output.
  if ((instance->inputHeight != height || instance->inputWidth != width) &&
      width != 0 && height != 0) {
    loaded->resizeTensor(instance->input, {1, 3, height, width});
    loaded->resizeSession(instance->session);
    instance->inputWidth = width;
    instance->inputHeight = height;
  }
  instance->output = loaded->getSessionOutput(instance->session, nullptr);
  if (!instance->output) {
    pose_instance_release(instance);
    return false;
  }
  instance->hostInput = std::make_unique<Ulmo::Tensor>(
      instance->input, Ulmo::Tensor::TENSORFLOW, true);
  instance->hostOutput = std::make_unique<Ulmo::Tensor>(
      instance->output, Ulmo::Tensor::CAFFE, true);
  if (!instance->hostInput->buffer() || !instance->hostOutput->buffer() ||
      instance->hostInput->size() <= 0 || instance->hostOutput->size() <= 0) {
    pose_instance_release(instance);
    return false;
  }
  // A run that fails leaves zeros behind, never heap garbage.
  std::memset(instance->hostInput->buffer(), 0, instance->hostInput->size());
  std::memset(instance->hostOutput->buffer(), 0, instance->hostOutput->size());
  instance->imageProcess = Ulmo::CV::ImageProcess::create(
      Ulmo::CV::RGB, Ulmo::CV::RGB, instance->means, 3, instance->normals, 3);
  return instance->imageProcess != nullptr;
}

void pose_instance_input_shape(const PoseModelInstance* instance, int* out) {
  Shape(instance ? instance->input : nullptr, out);
}

void pose_instance_output_shape(const PoseModelInstance* instance, int* out) {
  Shape(instance ? instance->output : nullptr, out);
}

void pose_instance_set_input(PoseModelInstance* instance,
                             const uint8_t* pixels,
                             int width,
                             int height) {
  if (!instance || !instance->imageProcess || !instance->hostInput || !pixels)
    return;
  [[maybe_unused]] platform::AutoreleaseScope scope;
  // The row stride is width * 3, so rows must be packed without padding: 192 pixels take 576
  // bytes. Only the host tensor is filled here; pose_instance_run copies it to the session.
  instance->imageProcess->convert(pixels, width, height, width * 3,
                                  instance->hostInput.get());
}

void pose_instance_run(PoseModelInstance* instance) {
  if (!instance || !instance->session || !instance->hostInput ||
      !instance->hostOutput) {
    return;
  }
  [[maybe_unused]] platform::AutoreleaseScope scope;
  instance->input->copyFromHostTensor(instance->hostInput.get());
  instance->interpreter->runSession(instance->session);
  instance->output->copyToHostTensor(instance->hostOutput.get());
}

// Can be called repeatedly, since it nulls what it frees; pose_instance_destroy followed by the
// destructor relies on that. The session is released while its interpreter still exists, and input
// and output are cleared because they belonged to that session.
void pose_instance_release(PoseModelInstance* instance) {
  if (!instance)
    return;
  if (instance->session && instance->interpreter)
    instance->interpreter->releaseSession(instance->session);
  if (instance->interpreter)
    instance->interpreter->releaseModel();
  instance->interpreter.reset();
  instance->session = nullptr;
  instance->input = nullptr;
  instance->output = nullptr;
  instance->hostOutput.reset();
  instance->hostInput.reset();
}

void pose_instance_destroy(PoseModelInstance* instance) {
  pose_instance_release(instance);
  if (!instance)
    return;
  instance->imageProcess.reset();
  instance->name.clear();
}

PoseModelSlot::PoseModelSlot() = default;

// Destroying a std::thread that is still joinable ends the process, and Worker uses the slot's
// members, so the join has to finish before they are destroyed.
PoseModelSlot::~PoseModelSlot() {
  if (worker && worker->joinable())
    worker->join();
}

PoseModelSlot* pose_vertical_slot() {
  return &TheSlots().vertical;
}

PoseModelSlot* pose_horizontal_slot() {
  return &TheSlots().horizontal;
}

void pose_slot_init(PoseModelSlot* slot) {
  if (!slot)
    return;
  // Resetting first joins the worker, which reads these fields without SlotLock; clearing them
  // earlier could change them during its load.
  pose_slot_reset(slot);
  std::lock_guard<std::mutex> lock(SlotLock());
  slot->path.clear();
  slot->buffer = nullptr;
  slot->bufferSize = 0;
  slot->name.clear();
  slot->width = slot->height = slot->threads = 0;
}

int pose_slot_load(PoseModelSlot* slot,
                   const char* path,
                   const void* buffer,
                   int64_t bufferSize,
                   const char* name,
                   int32_t width,
                   int32_t height,
                   int32_t threads) {
  if (!slot)
    return 0;
  std::lock_guard<std::mutex> lock(SlotLock());
  if (slot->firstLoaded || slot->secondLoaded.load(std::memory_order_acquire))
    return 1;
  // Built in a local, so a failed load leaves the slot as it was.
  auto first = std::make_unique<PoseModelInstance>();
  if (!pose_model_load(first.get(), path, buffer, bufferSize, name, false,
                       width, height, threads)) {
    return 0;
  }
  slot->first = std::move(first);
  slot->firstLoaded = true;
  // A worker of an earlier load that failed has ended; it is joined before
  // its handle is reused.
  if (slot->worker && slot->worker->joinable())
    slot->worker->join();
  slot->path = path ? path : "";
  // Only the pointer is kept: the caller's memory must stay valid until the worker has finished
  // loading from it.
  slot->buffer = buffer;
  slot->bufferSize = bufferSize;
  slot->name = name ? name : "";
  slot->width = width;
  slot->height = height;
  slot->threads = threads;
  // Started last, because Worker reads the fields above without taking SlotLock.
  slot->worker = std::make_unique<std::thread>(Worker, slot);
  return 1;
}

// After a successful load the state goes from -1 to 0 on the first call, or straight to 1 if the
// worker is already done. Once the first instance is freed, later calls just return 1.
int pose_slot_switch(PoseModelSlot* slot) {
  if (!slot)
    return -1;
  std::lock_guard<std::mutex> lock(SlotLock());
  if (slot->firstLoaded) {
    if (slot->secondLoaded.load(std::memory_order_acquire)) {
      PosePrint("switch to gpu ulmo compute!\n");
      pose_instance_destroy(slot->first.get());
      slot->first.reset();
      slot->firstLoaded = false;
      slot->state = 1;
    } else {
      slot->state = 0;
    }
  }
  return slot->state;
}

// Without an active instance out is not written, so a caller that wants zeros sets them
// beforehand.
void pose_slot_input_shape(PoseModelSlot* slot, int* out) {
  std::lock_guard<std::mutex> lock(SlotLock());
  PoseModelInstance* active = Active(slot);
  if (active)
    pose_instance_input_shape(active, out);
}

void pose_slot_output_shape(PoseModelSlot* slot, int* out) {
  std::lock_guard<std::mutex> lock(SlotLock());
  PoseModelInstance* active = Active(slot);
  if (active)
    pose_instance_output_shape(active, out);
}

void pose_slot_set_input(PoseModelSlot* slot,
                         const uint8_t* pixels,
                         int width,
                         int height) {
  std::lock_guard<std::mutex> lock(SlotLock());
  PoseModelInstance* active = Active(slot);
  if (active)
    pose_instance_set_input(active, pixels, width, height);
}

void pose_slot_run(PoseModelSlot* slot) {
  std::lock_guard<std::mutex> lock(SlotLock());
  PoseModelInstance* active = Active(slot);
  if (active)
    pose_instance_run(active);
}

// The pointer is used after the lock is gone: the next pose_slot_run overwrites the values behind
// it, and pose_slot_reset frees them.
float* pose_slot_output_data(PoseModelSlot* slot) {
  std::lock_guard<std::mutex> lock(SlotLock());
  PoseModelInstance* active = Active(slot);
  return active && active->hostOutput ? active->hostOutput->host<float>()
                                      : nullptr;
}

void pose_slot_reset(PoseModelSlot* slot) {
  if (!slot)
    return;
  std::lock_guard<std::mutex> lock(SlotLock());
  // The worker is joined first: one still loading would otherwise set
  // secondLoaded on a slot already torn down.
  if (slot->worker) {
    if (slot->worker->joinable())
      slot->worker->join();
    slot->worker.reset();
  }
  if (slot->firstLoaded) {
    pose_instance_destroy(slot->first.get());
    slot->first.reset();
    slot->firstLoaded = false;
  }
  if (slot->secondLoaded.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(slot->slotMutex);
    pose_instance_destroy(slot->second.get());
    slot->second.reset();
    slot->secondLoaded.store(false, std::memory_order_release);
  }
  slot->state = -1;
}
