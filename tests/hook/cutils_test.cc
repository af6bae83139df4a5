// A real target not built here: Debian's host build of Android's libcutils. Its
// socket_local_client reaches connect through its PLT slot.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "hook_test_support.h"
#include "vorlap/vorlap.h"

namespace {

using connect_fn = int (*)(int, const sockaddr*, socklen_t);
using local_client_fn = int (*)(const char*, int, int);
constexpr int kAbstractNamespace = 0;  // ANDROID_SOCKET_NAMESPACE_ABSTRACT

// Filled in by the engine when the hook is installed; my_connect calls through it, so it must be
// set before the first hooked call.
connect_fn original_connect = nullptr;
std::atomic<int> connect_calls{0};
std::string connected_name;

int my_connect(int fd, const sockaddr* addr, socklen_t len) {
  connect_calls++;
  if (addr->sa_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(addr);
    // An abstract name follows a zero byte at sun_path[0] and has no terminator, so its length
    // comes from len. For a 5-character name len is the path offset plus 6, and 5 bytes are
    // copied.
    connected_name.assign(un->sun_path + 1, len - offsetof(sockaddr_un, sun_path) - 1);
  }
  return original_connect(fd, addr, len);
}

TEST(CutilsTest, SocketLocalClientReachesTheReplacementAndTheOriginal) {
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(30));
  // RTLD_NOW resolves the connect slot at load, so the saved original can be compared with dlsym's
  // address below instead of a lazy-binding stub.
  void* cutils = dlopen(HOOK_CUTILS, RTLD_NOW);
  ASSERT_NE(cutils, nullptr) << dlerror();
  auto socket_local_client = hook_testing::symbol<local_client_fn>(cutils, "socket_local_client");
  ASSERT_NE(socket_local_client, nullptr);

  std::string name = "vorlap-cutils-" + std::to_string(getpid());
  int server = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path + 1, name.data(), name.size());
  // Passing sizeof addr would make the trailing zero bytes part of the abstract name, and the
  // client's address would not match.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // The backlog completes the client's connect before accept runs, so one thread can play both
  // sides.
  ASSERT_EQ(listen(server, 1), 0);

  ASSERT_EQ(vorlap_register("/libcutils\\.so[.0-9]*$", "connect", reinterpret_cast<void*>(my_connect),
                            reinterpret_cast<void**>(&original_connect)),
            0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  ASSERT_EQ(original_connect, reinterpret_cast<connect_fn>(dlsym(RTLD_DEFAULT, "connect")));

  int client = socket_local_client(name.c_str(), kAbstractNamespace, SOCK_STREAM);
  EXPECT_GE(client, 0);
  EXPECT_EQ(connect_calls.load(), 1);
  EXPECT_EQ(connected_name, name);
  int accepted = accept(server, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  close(accepted);
  close(client);
  close(server);
}

}  // namespace
