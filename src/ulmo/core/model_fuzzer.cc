// Model verification and the sanity pass over arbitrary bytes: every input
// is refused (with one printed line when the sanity pass refuses it) or
// accepted, and nothing reads outside the buffer. Run with
// -close_fd_mask=1 to keep the refusal lines off the terminal.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Models are read into 64-byte aligned memory, as the interpreter does.
  void* buffer = Ulmo::allocAligned(size ? size : 1);
  if (!buffer)
    return 0;
  if (size)
    std::memcpy(buffer, data, size);
  if (Ulmo::verifyNetBuffer(buffer, size))
    Ulmo::checkNetSanity(Ulmo::GetNet(buffer));
  Ulmo::freeAligned(buffer);
  return 0;
}
