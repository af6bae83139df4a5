// The crash handler process's way in when the engine starts it through the trampoline.
#include "crash_core.h"
#include "engine_interface.h"

using namespace wreckscan;

extern "C" __attribute__((visibility("default"))) int32_t CrashpadHandlerMain(int32_t argc, char** argv) {
  void* engine = load_engine();
  auto engine_main = reinterpret_cast<MainType>(find_engine_symbol(engine, kHandlerMainSymbol));
  return engine_main ? engine_main(argc, argv) : -1;
}
