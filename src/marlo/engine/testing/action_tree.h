// Measures a built action tree without recursion (the fuzzers' check that
// no document builds a tree deeper or larger than the loader's caps allow).
#ifndef MARLO_ENGINE_TESTING_ACTION_TREE_H_
#define MARLO_ENGINE_TESTING_ACTION_TREE_H_

#include <stddef.h>

#include <utility>
#include <vector>

#include "marlo/component/finite_time_component.h"

namespace marlo {

struct ActionTreeSize {
  size_t components = 0;
  size_t depth = 0;
};

inline ActionTreeSize MeasureActionTree(FiniteTimeComponent* top) {
  ActionTreeSize size;
  std::vector<std::pair<FiniteTimeComponent*, size_t>> pending;
  if (top)
    pending.emplace_back(top, 1);
  while (!pending.empty()) {
    auto [action, depth] = pending.back();
    pending.pop_back();
    ++size.components;
    if (depth > size.depth)
      size.depth = depth;
    if (Component::IsKindOf(action, PairActionComponent::TypeId())) {
      auto* pair = static_cast<PairActionComponent*>(action);
      for (FiniteTimeComponent* child : {pair->first(), pair->second()}) {
        if (child)
          pending.emplace_back(child, depth + 1);
      }
    } else if (Component::IsKindOf(action, RepeatComponent::TypeId())) {
      if (FiniteTimeComponent* inner =
              static_cast<RepeatComponent*>(action)->inner())
        pending.emplace_back(inner, depth + 1);
    }
  }
  return size;
}

}  // namespace marlo

#endif  // MARLO_ENGINE_TESTING_ACTION_TREE_H_
