// Owners of the engine's descriptors, streams, mappings and locks, so that no early return
// leaks one.
#pragma once

#include <pthread.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vorlap {

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class ScopedFile {
 public:
  explicit ScopedFile(FILE* file) : file_(file) {}
  ~ScopedFile() {
    if (file_ != nullptr) fclose(file_);
  }
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  FILE* get() const { return file_; }

 private:
  FILE* file_;
};

// A short-lived read-only view of a file range.
class ScopedMapping {
 public:
  ScopedMapping(void* addr, size_t length) : addr_(addr), length_(length) {}
  ~ScopedMapping() {
    if (addr_ != MAP_FAILED) munmap(addr_, length_);
  }
  ScopedMapping(const ScopedMapping&) = delete;
  ScopedMapping& operator=(const ScopedMapping&) = delete;
  bool ok() const { return addr_ != MAP_FAILED; }
  const char* bytes() const { return static_cast<const char*>(addr_); }

 private:
  void* addr_;
  size_t length_;
};

// Holds `mutex` for its scope if it could be taken; a null mutex means there is nothing to
// hold. Callers check locked() before relying on it: only a lock that was taken is released.
class MutexLock {
 public:
  explicit MutexLock(pthread_mutex_t* mutex)
      : mutex_(mutex), error_(mutex != nullptr ? pthread_mutex_lock(mutex) : 0) {}
  // Without waiting: not locked (EBUSY) when another holder has it.
  struct Try {};
  MutexLock(pthread_mutex_t* mutex, Try) : mutex_(mutex), error_(pthread_mutex_trylock(mutex)) {}
  ~MutexLock() {
    if (mutex_ != nullptr && error_ == 0) pthread_mutex_unlock(mutex_);
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  bool locked() const { return error_ == 0; }
  int error() const { return error_; }

 private:
  pthread_mutex_t* mutex_;
  int error_;
};

// The reading side of `lock` for its scope, if it could be taken (a thread that holds the
// writing side gets EDEADLK).
class ReadLock {
 public:
  explicit ReadLock(pthread_rwlock_t* lock) : lock_(lock), error_(pthread_rwlock_rdlock(lock)) {}
  ~ReadLock() {
    if (error_ == 0) pthread_rwlock_unlock(lock_);
  }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;
  bool locked() const { return error_ == 0; }
  int error() const { return error_; }

 private:
  pthread_rwlock_t* lock_;
  int error_;
};

}  // namespace vorlap
