// What libtarvo-hprof-dump shows the loader: its Java entry points and the names it exports
// for native callers, and nothing of the XZ decoder linked into it.
#include <dlfcn.h>

#include <gtest/gtest.h>

namespace tarvo::testing {
namespace {

TEST(HprofDeliverable, ExportsItsInterfaceAndKeepsTheDecoderPrivate) {
  void* library = dlopen(HPROF_DELIVERABLE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* exported : {
           "Java_com_brennic_tarvo_apm_hprof_dump_ForkJvmHeapDumper_nativeInit",
           "Java_com_brennic_tarvo_apm_hprof_dump_ForkJvmHeapDumper_forkDump",
           "_ZN5tarvo12leak_monitor9HprofDump11GetInstanceEv",
           "_ZN5tarvo12leak_monitor9HprofDump10InitializeEv",
           "_ZN5tarvo12leak_monitor9HprofDump8DumpHeapEPKc",
           "_ZN5tarvo6linker5DlFcn12android_api_E",
           "_ZN5tarvo6linker9ElfReader12IsValidRangeEl",
       })
    EXPECT_NE(dlsym(library, exported), nullptr) << exported;
  for (const char* hidden : {"lzma_code", "lzma_stream_decoder", "lzma_end", "lzma_crc64"})
    EXPECT_EQ(dlsym(library, hidden), nullptr) << hidden;
  EXPECT_EQ(dlopen("liblzma.so.5", RTLD_NOW | RTLD_NOLOAD), nullptr) << "the decoder came as a shared library";
}

}  // namespace
}  // namespace tarvo::testing
