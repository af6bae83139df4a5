// Native crash capture start-up: JniNativeApi.nativeInit loads the engine beside
// libwreckscan.so, hands it the VM and asks it to install crash handling.
#include <stdlib.h>
#include <unistd.h>

#include "crash_fixture.h"

namespace tarvo::testing {
namespace {

constexpr char kTag[] = "Apm-WreckScan";
// The order matters: install_details reads item 0 as the class path, item 1 as the library path
// and item 2 as the handler's argument.
const std::vector<std::string> kInitArgs = {"/data/app/base.apk", "/data/app/lib/arm64", "handler-argument"};

class NativeInitTest : public CrashAppTest {
 protected:
  // Loads libwreckscan.so of app `name` at API `level` (0: none).
  void start(const std::string& name, int level, const std::string& file = "libwreckscan.so") {
    // The level is set before the load, so that the library cannot see the machine's own level
    // first.
    set_api_level(level);
    load(app(name) + file);
  }

  // Calls the Java method with null as its second argument and returns its answer. Failure has to
  // show as false, since a Java exception fails the test.
  bool native_init(const std::vector<std::string>& items, const std::vector<size_t>& nulls = {}) {
    jclass api = env_->FindClass("com/brennic/tarvo/apm/crash/ndk/JniNativeApi");
    jmethodID init = env_->GetStaticMethodID(api, "nativeInit", "([Ljava/lang/String;Ljava/lang/Object;)Z");
    jboolean ok = env_->CallStaticBooleanMethod(api, init, new_string_array(env_, items, nulls), nullptr);
    EXPECT_EQ(take_exception(env_), "");
    return ok;
  }

  // A method of its own, because a vector can give an empty array but not a null one.
  bool native_init_null_array() {
    jclass api = env_->FindClass("com/brennic/tarvo/apm/crash/ndk/JniNativeApi");
    jmethodID init = env_->GetStaticMethodID(api, "nativeInit", "([Ljava/lang/String;Ljava/lang/Object;)Z");
    jboolean ok = env_->CallStaticBooleanMethod(api, init, nullptr, nullptr);
    EXPECT_EQ(take_exception(env_), "");
    return ok;
  }

  // The three bridge calls that precede every install call.
  std::vector<std::string> bridge_calls() const {
    // The order is part of the check: the VM, then the ids, then the worker. The pointers show
    // that the engine got this very VM and the calling thread's own JNIEnv.
    return {"set_java_vm " + pointer(jvm()), "cache_ids " + pointer(env_), "start_worker " + pointer(env_)};
  }

  // What the engine is told about the handler process, given the bridge's own folder.
  std::string install_details(const std::string& self_dir) const {
    // The class path and the library path appear twice, in the environment and as fields of their
    // own, and self_dir is the last environment entry as bare text. The pid is this process's,
    // because nativeInit runs inside the test.
    return "env=[CLASSPATH=" + kInitArgs[0] + "|LD_LIBRARY_PATH=" + kInitArgs[1] + "|ANDROID_DATA=/data|" + self_dir +
           "] pid=" + std::to_string(getpid()) + " arg=" + kInitArgs[2] + " jnienv=" + pointer(env_) +
           " classpath=" + kInitArgs[0] + " libpath=" + kInitArgs[1];
  }

  // The whole journal of one successful start by the Java way: three bridge calls and then the
  // install call. Only the bridge's folder differs between the tests that use it.
  std::vector<std::string> java_way(const std::string& self_dir) const {
    auto calls = bridge_calls();
    calls.push_back("install_signal_handler_java " + install_details(self_dir));
    return calls;
  }
};

// API level -> install way. Above 28 the engine gets the trampoline beside the bridge and
// the bridge's own path; up to 28 (or with no level) the Java way, though a trampoline is there.
struct LevelCase {
  int level;
  bool linker_way;
};

// GoogleTest finds this overload by argument type and prints its text for a failed case instead of
// the struct's raw bytes.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << "API level " << c.level; }

// Adds only the parameter interface, because TestWithParam would bring in a second ::testing::Test
// base beside the fixture's.
class InstallWayTest : public NativeInitTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(InstallWayTest, PicksTheWayByApiLevel) {
  start("full", GetParam().level);
  ASSERT_TRUE(native_init(kInitArgs));
  std::string dir = app("full");
  std::vector<std::string> expected = bridge_calls();
  // Both ways get the same details. The linker way adds two paths, the trampoline and the bridge,
  // in the same folder.
  if (GetParam().linker_way)
    expected.push_back("install_signal_handler_linker " + install_details(dir) + " trampoline=" + dir +
                       "libwreckscan-trampoline.so library=" + dir + "libwreckscan.so");
  else
    expected.push_back("install_signal_handler_java " + install_details(dir));
  EXPECT_EQ(journal(), expected);
  EXPECT_TRUE(log_.has_log('D', kTag, "Initializing libwreckscan version 3.2.0"));
  EXPECT_TRUE(log_.has_log('D', kTag, "Initializing native crash handling successful."));
}

// 28 and 29 are the two sides of the border, 35 and 21 lie further out, and 0 stands for a device
// that gives no level. The level makes the test name, such as api29, so two cases with the same
// level would clash.
INSTANTIATE_TEST_SUITE_P(Levels, InstallWayTest,
                         ::testing::Values(LevelCase{29, true}, LevelCase{35, true}, LevelCase{28, false},
                                           LevelCase{21, false}, LevelCase{0, false}),
                         [](const auto& level_case) { return "api" + std::to_string(level_case.param.level); });

// A library file named app.apk is loaded, so the bridge's own path looks like that of an archive.
// Its folder must then become "app.apk!/lib/", the ABI and "/", and the engine is expected there.
TEST_F(NativeInitTest, ArchivePathUpTo28FindsTheLibraryInsideTheArchiveFolder) {
  start("archive", 28, "app.apk");
  ASSERT_TRUE(native_init(kInitArgs));
  EXPECT_EQ(journal(), java_way(app("archive") + "app.apk!/lib/" TARVO_ABI "/"));
}

// The same file one level higher: the path is not extended into the archive, so the engine is not
// found. The empty journal shows that no bridge call was made.
TEST_F(NativeInitTest, ArchivePathAbove28IsTakenAsItIs) {
  start("archive", 29, "app.apk");
  EXPECT_FALSE(native_init(kInitArgs));
  EXPECT_TRUE(log_.has_log('E', kTag, "Could not load libwreckscan-common.so"));
  EXPECT_EQ(journal(), std::vector<std::string>{});
}

// Fails one step earlier than a missing engine: the bridge cannot work out its own folder, so the
// message speaks of finding itself and not of loading.
TEST_F(NativeInitTest, ArchiveWithoutTheLibraryFolderFailsToFindSelf) {
  start("archive-broken", 28, "app.apk");
  EXPECT_FALSE(native_init(kInitArgs));
  EXPECT_TRUE(log_.has_log('E', kTag, "Could not find self when loading libwreckscan-common.so"));
  EXPECT_TRUE(log_.has_log('D', kTag, "Initializing native crash handling failed."));
}

TEST_F(NativeInitTest, MissingEngineFails) {
  start("no-engine", 29);
  EXPECT_FALSE(native_init(kInitArgs));
  EXPECT_TRUE(log_.has_log('E', kTag, "Could not load libwreckscan-common.so"));
  EXPECT_TRUE(log_.has_log('D', kTag, "Initializing native crash handling failed."));
}

// Pairs an API level with the install function that is wanted at that level, and so is the one
// named as missing.
struct MissingInstallCase {
  int level;
  const char* symbol;
};

void PrintTo(const MissingInstallCase& c, std::ostream* os) { *os << c.symbol; }

class MissingInstallTest : public NativeInitTest, public ::testing::WithParamInterface<MissingInstallCase> {};

// The three bridge calls stay in the journal although the start fails, so a failed nativeInit can
// leave the engine partly set up.
TEST_P(MissingInstallTest, BridgeCallsAreMadeThenStartFails) {
  start("no-install", GetParam().level);
  EXPECT_FALSE(native_init(kInitArgs));
  EXPECT_EQ(journal(), bridge_calls());
  EXPECT_TRUE(log_.has_log('E', kTag, std::string("Could not find ") + GetParam().symbol + " in libwreckscan-common.so"));
}

INSTANTIATE_TEST_SUITE_P(Ways, MissingInstallTest,
                         ::testing::Values(MissingInstallCase{29, "install_signal_handler_linker"},
                                           MissingInstallCase{28, "install_signal_handler_java"}),
                         [](const auto& level_case) { return "api" + std::to_string(level_case.param.level); });

// The VM call is optional: without it the start goes on and succeeds, and the lack is logged at
// debug level only.
TEST_F(NativeInitTest, EngineWithoutSetJavaVmStillInstalls) {
  start("no-set-vm", 28);
  EXPECT_TRUE(native_init(kInitArgs));
  std::vector<std::string> expected = java_way(app("no-set-vm"));
  // Drops the first entry, set_java_vm. The other calls must follow unchanged.
  expected.erase(expected.begin());
  EXPECT_EQ(journal(), expected);
  bool logged = false;
  // The rest of the line is the dynamic linker's own text, which differs between systems. So only
  // the start of the line and the symbol's name are compared; rfind with position 0 tests for a
  // prefix.
  for (const std::string& line : log_.lines())
    logged |= line.rfind(log_line('D', kTag, "dlsym set_java_vm failed: "), 0) == 0 &&
              line.find("jni_native_bridge_set_java_vm") != std::string::npos;
  EXPECT_TRUE(logged) << log_.text();
}

TEST_F(NativeInitTest, OnlyTheLowestBitOfTheEngineAnswerCounts) {
  start("full", 28);
  // 2 is binary 10 and counts as failure, 3 is binary 11 and counts as success. A plain test
  // against zero would wrongly accept 2.
  const std::pair<const char*, bool> answers[] = {{"0", false}, {"1", true}, {"2", false}, {"3", true}, {"255", true}};
  for (const auto& [answer, installed] : answers) {
    setenv("STANDIN_ENGINE_INSTALL_RESULT", answer, 1);
    EXPECT_EQ(native_init(kInitArgs), installed) << "engine answered " << answer;
  }
  // The loop uses EXPECT and not ASSERT, so this line is reached after a mismatch too and the
  // answer does not leak into later tests in the process.
  unsetenv("STANDIN_ENGINE_INSTALL_RESULT");
}

// Nothing is remembered between calls: the second one hands over the VM, caches the ids, starts
// the worker and installs again.
TEST_F(NativeInitTest, SecondCallRepeatsTheWholeSequence) {
  start("full", 28);
  ASSERT_TRUE(native_init(kInitArgs));
  ASSERT_TRUE(native_init(kInitArgs));
  std::vector<std::string> once = java_way(app("full"));
  std::vector<std::string> twice = once;
  // The range comes from once, because inserting a vector's own range into itself is not allowed.
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(journal(), twice);
}

TEST_F(NativeInitTest, IncompleteArraysFailWithoutReachingTheEngine) {
  start("full", 29);
  EXPECT_FALSE(native_init_null_array());
  // Arrays with zero, one and two items are too short. The other two have all three items but null
  // at the first or the last index.
  const std::pair<std::vector<std::string>, std::vector<size_t>> arrays[] = {
      {{}, {}},
      {{"a"}, {}},
      {{"a", "b"}, {}},
      {{"a", "b", "c"}, {0}},
      {{"a", "b", "c"}, {2}},
  };
  for (const auto& [items, nulls] : arrays) EXPECT_FALSE(native_init(items, nulls)) << items.size() << " items";
  // The arrays were refused before the first bridge call, not just before the install.
  EXPECT_EQ(journal(), std::vector<std::string>{});
  // The library stays usable.
  EXPECT_TRUE(native_init(kInitArgs));
}

}  // namespace
}  // namespace tarvo::testing
