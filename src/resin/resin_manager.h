// The front of the download manager: a process-wide object that takes a
// root folder, hands download requests to the download manager on a worker
// thread of its own, and for resource packs reports progress, failure and
// completion to a callback object, unpacking a downloaded zip first when
// asked.
//
//   resin::ResinManager::GetInstance().Init({"", "", "", "", "", root});
//   resin::ResinManager::GetInstance().SetCallback(&my_callback);
//   resin::ResinManager::GetInstance().DownloadResourceByUrl(url, true, "",
//   "");
#ifndef RESIN_RESIN_MANAGER_H_
#define RESIN_RESIN_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "resin/resin_download_manager.h"

namespace resin {

class HandlerThread;
class ThreadTaskHandler;

// The first five texts are reserved (kept, never read); the sixth is the
// root folder of all download state.
struct ResinConfig {
  std::string reserved1;
  std::string reserved2;
  std::string reserved3;
  std::string reserved4;
  std::string reserved5;
  std::string rootPath;
};

// Results of resource downloads; called on the thread that reports the
// task's status. The base versions do nothing. `code` is always 0.
class ResinCallback {
 public:
  virtual void OnComplete(int32_t code,
                          const std::string& url,
                          const std::string& file_name,
                          const std::string& target_folder,
                          std::vector<std::string> files) {}
  virtual void OnProgress(int32_t code,
                          const std::string& url,
                          const std::string& file_name,
                          const std::string& target_folder,
                          uint32_t downloaded,
                          uint32_t total) {}
  virtual void OnFailed(int32_t code,
                        const std::string& url,
                        const std::string& file_name,
                        const std::string& target_folder,
                        const std::string& message) {}

 protected:
  ~ResinCallback() = default;
};

class ResinManager {
 public:
  static constexpr char kVersion[] = "ResinManager 0.0.4";
  // The start of OnFailed's text when a downloaded pack could not be
  // unpacked whole; the reason follows after ": ".
  static constexpr char kUnzipError[] = "resin unzip error";

  // Never destroyed: download threads may report while the process exits.
  static ResinManager& GetInstance();

  void Init(const ResinConfig& config);
  // Not owned; the caller keeps it alive while downloads can report. Read
  // afresh at every report.
  void SetCallback(ResinCallback* callback);
  // Runs `function` on the worker thread; with `wait`, returns after it ran.
  void ExecuteAsync(std::function<void()> function, bool wait);
  void DownloadUrl(const std::string& url,
                   const std::string& file_name,
                   const std::string& target_folder,
                   ResinDownloadCallback task_callback,
                   DownloadType download_type,
                   const std::string& download_key);
  void DownloadResourceByUrl(const std::string& url,
                             bool unzip,
                             const std::string& file_name,
                             const std::string& target_folder);

  // Unpacks target_folder/file_name into a fresh folder beside it, named
  // "<stem>_<UTC stamp>" (then "_1", "_2", ... when taken; a stem too long
  // for that to be one name is cut) once every entry is out; the folder's
  // name, or "" after a failure, which leaves nothing and puts the reason
  // in `error`.
  static std::string UnzipDownloadedFile(const std::string& target_folder,
                                         const std::string& file_name,
                                         std::string* error = nullptr);

  ResinConfig config();

  // Removes the folders of unpacks that were cut short (a killed process)
  // from `folder`; an unpack running in any process keeps its own. Init
  // runs it on the resource folder.
  static void ClearUnpackLeftovers(const std::string& folder);

 private:
  ResinManager();
  void OnResourceStatus(const ResinTaskPtr& task,
                        ResinDownloadTaskStatus status,
                        uint32_t downloaded,
                        uint32_t total,
                        const std::string& message,
                        bool unzip);

  // The folder a completed task's pack went to, shared by every caller of
  // the task: one transfer is unpacked once.
  struct Unpacked {
    std::mutex mutex;
    bool done = false;
    std::string folder;  // "" after a failed unpack
    std::string error;   // why it failed
  };
  std::shared_ptr<Unpacked> UnpackedFor(const ResinTaskPtr& task);

  std::mutex mConfigMutex;
  ResinConfig mConfig;
  std::atomic<ResinCallback*> mCallback{nullptr};
  // Guards the lazy creation of the two below.
  std::mutex mMutex;
  std::shared_ptr<ThreadTaskHandler> mHandler;
  std::shared_ptr<HandlerThread> mHandlerThread;
  std::mutex mUnpackedMutex;
  std::map<const ResinDownloadTaskBean*,
           std::pair<std::weak_ptr<ResinDownloadTaskBean>,
                     std::shared_ptr<Unpacked>>>
      mUnpacked;
};

}  // namespace resin

#endif  // RESIN_RESIN_MANAGER_H_
