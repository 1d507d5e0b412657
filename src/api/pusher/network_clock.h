// Network time: SNTP associations (one per time-server address, each polling
// its server and keeping the offset of the quickest of its last eight
// samples), the clock that picks the best of them, and NtpNetWorkTime, which
// turns the clock into milliseconds of network time that never run backwards
// and stop changing once an offset is good enough.
//
// Timers run on the monotonic base clock: the production clock ticks them
// from its own queue; tests call NetworkClock::tick after moving a
// simulated clock.
#ifndef API_PUSHER_NETWORK_CLOCK_H_
#define API_PUSHER_NETWORK_CLOCK_H_

#include <stdint.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/pusher/async_udp_socket.h"
#include "api/pusher/ntp_time.h"
#include "api/pusher/tavo_live_url_tools.h"
#include "api/tavo_export.h"

// Application-state notifications the associations follow.
inline constexpr char kNtpDidEnterBackgroundNotification[] =
    "UIApplicationDidEnterBackgroundNotification";
inline constexpr char kNtpWillEnterForegroundNotification[] =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr char kNtpWillTerminateNotification[] =
    "UIApplicationWillTerminateNotification";
inline constexpr char kNtpSignificantTimeChangeNotification[] =
    "UIApplicationSignificantTimeChangeNotification";

// What associations are made with.
struct NtpClockEnvironment {
  AsyncUdpSocketFactory socket_factory;  // null: AsyncUdpSocket::Create
  std::function<uint32_t()> random;      // 0..2^31-1; null: rand()
};

class NetAssociation : public AsyncUdpSocketDelegate,
                       public std::enable_shared_from_this<NetAssociation> {
 public:
  static constexpr int kDefaultPort = 123;

  // A new association that follows the application-state notifications.
  static std::shared_ptr<NetAssociation> Create(const std::string& server,
                                                int port,
                                                NtpClockEnvironment env);
  NetAssociation(const std::string& server, int port, NtpClockEnvironment env);
  ~NetAssociation() override;
  NetAssociation(const NetAssociation&) = delete;
  NetAssociation& operator=(const NetAssociation&) = delete;

  void enable();
  void snooze();
  void finish();
  // The local clock jumped: earlier samples are meaningless.
  void timeChange();

  // Timer: sends a query when due (monotonic ms). True when it fired.
  bool fireIfDue(int64_t now_ms);
  void queryTimeServer();

  void udpSocketDidReceiveData(const uint8_t* data,
                               size_t size,
                               const std::string& host,
                               int port) override;
  // The moment the query leaves: the send hops to the socket's thread (and
  // opens the socket on the first query), which the request's own
  // timestamp, taken before, would count as network delay. `tag` names the
  // query, so that an older query's send never times the current one.
  void udpSocketWillSendData(long tag) override;

  const std::string& server() const { return server_; }
  int port() const { return port_; }
  bool active() const;
  bool trusty() const;
  // Of the good sample with the shortest round trip among the last eight:
  // the others waited longer somewhere on the way, and a wait on one side
  // only moves a sample's offset by half of it.
  double offset() const;     // seconds, local minus server
  double max_diff() const;   // half of t4 - t1, seconds
  double roundtrip() const;  // seconds
  // The quickest sample's offset and max_diff, read together.
  void best(double* offset, double* max_diff) const;
  double offset_diff() const;  // of the latest sample
  double root_delay() const;   // ms
  double dispersion() const;   // ms
  int stratum() const;
  // Monotonic ms of the next query; INT64_MAX when parked or finished.
  int64_t nextFireMs() const;
  std::string description() const;

 private:
  struct Sample {
    double offset;  // infinity: unusable; NaN: none
    double max_diff;
    double roundtrip;
  };
  void ScheduleNextLocked(int64_t now_ms);
  void ReportLocked(const Sample& sample);
  void ClearLocked();

  const std::string server_;
  const int port_;
  const std::function<uint32_t()> random_;
  std::unique_ptr<AsyncUdpSocket> socket_;

  mutable std::mutex mutex_;  // guards everything below
  int polling_interval_index_ = 0;
  bool receiving_ = false;
  int64_t next_fire_ms_ = INT64_MAX;
  ntpTime t1_;
  ntpTime sent_at_;  // t1_ until the socket reports the send
  long query_ = 0;   // the tag of the query t1_ belongs to
  bool sent_ = false;
  int stratum_ = 0;
  std::array<Sample, 8> fifo_;
  int fifo_index_ = 0;
  bool active_ = false;
  bool trusty_ = false;
  double offset_;
  double offset_diff_ = 0;
  double max_diff_ = 0;
  double root_delay_ = 0;
  double dispersion_ = 0;
  double roundtrip_ = 0;
};

// Notices the wall clock being set: between two readings the wall clock
// and the monotonic clock moved apart by more than a second.
class WallClockJumpDetector {
 public:
  // True when the wall clock jumped since the previous reading.
  bool Update(int64_t wall_us, int64_t monotonic_us);

 private:
  bool has_last_ = false;
  int64_t last_wall_us_ = 0;
  int64_t last_monotonic_us_ = 0;
};

// The offsets NtpNetWorkTime reads.
class NtpOffsetSource {
 public:
  virtual ~NtpOffsetSource() = default;
  virtual double networkOffset() = 0;   // seconds, local minus network
  virtual double networkMaxDiff() = 0;  // seconds; 0 when none is usable
  virtual void finishAssociations() = 0;
};

class NetworkClock : public NtpOffsetSource {
 public:
  explicit NetworkClock(NtpClockEnvironment env = {});
  ~NetworkClock() override;

  // Resolves each line (host or host:port; empty lines and lines starting
  // with a space or '#' skipped), makes one association per distinct
  // address and enables them all. Blocks while resolving.
  void createAssociationsWithServers(const std::vector<std::string>& lines);
  // The same on a background queue, and ticks the timers from a queue of
  // the clock's own.
  void startInBackground(std::vector<std::string> lines);

  void enableAssociations();
  void snoozeAssociations();
  void finishAssociations() override;
  // Fires the due timers.
  void tick();

  double networkOffset() override;
  double networkMaxDiff() override;
  size_t associationCount();
  std::vector<std::shared_ptr<NetAssociation>> associations();

 private:
  struct Best {
    double offset = 0;
    double max_diff = 0;
  };
  Best FindBest();
  static void TickOnQueue(void* context);

  const NtpClockEnvironment env_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<NetAssociation>> associations_;  // mutex_
  struct Queues;
  std::unique_ptr<Queues> queues_;
};

class TAVO_EXPORT NtpNetWorkTime {
 public:
  // The process-wide instance, made (with its clock) on first use; it stays
  // valid for its holder even across destory().
  static std::shared_ptr<NtpNetWorkTime> getInstance();
  // Drops the process-wide instance; the next getInstance starts afresh.
  static void destory();
  // Time servers for the next clock made (none: network time is local).
  static void setTimeServers(std::vector<std::string> lines);
  // The same from the "ntp.hosts" file of `folder`, one server a line;
  // false (and nothing changed) when it cannot be read.
  static bool setTimeServersFromFolder(const std::string& folder);
  // Tests: how the next clock makes its sockets and timers; with
  // `drive_timers` false nothing ticks until the test calls tick().
  static void setClockEnvironmentForTesting(NtpClockEnvironment env,
                                            bool drive_timers);
  // The instance's clock (tests drive its timers).
  std::shared_ptr<NetworkClock> clock() const { return clock_; }
  // The process-wide instance as TavoLiveURLTools' network-time source
  // (installed there by default).
  static TavoLiveURLTools::NetworkTimeSource networkTimeSource();

  explicit NtpNetWorkTime(std::shared_ptr<NtpOffsetSource> source,
                          std::shared_ptr<NetworkClock> clock = nullptr);

  // Network time in ms since the Unix epoch; local time until an offset is
  // adopted.
  int64_t getNetWorkTime();
  bool isReadyForChat() const { return true; }

 private:
  const std::shared_ptr<NtpOffsetSource> source_;
  const std::shared_ptr<NetworkClock> clock_;
  std::mutex m_mutex;
  double m_offsetMs = 0;
  int64_t m_lastUpdateMs = INT64_MAX;
  int64_t m_lastNetTimeMs = INT64_MAX;
  double m_bestMaxDiffMs = 127.0;
};

#endif  // API_PUSHER_NETWORK_CLOCK_H_
