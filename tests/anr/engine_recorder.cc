/*
 * Stands in front of the hook engine: both exported functions build an EngineCall, hand it to
 * record, then look up the function of the same name in the engine library and pass the arguments
 * on. The call list and the engine path share sLock, and sCallRecorded wakes waiters after the
 * list grows. Until forward_engine_calls has supplied a path, calls are only recorded and the
 * exports return 0.
 */
#include "engine_recorder.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace anr_test {
namespace {

std::mutex sLock;
std::condition_variable sCallRecorded;
std::vector<EngineCall> sCalls;
std::string sEnginePath;

void* engineSymbol(const char* name) {
  std::string path;
  {
    // The path is copied so that sLock is released before dlopen, which can run other code.
    std::lock_guard<std::mutex> guard(sLock);
    path = sEnginePath;
  }
  if (path.empty()) return nullptr;
  // RTLD_NOLOAD finds the engine only if it is already loaded; otherwise the lookup yields null
  // and the caller returns 0.
  void* engine = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  // Searching the engine's own handle matters: a global search could find this program's export
  // first and recurse.
  return engine ? dlsym(engine, name) : nullptr;
}

void record(EngineCall call) {
  call.tid = gettid();
  {
    std::lock_guard<std::mutex> guard(sLock);
    sCalls.push_back(std::move(call));
  }
  sCallRecorded.notify_all();
}

}  // namespace

std::vector<EngineCall> engine_calls() {
  std::lock_guard<std::mutex> guard(sLock);
  return sCalls;
}

size_t engine_call_count() {
  std::lock_guard<std::mutex> guard(sLock);
  return sCalls.size();
}

bool wait_for_engine_calls(size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> guard(sLock);
  return sCallRecorded.wait_for(guard, std::chrono::milliseconds(timeout_ms), [count] { return sCalls.size() >= count; });
}

void forward_engine_calls(const std::string& engine_path) {
  std::lock_guard<std::mutex> guard(sLock);
  sEnginePath = engine_path;
}

}  // namespace anr_test

using anr_test::EngineCall;

extern "C" __attribute__((visibility("default"))) int vorlap_grouped_register(int group, const char* pattern,
                                                                              const char* symbol, void* replacement,
                                                                              void** previous) {
  EngineCall call;
  call.what = "register";
  call.group = group;
  call.pattern = pattern ? pattern : "(null)";
  call.symbol = symbol ? symbol : "(null)";
  call.replacement = replacement;
  call.previous = previous;
  anr_test::record(call);
  using Register = int (*)(int, const char*, const char*, void*, void**);
  auto real = reinterpret_cast<Register>(anr_test::engineSymbol("vorlap_grouped_register"));
  return real ? real(group, pattern, symbol, replacement, previous) : 0;
}

extern "C" __attribute__((visibility("default"))) int vorlap_refresh(int async) {
  EngineCall call;
  call.what = "refresh";
  call.async = async;
  anr_test::record(call);
  using Refresh = int (*)(int);
  auto real = reinterpret_cast<Refresh>(anr_test::engineSymbol("vorlap_refresh"));
  return real ? real(async) : 0;
}
