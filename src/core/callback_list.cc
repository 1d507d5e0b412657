#include "core/callback_list.h"

namespace avbase {

void CallbackList::RunAll() {
  // Taken out first: an entry may add to the list while it runs.
  std::vector<std::function<void()>> callbacks;
  callbacks.swap(callbacks_);
  for (auto& callback : callbacks) {
    if (callback)
      callback();
  }
}

}  // namespace avbase
