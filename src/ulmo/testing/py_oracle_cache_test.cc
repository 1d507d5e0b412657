// The Python references' result cache (TAVO_ORACLE_CACHE): the numeric
// suites, ulmo's first, run once per build and SIMD level, and a cached
// result must never stand in for a different input or script.
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "testing/temp_dir.h"

namespace {

class ScopedCacheFolder {
 public:
  explicit ScopedCacheFolder(const std::string& path) {
    const char* old = getenv("TAVO_ORACLE_CACHE");
    had_ = old != nullptr;
    if (had_)
      old_ = old;
    setenv("TAVO_ORACLE_CACHE", path.c_str(), 1);
  }
  ~ScopedCacheFolder() {
    if (had_)
      setenv("TAVO_ORACLE_CACHE", old_.c_str(), 1);
    else
      unsetenv("TAVO_ORACLE_CACHE");
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(PyOracleCacheTest, SameScriptAndInputsRunOnce) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  test::ScopedTempDir dir;
  ScopedCacheFolder cache(dir.path() + "/cache");
  // Each real run leaves a line in a file outside the oracle's folder.
  const std::string runs = dir.path() + "/runs";
  const std::string script =
      "import numpy as np\n"
      "open('" +
      runs +
      "', 'a').write('run\\n')\n"
      "np.save('y.npy', np.load('x.npy') * 2)\n"
      "np.save('n.npy', np.array([int(np.load('x.npy').size)]))\n";
  auto run = [&](std::vector<float> x, const std::string& text) {
    test::PyOracle py;
    EXPECT_TRUE(py.Put(
        "x", test::NpyArray::Of<float>({static_cast<int64_t>(x.size())}, x)));
    std::string error;
    EXPECT_TRUE(py.Run(text, &error)) << error;
    return py.Get("y").As<float>();
  };
  auto count_runs = [&] {
    const std::string text = test::ReadFileToString(runs);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };

  EXPECT_EQ((std::vector<float>{2, 4}), run({1, 2}, script));
  EXPECT_EQ(1, count_runs());
  // The same again comes from the cache, every output file with it.
  EXPECT_EQ((std::vector<float>{2, 4}), run({1, 2}, script));
  EXPECT_EQ(1, count_runs());
  // Another input, another script: each runs.
  EXPECT_EQ((std::vector<float>{2, 6}), run({1, 3}, script));
  EXPECT_EQ(2, count_runs());
  EXPECT_EQ((std::vector<float>{2, 4}), run({1, 2}, script + "\n"));
  EXPECT_EQ(3, count_runs());

  // A failed run is not kept.
  for (int i = 0; i < 2; ++i) {
    test::PyOracle py;
    EXPECT_FALSE(py.Run("open('" + runs +
                        "', 'a').write('x\\n')\n"
                        "raise SystemExit(3)\n"));
  }
  EXPECT_EQ(5, count_runs());
}

}  // namespace
