// The images (executable and shared objects) loaded into the process, as the
// dynamic loader lists them (the mobile OS's dyld image list with its load
// commands; dl_iterate_phdr and the ELF program headers here).
#ifndef PLATFORM_CRASH_SUPPORT_LOADED_IMAGES_H_
#define PLATFORM_CRASH_SUPPORT_LOADED_IMAGES_H_

#include <cstddef>
#include <cstdint>

namespace platform {

struct LoadedImage {
  // The path the loader reports; for the main program (which the loader
  // lists without a name) the executable's path. Valid during the visit.
  const char* path = "";
  // Difference between run-time and link-time addresses.
  uintptr_t load_bias = 0;
  // Link-time address and size of the first executable PT_LOAD segment (the
  // code, the counterpart of a "__TEXT" segment); both 0 when there is none.
  uint64_t exec_vaddr = 0;
  uint64_t exec_size = 0;
  bool is64 = false;
  // e_type of the ELF header (ET_EXEC, ET_DYN, ...); 0 when unreadable.
  int elf_type = 0;
  // The GNU build-id note's bytes (null and 0 when the image has none);
  // valid during the visit.
  const uint8_t* build_id = nullptr;
  size_t build_id_size = 0;
};

// Calls `visit` for each loaded image in the loader's order until it returns
// false. Allocates nothing; takes the loader's list lock, as any walk of the
// list must.
using LoadedImageVisitor = bool (*)(const LoadedImage& image, void* context);
void ForEachLoadedImage(LoadedImageVisitor visit, void* context);

}  // namespace platform

#endif  // PLATFORM_CRASH_SUPPORT_LOADED_IMAGES_H_
