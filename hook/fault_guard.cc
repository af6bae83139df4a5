#include "fault_guard.h"

#include <signal.h>
#include <string.h>

#include <atomic>
#include <initializer_list>

#include "scoped.h"

namespace vorlap::guard {
namespace {

// One guarded signal: whether the engine's action is somewhere in its chain, and the action
// it replaced. Read by the handler, so only lock-free state.
struct GuardedSignal {
  constexpr explicit GuardedSignal(int number) : signo(number) {}
  const int signo;
  std::atomic<bool> in_chain{false};
  struct sigaction previous = {};
};

GuardedSignal g_signals[] = {GuardedSignal(SIGSEGV), GuardedSignal(SIGBUS)};

pthread_mutex_t g_install_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_key_t g_section_key;
std::atomic<bool> g_section_key_ready{false};

GuardedSignal* guarded(int signo) {
  for (GuardedSignal& guarded_signal : g_signals)
    if (guarded_signal.signo == signo) return &guarded_signal;
  return nullptr;
}

void on_fault(int signo, siginfo_t* info, void* context);

bool is_engine_action(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_fault;
}

// Calls the action the engine's replaced, for a fault that reached the engine's handler
// through a handler installed later. Without a handler of its own the signal's default
// ends the process when the instruction faults again.
void hand_on(const struct sigaction& previous, int signo, siginfo_t* info, void* context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    previous.sa_sigaction(signo, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signo);
  } else {
    struct sigaction fallback;
    memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signo, &fallback, nullptr);
  }
}

// A fault the kernel raised for the instruction that runs (not a signal someone sent).
bool raised_by_the_kernel(const siginfo_t* info) { return info != nullptr && info->si_code > 0; }

// Async-signal-safe: a thread key lookup, sigaction and lock-free atomics only.
void on_fault(int signo, siginfo_t* info, void* context) {
  if (g_section_key_ready.load(std::memory_order_acquire) && raised_by_the_kernel(info)) {
    auto* section = static_cast<Section*>(pthread_getspecific(g_section_key));
    if (section != nullptr && section->guards(reinterpret_cast<uintptr_t>(info->si_addr)))
      siglongjmp(section->jump, signo);
  }
  GuardedSignal* guarded_signal = guarded(signo);
  if (guarded_signal == nullptr) return;
  if (!raised_by_the_kernel(info)) {  // nothing runs again: the previous action gets it now
    hand_on(guarded_signal->previous, signo, info, context);
    return;
  }
  struct sigaction current;
  if (sigaction(signo, nullptr, &current) == 0 && is_engine_action(current)) {
    // The faulting instruction runs again under the previous action.
    sigaction(signo, &guarded_signal->previous, nullptr);
    guarded_signal->in_chain.store(false, std::memory_order_release);
    return;
  }
  hand_on(guarded_signal->previous, signo, info, context);
}

bool create_section_key() {
  if (g_section_key_ready.load(std::memory_order_acquire)) return true;
  if (pthread_key_create(&g_section_key, nullptr) != 0) return false;
  g_section_key_ready.store(true, std::memory_order_release);
  return true;
}

// The action in force is read first, so a fault between the exchange and its report
// already finds the right previous action.
bool chain_in(GuardedSignal* guarded_signal) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  if (sigaction(guarded_signal->signo, nullptr, &guarded_signal->previous) != 0) return false;
  struct sigaction replaced;
  if (sigaction(guarded_signal->signo, &action, &replaced) != 0) return false;
  if (replaced.sa_sigaction != guarded_signal->previous.sa_sigaction ||
      replaced.sa_flags != guarded_signal->previous.sa_flags)
    guarded_signal->previous = replaced;
  guarded_signal->in_chain.store(true, std::memory_order_release);
  return true;
}

void chain_out(GuardedSignal* guarded_signal) {
  struct sigaction current;
  if (sigaction(guarded_signal->signo, nullptr, &current) != 0 || !is_engine_action(current)) return;
  if (sigaction(guarded_signal->signo, &guarded_signal->previous, nullptr) == 0)
    guarded_signal->in_chain.store(false, std::memory_order_release);
}

}  // namespace

std::atomic<int>& protection() {
  static std::atomic<int> enabled{1};
  return enabled;
}

bool install() {
  MutexLock lock(&g_install_lock);
  if (!lock.locked() || !create_section_key()) return false;
  GuardedSignal* chained_now[sizeof g_signals / sizeof g_signals[0]] = {};
  size_t count = 0;
  for (GuardedSignal& guarded_signal : g_signals) {
    if (guarded_signal.in_chain.load(std::memory_order_acquire)) continue;
    if (!chain_in(&guarded_signal)) {
      while (count > 0) chain_out(chained_now[--count]);
      return false;
    }
    chained_now[count++] = &guarded_signal;
  }
  return true;
}

void uninstall() {
  MutexLock lock(&g_install_lock);
  if (!lock.locked()) return;
  for (GuardedSignal& guarded_signal : g_signals)
    if (guarded_signal.in_chain.load(std::memory_order_acquire)) chain_out(&guarded_signal);
}

Section::Section() : outer_(nullptr) {
  if (g_section_key_ready.load(std::memory_order_acquire)) outer_ = pthread_getspecific(g_section_key);
}

Section::~Section() { leave(); }

// Every signal the kernel raises for the instruction that runs stays deliverable; the rest
// waits until the section is left.
void fill_async_signals(sigset_t* set) {
  sigfillset(set);
  for (int synchronous : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) sigdelset(set, synchronous);
}

bool Section::enter() {
  if (!g_section_key_ready.load(std::memory_order_acquire)) return false;
  sigset_t async_signals;
  fill_async_signals(&async_signals);
  if (pthread_sigmask(SIG_BLOCK, &async_signals, &unmasked_) != 0) return false;
  if (pthread_setspecific(g_section_key, this) != 0) {
    pthread_sigmask(SIG_SETMASK, &unmasked_, nullptr);
    return false;
  }
  entered_ = true;
  return true;
}

void Section::leave() {
  if (!entered_) return;
  entered_ = false;
  pthread_setspecific(g_section_key, outer_);
  pthread_sigmask(SIG_SETMASK, &unmasked_, nullptr);
}

Paused::Paused() : paused_(nullptr) {
  if (!g_section_key_ready.load(std::memory_order_acquire)) return;
  paused_ = pthread_getspecific(g_section_key);
  if (paused_ != nullptr) pthread_setspecific(g_section_key, nullptr);
}

Paused::~Paused() {
  if (paused_ != nullptr) pthread_setspecific(g_section_key, paused_);
}

void fork_prepare() { pthread_mutex_lock(&g_install_lock); }
void fork_after() { pthread_mutex_unlock(&g_install_lock); }

}  // namespace vorlap::guard
