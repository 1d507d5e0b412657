// The inference engine's entry point: one verified model, turned into
// sessions that are resized and run on demand.
//
//   std::shared_ptr<Ulmo::Interpreter> net(
//       Ulmo::Interpreter::createFromFile("model.ulmo"));
//   Ulmo::SessionConfig config;              // forward type 0 (CPU)
//   config.numThread = 4;
//   Ulmo::Session* session = net->createSession(config);
//   Ulmo::Tensor* input = net->getSessionInput(session, nullptr);
//   net->resizeTensor(input, {1, 3, height, width});
//   net->resizeSession(session);
//   input->copyFromHostTensor(&host);        // per frame, before each run
//   net->runSession(session);
//   net->getSessionOutput(session, nullptr)->copyToHostTensor(&result);
//
// Sessions plan their inputs' memory like any other tensor's (input mode
// 2): once a run has read an input, its memory may hold later results of
// the same run. Copy the inputs again before every runSession, also to run
// the same data twice; only the outputs keep their values after a run.
//
// Every failure prints one line and answers null, false or an error code.
#ifndef ULMO_CORE_INTERPRETER_H_
#define ULMO_CORE_INTERPRETER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ulmo/core/backend.h"
#include "ulmo/core/schedule.h"

namespace Ulmo {

class Session;
class Tensor;
struct InterpreterContent;

class Interpreter {
 public:
  static Interpreter* createFromFile(const char* file);
  // Copies the bytes.
  static Interpreter* createFromBuffer(const void* buffer, size_t size);
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Names the cache file (kept whatever happens) and loads it; the first
  // min(keySize, model length) bytes of the file are the key.
  void setCacheFile(const char* cacheFile, size_t keySize = 128);

  // The session's input tensors are planned in its working memory: a run
  // reuses their memory once it has read them (see the top of this file).
  Session* createSession(const SessionConfig& config);
  Session* createMultiPathSession(const std::vector<SessionConfig>& configs);
  Session* createSessionWithRuntime(const std::vector<SessionConfig>& configs,
                                    const RuntimeInfo& runtime);
  static RuntimeInfo createRuntime(const std::vector<SessionConfig>& configs);
  // True when `session` was this interpreter's; it is destroyed.
  bool releaseSession(Session* session);
  // Drops the interpreter's hold on the model bytes (kept for static
  // models); sessions made before keep their own hold and go on running.
  void releaseModel();

  // 0, or 3 while the session waits for a resize. Reads the inputs as they
  // were copied in and leaves them undefined: copy every input again before
  // the next run, even when its values are the same.
  ErrorCode runSession(Session* session) const;
  void resizeSession(Session* session);
  // Null name: the first in byte-wise name order.
  Tensor* getSessionInput(const Session* session, const char* name);
  Tensor* getSessionOutput(const Session* session, const char* name);
  // New extents mark the tensor's session for a resize. More than 6
  // extents, a negative one or a size above INT32_MAX bytes is refused
  // with a line, the tensor unchanged.
  void resizeTensor(Tensor* tensor, const std::vector<int>& dims);
  void resizeTensor(Tensor* tensor,
                    int batch,
                    int channel,
                    int height,
                    int width);

 private:
  static Interpreter* createFromModelBuffer(InterpreterContent* content);
  explicit Interpreter(InterpreterContent* content);
  bool writeCacheFile(const void* buffer, size_t size) const;

  InterpreterContent* content_;
};

}  // namespace Ulmo

#endif  // ULMO_CORE_INTERPRETER_H_
