// Reads a model or cache file whole in 4096-byte aligned blocks and writes
// cache files; the interpreter's only file access.
//
//   Ulmo::FileLoader loader(path);
//   Ulmo::AlignedByteBuffer bytes;
//   if (loader.valid() && loader.read() && loader.merge(bytes)) use(bytes);
#ifndef ULMO_CORE_FILE_LOADER_H_
#define ULMO_CORE_FILE_LOADER_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Ulmo {

// One 64-byte aligned block and its length; freed with the buffer.
class AlignedByteBuffer {
 public:
  AlignedByteBuffer() = default;
  ~AlignedByteBuffer();
  AlignedByteBuffer(const AlignedByteBuffer&) = delete;
  AlignedByteBuffer& operator=(const AlignedByteBuffer&) = delete;

  // Frees the block and allocates `length` bytes; the pointer is null when
  // that fails (callers test the pointer, not the length).
  void reset(int32_t length);
  uint8_t* get() const { return data_; }
  int32_t size() const { return length_; }

 private:
  uint8_t* data_ = nullptr;
  int32_t length_ = 0;
};

class FileLoader {
 public:
  static constexpr size_t kBlockSize = 4096;

  // Opens `path` for reading; valid() tells whether that worked.
  explicit FileLoader(const char* path);
  ~FileLoader();
  FileLoader(const FileLoader&) = delete;
  FileLoader& operator=(const FileLoader&) = delete;

  bool valid() const { return file_ != nullptr; }
  // Reads the rest of the file in blocks. An empty file gives one block of
  // length 0.
  bool read();
  // Copies the blocks, in order, into `out` (resized to the total).
  bool merge(AlignedByteBuffer& out);
  // Writes `first` in one call, then `second` in pieces of at most 4096
  // bytes, to the path (truncated). Writers of one loader take turns.
  bool write(const void* first,
             size_t firstLength,
             const void* second,
             size_t secondLength);

  size_t totalSize() const { return total_; }
  const std::vector<std::pair<size_t, void*>>& blocks() const {
    return blocks_;
  }

 private:
  std::vector<std::pair<size_t, void*>> blocks_;
  FILE* file_ = nullptr;
  std::string path_;
  size_t total_ = 0;
  std::mutex mutex_;
};

}  // namespace Ulmo

#endif  // ULMO_CORE_FILE_LOADER_H_
