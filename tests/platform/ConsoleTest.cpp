// Text at the console boundary.
#include <gtest/gtest.h>

#include <string>

#include "platform/Console.h"

namespace {

// Names are UTF-8 inside the program as on Linux: text crosses unchanged, bytes
// that are not UTF-8 included.
TEST(PlatformConsoleText, CrossesUnchanged) {
  for (const std::string& text :
       {std::string("plain ASCII"), std::string("caf\xC3\xA9 \xE6\x97\xA5.txt"),
        std::string("\xF0\x9F\x98\x80"), std::string("caf\xE9.txt"), std::string("")}) {
    EXPECT_EQ(platform::ConsoleText(text), text);
    EXPECT_EQ(platform::TypedText(text), text);
  }
}

}  // namespace
