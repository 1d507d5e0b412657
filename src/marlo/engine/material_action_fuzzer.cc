// libFuzzer target for the timed-action grammar: the input is one action
// object as JSON. Whatever it holds, the builder stays within its depth and
// size caps, and the tree it builds runs on a node for a few frames.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "marlo/component/finite_time_component.h"
#include "marlo/engine/media_ai_sticker.h"
#include "marlo/engine/node.h"
#include "marlo/engine/testing/action_tree.h"
#include "marlo/engine/testing/test_entry.h"

using marlo::MediaAISticker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static marlo::TestEntry* entry = [] {
    marlo::SetLogConsole(fopen("/dev/null", "w"));
    return new marlo::TestEntry();
  }();
  marlo::ActionBuildStats stats;
  marlo::SharedRef<marlo::FiniteTimeComponent> action =
      MediaAISticker::CreateActionFromText(
          std::string(reinterpret_cast<const char*>(data), size), entry,
          &stats);
  if (stats.max_depth > MediaAISticker::kMaxActionDepth ||
      stats.actions > MediaAISticker::kMaxActionsPerTree)
    abort();
  if (!action)
    return 0;
  // Each action object adds itself and at most one pair or zero delay.
  const marlo::ActionTreeSize tree = marlo::MeasureActionTree(action.get());
  if (tree.components > 3u * MediaAISticker::kMaxActionsPerTree + 2 ||
      tree.depth > tree.components)
    abort();
  marlo::SharedRef<marlo::Node> node = marlo::Node::Create(entry);
  node->AddComponent(action);
  for (int frame = 0; frame < 4; ++frame) {
    node->Tick(true, 0.25f);
    node->Update();
  }
  return 0;
}
