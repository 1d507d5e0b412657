/*
 * Runs Python scripts as a reference for numeric tests and trades arrays with them as .npy files
 * in a temporary folder. The Put methods encode arrays into that folder, Run executes a script
 * with the folder as its working directory, and Get or GetAsDoubles decodes what the script saved.
 * When a cache folder is set, Run first looks for an entry made from the same script and the same
 * folder contents, and on a hit copies the saved files in without starting Python. Inputs
 * therefore have to be in place before Run.
 */
#include "testing/py_oracle.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace test {
namespace {

constexpr char kMagic[] = "\x93NUMPY";

// A reference's results, kept across test processes when TAVO_ORACLE_CACHE
// names a folder (CI sets one per run): the same script over the same input
// files gives the same output files, and the numeric suites run once per
// build and SIMD level, each paying an interpreter (with torch, seconds of
// CPU) for results it had already. An entry holds its whole key and is used
// only when the key matches byte for byte, so a hash collision is a miss.
// Only runs that succeeded and wrote plain files are kept.
class ResultCache {
 public:
  static std::string Folder() {
    const char* env = getenv("TAVO_ORACLE_CACHE");
    return env ? env : "";
  }

  // Files of a folder (plain files only; false if anything else is there).
  static bool Snapshot(const std::string& folder,
                       std::map<std::string, std::string>* files) {
    // Subfolders and other special entries can't be described by name and bytes alone, so they
    // make the callers go without the cache.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      // The non-throwing form: a file gone or unreadable is a miss, not an
      // exception out of the test.
      std::error_code type_ec;
      if (!entry.is_regular_file(type_ec) || type_ec)
        return false;
      const std::string name = entry.path().filename().string();
      (*files)[name] = ReadFileToString(folder + "/" + name);
    }
    return !ec;
  }

  // Lengths in front of each part keep different inputs from running together into the same key.
  // Script "ab" with a file "x.npy" of bytes "123" gives "2:ab", a newline, then "5:x.npy3:123".
  // The map is sorted by name, so the order of the directory listing doesn't matter.
  static std::string Key(const std::string& script,
                         const std::map<std::string, std::string>& inputs) {
    std::string key = std::to_string(script.size()) + ":" + script;
    for (const auto& [name, bytes] : inputs) {
      key += "\n" + std::to_string(name.size()) + ":" + name +
             std::to_string(bytes.size()) + ":" + bytes;
    }
    return key;
  }

  static std::string EntryFolder(const std::string& cache,
                                 const std::string& key) {
    uint64_t hash = 1469598103934665603ull;  // FNV-1a
    // The unsigned type matters: a signed char of 0x80 or above would extend into the high bits
    // and change the hash.
    for (unsigned char c : key)
      hash = (hash ^ c) * 1099511628211ull;
    char name[32];
    snprintf(name, sizeof(name), "%016llx",
             static_cast<unsigned long long>(hash));
    return cache + "/" + name;
  }

  // Writes the entry's output files into `folder`; false on a miss.
  static bool Restore(const std::string& entry,
                      const std::string& key,
                      const std::string& folder,
                      std::string* error) {
    if (ReadFileToString(entry + "/key") != key)
      return false;
    std::map<std::string, std::string> outputs;
    if (!Snapshot(entry + "/out", &outputs))
      return false;
    for (const auto& [name, bytes] : outputs) {
      if (!WriteStringToFile(folder + "/" + name, bytes))
        return false;
    }
    // Passes on the stderr saved with the entry, so a hit reports the same text as the run that
    // made it.
    if (error)
      *error = ReadFileToString(entry + "/stderr");
    return true;
  }

  static void Store(const std::string& cache,
                    const std::string& entry,
                    const std::string& key,
                    const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after,
                    const std::string& err) {
    std::error_code ec;
    std::filesystem::create_directories(cache, ec);
    // Written aside, then renamed into place: a process reading the entry
    // never sees half of it, and of two writers one wins.
    std::string temp = entry + ".XXXXXX";
    if (!mkdtemp(temp.data()))
      return;
    bool ok = WriteStringToFile(temp + "/key", key) &&
              WriteStringToFile(temp + "/stderr", err);
    std::filesystem::create_directory(temp + "/out", ec);
    ok = ok && !ec;
    for (const auto& [name, bytes] : after) {
      auto it = before.find(name);
      // Keeps only files that are new or changed. An untouched input is left out, since its bytes
      // are part of the key and it is already in the folder on a hit.
      if (it == before.end() || it->second != bytes)
        ok = ok && WriteStringToFile(temp + "/out/" + name, bytes);
    }
    // The rename fails when a filled entry is already there, and then this copy is dropped.
    if (!ok || rename(temp.c_str(), entry.c_str()) != 0)
      std::filesystem::remove_all(temp, ec);
  }
};

}  // namespace

std::string EncodeNpy(const NpyArray& array) {
  std::string header =
      "{'descr': '" + array.descr + "', 'fortran_order': False, 'shape': (";
  for (size_t i = 0; i < array.shape.size(); ++i) {
    header += std::to_string(array.shape[i]);
    // Python needs the comma in a one-element tuple: {3} becomes (3,), while {2, 3} becomes (2,
    // 3).
    if (array.shape.size() == 1 || i + 1 < array.shape.size())
      header += ",";
    if (i + 1 < array.shape.size())
      header += " ";
  }
  header += "), }";
  // Magic (6) + version (2) + length (2) + header, padded to 64 bytes.
  const size_t unpadded = 10 + header.size() + 1;
  // For "<f8" and shape {3} the dictionary text has 57 characters, so unpadded is 68 and 60 spaces
  // are added. With the newline the header is 118 long, stored as the bytes 0x76 0x00, and the
  // data starts at offset 128.
  header.append((64 - unpadded % 64) % 64, ' ');
  header += '\n';
  std::string out(kMagic, 6);
  out += '\x01';
  out += '\x00';
  out += static_cast<char>(header.size() & 0xff);
  out += static_cast<char>(header.size() >> 8);
  out += header;
  out.append(reinterpret_cast<const char*>(array.bytes.data()),
             array.bytes.size());
  return out;
}

// Accepts row-major data whose descr is one quoted string, so structured types are refused. The
// array may be partly filled when this returns false.
bool DecodeNpy(const std::string& file, NpyArray* array) {
  if (file.size() < 10 || file.compare(0, 6, kMagic, 6) != 0)
    return false;
  const int major = static_cast<uint8_t>(file[6]);
  size_t header_length = 0;
  size_t start = 0;
  if (major == 1) {
    // Lengths are little-endian: two bytes in version 1, four in versions 2 and 3. Going through
    // uint8_t keeps bytes from 0x80 up from turning negative.
    header_length = static_cast<uint8_t>(file[8]) |
                    (static_cast<size_t>(static_cast<uint8_t>(file[9])) << 8);
    start = 10;
  } else if (major == 2 || major == 3) {
    if (file.size() < 12)
      return false;
    for (int i = 0; i < 4; ++i) {
      header_length |= static_cast<size_t>(static_cast<uint8_t>(file[8 + i]))
                       << (8 * i);
    }
    start = 12;
  } else {
    return false;
  }
  if (file.size() < start + header_length)
    return false;
  const std::string header = file.substr(start, header_length);
  const size_t d = header.find("'descr': '");
  if (d == std::string::npos)
    return false;
  const size_t d_end = header.find('\'', d + 10);
  if (header.find("'fortran_order': True") != std::string::npos)
    return false;
  array->descr = header.substr(d + 10, d_end - d - 10);
  const size_t s = header.find("'shape': (");
  const size_t s_end = header.find(')', s);
  if (s == std::string::npos || s_end == std::string::npos)
    return false;
  array->shape.clear();
  const std::string dims = header.substr(s + 10, s_end - s - 10);
  size_t pos = 0;
  // For "2, 3" stoll reads 2 and reports one character used, the separators are skipped, and 3
  // follows. After "3," only the comma is left, which leads to the break; empty dims leave an
  // empty shape, a scalar.
  while (pos < dims.size()) {
    while (pos < dims.size() && (dims[pos] == ' ' || dims[pos] == ','))
      ++pos;
    if (pos >= dims.size())
      break;
    size_t used = 0;
    array->shape.push_back(std::stoll(dims.substr(pos), &used));
    pos += used;
  }
  array->bytes.assign(file.begin() + start + header_length, file.end());
  return true;
}

std::string PyOracle::MissingReason(const std::vector<std::string>& modules) {
  std::string imports = "import sys";
  for (const std::string& m : modules)
    imports += "; import " + m;
  // Within one cached run, modules that imported once still do.
  const std::string cache = ResultCache::Folder();
  const std::string seen =
      cache.empty() ? ""
                    : ResultCache::EntryFolder(cache, imports) + ".imports";
  // Only a success is remembered, by a file holding the import line, so a missing module is looked
  // for again each time.
  if (!seen.empty() && ReadFileToString(seen) == imports)
    return "";
  int code = -1;
  std::string err;
  RunProgram({kPython, "-c", imports}, &code, &err);
  if (code == 0) {
    if (!seen.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(cache, ec);
      WriteStringToFile(seen, imports);
    }
    return "";
  }
  std::string names;
  for (const std::string& m : modules)
    names += (names.empty() ? "" : ", ") + m;
  return std::string(kPython) + " cannot import " + names +
         " (Debian: python3-numpy, python3-scipy, python3-torch)";
}

PyOracle::PyOracle() : dir_(std::make_unique<ScopedTempDir>()) {}
PyOracle::~PyOracle() = default;

const std::string& PyOracle::folder() const {
  return dir_->path();
}

bool PyOracle::Put(const std::string& name, const NpyArray& array) {
  return WriteStringToFile(folder() + "/" + name + ".npy", EncodeNpy(array));
}

bool PyOracle::Run(const std::string& script, std::string* error) {
  const std::string cache = ResultCache::Folder();
  std::map<std::string, std::string> before;
  std::string key, entry;
  // The snapshot has to come before the script, which may overwrite its inputs. Files left by an
  // earlier Run count as inputs too.
  if (!cache.empty() && ResultCache::Snapshot(folder(), &before)) {
    key = ResultCache::Key(script, before);
    entry = ResultCache::EntryFolder(cache, key);
    if (ResultCache::Restore(entry, key, folder(), error))
      return true;
  }
  int code = -1;
  std::string err;
  // With -c, the first extra argument is sys.argv[1], here the folder, so scripts can use bare
  // file names.
  const std::string wrapped =
      "import os, sys\nos.chdir(sys.argv[1])\n" + script;
  RunProgram({kPython, "-c", wrapped, folder()}, &code, &err);
  if (error)
    *error = err;
  std::map<std::string, std::string> after;
  // The entry name is empty when caching is off or the first snapshot failed.
  if (code == 0 && !entry.empty() && ResultCache::Snapshot(folder(), &after))
    ResultCache::Store(cache, entry, key, before, after, err);
  return code == 0;
}

NpyArray PyOracle::Get(const std::string& name) const {
  NpyArray array;
  // DecodeNpy can set descr before it fails on the shape; clearing it makes an empty descr the
  // sign of failure.
  if (!DecodeNpy(ReadFileToString(folder() + "/" + name + ".npy"), &array))
    array.descr.clear();
  return array;
}

bool PyOracle::Put(const std::string& name,
                   const std::vector<double>& values,
                   const std::vector<int64_t>& shape) {
  return Put(name, NpyArray::Of<double>(shape, values));
}

bool PyOracle::PutFloat32(const std::string& name,
                          const std::vector<float>& values,
                          const std::vector<int64_t>& shape) {
  return Put(name, NpyArray::Of<float>(shape, values));
}

bool PyOracle::PutBytes(const std::string& name,
                        const std::vector<uint8_t>& values,
                        const std::vector<int64_t>& shape) {
  return Put(name, NpyArray::Of<uint8_t>(shape, values));
}

namespace {

template <typename T>
std::vector<double> Widen(const NpyArray& a) {
  // Values of int64_t beyond 2^53 may be rounded, as a double can't hold them all.
  std::vector<T> v = a.As<T>();
  return std::vector<double>(v.begin(), v.end());
}

}  // namespace

// A type not listed here gives an empty vector, though *shape is still set.
std::vector<double> PyOracle::GetAsDoubles(const std::string& name,
                                           std::vector<int64_t>* shape) const {
  const NpyArray a = Get(name);
  if (shape)
    *shape = a.shape;
  // numpy writes bools as "|b1", one byte each.
  if (a.descr == "<f8")
    return Widen<double>(a);
  if (a.descr == "<f4")
    return Widen<float>(a);
  if (a.descr == "<i8")
    return Widen<int64_t>(a);
  if (a.descr == "<i4")
    return Widen<int32_t>(a);
  if (a.descr == "|u1" || a.descr == "|b1") {
    return std::vector<double>(a.bytes.begin(), a.bytes.end());
  }
  return {};
}

}  // namespace test
