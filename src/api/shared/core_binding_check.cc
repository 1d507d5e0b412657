// The software H.264 wrapper inside libtavo.so calls the encoder core built
// into the same library, never the system's other H.264 library, which
// exports a creation function of the same source name. Run with that
// library preloaded (ctest does), so that its function is in the global
// scope when the wrapper's call is looked at:
//
//   LD_PRELOAD=libopenh264.so.7 tavo_core_binding_check
//
// The library's own symbol table gives where the core's creation function
// and the wrapper's InitEncode lie; `dladdr` must place the function inside
// libtavo, and InitEncode's direct call must land on it.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "api/pusher/tavo_live_push_error.h"

namespace {

int g_binding_failures = 0;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    fprintf(stderr, "core_binding_check: %s\n", what.c_str());
    ++g_binding_failures;
  }
}

struct LocalSymbol {
  std::string name;
  uint64_t value = 0;  // offset from the load base
  uint64_t size = 0;
};

// Function symbols of the file's full symbol table (.symtab holds the
// hidden ones, which the dynamic table does not).
std::vector<LocalSymbol> FunctionSymbols(std::string_view file) {
  std::vector<LocalSymbol> out;
  if (file.size() < sizeof(Elf64_Ehdr))
    return out;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
      eh->e_ident[EI_CLASS] != ELFCLASS64 ||
      eh->e_shoff + uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr) > file.size())
    return out;
  const auto* sh =
      reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum)
      continue;
    const Elf64_Shdr& strtab = sh[sh[i].sh_link];
    if (sh[i].sh_offset + sh[i].sh_size > file.size() ||
        strtab.sh_offset + strtab.sh_size > file.size())
      continue;
    const auto* syms =
        reinterpret_cast<const Elf64_Sym*>(file.data() + sh[i].sh_offset);
    const size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
    for (size_t s = 0; s < count; ++s) {
      if (ELF64_ST_TYPE(syms[s].st_info) != STT_FUNC || syms[s].st_value == 0 ||
          syms[s].st_name >= strtab.sh_size)
        continue;
      const char* name = file.data() + strtab.sh_offset + syms[s].st_name;
      out.push_back(
          {std::string(name, strnlen(name, strtab.sh_size - syms[s].st_name)),
           syms[s].st_value, syms[s].st_size});
    }
  }
  return out;
}

}  // namespace

int main() {
  Dl_info self{};
  Check(dladdr(reinterpret_cast<void*>(&TavoLivePushErrorText), &self) != 0 &&
            self.dli_fname && self.dli_fbase,
        "dladdr finds no libtavo");
  if (g_binding_failures)
    return 1;
  const std::string lib = self.dli_fname;
  const auto base = reinterpret_cast<uintptr_t>(self.dli_fbase);
  // Mapped, not read: a sanitizer build of the library is large.
  std::vector<LocalSymbol> symbols;
  const int fd = open(lib.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      symbols = FunctionSymbols({static_cast<const char*>(map), size});
      munmap(map, size);
    }
  }
  if (fd >= 0)
    close(fd);
  Check(!symbols.empty(), lib + " has no symbol table (stripped?)");

  // The core's creation function: a C++ name in the encoder's namespace.
  const LocalSymbol* create = nullptr;
  std::vector<const LocalSymbol*> init_encode;
  for (const LocalSymbol& s : symbols) {
    // Whole functions only, not their split-off cold parts.
    if (s.name.find('.') != std::string::npos)
      continue;
    if (s.name.find("20WelsCreateSVCEncoderEPP") != std::string::npos)
      create = &s;
    if (s.name.find("OpenH264EncoderImpl10InitEncode") != std::string::npos)
      init_encode.push_back(&s);
  }
  Check(create != nullptr, "no encoder creation function in " + lib);
  Check(!init_encode.empty(), "no wrapper InitEncode in " + lib);
  if (g_binding_failures)
    return 1;

  const uintptr_t create_at = base + create->value;
  Dl_info where{};
  Check(dladdr(reinterpret_cast<void*>(create_at), &where) != 0 &&
            where.dli_fname && lib == where.dli_fname &&
            where.dli_fbase == self.dli_fbase,
        "the creation function lies outside " + lib + " (in " +
            (where.dli_fname ? where.dli_fname : "nothing") + ")");

  // The preloaded library's function is there, elsewhere.
  void* foreign = dlsym(RTLD_DEFAULT, "WelsCreateSVCEncoder");
  if (foreign) {
    Dl_info theirs{};
    Check(dladdr(foreign, &theirs) != 0 && theirs.dli_fname &&
              lib != theirs.dli_fname &&
              reinterpret_cast<uintptr_t>(foreign) != create_at,
          "the global creation function is libtavo's own (exported?)");
    printf("foreign WelsCreateSVCEncoder in %s\n", theirs.dli_fname);
  } else if (getenv("CI")) {
    Check(false, "the other H.264 library was not preloaded");
  }

#if defined(__x86_64__)
  // InitEncode's direct call (E8 rel32) reaches the function inside
  // libtavo: resolved when the library was linked, not through a slot the
  // loader fills.
  bool called = false;
  for (const LocalSymbol* fn : init_encode) {
    const auto* code = reinterpret_cast<const uint8_t*>(base + fn->value);
    for (uint64_t at = 0; at + 5 <= fn->size && !called; ++at) {
      if (code[at] != 0xE8)
        continue;
      int32_t rel;
      memcpy(&rel, code + at + 1, sizeof(rel));
      const uintptr_t target = reinterpret_cast<uintptr_t>(code + at + 5) +
                               static_cast<intptr_t>(rel);
      called = target == create_at;
    }
  }
  Check(called,
        "the wrapper's InitEncode has no direct call to the "
        "creation function inside libtavo");
#endif
  if (g_binding_failures == 0)
    printf("WelsCreateSVCEncoder the wrapper calls: %s+0x%llx\n", lib.c_str(),
           static_cast<unsigned long long>(create->value));
  return g_binding_failures == 0 ? 0 : 1;
}
