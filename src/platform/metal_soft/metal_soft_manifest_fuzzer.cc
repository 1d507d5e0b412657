// Kernel-library files of random bytes: refused unless they are a
// manifest; a loaded one answers name lookups without fault.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/metal_soft/metal_soft.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      "/tmp/metal_soft_manifest_fuzz." + std::to_string(getpid());
  FILE* f = fopen(path.c_str(), "wb");
  if (!f)
    return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  platform::MtlLibraryRef lib =
      platform::MtlCreateSystemDefaultDevice()->NewLibraryWithFile(
          path.c_str());
  const std::string head(reinterpret_cast<const char*>(data),
                         std::min(size, sizeof(platform::kMtlLibraryMagic)));
  if (lib && head.rfind(platform::kMtlLibraryMagic, 0) != 0)
    __builtin_trap();  // only a manifest loads
  if (lib) {
    lib->NewFunctionWithName("conv");
    lib->NewFunctionWithName(nullptr);
  }
  return 0;
}
