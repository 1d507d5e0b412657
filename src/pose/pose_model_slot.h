// The process-wide model slots of the body pose engine: one for portrait
// frames, one for landscape frames, shared by every engine. A slot loads a
// first instance of its model at once, then a worker thread loads a second
// one; the first frame after the worker is done switches to the second.
//
// Lock order: the engine lock, then the slot lock (every slot operation
// takes it), then a slot's slotMutex (held by its worker while it loads).
#ifndef POSE_POSE_MODEL_SLOT_H_
#define POSE_POSE_MODEL_SLOT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Ulmo {
class Interpreter;
class Session;
class Tensor;
namespace CV {
class ImageProcess;
}  // namespace CV
}  // namespace Ulmo

// One interpreter and session with host tensors (input channel-last,
// output channel-first) and the RGB converter feeding the input.
struct PoseModelInstance {
  PoseModelInstance();
  ~PoseModelInstance();

  bool accelerated = false;  // only lets a non-positive thread count through
  std::string name;
  int32_t inputWidth = 0;
  int32_t inputHeight = 0;
  float means[3] = {127.5f, 127.5f, 127.5f};
  float normals[3] = {0.0078125f, 0.0078125f, 0.0078125f};
  std::shared_ptr<Ulmo::CV::ImageProcess> imageProcess;
  std::shared_ptr<Ulmo::Interpreter> interpreter;
  Ulmo::Session* session = nullptr;  // owned by the interpreter
  Ulmo::Tensor* input = nullptr;     // owned by the session
  Ulmo::Tensor* output = nullptr;    // owned by the session
  std::unique_ptr<Ulmo::Tensor> hostInput;
  std::unique_ptr<Ulmo::Tensor> hostOutput;
};

// From a file (path set, no buffer) or a buffer (no path); width and
// height 0 keep the model's own input size. False when the model, its
// session or its tensors cannot be made.
bool pose_model_load(PoseModelInstance* instance,
                     const char* path,
                     const void* buffer,
                     int64_t bufferSize,
                     const char* name,
                     bool accelerated,
                     int32_t width,
                     int32_t height,
                     int32_t threads);
void pose_instance_input_shape(const PoseModelInstance* instance, int* out);
void pose_instance_output_shape(const PoseModelInstance* instance, int* out);
// RGB pixels of exactly the input size.
void pose_instance_set_input(PoseModelInstance* instance,
                             const uint8_t* pixels,
                             int width,
                             int height);
void pose_instance_run(PoseModelInstance* instance);
void pose_instance_release(PoseModelInstance* instance);
void pose_instance_destroy(PoseModelInstance* instance);

struct PoseModelSlot {
  PoseModelSlot();
  ~PoseModelSlot();  // joins the worker

  int32_t state = -1;  // -1 nothing usable, 0 first active, 1 second active
  std::string path;
  const void* buffer = nullptr;
  int64_t bufferSize = 0;
  std::string name;
  int32_t width = 0;
  int32_t height = 0;
  int32_t threads = 0;
  std::unique_ptr<std::thread> worker;
  std::mutex slotMutex;
  bool firstLoaded = false;
  // Written by the worker once `second` is complete, read by the frame path.
  std::atomic<bool> secondLoaded{false};
  std::unique_ptr<PoseModelInstance> first;
  std::unique_ptr<PoseModelInstance> second;
};

// The two slots; they exist before first use and are reset at exit.
PoseModelSlot* pose_vertical_slot();
PoseModelSlot* pose_horizontal_slot();

void pose_slot_init(PoseModelSlot* slot);
// 1 when the slot holds an instance afterwards (also when it already did:
// nothing is loaded then), 0 when the first instance failed.
int pose_slot_load(PoseModelSlot* slot,
                   const char* path,
                   const void* buffer,
                   int64_t bufferSize,
                   const char* name,
                   int32_t width,
                   int32_t height,
                   int32_t threads);
// Moves to the second instance once the worker has it (printing "switch to
// gpu ulmo compute!"); returns the state.
int pose_slot_switch(PoseModelSlot* slot);
// On the active instance; nothing (zeros, null) without one.
void pose_slot_input_shape(PoseModelSlot* slot, int* out);
void pose_slot_output_shape(PoseModelSlot* slot, int* out);
void pose_slot_set_input(PoseModelSlot* slot,
                         const uint8_t* pixels,
                         int width,
                         int height);
void pose_slot_run(PoseModelSlot* slot);
// The host output (channel-first); valid until the next pose_slot_switch.
float* pose_slot_output_data(PoseModelSlot* slot);
// Releases both instances, joins the worker, state -1.
void pose_slot_reset(PoseModelSlot* slot);

#endif  // POSE_POSE_MODEL_SLOT_H_
