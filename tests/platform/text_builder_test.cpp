// Bounded text, code texts and call deadlines: the helpers every module builds on.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "platform/code_text.h"
#include "platform/deadline.h"
#include "platform/peer_text.h"
#include "platform/sync.h"
#include "platform/text_builder.h"

namespace {

TEST(CopyText, ExactFitOneShortAndEmptyBuffers) {
  char exact[6];
  memset(exact, 'x', sizeof exact);
  EXPECT_TRUE(copy_text(exact, sizeof exact, "hello"));
  EXPECT_STREQ(exact, "hello");

  char short_by_one[5];
  memset(short_by_one, 'x', sizeof short_by_one);
  EXPECT_FALSE(copy_text(short_by_one, sizeof short_by_one, "hello"));
  EXPECT_STREQ(short_by_one, "hell");

  char untouched = 'x';
  EXPECT_FALSE(copy_text(&untouched, 0, "a"));
  EXPECT_EQ(untouched, 'x');

  char null_source[4] = "abc";
  EXPECT_TRUE(copy_text(null_source, sizeof null_source, nullptr));
  EXPECT_STREQ(null_source, "");
}

TEST(TextBuilder, ExactFitIsWholeAndOneByteShortIsCut) {
  char exact[12];
  TextBuilder tb;
  text_builder_init(&tb, exact, sizeof exact);
  text_builder_appendf(&tb, "%s=%d", "key", 1234);  // 8 characters
  text_builder_append(&tb, "abc");                  // 11 characters + NUL = 12 bytes
  EXPECT_FALSE(text_builder_cut(&tb));
  EXPECT_STREQ(exact, "key=1234abc");
  EXPECT_EQ(tb.len, 11u);

  char short_by_one[11];
  text_builder_init(&tb, short_by_one, sizeof short_by_one);
  text_builder_appendf(&tb, "%s=%d", "key", 1234);
  text_builder_append(&tb, "abc");
  EXPECT_TRUE(text_builder_cut(&tb));
  EXPECT_STREQ(short_by_one, "key=1234ab");
}

TEST(TextBuilder, AppendsAfterACutAreIgnoredAndTheTextStaysTerminated) {
  char buf[8];
  TextBuilder tb;
  text_builder_init(&tb, buf, sizeof buf);
  text_builder_appendf(&tb, "%s", "0123456789");
  EXPECT_TRUE(text_builder_cut(&tb));
  EXPECT_STREQ(buf, "0123456");
  text_builder_append(&tb, "x");
  text_builder_appendf(&tb, "%d", 1);
  EXPECT_STREQ(buf, "0123456");
  EXPECT_EQ(tb.len, 7u);

  char n_buf[8];
  text_builder_init(&tb, n_buf, sizeof n_buf);
  text_builder_append_n(&tb, "abc\0def", 7);  // a NUL ends the piece
  text_builder_append_n(&tb, "0123", 2);
  EXPECT_FALSE(text_builder_cut(&tb));
  EXPECT_STREQ(n_buf, "abc01");

  TextBuilder none;
  text_builder_init(&none, nullptr, 0);
  EXPECT_TRUE(text_builder_cut(&none));
  text_builder_append(&none, "a");  // must not touch the missing buffer
}

TEST(CodeText, FindsEveryEntryAndFallsBack) {
  static const CodeText table[] = {{0, "ok"}, {-1, "failed"}, {40001, "bad"}};
  EXPECT_STREQ(code_text_find(table, 0, "?"), "ok");
  EXPECT_STREQ(code_text_find(table, -1, "?"), "failed");
  EXPECT_STREQ(code_text_find(table, 40001, "?"), "bad");
  EXPECT_STREQ(code_text_find(table, 2, "?"), "?");
}

TEST(Deadline, LeftShrinksWithTimeAndUnlimitedStaysUnlimited) {
  Deadline unlimited = deadline_start(-1);
  EXPECT_EQ(deadline_left_ms(&unlimited), -1);
  EXPECT_FALSE(deadline_expired(&unlimited));

  // A long limit for the shrinking check, so that a loaded machine cannot use it all up in
  // the 50 ms sleep; a short one for running out.
  Deadline d = deadline_start(2000);
  SA_Sleep(50);
  int left = deadline_left_ms(&d);
  EXPECT_LE(left, 1950);
  EXPECT_GT(left, 0);
  EXPECT_FALSE(deadline_expired(&d));
  Deadline short_one = deadline_start(100);
  SA_Sleep(160);
  EXPECT_EQ(deadline_left_ms(&short_one), 0);
  EXPECT_TRUE(deadline_expired(&short_one));

  // Across the wrap of the 32-bit tick counter.
  SA_TickCountShiftForTest(0xFFFFFFFFu - SA_GetTickCount() - 10);
  Deadline wrap = deadline_start(1000);
  SA_Sleep(30);
  EXPECT_GE(deadline_elapsed_ms(&wrap), 20);
  EXPECT_LT(deadline_elapsed_ms(&wrap), 1000);
  EXPECT_GT(deadline_left_ms(&wrap), 0);
  SA_TickCountShiftForTest(0);
}

TEST(PeerText, ControlBytesAndBackslashAreEscapedAndLongTextIsCut) {
  struct Case {
    std::string in;
    const char *shown;
  } cases[] = {
      {"cam-1", "cam-1"},
      {"a\nINFO forged", "a\\x0AINFO forged"},
      {"\r\t\x1b[2J", "\\x0D\\x09\\x1B[2J"},
      {"c:\\x0A", "c:\\x5Cx0A"},  // an escape written by the peer cannot pass for ours
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f\xc3\xa9", "\\x7F\\xC3\\xA9"},
  };
  for (const Case &c : cases) EXPECT_STREQ(peer_text_n(c.in.data(), c.in.size()).text, c.shown) << c.in;
  EXPECT_STREQ(peer_text(nullptr).text, "(null)");

  std::string long_text(PEER_TEXT_SHOWN + 40, '\n');
  std::string shown = peer_text(long_text.c_str()).text;
  EXPECT_EQ(shown.size(), PEER_TEXT_SHOWN * 4 + strlen("...(+40 bytes)"));
  EXPECT_EQ(shown.substr(shown.size() - 14), "...(+40 bytes)");
}

}  // namespace
