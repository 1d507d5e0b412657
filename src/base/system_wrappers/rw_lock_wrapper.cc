/*
 * Backs the abstract read-write lock with a pthread rwlock, built in two steps so that a failed
 * initialisation reaches the caller as null.
 */
#include "base/system_wrappers/rw_lock_wrapper.h"

namespace webrtc {

RWLockWrapper* RWLockWrapper::CreateRWLock() {
  return RWLockPosix::Create();
}

RWLockPosix* RWLockPosix::Create() {
  RWLockPosix* lock = new RWLockPosix();
  if (!lock->Init()) {
    delete lock;
    return nullptr;
  }
  return lock;
}

bool RWLockPosix::Init() {
  initialized_ = pthread_rwlock_init(&lock_, nullptr) == 0;
  return initialized_;
}

RWLockPosix::~RWLockPosix() {
  // Create also deletes an object whose Init failed, and destroying a pthread lock that was never
  // initialised is undefined.
  if (initialized_)
    pthread_rwlock_destroy(&lock_);
}

void RWLockPosix::AcquireLockExclusive() {
  pthread_rwlock_wrlock(&lock_);
}

void RWLockPosix::ReleaseLockExclusive() {
  pthread_rwlock_unlock(&lock_);
}

void RWLockPosix::AcquireLockShared() {
  pthread_rwlock_rdlock(&lock_);
}

void RWLockPosix::ReleaseLockShared() {
  pthread_rwlock_unlock(&lock_);
}

}  // namespace webrtc
