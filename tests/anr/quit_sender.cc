/*
 * Forks a child that blocks on a pipe, sends SIGQUIT to the parent for each one-byte request, and
 * answers with the monotonic time taken just before kill().
 */
#include "quit_sender.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace anr_test {

QuitSender::QuitSender() {
  pid_t app = getpid();
  if (pipe(requests_) != 0 || pipe(replies_) != 0) abort();
  sender_ = fork();
  if (sender_ == 0) {
    // Were this copy of the write end left open, read() would never see end of file and the
    // destructor's waitpid() would hang.
    close(requests_[1]);
    close(replies_[0]);
    char request;
    while (read(requests_[0], &request, 1) == 1) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long long sent_ns = now.tv_sec * 1000000000LL + now.tv_nsec;
      kill(app, SIGQUIT);
      if (write(replies_[1], &sent_ns, sizeof sent_ns) != sizeof sent_ns) break;
    }
    _exit(0);
  }
  close(requests_[0]);
  close(replies_[1]);
}

QuitSender::~QuitSender() {
  close(requests_[1]);
  close(replies_[0]);
  waitpid(sender_, nullptr, 0);
}

long long QuitSender::send() {
  char request = 'q';
  long long sent_ns = 0;
  if (write(requests_[1], &request, 1) != 1) abort();
  if (read(replies_[0], &sent_ns, sizeof sent_ns) != sizeof sent_ns) abort();
  return sent_ns;
}

}  // namespace anr_test
