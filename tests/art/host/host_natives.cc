// Natives of com.brennic.tarvo.testing.art.Host, the scenarios' link to the test that drives
// the runtime: lines on stdout, files as hand-shakes, a look into import slots of loaded
// libraries, and counters of the runtime's own malloc, free and write calls through the hook
// engine. The scenarios' Java side stays small: the core class path has few working methods.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <jni.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vorlap/vorlap.h>

#include <atomic>
#include <string>

namespace {

std::string text(JNIEnv* env, jstring string) {
  if (string == nullptr) return "";
  const char* chars = env->GetStringUTFChars(string, nullptr);
  std::string copy(chars != nullptr ? chars : "");
  if (chars != nullptr) env->ReleaseStringUTFChars(string, chars);
  return copy;
}

// One write per line, so that lines of several threads never interleave.
void line(const std::string& content) {
  std::string out = content + "\n";
  ssize_t ignored = write(STDOUT_FILENO, out.data(), out.size());
  (void)ignored;
}

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void print(JNIEnv* env, jclass, jstring message) { line(text(env, message)); }

void event(JNIEnv* env, jclass, jstring name) {
  line("event " + text(env, name) + " tid=" + std::to_string(gettid()) + " ns=" + std::to_string(now_ns()));
}

void report(JNIEnv* env, jclass, jstring label, jlong value) {
  line(text(env, label) + "=" + std::to_string(value));
}

void mark(JNIEnv* env, jclass, jstring path) {
  int fd = open(text(env, path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

jboolean waitFor(JNIEnv* env, jclass, jstring path, jint seconds) {
  std::string file = text(env, path);
  for (long long end = now_ns() + seconds * 1000000000LL; now_ns() < end;) {
    if (access(file.c_str(), F_OK) == 0) return JNI_TRUE;
    usleep(2000);
  }
  return JNI_FALSE;
}

// --- Import slots ---------------------------------------------------------------------------
struct SlotSearch {
  const char* library;  // file name the loaded path ends with
  const char* symbol;
  void* value = nullptr;
  bool found_library = false;
  bool found_slot = false;
};

int find_slot(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<SlotSearch*>(data);
  const char* name = info->dlpi_name;
  size_t length = strlen(name), wanted = strlen(search->library);
  if (length < wanted + 1 || strcmp(name + length - wanted, search->library) != 0 || name[length - wanted - 1] != '/')
    return 0;
  search->found_library = true;
  const ElfW(Dyn)* dynamic = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
  if (dynamic == nullptr) return 1;
  // glibc rewrites these entries to addresses; a value below the load address is an offset.
  auto address = [info](ElfW(Addr) value) { return value < info->dlpi_addr ? value + info->dlpi_addr : value; };
  const ElfW(Sym)* symbols = nullptr;
  const char* strings = nullptr;
  const ElfW(Rela)* tables[2] = {};
  size_t sizes[2] = {};
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(address(d->d_un.d_ptr)); break;
      case DT_STRTAB: strings = reinterpret_cast<const char*>(address(d->d_un.d_ptr)); break;
      case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(address(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
      case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(address(d->d_un.d_ptr)); break;
      case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
      default: break;
    }
  }
  if (symbols == nullptr || strings == nullptr) return 1;
  for (int t = 0; t < 2; ++t) {
    for (size_t r = 0; tables[t] != nullptr && r < sizes[t] / sizeof(ElfW(Rela)); ++r) {
      const ElfW(Rela)& rela = tables[t][r];
      if (ELF64_R_SYM(rela.r_info) == 0) continue;
      if (strcmp(strings + symbols[ELF64_R_SYM(rela.r_info)].st_name, search->symbol) != 0) continue;
      search->value = *reinterpret_cast<void**>(info->dlpi_addr + rela.r_offset);
      search->found_slot = true;
      return 1;
    }
  }
  return 1;
}

// "slot <library> <symbol> -> <file>:<function>" for what the import slot holds now.
void reportSlot(JNIEnv* env, jclass, jstring library, jstring symbol) {
  std::string lib = text(env, library), sym = text(env, symbol);
  SlotSearch search{lib.c_str(), sym.c_str()};
  dl_iterate_phdr(find_slot, &search);
  std::string target = !search.found_library ? "(library not loaded)" : !search.found_slot ? "(no slot)" : "?";
  Dl_info where{};
  if (search.found_slot && dladdr(search.value, &where) != 0 && where.dli_fname != nullptr) {
    const char* file = strrchr(where.dli_fname, '/');
    target = std::string(file != nullptr ? file + 1 : where.dli_fname) + ":" +
             (where.dli_sname != nullptr ? where.dli_sname : "?");
  }
  line("slot " + lib + " " + sym + " -> " + target);
}

// --- Counters through the hook engine ---------------------------------------------------------
std::atomic<long> g_malloc{0}, g_free{0}, g_write{0}, g_fprintf{0};
void* (*g_previous_malloc)(size_t) = nullptr;
void (*g_previous_free)(void*) = nullptr;
ssize_t (*g_previous_write)(int, const void*, size_t) = nullptr;

void* counting_malloc(size_t size) {
  g_malloc.fetch_add(1, std::memory_order_relaxed);
  return g_previous_malloc(size);
}
void counting_free(void* pointer) {
  g_free.fetch_add(1, std::memory_order_relaxed);
  g_previous_free(pointer);
}
ssize_t counting_write(int fd, const void* buffer, size_t count) {
  g_write.fetch_add(1, std::memory_order_relaxed);
  return g_previous_write(fd, buffer, count);
}

// On this host the runtime's log lines (its ANR report among them) are written by libbase's
// stderr logger with fprintf; the C library formats and writes them without another import.
int counting_fprintf(FILE* stream, const char* format, ...) {
  g_fprintf.fetch_add(1, std::memory_order_relaxed);
  va_list arguments;
  va_start(arguments, format);
  int result = vfprintf(stream, format, arguments);
  va_end(arguments);
  return result;
}

// The runtime and the platform libraries it works through.
constexpr const char* kNeighbours[] = {
    ".*/libart\\.so$",         ".*/libbase\\.so$",          ".*/liblog\\.so$",
    ".*/libcutils\\.so$",      ".*/libziparchive\\.so$",    ".*/libnativeloader\\.so$",
    ".*/libnativebridge\\.so$", ".*/libdexfile_support\\.so$", ".*/libbacktrace\\.so$"};

jint installCounters(JNIEnv*, jclass) {
  for (const char* pattern : kNeighbours) {
    int results[] = {
        vorlap_register(pattern, "malloc", reinterpret_cast<void*>(counting_malloc),
                        reinterpret_cast<void**>(&g_previous_malloc)),
        vorlap_register(pattern, "free", reinterpret_cast<void*>(counting_free),
                        reinterpret_cast<void**>(&g_previous_free)),
        vorlap_register(pattern, "write", reinterpret_cast<void*>(counting_write),
                        reinterpret_cast<void**>(&g_previous_write)),
        vorlap_register(pattern, "fprintf", reinterpret_cast<void*>(counting_fprintf), nullptr)};
    for (int result : results)
      if (result != 0) return result;
  }
  return vorlap_refresh(0);
}

void reportCounters(JNIEnv* env, jclass, jstring label) {
  line("counters " + text(env, label) + " malloc=" + std::to_string(g_malloc.load()) +
       " free=" + std::to_string(g_free.load()) + " write=" + std::to_string(g_write.load()) +
       " fprintf=" + std::to_string(g_fprintf.load()));
}

jint refreshHooks(JNIEnv*, jclass) { return vorlap_refresh(0); }

// Passes of the hook engine, one after another on a thread of their own, while the runtime
// works: each brings every loaded library's slots up to the registry again.
std::atomic<bool> g_passes_stop{false};
std::atomic<long> g_passes{0}, g_failed_passes{0};
pthread_t g_passes_thread;
bool g_passes_running = false;

void* run_passes(void*) {
  while (!g_passes_stop.load()) {
    (vorlap_refresh(0) == 0 ? g_passes : g_failed_passes).fetch_add(1);
    usleep(1000);
  }
  return nullptr;
}

void startPasses(JNIEnv*, jclass) {
  if (g_passes_running) return;
  g_passes_stop.store(false);
  g_passes_running = pthread_create(&g_passes_thread, nullptr, run_passes, nullptr) == 0;
}

// "passes=<n> failedPasses=<n>"
void stopPasses(JNIEnv*, jclass) {
  if (!g_passes_running) return;
  g_passes_stop.store(true);
  pthread_join(g_passes_thread, nullptr);
  g_passes_running = false;
  line("passes=" + std::to_string(g_passes.load()));
  line("failedPasses=" + std::to_string(g_failed_passes.load()));
}

jlong nowNs(JNIEnv*, jclass) { return now_ns(); }

// 1 when the calling thread blocks SIGQUIT.
jint sigquitBlocked(JNIEnv*, jclass) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, SIGQUIT);
}

// The baseline of the heap-dump pause: the same process forked with nothing around it.
jlong bareFork(JNIEnv*, jclass) {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  return pid;
}

// What starting a thread costs here: forkDump starts one (to reap its child) before it returns.
void* no_work(void*) { return nullptr; }
jlong threadStartNs(JNIEnv*, jclass) {
  pthread_t thread;
  long long start = now_ns();
  if (pthread_create(&thread, nullptr, no_work, nullptr) != 0) return -1;
  long long took = now_ns() - start;
  pthread_join(thread, nullptr);
  return took;
}

void* wait_for_ever(void*) {
  for (;;) pause();
  return nullptr;
}

// A native thread that waits for good, never attached to the runtime: what any library's
// permanent thread is to the runtime's report. SIGQUIT stays blocked in it.
jboolean startIdleThread(JNIEnv*, jclass) {
  sigset_t quit, saved;
  sigemptyset(&quit);
  sigaddset(&quit, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &quit, &saved);
  pthread_t thread;
  bool started = pthread_create(&thread, nullptr, wait_for_ever, nullptr) == 0;
  if (started) pthread_detach(thread);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return started ? JNI_TRUE : JNI_FALSE;
}

void reapChild(JNIEnv*, jclass, jlong pid) {
  if (pid > 0) waitpid(static_cast<pid_t>(pid), nullptr, 0);
}

jlong fileSize(JNIEnv* env, jclass, jstring path) {
  struct stat st {};
  return stat(text(env, path).c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) jint JNI_OnLoad(JavaVM* vm, void*) {
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
  jclass host = env->FindClass("com/brennic/tarvo/testing/art/Host");
  if (host == nullptr) return JNI_ERR;
  auto method = [](const char* name, const char* signature, auto function) {
    return JNINativeMethod{const_cast<char*>(name), const_cast<char*>(signature), reinterpret_cast<void*>(function)};
  };
  const JNINativeMethod methods[] = {
      method("print", "(Ljava/lang/String;)V", print),
      method("event", "(Ljava/lang/String;)V", event),
      method("report", "(Ljava/lang/String;J)V", report),
      method("mark", "(Ljava/lang/String;)V", mark),
      method("waitFor", "(Ljava/lang/String;I)Z", waitFor),
      method("reportSlot", "(Ljava/lang/String;Ljava/lang/String;)V", reportSlot),
      method("installCounters", "()I", installCounters),
      method("reportCounters", "(Ljava/lang/String;)V", reportCounters),
      method("refreshHooks", "()I", refreshHooks),
      method("startPasses", "()V", startPasses),
      method("stopPasses", "()V", stopPasses),
      method("nowNs", "()J", nowNs),
      method("sigquitBlocked", "()I", sigquitBlocked),
      method("bareFork", "()J", bareFork),
      method("reapChild", "(J)V", reapChild),
      method("threadStartNs", "()J", threadStartNs),
      method("startIdleThread", "()Z", startIdleThread),
      method("fileSize", "(Ljava/lang/String;)J", fileSize),
  };
  if (env->RegisterNatives(host, methods, sizeof methods / sizeof methods[0]) != JNI_OK) return JNI_ERR;
  return JNI_VERSION_1_6;
}
