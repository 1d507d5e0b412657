#include "platform/foundation/user_defaults.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/foundation/user_dirs.h"

namespace platform {
namespace {

// One entry per line: a type letter, a space, the escaped key, a tab, the
// escaped value. Escapes keep keys and values free of tabs and line breaks.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    out += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
  }
  return out;
}

std::string DefaultPath() {
  const std::string cache = UserCacheDir();
  if (cache.empty())
    return "user_defaults";
  return cache + "tavo/user_defaults";
}

void MakeParentDirs(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);
  }
}

std::mutex& StandardMutex() {
  static std::mutex* const m = new std::mutex();
  return *m;
}

std::unique_ptr<UserDefaults>& StandardInstance() {
  static auto* const instance = new std::unique_ptr<UserDefaults>();
  return *instance;
}

}  // namespace

UserDefaults& UserDefaults::Standard() {
  std::lock_guard<std::mutex> lock(StandardMutex());
  auto& instance = StandardInstance();
  if (!instance)
    instance = std::make_unique<UserDefaults>(DefaultPath());
  return *instance;
}

void SetStandardUserDefaultsPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(StandardMutex());
  auto& instance = StandardInstance();
  const std::string target = path.empty() ? DefaultPath() : path;
  if (!instance) {
    instance = std::make_unique<UserDefaults>(target);
    return;
  }
  // The object stays (callers may hold the reference); its contents follow
  // the new file.
  std::lock_guard<std::mutex> inner(instance->mutex_);
  instance->path_ = target;
  instance->values_.clear();
  instance->Load();
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
  std::lock_guard<std::mutex> lock(mutex_);
  Load();
}

void UserDefaults::Reload() {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.clear();
  Load();
}

void UserDefaults::Load() {
  std::ifstream in(path_, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 3 || line[1] != ' ')
      continue;
    const size_t tab = line.find('\t', 2);
    if (tab == std::string::npos)
      continue;
    const std::string key = Unescape(line.substr(2, tab - 2));
    const std::string text = Unescape(line.substr(tab + 1));
    switch (line[0]) {
      case 'b':
        values_[key] = text == "1";
        break;
      case 'i':
        values_[key] =
            static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
        break;
      case 'd':
        values_[key] = std::strtod(text.c_str(), nullptr);
        break;
      case 's':
        values_[key] = text;
        break;
      default:
        break;  // a type this version does not know: skipped
    }
  }
}

std::optional<UserDefaults::Value> UserDefaults::ObjectForKey(
    const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end())
    return std::nullopt;
  return it->second;
}

void UserDefaults::SetObject(const std::string& key, Value value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = std::move(value);
}

void UserDefaults::RemoveObject(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.erase(key);
}

bool UserDefaults::Synchronize() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream out;
  for (const auto& [key, value] : values_) {
    if (const bool* b = std::get_if<bool>(&value)) {
      out << "b " << Escape(key) << '\t' << (*b ? "1" : "0");
    } else if (const int64_t* i = std::get_if<int64_t>(&value)) {
      out << "i " << Escape(key) << '\t' << *i;
    } else if (const double* d = std::get_if<double>(&value)) {
      char text[64];
      snprintf(text, sizeof(text), "%.17g", *d);
      out << "d " << Escape(key) << '\t' << text;
    } else {
      out << "s " << Escape(key) << '\t'
          << Escape(std::get<std::string>(value));
    }
    out << '\n';
  }
  MakeParentDirs(path_);
  const std::string temp = path_ + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << out.str();
    file.flush();
    if (!file) {
      unlink(temp.c_str());
      return false;
    }
  }
  if (rename(temp.c_str(), path_.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace platform
