// Page protections the engine changes to write a slot or a symbol table entry go back to
// the library they were taken from, and only while it is there: another thread may close it
// and map something else into its range meanwhile. And the memory-map reader calls none of
// the engine's own imports, which a request may have hooked.
//
// Each case runs in a child process of its own: the platform level is read once per process,
// and a case that fails leaves a page with a wrong protection behind.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "hook_test_support.h"
#include "vorlap/vl_elf.h"
#include "vorlap/vl_maps.h"
#include "vorlap/vorlap.h"

// --- the engine's protection changes, seen from here ----------------------------------------

// Set while a case wants to act inside the engine's protection change of a range.
std::atomic<uintptr_t> g_watch_start{0};
std::atomic<uintptr_t> g_watch_end{0};
void (*g_on_write_opened)() = nullptr;

// The engine calls mprotect through its imports, which this program's definition serves
// first: a change that makes a watched page writable calls g_on_write_opened, once.
extern "C" __attribute__((visibility("default"))) int mprotect(void* addr, size_t length, int prot) {
  auto start = reinterpret_cast<uintptr_t>(addr);
  long result = syscall(SYS_mprotect, addr, length, prot);
  if ((prot & PROT_WRITE) != 0 && start < g_watch_end.load() && start + length > g_watch_start.load()) {
    g_watch_start = 0;
    g_watch_end = 0;
    if (g_on_write_opened != nullptr) g_on_write_opened();
  }
  return static_cast<int>(result);
}

namespace {

using namespace hook_testing;

constexpr const char* kRelroFixture = "libvlfx_ld_gnu_now.so";  // its import slots lie in RELRO
constexpr const char* kRelroPattern = "libvlfx_ld_gnu_now\\.so$";
constexpr const char* kCodePageFixture = "libvlpage.so";  // its symbol table shares a page with code

size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// The loaded RELRO range of an image, whole pages.
std::pair<uintptr_t, uintptr_t> relro_of(const LoadedImage& image) {
  for (int i = 0; i < image.phnum; i++) {
    const ElfW(Phdr)& ph = image.phdr[i];
    if (ph.p_type != PT_GNU_RELRO) continue;
    uintptr_t start = (image.bias + ph.p_vaddr) & ~(page() - 1);
    return {start, (image.bias + ph.p_vaddr + ph.p_memsz) & ~(page() - 1)};
  }
  return {0, 0};
}

// Another thread that closes a library when told and maps memory of its own where that
// library's RELRO pages were, as any thread may once the range is free.
class Reuser {
 public:
  Reuser(void* closing, std::pair<uintptr_t, uintptr_t> range) : closing_(closing), range_(range) {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return told_; });
      lock.unlock();
      dlclose(closing_);
      void* wanted = reinterpret_cast<void*>(range_.first);
      void* mapped = mmap(wanted, range_.second - range_.first, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      lock.lock();
      mapped_ = mapped == wanted;
      done_ = true;
      cv_.notify_all();
    });
  }
  ~Reuser() { thread_.join(); }

  // Tells the thread to go, and gives it a while: a loader that the engine holds locked
  // keeps it waiting until the engine is done.
  void go_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    told_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::milliseconds(300), [this] { return done_; });
  }
  bool mapped() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
    return mapped_;
  }

 private:
  void* closing_;
  std::pair<uintptr_t, uintptr_t> range_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool told_ = false;
  bool done_ = false;
  bool mapped_ = false;
  std::thread thread_;
};

Reuser* g_reuser = nullptr;
void reuse_now() { g_reuser->go_and_wait(); }

// How the slots of the library are written.
enum class Writing { kPass, kHandle };

struct ReuseCase {
  const char* name;
  int api_level;
  Writing writing;
};

// Result codes of the child.
enum : int { kDone = 0, kSetUp = 10, kNotOpened = 11, kNotMapped = 12 };

int write_while_reused(const ReuseCase& c) {
  void* library = dlopen(fixture_path(kRelroFixture).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return kSetUp;
  std::pair<uintptr_t, uintptr_t> relro = relro_of(find_image(kRelroFixture));
  if (relro.first == relro.second) return kSetUp;

  Reuser reuser(library, relro);
  g_reuser = &reuser;
  g_on_write_opened = reuse_now;
  g_watch_start = relro.first;
  g_watch_end = relro.second;
  if (c.writing == Writing::kHandle) {
    void* handle = vorlap_elf_open(kRelroFixture);
    if (handle == nullptr) return kSetUp;
    vorlap_got_hook_symbol(handle, "vlfx_add", reinterpret_cast<void*>(replacement_add), nullptr);
    vorlap_elf_close(handle);
  } else {
    if (vorlap_register(kRelroPattern, "vlfx_add", reinterpret_cast<void*>(replacement_add), nullptr) != 0)
      return kSetUp;
    vorlap_refresh(0);
  }
  bool opened = g_watch_start.load() == 0;
  bool mapped = reuser.mapped();
  if (!opened) return kNotOpened;
  if (!mapped) return kNotMapped;
  // Faults when the library's protection was put on the memory now in its range.
  for (uintptr_t at = relro.first; at < relro.second; at += page()) reinterpret_cast<volatile char*>(at)[0]++;
  return kDone;
}

TEST(ProtectionTest, AProtectionGoesBackOnlyToTheLibraryItWasTakenFrom) {
  const ReuseCase cases[] = {
      {"a pass over the memory map", 19, Writing::kPass},
      {"a pass over the loader's records", 30, Writing::kPass},
      {"a hook through a handle", 30, Writing::kHandle},
  };
  for (const ReuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(c.api_level));
    int status = run_in_child([&c] { return write_while_reused(c); }, 60);
    EXPECT_EQ(status, kDone) << "exit code, or 128 + the signal that ended the child";
  }
}

// An export hook writes an entry of a symbol table that shares its page with code, after the
// cache of the memory map was read while that page had another protection: the cache's view
// is not what the page has (as when it showed a library closed since in that range).
TEST(ProtectionTest, AnExportHookKeepsTheProtectionOfTheLibraryItWrites) {
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(30));
  int status = run_in_child([] {
    void* library = dlopen(fixture_path(kCodePageFixture).c_str(), RTLD_NOW | RTLD_LOCAL);
    auto answer = symbol<int (*)()>(library, "vlpage_answer");
    if (answer == nullptr) return 10;
    uintptr_t start = find_image(kCodePageFixture).start;
    if (mprotect(reinterpret_cast<void*>(start), page(), PROT_READ) != 0) return 11;
    vl_maps_invalidate();
    vl_maps_update();
    if (mprotect(reinterpret_cast<void*>(start), page(), PROT_READ | PROT_EXEC) != 0) return 11;
    if (vorlap_export_symtable_hook(kCodePageFixture, "vlpage_answer", reinterpret_cast<void*>(vlfx_add), nullptr) != 0)
      return 12;
    if (dlsym(library, "vlpage_answer") != reinterpret_cast<void*>(vlfx_add)) return 13;
    return answer() == 42 ? 0 : 14;  // faults when the code page was left without execution
  }, 30);
  EXPECT_EQ(status, 0) << "exit code, or 128 + the signal that ended the child";
}

// --- the memory-map reader ------------------------------------------------------------------

std::atomic<int> g_reader_calls{0};
FILE* (*g_real_fopen)(const char*, const char*) = nullptr;
char* (*g_real_fgets)(char*, int, FILE*) = nullptr;
char* (*g_real_strndup)(const char*, size_t) = nullptr;
void* (*g_real_realloc)(void*, size_t) = nullptr;
void* (*g_real_malloc)(size_t) = nullptr;

FILE* counting_fopen(const char* path, const char* mode) {
  g_reader_calls++;
  return g_real_fopen(path, mode);
}
char* counting_fgets(char* line, int size, FILE* file) {
  g_reader_calls++;
  return g_real_fgets(line, size, file);
}
char* counting_strndup(const char* text, size_t length) {
  g_reader_calls++;
  return g_real_strndup(text, length);
}
void* counting_realloc(void* block, size_t size) {
  g_reader_calls++;
  return g_real_realloc(block, size);
}
void* counting_malloc(size_t size) {
  g_reader_calls++;
  return g_real_malloc(size);
}

// A pass reads the memory map inside the loader's enumeration: what it calls there must not
// be something a replacement can take over (a replacement that waits for the loader would
// wait for ever). The imports are hooked in the engine's own library through the low-level
// interface, which writes any image it is given.
TEST(ProtectionTest, TheMemoryMapIsReadWithoutTheEngineImports) {
  int status = run_in_child([] {
    LoadedImage engine = find_image("libvorlap-tarvo.so");
    if (!engine.found) return 10;
    vl_elf_image image;
    if (vl_elf_init(&image, engine.bias, engine.phdr, engine.phnum, engine.path.c_str()) != 0) return 11;
    struct Import {
      const char* symbol;
      void* replacement;
      void** real;
    } imports[] = {
        {"fopen", reinterpret_cast<void*>(counting_fopen), reinterpret_cast<void**>(&g_real_fopen)},
        {"fgets", reinterpret_cast<void*>(counting_fgets), reinterpret_cast<void**>(&g_real_fgets)},
        {"strndup", reinterpret_cast<void*>(counting_strndup), reinterpret_cast<void**>(&g_real_strndup)},
        {"realloc", reinterpret_cast<void*>(counting_realloc), reinterpret_cast<void**>(&g_real_realloc)},
        {"malloc", reinterpret_cast<void*>(counting_malloc), reinterpret_cast<void**>(&g_real_malloc)},
    };
    for (Import& import : imports) {
      *import.real = dlsym(RTLD_DEFAULT, import.symbol);
      if (*import.real == nullptr) return 12;
      int result = vl_elf_hook(&image, import.symbol, import.replacement, nullptr);
      if (result != 0 && result != VL_RESULT_SYMBOL_NOT_FOUND) return 13;
    }
    vl_maps_invalidate();
    g_reader_calls = 0;
    vl_maps_update();
    int calls = g_reader_calls.load();
    // The cache it read must still answer.
    uintptr_t start = 0;
    if (vl_maps_query(engine.start, &start, nullptr, nullptr, nullptr, nullptr) != 1 || start != engine.start) return 14;
    return calls == 0 ? 0 : 20 + (calls > 9 ? 9 : calls);
  }, 30);
  EXPECT_EQ(status, 0) << "20 + calls of the hooked imports while the map was read";
}

}  // namespace
