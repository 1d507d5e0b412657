/*
 * Walks the ELF objects loaded in the process and hands the visitor a description of each, taken
 * from the program headers already in memory. ForEachLoadedImage keeps the walk's state on its
 * stack and passes it through dl_iterate_phdr to VisitObject. Nothing is copied for the visitor:
 * path and build id point into existing memory.
 */
#include "platform/crash_support/loaded_images.h"

#include <elf.h>
#include <limits.h>
#include <link.h>
#include <string.h>
#include <unistd.h>

namespace platform {
namespace {

struct WalkState {
  LoadedImageVisitor visit;
  void* context;
  bool stopped;
  // The main program's path points here, so it is valid only until ForEachLoadedImage returns.
  char exe_path[PATH_MAX];
};

// Finds the NT_GNU_BUILD_ID note in a PT_NOTE segment.
bool FindBuildId(const uint8_t* notes,
                 size_t size,
                 const uint8_t** id,
                 size_t* id_size) {
  size_t offset = 0;
  while (offset + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) header;
    // Copied out because the note may not be aligned for direct access.
    memcpy(&header, notes + offset, sizeof(header));
    const size_t name_offset = offset + sizeof(header);
    // Name and descriptor are each padded to 4 bytes. With a name of 4 and an id of 20 bytes, a
    // note at 0 has its id at 16 and the next note at 36.
    const size_t desc_offset = name_offset + ((header.n_namesz + 3) & ~3u);
    const size_t next = desc_offset + ((header.n_descsz + 3) & ~3u);
    if (next > size || next <= offset)
      return false;
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
        memcmp(notes + name_offset, "GNU", 4) == 0) {
      *id = notes + desc_offset;
      *id_size = header.n_descsz;
      return true;
    }
    offset = next;
  }
  return false;
}

int VisitObject(struct dl_phdr_info* info, size_t, void* data) {
  auto* state = static_cast<WalkState*>(data);
  LoadedImage image;
  image.load_bias = info->dlpi_addr;
  if (info->dlpi_name && info->dlpi_name[0]) {
    image.path = info->dlpi_name;
  } else {
    // Looked up once and kept for the walk. readlink adds no terminator, hence the spare byte.
    if (state->exe_path[0] == '\0') {
      ssize_t n = readlink("/proc/self/exe", state->exe_path,
                           sizeof(state->exe_path) - 1);
      state->exe_path[n > 0 ? n : 0] = '\0';
    }
    image.path = state->exe_path;
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && ph.p_offset == 0 && image.elf_type == 0) {
      // The segment at file offset 0 maps the ELF header.
      const auto* header =
          reinterpret_cast<const ElfW(Ehdr)*>(info->dlpi_addr + ph.p_vaddr);
      if (memcmp(header->e_ident, ELFMAG, SELFMAG) == 0) {
        image.elf_type = header->e_type;
        image.is64 = header->e_ident[EI_CLASS] == ELFCLASS64;
      }
    }
    // Takes the first executable segment only. The address is stored without the load bias, which
    // must be added to get the one in memory.
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) && image.exec_size == 0) {
      image.exec_vaddr = ph.p_vaddr;
      image.exec_size = ph.p_memsz;
    }
    // An object may have several note segments, so the search goes on until one yields an id.
    if (ph.p_type == PT_NOTE && !image.build_id) {
      FindBuildId(
          reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr),
          ph.p_memsz, &image.build_id, &image.build_id_size);
    }
  }
  if (!state->visit(image, state->context)) {
    state->stopped = true;
    // A nonzero return makes dl_iterate_phdr stop.
    return 1;
  }
  return 0;
}

}  // namespace

void ForEachLoadedImage(LoadedImageVisitor visit, void* context) {
  WalkState state;
  state.visit = visit;
  state.context = context;
  state.stopped = false;
  state.exe_path[0] = '\0';
  dl_iterate_phdr(&VisitObject, &state);
}

}  // namespace platform
