/*
 * Drives the logger through Logf, vLogf, LogBin and LogfN and compares what comes out with exact
 * text. Two outlets are checked: LogCapture, which receives records even with the sink options at
 * 0, and a log file read back as raw bytes. Level, sink configuration and whether the last record
 * ended in a line feed carry over from call to call, so the fixture sets them before a test and
 * puts level and console back afterwards.
 */
#include "platform/logfile.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/temp_path.h"

namespace {
const std::string kRed = "\x1b[1;31m";
const std::string kReset = "\x1b[0m";
// Matches a prefix such as "[11-14 22:13:20.123] [tag] ", 27 characters with the trailing space.
const std::regex kStampAndTag(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d\] \[tag\] )");

class LogfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogfSetLevel(4);
    LogfConfig(0, nullptr, 0);  // no console noise, no file
    Logf(1, "tag", "settle\n");  // leaves the previous record ending with a line feed
    // The capture already exists when SetUp runs, so it holds the settling record; clearing it
    // lets the tests count from index 0.
    capture.clear();
  }
  void TearDown() override {
    LogfSetLevel(4);
    LogfConfig(LOG_OPT_CONSOLE, nullptr, 0);
  }
  LogCapture capture;
};

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(LogfTest, LevelFilterDropsRecordsAboveTheLevel) {
  Logf(5, "tag", "hidden\n");
  EXPECT_TRUE(capture.records().empty());
  Logf(4, "tag", "shown\n");
  ASSERT_EQ(capture.records().size(), 1u);
  // vLogf has no level check of its own.
  auto direct = [](int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vLogf(level, "tag", fmt, ap);
    va_end(ap);
  };
  // Level 12 is far above the limit of 4 and still comes through.
  direct(12, "transport %d\n", 7);
  ASSERT_EQ(capture.records().size(), 2u);
  EXPECT_NE(capture.records()[1].find("transport 7\n"), std::string::npos);
}

TEST_F(LogfTest, ColouredRecordLayout) {
  Logf(1, "tag", "x\n");
  ASSERT_EQ(capture.records().size(), 1u);
  const std::string r = capture.records()[0];
  ASSERT_EQ(r.rfind(kRed, 0), 0u) << r;
  std::smatch m;
  // With match_continuous the prefix must begin right after the colour code, so m.length() is the
  // prefix length and what follows it is the message, the reset and the line feed.
  std::string rest = r.substr(kRed.size());
  ASSERT_TRUE(std::regex_search(rest, m, kStampAndTag, std::regex_constants::match_continuous)) << r;
  EXPECT_EQ(rest.substr(m.length()), "x" + kReset + "\n");
}

TEST_F(LogfTest, ResetGoesBeforeCrLfAndAtTheEndWithoutLineBreak) {
  Logf(3, "tag", "a\r\n");
  Logf(4, "tag", "plain\n");
  Logf(2, "tag", "b");
  auto rec = capture.records();
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_NE(rec[0].find("a" + kReset + "\r\n"), std::string::npos);
  EXPECT_EQ(rec[1].find('\x1b'), std::string::npos) << "level 4 has no colour and no reset";
  EXPECT_EQ(rec[2].substr(rec[2].size() - 5), "b" + kReset);
}

TEST_F(LogfTest, RecordAfterUnterminatedOneStartsWithLineFeedUnlessContinuation) {
  Logf(4, "tag", "no eol");
  Logf(4 | LOG_CONTINUATION, "tag", " more");
  // The continuation left the line open too, so this record still begins with a line feed. It ends
  // its own line, and the next one starts straight with its stamp.
  Logf(4, "tag", "next\n");
  Logf(4, "tag", "after eol\n");
  auto rec = capture.records();
  ASSERT_EQ(rec.size(), 4u);
  EXPECT_EQ(rec[1], " more") << "a continuation has no prefix and no leading line feed";
  EXPECT_EQ(rec[2][0], '\n');
  EXPECT_EQ(rec[3][0], '[');
}

TEST_F(LogfTest, LongRecordIsDeliveredWholeWithoutReset) {
  std::string msg(600, 'm');
  Logf(1, "tag", "%s\n", msg.c_str());
  ASSERT_EQ(capture.records().size(), 1u);
  const std::string r = capture.records()[0];
  EXPECT_NE(r.find(msg + "\n"), std::string::npos);
  // Level 1 is coloured, yet at 600 characters the closing reset is given up and the text stays
  // complete.
  EXPECT_EQ(r.find(kReset), std::string::npos);
  EXPECT_EQ(r.back(), '\n');
}

TEST_F(LogfTest, FileSinkRotationKeepsTheNewestHalf) {
  TempPath temp("lu_log");
  const char *path = temp.c_str();
  LogfConfig(LOG_OPT_FILE, path, 1000);
  EXPECT_EQ(LogfGetMaxFileSize(), 1000);
  // Continuation records carry no time stamp, so the file's bytes are exactly known.
  std::string written;
  for (int i = 0; written.size() <= 1000; ++i) {
    char line[64];
    snprintf(line, sizeof line, "line %04d ........................................\n", i);
    Logf(4 | LOG_CONTINUATION, "tag", "%s", line);
    written += line;
  }
  // The loop ends with the first line that takes the total past 1000, and that write rotates the
  // file once. What stays is everything from byte 500 on, half the threshold, even where that cuts
  // a line in two.
  std::string expected = written.substr(500);
  EXPECT_EQ(read_file(path), expected);
  LogfConfig(0, nullptr, 0);
  EXPECT_EQ(LogfGetMaxFileSize(), 0);
  Logf(4 | LOG_CONTINUATION, "tag", "after close\n");
  EXPECT_EQ(read_file(path), expected);
}

TEST_F(LogfTest, BinaryDumpAndCountedText) {
  uint8_t data[40];
  for (int i = 0; i < 40; ++i) data[i] = static_cast<uint8_t>(i * 7);
  LogBin(4, "tag", "dump %d\n", data, 40, 40);
  std::string all = capture.text();
  EXPECT_NE(all.find("dump 40\n"), std::string::npos);
  // Rows hold 32 bytes, so the other eight form a second row. Byte 32 is 32 * 7 = 224 = E0, and
  // byte 37 wraps: 259 - 256 = 03.
  std::string row1;
  for (int i = 0; i < 32; ++i) {
    char hex[4];
    snprintf(hex, sizeof hex, "%02X ", data[i]);
    row1 += hex;
  }
  EXPECT_NE(all.find("dump 40\n" + row1 + "\n" + "E0 E7 EE F5 FC 03 0A 11 \n"), std::string::npos) << all;

  capture.clear();
  LogfN(4, "tag", "abcdef", 3);
  auto rec = capture.records();
  ASSERT_EQ(rec.size(), 2u) << "prefix and text arrive as two calls";
  EXPECT_TRUE(std::regex_match(rec[0], kStampAndTag));
  EXPECT_EQ(rec[1], "abc\n");
}
}  // namespace

namespace {
TEST_F(LogfTest, FileSinkNeedsAnOpenablePath) {
  LogfConfig(LOG_OPT_FILE, nullptr, 1000);
  EXPECT_EQ(LogfGetMaxFileSize(), 0) << "no path, no file";
  LogfConfig(LOG_OPT_FILE, "/nonexistent-dir/lu.log", 1000);
  EXPECT_EQ(LogfGetMaxFileSize(), 0) << "a failed open leaves the file sink silent";
  Logf(3, "tag", "still delivered\n");
  EXPECT_TRUE(capture.contains("still delivered"));
  LogfConfig(0, nullptr, 0);
}
}  // namespace

namespace {
// A record that just fills, just fits or just passes the stack buffer reaches the file whole,
// last character included.
TEST_F(LogfTest, RecordsAroundTheStackBufferSizeReachTheFileWhole) {
  TempPath temp("lu_log");
  const char *path = temp.c_str();
  LogfConfig(LOG_OPT_FILE, path, 1 << 20);  // a threshold far above what is written: no rotation
  std::string expected;
  for (size_t size : {511u, 512u, 513u}) {
    // Continuation records without colour are exactly their message: size bytes ending in "\n".
    std::string message(size - 2, 'r');
    // The digit is 1, 2 or 3 for sizes 511, 512 and 513, so a lost or swapped character just
    // before the line feed shows in the comparison.
    message += std::to_string(size % 10) + "\n";
    Logf(4 | LOG_CONTINUATION, "tag", "%s", message.c_str());
    expected += message;
  }
  LogfConfig(0, nullptr, 0);
  EXPECT_EQ(read_file(path), expected);
}
}  // namespace
