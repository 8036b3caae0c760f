// Engine loader and transport core: the search list, required and optional entries, the
// loaded state across uninit, the log levels and the engine log bridge.
#include <filesystem>

#include "platform/dynlib.h"
#include "platform/sync.h"
#include "tests/transport/transport_fixture.h"

namespace {

// Loader tests start and end unloaded, so that other tests load the full engine again.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_THROW(std::filesystem::current_path(LU_TEST_ENGINE_DIR));
    votrp_uninit_sync();
    votrp_loader_cleanup();
    votrp_set_log_level(7);
  }
  void TearDown() override {
    votrp_uninit_sync();
    votrp_loader_cleanup();
  }
  TransportLog log;
};

TEST_F(LoaderTest, SearchListStartsAtWindowsNameAndFindsEngineInWorkingDirectory) {
  for (const char *path : {static_cast<const char *>(nullptr), ""}) {
    votrp_loader_cleanup();
    log.clear();
    ASSERT_EQ(votrp_loader_init(path), 0);
    std::vector<std::string> tries;
    for (const std::string &l : log.lines())
      if (l.rfind("[DEBUG] Trying to load: ", 0) == 0) tries.push_back(l);
    // The list's head, up to the name this system's engine file answers to.
    std::vector<std::string> expected;
    for (const char *candidate : {"webrtc.dll", "./libwebrtc.so"}) {
      expected.push_back(std::string("[DEBUG] Trying to load: ") + candidate + "\n");
      if (std::string(candidate) == LU_TEST_ENGINE_FOUND_AS) break;
    }
    EXPECT_EQ(tries, expected);
    EXPECT_EQ(std::string(votrp_loader_get_error()), std::string("Loaded: ") + LU_TEST_ENGINE_FOUND_AS);
    EXPECT_EQ(votrp_loader_is_loaded(), 1);
  }
}

TEST_F(LoaderTest, SecondInitLeavesLibraryAndErrorTextAlone) {
  std::string path = test_engine_dir() + "/" LU_TEST_ENGINE_FILE;
  ASSERT_EQ(votrp_loader_init(path.c_str()), 0);
  const webrtc_funcs *first = votrp_loader_get_functions();
  ASSERT_NE(first, nullptr);
  log.clear();
  EXPECT_EQ(votrp_loader_init("/nonexistent/libwebrtc.so"), 0);
  EXPECT_EQ(votrp_loader_get_functions(), first);
  EXPECT_EQ(std::string(votrp_loader_get_error()), "Loaded: " + path);
  EXPECT_TRUE(log.contains("[DEBUG] Already loaded, returning 0\n"));
  EXPECT_FALSE(log.contains("Trying to load"));
}

// Once this process loaded the engine it may stay resident (on Linux it holds thread-local
// state), and the system loader then satisfies the search-list name by itself; the search can
// only fail in a fresh process, which is how CTest runs each test on Linux.
bool engine_resident() {
  SA_DynLib *lib = SA_DynLibOpen(LU_TEST_ENGINE_FOUND_AS);
  SA_DynLibClose(lib);
  return lib != nullptr;
}

// A scratch install prefix, left (the working directory too) and removed at the end of scope.
struct ScratchPrefix {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("lu-prefix-" + std::to_string(SA_ProcessId()));
  ~ScratchPrefix() {
    std::error_code ignored;
    std::filesystem::current_path("/", ignored);
    std::filesystem::remove_all(root, ignored);
  }
};

// An install in Debian's multiarch layout (<prefix>/lib/<tuple>, where GNUInstallDirs puts the
// SDK and its engine for the /usr prefix) is found from <prefix>/bin like one in <prefix>/lib.
TEST_F(LoaderTest, EngineInTheMultiarchLibraryFolderIsFound) {
  const std::string arch = SA_DynLibArchFolder();
  if (arch.empty()) GTEST_SKIP() << "no multiarch library folder on this system";
  ScratchPrefix prefix;
  std::filesystem::create_directories(prefix.root / "bin");
  std::filesystem::create_directories(prefix.root / "lib" / arch);
  std::filesystem::copy_file(test_engine_dir() + "/" LU_TEST_ENGINE_FILE, prefix.root / "lib" / arch / "libwebrtc.so");
  ASSERT_NO_THROW(std::filesystem::current_path(prefix.root / "bin"));
  if (engine_resident()) GTEST_SKIP() << "engine already resident in this process";
  EXPECT_EQ(votrp_loader_init(nullptr), 0);
  EXPECT_EQ(std::string(votrp_loader_get_error()), "Loaded: ../lib/" + arch + "/libwebrtc.so");
  EXPECT_EQ(votrp_loader_is_loaded(), 1);
}

TEST_F(LoaderTest, NothingFoundReportsLoadFailure) {
  ASSERT_NO_THROW(std::filesystem::current_path("/"));  // no candidate of the search list exists here
  if (engine_resident()) GTEST_SKIP() << "engine already resident in this process";
  EXPECT_EQ(votrp_loader_init("/nonexistent/libwebrtc.so"), -1);
  EXPECT_STREQ(votrp_loader_get_error(), "Failed to load library: LoadLibrary failed");
  EXPECT_TRUE(log.contains("[DEBUG] Failed to load /nonexistent/libwebrtc.so: LoadLibrary failed\n"));
  EXPECT_EQ(votrp_loader_get_functions(), nullptr);
}

TEST_F(LoaderTest, MissingOptionalEntriesLoadWithEmptySlots) {
  std::string path = test_engine_dir() + "/variants/" LU_TEST_ENGINE_NOOPT_FILE;
  ASSERT_EQ(votrp_loader_init(path.c_str()), 0);
  const webrtc_funcs *f = votrp_loader_get_functions();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->webrtc_dc_sendv, nullptr);
  EXPECT_EQ(f->webrtc_session_send_ice_datagram, nullptr);
  EXPECT_NE(f->webrtc_dc_send, nullptr);
  EXPECT_EQ(log.count("Optional function unavailable: "), 23);
  EXPECT_TRUE(log.contains("Optional function unavailable: webrtc_set_audio_redundancy_loss_threshold\n"));
}

TEST_F(LoaderTest, MissingRequiredEntryRefusesLibrary) {
  std::string path = test_engine_dir() + "/variants/" LU_TEST_ENGINE_NOREQ_FILE;
  EXPECT_EQ(votrp_loader_init(path.c_str()), -1);
  EXPECT_TRUE(log.contains("Failed to load function: webrtc_c_api_version\n"));
  // Resolution stops at the missing entry: the optional one after it is never looked up.
  EXPECT_FALSE(log.contains("Optional function unavailable"));
  EXPECT_EQ(votrp_loader_is_loaded(), 0);
  EXPECT_EQ(votrp_loader_get_functions(), nullptr);
  // A later init searches again and can load a complete engine.
  EXPECT_EQ(votrp_loader_init((test_engine_dir() + "/" LU_TEST_ENGINE_FILE).c_str()), 0);
}

TEST_F(LoaderTest, CleanupEmptiesEverySlot) {
  ASSERT_EQ(votrp_loader_init(nullptr), 0);
  EXPECT_EQ(votrp_loader_cleanup(), 0);
  EXPECT_EQ(votrp_loader_get_functions(), nullptr);
  const char *raw = reinterpret_cast<const char *>(&g_webrtc_funcs);
  for (size_t i = 0; i < sizeof g_webrtc_funcs; i++) ASSERT_EQ(raw[i], 0) << "byte " << i;
}

TEST_F(LoaderTest, FailedInitLeavesTransportUninitialised) {
  ASSERT_NO_THROW(std::filesystem::current_path("/"));
  if (engine_resident()) GTEST_SKIP() << "engine already resident in this process";
  votrp_init(1024);
  EXPECT_FALSE(votrp_is_initialized());
  EXPECT_TRUE(log.contains("VOTRP: Failed to load WebRTC library: Failed to load library: LoadLibrary failed\n"));
  EXPECT_EQ(votrp_listener_new(1), nullptr);
  EXPECT_EQ(votrp_connection_new(), nullptr);
  EXPECT_EQ(log.count("VOTRP: Not initialized\n"), 2);
}

TEST_F(LoaderTest, EngineStaysLoadedAcrossUninit) {
  votrp_init(1024);
  ASSERT_TRUE(votrp_is_initialized());
  votrp_uninit();
  EXPECT_EQ(votrp_loader_is_loaded(), 1);
  log.clear();
  votrp_init(2048);
  EXPECT_TRUE(votrp_is_initialized());
  EXPECT_TRUE(log.contains("[DEBUG] Already loaded, returning 0\n"));
  EXPECT_TRUE(log.contains("VOTRP: Initialized successfully (buffer size: 2048)\n"));
}

TEST_F(LoaderTest, AudioThresholdIsClampedAndKeptUntilTheEngineLoads) {
  EXPECT_EQ(votrp_set_audio_redundancy_loss_threshold(150), 100);
  EXPECT_EQ(votrp_set_audio_redundancy_loss_threshold(-5), 0);
  // An engine without the entry cannot take a non-default value: init says so.
  votrp_set_audio_redundancy_loss_threshold(30);
  ASSERT_EQ(votrp_loader_init((test_engine_dir() + "/variants/" LU_TEST_ENGINE_NOOPT_FILE).c_str()), 0);
  votrp_init(1024);
  EXPECT_TRUE(log.contains("VOTRP: WebRTC library does not support the audio redundancy threshold\n"));
  EXPECT_EQ(votrp_set_audio_redundancy_loss_threshold(40), -1);
  votrp_uninit_sync();
  votrp_loader_cleanup();
  votrp_set_audio_redundancy_loss_threshold(10);
}

using CoreTest = TransportTest;

TEST_F(CoreTest, LogLevelZeroSilencesLinesButNotStatLines) {
  votrp_set_log_level(0x100);
  log.clear();
  votrp_log(3, "error line\n");
  votrp_stat_log("votrp stat test\n");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"votrp stat test\n"});
}

TEST_F(CoreTest, LogLevelWordSplitsIntoLevelAndStatFlag) {
  struct Case {
    int value;
    bool debug_written;
    bool stat_written;
  } cases[] = {{0x107, true, true}, {9, true, false}, {0x105, false, true}, {6, false, false}};
  for (const Case &c : cases) {
    votrp_set_log_level(c.value);
    log.clear();
    votrp_log(7, "debug\n");
    votrp_stat_log("stat\n");
    EXPECT_EQ(log.contains("debug"), c.debug_written) << c.value;
    EXPECT_EQ(log.contains("stat"), c.stat_written) << c.value;
  }
}

TEST_F(CoreTest, EngineLogSeverityFollowsLevelAndLinesAreBridged) {
  struct Case {
    int level;
    const char *engine_call;
  } cases[] = {{3, "ptr,3"}, {4, "ptr,2"}, {6, "ptr,1"}, {7, "ptr,0"}};
  for (const Case &c : cases) {
    votrp_set_log_level(c.level);
    EXPECT_EQ(args("webrtc_set_log_callback"), c.engine_call);
  }
  votrp_set_log_level(7);
  log.clear();
  te->log("hello", 2);
  te->log("odd", 9);
  EXPECT_TRUE(log.contains("[WebRTC-WARN] hello\n"));
  EXPECT_TRUE(log.contains("[WebRTC-UNKNOWN] odd\n"));
  int removed = calls("webrtc_remove_log_callback");
  votrp_set_log_level(2);
  EXPECT_EQ(calls("webrtc_remove_log_callback"), removed + 1);
  EXPECT_EQ(te->log("gone", 3), -1);
}

}  // namespace
