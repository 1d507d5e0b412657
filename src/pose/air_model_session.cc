/*
 * Builds a ready-to-run session from a model file or buffer and moves floats between host memory
 * and that session around an inference. The expected order is load, read the shapes, write through
 * the input pointer, run, then read through the output pointer. A load that gets past its argument
 * check, and a release, replace or drop the session and both host tensors together, so data
 * pointers fetched earlier must be fetched again.
 */
#include "pose/air_model_session.h"

#include <cstring>

#include "platform/foundation/autorelease_scope.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/tensor.h"

air_model_session::air_model_session() = default;

air_model_session::~air_model_session() {
  air_model_release(this);
}

bool air_model_load(air_model_session* holder,
                    const char* path,
                    const void* buffer,
                    size_t size) {
  if (!holder)
    return false;
  Ulmo::Interpreter* loaded = nullptr;
  if (size == 0 && path && !buffer)
    loaded = Ulmo::Interpreter::createFromFile(path);
  else if (!path && buffer && size > 0)
    loaded = Ulmo::Interpreter::createFromBuffer(buffer, size);
  else
    return holder->session != nullptr;
  // The session of a model being replaced must not outlive its holder.
  air_model_release(holder);
  // The holder takes ownership before the null check, so the failure exits below can leave the
  // clean-up to air_model_release.
  holder->interpreter.reset(loaded);
  if (!loaded)
    return false;

  Ulmo::BackendSettings settings;  // memory, power, precision: normal
  Ulmo::SessionConfig config;
  config.type = 1;  // asked for as on the phone; falls back to the CPU
  config.numThread = 4;
  config.pathMode = 0;
  config.backupType = 0;
  // The config holds just the address of settings, which therefore has to be alive while
  // createSession reads it.
  config.backendConfig = &settings;
  holder->session = loaded->createSession(config);
  if (!holder->session) {
    air_model_release(holder);
    return false;
  }
  holder->input = loaded->getSessionInput(holder->session, nullptr);
  holder->output = loaded->getSessionOutput(holder->session, nullptr);
  if (!holder->input || !holder->output) {
    air_model_release(holder);
    return false;
  }
  // The fixed layouts are what callers index by. In the channel-first output, channel c starts at
  // c * H * W, so channel 1 of a 5 x 3 mask starts at float 15.
  holder->hostOutput =
      std::make_unique<Ulmo::Tensor>(holder->output, Ulmo::Tensor::CAFFE, true);
  holder->hostInput = std::make_unique<Ulmo::Tensor>(
      holder->input, Ulmo::Tensor::TENSORFLOW, true);
  // Tested before the memsets because size() becomes an unsigned length there, and a negative
  // value would turn into a huge one.
  if (!holder->hostOutput->buffer() || !holder->hostInput->buffer() ||
      holder->hostOutput->size() <= 0 || holder->hostInput->size() <= 0) {
    air_model_release(holder);
    return false;
  }
  // A run that fails leaves defined values behind, never heap garbage.
  std::memset(holder->hostOutput->buffer(), 0, holder->hostOutput->size());
  std::memset(holder->hostInput->buffer(), 0, holder->hostInput->size());
  return true;
}

namespace {

// Zeros are written first, so the early return still leaves a defined answer. A channel-last
// tensor with lengths 1, 3, 5, 3 comes out as 1, 3, 3, 5.
void TensorShape(const Ulmo::Tensor* tensor, int* shape) {
  if (!shape)
    return;
  shape[0] = shape[1] = shape[2] = shape[3] = 0;
  if (!tensor || tensor->dimensions() < 4)
    return;
  shape[0] = tensor->length(0);
  if (tensor->dimensionType() == Ulmo::Tensor::TENSORFLOW) {
    shape[1] = tensor->length(3);
    shape[2] = tensor->length(1);
    shape[3] = tensor->length(2);
  } else {
    shape[1] = tensor->length(1);
    shape[2] = tensor->length(2);
    shape[3] = tensor->length(3);
  }
}

}  // namespace

void air_model_input_shape(const air_model_session* holder, int* shape) {
  TensorShape(holder ? holder->input : nullptr, shape);
}

void air_model_output_shape(const air_model_session* holder, int* shape) {
  TensorShape(holder ? holder->output : nullptr, shape);
}

float* air_model_input_data(air_model_session* holder) {
  return holder && holder->hostInput ? holder->hostInput->host<float>()
                                     : nullptr;
}

float* air_model_output_data(air_model_session* holder) {
  return holder && holder->hostOutput ? holder->hostOutput->host<float>()
                                      : nullptr;
}

bool air_model_run(air_model_session* holder) {
  // A non-null session implies a non-null interpreter, input and output, because a load that
  // misses one of them releases everything.
  if (!holder || !holder->session || !holder->hostInput || !holder->hostOutput)
    return false;
  [[maybe_unused]] platform::AutoreleaseScope scope;
  if (!holder->input->copyFromHostTensor(holder->hostInput.get()))
    return false;
  const Ulmo::ErrorCode code = holder->interpreter->runSession(holder->session);
  // The copy comes before the run's code is judged, so a false result can still come with changed
  // host output.
  if (!holder->output->copyToHostTensor(holder->hostOutput.get()))
    return false;
  return code == Ulmo::Success;
}

void air_model_release(air_model_session* holder) {
  if (!holder)
    return;
  // The session is released through its interpreter, so this has to come before the interpreter is
  // dropped.
  if (holder->session && holder->interpreter)
    holder->interpreter->releaseSession(holder->session);
  if (holder->interpreter)
    holder->interpreter->releaseModel();
  // Cleared pointers make a second call do nothing, which the destructor relies on after an
  // explicit release.
  holder->session = nullptr;
  holder->input = nullptr;
  holder->output = nullptr;
  holder->hostOutput.reset();
  holder->hostInput.reset();
  holder->interpreter.reset();
}
