/*
 * Runs the loader on real files in a temporary directory. One test reads files of chosen sizes and
 * compares the merged bytes with what was written; the other covers writing, two threads sharing a
 * loader, and the exact messages printed on failure.
 */
#include "ulmo/core/file_loader.h"

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace Ulmo {
namespace {

// Flushes stdout before the capture ends, so text still held in its buffer is part of the result.
std::string CaptureLoaderOutput(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(UlmoFileLoaderTest, ReadsInBlocksAndMerges) {
  test::ScopedTempDir dir;
  // An empty file, exactly one block, and two full blocks with 1808 bytes left over.
  for (size_t size : {size_t{0}, size_t{4096}, size_t{10000}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i)
      content[i] = static_cast<char>(i * 7 + 3);
    const std::string path = dir.path() + "/m" + std::to_string(size);
    ASSERT_TRUE(test::WriteStringToFile(path, content));
    FileLoader loader(path.c_str());
    ASSERT_TRUE(loader.valid());
    ASSERT_TRUE(loader.read());
    EXPECT_EQ(size, loader.totalSize());
    // Always one short block at the end: 0 -> {0}, 4096 -> {4096, 0}.
    EXPECT_EQ(size / 4096 + 1, loader.blocks().size());
    EXPECT_EQ(size % 4096, loader.blocks().back().first);
    AlignedByteBuffer bytes;
    ASSERT_TRUE(loader.merge(bytes));
    ASSERT_EQ(static_cast<int32_t>(size), bytes.size());
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(bytes.get()) % 64);
    EXPECT_EQ(content,
              std::string(reinterpret_cast<char*>(bytes.get()), bytes.size()));
  }
  FileLoader missing((dir.path() + "/none").c_str());
  EXPECT_FALSE(missing.valid());
  EXPECT_FALSE(missing.read());
}

TEST(UlmoFileLoaderTest, WritesBothPartsAndReportsFailures) {
  test::ScopedTempDir dir;
  const std::string path = dir.path() + "/cache";
  // The file does not exist yet, so this loader is not valid() for reading, but write() opens the
  // path itself.
  FileLoader loader(path.c_str());
  std::string head = "HEAD";
  std::string body(9000, 'b');
  // A distinct last byte shows whether the final piece of 808 bytes lands at the end.
  body[8999] = 'z';
  ASSERT_TRUE(loader.write(head.data(), head.size(), body.data(), body.size()));
  EXPECT_EQ(head + body, test::ReadFileToString(path));

  // Two writers of one loader take turns: the file is one of the writes.
  std::string other(5000, 'o');
  std::thread a([&] {
    loader.write(head.data(), head.size(), body.data(), body.size());
  });
  std::thread b([&] { loader.write(nullptr, 0, other.data(), other.size()); });
  a.join();
  b.join();
  const std::string now = test::ReadFileToString(path);
  // Either thread may finish last, so both results are accepted, but no mixture of them.
  EXPECT_TRUE(now == head + body || now == other);

  // Opening for writing creates no directories, so the open itself fails.
  const std::string bad = dir.path() + "/no/such/dir";
  FileLoader unopenable(bad.c_str());
  bool ok = true;
  EXPECT_EQ("Open " + bad + " error\n", CaptureLoaderOutput([&] {
              ok = unopenable.write(head.data(), head.size(), nullptr, 0);
            }));
  EXPECT_FALSE(ok);

  // A full device: the short write (or the failed flush) is an error, not a
  // success.
  FileLoader full("/dev/full");
  // The device opens normally, so the message names the write and not the open.
  EXPECT_EQ("Write /dev/full error\n", CaptureLoaderOutput([&] {
              ok = full.write(head.data(), head.size(), body.data(),
                              body.size());
            }));
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace Ulmo
