// Text at the console boundary: code page 1252 out as UTF-8, typed UTF-8 in.
#include <gtest/gtest.h>

#include <string>

#include "platform/Console.h"

namespace {

TEST(PlatformConsoleText, OutAsUtf8) {
  const struct {
    std::string codePage, utf8;
  } cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"caf\xE9", "caf\xC3\xA9"},
      {"\x80 \x9F \xFF", "\xE2\x82\xAC \xC5\xB8 \xC3\xBF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::ConsoleText(c.codePage), c.utf8) << c.codePage;
}

TEST(PlatformConsoleText, TypedUtf8InAsCodePage) {
  const struct {
    std::string typed, codePage;
  } cases[] = {
      {"1:\\caf\xC3\xA9 \xC3\xBC\xE2\x82\xAC.txt", "1:\\caf\xE9 \xFC\x80.txt"},
      {"\xE6\x97\xA5.txt", "?.txt"},          // a character 1252 lacks
      {"caf\xE9.txt", "caf\xE9.txt"},          // not UTF-8: code-page bytes as they are
      {"\xC3\xA9\xE9", "\xC3\xA9\xE9"},        // partly UTF-8 is not UTF-8
      {"-copy", "-copy"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::TypedText(c.typed), c.codePage) << c.typed;
}

}  // namespace
