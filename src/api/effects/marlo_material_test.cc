/*
 * Tests the material downloads at three depths: address and type lookup with no transfer, reports
 * fed by hand into the download callback, and real transfers of Python-built packs from a local
 * nginx. Each test gets its own MarloMaterial and user defaults, while the record folder and the
 * resin managers are shared by the process, so TearDown has to stop transfers and drain the main
 * queue before the next test starts. Reports pass through the main queue into a recorder, which
 * turns them into texts such as "ready 1" that the tests wait for and compare.
 */
#include "api/effects/marlo_material.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/effects/marlo_engine.h"
#include "api/effects/marlo_material_internal.h"
#include "api/pusher/tavo_sample_buffer.h"
#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/engine/logger.h"
#include "marlo/testing/gl_fixture.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/foundation/user_defaults.h"
#include "resin/resin_download_manager.h"
#include "resin/resin_manager.h"
#include "testing/nginx_http.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kUnknown = MarloMaterial::kUnknownType;

// What the delegate heard, in main-queue order.
class MaterialRecorder : public MarloMaterialDelegate {
 public:
  void marloMaterialOnReady(uint64_t type) override {
    Add("ready " + Type(type));
  }
  void marloMaterialOnProgress(uint64_t type,
                               uint32_t current,
                               uint32_t total,
                               float progress) override {
    // Progress goes into a list of its own: the number of reports varies from one transfer to the
    // next, and mixing them in would keep the tests from comparing calls_ exactly.
    std::lock_guard<std::mutex> lock(mutex_);
    progress_.push_back(progress);
    // Every report is checked as it arrives: 50 of 200 must come with 0.25, and a total of 0 with
    // 0 rather than the result of a division by zero.
    EXPECT_EQ(total == 0 ? 0.0f : float(current) / float(total), progress);
  }
  void marloMaterialOnError(uint64_t type) override {
    Add("error " + Type(type));
  }
  // Waits up to 60 s for `call`.
  bool WaitFor(const std::string& call) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate searches the whole list, so a call that came before the wait counts too.
    // Entries are never removed: a second wait for the same text is met by the first occurrence.
    return cond_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
    });
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<float> progress() {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
  }

 private:
  // The type is unsigned, so to_string could never print "-1" for the unknown type; it is spelled
  // out here to keep the expected texts readable.
  static std::string Type(uint64_t type) {
    return type == kUnknown ? "-1" : std::to_string(type);
  }
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    cond_.notify_all();
  }
  // Guards both lists, which are filled on the main queue and read on the test's thread; the
  // accessors return copies for the same reason.
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::string> calls_;
  std::vector<float> progress_;
};

void DrainMainQueue() {
  // The empty block runs behind everything already queued, so on return the reports posted before
  // this call have been delivered.
  platform::dispatch_sync(platform::dispatch_get_main_queue(), [] {});
}

// The record folder and the user defaults in a folder of the test's own.
// The download manager keeps the record folder it was first given for the
// process, so every test of the process uses the same one.
class MarloMaterialRequestTest : public testing::Test {
 protected:
  // The process id keeps test processes that run at the same time out of each other's folder,
  // while the name stays the same for all tests of one process.
  static std::string DataDir() {
    return (fs::temp_directory_path() /
            ("marlo_material_dl_" + std::to_string(getpid())))
        .string();
  }
  // Removed per suite and not per test, because the manager goes on using the folder. The derived
  // fixture inherits this, so it runs after that suite as well.
  static void TearDownTestSuite() { fs::remove_all(DataDir()); }
  void SetUp() override {
    // Copied into a string because the setenv below may invalidate what getenv returned. An unset
    // and an empty variable both become "", and TearDown then unsets it.
    old_data_ = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
    setenv("XDG_DATA_HOME", DataDir().c_str(), 1);
    // The defaults file belongs to one test, unlike the record folder. A sticker pack recorded by
    // one test is therefore unknown to the next, whose first request has to start a transfer.
    platform::SetStandardUserDefaultsPath(dir_.path() + "/defaults");
    material_ = MarloMaterialTesting::Make();
    material_->setDelegate(delegate_);
  }
  void TearDown() override {
    MarloMaterial::SetHost("");
    // Requests reach the manager through the front's worker: let them
    // arrive, then stop them all.
    resin::ResinManager::GetInstance().ExecuteAsync([] {}, /*wait=*/true);
    EXPECT_TRUE(
        resin::ResinDownloadManager::GetInstance()->PauseAllAndWait(10000));
    // The manager outlives this test, so the callback is cleared once the transfers have stopped.
    // The drain then runs the reports already posted while the recorder and the test's defaults
    // still exist.
    resin::ResinManager::GetInstance().SetCallback(nullptr);
    DrainMainQueue();
    platform::SetStandardUserDefaultsPath("");
    if (old_data_.empty())
      unsetenv("XDG_DATA_HOME");
    else
      setenv("XDG_DATA_HOME", old_data_.c_str(), 1);
  }

  // Declared first so that it is destroyed last among these members: the folder with the defaults
  // file is still there when material_ goes.
  test::ScopedTempDir dir_;
  std::string old_data_;
  std::shared_ptr<MarloMaterial> material_;
  // The fixture holds a reference of its own, so a test can still read the recorded calls after
  // setDelegate(nullptr).
  std::shared_ptr<MaterialRecorder> delegate_ =
      std::make_shared<MaterialRecorder>();
};

TEST_F(MarloMaterialRequestTest, AddressesByTypeEditionAndHost) {
  // The types are plain numbers to pin the values behind the enum names. Only type 0 depends on
  // the version: "2.4.0-kavi-full" picks ios_full.zip, "2.4.0-kavi" names no edition and gives "".
  // Type 5 is past the last known one.
  const struct {
    uint64_t type;
    const char* version;
    const char* path;
  } kCases[] = {
      {0, "2.4.0-kavi-full", "/sdk-resource-marlo/model/v020300/ios_full.zip"},
      {0, "2.4.0-kavi-pro", "/sdk-resource-marlo/model/v020300/ios_pro.zip"},
      {0, "1-ultimate", "/sdk-resource-marlo/model/v020300/ios_ultimate.zip"},
      {0, "1-segment", "/sdk-resource-marlo/model/v020300/ios_segment.zip"},
      {0, "1-recognition",
       "/sdk-resource-marlo/model/v020300/ios_recognition.zip"},
      {0, "2.4.0-kavi", ""},
      {1, "", "/sdk-resource-marlo/resource/sticker.zip"},
      {2, "", "/sdk-resource-marlo/resource/lookups.zip"},
      {3, "", "/sdk-resource-marlo/resource/makeup.zip"},
      {4, "", "/sdk-resource-marlo/resource/background.zip"},
      {5, "2.4.0-kavi-full", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.version);
    EXPECT_EQ(c.path, MarloMaterialDefaultPath(c.type, c.version));
  }

  // No host: no default address, nothing requested, nothing kept.
  MarloMaterial& m = *material_;
  EXPECT_EQ(std::nullopt, m.getMaterialURL(kMarloMaterialTypeSticker));
  EXPECT_FALSE(m.requestMaterial(kMarloMaterialTypeSticker));
  EXPECT_TRUE(m.materialDict().empty());
  EXPECT_FALSE(m.hasRequest());

  // The host is static and looked up when an address is needed: material_ was made before this
  // call and still gets the new default.
  MarloMaterial::SetHost("https://cdn.test");
  EXPECT_EQ("https://cdn.test/sdk-resource-marlo/model/v020300/ios_full.zip",
            m.getMaterialURL(kMarloMaterialTypeModel));
  // The reverse lookup has to know default addresses too, since nothing called setMaterialURL for
  // the model.
  EXPECT_EQ(
      kMarloMaterialTypeModel,
      m.getMaterialType(
          "https://cdn.test/sdk-resource-marlo/model/v020300/ios_full.zip"));
  // A set address wins; an empty one keeps it.
  m.setMaterialURL(kMarloMaterialTypeLUT, "https://other.test/l.zip");
  m.setMaterialURL(kMarloMaterialTypeLUT, "");
  EXPECT_EQ("https://other.test/l.zip",
            m.getMaterialURL(kMarloMaterialTypeLUT));
  EXPECT_EQ(kMarloMaterialTypeLUT,
            m.getMaterialType("https://other.test/l.zip"));
  EXPECT_EQ(kUnknown, m.getMaterialType(""));
  EXPECT_EQ(kUnknown, m.getMaterialType("https://none.test/x.zip"));
  // An unknown type has no default; one set for it reports type -1.
  EXPECT_EQ(std::nullopt, m.getMaterialURL(9));
  EXPECT_FALSE(m.requestMaterial(9));
  m.setMaterialURL(9, "https://other.test/d.zip");
  EXPECT_EQ(kUnknown, m.getMaterialType("https://other.test/d.zip"));
  EXPECT_FALSE(m.hasRequest());
}

// Reports straight from the download manager's side.
TEST_F(MarloMaterialRequestTest, ReportsReachTheDelegateOnTheMainQueue) {
  MarloMaterial& m = *material_;
  const std::string url = "https://cdn.test/s.zip";
  m.setMaterialURL(kMarloMaterialTypeSticker, url);
  resin::ResinCallback* cb = m.getResinCallback();
  ASSERT_EQ(cb, m.getResinCallback());
  const std::string resource =
      MarloMaterial::downloadRecordPath() + "/resource";

  cb->OnProgress(0, url, "s.zip", resource, 0, 0);  // total unknown: 0
  cb->OnProgress(0, url, "s.zip", resource, 50, 200);
  // Nothing unpacked: nothing recorded, still ready.
  cb->OnComplete(0, url, "s.zip", resource, {});
  // An address no type has any more: type -1, nothing recorded.
  cb->OnComplete(0, "https://gone.test/x.zip", "x.zip", resource, {"x_1"});
  cb->OnFailed(0, url, "s.zip", resource, "resin unzip error");
  DrainMainQueue();
  EXPECT_EQ((std::vector<float>{0.0f, 0.25f}), delegate_->progress());
  // Type 1 is the sticker. The order is that of the callbacks above, and the address that belongs
  // to no type shows up as -1 instead of being dropped.
  EXPECT_EQ((std::vector<std::string>{"ready 1", "ready -1", "error 1"}),
            delegate_->calls());
  EXPECT_EQ("", m.getMaterialPath(kMarloMaterialTypeSticker));

  // A folder produced: its place relative to the record folder is kept.
  cb->OnComplete(0, url, "s.zip", resource, {"s_2026"});
  // Read without draining the main queue first, so the record must be written before OnComplete
  // returns. Only "/resource/s_2026" is stored; getMaterialPath puts the current record folder in
  // front again.
  EXPECT_EQ(
      "/resource/s_2026",
      std::get<std::string>(*platform::UserDefaults::Standard().ObjectForKey(
          "MarloMaterialTypeSticker")));
  EXPECT_EQ(resource + "/s_2026", m.getMaterialPath(kMarloMaterialTypeSticker));

  // Without a delegate nothing is posted.
  m.setDelegate(nullptr);
  cb->OnFailed(0, url, "s.zip", resource, "x");
  DrainMainQueue();
  // Three calls from before plus the "ready 1" of the second sticker OnComplete make 4; the
  // failure after the delegate was removed would have been the fifth.
  EXPECT_EQ(4u, delegate_->calls().size());
}

// A pack made by Python's zipfile: `body` runs with `z` open on `path`.
bool MakePack(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  // The path is passed as an argument and not pasted into the script, so it needs no quoting.
  // ZIP_STORED leaves entries uncompressed, which keeps a pack at least as large as its contents.
  const std::string script =
      "import os, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED)\n" +
      body + "\nz.close()\n";
  int code = -1;
  std::string err;
  test::RunProgram({"python3", "-c", script, path}, &code, &err);
  EXPECT_EQ(0, code) << err;
  return code == 0;
}

class MarloMaterialDownloadTest : public MarloMaterialRequestTest {
 protected:
  void SetUp() override {
    TAVO_REQUIRE_PEERS(
        test::NginxHttp::MissingReason() +
        test::MissingProgramsReason({"python3", "unzip", "diff"}));
    // The sticker pack trickles in, so that a second request finds it in
    // flight.
    server_ = test::NginxHttp::Start(
        "location = /sdk-resource-marlo/resource/sticker.zip "
        "{ limit_rate 256k; }\n");
    ASSERT_TRUE(server_) << "nginx did not start";
    MarloMaterialRequestTest::SetUp();
    // Short waits keep a transfer that is retried from holding up the test; TearDown puts the
    // defaults back with an empty list.
    resin::ResinDownloadManager::SetRetryWaitsForTesting({20, 20, 20, 20, 20});
    MarloMaterial::SetHost(server_->Url(""));
  }
  void TearDown() override {
    // The base class stops the transfers first, while server_ still runs and the short retry waits
    // still apply.
    MarloMaterialRequestTest::TearDown();
    resin::ResinDownloadManager::SetRetryWaitsForTesting({});
  }
  int Gets(const std::string& path) {
    const std::string log = server_->AccessLog();
    int n = 0;
    // The space after the path ends the match, so "/a.zip" does not count a request for
    // "/a.zip.tmp". Each search resumes one character past the last hit.
    for (size_t at = log.find("GET " + path + " "); at != std::string::npos;
         at = log.find("GET " + path + " ", at + 1))
      ++n;
    return n;
  }
  void ExpectSameTree(const std::string& pack, const std::string& folder) {
    // The reference tree comes from the unzip program, independent of the code under test. It is
    // cleared first so that files of an earlier pack cannot show up as differences.
    const std::string ref = dir_.path() + "/ref";
    fs::remove_all(ref);
    int code = -1;
    test::RunProgram({"unzip", "-q", "-d", ref, pack}, &code, nullptr);
    ASSERT_EQ(0, code);
    const std::string diff =
        test::RunProgram({"diff", "-r", ref, folder}, &code);
    EXPECT_EQ(0, code) << diff;
  }
  std::unique_ptr<test::NginxHttp> server_;
};

TEST_F(MarloMaterialDownloadTest, StickerDownloadsUnpacksAndIsRecorded) {
  const std::string path = "/sdk-resource-marlo/resource/sticker.zip";
  const std::string pack = server_->root() + path;
  // 300000 stored bytes exceed the 262144 that limit_rate 256k allows per second, so the transfer
  // is still running when the second request is made.
  ASSERT_TRUE(MakePack(pack,
                       "z.writestr('cat/config.json', '{\"frames\": 2}')\n"
                       "z.writestr('cat/a.png', os.urandom(300000))\n"));
  MarloMaterial& m = *material_;
  const std::string url = server_->Url(path);
  ASSERT_TRUE(m.requestMaterial(kMarloMaterialTypeSticker));
  EXPECT_TRUE(m.hasRequest());
  // In flight: yes, and nothing more is started.
  EXPECT_TRUE(m.requestMaterial(kMarloMaterialTypeSticker));
  EXPECT_EQ(std::vector<std::string>{url}, m.downloadingUrls());

  ASSERT_TRUE(delegate_->WaitFor("ready 1"));
  // WaitFor can return while the delegate call is still running on the main queue; the drain lets
  // that block finish before the state is checked.
  DrainMainQueue();
  EXPECT_TRUE(m.downloadingUrls().empty());
  // nginx writes the log line after the response, so counting without this wait could find 0.
  server_->WaitForAccessLog("GET " + path);
  EXPECT_EQ(1, Gets(path));
  const std::vector<float> progress = delegate_->progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(1.0f, progress.back());

  const std::string record = MarloMaterial::downloadRecordPath();
  const std::string unpacked = m.getMaterialPath(kMarloMaterialTypeSticker);
  // Cutting off the record folder leaves "/resource/sticker_" with a time stamp and perhaps a
  // number. The pack's own "cat" folder lies below that, not in its place.
  EXPECT_TRUE(std::regex_match(
      unpacked.substr(record.size()),
      std::regex("/resource/sticker_\\d{4}_\\d\\d_\\d\\dT\\d\\d_\\d\\d_\\d\\dZ"
                 "(_\\d+)?")))
      << unpacked;
  ExpectSameTree(pack, unpacked);
  // Unpacked already: no, and no transfer.
  EXPECT_FALSE(m.requestMaterial(kMarloMaterialTypeSticker));
  EXPECT_EQ(1, Gets(path));

  // An address set after the first request is stored, with an error line.
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  // Lines may come from other threads, hence the mutex. Only level 6 is kept, so that lines of
  // other levels cannot upset the exact comparison below.
  marlo::SetLogCallback([&](int level, const char*, int, const char*, int,
                            const char*, const char* message) {
    std::lock_guard<std::mutex> lock(lines_mutex);
    if (level == 6)
      lines.push_back(message);
  });
  m.setMaterialURL(kMarloMaterialTypeBackground, server_->Url("/b.zip"));
  // The callback refers to local variables and must be gone before they are.
  marlo::SetLogCallback(nullptr);
  EXPECT_EQ(std::vector<std::string>{MarloMaterial::kLateUrlMessage}, lines);
  EXPECT_EQ(server_->Url("/b.zip"),
            m.getMaterialURL(kMarloMaterialTypeBackground));
}

// The model pack of the engine's edition, then a new effects engine reads
// its model folders from it.
TEST_F(MarloMaterialDownloadTest, ModelPackPointsTheModelFolders) {
  const std::string path = "/sdk-resource-marlo/model/v020300/ios_full.zip";
  ASSERT_TRUE(MakePack(server_->root() + path,
                       "for d in ['nexa', 'bokeh', 'pose', 'autofaceshape',"
                       " 'nexa_hand', 'hair_segment']:\n"
                       "    z.writestr(d + '/model.bin', os.urandom(1000))\n"));
  MarloMaterial& m = *material_;
  ASSERT_TRUE(m.requestMaterial(kMarloMaterialTypeModel));
  ASSERT_TRUE(delegate_->WaitFor("ready 0"));
  const std::string root = m.getMaterialPath(kMarloMaterialTypeModel);
  // With an empty root the expected folders below would shrink to "/nexa" and the like, so the
  // test stops here.
  ASSERT_NE("", root);

  marlo::BeautyMediaEngine fx(/*with_worker_thread=*/false);
  m.setAlgModelPath(&fx);
  // Three of the six packed folders are sampled: kind 10, for example, must read from root +
  // "/bokeh". The file check shows that the path leads to unpacked data and is not just a
  // well-formed string.
  for (const auto& [biz, folder] : std::vector<std::pair<int, std::string>>{
           {0, "/nexa"}, {10, "/bokeh"}, {22, "/hair_segment"}}) {
    EXPECT_EQ(root + folder, fx.GetAlgEngine()->GetAlgModelPath(biz));
    EXPECT_TRUE(fs::is_regular_file(root + folder + "/model.bin")) << folder;
  }
}

// A package zipped as its folder is: the unpacked sticker pack loads as a
// material in an effects engine, which draws its 8 x 8 red sticker in the
// middle of a black frame.
TEST_F(MarloMaterialDownloadTest, UnpackedPackLoadsAsAMaterial) {
  std::string no_gl;
  if (!marlo::MarloGlAvailable(&no_gl))
    TAVO_REQUIRE_PEERS(no_gl);
  const std::string path = "/packs/red.zip";
  // The PNG is written by hand: 8 rows of one filter byte and 8 RGBA pixels, 8 * (1 + 32) = 264
  // bytes before compression. Each chunk is length, type, data and a CRC over type and data.
  // Backslashes are doubled so that Python, not C++, reads the escapes.
  ASSERT_TRUE(MakePack(
      server_->root() + path,
      "import json, struct, zlib\n"
      "def chunk(t, d):\n"
      "    return (struct.pack('>I', len(d)) + t + d +\n"
      "            struct.pack('>I', zlib.crc32(t + d) & 0xFFFFFFFF))\n"
      "raw = b''.join(b'\\0' + bytes((255, 0, 0, 255)) * 8"
      " for _ in range(8))\n"
      "png = (b'\\x89PNG\\r\\n\\x1a\\n' +\n"
      "       chunk(b'IHDR', struct.pack('>IIBBBBB', 8, 8, 8, 6, 0, 0, 0)) +\n"
      "       chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))\n"
      "z.writestr('red/red.png', png)\n"
      "z.writestr('red/material.json', json.dumps({'type': 'sticker',"
      " 'modules': [{'module': 'Sticker', 'id': 'red', 'images':"
      " ['red.png'], 'follow': {'type': 'fixed_anchor', 'part': 0,"
      " 'fitMode': 0}}]}))\n"));
  MarloMaterial& m = *material_;
  m.setMaterialURL(kMarloMaterialTypeSticker, server_->Url(path));
  ASSERT_TRUE(m.requestMaterial(kMarloMaterialTypeSticker));
  ASSERT_TRUE(delegate_->WaitFor("ready 1"));
  // The entries were zipped under "red/", so the package to load lies one level below the recorded
  // folder.
  const std::string folder =
      m.getMaterialPath(kMarloMaterialTypeSticker) + "/red";
  ASSERT_TRUE(fs::is_regular_file(folder + "/material.json"));

  auto config = std::make_shared<MarloEngineConfigInfo>();
  config->resRootPath = TAVO_MARLO_RESOURCES;
  config->withContext = true;
  std::shared_ptr<MarloEngine> fx = MarloEngine::initWithConfigInfo(config);
  ASSERT_TRUE(fx);
  constexpr int kW = 64, kH = 32;
  MEPixelBufferData frame;
  frame.bufferIn = TavoPixelBuffer::create(kW, kH, TavoPixelBuffer::kBGRA);
  frame.bufferOut = TavoPixelBuffer::create(kW, kH, TavoPixelBuffer::kBGRA);
  // Both buffers start as opaque black, so red in the output can only come from drawing. Rows are
  // addressed through bytesPerRow, which may be larger than width * 4.
  for (const auto& b : {frame.bufferIn, frame.bufferOut}) {
    auto* p = static_cast<uint8_t*>(b->baseAddress());
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x)
        memcpy(p + y * b->bytesPerRow() + x * 4, "\0\0\0\xff", 4);
    }
  }
  fx->addMaterialWithPath(folder);
  // The package is added at the next frame and drawn from it on.
  fx->processPixelBuffer(&frame);
  ASSERT_EQ(kMarloResultOk, fx->processPixelBuffer(&frame));
  const auto* out = static_cast<const uint8_t*>(frame.bufferOut->baseAddress());
  int red = 0, red_inside = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const uint8_t* px = out + y * frame.bufferOut->bytesPerRow() + x * 4;
      // The bytes are in BGRA order, so index 2 is red. The limits leave room for small rounding
      // differences in the drawing.
      const bool is_red = px[2] > 240 && px[1] < 16 && px[0] < 16;
      red += is_red;
      // Centred, the 8 x 8 sticker covers x from (64 - 8) / 2 = 28 to 35 and y from (32 - 8) / 2 =
      // 12 to 19.
      red_inside += is_red && x >= 28 && x < 36 && y >= 12 && y < 20;
    }
  }
  // 64 is 8 * 8. The same number in total and inside the square means that no red pixel lies
  // outside it and none is missing.
  EXPECT_EQ(64, red);
  EXPECT_EQ(64, red_inside);
  fx->destroyEngine();
}

TEST_F(MarloMaterialDownloadTest, FailureReportsAndAllowsAnotherRequest) {
  MarloMaterial& m = *material_;
  const std::string url = server_->Url("/missing/makeup.zip");
  m.setMaterialURL(kMarloMaterialTypeMakeup, url);
  // A pack that is not a zip fails to unpack: reported, nothing recorded.
  ASSERT_TRUE(
      test::WriteStringToFile(server_->root() + "/bad.zip", "not a zip"));
  m.setMaterialURL(kMarloMaterialTypeLUT, server_->Url("/bad.zip"));

  ASSERT_TRUE(m.requestMaterial(kMarloMaterialTypeMakeup));
  ASSERT_TRUE(m.requestMaterial(kMarloMaterialTypeLUT));
  // The two transfers run side by side and may fail in either order; each wait searches all calls,
  // so the order of the waits does not matter.
  ASSERT_TRUE(delegate_->WaitFor("error 3"));
  ASSERT_TRUE(delegate_->WaitFor("error 2"));
  DrainMainQueue();
  EXPECT_TRUE(m.downloadingUrls().empty());
  EXPECT_EQ("", m.getMaterialPath(kMarloMaterialTypeMakeup));
  EXPECT_EQ("", m.getMaterialPath(kMarloMaterialTypeLUT));
  // A 404 is final: no retry asks again. nginx logs a request after its
  // response.
  server_->WaitForAccessLog("GET /missing/makeup.zip ");
  // Gives an unwanted retry, with the short waits from SetUp, time to reach the log before the
  // count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1, Gets("/missing/makeup.zip"));
  // Out of the in-flight list: a new request starts again.
  ASSERT_TRUE(m.requestMaterial(kMarloMaterialTypeMakeup));
  EXPECT_EQ(std::vector<std::string>{url}, m.downloadingUrls());
}

}  // namespace
