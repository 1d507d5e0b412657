// Delivers the effects engine's usage statistics: every event is cached,
// and each new event sends all events not yet delivered as one JSON log
// group, raw-LZ4 compressed, in a POST to the statistics host. Failed
// events go out again with the next post. With no host set nothing is
// cached or sent.
//
//   BizStatHelperAppleClass::SetHost("https://stats.example");
//   auto helper = marlo::BizStatHelperApple::Create(
//       BizStatHelperAppleClass::shared());
#ifndef API_EFFECTS_BIZ_STAT_HELPER_APPLE_CLASS_H_
#define API_EFFECTS_BIZ_STAT_HELPER_APPLE_CLASS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "marlo/engine/biz_stat_helper.h"

class BizStatHelperAppleClass
    : public marlo::BizStatSink,
      public std::enable_shared_from_this<BizStatHelperAppleClass> {
 public:
  static constexpr char kSdkVersion[] = "2.4.0-kavi-full";
  static constexpr char kTrackPath[] = "/logstores/https_log/track";
  static constexpr char kDebugTrackPath[] =
      "/logstores/testing_https_log/track";

  enum UploadStatus : int {
    kNew = 0,
    kSending = 1,
    kSent = 2,
    kSendFailed = 3
  };

  static const std::shared_ptr<BizStatHelperAppleClass>& shared();

  // The statistics service ("https://host[:port]"); empty (the default)
  // sends nothing. A host makes this uploader the sink of every effects
  // engine in place of the recording sink; empty puts that back.
  static void SetHost(const std::string& base_url);
  static std::string Host();

  void Stat(const std::string& event,
            const std::string& args,
            bool debug) override;
  void statWithEvent(const std::string& event,
                     const std::string& args,
                     bool debug);

  // Raw LZ4 (block format) of `data`, in a buffer of LZ4_compressBound
  // bytes: incompressible data still fits. Empty for empty input.
  static std::string getLz4CompressDataWithSrcData(const std::string& data);
  // The device's id: 32 upper-case hexadecimal characters, a random UUID
  // kept in the platform store, the same for the process.
  static std::string getUUID();
  const std::string& sessionID() const { return session_id_; }

  // Tests: the cached events' statuses by key.
  std::map<std::string, int> StatusesForTesting();

  BizStatHelperAppleClass();

 private:
  struct Item {
    int uploadStatus = kNew;
    std::string event;
    std::string args;
    std::string stm;
  };
  std::string Tags() const;
  void OnPosted(const std::vector<std::string>& keys, bool delivered);

  std::string session_id_;
  // Guards the cache; held only while the group is built and the post is
  // handed to the session, never during the transfer.
  std::mutex mutex_;
  std::map<std::string, Item> logs_cache_;
};

#endif  // API_EFFECTS_BIZ_STAT_HELPER_APPLE_CLASS_H_
