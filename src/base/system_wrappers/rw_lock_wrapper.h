// Allocatable read-write lock interface for older callers.
#ifndef BASE_SYSTEM_WRAPPERS_RW_LOCK_WRAPPER_H_
#define BASE_SYSTEM_WRAPPERS_RW_LOCK_WRAPPER_H_

#include <pthread.h>

namespace webrtc {

class RWLockWrapper {
 public:
  // Owned by the caller; null when the lock cannot be initialised.
  static RWLockWrapper* CreateRWLock();

  virtual ~RWLockWrapper() = default;
  virtual void AcquireLockExclusive() = 0;
  virtual void ReleaseLockExclusive() = 0;
  virtual void AcquireLockShared() = 0;
  virtual void ReleaseLockShared() = 0;
};

class RWLockPosix : public RWLockWrapper {
 public:
  static RWLockPosix* Create();
  ~RWLockPosix() override;

  void AcquireLockExclusive() override;
  void ReleaseLockExclusive() override;
  void AcquireLockShared() override;
  void ReleaseLockShared() override;

 private:
  RWLockPosix() = default;
  bool Init();

  pthread_rwlock_t lock_;
  bool initialized_ = false;
};

}  // namespace webrtc

#endif  // BASE_SYSTEM_WRAPPERS_RW_LOCK_WRAPPER_H_
