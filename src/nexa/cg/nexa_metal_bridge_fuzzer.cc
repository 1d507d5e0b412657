// The Metal bridge under random sequences: inputs bound or not, outputs
// bound in random numbers, reads with random counts, layers made over
// tensors with and without device buffers. Every call returns a code;
// nothing crashes or leaks.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nexa/cg/nexa_cg_layers.h"
#include "nexa/cg/nexa_metal.h"
#include "nexa/cg/nexa_metal_context.h"
#include "platform/metal_soft/metal_soft.h"

// Feeds one input through the Metal bridge twice over: its first bytes shape four tensors, then
// each byte, from the first again, runs one step on them. The high four bits pick the call and the
// low four the tensors, so a short input can mix bindings, reads and layers in odd orders. The
// context is static and serves every input, while state, tensors and layers last for one run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first run only; the process id in the path keeps parallel fuzzers from
  // overwriting each other's manifest.
  static nexa_metal_context* context = [] {
    const std::string path =
        "/tmp/nexa_metal_bridge_fuzz." + std::to_string(getpid());
    platform::MtlWriteLibraryManifest(path, nexa_metal::KernelNames());
    nexa_metal_context* c = nexa_metal_context_create(path.c_str());
    // The file can go at once, since the loaded library is kept for the whole process.
    unlink(path.c_str());
    return c;
  }();
  // The size check also keeps the modulo below from dividing by zero.
  if (!context || size < 2)
    return 0;
  nexa_metal_state* state = nexa_metal_state_create(context);
  std::vector<nexa_tensor*> tensors;
  for (int i = 0; i < 4; ++i) {
    const uint8_t b = data[i % size];
    // Byte 0x25 gives extents 2, 2, 3 and two dimensions, so the 3 goes unused.
    const int32_t e[3] = {1 + (b & 3), 1 + ((b >> 2) & 3), 1 + (b >> 4) % 9};
    tensors.push_back(b & 0x80 ? nexa_tensor_create_header(1 + b % 3, e, 6)
                               : nexa_tensor_create(1 + b % 3, e, 6));
  }
  std::vector<nexa_metal_layer*> layers;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t op = data[i];
    // Both may pick the same tensor: 0x65 runs a unary layer from tensor 1 onto itself.
    nexa_tensor* a = tensors[op % 4];
    nexa_tensor* b = tensors[(op >> 2) % 4];
    switch (op >> 4) {
      case 0:
        nexa_metal_input_bind(a, state);
        break;
      case 1:
        nexa_metal_input_write(a, state);
        break;
      case 2: {
        nexa_tensor* outs[4] = {tensors[0], tensors[1], tensors[2], tensors[3]};
        nexa_metal_outputs_bind(op % 5, outs, state);
        break;
      }
      case 3: {
        nexa_tensor* outs[4] = {tensors[0], tensors[1], tensors[2], tensors[3]};
        nexa_metal_outputs_read(static_cast<int>(op % 7) - 1, outs, state);
        break;
      }
      case 4:
        nexa_metal_tensor_alloc(a, state);
        break;
      case 5:
        nexa_metal_tensor_release(a);
        break;
      case 6:
        layers.push_back(nexa_metal_unary_create(
            b, a, op & 1 ? NEXA_OP_SIGMOID : NEXA_OP_HARDSWISH, state));
        if (layers.back())
          nexa_metal_unary_forward(b, a, layers.back());
        break;
      case 7:
        layers.push_back(nexa_metal_binary_create(
            b, a, tensors[(op + 1) % 4], op & 1 ? NEXA_OP_ADD : NEXA_OP_MUL,
            state));
        if (layers.back())
          nexa_metal_binary_forward(b, a, tensors[(op + 1) % 4], layers.back());
        break;
      case 8:
        // The range ignores the tensors' sizes: 0x8b asks for offset 3, count 4.
        layers.push_back(nexa_metal_copy_create(state, op % 8, op % 5));
        nexa_metal_copy_forward(b, a, layers.back());
        break;
      default: {
        nexa_metal_reshape* r = nexa_metal_reshape_create(b, a, 32, state);
        nexa_metal_reshape_forward(b, a, r);
        nexa_metal_reshape_free(r);
      }
    }
  }
  for (nexa_metal_layer* l : layers)
    nexa_metal_layer_release(l);
  nexa_metal_state_destroy(&state);
  // The shared encoder outlives this state, so pending work is finished before the tensors are
  // freed and the next input starts.
  nexa_metal::ContextOf(context)->flushEncoder(nullptr);
  nexa_metal::ContextOf(context)->commit_net();
  nexa_metal::ContextOf(context)->wait();
  for (nexa_tensor* t : tensors)
    nexa_tensor_free(&t);
  return 0;
}
