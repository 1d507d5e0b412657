#include "pusher/push_bindings.h"

#include <mutex>

namespace engine {

namespace {

struct Holder {
  std::mutex mutex;
  PushBindings bindings;
};

// Never destroyed: plugin threads may read the bindings at process exit.
Holder& holder() {
  static Holder* const h = new Holder();
  return *h;
}

}  // namespace

void SetPushBindings(const PushBindings& bindings) {
  std::lock_guard<std::mutex> lock(holder().mutex);
  holder().bindings = bindings;
}

PushBindings GetPushBindings() {
  std::lock_guard<std::mutex> lock(holder().mutex);
  return holder().bindings;
}

}  // namespace engine
