/*
 * Moves whole files between disk and memory. read() collects blocks until one comes back short,
 * and merge() copies them into a single aligned buffer, so it has to follow read(). write() is
 * independent of both: it opens the stored path anew and needs no readable file.
 */
#include "ulmo/core/file_loader.h"

#include <cstring>
#include <limits>

#include "ulmo/core/tensor.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {

AlignedByteBuffer::~AlignedByteBuffer() {
  freeAligned(data_);
}

void AlignedByteBuffer::reset(int32_t length) {
  // The old block goes first, so its contents are lost even when the new allocation fails.
  freeAligned(data_);
  data_ = nullptr;
  length_ = 0;
  if (length < 0)
    return;
  data_ = static_cast<uint8_t*>(allocAligned(static_cast<size_t>(length), 64));
  if (data_)
    length_ = length;
}

FileLoader::FileLoader(const char* path) : path_(path ? path : "") {
  if (path)
    file_ = std::fopen(path, "rb");
}

FileLoader::~FileLoader() {
  if (file_)
    std::fclose(file_);
  // merge() copies, so buffers it filled stay usable after this.
  for (auto& [length, block] : blocks_)
    freeAligned(block);
}

bool FileLoader::read() {
  if (!file_)
    return false;
  while (true) {
    void* block = allocAligned(kBlockSize, 64);
    if (!block) {
      UlmoPrint("Memory Alloc Failed\n");
      return false;
    }
    const size_t got = std::fread(block, 1, kBlockSize, file_);
    blocks_.emplace_back(got, block);
    total_ += got;
    // A short block means the end of the file or an error, and ferror below tells them apart.
    if (got < kBlockSize)
      break;
  }
  return std::ferror(file_) == 0;
}

bool FileLoader::merge(AlignedByteBuffer& out) {
  // The buffer's length is 32-bit: a larger file cannot be held.
  if (total_ > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    UlmoPrint("Memory Alloc Failed\n");
    return false;
  }
  // An empty file asks for 0 bytes and still needs a non-null block to succeed.
  out.reset(static_cast<int32_t>(total_));
  if (!out.get()) {
    UlmoPrint("Memory Alloc Failed\n");
    return false;
  }
  uint8_t* dst = out.get();
  for (auto& [length, block] : blocks_) {
    std::memcpy(dst, block, length);
    dst += length;
  }
  return true;
}

bool FileLoader::write(const void* first,
                       size_t firstLength,
                       const void* second,
                       size_t secondLength) {
  // Held from open to close, because each write truncates the file.
  std::lock_guard<std::mutex> lock(mutex_);
  FILE* f = std::fopen(path_.c_str(), "wb");
  if (!f) {
    UlmoPrint("Open %s error\n", path_.c_str());
    return false;
  }
  bool ok = true;
  if (firstLength > 0 && std::fwrite(first, 1, firstLength, f) != firstLength)
    ok = false;
  const auto* p = static_cast<const uint8_t*>(second);
  // 9000 bytes go out as 4096, 4096 and 808.
  for (size_t done = 0; ok && done < secondLength;) {
    const size_t piece = std::min(kBlockSize, secondLength - done);
    if (std::fwrite(p + done, 1, piece, f) != piece)
      ok = false;
    done += piece;
  }
  // Buffered bytes fail only when flushed: a full disk shows up here.
  if (std::fclose(f) != 0)
    ok = false;
  if (!ok) {
    UlmoPrint("Write %s error\n", path_.c_str());
    return false;
  }
  return true;
}

}  // namespace Ulmo
