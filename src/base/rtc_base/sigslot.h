// Typed signals that call member functions of listener objects. A listener
// derives from sigslot::has_slots<> and is disconnected from every signal
// when it is destroyed; a signal disconnects its listeners when it is
// destroyed.
//
//   class Listener : public sigslot::has_slots<> {
//    public:
//     void OnRead(rtc::AsyncSocket* s);
//   };
//   socket->SignalReadEvent.connect(&listener, &Listener::OnRead);
//
// A handler may disconnect itself or other listeners (or destroy them) while
// the signal is being emitted: the emit cursor steps over a connection that
// goes away, so the walk goes on and no destroyed listener is called.
#ifndef BASE_RTC_BASE_SIGSLOT_H_
#define BASE_RTC_BASE_SIGSLOT_H_

#include <cstring>
#include <list>
#include <mutex>
#include <set>

namespace sigslot {

// Connect, disconnect and emit on one thread only; no locking.
class single_threaded {
 public:
  void lock() {}
  void unlock() {}
};

// One mutex per signal, held across emits and connection changes, so that a
// listener can connect or go away on one thread while another emits.
// Recursive because a handler may disconnect during the emit it runs in.
class multi_threaded_local {
 public:
  multi_threaded_local() = default;
  // Copies of a signal get their own mutex.
  multi_threaded_local(const multi_threaded_local&) {}
  multi_threaded_local& operator=(const multi_threaded_local&) { return *this; }
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

template <class mt_policy>
class lock_block {
 public:
  explicit lock_block(mt_policy* mtx) : m_mutex(mtx) { m_mutex->lock(); }
  ~lock_block() { m_mutex->unlock(); }
  lock_block(const lock_block&) = delete;
  lock_block& operator=(const lock_block&) = delete;

 private:
  mt_policy* m_mutex;
};

class has_slots_interface;

// The part of a signal that listeners call. Plain function pointers instead
// of virtual functions keep signals free of vtables.
class _signal_base_interface {
 public:
  using slot_disconnect_t = void (*)(_signal_base_interface* self,
                                     has_slots_interface* pslot);
  using slot_duplicate_t = void (*)(_signal_base_interface* self,
                                    const has_slots_interface* poldslot,
                                    has_slots_interface* pnewslot);

  _signal_base_interface(slot_disconnect_t disconnect,
                         slot_duplicate_t duplicate)
      : m_slot_disconnect(disconnect), m_slot_duplicate(duplicate) {}

  void slot_disconnect(has_slots_interface* pslot) {
    m_slot_disconnect(this, pslot);
  }
  void slot_duplicate(const has_slots_interface* poldslot,
                      has_slots_interface* pnewslot) {
    m_slot_duplicate(this, poldslot, pnewslot);
  }

 protected:
  ~_signal_base_interface() = default;

 private:
  const slot_disconnect_t m_slot_disconnect;
  const slot_duplicate_t m_slot_duplicate;
};

// The listener side as signals see it.
class has_slots_interface {
 public:
  using signal_connect_t = void (*)(has_slots_interface* self,
                                    _signal_base_interface* sender);
  using signal_disconnect_t = void (*)(has_slots_interface* self,
                                       _signal_base_interface* sender);
  using disconnect_all_t = void (*)(has_slots_interface* self);

  void signal_connect(_signal_base_interface* sender) {
    m_signal_connect(this, sender);
  }
  void signal_disconnect(_signal_base_interface* sender) {
    m_signal_disconnect(this, sender);
  }
  void disconnect_all() { m_disconnect_all(this); }

 protected:
  has_slots_interface(signal_connect_t conn,
                      signal_disconnect_t disc,
                      disconnect_all_t disc_all)
      : m_signal_connect(conn),
        m_signal_disconnect(disc),
        m_disconnect_all(disc_all) {}
  ~has_slots_interface() = default;

 private:
  const signal_connect_t m_signal_connect;
  const signal_disconnect_t m_signal_disconnect;
  const disconnect_all_t m_disconnect_all;
};

// One connection: the listener, its member function and the thunk that calls
// that member with the signal's arguments.
class _opaque_connection {
 public:
  template <class DestT, class... Args>
  _opaque_connection(DestT* pd, void (DestT::*pm)(Args...))
      : pdest(pd), plistener(pd) {
    using pm_t = void (DestT::*)(Args...);
    static_assert(sizeof(pm_t) <= sizeof(pmethod),
                  "member function pointers do not fit");
    std::memcpy(pmethod, &pm, sizeof(pm_t));
    pemit = reinterpret_cast<void (*)()>(
        &_opaque_connection::emitter<DestT, Args...>);
  }

  has_slots_interface* getdest() const { return plistener; }

  // A copy of this connection bound to another listener of the same type.
  _opaque_connection duplicate(has_slots_interface* newtarget) const {
    _opaque_connection res = *this;
    res.rebind(newtarget);
    return res;
  }

  template <class... Args>
  void emit(Args... args) const {
    using em_t = void (*)(const _opaque_connection*, Args...);
    (reinterpret_cast<em_t>(pemit))(this, args...);
  }

 private:
  template <class DestT, class... Args>
  static void emitter(const _opaque_connection* self, Args... args) {
    using pm_t = void (DestT::*)(Args...);
    pm_t pm;
    std::memcpy(&pm, self->pmethod, sizeof(pm_t));
    // Nothing of `self` is touched after the call: the handler may have
    // removed this connection.
    (static_cast<DestT*>(self->pdest)->*(pm))(args...);
  }

  void rebind(has_slots_interface* newtarget) {
    // The listener's own type is recovered through the offset between the
    // two views of the old listener.
    const char* old_obj = static_cast<const char*>(pdest);
    const char* old_iface = reinterpret_cast<const char*>(plistener);
    pdest = reinterpret_cast<char*>(newtarget) - (old_iface - old_obj);
    plistener = newtarget;
  }

  void* pdest;
  has_slots_interface* plistener;
  void (*pemit)();
  unsigned char pmethod[16];
};

template <class mt_policy>
class _signal_base : public _signal_base_interface, public mt_policy {
 protected:
  using connections_list = std::list<_opaque_connection>;

  _signal_base()
      : _signal_base_interface(&_signal_base::do_slot_disconnect,
                               &_signal_base::do_slot_duplicate),
        m_current_iterator(m_connected_slots.end()) {}

  ~_signal_base() { disconnect_all(); }

 private:
  _signal_base& operator=(_signal_base const& that);

 public:
  _signal_base(const _signal_base& o)
      : _signal_base_interface(&_signal_base::do_slot_disconnect,
                               &_signal_base::do_slot_duplicate),
        m_current_iterator(m_connected_slots.end()) {
    lock_block<mt_policy> lock(this);
    for (const auto& conn : o.m_connected_slots) {
      conn.getdest()->signal_connect(this);
      m_connected_slots.push_back(conn);
    }
  }

  bool is_empty() {
    lock_block<mt_policy> lock(this);
    return m_connected_slots.empty();
  }

  void disconnect_all() {
    lock_block<mt_policy> lock(this);
    while (!m_connected_slots.empty()) {
      has_slots_interface* pdest = m_connected_slots.front().getdest();
      m_connected_slots.pop_front();
      pdest->signal_disconnect(static_cast<_signal_base_interface*>(this));
    }
    m_current_iterator = m_connected_slots.end();
  }

  // Removes every connection of `pclass`.
  void disconnect(has_slots_interface* pclass) {
    lock_block<mt_policy> lock(this);
    bool found = false;
    auto it = m_connected_slots.begin();
    while (it != m_connected_slots.end()) {
      if (it->getdest() == pclass) {
        it = erase_connection(it);
        found = true;
      } else {
        ++it;
      }
    }
    if (found)
      pclass->signal_disconnect(static_cast<_signal_base_interface*>(this));
  }

 private:
  // Erases one connection; a cursor resting on it moves to the next one.
  typename connections_list::iterator erase_connection(
      typename connections_list::iterator it) {
    if (m_current_iterator == it)
      ++m_current_iterator;
    return m_connected_slots.erase(it);
  }

  static void do_slot_disconnect(_signal_base_interface* p,
                                 has_slots_interface* pslot) {
    _signal_base* const self = static_cast<_signal_base*>(p);
    lock_block<mt_policy> lock(self);
    auto it = self->m_connected_slots.begin();
    while (it != self->m_connected_slots.end()) {
      if (it->getdest() == pslot)
        it = self->erase_connection(it);
      else
        ++it;
    }
  }

  static void do_slot_duplicate(_signal_base_interface* p,
                                const has_slots_interface* oldtarget,
                                has_slots_interface* newtarget) {
    _signal_base* const self = static_cast<_signal_base*>(p);
    lock_block<mt_policy> lock(self);
    // Appending while walking: stop at the last entry that was there.
    auto last = self->m_connected_slots.end();
    if (last == self->m_connected_slots.begin())
      return;
    --last;
    for (auto it = self->m_connected_slots.begin();; ++it) {
      if (it->getdest() == oldtarget)
        self->m_connected_slots.push_back(it->duplicate(newtarget));
      if (it == last)
        break;
    }
  }

 protected:
  connections_list m_connected_slots;
  // The next connection an emit in progress will call.
  typename connections_list::iterator m_current_iterator;
};

template <class mt_policy = single_threaded>
class has_slots : public has_slots_interface, public mt_policy {
 private:
  using sender_set = std::set<_signal_base_interface*>;

 public:
  has_slots()
      : has_slots_interface(&has_slots::do_signal_connect,
                            &has_slots::do_signal_disconnect,
                            &has_slots::do_disconnect_all) {}

  // A copy listens to every signal the original listens to.
  has_slots(has_slots const& o)
      : has_slots_interface(&has_slots::do_signal_connect,
                            &has_slots::do_signal_disconnect,
                            &has_slots::do_disconnect_all) {
    lock_block<mt_policy> lock(this);
    for (auto* sender : o.m_senders) {
      sender->slot_duplicate(&o, this);
      m_senders.insert(sender);
    }
  }

  virtual ~has_slots() { this->disconnect_all(); }

 private:
  has_slots& operator=(has_slots const&);

  static void do_signal_connect(has_slots_interface* p,
                                _signal_base_interface* sender) {
    has_slots* const self = static_cast<has_slots*>(p);
    lock_block<mt_policy> lock(self);
    self->m_senders.insert(sender);
  }

  static void do_signal_disconnect(has_slots_interface* p,
                                   _signal_base_interface* sender) {
    has_slots* const self = static_cast<has_slots*>(p);
    lock_block<mt_policy> lock(self);
    self->m_senders.erase(sender);
  }

  static void do_disconnect_all(has_slots_interface* p) {
    has_slots* const self = static_cast<has_slots*>(p);
    lock_block<mt_policy> lock(self);
    while (!self->m_senders.empty()) {
      sender_set senders;
      senders.swap(self->m_senders);
      for (auto* sender : senders)
        sender->slot_disconnect(p);
    }
  }

  sender_set m_senders;
};

template <class mt_policy, typename... Args>
class signal_with_thread_policy : public _signal_base<mt_policy> {
 public:
  signal_with_thread_policy() = default;

  template <class desttype>
  void connect(desttype* pclass, void (desttype::*pmemfun)(Args...)) {
    lock_block<mt_policy> lock(this);
    this->m_connected_slots.push_back(_opaque_connection(pclass, pmemfun));
    pclass->signal_connect(static_cast<_signal_base_interface*>(this));
  }

  void emit(Args... args) {
    lock_block<mt_policy> lock(this);
    this->m_current_iterator = this->m_connected_slots.begin();
    while (this->m_current_iterator != this->m_connected_slots.end()) {
      _opaque_connection const& conn = *this->m_current_iterator;
      ++(this->m_current_iterator);
      conn.emit<Args...>(args...);
    }
  }

  void operator()(Args... args) { emit(args...); }
};

template <typename... Args>
using signal = signal_with_thread_policy<single_threaded, Args...>;

template <typename mt_policy = single_threaded>
using signal0 = signal_with_thread_policy<mt_policy>;
template <typename A1, typename mt_policy = single_threaded>
using signal1 = signal_with_thread_policy<mt_policy, A1>;
template <typename A1, typename A2, typename mt_policy = single_threaded>
using signal2 = signal_with_thread_policy<mt_policy, A1, A2>;

}  // namespace sigslot

#endif  // BASE_RTC_BASE_SIGSLOT_H_
