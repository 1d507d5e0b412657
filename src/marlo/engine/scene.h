// The root of the effects scene tree, set on the engine by the engine front.
#ifndef MARLO_ENGINE_SCENE_H_
#define MARLO_ENGINE_SCENE_H_

#include "marlo/engine/node.h"

namespace marlo {

class Scene : public Node {};

}  // namespace marlo

#endif  // MARLO_ENGINE_SCENE_H_
