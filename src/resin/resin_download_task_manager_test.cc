/*
 * Checks the task store in memory and on disk: the exact text of a record, what ParseRecord
 * accepts, which records a new manager loads, how lookups match and what a failed write leaves
 * behind. A restart is played by building a second manager on the same temporary folder; its map
 * starts empty and the first GetTasks fills it from disk. Saving hangs on needSave: a new task has
 * it set, a successful write clears it, and a test that changes a stored task sets it again before
 * the next PutTask. Task fields are set without the task's mutex because no other thread shares
 * them here.
 */
#include "resin/resin_download_task_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "gtest/gtest.h"
#include "resin/resin_utils.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace resin {
namespace {

// The URL is not checked here or in PutTask; only ParseRecord applies the rules for URL, folder
// and name. The status stays kIdle, so a saved task goes to the progress folder.
ResinTaskPtr MakeTask(const std::string& url) {
  auto task = std::make_shared<ResinDownloadTaskBean>();
  task->taskUrl = url;
  task->taskTargetPath = "/data/res";
  task->taskTargetFileName = "pack.zip";
  return task;
}

TEST(ResinTaskRecordTest, RecordIsCompactJsonInTheFixedOrder) {
  test::ScopedTempDir dir;
  ResinDownloadTaskManager manager(dir.path());
  auto task = MakeTask("http://127.0.0.1/a.zip?x=\"q\"");
  task->taskStatus = ResinDownloadTaskStatus::kFailed;
  task->downloadSize = 1000;
  // The largest uint32_t, which must survive both the writer and the reader without turning
  // negative or being dropped.
  task->totalSize = 4294967295u;
  task->ETag = "\"6b1c-2dc6c0\"";
  task->hashCrc64ecma = "11051210869376104954";
  // A newline and a backslash must be escaped, while the UTF-8 bytes of the two last characters
  // pass through as they are.
  task->errorMsg = "line\nbreak\\ \xE5\xA4\xB1\xE8\xB4\xA5";
  task->retryTimes = 5;
  task->downloadKey = "key";
  manager.PutTask(task, true);

  const std::string key = ResinDownloadTaskManager::GetRecordKey(task);
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9A-F]{32}"))) << key;
  EXPECT_EQ(Md5Hex(task->taskUrl), key);
  EXPECT_FALSE(task->needSave);
  const std::string path = manager.GetProgressRecordPath(key);
  EXPECT_EQ(dir.path() + "/.progress_re/" + key, path);
  EXPECT_EQ(
      "{\"taskUrl\":\"http://127.0.0.1/a.zip?x=\\\"q\\\"\","
      "\"taskTargetPath\":\"/data/res\",\"taskTargetFileName\":\"pack.zip\","
      "\"taskStatus\":-1,\"downloadSize\":1000,\"totalSize\":4294967295,"
      "\"ETag\":\"\\\"6b1c-2dc6c0\\\"\","
      "\"x-kest-hash-crc64ecma\":\"11051210869376104954\","
      "\"errorMsg\":\"line\\nbreak\\\\ \xE5\xA4\xB1\xE8\xB4\xA5\","
      "\"retryTimes\":5,\"downloadType\":0,\"downloadKey\":\"key\"}",
      test::ReadFileToString(path));

  // An independent reader sees the same members in the same order.
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"python3"}));
  // Starts at a value other than the expected 0, so a run that never sets it fails the check
  // below.
  int code = -1;
  const std::string out = test::RunProgram(
      {"python3", "-c",
       "import json, sys\n"
       "r = json.load(open(sys.argv[1], encoding='utf-8'))\n"
       "print(','.join(r.keys()))\n"
       "print(r['errorMsg'] == 'line\\nbreak\\\\ \\u5931\\u8d25', "
       "r['taskStatus'], r['totalSize'])\n",
       path},
      &code);
  EXPECT_EQ(0, code);
  EXPECT_EQ(
      "taskUrl,taskTargetPath,taskTargetFileName,taskStatus,downloadSize,"
      "totalSize,ETag,x-kest-hash-crc64ecma,errorMsg,retryTimes,downloadType,"
      "downloadKey\nTrue -1 4294967295\n",
      out);

  // Read back by the next run.
  ResinDownloadTaskManager next(dir.path());
  // kFailed is not kComplete, so the record lies in the progress folder and the task still counts
  // as unfinished.
  auto tasks = next.GetTasks(0);
  ASSERT_EQ(1u, tasks.size());
  // Comparing the serialized texts covers the recorded members only; fromRecord, for one, differs
  // between the two tasks.
  EXPECT_EQ(ResinDownloadTaskManager::SerializeRecord(task),
            ResinDownloadTaskManager::SerializeRecord(tasks[0]));
  // ParseRecord clears needSave: a task just read equals its record, so putting it back unchanged
  // writes nothing.
  EXPECT_FALSE(tasks[0]->needSave);
}

// A record's URL, folder and name are held to the rules of a new request;
// other members are taken only when well typed.
TEST(ResinTaskRecordTest, ParseRecordTakesOnlyWellTypedMembers) {
  struct Case {
    const char* text;  // members after a valid URL, folder and name; a
                       // text starting with '!' is the whole record
    bool parsed;
    // The three expected numbers count only for rows with parsed true; the loop stops short of
    // them for a rejected text.
    int status;
    uint32_t download_size;
    uint32_t total_size;
  };
  // Status 253 is 0xFD in its low byte, which is -3 as int8_t, kComplete. Status 4294967295 does
  // not fit an int, so it is ignored and the default 0 stays, although its low byte alone would
  // read as -1. A mistyped size is likewise ignored, as is 4294967296, one past uint32_t. A
  // mistyped file name leaves the name empty, and that rejects the record.
  const Case kCases[] = {
      {"", true, 0, 0, 0},
      {",\"taskStatus\":253", true, -3, 0, 0},
      {",\"taskStatus\":-1,\"downloadSize\":-1,\"totalSize\":12.5", true, -1, 0,
       0},
      {",\"taskStatus\":\"4\",\"downloadSize\":4294967295,"
       "\"totalSize\":4294967296",
       true, 0, 4294967295u, 0},
      // A status outside the table is no record of ours.
      {",\"taskStatus\":1", false, 0, 0, 0},
      {",\"taskStatus\":4294967295", true, 0, 0, 0},
      {",\"downloadSize\":true", true, 0, 0, 0},
      // What no request could hold.
      {",\"taskTargetFileName\":\"../../escaped.bin\"", false, 0, 0, 0},
      {",\"taskTargetFileName\":\"a/b\"", false, 0, 0, 0},
      {",\"taskTargetFileName\":\"..\"", false, 0, 0, 0},
      {",\"taskTargetFileName\":\"\"", false, 0, 0, 0},
      {",\"taskTargetFileName\":7", false, 0, 0, 0},
      {",\"taskTargetPath\":\"relative\"", false, 0, 0, 0},
      {",\"taskTargetPath\":\"/data/../etc\"", false, 0, 0, 0},
      {",\"taskTargetPath\":\"/data/./res\"", false, 0, 0, 0},
      {",\"taskTargetPath\":\"\"", false, 0, 0, 0},
      {",\"taskUrl\":\"file:///etc/passwd\"", false, 0, 0, 0},
      {",\"taskUrl\":\"u\"", false, 0, 0, 0},
      {",\"taskUrl\":\"HTTPS://h/u\"", true, 0, 0, 0},
      {"!{}", false, 0, 0, 0},
      {"![1,2]", false, 0, 0, 0},
      {"!\"text\"", false, 0, 0, 0},
      {"!{\"taskUrl\":\"u\"", false, 0, 0, 0},
      {"!", false, 0, 0, 0},
      {"!not json", false, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // The first of two equal keys is the one read.
    const std::string base =
        "\"taskUrl\":\"http://h/u\",\"taskTargetPath\":\"/data/res\","
        "\"taskTargetFileName\":\"f.zip\"}";
    // The row's members go ahead of the valid ones so that they win. The leading comma only marks
    // such a row and is dropped: ",\"taskStatus\":1" becomes "{\"taskStatus\":1," followed by the
    // base, which brings the closing brace. The empty row is the base alone.
    const std::string text = c.text[0] == '!' ? std::string(c.text + 1)
                             : c.text[0] == ','
                                 ? "{" + std::string(c.text + 1) + "," + base
                                 : "{" + base;
    ResinTaskPtr task = ResinDownloadTaskManager::ParseRecord(text);
    // A mismatch ends the whole test, so the lines below never use a null task.
    ASSERT_EQ(c.parsed, task != nullptr);
    if (!task)
      continue;
    EXPECT_EQ(c.status, static_cast<int>(task->taskStatus));
    EXPECT_EQ(c.download_size, task->downloadSize);
    EXPECT_EQ(c.total_size, task->totalSize);
    EXPECT_TRUE(task->ETag.empty());
    EXPECT_EQ(0u, task->retryTimes);
    EXPECT_FALSE(task->needSave);
  }
}

TEST(ResinTaskManagerTest, LoadsProgressRecordsAndSkipsBrokenOnes) {
  test::ScopedTempDir dir;
  std::vector<std::string> keys;
  {
    // The constructor creates both record folders, which the files planted below need.
    ResinDownloadTaskManager manager(dir.path());
    for (int i = 0; i < 5; ++i) {
      auto task = MakeTask("http://127.0.0.1/" + std::to_string(i));
      task->taskStatus = ResinDownloadTaskStatus::kProgress;
      manager.PutTask(task, true);
      keys.push_back(ResinDownloadTaskManager::GetRecordKey(task));
    }
    // JSON cut inside the object fails to parse; ParseRecord returns null and loading goes on with
    // the next file.
    ASSERT_TRUE(test::WriteStringToFile(manager.GetProgressRecordPath("BROKEN"),
                                        "{\"taskUrl\":"));
    // What a write cut by a crash leaves: never read.
    ASSERT_TRUE(
        test::WriteStringToFile(manager.GetProgressRecordPath(keys[0] + ".tmp"),
                                "{\"taskUrl\":\"http://127.0.0.1/other\"}"));
    // A completion record is never loaded, even for a URL with a progress
    // record.
    ASSERT_TRUE(test::WriteStringToFile(
        manager.GetCompleteRecordPath(keys[1]),
        "{\"taskUrl\":\"http://127.0.0.1/1\",\"taskStatus\":-3}"));
    ASSERT_TRUE(test::WriteStringToFile(
        manager.GetCompleteRecordPath("DONE"),
        "{\"taskUrl\":\"http://127.0.0.1/done\",\"taskStatus\":-3}"));
  }
  // Holds nothing from the first manager, so each task it returns was read from disk.
  ResinDownloadTaskManager manager(dir.path());
  std::vector<ResinTaskPtr> tasks = manager.GetTasks(0);
  ASSERT_EQ(5u, tasks.size());
  for (const ResinTaskPtr& task : tasks)
    EXPECT_EQ(ResinDownloadTaskStatus::kProgress, task->taskStatus);
  // FindTask searches the result of GetTasks, which asks LoadRecords for the progress folder
  // alone.
  EXPECT_FALSE(
      manager.FindTask("http://127.0.0.1/done", DownloadType::kDefault, ""));

  // The keys were collected in URL order, while the store's map is ordered by key; sorting gives
  // the order GetTasks must follow.
  std::sort(keys.begin(), keys.end());
  std::vector<ResinTaskPtr> two = manager.GetTasks(2);
  ASSERT_EQ(2u, two.size());
  EXPECT_EQ(keys[0], ResinDownloadTaskManager::GetRecordKey(two[0]));
  EXPECT_EQ(keys[1], ResinDownloadTaskManager::GetRecordKey(two[1]));
}

TEST(ResinTaskManagerTest, CompletionMovesTheRecord) {
  test::ScopedTempDir dir;
  ResinDownloadTaskManager manager(dir.path());
  auto task = MakeTask("http://127.0.0.1/done.zip");
  manager.PutTask(task, true);
  const std::string key = ResinDownloadTaskManager::GetRecordKey(task);
  ASSERT_TRUE(std::filesystem::exists(manager.GetProgressRecordPath(key)));
  // This first lookup also reads the folder and parses the record just written into a second
  // object. The map's insert keeps an entry that is already there, so the live task comes back and
  // not its copy.
  EXPECT_EQ(task, manager.FindTask(task->taskUrl, DownloadType::kDefault, ""));

  task->taskStatus = ResinDownloadTaskStatus::kComplete;
  // The first save cleared this flag; without setting it, WriteRecord returns early and the
  // progress record stays.
  task->needSave = true;
  manager.PutTask(task, true);
  // WriteRecord puts the completion record in place before it removes this one, so a stop in
  // between leaves two records rather than none.
  EXPECT_FALSE(std::filesystem::exists(manager.GetProgressRecordPath(key)));
  EXPECT_NE(std::string::npos,
            test::ReadFileToString(manager.GetCompleteRecordPath(key))
                .find("\"taskStatus\":-3"));
  // The task is still in the map; GetTasks passes over it because of its status, and FindTask with
  // it.
  EXPECT_TRUE(manager.GetTasks(0).empty());
  EXPECT_FALSE(manager.FindTask(task->taskUrl, DownloadType::kDefault, ""));
}

TEST(ResinTaskManagerTest, FindTaskMatrix) {
  test::ScopedTempDir dir;
  ResinDownloadTaskManager manager(dir.path());
  auto by_url = MakeTask("http://h/by-url");
  // Not an http(s) URL, so it could not be read back from a record; it works here because the
  // tasks are stored without saving.
  auto url_is_key = MakeTask("K-as-url");
  auto keyed = MakeTask("http://h/keyed");
  keyed->downloadKey = "K";
  auto keyed_type1 = MakeTask("http://h/keyed1");
  keyed_type1->downloadKey = "K1";
  keyed_type1->downloadType = static_cast<DownloadType>(1);
  for (const auto& t : {by_url, url_is_key, keyed, keyed_type1})
    manager.PutTask(t, false);

  struct Case {
    const char* url;
    const char* key;
    ResinTaskPtr expected;
  };
  // An empty key must not match by key: by_url has an empty downloadKey and the default type, so
  // the second row would otherwise find a task. In the last row the URL matches, and then the type
  // does not matter.
  const Case kCases[] = {
      {"http://h/by-url", "", by_url},
      {"http://h/none", "", nullptr},
      {"http://h/none", "K-as-url", url_is_key},
      {"http://h/none", "K", keyed},
      // The key matches, the type does not.
      {"http://h/none", "K1", nullptr},
      {"http://h/keyed1", "K1", keyed_type1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.url << " " << c.key);
    EXPECT_EQ(c.expected,
              manager.FindTask(c.url, DownloadType::kDefault, c.key));
  }
}

TEST(ResinTaskManagerTest, FailedWriteKeepsTheOldRecordAndNeedSave) {
  test::ScopedTempDir dir;
  ResinDownloadTaskManager manager(dir.path());
  auto task = MakeTask("http://127.0.0.1/a.zip");
  task->downloadSize = 100;
  manager.PutTask(task, true);
  const std::string path = manager.GetProgressRecordPath(
      ResinDownloadTaskManager::GetRecordKey(task));
  const std::string old_record = test::ReadFileToString(path);

  // A full disk: half the record reaches the file, then the write fails.
  manager.SetRecordWriterForTesting(
      [](const std::string& tmp, const std::string& text) {
        test::WriteStringToFile(tmp, text.substr(0, text.size() / 2));
        return false;
      });
  task->downloadSize = 200;
  task->needSave = true;
  manager.PutTask(task, true);
  // The flag is cleared only after the rename succeeds, so the change is not lost and a later
  // PutTask tries again.
  EXPECT_TRUE(task->needSave);
  EXPECT_EQ(old_record, test::ReadFileToString(path));
  // The old record must be the only entry: the half-written temporary file has been unlinked.
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(path).parent_path()))
    EXPECT_EQ(path, entry.path().string());

  // An empty function brings back the real writer. needSave is still set from the failed attempt,
  // so the next PutTask writes without a new change.
  manager.SetRecordWriterForTesting(nullptr);
  manager.PutTask(task, true);
  EXPECT_FALSE(task->needSave);
  EXPECT_NE(std::string::npos,
            test::ReadFileToString(path).find("\"downloadSize\":200"));
}

// Records are the user's alone whatever the umask, and written through a
// temporary name of the writer's own: a link planted at "<key>.tmp" is
// never written through.
TEST(ResinTaskManagerTest, RecordsAreTheUsersOwn) {
  test::ScopedTempDir dir;
  // With no bits masked, the modes checked below come from the store's own code. It is set before
  // the manager is built, since the constructor already creates the folders.
  const mode_t old_umask = umask(0);
  ResinDownloadTaskManager manager(dir.path());
  auto task = MakeTask("http://127.0.0.1/a.zip");
  const std::string path = manager.GetProgressRecordPath(
      ResinDownloadTaskManager::GetRecordKey(task));
  const std::string outside = dir.path() + "/outside.txt";
  ASSERT_TRUE(test::WriteStringToFile(outside, "outside"));
  std::filesystem::create_symlink(outside, path + ".tmp");
  // The temporary name carries a random part between the key and ".tmp", so it differs from the
  // planted link, and O_EXCL refuses a name that already exists.
  manager.PutTask(task, true);
  umask(old_umask);
  EXPECT_EQ("outside", test::ReadFileToString(outside));
  EXPECT_NE(std::string::npos,
            test::ReadFileToString(path).find("\"taskUrl\""));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, stat((dir.path() + "/.progress_re").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  // Nothing else is left in the folder but the planted link.
  int entries = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(dir.path() + "/.progress_re")) {
    (void)entry;
    ++entries;
  }
  // The record and the link; a temporary file left behind would make three.
  EXPECT_EQ(2, entries);
}

TEST(ResinTaskManagerTest, RecordFolderThatIsAFileIsReplaced) {
  test::ScopedTempDir dir;
  ASSERT_TRUE(test::WriteStringToFile(dir.path() + "/.progress_re", "x"));
  // The constructor finds that the path is no directory, removes the file and creates the folder
  // in its place.
  ResinDownloadTaskManager manager(dir.path());
  struct stat st;
  ASSERT_EQ(0, stat((dir.path() + "/.progress_re").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0, stat((dir.path() + "/.complete_re").c_str(), &st));
}

}  // namespace
}  // namespace resin
