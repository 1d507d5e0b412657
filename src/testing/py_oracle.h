// numpy (and torch) as test oracles: a suite writes its inputs as .npy files
// into a temporary folder, runs one script once with Debian's own python3
// (at its absolute install path, so no other interpreter on PATH answers),
// and reads the script's .npy results back.
//
//   TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
//   test::PyOracle py;
//   py.Put("x", values, {rows, cols});
//   std::string error;
//   ASSERT_TRUE(py.Run("import numpy as np\n"
//                      "np.save('y.npy', np.load('x.npy').sum(axis=0))\n",
//                      &error)) << error;
//   std::vector<double> y = py.Get("y");
//
// The script runs with the folder as its working directory. Free of the test
// framework (benchmarks and tools may use it).
#ifndef TESTING_PY_ORACLE_H_
#define TESTING_PY_ORACLE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace test {

class PyOracle {
 public:
  // Debian's interpreter.
  static constexpr const char kPython[] = "/usr/bin/python3";

  // Empty when the interpreter runs and finds every module, else why not
  // (for TAVO_REQUIRE_PEERS). The answer is cached per module list.
  static std::string MissingReason(const std::vector<std::string>& modules);

  PyOracle();
  PyOracle(const PyOracle&) = delete;
  PyOracle& operator=(const PyOracle&) = delete;

  // Writes <name>.npy: little-endian float64 (Put), float32 (PutFloat32) or
  // uint8 (PutBytes), C order, with `shape` (its product must equal the
  // number of values).
  void Put(const std::string& name,
           const std::vector<double>& values,
           const std::vector<int64_t>& shape);
  void PutFloat32(const std::string& name,
                  const std::vector<float>& values,
                  const std::vector<int64_t>& shape);
  void PutBytes(const std::string& name,
                const std::vector<uint8_t>& values,
                const std::vector<int64_t>& shape);

  // Runs `script`; false with python's standard error in `error` when it
  // exits non-zero.
  bool Run(const std::string& script, std::string* error);

  // Reads <name>.npy written by the script (float64, float32, int32, int64,
  // uint8 or bool, C order), as doubles; empty when it is missing or in
  // another format. `shape` receives its shape when given.
  std::vector<double> Get(const std::string& name,
                          std::vector<int64_t>* shape = nullptr) const;

  const std::string& dir() const { return dir_.path(); }

 private:
  void Write(const std::string& name,
             const char* descr,
             const void* data,
             size_t bytes,
             const std::vector<int64_t>& shape);

  ScopedTempDir dir_;
};

}  // namespace test

#endif  // TESTING_PY_ORACLE_H_
