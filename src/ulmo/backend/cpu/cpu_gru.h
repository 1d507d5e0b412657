// The CPU execution of RNNSequenceGRU: a gated recurrent unit over a whole
// sequence [T, N, I], forward and optionally backward, one batch entry at a
// time. Weights come in as inputs (gate, candidate and recurrent biases);
// onResize refuses (InputDataError) weight blobs too small for the shapes.
#ifndef ULMO_BACKEND_CPU_CPU_GRU_H_
#define ULMO_BACKEND_CPU_CPU_GRU_H_

namespace Ulmo {

bool registerRNNSequenceGRU();

}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_CPU_GRU_H_
