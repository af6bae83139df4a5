/*
 * Backs the hook tests with call targets whose results tell them apart, a search of the loaded
 * images, page remapping, log switching and a forked runner. A test can load a fixture, have calls
 * redirected, and tell from the returned value or the atomic counters which function ran. The
 * counters, the engine's log switches and the process's memory map are shared by the whole
 * process, so changes to them outlast the helper call that made them.
 */
#include "hook_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "vorlap/semi_dlfcn.h"
#include "vorlap/vl_maps.h"
#include "vorlap/vorlap.h"

extern "C" {
__attribute__((visibility("default"), noinline)) int vlfx_add(int a, int b) { return a + b; }
__attribute__((visibility("default"), noinline)) int vlfx_mul(int a, int b) { return a * b; }
__attribute__((visibility("default"), noinline)) int vlsym_imported(int v) { return v + 1; }
__attribute__((visibility("default"), noinline)) int vlexp_imported(void) { return 7; }
}

namespace hook_testing {

std::atomic<int> replacement_add_calls{0};
std::atomic<int> replacement_mul_calls{0};

int replacement_add(int a, int b) {
  replacement_add_calls++;
  return 1000 + a + b;
}

int replacement_mul(int a, int b) {
  replacement_mul_calls++;
  return 2000 + a * b;
}

int other_replacement_add(int a, int b) { return 5000 + a + b; }

std::string fixture_path(const std::string& file) { return std::string(HOOK_FIXTURES) + "/" + file; }

void* load_fixture(const std::string& file) {
  void* handle = dlopen(fixture_path(file).c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle, nullptr) << dlerror();
  return handle;
}

namespace {
struct ImageSearch {
  const std::string* suffix;
  LoadedImage* image;
};

int find_image_cb(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<ImageSearch*>(data);
  std::string name = info->dlpi_name ? info->dlpi_name : "";
  const std::string& suffix = *search->suffix;
  // The length test comes first because the unsigned subtraction would wrap around for a name
  // shorter than the suffix.
  if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return 0;
  LoadedImage& image = *search->image;
  image.found = true;
  image.path = name;
  image.bias = info->dlpi_addr;
  image.phdr = info->dlpi_phdr;
  image.phnum = info->dlpi_phnum;
  image.start = UINTPTR_MAX;
  // Segments at 0x0 (size 0x1000) and 0x2000 (size 0x500) under bias 0x70000000 give start
  // 0x70000000 and end 0x70002500; gaps between segments count as inside.
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    image.start = std::min<uintptr_t>(image.start, info->dlpi_addr + ph.p_vaddr);
    image.end = std::max<uintptr_t>(image.end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  // A nonzero result ends dl_iterate_phdr, so the first match in its order wins.
  return 1;
}
}  // namespace

LoadedImage find_image(const std::string& suffix) {
  LoadedImage image;
  ImageSearch search = {&suffix, &image};
  dl_iterate_phdr(find_image_cb, &search);
  return image;
}

AnonymousPage::AnonymousPage(uintptr_t addr) : size_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
  page_ = reinterpret_cast<char*>(addr & ~(size_ - 1));
  vl_maps_invalidate();
  uintptr_t start = 0;
  const char* perms = nullptr;
  uint32_t offset = 0;
  const char* path = nullptr;
  EXPECT_EQ(vl_maps_query(reinterpret_cast<uintptr_t>(page_), &start, nullptr, &perms, &offset, &path), 1);
  if (path == nullptr) return;
  path_ = path;
  // The file offset of this page, not of its mapping: a page at 0x5000 in a mapping that starts at
  // 0x3000 with offset 0x1000 gives 0x3000.
  offset_ = static_cast<off_t>(offset + (reinterpret_cast<uintptr_t>(page_) - start));
  prot_ = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) | (perms[2] == 'x' ? PROT_EXEC : 0);
  replace(-1, 0, MAP_ANONYMOUS);
}

void AnonymousPage::put_back() {
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  replace(fd, offset_, 0);
  close(fd);
}

void AnonymousPage::replace(int fd, off_t offset, int flags) {
  // The bytes are saved first because MAP_FIXED discards the old page. The new one starts writable
  // for the copy and gets its recorded protection last. MAP_PRIVATE keeps that copy out of the
  // file, which is why put_back() can open it read-only.
  std::string bytes(page_, size_);
  EXPECT_EQ(mmap(page_, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | flags, fd, offset), page_);
  memcpy(page_, bytes.data(), size_);
  EXPECT_EQ(mprotect(page_, size_, prot_), 0);
  vl_maps_invalidate();
}

EngineLog::EngineLog() {
  enable_log = 1;
  vl_log_priority = 3;
  g_semi_dlfcn_log_enabled = true;
  g_semi_dlfcn_log_level = 3;
}

EngineLog::~EngineLog() {
  enable_log = 0;
  g_semi_dlfcn_log_enabled = false;
}

int run_in_child(const std::function<int()>& body, int timeout_s) {
  // Flushing before the fork keeps the child from inheriting buffered output that could then be
  // printed twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return kTimedOut;
  // _exit skips the exit handlers and static destructors inherited from the test program; only the
  // low 8 bits of the result reach the parent.
  if (pid == 0) _exit(body());
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return kTimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace hook_testing
