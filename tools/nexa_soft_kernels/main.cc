// nexa-soft-kernels: writes the kernel-library manifest the Metal backend
// loads on the soft compute device. With it, a detector context given its
// path runs its networks through the Metal layers on the CPU; without it
// (the SDK ships none) they run on the float CPU backend.
//
//   nexa-soft-kernels OUT_FILE
#include <stdio.h>

#include "nexa/cg/nexa_metal_context.h"
#include "platform/metal_soft/metal_soft.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUT_FILE\n", argv[0]);
    return 2;
  }
  if (!platform::MtlWriteLibraryManifest(argv[1], nexa_metal::KernelNames())) {
    fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
