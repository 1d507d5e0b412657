// The effects engine's and the download manager's lines reach the SDK's
// log files with their tags and levels.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/duv_log_adapter.h"
#include "gtest/gtest.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "resin/resin_download_manager.h"
#include "resin/resin_log.h"
#include "testing/temp_dir.h"

namespace {

TEST(EffectsLogTest, MarloAndResinLinesReachTheLogFiles) {
  test::ScopedTempDir dir;
  // Init is handed the address of this pointer, and the same address goes to Release at the end,
  // so it has to outlive the whole logging session.
  LogAdapter::LogAdapterImpl* slot = nullptr;
  ASSERT_TRUE(DuvLogAdapter::Init(&slot, dir.path().c_str(), 3, 10240));
  int resin_lines = 0;
  // The lambda holds a reference to the local counter, so the callback has to be cleared before
  // the test returns. The level is matched together with the text: the right message at another
  // level is not counted.
  resin::SetResinLogCallback(
      [&](int32_t level, const char*, int32_t, const char* message) {
        if (level == resin::kResinWarn &&
            std::string(message).find("empty url") != std::string::npos) {
          ++resin_lines;
        }
      });
  {
    // A resource folder without the built-in shaders.
    marlo::BeautyMediaEngine fx(/*with_worker_thread=*/false);
    // The root points at a folder nobody created, so the built-in shader lookup has nothing to
    // find and the check has to fail, which produces the error line searched for below.
    fx.GetContextEngine()->GetFileUtil()->SetDefaultRoot(dir.path() +
                                                         "/nothing");
    EXPECT_FALSE(fx.CheckBuiltInResource());
  }
  // The empty url is what gets the task refused. That one refusal has to be seen twice: by the
  // callback's counter and in the log file.
  resin::ResinDownloadManager::GetInstance()->AddTask(
      {"", "", "", resin::DownloadType::kDefault, ""}, nullptr);
  resin::SetResinLogCallback(nullptr);
  EXPECT_EQ(1, resin_lines);
  DuvLogAdapter::Release(&slot);  // flushes

  std::string text;
  // File names and folder depth are not assumed: every .log file under the temporary folder is
  // joined into one text, which is also printed when a search fails.
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.path().extension() == ".log") {
      std::ifstream in(e.path());
      std::stringstream all;
      all << in.rdbuf();
      text += all.str();
    }
  }
  EXPECT_NE(std::string::npos, text.find("[E] (beauty_media_engine.cc:"))
      << text;
  EXPECT_NE(std::string::npos,
            text.find("[MARLO]CheckBuiltInResource TexturePositionMVP "
                      "Faild!!!"))
      << text;
  EXPECT_NE(std::string::npos, text.find("[W] (resin_download_manager:"))
      << text;
  EXPECT_NE(std::string::npos,
            text.find("[RESIN]ResinDownloadManager::AddTask refuses an "
                      "empty url"))
      << text;
}

}  // namespace
