// Every result code the public header defines has a text of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/service_process.h"
#include "varIrUZU.h"

namespace {
// name -> value of every "#define <prefix>OK" / "#define <prefix>E_*" line of the header.
std::map<std::string, int> result_codes(const std::string &prefix) {
  // The names are read from the header's text because macros leave nothing to enumerate at run
  // time, so a newly defined code is covered without editing this test.
  std::ifstream in(source_path("include/varIrUZU.h"));
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  // The parentheses around the number are optional, so "(-40006)" and a bare "0" both match. Group
  // 1 is the full macro name and group 2 the signed value.
  const std::regex define("#define\\s+(" + prefix + "(?:OK|E_\\w+))\\s+\\(?(-?\\d+)\\)?");
  std::map<std::string, int> codes;
  for (std::sregex_iterator it(all.begin(), all.end(), define), end; it != end; ++it) {
    // Keyed by name, so two names with one value stay two entries and the second fails the
    // uniqueness check.
    codes[(*it)[1]] = std::stoi((*it)[2]);
  }
  return codes;
}

TEST(ResultTexts, EveryPublicCodeHasItsOwnText) {
  struct Family {
    const char *prefix;
    const char *(*text_of)(int);
    const char *unknown;
    const char *known_last;  // proves the header was read
  } families[] = {
      {"LURTC_", LuRtcGetErrorStr, "未知错误码", "LURTC_E_HTTP_OPEN_FILE"},
      {"LUCS_", LuCloudStorageGetErrorString, "Unknown error", "LUCS_E_CACHE_IN_USE"},
  };
  for (const Family &family : families) {
    const std::map<std::string, int> codes = result_codes(family.prefix);
    // With an empty map the loop below would pass without checking anything, so this stops the
    // test first.
    ASSERT_TRUE(codes.count(family.known_last)) << family.prefix;
    EXPECT_STREQ(family.text_of(1), family.unknown) << "a code without a text gives the fallback";
    std::set<std::string> seen;
    for (const auto &[name, value] : codes) {
      const std::string text = family.text_of(value);
      EXPECT_NE(text, family.unknown) << name;
      EXPECT_TRUE(seen.insert(text).second) << name << " shares its text: " << text;
    }
  }
}
}  // namespace
