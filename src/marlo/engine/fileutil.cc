/*
 * Resolves resource names to paths and reads the files behind them. GetFullPath is the common
 * first step: ReadFileData and OpenInputStream call it directly, while a FileStream reaches it
 * through its context and keeps the answer. ReadEncodedText gets its bytes through ReadFileBytes
 * and ReadFileData and passes them to DecodeResource; ReadText goes through OpenFileStream
 * instead. Set the folders before the first relative lookup, as a path already cached in a stream
 * does not follow later changes.
 */
#include "marlo/engine/fileutil.h"

#include <sys/stat.h>

#include <sstream>

#include "marlo/engine/common_entry.h"
#include "marlo/engine/encoded_resource.h"
#include "marlo/engine/logger.h"

namespace marlo {

std::string FileUtil::GetFullPath(const std::string& name) const {
  if (IsAbsolutePath(name))
    return name;
  // The assertion logs and execution goes on, so with neither folder set the name reaches the last
  // return unchanged.
  if (search_path_.empty() && default_root_.empty())
    MARLO_ASSERT_FAILED("must set file path");
  if (!search_path_.empty() && Exists(search_path_ + name))
    return search_path_ + name;
  if (!default_root_.empty())
    return default_root_ + name;
  return name;
}

void FileUtil::SetSearchPath(const std::string& directory) {
  search_path_ = directory + "/";
}

void FileUtil::SetDefaultRoot(const std::string& directory) {
  default_root_ = directory;
  // The empty test must come first, since back() on an empty string is undefined.
  if (default_root_.empty() || default_root_.back() != '/')
    default_root_ += '/';
}

bool FileUtil::Exists(const std::string& path) const {
  // stat succeeds for folders too, so true does not mean that the path can be read as a file.
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

SharedRef<FileStream> FileUtil::OpenFileStream(const std::string& name) {
  SharedRef<FileStream> stream(new FileStream(name));
  // The context goes in before Exists, which resolves the path through it and caches the result.
  stream->InitWithContext(GetContext());
  if (stream->Exists())
    return stream;
  MARLO_LOG(5, "file not exist:%s \n %s", name.c_str(),
            stream->GetFullPath().c_str());
  return SharedRef<FileStream>();
}

// `out` keeps its old content when the file cannot be opened or measured, but is emptied when the
// read comes up short. An empty file is a success with count 0.
bool FileUtil::ReadFileData(UniqueDataPtr<unsigned char>* out,
                            const std::string& name) {
  const std::string path = GetFullPath(name);
  // Only regular files: a folder opens as a stream whose size is nonsense.
  struct stat st;
  std::ifstream in;
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    in.open(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    MARLO_LOG(5, "can not open file %s!", path.c_str());
    return false;
  }
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure; this must be caught before the cast to size_t, which would turn it
  // into a huge size.
  const std::streamoff end = in.tellg();
  in.seekg(0, std::ios::beg);
  if (end < 0) {
    MARLO_LOG(5, "can not open file %s!", path.c_str());
    return false;
  }
  out->Allocate(static_cast<size_t>(end));
  in.read(reinterpret_cast<char*>(out->data()), end);
  if (in.gcount() != end) {
    // The file shrank while it was read: never hand out unread bytes.
    out->Release();
    MARLO_LOG(5, "can not open file %s!", path.c_str());
    return false;
  }
  return true;
}

std::unique_ptr<std::ifstream> FileUtil::OpenInputStream(
    const std::string& name,
    std::ios_base::openmode mode) {
  const std::string path = GetFullPath(name);
  auto stream = std::make_unique<std::ifstream>(path, mode | std::ios::in);
  if (!stream->is_open()) {
    MARLO_LOG(5, "can not open file %s!", path.c_str());
    return nullptr;
  }
  return stream;
}

std::string FileUtil::ReadText(const std::string& name) {
  SharedRef<FileStream> stream = OpenFileStream(name);
  if (!stream || !stream->Open(std::ios::in))
    return std::string();
  return stream->ReadAll();
}

// Drops the success flag, so count 0 stands for a missing file as well as an empty one.
UniqueDataPtr<unsigned char> FileUtil::ReadFileBytes(const std::string& name) {
  UniqueDataPtr<unsigned char> bytes;
  if (!ReadFileData(&bytes, name))
    bytes.Release();
  return bytes;
}

std::string FileUtil::ReadEncodedText(const std::string& name) {
  UniqueDataPtr<unsigned char> bytes = ReadFileBytes(name);
  if (bytes.count() == 0)
    return std::string();
  std::string plain;
  switch (DecodeResource(bytes.data(), bytes.count(), &plain)) {
    case DecodeStatus::kOk:
      return plain;
    case DecodeStatus::kBadLayout:
      MARLO_ASSERT_FAILED("marlo file error");
      return std::string();
    case DecodeStatus::kBadStream: {
      const size_t slash = name.rfind('/');
      const std::string base =
          slash == std::string::npos ? name : name.substr(slash + 1);
      MARLO_LOG(6, "gzip uncompress data error!! filename %s", base.c_str());
      return std::string();
    }
  }
  return std::string();
}

FileStream::~FileStream() {
  Close();
}

const std::string& FileStream::GetFullPath() {
  if (full_path_.empty()) {
    CommonEntry* context = GetContext();
    FileUtil* util = context ? context->GetFileUtil().get() : nullptr;
    full_path_ = util ? util->GetFullPath(name_) : name_;
  }
  return full_path_;
}

bool FileStream::Exists() {
  CommonEntry* context = GetContext();
  FileUtil* util = context ? context->GetFileUtil().get() : nullptr;
  if (util)
    return util->Exists(GetFullPath());
  struct stat st;
  return stat(GetFullPath().c_str(), &st) == 0;
}

// A stream that is already open ignores the new `mode` and keeps its read position.
bool FileStream::Open(std::ios_base::openmode mode) {
  if (open_)
    return true;
  if (!Exists())
    return false;
  stream_.open(GetFullPath(), mode | std::ios::in);
  if (stream_.is_open()) {
    open_ = true;
    return true;
  }
  MARLO_LOG(5, "can not open file %s!", GetFullPath().c_str());
  stream_.close();
  return false;
}

std::string FileStream::ReadAll() {
  if (!open_)
    return std::string();
  std::ostringstream text;
  // Reads from the current position, so a second call gives an empty string. Inserting nothing
  // sets failbit on `text` only, and str() still works.
  text << stream_.rdbuf();
  return text.str();
}

void FileStream::Close() {
  if (open_) {
    stream_.close();
    open_ = false;
  }
}

std::string GetFileExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

}  // namespace marlo
