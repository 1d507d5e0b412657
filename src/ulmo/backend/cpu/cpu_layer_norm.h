// The CPU execution of LayerNorm: each row of the last k dimensions (or of
// a group) normalised to zero mean and unit variance, then scaled and
// shifted by gamma and beta when both are given with one value per row
// position.
#ifndef ULMO_BACKEND_CPU_CPU_LAYER_NORM_H_
#define ULMO_BACKEND_CPU_CPU_LAYER_NORM_H_

namespace Ulmo {

bool registerLayerNorm();

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_LAYER_NORM_H_
