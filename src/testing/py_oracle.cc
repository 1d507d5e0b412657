#include "testing/py_oracle.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>

#include "testing/subprocess.h"

namespace test {

namespace {

// The .npy header: magic, version 1.0, a little-endian header length, then a
// dict padded with blanks to a multiple of 64 bytes and ended by a newline.
std::string Header(const char* descr, const std::vector<int64_t>& shape) {
  std::string dims;
  for (size_t i = 0; i < shape.size(); ++i)
    dims += (i ? ", " : "") + std::to_string(shape[i]);
  if (shape.size() == 1)
    dims += ",";  // "(3,)": a tuple of one
  std::string dict = "{'descr': '" + std::string(descr) +
                     "', 'fortran_order': False, 'shape': (" + dims + "), }";
  size_t total = 10 + dict.size() + 1;
  dict.append((64 - total % 64) % 64, ' ');
  dict += '\n';
  std::string out = "\x93NUMPY";
  out += '\x01';
  out += '\x00';
  out += static_cast<char>(dict.size() & 0xFF);
  out += static_cast<char>(dict.size() >> 8);
  return out + dict;
}

std::string Field(const std::string& dict, const std::string& key) {
  size_t at = dict.find("'" + key + "':");
  if (at == std::string::npos)
    return "";
  at = dict.find_first_not_of(' ', at + key.size() + 3);
  if (at == std::string::npos)
    return "";
  if (dict[at] == '\'') {
    size_t end = dict.find('\'', at + 1);
    return dict.substr(at + 1, end - at - 1);
  }
  if (dict[at] == '(') {
    size_t end = dict.find(')', at);
    return dict.substr(at + 1, end - at - 1);
  }
  size_t end = dict.find_first_of(",}", at);
  return dict.substr(at, end - at);
}

}  // namespace

std::string PyOracle::MissingReason(const std::vector<std::string>& modules) {
  static std::mutex mu;
  static std::map<std::vector<std::string>, std::string> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(modules);
  if (it != cache.end())
    return it->second;
  // Found, not imported: importing torch alone takes a second or more.
  std::string script = "import importlib.util, sys\nsys.exit(0 if all([\n";
  for (const auto& m : modules)
    script += "    importlib.util.find_spec('" + m + "'),\n";
  script += "]) else 1)\n";
  int code = -1;
  std::string err;
  RunProgram({kPython, "-c", script}, &code, &err);
  std::string reason;
  if (code != 0) {
    reason = std::string(kPython) + " lacks";
    for (const auto& m : modules)
      reason += " " + m;
    reason += " (apt-get install python3-numpy python3-torch)";
  }
  cache[modules] = reason;
  return reason;
}

PyOracle::PyOracle() = default;

void PyOracle::Write(const std::string& name,
                     const char* descr,
                     const void* data,
                     size_t bytes,
                     const std::vector<int64_t>& shape) {
  std::string content = Header(descr, shape);
  content.append(static_cast<const char*>(data), bytes);
  WriteStringToFile(dir_.path() + "/" + name + ".npy", content);
}

void PyOracle::Put(const std::string& name,
                   const std::vector<double>& values,
                   const std::vector<int64_t>& shape) {
  Write(name, "<f8", values.data(), values.size() * sizeof(double), shape);
}

void PyOracle::PutFloat32(const std::string& name,
                          const std::vector<float>& values,
                          const std::vector<int64_t>& shape) {
  Write(name, "<f4", values.data(), values.size() * sizeof(float), shape);
}

void PyOracle::PutBytes(const std::string& name,
                        const std::vector<uint8_t>& values,
                        const std::vector<int64_t>& shape) {
  Write(name, "|u1", values.data(), values.size(), shape);
}

bool PyOracle::Run(const std::string& script, std::string* error) {
  const std::string path = dir_.path() + "/oracle.py";
  WriteStringToFile(path, "import os\nos.chdir(" + std::string("'") +
                              dir_.path() + "')\n" + script);
  int code = -1;
  std::string err;
  RunProgram({kPython, path}, &code, &err);
  if (code != 0 && error)
    *error = err.empty() ? "python3 exited with " + std::to_string(code) : err;
  return code == 0;
}

std::vector<double> PyOracle::Get(const std::string& name,
                                  std::vector<int64_t>* shape) const {
  const std::string content =
      ReadFileToString(dir_.path() + "/" + name + ".npy");
  if (content.size() < 10 || content.compare(0, 6, "\x93NUMPY") != 0)
    return {};
  size_t header_length;
  size_t offset;
  if (content[6] == 1) {
    header_length = static_cast<uint8_t>(content[8]) |
                    static_cast<uint8_t>(content[9]) << 8;
    offset = 10;
  } else {
    if (content.size() < 12)
      return {};
    header_length = static_cast<uint8_t>(content[8]) |
                    static_cast<uint8_t>(content[9]) << 8 |
                    static_cast<uint8_t>(content[10]) << 16 |
                    static_cast<size_t>(static_cast<uint8_t>(content[11]))
                        << 24;
    offset = 12;
  }
  if (content.size() < offset + header_length)
    return {};
  const std::string dict = content.substr(offset, header_length);
  if (Field(dict, "fortran_order") != "False")
    return {};
  std::vector<int64_t> dims;
  int64_t count = 1;
  std::string text = Field(dict, "shape");
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(',', at);
    std::string part =
        text.substr(at, end == std::string::npos ? end : end - at);
    if (part.find_first_of("0123456789") != std::string::npos) {
      dims.push_back(std::stoll(part));
      count *= dims.back();
    }
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  const std::string descr = Field(dict, "descr");
  const char* data = content.data() + offset + header_length;
  const size_t available = content.size() - offset - header_length;
  auto read = [&](auto zero) {
    using T = decltype(zero);
    std::vector<double> out;
    if (available < static_cast<size_t>(count) * sizeof(T))
      return out;
    out.resize(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
      T v;
      memcpy(&v, data + i * sizeof(T), sizeof(T));
      out[static_cast<size_t>(i)] = static_cast<double>(v);
    }
    return out;
  };
  std::vector<double> out;
  if (descr == "<f8")
    out = read(double{});
  else if (descr == "<f4")
    out = read(float{});
  else if (descr == "<i4")
    out = read(int32_t{});
  else if (descr == "<i8")
    out = read(int64_t{});
  else if (descr == "|u1" || descr == "|b1")
    out = read(uint8_t{});
  if (shape)
    *shape = dims;
  return out;
}

}  // namespace test
