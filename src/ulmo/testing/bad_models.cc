/*
 * Carries model seeds between memory, disk and a session. One function runs a seed through load,
 * session creation, zeroed inputs and the run, reducing the outcome to an error code. The other
 * two read a seed from the corpus folder and write a list of seeds to a folder named by the
 * environment.
 */
#include "ulmo/testing/bad_models.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "ulmo/core/interpreter.h"
#include "ulmo/core/session.h"

namespace Ulmo {
namespace testkit {

ErrorCode RunModelSeed(const ModelSeed& seed) {
  std::unique_ptr<Interpreter> net(
      Interpreter::createFromBuffer(seed.second.data(), seed.second.size()));
  if (!net)
    return NotResized;
  SessionConfig config;
  config.numThread = 2;
  Session* session = net->createSession(config);
  if (!session)
    return NotResized;
  for (const auto& [name, tensor] : session->getInputAll()) {
    // Inputs without memory or with no bytes are skipped, so memset is not handed a null pointer.
    if (tensor->buffer() && tensor->size() > 0)
      std::memset(tensor->buffer(), 0, tensor->size());
  }
  return net->runSession(session);
}

ModelSeed ReadCorpusSeed(const std::string& schema, const std::string& name) {
  const std::filesystem::path path =
      std::filesystem::path(schema).parent_path() / "session_fuzzer_corpus" /
      name;
  std::ifstream in(path, std::ios::binary);
  // A stream that failed to open yields no characters, which gives the empty byte vector.
  return {name, std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>())};
}

bool WriteModelSeeds(const std::vector<ModelSeed>& seeds) {
  const char* folder = std::getenv("ULMO_FUZZ_SEEDS");
  if (!folder)
    return false;
  for (const ModelSeed& seed : seeds) {
    std::ofstream out(std::string(folder) + "/" + seed.first, std::ios::binary);
    out.write(reinterpret_cast<const char*>(seed.second.data()),
              static_cast<std::streamsize>(seed.second.size()));
    if (!out)
      return false;
  }
  return true;
}

}  // namespace testkit
}  // namespace Ulmo
