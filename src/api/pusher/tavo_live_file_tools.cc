#include "api/pusher/tavo_live_file_tools.h"

#include <filesystem>
#include <system_error>

#include "platform/foundation/user_dirs.h"

namespace {

// Creates the folder with its parents; a failure is ignored, the caller
// gets the path either way.
std::string Ensure(const std::string& path) {
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
  return path;
}

}  // namespace

std::string TavoLiveFileTools::getDocumnetPath() {
  std::string dir = platform::UserDocumentsDir();
  if (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  return dir;
}

std::string TavoLiveFileTools::getRootFilePath() {
  const std::string documents = getDocumnetPath();
  if (documents.empty())
    return std::string();
  return Ensure(documents + "/TavoLivePush");
}

std::string TavoLiveFileTools::getInfomationReportLogPath() {
  const std::string root = getRootFilePath();
  if (root.empty())
    return std::string();
  return Ensure(root + "/EventLog");
}
