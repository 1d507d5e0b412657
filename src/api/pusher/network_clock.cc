/*
 * Measures how far the local clock is from a set of NTP servers and derives network time from it.
 * A tick lets each due association send a query; the reply comes back through the socket
 * callbacks, becomes one of eight kept samples, and updates offset, error bound and trust.
 * FindBest then picks among the trusted associations, and getNetWorkTime decides whether to adopt
 * the result. Associations, clock, time object and process-wide settings each have a mutex of
 * their own. Servers and environment must be set before getInstance makes the clock, since a clock
 * that exists does not see later changes.
 */
#include "api/pusher/network_clock.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <set>
#include <utility>

#include "api/pusher/tavo_live_url_tools.h"
#include "base/rtc_base/ipaddress.h"
#include "base/rtc_base/logging.h"
#include "base/rtc_base/nethelpers.h"
#include "base/rtc_base/time_utils.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/notification_center.h"

namespace {

// Seconds between queries, indexed by polling_interval_index_. A new association starts at index 0
// (2 s), goes on at the default index 4 (4 s), and moves to index 5 or 6 (both 8 s) once a reply
// shows stratum 2 or 1.
constexpr double kPollSeconds[] = {2,    4,    4,     4,     4,     8,
                                   8,    16,   32,    511,   1024,  2048,
                                   4096, 8192, 16384, 32768, 65536, 131072};
constexpr int kDefaultPollIndex = 4;
constexpr int kStratum2PollIndex = 5;
constexpr int kStratum1PollIndex = 6;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kTickPeriodMs = 250;

// Splits "host", "host:port", "[v6]:port" or a bare IPv6 address.
void SplitHostPort(const std::string& line, std::string* host, int* port) {
  *port = NetAssociation::kDefaultPort;
  *host = line;
  if (!line.empty() && line[0] == '[') {
    const size_t close = line.find(']');
    // Without the closing bracket the whole line stays the host, with the default port.
    if (close == std::string::npos)
      return;
    *host = line.substr(1, close - 1);
    // atoi gives 0 for text that is no number, and the caller drops a line whose port is outside 1
    // to 65535.
    if (close + 1 < line.size() && line[close + 1] == ':')
      *port = atoi(line.c_str() + close + 2);
    return;
  }
  // Exactly one colon introduces a port. Two or more mean a bare IPv6 address, whose last group
  // must not be read as a port, so it stays whole with port 123.
  const size_t colon = line.find(':');
  if (colon != std::string::npos &&
      line.find(':', colon + 1) == std::string::npos) {
    *host = line.substr(0, colon);
    *port = atoi(line.c_str() + colon + 1);
  }
}

// Trims the end only: a leading space must survive, because it marks a line to be skipped.
std::string TrimLine(std::string line) {
  while (!line.empty() &&
         (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.pop_back();
  return line;
}

}  // namespace

// ---------------------------------------------------------------------------
// NetAssociation

NetAssociation::NetAssociation(const std::string& server,
                               int port,
                               NtpClockEnvironment env)
    : server_(server),
      port_(port),
      random_(env.random ? env.random : std::function<uint32_t()>([] {
        return static_cast<uint32_t>(rand());
      })),
      offset_(kInfinity) {
  // No lock is needed yet, as nobody else knows the object. The socket comes last because it
  // receives `this` as its delegate, and the samples must be filled before a callback can run.
  ClearLocked();
  socket_ = env.socket_factory ? env.socket_factory(this, server)
                               : AsyncUdpSocket::Create(this, server);
}

// Use this rather than the constructor alone, which registers no observations. The association
// stays idle until enable(), since next_fire_ms_ starts at INT64_MAX.
std::shared_ptr<NetAssociation> NetAssociation::Create(
    const std::string& server,
    int port,
    NtpClockEnvironment env) {
  auto a = std::make_shared<NetAssociation>(server, port, std::move(env));
  // The centre may still deliver once while an observer is being removed,
  // so the observations hold the association weakly.
  auto on = [weak = std::weak_ptr<NetAssociation>(a)](
                void (*action)(NetAssociation&)) {
    return [weak, action](const platform::NSNotification&) {
      if (std::shared_ptr<NetAssociation> self = weak.lock())
        action(*self);
    };
  };
  auto* center = platform::NSNotificationCenter::defaultCenter();
  // The raw pointer serves as the key under which the destructor removes the observations.
  const void* observer = a.get();
  center->addObserver(observer, on([](NetAssociation& x) { x.snooze(); }),
                      kNtpDidEnterBackgroundNotification, nullptr);
  center->addObserver(observer, on([](NetAssociation& x) { x.enable(); }),
                      kNtpWillEnterForegroundNotification, nullptr);
  center->addObserver(
      observer, on([](NetAssociation& x) {
        // Removed before finishing, so that a later foreground notification does not enable the
        // association again.
        platform::NSNotificationCenter::defaultCenter()->removeObserver(&x);
        x.finish();
      }),
      kNtpWillTerminateNotification, nullptr);
  center->addObserver(observer, on([](NetAssociation& x) { x.timeChange(); }),
                      kNtpSignificantTimeChangeNotification, nullptr);
  return a;
}

NetAssociation::~NetAssociation() {
  platform::NSNotificationCenter::defaultCenter()->removeObserver(this);
  // Ends delivery before the members it touches go away.
  socket_.reset();
}

// Needs mutex_ held, except during construction. NaN marks an empty slot, which ReportLocked does
// not count against trust, so one good sample after a reset can be enough.
void NetAssociation::ClearLocked() {
  fifo_.fill({kNaN, kNaN, kNaN});
  fifo_index_ = 0;
}

void NetAssociation::enable() {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearLocked();
  // Scheduled before the index is set, so the first wait still uses the old index: for a new
  // association 2 s with wobble, that is 1.5 to 2.5 s. Later waits start from 4 s.
  ScheduleNextLocked(rtc::TimeMillis());
  polling_interval_index_ = kDefaultPollIndex;
}

// Needs mutex_ held. The low 31 random bits become a factor from 0.75 up to just under 1.25: 0
// gives 0.75 and 0x40000000 gives 1.0, so a 4 s entry waits 3 to 5 s. This spreads the queries of
// associations that were enabled together.
void NetAssociation::ScheduleNextLocked(int64_t now_ms) {
  const double wobble =
      static_cast<double>(random_() & 0x7fffffffu) / 2147483648.0 * 0.5 + 0.75;
  next_fire_ms_ =
      now_ms + static_cast<int64_t>(
                   wobble * kPollSeconds[polling_interval_index_] * 1000.0);
}

void NetAssociation::snooze() {
  std::lock_guard<std::mutex> lock(mutex_);
  // INT64_MAX is never reached by the timer, so polling rests until enable(). With active_ false,
  // FindBest passes over the association until a usable reply arrives.
  next_fire_ms_ = INT64_MAX;
  active_ = false;
}

// Leaves the same state as snooze(), so a later enable() starts the polling again.
void NetAssociation::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  next_fire_ms_ = INT64_MAX;
  active_ = false;
}

void NetAssociation::timeChange() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Offsets from before and after a jump would mix in one mean and spread. The schedule can stay,
  // as it runs on monotonic time.
  ClearLocked();
}

bool NetAssociation::fireIfDue(int64_t now_ms) {
  {
    // The lock ends before queryTimeServer, which takes the same non-recursive mutex itself.
    std::lock_guard<std::mutex> lock(mutex_);
    if (now_ms < next_fire_ms_)
      return false;
  }
  queryTimeServer();
  return true;
}

void NetAssociation::queryTimeServer() {
  SntpPacket packet;
  long query;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // t1_ goes out in the request and later identifies its reply, so it must not change when the
    // real send time becomes known; that goes to sent_at_ instead.
    t1_ = ntp_time_now();
    sent_at_ = t1_;
    query = ++query_;
    sent_ = true;
    packet = SntpCreateRequest(t1_);
    // Scheduling at the send, not at the reply, keeps the polling alive when a reply is lost.
    ScheduleNextLocked(rtc::TimeMillis());
  }
  // Outside the lock: the socket's thread may be delivering a reply.
  socket_->sendData(packet.data(), packet.size(), server_, port_, 2.0, query);
  bool start_receiving;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    start_receiving = !receiving_;
  }
  // Receiving is started once. If it fails, receiving_ stays false and the next query tries again.
  if (start_receiving && socket_->beginReceiving()) {
    std::lock_guard<std::mutex> lock(mutex_);
    receiving_ = true;
  }
}

void NetAssociation::udpSocketDidReceiveData(const uint8_t* data,
                                             size_t size,
                                             const std::string& host,
                                             int port) {
  // The kernel's receive time: the wait for this thread is no network delay.
  ntpTime t4 = ntp_time_now();
  // A negative value means there is no receive time, and the time read above stands. Otherwise
  // microseconds are split for timeval: 1500250 becomes 1 s and 500250 us.
  if (const int64_t us = socket_ ? socket_->receivedAtUtcMicros() : -1;
      us >= 0) {
    timeval tv;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    t4 = unix2ntp(&tv);
  }
  // Only our server's replies count, and only whole server-mode packets:
  // anything else is noise or an attempt to move our clock.
  if (host != server_ || port != port_)
    return;
  const std::optional<SntpReply> reply = SntpDecodeReply(data, size);
  if (!reply || reply->mode != 4)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  // A reply to an older request (or to none) would pair the wrong t1.
  if (!sent_ || reply->originate != t1_)
    return;
  stratum_ = reply->stratum;
  root_delay_ = reply->root_delay_ms;
  dispersion_ = reply->dispersion_ms;
  // Infinity stands unless SntpEvaluate yields a sample. A reply it rejects still takes a slot and
  // counts as bad, while a lost reply takes none.
  Sample sample{kInfinity, kInfinity, kInfinity};
  if (const std::optional<SntpSample> s = SntpEvaluate(*reply, sent_at_, t4)) {
    sample = {s->offset, s->max_diff, s->roundtrip};
    offset_diff_ = s->offset_diff;
    active_ = true;
  }
  ReportLocked(sample);
}

void NetAssociation::udpSocketWillSendData(long tag) {
  // Read before locking, so that a wait for the mutex is not counted into the send time.
  const ntpTime now = ntp_time_now();
  std::lock_guard<std::mutex> lock(mutex_);
  if (tag == query_)
    sent_at_ = now;
}

// Needs mutex_ held. Overwrites the oldest of eight slots, then derives trust, offset, max_diff
// and round trip afresh from all slots.
void NetAssociation::ReportLocked(const Sample& sample) {
  fifo_[fifo_index_ % 8] = sample;
  fifo_index_ = (fifo_index_ + 1) % 8;
  int good = 0, bad = 0, none = 0;
  double sum = 0;
  const Sample* quickest = nullptr;
  for (const Sample& s : fifo_) {
    const double x = s.offset;
    if (isnan(x)) {
      ++none;
    } else if (isinf(x) || fabs(x) < 0.0001) {
      ++bad;
    } else {
      ++good;
      sum += x;
      if (!quickest || s.roundtrip < quickest->roundtrip)
        quickest = &s;
    }
  }
  double offset = 0;
  if (good > 0 || bad > 3) {
    // The samples' spread decides trust; the quickest one gives the offset.
    const double mean = sum / good;  // NaN without a good sample
    double variance = 0;
    for (const Sample& s : fifo_) {
      if (isfinite(s.offset) && fabs(s.offset) >= 0.001)
        variance += (s.offset - mean) * (s.offset - mean);
    }
    // More than three bad slots rule out trust. Beyond that the mean must be under 50 ms or exceed
    // twice the standard deviation. Offsets 0.10 and 0.12 have mean 0.11 and deviation 0.01, and
    // 0.11 > 0.02 passes; -0.1 and 0.3 have mean 0.1 and deviation 0.2, and 0.1 > 0.4 fails.
    trusty_ = (good + none >= 5) &&
              (fabs(mean) < 0.05 || fabs(mean) > 2 * sqrt(variance / good));
    // If 0.10 took a round trip of 0.08 s and 0.12 one of 0.03 s, the result is 0.12, not the mean
    // 0.11.
    offset = quickest ? quickest->offset : mean;
  }
  if (quickest) {
    max_diff_ = quickest->max_diff;
    roundtrip_ = quickest->roundtrip;
  }
  offset_ = offset;
  // The new interval counts from the next query on, as the pending one is already scheduled. Other
  // strata leave the interval as it is.
  if (stratum_ == 1)
    polling_interval_index_ = kStratum1PollIndex;
  else if (stratum_ == 2)
    polling_interval_index_ = kStratum2PollIndex;
}

// Each getter locks for itself, so values from two calls may stem from different replies. Use
// best() where offset and max_diff must belong together.
bool NetAssociation::active() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}
bool NetAssociation::trusty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trusty_;
}
double NetAssociation::offset() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return offset_;
}
void NetAssociation::best(double* offset, double* max_diff) const {
  std::lock_guard<std::mutex> lock(mutex_);
  *offset = offset_;
  *max_diff = max_diff_;
}
double NetAssociation::offset_diff() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return offset_diff_;
}
double NetAssociation::max_diff() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_diff_;
}
double NetAssociation::root_delay() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return root_delay_;
}
double NetAssociation::dispersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dispersion_;
}
double NetAssociation::roundtrip() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return roundtrip_;
}
int NetAssociation::stratum() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stratum_;
}
int64_t NetAssociation::nextFireMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return next_fire_ms_;
}

std::string NetAssociation::description() const {
  std::lock_guard<std::mutex> lock(mutex_);
  char text[256];
  snprintf(text, sizeof(text), "%s [%s] stratum=%i; offset=%3.1f±%3.1fmS",
           trusty_ ? "↑" : "↓", server_.c_str(), stratum_, offset_,
           dispersion_);
  return text;
}

// ---------------------------------------------------------------------------
// NetworkClock

struct NetworkClock::Queues {
  platform::dispatch_queue_t resolve = nullptr;
  platform::dispatch_queue_t timers = nullptr;
  // Atomic because the destructor sets it on its own thread while both queues read it.
  std::atomic<bool> stopping{false};
  // Not owned. The clock's destructor joins both queues before its members go away.
  NetworkClock* clock = nullptr;
  std::vector<std::string> lines;
  WallClockJumpDetector jumps;  // on the timer queue
};

NetworkClock::NetworkClock(NtpClockEnvironment env) : env_(std::move(env)) {
  associations_.reserve(100);
}

NetworkClock::~NetworkClock() {
  if (queues_) {
    // Set before the releases, so that timers run early by them return at once instead of arming
    // another.
    queues_->stopping = true;
    // Releasing ends each queue after its queued work (early timers check
    // `stopping`), joining its thread.
    platform::dispatch_release(queues_->resolve);
    platform::dispatch_release(queues_->timers);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  associations_.clear();
}

void NetworkClock::createAssociationsWithServers(
    const std::vector<std::string>& lines) {
  // A set, so names that share an address and port yield one association, while a name with
  // several addresses yields one for each.
  std::set<std::pair<std::string, int>> addresses;
  for (const std::string& raw : lines) {
    const std::string line = TrimLine(raw);
    if (line.empty() || line[0] == ' ' || line[0] == '#')
      continue;
    std::string host;
    int port;
    SplitHostPort(line, &host, &port);
    if (port <= 0 || port > 65535)
      continue;
    std::vector<rtc::IPAddress> resolved;
    if (rtc::ResolveHostname(host, AF_UNSPEC, &resolved) != 0)
      continue;  // an unresolvable host is skipped
    for (const rtc::IPAddress& ip : resolved)
      addresses.emplace(ip.ToString(), port);
  }
  std::vector<std::shared_ptr<NetAssociation>> made;
  for (const auto& [host, port] : addresses) {
    // The destructor waits for this queue, so the rest of the list is given up once it has begun.
    if (queues_ && queues_->stopping)
      break;
    made.push_back(NetAssociation::Create(host, port, env_));
  }
  {
    // Locked only for the insertion, so that readers of the list do not wait while names are
    // resolved and sockets made.
    std::lock_guard<std::mutex> lock(mutex_);
    associations_.insert(associations_.end(), made.begin(), made.end());
  }
  for (auto& a : made)
    a->enable();
}

void NetworkClock::startInBackground(std::vector<std::string> lines) {
  // A clock starts once; the lines of a second call are ignored.
  if (queues_)
    return;
  queues_ = std::make_unique<Queues>();
  queues_->clock = this;
  queues_->lines = std::move(lines);
  queues_->resolve = platform::dispatch_queue_create(
      "NetworkClock.resolve", platform::DISPATCH_QUEUE_SERIAL);
  queues_->timers = platform::dispatch_queue_create(
      "NetworkClock.timers", platform::DISPATCH_QUEUE_SERIAL);
  // Resolving blocks, so it has a queue of its own and the ticks go on meanwhile. Both callbacks
  // read the struct, which is why it is filled completely before the first dispatch.
  platform::dispatch_async_f(queues_->resolve, queues_.get(), [](void* ctx) {
    auto* q = static_cast<Queues*>(ctx);
    if (!q->stopping)
      q->clock->createAssociationsWithServers(q->lines);
  });
  platform::dispatch_async_f(queues_->timers, queues_.get(), &TickOnQueue);
}

bool WallClockJumpDetector::Update(int64_t wall_us, int64_t monotonic_us) {
  // The first reading has nothing to compare with and reports no jump. If the wall clock moved
  // 3250000 us while the monotonic clock moved 250000 us, the difference of 3000000 exceeds one
  // second and counts. Each reading becomes the new base, so slow drift does not add up to a jump.
  const bool jumped = has_last_ && llabs((wall_us - last_wall_us_) -
                                         (monotonic_us - last_monotonic_us_)) >
                                       rtc::kNumMicrosecsPerSec;
  has_last_ = true;
  last_wall_us_ = wall_us;
  last_monotonic_us_ = monotonic_us;
  return jumped;
}

// Arms its successor only after its own work, so ticks do not overlap. A due query therefore
// leaves up to about 250 ms late, plus the time a tick takes.
void NetworkClock::TickOnQueue(void* context) {
  auto* q = static_cast<Queues*>(context);
  if (q->stopping)
    return;
  // Nothing else tells the associations that the wall clock was set.
  if (q->jumps.Update(rtc::TimeUTCMicros(), rtc::TimeMicros())) {
    platform::NSNotificationCenter::defaultCenter()->postNotificationName(
        kNtpSignificantTimeChangeNotification, nullptr);
  }
  q->clock->tick();
  platform::dispatch_after_f(
      platform::dispatch_time(platform::DISPATCH_TIME_NOW,
                              kTickPeriodMs * platform::NSEC_PER_MSEC),
      q->timers, q, &TickOnQueue);
}

// Returns a copy, so that callers use the associations without holding mutex_, and one dropped
// from the list meanwhile stays alive for them.
std::vector<std::shared_ptr<NetAssociation>> NetworkClock::associations() {
  std::lock_guard<std::mutex> lock(mutex_);
  return associations_;
}

size_t NetworkClock::associationCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return associations_.size();
}

void NetworkClock::enableAssociations() {
  for (auto& a : associations())
    a->enable();
}

void NetworkClock::snoozeAssociations() {
  for (auto& a : associations())
    a->snooze();
}

void NetworkClock::finishAssociations() {
  for (auto& a : associations())
    a->finish();
}

void NetworkClock::tick() {
  const int64_t now = rtc::TimeMillis();
  for (auto& a : associations())
    a->fireIfDue(now);
}

NetworkClock::Best NetworkClock::FindBest() {
  std::vector<std::shared_ptr<NetAssociation>> sorted = associations();
  // The dispersions are copied before sorting: replies may change them at any moment, and the sort
  // needs an order that holds still.
  std::vector<std::pair<double, size_t>> order;
  for (size_t i = 0; i < sorted.size(); ++i)
    order.emplace_back(sorted[i]->dispersion(), i);
  std::stable_sort(
      order.begin(), order.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  constexpr double kNone = 9.223372036854776e18;
  double best = kNone;
  double best_offset = 0;
  int trusty_count = 0;
  for (const auto& [dispersion, index] : order) {
    const std::shared_ptr<NetAssociation>& a = sorted[index];
    if (!a->active())
      continue;
    if (a->trusty()) {
      ++trusty_count;
      double offset, max_diff;
      a->best(&offset, &max_diff);
      // The smallest error bound wins: of two trusted associations with max_diff 0.040 and 0.015,
      // the second one's offset is returned.
      if (max_diff < best) {
        best = max_diff;
        best_offset = offset;
      }
    } else {
      bool dropped = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // An active association that is not trusted is dropped, but only while more than eight are
        // listed. It is looked up again because the list may have changed since the copy.
        if (associations_.size() > 8) {
          auto it = std::find(associations_.begin(), associations_.end(), a);
          if (it != associations_.end()) {
            associations_.erase(it);
            dropped = true;
          }
        }
      }
      if (dropped) {
        RTC_LOG(LS_INFO) << "Clock•Drop: [" << a->server() << "]";
        // Other copies of the list may still hold it, so its timer is stopped as well.
        a->finish();
      }
    }
    if (trusty_count >= 8)
      break;
  }
  // A max_diff of 0 tells getNetWorkTime that no association was usable.
  return Best{best_offset, best == kNone ? 0.0 : best};
}

double NetworkClock::networkOffset() {
  return FindBest().offset;
}

double NetworkClock::networkMaxDiff() {
  return FindBest().max_diff;
}

// ---------------------------------------------------------------------------
// NtpNetWorkTime

namespace {

// The mutex guards all fields. The settings are read only when getInstance makes a new clock.
struct Shared {
  std::mutex mutex;
  std::shared_ptr<NtpNetWorkTime> instance;
  std::vector<std::string> servers;
  NtpClockEnvironment env;
  bool drive_timers = true;
};

Shared& GetShared() {
  static Shared* shared = new Shared;  // lives for the process
  return *shared;
}

}  // namespace

NtpNetWorkTime::NtpNetWorkTime(std::shared_ptr<NtpOffsetSource> source,
                               std::shared_ptr<NetworkClock> clock)
    : source_(std::move(source)), clock_(std::move(clock)) {}

std::shared_ptr<NtpNetWorkTime> NtpNetWorkTime::getInstance() {
  Shared& shared = GetShared();
  // Held throughout, so that concurrent first callers share one instance. With drive_timers false,
  // the name resolution also runs under this lock.
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (!shared.instance) {
    auto clock = std::make_shared<NetworkClock>(shared.env);
    if (!shared.servers.empty()) {
      if (shared.drive_timers)
        clock->startInBackground(shared.servers);
      else
        clock->createAssociationsWithServers(shared.servers);
    }
    // The clock is passed twice: as the source of offsets and as the object that clock() returns.
    shared.instance = std::make_shared<NtpNetWorkTime>(clock, clock);
  }
  return shared.instance;
}

void NtpNetWorkTime::destory() {
  std::shared_ptr<NtpNetWorkTime> old;
  {
    Shared& shared = GetShared();
    std::lock_guard<std::mutex> lock(shared.mutex);
    old = std::move(shared.instance);
  }
  // A holder still using it keeps it; otherwise it ends here, outside the
  // lock, since ending it joins the clock's queues.
}

void NtpNetWorkTime::setTimeServers(std::vector<std::string> lines) {
  Shared& shared = GetShared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.servers = std::move(lines);
}

bool NtpNetWorkTime::setTimeServersFromFolder(const std::string& folder) {
  // Binary mode may leave a carriage return at the end of each line; TrimLine removes it later.
  std::ifstream file(folder + "/ntp.hosts", std::ios::binary);
  if (!file)
    return false;
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);)
    lines.push_back(line);
  setTimeServers(std::move(lines));
  return true;
}

void NtpNetWorkTime::setClockEnvironmentForTesting(NtpClockEnvironment env,
                                                   bool drive_timers) {
  Shared& shared = GetShared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.env = std::move(env);
  shared.drive_timers = drive_timers;
}

TavoLiveURLTools::NetworkTimeSource NtpNetWorkTime::networkTimeSource() {
  // Both functions look up the instance when called, so a read after destory() makes a new one.
  return {[] { return getInstance()->getNetWorkTime(); }, [] { destory(); }};
}

// Offsets are local minus network, so they are subtracted. Example: at local time 1000000 a
// max_diff of 0.12 s is 120 ms, below the initial 127, so an offset of 0.5 s is adopted and 999500
// returned. After more than 10 s a max_diff of 60 ms with offset 520 ms replaces it, and the next
// call finds 60 <= 100 and keeps 520 for good.
int64_t NtpNetWorkTime::getNetWorkTime() {
  std::lock_guard<std::mutex> lock(m_mutex);
  const int64_t now = rtc::TimeUTCMicros() / 1000;
  if (m_bestMaxDiffMs <= 100) {
    source_->finishAssociations();
    return static_cast<int64_t>(now - m_offsetMs);
  }
  if (m_lastUpdateMs == INT64_MAX) {
    const double d = source_->networkMaxDiff() * 1000;
    // Returns local time without recording anything, so the next call asks the source again.
    if (d == 0)
      return now;
    if (d < m_bestMaxDiffMs) {
      m_bestMaxDiffMs = d;
      m_offsetMs = source_->networkOffset() * 1000;
    }
    // Recorded even when d was too large to adopt: the offset then stays 0 and the source is left
    // alone for 10 s.
    m_lastUpdateMs = now;
    m_lastNetTimeMs = static_cast<int64_t>(now - m_offsetMs);
    return m_lastNetTimeMs;
  }
  if (now - m_lastUpdateMs <= 10000) {
    m_lastNetTimeMs = static_cast<int64_t>(now - m_offsetMs);
    return m_lastNetTimeMs;
  }
  const double d = source_->networkMaxDiff() * 1000;
  if (d != 0 && d < m_bestMaxDiffMs) {
    const double offset_ms = source_->networkOffset() * 1000;
    // Adopted only if the result stays above the last one returned. After 1000000, an offset of
    // 10600 at local time 1010500 would give 999900, so the old offset remains. m_lastUpdateMs
    // then stays too, and the next call tries again.
    if (now - offset_ms > m_lastNetTimeMs) {
      m_bestMaxDiffMs = d;
      m_offsetMs = offset_ms;
      m_lastUpdateMs = now;
    }
  }
  m_lastNetTimeMs = static_cast<int64_t>(now - m_offsetMs);
  return m_lastNetTimeMs;
}
