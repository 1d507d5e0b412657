// Every committed session fuzzer seed, cut to half and to nine tenths of
// its bytes, is loaded and run under the fuzzer's budget: each ends in a
// code, never a fault (the sanitizers watch the rest).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/session.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_session_fuzzer_seeds {

ErrorCode RunUnderFuzzBudget(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<Interpreter> net(
      Interpreter::createFromBuffer(bytes.data(), bytes.size()));
  if (!net)
    return NotResized;
  SessionConfig config;
  config.numThread = 2;
  // The session fuzzer's budget.
  config.budget.memoryBytes = int64_t{64} << 20;
  config.budget.loopWork = int64_t{1} << 26;
  config.budget.foldMillionOps = 64.0;
  Session* session = net->createSession(config);
  if (!session)
    return NotResized;
  for (const auto& [name, tensor] : session->getInputAll()) {
    if (tensor->buffer() && tensor->size() > 0)
      std::memset(tensor->buffer(), 0, tensor->size());
  }
  return net->runSession(session);
}

TEST(SessionFuzzerSeedsTest, TruncatedSeedsEndInACode) {
  const std::filesystem::path corpus =
      std::filesystem::path(TAVO_ULMO_SCHEMA).parent_path() /
      "session_fuzzer_corpus";
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (entry.is_regular_file())
      seeds.push_back(entry.path());
  }
  std::sort(seeds.begin(), seeds.end());
  ASSERT_FALSE(seeds.empty()) << corpus;
  testing::internal::CaptureStdout();
  int runs = 0;
  for (const auto& path : seeds) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    for (const int tenths : {5, 9}) {
      SCOPED_TRACE(path.filename().string() + " at " +
                   std::to_string(tenths * 10) + "%");
      RunUnderFuzzBudget(testkit::truncated(bytes, bytes.size() * tenths / 10));
      ++runs;
    }
  }
  testing::internal::GetCapturedStdout();
  RecordProperty("runs", runs);
}

}  // namespace test_session_fuzzer_seeds
}  // namespace Ulmo
