#include "api/pusher/tavo_live_file_tools.h"

#include "platform/foundation/user_dirs.h"

namespace {

// Creates the folder with its parents, each new one 0700 (they hold the
// device id and event logs); a failure is ignored, the caller gets the path
// either way.
std::string Ensure(const std::string& path) {
  platform::MakePrivateDirs(path);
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
