// The offline spool's files on their own: what survives a reopen, what a torn or foreign file
// becomes, the order objects come back in, the cap, and failed writes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cloudstorage/cs_module.h"
#include "cloudstorage/cs_service.h"
#include "cloudstorage/cs_sign.h"
#include "cloudstorage/cs_spool.h"
#include "platform/alloc.h"
#include "platform/dir_file.h"
#include "tests/cloudservice/service_test_util.h"
#include "tests/support/temp_path.h"

namespace {

namespace fs = std::filesystem;

// Drives the spool calls directly on temporary directories, with no service running, and checks
// which settings turn the spool on. An object's bytes and metadata are both computed from its
// start time, so drain can rebuild what put stored and compare without keeping a copy. Byte i is
// start_ms / 1000 + 7 * i cut to eight bits: 1, 8, 15 for start 1000 and 2, 9, 16 for 2000, so
// starts must differ by whole seconds to give different content. Log lines go to LogSink, where
// the tests look for the reason of a discard or failure.
std::vector<uint8_t> object_of(uint64_t start_ms, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((start_ms / 1000 + i * 7) & 0xFF);
  return bytes;
}

// The digest is taken over the very bytes that are put. The range spans 5000 ms but media_ms is
// 4960, so a test can tell which of the two a loss count adds up.
cs_spool_meta meta_of(uint64_t start_ms, const std::vector<uint8_t> &bytes) {
  cs_spool_meta m;
  // Fields not set below are zero rather than stack contents.
  memset(&m, 0, sizeof m);
  m.start_ms = start_ms;
  m.end_ms = start_ms + 5000;
  m.media_ms = 4960;
  snprintf(m.path, sizeof m.path, "rec/cam-1/20240101/%llu.data", static_cast<unsigned long long>(start_ms));
  snprintf(m.oss_id, sizeof m.oss_id, "oss-1");
  m.retention_days = 7;
  snprintf(m.enc_key_b64, sizeof m.enc_key_b64, "AAECAwQFBgcICQoLDA0ODw==");
  cs_sha256_hex(bytes.data(), bytes.size(), m.sha256);
  return m;
}

// Returns the cs_spool_put result. Losses add up in the caller's struct, so one struct can run
// through several puts; without one they go to a local that is dropped.
int put(cs_spool *s, uint64_t start_ms, size_t size, cs_spool_loss *loss = nullptr) {
  const std::vector<uint8_t> bytes = object_of(start_ms, size);
  const cs_spool_meta m = meta_of(start_ms, bytes);
  cs_spool_loss ignored{0, 0};
  return cs_spool_put(s, &m, bytes.data(), bytes.size(), loss ? loss : &ignored);
}

// Start times of what the spool hands back, oldest first, each checked against what was put.
std::vector<uint64_t> drain(cs_spool *s) {
  std::vector<uint64_t> starts;
  cs_spool_meta m;
  uint8_t *data = nullptr;
  uint64_t size = 0;
  cs_spool_loss loss{0, 0};
  // Take hands over a buffer that the caller frees, but the object stays in the spool. An emptied
  // spool ends the loop with a nonzero result.
  while (cs_spool_take_oldest(s, &m, &data, &size, &loss) == 0) {
    const std::vector<uint8_t> expected = object_of(m.start_ms, static_cast<size_t>(size));
    EXPECT_EQ(0, memcmp(expected.data(), data, expected.size()));
    EXPECT_STREQ("AAECAwQFBgcICQoLDA0ODw==", m.enc_key_b64);
    EXPECT_STREQ("oss-1", m.oss_id);
    EXPECT_EQ(7, m.retention_days);
    EXPECT_EQ(m.start_ms + 5000, m.end_ms);
    starts.push_back(m.start_ms);
    Mx_free(data);
    // Without this second step the next take would return the same object again.
    EXPECT_EQ(0, cs_spool_remove_oldest(s));
  }
  return starts;
}

// Sorted because directory iteration has no defined order. The damage test relies on names[0]
// being the file with the earlier start time.
std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new fixture object for each test, so each gets its own directory.
class SpoolFile : public ::testing::Test {
 protected:
  void SetUp() override {
    cs_log_set_sink(LogSink::on_log);
    cs_log_set_threshold(1);
    LogSink::clear();
  }
  void TearDown() override {
    // The fault belongs to no particular spool, so it is cleared here in case a failed assertion
    // ended the test before a write used it up.
    SA_FileInjectWriteFault(0, 0);
    cs_log_set_sink(nullptr);
  }
  TempPath dir{"spool"};
};

TEST_F(SpoolFile, ObjectsComeBackOldestFirstAfterAReopenWithOwnerOnlyModes) {
  cs_spool *s = cs_spool_open(dir.c_str(), 1 << 20, "cam-1", 1);
  ASSERT_NE(nullptr, s);
  // Put out of order, so that the order of start times cannot be mistaken for the order of
  // writing.
  for (uint64_t start : {3000u, 1000u, 2000u}) ASSERT_EQ(CS_SPOOL_OK, put(s, start, 5000));
  EXPECT_EQ(3, cs_spool_count(s));
  cs_spool_close(s);

#ifndef _WIN32  // Windows keeps the directory's own access list instead
  struct stat st;
  ASSERT_EQ(0, stat(dir.c_str(), &st));
  // The mask leaves only the permission bits, which must give group and others nothing.
  EXPECT_EQ(0700u, st.st_mode & 0777);
  for (const std::string &name : names_in(dir.str())) {
    ASSERT_EQ(0, stat((dir.str() + "/" + name).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << name;
  }
#endif
  // A new spool of the same device finds them; another device's spool in the same folder does not.
  cs_spool *other = cs_spool_open(dir.c_str(), 1 << 20, "cam-2", 2);
  // Opening and closing the other device's spool must also leave these files alone: the reopen
  // below still counts three.
  EXPECT_EQ(0, cs_spool_count(other));
  cs_spool_close(other);
  s = cs_spool_open(dir.c_str(), 1 << 20, "cam-1", 3);
  EXPECT_EQ(3, cs_spool_count(s));
  EXPECT_EQ((std::vector<uint64_t>{1000, 2000, 3000}), drain(s));
  EXPECT_EQ(0u, cs_spool_bytes(s));
  cs_spool_close(s);
  EXPECT_TRUE(names_in(dir.str()).empty());
}

// Each case damages the older of two objects in a fresh directory. The reopened spool must give
// back just the newer one and delete the damaged file.
TEST_F(SpoolFile, TornAndAlteredFilesAreDiscardedOnOpenAndOthersLeftAlone) {
  struct Case {
    const char *what;
    void (*damage)(const std::string &path);
  } cases[] = {
      {"cut inside the object", [](const std::string &p) { fs::resize_file(p, fs::file_size(p) - 10); }},
      {"cut inside the header", [](const std::string &p) { fs::resize_file(p, 30); }},
      {"empty", [](const std::string &p) { fs::resize_file(p, 0); }},
      {"one object byte changed",
       [](const std::string &p) {
         // Opening for both reading and writing keeps the existing content, so just one byte
         // changes. For start 1000 and 4000 bytes the last one is 0x5A, so 0x55 really alters it.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(-1, std::ios::end);
         f.put('\x55');
       }},
      {"one header byte changed",
       [](const std::string &p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(12);
         f.put('\x7f');
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempPath d("spool_torn");
    cs_spool *s = cs_spool_open(d.c_str(), 1 << 20, "cam-1", 1);
    ASSERT_EQ(CS_SPOOL_OK, put(s, 1000, 4000));
    ASSERT_EQ(CS_SPOOL_OK, put(s, 2000, 4000));
    cs_spool_close(s);
    std::vector<std::string> names = names_in(d.str());
    ASSERT_EQ(2u, names.size());
    c.damage(d.str() + "/" + names[0]);
    // A write the process did not finish, and a file of the application's own.
    const std::string tmp = names[1] + ".tmp";
    // Named after the undamaged object's file, so the cleanup has to remove the leftover and still
    // keep the finished file.
    std::ofstream(d.str() + "/" + tmp) << "half";
    std::ofstream(d.str() + "/notes.txt") << "mine";
    // Lines found afterwards can only come from the reopen and the drain.
    LogSink::clear();
    s = cs_spool_open(d.c_str(), 1 << 20, "cam-1", 1);
    EXPECT_EQ((std::vector<uint64_t>{2000}), drain(s));
    cs_spool_close(s);
    EXPECT_EQ((std::vector<std::string>{"notes.txt"}), names_in(d.str()));
    EXPECT_TRUE(LogSink::contains("torn or altered file")) << LogSink::text();
    EXPECT_TRUE(LogSink::contains("unfinished write")) << LogSink::text();
  }
}

// The cap is 12900 bytes, so three files of 4000 bytes plus headers fit and a fourth does not. The
// loss struct is passed to every put and keeps a running total.
TEST_F(SpoolFile, TheCapDropsTheOldestAndCountsEveryDrop) {
  // Each file is its object and a header of less than 300 bytes.
  cs_spool *s = cs_spool_open(dir.c_str(), 3 * 4000 + 900, "cam-1", 1);
  cs_spool_loss loss{0, 0};
  for (uint64_t start : {1000u, 2000u, 3000u}) ASSERT_EQ(CS_SPOOL_OK, put(s, start, 4000, &loss));
  EXPECT_EQ(0, loss.dropped);
  ASSERT_EQ(CS_SPOOL_OK, put(s, 4000, 4000, &loss));
  EXPECT_EQ(1, loss.dropped);
  // Counts the media_ms of the dropped object, not the 5000 ms between its start and end.
  EXPECT_EQ(4960u, loss.dropped_media_ms);
  // A larger object needs two places.
  ASSERT_EQ(CS_SPOOL_OK, put(s, 5000, 7000, &loss));
  // With 2000, 3000 and 4000 held, dropping one leaves 8000 + 7000 bytes, still over 12900.
  // Dropping two leaves 4000 + 7000 plus headers, which fits, so the total goes from 1 to 3.
  EXPECT_EQ(3, loss.dropped);
  EXPECT_TRUE(LogSink::contains("spool: dropped segment [1000, 6000)"));
  EXPECT_TRUE(LogSink::contains("spool: dropped segment [3000, 8000)"));
  // An object larger than the cap is refused and displaces nothing.
  EXPECT_EQ(CS_SPOOL_TOO_LARGE, put(s, 6000, 20000, &loss));
  EXPECT_EQ(3, loss.dropped);
  EXPECT_EQ((std::vector<uint64_t>{4000, 5000}), drain(s));
  cs_spool_close(s);
}

TEST_F(SpoolFile, AFailedWriteLeavesNothingBehindAndSaysWhy) {
  struct Case {
    const char *what;
    int fault;
    int result;
    const char *log;
  } cases[] = {
      {"disk full", SA_FILE_NO_SPACE, CS_SPOOL_NO_SPACE, "no space left on the disk"},
      {"other write error", SA_FILE_ERROR, CS_SPOOL_ERROR, "write error"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempPath d("spool_fault");
    cs_spool *s = cs_spool_open(d.c_str(), 1 << 20, "cam-1", 1);
    ASSERT_EQ(CS_SPOOL_OK, put(s, 1000, 4000));
    LogSink::clear();
    // Armed after the first put, so that the fault hits the second object while one is already
    // stored.
    SA_FileInjectWriteFault(c.fault, 1);
    EXPECT_EQ(c.result, put(s, 2000, 4000));
    EXPECT_TRUE(LogSink::contains(c.log)) << LogSink::text();
    EXPECT_EQ(1, cs_spool_count(s));
    ASSERT_EQ(CS_SPOOL_OK, put(s, 3000, 4000));  // the fault is over
    EXPECT_EQ((std::vector<uint64_t>{1000, 3000}), drain(s));
    cs_spool_close(s);
  }
  // A file where the directory should be: every put fails, logged, and nothing crashes.
  TempPath blocker("spool_blocker");
  std::ofstream(blocker.str()) << "x";
  LogSink::clear();
  cs_spool *s = cs_spool_open(blocker.c_str(), 1 << 20, "cam-1", 1);
  // An unusable directory does not fail the open; the error shows at the put.
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(CS_SPOOL_ERROR, put(s, 1000, 4000));
  EXPECT_TRUE(LogSink::contains("cannot be used")) << LogSink::text();
  cs_spool_close(s);
}

// Fields that the caller's size does not fully cover count as unset. A size ending before
// spool_dir therefore gives a valid configuration with the spool off, while one ending inside the
// cap leaves a directory without a cap, which is refused.
TEST(SpoolConfig, TheSpoolIsOnOnlyWithADirectoryAndACapBothCovered) {
  // Must outlive the table, which keeps a pointer to its characters.
  const std::string long_dir(800, 'd');
  struct Case {
    const char *what;
    uint32_t size;
    const char *dir;
    uint64_t max_bytes;
    int result;
    const char *kept_dir;
  } cases[] = {
      {"both", sizeof(LuCloudStorageServiceConfig), "/var/spool/cam", 1 << 20, LUCS_OK, "/var/spool/cam"},
      {"neither", sizeof(LuCloudStorageServiceConfig), nullptr, 0, LUCS_OK, ""},
      {"empty directory", sizeof(LuCloudStorageServiceConfig), "", 0, LUCS_OK, ""},
      {"directory without a cap", sizeof(LuCloudStorageServiceConfig), "/var/spool/cam", 0, LUCS_E_INVALID_ARGUMENT,
       ""},
      {"cap without a directory", sizeof(LuCloudStorageServiceConfig), nullptr, 1 << 20, LUCS_E_INVALID_ARGUMENT, ""},
      {"a directory longer than kept", sizeof(LuCloudStorageServiceConfig), long_dir.c_str(), 1 << 20,
       LUCS_E_INVALID_ARGUMENT, ""},
      {"size stops before both", offsetof(LuCloudStorageServiceConfig, spool_dir), "/var/spool/cam", 1 << 20, LUCS_OK,
       ""},
      {"size stops inside the cap", offsetof(LuCloudStorageServiceConfig, spool_max_bytes) + 4, "/var/spool/cam",
       1 << 20, LUCS_E_INVALID_ARGUMENT, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LuCloudStorageServiceConfig cfg{};
    cfg.size = c.size;
    cfg.device_secret = "secret";
    cfg.spool_dir = c.dir;
    cfg.spool_max_bytes = c.max_bytes;
    cs_service_settings settings;
    EXPECT_EQ(c.result, cs_service_read_config(&cfg, &settings));
    // After a refusal the settings are not looked at.
    if (c.result != LUCS_OK) continue;
    EXPECT_STREQ(c.kept_dir, settings.spool_dir);
    // With no directory kept, the cap must read as zero even if the caller filled one in beyond
    // the size it declared.
    EXPECT_EQ(c.kept_dir[0] ? c.max_bytes : 0u, settings.spool_max_bytes);
  }
}

}  // namespace
