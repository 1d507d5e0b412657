// Every kernel of the Metal backend's soft device under random grids,
// thread groups, parameter buffers and bound buffer sizes: a kernel may
// compute nonsense from nonsense, but never touches memory outside the
// buffers bound to it (ASan).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "nexa/cg/nexa_metal_context.h"
#include "platform/metal_soft/metal_soft.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  uint32_t Next(uint32_t bound) {
    uint32_t v = 0;
    for (int i = 0; i < 2 && n; ++i, --n)
      v = (v << 8) | *p++;
    return bound ? v % bound : v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nexa_metal::RegisterKernels();
  const auto& names = nexa_metal::KernelNames();
  Reader r{data, size};
  platform::MtlDevice* device = platform::MtlCreateSystemDefaultDevice();
  const std::string& name = names[r.Next(names.size())];
  auto fn = std::make_shared<platform::MtlFunction>();
  fn->name = name;
  fn->fn = platform::MtlFindKernel(name);
  platform::MtlPipelineRef pipeline = device->NewComputePipelineState(fn);
  auto buffer = device->NewCommandQueue()->NewCommandBuffer();
  auto encoder = buffer->NewComputeCommandEncoder();
  encoder->SetComputePipelineState(pipeline);
  const int slots = 1 + static_cast<int>(r.Next(8));
  for (int i = 0; i < slots; ++i) {
    const uint32_t length = r.Next(1024);
    auto b = device->NewBuffer(length, 0);
    auto* bytes = static_cast<uint8_t*>(b->contents());
    for (uint32_t k = 0; k < length && k < 96; ++k)
      bytes[k] = static_cast<uint8_t>(r.Next(256));
    // Any buffer may be bound where a kernel reads its parameters: its
    // first values are folded into -2..9, so that a run stays short (a
    // convolution's work grows with the cube of its extents).
    for (uint32_t k = 0; k + 4 <= std::min<uint32_t>(length, 96); k += 4) {
      int32_t v;
      memcpy(&v, bytes + k, 4);
      v = static_cast<int32_t>(static_cast<uint32_t>(v) % 12) - 2;
      memcpy(bytes + k, &v, 4);
    }
    encoder->SetBuffer(b, 0, static_cast<int>(r.Next(6)));
  }
  const platform::MtlSize groups = {1 + r.Next(4), 1 + r.Next(4),
                                    1 + r.Next(4)};
  const platform::MtlSize threads = {1 + r.Next(16), 1 + r.Next(4),
                                     1 + r.Next(2)};
  encoder->DispatchThreadgroups(groups, threads);
  encoder->EndEncoding();
  buffer->Commit();
  return 0;
}
