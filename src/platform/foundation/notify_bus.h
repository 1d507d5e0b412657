// Darwin notifications between processes: a name and no payload. Each
// observer binds a Unix datagram socket "<pid>.<n>" in <root>/<name>/;
// posting sends an empty datagram to every such socket there (removing the
// stale ones of ended processes). Callbacks run on the observer's own
// thread.
//
// The root and the name's folder must be folders of the process's user
// that no one else may write (never links): the bus refuses others. It
// only ever removes sockets of its own naming that belong to the user;
// any other entry is left alone.
//
//   platform::NotifyBus bus(group_folder + "/notify");
//   int token = bus.AddObserver("name", [] { ... });
//   bus.Post("name");           // this process and any other on the root
//   bus.RemoveObserver(token);
#ifndef PLATFORM_FOUNDATION_NOTIFY_BUS_H_
#define PLATFORM_FOUNDATION_NOTIFY_BUS_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

class NotifyBus {
 public:
  explicit NotifyBus(std::string root);
  ~NotifyBus();
  NotifyBus(const NotifyBus&) = delete;
  NotifyBus& operator=(const NotifyBus&) = delete;

  // A token > 0, or 0 when the socket cannot be made (a name that is not
  // one folder: empty, ".", "..", with "/"; a folder refused as above).
  int AddObserver(const std::string& name, std::function<void()> callback);
  // Returns once the callback can no longer run (unless called from it).
  void RemoveObserver(int token);
  // Number of observers reached.
  int Post(const std::string& name);

  const std::string& root() const { return root_; }

 private:
  class Observer;
  std::string root_;
  std::mutex mutex_;
  int next_token_ = 1;
  std::map<int, std::unique_ptr<Observer>> observers_;
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_NOTIFY_BUS_H_
