// What the crash bridge leaves behind in the VM's reference tables, in front of a stand-in VM
// that counts them: the report metadata interface initialised and disposed again and again,
// and the handler's entry given many arguments.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <wreckscan/external_api.h>

#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include "reference_counting_jni.h"
#include "test_support.h"

// Declared here because the test calls it directly, in the place of a VM that loads the library.
extern "C" jint JNI_OnLoad(JavaVM* vm, void* reserved);

namespace {

using crash_test::ReferenceCountingJni;
using tarvo::testing::AllThreadKeysTaken;

TEST(CrashReferences, EachDisposeReleasesWhatItsInitializeTook) {
  ReferenceCountingJni& jni = ReferenceCountingJni::instance();
  ReferenceCountingJni::attach_calling_thread();
  ASSERT_EQ(JNI_OnLoad(jni.vm(), nullptr), JNI_VERSION_1_6);
  // Counts taken after loading are the baseline, so a reference kept from JNI_OnLoad is not
  // mistaken for a leak in the loop.
  const int after_load = jni.live_globals;
  const int locals_after_load = jni.live_locals;  // a real VM drops these when JNI_OnLoad returns
  // 50 rounds make a small leak plain: one global reference lost per round would end at after_load
  // + 50.
  for (int use = 0; use < 50; use++) {
    external_api_handle* handle = external_api_initialize();
    ASSERT_NE(handle, nullptr);
    external_api_log(handle, "checkout");
    external_api_dispose(handle);
  }
  // One call per round shows that the singleton is fetched anew by each initialise, so there was
  // something to release every time.
  EXPECT_EQ(jni.instance_calls, 50);
  EXPECT_EQ(jni.received.size(), 50u);
  EXPECT_EQ(jni.live_globals, after_load) << "an app that initialises per use fills the global table";
  EXPECT_LE(after_load, 1) << "at most the class, kept for the life of the process";
  EXPECT_EQ(jni.live_locals, locals_after_load);
}

using HandlerEntry = jint (*)(JNIEnv*, jclass, jobjectArray);

TEST(CrashReferences, TheHandlersEntryHoldsOneArgumentAtATimeAndEndsArgvWithNull) {
  tarvo::testing::TempDir dir;
  std::string journal = dir.file("journal");
  setenv("STANDIN_ENGINE_JOURNAL", journal.c_str(), 1);
  void* handler = dlopen(WRECKSCAN_HANDLER, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handler, nullptr) << dlerror();
  auto entry = reinterpret_cast<HandlerEntry>(dlsym(handler, "JNI_Init"));
  ASSERT_NE(entry, nullptr);

  // The name and the folder come first, then 200 annotations. The folder does not reach argv, so
  // argc is 1 + 200 = 201.
  std::vector<std::string> items = {"crashpad_handler", std::string(CRASH_APPS) + "/full/"};
  std::string expected = "CrashpadHandlerMain argc=201 argv=[crashpad_handler";
  for (int i = 0; i < 200; i++) {
    items.push_back("--annotation=k" + std::to_string(i));
    expected += "|--annotation=k" + std::to_string(i);
  }
  ReferenceCountingJni& jni = ReferenceCountingJni::instance();
  EXPECT_EQ(entry(jni.env(), nullptr, ReferenceCountingJni::array(&items)), 42);
  EXPECT_EQ(tarvo::testing::split_lines(tarvo::testing::read_file(journal)), std::vector<std::string>{expected + "]"});
  // The array has 202 items. A peak of two means that a string's local reference is released
  // before the next ones pile up.
  EXPECT_LE(jni.peak_locals, 2) << "a native frame's local references are limited";
  EXPECT_EQ(jni.live_locals, 0);
}

using OnLoad = jint (*)(JavaVM*, void*);
using HandlerMain = int32_t (*)(int32_t, char**);

TEST(CrashThreads, WithNoThreadKeyLeftANativeThreadIsDetachedOnceTheEngineHasTheVm) {
  tarvo::testing::TempDir dir;
  std::string journal = dir.file("journal");
  setenv("STANDIN_ENGINE_JOURNAL", journal.c_str(), 1);
  // The app's own copy, with the engine beside it.
  void* bridge = dlopen(CRASH_APPS "/full/libwreckscan.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(bridge, nullptr) << dlerror();
  ReferenceCountingJni& jni = ReferenceCountingJni::instance();
  ReferenceCountingJni::attach_calling_thread();
  // dlopen does not run JNI_OnLoad, a VM does, so the test calls it. The lookup goes through the
  // handle because the test program also has a JNI_OnLoad of its own linked in, from another copy.
  ASSERT_EQ(reinterpret_cast<OnLoad>(dlsym(bridge, "JNI_OnLoad"))(jni.vm(), nullptr), JNI_VERSION_1_6);
  auto handler_main = reinterpret_cast<HandlerMain>(dlsym(bridge, "CrashpadHandlerMain"));
  ASSERT_NE(handler_main, nullptr);

  // With all keys in use pthread_key_create fails, so a key's destructor cannot be what detaches
  // the thread at its end. The keys are taken after the bridge is loaded and before the native
  // thread starts.
  AllThreadKeysTaken taken;
  // An empty list would let the loop over the values pass without checking anything.
  ASSERT_FALSE(taken.keys().empty());
  // Starts as true so that the check fails unless the thread itself reports that it is detached.
  bool attached_after = true;
  std::vector<void*> values_after;
  std::thread native([&] {
    char name[] = "handler";
    // argv ends with a null pointer that argc does not count, as for main.
    char* argv[] = {name, nullptr};
    EXPECT_EQ(handler_main(1, argv), 42);
    attached_after = ReferenceCountingJni::calling_thread_attached();
    // The values belong to the thread that reads them, so they are collected here and compared
    // after the join.
    for (pthread_key_t key : taken.keys()) values_after.push_back(pthread_getspecific(key));
  });
  native.join();
  std::vector<std::string> calls = tarvo::testing::split_lines(tarvo::testing::read_file(journal));
  // Fatal on a mismatch, because the next line reads calls[0].
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].rfind("set_java_vm ", 0), 0u) << "the engine got the VM on the attached thread";
  EXPECT_FALSE(attached_after) << "a thread that ends attached takes the process down on Android";
  EXPECT_EQ(jni.attaches.load(), jni.detaches.load());
  for (size_t i = 0; i < values_after.size(); i++) {
    // A new thread starts with null for every key, so any other value was written during the
    // handler call, under a key the bridge does not own.
    EXPECT_EQ(values_after[i], nullptr) << "key " << taken.keys()[i] << " belongs to someone else";
  }
}

}  // namespace
