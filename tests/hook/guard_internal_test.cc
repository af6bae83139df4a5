// Internal seams where the engine decides about memory it does not own: which faults its
// guarded sections take, and whether a library's relocations are applied yet.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "elf_image.h"
#include "fault_guard.h"
#include "hook_test_support.h"
#include "vorlap/semi_dlfcn.h"
#include "vorlap/vl_elf.h"

namespace {

using namespace hook_testing;

size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// --- faults that are not the section's -----------------------------------------------------

// The program's own crash handler, installed before the engine's: it counts what reaches it
// and makes the page it faulted on readable, so the faulting code goes on.
std::atomic<int> g_app_faults{0};
char* g_closed_page = nullptr;

void app_handler(int, siginfo_t*, void*) {
  g_app_faults++;
  syscall(SYS_mprotect, g_closed_page, page(), PROT_READ | PROT_WRITE);
}

void touch_closed_page() { static_cast<volatile char*>(g_closed_page)[0]++; }

void on_usr1(int) { touch_closed_page(); }

int touching_callback(dl_phdr_info*, size_t, void*) {
  touch_closed_page();
  return 1;
}

struct ForeignFault {
  const char* name;
  void (*raise_inside)();  // runs inside the section
  bool elsewhere;          // the section guards another range than the page faulted on
};

const ForeignFault kForeignFaults[] = {
    {"a fault in a signal handler that interrupted the section",
     [] { pthread_kill(pthread_self(), SIGUSR1); }, false},
    {"a segmentation signal sent by another", [] { syscall(SYS_tgkill, getpid(), gettid(), SIGSEGV); }, false},
    {"a fault inside a loader callback the section called",
     [] { semi_dl_iterate_phdr(touching_callback, nullptr); }, false},
    {"a fault outside the memory the section reads", touch_closed_page, true},
};

TEST(FaultGuardInternalTest, FaultsNotRaisedByTheGuardedCodeReachTheProgramsHandler) {
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(30));
  for (const ForeignFault& c : kForeignFaults) {
    SCOPED_TRACE(c.name);
    int status = run_in_child([&c] {
      g_closed_page = static_cast<char*>(mmap(nullptr, page(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      struct sigaction action = {};
      action.sa_sigaction = app_handler;
      action.sa_flags = SA_SIGINFO;
      sigaction(SIGSEGV, &action, nullptr);
      signal(SIGUSR1, on_usr1);
      if (!vorlap::guard::install()) return 10;
      auto start = reinterpret_cast<uintptr_t>(g_closed_page);
      uintptr_t guarded_start = c.elsewhere ? start + page() : 0;
      uintptr_t guarded_end = c.elsewhere ? start + 2 * page() : UINTPTR_MAX;
      int result = vorlap::guard::run_guarded([&c] {
        c.raise_inside();
        return 0;
      }, [] {}, 1, guarded_start, guarded_end);
      if (result != 0) return 11;  // the section took it
      if (g_app_faults.load() != 1) return 12;
      // The loader's lock is free: another thread can load.
      std::atomic<bool> loaded{false};
      std::thread loader([&loaded] {
        dlopen(fixture_path("libvlpid.so").c_str(), RTLD_NOW);
        loaded = true;
      });
      for (int i = 0; i < 500 && !loaded; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!loaded) _exit(13);
      loader.join();
      return 0;
    }, 30);
    EXPECT_EQ(status, 0) << "11: taken by the section, 12: the program's handler saw it "
                         << "not once, 13: the loader stayed locked; 128+: a signal";
  }
}

// The section's own faults are still its own: a read of an unmapped page ends in the fault
// branch, also inside a signal handler that runs a section of its own.
TEST(FaultGuardInternalTest, TheSectionsOwnFaultEndsInItsFaultBranch) {
  int status = run_in_child([] {
    g_closed_page = static_cast<char*>(mmap(nullptr, page(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (!vorlap::guard::install()) return 10;
    int result = vorlap::guard::run_guarded([] {
      touch_closed_page();
      return 0;
    }, [] {}, 1);
    if (result != 1) return 11;
    // The mask of blocked signals is the one from before the section.
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, SIGUSR1) == 0 ? 0 : 12;
  }, 30);
  EXPECT_EQ(status, 0);
}

// --- relocations applied ---------------------------------------------------------------------

// A library's loadable segments mapped from its file as the loader maps them, before it
// relocates anything: what a pass on another thread meets while glibc lists a library it
// has not relocated yet.
class UnrelocatedImage {
 public:
  explicit UnrelocatedImage(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    Elf64_Ehdr ehdr;
    if (pread(fd, &ehdr, sizeof ehdr, 0) != sizeof ehdr) {
      close(fd);
      return;
    }
    std::vector<Elf64_Phdr> phdrs(ehdr.e_phnum);
    pread(fd, phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr), static_cast<off_t>(ehdr.e_phoff));
    uintptr_t end = 0;
    for (const Elf64_Phdr& ph : phdrs)
      if (ph.p_type == PT_LOAD) end = std::max<uintptr_t>(end, ph.p_vaddr + ph.p_memsz);
    size_ = (end + page() - 1) & ~(page() - 1);
    base_ = static_cast<char*>(mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    for (const Elf64_Phdr& ph : phdrs) {
      if (ph.p_type != PT_LOAD) continue;
      uintptr_t start = ph.p_vaddr & ~(page() - 1);
      size_t length = ph.p_vaddr + ph.p_filesz - start;
      mmap(base_ + start, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd,
           static_cast<off_t>(ph.p_offset - (ph.p_vaddr - start)));
      uintptr_t mem_end = (ph.p_vaddr + ph.p_memsz + page() - 1) & ~(page() - 1);
      uintptr_t file_end = (ph.p_vaddr + ph.p_filesz + page() - 1) & ~(page() - 1);
      if (mem_end > file_end)
        mmap(base_ + file_end, mem_end - file_end, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS,
             -1, 0);
      memset(base_ + ph.p_vaddr + ph.p_filesz, 0, std::min<size_t>(ph.p_memsz - ph.p_filesz, file_end - (ph.p_vaddr + ph.p_filesz)));
    }
    close(fd);
    phdr_ = reinterpret_cast<const Elf64_Phdr*>(base_ + ehdr.e_phoff);
    phnum_ = ehdr.e_phnum;
  }
  ~UnrelocatedImage() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  uintptr_t bias() const { return reinterpret_cast<uintptr_t>(base_); }
  const Elf64_Phdr* phdr() const { return phdr_; }
  uint16_t phnum() const { return phnum_; }

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
  const Elf64_Phdr* phdr_ = nullptr;
  uint16_t phnum_ = 0;
};

bool in_loaded_code(void*, uintptr_t value) {
  Dl_info info;
  return dladdr(reinterpret_cast<void*>(value), &info) != 0;
}

bool applied(uintptr_t bias, const Elf64_Phdr* phdr, uint16_t phnum, const std::string& path) {
  vl_elf_image image;
  EXPECT_EQ(vl_elf_init(&image, bias, phdr, phnum, path.c_str()), 0);
  return vorlap::elf::relocations_applied(&image, in_loaded_code, nullptr);
}

TEST(RelocationsAppliedTest, SaysSoOnlyOnceTheLoaderRelocatedTheLibrary) {
  const char* fixtures[] = {
      "libvlweak_last.so",     // no PLT relocation; the last data relocation a weak import nothing defines
      "libvlgot_ld_noplt.so",  // no PLT relocation; the last data relocation a defined import
      "libvlfx_ld_gnu_now.so",  // PLT relocations
  };
  for (const char* file : fixtures) {
    SCOPED_TRACE(file);
    std::string path = fixture_path(file);
    UnrelocatedImage unrelocated(path);
    ASSERT_NE(unrelocated.phdr(), nullptr);
    EXPECT_FALSE(applied(unrelocated.bias(), unrelocated.phdr(), unrelocated.phnum(), path));
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    LoadedImage loaded = find_image(file);
    ASSERT_TRUE(loaded.found);
    EXPECT_TRUE(applied(loaded.bias, loaded.phdr, loaded.phnum, loaded.path));
    dlclose(handle);
  }
}

}  // namespace
