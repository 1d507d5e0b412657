#include "resin/resin_manager.h"

#include <limits.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "resin/resin_download_task_runnable.h"
#include "resin/resin_file_io_helper.h"
#include "resin/resin_settings.h"
#include "testing/http_fault_server.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace resin {
namespace {

namespace fs = std::filesystem;

// A pack made by Python's zipfile: `body` runs with `z` open on `path`.
bool MakePack(const std::string& path, const std::string& body) {
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n" +
      body + "\nz.close()\n";
  int code = -1;
  std::string err;
  test::RunProgram({"python3", "-c", script, path}, &code, &err);
  EXPECT_EQ(0, code) << err;
  return code == 0;
}

// Several packs in one run of Python: each body runs with `z` open on
// `path`.
bool MakePacks(const std::vector<std::pair<std::string, std::string>>& packs) {
  std::vector<std::string> argv = {
      "python3", "-c",
      "import sys, zipfile\n"
      "for path, body in zip(sys.argv[1::2], sys.argv[2::2]):\n"
      "    z = zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED)\n"
      "    exec(body, {'z': z, 'zipfile': zipfile, 'path': path})\n"
      "    z.close()\n"};
  for (const auto& [path, body] : packs) {
    argv.push_back(path);
    argv.push_back(body);
  }
  int code = -1;
  std::string err;
  test::RunProgram(argv, &code, &err);
  EXPECT_EQ(0, code) << err;
  return code == 0;
}

struct Result {
  bool failed = false;
  std::string message;
  std::vector<std::string> files;
  std::string folder;
};

class Callback : public ResinCallback {
 public:
  void OnComplete(int32_t code,
                  const std::string& url,
                  const std::string& file_name,
                  const std::string& target_folder,
                  std::vector<std::string> files) override {
    Finish({false, "", std::move(files), target_folder});
  }
  void OnProgress(int32_t,
                  const std::string&,
                  const std::string&,
                  const std::string&,
                  uint32_t,
                  uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++progress_;
  }
  void OnFailed(int32_t,
                const std::string&,
                const std::string&,
                const std::string& target_folder,
                const std::string& message) override {
    Finish({true, message, {}, target_folder});
  }
  // The next result; a failed one with "timeout" after 60 s.
  Result Next() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_for(lock, std::chrono::seconds(60),
                        [this] { return !results_.empty(); }))
      return {true, "timeout", {}, ""};
    Result r = results_.front();
    results_.erase(results_.begin());
    return r;
  }
  int progress() {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
  }

 private:
  void Finish(Result r) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(std::move(r));
    cond_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Result> results_;
  int progress_ = 0;
};

class ResinManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    TAVO_REQUIRE_PEERS(test::HttpFaultServer::MissingReason() +
                       test::MissingProgramsReason({"unzip", "diff"}));
    server_ = test::HttpFaultServer::Start();
    ASSERT_TRUE(server_) << "the fault server did not start";
    ResinManager::GetInstance().Init({"", "", "", "", "", dir_.path()});
    ResinManager::GetInstance().SetCallback(&callback_);
  }
  void TearDown() override {
    EXPECT_TRUE(ResinDownloadManager::GetInstance()->PauseAllAndWait(10000));
    ResinManager::GetInstance().SetCallback(nullptr);
  }
  std::string resource() const { return dir_.path() + "/resource"; }
  // The names in the resource folder.
  std::set<std::string> Listing() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(resource()))
      names.insert(e.path().filename().string());
    return names;
  }

  test::ScopedTempDir dir_;
  std::unique_ptr<test::HttpFaultServer> server_;
  Callback callback_;
};

TEST_F(ResinManagerTest, PlainAndUnpackedResults) {
  const std::string pack = server_->root() + "/pack.zip";
  ASSERT_TRUE(
      MakePack(pack,
               "z.writestr('a.txt', 'alpha')\n"
               "z.writestr('sub/deeper/b.bin', bytes(range(256)) * 40)\n"
               "z.writestr('empty/', '')\n"));
  fs::copy_file(pack, server_->root() + "/packnodot");
  auto& front = ResinManager::GetInstance();

  front.DownloadResourceByUrl(server_->Url("pack.zip", "plain=1"), false, "",
                              "");
  Result plain = callback_.Next();
  ASSERT_FALSE(plain.failed) << plain.message;
  EXPECT_EQ(std::vector<std::string>{"pack.zip"}, plain.files);
  EXPECT_EQ(resource(), plain.folder);
  EXPECT_GT(callback_.progress(), 0);

  // The same URL again: a new transfer and a folder of its own.
  for (int round = 0; round < 2; ++round) {
    front.DownloadResourceByUrl(server_->Url("pack.zip"), true, "", "");
    Result unpacked = callback_.Next();
    ASSERT_FALSE(unpacked.failed) << unpacked.message;
    ASSERT_EQ(1u, unpacked.files.size());
    const std::string& folder = unpacked.files[0];
    EXPECT_TRUE(std::regex_match(
        folder, std::regex("pack" + std::string("_\\d{4}_\\d\\d_\\d\\dT\\d\\d_"
                                                "\\d\\d_\\d\\dZ(_1)?"))))
        << folder;
    const std::string ref = dir_.path() + "/ref";
    fs::remove_all(ref);
    int code = -1;
    test::RunProgram({"unzip", "-q", "-d", ref, pack}, &code, nullptr);
    ASSERT_EQ(0, code);
    const std::string diff =
        test::RunProgram({"diff", "-r", ref, resource() + "/" + folder}, &code);
    EXPECT_EQ(0, code) << diff;
  }
  EXPECT_TRUE(fs::exists(resource() + "/pack.zip"));  // the archive stays
  EXPECT_EQ(3u, server_->Requests().size());

  front.DownloadResourceByUrl(server_->Url("packnodot"), true, "", "");
  Result nodot = callback_.Next();
  ASSERT_FALSE(nodot.failed) << nodot.message;
  ASSERT_EQ(1u, nodot.files.size());
  EXPECT_EQ(0u, nodot.files[0].rfind("packnodot_", 0)) << nodot.files[0];
}

// Two requests for one pack while it downloads: one transfer, one unpack,
// and both are told of the one folder.
TEST_F(ResinManagerTest, TwoRequestsForOnePackShareItsUnpack) {
  ASSERT_TRUE(MakePack(server_->root() + "/pack.zip",
                       "z.writestr('a.txt', 'alpha')\n"));
  auto& front = ResinManager::GetInstance();
  const std::string url = server_->Url("pack.zip", "hold=p");
  front.DownloadResourceByUrl(url, true, "", "");
  front.DownloadResourceByUrl(url, true, "", "");
  // Both requests are with the download manager before the server answers.
  front.ExecuteAsync([] {}, true);
  ASSERT_TRUE(test::WriteStringToFile(server_->root() + "/release_p", ""));
  Result first = callback_.Next();
  Result second = callback_.Next();
  ASSERT_FALSE(first.failed) << first.message;
  ASSERT_FALSE(second.failed) << second.message;
  ASSERT_EQ(1u, first.files.size());
  EXPECT_EQ(first.files, second.files);
  EXPECT_EQ((std::set<std::string>{"pack.zip", first.files[0]}), Listing());
  EXPECT_EQ("alpha", test::ReadFileToString(resource() + "/" + first.files[0] +
                                            "/a.txt"));
  EXPECT_EQ(1u, server_->Requests().size());
}

// Two packs of one stem completed within one second.
TEST(ResinManagerUnzipTest, SameStemInOneSecondGetsItsOwnFolder) {
  rtc::ScopedSimulatedClock clock(1700000000000);
  test::ScopedTempDir dir;
  const std::string resource = dir.path();
  ASSERT_TRUE(MakePack(resource + "/p.zip", "z.writestr('x', 'y')\n"));
  const std::string first =
      ResinManager::UnzipDownloadedFile(resource, "p.zip");
  const std::string second =
      ResinManager::UnzipDownloadedFile(resource, "p.zip");
  EXPECT_EQ("p_2023_11_14T22_13_20Z", first);
  EXPECT_EQ("p_2023_11_14T22_13_20Z_1", second);
  EXPECT_EQ("y", test::ReadFileToString(resource + "/" + second + "/x"));
}

// A pack that does not unpack whole is reported failed, with the reason,
// and leaves nothing but the archive (not even its temporary folder).
TEST_F(ResinManagerTest, FailedExtractionLeavesNothing) {
  struct Case {
    const char* name;
    const char* body;
    const char* reason;
  };
  const Case kCases[] = {
      // Past the pack limit (lowered below for speed; the default's own
      // check is at the end).
      {"bomb.zip",
       "z.compresslevel = 9\n"
       "with z.open('zeros.bin', 'w') as f:\n"
       "    b = bytes(1 << 24)\n"
       "    for _ in range(3): f.write(b)\n",
       "the pack unpacks to more than the size limit"},
      {"evil.zip",
       "z.writestr('ok.txt', 'x')\nz.writestr('../evil.txt', 'x')\n",
       "an entry's path leads out of the folder"},
      // Folders deeper than a path can name from the resource folder.
      {"deep.zip",
       "z.writestr(('d' * 200 + '/') * 20 + 'f', 'x')\n"
       "z.writestr('../x', 'x')\n",
       "an entry's path leads out of the folder"},
      {"many.zip", "for i in range(60): z.writestr('f%d' % i, 'x')\n",
       "the pack has more entries than the limit"},
      // A stored entry's data changed after its checksum was taken.
      {"corrupt.zip",
       "z.writestr(zipfile.ZipInfo('a.txt'), 'hello world')\nz.close()\n"
       "d = bytearray(open(path, 'rb').read())\nd[30 + 5] ^= 1\n"
       "open(path, 'wb').write(d)\n",
       "the pack is truncated or corrupt"},
      {"cut.zip",
       "z.writestr('a.txt', 'hello world')\nz.close()\n"
       "d = open(path, 'rb').read()\nopen(path, 'wb').write(d[:40])\n",
       "not a zip archive"},
  };
  ResinSettings settings;
  settings.pack.max_total_bytes = 32 << 20;
  settings.pack.max_entries = 50;
  SetResinSettings(settings);
  std::vector<std::pair<std::string, std::string>> packs;
  for (const Case& c : kCases)
    packs.emplace_back(server_->root() + "/" + c.name, c.body);
  ASSERT_TRUE(MakePacks(packs));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ResinManager::GetInstance().DownloadResourceByUrl(server_->Url(c.name),
                                                      true, "", "");
    Result r = callback_.Next();
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(std::string("resin unzip error: ") + c.reason, r.message);
    EXPECT_EQ(std::set<std::string>{c.name}, Listing());
    fs::remove(resource() + "/" + c.name);
  }
  EXPECT_FALSE(fs::exists(dir_.path() + "/evil.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/x"));
  SetResinSettings(ResinSettings());
  // A pack of a few hundred KB that would write 320 MiB stops by default.
  EXPECT_LT(GetResinSettings().pack.max_total_bytes, uint64_t{320} << 20);
  EXPECT_EQ(20000u, GetResinSettings().pack.max_entries);
}

// A pack whose name is as long as a name can be unpacks: its temporary
// folder's name fits, and the folder's stem is cut at a character's start.
// Folders of unpacks cut short by a killed process go at the start; an
// unpack still running (its lock held, here by the test as another process
// would) keeps its folder, and nothing else is touched.
TEST(ResinManagerUnzipTest, StartClearsOnlyUnpacksThatWereCutShort) {
  test::ScopedTempDir dir;
  const std::string folder = dir.path() + "/resource";
  const std::string killed = folder + "/.resin-unzip-" + std::string(32, 'A');
  const std::string running = folder + "/.resin-unzip-" + std::string(32, 'B');
  const std::string other = folder + "/.resin-unzip-notes";
  for (const std::string& path : {killed + "/deep/er", running + "/x", other})
    std::filesystem::create_directories(path);
  ASSERT_TRUE(test::WriteStringToFile(killed + "/deep/er/big.bin", "data"));
  ASSERT_TRUE(test::WriteStringToFile(killed + ".lock", ""));
  ResinFileLock held;
  ASSERT_EQ(0, held.TryLock(running + ".lock"));
  ResinManager::ClearUnpackLeftovers(folder);
  EXPECT_FALSE(std::filesystem::exists(killed));
  EXPECT_FALSE(std::filesystem::exists(killed + ".lock"));
  EXPECT_TRUE(std::filesystem::exists(running + "/x"));
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST(ResinManagerUnzipTest, LongPackNameUnpacks) {
  rtc::ScopedSimulatedClock clock(1700000000000);
  test::ScopedTempDir dir;
  std::string stem;
  for (int i = 0; i < 125; ++i)
    stem += "\xc3\xa9";  // two bytes each
  const std::string name = stem + ".zip";
  ASSERT_EQ(254u, name.size());
  ASSERT_TRUE(MakePack(dir.path() + "/" + name, "z.writestr('x', 'y')\n"));
  std::string error;
  const std::string folder =
      ResinManager::UnzipDownloadedFile(dir.path(), name, &error);
  ASSERT_NE("", folder) << error;
  EXPECT_LE(folder.size() + 4, size_t{NAME_MAX});
  const std::string suffix = "_2023_11_14T22_13_20Z";
  ASSERT_GT(folder.size(), suffix.size());
  const std::string kept = folder.substr(0, folder.size() - suffix.size());
  EXPECT_EQ(0u, kept.size() % 2);
  EXPECT_EQ(0u, stem.rfind(kept, 0));
  EXPECT_EQ(suffix, folder.substr(kept.size()));
  EXPECT_EQ("y", test::ReadFileToString(dir.path() + "/" + folder + "/x"));
}

}  // namespace
}  // namespace resin
