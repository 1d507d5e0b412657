// A Python/numpy reference for tests: arrays go to .npy files in a
// temporary folder, one script per suite runs over them with Debian's own
// interpreter (/usr/bin/python3: the first python3 on PATH may be another
// installation without numpy), and its results come back from .npy files.
// One interpreter start per suite, not per case.
//
//   TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
//   test::PyOracle py;
//   py.Put("x", test::NpyArray::Of<float>({2, 3}, values));
//   ASSERT_TRUE(py.Run("import numpy as np\n"
//                      "np.save('y.npy', np.load('x.npy').T.copy())\n"));
//   std::vector<float> y = py.Get("y").As<float>();
//
// No test framework here: benchmarks and tools may use it too.
#ifndef TESTING_PY_ORACLE_H_
#define TESTING_PY_ORACLE_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace test {

class ScopedTempDir;

// A little-endian, C-ordered numpy array: dtype descr ("<f4", "<i4", "<i2",
// "|i1", "|u1", "<u2", "<f8", "<i8"), shape and raw bytes.
struct NpyArray {
  std::string descr;
  std::vector<int64_t> shape;
  std::vector<uint8_t> bytes;

  template <typename T>
  static const char* DescrOf() {
    if constexpr (std::is_same_v<T, float>)
      return "<f4";
    else if constexpr (std::is_same_v<T, double>)
      return "<f8";
    else if constexpr (std::is_same_v<T, int64_t>)
      return "<i8";
    else if constexpr (std::is_same_v<T, int32_t>)
      return "<i4";
    else if constexpr (std::is_same_v<T, int16_t>)
      return "<i2";
    else if constexpr (std::is_same_v<T, uint16_t>)
      return "<u2";
    else if constexpr (std::is_same_v<T, int8_t>)
      return "|i1";
    else
      return "|u1";
  }

  template <typename T>
  static NpyArray Of(std::vector<int64_t> shape, const std::vector<T>& data) {
    NpyArray a;
    a.descr = DescrOf<T>();
    a.shape = std::move(shape);
    a.bytes.resize(data.size() * sizeof(T));
    if (!data.empty())
      std::memcpy(a.bytes.data(), data.data(), a.bytes.size());
    return a;
  }

  // The values; empty when the element width does not match T.
  template <typename T>
  std::vector<T> As() const {
    if (descr != DescrOf<T>() || bytes.size() % sizeof(T) != 0)
      return {};
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty())
      std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }
};

class PyOracle {
 public:
  static constexpr const char* kPython = "/usr/bin/python3";

  // Empty when the interpreter and every module import, else the reason.
  static std::string MissingReason(const std::vector<std::string>& modules);

  PyOracle();
  ~PyOracle();

  const std::string& folder() const;
  bool Put(const std::string& name, const NpyArray& array);
  // Runs `script` with the folder as working directory; false (with
  // Python's error output in `error`) when it fails.
  bool Run(const std::string& script, std::string* error = nullptr);
  // The array saved as <name>.npy; empty descr when missing or unreadable.
  NpyArray Get(const std::string& name) const;

  // Shorthands for suites that compare in double: <name>.npy from float64,
  // float32 or uint8 values with `shape` (its product must equal the count),
  // and a result of any integer, bool or float type read back as doubles
  // (empty when missing or of another type; `shape` receives its shape).
  bool Put(const std::string& name,
           const std::vector<double>& values,
           const std::vector<int64_t>& shape);
  bool PutFloat32(const std::string& name,
                  const std::vector<float>& values,
                  const std::vector<int64_t>& shape);
  bool PutBytes(const std::string& name,
                const std::vector<uint8_t>& values,
                const std::vector<int64_t>& shape);
  std::vector<double> GetAsDoubles(const std::string& name,
                                   std::vector<int64_t>* shape = nullptr) const;

 private:
  std::unique_ptr<ScopedTempDir> dir_;
};

// .npy encoding (format 1.0), exposed for tests of the oracle itself.
std::string EncodeNpy(const NpyArray& array);
bool DecodeNpy(const std::string& file, NpyArray* array);

}  // namespace test

#endif  // TESTING_PY_ORACLE_H_
