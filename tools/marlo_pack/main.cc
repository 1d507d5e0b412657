// marlo_pack: writes a text file (a shader source) as an encoded resource
// file (".marlo", format in src/marlo/engine/encoded_resource.h).
//
//   marlo_pack INPUT OUTPUT
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>

#include "marlo/engine/encoded_resource.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::in | std::ios::binary);
  if (!in) {
    fprintf(stderr, "marlo_pack: cannot read %s\n", argv[1]);
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const std::string packed = marlo::EncodeResource(text.str());
  if (packed.empty()) {
    fprintf(stderr, "marlo_pack: cannot encode %s\n", argv[1]);
    return 1;
  }
  std::ofstream out(argv[2],
                    std::ios::out | std::ios::binary | std::ios::trunc);
  out.write(packed.data(), static_cast<std::streamsize>(packed.size()));
  out.close();
  if (!out) {
    fprintf(stderr, "marlo_pack: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
