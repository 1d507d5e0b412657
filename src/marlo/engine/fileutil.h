// File access of the effects engine. One FileUtil per engine context turns
// short resource names into full paths (search path first, then the default
// resource root), opens counted FileStreams and plain input streams, reads
// whole files as bytes or text, and reads the encoded ".marlo" resource
// files shaders are stored in (format in encoded_resource.h).
//
//   file_util->SetSearchPath(app_resources);
//   std::string vert = file_util->ReadEncodedText("shaders/Blur.vert.marlo");
//
// Every read reports failure with an empty result and at most one log line.
// The two folders are set while the engine is made and only read after.
#ifndef MARLO_ENGINE_FILEUTIL_H_
#define MARLO_ENGINE_FILEUTIL_H_

#include <stddef.h>
#include <stdint.h>

#include <fstream>
#include <ios>
#include <memory>
#include <string>
#include <vector>

#include "marlo/engine/ref.h"

namespace marlo {

class FileStream;

class DataPtr {
 public:
  virtual ~DataPtr() = default;
};

// An owned array of `count` elements.
template <class T>
class UniqueDataPtr : public DataPtr {
 public:
  UniqueDataPtr() = default;
  UniqueDataPtr(UniqueDataPtr&& other) noexcept
      : count_(other.count_), data_(std::move(other.data_)) {
    other.count_ = 0;
  }
  UniqueDataPtr& operator=(UniqueDataPtr&& other) noexcept {
    count_ = other.count_;
    data_ = std::move(other.data_);
    other.count_ = 0;
    return *this;
  }

  // Replaces the array by `n` new elements (uninitialised for plain types).
  virtual void Allocate(size_t n) {
    data_.reset(n ? new T[n] : nullptr);
    count_ = n;
  }
  virtual void Release() {
    data_.reset();
    count_ = 0;
  }
  size_t count() const { return count_; }
  T* data() const { return data_.get(); }

 private:
  size_t count_ = 0;
  std::unique_ptr<T[]> data_;
};

class FileUtil : public Ref {
 public:
  FileUtil() = default;
  ~FileUtil() override = default;

  virtual bool Init() override { return true; }
  // A stream of the resolved name, empty (with a log line) when the file
  // does not exist.
  virtual SharedRef<FileStream> OpenFileStream(const std::string& name);
  virtual bool ReadFileData(UniqueDataPtr<unsigned char>* out,
                            const std::string& name);
  virtual std::unique_ptr<std::ifstream> OpenInputStream(
      const std::string& name,
      std::ios_base::openmode mode);
  virtual std::string ReadText(const std::string& name);
  // The plain text of an encoded resource file; empty (with a log line)
  // when the file is missing, damaged or not in the encoded form.
  virtual std::string ReadEncodedText(const std::string& name);
  virtual bool Exists(const std::string& path) const;
  virtual std::string GetDefaultDirectory() const { return std::string(); }
  virtual bool IsAbsolutePath(const std::string& path) const {
    return !path.empty() && path[0] == '/';
  }

  // Absolute names unchanged; else the search path when the file is there,
  // else the default root (not tested), else the name.
  std::string GetFullPath(const std::string& name) const;
  // Appends "/" even when `directory` already ends in one.
  void SetSearchPath(const std::string& directory);
  // Appends "/" only when missing.
  void SetDefaultRoot(const std::string& directory);
  const std::string& search_path() const { return search_path_; }
  const std::string& default_root() const { return default_root_; }

  UniqueDataPtr<unsigned char> ReadFileBytes(const std::string& name);

 private:
  std::string default_root_;
  std::string search_path_;
};

class FileStream : public Ref {
 public:
  explicit FileStream(std::string name) : name_(std::move(name)) {}
  ~FileStream() override;

  // Resolved once through the context's file utility, then cached; the name
  // itself when the stream has no context.
  const std::string& GetFullPath();
  bool Exists();
  bool Open(std::ios_base::openmode mode);
  // The rest of the open file; empty when not open.
  std::string ReadAll();
  void Close();
  bool IsOpen() const { return open_; }
  const std::string& name() const { return name_; }

 private:
  std::ifstream stream_;
  std::string name_;
  std::string full_path_;
  bool open_ = false;
};

// Text after the last "."; the whole name when there is none.
std::string GetFileExtension(const std::string& name);

}  // namespace marlo

#endif  // MARLO_ENGINE_FILEUTIL_H_
