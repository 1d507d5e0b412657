// The holder of the segmentation model: one Ulmo interpreter with one
// session, its first input and output, and host-side float copies of both
// (input channel-last, output channel-first) that the runtime fills and
// reads around each run.
#ifndef POSE_AIR_MODEL_SESSION_H_
#define POSE_AIR_MODEL_SESSION_H_

#include <cstddef>
#include <memory>

namespace Ulmo {
class Interpreter;
class Session;
class Tensor;
}  // namespace Ulmo

struct air_model_session {
  air_model_session();
  ~air_model_session();  // releases what is still held

  std::shared_ptr<Ulmo::Interpreter> interpreter;
  Ulmo::Session* session = nullptr;
  Ulmo::Tensor* input = nullptr;   // owned by the session
  Ulmo::Tensor* output = nullptr;  // owned by the session
  std::unique_ptr<Ulmo::Tensor> hostOutput;
  std::unique_ptr<Ulmo::Tensor> hostInput;
};

// From a file (path set, buffer null, size 0) or a buffer (path null,
// buffer and size set); any other combination keeps the held model. True
// when a session with an input and an output is ready (a failed load
// leaves the holder empty).
bool air_model_load(air_model_session* holder,
                    const char* path,
                    const void* buffer,
                    size_t size);
// (N, C, H, W) of the input or output tensor by its dimension type; zeros
// without a session or for a tensor of fewer than 4 dimensions.
void air_model_input_shape(const air_model_session* holder, int* shape);
void air_model_output_shape(const air_model_session* holder, int* shape);
float* air_model_input_data(air_model_session* holder);
float* air_model_output_data(air_model_session* holder);
// Host input -> session, one inference, session -> host output. False when
// there is no session or a copy or the run fails.
bool air_model_run(air_model_session* holder);
// Releases the session, the model and the host tensors.
void air_model_release(air_model_session* holder);

#endif  // POSE_AIR_MODEL_SESSION_H_
