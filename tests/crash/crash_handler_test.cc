// The crash handler process's Java way in: CrashpadMain.crashpadMain(String[]) of
// libwreckscan-handler.so runs the engine's handler from the folder it is given.
#include "crash_fixture.h"

namespace tarvo::testing {
namespace {

constexpr char kTag[] = "Apm-WreckScan";

class CrashpadMainTest : public CrashAppTest {
 protected:
  // The handler library comes from the full app in every test. Which engine it meets depends on
  // the folder that the test passes as the second array item.
  void SetUp() override { load(app("full") + "libwreckscan-handler.so"); }

  void crashpad_main(jobjectArray args) {
    jclass main_class = env_->FindClass("com/brennic/tarvo/apm/crash/ndk/CrashpadMain");
    jmethodID method = env_->GetStaticMethodID(main_class, "crashpadMain", "([Ljava/lang/String;)V");
    env_->CallStaticVoidMethod(main_class, method, args);
    // Checked after each call, so even a missing engine or a malformed array must not end in a
    // Java exception.
    EXPECT_EQ(take_exception(env_), "");
  }
  // nulls holds the indexes of the items to pass as null: {2} on three items makes the last one
  // null.
  void crashpad_main(const std::vector<std::string>& items, const std::vector<size_t>& nulls = {}) {
    crashpad_main(new_string_array(env_, items, nulls));
  }
};

// Item 0 is the program name and item 1 the engine's folder, which is left out of argv. Four items
// therefore give argc=3, and the shortest valid array, with two, gives argc=1.
TEST_F(CrashpadMainTest, PassesProgramNameAndHandlerArgumentsToTheEngine) {
  crashpad_main({"crashpad_handler", app("full"), "--database=/data/crash", "--monitor-self"});
  crashpad_main({"crashpad_handler", app("full")});
  EXPECT_EQ(journal(), (std::vector<std::string>{
                           "CrashpadHandlerMain argc=3 argv=[crashpad_handler|--database=/data/crash|--monitor-self]",
                           "CrashpadHandlerMain argc=1 argv=[crashpad_handler]",
                       }));
}

TEST_F(CrashpadMainTest, MissingEngineIsReportedWithItsPath) {
  crashpad_main({"crashpad_handler", app("no-engine"), "x"});
  // The first line names the cause with the full path, the second says that capture is not
  // possible. Both are expected.
  EXPECT_TRUE(log_.has_log('E', kTag, "Could not load libwreckscan-common.so from " + app("no-engine") +
                                          "libwreckscan-common.so"));
  EXPECT_TRUE(log_.has_log('E', kTag, "Unable to load necessary components to capture crash"));
}

// Here the engine can be loaded but lacks the entry point, so the message names the symbol. The
// empty journal shows that nothing in the engine was called.
TEST_F(CrashpadMainTest, EngineWithoutHandlerMainIsReported) {
  crashpad_main({"crashpad_handler", app("no-install")});
  EXPECT_TRUE(log_.has_log('E', kTag, "Could not find CrashpadHandlerMain in libwreckscan-common.so"));
  EXPECT_TRUE(log_.has_log('E', kTag, "Unable to load necessary components to capture crash"));
  EXPECT_EQ(journal(), std::vector<std::string>{});
}

TEST_F(CrashpadMainTest, ArraysWithoutProgramNameAndFolderDoNothing) {
  crashpad_main(nullptr);
  // The vector type is written out because a bare {} would choose the jobjectArray overload and
  // pass null a second time.
  crashpad_main(std::vector<std::string>{});
  crashpad_main({"crashpad_handler"});
  // The three arrays are long enough, but have null as the folder, the program name and a later
  // argument in turn. One null anywhere is enough to refuse the whole array.
  crashpad_main({"crashpad_handler", app("full")}, {1});
  crashpad_main({"crashpad_handler", app("full"), "x"}, {0});
  crashpad_main({"crashpad_handler", app("full"), "x"}, {2});
  EXPECT_EQ(journal(), std::vector<std::string>{});
  // Without this line in the log, the arrays were turned down before any attempt to load the
  // engine.
  EXPECT_FALSE(log_.has_log('E', kTag, "Unable to load necessary components to capture crash"));
}

}  // namespace
}  // namespace tarvo::testing
