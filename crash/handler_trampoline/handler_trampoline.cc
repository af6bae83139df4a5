// Started by the crash engine as the crash handler process from API level 29 on: loads the
// library named first on the command line and runs its CrashpadHandlerMain.
#include <android/log.h>
#include <dlfcn.h>

#include "engine_interface.h"

namespace {
constexpr char kTag[] = "libwreckscan-trampoline";
}

int main(int argc, char** argv) {
  if (argc < 2) {
    __android_log_print(ANDROID_LOG_FATAL, kTag, "usage: %s <path>", argc > 0 ? argv[0] : kTag);
    return 1;
  }
  void* library = dlopen(argv[1], RTLD_LAZY | RTLD_GLOBAL);
  if (library == nullptr) {
    __android_log_print(ANDROID_LOG_FATAL, kTag, "dlopen: %s", dlerror());
    return 1;
  }
  auto handler_main = reinterpret_cast<wreckscan::MainType>(dlsym(library, wreckscan::kHandlerMainSymbol));
  if (handler_main == nullptr) {
    __android_log_print(ANDROID_LOG_FATAL, kTag, "(%s) dlsym: %s", argv[1], dlerror());
    return 1;
  }
  // The library's path becomes the handler's program name.
  return handler_main(argc - 1, argv + 1);
}
