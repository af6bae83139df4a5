#include "saved_masks.h"

#include <pthread.h>

#include "registry_lock.h"

namespace ApmAnr::SavedMasks {
namespace {

// One that finds no room in the list is counted instead and gets the mask noted last back.
// Each leaves when it ends (the thread-exit key below), so threads that come and go never
// fill the list for good.
struct UnblockedThread {
  pthread_t thread;
  sigset_t savedMask;
};
constexpr size_t kMaxUnblockedThreads = 16;
UnblockedThread sUnblockedThreads[kMaxUnblockedThreads];
size_t sUnblockedCount = 0;
size_t sUnlistedCount = 0;
// The mask noted last, for the counted ones.
sigset_t sLastSavedMask;

// A thread SIGQUIT was let through to holds kListed or kUnlisted under this key, whose
// destructor takes it off at thread exit. Without a key (the process ran out of them) entries
// stay until their thread tears a dumper down.
pthread_once_t sThreadExitKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t sThreadExitKey;
bool sThreadExitKeyCreated = false;
void* const kListed = reinterpret_cast<void*>(1);
void* const kUnlisted = reinterpret_cast<void*>(2);

UnblockedThread* findLocked(pthread_t thread) {
  for (size_t i = 0; i < sUnblockedCount; i++) {
    if (pthread_equal(sUnblockedThreads[i].thread, thread)) return &sUnblockedThreads[i];
  }
  return nullptr;
}

void* threadMark() { return sThreadExitKeyCreated ? pthread_getspecific(sThreadExitKey) : nullptr; }

void markThread(void* mark) {
  if (sThreadExitKeyCreated) pthread_setspecific(sThreadExitKey, mark);
}

bool forgetThreadLocked(void* mark, sigset_t* savedMask) {
  if (UnblockedThread* entry = findLocked(pthread_self())) {
    *savedMask = entry->savedMask;
    *entry = sUnblockedThreads[--sUnblockedCount];
    return true;
  }
  *savedMask = sLastSavedMask;
  if (mark == kUnlisted) {
    sUnlistedCount--;
    return true;
  }
  // Without a key, any thread may be one of those counted.
  return !sThreadExitKeyCreated && sUnlistedCount != 0;
}

void threadEnded(void* mark) {
  RegistryGuard guard;
  sigset_t ignored;
  forgetThreadLocked(mark, &ignored);
}

void createThreadExitKey() { sThreadExitKeyCreated = pthread_key_create(&sThreadExitKey, threadEnded) == 0; }

}  // namespace

void noteCallingThreadLocked(const sigset_t& savedMask) {
  pthread_once(&sThreadExitKeyOnce, createThreadExitKey);
  sLastSavedMask = savedMask;
  if (UnblockedThread* noted = findLocked(pthread_self())) {
    noted->savedMask = savedMask;
    return;
  }
  if (threadMark() == kUnlisted) return;
  if (sUnblockedCount == kMaxUnblockedThreads) {
    sUnlistedCount++;
    markThread(kUnlisted);
    return;
  }
  sUnblockedThreads[sUnblockedCount++] = {pthread_self(), savedMask};
  markThread(kListed);
}

const sigset_t* noteOfCallingThreadLocked() {
  const UnblockedThread* noted = findLocked(pthread_self());
  return noted != nullptr ? &noted->savedMask : nullptr;
}

bool forgetCallingThreadLocked(sigset_t* savedMask) {
  void* mark = threadMark();
  markThread(nullptr);
  return forgetThreadLocked(mark, savedMask);
}

bool anyLocked() { return sUnblockedCount != 0 || sUnlistedCount != 0; }

}  // namespace ApmAnr::SavedMasks
