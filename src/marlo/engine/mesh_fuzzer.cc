// libFuzzer target for the mesh text readers. The first byte picks the
// vertex or the triangle reader; the rest is the file. Every entry read
// comes from a line of the file: no more than the file has lines.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "marlo/engine/common.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  // One scratch file per fuzzer process, removed when the process exits.
  static const struct Scratch {
    Scratch()
        : path("/tmp/marlo_mesh_fuzz_" + std::to_string(getpid()) + ".txt") {}
    ~Scratch() { unlink(path.c_str()); }
    std::string path;
  } scratch;
  const std::string& path = scratch.path;
  static marlo::FileUtil* util = [] {
    static FILE* quiet = fopen("/dev/null", "w");
    marlo::SetLogConsole(quiet);
    auto* u = new marlo::FileUtil();
    u->SetDefaultRoot("/");
    return u;
  }();
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  const size_t lines = std::count(text.begin(), text.end(), '\n') + 1;
  if (data[0] & 1) {
    std::vector<marlo::Vec4> list;
    if (marlo::LoadFloat3List(util, path, &list) > lines)
      abort();
    for (const marlo::Vec4& v : list) {
      if (v.w != 1)
        abort();
    }
  } else {
    std::vector<uint16_t> list;
    const size_t n = marlo::LoadInt3List(util, path, &list);
    if (n != list.size() || n % 3 || n / 3 > lines)
      abort();
  }
  return 0;
}
