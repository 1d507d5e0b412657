// The undo list of a multi-step start: one entry per step that succeeded.
// A failure runs the list; a success clears it without running it.
#ifndef CORE_CALLBACK_LIST_H_
#define CORE_CALLBACK_LIST_H_

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace avbase {

class CallbackList {
 public:
  void push_back(std::function<void()> callback) {
    callbacks_.push_back(std::move(callback));
  }
  // Calls every entry in insertion order (the first step added is undone
  // first), then empties the list. Entries added while it runs are kept for
  // a later RunAll.
  void RunAll();
  void clear() { callbacks_.clear(); }
  bool empty() const { return callbacks_.empty(); }
  size_t size() const { return callbacks_.size(); }

 private:
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace avbase

#endif  // CORE_CALLBACK_LIST_H_
