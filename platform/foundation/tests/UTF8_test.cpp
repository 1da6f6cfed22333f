#include "platform/foundation/UTF8.h"

#include <gtest/gtest.h>

namespace platform::foundation {
namespace {

TEST(UTF8, AcceptsWellFormedTextOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},       // euro sign
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC3", false},              // truncated
      {"\xE2\x82", false},          // truncated
      {"\x80", false},              // stray continuation
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"ok\xC3(", false},  // bad continuation
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(isValidUTF8(text), valid) << text;
}

}  // namespace
}  // namespace platform::foundation
