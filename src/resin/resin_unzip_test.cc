#include "resin/resin_unzip.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "testing/log_recorder.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace resin {
namespace {

namespace fs = std::filesystem;

// Runs `body` with `z` an open zipfile.ZipFile writing `path` (and `path`
// itself in `out`); true when python succeeded.
bool MakeZip(const std::string& path, const std::string& body) {
  const std::string script =
      "import os, sys, zipfile\n"
      "out = sys.argv[1]\n"
      "z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)\n" +
      body + "\nz.close()\n";
  int code = -1;
  std::string err;
  test::RunProgram({"python3", "-c", script, path}, &code, &err);
  EXPECT_EQ(0, code) << err;
  return code == 0;
}

// Replaces every occurrence of `from` in the file by `to` (same length).
bool PatchFile(const std::string& path,
               const std::string& from,
               const std::string& to) {
  std::string data = test::ReadFileToString(path);
  size_t pos = 0;
  int count = 0;
  while ((pos = data.find(from, pos)) != std::string::npos) {
    data.replace(pos, from.size(), to);
    pos += to.size();
    ++count;
  }
  return count > 0 && test::WriteStringToFile(path, data);
}

// Every path under `root`, symlinks not followed.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    paths.insert(it->path().string());
  return paths;
}

bool IsSymlink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class ResinUnzipTest : public testing::Test {
 protected:
  void SetUp() override {
    TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"python3", "unzip"}));
  }
  test::ScopedTempDir dir_;
};

TEST_F(ResinUnzipTest, ExtractsLikeUnzip) {
  const std::string zip = dir_.path() + "/pack.zip";
  ASSERT_TRUE(
      MakeZip(zip,
              "z.writestr('a/', '')\n"
              "z.writestr('a/b.txt', 'bee')\n"
              "z.writestr('c.txt', 'sea' * 1000)\n"
              "z.writestr('d/e/f.txt', 'deep')\n"
              "z.writestr('empty.bin', '')\n"
              "z.writestr('big.bin', os.urandom(5 * 1024 * 1024 + 17))\n"));
  // Folders are made with their parents.
  const std::string target = dir_.path() + "/new/X";
  EXPECT_TRUE(UnzipFile(target, zip));
  EXPECT_EQ("bee", test::ReadFileToString(target + "/a/b.txt"));
  EXPECT_EQ(0, fs::file_size(target + "/empty.bin"));
  EXPECT_EQ(5 * 1024 * 1024 + 17, fs::file_size(target + "/big.bin"));

  int code = -1;
  const std::string ref = dir_.path() + "/ref";
  test::RunProgram({"unzip", "-q", "-d", ref, zip}, &code);
  ASSERT_EQ(0, code);
  std::string out = test::RunProgram({"diff", "-r", ref, target}, &code);
  EXPECT_EQ(0, code) << out;
}

TEST_F(ResinUnzipTest, NotAZipPrintsTheLineAndCreatesNothing) {
  const std::string path = dir_.path() + "/plain.zip";
  ASSERT_TRUE(test::WriteStringToFile(path, "this is not an archive"));
  test::LogRecorder log(rtc::LS_ERROR, test::kFrontEndLogChannel);
  testing::internal::CaptureStdout();
  UnzipFailure failure = UnzipFailure::kNone;
  EXPECT_FALSE(UnzipFile(dir_.path() + "/X", path, UnzipLimits(), &failure));
  EXPECT_EQ(UnzipFailure::kNotAZip, failure);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(1, log.Count("[RESIN]UnzipFile cannot open the zip archive\n"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/X"));
}

TEST_F(ResinUnzipTest, RefusesNamesLeadingOutOfTheFolder) {
  const std::string unique = "abs_" + fs::path(dir_.path()).filename().string();
  const std::string absolute = "/tmp/" + unique + "/abs_evil.txt";
  struct Case {
    std::string name;     // as written by python
    std::string patched;  // the stored bytes after patching, or empty
  };
  const Case kCases[] = {
      {"../evil.txt", ""},
      {"a/../../evil2.txt", ""},
      {"sub/../../../evil3/x.txt", ""},
      {absolute, ""},
      {"..", ""},
      {"", ""},
      {"nulXname.txt", std::string("nul\0name.txt", 12)},
      // One component longer than a file name may be.
      {std::string(300, 'n'), ""},
  };
  // One archive per case, all made by one python run: a refused entry and
  // a good one.
  std::vector<std::string> argv = {
      "python3", "-c",
      "import sys, zipfile\n"
      "for i, name in enumerate(sys.argv[2:]):\n"
      "    with zipfile.ZipFile('%s/slip%d.zip' % (sys.argv[1], i), 'w') as "
      "z:\n"
      "        z.writestr(zipfile.ZipInfo(name), 'evil')\n"
      "        z.writestr('good.txt', 'good')\n",
      dir_.path()};
  for (const Case& c : kCases)
    argv.push_back(c.name);
  int code = -1;
  std::string err;
  test::RunProgram(argv, &code, &err);
  ASSERT_EQ(0, code) << err;
  int index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    const std::string zip =
        dir_.path() + "/slip" + std::to_string(index++) + ".zip";
    if (!c.patched.empty())
      ASSERT_TRUE(PatchFile(zip, c.name, c.patched));

    const std::set<std::string> before = Tree(dir_.path());
    const std::string target = dir_.path() + "/out/X";
    EXPECT_FALSE(UnzipFile(target, zip));
    EXPECT_FALSE(fs::exists("/tmp/" + unique));
    // Only the extraction folder and what is inside it are new.
    for (const std::string& path : Tree(dir_.path())) {
      if (before.count(path) || path == dir_.path() + "/out" ||
          path.rfind(target, 0) == 0)
        continue;
      ADD_FAILURE() << "created outside the folder: " << path;
    }
    // The good entry still arrives; the refused one made nothing.
    EXPECT_EQ("good", test::ReadFileToString(target + "/good.txt"));
    EXPECT_EQ(1u, test::ListDir(target).size());
    fs::remove_all(dir_.path() + "/out");
  }
}

TEST_F(ResinUnzipTest, LongNameIsReadWithItsRealLength) {
  // 300 bytes in components a file system takes.
  std::string name;
  while (name.size() < 290)
    name += "abcdefghi/";
  name += "long.txt";
  const std::string zip = dir_.path() + "/long.zip";
  int code = -1;
  test::RunProgram({"python3", "-c",
                    "import sys, zipfile\n"
                    "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                    "    z.writestr(sys.argv[2], 'long')\n",
                    zip, name},
                   &code);
  ASSERT_EQ(0, code);
  EXPECT_TRUE(UnzipFile(dir_.path() + "/X", zip));
  EXPECT_EQ("long", test::ReadFileToString(dir_.path() + "/X/" + name));
}

TEST_F(ResinUnzipTest, SymlinkEntryBecomesARegularFile) {
  const std::string zip = dir_.path() + "/link.zip";
  ASSERT_TRUE(MakeZip(zip,
                      "i = zipfile.ZipInfo('link')\n"
                      "i.external_attr = 0o120777 << 16\n"
                      "z.writestr(i, '/etc/passwd')\n"));
  EXPECT_TRUE(UnzipFile(dir_.path() + "/X", zip));
  EXPECT_FALSE(IsSymlink(dir_.path() + "/X/link"));
  EXPECT_EQ("/etc/passwd", test::ReadFileToString(dir_.path() + "/X/link"));
}

TEST_F(ResinUnzipTest, DamagedArchivesFailCleanly) {
  const std::string payload(4000, 'p');
  struct Case {
    const char* name;
    // Python that damages the finished archive at `out` (data: its bytes).
    const char* damage;
  };
  const Case kCases[] = {
      // One data byte of the stored entry flipped: its CRC-32 fails.
      {"crc", "i = data.index(b'pppp'); data[i + 100] ^= 1"},
      // Cut at half its size: no central directory.
      {"truncated", "del data[len(data) // 2:]"},
      // The central directory says 2000 bytes for the 4000-byte entry.
      {"lying sizes",
       "c = data.rindex(b'PK\\x01\\x02'); "
       "data[c + 24:c + 28] = (2000).to_bytes(4, 'little')"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string zip = dir_.path() + "/damaged.zip";
    ASSERT_TRUE(MakeZip(zip, std::string("z.writestr(zipfile.ZipInfo('s.bin'), "
                                         "'") +
                                 payload + "', zipfile.ZIP_STORED)\n" +
                                 "z.close()\n"
                                 "data = bytearray(open(out, 'rb').read())\n" +
                                 c.damage +
                                 "\nopen(out, 'wb').write(data)\n"
                                 "z = zipfile.ZipFile(os.devnull, 'w')\n"));
    if (std::string(c.name) == "crc") {
      int code = -1;
      const std::string out = test::RunProgram({"unzip", "-t", zip}, &code);
      EXPECT_NE(std::string::npos, out.find("bad CRC")) << out;
    }
    EXPECT_FALSE(UnzipFile(dir_.path() + "/X", zip));
    // No partial entry is left behind.
    EXPECT_FALSE(fs::exists(dir_.path() + "/X/s.bin"));
    fs::remove_all(dir_.path() + "/X");
  }
}

TEST_F(ResinUnzipTest, FailedOpenOrWriteFailsTheExtraction) {
  const std::string zip = dir_.path() + "/two.zip";
  ASSERT_TRUE(MakeZip(zip,
                      "z.writestr('taken', 'x')\n"
                      "z.writestr('big.bin', os.urandom(3 << 20))\n"));
  const std::string target = dir_.path() + "/X";
  // A folder where the file entry goes: its open fails.
  ASSERT_TRUE(fs::create_directories(target + "/taken"));
  // A file size limit: the big entry's writes fail part-way, as on a full
  // disk.
  rlimit old_limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
  rlimit limit = old_limit;
  limit.rlim_cur = 1 << 20;
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  test::LogRecorder log(rtc::LS_ERROR, test::kFrontEndLogChannel);
  UnzipFailure failure = UnzipFailure::kNone;
  const bool ok = UnzipFile(target, zip, UnzipLimits(), &failure);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(1, log.Count("[RESIN]UnzipFile cannot open the output file " +
                         target + "/taken\n"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(UnzipFailure::kWriteFailed, failure);
  EXPECT_FALSE(fs::exists(target + "/big.bin"));  // the partial entry is gone
}

TEST_F(ResinUnzipTest, ZipBombStopsAtTheSizeLimit) {
  const std::string zip = dir_.path() + "/bomb.zip";
  // 1 GiB of zeros in about 5 MB.
  ASSERT_TRUE(MakeZip(zip,
                      "z.compresslevel = 1\n"
                      "with z.open('zeros.bin', 'w', force_zip64=True) as f:\n"
                      "    b = bytes(1 << 24)\n"
                      "    for _ in range(64): f.write(b)\n"));
  UnzipLimits limits;
  limits.max_total_bytes = 64 << 20;
  EXPECT_FALSE(UnzipFile(dir_.path() + "/X", zip, limits));
  EXPECT_FALSE(fs::exists(dir_.path() + "/X/zeros.bin"));
}

// A link planted in the target folder never leads an entry outside it,
// whichever folder level it sits at.
TEST_F(ResinUnzipTest, PlantedSymlinkIsNotFollowed) {
  const std::string zip = dir_.path() + "/evil.zip";
  ASSERT_TRUE(MakeZip(zip,
                      "z.writestr('d/evil.txt', 'evil')\n"
                      "z.writestr('a/d/evil.txt', 'evil')\n"
                      "z.writestr('ok.txt', 'fine')\n"));
  const std::string outside = dir_.path() + "/outside";
  const std::string target = dir_.path() + "/X";
  fs::create_directories(outside);
  fs::create_directories(target + "/a");
  fs::create_directory_symlink(outside, target + "/d");
  fs::create_directory_symlink(outside, target + "/a/d");
  EXPECT_FALSE(UnzipFile(target, zip));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ("fine", test::ReadFileToString(target + "/ok.txt"));
}

// A link planted where an entry's own file goes is not written through:
// the file it points to keeps its bytes, and the entry fails.
TEST_F(ResinUnzipTest, PlantedLinkAtAnEntrysNameIsNotFollowed) {
  const std::string zip = dir_.path() + "/evil.zip";
  ASSERT_TRUE(MakeZip(zip,
                      "z.writestr('a.txt', 'evil')\n"
                      "z.writestr('sub/b.txt', 'evil')\n"
                      "z.writestr('ok.txt', 'fine')\n"));
  const std::string victim = dir_.path() + "/victim.txt";
  ASSERT_TRUE(test::WriteStringToFile(victim, "precious"));
  const std::string target = dir_.path() + "/X";
  fs::create_directories(target + "/sub");
  fs::create_symlink(victim, target + "/a.txt");
  fs::create_symlink(victim, target + "/sub/b.txt");
  EXPECT_FALSE(UnzipFile(target, zip));
  EXPECT_EQ("precious", test::ReadFileToString(victim));
  EXPECT_TRUE(fs::is_symlink(target + "/a.txt"));
  EXPECT_EQ("fine", test::ReadFileToString(target + "/ok.txt"));
}

TEST_F(ResinUnzipTest, EntryCountLimit) {
  const std::string zip = dir_.path() + "/many.zip";
  ASSERT_TRUE(MakeZip(zip, "for i in range(30): z.writestr('f%d' % i, 'x')\n"));
  UnzipLimits limits;
  limits.max_entries = 30;
  EXPECT_TRUE(UnzipFile(dir_.path() + "/A", zip, limits));
  limits.max_entries = 29;
  EXPECT_FALSE(UnzipFile(dir_.path() + "/B", zip, limits));
  EXPECT_FALSE(fs::exists(dir_.path() + "/B/f29"));
}

}  // namespace
}  // namespace resin
