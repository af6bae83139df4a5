#include "compressed_dump.h"

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gzip_file.h"
#include "hprof_trimmer.h"

namespace tarvo::leak_monitor {
namespace {

constexpr char kTag[] = "HprofCompressedDump";
constexpr size_t kReadSize = 256 * 1024;
// A pipe larger than the default 64 KiB takes the runtime's record writes in fewer turns
// (unprivileged processes may go up to 1 MiB); the default works too.
constexpr int kPipeSize = 1 << 20;

// How one writer's stream went.
enum class Pass {
  kDone,          // whole, and parsed when trimming
  kUnparsable,    // the trimmer could not follow it: the writer was stopped
  kTruncated,     // it ended inside a record (or its header), the writer having finished
  kWriterFailed,  // the writer ended by a signal or with an error, or wrote nothing
  kFileFailed,    // the file could not be written
  kNoWriter,      // no pipe or no fork
};

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  Descriptor() = default;
  ~Descriptor() { Reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int* Address() { return &fd_; }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// An anonymous read-write mapping owned for its scope.
class Buffer {
 public:
  explicit Buffer(size_t size) : size_(size) {
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = data == MAP_FAILED ? nullptr : static_cast<uint8_t*>(data);
  }
  ~Buffer() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_;
  size_t size_;
};

// The writer's status once it has ended; -1 when it cannot be known.
int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) return -1;
  }
  return status;
}

bool WriterSucceeded(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Starts a writer on a new pipe; its read end goes to `read_end`. -1 when none started.
pid_t StartWriter(const char* path, HprofStreamWriter writer, void* context, Descriptor& read_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  read_end.Reset();
  *read_end.Address() = fds[0];
  fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
  pid_t reader = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The writer ends with the dump child (at its time limit, say), and never outlives it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != reader) _exit(1);
    writer(context, path, fds[1]);
    _exit(0);
  }
  close(fds[1]);
  return pid;
}

// One writer's stream into `file`, followed by `follower`: when it trims, a stream it cannot
// parse stops the pass; when it only checks, such a stream is written as it comes. Either way
// a stream it could follow must end between two records.
Pass RunPass(const char* path, HprofStreamWriter writer, void* context, GzipFile& file, HprofTrimmer& follower,
             bool trimming, const Buffer& buffer, uint64_t& stream_bytes) {
  Descriptor read_end;
  stream_bytes = 0;
  pid_t pid = StartWriter(path, writer, context, read_end);
  if (pid < 0) return Pass::kNoWriter;
  Pass stopped = Pass::kDone;
  for (;;) {
    ssize_t n = read(read_end.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    stream_bytes += static_cast<uint64_t>(n);
    if (!follower.Feed(buffer.data(), static_cast<size_t>(n)) && trimming) {
      stopped = Pass::kUnparsable;
      break;
    }
    if (!file.Write(buffer.data(), static_cast<size_t>(n))) {
      stopped = Pass::kFileFailed;
      break;
    }
  }
  if (stopped != Pass::kDone) kill(pid, SIGKILL);
  read_end.Reset();
  int status = Reap(pid);
  if (stopped != Pass::kDone) return stopped;
  if (!WriterSucceeded(status) || stream_bytes == 0) return Pass::kWriterFailed;
  if (follower.status() == HprofTrimmer::Status::kOk && !follower.Finish()) return Pass::kTruncated;
  return Pass::kDone;
}

const char* Describe(Pass pass, const GzipFile& file) {
  switch (pass) {
    case Pass::kDone: return "done";
    case Pass::kUnparsable: return "the stream could not be parsed";
    case Pass::kTruncated: return "the stream ended inside a record";
    case Pass::kWriterFailed: return "the runtime's writer failed or wrote nothing";
    case Pass::kFileFailed: return file.error();
    case Pass::kNoWriter: return "no pipe or process for the runtime's writer";
  }
  return "";
}

CompressedDumpResult Failed(const char* path, GzipFile& file, const char* why) {
  file.Discard();
  __android_log_print(ANDROID_LOG_ERROR, kTag, "no heap dump written to %s: %s", path, why);
  return CompressedDumpResult::kFailed;
}

}  // namespace

CompressedDumpResult WriteCompressedDump(const char* path, bool trim, HprofStreamWriter writer, void* context) {
  // The app may ignore SIGCHLD (or ask for no zombies), and the child inherits that: the
  // kernel would reap the writer itself and leave no status to read.
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &default_action, nullptr);
  GzipFile file;
  if (!file.Open(path)) return Failed(path, file, file.error());
  Buffer buffer(kReadSize);
  if (buffer.data() == nullptr) return Failed(path, file, "no memory for the read buffer");
  uint64_t stream_bytes = 0;
  Pass pass;
  if (trim) {
    HprofTrimmer trimmer;
    pass = RunPass(path, writer, context, file, trimmer, true, buffer, stream_bytes);
    if (pass == Pass::kDone) {
      if (!file.Finish()) return Failed(path, file, file.error());
      const TrimStats& stats = trimmer.stats();
      __android_log_print(ANDROID_LOG_INFO, kTag, "trimmed heap dump written to %s: %llu bytes of hprof, %llu zeroed, %llu compressed",
                          path, static_cast<unsigned long long>(stats.bytes),
                          static_cast<unsigned long long>(stats.zeroed_bytes),
                          static_cast<unsigned long long>(file.compressed_bytes()));
      return CompressedDumpResult::kWritten;
    }
    if (pass != Pass::kUnparsable) return Failed(path, file, Describe(pass, file));
    __android_log_print(ANDROID_LOG_WARN, kTag, "cannot trim the heap dump (%s at byte %llu): writing it untrimmed",
                        trimmer.error(), static_cast<unsigned long long>(trimmer.error_offset()));
    if (!file.Restart()) return Failed(path, file, file.error());
  }
  HprofTrimmer checker(/*zero=*/false);
  pass = RunPass(path, writer, context, file, checker, false, buffer, stream_bytes);
  if (pass != Pass::kDone) return Failed(path, file, Describe(pass, file));
  if (!file.Finish()) return Failed(path, file, file.error());
  __android_log_print(ANDROID_LOG_INFO, kTag, "%s heap dump written to %s: %llu bytes of hprof, %llu bytes compressed",
                      trim ? "untrimmed" : "compressed", path, static_cast<unsigned long long>(stream_bytes),
                      static_cast<unsigned long long>(file.compressed_bytes()));
  return trim ? CompressedDumpResult::kWrittenUntrimmed : CompressedDumpResult::kWritten;
}

}  // namespace tarvo::leak_monitor
